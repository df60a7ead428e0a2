// The serial ports of a Windows system: the registry's SERIALCOMM list, and each
// adapter's friendly name from SetupAPI.
#include "serial/PortDiscovery.h"
#include "serial/SerialPort.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// Below windows.h, which they build on.
#include <devguid.h>
#include <setupapi.h>

namespace kinetra {

namespace {

// The longest value name the registry allows, and the data read of each value:
// "COM199" and its terminating zero fit, anything longer is no port of ours.
constexpr DWORD kValueNameSize = 16383;
constexpr DWORD kValueDataSize = 10;

// A device registry property as text; empty when the device has none.
std::string DeviceProperty(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
    char text[512] = {};
    DWORD type = 0;
    if (!::SetupDiGetDeviceRegistryPropertyA(set, &device, property, &type, reinterpret_cast<BYTE*>(text),
                                             sizeof text - 1, nullptr) ||
        type != REG_SZ)
        return {};
    return text;
}

} // namespace

std::vector<std::string> ListSystemSerialPorts(const PortRoots& roots) {
    std::vector<std::string> ports;
    HKEY key = nullptr;
    if (::RegOpenKeyExA(roots.currentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE,
                        roots.serialCommKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return ports;
    DWORD values = 0;
    if (::RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                           nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
        std::string name(kValueNameSize + 1, '\0');
        for (DWORD i = 0; i < values && ports.size() < MaxSerialPortNum; ++i) {
            DWORD nameLength = kValueNameSize + 1;
            char data[kValueDataSize + 1] = {};
            DWORD dataSize = kValueDataSize;
            DWORD type = 0;
            // The value's data comes with its name; longer data than the buffer fails
            // the call and skips the value.
            if (::RegEnumValueA(key, i, name.data(), &nameLength, nullptr, &type,
                                reinterpret_cast<BYTE*>(data), &dataSize) != ERROR_SUCCESS ||
                type != REG_SZ)
                continue;
            const int number = ComPortNumber(data);
            if (number != 0) ports.push_back("COM" + std::to_string(number));
        }
    }
    ::RegCloseKey(key);
    return ports;
}

std::vector<std::string> ListSerialPorts(const PortRoots& roots, const std::string&) {
    return ListSystemSerialPorts(roots);
}

PortDescription DescribePort(const PortRoots&, const std::string& port) {
    PortDescription d;
    const int number = ComPortNumber(port);
    if (number == 0) return d;
    HDEVINFO set = ::SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return d;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        // The device's own key names the COM port it was given.
        HKEY key = ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) continue;
        char name[32] = {};
        DWORD size = sizeof name - 1;
        DWORD type = 0;
        const bool named = ::RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(name),
                                              &size) == ERROR_SUCCESS &&
                           type == REG_SZ;
        ::RegCloseKey(key);
        if (!named || ComPortNumber(name) != number) continue;
        d.product = DeviceProperty(set, device, SPDRP_FRIENDLYNAME);
        if (d.product.empty()) d.product = DeviceProperty(set, device, SPDRP_DEVICEDESC);
        d.manufacturer = DeviceProperty(set, device, SPDRP_MFG);
        break;
    }
    ::SetupDiDestroyDeviceInfoList(set);
    return d;
}

std::vector<std::string> FallbackPortList(const PortRoots&) {
    std::vector<std::string> ports;
    for (int i = 1; i <= kFallbackPortCount; ++i)
        ports.push_back("COM" + std::to_string(i));
    return ports;
}

} // namespace kinetra
