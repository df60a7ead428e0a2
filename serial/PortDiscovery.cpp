#include "serial/PortDiscovery.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <sys/stat.h>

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

} // namespace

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
