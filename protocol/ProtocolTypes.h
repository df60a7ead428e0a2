// The protocol selections, their code tables, and the shared ProtocolState that the
// window's handlers write and the poll worker reads.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

namespace kinetra {

// Values are the indices of the combo entries and what the configuration stores.
enum class DeviceProtocol : std::uint8_t { Vexa68 = 0, Modbus03 = 1, Modbus04 = 2 };
enum class SensorModel : std::uint8_t { TX610A = 0, TX610B = 1, TX610C = 2, TX610D = 3 };
enum class OutputMode : std::uint8_t { AnswerOutput = 0, AutoOutput = 1 };
// None (0) is "no command pending" where a kind is stored.
enum class CommandKind : std::uint8_t {
    None = 0,
    Read = 1,
    SetBaud = 2,
    SetOutputRate = 3,
    SetAddress = 4,
    SaveSettings = 5,
    SetParity = 6,
};

inline constexpr std::array<std::string_view, 3> kProtocolNames{"Vexa_68", "Modbus03", "Modbus04"};
inline constexpr std::array<std::string_view, 4> kModelNames{"TX610A", "TX610B", "TX610C", "TX610D"};

// The Modbus read function is the protocol value plus 2 (03 or 04); 0 for Vexa68.
constexpr std::uint8_t ModbusReadFunction(DeviceProtocol p) {
    return p == DeviceProtocol::Vexa68 ? 0 : static_cast<std::uint8_t>(static_cast<int>(p) + 2);
}
constexpr bool IsModbus(DeviceProtocol p) {
    return p != DeviceProtocol::Vexa68;
}
// TX610C and TX610D also report frequency, velocity and displacement.
constexpr bool IsVelocityModel(SensorModel m) {
    return m == SensorModel::TX610C || m == SensorModel::TX610D;
}

// Device baud rates; the index is the 68 wire code (Modbus writes index - 97).
inline constexpr std::array<int, 7> kDeviceBaudRates{2400, 4800, 9600, 19200, 38400, 115200, 230400};
inline constexpr int kDefaultDeviceBaudIndex = 2;
// Output frequencies in list order; the index is the wire code (300 and 400 come last).
inline constexpr std::array<std::string_view, 11> kOutputFrequencyTexts{
    "0", "5", "10", "25", "50", "100", "200", "500", "1000", "300", "400"};
inline constexpr std::array<std::string_view, 3> kParityTexts{"N", "E", "O"};

// Modbus parity register value of a parity list index: N 1, E 0, anything else 2.
constexpr std::uint8_t ModbusParityCode(int parityIndex) {
    return parityIndex == 0 ? 1 : parityIndex == 1 ? 0 : 2;
}

// The settings command awaiting confirmation. phase: 0 none, 1 waiting for the
// confirming answer, 2 Modbus waiting for the first echo.
struct PendingCommand {
    CommandKind kind = CommandKind::None;
    std::uint8_t phase = 0;
    std::uint8_t value = 0;

    friend bool operator==(const PendingCommand&, const PendingCommand&) = default;
};

// One instance for the program. Every field is read by the poll worker while the
// window's thread writes it, so each is atomic; the pending command is published
// as one word so the worker never pairs one command's kind with another's value.
struct ProtocolState {
    std::atomic<DeviceProtocol> protocol{DeviceProtocol::Vexa68};
    std::atomic<SensorModel> model{SensorModel::TX610A};
    std::atomic<std::uint8_t> deviceAddress{0};
    std::atomic<OutputMode> outputMode{OutputMode::AnswerOutput};
    std::atomic<std::uint8_t> pollPeriodMs{200};
    std::atomic<bool> pollingActive{false};
    std::atomic<bool> pollRun{true};

    PendingCommand pending() const { return unpack(m_pending.load(std::memory_order_acquire)); }
    void setPending(PendingCommand c) { m_pending.store(pack(c), std::memory_order_release); }
    void clearPending() { setPending({}); }

    CommandKind pendingKind() const { return pending().kind; }
    std::uint8_t pendingPhase() const { return pending().phase; }
    std::uint8_t pendingValue() const { return pending().value; }

private:
    static constexpr std::uint32_t pack(PendingCommand c) {
        return static_cast<std::uint32_t>(c.kind) | (std::uint32_t{c.phase} << 8) |
               (std::uint32_t{c.value} << 16);
    }
    static constexpr PendingCommand unpack(std::uint32_t w) {
        return {static_cast<CommandKind>(w & 0xFF), static_cast<std::uint8_t>((w >> 8) & 0xFF),
                static_cast<std::uint8_t>((w >> 16) & 0xFF)};
    }
    std::atomic<std::uint32_t> m_pending{0};
};

// Sets deviceAddress from the current-address text: one to three decimal digits
// with a value of at most 255. Any other text leaves it unchanged; returns whether
// it was taken.
bool ParseDeviceAddress(ProtocolState& state, std::string_view text);

} // namespace kinetra
