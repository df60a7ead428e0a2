/*
 * Builds the request frames sent to TX610 sensors over the 68 and Modbus RTU protocols, and
 * decodes the data bytes of their answers into a MeasurementRecord. BuildRequest picks the 68
 * builder or the Modbus builder; each fills a zeroed eight-byte RequestFrame and appends Sum8 or
 * Crc16. Answers are decoded in two steps: Form68 or FormModbus picks a PayloadForm from the
 * length byte or byte count, then DecodePayload walks that form's layout, calls the field decoders
 * and scales each value. The layouts are constant tables that every call shares, and
 * ParseDeviceAddress is the one function that writes caller state.
 */
#include "protocol/FrameCodec.h"

namespace kinetra {

namespace {

constexpr std::uint8_t k68Header = 0x68;
constexpr std::uint8_t k68AddressZeroByte = 0xFF; // address byte of "set address to 0"
constexpr std::uint8_t kModbusWrite = 0x06;

// Four tables: kCrcTable[0] is the classic byte table; kCrcTable[k] advances a byte
// through k further zero bytes, so four bytes are folded in at once.
constexpr std::array<std::array<std::uint16_t, 256>, 4> makeCrcTables() {
    // Table 0 runs each byte value through eight reflected shift-and-xor rounds. Table k then
    // applies one more zero-byte update, (c >> 8) ^ t0[c & 0xFF], to table k-1's entry, so t[3][i]
    // is byte i pushed through four updates. All four tables are built at compile time into
    // kCrcTable.
    std::array<std::array<std::uint16_t, 256>, 4> t{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t c = static_cast<std::uint16_t>(i);
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? static_cast<std::uint16_t>((c >> 1) ^ 0xA001) : static_cast<std::uint16_t>(c >> 1);
        t[0][i] = c;
    }
    for (std::size_t k = 1; k < 4; ++k)
        for (unsigned i = 0; i < 256; ++i)
            t[k][i] = static_cast<std::uint16_t>((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF]);
    return t;
}
constexpr auto kCrcTable = makeCrcTables();

// 68 command byte of each kind; 0 where the 68 protocol has no request.
constexpr std::uint8_t command68(CommandKind kind, SensorModel model) {
    // Returns 0 as the "no request" marker that Build68Request checks, so no real command byte may
    // be 0. Only Read depends on the model, through IsVelocityModel; every other kind ignores it.
    switch (kind) {
    case CommandKind::Read:
        return IsVelocityModel(model) ? 0x18 : 0x04;
    case CommandKind::SetBaud:
        return 0x0B;
    case CommandKind::SetOutputRate:
        return 0x0C;
    case CommandKind::SetAddress:
        return 0x0F;
    case CommandKind::SaveSettings:
        return 0x53;
    case CommandKind::None:
    case CommandKind::SetParity:
        break;
    }
    return 0;
}

// Modbus register written by each write kind; 0 where Modbus has no write.
constexpr std::uint8_t modbusRegister(CommandKind kind) {
    // Uses the same 0 marker as command68. Read and SaveSettings get 0 here, and
    // BuildModbusRequest handles Read before it asks.
    switch (kind) {
    case CommandKind::SetAddress:
        return 0x11;
    case CommandKind::SetBaud:
        return 0x12;
    case CommandKind::SetOutputRate:
        return 0x13;
    case CommandKind::SetParity:
        return 0x09;
    case CommandKind::None:
    case CommandKind::Read:
    case CommandKind::SaveSettings:
        break;
    }
    return 0;
}

// The baud register takes the 68 index shifted by -97, modulo 256 (0x9F for 2400).
constexpr std::uint8_t kModbusBaudOffset = 97;

} // namespace

std::uint8_t Sum8(const std::uint8_t* bytes, std::size_t count) {
    // The running total is unsigned, and only its low eight bits are returned. Unsigned wraparound
    // is modulo 2^32, a multiple of 256, so even an overflowing sum gives the right byte. An empty
    // range gives 0.
    unsigned sum = 0;
    for (std::size_t i = 0; i < count; ++i)
        sum += bytes[i];
    return static_cast<std::uint8_t>(sum);
}

std::uint16_t Crc16(const std::uint8_t* bytes, std::size_t count) {
    std::uint32_t crc = 0xFFFF;
    std::size_t i = 0;
    // Handles four bytes per pass. The 16-bit register is used up after two bytes, so w holds the
    // register xored with bytes 0 and 1, which pass through four and three updates (tables 3 and
    // 2). Bytes 2 and 3 enter tables 1 and 0 on their own. The result equals four single-byte
    // steps.
    for (; i + 4 <= count; i += 4) {
        const std::uint32_t w = crc ^ (bytes[i] | (std::uint32_t{bytes[i + 1]} << 8));
        crc = kCrcTable[3][w & 0xFF] ^ kCrcTable[2][(w >> 8) & 0xFF] ^ kCrcTable[1][bytes[i + 2]] ^
              kCrcTable[0][bytes[i + 3]];
    }
    // The 0 to 3 remaining bytes take the byte-at-a-time step. With count 0 both loops are skipped
    // and 0xFFFF is returned.
    for (; i < count; ++i)
        crc = (crc >> 8) ^ kCrcTable[0][(crc ^ bytes[i]) & 0xFF];
    return static_cast<std::uint16_t>(crc);
}

std::optional<RequestFrame> Build68Request(CommandKind kind, std::uint8_t deviceAddress, std::uint8_t value,
                                           SensorModel model) {
    const std::uint8_t command = command68(kind, model);
    if (command == 0) return std::nullopt;
    // Read and SaveSettings carry no value byte; every other kind that gets here has a command
    // byte and one value.
    const bool hasValue = kind != CommandKind::Read && kind != CommandKind::SaveSettings;
    RequestFrame f;
    // L counts the length, address, command, optional value and checksum bytes. So the checksum
    // lands at index L and the frame is L+1 bytes: 5 for Read, 6 for SetBaud. At most index 5 is
    // written, inside the 8-byte array.
    std::uint8_t length = hasValue ? 5 : 4;
    f.bytes[0] = k68Header;
    f.bytes[1] = length;
    // A new address of 0 puts 0xFF in the address slot instead of the current device address. The
    // sum then covers 05 FF 0F 00, which is 0x113, giving 0x13.
    f.bytes[2] = (kind == CommandKind::SetAddress && value == 0) ? k68AddressZeroByte : deviceAddress;
    f.bytes[3] = command;
    if (hasValue) f.bytes[4] = value;
    f.bytes[length] = Sum8(f.bytes.data() + 1, length - 1u);
    f.size = static_cast<std::uint8_t>(length + 1);
    return f;
}

std::optional<RequestFrame> BuildModbusRequest(CommandKind kind, std::uint8_t deviceAddress,
                                               std::uint8_t functionCode, std::uint8_t value,
                                               SensorModel model) {
    // bytes{} starts zeroed, which supplies the fixed 00 at offsets 2 and 4 of every request.
    RequestFrame f;
    f.bytes[0] = deviceAddress;
    // Read takes functionCode as given and never consults the register table. Writes always use
    // function 06, whatever functionCode holds.
    if (kind == CommandKind::Read) {
        const bool full = IsVelocityModel(model);
        f.bytes[1] = functionCode;
        f.bytes[3] = full ? 0x00 : 0x02; // start register
        f.bytes[5] = full ? 0x18 : 0x04; // register count
    } else {
        const std::uint8_t reg = modbusRegister(kind);
        if (reg == 0) return std::nullopt;
        f.bytes[1] = kModbusWrite;
        f.bytes[3] = reg;
        // The subtraction wraps in uint8_t, so a value of 5 becomes 5 - 97 + 256 = 164.
        f.bytes[5] =
            kind == CommandKind::SetBaud ? static_cast<std::uint8_t>(value - kModbusBaudOffset) : value;
    }
    // The CRC covers the six header bytes and is stored low byte first, at offsets 6 and 7.
    const std::uint16_t crc = Crc16(f.bytes.data(), 6);
    f.bytes[6] = static_cast<std::uint8_t>(crc & 0xFF);
    f.bytes[7] = static_cast<std::uint8_t>(crc >> 8);
    f.size = 8;
    return f;
}

std::optional<RequestFrame> BuildRequest(DeviceProtocol protocol, CommandKind kind,
                                         std::uint8_t deviceAddress, std::uint8_t value, SensorModel model) {
    // Every protocol other than Vexa68 is treated as Modbus, with the read function code that
    // ModbusReadFunction gives for it.
    if (protocol == DeviceProtocol::Vexa68) return Build68Request(kind, deviceAddress, value, model);
    return BuildModbusRequest(kind, deviceAddress, ModbusReadFunction(protocol), value, model);
}

bool ParseDeviceAddress(ProtocolState& state, std::string_view text) {
    // Accepts one to three decimal digits only: no sign and no spaces. Three digits keep value at
    // most 999, so the unsigned cannot overflow before the 255 check. "007" gives 7 and "256" is
    // rejected; state is written only on success.
    if (text.empty() || text.size() > 3) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return false;
    state.deviceAddress.store(static_cast<std::uint8_t>(value));
    return true;
}

// ---------------------------------------------------------------------------------
// Field encodings

namespace {
constexpr double kMps2PerG_Bcd = 9.81;  // BCD and biased accelerations
constexpr double kMps2PerG_Fixed = 9.8; // int32 accelerations of the block layouts
constexpr double kBiasedZero = 90000.0; // raw count of 0 g
constexpr double kBiasedScale = 0.001;  // g per count
} // namespace

double DecodeBcd3(const std::uint8_t* b, AccelUnit unit) {
    // Worked example: 0x11 0x23 0x45 gives 10·1 + 2 + 0.3 + 0.04 + 0.005 = 12.345, and the nonzero
    // high nibble of byte 0 makes it -12.345 g. Any nonzero sign nibble counts as negative.
    const double magnitude =
        10.0 * (b[0] & 0x0F) + (b[1] >> 4) + 0.1 * (b[1] & 0x0F) + 0.01 * (b[2] >> 4) + 0.001 * (b[2] & 0x0F);
    const double g = (b[0] >> 4) != 0 ? -magnitude : magnitude;
    return unit == AccelUnit::Mps2 ? g * kMps2PerG_Bcd : g;
}

double DecodeBiased24(const std::uint8_t* b, AccelUnit unit) {
    // Bytes are little-endian. Raw 91000 decodes to (91000 - 90000) · 0.001 = 1.0 g, and raw 0 to
    // -90 g. The m/s2 factor here is 9.81, not the layouts' 9.8.
    const std::uint32_t raw = b[0] | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16);
    const double g = (static_cast<double>(raw) - kBiasedZero) * kBiasedScale;
    return unit == AccelUnit::Mps2 ? g * kMps2PerG_Bcd : g;
}

std::int32_t DecodeInt32BE(const std::uint8_t* b) {
    // Assembles the bytes big-endian in unsigned arithmetic, then the cast reads bit 31 as the
    // sign, so FF FF FF FE gives -2.
    return static_cast<std::int32_t>((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                     (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]});
}

std::int16_t DecodeInt16BE(const std::uint8_t* b) {
    // Both bytes are promoted to int before the shift, and the cast to int16_t supplies the sign,
    // so FF FE yields -2.
    return static_cast<std::int16_t>((b[0] << 8) | b[1]);
}

// ---------------------------------------------------------------------------------
// Payload layouts: offsets count from the first data byte (68: frame byte 4,
// Modbus: frame byte 3). Triples are X, Y, Z. The output-frequency bytes that some
// layouts carry are not used by the host and are not listed.

namespace {
using R = MeasurementRecord;
using E = FieldEncoding;
using Q = Quantity;

constexpr double kFre = 0.1;    // Hz per count (int16)
constexpr double kMicro = 1e-6; // m/s or m or g per count (int32)
constexpr double kTenthMicro = 1e-7;
constexpr double kMilli = 0.001;

constexpr PayloadField kAccBcdFields[] = {
    {0, E::Bcd3, 0, &R::xAcc, Q::Acc},
    {3, E::Bcd3, 0, &R::yAcc, Q::Acc},
    {6, E::Bcd3, 0, &R::zAcc, Q::Acc},
};
constexpr PayloadField kAccFixedFields[] = {
    {0, E::Int32, 1, &R::xAcc, Q::Acc},
    {4, E::Int32, 1, &R::yAcc, Q::Acc},
    {8, E::Int32, 1, &R::zAcc, Q::Acc},
};
constexpr PayloadField kAccBiased3Fields[] = {
    {0, E::Biased24, 0, &R::xAcc, Q::Acc},
    {3, E::Biased24, 0, &R::yAcc, Q::Acc},
    {6, E::Biased24, 0, &R::zAcc, Q::Acc},
};
constexpr PayloadField kAccBiased4Fields[] = {
    {0, E::Biased24, 0, &R::xAcc, Q::Acc},
    {4, E::Biased24, 0, &R::yAcc, Q::Acc},
    {8, E::Biased24, 0, &R::zAcc, Q::Acc},
};
constexpr PayloadField kFullBcdFields[] = {
    {0, E::Bcd3, 0, &R::xAcc, Q::Acc},
    {3, E::Bcd3, 0, &R::yAcc, Q::Acc},
    {6, E::Bcd3, 0, &R::zAcc, Q::Acc},
    {9, E::Int16, kFre, &R::xFre, Q::Fre},
    {11, E::Int16, kFre, &R::yFre, Q::Fre},
    {13, E::Int16, kFre, &R::zFre, Q::Fre},
    {15, E::Int32, kMicro, &R::xVel, Q::Vel},
    {19, E::Int32, kMicro, &R::yVel, Q::Vel},
    {23, E::Int32, kMicro, &R::zVel, Q::Vel},
    {27, E::Int32, kTenthMicro, &R::xDisp, Q::Disp},
    {31, E::Int32, kTenthMicro, &R::yDisp, Q::Disp},
    {35, E::Int32, kTenthMicro, &R::zDisp, Q::Disp},
    // 39: output frequency, int16 x 0.01 Hz
};
constexpr PayloadField kFullBlockFields[] = {
    {0, E::Int32, kMicro, &R::xAcc, Q::Acc},
    {4, E::Int32, kMicro, &R::yAcc, Q::Acc},
    {8, E::Int32, kMicro, &R::zAcc, Q::Acc},
    // 12: output frequency, int16 x 0.01 Hz
    {14, E::Int16, kFre, &R::xFre, Q::Fre},
    {16, E::Int16, kFre, &R::yFre, Q::Fre},
    {18, E::Int16, kFre, &R::zFre, Q::Fre},
    {20, E::Int32, kMicro, &R::xVel, Q::Vel},
    {24, E::Int32, kMicro, &R::yVel, Q::Vel},
    {28, E::Int32, kMicro, &R::zVel, Q::Vel},
    {32, E::Int32, kMicro, &R::xDisp, Q::Disp},
    {36, E::Int32, kMicro, &R::yDisp, Q::Disp},
    {40, E::Int32, kMicro, &R::zDisp, Q::Disp},
};
constexpr PayloadField kFullMilliFields[] = {
    {0, E::Int32, kMilli, &R::xAcc, Q::Acc},         {4, E::Int32, kMilli, &R::yAcc, Q::Acc},
    {8, E::Int32, kMilli, &R::zAcc, Q::Acc},         {12, E::Int16, kFre, &R::xFre, Q::Fre},
    {14, E::Int16, kFre, &R::yFre, Q::Fre},          {16, E::Int16, kFre, &R::zFre, Q::Fre},
    {18, E::Int32, kMicro, &R::xVel, Q::Vel},        {22, E::Int32, kMicro, &R::yVel, Q::Vel},
    {26, E::Int32, kMicro, &R::zVel, Q::Vel},        {30, E::Int32, kTenthMicro, &R::xDisp, Q::Disp},
    {34, E::Int32, kTenthMicro, &R::yDisp, Q::Disp}, {38, E::Int32, kTenthMicro, &R::zDisp, Q::Disp},
    // 42: output frequency, int16 x 0.01 Hz
};

// AccFixed scales: 1e-6 g in the 68 length-16 answer and for TX610D, 0.001 g for TX610C.
constexpr double kAccFixedMicroG = kMicro;
constexpr double kAccFixedMilliG = kMilli;
// The 48-byte TX610C answer: four bytes, then FullBlock at 0.001 g and 1e-7 m per count.
constexpr std::uint8_t kSkip48 = 4;
constexpr double kC48AccRescale = 1000.0;
constexpr double kC48DispRescale = 0.1;

constexpr std::uint8_t kModbusFullCount = 44;
constexpr std::uint8_t kModbusSkippedCount = 48;

constexpr std::uint8_t k68AccBcd = 13;
constexpr std::uint8_t k68AccFixed = 16;
constexpr std::uint8_t k68FullBcd = 45;
constexpr std::uint8_t k68FullBlock = 48;
} // namespace

// bytesRead covers all the data a layout spans, unlisted output-frequency bytes included. FullBcd
// ends with that frequency at 39 plus two bytes, giving 41; AccBiased4's Z at 8 plus three bytes
// gives 11. Every layout passes 9.8 as mps2PerG, which DecodePayload applies only to Int32
// accelerations.
const PayloadLayout kAccBcd{"AccBcd", kAccBcdFields, 9, FrequencySource::Spectrum, kMps2PerG_Fixed};
const PayloadLayout kAccFixed{"AccFixed", kAccFixedFields, 12, FrequencySource::Spectrum, kMps2PerG_Fixed};
const PayloadLayout kAccBiased3{"AccBiased", kAccBiased3Fields, 9, FrequencySource::Spectrum,
                                kMps2PerG_Fixed};
const PayloadLayout kAccBiased4{"AccBiased", kAccBiased4Fields, 11, FrequencySource::Spectrum,
                                kMps2PerG_Fixed};
const PayloadLayout kFullBcd{"FullBcd", kFullBcdFields, 41, FrequencySource::Device, kMps2PerG_Fixed};
const PayloadLayout kFullBlock{"FullBlock", kFullBlockFields, 44, FrequencySource::Device, kMps2PerG_Fixed};
const PayloadLayout kFullMilli{"FullMilli", kFullMilliFields, 44, FrequencySource::Device, kMps2PerG_Fixed};

std::optional<PayloadForm> Form68(std::uint8_t lengthByte) {
    // Besides the data, the length byte counts the length, address, command and checksum bytes, so
    // there are L - 4 data bytes. Lengths 13, 16, 45 and 48 give 9, 12, 41 and 44, each layout's
    // bytesRead. AccFixed's fields have scale 1, so its 1e-6 accScale alone turns counts into g.
    switch (lengthByte) {
    case k68AccBcd:
        return PayloadForm{&kAccBcd};
    case k68AccFixed:
        return PayloadForm{&kAccFixed, 0, kAccFixedMicroG};
    case k68FullBcd:
        return PayloadForm{&kFullBcd};
    case k68FullBlock:
        return PayloadForm{&kFullBlock};
    default:
        return std::nullopt;
    }
}

PayloadForm FormModbus(SensorModel model, DeviceProtocol protocol, std::uint8_t byteCount) {
    // TX610C and TX610D choose by byte count: 44 is the full layout, 48 is four skipped bytes plus
    // the 44-byte FullBlock, and any other count gives AccFixed. For the 48-byte TX610C answer,
    // the rescales give 1e-6 · 1000 = 0.001 g and 1e-6 · 0.1 = 1e-7 m per count. TX610A and TX610B
    // ignore byteCount and choose by read function.
    switch (model) {
    case SensorModel::TX610C:
        if (byteCount == kModbusFullCount) return {&kFullMilli};
        if (byteCount == kModbusSkippedCount) return {&kFullBlock, kSkip48, kC48AccRescale, kC48DispRescale};
        return {&kAccFixed, 0, kAccFixedMilliG};
    case SensorModel::TX610D:
        if (byteCount == kModbusFullCount) return {&kFullBlock};
        if (byteCount == kModbusSkippedCount) return {&kFullBlock, kSkip48};
        return {&kAccFixed, 0, kAccFixedMicroG};
    case SensorModel::TX610A:
    case SensorModel::TX610B:
        break;
    }
    return {protocol == DeviceProtocol::Modbus04 ? &kAccBiased4 : &kAccBiased3};
}

void DecodePayload(const PayloadForm& form, const std::uint8_t* data, AccelUnit unit,
                   MeasurementRecord& record, FrequencySource& source) {
    // form.layout is dereferenced without a check, and data must hold at least bytesNeeded()
    // bytes.
    const PayloadLayout& layout = *form.layout;
    data += form.skip;
    const bool mps2 = unit == AccelUnit::Mps2;
    for (const PayloadField& f : layout.fields) {
        const std::uint8_t* b = data + f.offset;
        double v = 0;
        switch (f.encoding) {
        case E::Bcd3:
            v = DecodeBcd3(b, unit);
            break;
        case E::Biased24:
            v = DecodeBiased24(b, unit);
            break;
        case E::Int32:
            // Int32 accelerations are scaled three times: count × field scale × form.accScale,
            // then × 9.8 for m/s2. A FullMilli count of 1500 gives 1.5 g, or 14.7 m/s2. Bcd3 and
            // Biased24 do their own unit handling and ignore accScale.
            v = DecodeInt32BE(b) * f.scale;
            if (f.quantity == Q::Acc) {
                v *= form.accScale;
                if (mps2) v *= layout.mps2PerG;
            } else if (f.quantity == Q::Disp) {
                v *= form.dispScale;
            }
            break;
        case E::Int16:
            // formed in single precision, then widened
            v = static_cast<double>(static_cast<float>(DecodeInt16BE(b)) * static_cast<float>(f.scale));
            break;
        }
        // Writes through the member pointer, so only the record fields that the layout lists
        // change.
        record.*f.field = v;
    }
    // source is set after all fields, from the layout: Spectrum for the acceleration-only layouts,
    // Device for the full ones.
    source = layout.source;
}

} // namespace kinetra
