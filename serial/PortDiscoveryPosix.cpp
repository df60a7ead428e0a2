// The serial ports of a Linux system, from sysfs and /dev.
#include "serial/PortDiscovery.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kinetra {

namespace fs = std::filesystem;

namespace {

bool IsDigit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// Names compared with their runs of digits as numbers: ttyS2 < ttyS10 < ttyUSB0.
bool NaturalLess(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (IsDigit(a[i]) && IsDigit(b[j])) {
            std::size_t ie = i, je = j;
            while (ie < a.size() && IsDigit(a[ie]))
                ++ie;
            while (je < b.size() && IsDigit(b[je]))
                ++je;
            std::string_view na = a.substr(i, ie - i), nb = b.substr(j, je - j);
            while (na.size() > 1 && na.front() == '0')
                na.remove_prefix(1);
            while (nb.size() > 1 && nb.front() == '0')
                nb.remove_prefix(1);
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    if ((a.size() - i) != (b.size() - j)) return (a.size() - i) < (b.size() - j);
    return a < b; // equal as numbers ("ttyS01", "ttyS1"): plain order decides
}

// sysfs attributes are at most a page; the ones read here are a few dozen bytes.
constexpr std::size_t kAttributeLimit = 4096;

// The first line of a sysfs attribute, without its line end; empty when unreadable
// or when the path is not a regular file (a FIFO or a device would block or never
// end). At most kAttributeLimit bytes are read.
std::string ReadAttribute(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st {};
    std::string line;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buffer[kAttributeLimit];
        std::size_t got = 0;
        while (got < sizeof buffer) {
            const ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        line.assign(buffer, got);
    }
    ::close(fd);
    line.resize(std::min(line.find('\n'), line.size()));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

// How many folders above a tty's device the USB device with its descriptions may
// sit (tty -> interface -> device for ttyUSB; interface -> device for ttyACM).
constexpr int kDescriptionSearchDepth = 4;

constexpr std::string_view kByIdFolder = "/serial/by-id";

// True when both paths (links followed) are the one file. Unlike
// std::filesystem::equivalent this works for device nodes too.
bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The sysfs name of a device path: the part below the /dev root with '/' as '!'; a
// path elsewhere (a link of the operator's) by the device it resolves to.
std::string SysName(const PortRoots& roots, const std::string& devPath) {
    const std::string prefix = roots.dev + "/";
    std::string name;
    if (devPath.compare(0, prefix.size(), prefix) == 0 &&
        devPath.find('/', prefix.size()) == std::string::npos) {
        name = devPath.substr(prefix.size());
    } else {
        std::error_code ec;
        const fs::path real = fs::canonical(devPath, ec);
        if (ec) return {};
        name = real.filename().string();
    }
    return name;
}

} // namespace

bool IsPhantomUart(const std::string& sysTtyDir, const std::string& devPath) {
    const fs::path dir(sysTtyDir);
    std::error_code ec;
    if (fs::exists(dir / "type", ec)) {
        const std::string type = ReadAttribute(dir / "type");
        return type == "0"; // PORT_UNKNOWN
    }
    // Without the attribute, only a port of the 8250 driver is asked, and only how
    // its UART is set up: the open neither waits nor changes the line.
    const fs::path driver = fs::read_symlink(dir / "device" / "driver", ec);
    if (ec || driver.filename() != "serial8250") return false;
    const int fd = ::open(devPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == EIO || errno == ENXIO || errno == ENODEV;
    serial_struct info{};
    const bool unknown = ::ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type == PORT_UNKNOWN;
    ::close(fd);
    return unknown;
}

PortDescription DescribePort(const PortRoots& roots, const std::string& devPath) {
    PortDescription d;
    d.byId = ByIdName(roots, devPath);
    const std::string name = SysName(roots, devPath);
    if (name.empty()) return d;
    std::error_code ec;
    fs::path dir = fs::canonical(fs::path(roots.sysClassTty) / name / "device", ec);
    for (int up = 0; !ec && up < kDescriptionSearchDepth && dir.has_relative_path(); ++up) {
        d.manufacturer = ReadAttribute(dir / "manufacturer");
        d.product = ReadAttribute(dir / "product");
        d.serial = ReadAttribute(dir / "serial");
        if (!d.manufacturer.empty() || !d.product.empty()) break;
        d.serial.clear();
        dir = dir.parent_path();
    }
    return d;
}

std::string ByIdName(const PortRoots& roots, const std::string& path) {
    std::error_code ec;
    fs::directory_iterator it(roots.dev + std::string(kByIdFolder), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (SameFile(it->path().string(), path)) return it->path().string();
    }
    return {};
}

std::vector<std::string> ListSystemSerialPorts(const PortRoots& roots) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(roots.sysClassTty, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code linkEc;
        // Only ttys with hardware behind them have a device link; consoles and
        // pseudo-terminals have none.
        if (!fs::exists(fs::symlink_status(it->path() / "device", linkEc))) continue;
        std::string name = it->path().filename().string();
        std::replace(name.begin(), name.end(), '!', '/'); // sysfs writes '/' of a /dev subfolder as '!'
        if (IsPhantomUart(it->path().string(), roots.dev + "/" + name)) continue;
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return NaturalLess(a, b); });
    if (names.size() > MaxSerialPortNum) names.resize(MaxSerialPortNum);

    std::vector<std::string> paths;
    paths.reserve(names.size());
    for (const std::string& name : names)
        paths.push_back(roots.dev + "/" + name);
    return paths;
}

bool IsCharacterDevice(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

bool SamePort(const std::string& a, const std::string& b) {
    if (a == b) return true;
    struct stat sa {
    }, sb{};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode) && sa.st_rdev == sb.st_rdev;
}

std::vector<std::string> ListSerialPorts(const PortRoots& roots, const std::string& storedPort) {
    std::vector<std::string> ports = ListSystemSerialPorts(roots);
    // A phantom standard port (the default of a new configuration, /dev/ttyS0) does
    // not come back this way either.
    const std::string sysName = IsCharacterDevice(storedPort) ? SysName(roots, storedPort) : std::string();
    if (!sysName.empty() && IsPhantomUart(roots.sysClassTty + "/" + sysName, storedPort)) return ports;
    if (ports.size() < MaxSerialPortNum && IsCharacterDevice(storedPort) &&
        std::none_of(ports.begin(), ports.end(),
                     [&](const std::string& p) { return SamePort(p, storedPort); }))
        ports.push_back(storedPort);
    return ports;
}

std::vector<std::string> FallbackPortList(const PortRoots& roots) {
    std::vector<std::string> ports;
    for (int i = 0; i < kFallbackPortCount; ++i)
        ports.push_back(StandardPortPath(roots.dev, i));
    return ports;
}

} // namespace kinetra
