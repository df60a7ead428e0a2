/*
 * Turns the [mqtt] table of the configuration into publisher and sink settings.
 * ParseMqttConfigText parses the whole file and hands the table to ParseMqttConfig. That function
 * sets defaults from the logger name and data folder, then checks each key and overwrites a
 * default only when the value passes. Every problem is appended through Reader to the caller's
 * error list, so one pass reports all of them instead of stopping at the first. DescribeMqttConfig
 * renders the result as text.
 */
#include "publish/MqttConfig.h"

#include <algorithm>
#include <cstdint>
#include <sstream>

namespace kinetra {

namespace {

// Holds references to the path and the error list, so it must not outlive the call that created
// it.
class Reader {
public:
    Reader(const std::string& path, std::vector<std::string>& errors) : m_path(path), m_errors(errors) {}

    // The line comes from the node's source position, giving for example "kinetra.toml:12:
    // mqtt.batch_ms: must be a whole number".
    void error(const toml::node& n, const std::string& key, const std::string& what) {
        m_errors.push_back(m_path + ":" + std::to_string(n.source().begin.line) + ": mqtt." + key + ": " +
                           what);
    }

    // Returns false both when the key is absent and when it is not a string, but reports only the
    // second case. Callers that need to know about absence check t.get themselves.
    bool str(const toml::table& t, const char* key, std::string& out) {
        const toml::node* n = t.get(key);
        if (!n) return false;
        if (auto s = n->value<std::string>()) {
            out = *s;
            return true;
        }
        error(*n, key, "must be a text in quotes");
        return false;
    }

    bool integer(const toml::table& t, const char* key, long long lo, long long hi, long long& out) {
        const toml::node* n = t.get(key);
        if (!n) return false;
        // value_exact accepts only TOML integers, so 100.0 is reported rather than truncated.
        const auto v = n->value_exact<std::int64_t>();
        if (!v) {
            error(*n, key, "must be a whole number");
            return false;
        }
        // Both bounds are inclusive: with 0 to 60000, both 0 and 60000 pass.
        if (*v < lo || *v > hi) {
            error(*n, key,
                  std::to_string(*v) + " is out of range (" + std::to_string(lo) + " to " +
                      std::to_string(hi) + ")");
            return false;
        }
        out = *v;
        return true;
    }

private:
    const std::string& m_path;
    std::vector<std::string>& m_errors;
};

bool goodTopicLevel(const std::string& s) {
    // The explicit length 3 adds the NUL character to the search set alongside + and #. A slash
    // inside the value, as in "plant/kinetra", is allowed.
    return !s.empty() && s.find_first_of("+#\0", 0, 3) == std::string::npos && s.front() != '/' &&
           s.back() != '/';
}

} // namespace

MqttConfig ParseMqttConfig(const toml::table& t, const std::string& path, const std::string& loggerName,
                           const std::string& dataDir, std::vector<std::string>& errors) {
    Reader r(path, errors);
    MqttConfig c;
    // Only called when the file has an [mqtt] table, which is what turns publishing on.
    c.enabled = true;
    MqttSettings& p = c.publisher;
    // Defaults are set first so the keys below only override them.
    p.logger = loggerName;
    p.clientId = "kinetra-" + loggerName;
    p.spoolDir = dataDir + "/spool";

    static const char* const known[] = {"url",           "client_id",      "topic_prefix", "username",
                                        "password_file", "ca_file",        "payload",      "batch_ms",
                                        "summary_s",     "spool_dir",      "spool_max_mb", "zone_mm_s",
                                        "zone_hold",     "reconnect_max_s"};
    // Unknown keys are reported, but parsing goes on.
    for (auto&& [k, v] : t) {
        const std::string_view key = k.str(); // a binding itself cannot be captured before clang 16
        if (std::none_of(std::begin(known), std::end(known), [&](const char* n) { return key == n; }))
            r.error(v, std::string(key), "unknown key");
    }

    if (!r.str(t, "url", p.url)) {
        // Reported as missing only when absent; a url of the wrong type was already reported by
        // str.
        if (!t.get("url"))
            errors.push_back(path + ":" + std::to_string(t.source().begin.line) + ": mqtt.url: missing");
    } else if (!(p.url.starts_with("mqtt://") || p.url.starts_with("mqtts://")) ||
               p.url.find("://") + 3 == p.url.size()) {
        r.error(*t.get("url"), "url",
                "\"" + urlForLog(p.url) + "\" is no mqtt://host[:port] or mqtts://host[:port]");
    } else if (urlForLog(p.url) != p.url) {
        r.error(*t.get("url"), "url", "no user or password in the address: use username and password_file");
    }
    if (r.str(t, "client_id", p.clientId) && (p.clientId.empty() || p.clientId.size() > 128))
        r.error(*t.get("client_id"), "client_id", "must be 1 to 128 characters");
    if (r.str(t, "topic_prefix", p.topicPrefix) && !goodTopicLevel(p.topicPrefix))
        r.error(*t.get("topic_prefix"), "topic_prefix",
                "must not be empty, hold + or #, or begin or end with /");
    r.str(t, "username", p.username);
    // Relies on username having been read on the line before.
    if (r.str(t, "password_file", c.passwordFile) && p.username.empty())
        r.error(*t.get("password_file"), "password_file", "needs a username");
    // Compared against whatever url was read above, even one that failed its own check.
    if (r.str(t, "ca_file", p.caFile) && !p.url.starts_with("mqtts://"))
        r.error(*t.get("ca_file"), "ca_file", "is only for mqtts:// addresses");
    std::string payload;
    if (r.str(t, "payload", payload)) {
        if (payload == "json")
            c.sink.payload = PayloadFormat::Json;
        else if (payload == "influx")
            c.sink.payload = PayloadFormat::Influx;
        else
            r.error(*t.get("payload"), "payload", "\"" + payload + "\" is neither json nor influx");
    }
    // Reused for every integer key. A field is assigned only when integer() returned true, so a
    // rejected value leaves the default in place.
    long long v = 0;
    if (r.integer(t, "batch_ms", 0, 60000, v)) c.sink.batch = std::chrono::milliseconds(v);
    if (r.integer(t, "summary_s", 1, 3600, v)) c.sink.summary = std::chrono::seconds(v);
    if (r.str(t, "spool_dir", p.spoolDir) && p.spoolDir.empty())
        r.error(*t.get("spool_dir"), "spool_dir", "must not be empty");
    // Converts megabytes to bytes by shifting, so 512 becomes 536870912. The upper bound of 1 <<
    // 20 keeps the result at most 2^40.
    if (r.integer(t, "spool_max_mb", 1, 1 << 20, v)) p.spoolMaxBytes = static_cast<std::uint64_t>(v) << 20;
    if (r.integer(t, "zone_hold", 1, 100, v)) c.sink.zoneHold = static_cast<int>(v);
    if (r.integer(t, "reconnect_max_s", 1, 3600, v)) p.reconnectMax = std::chrono::seconds(v);
    if (const toml::node* n = t.get("zone_mm_s")) {
        const toml::array* a = n->as_array();
        bool ok = a && a->size() == 3;
        std::array<double, 3> b{};
        // Stops at the first element that is missing, not a number, not above 0, or not above the
        // one before. [1.4, 2.8, 4.5] passes; [2.8, 1.4, 4.5] fails at the second element.
        for (std::size_t i = 0; ok && i < 3; ++i) {
            const auto d = (*a)[i].value<double>();
            ok = d && *d > 0 && (i == 0 || *d > b[i - 1]);
            if (ok) b[i] = *d;
        }
        // On failure the sink keeps its default zones.
        if (ok)
            c.sink.zones.mmPerS = b;
        else
            r.error(*n, "zone_mm_s",
                    "must be three rising numbers above 0 (the A/B, B/C and C/D boundaries in mm/s)");
    }
    return c;
}

MqttConfig ParseMqttConfigText(const std::string& text, const std::string& path,
                               const std::string& loggerName, const std::string& dataDir,
                               std::vector<std::string>& errors) {
    try {
        // The path is passed as the source name, so parse errors and node positions refer to the
        // file.
        const toml::table root = toml::parse(text, path);
        if (const toml::node* n = root.get("mqtt")) {
            if (const toml::table* t = n->as_table())
                return ParseMqttConfig(*t, path, loggerName, dataDir, errors);
            errors.push_back(path + ":" + std::to_string(n->source().begin.line) +
                             ": mqtt: must be a table [mqtt]");
        }
    } catch (const toml::parse_error& e) {
        errors.push_back(path + ":" + std::to_string(e.source().begin.line) + ": " +
                         std::string(e.description()));
    }
    // A missing [mqtt], an mqtt key that is not a table, and a parse error all give a default
    // config with enabled false.
    return {};
}

std::string DescribeMqttConfig(const MqttConfig& c) {
    // Neither the password nor its file is printed, and urlForLog drops any user part from the
    // address.
    if (!c.enabled) return "mqtt: off\n";
    const MqttSettings& p = c.publisher;
    std::ostringstream o;
    o << "mqtt: " << urlForLog(p.url) << " as " << p.clientId
      << (p.username.empty() ? std::string() : ", user " + p.username)
      << (p.url.starts_with("mqtts://")
              ? ", TLS verified by " + (p.caFile.empty() ? std::string("the system's authorities") : p.caFile)
              : std::string())
      << "\n  topics " << p.topicPrefix << "/" << p.logger << "/<sensor>/data|summary|status, "
      << (c.sink.payload == PayloadFormat::Json ? "json" : "influx line protocol") << ", batches of "
      << c.sink.batch.count() << " ms, summaries every " << c.sink.summary.count() / 1000 << " s\n  spool "
      << p.spoolDir << " up to " << (p.spoolMaxBytes >> 20) << " MiB\n";
    return o.str();
}

} // namespace kinetra
