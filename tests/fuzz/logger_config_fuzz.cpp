// kinetra-logger's configuration from any text: reading never throws, and a file
// taken without errors names only sensors whose names may become topics, and can be
// described for --check.
#include <algorithm>
#include <cstdint>
#include <string>

#include "logger/LoggerConfig.h"
#include "publish/Spool.h"
#include "tests/fuzz/FuzzInput.h"

using namespace kinetra;
using kinetra::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const logger::ConfigResult r = logger::ParseConfig(text, "fuzz.toml");
    if (!r.errors.empty()) {
        for (const std::string& e : r.errors)
            require(e.starts_with("fuzz.toml"));
        return 0;
    }
    require(isGoodName(r.config.name));
    for (const auto& port : r.config.ports) {
        require(!port.sensors.empty());
        for (const auto& s : port.sensors)
            require(isGoodName(s.name));
    }
    require(!logger::DescribeConfig(r.config).empty());
    return 0;
}
