/*
 * Decides the simulated sensor's answer to each checked request frame and builds its data frames.
 * onRequest routes by protocol. Each handler returns the answer frame and, for an accepted
 * setting, the Setting that the caller passes to apply once the answer is out, so settings change
 * only through apply. A Modbus write stays in m_lastWrite until the next request, so the host's
 * identical repeat is echoed without a second change. m_baudBeforeWrite lets hears accept that
 * repeat at the old rate.
 */
#include "simulator/SensorDevice.h"

namespace kinetra::sim {

namespace {

// 68 commands.
constexpr std::uint8_t kCmdReadAcc = 0x04;
constexpr std::uint8_t kCmdReadFull = 0x18;
constexpr std::uint8_t kCmdSetBaud = 0x0B;
constexpr std::uint8_t kCmdSetRate = 0x0C;
constexpr std::uint8_t kCmdSetAddress = 0x0F;
constexpr std::uint8_t kCmdSave = 0x53;
// The 68 "set address 0" frame carries this address byte whatever the device's address.
constexpr std::uint8_t kAnyAddress = 0xFF;
constexpr std::uint8_t kStatusOk = 0;
constexpr std::uint8_t kStatusRefused = 1;

// Modbus functions, registers and exception codes.
constexpr std::uint8_t kFnReadHolding = 0x03;
constexpr std::uint8_t kFnReadInput = 0x04;
constexpr std::uint8_t kFnWrite = 0x06;
constexpr int kRegParity = 0x09;
constexpr int kRegAddress = 0x11;
constexpr int kRegBaud = 0x12;
constexpr int kRegRate = 0x13;
// The registers a read may ask for: 0..23 on the velocity models, 2..5 on the others.
constexpr int kFirstRegisterFull = 0, kRegistersFull = 24;
constexpr int kFirstRegisterAcc = 2, kRegistersAcc = 4;
constexpr std::uint8_t kExIllegalFunction = 0x01;
constexpr std::uint8_t kExIllegalAddress = 0x02;
constexpr std::uint8_t kExIllegalValue = 0x03;
constexpr std::uint8_t kExDeviceFailure = 0x04;

} // namespace

// Index 0 of the rate table means "start unasked output" in apply, so only an index above 0 is
// taken as a rate, with 100 Hz as the fallback. A baud rate not in the table falls back to 9600.
SensorDevice::SensorDevice(const SimOptions& o)
    : m_protocol(o.protocol), m_model(o.model), m_address(o.address), m_mode(o.mode),
      m_rateIndex(outputRateIndex(o.rateHz) > 0 ? outputRateIndex(o.rateHz) : outputRateIndex(100)),
      m_baudIndex(baudIndex(o.baud) >= 0 ? baudIndex(o.baud) : baudIndex(9600)), m_parity(o.parity),
      m_layout(o.layout), m_nak(o.nak), m_exceptionCode(o.exceptionCode),
      m_signal(o.waves, o.noiseG, o.seed) {}

Bytes SensorDevice::dataFrame(double t) {
    // The index counts frames built, so each frame gets fresh noise and a run repeats for the same
    // seed.
    Sample s = m_signal.at(t, m_sampleIndex++);
    // The frame carries the output rate only while the sensor sends unasked; otherwise it carries
    // 0.
    s.outputRateHz = m_mode == OutputMode::Auto ? rateHz() : 0;
    Payload layout = Payload::AccBcd;
    payloadFor(m_protocol, m_model, m_layout, m_readFunction, layout);
    const Bytes data = encodePayload(layout, s);
    const auto address = static_cast<std::uint8_t>(m_address);
    if (m_protocol == Protocol::Vexa68) return frame68(address, readCommand68(m_model), data);
    return modbusReadAnswer(address, m_readFunction, data);
}

std::optional<Reply> SensorDevice::onRequest(const Bytes& request, double t) {
    if (m_protocol == Protocol::Vexa68) return on68(request, t);
    Bytes last;
    // Swapping empties m_lastWrite on every request, so only the request right after a write can
    // count as its repeat.
    last.swap(m_lastWrite);
    if (!last.empty() && request == last) return Reply{request, std::nullopt}; // the host's confirming repeat
    return onModbus(request, t);
}

std::optional<Reply> SensorDevice::on68(const Bytes& r, double t) {
    const std::uint8_t address = r[2];
    const std::uint8_t command = r[3];
    const bool hasValue = r[1] == 5;
    const std::uint8_t value = hasValue ? r[4] : 0;
    const bool mine = address == m_address;
    const auto self = static_cast<std::uint8_t>(m_address);

    if (!hasValue && (command == kCmdReadAcc || command == kCmdReadFull)) {
        // A read for another address gets no answer, which leaves the line to the sensor it was
        // meant for.
        if (!mine) return std::nullopt;
        return Reply{dataFrame(t), std::nullopt};
    }

    std::optional<Setting> change;
    // Tested before the address check, so a set-address frame sent to 0xFF with value 0 is taken
    // by a sensor at any address. The answer still carries the sensor's own address.
    if (command == kCmdSetAddress && hasValue && (mine || (address == kAnyAddress && value == 0))) {
        change = Setting{Setting::Address, value};
    } else if (!mine) {
        return std::nullopt;
    } else if (command == kCmdSetBaud && hasValue) {
        if (value < kBaudRates.size()) change = Setting{Setting::Baud, value};
    } else if (command == kCmdSetRate && hasValue) {
        if (value < kOutputRates.size()) change = Setting{Setting::OutputRate, value};
    } else if (command == kCmdSave && !hasValue) {
        change = Setting{Setting::Save, 0};
    } else {
        return std::nullopt; // a command this sensor does not know
    }
    // A value out of range, or --nak, is refused with status 1 and changes nothing.
    if (!change || m_nak) return Reply{shortAnswer68(self, command, kStatusRefused), std::nullopt};
    return Reply{shortAnswer68(self, command, kStatusOk), change};
}

std::optional<Reply> SensorDevice::onModbus(const Bytes& r, double t) {
    if (r[0] != m_address) return std::nullopt;
    const std::uint8_t function = r[1];
    const auto self = static_cast<std::uint8_t>(m_address);
    if (function == kFnReadHolding || function == kFnReadInput) {
        // Without --exception the register window asked for is not checked: the
        // sensor answers with its model's data.
        if (m_exceptionCode > 0) {
            const bool full = isVelocityModel(m_model);
            const int first = full ? kFirstRegisterFull : kFirstRegisterAcc;
            const int count = full ? kRegistersFull : kRegistersAcc;
            // Worked case on an acceleration-only model (registers 2..5): start 2 with 4 registers
            // ends at 6 and is answered, while start 2 with 5 registers ends at 7 and gets the
            // exception.
            const int start = r[2] << 8 | r[3], n = r[4] << 8 | r[5];
            if (start < first || n < 1 || start + n > first + count)
                return Reply{modbusException(self, function, static_cast<std::uint8_t>(m_exceptionCode)),
                             std::nullopt};
        }
        m_readFunction = function;
        return Reply{dataFrame(t), std::nullopt};
    }
    // Any function other than the two reads and the single-register write gets exception 01.
    if (function != kFnWrite) return Reply{modbusException(self, function, kExIllegalFunction), std::nullopt};

    const int reg = r[2] << 8 | r[3];
    const int value = r[4] << 8 | r[5];
    std::optional<Setting> change;
    Parity parity;
    switch (reg) {
    case kRegAddress:
        // Address 0 is refused, so a Modbus write cannot move the sensor to 0.
        if (value >= 1 && value <= 255) change = Setting{Setting::Address, value};
        break;
    case kRegBaud:
        // The register holds the table index plus kModbusBaudBase; the Setting carries the plain
        // index.
        if (value >= kModbusBaudBase && value < kModbusBaudBase + static_cast<int>(kBaudRates.size()))
            change = Setting{Setting::Baud, value - kModbusBaudBase};
        break;
    case kRegRate:
        if (value < static_cast<int>(kOutputRates.size())) change = Setting{Setting::OutputRate, value};
        break;
    case kRegParity:
        if (parityFromRegister(value, parity)) change = Setting{Setting::Parity, value};
        break;
    default:
        return Reply{modbusException(self, function, kExIllegalAddress), std::nullopt};
    }
    // Checks run in this order: unknown register (02), then a value out of range (03), then --nak
    // (04). So --nak answers only writes that would otherwise succeed.
    if (!change) return Reply{modbusException(self, function, kExIllegalValue), std::nullopt};
    if (m_nak) return Reply{modbusException(self, function, kExDeviceFailure), std::nullopt};
    // The host writes every setting twice and takes only the second echo as the
    // confirmation, still addressed and paced as before: the repeat is echoed too.
    m_lastWrite = r;
    // Taken before the caller applies a new baud rate, so hears still accepts the repeat at this
    // rate.
    m_baudBeforeWrite = baud();
    return Reply{r, change};
}

void SensorDevice::apply(const Setting& s) {
    switch (s.kind) {
    case Setting::Baud:
        m_baudIndex = s.value;
        break;
    case Setting::OutputRate:
        // Index 0 starts unasked output at the rate last set; 1..10 set the rate.
        if (s.value == 0)
            m_mode = OutputMode::Auto;
        else
            m_rateIndex = s.value;
        break;
    case Setting::Address:
        m_address = s.value;
        break;
    case Setting::Parity:
        parityFromRegister(s.value, m_parity);
        break;
    case Setting::Save:
        break; // nothing outlives the process
    }
}

} // namespace kinetra::sim
