// Frames heard on a line of unknown settings: found wherever they start, whatever
// comes before, and never made up from garbage or from an echo of our own request.
#include "platform/IniFile.h"
#include "protocol/FrameCodec.h"
#include "scan/ScanFrames.h"
#include "scan/SensorScan.h"
#include "scan/StoredLineIni.h"
#include "simulator/DeviceCodec.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace kinetra {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a 68 frame with command byte 0x04 whose data is dataBytes copies of 0x12, using the
// simulator's codec so the finder is checked against frames made independently of it.
Bytes Frame68(std::uint8_t address, std::size_t dataBytes) {
    return sim::frame68(address, 0x04, Bytes(dataBytes, 0x12));
}

// Feeds the whole buffer at once with the same arrival time of 1.0, so these tests never depend on
// timing.
std::vector<HeardFrame> FeedAll(ScanFrameFinder& f, const Bytes& b) {
    return f.feed(b.data(), b.size(), 1.0);
}

TEST(ScanFrames, EachKindIsFoundAfterGarbageAndAcrossReads) {
    struct Case {
        const char* name;
        Bytes frame;
        HeardFrame::Kind kind;
        std::uint8_t address;
        DeviceProtocol protocol;
    };
    // Each case gives the frame bytes and the kind, address and protocol the finder must report,
    // covering both 68 layouts, both Modbus read functions and a Modbus exception.
    const Case cases[] = {
        {"68 BCD", Frame68(0, 9), HeardFrame::Kind::Data68, 0, DeviceProtocol::Vexa68},
        {"68 block", Frame68(200, 44), HeardFrame::Kind::Data68, 200, DeviceProtocol::Vexa68},
        {"Modbus 03", sim::modbusReadAnswer(1, 0x03, Bytes(9, 0x5F)), HeardFrame::Kind::ModbusRead, 1,
         DeviceProtocol::Modbus03},
        {"Modbus 04", sim::modbusReadAnswer(247, 0x04, Bytes(48, 0x68)), HeardFrame::Kind::ModbusRead, 247,
         DeviceProtocol::Modbus04},
        {"exception", sim::modbusException(9, 0x03, 0x01), HeardFrame::Kind::ModbusException, 9,
         DeviceProtocol::Modbus03},
    };
    // A fixed seed makes the garbage, and so any failure, the same on every run.
    std::mt19937 rng(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // cut takes 1, 4, 7 and so on below the frame size, so the first read always ends inside
        // the frame and the second read holds at least its last byte.
        for (std::size_t cut = 1; cut < c.frame.size(); cut += 3) {
            ScanFrameFinder finder;
            // 37 random bytes come before the frame; the finder must resynchronise past them
            // without reporting a frame made from them.
            Bytes garbage(37);
            for (auto& b : garbage)
                b = static_cast<std::uint8_t>(rng());
            Bytes first = garbage;
            first.insert(first.end(), c.frame.begin(), c.frame.begin() + static_cast<std::ptrdiff_t>(cut));
            std::vector<HeardFrame> got = FeedAll(finder, first);
            const Bytes rest(c.frame.begin() + static_cast<std::ptrdiff_t>(cut), c.frame.end());
            for (const HeardFrame& h : FeedAll(finder, rest))
                got.push_back(h);
            // Exactly one frame: none from the garbage and the frame not reported twice across the
            // two reads.
            ASSERT_EQ(got.size(), 1u) << "cut at " << cut;
            EXPECT_EQ(got[0].kind, c.kind);
            EXPECT_EQ(got[0].address, c.address);
            EXPECT_EQ(got[0].protocol(), c.protocol);
        }
    }
}

TEST(ScanFrames, RequestEchoesAndGarbageYieldNothing) {
    ScanFrameFinder finder;
    // One finder hears every read request the scan can build, for each protocol, two models and
    // four addresses, as an adapter that echoes would hand them back; none may be taken for an
    // answer.
    for (DeviceProtocol p : {DeviceProtocol::Vexa68, DeviceProtocol::Modbus03, DeviceProtocol::Modbus04})
        for (SensorModel m : {SensorModel::TX610A, SensorModel::TX610C})
            for (int a : {0, 1, 17, 247}) {
                auto req = BuildRequest(p, CommandKind::Read, static_cast<std::uint8_t>(a), 0, m);
                ASSERT_TRUE(req);
                EXPECT_TRUE(finder.feed(req->data(), req->size, 0).empty());
            }
    std::mt19937 rng(11);
    Bytes noise(20000);
    for (auto& b : noise)
        b = static_cast<std::uint8_t>(rng());
    EXPECT_TRUE(FeedAll(finder, noise).empty());
    // After 20000 bytes of noise the bytes kept while waiting for a frame to complete stay at or
    // below kMaxHeld.
    EXPECT_LE(finder.held(), ScanFrameFinder::kMaxHeld);
}

TEST(ScanFrames, AStartThatNeverCompletesDoesNotHideTheFrameBehindIt) {
    ScanFrameFinder finder;
    // 01 03 F0 promises 240 data bytes; a real answer follows long before that.
    Bytes b{0x01, 0x03, 0xF0, 0x00};
    const Bytes answer = sim::modbusReadAnswer(1, 0x03, Bytes(9, 0x90));
    b.insert(b.end(), answer.begin(), answer.end());
    const auto got = FeedAll(finder, b);
    ASSERT_EQ(got.size(), 1u);
    // size counts the data bytes of the answer, here the 9 given to modbusReadAnswer, showing the
    // finder dropped the false start rather than waiting for its 240 bytes.
    EXPECT_EQ(got[0].size, 9);
}

TEST(ScanFrames, TheLayoutTellsTheModelsAndTheRateItsOutputFrequency) {
    // Only kind and size are set, so the models come from the frame layout alone and not from the
    // address or protocol.
    auto models = [](HeardFrame::Kind k, std::uint8_t size) {
        HeardFrame f;
        f.kind = k;
        f.size = size;
        FoundSensor s;
        s.models = ModelsOfFrame(f);
        return s.modelText();
    };
    EXPECT_EQ(models(HeardFrame::Kind::Data68, 13), "TX610A or TX610B");
    EXPECT_EQ(models(HeardFrame::Kind::Data68, 16), "TX610A or TX610B");
    EXPECT_EQ(models(HeardFrame::Kind::Data68, 45), "TX610C or TX610D");
    EXPECT_EQ(models(HeardFrame::Kind::Data68, 48), "TX610C or TX610D");
    EXPECT_EQ(models(HeardFrame::Kind::ModbusRead, 9), "TX610A or TX610B");
    EXPECT_EQ(models(HeardFrame::Kind::ModbusRead, 44), "TX610C or TX610D");
    EXPECT_EQ(models(HeardFrame::Kind::ModbusRead, 48), "TX610C or TX610D");
    // A Modbus read of 12 data bytes fits no single layout, so all four models are listed.
    EXPECT_EQ(models(HeardFrame::Kind::ModbusRead, 12), "TX610A, TX610B, TX610C or TX610D");

    // NominalOutputRate snaps a measured frame rate to the nearest nominal output frequency, for
    // example 99.2 Hz to 100 and 310 Hz to 300.
    EXPECT_EQ(NominalOutputRate(99.2), 100);
    EXPECT_EQ(NominalOutputRate(4.6), 5);
    EXPECT_EQ(NominalOutputRate(310), 300);
    EXPECT_EQ(NominalOutputRate(19.6), 0); // a line too slow for the rate set: no output frequency is near
}

TEST(ScanStored, TheWindowsConfigurationIsReadWithoutWritingIt) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / "scan_stored";
    std::filesystem::create_directories(dir);
    const auto path = (dir / "Config.ini").string();
    std::filesystem::remove(path);
    CIniFile ini(path);
    // A missing file gives an empty result, and reading it must not create the file.
    EXPECT_FALSE(StoredLineFromIni(ini));
    EXPECT_FALSE(std::filesystem::exists(path));

    // The stored values are indexes, and the test expects BAUD=5 to read as 115200, PARITY=1 as
    // even parity and PROTOCOL=0 as the 68 protocol.
    std::ofstream(path)
        << "[Config]\nMODEL=TX610D\nPROTOCOL=0\nADDR=12\nCOM=/dev/ttyUSB3\nBAUD=5\nPARITY=1\n";
    const auto s = StoredLineFromIni(ini);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->port, "/dev/ttyUSB3");
    ASSERT_TRUE(s->line);
    EXPECT_EQ(*s->line, (LineSetting{115200, 'E'}));
    EXPECT_EQ(s->protocol, DeviceProtocol::Vexa68);
    EXPECT_EQ(s->addresses, (std::vector<std::uint8_t>{12}));
    EXPECT_EQ(s->model, SensorModel::TX610D);

    // An unknown baud index and an empty address still give a result, but one with no line setting
    // and no addresses, so only the fields that read correctly are used.
    std::ofstream(path) << "[Config]\nBAUD=9\nADDR=\n";
    const auto bad = StoredLineFromIni(ini);
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->line);
    EXPECT_TRUE(bad->addresses.empty());
}

} // namespace
} // namespace kinetra
