// kinetra-logger's configuration: a TOML file naming the logger, its data folder, and
// the ports with the sensors on each. Read with toml++; every error names the file,
// the line and the key.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "bus/BusScheduler.h"
#include "publish/MqttConfig.h"
#include "publish/Names.h"

namespace kinetra::logger {

inline constexpr char kDefaultConfigPath[] = "/etc/kinetra/logger.toml";
inline constexpr char kDefaultDataDir[] = "/var/lib/kinetra-logger";
inline constexpr char kDefaultName[] = "kinetra";
inline constexpr std::chrono::seconds kDefaultStatusInterval{60};
inline constexpr std::chrono::milliseconds kDefaultPeriod{200}; // the window's poll period
// The folder the packaged service may write into; others need ReadWritePaths= in its unit.
inline constexpr char kServiceStateDir[] = "/var/lib/kinetra-logger";
// Bounds: a configuration file is a few kB; every port has a thread of its own.
inline constexpr std::size_t kMaxConfigBytes = std::size_t{4} << 20;
inline constexpr std::size_t kMaxPorts = 64;
inline constexpr std::size_t kMaxSensors = 1024;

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
    // "FILE:LINE: KEY: what may go wrong" (a folder the service cannot write, ...).
    std::vector<std::string> warnings;
};

// Reads the file and checks what a start needs of the disk: the folders can be
// made, the password file can be read.
ConfigResult LoadConfig(const std::string& path);
// The text alone, with `path` naming it in the errors; the disk is not looked at.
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

// A port's protocol as the file writes it: "68", "modbus03", "modbus04".
std::string ProtocolText(DeviceProtocol protocol);

// A sensor's data folder below the data folder.
std::string SensorFolder(const LoggerConfig& config, const BusSensorSettings& sensor);

} // namespace kinetra::logger
