// What the window shows of a scan and what it takes from a sensor found: the texts
// of the progress and of each found sensor in the window's language, and the entries
// of the window's lists that a found sensor's settings select. Qt-free.
#pragma once

#include "res/Language.h"
#include "scan/SensorScan.h"

#include <optional>
#include <string>
#include <vector>

namespace kinetra {

// "Modbus03, address 7" and the like, for the line of what is being tried.
std::string ProgressLine(const ScanProgress& p, Language language);
// "12 of 480, at most 9 s left".
std::string ProgressCount(const ScanProgress& p, Language language);
// The columns of a found sensor: port, baud rate, parity, protocol, address, output, model.
std::vector<std::string> FoundColumns(const FoundSensor& s, Language language);
// The summary when the scan ended: how many were found, which ports were busy.
std::string ScanSummary(const ScanResult& r, Language language);

// The window's list entries for a found sensor. An index is -1 where the window's
// list has no such entry.
struct WindowChoice {
    std::string port;
    int baudIndex = -1;   // into the port's baud list
    int parityIndex = -1; // N, E, O
    int protocolIndex = 0;
    int modelIndex = 0;
    std::string address; // as typed into the current-address box
};
WindowChoice ChoiceForWindow(const FoundSensor& s, std::optional<SensorModel> currentModel);

// What the window scans: the ports of its list (the one selected or typed first),
// most likely first its own current settings, then those stored in its configuration.
ScanRequest WindowScanRequest(const std::vector<std::string>& portList, const StoredLine& current,
                              const std::optional<StoredLine>& stored, bool full);

} // namespace kinetra
