// kinetra-sim as a process: started with options, reached through the terminal it
// prints, talked to in raw bytes as the program does. Every wait has a deadline.
#include "common/SimProcess.h"
#include "protocol/FrameCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

using kinetra::CommandKind;
using kinetra::DeviceProtocol;
using kinetra::SensorModel;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The simulator and the host's side of its terminal, opened at the simulator's own
// baud rate.
class SimProcess : public kinetra::test::SimProcess {
public:
    using kinetra::test::SimProcess::SimProcess;

    // Opens the host side at the simulator's path and at the baud it was started with, so both
    // ends agree unless a test reopens at another rate.
    bool openPort() { return m_line.open(path(), baud()); }
    void closePort() { m_line.close(); }
    kinetra::test::HostLine& line() { return m_line; }

    // The fatal assertion returns only from this helper, not from the calling test.
    void send(const Bytes& b) { ASSERT_TRUE(m_line.send(b)); }
    // Waits until want bytes have arrived or the deadline passes, and returns what came; an empty
    // result means silence.
    Bytes receive(std::size_t want, std::chrono::milliseconds within = 2000ms) {
        return m_line.receive(want, within);
    }
    // Sends the request, then receives up to want bytes within the deadline.
    Bytes ask(const Bytes& request, std::size_t want, std::chrono::milliseconds within = 2000ms) {
        return m_line.ask(request, want, within);
    }
    bool hungUp() const { return m_line.hungUp(); }

private:
    kinetra::test::HostLine m_line;
};

// Builds a request for either protocol; a kind the codec cannot build gives an empty vector.
Bytes request(DeviceProtocol p, CommandKind kind, std::uint8_t address, std::uint8_t value = 0,
              SensorModel model = SensorModel::TX610A) {
    const auto f = kinetra::BuildRequest(p, kind, address, value, model);
    return f ? Bytes(f->bytes.begin(), f->bytes.begin() + f->size) : Bytes{};
}

// A 68 frame starts with 0x68, and its length byte counts every byte after the start. The last
// byte is the 8-bit sum from the length byte to just before it, so 68 05 01 0F 00 15 sums
// 05+01+0F+00 to 15.
bool valid68(const Bytes& f) {
    return f.size() >= 5 && f[0] == 0x68 && f.size() == f[1] + 1u &&
           kinetra::Sum8(f.data() + 1, f.size() - 2) == f.back();
}
// The Modbus CRC run over a frame that includes its own appended CRC gives zero, so one call
// checks it.
bool validModbus(const Bytes& f) {
    return f.size() >= 5 && kinetra::Crc16(f.data(), f.size()) == 0;
}

// --- every model in both protocols, answer mode

struct ModelCase {
    DeviceProtocol protocol;
    SensorModel model;
    // Expected size of the read answer for that protocol and model.
    std::size_t answerSize;
};

class SimProcessModels : public ::testing::TestWithParam<ModelCase> {};

TEST_P(SimProcessModels, AnswersTheHostsReadWithTheModelsFrame) {
    const ModelCase& c = GetParam();
    const bool modbus = c.protocol != DeviceProtocol::Vexa68;
    // The option letter is 'A' plus the enum's integer value. This matches the models only while
    // TX610A to TX610D count up from zero.
    const char letter[] = {static_cast<char>('A' + static_cast<int>(c.model)), 0};
    SimProcess sim({"--protocol", modbus ? "modbus" : "68", "--model", letter, "--baud", "115200"});
    ASSERT_TRUE(sim.openPort()) << sim.path();
    // These are the defaults from the options tests: address 0 for 68, 1 for Modbus.
    const std::uint8_t address = modbus ? 1 : 0;
    const Bytes answer = sim.ask(request(c.protocol, CommandKind::Read, address, 0, c.model), c.answerSize);
    ASSERT_EQ(answer.size(), c.answerSize);
    EXPECT_TRUE(modbus ? validModbus(answer) : valid68(answer));
    // The payload follows address, function and byte count in Modbus, and start, length, address
    // and command in 68.
    const std::uint8_t* data = answer.data() + (modbus ? 3 : 4);
    // The payload layout is chosen from the byte count in Modbus and from the length byte in 68.
    const auto form =
        modbus ? kinetra::FormModbus(c.model, c.protocol, answer[2]) : *kinetra::Form68(answer[1]);
    kinetra::MeasurementRecord rec;
    kinetra::FrequencySource source{};
    kinetra::DecodePayload(form, data, kinetra::AccelUnit::G, rec, source);
    // The default bench: within 2 g on X, 1 g of gravity on Z; 12.5/25/50 Hz reported.
    EXPECT_LT(std::abs(rec.xAcc), 0.51);
    EXPECT_NEAR(rec.zAcc, 1.0, 0.61);
    if (c.model == SensorModel::TX610C || c.model == SensorModel::TX610D) {
        EXPECT_NEAR(rec.xFre, 12.5, 0.05);
        EXPECT_NEAR(rec.zFre, 50.0, 0.05);
    }
    // Another address is not answered.
    EXPECT_TRUE(sim.ask(request(c.protocol, CommandKind::Read, 9, 0, c.model), 1, 300ms).empty());
}

// A Modbus size is 3 header bytes plus the byte count plus 2 CRC bytes, so a count of 9 gives 14
// and a count of 12 gives 17.
INSTANTIATE_TEST_SUITE_P(BothProtocols, SimProcessModels,
                         ::testing::Values(ModelCase{DeviceProtocol::Vexa68, SensorModel::TX610A, 14},
                                           ModelCase{DeviceProtocol::Vexa68, SensorModel::TX610B, 14},
                                           ModelCase{DeviceProtocol::Vexa68, SensorModel::TX610C, 49},
                                           ModelCase{DeviceProtocol::Vexa68, SensorModel::TX610D, 49},
                                           ModelCase{DeviceProtocol::Modbus03, SensorModel::TX610A, 14},
                                           ModelCase{DeviceProtocol::Modbus04, SensorModel::TX610B, 17},
                                           ModelCase{DeviceProtocol::Modbus03, SensorModel::TX610C, 49},
                                           ModelCase{DeviceProtocol::Modbus04, SensorModel::TX610D, 49}));

// --- settings over the line

TEST(SimProcess, Settings68TakeEffectAfterTheShortAnswer) {
    SimProcess sim({"--address", "1", "--baud", "115200"});
    ASSERT_TRUE(sim.openPort());
    const DeviceProtocol p = DeviceProtocol::Vexa68;
    // This is the short answer from address 1 with status 0; its sum is 05+01+0F+00 = 0x15.
    EXPECT_EQ(sim.ask(request(p, CommandKind::SetAddress, 1, 5), 6),
              (Bytes{0x68, 0x05, 0x01, 0x0F, 0x00, 0x15}));
    // The old address is silent once the change has taken effect.
    EXPECT_TRUE(sim.ask(request(p, CommandKind::Read, 1), 1, 300ms).empty());
    EXPECT_EQ(sim.ask(request(p, CommandKind::Read, 5), 14).size(), 14u);
    // The fixed frame for address 0, then a read at 0.
    EXPECT_EQ(sim.ask(request(p, CommandKind::SetAddress, 5, 0), 6).size(), 6u);
    EXPECT_EQ(sim.ask(request(p, CommandKind::Read, 0), 14).size(), 14u);
    // Save at address 0 has the sum 05+00+53+00 = 0x58.
    EXPECT_EQ(sim.ask(request(p, CommandKind::SaveSettings, 0), 6),
              (Bytes{0x68, 0x05, 0x00, 0x53, 0x00, 0x58}));
}

TEST(SimProcess, ModbusAddressWrittenTwiceAsTheHostDoes) {
    SimProcess sim({"--protocol", "modbus", "--baud", "115200"});
    ASSERT_TRUE(sim.openPort());
    const DeviceProtocol p = DeviceProtocol::Modbus03;
    const Bytes w = request(p, CommandKind::SetAddress, 1, 5);
    // Both the write and its repeat are echoed, and the repeat still goes to the old address.
    EXPECT_EQ(sim.ask(w, 8), w);
    EXPECT_EQ(sim.ask(w, 8), w);
    EXPECT_EQ(sim.ask(request(p, CommandKind::Read, 5), 14).size(), 14u);
    // Another function code gets an exception.
    const Bytes ex = sim.ask(Bytes{0x05, 0x10, 0x00, 0x11, 0x00, 0x01, 0x00, 0x00}, 5, 300ms);
    EXPECT_TRUE(ex.empty()); // bad CRC: ignored
    const std::uint8_t body[] = {0x05, 0x01, 0x00, 0x00, 0x00, 0x01};
    const std::uint16_t crc = kinetra::Crc16(body, 6);
    // The CRC goes low byte first, as Modbus sends it. Function 0x01 is not served, so the answer
    // is a 5-byte exception with 0x01 | 0x80 = 0x81 and code 1.
    const Bytes e = sim.ask(Bytes{0x05, 0x01, 0x00, 0x00, 0x00, 0x01, static_cast<std::uint8_t>(crc),
                                  static_cast<std::uint8_t>(crc >> 8)},
                            5);
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[1], 0x81);
    EXPECT_EQ(e[2], 0x01);
    EXPECT_TRUE(validModbus(e));
}

TEST(SimProcess, BaudRatePacesTheAnswer) {
    // 49 bytes at 2400 baud take 49 x 10 / 2400 = 204 ms on the line.
    SimProcess sim({"--model", "D", "--baud", "2400"});
    ASSERT_TRUE(sim.openPort());
    const auto start = Clock::now();
    const Bytes a =
        sim.ask(request(DeviceProtocol::Vexa68, CommandKind::Read, 0, 0, SensorModel::TX610D), 49);
    const auto took = Clock::now() - start;
    EXPECT_EQ(a.size(), 49u);
    // The lower bound shows the answer is paced at the line rate rather than written at once.
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 1500ms);
}

// A sensor hears only a host whose line is at its own baud rate: a pseudo-terminal
// carries the rate the host set, and the simulator reads it back.
TEST(SimProcess, AnswersOnlyAHostAtItsBaudRate) {
    const kinetra::test::TempDir dir;
    // The log file lets the test read back what the simulator did with each arrival.
    SimProcess sim({"--baud", "115200"}, {}, dir.file("log"));
    const Bytes read = request(DeviceProtocol::Vexa68, CommandKind::Read, 0);
    for (const int wrong : {9600, 230400}) {
        // Reopening at a wrong rate makes the pseudo-terminal carry that rate, so the simulator
        // treats what arrives as unheard.
        ASSERT_TRUE(sim.line().open(sim.path(), wrong)) << wrong;
        EXPECT_TRUE(sim.ask(read, 1, 300ms).empty()) << wrong;
    }
    // Changing the rate on the open line, without reopening, is enough for the next read to be
    // answered.
    ASSERT_TRUE(sim.line().setBaud(115200));
    EXPECT_EQ(sim.ask(read, 14).size(), 14u);
    // What came at the wrong rates is no request.
    const auto log = sim.events();
    // There is one DROP per wrong rate, then the request and its answer, four entries in all. The
    // first DROP must hold the read's exact bytes.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].tag, "DROP");
    EXPECT_EQ(log[0].bytes, read);
    EXPECT_EQ(log[1].tag, "DROP");
    EXPECT_EQ(log[2].tag, "RX");
    EXPECT_EQ(log[3].tag, "TX");
}

TEST(SimProcess, AnyBaudHearsEveryRate) {
    // --any-baud turns off the rate match, so a sensor set to 115200 answers a host at 9600.
    SimProcess sim({"--baud", "115200", "--any-baud"});
    ASSERT_TRUE(sim.line().open(sim.path(), 9600));
    EXPECT_EQ(sim.ask(request(DeviceProtocol::Vexa68, CommandKind::Read, 0), 14).size(), 14u);
}

// A baud setting is answered at the old rate (in Modbus its repeat too); from then on
// the sensor hears only the new one.
TEST(SimProcess, BaudSettingMovesTheSensorAfterItsAnswer) {
    for (const DeviceProtocol p : {DeviceProtocol::Vexa68, DeviceProtocol::Modbus03}) {
        const bool modbus = p != DeviceProtocol::Vexa68;
        SCOPED_TRACE(modbus ? "modbus" : "68");
        SimProcess sim({"--protocol", modbus ? "modbus" : "68", "--baud", "115200"});
        ASSERT_TRUE(sim.openPort());
        const std::uint8_t address = modbus ? 1 : 0;
        const Bytes setBaud = request(p, CommandKind::SetBaud, address, 6); // to 230400
        // A 68 setting gets a 6-byte short answer, and a Modbus write gets an 8-byte echo.
        EXPECT_EQ(sim.ask(setBaud, modbus ? 8 : 6).size(), modbus ? 8u : 6u);
        // The host's confirming repeat of a Modbus write still comes at the old rate.
        if (modbus) {
            EXPECT_EQ(sim.ask(setBaud, 8), setBaud);
        }
        const Bytes read = request(p, CommandKind::Read, address);
        // The host is still at 115200 while the sensor now listens at 230400, so the read goes
        // unanswered.
        EXPECT_TRUE(sim.ask(read, 1, 300ms).empty());
        ASSERT_TRUE(sim.line().setBaud(230400));
        EXPECT_EQ(sim.ask(read, 14).size(), 14u);
    }
}

// --- output modes

int countFrames68(const Bytes& stream, std::size_t size, int* bad = nullptr) {
    // Counts 68 frames of a given size in a byte stream. A match is 0x68 followed by the length
    // byte size - 1 (0x0D for 14). A match is consumed whole, valid or not, and bad ones are
    // counted in bad when given; anything else advances one byte.
    int frames = 0;
    for (std::size_t i = 0; i + size <= stream.size();) {
        if (stream[i] == 0x68 && stream[i + 1] == size - 1) {
            const Bytes f(stream.begin() + i, stream.begin() + i + size);
            if (valid68(f))
                ++frames;
            else if (bad)
                ++*bad;
            i += size;
        } else {
            ++i;
        }
    }
    return frames;
}

TEST(SimProcess, AutoOutputStreamsAtItsRate) {
    SimProcess sim({"--mode", "auto", "--rate", "100", "--baud", "115200"});
    ASSERT_TRUE(sim.openPort());
    // Read 60 frames of 14 bytes: at 100 Hz that takes 0.6 s.
    const auto start = Clock::now();
    // 60 frames at 100 Hz take 0.6 s. The bounds below allow a slow start but catch a burst sent
    // faster than the rate.
    const Bytes stream = sim.receive(60 * 14, 3000ms);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(countFrames68(stream, 14), 60);
    EXPECT_GT(seconds, 0.45);
    EXPECT_LT(seconds, 2.5); // generous: a loaded machine may skip slots, never burst
}

// Frames sent unasked reach a host at another baud rate as garbage in which no frame
// can be found; once the host moves to the sensor's rate, frames come through.
TEST(SimProcess, AutoOutputReachesAHostAtAnotherRateAsGarbage) {
    const kinetra::test::TempDir dir;
    SimProcess sim({"--mode", "auto", "--rate", "100", "--baud", "115200"}, {}, dir.file("log"));
    ASSERT_TRUE(sim.line().open(sim.path(), 9600));
    // Bytes at the wrong rate arrive garbled, and the test expects no 0x68 among them, so no frame
    // could be found.
    const Bytes garbage = sim.receive(20 * 14, 3000ms);
    ASSERT_EQ(garbage.size(), 20u * 14u);
    EXPECT_EQ(std::count(garbage.begin(), garbage.end(), 0x68), 0);
    // The log marks such frames as GARBLE rather than TX.
    EXPECT_TRUE(sim.events("TX").empty());
    EXPECT_GE(sim.events("GARBLE").size(), 20u);

    ASSERT_TRUE(sim.line().setBaud(115200));
    // Drains bytes sent before the switch.
    sim.receive(14 * 20, 100ms); // what was already on its way
    // At least 19 of 20 frames are required, because the first read may begin partway into a
    // frame.
    EXPECT_GE(countFrames68(sim.receive(20 * 14, 3000ms), 14), 19);
    EXPECT_FALSE(sim.events("TX").empty());
}

// In Modbus the unasked frames are read answers, with the function of the last read.
TEST(SimProcess, ModbusAutoOutputUsesTheLastReadFunction) {
    SimProcess sim(
        {"--protocol", "modbus", "--model", "B", "--mode", "auto", "--rate", "50", "--baud", "115200"});
    ASSERT_TRUE(sim.openPort());
    // Fills a window of size bytes. While the window is full but not a valid frame, it drops the
    // first byte and reads one more, sliding one byte at a time for at most 200 steps, and stops
    // early on silence.
    auto frameAt = [&](std::size_t size) {
        // Hunt for the address byte, then take one frame of the given size.
        Bytes f;
        for (int i = 0; i < 200 && (f.size() != size || !validModbus(f)); ++i) {
            if (f.size() == size) f.erase(f.begin());
            const Bytes b = sim.receive(size - f.size(), 1000ms);
            if (b.empty()) break;
            f.insert(f.end(), b.begin(), b.end());
        }
        return f;
    };
    const Bytes first = frameAt(14);
    ASSERT_TRUE(validModbus(first));
    EXPECT_EQ(first[1], 0x03);
    // Before any read, the unasked frames use function 0x03 with byte count 9, making 14-byte
    // frames.
    EXPECT_EQ(first[2], 9);
    // A read with 0x04 switches the unasked frames to that function, with byte count 12 and
    // 17-byte frames.
    sim.send(request(DeviceProtocol::Modbus04, CommandKind::Read, 1));
    sim.receive(17 * 3, 1000ms); // the answer and frames already on their way
    const Bytes later = frameAt(17);
    ASSERT_TRUE(validModbus(later));
    EXPECT_EQ(later[1], 0x04);
    EXPECT_EQ(later[2], 12);
}

TEST(SimProcess, RateIndexZeroStartsOutputAndAnotherIndexRepaces) {
    SimProcess sim({"--rate", "25", "--baud", "230400"});
    ASSERT_TRUE(sim.openPort());
    // Nothing within 200 ms shows that answer mode sends nothing unasked.
    EXPECT_TRUE(sim.receive(1, 200ms).empty()); // answer mode: quiet until asked
    const DeviceProtocol p = DeviceProtocol::Vexa68;
    // Rate index 0 starts output at the configured 25 Hz.
    EXPECT_EQ(sim.ask(request(p, CommandKind::SetOutputRate, 0, 0), 6).size(), 6u);
    auto start = Clock::now();
    // 10 frames at 25 Hz take 0.4 s, so more than 300 ms must pass.
    EXPECT_EQ(countFrames68(sim.receive(10 * 14, 3000ms), 14), 10); // 25 Hz: 0.4 s
    EXPECT_GT(Clock::now() - start, 300ms);
    // At 230400 baud a 14-byte frame takes 14 x 10 / 230400, about 0.61 ms, so it fits the 1 ms
    // period.
    sim.send(request(p, CommandKind::SetOutputRate, 0, 8)); // 1000 Hz
    sim.receive(6 + 14 * 4, 500ms);                         // the short answer, among frames
    start = Clock::now();
    // 199 of 200 frames are required, allowing one cut frame at the start of the read.
    EXPECT_GE(countFrames68(sim.receive(200 * 14, 3000ms), 14), 199);
    EXPECT_LT(Clock::now() - start, 2000ms); // about 0.2 s at 1000 Hz; 25 Hz would take 8 s
}

// --- faults

TEST(SimProcess, CorruptEveryNthFrame) {
    SimProcess sim({"--corrupt-every", "2", "--baud", "115200"});
    ASSERT_TRUE(sim.openPort());
    const Bytes read = request(DeviceProtocol::Vexa68, CommandKind::Read, 0);
    for (int i = 1; i <= 4; ++i) {
        const Bytes a = sim.ask(read, 14);
        ASSERT_EQ(a.size(), 14u);
        // With every second frame corrupted, answers 1 and 3 are valid and answers 2 and 4 are
        // not.
        EXPECT_EQ(valid68(a), i % 2 == 1) << i;
    }
}

TEST(SimProcess, SplitAndNoiseStillDeliverWholeFrames) {
    SimProcess sim({"--protocol", "modbus", "--model", "C", "--split", "--noise", "--baud", "115200"});
    ASSERT_TRUE(sim.openPort());
    for (int i = 0; i < 5; ++i) {
        sim.send(request(DeviceProtocol::Modbus03, CommandKind::Read, 1, 0, SensorModel::TX610C));
        // Junk first (never the address byte 01), then the 49-byte answer.
        Bytes got;
        // Reads one byte at a time until the address byte 0x01, then the other 48 bytes of the
        // 49-byte answer. This works only because the junk never holds 0x01.
        while (got.empty() || got.front() != 0x01) {
            got = sim.receive(1, 1000ms);
            ASSERT_EQ(got.size(), 1u);
        }
        const Bytes rest = sim.receive(48, 1000ms);
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_TRUE(validModbus(got));
    }
}

TEST(SimProcess, SilentAfterNAnswers) {
    SimProcess sim({"--silent-after", "2", "--baud", "115200"});
    ASSERT_TRUE(sim.openPort());
    const Bytes read = request(DeviceProtocol::Vexa68, CommandKind::Read, 0);
    EXPECT_EQ(sim.ask(read, 14).size(), 14u);
    EXPECT_EQ(sim.ask(read, 14).size(), 14u);
    // The third request, after two answers, gets nothing within 400 ms.
    EXPECT_TRUE(sim.ask(read, 1, 400ms).empty());
}

TEST(SimProcess, StreamAfterRequestSendsNothingUnaskedUntilAsked) {
    SimProcess sim({"--mode", "auto", "--rate", "100", "--baud", "115200", "--stream-after-request"});
    ASSERT_TRUE(sim.openPort());
    // Auto mode is held back until the first request.
    EXPECT_TRUE(sim.receive(1, 500ms).empty()) << "nothing before the first request";
    const Bytes read = request(DeviceProtocol::Vexa68, CommandKind::Read, 0);
    EXPECT_EQ(sim.ask(read, 14).size(), 14u);
    // then frames at the output rate: 20 of them well within 2 s
    EXPECT_EQ(sim.receive(14 * 20, 2000ms).size(), 14u * 20);
}

TEST(SimProcess, NakRefusesSettings) {
    SimProcess sim({"--nak", "--address", "1", "--baud", "115200"});
    ASSERT_TRUE(sim.openPort());
    const DeviceProtocol p = DeviceProtocol::Vexa68;
    EXPECT_EQ(sim.ask(request(p, CommandKind::SetAddress, 1, 5), 6),
              (Bytes{0x68, 0x05, 0x01, 0x0F, 0x01, 0x16}));
    EXPECT_EQ(sim.ask(request(p, CommandKind::Read, 1), 14).size(), 14u); // still at address 1
}

TEST(SimProcess, HangupAfterNFramesClosesTheTerminalAndExits) {
    const kinetra::test::TempDir dir;
    const std::string link = dir.file("hangup");
    SimProcess sim({"--hangup-after", "1", "--link", link, "--baud", "115200"});
    ASSERT_TRUE(sim.openPort());
    EXPECT_EQ(sim.ask(request(DeviceProtocol::Vexa68, CommandKind::Read, 0), 14).size(), 14u);
    // Waits for the hangup after the one allowed frame; the data itself is not checked.
    sim.receive(1, 2000ms);
    EXPECT_TRUE(sim.hungUp());
    EXPECT_EQ(sim.waitExit(), 0);
    struct stat st {};
    // lstat fails once the link has been removed on exit.
    EXPECT_NE(lstat(link.c_str(), &st), 0);
}

// --- lifecycle and log

TEST(SimProcess, LinkMadeAndRemovedSignalEndsCleanly) {
    for (int sig : {SIGTERM, SIGINT}) {
        const kinetra::test::TempDir dir;
        const std::string link = dir.file("link");
        SimProcess sim({"--link", link});
        // readlink writes no terminator, so the zeroed buffer and the size minus one keep target a
        // C string.
        char target[256] = {};
        ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(sim.path(), target);
        // Each signal must end the process with status 0 and remove the link.
        sim.signal(sig);
        EXPECT_EQ(sim.waitExit(), 0);
        struct stat st {};
        EXPECT_NE(lstat(link.c_str(), &st), 0);
    }
}

TEST(SimProcess, EndsWhenItsInputClosesAndSurvivesTheHostReopening) {
    SimProcess sim({"--baud", "115200"});
    const Bytes read = request(DeviceProtocol::Vexa68, CommandKind::Read, 0);
    // Three open-ask-close rounds check that the simulator answers after every reopen.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(sim.openPort());
        EXPECT_EQ(sim.ask(read, 14).size(), 14u) << round;
        sim.closePort();
    }
    // Closing the simulator's input must make it exit with 0.
    sim.endInput();
    EXPECT_EQ(sim.waitExit(), 0);
}

TEST(SimProcess, HelpAndBadOptions) {
    SimProcess help({"--help"});
    // rfind from position 0 is a starts-with test: with --help, path() must begin with the usage
    // text.
    EXPECT_EQ(help.path().rfind("Usage: kinetra-sim", 0), 0u);
    EXPECT_EQ(help.waitExit(), 0);
    SimProcess bad({"--rate", "7"});
    // A rate of 7 is refused with exit status 2.
    EXPECT_EQ(bad.waitExit(), 2);
}

TEST(SimProcess, LogHasOneTimedLinePerRequestAndFrame) {
    const kinetra::test::TempDir dir;
    const std::string log = dir.file("log");
    SimProcess sim({"--log", log, "--baud", "115200", "--address", "1"});
    ASSERT_TRUE(sim.openPort());
    const double before = kinetra::test::monotonicSeconds();
    // A read for address 1, with the sum 04+01+04 = 0x09.
    EXPECT_EQ(sim.ask(Bytes{0x68, 0x04, 0x01, 0x04, 0x09}, 14).size(), 14u);
    // The junk 0x33 is logged as DROP, and the read for address 2 is logged as RX though it gets
    // no answer.
    sim.ask(Bytes{0x33, 0x68, 0x04, 0x02, 0x04, 0x0A}, 1, 200ms); // junk, then a read for another address
    const double after = kinetra::test::monotonicSeconds();
    // Ends the input and waits for exit before the log is read.
    sim.endInput();
    ASSERT_EQ(sim.waitExit(), 0);

    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    ASSERT_EQ(lines.size(), 4u);
    // Each line is seconds with six decimals, a tag, then bytes as upper-case hex pairs.
    const std::regex form(R"(^(\d+\.\d{6}) (RX|TX|DROP|JUNK)( [0-9A-F]{2})+$)");
    std::vector<double> times;
    for (const auto& l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, form)) << l;
        times.push_back(std::stod(m[1]));
        // Timestamps must fall between the test's own clock readings, with 1 ms of slack.
        EXPECT_GE(times.back(), before - 1e-3);
        EXPECT_LE(times.back(), after + 1e-3);
    }
    EXPECT_EQ(lines[0].substr(lines[0].find(' ')), " RX 68 04 01 04 09");
    // Only the start of the answer is checked: 68 0D, a 14-byte frame.
    EXPECT_EQ(lines[1].substr(lines[1].find(' '), 10), " TX 68 0D ");
    EXPECT_EQ(lines[2].substr(lines[2].find(' ')), " DROP 33");
    EXPECT_EQ(lines[3].substr(lines[3].find(' ')), " RX 68 04 02 04 0A");
    // The answer is logged no earlier than its request.
    EXPECT_LE(times[0], times[1]);
}

} // namespace
