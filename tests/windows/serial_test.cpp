// The Win32 serial engine, under wine, against kinetra-sim: scripts/windows/test.sh
// starts the simulators and links their terminals into the wine prefix as COM ports,
// named to this test by the environment:
//   KINETRA_COM_ANSWER  a TX610A answering 68 read requests at 115200 baud
//   KINETRA_COM_STREAM  a TX610A sending 68 frames unasked, 1000 a second, at 230400
//   KINETRA_COM_HANGUP  a TX610A answering at 115200 that hangs up after 3 frames
//   KINETRA_COM_RETURN  the same, but it comes back on the port a moment later
// The script checks the simulators' logs afterwards (the request bytes on the line,
// nothing written to the streaming sensor).
#include "protocol/FrameCodec.h"
#include "serial/SerialPort.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

namespace kinetra {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kTimeout = 10s;

// Polls a condition that no callback announces.
template <class Pred> bool WaitUntil(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + kTimeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::string PortFromEnv(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

struct Message {
    std::string text, caption;
    bool lost;
};

// Records what the engine hands over; blocks and boxes arrive on the monitor thread.
class RecordingOwner : public SerialOwner {
public:
    void deliverBlock(const std::uint8_t* data, std::size_t n, const RxBlockInfo& info) override {
        std::lock_guard lock(m_mutex);
        m_bytes.insert(m_bytes.end(), data, data + n);
        ++m_blocks;
        m_zeroAfterEach = m_zeroAfterEach && data[n] == 0 && info.byteCount == static_cast<int>(n);
        m_portName = info.portName;
        m_cv.notify_all();
    }
    void showMessage(const std::string& text, const std::string& caption) override {
        std::lock_guard lock(m_mutex);
        m_messages.push_back({text, caption, false});
        m_cv.notify_all();
    }
    void portLost(const std::string& text, const std::string& caption) override {
        std::lock_guard lock(m_mutex);
        m_messages.push_back({text, caption, true});
        m_cv.notify_all();
    }
    template <class Pred> bool WaitFor(Pred pred) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, kTimeout, [&] { return pred(); });
    }
    bool WaitForBytes(std::size_t n) {
        return WaitFor([&] { return m_bytes.size() >= n; });
    }
    Bytes TakeBytes() {
        std::lock_guard lock(m_mutex);
        Bytes b;
        b.swap(m_bytes);
        return b;
    }
    std::vector<Message> Messages() {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }
    std::size_t Blocks() {
        std::lock_guard lock(m_mutex);
        return m_blocks;
    }
    bool ZeroAfterEachBlock() {
        std::lock_guard lock(m_mutex);
        return m_zeroAfterEach;
    }
    std::string PortName() {
        std::lock_guard lock(m_mutex);
        return m_portName;
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    Bytes m_bytes;
    std::size_t m_blocks = 0;
    bool m_zeroAfterEach = true;
    std::string m_portName;
    std::vector<Message> m_messages;
};

// A whole 68 frame with a good sum at the start of bytes.
bool Is68Frame(const Bytes& bytes, std::size_t at = 0) {
    if (bytes.size() < at + 2 || bytes[at] != 0x68) return false;
    const std::size_t len = bytes[at + 1];
    if (bytes.size() < at + len + 1) return false;
    return Sum8(bytes.data() + at + 1, len - 1) == bytes[at + len];
}

Bytes ReadRequest() {
    const auto frame = Build68Request(CommandKind::Read, 0, 0, SensorModel::TX610A);
    return Bytes(frame->bytes.begin(), frame->bytes.begin() + frame->size);
}

TEST(WindowsComNames, NamesAndPathsOfComPorts) {
    const std::pair<const char*, int> rows[] = {
        {"COM3", 3},   {"com3", 3},    {"\\\\.\\COM12", 12}, {"COM199", 199}, {"COM1", 1}, {"COM0", 0},
        {"COM200", 0}, {"COM", 0},     {"COM03", 0},         {"COM3x", 0},    {"LPT1", 0}, {"/dev/ttyS0", 0},
        {"", 0},       {"\\\\.\\", 0}, {"COM-3", 0},
    };
    for (const auto& [name, number] : rows)
        EXPECT_EQ(ComPortNumber(name), number) << name;
    EXPECT_EQ(ComDevicePath(12), "\\\\.\\COM12");
}

TEST(WindowsComNames, Win32ErrorsMapToWhatTheOperatorIsTold) {
    const std::pair<DWORD, PortErrorKind> rows[] = {
        {ERROR_IO_PENDING, PortErrorKind::Pending},
        {ERROR_INVALID_PARAMETER, PortErrorKind::Pending},
        {ERROR_OPERATION_ABORTED, PortErrorKind::Pending},
        {ERROR_ACCESS_DENIED, PortErrorKind::AccessDenied},
        {ERROR_BAD_COMMAND, PortErrorKind::BadCommand},
        {ERROR_DEVICE_NOT_CONNECTED, PortErrorKind::BadCommand},
        {ERROR_GEN_FAILURE, PortErrorKind::BadCommand},
        {ERROR_INVALID_HANDLE, PortErrorKind::InvalidHandle},
        {ERROR_DISK_FULL, PortErrorKind::Other},
    };
    for (const auto& [err, kind] : rows)
        EXPECT_EQ(ClassifyPortError(static_cast<int>(err)), kind) << err;
    EXPECT_EQ(PortErrorText("COM5", PortErrorKind::BadCommand, PortOp::Read, ERROR_BAD_COMMAND),
              "COM5 ERROR_BAD_COMMAND\uFF0CReadFile() Error Code:22");
}

TEST(WindowsSerialPort, APortThatIsNotThereFailsSilentlyUntilShutdown) {
    RecordingOwner owner;
    CSerialPort port;
    EXPECT_FALSE(port.SetupPort(&owner, "COM150", 9600, 'N'));
    EXPECT_EQ(port.OpenError(), static_cast<int>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(port.State(), CSerialPort::PortState::Failed);
    port.ShutdownPort();
    EXPECT_EQ(port.State(), CSerialPort::PortState::Closed);
    // Names that are no COM port are refused without touching the engine.
    for (const char* name : {"COM0", "COM200", "LPT1", ""}) {
        EXPECT_FALSE(port.SetupPort(&owner, name, 9600, 'N')) << name;
        EXPECT_EQ(port.State(), CSerialPort::PortState::Closed) << name;
    }
    EXPECT_TRUE(owner.Messages().empty());
}

class SimPort : public ::testing::Test {
protected:
    void Need(const char* var) {
        m_name = PortFromEnv(var);
        if (m_name.empty()) GTEST_SKIP() << var << " names no COM port";
    }
    std::string m_name;
    RecordingOwner m_owner;
    CSerialPort m_port;
};

TEST_F(SimPort, AReadRequestGetsTheSensorsAnswerWithAZeroAfterEachBlock) {
    Need("KINETRA_COM_ANSWER");
    ASSERT_TRUE(m_port.SetupPort(&m_owner, m_name, 115200, 'N'));
    ASSERT_TRUE(m_port.StartMonitor());
    const Bytes request = ReadRequest();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(m_port.QueueSend(request.data(), request.size()));
        ASSERT_TRUE(m_owner.WaitForBytes(14)) << "answer " << i;
        const Bytes answer = m_owner.TakeBytes();
        EXPECT_EQ(answer.size(), 14u);
        EXPECT_TRUE(Is68Frame(answer)) << "answer " << i;
    }
    EXPECT_TRUE(m_owner.ZeroAfterEachBlock());
    EXPECT_EQ(m_owner.PortName(), m_name);
    EXPECT_EQ(m_port.Stats().framesWritten, 3u);
    EXPECT_EQ(m_port.LastFrameWrite().state, FrameWrite::State::Written);
    m_port.ShutdownPort();
    EXPECT_EQ(m_port.State(), CSerialPort::PortState::Closed);
    EXPECT_FALSE(m_port.QueueSend(request.data(), request.size()));
    EXPECT_TRUE(m_owner.Messages().empty());
}

TEST_F(SimPort, AStreamingSensorIsReadWithoutAWordAndStopsPromptly) {
    Need("KINETRA_COM_STREAM");
    ASSERT_TRUE(m_port.SetupPort(&m_owner, m_name, 230400, 'N'));
    ASSERT_TRUE(m_port.StartMonitor());
    // 500 frames of 14 bytes: half a second of the sensor's output.
    ASSERT_TRUE(m_owner.WaitForBytes(500 * 14));
    const Bytes bytes = m_owner.TakeBytes();
    std::size_t at = 0;
    while (at < bytes.size() && bytes[at] != 0x68)
        ++at; // monitoring may begin in the middle of a frame
    std::size_t frames = 0;
    for (; at + 14 <= bytes.size() && Is68Frame(bytes, at); at += 14)
        ++frames;
    EXPECT_GE(frames, 490u);
    // Gathering holds a block of several frames at this rate, not one per frame.
    EXPECT_LT(m_owner.Blocks(), frames);
    const auto before = std::chrono::steady_clock::now();
    m_port.ShutdownPort();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_EQ(m_port.Stats().framesWritten, 0u);
    EXPECT_TRUE(m_owner.Messages().empty());
}

TEST_F(SimPort, ASensorThatHangsUpFailsThePortOnceAndDiscardsFrames) {
    Need("KINETRA_COM_HANGUP");
    ASSERT_TRUE(m_port.SetupPort(&m_owner, m_name, 115200, 'N'));
    ASSERT_TRUE(m_port.StartMonitor());
    const Bytes request = ReadRequest();
    // The sensor answers three requests, then its terminal closes.
    const auto end = std::chrono::steady_clock::now() + kTimeout;
    while (m_owner.Messages().empty() && std::chrono::steady_clock::now() < end) {
        m_port.QueueSend(request.data(), request.size());
        std::this_thread::sleep_for(50ms);
    }
    const auto messages = m_owner.Messages();
    ASSERT_EQ(messages.size(), 1u);
    // Under wine the pseudo-terminal's hang-up shows as ERROR_NOT_READY of the next
    // write or read; the device is gone either way.
    EXPECT_TRUE(messages[0].lost) << messages[0].text;
    EXPECT_NE(messages[0].text.find("ERROR_BAD_COMMAND"), std::string::npos) << messages[0].text;
    EXPECT_EQ(m_port.State(), CSerialPort::PortState::Failed);
    ASSERT_TRUE(m_port.QueueSend(request.data(), request.size()));
    ASSERT_TRUE(WaitUntil([&] { return m_port.Stats().framesDiscarded >= 1; }));
    EXPECT_EQ(m_owner.Messages().size(), 1u);
    m_port.ShutdownPort();
    EXPECT_EQ(m_port.State(), CSerialPort::PortState::Closed);
}

TEST_F(SimPort, ASensorThatComesBackOpensAgainOnTheSamePort) {
    Need("KINETRA_COM_RETURN");
    ASSERT_TRUE(m_port.SetupPort(&m_owner, m_name, 115200, 'N'));
    ASSERT_TRUE(m_port.StartMonitor());
    const Bytes request = ReadRequest();
    const auto end = std::chrono::steady_clock::now() + kTimeout;
    while (m_owner.Messages().empty() && std::chrono::steady_clock::now() < end) {
        m_port.QueueSend(request.data(), request.size());
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(m_owner.Messages().size(), 1u);
    EXPECT_TRUE(m_owner.Messages()[0].lost);
    m_port.ShutdownPort();

    // The port opens again once the sensor is back, and the sensor answers.
    ASSERT_TRUE(WaitUntil([&] { return m_port.SetupPort(&m_owner, m_name, 115200, 'N'); }));
    ASSERT_TRUE(m_port.StartMonitor());
    m_owner.TakeBytes();
    ASSERT_TRUE(m_port.QueueSend(request.data(), request.size()));
    ASSERT_TRUE(m_owner.WaitForBytes(14));
    EXPECT_TRUE(Is68Frame(m_owner.TakeBytes()));
    EXPECT_EQ(m_owner.Messages().size(), 1u);
}

} // namespace
} // namespace kinetra
