// The [mqtt] section of kinetra-logger's configuration, read with toml++ into the
// publisher's and the sink's settings. Every error names the file, the line and
// the key ("FILE:LINE: mqtt.KEY: what is wrong"), as the rest of the file's do.
//
//   [mqtt]
//   url = "mqtt://broker.plant.local:1883"   # mqtts:// for TLS
//   client_id = "kinetra-press-line-3"       # default: "kinetra-" + the logger's name
//   topic_prefix = "kinetra"
//   username = "press3"                       # optional
//   password_file = "/etc/kinetra/mqtt.pass"  # with username; its first line is the password
//   ca_file = "/etc/ssl/certs/plant-ca.pem"   # mqtts: default the system's authorities
//   payload = "json"                          # json | influx
//   batch_ms = 100                            # 0 to 60000
//   summary_s = 1                             # 1 to 3600
//   spool_dir = "/var/lib/kinetra-logger/spool"   # default: data_dir + "/spool"
//   spool_max_mb = 512                        # 1 to 1048576
//   zone_mm_s = [1.4, 2.8, 4.5]               # severity zone boundaries A/B, B/C, C/D
//   zone_hold = 3                             # intervals a higher zone must hold
//   reconnect_max_s = 30                      # longest pause between connection attempts
#pragma once

#include "publish/MqttPublisher.h"
#include "publish/MqttSink.h"

#include <toml++/toml.h>

#include <string>
#include <vector>

namespace kinetra {

struct MqttConfig {
    bool enabled = false;   // the file has an [mqtt] section
    MqttSettings publisher; // password not yet read: see passwordFile
    MqttSinkSettings sink;
    std::string passwordFile;
};

// Reads `mqtt` (the [mqtt] table of the file `path`); `loggerName` and `dataDir`
// give the defaults that depend on them. Errors are appended to `errors`.
MqttConfig ParseMqttConfig(const toml::table& mqtt, const std::string& path, const std::string& loggerName,
                           const std::string& dataDir, std::vector<std::string>& errors);

// The same from the text of a whole configuration file (its [mqtt] table, if any).
MqttConfig ParseMqttConfigText(const std::string& text, const std::string& path,
                               const std::string& loggerName, const std::string& dataDir,
                               std::vector<std::string>& errors);

// What --check prints of it: broker, topics, payload, spool; never the password.
std::string DescribeMqttConfig(const MqttConfig& c);

} // namespace kinetra
