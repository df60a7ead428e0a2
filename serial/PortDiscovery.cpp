// What the port list does the same way on every system.
#include "serial/PortDiscovery.h"

namespace kinetra {

std::string PortDescriptionText(const std::string& devPath, const PortDescription& d) {
    std::string text = devPath;
    std::string adapter = d.manufacturer;
    if (!d.product.empty()) adapter += (adapter.empty() ? "" : " ") + d.product;
    if (!adapter.empty()) text += "\n" + adapter;
    if (!d.serial.empty()) text += "\nS/N " + d.serial;
    if (!d.byId.empty() && d.byId != devPath) text += "\n" + d.byId;
    return text;
}

} // namespace kinetra
