/*
 * Builds scan hints from the logger configuration, one per port, and runs the scan with them; a
 * configuration that is absent or has errors leaves the hints empty, and the scan still runs.
 */
#include "logger/ScanOption.h"

#include "scan/ScanCommand.h"

#include <filesystem>
#include <ostream>

namespace kinetra::logger {

std::vector<StoredLine> StoredLinesOf(const LoggerConfig& config) {
    std::vector<StoredLine> stored;
    for (const PortConfig& port : config.ports) {
        std::vector<std::uint8_t> addresses;
        for (const BusSensorSettings& sensor : port.sensors)
            addresses.push_back(sensor.address);
        std::optional<SensorModel> model;
        // Only the first sensor's model is kept; a port without sensors gives no model.
        if (!port.sensors.empty()) model = port.sensors.front().model;
        stored.push_back(StoredLine{port.path, LineSetting{port.line.baud, port.line.parity},
                                    port.line.protocol, std::move(addresses), model});
    }
    return stored;
}

int RunScanOption(ScanLine& line, const std::vector<std::string>& ports, bool full,
                  const std::string& configPath, bool configNamed, std::ostream& out,
                  std::ostream& progress) {
    std::vector<StoredLine> stored;
    std::error_code ec;
    // A named file is loaded even when it is missing, so its errors show; the default file is read
    // only if it exists.
    if (configNamed || std::filesystem::exists(configPath, ec)) {
        const ConfigResult r = LoadConfig(configPath);
        if (r.errors.empty()) {
            stored = StoredLinesOf(r.config);
        } else {
            for (const std::string& e : r.errors)
                progress << e << '\n';
            progress << "the scan goes on without the configuration's settings\n";
        }
    }
    return RunScanCommand(line, ports, full, stored, out, progress);
}

} // namespace kinetra::logger
