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
#include "publish/Spool.h"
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
void le(Bytes& b, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
Bytes withCrc(Bytes b) {
    le(b, kinetra::crc32(b.data(), b.size()), 4);
    return b;
}
// A spool record: magic, length, CRC of the body; body: seq, topic length, topic, payload.
Bytes spoolRecord(std::uint64_t seq, const std::string& topic, const std::string& payload) {
    Bytes body;
    le(body, seq, 8);
    le(body, topic.size(), 2);
    body = body + text(topic) + text(payload);
    Bytes r = text("KSR1");
    le(r, body.size(), 4);
    le(r, kinetra::crc32(body.data(), body.size()), 4);
    return r + body;
}
Bytes segmentHead() {
    Bytes h = text("KSEG");
    le(h, 2, 2);
    le(h, 0, 2);
    return withCrc(h);
}
Bytes spoolCursor(std::uint64_t segment, std::uint64_t offset) {
    Bytes c = text("KCUR");
    le(c, 2, 2);
    le(c, 0, 2);
    le(c, segment, 8);
    le(c, offset, 8);
    le(c, 0, 8);
    return withCrc(c);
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

    // --- spool: mode (odd: raw cursor and segment), then a good spool's size and
    // acknowledged count and its damage, or the raw files
    const fs::path spool = root / "spool";
    put(spool, "flip-in-unsent", Bytes{0, 30, 10, 1, 1, 0, 0, 40, 0x5A});
    put(spool, "flip-two-files", Bytes{0, 39, 3, 2, 0, 0, 0, 20, 1, 2, 0, 0, 7, 0x10});
    put(spool, "cut-last-segment", Bytes{0, 30, 5, 1, 3, 1, 0, 100, 0});
    const Bytes three = spoolRecord(1, "kinetra/l/s/data", "{\"seq\":1}") +
                        spoolRecord(2, "kinetra/l/s/data", "{\"seq\":2}") +
                        spoolRecord(3, "kinetra/l/s/data", "{\"seq\":3}");
    // The cursor inside a record: once a length read from the middle of a payload.
    put(spool, "cursor-inside-record", Bytes{1, 36} + spoolCursor(1, 12 + 5) + segmentHead() + three);
    // A length under the body's head, with a matching CRC over nothing.
    Bytes shortRecord = text("KSR1");
    le(shortRecord, 4, 4);
    const Bytes tooShort{1, 0, 0, 0};
    le(shortRecord, kinetra::crc32(tooShort.data(), tooShort.size()), 4);
    shortRecord = shortRecord + tooShort;
    put(spool, "length-under-head", Bytes{1, 0} + segmentHead() + shortRecord + three);
    put(spool, "wildcard-topic",
        Bytes{1, 0} + segmentHead() + spoolRecord(9, "kinetra/l/a+b/data", "{}") + three);
    put(spool, "first-layout", Bytes{1, 0} + three);

    // --- journal: name pick (0 pump-1, 1 "a+b", 2 empty, 3 from the input), the file;
    // 0x80: frames through the journal and back
    const fs::path journal = root / "journal";
    Bytes head = text("KFJR");
    le(head, 2, 2);
    head = head + Bytes{2, 0};
    le(head, 21, 2);
    le(head, 0, 2);
    head = withCrc(head);
    Bytes rec;
    le(rec, 1765800000123, 8);
    for (int i = 0; i < 21; ++i) {
        double v = i == 4 ? NAN : i * 0.5;
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        le(rec, bits, 8);
    }
    rec = withCrc(rec);
    put(journal, "good", Bytes{0} + head + rec + rec);
    put(journal, "wildcard-name", Bytes{1} + head + rec);
    put(journal, "empty-name", Bytes{2} + head + rec);
    put(journal, "dots-name", Bytes{3} + text("..") + Bytes{0} + head + rec);
    put(journal, "first-layout", Bytes{0} + text("KFJ1") + Bytes{2, 0, 176, 0} + Bytes(176, 0));
    put(journal, "cut-short", Bytes{0} + head + rec + Bytes(rec.begin(), rec.begin() + 50));
    put(journal, "round-trip", Bytes{0x82} + Bytes(rec.begin(), rec.begin() + 176) + Bytes(176, 0xFF));

    // --- payload: pick (model | unit << 3), logger, 0, sensor, 0, then per frame a
    // time byte and twelve values (a pick byte: 0 NaN, 1 infinity, 2 zero, else 8 raw bytes)
    const fs::path payload = root / "payload";
    Bytes values;
    for (int i = 0; i < 12; ++i)
        values = values + (i % 3 == 0 ? Bytes{0} : i % 3 == 1 ? Bytes{9} : Bytes{3} + Bytes(8, 0x3F));
    put(payload, "nan-and-inf",
        Bytes{2} + text("press-line-3") + Bytes{0} + text("pump-1") + Bytes{0} + Bytes{7} + values +
            Bytes{8} + values);
    // Values too large for fixed decimals: written with an exponent, still JSON.
    Bytes huge{3};
    le(huge, 0xF6FCC0C0F6FCC0C0ull, 8);
    put(payload, "huge-values", Bytes{2, 'l', 0, 's', 0, 1} + huge + huge + values);
    put(payload, "escapes",
        Bytes{0x08} + text("a\"b\\c") + Bytes{0} + text("x,y=z \x01") + Bytes{0} + Bytes{1} + values);

    // --- logger_config: a configuration file
    const fs::path loggerConfig = root / "logger_config";
    const std::string sensors =
        "[[port]]\npath = \"/dev/ttyUSB0\"\nbaud = 9600\n  [[port.sensor]]\n"
        "  name = \"pump-1\"\n  model = \"TX610C\"\n  address = 1\n  mode = \"poll\"\n";
    put(loggerConfig, "ports",
        text("[logger]\nname = \"press-line-3\"\ndata_dir = \"/srv/kinetra\"\n\n" + sensors));
    put(loggerConfig, "mqtt",
        text("[logger]\nname = \"l\"\n\n" + sensors +
             "\n[mqtt]\nurl = \"mqtt://127.0.0.1:1883\"\npayload = \"influx\"\nspool_dir = \"/var/spool/k\"\n"
             "zone_mm_s = [1.4, 2.8, 4.5]\n"));
    put(loggerConfig, "bad-name", text("[logger]\nname = \"a+b\"\n\n" + sensors));
    return 0;
}
