#include "protocol/RxParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kinetra {
namespace {

using Bytes = std::vector<std::uint8_t>;

const ValueText& shown(const MeasurementState& m) {
    refreshValueTexts(m);
    return m.text;
}

Bytes frame68(std::uint8_t address, std::uint8_t command, const Bytes& data) {
    Bytes f{0x68, static_cast<std::uint8_t>(data.size() + 4), address, command};
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(Sum8(f.data() + 1, f.size() - 1));
    return f;
}

Bytes withCrc(Bytes f) {
    const std::uint16_t crc = Crc16(f.data(), f.size());
    f.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    f.push_back(static_cast<std::uint8_t>(crc >> 8));
    return f;
}

Bytes modbusRead(std::uint8_t address, std::uint8_t function, const Bytes& data) {
    Bytes f{address, function, static_cast<std::uint8_t>(data.size())};
    f.insert(f.end(), data.begin(), data.end());
    return withCrc(f);
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string hexLine(const Bytes& b) {
    std::string s = "Rx: ";
    char buf[4];
    for (auto x : b) {
        std::snprintf(buf, sizeof buf, "%02x ", x);
        s += buf;
    }
    return s + "\r\n";
}

Bytes be32(std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    return {static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16),
            static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)};
}

// 9 bytes of AccBcd: X = +1.234, Y = -0.5, Z = +0.001 g
const Bytes kAccBcdData{0x00, 0x12, 0x34, 0x10, 0x05, 0x00, 0x00, 0x00, 0x01};

struct FakeOwner : RxOwner {
    int timerStops = 0;
    int replies = 0;
    void stopAnswerTimer() override { ++timerStops; }
    void postSettingReply() override { ++replies; }
};

class Parsers : public ::testing::Test {
protected:
    RxContext rx;
    RxCounters counters;
    MeasurementState measure;
    ProtocolState protocol;
    SerialTrace trace;
    FakeOwner owner;
    RxParser parser{rx, counters, measure, protocol, trace, owner};

    void feed68(const Bytes& b) { EXPECT_EQ(parser.Parse68(b.data(), b.size()), 1); }
    void feedModbus(const Bytes& b) { EXPECT_EQ(parser.ParseModbus(b.data(), b.size()), 1); }
    int records() const { return measure.history.p; } // fewer than 2048 in these tests
};

// --- 68 frames ------------------------------------------------------------------

TEST_F(Parsers, SixtyEightDataFrameIsCheckedCountedDecodedAndTraced) {
    measure.frequencySource = FrequencySource::Device;
    const Bytes f = frame68(0x01, 0x99, kAccBcdData); // the command byte plays no part
    feed68(f);
    EXPECT_EQ(counters.m_frameCount, 1);
    EXPECT_EQ(owner.timerStops, 1);
    EXPECT_EQ(rx.state, RxState::RxIdle);
    EXPECT_EQ(records(), 1);
    EXPECT_DOUBLE_EQ(measure.record.xAcc, 1.234);
    EXPECT_DOUBLE_EQ(measure.record.yAcc, -0.5);
    EXPECT_EQ(measure.frequencySource, FrequencySource::Spectrum);
    EXPECT_STREQ(shown(measure).acc[0].data(), "1.234000");
    EXPECT_EQ(trace.text(), hexLine(f));
    EXPECT_EQ(counters.m_errorText, "0");
}

TEST_F(Parsers, SixtyEightFramesSplitAnywhereAcrossBlocksGiveTheSameResult) {
    Bytes fixed;
    for (std::int32_t v : {1000000, -2000000, 3})
        fixed = fixed + be32(v);
    const Bytes stream = frame68(1, 4, kAccBcdData) + frame68(1, 4, fixed);
    // every way of cutting the two frames into three blocks
    for (std::size_t i = 0; i <= stream.size(); ++i) {
        for (std::size_t j = i; j <= stream.size(); ++j) {
            RxContext rx2;
            RxCounters c2;
            MeasurementState m2;
            SerialTrace t2;
            FakeOwner o2;
            RxParser p2(rx2, c2, m2, protocol, t2, o2);
            p2.Parse68(stream.data(), i);
            p2.Parse68(stream.data() + i, j - i);
            p2.Parse68(stream.data() + j, stream.size() - j);
            ASSERT_EQ(m2.history.p, 2) << i << "," << j;
            ASSERT_EQ(c2.m_frameCount, 2);
            ASSERT_EQ(historyWindow(m2.history, 0, 2)[0], 1.234);
            ASSERT_EQ(historyWindow(m2.history, 0, 2)[1], 1.0);
            ASSERT_EQ(m2.record.zAcc, 3e-6);
            ASSERT_EQ(t2.text(), hexLine(frame68(1, 4, kAccBcdData)) + hexLine(frame68(1, 4, fixed)));
        }
    }
}

TEST_F(Parsers, SixtyEightResynchronisesAfterGarbageAndAnUnknownLength) {
    const Bytes good = frame68(1, 4, kAccBcdData);
    // garbage, a start with length 4 (rejected at the length byte), garbage, a good frame
    feed68(Bytes{0x00, 0xFF, 0x13} + Bytes{0x68, 0x04, 0x01, 0x84, 0x89} + Bytes{0x55} + good);
    EXPECT_EQ(trace.text(), "Rx: 68 04 \r\n" + hexLine(good));
    EXPECT_EQ(records(), 1);
    EXPECT_EQ(counters.m_frameCount, 1);
    EXPECT_EQ(counters.m_errorCount, 0);
}

TEST_F(Parsers, SixtyEightHeaderByteInsideDataIsData) {
    const Bytes data{0x68, 0x68, 0x68, 0x00, 0x68, 0x00, 0x00, 0x00, 0x68};
    feed68(frame68(0x68, 0x68, data));
    EXPECT_EQ(records(), 1);
    EXPECT_EQ(counters.m_errorCount, 0);
    EXPECT_DOUBLE_EQ(measure.record.xAcc, -86.868); // 68 68 68: sign, then the digits 8 6 8 6 8
}

TEST_F(Parsers, SixtyEightBadSumIsCountedAndLeavesTheRecord) {
    measure.record.xAcc = 7.0;
    Bytes bad = frame68(1, 4, kAccBcdData);
    bad.back() ^= 0x01;
    feed68(bad);
    EXPECT_EQ(counters.m_frameCount, 1); // still a frame
    EXPECT_EQ(owner.timerStops, 1);
    EXPECT_EQ(counters.m_errorText, "1");
    feed68(bad);
    EXPECT_EQ(counters.m_errorText, "2");
    EXPECT_EQ(counters.m_errorCount, 2);
    EXPECT_EQ(measure.record.xAcc, 7.0);
    EXPECT_EQ(records(), 0);
    EXPECT_EQ(trace.text(), hexLine(bad) + hexLine(bad));
    counters.resetErrors();
    EXPECT_EQ(counters.m_errorText, "0");
}

TEST_F(Parsers, SixtyEightShortAnswerIsAcceptedByStatusAndBySumOrOwnAddress) {
    const struct {
        const char* name;
        std::uint8_t address;
        std::uint8_t status;
        bool sumOk;
        bool posts;
    } cases[] = {
        {"ok", 0x05, 0, true, true},
        {"ok, foreign address", 0x09, 0, true, true},
        {"bad sum, own address", 0x05, 0, false, true},
        {"bad sum, foreign address", 0x09, 0, false, false},
        {"status 1", 0x05, 1, true, false},
        {"status 1, bad sum", 0x05, 1, false, false},
    };
    protocol.deviceAddress = 0x05;
    for (const auto& c : cases) {
        owner = {};
        counters = {};
        Bytes f = frame68(c.address, 0x0F, {c.status});
        if (!c.sumOk) f.back() += 1;
        feed68(f);
        EXPECT_EQ(owner.replies, c.posts ? 1 : 0) << c.name;
        EXPECT_EQ(owner.timerStops, 1) << c.name;
        EXPECT_EQ(counters.m_frameCount, 0) << c.name;
        EXPECT_EQ(counters.m_errorCount, 0) << c.name;
        EXPECT_EQ(rx.state, RxState::RxIdle) << c.name;
    }
    EXPECT_EQ(records(), 0);
}

TEST_F(Parsers, TimedOutFrameIsAbandonedAndItsRestHuntedThrough) {
    const Bytes f = frame68(1, 4, kAccBcdData);
    feed68(Bytes(f.begin(), f.begin() + 6));
    rx.state = RxState::RxTimedOut; // the answer timer fired
    feed68(Bytes(f.begin() + 6, f.end()));
    EXPECT_EQ(records(), 0);
    EXPECT_EQ(counters.m_frameCount, 0);
    feed68(f);
    EXPECT_EQ(records(), 1);

    rx.state = RxState::RxAwaiting; // a request was just written: hunting too
    feed68(f);
    EXPECT_EQ(records(), 2);
}

TEST_F(Parsers, SixtyEightFullFramesFollowTheUnit) {
    Bytes block;
    for (std::int32_t v : {1000000, 0, 0})
        block = block + be32(v);
    block = block + Bytes{0x00, 0x00} + Bytes{0x01, 0xF4, 0, 0, 0, 0} + Bytes(24, 0);
    setAccelUnit(measure, 1);
    feed68(frame68(1, 0x18, block));
    EXPECT_DOUBLE_EQ(measure.record.xAcc, 9.8);
    EXPECT_DOUBLE_EQ(measure.record.xFre, 50.0);
    EXPECT_EQ(measure.frequencySource, FrequencySource::Device);
    EXPECT_STREQ(shown(measure).fre[0].data(), "50.000");
}

// --- Modbus ---------------------------------------------------------------------

TEST_F(Parsers, ModbusTX610DAnswersByByteCount) {
    protocol.deviceAddress = 1;
    protocol.model = SensorModel::TX610D;
    protocol.protocol = DeviceProtocol::Modbus03;

    Bytes full =
        be32(1000000) + be32(0) + be32(0) + Bytes{0, 0} + Bytes{0x00, 0x64, 0, 0, 0, 0} + Bytes(24, 0);
    ASSERT_EQ(full.size(), 44u);
    const Bytes a = modbusRead(1, 3, full);
    feedModbus(a);
    EXPECT_EQ(records(), 1);
    EXPECT_DOUBLE_EQ(measure.record.xAcc, 1.0);
    EXPECT_DOUBLE_EQ(measure.record.xFre, 10.0);
    EXPECT_EQ(measure.frequencySource, FrequencySource::Device);
    EXPECT_EQ(trace.text(), hexLine(a));

    feedModbus(modbusRead(1, 3, be32(2000000) + be32(-1) + be32(5)));
    EXPECT_EQ(records(), 2);
    EXPECT_DOUBLE_EQ(measure.record.xAcc, 2.0); // 1e-6 g
    EXPECT_DOUBLE_EQ(measure.record.yAcc, -1e-6);
    EXPECT_DOUBLE_EQ(measure.record.xFre, 10.0); // kept
    EXPECT_EQ(measure.frequencySource, FrequencySource::Spectrum);
    EXPECT_EQ(counters.m_frameCount, 2);
    EXPECT_EQ(owner.timerStops, 2);
    EXPECT_EQ(counters.m_errorCount, 0);
}

TEST_F(Parsers, ModbusAccelerationModelsUseTheOffsetsOfTheReadFunction) {
    protocol.deviceAddress = 7;
    protocol.model = SensorModel::TX610B;
    const Bytes x{0x78, 0x63, 0x01}; // 91000: +1 g
    const Bytes zero{0x90, 0x5F, 0x01};

    protocol.protocol = DeviceProtocol::Modbus03;
    feedModbus(modbusRead(7, 3, x + zero + x)); // N = 9, packed
    EXPECT_NEAR(measure.record.zAcc, 1.0, 1e-12);

    protocol.protocol = DeviceProtocol::Modbus04;
    feedModbus(modbusRead(7, 4, x + Bytes{0} + x + Bytes{0} + zero + Bytes{0})); // N = 12, per register pair
    EXPECT_NEAR(measure.record.yAcc, 1.0, 1e-12);
    EXPECT_NEAR(measure.record.zAcc, 0.0, 1e-12);
    EXPECT_EQ(records(), 2);
}

TEST_F(Parsers, ModbusAnswerShorterThanItsLayoutIsAMiscountAndNotDecoded) {
    protocol.deviceAddress = 1;
    protocol.model = SensorModel::TX610C;
    measure.record.xAcc = 4.0;
    feedModbus(modbusRead(1, 4, be32(1000) + be32(1000))); // AccFixed reads 12 bytes; 8 came
    EXPECT_EQ(counters.m_frameCount, 1);
    EXPECT_EQ(counters.m_errorText, "1");
    EXPECT_EQ(measure.record.xAcc, 4.0);
    EXPECT_EQ(records(), 0);

    protocol.model = SensorModel::TX610A;
    protocol.protocol = DeviceProtocol::Modbus04;
    feedModbus(modbusRead(1, 4, Bytes(9, 0))); // Modbus04 reads 11
    EXPECT_EQ(counters.m_errorText, "2");
    EXPECT_EQ(records(), 0);
}

TEST_F(Parsers, ModbusBadCrcIsCountedAndForeignAnswersAreSkipped) {
    protocol.deviceAddress = 1;
    protocol.model = SensorModel::TX610D;
    Bytes bad = modbusRead(1, 3, be32(1) + be32(2) + be32(3));
    std::swap(bad[bad.size() - 1], bad[bad.size() - 2]);
    feedModbus(bad);
    EXPECT_EQ(counters.m_frameCount, 1);
    EXPECT_EQ(counters.m_errorText, "1");
    EXPECT_EQ(records(), 0);

    trace.take();
    const Bytes foreign = modbusRead(2, 3, be32(5) + be32(6) + be32(7)); // no byte equals 1
    const Bytes good = modbusRead(1, 3, be32(8) + be32(9) + be32(10));
    feedModbus(foreign + good);
    EXPECT_EQ(trace.text(), hexLine(good));
    EXPECT_EQ(records(), 1);
    EXPECT_EQ(counters.m_frameCount, 2);
}

TEST_F(Parsers, ModbusWriteEchoPostsOnAGoodCrcAndIsNotAFrame) {
    protocol.deviceAddress = 1;
    const Bytes echo{0x01, 0x06, 0x00, 0x11, 0x00, 0x05, 0x19, 0xCC};
    feedModbus(Bytes(echo.begin(), echo.begin() + 3));
    feedModbus(Bytes(echo.begin() + 3, echo.end()));
    EXPECT_EQ(owner.replies, 1);
    EXPECT_EQ(owner.timerStops, 1);
    EXPECT_EQ(counters.m_frameCount, 0);
    EXPECT_EQ(trace.text(), hexLine(echo));

    Bytes bad = echo;
    bad[7] ^= 0xFF;
    feedModbus(bad);
    EXPECT_EQ(owner.replies, 1);
    EXPECT_EQ(owner.timerStops, 2);
    EXPECT_EQ(counters.m_errorCount, 0);
    EXPECT_EQ(rx.state, RxState::RxIdle);
}

TEST_F(Parsers, ModbusExceptionAnswerSwallowsTheStartOfTheNextAnswer) {
    protocol.deviceAddress = 1;
    protocol.model = SensorModel::TX610D;
    const Bytes exception = withCrc({0x01, 0x83, 0x02});
    const Bytes next = modbusRead(1, 3, be32(0x20202020) + be32(0x30303030) + be32(0x40404040));
    for (std::size_t i = 2; i < next.size(); ++i)
        ASSERT_NE(next[i], 0x01) << "the rest of the answer must not hold the address";
    feedModbus(exception + next);
    // one false frame ending 7 bytes in (its byte 2 is the exception code 02), failing its CRC
    EXPECT_EQ(counters.m_frameCount, 1);
    EXPECT_EQ(counters.m_errorCount, 1);
    EXPECT_EQ(records(), 0);
}

TEST_F(Parsers, ModbusFrameThatWouldOverflowTheBufferIsDroppedAndHuntingResumes) {
    protocol.deviceAddress = 1;
    protocol.model = SensorModel::TX610D;
    // a start, then bytes that never name a read or write function
    Bytes junk{0x01};
    junk.resize(kRxBufferSize + 100, 0x55);
    feedModbus(junk);
    EXPECT_EQ(rx.state, RxState::RxIdle);
    EXPECT_LE(static_cast<std::size_t>(rx.count), kRxBufferSize);
    EXPECT_EQ(counters.m_frameCount, 0);

    feedModbus(modbusRead(1, 3, be32(1000000) + be32(0) + be32(0)));
    EXPECT_EQ(records(), 1);
    EXPECT_DOUBLE_EQ(measure.record.xAcc, 1.0);
}

// --- a frame left by the other parser ------------------------------------------
// The receive state is shared: a protocol change between blocks hands a partial
// frame of one parser to the other. Each parser drops what it cannot have
// collected itself, counts nothing and hunts from the byte at hand.

TEST_F(Parsers, PartialModbusFrameHandedToThe68ParserIsDropped) {
    protocol.deviceAddress = 1;
    protocol.protocol = DeviceProtocol::Modbus03;
    struct Case {
        const char* name;
        Bytes modbus; // collected by ParseModbus before the change
        Bytes sixtyEight;
    };
    Bytes longUnknown{0x01};
    longUnknown.resize(4001, 0x10); // an unknown function collects without bound
    Bytes after{0x05};
    after.resize(201, 0xAA);
    Bytes full{0x01};
    full.resize(kRxBufferSize, 0x10);
    const Case cases[] = {
        {"long unknown function, then a short-answer length", longUnknown, after},
        {"read answer whose function is no 68 length", {0x01, 0x03, 0x05}, {0x08}},
        {"write echo", {0x01, 0x06, 0x00}, {0x06, 0x01, 0x02, 0x03, 0x04, 0x05}},
        {"a full buffer", full, {0x05, 0xAA}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rx = RxContext{};
        counters = RxCounters{};
        feedModbus(c.modbus);
        ASSERT_NE(rx.state, RxState::RxIdle);
        feed68(c.sixtyEight);
        EXPECT_EQ(rx.state, RxState::RxIdle);
        EXPECT_EQ(counters.m_frameCount, 0);
        EXPECT_EQ(counters.m_errorCount, 0);
        EXPECT_EQ(owner.replies, 0);
        EXPECT_EQ(records(), 0);
        EXPECT_LE(static_cast<std::size_t>(rx.count), kRxBufferSize);
    }

    // The byte at hand is examined as a frame start: a 68 frame right behind the
    // dropped bytes is taken whole.
    feedModbus({0x01, 0x03, 0x05});
    feed68(frame68(0x01, 0x99, kAccBcdData));
    EXPECT_EQ(counters.m_frameCount, 1);
    EXPECT_EQ(records(), 1);
    EXPECT_DOUBLE_EQ(measure.record.xAcc, 1.234);
}

TEST_F(Parsers, ReceiveStatesNeitherParserCanHaveLeftAreDroppedBeforeAFrame) {
    protocol.deviceAddress = 1;
    protocol.model = SensorModel::TX610D;
    struct Case {
        const char* name;
        RxState state;
        std::int32_t count;
        Bytes head; // buffer[0..]
    };
    const Case cases[] = {
        {"header with more than the start", RxState::RxHeader, 3, {0x68, 0x0D, 0x00}},
        {"data past its announced length", RxState::RxData, 20, {0x68, 0x0D}},
        {"data of a length without a layout", RxState::RxData, 2, {0x68, 0x05}},
        {"short answer past six bytes", RxState::RxShort, 7, {0x68, 0x05}},
        {"short answer of a data length", RxState::RxShort, 2, {0x68, 0x0D}},
        {"a frame without its start byte", RxState::RxData, 2, {0x01, 0x0D}},
        {"a full buffer", RxState::RxData, static_cast<std::int32_t>(kRxBufferSize), {0x68, 0x0D}},
        {"a negative count", RxState::RxData, -5, {0x68, 0x0D}},
        {"nothing collected", RxState::RxShort, 0, {}},
    };
    const Bytes f68 = frame68(0x01, 0x99, kAccBcdData);
    const Bytes fModbus = modbusRead(1, 3, be32(1000000) + be32(0) + be32(0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool modbus : {false, true}) {
            rx = RxContext{};
            counters = RxCounters{};
            const int before = records();
            rx.state = c.state;
            rx.count = c.count;
            std::copy(c.head.begin(), c.head.end(), rx.buffer.begin());
            if (!modbus) {
                feed68(f68);
            } else if (c.count >= 1 && c.count < static_cast<std::int32_t>(kRxBufferSize)) {
                continue; // collecting without bound is ParseModbus's own: not a state to refuse
            } else {
                feedModbus(fModbus);
            }
            EXPECT_EQ(counters.m_frameCount, 1) << (modbus ? "Modbus" : "68");
            EXPECT_EQ(counters.m_errorCount, 0);
            EXPECT_EQ(records(), before + 1);
            EXPECT_EQ(rx.state, RxState::RxIdle);
        }
    }
}

// --- serial trace ---------------------------------------------------------------

TEST(SerialTraceTest, LinesAreLowerCaseHexWithABlankPerByte) {
    SerialTrace t;
    const Bytes f{0x68, 0x04, 0x01, 0x04, 0x09, 0xAB};
    t.appendLine("Tx: ", f.data(), f.size());
    EXPECT_EQ(t.text(), "Tx: 68 04 01 04 09 ab \r\n");
    EXPECT_EQ(t.take(), "Tx: 68 04 01 04 09 ab \r\n");
    EXPECT_TRUE(t.empty());
}

TEST(SerialTraceTest, UndrainedTextKeepsTheMostRecentWholeLines) {
    SerialTrace t;
    const Bytes f(40, 0x11); // one line: 4 + 120 + 2 characters
    const std::size_t line = 126;
    std::size_t lines = 0;
    while (lines * line < 5 * SerialTrace::kKeep) {
        t.appendLine("Rx: ", f.data(), f.size());
        ++lines;
        ASSERT_LE(t.size(), 2 * SerialTrace::kKeep + line);
    }
    t.append("last");
    const std::string s = t.take();
    EXPECT_LE(s.size(), SerialTrace::kKeep);
    EXPECT_GT(s.size(), SerialTrace::kKeep - line);
    EXPECT_EQ(s.substr(0, 4), "Rx: "); // begins at a line start
    EXPECT_EQ(s.size() % line, 4u);    // whole lines, then "last"
    EXPECT_EQ(s.substr(s.size() - 4), "last");
}

// Where each decoded frame lay in its block, as a sink sees it when the row comes.
struct PlaceSink : RecordingSink {
    const MeasurementState* m = nullptr;
    std::vector<std::pair<std::size_t, std::size_t>> places; // frame bytes, bytes after it
    bool recording() const override { return true; }
    void appendRow(const ValueText&) override { places.emplace_back(m->frameBytes, m->bytesAfterFrame); }
    void appendHeader(AccelUnit) override {}
};

TEST_F(Parsers, EachDecodedFrameKnowsItsLengthAndTheBytesThatFollowedItInItsBlock) {
    PlaceSink sink;
    sink.m = &measure;
    measure.sink = &sink;
    using Places = std::vector<std::pair<std::size_t, std::size_t>>;

    // 68 frames of 14 bytes: noise, three frames, a frame cut by the block's end
    const Bytes f = frame68(0x01, 0x84, kAccBcdData);
    ASSERT_EQ(f.size(), 14u);
    const Bytes block = Bytes{0x00, 0x11} + f + f + Bytes{0x22} + f + Bytes(f.begin(), f.begin() + 5);
    feed68(block);
    EXPECT_EQ(sink.places, (Places{{14, 34}, {14, 20}, {14, 5}}));
    // its rest ends the next block's first frame: the whole frame's length, the bytes after it here
    feed68(Bytes(f.begin() + 5, f.end()) + Bytes{0x33, 0x44});
    EXPECT_EQ(sink.places.back(), (std::pair<std::size_t, std::size_t>{14, 2}));
    ASSERT_EQ(sink.places.size(), 4u);

    // Modbus: the same for read answers; a bad CRC gives no row
    sink.places.clear();
    protocol.deviceAddress = 1;
    protocol.model = SensorModel::TX610B;
    protocol.protocol = DeviceProtocol::Modbus03;
    const Bytes a = modbusRead(1, 3, be32(1000000) + be32(0) + be32(0));
    Bytes bad = a;
    bad.back() ^= 0xFF;
    feedModbus(a + bad + a + Bytes{0x09});
    EXPECT_EQ(sink.places, (Places{{a.size(), 2 * a.size() + 1}, {a.size(), 1}}));
    measure.sink = nullptr;
}

} // namespace
} // namespace kinetra
