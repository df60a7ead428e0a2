#pragma once

#include <optional>

#include "scan/SensorScan.h"

namespace kinetra {

class CIniFile;

// The window's stored settings (Config.ini, keys COM, BAUD, PARITY, PROTOCOL, ADDR,
// MODEL), read without writing anything. Nothing when there is no file.
std::optional<StoredLine> StoredLineFromIni(const CIniFile& ini);

} // namespace kinetra
