/*
 * Tests for the frame codec: the Sum8 and CRC-16 checksums, request frames for the 0x68 protocol
 * and for Modbus functions 03 and 04, device address parsing, the pending command in
 * ProtocolState, the field decoders, and choosing and decoding payload layouts. Request frames are
 * compared byte for byte in a parameterized suite, where an empty expectation means BuildRequest
 * returns no frame. Decode tests build payloads with the Payload helper at fixed offsets, then
 * check each field's scale, the unit factor applied to accelerations only, and which
 * FrequencySource the layout chooses. Fields a layout does not cover must keep the values of the
 * record passed in.
 */
#include "protocol/FrameCodec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kinetra {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const std::optional<RequestFrame>& f) {
    // A missing frame becomes an empty vector, so a case expecting no frame compares equal to an
    // empty byte list.
    return f ? Bytes(f->view().begin(), f->view().end()) : Bytes{};
}

// --- checksums ------------------------------------------------------------------

TEST(Checksum, Sum8AddsModulo256) {
    // 0x04 + 0x01 + 0x04 = 0x09, the same checksum that ends the read68A frame.
    const Bytes b{0x04, 0x01, 0x04};
    EXPECT_EQ(Sum8(b.data(), b.size()), 0x09);
    // 0xFF + 0x02 + 0x80 + 0x80 = 0x301, which keeps 0x01 modulo 256.
    const Bytes wrap{0xFF, 0x02, 0x80, 0x80};
    EXPECT_EQ(Sum8(wrap.data(), wrap.size()), 0x01);
    EXPECT_EQ(Sum8(nullptr, 0), 0);
}

TEST(Checksum, Crc16IsModbusWithCheckValueAndZeroOverAWholeFrame) {
    const std::string check = "123456789";
    // 0x4B37 is the published CRC-16/MODBUS check value for the ASCII digits 1 to 9. The empty
    // input returns the initial value 0xFFFF.
    EXPECT_EQ(Crc16(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()), 0x4B37);
    EXPECT_EQ(Crc16(nullptr, 0), 0xFFFF);

    Bytes frame{0x01, 0x03, 0x00, 0x00, 0x00, 0x18, 0x45, 0xC0};
    // The CRC 0xC045 is stored in the frame as 0x45 then 0xC0.
    EXPECT_EQ(Crc16(frame.data(), 6), 0xC045); // low byte first on the wire
    // Running the CRC over a frame that ends in its own low-byte-first CRC gives zero, which is
    // how a whole received frame can be checked.
    EXPECT_EQ(Crc16(frame.data(), frame.size()), 0);
    std::swap(frame[6], frame[7]);
    EXPECT_NE(Crc16(frame.data(), frame.size()), 0);
}

// Checks every length from 0 to 67 against the one-bit-at-a-time reflected definition, initial
// value 0xFFFF and polynomial 0xA001.
TEST(Checksum, Crc16AgreesWithTheBitwiseDefinitionAtEveryLength) {
    Bytes data;
    for (int i = 0; i < 67; ++i)
        data.push_back(static_cast<std::uint8_t>(i * 37 + 11));
    for (std::size_t n = 0; n <= data.size(); ++n) {
        std::uint16_t ref = 0xFFFF;
        for (std::size_t i = 0; i < n; ++i) {
            ref ^= data[i];
            for (int k = 0; k < 8; ++k)
                ref = (ref & 1) ? static_cast<std::uint16_t>((ref >> 1) ^ 0xA001)
                                : static_cast<std::uint16_t>(ref >> 1);
        }
        EXPECT_EQ(Crc16(data.data(), n), ref) << n;
    }
}

// --- requests -------------------------------------------------------------------

struct RequestCase {
    const char* name;
    DeviceProtocol protocol;
    CommandKind kind;
    std::uint8_t address;
    std::uint8_t value;
    SensorModel model;
    // An empty expected list means the kind is not supported for that protocol and nothing is
    // built.
    Bytes expected; // empty: nothing is built
};

class Requests : public ::testing::TestWithParam<RequestCase> {};

TEST_P(Requests, AreBuiltByteForByte) {
    const RequestCase& c = GetParam();
    EXPECT_EQ(bytesOf(BuildRequest(c.protocol, c.kind, c.address, c.value, c.model)), c.expected);
}

using DP = DeviceProtocol;
using CK = CommandKind;
using SM = SensorModel;

// 0x68 frames are 0x68, a length byte, the address, a command, an optional value, and the Sum8 of
// every byte after 0x68. For example, rate68 is 05+07+0C+0A = 0x22. TX610C and TX610D read with
// command 0x18, TX610A and TX610B with 0x04. SetAddress puts 0xFF in the address byte instead of
// the given 0x37: 05+FF+0F+00 = 0x113, which keeps 0x13. Modbus writes use function 06 on register
// 0x11 for the address, 0x12 for the baud rate and 0x09 for parity. The last parameter is the
// lambda that names each case.
INSTANTIATE_TEST_SUITE_P(
    Frames, Requests,
    ::testing::Values(
        RequestCase{"read68A", DP::Vexa68, CK::Read, 1, 0, SM::TX610A, {0x68, 0x04, 0x01, 0x04, 0x09}},
        RequestCase{"read68B", DP::Vexa68, CK::Read, 1, 0, SM::TX610B, {0x68, 0x04, 0x01, 0x04, 0x09}},
        RequestCase{"read68C", DP::Vexa68, CK::Read, 1, 0, SM::TX610C, {0x68, 0x04, 0x01, 0x18, 0x1D}},
        RequestCase{"read68D", DP::Vexa68, CK::Read, 1, 0, SM::TX610D, {0x68, 0x04, 0x01, 0x18, 0x1D}},
        RequestCase{
            "baud68", DP::Vexa68, CK::SetBaud, 1, 2, SM::TX610A, {0x68, 0x05, 0x01, 0x0B, 0x02, 0x13}},
        RequestCase{
            "rate68", DP::Vexa68, CK::SetOutputRate, 7, 10, SM::TX610A, {0x68, 0x05, 0x07, 0x0C, 0x0A, 0x22}},
        RequestCase{
            "addr68", DP::Vexa68, CK::SetAddress, 1, 5, SM::TX610A, {0x68, 0x05, 0x01, 0x0F, 0x05, 0x1A}},
        RequestCase{"addr68zero",
                    DP::Vexa68,
                    CK::SetAddress,
                    0x37,
                    0,
                    SM::TX610C,
                    {0x68, 0x05, 0xFF, 0x0F, 0x00, 0x13}},
        RequestCase{"save68", DP::Vexa68, CK::SaveSettings, 1, 0, SM::TX610A, {0x68, 0x04, 0x01, 0x53, 0x58}},
        RequestCase{"parity68", DP::Vexa68, CK::SetParity, 1, 1, SM::TX610A, {}},
        RequestCase{"none68", DP::Vexa68, CK::None, 1, 0, SM::TX610A, {}},
        RequestCase{"read03C",
                    DP::Modbus03,
                    CK::Read,
                    1,
                    0,
                    SM::TX610C,
                    {0x01, 0x03, 0x00, 0x00, 0x00, 0x18, 0x45, 0xC0}},
        RequestCase{"read04A",
                    DP::Modbus04,
                    CK::Read,
                    1,
                    0,
                    SM::TX610A,
                    {0x01, 0x04, 0x00, 0x02, 0x00, 0x04, 0x50, 0x09}},
        RequestCase{"addrModbus",
                    DP::Modbus03,
                    CK::SetAddress,
                    1,
                    5,
                    SM::TX610A,
                    {0x01, 0x06, 0x00, 0x11, 0x00, 0x05, 0x19, 0xCC}},
        RequestCase{"baudModbus9600",
                    DP::Modbus03,
                    CK::SetBaud,
                    1,
                    2,
                    SM::TX610A,
                    {0x01, 0x06, 0x00, 0x12, 0x00, 0xA1, 0xE8, 0x77}},
        RequestCase{"parityModbusN",
                    DP::Modbus04,
                    CK::SetParity,
                    1,
                    ModbusParityCode(0),
                    SM::TX610D,
                    {0x01, 0x06, 0x00, 0x09, 0x00, 0x01, 0x98, 0x08}},
        RequestCase{"saveModbus", DP::Modbus03, CK::SaveSettings, 1, 0, SM::TX610A, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Requests, ModbusBaudValuesAndParityCodes) {
    // SetBaud writes the list index shifted by -97: 0x9F for 2400 .. 0xA5 for 230400.
    for (std::uint8_t i = 0; i < kDeviceBaudRates.size(); ++i) {
        // The third argument is the Modbus function code. Byte 5 is the low byte of the register
        // value.
        const Bytes f = bytesOf(BuildModbusRequest(CK::SetBaud, 1, 3, i, SM::TX610A));
        ASSERT_EQ(f.size(), 8u);
        EXPECT_EQ(f[5], 0x9F + i);
        // Each built frame carries a CRC that checks to zero over the whole frame.
        EXPECT_EQ(Crc16(f.data(), f.size()), 0);
    }
    EXPECT_EQ(ModbusParityCode(0), 1);  // N
    EXPECT_EQ(ModbusParityCode(1), 0);  // E
    EXPECT_EQ(ModbusParityCode(2), 2);  // O
    // -1 gives the same code as odd parity.
    EXPECT_EQ(ModbusParityCode(-1), 2); // nothing selected
}

TEST(Requests, ModbusReadUsesTheGivenFunctionAndTheModelsRegisterWindow) {
    EXPECT_EQ(bytesOf(BuildModbusRequest(CK::Read, 9, 0x04, 0, SM::TX610D))[1], 0x04);
    // TX610B reads four registers from register 2, the same window as read04A for TX610A.
    const Bytes b = bytesOf(BuildModbusRequest(CK::Read, 9, 0x03, 0, SM::TX610B));
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 6), (Bytes{0x09, 0x03, 0x00, 0x02, 0x00, 0x04}));
}

// --- device address -------------------------------------------------------------

TEST(DeviceAddressText, TakesOneToThreeDigitsUpTo255AndOtherwiseKeepsTheAddress) {
    // Accepted texts are one to three digits with value at most 255, leading zeros allowed as in
    // 007. Empty, four digits, letters, a space or a sign are rejected, and the function returns
    // false and leaves the address unchanged.
    const struct {
        const char* text;
        int expected; // -1: unchanged
    } cases[] = {{"0", 0},    {"7", 7}, {"07", 7},    {"42", 42}, {"255", 255}, {"007", 7}, {"256", -1},
                 {"999", -1}, {"", -1}, {"1234", -1}, {"1a", -1}, {" 1", -1},   {"-1", -1}};
    for (const auto& c : cases) {
        ProtocolState s;
        s.deviceAddress = 99;
        EXPECT_EQ(ParseDeviceAddress(s, c.text), c.expected >= 0) << c.text;
        EXPECT_EQ(s.deviceAddress.load(), c.expected >= 0 ? c.expected : 99) << '"' << c.text << '"';
    }
}

TEST(ProtocolStateTest, PendingCommandIsPublishedAsOneUnit) {
    ProtocolState s;
    // A default state has no pending command, and clearPending returns to that default.
    EXPECT_EQ(s.pending(), PendingCommand{});
    // Kind, phase and value are set together and read back field by field.
    s.setPending({CK::SetAddress, 2, 254});
    EXPECT_EQ(s.pendingKind(), CK::SetAddress);
    EXPECT_EQ(s.pendingPhase(), 2);
    EXPECT_EQ(s.pendingValue(), 254);
    s.clearPending();
    EXPECT_EQ(s.pending(), PendingCommand{});
    // Defaults: a 200 ms poll period, pollRun set, pollingActive clear.
    EXPECT_EQ(s.pollPeriodMs.load(), 200);
    EXPECT_TRUE(s.pollRun.load());
    EXPECT_FALSE(s.pollingActive.load());
}

// --- field encodings ------------------------------------------------------------

TEST(FieldEncodings, Bcd3SignDigitsAndUnit) {
    // The high nibble of the first byte is a sign, nonzero meaning negative. The five remaining
    // nibbles are digits with three decimals: 00 12 34 gives 01234, which is 1.234. A nibble above
    // 9 keeps its value at its place: 0x0F in the hundreds gives 1500, which is 1.5.
    const struct {
        Bytes b;
        double g;
    } cases[] = {
        {{0x00, 0x12, 0x34}, 1.234},  {{0x10, 0x05, 0x00}, -0.5}, {{0x80, 0x00, 0x01}, -0.001},
        {{0x09, 0x99, 0x99}, 99.999}, {{0x00, 0x0F, 0x00}, 1.5}, // a nibble above 9 counts its value
        {{0xF0, 0x00, 0x00}, -0.0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(DecodeBcd3(c.b.data(), AccelUnit::G), c.g);
        // For BCD fields Mps2 multiplies by 9.81, unlike the 9.8 of the fixed-point layouts.
        EXPECT_DOUBLE_EQ(DecodeBcd3(c.b.data(), AccelUnit::Mps2), c.g * 9.81);
    }
    EXPECT_NEAR(DecodeBcd3(Bytes{0x00, 0x12, 0x34}.data(), AccelUnit::Mps2), 12.10554, 1e-12);
}

TEST(FieldEncodings, Biased24IsLittleEndianAround90000) {
    // Little-endian 24 bits less 90000, in thousandths of g: 0x015F90 = 90000 gives 0.
    EXPECT_DOUBLE_EQ(DecodeBiased24(Bytes{0x90, 0x5F, 0x01}.data(), AccelUnit::G), 0.0);
    EXPECT_DOUBLE_EQ(DecodeBiased24(Bytes{0x00, 0x00, 0x00}.data(), AccelUnit::G), -90.0);
    // 0xFFFFFF = 16777215, and 16777215 - 90000 = 16687215, which is 16687.215.
    EXPECT_NEAR(DecodeBiased24(Bytes{0xFF, 0xFF, 0xFF}.data(), AccelUnit::G), 16687.215, 1e-9);
    EXPECT_NEAR(DecodeBiased24(Bytes{0x78, 0x63, 0x01}.data(), AccelUnit::G), 1.0, 1e-12); // 91000
    EXPECT_NEAR(DecodeBiased24(Bytes{0x78, 0x63, 0x01}.data(), AccelUnit::Mps2), 9.81, 1e-12);
}

TEST(FieldEncodings, BigEndianIntegersAreSigned) {
    EXPECT_EQ(DecodeInt32BE(Bytes{0x00, 0x0F, 0x42, 0x40}.data()), 1000000);
    EXPECT_EQ(DecodeInt32BE(Bytes{0xFF, 0xFF, 0xFF, 0xFE}.data()), -2);
    // Bytes are read most significant first as two's complement, so 0x80000000 is the most
    // negative value.
    EXPECT_EQ(DecodeInt32BE(Bytes{0x80, 0x00, 0x00, 0x00}.data()), INT32_MIN);
    EXPECT_EQ(DecodeInt16BE(Bytes{0xFF, 0xFF}.data()), -1);
    EXPECT_EQ(DecodeInt16BE(Bytes{0x01, 0xF4}.data()), 500);
}

// --- payload layouts ------------------------------------------------------------

// Writes big-endian integers into a payload at the given offsets.
struct Payload {
    Bytes b;
    explicit Payload(std::size_t n) : b(n, 0) {}
    Payload& i32(std::size_t at, std::int32_t v) {
        for (int k = 0; k < 4; ++k)
            b[at + k] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (24 - 8 * k));
        return *this;
    }
    Payload& i16(std::size_t at, std::int16_t v) {
        b[at] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8);
        b[at + 1] = static_cast<std::uint8_t>(v);
        return *this;
    }
    Payload& raw(std::size_t at, Bytes v) {
        std::copy(v.begin(), v.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
        return *this;
    }
};

struct Decoded {
    MeasurementRecord r;
    FrequencySource source = FrequencySource::Device;
};

// start is taken by value and returned, so fields the layout does not write keep start's values,
// and the source keeps Device unless the layout changes it.
Decoded decode(const PayloadForm& form, const Bytes& data, AccelUnit unit, Decoded start = {}) {
    DecodePayload(form, data.data(), unit, start.r, start.source);
    return start;
}

TEST(PayloadLayouts, SixtyEightFormsByLengthByte) {
    EXPECT_EQ(Form68(13)->layout, &kAccBcd);
    EXPECT_EQ(Form68(16)->layout, &kAccFixed);
    EXPECT_EQ(Form68(45)->layout, &kFullBcd);
    EXPECT_EQ(Form68(48)->layout, &kFullBlock);
    // Any length byte other than 13, 16, 45 and 48 gives no form, including 0x68 itself.
    for (int l : {0, 4, 5, 12, 14, 46, 0x68, 255})
        EXPECT_FALSE(Form68(static_cast<std::uint8_t>(l))) << l;
    // the bytes each form reads are exactly the data bytes of its frame
    for (int l : {13, 16, 45, 48})
        EXPECT_EQ(Form68(static_cast<std::uint8_t>(l))->bytesNeeded(), static_cast<std::size_t>(l - 4)) << l;
}

TEST(PayloadLayouts, FullBlockFieldsScalesAndUnit) {
    Payload p(44);
    // Offsets: accelerations as int32 at 0, 4 and 8 in 1e-6 g; int16 at 12 skipped; frequencies as
    // int16 at 14, 16 and 18 in 0.1 Hz; velocities as int32 at 20, 24 and 28 in 1e-6 m/s;
    // displacements as int32 at 32, 36 and 40 in 1e-6 m.
    p.i32(0, 1000000)
        .i32(4, -2000000)
        .i32(8, 500000) // acc, 1e-6 g
        .i16(12, 12345) // output frequency: skipped
        .i16(14, 500)
        .i16(16, -1)
        .i16(18, 1) // fre, 0.1 Hz
        .i32(20, 1000)
        .i32(24, -1)
        .i32(28, 0) // vel, 1e-6 m/s
        .i32(32, 2000000)
        .i32(36, 7)
        .i32(40, -3); // disp, 1e-6 m
    Decoded d = decode(*Form68(48), p.b, AccelUnit::G);
    EXPECT_DOUBLE_EQ(d.r.xAcc, 1.0);
    EXPECT_DOUBLE_EQ(d.r.yAcc, -2.0);
    EXPECT_DOUBLE_EQ(d.r.zAcc, 0.5);
    EXPECT_DOUBLE_EQ(d.r.xFre, 50.0);
    // -1 * 0.1 is formed in float, so it equals -0.1f widened, not the double -0.1.
    EXPECT_EQ(d.r.yFre, static_cast<double>(-0.1f)); // formed in single precision
    EXPECT_EQ(d.r.zFre, static_cast<double>(0.1f));
    EXPECT_DOUBLE_EQ(d.r.xVel, 0.001);
    EXPECT_DOUBLE_EQ(d.r.yVel, -1e-6);
    EXPECT_DOUBLE_EQ(d.r.xDisp, 2.0);
    EXPECT_DOUBLE_EQ(d.r.zDisp, -3e-6);
    EXPECT_EQ(d.source, FrequencySource::Device);

    Decoded m = decode(*Form68(48), p.b, AccelUnit::Mps2);
    EXPECT_DOUBLE_EQ(m.r.xAcc, 9.8); // 9.8, not 9.81, for the block layouts
    EXPECT_DOUBLE_EQ(m.r.xFre, 50.0);
    EXPECT_DOUBLE_EQ(m.r.xVel, 0.001); // only accelerations follow the unit
}

TEST(PayloadLayouts, FullBcdAndFullMilliDisplacementAndAccelerationScales) {
    Payload bcd(41);
    // FullBcd: nine BCD bytes of acceleration, int16 frequencies from 9, int32 velocities from 15
    // and displacements from 27.
    bcd.raw(0, {0x00, 0x12, 0x34, 0x10, 0x05, 0x00, 0x80, 0x00, 0x01})
        .i16(9, 100)
        .i32(15, 3)
        .i32(27, 10)
        .i32(35, -10)
        .i16(39, 9999);
    Decoded d = decode(*Form68(45), bcd.b, AccelUnit::Mps2);
    EXPECT_NEAR(d.r.xAcc, 12.10554, 1e-12); // BCD converts with 9.81
    EXPECT_NEAR(d.r.yAcc, -0.5 * 9.81, 1e-12);
    EXPECT_DOUBLE_EQ(d.r.xFre, 10.0);
    EXPECT_DOUBLE_EQ(d.r.xVel, 3e-6);
    // 10 counts at 1e-7 m per count give 1e-6.
    EXPECT_DOUBLE_EQ(d.r.xDisp, 1e-6); // 1e-7 m per count
    EXPECT_DOUBLE_EQ(d.r.zDisp, -1e-6);
    EXPECT_EQ(d.source, FrequencySource::Device);

    Payload milli(44);
    // FullMilli offsets: acceleration at 0 in 0.001 g, frequency at 12 in 0.1 Hz, velocity at 18
    // in 1e-6 m/s, displacement at 30 in 1e-7 m.
    milli.i32(0, 1000).i16(12, 25).i32(18, 4).i32(30, 10).i16(42, 1);
    Decoded m = decode(FormModbus(SM::TX610C, DP::Modbus03, 44), milli.b, AccelUnit::G);
    EXPECT_DOUBLE_EQ(m.r.xAcc, 1.0);
    EXPECT_DOUBLE_EQ(m.r.xFre, 2.5);
    EXPECT_DOUBLE_EQ(m.r.xVel, 4e-6);
    EXPECT_DOUBLE_EQ(m.r.xDisp, 1e-6);
    EXPECT_DOUBLE_EQ(decode(FormModbus(SM::TX610C, DP::Modbus03, 44), milli.b, AccelUnit::Mps2).r.xAcc, 9.8);
}

TEST(PayloadLayouts, ModbusFormsByModelAndByteCount) {
    const struct {
        SensorModel model;
        DeviceProtocol protocol;
        std::uint8_t n;
        const PayloadLayout* layout;
        std::size_t needed;
    } cases[] = {
        {SM::TX610A, DP::Modbus03, 8, &kAccBiased3, 9},  {SM::TX610B, DP::Modbus04, 8, &kAccBiased4, 11},
        {SM::TX610C, DP::Modbus03, 44, &kFullMilli, 44}, {SM::TX610C, DP::Modbus04, 48, &kFullBlock, 48},
        {SM::TX610C, DP::Modbus03, 12, &kAccFixed, 12},  {SM::TX610D, DP::Modbus03, 44, &kFullBlock, 44},
        {SM::TX610D, DP::Modbus04, 48, &kFullBlock, 48}, {SM::TX610D, DP::Modbus03, 12, &kAccFixed, 12},
        {SM::TX610D, DP::Modbus03, 4, &kAccFixed, 12},
    };
    for (const auto& c : cases) {
        const PayloadForm f = FormModbus(c.model, c.protocol, c.n);
        EXPECT_EQ(f.layout, c.layout) << int(c.model) << " N=" << int(c.n);
        EXPECT_EQ(f.bytesNeeded(), c.needed) << int(c.model) << " N=" << int(c.n);
    }
}

TEST(PayloadLayouts, TheFortyEightByteFormsSkipFourBytesAndTheTX610CRescales) {
    Payload p(48);
    // The 48-byte forms start their fields four bytes later than FullBlock, so x acceleration is
    // read at offset 4.
    p.i32(0, 0x7FFFFFFF) // skipped
        .i32(4, 1000)    // acc
        .i16(18, 30)     // fre
        .i32(24, 5)      // vel
        .i32(36, 10);    // disp
    Decoded c = decode(FormModbus(SM::TX610C, DP::Modbus03, 48), p.b, AccelUnit::G);
    EXPECT_DOUBLE_EQ(c.r.xAcc, 1.0);   // 0.001 g per count
    EXPECT_DOUBLE_EQ(c.r.xDisp, 1e-6); // 1e-7 m per count
    EXPECT_DOUBLE_EQ(c.r.xFre, 3.0);
    EXPECT_DOUBLE_EQ(c.r.xVel, 5e-6);
    EXPECT_EQ(c.source, FrequencySource::Device);
    EXPECT_NEAR(decode(FormModbus(SM::TX610C, DP::Modbus03, 48), p.b, AccelUnit::Mps2).r.xAcc, 9.8, 1e-12);

    // TX610D keeps FullBlock scales: 1000 counts is 0.001 g, and 10 counts is 1e-5 m.
    Decoded d = decode(FormModbus(SM::TX610D, DP::Modbus03, 48), p.b, AccelUnit::G);
    EXPECT_DOUBLE_EQ(d.r.xAcc, 0.001); // unchanged FullBlock: 1e-6 g
    EXPECT_DOUBLE_EQ(d.r.xDisp, 1e-5);
}

TEST(PayloadLayouts, AccelerationOnlyFormsKeepOtherFieldsAndChooseTheSpectrum) {
    Decoded start;
    // Nonzero values in fields the acceleration-only layouts do not write, to show they survive
    // decoding.
    start.r.xVel = 0.25;
    start.r.yFre = 12.5;
    start.r.zDisp = -1.0;

    Payload fixed(12);
    fixed.i32(0, 1000).i32(4, -1000).i32(8, 0);
    Decoded c = decode(FormModbus(SM::TX610C, DP::Modbus03, 12), fixed.b, AccelUnit::G, start);
    EXPECT_DOUBLE_EQ(c.r.xAcc, 1.0); // 0.001 g for TX610C
    EXPECT_DOUBLE_EQ(decode(FormModbus(SM::TX610D, DP::Modbus03, 12), fixed.b, AccelUnit::G).r.xAcc, 0.001);
    EXPECT_DOUBLE_EQ(decode(*Form68(16), fixed.b, AccelUnit::G).r.yAcc, -0.001);
    // AccFixed follows the unit too, with the factor of the other fixed-point layouts
    EXPECT_DOUBLE_EQ(decode(FormModbus(SM::TX610C, DP::Modbus03, 12), fixed.b, AccelUnit::Mps2).r.xAcc, 9.8);
    // Acceleration-only layouts switch the source to Spectrum, so frequencies come from the peak
    // triple.
    EXPECT_EQ(c.source, FrequencySource::Spectrum);
    EXPECT_EQ(c.r.xVel, 0.25);
    EXPECT_EQ(c.r.yFre, 12.5);
    EXPECT_EQ(c.r.zDisp, -1.0);

    Payload packed(9); // Modbus03: X, Y, Z at 0, 3, 6
    packed.raw(0, {0x78, 0x63, 0x01}).raw(3, {0x90, 0x5F, 0x01}).raw(6, {0x00, 0x00, 0x00});
    // Modbus03 packs three 3-byte biased values: 91000 gives 1, 90000 gives 0, and 0 gives -90.
    Decoded b3 = decode(FormModbus(SM::TX610A, DP::Modbus03, 9), packed.b, AccelUnit::G, start);
    EXPECT_NEAR(b3.r.xAcc, 1.0, 1e-12);
    EXPECT_NEAR(b3.r.yAcc, 0.0, 1e-12);
    EXPECT_NEAR(b3.r.zAcc, -90.0, 1e-12);
    Payload pairs(12); // Modbus04: one value per register pair, the fourth byte ignored
    // Modbus04 reads each value from a 4-byte register pair. The 0xEE fourth byte is ignored,
    // which the unchanged results show.
    pairs.raw(0, {0x78, 0x63, 0x01, 0xEE}).raw(4, {0x78, 0x63, 0x01, 0xEE}).raw(8, {0x90, 0x5F, 0x01, 0xEE});
    Decoded b4 = decode(FormModbus(SM::TX610B, DP::Modbus04, 12), pairs.b, AccelUnit::Mps2, start);
    EXPECT_NEAR(b4.r.xAcc, 9.81, 1e-12);
    EXPECT_NEAR(b4.r.yAcc, 9.81, 1e-12);
    EXPECT_NEAR(b4.r.zAcc, 0.0, 1e-12);
    EXPECT_EQ(b4.source, FrequencySource::Spectrum);
    EXPECT_EQ(b4.r.xVel, 0.25);
}

} // namespace
} // namespace kinetra
