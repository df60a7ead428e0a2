/*
 * Builds what the simulated sensor puts on the wire: checksums, number encoders, payload byte
 * layouts and whole frames. layoutOf turns each Payload into a size and a list of fields, each
 * giving an offset, an encoding, a quantity, a step and an axis. encodePayload walks that list,
 * reads each value from a Sample and writes its encoded bytes into a zero-filled buffer.
 * payloadFor picks the Payload from protocol, model, asked size and function code, and frame68 or
 * modbusReadAnswer then wraps the bytes. The remaining helpers map baud, output rate and parity to
 * their wire codes.
 */
#include "simulator/DeviceCodec.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kinetra::sim {

// The sum runs in an unsigned int and is cut to 8 bits at the end, so it is modulo 256: 0xF0 +
// 0x20 = 0x110 gives 0x10.
std::uint8_t sum8(const std::uint8_t* p, std::size_t n) {
    unsigned s = 0;
    for (std::size_t i = 0; i < n; ++i)
        s += p[i];
    return static_cast<std::uint8_t>(s);
}

// Starts at 0xFFFF and shifts right eight times per byte, xoring 0xA001 whenever a 1 bit falls
// out. No final xor is applied.
std::uint16_t crc16(const std::uint8_t* p, std::size_t n) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

namespace {

// Divides by the step, rounds half away from zero, then clamps to [lo, hi]. Example: 1.2346 with
// step 0.001 gives 1234.6 and then 1235. Infinities clamp to an end.
long long roundClamped(double v, double step, long long lo, long long hi) {
    double q = std::round(v / step);
    // The negated test also catches NaN, which then returns 0 rather than lo.
    if (!(q >= static_cast<double>(lo))) return std::isnan(q) ? 0 : lo; // NaN reads as 0
    if (q > static_cast<double>(hi)) return hi;
    return static_cast<long long>(q);
}

} // namespace

// Clamping to ±99999 thousandths keeps the magnitude within five digits. Example: -12.345 gives
// 12345, digits 1,2,3,4,5, and bytes 0x11 0x23 0x45, where the 0x10 in the first byte marks the
// minus sign.
std::array<std::uint8_t, 3> encodeBcd3(double g) {
    long long milli = roundClamped(g, 0.001, -99999, 99999);
    const bool negative = milli < 0;
    long long m = negative ? -milli : milli;
    int digit[5];
    for (int i = 4; i >= 0; --i) {
        digit[i] = static_cast<int>(m % 10);
        m /= 10;
    }
    // digit[0] tens, [1] units, [2] tenths, [3] hundredths, [4] thousandths
    return {static_cast<std::uint8_t>((negative ? 0x10 : 0x00) | digit[0]),
            static_cast<std::uint8_t>(digit[1] << 4 | digit[2]),
            static_cast<std::uint8_t>(digit[3] << 4 | digit[4])};
}

// The clamp range is chosen so that raw always lands in 0..0xFFFFFF after the bias is added.
// Example: 1.0 g gives 1000 + 90000 = 91000 = 0x016378, sent as 0x78 0x63 0x01. At -90 g raw is 0.
std::array<std::uint8_t, 3> encodeBiased24(double g) {
    const long long raw = roundClamped(g, 0.001, -90000, 0xFFFFFF - 90000) + 90000;
    return {static_cast<std::uint8_t>(raw), static_cast<std::uint8_t>(raw >> 8),
            static_cast<std::uint8_t>(raw >> 16)};
}

// Clamping to the int32 range first means the cast never overflows.
std::int32_t scaleToInt32(double v, double step) {
    return static_cast<std::int32_t>(roundClamped(v, step, std::numeric_limits<std::int32_t>::min(),
                                                  std::numeric_limits<std::int32_t>::max()));
}

std::int16_t scaleToInt16(double v, double step) {
    return static_cast<std::int16_t>(roundClamped(v, step, std::numeric_limits<std::int16_t>::min(),
                                                  std::numeric_limits<std::int16_t>::max()));
}

namespace {

// One field of a payload: where it sits, how it is encoded, what it carries.
enum class Enc { Bcd3, Biased24, Int32, Int16 };
enum class Qty { Acc, Fre, Vel, Disp, OutRate };
// A field's offset is a byte offset into the payload, and the field is 3, 4 or 2 bytes wide
// depending on its encoding.
struct Field {
    int offset;
    Enc enc;
    Qty qty;
    // Bcd3 and Biased24 ignore the step, since they always count 0.001 g.
    double step;  // value of one count (Int32, Int16)
    int axis = 0; // X, Y, Z = 0, 1, 2
};
struct Layout {
    int size;
    std::vector<Field> fields;
};

// A triple of X, Y, Z fields `stride` bytes apart.
void triple(std::vector<Field>& f, int offset, int stride, Enc enc, Qty qty, double step = 0) {
    for (int axis = 0; axis < 3; ++axis)
        f.push_back({offset + axis * stride, enc, qty, step, axis});
}

// Field order in the block: acceleration at 0-11, output rate at 12-13, frequency at 14-19,
// velocity at 20-31, displacement at 32-43. A base of 4 leaves four leading bytes that stay 0 in
// the zero-filled output.
Layout fullBlock(int base, double accStep, double dispStep) {
    Layout l{base + 44, {}};
    triple(l.fields, base + 0, 4, Enc::Int32, Qty::Acc, accStep);
    l.fields.push_back({base + 12, Enc::Int16, Qty::OutRate, 0.01});
    triple(l.fields, base + 14, 2, Enc::Int16, Qty::Fre, 0.1);
    triple(l.fields, base + 20, 4, Enc::Int32, Qty::Vel, 1e-6);
    triple(l.fields, base + 32, 4, Enc::Int32, Qty::Disp, dispStep);
    return l;
}

// Each size matches the end of its last field. For FullBcd that is 9 + 6 + 12 + 12 + 2 = 41. An
// enum value not listed yields size 0 and no fields.
Layout layoutOf(Payload p) {
    Layout l{0, {}};
    switch (p) {
    case Payload::AccBcd:
        l.size = 9;
        triple(l.fields, 0, 3, Enc::Bcd3, Qty::Acc);
        return l;
    case Payload::AccFixedMicro:
    case Payload::AccFixedMilli:
        l.size = 12;
        triple(l.fields, 0, 4, Enc::Int32, Qty::Acc, p == Payload::AccFixedMicro ? 1e-6 : 1e-3);
        return l;
    case Payload::AccBiasedPacked:
        l.size = 9;
        triple(l.fields, 0, 3, Enc::Biased24, Qty::Acc);
        return l;
    case Payload::AccBiasedPairs:
        l.size = 12;
        // A stride of 4 over 3-byte fields leaves the fourth byte of each pair at 0.
        triple(l.fields, 0, 4, Enc::Biased24, Qty::Acc);
        return l;
    case Payload::FullBcd:
        l.size = 41;
        triple(l.fields, 0, 3, Enc::Bcd3, Qty::Acc);
        triple(l.fields, 9, 2, Enc::Int16, Qty::Fre, 0.1);
        triple(l.fields, 15, 4, Enc::Int32, Qty::Vel, 1e-6);
        triple(l.fields, 27, 4, Enc::Int32, Qty::Disp, 1e-7);
        l.fields.push_back({39, Enc::Int16, Qty::OutRate, 0.01});
        return l;
    case Payload::FullBlock:
        return fullBlock(0, 1e-6, 1e-6);
    case Payload::StatusFullBlock:
        return fullBlock(4, 1e-6, 1e-6);
    case Payload::StatusFullBlockMilli:
        return fullBlock(4, 1e-3, 1e-7);
    case Payload::FullMilli:
        l.size = 44;
        triple(l.fields, 0, 4, Enc::Int32, Qty::Acc, 1e-3);
        triple(l.fields, 12, 2, Enc::Int16, Qty::Fre, 0.1);
        triple(l.fields, 18, 4, Enc::Int32, Qty::Vel, 1e-6);
        triple(l.fields, 30, 4, Enc::Int32, Qty::Disp, 1e-7);
        l.fields.push_back({42, Enc::Int16, Qty::OutRate, 0.01});
        return l;
    }
    return l;
}

// The axis indexes the three-element arrays, so it must be 0..2. OutRate ignores it.
double valueOf(const Sample& s, Qty q, int axis) {
    const auto a = static_cast<std::size_t>(axis);
    switch (q) {
    case Qty::Acc:
        return s.acc[a];
    case Qty::Fre:
        return s.fre[a];
    case Qty::Vel:
        return s.vel[a];
    case Qty::Disp:
        return s.disp[a];
    case Qty::OutRate:
        return s.outputRateHz;
    }
    return 0;
}

// Writes from the last byte backwards, so the low byte ends last (big-endian). Negative values
// come out in two's complement: -2 in 2 bytes gives 0xFF 0xFE.
void putBE(std::uint8_t* p, std::int64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        p[i] = static_cast<std::uint8_t>(v & 0xFF);
        v >>= 8;
    }
}

} // namespace

std::size_t payloadSize(Payload layout) {
    return static_cast<std::size_t>(layoutOf(layout).size);
}

Bytes encodePayload(Payload layout, const Sample& s) {
    const Layout l = layoutOf(layout);
    // Zero-filled first, so status bytes and pair padding that no field covers stay 0.
    Bytes out(static_cast<std::size_t>(l.size), 0);
    for (const Field& f : l.fields) {
        const double v = valueOf(s, f.qty, f.axis);
        std::uint8_t* p = out.data() + f.offset;
        switch (f.enc) {
        case Enc::Bcd3: {
            const auto b = encodeBcd3(v);
            std::copy(b.begin(), b.end(), p);
            break;
        }
        case Enc::Biased24: {
            const auto b = encodeBiased24(v);
            std::copy(b.begin(), b.end(), p);
            break;
        }
        case Enc::Int32:
            putBE(p, scaleToInt32(v, f.step), 4);
            break;
        case Enc::Int16:
            putBE(p, scaleToInt16(v, f.step), 2);
            break;
        }
    }
    return out;
}

bool payloadFor(Protocol protocol, Model model, int size, std::uint8_t function, Payload& out) {
    const bool velocity = isVelocityModel(model);
    // Here size is the 68 length byte, which is the payload size plus 4 (for L, address, command
    // and sum): 13 = 9 + 4, 16 = 12 + 4, 45 = 41 + 4, 48 = 44 + 4.
    if (protocol == Protocol::Vexa68) {
        if (!velocity && size == 13)
            out = Payload::AccBcd;
        else if (!velocity && size == 16)
            out = Payload::AccFixedMicro;
        else if (velocity && size == 45)
            out = Payload::FullBcd;
        else if (velocity && size == 48)
            out = Payload::FullBlock;
        else
            return false;
        return true;
    }
    // Modbus TX610A/B ignore size and choose only by function: 0x04 gives pairs, any other
    // function gives the packed form.
    if (!velocity) {
        out = function == 0x04 ? Payload::AccBiasedPairs : Payload::AccBiasedPacked;
        return true;
    }
    // Model C takes the milli variants and model D the micro ones.
    const bool c = model == Model::C;
    if (size == 44)
        out = c ? Payload::FullMilli : Payload::FullBlock;
    else if (size == 48)
        out = c ? Payload::StatusFullBlockMilli : Payload::StatusFullBlock;
    else if (size == 12)
        out = c ? Payload::AccFixedMilli : Payload::AccFixedMicro;
    else
        return false;
    return true;
}

// For the 68 protocol the result is a length byte. Modbus A/B return 0 because they choose by
// function instead.
int defaultLayout(Protocol protocol, Model model) {
    if (protocol == Protocol::Vexa68) return isVelocityModel(model) ? 48 : 13;
    return isVelocityModel(model) ? 44 : 0;
}

// L = 4 + data bytes, which counts L, address, command, data and sum, so the sum lands at index L.
// The sum is taken from index 1 before it is appended.
Bytes frame68(std::uint8_t address, std::uint8_t command, const Bytes& data) {
    Bytes f{0x68, static_cast<std::uint8_t>(4 + data.size()), address, command};
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(sum8(f.data() + 1, f.size() - 1));
    return f;
}

std::uint8_t readCommand68(Model model) {
    return isVelocityModel(model) ? 0x18 : 0x04;
}

Bytes shortAnswer68(std::uint8_t address, std::uint8_t command, std::uint8_t status) {
    return frame68(address, command, Bytes{status});
}

// Takes the body by value and appends the two CRC bytes to that copy.
Bytes withCrc(Bytes body) {
    const std::uint16_t crc = crc16(body.data(), body.size());
    body.push_back(static_cast<std::uint8_t>(crc & 0xFF)); // low byte goes first on the wire
    body.push_back(static_cast<std::uint8_t>(crc >> 8));
    return body;
}

Bytes modbusReadAnswer(std::uint8_t address, std::uint8_t function, const Bytes& data) {
    Bytes f{address, function, static_cast<std::uint8_t>(data.size())};
    f.insert(f.end(), data.begin(), data.end());
    return withCrc(std::move(f));
}

Bytes modbusException(std::uint8_t address, std::uint8_t function, std::uint8_t code) {
    // Setting the top bit of the function code marks the answer as an exception.
    return withCrc(Bytes{address, static_cast<std::uint8_t>(function | 0x80), code});
}

int baudIndex(int baud) {
    for (std::size_t i = 0; i < kBaudRates.size(); ++i)
        if (kBaudRates[i] == baud) return static_cast<int>(i);
    return -1;
}

// The search starts at index 1, so 0 Hz (answer mode) is never matched and returns -1.
int outputRateIndex(int hz) {
    for (std::size_t i = 1; i < kOutputRates.size(); ++i)
        if (kOutputRates[i] == hz) return static_cast<int>(i);
    return -1;
}

// A value outside the switch falls back to 1, the code for none.
int parityRegister(Parity p) {
    switch (p) {
    case Parity::None:
        return 1;
    case Parity::Even:
        return 0;
    case Parity::Odd:
        return 2;
    }
    return 1;
}

// For any other register value, out is left unchanged and the function returns false.
bool parityFromRegister(int value, Parity& out) {
    switch (value) {
    case 1:
        out = Parity::None;
        return true;
    case 0:
        out = Parity::Even;
        return true;
    case 2:
        out = Parity::Odd;
        return true;
    default:
        return false;
    }
}

} // namespace kinetra::sim
