/*
 * Reads the window's stored ini section into a StoredLine, taking each key only when it is present
 * and in range, so a bad value leaves just that field unset.
 */
#include "scan/StoredLineIni.h"

#include "platform/IniFile.h"
#include "protocol/ProtocolTypes.h"

namespace kinetra {

std::optional<StoredLine> StoredLineFromIni(const CIniFile& ini) {
    if (!ini.Exists()) return std::nullopt;
    const ProfileText text = ini.Load();
    const auto section = CIniFile::kSection;
    StoredLine s;
    if (auto com = text.value(section, config::kCom); com && !com->empty())
        s.port = readStoredPort(*com, kDeviceRoot);
    const auto baud = text.intValue(section, config::kBaud);
    const auto parity = text.intValue(section, config::kParity);
    if (baud && *baud >= 0 && *baud < static_cast<int>(kDeviceBaudRates.size())) {
        // A valid BAUD index alone gives a line setting; PARITY, when it indexes kParityTexts,
        // replaces the 'N' with its text's first letter.
        LineSetting line{kDeviceBaudRates[static_cast<std::size_t>(*baud)], 'N'};
        if (parity && *parity >= 0 && *parity < static_cast<int>(kParityTexts.size()))
            line.parity = kParityTexts[static_cast<std::size_t>(*parity)][0];
        s.line = line;
    }
    if (auto p = text.intValue(section, config::kProtocol); p && *p >= 0 && *p < 3)
        s.protocol = static_cast<DeviceProtocol>(*p);
    if (auto addr = text.value(section, config::kAddr)) {
        // A scratch ProtocolState lets ParseDeviceAddress check ADDR; a rejected address leaves
        // the list empty.
        ProtocolState ps;
        if (ParseDeviceAddress(ps, *addr)) s.addresses.push_back(ps.deviceAddress.load());
    }
    if (auto m = text.value(section, config::kModel)) {
        // MODEL must match a name exactly; its index is taken as the model.
        for (std::size_t i = 0; i < kModelNames.size(); ++i)
            if (*m == kModelNames[i]) s.model = static_cast<SensorModel>(i);
    }
    return s;
}

} // namespace kinetra
