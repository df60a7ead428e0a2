// `kinetra-logger --scan [--full] [PORT...]`: the sensor scan for a program without a
// window. Progress goes to one stream (standard error), and each sensor found to
// another (standard output) as a ready-to-paste [[port]] / [[port.sensor]] block of
// the logger's configuration. Qt-free.
#pragma once

#include "scan/SensorScan.h"

#include <iosfwd>
#include <string>
#include <vector>

namespace kinetra {

// The logger's configuration text for the sensors found: one [[port]] table for each
// port, line setting and protocol, with a [[port.sensor]] table for each sensor on it.
std::string LoggerConfigBlocks(const std::vector<FoundSensor>& found);

// Scans ports (every serial port of the system when none are named), most likely
// first the stored settings; prints progress to `progress` and the configuration
// blocks to `out`. Returns the exit status: 0 when a sensor was found, 1 when none was.
int RunScanCommand(ScanLine& line, std::vector<std::string> ports, bool full,
                   const std::vector<StoredLine>& stored, std::ostream& out, std::ostream& progress);

} // namespace kinetra
