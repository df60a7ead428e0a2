/*
 * Reads a TOML configuration into a LoggerConfig and collects every problem as a "path:line: key:
 * what" text instead of stopping at the first one. LoadConfig reads the file with a size bound and
 * then calls Parse with the disk checks on; ParseConfig parses text with them off. Parse reads
 * [logger], then [mqtt], then optionally checks the disk, then reads each [[port]] through
 * ReadPort, which reads each sensor through ReadSensor. A Reader does the typed lookups and pushes
 * every error into the result's list. PortLoad, ProtocolText, SensorFolder and DescribeConfig turn
 * a parsed configuration into line-load figures and a readable summary.
 */
#include "logger/LoggerConfig.h"
#include "publish/Spool.h"

#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

namespace kinetra::logger {

namespace {

// The protocols as the file writes them, in DeviceProtocol's order.
constexpr std::array<std::string_view, 3> kProtocolTexts{"68", "modbus03", "modbus04"};

// Inclusive bounds for the checks below. A value outside them is reported and left unused, not
// clamped, so the field keeps its default.
constexpr int kMinTimeoutMs = 10;
constexpr int kMaxTimeoutMs = 10000;
// A double because quiet_ms may be fractional; it is converted to whole microseconds when read.
constexpr double kMaxQuietMs = 1000;
constexpr long long kMaxPeriodMs = 3'600'000;
constexpr long long kMaxStatusIntervalS = 86'400;

// Formats with a fixed count of decimals, so Fixed(0.5, 2) gives "0.50" and Fixed(1000, 0) gives
// "1000".
std::string Fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// Folds only ASCII letters, whatever the locale, and leaves other bytes as they are: "Even"
// becomes "even".
std::string Lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

} // namespace

namespace {

// Wraps the typed lookups and formats each error as path:line: key: what. It holds a reference to
// the caller's error list, so that list must outlive the Reader.
class Reader {
public:
    Reader(std::string path, std::vector<std::string>& errors) : m_path(std::move(path)), m_errors(errors) {}

    // toml++ gives each node a source region; the error points at the line where that region
    // begins.
    void error(const toml::source_region& where, const std::string& key, const std::string& what) {
        m_errors.push_back(m_path + ":" + std::to_string(where.begin.line) + ": " + key + ": " + what);
    }
    // For errors that have a line number but no node, such as a missing key reported at its
    // table's line.
    void error(int line, const std::string& key, const std::string& what) {
        m_errors.push_back(m_path + ":" + std::to_string(line) + ": " + key + ": " + what);
    }

    // Every key of the table must be one of `known`.
    void onlyKnown(const toml::table& t, const std::string& prefix,
                   std::initializer_list<const char*> known) {
        // Each unknown key gets its own error at its own line. The prefix qualifies it, as in
        // "port[2].sensor[1].foo".
        for (auto&& [k, v] : t) {
            (void)v;
            const std::string_view key = k.str(); // a binding itself cannot be captured before clang 16
            const bool ok = std::any_of(known.begin(), known.end(), [&](const char* n) { return key == n; });
            if (!ok) error(k.source(), prefix + std::string(k.str()), "unknown key");
        }
    }

    // A string value; false (with an error when it is there but no string) otherwise.
    bool str(const toml::table& t, const char* key, const std::string& prefix, std::string& out) {
        // An absent key returns false with no error, so the caller decides whether the key is
        // required.
        const toml::node* n = t.get(key);
        if (!n) return false;
        if (auto s = n->value<std::string>()) {
            out = *s;
            return true;
        }
        error(n->source(), prefix + key, "must be a text in quotes");
        return false;
    }

    // value_exact accepts only a TOML integer, so 5.0 is rejected as not a whole number. The range
    // is inclusive, and on any failure `out` is left untouched.
    bool integer(const toml::table& t, const char* key, const std::string& prefix, long long lo, long long hi,
                 long long& out) {
        const toml::node* n = t.get(key);
        if (!n) return false;
        const auto v = n->value_exact<int64_t>();
        if (!v) {
            error(n->source(), prefix + key, "must be a whole number");
            return false;
        }
        // For example, status_interval_s = 0 against the bounds 1 to 86400 gives "0 is out of
        // range (1 to 86400)".
        if (*v < lo || *v > hi) {
            error(n->source(), prefix + key,
                  std::to_string(*v) + " is out of range (" + std::to_string(lo) + " to " +
                      std::to_string(hi) + ")");
            return false;
        }
        out = *v;
        return true;
    }

    // Accepts either a TOML integer or a float, widening the integer to double.
    bool number(const toml::table& t, const char* key, const std::string& prefix, double lo, double hi,
                double& out) {
        const toml::node* n = t.get(key);
        if (!n) return false;
        std::optional<double> v;
        if (auto i = n->value_exact<int64_t>())
            v = static_cast<double>(*i);
        else if (auto d = n->value_exact<double>())
            v = *d;
        if (!v) {
            error(n->source(), prefix + key, "must be a number");
            return false;
        }
        // Written as a negated range test so that nan, which fails every comparison, is also
        // rejected. quiet_ms = 1500 gives "1500.00 is out of range (0 to 1000)".
        if (!(*v >= lo && *v <= hi)) {
            error(n->source(), prefix + key,
                  Fixed(*v, 2) + " is out of range (" + Fixed(lo, 0) + " to " + Fixed(hi, 0) + ")");
            return false;
        }
        out = *v;
        return true;
    }

    // value_exact<bool> accepts only true or false, so 1 or "yes" gives the error below.
    bool boolean(const toml::table& t, const char* key, const std::string& prefix, bool& out) {
        const toml::node* n = t.get(key);
        if (!n) return false;
        if (auto b = n->value_exact<bool>()) {
            out = *b;
            return true;
        }
        error(n->source(), prefix + key, "must be true or false");
        return false;
    }

    int line(const toml::node& n) const { return static_cast<int>(n.source().begin.line); }

private:
    std::string m_path;
    std::vector<std::string>& m_errors;
};

// Keys that are absent keep whatever LoggerConfig already holds.
void ReadLogger(Reader& r, const toml::table& t, LoggerConfig& c) {
    const std::string p = "logger.";
    r.onlyKnown(t, p, {"name", "data_dir", "status_interval_s"});
    if (r.str(t, "name", p, c.name))
        if (const std::string problem = NameProblem(c.name); !problem.empty())
            r.error(t.get("name")->source(), p + "name", problem);
    // Only an empty text is refused here; whether the folder can be used is a disk check done
    // later in CheckFiles.
    if (r.str(t, "data_dir", p, c.dataDir) && c.dataDir.empty())
        r.error(t.get("data_dir")->source(), p + "data_dir", "must not be empty");
    long long v = 0;
    if (r.integer(t, "status_interval_s", p, 1, kMaxStatusIntervalS, v))
        c.statusInterval = std::chrono::seconds(v);
}

// Where each value was written: later errors about duplicate names, duplicate addresses and
// streaming point there. Each entry falls back to the sensor table's own line when its key is
// absent.
struct SensorLines {
    int table = 0, mode = 0, address = 0, name = 0;
};

// Reads one [[port.sensor]] table into `s`. The port is passed in because the valid address range
// depends on its protocol, so ReadPort must read the protocol first.
void ReadSensor(Reader& r, const toml::table& t, const std::string& p, const PortConfig& port,
                BusSensorSettings& s, SensorLines& lines) {
    r.onlyKnown(t, p, {"name", "model", "address", "mode", "period_ms"});
    lines.table = r.line(t);
    lines.name = lines.mode = lines.address = lines.table;
    // A missing name is reported here, but a name of the wrong type was already reported by str,
    // so it is not reported twice.
    if (!r.str(t, "name", p, s.name)) {
        if (!t.get("name")) r.error(lines.table, p + "name", "missing");
    } else {
        lines.name = r.line(*t.get("name"));
        if (const std::string problem = NameProblem(s.name); !problem.empty())
            r.error(lines.name, p + "name", problem);
    }
    std::string model;
    if (r.str(t, "model", p, model)) {
        // The model is upper-cased in ASCII and compared with kModelNames, so "tx610a" matches the
        // way "TX610A" does. The index found becomes the SensorModel.
        std::string m = model;
        for (char& c : m)
            c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        const auto it = std::find(kModelNames.begin(), kModelNames.end(), m);
        if (it == kModelNames.end())
            r.error(t.get("model")->source(), p + "model",
                    "\"" + model + "\" is none of TX610A, TX610B, TX610C, TX610D");
        else
            s.model = static_cast<SensorModel>(it - kModelNames.begin());
    } else if (!t.get("model")) {
        r.error(lines.table, p + "model", "missing");
    }
    // The 68 protocol takes addresses 0 to 255 with a default of 0; the Modbus protocols take 1 to
    // 247 with a default of 1.
    const bool modbus = port.line.protocol != DeviceProtocol::Vexa68;
    long long v = modbus ? 1 : 0;
    // Set before reading, so an absent or invalid address leaves the protocol's default in place.
    s.address = static_cast<std::uint8_t>(v);
    if (r.integer(t, "address", p, modbus ? 1 : 0, modbus ? 247 : 255, v)) {
        s.address = static_cast<std::uint8_t>(v);
        lines.address = r.line(*t.get("address"));
    }
    std::string mode;
    if (r.str(t, "mode", p, mode)) {
        lines.mode = r.line(*t.get("mode"));
        // Matched without regard to case; an absent mode leaves the setting's own default.
        const std::string m = Lower(mode);
        if (m == "poll")
            s.mode = SensorMode::Poll;
        else if (m == "stream")
            s.mode = SensorMode::Stream;
        else if (m == "auto")
            s.mode = SensorMode::Auto;
        else
            r.error(lines.mode, p + "mode", "\"" + mode + "\" is none of poll, stream, auto");
    }
    // kDefaultPeriod is replaced only by a valid period_ms.
    s.period = kDefaultPeriod;
    if (r.integer(t, "period_ms", p, 1, kMaxPeriodMs, v)) s.period = std::chrono::milliseconds(v);
}

// The sensors' names so far, by their case-folded form: the line and the name as written.
using NameLines = std::map<std::string, std::pair<int, std::string>>;

// sensorNames is shared by all ports, so a sensor name must be unique across the whole logger, not
// only within its port.
void ReadPort(Reader& r, const toml::table& t, const std::string& p, PortConfig& port, NameLines& sensorNames,
              const std::map<std::string, std::string>& reserved) {
    r.onlyKnown(t, p, {"path", "baud", "parity", "protocol", "timeout_ms", "quiet_ms", "echo", "sensor"});
    const int tableLine = r.line(t);
    // The path must be absolute: a relative path or an empty text is refused.
    if (!r.str(t, "path", p, port.path)) {
        if (!t.get("path")) r.error(tableLine, p + "path", "missing");
    } else if (port.path.empty() || port.path[0] != '/') {
        r.error(t.get("path")->source(), p + "path", "must be a full device path (/dev/...)");
    }
    long long v = 0;
    // The default baud rate is set first. A given baud must be an integer that appears exactly in
    // kDeviceBaudRates, so 9600.0 or "9600" is refused.
    port.line.baud = kDeviceBaudRates[kDefaultDeviceBaudIndex];
    if (const toml::node* n = t.get("baud")) {
        const auto b = n->value_exact<int64_t>();
        if (!b || std::find(kDeviceBaudRates.begin(), kDeviceBaudRates.end(), *b) == kDeviceBaudRates.end())
            r.error(n->source(), p + "baud", "must be one of 2400, 4800, 9600, 19200, 38400, 115200, 230400");
        else
            port.line.baud = static_cast<int>(*b);
    }
    std::string parity;
    // Parity is stored as the letter N, E or O.
    port.line.parity = 'N';
    if (r.str(t, "parity", p, parity)) {
        const std::string m = Lower(parity);
        if (m == "none")
            port.line.parity = 'N';
        else if (m == "even")
            port.line.parity = 'E';
        else if (m == "odd")
            port.line.parity = 'O';
        else
            r.error(t.get("parity")->source(), p + "parity", "\"" + parity + "\" is none of none, even, odd");
    }
    // The protocol may be written as the integer 68 or as text. An integer is turned into its
    // decimal text, so 68 and "68" both match. Any other type leaves the text empty and is
    // refused. A missing protocol is an error because it has no default.
    if (const toml::node* n = t.get("protocol")) {
        std::string text;
        if (auto i = n->value_exact<int64_t>())
            text = std::to_string(*i);
        else if (auto s = n->value<std::string>())
            text = Lower(*s);
        const auto it = std::find(kProtocolTexts.begin(), kProtocolTexts.end(), text);
        if (it != kProtocolTexts.end())
            port.line.protocol = static_cast<DeviceProtocol>(it - kProtocolTexts.begin());
        else
            r.error(n->source(), p + "protocol", "must be one of \"68\", \"modbus03\", \"modbus04\"");
    } else {
        r.error(tableLine, p + "protocol", "missing");
    }
    if (r.integer(t, "timeout_ms", p, kMinTimeoutMs, kMaxTimeoutMs, v))
        port.line.answerTimeout = std::chrono::milliseconds(v);
    // quiet_ms is converted to microseconds, rounded up: 0.25 gives 250 µs, and 0.0005 gives 1 µs
    // rather than 0.
    if (double q = 0; r.number(t, "quiet_ms", p, 0, kMaxQuietMs, q))
        port.line.quiet = std::chrono::microseconds(static_cast<long long>(std::ceil(q * 1000.0)));
    r.boolean(t, "echo", p, port.line.echo);

    // A port with no sensor list, or an empty one, draws a single error. The port is still added
    // to the result by Parse.
    const toml::node* sensors = t.get("sensor");
    const toml::array* list = sensors ? sensors->as_array() : nullptr;
    if (!list || list->empty()) {
        r.error(sensors ? r.line(*sensors) : tableLine, p + "sensor",
                "a port needs at least one [[port.sensor]]");
        return;
    }
    std::vector<SensorLines> lines;
    // Maps each address to the line it was given on, checked within this port only.
    std::map<int, int> addresses;
    for (std::size_t i = 0; i < list->size(); ++i) {
        // Sensor indexes in messages count from 1, matching their order in the file.
        const std::string sp = p + "sensor[" + std::to_string(i + 1) + "].";
        const toml::table* st = (*list)[i].as_table();
        if (!st) {
            r.error((*list)[i].source(), sp, "must be a table ([[port.sensor]])");
            continue;
        }
        BusSensorSettings s;
        SensorLines sl;
        ReadSensor(r, *st, sp, port, s, sl);
        // Only a present, valid name takes part in the duplicate checks, so a bad name draws one
        // error and not several.
        if (!s.name.empty() && NameProblem(s.name).empty()) {
            const std::string folded = FoldCase(s.name);
            // Reserved names are checked first. Then the case-folded name is inserted. If it was
            // already there, the message says whether the spelling is the same or, as with "Pump"
            // after "pump", differs only in case.
            if (auto res = reserved.find(folded); res != reserved.end()) {
                r.error(sl.name, sp + "name", "\"" + s.name + "\" is taken by " + res->second);
            } else if (auto [it, fresh] = sensorNames.emplace(folded, std::pair{sl.name, s.name}); fresh) {
            } else if (it->second.second == s.name) {
                r.error(sl.name, sp + "name",
                        "\"" + s.name + "\" is also the name on line " + std::to_string(it->second.first));
            } else {
                r.error(sl.name, sp + "name",
                        "\"" + s.name + "\" differs only in case from \"" + it->second.second +
                            "\" on line " + std::to_string(it->second.first) +
                            " (one folder on a disk or share that ignores case)");
            }
        }
        // Uses the address the sensor ended up with, so two sensors that both leave out address
        // collide on the protocol's default.
        if (auto [it, fresh] = addresses.emplace(s.address, sl.address); !fresh)
            r.error(sl.address, sp + "address",
                    std::to_string(s.address) + " is also the address on line " + std::to_string(it->second) +
                        " (one port, one address per sensor)");
        // The sensor is kept even when it has errors, so `lines` and port.sensors stay
        // index-aligned. A non-table entry adds to neither.
        port.sensors.push_back(s);
        lines.push_back(sl);
    }
    // A streaming sensor must be the only sensor on its port. With more than one sensor, each
    // streaming sensor draws its own error at its mode line.
    if (port.sensors.size() > 1)
        for (std::size_t i = 0; i < port.sensors.size(); ++i)
            if (port.sensors[i].mode == SensorMode::Stream)
                r.error(lines[i].mode, p + "sensor[" + std::to_string(i + 1) + "].mode",
                        "a streaming sensor needs its port to itself, and this port has " +
                            std::to_string(port.sensors.size()) + " sensors");
}

} // namespace

namespace {

constexpr char kCredentialsDir[] = "/run/credentials/";

std::string Reason(int err) {
    return std::strerror(err);
}

// "" when a start could make (or use) `dir` as a folder; otherwise why not.
// `warning` is set when it is there but this user could not write into it.
std::string FolderProblem(const std::string& dir, std::string& warning) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return dir + " is a file, not a folder";
        if (::access(dir.c_str(), W_OK | X_OK) != 0)
            warning = dir + " cannot be written by this user: " + Reason(errno);
        return {};
    }
    if (errno == ENOTDIR) return dir + ": a part of the path is a file, not a folder";
    if (errno != ENOENT) {
        warning = dir + ": " + Reason(errno);
        return {};
    }
    // Not there yet: a start makes it, below the nearest folder that is there.
    std::string up = dir;
    while (!up.empty() && up.back() == '/')
        up.pop_back();
    for (;;) {
        const auto slash = up.rfind('/');
        if (slash == std::string::npos) return {};
        // When the only slash is the first character, the next parent is "/" itself rather than an
        // empty text.
        up.resize(slash == 0 ? 1 : slash);
        if (::stat(up.c_str(), &st) != 0) {
            if (errno == ENOENT && up != "/") continue;
            return {};
        }
        if (!S_ISDIR(st.st_mode)) return dir + " cannot be made: " + up + " is a file, not a folder";
        return {};
    }
}

// Whether `dir` is `root` or lies below it (by the text, as the unit's paths are).
bool Within(std::string dir, std::string root) {
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return dir == root || dir.rfind(root + "/", 0) == 0;
}

// What a start needs of the disk: folders it can make, a password file it can read.
void CheckFiles(Reader& r, const toml::table& root, const LoggerConfig& c, std::vector<std::string>& warnings,
                const std::string& path) {
    const toml::table* logger = root["logger"].as_table();
    const toml::table* mqtt = root["mqtt"].as_table();
    auto lineOf = [&](const toml::table* t, const char* key) {
        if (t && t->get(key)) return r.line(*t->get(key));
        return t ? r.line(*t) : 1;
    };
    struct Folder {
        std::string dir, key;
        int line;
    };
    std::vector<Folder> folders{{c.dataDir, "logger.data_dir", lineOf(logger, "data_dir")}};
    // The spool folder is checked only when MQTT is enabled.
    if (c.mqtt.enabled)
        folders.push_back({c.mqtt.publisher.spoolDir, "mqtt.spool_dir", lineOf(mqtt, "spool_dir")});
    for (const Folder& f : folders) {
        std::string warning;
        if (const std::string problem = FolderProblem(f.dir, warning); !problem.empty())
            r.error(f.line, f.key, problem);
        else if (!warning.empty())
            warnings.push_back(path + ":" + std::to_string(f.line) + ": " + f.key + ": " + warning);
        if (!Within(f.dir, kServiceStateDir))
            warnings.push_back(path + ":" + std::to_string(f.line) + ": " + f.key + ": " + f.dir +
                               " is outside " + kServiceStateDir +
                               ": the packaged service may write there only when its unit names it " +
                               "in ReadWritePaths=");
    }
    if (c.mqtt.enabled && !c.mqtt.passwordFile.empty()) {
        const int line = lineOf(mqtt, "password_file");
        // Opened non-blocking, as the configuration file is, so a FIFO in its place cannot hang
        // the check.
        const int fd = ::open(c.mqtt.passwordFile.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        // errno is saved at once, before getenv and the later calls can change it.
        const int err = errno;
        struct stat st {};
        // A credential the service manager hands the service (LoadCredential=) is
        // there only inside it: outside, --check can only say so.
        const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
        // The path counts as elsewhere when it is under /run/credentials/ but not under this
        // process's own CREDENTIALS_DIRECTORY. In that case a missing file is only a warning.
        const bool elsewhere = c.mqtt.passwordFile.rfind(kCredentialsDir, 0) == 0 &&
                               (!credentials || c.mqtt.passwordFile.rfind(credentials, 0) != 0);
        if (fd < 0 && err == ENOENT && elsewhere)
            warnings.push_back(path + ":" + std::to_string(line) + ": mqtt.password_file: " +
                               c.mqtt.passwordFile + " is a credential of the service, read at its start");
        else if (fd < 0)
            r.error(line, "mqtt.password_file", c.mqtt.passwordFile + ": " + Reason(err));
        else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            r.error(line, "mqtt.password_file", c.mqtt.passwordFile + " is not a regular file");
        if (fd >= 0) ::close(fd);
    }
}

// A syntax error ends parsing with that single error, since toml++ gives no table to read.
ConfigResult Parse(const std::string& text, const std::string& path, bool checkFiles) {
    ConfigResult result;
    Reader r(path, result.errors);
    toml::table root;
    try {
        root = toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        r.error(e.source(), "(syntax)", std::string(e.description()));
        return result;
    }
    LoggerConfig& c = result.config;
    r.onlyKnown(root, "", {"logger", "port", "mqtt"});
    if (const toml::node* n = root.get("logger")) {
        if (const toml::table* t = n->as_table())
            ReadLogger(r, *t, c);
        else
            r.error(n->source(), "logger", "must be a table ([logger])");
    }
    // Read after [logger] because ParseMqttConfig is given the logger's name and data folder.
    if (const toml::node* n = root.get("mqtt")) {
        if (const toml::table* t = n->as_table())
            c.mqtt = ParseMqttConfig(*t, path, c.name, c.dataDir, result.errors);
        else
            r.error(n->source(), "mqtt", "must be a table ([mqtt])");
    }
    // Runs before the ports are read, using the data and spool folders already parsed.
    if (checkFiles) CheckFiles(r, root, c, result.warnings, path);
    const toml::node* ports = root.get("port");
    const toml::array* list = ports ? ports->as_array() : nullptr;
    // Without any port there is nothing to check further, so parsing stops here.
    if (!list || list->empty()) {
        r.error(ports ? r.line(*ports) : 1, "port", "no [[port]] given: nothing to log");
        return result;
    }
    // Names a sensor may not take: its folder or topic would be one of the logger's own.
    std::map<std::string, std::string> reserved{
        {"spool", "the logger's spool folder (" + c.dataDir + "/spool by default)"},
        {"status", "the logger's own status topic"}};
    // When the spool folder sits directly inside the data folder, its last part is reserved too.
    // With data_dir "/srv/log/" and spool_dir "/srv/log/queue", "queue" becomes reserved. A spool
    // folder deeper down or elsewhere adds nothing.
    if (c.mqtt.enabled) {
        std::string spool = c.mqtt.publisher.spoolDir;
        while (spool.size() > 1 && spool.back() == '/')
            spool.pop_back();
        const auto slash = spool.rfind('/');
        std::string data = c.dataDir;
        while (data.size() > 1 && data.back() == '/')
            data.pop_back();
        if (slash != std::string::npos && spool.substr(0, slash) == data)
            reserved[FoldCase(spool.substr(slash + 1))] = "the logger's spool folder (" + spool + ")";
    }
    NameLines sensorNames;
    // Each device path may be used by one port only; the map records the line where each path was
    // first given.
    std::map<std::string, int> paths;
    std::size_t sensors = 0;
    for (std::size_t i = 0; i < list->size(); ++i) {
        const std::string p = "port[" + std::to_string(i + 1) + "].";
        const toml::table* t = (*list)[i].as_table();
        if (!t) {
            r.error((*list)[i].source(), "port", "must be a table ([[port]])");
            continue;
        }
        // Checked only for table entries. Reading stops at the first port past the limit, and the
        // message counts every entry in the list.
        if (i == kMaxPorts) {
            r.error(r.line(*t), "port",
                    std::to_string(list->size()) + " ports; one logger runs at most " +
                        std::to_string(kMaxPorts) + " (a thread each)");
            break;
        }
        PortConfig port;
        ReadPort(r, *t, p, port, sensorNames, reserved);
        if (!port.path.empty()) {
            const int line = t->get("path") ? r.line(*t->get("path")) : r.line(*t);
            if (auto [it, fresh] = paths.emplace(port.path, line); !fresh)
                r.error(line, p + "path",
                        port.path + " is also the port on line " + std::to_string(it->second));
        }
        // Reported once: the first port that takes the running total past kMaxSensors fails the
        // first test, and the total stays above the limit for every later port.
        if (sensors <= kMaxSensors && sensors + port.sensors.size() > kMaxSensors)
            r.error(r.line(*t), p + "sensor",
                    "more than " + std::to_string(kMaxSensors) +
                        " sensors in all; one logger records at most " + std::to_string(kMaxSensors));
        sensors += port.sensors.size();
        // The port is kept even with errors; callers decide by whether result.errors is empty.
        c.ports.push_back(std::move(port));
    }
    return result;
}

} // namespace

// Parses text alone, without the folder and password-file checks.
ConfigResult ParseConfig(const std::string& text, const std::string& path) {
    return Parse(text, path, false);
}

ConfigResult LoadConfig(const std::string& path) {
    ConfigResult r;
    auto fail = [&](const std::string& what) {
        r.errors.push_back(path + ":0: (file): " + what);
        return r;
    };
    // Not blocking: a FIFO in its place must not hang the start.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail("cannot be read: " + Reason(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("is not a regular file");
    }
    std::string text;
    // One byte more than the smaller of the file size and the limit is read. A file past the
    // limit, including one that grew since fstat, then shows up as got > kMaxConfigBytes.
    text.resize(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kMaxConfigBytes) + 1);
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return fail("cannot be read: " + Reason(err));
        }
        // A file that shrank since fstat ends the loop early, and the text is trimmed to what was
        // read.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got > kMaxConfigBytes)
        return fail("is larger than " + std::to_string(kMaxConfigBytes >> 20) +
                    " MiB; a configuration is a few kB");
    text.resize(got);
    return Parse(text, path, true);
}

// asked adds 1000 divided by each sensor's period count: periods of 100 and 50 give 10 + 20 = 30
// polls/s. capacity is the sensor count over one round that polls each sensor once: two sensors at
// 10 ms each give 2 / 0.02 = 100 polls/s. An empty round gives a capacity of 0.
LineLoad PortLoad(const PortConfig& port) {
    LineLoad load;
    BusDuration round{};
    for (const BusSensorSettings& s : port.sensors) {
        load.asked += 1000.0 / static_cast<double>(s.period.count());
        round += PollLineTime(port.line, s.model);
    }
    const double seconds = std::chrono::duration<double>(round).count();
    load.capacity = seconds > 0 ? static_cast<double>(port.sensors.size()) / seconds : 0;
    return load;
}

// Indexes kProtocolTexts by the enum's value.
std::string ProtocolText(DeviceProtocol protocol) {
    return std::string(kProtocolTexts[static_cast<std::size_t>(protocol)]);
}

// A slash is added unless the folder already ends in one: "/data" and "/data/" both give
// "/data/pump".
std::string SensorFolder(const LoggerConfig& config, const BusSensorSettings& sensor) {
    std::string dir = config.dataDir;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir + sensor.name;
}

// One line for the logger, one per port, one per sensor, and a line-load line for each port that
// is not a single streaming sensor.
std::string DescribeConfig(const LoggerConfig& c) {
    std::string out = "logger " + c.name + ", data in " + c.dataDir + ", status every " +
                      std::to_string(c.statusInterval.count()) + " s\n";
    static constexpr const char* kModes[] = {"poll", "stream", "auto"};
    for (const PortConfig& p : c.ports) {
        const char* parity = p.line.parity == 'E' ? "even" : p.line.parity == 'O' ? "odd" : "none";
        out += "port " + p.path + ": " + std::to_string(p.line.baud) + " baud, parity " + parity + ", " +
               "protocol " + ProtocolText(p.line.protocol) + ", " + std::to_string(p.sensors.size()) +
               (p.sensors.size() == 1 ? " sensor\n" : " sensors (a bus)\n");
        for (const BusSensorSettings& s : p.sensors) {
            out += "  " + s.name + ": " + std::string(kModelNames[static_cast<std::size_t>(s.model)]) +
                   ", address " + std::to_string(s.address) + ", " + kModes[static_cast<int>(s.mode)];
            // A streaming sensor has no period to show.
            if (s.mode != SensorMode::Stream) out += ", every " + std::to_string(s.period.count()) + " ms";
            out += ", into " + SensorFolder(c, s) + "/\n";
        }
        const bool streams = p.sensors.size() == 1 && p.sensors.front().mode == SensorMode::Stream;
        if (streams) continue;
        const LineLoad load = PortLoad(p);
        const double quietMs = std::chrono::duration<double, std::milli>(LineQuietTime(p.line)).count();
        out += "  line: " + Fixed(quietMs, 2) + " ms quiet after each answer" +
               (p.line.echo ? ", requests handed back (echo) dropped" : "") + "; the periods ask " +
               Fixed(load.asked, 1) + " polls/s; it carries at most " + Fixed(load.capacity, 1) +
               " polls/s\n";
        // Each sensor's share is capacity over asked: asking 30 polls/s of a line that carries 20
        // shows "about 67 %".
        if (load.asked > load.capacity)
            out += "  warning: the periods ask more than the line can carry: every sensor is slowed evenly, "
                   "to about " +
                   Fixed(100.0 * load.capacity / load.asked, 0) + " % of its rate\n";
    }
    // The MQTT description is appended only when MQTT is enabled.
    if (c.mqtt.enabled) out += DescribeMqttConfig(c.mqtt);
    return out;
}

} // namespace kinetra::logger
