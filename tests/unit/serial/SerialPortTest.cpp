// The serial engine against pseudo-terminals: the engine opens the slave path, the
// test plays the device on the master side.
#include "serial/SerialPort.h"
#include "common/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace kinetra {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Bound for every wait in this file: a condition not met within ten seconds fails its check
// instead of hanging the run.
constexpr auto kTimeout = 10s;

// Polls a condition that no callback announces.
template <class Pred> bool WaitUntil(Pred pred) {
    // Checks the predicate every millisecond and returns false once the deadline has passed with
    // it still false; the predicate runs on the calling thread with nothing locked here.
    const auto end = std::chrono::steady_clock::now() + kTimeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Bytes in the driver for the port; the engine's descriptor sees the same.
int BytesWaiting(int fd) {
    int waiting = 0;
    // FIONREAD stores the count of unread input bytes; if the ioctl fails the result is -1, which
    // matches no expected count.
    return ::ioctl(fd, FIONREAD, &waiting) == 0 ? waiting : -1;
}

// A pseudo-terminal whose master side plays the sensor.
class Pty {
public:
    // openpty creates both ends and writes the slave's path into name, which SetupPort later opens
    // like a serial device; the test cannot run without it, so failure aborts. The master is then
    // made non-blocking, so Read's read after a successful poll returns at once.
    Pty() {
        char name[128];
        if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) std::abort();
        m_path = name;
        ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    }
    ~Pty() {
        CloseMaster();
        ::close(m_slave);
    }
    const std::string& path() const { return m_path; }
    // The test's own descriptor on the slave side stays open for the Pty's life; tcgetattr and
    // FIONREAD on it see the terminal that the engine opened by path.
    int slave() const { return m_slave; }
    // Closing the master is how a test makes the device vanish; resetting to -1 turns a second
    // call, including the destructor's, into a no-op.
    void CloseMaster() {
        if (m_master >= 0) ::close(m_master);
        m_master = -1;
    }
    void Write(const Bytes& bytes) {
        // A short write fails the test, but an ASSERT in a void helper returns only from this
        // helper, not from the test.
        ASSERT_EQ(::write(m_master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Reads until n bytes came or the timeout passed.
    Bytes Read(std::size_t n) {
        Bytes got;
        const auto end = std::chrono::steady_clock::now() + kTimeout;
        // Polls in 100 ms slices so the deadline is rechecked when nothing arrives; each read
        // takes at most 256 bytes, so a 300-byte frame is gathered over several passes, and a
        // short result at the deadline makes the caller's comparison fail instead of hang.
        while (got.size() < n && std::chrono::steady_clock::now() < end) {
            pollfd p{m_master, POLLIN, 0};
            // A poll timeout and a poll error are both just retried until the deadline.
            if (::poll(&p, 1, 100) <= 0) continue;
            std::uint8_t buf[256];
            ssize_t r = ::read(m_master, buf, sizeof buf);
            if (r > 0) got.insert(got.end(), buf, buf + r);
        }
        return got;
    }
    int master() const { return m_master; }

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
};

// One delivery as the engine handed it: the bytes, whether the byte just past them was zero, and
// the count and port name from RxBlockInfo.
struct Block {
    Bytes bytes;
    bool zeroAfter;
    int byteCount;
    std::string portName;
};

// Records what the engine hands over; blocks and boxes arrive on the monitor thread.
class RecordingOwner : public SerialOwner {
public:
    std::function<void(const Bytes&)> onDeliver; // runs on the monitor thread, inside the delivery

    void deliverBlock(const std::uint8_t* data, std::size_t n, const RxBlockInfo& info) override {
        // onDeliver runs before m_mutex is taken, so a handler that blocks or calls back into the
        // port holds no lock here; the block is recorded only after the handler returns, so
        // WaitForBytes never sees it earlier.
        Block b{Bytes(data, data + n), data[n] == 0, info.byteCount, std::string(info.portName)};
        if (onDeliver) onDeliver(b.bytes);
        std::lock_guard lock(m_mutex);
        m_blocks.push_back(std::move(b));
        m_cv.notify_all();
    }
    void showMessage(const std::string& text, const std::string& caption) override {
        std::lock_guard lock(m_mutex);
        m_messages.push_back({text, caption});
        m_cv.notify_all();
    }
    // Recorded as a message whose caption is marked, so the order of boxes and
    // losses shows.
    void portLost(const std::string& text, const std::string& caption) override {
        std::lock_guard lock(m_mutex);
        m_messages.push_back({text, "<port lost> " + caption});
        m_cv.notify_all();
    }

    // Waits on m_cv, so it wakes on each recorded delivery instead of polling; ReceivedLocked runs
    // while wait_for holds m_mutex.
    bool WaitForBytes(std::size_t n) {
        return WaitUntil([&] { return ReceivedLocked().size() >= n; });
    }
    bool WaitForMessages(std::size_t n) {
        // Counts both showMessage and portLost entries, since both land in m_messages.
        return WaitUntil([&] { return m_messages.size() >= n; });
    }
    Bytes Received() {
        std::lock_guard lock(m_mutex);
        return ReceivedLocked();
    }
    std::vector<Block> Blocks() {
        std::lock_guard lock(m_mutex);
        return m_blocks;
    }
    std::vector<std::pair<std::string, std::string>> Messages() {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }

private:
    // Concatenates all blocks in arrival order; the caller must already hold m_mutex.
    Bytes ReceivedLocked() const {
        Bytes all;
        for (const Block& b : m_blocks)
            all.insert(all.end(), b.bytes.begin(), b.bytes.end());
        return all;
    }
    // Hides the free WaitUntil inside this class: pred runs with m_mutex held, each notify
    // rechecks it, and the result is pred's value when kTimeout expires.
    template <class Pred> bool WaitUntil(Pred pred) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, kTimeout, pred);
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Block> m_blocks;
    std::vector<std::pair<std::string, std::string>> m_messages;
};

// An owner served by one thread, as a window is: the monitor thread's calls wait in
// a queue until that thread runs them (here only runPendingCalls does).
class ThreadBoundOwner : public SerialOwner {
public:
    // The bytes are copied into the job because it runs later on whichever thread calls
    // runPendingCalls; RunOnOwnerThread keeps the monitor thread in this call until that job has
    // run.
    void deliverBlock(const std::uint8_t* data, std::size_t n, const RxBlockInfo&) override {
        Bytes bytes(data, data + n);
        RunOnOwnerThread(
            [this, bytes] { m_delivered.insert(m_delivered.end(), bytes.begin(), bytes.end()); });
    }
    void showMessage(const std::string& text, const std::string&) override {
        RunOnOwnerThread([this, text] { m_messages.push_back(text); });
    }
    // Runs queued jobs in order on the caller's thread, with m_mutex released during each job so
    // that more calls can be queued meanwhile; each finished job raises m_done and wakes the
    // waiters so they can compare it with their tickets.
    void runPendingCalls() override {
        std::unique_lock lock(m_mutex);
        while (!m_jobs.empty()) {
            auto job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            job();
            lock.lock();
            ++m_done;
            m_cv.notify_all();
        }
    }
    // True as soon as any job is queued, which means the monitor thread is parked inside a
    // delivery or a message; false after kTimeout.
    bool WaitForWaitingCall() {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, kTimeout, [&] { return !m_jobs.empty(); });
    }
    // Written only inside jobs, so only on the thread that runs runPendingCalls.
    Bytes m_delivered;
    std::vector<std::string> m_messages;

private:
    void RunOnOwnerThread(std::function<void()> job) {
        std::unique_lock lock(m_mutex);
        m_jobs.push_back(std::move(job));
        // The ticket is the m_done value reached once this job and every job queued ahead of it
        // have run: with m_done at 2 and an empty queue before the push, size is 1 and the ticket
        // is 3, released when runPendingCalls finishes this job.
        const int ticket = m_done + static_cast<int>(m_jobs.size());
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return m_done >= ticket; });
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_jobs;
    int m_done = 0;
};

// Aborts the test program when a call that must return hangs.
class Watchdog {
public:
    // The helper thread waits up to kTimeout for the destructor's signal; if the signal does not
    // come, it prints what and aborts the whole program. Wrapping a call in a scope with a
    // Watchdog therefore turns a hang into a fast failure.
    explicit Watchdog(const char* what)
        : m_thread([this, what] {
              std::unique_lock lock(m_mutex);
              if (!m_cv.wait_for(lock, kTimeout, [&] { return m_done; })) {
                  std::fprintf(stderr, "hung: %s\n", what);
                  std::abort();
              }
          }) {}
    // The flag is set under the lock before the notify, so the waiting thread cannot miss it; the
    // join keeps that thread from outliving the members it uses.
    ~Watchdog() {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    // Declared last so the mutex, condition variable and flag are constructed before the thread
    // that uses them starts.
    std::thread m_thread;
};

class SerialPortTest : public ::testing::Test {
protected:
    // Defaults to 9600 and 'N'; the fixture's owner receives everything the engine reports.
    bool Open(int baud = 9600, char parity = 'N') { return port.SetupPort(&owner, pty.path(), baud, parity); }
    // The && short-circuits, so no monitor is started when setup fails.
    bool OpenAndMonitor() { return Open() && port.StartMonitor(); }

    // Members are destroyed in reverse order, so port goes first, before the owner it reports to
    // and the pty whose path it opened.
    Pty pty;
    RecordingOwner owner;
    CSerialPort port;
};

TEST(SerialLineSettings, RawEightBitsOneStopBitWithTheParityLetter) {
    struct Row {
        int baud;
        char parity;
        speed_t speed;
        tcflag_t parityBits;
    };
    // Lower-case letters give the same bits as upper-case ones, and a letter outside the table
    // ('x') still succeeds with parity off.
    const Row rows[] = {
        {2400, 'N', B2400, 0},
        {9600, 'E', B9600, PARENB},
        {19200, 'O', B19200, PARENB | PARODD},
        {115200, 'e', B115200, PARENB},
        {230400, 'M', B230400, PARENB | CMSPAR | PARODD},
        {38400, 's', B38400, PARENB | CMSPAR},
        {4800, 'x', B4800, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.parity);
        termios t{};
        // What a driver may report: cooked, 7 bits, two stop bits, flow control.
        t.c_iflag = ICRNL | IXON | IXOFF;
        t.c_oflag = OPOST;
        t.c_lflag = ICANON | ECHO | ISIG;
        t.c_cflag = CS7 | CSTOPB | PARENB | PARODD | CRTSCTS;
        ASSERT_TRUE(MakeLineSettings(t, r.baud, r.parity));
        EXPECT_EQ(::cfgetospeed(&t), r.speed);
        EXPECT_EQ(::cfgetispeed(&t), r.speed);
        // Masks size, stop-bit, parity and flow bits together, so any leftover from the start
        // value shows: only CS8 and the row's parity bits may remain.
        EXPECT_EQ(t.c_cflag & (CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS), CS8 | r.parityBits);
        EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), CLOCAL | CREAD);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        // With VMIN and VTIME both zero, a read returns at once with whatever is waiting, even
        // nothing.
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 0);
    }
    termios t{};
    // 12345 has no speed constant, so the call fails.
    EXPECT_FALSE(MakeLineSettings(t, 12345, 'N'));
}

TEST_F(SerialPortTest, OpensAndSetsTheLineThenCloses) {
    ASSERT_TRUE(Open(230400, 'E'));
    EXPECT_EQ(port.State(), CSerialPort::PortState::Open);
    termios t{};
    // Read through the test's slave descriptor, which refers to the same terminal the engine
    // configured.
    ASSERT_EQ(::tcgetattr(pty.slave(), &t), 0);
    EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B230400));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_TRUE(owner.Messages().empty()); // no modem lines and no parity on a pseudo-terminal: no error

    port.ShutdownPort();
    EXPECT_EQ(port.State(), CSerialPort::PortState::Closed);
    CSerialPort other; // the port is free again
    EXPECT_TRUE(other.SetupPort(&owner, pty.path(), 9600, 'N'));
}

TEST_F(SerialPortTest, ReopeningWithAnotherParityIsNoErrorOnAPseudoTerminal) {
    // A pseudo-terminal drops the parity bit, and when nothing else changes the system
    // reports that as a failed change although the speed and byte size are right.
    ASSERT_TRUE(Open(9600, 'N'));
    // Each pass closes and reopens: E, then O, then N turns parity on, switches its sense, and
    // turns it off.
    for (char parity : {'E', 'O', 'N'}) {
        port.ShutdownPort();
        ASSERT_TRUE(port.SetupPort(&owner, pty.path(), 9600, parity));
    }
    EXPECT_TRUE(owner.Messages().empty());
}

TEST_F(SerialPortTest, RejectedLineSettingsAreReportedAndThePortStaysOpen) {
    // Setup still returns true and the port stays Open although the speed is refused; the refusal
    // comes as one warning box in ApiErrorText's layout, carrying the system text for EINVAL.
    ASSERT_TRUE(Open(12345, 'N'));
    EXPECT_EQ(port.State(), CSerialPort::PortState::Open);
    const auto messages = owner.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].first,
              "WARNING:  SetCommState() Failed with the following error: \nInvalid argument\nPort: " +
                  pty.path() + "\n");
    EXPECT_EQ(messages[0].second, "Application Error");
}

TEST_F(SerialPortTest, RefusesWhatIsNotACharacterDeviceAndKeepsTheRunningPort) {
    ASSERT_TRUE(OpenAndMonitor());
    const kinetra::test::TempDir scratch;
    const std::string file = scratch.file("plain-file");
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);

    // A regular file, a directory and an empty path each fail without touching the open port:
    // state, monitor and name stay those of the pseudo-terminal.
    for (const std::string& path : {file, scratch.path(), std::string()}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(port.SetupPort(&owner, path, 9600, 'N'));
        EXPECT_EQ(port.State(), CSerialPort::PortState::Open);
        EXPECT_TRUE(port.IsMonitorAlive());
        EXPECT_EQ(port.PortName(), pty.path());
    }

    // Data still flows through the original port afterwards, and none of the refusals produced a
    // message.
    pty.Write({1, 2, 3});
    ASSERT_TRUE(owner.WaitForBytes(3));
    EXPECT_TRUE(owner.Messages().empty());
}

TEST_F(SerialPortTest, DeviceThatDoesNotOpenFailsSilentlyUntilShutdown) {
    EXPECT_FALSE(port.SetupPort(&owner, "/dev/kinetra-no-such-port", 9600, 'N'));
    EXPECT_EQ(port.State(), CSerialPort::PortState::Failed);
    // A failed open leaves only the state and the errno, with no box shown; ShutdownPort then
    // clears the Failed state.
    EXPECT_EQ(port.OpenError(), ENOENT);
    port.ShutdownPort();
    EXPECT_EQ(port.State(), CSerialPort::PortState::Closed);
    EXPECT_TRUE(owner.Messages().empty());
}

TEST_F(SerialPortTest, APortHeldByAnotherEngineDoesNotOpenUntilReleased) {
    ASSERT_TRUE(OpenAndMonitor());
    RecordingOwner otherOwner;
    CSerialPort other;
    // While the first engine holds the path, a second SetupPort on it fails; after ShutdownPort
    // the same call succeeds.
    EXPECT_FALSE(other.SetupPort(&otherOwner, pty.path(), 9600, 'N'));
    EXPECT_EQ(other.State(), CSerialPort::PortState::Failed);

    port.ShutdownPort();
    EXPECT_TRUE(other.SetupPort(&otherOwner, pty.path(), 9600, 'N'));
    EXPECT_TRUE(otherOwner.Messages().empty());
}

TEST_F(SerialPortTest, SecondSetupStopsTheFirstMonitorThread) {
    ASSERT_TRUE(OpenAndMonitor());
    ASSERT_TRUE(port.IsMonitorAlive());

    // Setting up again on an open port ends its monitor thread, so StartMonitor has to be called
    // again.
    ASSERT_TRUE(Open(19200, 'E'));
    EXPECT_FALSE(port.IsMonitorAlive());
    ASSERT_TRUE(port.StartMonitor());
    EXPECT_FALSE(port.StartMonitor()); // one monitor thread at a time

    const Bytes frame{0x68, 0x04, 0x01, 0x04, 0x09};
    pty.Write(frame);
    ASSERT_TRUE(owner.WaitForBytes(frame.size()));
    // Comparing bytes, not just counts, shows that no second thread read or repeated them.
    EXPECT_EQ(owner.Received(), frame); // read by one thread only, once
}

TEST_F(SerialPortTest, AFrameArrivingInPartsGivesOneBlockPerRead) {
    ASSERT_TRUE(OpenAndMonitor());
    const Bytes head{0x68, 0x1F, 0x01, 0x84, 0x00, 0x10, 0x20, 0x30};
    const Bytes tail{0x40, 0x50, 0x60, 0x70, 0x99};

    pty.Write(head);
    // Waiting for the head before writing the tail keeps the two writes apart, so each lands in
    // its own read.
    ASSERT_TRUE(owner.WaitForBytes(head.size()));
    pty.Write(tail);
    ASSERT_TRUE(owner.WaitForBytes(head.size() + tail.size()));

    const auto blocks = owner.Blocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].bytes, head);
    EXPECT_EQ(blocks[1].bytes, tail);
    for (const Block& b : blocks) {
        // Each block has a zero byte just past its data, and byteCount and portName match the
        // block and the opened path.
        EXPECT_TRUE(b.zeroAfter);
        EXPECT_EQ(b.byteCount, static_cast<int>(b.bytes.size()));
        EXPECT_EQ(b.portName, pty.path());
    }
}

TEST_F(SerialPortTest, BytesArrivingWithinTheGatherTimeComeAsOneBlock) {
    port.SetGatherTime(std::chrono::milliseconds(300));
    ASSERT_TRUE(OpenAndMonitor());
    const Bytes first{0x68};
    const Bytes head{0x1F, 0x01, 0x84, 0x00, 0x10, 0x20, 0x30};
    const Bytes tail{0x40, 0x50, 0x60, 0x70, 0x99};
    pty.Write(first); // read at once: the line was quiet
    ASSERT_TRUE(owner.WaitForBytes(first.size()));
    pty.Write(head); // arrive while the engine rests after that delivery
    pty.Write(tail);
    ASSERT_TRUE(owner.WaitForBytes(first.size() + head.size() + tail.size()));
    const auto blocks = owner.Blocks();
    // The 300 ms rest lets head and tail, written back to back, land in one read, while the first
    // byte was delivered alone.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].bytes, first);
    Bytes rest = head;
    rest.insert(rest.end(), tail.begin(), tail.end());
    EXPECT_EQ(blocks[1].bytes, rest);
}

// A frame to write and a stop do not wait for the rest after a delivery to end.
TEST_F(SerialPortTest, AQueuedFrameAndAStopCutTheRestShort) {
    // With an hour-long gather time, the request and ShutdownPort can only finish in time if they
    // cut the rest short; the watchdog turns a full-hour wait into an abort.
    port.SetGatherTime(std::chrono::hours(1));
    ASSERT_TRUE(OpenAndMonitor());
    pty.Write({0x68, 0x0D});
    ASSERT_TRUE(owner.WaitForBytes(2)); // the engine now rests
    const Bytes request{0x68, 0x04, 0x00, 0x04, 0x08};
    ASSERT_TRUE(port.QueueSend(request.data(), request.size()));
    // The request is written while the engine still rests after delivering the two bytes.
    EXPECT_EQ(pty.Read(request.size()), request);
    pty.Write({0x00, 0x84});
    ASSERT_TRUE(owner.WaitForBytes(4)); // read at once again, then a rest
    {
        Watchdog watchdog("ShutdownPort while the monitor thread rests");
        port.ShutdownPort();
    }
    EXPECT_FALSE(port.IsMonitorAlive());
}

TEST_F(SerialPortTest, OneReadTakesEverythingThatWaitedDuringADelivery) {
    // The engine reads nothing while the owner handles a block; what arrives
    // meanwhile comes as one block afterwards.
    std::mutex gateMutex;
    std::condition_variable gateCv;
    bool inFirst = false, release = false;
    owner.onDeliver = [&](const Bytes&) {
        std::unique_lock lock(gateMutex);
        if (inFirst) return;
        inFirst = true;
        gateCv.notify_all();
        // The first delivery parks the monitor thread here until release; later deliveries pass
        // straight through because inFirst is already set.
        gateCv.wait(lock, [&] { return release; });
    };
    ASSERT_TRUE(OpenAndMonitor());
    pty.Write({1});
    {
        std::unique_lock lock(gateMutex);
        ASSERT_TRUE(gateCv.wait_for(lock, kTimeout, [&] { return inFirst; }));
    }
    pty.Write({2, 3, 4});
    pty.Write({5, 6});
    // Five bytes waiting in the driver proves that the engine has read none of them while the
    // first delivery is held.
    ASSERT_TRUE(WaitUntil([&] { return BytesWaiting(pty.slave()) == 5; }));
    {
        std::lock_guard lock(gateMutex);
        release = true;
    }
    gateCv.notify_all();

    ASSERT_TRUE(owner.WaitForBytes(6));
    const auto blocks = owner.Blocks();
    ASSERT_EQ(blocks.size(), 2u);
    // The first block is {1}, and the five later bytes arrive together as the second.
    EXPECT_EQ(blocks[1].bytes, (Bytes{2, 3, 4, 5, 6}));
}

TEST_F(SerialPortTest, QueuedFramesAreWrittenWhole) {
    ASSERT_TRUE(OpenAndMonitor());
    Bytes frame(300);
    // i * 7 wraps modulo 256, giving a pattern that a dropped or shifted byte would break.
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_TRUE(port.QueueSend(frame.data(), frame.size()));
    EXPECT_EQ(pty.Read(frame.size()), frame);

    // One byte over kSendBufferSize is refused outright, not truncated.
    const Bytes tooLong(CSerialPort::kSendBufferSize + 1, 0x55);
    EXPECT_FALSE(port.QueueSend(tooLong.data(), tooLong.size()));
}

TEST_F(SerialPortTest, AFrameQueuedBeforeTheMonitorWritesReplacesThePrevious) {
    const Bytes first{0x68, 0x04, 0x01, 0x04, 0x09};
    const Bytes second{0x01, 0x03, 0x00, 0x00, 0x00, 0x06, 0xC5, 0xC8};

    ASSERT_TRUE(Open());
    // Both frames are queued before any monitor thread exists; only the second reaches the line,
    // so the stats count one frame of its eight bytes.
    ASSERT_TRUE(port.QueueSend(first.data(), first.size()));
    ASSERT_TRUE(port.QueueSend(second.data(), second.size()));
    ASSERT_TRUE(port.StartMonitor());
    EXPECT_EQ(pty.Read(second.size()), second);
    // The counters are polled because the master can read the bytes before the engine updates
    // them.
    ASSERT_TRUE(WaitUntil([&] { return port.Stats().bytesWritten >= second.size(); }));
    EXPECT_EQ(port.Stats().framesWritten, 1u);
    EXPECT_EQ(port.Stats().bytesWritten, second.size());
}

TEST_F(SerialPortTest, FramesQueuedDuringADeliveryLeaveOnlyTheLastToWrite) {
    // The owner's handler may queue frames: the port lock is not held across it.
    const Bytes first{0xA1, 0xA2, 0xA3};
    const Bytes second{0xB1, 0xB2};
    owner.onDeliver = [&](const Bytes&) {
        // QueueSend runs on the monitor thread inside deliverBlock; it must return true without
        // deadlocking, and the second frame replaces the first.
        EXPECT_TRUE(port.QueueSend(first.data(), first.size()));
        EXPECT_TRUE(port.QueueSend(second.data(), second.size()));
    };
    ASSERT_TRUE(OpenAndMonitor());
    pty.Write({0x68});
    EXPECT_EQ(pty.Read(second.size()), second);
    ASSERT_TRUE(WaitUntil([&] { return port.Stats().bytesWritten >= second.size(); }));
    EXPECT_EQ(port.Stats().framesWritten, 1u);
    EXPECT_EQ(port.Stats().bytesWritten, second.size());
    // The handler read the frames on the monitor thread: it ends before they go.
    port.ShutdownPort();
}

// An answer's time counts from when its request was written: the engine tells
// whether the frame queued last is still held, and when it went.
TEST_F(SerialPortTest, TellsWhenTheFrameQueuedLastWasWritten) {
    using State = FrameWrite::State;
    const Bytes first{0x68, 0x04, 0x01, 0x04, 0x09};
    const Bytes second{0x01, 0x03, 0x00, 0x00, 0x00, 0x06, 0xC5, 0xC8};
    EXPECT_EQ(port.LastFrameWrite().state, State::Unknown); // nothing queued

    ASSERT_TRUE(Open());
    ASSERT_TRUE(port.QueueSend(first.data(), first.size()));
    EXPECT_EQ(port.LastFrameWrite().state, State::Unknown) << "no monitor thread will write it";
    // Taken before StartMonitor, so any write time has to come after it.
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(port.StartMonitor());
    EXPECT_EQ(pty.Read(first.size()), first);
    // Written appears once the monitor thread has sent the frame, and at holds that steady_clock
    // time.
    ASSERT_TRUE(WaitUntil([&] { return port.LastFrameWrite().state == State::Written; }));
    const auto firstAt = port.LastFrameWrite().at;
    EXPECT_GE(firstAt, before);
    EXPECT_LE(firstAt, std::chrono::steady_clock::now());

    ASSERT_TRUE(port.QueueSend(second.data(), second.size()));
    const FrameWrite w = port.LastFrameWrite(); // held, or already gone: never the first one's
    EXPECT_TRUE(w.state == State::Waiting || (w.state == State::Written && w.at >= firstAt));
    EXPECT_EQ(pty.Read(second.size()), second);
    ASSERT_TRUE(WaitUntil([&] { return port.LastFrameWrite().state == State::Written; }));
    EXPECT_GE(port.LastFrameWrite().at, firstAt);
    port.ShutdownPort();
    EXPECT_EQ(port.LastFrameWrite().state, State::Written); // what went, went
}

TEST_F(SerialPortTest, NoFrameIsQueuedWithoutAPort) {
    const Bytes frame{1, 2, 3};
    // Before any setup and after ShutdownPort, QueueSend refuses and no monitor runs.
    EXPECT_FALSE(port.QueueSend(frame.data(), frame.size()));
    ASSERT_TRUE(OpenAndMonitor());
    port.ShutdownPort();
    EXPECT_FALSE(port.QueueSend(frame.data(), frame.size()));
    EXPECT_FALSE(port.IsMonitorAlive());
}

TEST_F(SerialPortTest, ShutdownServesADeliveryThatWaitsOnTheOwner) {
    ThreadBoundOwner bound;
    ASSERT_TRUE(port.SetupPort(&bound, pty.path(), 9600, 'N'));
    ASSERT_TRUE(port.StartMonitor());
    pty.Write({0x68, 0x04});
    // Delivering these two bytes is now a job that only this thread can run, so ShutdownPort can
    // only return by serving it here, which is what the watchdog guards.
    const bool waiting = bound.WaitForWaitingCall(); // the monitor thread now waits on this thread
    {
        Watchdog watchdog("ShutdownPort while a delivery waits on the owner");
        port.ShutdownPort();
    }
    // Checked only after ShutdownPort, so a failed wait still shuts the port down before the local
    // bound is destroyed.
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(port.IsMonitorAlive());
    EXPECT_EQ(port.State(), CSerialPort::PortState::Closed);
    EXPECT_EQ(bound.m_delivered, (Bytes{0x68, 0x04})); // the block being read still reaches the parser
}

TEST_F(SerialPortTest, ShutdownEndsWhileTheDeviceKeepsStreaming) {
    // Every delivery returns only when the next bytes wait in the driver, so the
    // receive pass always finds more to read.
    owner.onDeliver = [&](const Bytes&) {
        pty.Write(Bytes(32, 0x68));
        EXPECT_TRUE(WaitUntil([&] { return BytesWaiting(pty.slave()) > 0; }));
    };
    ASSERT_TRUE(OpenAndMonitor());
    pty.Write({0x68});
    // Each delivery adds 32 bytes, so reaching 1000 means at least 32 deliveries after the first,
    // with the engine reading continuously before the stop.
    ASSERT_TRUE(owner.WaitForBytes(1000));
    {
        Watchdog watchdog("ShutdownPort while the device streams");
        port.ShutdownPort();
    }
    EXPECT_EQ(port.State(), CSerialPort::PortState::Closed);
}

TEST_F(SerialPortTest, AVanishedDeviceFailsThePortOnceAndANewSetupWorks) {
    ASSERT_TRUE(OpenAndMonitor());
    pty.Write({0x11, 0x22});
    ASSERT_TRUE(owner.WaitForBytes(2));

    // Closing the master ends the device side, as if it were unplugged.
    pty.CloseMaster();
    ASSERT_TRUE(owner.WaitForMessages(1));
    EXPECT_EQ(port.State(), CSerialPort::PortState::Failed);
    const auto message = owner.Messages()[0];
    // The owner hears that the device went away, once, with the box's text: no box
    // is shown before it, so the monitor thread never waits on one first.
    EXPECT_EQ(message.second.rfind("<port lost> COM ", 0), 0u) << message.second;
    EXPECT_EQ(message.first.rfind(pty.path() + " ERROR_BAD_COMMAND\uFF0C", 0), 0u) << message.first;
    EXPECT_NE(message.first.find("() Error Code:5"), std::string::npos) << message.first;

    // A failed port drops queued frames and says nothing more.
    const Bytes frame{0x68, 0x04, 0x01, 0x04, 0x09};
    // The result is ignored; the frame is dropped by the failed port, so the test polls the
    // discard counter instead.
    port.QueueSend(frame.data(), frame.size());
    ASSERT_TRUE(WaitUntil([&] { return port.Stats().framesDiscarded == 1; }));
    port.QueueSend(frame.data(), frame.size());
    ASSERT_TRUE(WaitUntil([&] { return port.Stats().framesDiscarded == 2; }));
    // The monitor thread stays alive on a failed port, and ShutdownPort closes it without adding a
    // message.
    EXPECT_TRUE(port.IsMonitorAlive());
    port.ShutdownPort();
    EXPECT_EQ(owner.Messages().size(), 1u);
    EXPECT_EQ(port.Stats().framesWritten, 0u);
    EXPECT_EQ(port.State(), CSerialPort::PortState::Closed);

    // Setup on a fresh pseudo-terminal after shutdown works as usual.
    Pty replugged;
    ASSERT_TRUE(port.SetupPort(&owner, replugged.path(), 9600, 'N'));
    ASSERT_TRUE(port.StartMonitor());
    replugged.Write({0x33});
    // Three bytes in total: the two from the closed terminal plus this one.
    ASSERT_TRUE(owner.WaitForBytes(3));
    ASSERT_TRUE(port.QueueSend(frame.data(), frame.size()));
    EXPECT_EQ(replugged.Read(frame.size()), frame);
    // Still only the single loss message.
    EXPECT_EQ(owner.Messages().size(), 1u);
}

TEST(SerialErrorTexts, PortErrorsNameThePortTheOperationAndTheCode) {
    struct Row {
        PortErrorKind kind;
        PortOp op;
        const char* text;
        const char* caption;
    };
    const Row rows[] = {
        {PortErrorKind::AccessDenied, PortOp::Wait,
         "/dev/ttyUSB0 ERROR_ACCESS_DENIED\uFF0CWaitCommEvent() Error Code:13", "COM WaitCommEvent Error"},
        {PortErrorKind::BadCommand, PortOp::Write,
         "/dev/ttyUSB0 ERROR_BAD_COMMAND\uFF0CWriteFile() Error Code:13", "COM WriteFile Error"},
        {PortErrorKind::BadCommand, PortOp::Read,
         "/dev/ttyUSB0 ERROR_BAD_COMMAND\uFF0CReadFile() Error Code:13", "COM ReadFile Error"},
    };
    for (const Row& r : rows) {
        // The text carries the path, the kind's name, the operation and the code; the caption
        // depends on the operation alone.
        EXPECT_EQ(PortErrorText("/dev/ttyUSB0", r.kind, r.op, 13), r.text);
        EXPECT_EQ(PortErrorCaption(r.op), r.caption);
    }
}

TEST(SerialErrorTexts, ApiErrorReportIsCutAt199Characters) {
    EXPECT_EQ(
        ApiErrorText("ReadFile()", "Input/output error", "/dev/ttyS0"),
        "WARNING:  ReadFile() Failed with the following error: \nInput/output error\nPort: /dev/ttyS0\n");
    const std::string longPath = "/dev/serial/by-id/" + std::string(300, 'x');
    const std::string cut = ApiErrorText("WriteFile()", "Input/output error", longPath);
    EXPECT_EQ(cut.size(), 199u);
    // The text is cut at 199 bytes, so anything in the path past the cut changes nothing.
    EXPECT_EQ(cut, ApiErrorText("WriteFile()", "Input/output error", longPath + "yyy"));
    // A two-byte character that the cut would split is dropped whole.
    const std::size_t before = ApiErrorText("WriteFile()", "x", "").size() - 1; // up to the port name
    // fill brings the text to exactly 198 bytes before é, whose two bytes would be the 199th and
    // 200th; the cut drops both, leaving the first 198 bytes of the text with fill alone (199
    // bytes, uncut), which is that text without its newline.
    const std::string fill(198 - before, 'p');
    EXPECT_EQ(ApiErrorText("WriteFile()", "x", fill + "\u00e9"),
              ApiErrorText("WriteFile()", "x", fill).substr(0, 198));
}

TEST(SerialErrorTexts, ErrorCodesMapToWhatTheOperatorIsTold) {
    const std::pair<int, PortErrorKind> rows[] = {
        {EAGAIN, PortErrorKind::Pending},      {EINTR, PortErrorKind::Pending},
        {EACCES, PortErrorKind::AccessDenied}, {EPERM, PortErrorKind::AccessDenied},
        {EIO, PortErrorKind::BadCommand},      {ENXIO, PortErrorKind::BadCommand},
        {ENODEV, PortErrorKind::BadCommand},   {EBADF, PortErrorKind::InvalidHandle},
        {ENOSPC, PortErrorKind::Other},
    };
    // EAGAIN and EINTR count as Pending, EPERM joins EACCES, and ENOSPC falls to Other.
    for (const auto& [err, kind] : rows)
        EXPECT_EQ(ClassifyPortError(err), kind) << err;
}

} // namespace
} // namespace kinetra
