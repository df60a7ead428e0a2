// The sensor scan on this system's serial layer against kinetra-sim on a
// pseudo-terminal: the simulator answers only at its own baud rate and sends garbage
// to a host at another, so a sensor is found at its settings and nowhere else. The
// simulator's log shows the scan sent nothing but read requests.
#include "protocol/FrameCodec.h"
#include "scan/SensorScan.h"
#include "serial/SerialPort.h"
#include "unit/acquisition/SimHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace kinetra::test {
namespace {

struct Collect : ScanObserver {
    std::atomic<int> steps{0};
    void progress(const ScanProgress&) override { ++steps; }
};

// The request frames the simulator received ("RX" lines of its log).
std::vector<std::vector<std::uint8_t>> Received(const std::string& log) {
    std::vector<std::vector<std::uint8_t>> out;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string time, tag, hex;
        fields >> time >> tag;
        if (tag != "RX") continue;
        std::vector<std::uint8_t> bytes;
        while (fields >> hex)
            bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex, nullptr, 16)));
        out.push_back(bytes);
    }
    return out;
}

bool IsRead(const std::vector<std::uint8_t>& b) {
    if (b.size() == 5 && b[0] == 0x68) return b[3] == 0x04 || b[3] == 0x18;
    return b.size() == 8 && (b[1] == 0x03 || b[1] == 0x04);
}

class SimScanTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string log(const char* name) const { return dir.path() + "/" + name + ".log"; }
};

TEST_F(SimScanTest, FindsSensorsAtUnusualSettingsAndOnlyReads) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        LineSetting line;
        DeviceProtocol protocol;
        int address;
        OutputMode mode;
        const char* models;
    };
    const Case cases[] = {
        {"68 at 19200",
         {"--model", "C", "--baud", "19200"},
         {19200, 'N'},
         DeviceProtocol::Vexa68,
         0,
         OutputMode::AnswerOutput,
         "TX610C or TX610D"},
        {"Modbus at 2400",
         {"--protocol", "modbus", "--baud", "2400"},
         {2400, 'N'},
         DeviceProtocol::Modbus03,
         1,
         OutputMode::AnswerOutput,
         "TX610A or TX610B"},
        // the line hands every request back before the answer
        {"Modbus behind an adapter that echoes",
         {"--protocol", "modbus", "--model", "C", "--echo"},
         {9600, 'N'},
         DeviceProtocol::Modbus03,
         1,
         OutputMode::AnswerOutput,
         "TX610C or TX610D"},
        // a read of the velocity models' registers is refused with exception 2
        {"Modbus that refuses registers it lacks",
         {"--protocol", "modbus", "--exception", "2"},
         {9600, 'N'},
         DeviceProtocol::Modbus03,
         1,
         OutputMode::AnswerOutput,
         "TX610A or TX610B"},
        {"streaming Modbus at 115200",
         {"--protocol", "modbus", "--model", "D", "--address", "12", "--mode", "auto", "--rate", "50",
          "--baud", "115200"},
         {115200, 'N'},
         DeviceProtocol::Modbus03,
         12,
         OutputMode::AutoOutput,
         "TX610C or TX610D"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--log", log(c.name)});
        SimProcess sim(args);
        ASSERT_FALSE(sim.path().empty()) << "kinetra-sim did not start";
        PosixScanLine line;
        Collect seen;
        SensorScanner scanner(line, seen);
        const ScanResult r = scanner.run({{sim.path()}, {}, false});
        ASSERT_EQ(r.found.size(), 1u);
        const FoundSensor& f = r.found[0];
        EXPECT_EQ(f.line, c.line);
        EXPECT_EQ(f.protocol, c.protocol);
        EXPECT_EQ(f.address, c.address);
        EXPECT_EQ(f.mode, c.mode);
        EXPECT_EQ(f.modelText(), c.models);
        if (c.mode == OutputMode::AutoOutput) {
            EXPECT_EQ(f.nominalRateHz, 50) << f.rateHz;
        }
        EXPECT_LT(r.seconds, 15.0);
        for (const auto& req : Received(log(c.name)))
            EXPECT_TRUE(IsRead(req)) << "the simulator heard something other than a read";
    }
}

TEST_F(SimScanTest, APortHeldByAnotherProgramIsReportedBusy) {
    SimProcess sim({});
    ASSERT_FALSE(sim.path().empty());
    const int held = OpenSerialDevice(sim.path());
    ASSERT_GE(held, 0);
    PosixScanLine line;
    Collect seen;
    SensorScanner scanner(line, seen);
    const ScanResult r = scanner.run({{sim.path()}, {}, false});
    CloseSerialDevice(held);
    ASSERT_EQ(r.skipped.size(), 1u);
    EXPECT_EQ(r.skipped[0].error, EBUSY);
    EXPECT_TRUE(r.found.empty());
}

TEST_F(SimScanTest, CancelClosesThePortWithinHalfASecond) {
    SimProcess sim({"--silent-after", "0"}); // never answers: the full scan goes on
    ASSERT_FALSE(sim.path().empty());
    PosixScanLine line;
    Collect seen;
    SensorScanner scanner(line, seen);
    ScanResult r;
    std::thread t([&] { r = scanner.run({{sim.path()}, {}, true}); });
    while (seen.steps < 30)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto cancelled = std::chrono::steady_clock::now();
    scanner.cancel();
    t.join();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - cancelled).count();
    EXPECT_TRUE(r.cancelled);
    EXPECT_LT(took, 0.5);
    // The port is free again: this program can take it for itself.
    const int fd = OpenSerialDevice(sim.path());
    EXPECT_GE(fd, 0);
    CloseSerialDevice(fd);
}

} // namespace
} // namespace kinetra::test
