// The standard serial ports ttyS0, ttyS1, ... of a device folder (/dev, or a
// tree of a test's own): the first is the port a new configuration names.
#pragma once

#include <string>
#include <string_view>

namespace kinetra {

inline constexpr std::string_view kDeviceRoot = "/dev";

inline std::string StandardPortPath(std::string_view dev, int index) {
    return std::string(dev) + "/ttyS" + std::to_string(index);
}

} // namespace kinetra
