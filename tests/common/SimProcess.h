// kinetra-sim as a child process, for every test that talks to a simulated sensor:
// started with its options (and optionally a link and a log of the test's choice),
// it prints its terminal's path, runs until its standard input closes, and is ended
// by its process id. Also the host's side of its terminal in raw bytes (HostLine),
// the reader of its --log file, and a scratch folder of the test's own. Qt-free, so
// the unit tests of the core use it as the window's tests do.
#pragma once

#include "common/TempDir.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace kinetra::test {

using SimBytes = std::vector<std::uint8_t>;

// Seconds of CLOCK_MONOTONIC, the clock of the simulator's log.
inline double monotonicSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The simulator to run: $KINETRA_SIM (set by ctest), else the one built with the tests.
inline std::string simProgram() {
    if (const char* fromEnvironment = std::getenv("KINETRA_SIM"); fromEnvironment && *fromEnvironment)
        return fromEnvironment;
#ifdef KINETRA_SIM_PATH
    return KINETRA_SIM_PATH;
#else
    return "kinetra-sim";
#endif
}

// "68 04 00 04 08": lower-case hex, one blank between bytes.
inline std::string hexOf(const SimBytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (const std::uint8_t b : bytes) {
        if (!s.empty()) s += ' ';
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// ---------------------------------------------------------------------------------
// The simulator's log: "<seconds> <TAG> <bytes in hex>" a line.

struct SimEvent {
    double seconds = 0;
    std::string tag; // RX, TX, DROP, JUNK, GARBLE
    SimBytes bytes;
};

// The events of a log, those with the given tag only when one is given.
inline std::vector<SimEvent> readSimLog(const std::string& path, const std::string& tag = {}) {
    std::vector<SimEvent> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        SimEvent e;
        std::string seconds;
        if (!(fields >> seconds >> e.tag)) continue;
        if (!tag.empty() && e.tag != tag) continue;
        e.seconds = std::strtod(seconds.c_str(), nullptr);
        for (std::string byte; fields >> byte;)
            e.bytes.push_back(static_cast<std::uint8_t>(std::strtoul(byte.c_str(), nullptr, 16)));
        out.push_back(std::move(e));
    }
    return out;
}

// ---------------------------------------------------------------------------------

class SimProcess {
public:
    // args: the simulator's options; link, log: --link and --log paths when not empty.
    explicit SimProcess(std::vector<std::string> args, std::string link = {}, std::string log = {})
        : m_link(std::move(link)), m_log(std::move(log)) {
        if (!m_link.empty()) args.insert(args.end(), {"--link", m_link});
        if (!m_log.empty()) {
            ::unlink(m_log.c_str());
            args.insert(args.end(), {"--log", m_log});
        }
        for (std::size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "--baud") m_baud = std::atoi(args[i + 1].c_str());
        start(args);
    }
    ~SimProcess() { stop(); }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // The terminal the simulator printed (or the first line of --help).
    const std::string& path() const { return m_path; }
    const std::string& link() const { return m_link; }
    const std::string& log() const { return m_log; }
    pid_t pid() const { return m_pid; }
    // The baud rate the simulator was started with.
    int baud() const { return m_baud; }

    // True once the simulator has printed its terminal and its link is in place.
    bool ready() const {
        struct stat st {};
        return !m_path.empty() && (m_link.empty() || ::lstat(m_link.c_str(), &st) == 0);
    }

    // True when the simulator has ended (for example after --hangup-after).
    bool finished() {
        reap(false);
        return m_status.has_value() || m_pid <= 0;
    }
    // Waits for the simulator to end; its exit status (128 + signal when killed), or
    // nullopt on the deadline.
    std::optional<int> waitExit(std::chrono::milliseconds within = std::chrono::seconds(3)) {
        const auto end = std::chrono::steady_clock::now() + within;
        while (!reap(false) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return m_status;
    }
    // Closes the simulator's standard input: it ends by itself.
    void endInput() {
        if (m_stdin >= 0) ::close(m_stdin);
        m_stdin = -1;
    }
    void signal(int sig) {
        if (m_pid > 0 && !m_status) ::kill(m_pid, sig);
    }
    // Ends the simulator: its input closes; if it has not ended within 3 s it gets
    // SIGTERM, then SIGKILL.
    void stop() {
        endInput();
        if (m_stdout >= 0) ::close(m_stdout);
        m_stdout = -1;
        if (m_pid <= 0 || m_status) return;
        if (waitExit()) return;
        signal(SIGTERM);
        if (waitExit()) return;
        signal(SIGKILL);
        reap(true);
    }

    // The log's events, with the given tag only when one is given.
    std::vector<SimEvent> events(const std::string& tag = {}) const { return readSimLog(m_log, tag); }

private:
    void start(const std::vector<std::string>& args) {
        const std::string program = simProgram();
        // Everything the child needs is made before fork: it only duplicates and execs.
        std::vector<std::string> owned(args);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (std::string& a : owned)
            argv.push_back(a.data());
        argv.push_back(nullptr);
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
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_stdin = in[1];
        m_stdout = out[0];
        if (m_pid > 0) m_path = readLine(std::chrono::seconds(5));
    }

    bool reap(bool block) {
        if (m_status) return true;
        if (m_pid <= 0) return false;
        int status = 0;
        if (::waitpid(m_pid, &status, block ? 0 : WNOHANG) != m_pid) return false;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }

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
        return line;
    }

    std::string m_link;
    std::string m_log;
    int m_baud = 9600;
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    std::string m_path;
    std::optional<int> m_status;
};

// ---------------------------------------------------------------------------------
// The host's side of a terminal in raw bytes, at the baud rate it is opened with.

class HostLine {
public:
    HostLine() = default;
    ~HostLine() { close(); }
    HostLine(const HostLine&) = delete;
    HostLine& operator=(const HostLine&) = delete;

    bool open(const std::string& path, int baud) {
        close();
        m_hungUp = false;
        m_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (m_fd < 0) return false;
        return setBaud(baud);
    }
    // Reprograms the line as a host does when the sensor moves to another rate.
    bool setBaud(int baud) {
        termios t{};
        if (::tcgetattr(m_fd, &t) != 0) return false;
        ::cfmakeraw(&t);
        const speed_t speed = speedOf(baud);
        return speed != B0 && ::cfsetspeed(&t, speed) == 0 && ::tcsetattr(m_fd, TCSANOW, &t) == 0;
    }
    void close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

    bool send(const SimBytes& b) {
        return ::write(m_fd, b.data(), b.size()) == static_cast<ssize_t>(b.size());
    }

    // Reads until `want` bytes have come or the deadline passes.
    SimBytes receive(std::size_t want, std::chrono::milliseconds within = std::chrono::seconds(2)) {
        SimBytes got;
        const auto end = std::chrono::steady_clock::now() + within;
        while (got.size() < want && std::chrono::steady_clock::now() < end) {
            pollfd p{m_fd, POLLIN, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                    .count();
            if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) continue;
            std::uint8_t buf[4096];
            const ssize_t n = ::read(m_fd, buf, std::min(sizeof buf, want - got.size()));
            if (n > 0) {
                got.insert(got.end(), buf, buf + n);
            } else if (n == 0 || errno == EIO) { // the simulator closed the terminal
                m_hungUp = true;
                break;
            }
        }
        return got;
    }
    SimBytes ask(const SimBytes& request, std::size_t want,
                 std::chrono::milliseconds within = std::chrono::seconds(2)) {
        if (!send(request)) return {};
        return receive(want, within);
    }
    bool hungUp() const { return m_hungUp; }

    static speed_t speedOf(int baud) {
        switch (baud) {
        case 2400:
            return B2400;
        case 4800:
            return B4800;
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        case 230400:
            return B230400;
        default:
            return B0;
        }
    }

private:
    int m_fd = -1;
    bool m_hungUp = false;
};

} // namespace kinetra::test
