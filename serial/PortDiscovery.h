// The serial ports the operator can pick from: the system's serial devices, listed
// by device path (/dev/ttyUSB0). The kernel names every tty in /sys/class/tty; the
// ones backed by hardware (ttyS*, ttyUSB*, ttyACM*, ...) have a `device` link there.
// A PC's kernel also makes ttyS0 .. ttyS31 whether or not a UART is behind them:
// those report an unknown UART type and are left out. Each listed port can be
// described by its adapter (manufacturer, product, serial number) and its stable
// /dev/serial/by-id name, so two adapters can be told apart.
// On Windows the list is the registry's SERIALCOMM values (COM5, COM3, ...) in the
// order the system gives them, and a port is described by its adapter's friendly
// name (SetupAPI). PortDiscoveryPosix.cpp and PortDiscoveryWin32.cpp hold the two.
// Qt-free; runs on the window's thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "serial/StandardPorts.h"

namespace kinetra {

// The port list holds at most this many entries.
inline constexpr std::size_t MaxSerialPortNum = 200;
// Entries of the list offered when the system lists no port: ttyS0 .. ttyS14
// (COM1 .. COM15 on Windows).
inline constexpr int kFallbackPortCount = 15;

#ifdef _WIN32
// Where the listing looks: a key under HKEY_LOCAL_MACHINE, or, for tests, a key of
// their own under HKEY_CURRENT_USER.
struct PortRoots {
    std::string serialCommKey = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
    bool currentUser = false;
};
#else
// Where the listing looks; tests point both at a tree of their own.
struct PortRoots {
    std::string sysClassTty = "/sys/class/tty";
    std::string dev = std::string(kDeviceRoot); // also the folder of the standard ports
};
#endif

// The system's serial devices as device paths, at most MaxSerialPortNum, in natural
// name order (ttyS2 before ttyS10), so the list is the same at every start. Ports of
// the 8250 kind with no UART behind them are not listed. On Windows: the COM names of
// the key's values in the order the registry gives them, a name that occurs twice
// listed twice; a value that is no COM name of at most 10 bytes is skipped.
std::vector<std::string> ListSystemSerialPorts(const PortRoots& roots);

#ifndef _WIN32

// True when the tty sysTtyDir (/sys/class/tty/ttyS3) is a standard serial port
// whose UART type is unknown: its `type` reads 0, or, where sysfs has no `type`, the
// 8250 driver's port at devPath reports no UART.
bool IsPhantomUart(const std::string& sysTtyDir, const std::string& devPath);

#endif

// What tells one listed port from another.
struct PortDescription {
    std::string manufacturer; // of the USB device behind the port, where known
    std::string product;
    std::string serial;
    std::string byId; // the /dev/serial/by-id link to the port, where there is one
};
// On Windows the product is the adapter's friendly name ("USB-SERIAL CH340 (COM5)")
// and the manufacturer the driver's maker, from SetupAPI.
PortDescription DescribePort(const PortRoots& roots, const std::string& devPath);

// The description as lines for a tooltip: the path, "manufacturer product", the
// serial number and the by-id name, each only where known.
std::string PortDescriptionText(const std::string& devPath, const PortDescription& d);

#ifndef _WIN32
// The /dev/serial/by-id link that names the same device as path; empty when none.
std::string ByIdName(const PortRoots& roots, const std::string& path);

// True when path names an existing character device.
bool IsCharacterDevice(const std::string& path);

// True when a and b are the same path or name the same character device (a link
// such as /dev/serial/by-id/... names the device it points to).
bool SamePort(const std::string& a, const std::string& b);

#endif

// The system's list, joined at its end by the stored port when that names an
// existing character device the list lacks (a pseudo-terminal, a link) and room is
// left, unless it is a standard port with no UART behind it. On Windows the
// registry's list as it stands: a COM port is listed there or not at all.
std::vector<std::string> ListSerialPorts(const PortRoots& roots, const std::string& storedPort);

// dev/ttyS0 .. dev/ttyS14; COM1 .. COM15 on Windows.
std::vector<std::string> FallbackPortList(const PortRoots& roots);

} // namespace kinetra
