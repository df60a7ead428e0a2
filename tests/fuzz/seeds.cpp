// Writes a small starting corpus for every fuzz target into <folder>/<target>/:
// well-formed frames of both protocols, the protocol-change sequences that once
// wrote past the receive buffer, typical configuration files and texts.
// Usage: fuzz_seeds <folder>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/FrameCodec.h"
#include "tests/fuzz/ChartInput.h"
#include "tests/fuzz/RxEvents.h"

using namespace kinetra;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

namespace {

using namespace kinetra::fuzz;

Bytes frame68(std::uint8_t address, const Bytes& data) {
    Bytes f{0x68, static_cast<std::uint8_t>(data.size() + 4), address, 0x84};
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(Sum8(f.data() + 1, f.size() - 1));
    return f;
}

Bytes modbusRead(std::uint8_t address, std::uint8_t function, const Bytes& data) {
    Bytes f{address, function, static_cast<std::uint8_t>(data.size())};
    f.insert(f.end(), data.begin(), data.end());
    const std::uint16_t crc = Crc16(f.data(), f.size());
    f.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    f.push_back(static_cast<std::uint8_t>(crc >> 8));
    return f;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A block event of rx_fuzz: short blocks carry their length in one byte, long
// ones in two.
Bytes block(bool modbus, const Bytes& bytes) {
    if (bytes.size() < 256)
        return Bytes{static_cast<std::uint8_t>(modbus ? BlockModbus : Block68),
                     static_cast<std::uint8_t>(bytes.size())} +
               bytes;
    return Bytes{static_cast<std::uint8_t>(modbus ? BlockModbusLong : Block68Long),
                 static_cast<std::uint8_t>(bytes.size() / 32), static_cast<std::uint8_t>(bytes.size() % 32)} +
           bytes;
}

void put(const fs::path& folder, const std::string& name, const Bytes& bytes) {
    fs::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Numbers of chart_fuzz: eight raw bytes, one of the special values, or ulps up.
Bytes raw(double v) {
    Bytes b{Raw};
    b.resize(1 + sizeof v);
    std::memcpy(b.data() + 1, &v, sizeof v);
    return b;
}
Bytes special(double v) {
    for (std::size_t i = 0; i < kSpecialCount; ++i)
        if (std::memcmp(&kSpecialNumbers[i], &v, sizeof v) == 0)
            return Bytes{Special, static_cast<std::uint8_t>(i)};
    return raw(v);
}
Bytes count16(unsigned n) {
    return Bytes{static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF)};
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds <folder>\n");
        return 2;
    }
    const fs::path root = argv[1];

    // --- receive parsers: setup byte (protocol | model << 2), address, events
    const Bytes accBcd{0x00, 0x12, 0x34, 0x10, 0x05, 0x00, 0x00, 0x00, 0x01};
    const Bytes full(44, 0x11);
    const fs::path rx = root / "rx";
    put(rx, "68-data", Bytes{0, 1} + block(false, frame68(1, accBcd) + frame68(1, Bytes(41, 0x12))));
    put(rx, "68-short",
        Bytes{0, 1} + block(false, {0x68, 0x05, 0x01, 0x0C, 0x00, 0x12}) + Bytes{RateTick, 0});
    put(rx, "modbus-read",
        Bytes{1 | 3 << 2, 1} + block(true, modbusRead(1, 3, full)) + Bytes{TraceDrained} +
            block(true, modbusRead(1, 3, Bytes(12, 0x20))) + Bytes{RateTick, 1});
    put(rx, "modbus-echo",
        Bytes{2, 7} + Bytes{RequestWritten} + block(true, {0x07, 0x06, 0x00, 0x11, 0x00, 0x05, 0x00, 0x00}));
    put(rx, "timer-mid-frame",
        Bytes{0, 1} + block(false, Bytes{0x68, 0x0D, 0x01}) + Bytes{AnswerTimerExpired} +
            block(false, frame68(1, accBcd)) + Bytes{UnitChanged, 1});
    // The protocol changes that wrote past the buffer before each parser checked
    // the state it was handed.
    Bytes longUnknown{0x01};
    longUnknown.resize(4001, 0x10);
    Bytes afterLong{0x05};
    afterLong.resize(201, 0xAA);
    put(rx, "modbus-to-68-long",
        Bytes{1 | 3 << 2, 1} + block(true, longUnknown) + Bytes{ProtocolChanged, 0} +
            block(false, afterLong));
    put(rx, "modbus-to-68-layout",
        Bytes{1, 1} + block(true, {0x01, 0x03, 0x05}) + Bytes{ProtocolChanged, 0} + block(false, {0x08}));
    put(rx, "68-to-modbus",
        Bytes{0, 1} + block(false, {0x68, 0x30, 0x01}) + Bytes{ProtocolChanged, 1} +
            block(true, modbusRead(1, 3, full)) + Bytes{ModelChanged, 0x82, AddressChanged, 9, 0});

    // --- decoders: pick (model | protocol << 2 | unit 0x40 | 68 0x80), count,
    // request kind, value, address, data
    const fs::path dec = root / "decoders";
    for (std::uint8_t len : {13, 16, 45, 48})
        put(dec, "68-" + std::to_string(len), Bytes{0x80, len, 1, 2, 1} + Bytes(len, 0x19));
    for (std::uint8_t model = 0; model < 4; ++model)
        for (std::uint8_t n : {12, 44, 48})
            put(dec, "modbus-" + std::to_string(model) + "-" + std::to_string(n),
                Bytes{static_cast<std::uint8_t>(model | 1 << 2 | 0x40), n, 1, 5, 7} + Bytes(n, 0x7F));

    // --- configuration: pick (section | key << 2 | 0x80 named key), value, 0, file
    const fs::path cfg = root / "config";
    const std::string file = "[Config]\nMODEL=TX610A\nPROTOCOL=1\nADDR=0\nCOM=/dev/ttyS0\nBAUD=2\nPARITY=0\n"
                             "PATH=/home/op/data\nLANGUAGE=EN\n";
    put(cfg, "new-key", Bytes{0x80 | 3 << 2} + text("12") + Bytes{0} + text(file));
    put(cfg, "crlf",
        Bytes{0x80 | 1 << 2 | 1} + text("TX610C") + Bytes{0} + text("[config]\r\nModel = TX610B \r\n"));
    put(cfg, "lone-cr",
        Bytes{0x80 | 7 << 2} + text("/data") + Bytes{0} + text("[Config]\rPATH=x\r[Other]\rK=1\r"));
    put(cfg, "named", Bytes{0} + text("NEW") + Bytes{0} + text("v") + Bytes{0} + text("; c\n[Other]\nA=1"));

    // --- texts: decimals, a double, then the text
    const fs::path txt = root / "texts";
    int i = 0;
    for (const char* t : {"12", "255", "254", "0", "+4", "-3", "+-3", " 7 ", "07", "/dev/ttyUSB0", "3", ""}) {
        double v = 1234.5678 * (i + 1);
        Bytes b{static_cast<std::uint8_t>(i % 10)};
        b.resize(1 + sizeof v);
        std::memcpy(b.data() + 1, &v, sizeof v);
        put(txt, "text-" + std::to_string(i++), b + text(t));
    }
    // --- chart: flags, lo hi step pixels, count, Y pattern, X pattern, ranges,
    // balloon, size
    const fs::path chart = root / "chart";
    const Bytes scale = raw(-1.0) + raw(2047.0) + raw(0.5) + raw(300.0);
    const Bytes size{200, 120};
    // The two BCD codings of 0.06 g, alternating over a 2048-sample window.
    put(chart, "alternating-bcd",
        Bytes{Balloon} + special(0.06) + special(0.060000000000000005) + raw(1e-19) + raw(300.0) +
            count16(2048) + Bytes{1} + special(0.06) + special(0.060000000000000005) + Bytes{0} + count16(7) +
            special(INFINITY) + size);
    put(
        chart, "sine",
        Bytes{0} + scale + count16(2048) + Bytes{15} +
            [] {
                Bytes b;
                for (int i = 0; i < 16; ++i)
                    b = b + raw(std::sin(i / 2.5));
                return b;
            }() +
            Bytes{0} + count16(0) + size);
    put(chart, "flat",
        Bytes{SecondSeries} + scale + count16(500) + Bytes{0} + raw(9.81) + Bytes{0} + count16(0) + size);
    put(chart, "huge-span",
        Bytes{FixedY | Unordered} + special(-DBL_MAX) + special(DBL_MAX) + raw(1e300) + raw(300.0) +
            count16(64) + Bytes{1} + special(-DBL_MAX) + special(DBL_MAX) + Bytes{0} + special(-DBL_MAX) +
            special(DBL_MAX) + count16(0) + size);
    put(chart, "subnormal",
        Bytes{FixedX | Balloon} + special(0.0) + special(5e-324) + special(5e-324) + raw(300.0) +
            count16(10) + Bytes{2} + special(0.0) + special(5e-324) + Bytes{NextUp, 1} + Bytes{0} +
            special(0.0) + special(5e-324) + count16(3) + special(NAN) + size);
    put(chart, "empty",
        Bytes{HideLeft | HideBottom} + scale + count16(0) + Bytes{0} + raw(0.0) + Bytes{0} + count16(0) +
            size);
    return 0;
}
