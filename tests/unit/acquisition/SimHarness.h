// Acquisition with the real serial engine and receive parser against kinetra-sim on a
// pseudo-terminal. SimWindow plays the main window: the engine's monitor thread hands
// it each block and waits, as it waits for the window, until the test's thread has
// parsed it (serve); timers run on a clock the test steps. Every wait has a deadline.
#pragma once

#include "AcquisitionFakes.h"
#include "protocol/RxParser.h"
#include "serial/Acquisition.h"
#include "serial/SerialPort.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kinetra::test {

using namespace std::chrono_literals;

// kinetra-sim started with the given options; path() is the terminal it printed.
class SimProcess {
public:
    explicit SimProcess(std::vector<std::string> args) {
#ifdef KINETRA_SIM_PATH
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            std::vector<char*> argv{const_cast<char*>(KINETRA_SIM_PATH)};
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(KINETRA_SIM_PATH, argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_stdin = in[1];
        m_stdout = out[0];
        m_path = readLine(5s);
#else
        (void)args;
#endif
    }
    ~SimProcess() {
        if (m_stdin >= 0) ::close(m_stdin); // the simulator ends when its input closes
        if (m_stdout >= 0) ::close(m_stdout);
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    const std::string& path() const {
        return m_path;
    }

private:
    std::string readLine(std::chrono::milliseconds within) {
        std::string line;
        const auto end = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{m_stdout, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char c;
            if (::read(m_stdout, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return {};
    }

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    std::string m_path;
};

class SimWindow : public SerialOwner, public RxOwner {
public:
    TempDir dir;
    ProtocolState protocol;
    RxContext rx;
    RxCounters counters;
    MeasurementState measurement;
    SpectrumState spectrum;
    SerialTrace trace;
    FakeView view;
    ManualTimers timers;
    FakePoll poll{protocol};
    CIniFile ini{dir.path() + "/Config.ini"};
    CSerialPort port;
    CSerialEngine engine{port, *this};
    RxParser parser{rx, counters, measurement, protocol, trace, *this};
    Acquisition acq{AcquisitionShared{protocol, rx, counters, measurement, spectrum, trace},
                    engine,
                    view,
                    timers,
                    poll,
                    ini,
                    Language::English};

    SimWindow() {
        timers.onTimer = [this](int id) { acq.OnTimer(id); };
    }
    ~SimWindow() override { port.ShutdownPort(); }

    // --- the window's side of the engine (monitor thread) --------------------------

    void deliverBlock(const std::uint8_t* data, std::size_t n, const RxBlockInfo&) override {
        Pending block{std::vector<std::uint8_t>(data, data + n)};
        std::unique_lock lock(m_mutex);
        m_queue.push_back(&block);
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return block.done; });
    }
    void showMessage(const std::string& text, const std::string&) override {
        std::lock_guard lock(m_mutex);
        m_messages.push_back(text);
    }
    void runPendingCalls() override { serve(); }

    // --- what the parser asks of the window -------------------------------------------

    void stopAnswerTimer() override { timers.killTimer(kTimerAnswer); }
    void postSettingReply() override { ++settingReplies; }
    int settingReplies = 0;

    // --- the test's thread --------------------------------------------------------------

    // Parses every block the monitor thread is waiting with.
    void serve() {
        std::unique_lock lock(m_mutex);
        while (!m_queue.empty()) {
            Pending* block = m_queue.front();
            m_queue.pop_front();
            lock.unlock();
            if (protocol.protocol.load() == DeviceProtocol::Vexa68)
                parser.Parse68(block->bytes.data(), block->bytes.size());
            else
                parser.ParseModbus(block->bytes.data(), block->bytes.size());
            lock.lock();
            block->done = true;
            m_cv.notify_all();
        }
    }

    // Serves blocks until pred holds; false when it did not within the deadline.
    bool serveUntil(const std::function<bool()>& pred, std::chrono::milliseconds within = 10s) {
        const auto end = std::chrono::steady_clock::now() + within;
        for (;;) {
            serve();
            if (pred()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::unique_lock lock(m_mutex);
            m_cv.wait_for(lock, 20ms, [&] { return !m_queue.empty(); });
        }
    }

    std::vector<std::string> messages() {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }

private:
    struct Pending {
        std::vector<std::uint8_t> bytes;
        bool done = false;
    };
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Pending*> m_queue;
    std::vector<std::string> m_messages;
};

// The lines of a --log file with the given tag ("RX", "TX"), without their time.
inline std::vector<std::string> LogLines(const std::string& path, const std::string& tag) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string seconds, lineTag;
        fields >> seconds >> lineTag;
        if (lineTag != tag) continue;
        std::string rest;
        std::getline(fields, rest);
        if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
        for (char& c : rest)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.push_back(rest);
    }
    return out;
}

inline std::string Hex(const RequestFrame& frame) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : frame.view()) {
        if (!s.empty()) s += ' ';
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

} // namespace kinetra::test
