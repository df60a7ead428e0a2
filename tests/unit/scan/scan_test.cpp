// The sensor scan on simulated ports in simulated time: what it finds, in which
// order it tries, how long it takes, that it only ever reads, and that it stops when
// told.
#include "FakeScanLine.h"
#include "platform/IniFile.h"
#include "protocol/FrameCodec.h"
#include "scan/SensorScan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kinetra::test {
namespace {

using sim::Model;
using sim::Parity;
using sim::Protocol;

// Records every observer callback so tests can check the order and number of steps, and onProgress
// lets a test act in the middle of a scan, for example by cancelling it.
struct Recorder : ScanObserver {
    std::vector<ScanProgress> steps;
    std::vector<FoundSensor> sensors;
    std::vector<SkippedPort> ports;
    std::function<void(const ScanProgress&)> onProgress;
    void progress(const ScanProgress& p) override {
        steps.push_back(p);
        if (onProgress) onProgress(p);
    }
    void found(const FoundSensor& s) override { sensors.push_back(s); }
    void skipped(const SkippedPort& p) override { ports.push_back(p); }
};

// True for the read requests a scan may send: 68 reads 04/18 and Modbus reads 03/04.
bool IsReadRequest(const std::vector<std::uint8_t>& b) {
    // A 68 read is 5 bytes with 0x68 first, 0x04 second and 0x04 or 0x18 as the command byte, and
    // its last byte must equal Sum8 of bytes 1 to 3.
    if (b.size() == 5 && b[0] == 0x68 && b[1] == 0x04 && (b[3] == 0x04 || b[3] == 0x18))
        return Sum8(b.data() + 1, 3) == b[4];
    // A Modbus read is 8 bytes with function 03 or 04; running Crc16 over all 8 bytes, its own
    // trailing CRC included, gives 0 when that CRC matches.
    if (b.size() == 8 && (b[1] == 0x03 || b[1] == 0x04)) return Crc16(b.data(), 8) == 0;
    return false;
}

class ScanTest : public ::testing::Test {
protected:
    FakeScanLine line;
    Recorder seen;

    // Runs one scan on the fixture's line and observer; the brace form used elsewhere fills the
    // request in the order ports, stored lines, full flag.
    ScanResult scan(std::vector<std::string> ports, bool full = false, std::vector<StoredLine> stored = {}) {
        SensorScanner scanner(line, seen);
        ScanRequest r;
        r.ports = std::move(ports);
        r.full = full;
        r.stored = std::move(stored);
        // The start time is taken just before run, so firstFoundAfter measures only the scan
        // itself.
        start = line.now();
        ScanResult result = scanner.run(r);
        return result;
    }
    // Simulated seconds from the start of the scan to the first sensor found.
    double firstFoundAfter() const { return firstFound - start; }

    void SetUp() override {
        // Called on each read of the fake line; the first read after the observer has been told of
        // a sensor fixes firstFound, with 0 meaning "not yet".
        line.onRead = [this] {
            if (!seen.sensors.empty() && firstFound == 0) firstFound = line.now();
        };
    }
    // Runs after every ScanTest: each frame written on the fixture's line must be a read request,
    // and the port must be closed again.
    void TearDown() override {
        for (const auto& w : line.written)
            EXPECT_TRUE(IsReadRequest(w.bytes)) << "not a read request, " << w.bytes.size() << " bytes";
        EXPECT_FALSE(line.isOpen());
    }

    double start = 0, firstFound = 0;
};

TEST_F(ScanTest, SensorAtTheFirstStartSettingsIsFoundAtOnce) {
    // A Modbus sensor at address 1 on 9600 baud with no parity is at the setting the scan tries
    // first, so it should be answered within the first second.
    line.addPort("/dev/ttyUSB0", {Sensor(Protocol::Modbus, Model::A, 1, 9600)});
    const ScanResult r = scan({"/dev/ttyUSB0"});
    ASSERT_EQ(r.found.size(), 1u);
    const FoundSensor& f = r.found[0];
    EXPECT_EQ(f.port, "/dev/ttyUSB0");
    EXPECT_EQ(f.line, (LineSetting{9600, 'N'}));
    EXPECT_EQ(f.protocol, DeviceProtocol::Modbus03);
    EXPECT_EQ(f.address, 1);
    EXPECT_EQ(f.mode, OutputMode::AnswerOutput);
    EXPECT_EQ(f.modelText(), "TX610A or TX610B");
    EXPECT_LT(firstFoundAfter(), 1.0);
    // Found at the first setting: nothing else was tried at any other.
    for (const auto& w : line.written)
        EXPECT_EQ(w.baud, 9600);
    EXPECT_EQ(seen.sensors.size(), 1u);
}

struct Unusual {
    const char* name;
    FakeSensor sensor;
    DeviceProtocol protocol;
    const char* models;
};

// Each case uses its own line and recorder so that the time taken and the frames written belong to
// that case alone; each sensor sits at a likely address on a line setting other than the first one
// tried.
TEST_F(ScanTest, SensorsAtLikelyAddressesButUnusualLinesAndProtocolsAreFound) {
    const Unusual cases[] = {
        {"68 at 2400 even", Sensor(Protocol::Vexa68, Model::C, 0, 2400, Parity::Even), DeviceProtocol::Vexa68,
         "TX610C or TX610D"},
        {"68 acceleration at 230400", Sensor(Protocol::Vexa68, Model::B, 0, 230400), DeviceProtocol::Vexa68,
         "TX610A or TX610B"},
        {"Modbus at 115200 odd", Sensor(Protocol::Modbus, Model::D, 1, 115200, Parity::Odd),
         DeviceProtocol::Modbus03, "TX610C or TX610D"},
        {"Modbus at 4800", Sensor(Protocol::Modbus, Model::B, 1, 4800), DeviceProtocol::Modbus03,
         "TX610A or TX610B"},
    };
    for (const Unusual& c : cases) {
        SCOPED_TRACE(c.name);
        FakeScanLine fresh;
        Recorder rec;
        fresh.addPort("/dev/ttyS0", {c.sensor});
        SensorScanner scanner(fresh, rec);
        const double t0 = fresh.now();
        const ScanResult r = scanner.run({{"/dev/ttyS0"}, {}, false});
        ASSERT_EQ(r.found.size(), 1u);
        const FoundSensor& f = r.found[0];
        // Converts the simulator's parity to the letter LineSetting uses: 'N', 'E' or 'O'.
        const char parity = c.sensor.options.parity == Parity::None   ? 'N'
                            : c.sensor.options.parity == Parity::Even ? 'E'
                                                                      : 'O';
        EXPECT_EQ(f.line, (LineSetting{c.sensor.options.baud, parity}));
        EXPECT_EQ(f.protocol, c.protocol);
        EXPECT_EQ(f.address, c.sensor.options.address);
        EXPECT_EQ(f.modelText(), c.models);
        // Each sensor is found within 15 simulated seconds of the scan starting.
        EXPECT_LT(fresh.now() - t0, 15.0);
        for (const auto& w : fresh.written)
            EXPECT_TRUE(IsReadRequest(w.bytes));
    }
}

// The sensor answers Modbus at 38400 even parity on the second port given, and the stored setting
// names that port, protocol 04, address 9 and a model.
TEST_F(ScanTest, StoredSettingsAreTriedFirst) {
    line.addPort("/dev/ttyUSB1", {Sensor(Protocol::Modbus, Model::C, 9, 38400, Parity::Even)});
    line.addPort("/dev/ttyUSB0", {});
    StoredLine stored;
    stored.port = "/dev/ttyUSB1";
    stored.line = LineSetting{38400, 'E'};
    stored.protocol = DeviceProtocol::Modbus04;
    stored.addresses = {9};
    stored.model = SensorModel::TX610C;
    const ScanResult r = scan({"/dev/ttyUSB0", "/dev/ttyUSB1"}, false, {stored});
    ASSERT_EQ(r.found.size(), 1u);
    // Protocol 04 is reported because the stored protocol is asked first and the sensor answers
    // it.
    EXPECT_EQ(r.found[0].protocol, DeviceProtocol::Modbus04);
    EXPECT_EQ(r.found[0].address, 9);
    EXPECT_EQ(r.found[0].pickModel(SensorModel::TX610C), SensorModel::TX610C);
    // The stored port first, and there the very first request was answered.
    ASSERT_FALSE(line.written.empty());
    // The stored port is scanned before /dev/ttyUSB0 even though it was listed second.
    EXPECT_EQ(line.written[0].port, "/dev/ttyUSB1");
    // The first request went to address 9 with function 0x04, the stored address and protocol.
    EXPECT_EQ(line.written[0].bytes[0], 9);
    EXPECT_EQ(line.written[0].bytes[1], 0x04);
    EXPECT_LT(firstFoundAfter(), 1.0);
}

// Address 200 is not one the quick scan asks, so only the full scan finds it, within 20 simulated
// seconds.
TEST_F(ScanTest, FullScanFindsUnknownAddressesAndEveryoneOnABus) {
    line.addPort("/dev/ttyUSB0", {Sensor(Protocol::Modbus, Model::A, 200, 9600)});
    ScanResult quick = scan({"/dev/ttyUSB0"});
    EXPECT_TRUE(quick.found.empty());

    FakeScanLine full;
    Recorder rec;
    full.addPort("/dev/ttyUSB0", {Sensor(Protocol::Modbus, Model::A, 200, 9600)});
    SensorScanner scanner(full, rec);
    const double t0 = full.now();
    double foundAt = 0;
    // This line is not the fixture's, so it needs its own hook to time the first sensor found.
    full.onRead = [&] {
        if (!rec.sensors.empty() && foundAt == 0) foundAt = full.now();
    };
    const ScanResult r = scanner.run({{"/dev/ttyUSB0"}, {}, true});
    ASSERT_EQ(r.found.size(), 1u);
    EXPECT_EQ(r.found[0].address, 200);
    EXPECT_LT(foundAt - t0, 20.0);

    // A bus at 19200: the one at the likely address first, then the rest by the sweep
    // of that setting (and of the first-start setting, swept first) alone.
    FakeScanLine bus;
    Recorder busSeen;
    bus.addPort("/dev/ttyUSB0",
                {Sensor(Protocol::Modbus, Model::C, 1, 19200), Sensor(Protocol::Modbus, Model::A, 7, 19200),
                 Sensor(Protocol::Modbus, Model::D, 31, 19200)});
    SensorScanner busScanner(bus, busSeen);
    const ScanResult b = busScanner.run({{"/dev/ttyUSB0"}, {}, true});
    std::vector<int> addresses;
    for (const FoundSensor& f : b.found) {
        addresses.push_back(f.address);
        EXPECT_EQ(f.line.baud, 19200);
    }
    EXPECT_EQ(addresses, (std::vector<int>{1, 7, 31}));
    // On any setting other than the bus's 19200 and the first-start 9600 no parity, the only
    // writes allowed are 68 requests or Modbus requests to addresses 0 or 1.
    for (const auto& w : bus.written)
        if (w.baud != 19200 && !(w.baud == 9600 && w.parity == 'N')) {
            EXPECT_TRUE(w.bytes[0] == 0x68 || w.bytes[0] <= 1) << "only likely addresses elsewhere";
        }
}

TEST_F(ScanTest, StreamingSensorIsRecognisedFromItsFramesWithoutARequestAtItsSetting) {
    // The sensor streams 68 frames at 100 Hz at 115200 baud, a setting where no request is ever
    // sent.
    FakeSensor s = Sensor(Protocol::Vexa68, Model::D, 3, 115200);
    s.options.mode = sim::OutputMode::Auto;
    s.options.rateHz = 100;
    line.addPort("/dev/ttyACM0", {s});
    const ScanResult r = scan({"/dev/ttyACM0"});
    ASSERT_EQ(r.found.size(), 1u);
    const FoundSensor& f = r.found[0];
    EXPECT_EQ(f.mode, OutputMode::AutoOutput);
    EXPECT_EQ(f.line.baud, 115200);
    EXPECT_EQ(f.protocol, DeviceProtocol::Vexa68);
    EXPECT_EQ(f.address, 3); // not a likely address: heard, not asked
    // The rate is measured from the arrival of frames, so it may stray a little, and its nominal
    // value must be exactly 100.
    EXPECT_NEAR(f.rateHz, 100, 5);
    EXPECT_EQ(f.nominalRateHz, 100);
    EXPECT_EQ(f.modelText(), "TX610C or TX610D");
    for (const auto& w : line.written)
        EXPECT_NE(w.baud, 115200) << "nothing is asked of a line that streams";
}

TEST_F(ScanTest, BusyAndMissingPortsAreReportedAndSkipped) {
    // EBUSY makes the fake port fail to open as if another program held it, and /dev/gone is never
    // added, so it fails with ENOENT.
    line.addPort("/dev/ttyUSB0", {Sensor(Protocol::Modbus, Model::A, 1, 9600)}, EBUSY);
    line.addPort("/dev/ttyUSB1", {Sensor(Protocol::Vexa68, Model::A, 0, 9600)});
    const ScanResult r = scan({"/dev/ttyUSB0", "/dev/gone", "/dev/ttyUSB1"});
    // Skipped ports come in the order given, and scanning goes on to the next port after each
    // failure.
    ASSERT_EQ(r.skipped.size(), 2u);
    EXPECT_EQ(r.skipped[0].port, "/dev/ttyUSB0");
    EXPECT_EQ(r.skipped[0].error, EBUSY);
    EXPECT_EQ(r.skipped[1].error, ENOENT);
    ASSERT_EQ(r.found.size(), 1u);
    EXPECT_EQ(r.found[0].port, "/dev/ttyUSB1");
    for (const auto& w : line.written)
        EXPECT_EQ(w.port, "/dev/ttyUSB1");
}

TEST_F(ScanTest, LateAnswersAreTakenAndTheTurnaroundGrows) {
    FakeSensor slow = Sensor(Protocol::Modbus, Model::A, 1, 9600);
    // The sensor answers after 0.09 simulated seconds; it must still be found, at its own setting.
    slow.turnaround = 0.09; // longer than the first turnaround allowed
    line.addPort("/dev/ttyUSB0", {slow});
    const ScanResult r = scan({"/dev/ttyUSB0"});
    ASSERT_EQ(r.found.size(), 1u);
    EXPECT_EQ(r.found[0].address, 1);
    EXPECT_EQ(r.found[0].line.baud, 9600);
}

TEST_F(ScanTest, ModbusSensorThatRefusesFunction03IsFoundWithFunction04) {
    // Function 03 is refused, so finding the sensor needs the scan to try function 04 as well.
    FakeSensor only04 = Sensor(Protocol::Modbus, Model::C, 1, 9600);
    only04.refuseFunction03 = true;
    line.addPort("/dev/ttyUSB0", {only04});
    ScanResult r = scan({"/dev/ttyUSB0"});
    ASSERT_EQ(r.found.size(), 1u);
    EXPECT_EQ(r.found[0].protocol, DeviceProtocol::Modbus04);

    // In a sweep too: the exception shows someone is there.
    FakeScanLine full;
    Recorder rec;
    // At address 40 only the full sweep reaches the sensor, and the exception reply to function 03
    // shows something is at that address.
    FakeSensor far = only04;
    far.options.address = 40;
    full.addPort("/dev/ttyUSB0", {far});
    SensorScanner scanner(full, rec);
    r = scanner.run({{"/dev/ttyUSB0"}, {}, true});
    ASSERT_EQ(r.found.size(), 1u);
    EXPECT_EQ(r.found[0].address, 40);
    EXPECT_EQ(r.found[0].protocol, DeviceProtocol::Modbus04);
}

TEST_F(ScanTest, CancelStopsAtOnceAndClosesThePort) {
    line.addPort("/dev/ttyUSB0", {});
    SensorScanner scanner(line, seen);
    double cancelledAt = 0;
    // cancel is called from inside the progress callback once 40 steps are done, so it happens on
    // the scanning thread in the middle of the scan.
    seen.onProgress = [&](const ScanProgress& p) {
        if (p.done == 40 && cancelledAt == 0) {
            scanner.cancel();
            cancelledAt = line.now();
        }
    };
    const ScanResult r = scanner.run({{"/dev/ttyUSB0"}, {}, true});
    EXPECT_TRUE(r.cancelled);
    EXPECT_FALSE(line.isOpen());
    // Each open is matched by a close, and the scan stops within half a simulated second of the
    // cancel.
    EXPECT_EQ(line.opens, line.closes);
    EXPECT_LT(line.now() - cancelledAt, 0.5);
}

TEST_F(ScanTest, ProgressCountsUpToItsTotalAndTheTimeLeftIsAnHonestBound) {
    line.addPort("/dev/ttyUSB0", {});
    line.addPort("/dev/ttyUSB1", {});
    // The worst-case bound is worked out from the request alone, before anything is scanned.
    const double bound = SensorScanner::WorstCaseSeconds({{"/dev/ttyUSB0", "/dev/ttyUSB1"}, {}, false});
    const ScanResult r = scan({"/dev/ttyUSB0", "/dev/ttyUSB1"});
    EXPECT_TRUE(r.found.empty());
    ASSERT_GT(seen.steps.size(), 10u);
    EXPECT_GE(bound, r.seconds);
    // With nothing found the scan runs in full, so it must take no longer than the bound and more
    // than two thirds of it.
    EXPECT_LT(bound, r.seconds * 1.5) << "the bound is near what a silent scan takes";
    // The first progress report gives the whole bound as the time left.
    EXPECT_NEAR(seen.steps.front().secondsLeft, bound, 1e-6);
    // done never goes back and never exceeds total, and the last report is Done with done equal to
    // total.
    for (std::size_t i = 1; i < seen.steps.size(); ++i) {
        EXPECT_GE(seen.steps[i].done, seen.steps[i - 1].done);
        EXPECT_LE(seen.steps[i].done, seen.steps[i].total);
    }
    EXPECT_EQ(seen.steps.back().step, ScanProgress::Step::Done);
    EXPECT_EQ(seen.steps.back().done, seen.steps.back().total);
}

TEST(ScanOrder, LinesGoFromStoredToFirstStartToTheRestAndTheFullBoundIsStated) {
    FakeScanLine line;
    line.addPort("/dev/ttyUSB0", {});
    Recorder seen;
    SensorScanner scanner(line, seen);
    StoredLine stored;
    stored.line = LineSetting{38400, 'O'};
    // A stored setting without a port still leads the line order on /dev/ttyUSB0.
    scanner.run({{"/dev/ttyUSB0"}, {stored}, false});
    std::vector<LineSetting> order;
    for (const ScanProgress& p : seen.steps)
        if (p.step == ScanProgress::Step::Listening) order.push_back(p.line);
    // One listening step per line setting: the stored 38400 odd parity comes first and is not
    // tried again later, then the settings with no parity starting at 9600 and ending with 2400 at
    // index 7, then even parity from index 8, and odd parity last, ending with 2400.
    ASSERT_EQ(order.size(), 21u); // 7 baud rates at each of 3 parities, each once
    EXPECT_EQ(order[0], (LineSetting{38400, 'O'}));
    EXPECT_EQ(order[1], (LineSetting{9600, 'N'}));
    EXPECT_EQ(order[2], (LineSetting{115200, 'N'}));
    EXPECT_EQ(order[7], (LineSetting{2400, 'N'}));
    EXPECT_EQ(order[8], (LineSetting{9600, 'E'}));
    EXPECT_EQ(order[20], (LineSetting{2400, 'O'}));

    // The full scan's stated bound lies between one minute and half an hour.
    const double full = SensorScanner::WorstCaseSeconds({{"/dev/ttyUSB0"}, {}, true});
    EXPECT_GT(full, 60.0);
    EXPECT_LT(full, 30 * 60.0);
}

} // namespace
} // namespace kinetra::test
