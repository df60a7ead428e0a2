// kinetra-logger's configuration: a TOML file naming the logger, its data folder, and
// the ports with the sensors on each. Read with toml++; every error names the file,
// the line and the key.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "publish/MqttConfig.h"
#include "bus/BusScheduler.h"

namespace kinetra::logger {

inline constexpr char kDefaultConfigPath[] = "/etc/kinetra/logger.toml";
inline constexpr char kDefaultDataDir[] = "/var/lib/kinetra-logger";
inline constexpr char kDefaultName[] = "kinetra";
inline constexpr std::chrono::seconds kDefaultStatusInterval{60};
inline constexpr std::chrono::milliseconds kDefaultPeriod{200}; // the window's poll period

struct PortConfig {
    std::string path;
    BusLineSettings line;
    std::vector<BusSensorSettings> sensors;

    friend bool operator==(const PortConfig&, const PortConfig&) = default;
};

struct LoggerConfig {
    std::string name = kDefaultName;
    std::string dataDir = kDefaultDataDir;
    std::chrono::seconds statusInterval = kDefaultStatusInterval;
    std::vector<PortConfig> ports;
    MqttConfig mqtt; // the [mqtt] section; enabled when the file has one
};

struct ConfigResult {
    LoggerConfig config;
    // "FILE:LINE: KEY: what is wrong", one per error; empty when the file is good.
    std::vector<std::string> errors;
};

ConfigResult LoadConfig(const std::string& path);
// The same from text, with `path` naming it in the errors.
ConfigResult ParseConfig(const std::string& text, const std::string& path);

// What the logger would run, for --check: the ports and their sensors, the line's
// load and capacity in polls a second, and a warning where the periods ask more than
// the line can carry.
std::string DescribeConfig(const LoggerConfig& config);

// Polls a second that a port's sensors ask, and that its line can carry.
struct LineLoad {
    double asked = 0;
    double capacity = 0;
};
LineLoad PortLoad(const PortConfig& port);

// A sensor's data folder below the data folder.
std::string SensorFolder(const LoggerConfig& config, const BusSensorSettings& sensor);

} // namespace kinetra::logger
