/*
 * Serial-line arithmetic shared by both protocols: character length and the Modbus quiet time from
 * baud and parity, request and answer sizes per protocol and model, and recognition and wording of
 * Modbus exception answers. Each function is independent and reads no shared state.
 */
#include "protocol/LineTiming.h"

#include "protocol/FrameCodec.h"

#include <algorithm>
#include <cmath>

namespace kinetra {

namespace {

constexpr std::size_t kRequest68 = 5;
constexpr std::size_t kRequestModbus = 8;
// 68 answers are L + 1 bytes; Modbus read answers N + 5.
constexpr std::size_t k68AccAnswer = 16 + 1;
constexpr std::size_t k68FullAnswer = 48 + 1;
constexpr std::size_t kModbusAccAnswer = 12 + 5;
constexpr std::size_t kModbusFullAnswer = 44 + 5;
constexpr std::size_t kModbusLongestFullAnswer = 48 + 5;

} // namespace

// Any letter other than N or n counts as having a parity bit, giving 11 bits.
int CharacterBits(char parity) {
    return (parity == 'N' || parity == 'n') ? 10 : 11;
}

double CharacterSeconds(int baud, char parity) {
    return baud > 0 ? static_cast<double>(CharacterBits(parity)) / baud : 0.0;
}

std::chrono::microseconds QuietTime(int baud, char parity, std::chrono::microseconds atLeast) {
    const double s = kQuietCharacters * CharacterSeconds(baud, parity);
    // The 1e-6 µs allowance keeps floating-point noise from adding a microsecond. At 9600 baud, N:
    // 3.5 × 10 / 9600 s = 3645.83 µs, rounded up to 3646. At 115200, N: 303.8 µs becomes 304, then
    // is raised to 1750.
    std::chrono::microseconds quiet(static_cast<long long>(std::ceil(s * 1e6 - 1e-6)));
    if (baud > kFixedQuietAboveBaud) quiet = std::max(quiet, kFixedQuiet);
    return std::max(quiet, atLeast);
}

int ModbusExceptionCode(const std::uint8_t* frame, std::size_t n, std::uint8_t address,
                        std::uint8_t function) {
    // Too short, another address, or a function without its top bit set yields 0.
    if (n < kModbusExceptionSize || frame[0] != address || frame[1] != (function | 0x80)) return 0;
    // A CRC taken over all five bytes, its own two included, must come out 0.
    if (Crc16(frame, kModbusExceptionSize) != 0) return 0;
    return frame[2];
}

std::string ModbusExceptionText(int code) {
    // Codes 7, 9 and any other code not listed keep this text.
    const char* what = "unknown exception";
    switch (code) {
    case 1:
        what = "illegal function";
        break;
    case 2:
        what = "illegal data address";
        break;
    case 3:
        what = "illegal data value";
        break;
    case 4:
        what = "server device failure";
        break;
    case 5:
        what = "acknowledge";
        break;
    case 6:
        what = "server device busy";
        break;
    case 8:
        what = "memory parity error";
        break;
    case 10:
        what = "gateway path unavailable";
        break;
    case 11:
        what = "gateway target device failed to respond";
        break;
    }
    return "exception " + std::to_string(code) + ": " + what;
}

std::size_t ReadRequestSize(DeviceProtocol protocol) {
    return IsModbus(protocol) ? kRequestModbus : kRequest68;
}

std::size_t ReadAnswerSize(DeviceProtocol protocol, SensorModel model) {
    const bool full = IsVelocityModel(model);
    if (!IsModbus(protocol)) return full ? k68FullAnswer : k68AccAnswer;
    return full ? kModbusFullAnswer : kModbusAccAnswer;
}

std::size_t LongestReadAnswer(DeviceProtocol protocol, SensorModel model) {
    // Only Modbus answers of velocity models can be longer than their usual size: 48 + 5 = 53
    // bytes.
    if (IsModbus(protocol) && IsVelocityModel(model)) return kModbusLongestFullAnswer;
    return ReadAnswerSize(protocol, model);
}

std::size_t LongestReadAnswer(DeviceProtocol protocol) {
    // TX610D is a velocity model, so it gives the longest answer of the protocol.
    return LongestReadAnswer(protocol, SensorModel::TX610D);
}

} // namespace kinetra
