// The texts the operator and the configuration file hand in: the current and the
// new device address, whole numbers and the stored port; and the value texts of
// the table and the data log, which must match printf's "%.Nf" wherever it fits.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "measure/Measurement.h"
#include "platform/IniFile.h"
#include "protocol/ProtocolTypes.h"
#include "protocol/Settings.h"
#include "tests/fuzz/FuzzInput.h"

using namespace kinetra;
using kinetra::fuzz::FuzzInput;
using kinetra::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);

    if (in.left() >= 9) {
        const int decimals = in.byte() % 10;
        double v = 0;
        const auto bits = in.take(sizeof v);
        std::memcpy(&v, bits.data(), sizeof v);
        ValueString out;
        const std::size_t n = formatFixed(v, decimals, out);
        require(n < out.size() && out[n] == '\0' && std::strlen(out.data()) == n);
        char expected[512];
        const int m = std::snprintf(expected, sizeof expected, "%.*f", decimals, v);
        if (std::isfinite(v) && m > 0 && static_cast<std::size_t>(m) < out.size())
            require(std::string_view(out.data(), n) ==
                    std::string_view(expected, static_cast<std::size_t>(m)));
    }

    const auto rest = in.rest();
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());

    // One to three digits, at most 255 for the current address, 254 for a new one.
    const bool digits =
        !text.empty() && text.size() <= 3 && text.find_first_not_of("0123456789") == text.npos;
    const int number = digits ? std::stoi(std::string(text)) : -1;
    ProtocolState state;
    state.deviceAddress = 77;
    const bool taken = ParseDeviceAddress(state, text);
    require(taken == (digits && number <= 255));
    require(state.deviceAddress.load() == (taken ? number : 77));
    const auto newAddress = ParseNewAddress(text);
    require(newAddress.has_value() == (digits && number <= 254));
    require(!newAddress || *newAddress == number);

    // A whole number reads back from its own decimal text.
    if (const auto n = ParseProfileInt(text)) {
        const auto again = ParseProfileInt(std::to_string(*n));
        require(again && *again == *n);
        require(text.find_first_of(".eExX") == text.npos);
    }

    // The stored port is always a path: a device path as written, or a standard port.
    const std::string port = readStoredPort(text, "/dev");
    require(!port.empty());
    return 0;
}
