#include "logger/LoggerConfig.h"
#include "publish/Spool.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace kinetra::logger {

namespace {

constexpr int kMinTimeoutMs = 10;
constexpr int kMaxTimeoutMs = 10000;
constexpr long long kMaxPeriodMs = 3'600'000;
constexpr long long kMaxStatusIntervalS = 86'400;

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

// The same rules as for names read back from the spool's folder.
bool GoodName(const std::string& s) { return isGoodName(s); }

class Reader {
public:
    Reader(std::string path, std::vector<std::string>& errors) : m_path(std::move(path)), m_errors(errors) {}

    void error(const toml::source_region& where, const std::string& key, const std::string& what) {
        m_errors.push_back(m_path + ":" + std::to_string(where.begin.line) + ": " + key + ": " + what);
    }
    void error(int line, const std::string& key, const std::string& what) {
        m_errors.push_back(m_path + ":" + std::to_string(line) + ": " + key + ": " + what);
    }

    // Every key of the table must be one of `known`.
    void onlyKnown(const toml::table& t, const std::string& prefix, std::initializer_list<const char*> known) {
        for (auto&& [k, v] : t) {
            (void)v;
            const std::string_view key = k.str(); // a binding itself cannot be captured before clang 16
            const bool ok = std::any_of(known.begin(), known.end(), [&](const char* n) { return key == n; });
            if (!ok) error(k.source(), prefix + std::string(k.str()), "unknown key");
        }
    }

    // A string value; false (with an error when it is there but no string) otherwise.
    bool str(const toml::table& t, const char* key, const std::string& prefix, std::string& out) {
        const toml::node* n = t.get(key);
        if (!n) return false;
        if (auto s = n->value<std::string>()) {
            out = *s;
            return true;
        }
        error(n->source(), prefix + key, "must be a text in quotes");
        return false;
    }

    bool integer(const toml::table& t, const char* key, const std::string& prefix, long long lo, long long hi,
                 long long& out) {
        const toml::node* n = t.get(key);
        if (!n) return false;
        const auto v = n->value_exact<int64_t>();
        if (!v) {
            error(n->source(), prefix + key, "must be a whole number");
            return false;
        }
        if (*v < lo || *v > hi) {
            error(n->source(), prefix + key,
                  std::to_string(*v) + " is out of range (" + std::to_string(lo) + " to " + std::to_string(hi) + ")");
            return false;
        }
        out = *v;
        return true;
    }

    int line(const toml::node& n) const { return static_cast<int>(n.source().begin.line); }

private:
    std::string m_path;
    std::vector<std::string>& m_errors;
};

void ReadLogger(Reader& r, const toml::table& t, LoggerConfig& c) {
    const std::string p = "logger.";
    r.onlyKnown(t, p, {"name", "data_dir", "status_interval_s"});
    if (r.str(t, "name", p, c.name) && !GoodName(c.name))
        r.error(t.get("name")->source(), p + "name", "use letters, digits, - and _ only");
    if (r.str(t, "data_dir", p, c.dataDir) && c.dataDir.empty())
        r.error(t.get("data_dir")->source(), p + "data_dir", "must not be empty");
    long long v = 0;
    if (r.integer(t, "status_interval_s", p, 1, kMaxStatusIntervalS, v)) c.statusInterval = std::chrono::seconds(v);
}

struct SensorLines {
    int table = 0, mode = 0, address = 0, name = 0;
};

void ReadSensor(Reader& r, const toml::table& t, const std::string& p, const PortConfig& port, BusSensorSettings& s,
                SensorLines& lines) {
    r.onlyKnown(t, p, {"name", "model", "address", "mode", "period_ms"});
    lines.table = r.line(t);
    lines.name = lines.mode = lines.address = lines.table;
    if (!r.str(t, "name", p, s.name)) {
        if (!t.get("name")) r.error(lines.table, p + "name", "missing");
    } else {
        lines.name = r.line(*t.get("name"));
        if (!GoodName(s.name)) r.error(lines.name, p + "name", "use letters, digits, - and _ only");
    }
    std::string model;
    if (r.str(t, "model", p, model)) {
        std::string m = model;
        for (char& c : m) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        const auto it = std::find(kModelNames.begin(), kModelNames.end(), m);
        if (it == kModelNames.end())
            r.error(t.get("model")->source(), p + "model", "\"" + model + "\" is none of TX610A, TX610B, TX610C, TX610D");
        else
            s.model = static_cast<SensorModel>(it - kModelNames.begin());
    } else if (!t.get("model")) {
        r.error(lines.table, p + "model", "missing");
    }
    const bool modbus = port.line.protocol != DeviceProtocol::Vexa68;
    long long v = modbus ? 1 : 0;
    s.address = static_cast<std::uint8_t>(v);
    if (r.integer(t, "address", p, modbus ? 1 : 0, modbus ? 247 : 255, v)) {
        s.address = static_cast<std::uint8_t>(v);
        lines.address = r.line(*t.get("address"));
    }
    std::string mode;
    if (r.str(t, "mode", p, mode)) {
        lines.mode = r.line(*t.get("mode"));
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
    s.period = kDefaultPeriod;
    if (r.integer(t, "period_ms", p, 1, kMaxPeriodMs, v)) s.period = std::chrono::milliseconds(v);
}

void ReadPort(Reader& r, const toml::table& t, const std::string& p, PortConfig& port,
              std::map<std::string, int>& sensorNames) {
    r.onlyKnown(t, p, {"path", "baud", "parity", "protocol", "timeout_ms", "sensor"});
    const int tableLine = r.line(t);
    if (!r.str(t, "path", p, port.path)) {
        if (!t.get("path")) r.error(tableLine, p + "path", "missing");
    } else if (port.path.empty() || port.path[0] != '/') {
        r.error(t.get("path")->source(), p + "path", "must be a full device path (/dev/...)");
    }
    long long v = 0;
    port.line.baud = kDeviceBaudRates[kDefaultDeviceBaudIndex];
    if (const toml::node* n = t.get("baud")) {
        const auto b = n->value_exact<int64_t>();
        if (!b || std::find(kDeviceBaudRates.begin(), kDeviceBaudRates.end(), *b) == kDeviceBaudRates.end())
            r.error(n->source(), p + "baud", "must be one of 2400, 4800, 9600, 19200, 38400, 115200, 230400");
        else
            port.line.baud = static_cast<int>(*b);
    }
    std::string parity;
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
    if (const toml::node* n = t.get("protocol")) {
        std::string text;
        if (auto i = n->value_exact<int64_t>())
            text = std::to_string(*i);
        else if (auto s = n->value<std::string>())
            text = Lower(*s);
        if (text == "68")
            port.line.protocol = DeviceProtocol::Vexa68;
        else if (text == "modbus03")
            port.line.protocol = DeviceProtocol::Modbus03;
        else if (text == "modbus04")
            port.line.protocol = DeviceProtocol::Modbus04;
        else
            r.error(n->source(), p + "protocol", "must be one of \"68\", \"modbus03\", \"modbus04\"");
    } else {
        r.error(tableLine, p + "protocol", "missing");
    }
    if (r.integer(t, "timeout_ms", p, kMinTimeoutMs, kMaxTimeoutMs, v))
        port.line.answerTimeout = std::chrono::milliseconds(v);

    const toml::node* sensors = t.get("sensor");
    const toml::array* list = sensors ? sensors->as_array() : nullptr;
    if (!list || list->empty()) {
        r.error(sensors ? r.line(*sensors) : tableLine, p + "sensor", "a port needs at least one [[port.sensor]]");
        return;
    }
    std::vector<SensorLines> lines;
    std::map<int, int> addresses;
    for (std::size_t i = 0; i < list->size(); ++i) {
        const std::string sp = p + "sensor[" + std::to_string(i + 1) + "].";
        const toml::table* st = (*list)[i].as_table();
        if (!st) {
            r.error((*list)[i].source(), sp, "must be a table ([[port.sensor]])");
            continue;
        }
        BusSensorSettings s;
        SensorLines sl;
        ReadSensor(r, *st, sp, port, s, sl);
        if (!s.name.empty() && GoodName(s.name)) {
            if (auto [it, fresh] = sensorNames.emplace(s.name, sl.name); !fresh)
                r.error(sl.name, sp + "name", "\"" + s.name + "\" is also the name on line " + std::to_string(it->second));
        }
        if (auto [it, fresh] = addresses.emplace(s.address, sl.address); !fresh)
            r.error(sl.address, sp + "address",
                    std::to_string(s.address) + " is also the address on line " + std::to_string(it->second) +
                        " (one port, one address per sensor)");
        port.sensors.push_back(s);
        lines.push_back(sl);
    }
    if (port.sensors.size() > 1)
        for (std::size_t i = 0; i < port.sensors.size(); ++i)
            if (port.sensors[i].mode == SensorMode::Stream)
                r.error(lines[i].mode, p + "sensor[" + std::to_string(i + 1) + "].mode",
                        "a streaming sensor needs its port to itself, and this port has " +
                            std::to_string(port.sensors.size()) + " sensors");
}

std::string Fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

} // namespace

ConfigResult ParseConfig(const std::string& text, const std::string& path) {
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
    if (const toml::node* n = root.get("mqtt")) {
        if (const toml::table* t = n->as_table())
            c.mqtt = ParseMqttConfig(*t, path, c.name, c.dataDir, result.errors);
        else
            r.error(n->source(), "mqtt", "must be a table ([mqtt])");
    }
    const toml::node* ports = root.get("port");
    const toml::array* list = ports ? ports->as_array() : nullptr;
    if (!list || list->empty()) {
        r.error(ports ? r.line(*ports) : 1, "port", "no [[port]] given: nothing to log");
        return result;
    }
    std::map<std::string, int> sensorNames, paths;
    for (std::size_t i = 0; i < list->size(); ++i) {
        const std::string p = "port[" + std::to_string(i + 1) + "].";
        const toml::table* t = (*list)[i].as_table();
        if (!t) {
            r.error((*list)[i].source(), "port", "must be a table ([[port]])");
            continue;
        }
        PortConfig port;
        ReadPort(r, *t, p, port, sensorNames);
        if (!port.path.empty()) {
            const int line = t->get("path") ? r.line(*t->get("path")) : r.line(*t);
            if (auto [it, fresh] = paths.emplace(port.path, line); !fresh)
                r.error(line, p + "path", port.path + " is also the port on line " + std::to_string(it->second));
        }
        c.ports.push_back(std::move(port));
    }
    return result;
}

ConfigResult LoadConfig(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ConfigResult r;
        r.errors.push_back(path + ":0: (file): cannot be read");
        return r;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return ParseConfig(text.str(), path);
}

LineLoad PortLoad(const PortConfig& port) {
    LineLoad load;
    BusDuration round{};
    for (const BusSensorSettings& s : port.sensors) {
        load.asked += 1000.0 / static_cast<double>(s.period.count());
        round += PollLineTime(port.line.protocol, s.model, port.line.baud, port.line.parity);
    }
    const double seconds = std::chrono::duration<double>(round).count();
    load.capacity = seconds > 0 ? static_cast<double>(port.sensors.size()) / seconds : 0;
    return load;
}

std::string SensorFolder(const LoggerConfig& config, const BusSensorSettings& sensor) {
    std::string dir = config.dataDir;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir + sensor.name;
}

std::string DescribeConfig(const LoggerConfig& c) {
    std::string out = "logger " + c.name + ", data in " + c.dataDir + ", status every " +
                      std::to_string(c.statusInterval.count()) + " s\n";
    static constexpr const char* kModes[] = {"poll", "stream", "auto"};
    for (const PortConfig& p : c.ports) {
        const char* parity = p.line.parity == 'E' ? "even" : p.line.parity == 'O' ? "odd" : "none";
        out += "port " + p.path + ": " + std::to_string(p.line.baud) + " baud, parity " + parity + ", " +
               std::string(kProtocolNames[static_cast<std::size_t>(p.line.protocol)]) + ", " +
               std::to_string(p.sensors.size()) + (p.sensors.size() == 1 ? " sensor\n" : " sensors (a bus)\n");
        for (const BusSensorSettings& s : p.sensors) {
            out += "  " + s.name + ": " + std::string(kModelNames[static_cast<std::size_t>(s.model)]) + ", address " +
                   std::to_string(s.address) + ", " + kModes[static_cast<int>(s.mode)];
            if (s.mode != SensorMode::Stream) out += ", every " + std::to_string(s.period.count()) + " ms";
            out += ", into " + SensorFolder(c, s) + "/\n";
        }
        const bool streams = p.sensors.size() == 1 && p.sensors.front().mode == SensorMode::Stream;
        if (streams) continue;
        const LineLoad load = PortLoad(p);
        out += "  line: the periods ask " + Fixed(load.asked, 1) + " polls/s; it carries at most " +
               Fixed(load.capacity, 1) + " polls/s\n";
        if (load.asked > load.capacity)
            out += "  warning: the periods ask more than the line can carry: every sensor is slowed evenly, to about " +
                   Fixed(100.0 * load.capacity / load.asked, 0) + " % of its rate\n";
    }
    if (c.mqtt.enabled) out += DescribeMqttConfig(c.mqtt);
    return out;
}

} // namespace kinetra::logger
