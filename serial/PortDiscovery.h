// The serial ports the operator can pick from: the system's serial devices, listed
// by device path (/dev/ttyUSB0). The kernel names every tty in /sys/class/tty; the
// ones backed by hardware (ttyS*, ttyUSB*, ttyACM*, ...) have a `device` link there.
// Qt-free; runs on the window's thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "serial/StandardPorts.h"

namespace kinetra {

// The port list holds at most this many entries.
inline constexpr std::size_t MaxSerialPortNum = 200;
// Entries of the list offered when the system lists no port: ttyS0 .. ttyS14.
inline constexpr int kFallbackPortCount = 15;

// Where the listing looks; tests point both at a tree of their own.
struct PortRoots {
    std::string sysClassTty = "/sys/class/tty";
    std::string dev = std::string(kDeviceRoot); // also the folder of the standard ports
};

// The system's serial devices as device paths, at most MaxSerialPortNum, in natural
// name order (ttyS2 before ttyS10), so the list is the same at every start.
std::vector<std::string> ListSystemSerialPorts(const PortRoots& roots);

// True when path names an existing character device.
bool IsCharacterDevice(const std::string& path);

// True when a and b are the same path or name the same character device (a link
// such as /dev/serial/by-id/... names the device it points to).
bool SamePort(const std::string& a, const std::string& b);

// The system's list, joined at its end by the stored port when that names an
// existing character device the list lacks (a pseudo-terminal, a link) and room is
// left.
std::vector<std::string> ListSerialPorts(const PortRoots& roots, const std::string& storedPort);

// dev/ttyS0 .. dev/ttyS14.
std::vector<std::string> FallbackPortList(const PortRoots& roots);

} // namespace kinetra
