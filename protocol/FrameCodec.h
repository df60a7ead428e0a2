// Everything that crosses the serial line to and from a TX610 sensor: the 8-bit sum
// of the 68 frames, the Modbus RTU CRC, the request builders, the field decoders and
// the payload layouts. Pure functions; no state of their own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "measure/Measurement.h"
#include "protocol/ProtocolTypes.h"

namespace kinetra {

// ---------------------------------------------------------------------------------
// Checksums

// Sum of the bytes modulo 256 (the 68 frame checksum).
std::uint8_t Sum8(const std::uint8_t* bytes, std::size_t count);

// CRC-16/MODBUS: reflected polynomial 0xA001, start 0xFFFF, no final xor. The low
// byte goes first on the wire; a frame with its CRC appended has a CRC of 0.
std::uint16_t Crc16(const std::uint8_t* bytes, std::size_t count);

// ---------------------------------------------------------------------------------
// Requests (host to sensor)

// One built request: at most 8 bytes, in storage of its own.
struct RequestFrame {
    std::array<std::uint8_t, 8> bytes{};
    std::uint8_t size = 0;

    const std::uint8_t* data() const { return bytes.data(); }
    std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
};

// 68 frame, both directions:
//
//   offset  0      1      2        3        4 .. L-1     L
//         +------+------+--------+--------+------------+------+
//         | 0x68 |  L   |  addr  |  cmd   |  data      | sum  |
//         +------+------+--------+--------+------------+------+
//                 \________ Sum8 over 1 .. L-1 _______/
//
// L counts from the length byte through the checksum, so the frame is L+1 bytes.
// Requests are 5 bytes (L = 4, no data) or 6 bytes (L = 5, one value byte).
//
// Read (04 for TX610A/B, 18 for TX610C/D), SetBaud 0B, SetOutputRate 0C,
// SetAddress 0F (new address 0 is the fixed frame 68 05 FF 0F 00 13),
// SaveSettings 53. Other kinds build nothing.
std::optional<RequestFrame> Build68Request(CommandKind kind, std::uint8_t deviceAddress, std::uint8_t value,
                                           SensorModel model);

// Modbus RTU request, always 8 bytes:
//
//   offset  0      1      2     3      4     5      6      7
//         +------+------+-----+------+-----+------+------+------+
//         | addr | func | 00  | reg  | 00  | val  | CRC lo CRC hi|
//         +------+------+-----+------+-----+------+------+------+
//          \__________ Crc16 over 0 .. 5 __________/
//
// Read: func = 03/04, reg/val = start/count: 00/18 for TX610C/D, 02/04 for TX610A/B.
// Writes: func 06; SetAddress reg 11, SetBaud reg 12 (value = baud index - 97,
// modulo 256), SetOutputRate reg 13, SetParity reg 09 (value = parity code).
// SaveSettings builds nothing.
std::optional<RequestFrame> BuildModbusRequest(CommandKind kind, std::uint8_t deviceAddress,
                                               std::uint8_t functionCode, std::uint8_t value,
                                               SensorModel model);

// Builds with the builder of the protocol; Modbus uses its read function.
std::optional<RequestFrame> BuildRequest(DeviceProtocol protocol, CommandKind kind,
                                         std::uint8_t deviceAddress, std::uint8_t value, SensorModel model);

// ---------------------------------------------------------------------------------
// Field encodings

// Signed BCD acceleration: sign nibble + tens | units tenths | hundredths thousandths.
// In g, or m/s2 (x 9.81) when the unit is Mps2. Nibbles above 9 count their value.
double DecodeBcd3(const std::uint8_t* b, AccelUnit unit);
// Little-endian unsigned 24-bit count with 90000 as zero, 0.001 g per count.
double DecodeBiased24(const std::uint8_t* b, AccelUnit unit);
std::int32_t DecodeInt32BE(const std::uint8_t* b);
std::int16_t DecodeInt16BE(const std::uint8_t* b);

// ---------------------------------------------------------------------------------
// Payload layouts

enum class FieldEncoding : std::uint8_t { Bcd3, Biased24, Int32, Int16 };
enum class Quantity : std::uint8_t { Acc, Fre, Vel, Disp };

// One field of a payload: where it lies, how it is encoded, its scale and which
// record field it fills. Accelerations follow the unit; nothing else does.
struct PayloadField {
    std::uint8_t offset;
    FieldEncoding encoding;
    double scale; // counts to unit (Int32, Int16); unused by Bcd3 and Biased24
    double MeasurementRecord::*field;
    Quantity quantity;
};

struct PayloadLayout {
    const char* name;
    std::span<const PayloadField> fields;
    std::uint8_t bytesRead; // data bytes the layout reads, from its first field's offset 0
    FrequencySource source; // which frequency triple the frame's values go with
    double mps2PerG;        // g to m/s2 for the Int32 accelerations
};

// How one answer is decoded: a layout, where it starts in the data, and the
// rescaling some answers apply on top of the layout's own scales.
struct PayloadForm {
    const PayloadLayout* layout = nullptr;
    std::uint8_t skip = 0;  // data bytes before the layout
    double accScale = 1.0;  // on the Int32 accelerations
    double dispScale = 1.0; // on the displacements

    std::size_t bytesNeeded() const { return layout ? std::size_t{skip} + layout->bytesRead : 0; }
};

extern const PayloadLayout kAccBcd;     // 9 bytes
extern const PayloadLayout kAccFixed;   // 12 bytes, int32 counts; the form gives the scale
extern const PayloadLayout kAccBiased3; // Modbus03: X, Y, Z packed at 0, 3, 6
extern const PayloadLayout kAccBiased4; // Modbus04: one per register pair at 0, 4, 8
extern const PayloadLayout kFullBcd;    // 41 bytes
extern const PayloadLayout kFullBlock;  // 44 bytes
extern const PayloadLayout kFullMilli;  // 44 bytes

// The form of a 68 data answer by its length byte (13, 16, 45, 48), or nullopt.
std::optional<PayloadForm> Form68(std::uint8_t lengthByte);
// The form of a Modbus read answer by model, read function and byte count N.
PayloadForm FormModbus(SensorModel model, DeviceProtocol protocol, std::uint8_t byteCount);

// Decodes the data bytes (at least form.bytesNeeded() of them) into the record and
// sets the frequency source. Fields the layout does not carry keep their values.
void DecodePayload(const PayloadForm& form, const std::uint8_t* data, AccelUnit unit,
                   MeasurementRecord& record, FrequencySource& source);

} // namespace kinetra
