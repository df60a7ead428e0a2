// Receive parsers over long streams of valid data frames, as a streaming sensor
// sends them, delivered in 4 KiB blocks, with the serial trace on. Every value of
// every frame changes, so each frame refreshes all of its texts.
#include "protocol/RxParser.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace {

using namespace kinetra;
using Bytes = std::vector<std::uint8_t>;

// Stream length target. The loop in stream appends whole frames until it reaches 1 MiB, so the
// stream ends on a frame boundary and runs slightly past 1 MiB.
constexpr std::size_t kStreamBytes = 1 << 20;
// The parser gets the stream in 4096-byte slices, so frames straddle slice edges and the parser
// must carry a partial frame into the next call. The final slice is shorter.
constexpr std::size_t kBlock = 4096;
constexpr std::uint8_t kAddress = 1;

// Big-endian, most significant byte first: 0x01020304 becomes 01 02 03 04. Negative values go out
// in two's complement.
void put32(Bytes& b, std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(static_cast<std::uint8_t>(u >> s));
}
void put16(Bytes& b, std::int16_t v) {
    b.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
// Five BCD digits of |g| in thousandths, with the sign in bit 4 of the first byte. For g = -2.5, m
// = 2500, giving bytes 0x10, 0x25, 0x00. The modulo drops anything from 100 upward.
void putBcd(Bytes& b, double g) {
    const int m = static_cast<int>(std::lround(std::fabs(g) * 1000)) % 100000;
    b.push_back(static_cast<std::uint8_t>((g < 0 ? 0x10 : 0) | (m / 10000)));
    b.push_back(static_cast<std::uint8_t>(((m / 1000) % 10) << 4 | ((m / 100) % 10)));
    b.push_back(static_cast<std::uint8_t>(((m / 10) % 10) << 4 | (m % 10)));
}
// Thousandths offset by 90000, sent low byte first in three bytes. For g = 2.5, raw = 92500 =
// 0x016954, giving 54 69 01.
void putBiased(Bytes& b, double g) {
    const auto raw = static_cast<std::uint32_t>(90000 + std::lround(g * 1000));
    b.push_back(static_cast<std::uint8_t>(raw));
    b.push_back(static_cast<std::uint8_t>(raw >> 8));
    b.push_back(static_cast<std::uint8_t>(raw >> 16));
}

// Signals of sample i: a few g of vibration per axis, slowly moving frequencies etc.
double acc(int i, int axis) {
    // Range is about -2.5 to 2.52. The axis shifts both the phase and a small offset, so the three
    // axes never carry equal values.
    return 2.5 * std::sin(0.07 * i + axis) + 0.01 * axis;
}
// The cast truncates toward zero, so the result stays within ±amplitude.
std::int32_t count(int i, int axis, int amplitude) {
    return static_cast<std::int32_t>(amplitude * std::sin(0.011 * i + 2 * axis));
}

// Payload kinds a stream can be made of.
enum class Kind { AccBcd, AccFixed, FullBcd, FullBlock, Biased03, FullMilli44, Block48 };

// Payload sizes in bytes: AccBcd 9, Biased03 9, AccFixed 12, FullBcd 41, FullBlock 44, FullMilli44
// 44, Block48 48. Because i changes every sample, every field of consecutive frames differs.
Bytes payload(Kind kind, int i) {
    Bytes d;
    switch (kind) {
    case Kind::AccBcd:
        for (int a = 0; a < 3; ++a)
            putBcd(d, acc(i, a));
        break;
    case Kind::AccFixed:
        for (int a = 0; a < 3; ++a)
            put32(d, static_cast<std::int32_t>(acc(i, a) * 1e6));
        break;
    case Kind::FullBcd:
        for (int a = 0; a < 3; ++a)
            putBcd(d, acc(i, a));
        for (int a = 0; a < 3; ++a)
            put16(d, static_cast<std::int16_t>(500 + count(i, a, 100)));
        for (int a = 0; a < 3; ++a)
            put32(d, count(i, a, 20000));
        for (int a = 0; a < 3; ++a)
            put32(d, count(i, a, 300000));
        put16(d, 100000 / 100);
        break;
    case Kind::Block48:
        // Block48 is the FullBlock layout behind four zero bytes, which is where 44 + 4 = 48 comes
        // from.
        put32(d, 0); // four skipped bytes
        [[fallthrough]];
    case Kind::FullBlock:
        for (int a = 0; a < 3; ++a)
            put32(d, static_cast<std::int32_t>(acc(i, a) * 1e6));
        put16(d, 100000 / 100);
        for (int a = 0; a < 3; ++a)
            put16(d, static_cast<std::int16_t>(500 + count(i, a, 100)));
        for (int a = 0; a < 3; ++a)
            put32(d, count(i, a, 20000));
        for (int a = 0; a < 3; ++a)
            put32(d, count(i, a, 300000));
        break;
    case Kind::FullMilli44:
        for (int a = 0; a < 3; ++a)
            put32(d, static_cast<std::int32_t>(acc(i, a) * 1e3));
        for (int a = 0; a < 3; ++a)
            put16(d, static_cast<std::int16_t>(500 + count(i, a, 100)));
        for (int a = 0; a < 3; ++a)
            put32(d, count(i, a, 20000));
        for (int a = 0; a < 3; ++a)
            put32(d, count(i, a, 300000));
        put16(d, 100000 / 100);
        break;
    case Kind::Biased03:
        for (int a = 0; a < 3; ++a)
            putBiased(d, acc(i, a));
        break;
    }
    return d;
}

// Layout is 0x68, length (payload + 4), address, 0x18, payload, then Sum8 over every byte after
// the 0x68, length included. A 44-byte payload gives length 48.
Bytes frame68(const Bytes& data) {
    Bytes f{0x68, static_cast<std::uint8_t>(data.size() + 4), kAddress, 0x18};
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(Sum8(f.data() + 1, f.size() - 1));
    return f;
}

// Layout is address, function 0x03, byte count, payload, then CRC16 over all of these, low byte
// first. The count is one byte, so payloads stay at most 255 bytes.
Bytes frameModbus(const Bytes& data) {
    Bytes f{kAddress, 0x03, static_cast<std::uint8_t>(data.size())};
    f.insert(f.end(), data.begin(), data.end());
    const std::uint16_t crc = Crc16(f.data(), f.size());
    f.push_back(static_cast<std::uint8_t>(crc));
    f.push_back(static_cast<std::uint8_t>(crc >> 8));
    return f;
}

Bytes stream(Kind kind, bool modbus) {
    Bytes s;
    for (int i = 0; s.size() < kStreamBytes; ++i) {
        const Bytes f = modbus ? frameModbus(payload(kind, i)) : frame68(payload(kind, i));
        s.insert(s.end(), f.begin(), f.end());
    }
    return s;
}

// Owner whose callbacks do nothing, so the parser's calls back into it add no cost to the
// measurement.
struct NoWindow : RxOwner {
    void stopAnswerTimer() override {}
    void postSettingReply() override {}
};

// The stream is built once, before timing starts. The parser and its state live across all
// iterations, so each iteration feeds the same stream into a parser that is already warm.
void run(benchmark::State& state, Kind kind, SensorModel model, bool modbus) {
    const Bytes s = stream(kind, modbus);
    auto rx = std::make_unique<RxContext>();
    auto measure = std::make_unique<MeasurementState>();
    RxCounters counters;
    ProtocolState protocol;
    protocol.deviceAddress = kAddress;
    protocol.model = model;
    // The protocol set here has to match the parse call chosen below; otherwise every frame fails.
    protocol.protocol = modbus ? DeviceProtocol::Modbus03 : DeviceProtocol::Vexa68;
    SerialTrace trace;
    NoWindow owner;
    RxParser parser(*rx, counters, *measure, protocol, trace, owner);

    for (auto _ : state) {
        for (std::size_t at = 0; at < s.size(); at += kBlock) {
            const std::size_t n = std::min(kBlock, s.size() - at);
            if (modbus)
                parser.ParseModbus(s.data() + at, n);
            else
                parser.Parse68(s.data() + at, n);
        }
        // Keeps the refreshed texts observable so the compiler cannot drop the work that produces
        // them.
        benchmark::DoNotOptimize(measure->text);
    }
    // Checked once, after all iterations. A single failed check anywhere marks the whole case as
    // an error instead of reporting a time.
    if (counters.m_errorCount != 0) state.SkipWithError("stream frames failed their check");
    // Throughput counts the full stream once per iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(s.size()));
    // kIsRate divides the total frame count by elapsed time, reporting frames per second.
    state.counters["frames"] =
        benchmark::Counter(static_cast<double>(counters.m_frameCount), benchmark::Counter::kIsRate);
}

// Each case pairs a payload layout with the sensor model that sends it.
void Parse68_AccBcd(benchmark::State& s) {
    run(s, Kind::AccBcd, SensorModel::TX610A, false);
}
void Parse68_AccFixed(benchmark::State& s) {
    run(s, Kind::AccFixed, SensorModel::TX610B, false);
}
void Parse68_FullBcd(benchmark::State& s) {
    run(s, Kind::FullBcd, SensorModel::TX610C, false);
}
void Parse68_FullBlock(benchmark::State& s) {
    run(s, Kind::FullBlock, SensorModel::TX610D, false);
}
void ParseModbus_TX610A_AccBiased(benchmark::State& s) {
    run(s, Kind::Biased03, SensorModel::TX610A, true);
}
void ParseModbus_TX610C_FullMilli(benchmark::State& s) {
    run(s, Kind::FullMilli44, SensorModel::TX610C, true);
}
void ParseModbus_TX610C_Block48(benchmark::State& s) {
    run(s, Kind::Block48, SensorModel::TX610C, true);
}
void ParseModbus_TX610D_FullBlock(benchmark::State& s) {
    run(s, Kind::FullBlock, SensorModel::TX610D, true);
}
void ParseModbus_TX610D_AccFixed(benchmark::State& s) {
    run(s, Kind::AccFixed, SensorModel::TX610D, true);
}

// Results are reported in milliseconds per pass over the stream.
BENCHMARK(Parse68_AccBcd)->Unit(benchmark::kMillisecond);
BENCHMARK(Parse68_AccFixed)->Unit(benchmark::kMillisecond);
BENCHMARK(Parse68_FullBcd)->Unit(benchmark::kMillisecond);
BENCHMARK(Parse68_FullBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseModbus_TX610A_AccBiased)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseModbus_TX610C_FullMilli)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseModbus_TX610C_Block48)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseModbus_TX610D_FullBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseModbus_TX610D_AccFixed)->Unit(benchmark::kMillisecond);

} // namespace
