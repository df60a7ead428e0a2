// What a serial line's timing and frame sizes are in each protocol and for each
// model: the one place the bus, the scan and the logger's --check take them from.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/ProtocolTypes.h"

namespace kinetra {

// Bits of one character on the line: start, 8 data, parity when there is one, stop.
int CharacterBits(char parity);
// Seconds one character takes on the line (0 for a baud rate of 0).
double CharacterSeconds(int baud, char parity);

// Modbus serial-line timing: a frame ends after 3.5 characters of silence; above
// 19200 baud slaves time that with a fixed 1.75 ms instead, so the line keeps at
// least that much quiet between frames there.
inline constexpr double kQuietCharacters = 3.5;
inline constexpr int kFixedQuietAboveBaud = 19200;
inline constexpr std::chrono::microseconds kFixedQuiet{1750};

// The quiet a line needs between the end of one frame and the next request:
// 3.5 characters, at least 1.75 ms above 19200 baud, and at least `atLeast`.
// Rounded up to whole microseconds, so it is never shorter than the rule.
std::chrono::microseconds QuietTime(int baud, char parity,
                                    std::chrono::microseconds atLeast = std::chrono::microseconds::zero());

// Bytes of a read request.
std::size_t ReadRequestSize(DeviceProtocol protocol);
// Bytes of the data answer a model gives to a read in a protocol (its usual layout:
// 68 length 48 or 16 / 13, Modbus byte count 44 or 12).
std::size_t ReadAnswerSize(DeviceProtocol protocol, SensorModel model);
// Bytes of the longest data answer a model may give (Modbus byte count 48): what an
// answer timeout must allow for.
std::size_t LongestReadAnswer(DeviceProtocol protocol, SensorModel model);
// The longest answer any TX610 gives in a protocol.
std::size_t LongestReadAnswer(DeviceProtocol protocol);

// Bytes of a Modbus exception answer: address, function | 0x80, code, CRC.
inline constexpr std::size_t kModbusExceptionSize = 5;
// The exception code of a Modbus exception answer of `address` to `function` in the
// first kModbusExceptionSize bytes (CRC checked), or 0 when they are none.
int ModbusExceptionCode(const std::uint8_t* frame, std::size_t n, std::uint8_t address,
                        std::uint8_t function);
// "exception 2: illegal data address".
std::string ModbusExceptionText(int code);

} // namespace kinetra
