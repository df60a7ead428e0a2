// `kinetra-logger --scan [--full] [PORT...]`: the sensor scan from the command line,
// with the settings of the logger's configuration tried first.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "logger/LoggerConfig.h"
#include "scan/SensorScan.h"

namespace kinetra::logger {

// Each configured port's line setting, protocol, addresses and first model: where a
// sensor is most likely to be found.
std::vector<StoredLine> StoredLinesOf(const LoggerConfig& config);

// Runs the scan. The configuration at `configPath` is read when it exists (or was
// named on the command line); one that cannot be read only costs its head start, and
// its errors are shown on `progress`. Returns 0 when a sensor was found, 1 when none.
int RunScanOption(ScanLine& line, const std::vector<std::string>& ports, bool full,
                  const std::string& configPath, bool configNamed, std::ostream& out, std::ostream& progress);

} // namespace kinetra::logger
