// The sensor's side of the wire: checksums, field encoders, payload layouts and the
// frames a TX610 sends. Written apart from the program's decoders on purpose, so a
// fault in one is not hidden by the same fault in the other.
//
// 68 frame (both directions):
//   +------+---+------+-----+------------+-----+
//   | 0x68 | L | addr | cmd | data ...   | sum |   L = bytes from L through sum
//   +------+---+------+-----+------------+-----+   sum = 8-bit sum of L .. last data byte
//     0      1   2      3     4 .. L-1     L
//
// Modbus RTU answer:
//   addr | function | N | N data bytes | CRC low | CRC high   (CRC-16/MODBUS over all before it)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kinetra::sim {

using Bytes = std::vector<std::uint8_t>;

enum class Protocol { Vexa68, Modbus };
enum class Model { A, B, C, D };
enum class Parity { None, Even, Odd };

inline bool isVelocityModel(Model m) {
    return m == Model::C || m == Model::D;
}

// What one data frame carries, in the sensor's own units.
struct Sample {
    std::array<double, 3> acc{};  // g
    std::array<double, 3> fre{};  // Hz
    std::array<double, 3> vel{};  // m/s
    std::array<double, 3> disp{}; // m
    double outputRateHz = 0;      // the auto-output rate, 0 in answer mode
};

std::uint8_t sum8(const std::uint8_t* p, std::size_t n);
std::uint16_t crc16(const std::uint8_t* p, std::size_t n);

// Field encoders. Values beyond a field's range are clamped to its end, and rounded
// to the field's step.
std::array<std::uint8_t, 3> encodeBcd3(double g); // sign nibble, 2 integer and 3 decimal digits: +-99.999 g
std::array<std::uint8_t, 3> encodeBiased24(double g); // (raw - 90000) / 1000 g, raw little-endian 24 bit
std::int32_t scaleToInt32(double v, double step);
std::int16_t scaleToInt16(double v, double step);

// The data bytes of every answer the sensor can give.
enum class Payload {
    AccBcd,               // 9 bytes: three BCD accelerations
    AccFixedMicro,        // 12 bytes: three int32 accelerations, 1e-6 g
    AccFixedMilli,        // 12 bytes: three int32 accelerations, 0.001 g
    AccBiasedPacked,      // 9 bytes: three biased 24-bit accelerations back to back (Modbus 03)
    AccBiasedPairs,       // 12 bytes: one biased acceleration per register pair, 4th byte 0 (Modbus 04)
    FullBcd,              // 41 bytes
    FullBlock,            // 44 bytes
    FullMilli,            // 44 bytes
    StatusFullBlock,      // 48 bytes: 4 status bytes (0), then FullBlock
    StatusFullBlockMilli, // 48 bytes: 4 status bytes (0), then FullBlock at 0.001 g and 1e-7 m
};

Bytes encodePayload(Payload layout, const Sample& s);
std::size_t payloadSize(Payload layout);

// Which payload a model answers with. For the 68 protocol `size` is the frame's length
// byte (13, 16, 45, 48); for Modbus the byte count of a TX610C/D answer (44, 48, 12).
// TX610A/B in Modbus answer by the read function (03 packed, 04 in register pairs).
// Returns false when the model has no such answer.
bool payloadFor(Protocol protocol, Model model, int size, std::uint8_t function, Payload& out);
// The answer size a model gives when none is asked for.
int defaultLayout(Protocol protocol, Model model);

// 68 frames.
Bytes frame68(std::uint8_t address, std::uint8_t command, const Bytes& data);
std::uint8_t readCommand68(Model model); // 0x04 for TX610A/B, 0x18 for TX610C/D
Bytes shortAnswer68(std::uint8_t address, std::uint8_t command, std::uint8_t status);

// Modbus frames; the CRC goes low byte first.
Bytes withCrc(Bytes body);
Bytes modbusReadAnswer(std::uint8_t address, std::uint8_t function, const Bytes& data);
Bytes modbusException(std::uint8_t address, std::uint8_t function, std::uint8_t code);

// Line tables: index = wire code.
inline constexpr std::array<int, 7> kBaudRates{2400, 4800, 9600, 19200, 38400, 115200, 230400};
inline constexpr std::array<int, 11> kOutputRates{0, 5, 10, 25, 50, 100, 200, 500, 1000, 300, 400};
// A Modbus baud register value is the baud index plus 159.
inline constexpr int kModbusBaudBase = 159;
int baudIndex(int baud);     // -1 when not in the table
int outputRateIndex(int hz); // 1..10, -1 when not in the table
// Modbus parity register: 1 none, 0 even, 2 odd.
int parityRegister(Parity p);
bool parityFromRegister(int value, Parity& out);

} // namespace kinetra::sim
