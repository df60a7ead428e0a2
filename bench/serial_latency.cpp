// kinetra-serial-latency: how fast and how cheaply the serial engine hands received
// frames to its owner. A sensor streams frames into a pseudo-terminal (kinetra-sim
// with --sim, else a writer thread of this program); the engine reads them at
// 230400 baud. Reported: the delay from the moment the last byte of a frame was
// written to the moment the block holding it was delivered (p50, p99, max), and the
// CPU time of the monitor thread and of this process per second of streaming.
//
// The simulator logs a frame when it writes the frame's first piece; it writes a
// frame in pieces of about a millisecond of line time, so for frames longer than
// one piece (model C and D frames at 230400 baud) the delay is measured from the
// first piece and includes the rest of the frame's line time: an upper bound.
// Model A and B frames go out in one piece: their delay is the exact one.
//
// --gather-us N sets the monitor thread's gather time (default: the engine's own),
// 0 reads as soon as bytes wait.
//
//   kinetra-serial-latency [--sim PATH [--model A..D]] [--seconds N] [--rate HZ] [--frame-bytes N]
//   [--gather-us N]
#include "serial/SerialPort.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <pty.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

using kinetra::CSerialPort;
using kinetra::RxBlockInfo;
using kinetra::SerialOwner;

namespace {

constexpr int kBaud = 230400;

double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double CpuSeconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double ProcessCpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec * 1e-6; };
    return sec(ru.ru_utime) + sec(ru.ru_stime);
}

struct Frame {
    double sent; // when its last byte was written
    std::vector<std::uint8_t> bytes;
};

// Keeps every delivered byte and the time of each block, as cheaply as it can.
class TimingOwner : public SerialOwner {
public:
    TimingOwner() {
        m_bytes.reserve(64u << 20);
        m_blockEnds.reserve(1u << 20);
    }
    void deliverBlock(const std::uint8_t* data, std::size_t n, const RxBlockInfo&) override {
        const double t = Now();
        if (!m_haveClock.load(std::memory_order_acquire)) {
            pthread_getcpuclockid(pthread_self(), &m_monitorClock);
            m_haveClock.store(true, std::memory_order_release);
        }
        std::lock_guard lock(m_mutex);
        m_bytes.insert(m_bytes.end(), data, data + n);
        m_blockEnds.push_back({t, m_bytes.size()});
    }
    void showMessage(const std::string& text, const std::string& caption) override {
        std::fprintf(stderr, "[%s] %s\n", caption.c_str(), text.c_str());
    }
    bool MonitorCpu(double& seconds) const {
        if (!m_haveClock.load(std::memory_order_acquire)) return false;
        seconds = CpuSeconds(m_monitorClock);
        return true;
    }

    std::mutex m_mutex;
    std::vector<std::uint8_t> m_bytes;
    std::vector<std::pair<double, std::size_t>> m_blockEnds; // time, bytes delivered so far

private:
    std::atomic<bool> m_haveClock{false};
    clockid_t m_monitorClock{};
};

// The simulator's --log: "<seconds> TX <hex bytes>" for every frame it sent.
std::vector<Frame> ReadSimLog(const std::string& path) {
    std::vector<Frame> frames;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Frame f;
        std::string tag, hex;
        if (!(fields >> f.sent >> tag) || tag != "TX") continue;
        while (fields >> hex)
            f.bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex, nullptr, 16)));
        frames.push_back(std::move(f));
    }
    return frames;
}

// Delay of each frame: from its sending to the delivery of the block that completed
// it. The delivered stream starts at some frame boundary (earlier bytes were purged
// when the port was opened), found by comparing content.
std::vector<double> Delays(const std::vector<Frame>& frames, const TimingOwner& owner) {
    std::vector<double> delays;
    const auto& got = owner.m_bytes;
    std::size_t first = 0;
    for (; first < frames.size(); ++first) {
        std::size_t pos = 0;
        bool match = true;
        for (std::size_t k = first; k < frames.size() && pos < 64 && match; ++k)
            for (std::uint8_t b : frames[k].bytes) {
                if (pos >= got.size() || pos >= 64) break;
                if (got[pos++] != b) {
                    match = false;
                    break;
                }
            }
        if (match && pos > 0) break;
    }
    std::size_t end = 0, block = 0;
    for (std::size_t k = first; k < frames.size(); ++k) {
        end += frames[k].bytes.size();
        while (block < owner.m_blockEnds.size() && owner.m_blockEnds[block].second < end)
            ++block;
        if (block == owner.m_blockEnds.size()) break;
        delays.push_back(owner.m_blockEnds[block].first - frames[k].sent);
    }
    return delays;
}

// A 68 frame of frameBytes bytes with changing content, as a streaming sensor sends.
std::vector<std::uint8_t> MakeFrame(std::size_t frameBytes, unsigned counter) {
    std::vector<std::uint8_t> f(frameBytes);
    f[0] = 0x68;
    for (std::size_t i = 1; i < frameBytes; ++i)
        f[i] = static_cast<std::uint8_t>(counter * 31 + i * 7);
    return f;
}

struct Options {
    std::string sim;
    std::string model = "D";
    double seconds = 10;
    int rate = 100;
    std::size_t frameBytes = 31;
    long gatherUs = -1; // the engine's own
};

bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--sim")
            o.sim = value;
        else if (name == "--model")
            o.model = value;
        else if (name == "--seconds")
            o.seconds = std::atof(value.c_str());
        else if (name == "--rate")
            o.rate = std::atoi(value.c_str());
        else if (name == "--frame-bytes")
            o.frameBytes = static_cast<std::size_t>(std::atoi(value.c_str()));
        else if (name == "--gather-us")
            o.gatherUs = std::atol(value.c_str());
        else
            return false;
    }
    return argc % 2 == 1 && o.seconds > 0 && o.rate > 0 && o.frameBytes >= 2;
}

struct Sim {
    pid_t pid = -1;
    int stdinFd = -1; // closing it ends the simulator
    std::string path;
    std::string log;
};

bool StartSim(const Options& o, Sim& sim) {
    char logName[] = "/tmp/kinetra-sim-log-XXXXXX";
    const int logFd = mkstemp(logName);
    if (logFd < 0) return false;
    close(logFd);
    sim.log = logName;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string rate = std::to_string(o.rate), baud = std::to_string(kBaud);
    std::vector<std::string> args = {o.sim,    "--protocol", "68",     "--model", o.model, "--mode", "auto",
                                     "--rate", rate,         "--baud", baud,      "--log", sim.log};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&sim.pid, o.sim.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    sim.stdinFd = in[1];
    if (rc != 0) return false;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n')
        sim.path += c;
    close(out[0]);
    return !sim.path.empty();
}

void StopSim(Sim& sim) {
    if (sim.stdinFd >= 0) close(sim.stdinFd);
    if (sim.pid > 0) waitpid(sim.pid, nullptr, 0);
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    const auto k = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: %s [--sim PATH [--model A..D]] [--seconds N] [--rate HZ] [--frame-bytes N] "
                     "[--gather-us N]\n",
                     argv[0]);
        return 2;
    }

    TimingOwner owner;
    CSerialPort port;
    Sim sim;
    int master = -1, slave = -1;
    std::string path;
    if (!o.sim.empty()) {
        if (!StartSim(o, sim)) {
            std::fprintf(stderr, "cannot start %s\n", o.sim.c_str());
            StopSim(sim);
            return 1;
        }
        path = sim.path;
    } else {
        char name[128];
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return 1;
        path = name;
    }
    if (o.gatherUs >= 0) port.SetGatherTime(std::chrono::microseconds(o.gatherUs));
    if (!port.SetupPort(&owner, path, kBaud, 'N') || !port.StartMonitor()) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        StopSim(sim);
        return 1;
    }

    std::vector<Frame> frames;
    std::atomic<bool> run{true};
    std::thread writer;
    if (o.sim.empty()) {
        frames.reserve(static_cast<std::size_t>(o.seconds * o.rate) + 16);
        writer = std::thread([&] {
            const double period = 1.0 / o.rate;
            double due = Now();
            for (unsigned i = 0; run; ++i) {
                due += period;
                const double wait = due - Now();
                if (wait > 0) {
                    const timespec ts{static_cast<time_t>(wait),
                                      static_cast<long>((wait - std::floor(wait)) * 1e9)};
                    nanosleep(&ts, nullptr);
                }
                Frame f{0, MakeFrame(o.frameBytes, i)};
                if (write(master, f.bytes.data(), f.bytes.size()) != static_cast<ssize_t>(f.bytes.size()))
                    break;
                f.sent = Now();
                frames.push_back(std::move(f));
            }
        });
    }

    // Warm up for a second, then measure.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double monitor0 = 0, monitor1 = 0;
    const bool haveMonitor = owner.MonitorCpu(monitor0);
    const double process0 = ProcessCpuSeconds(), wall0 = Now();
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    owner.MonitorCpu(monitor1);
    const double process1 = ProcessCpuSeconds(), wall1 = Now();

    run = false;
    if (writer.joinable()) writer.join();
    port.ShutdownPort();
    StopSim(sim);
    if (!o.sim.empty()) {
        frames = ReadSimLog(sim.log);
        unlink(sim.log.c_str());
    }
    if (master >= 0) {
        close(master);
        close(slave);
    }

    const std::vector<double> delays = Delays(frames, owner);
    const double wall = wall1 - wall0;
    const kinetra::SerialStats stats = port.Stats();
    if (o.sim.empty())
        std::printf("source            own pty writer, %zu-byte frames\n", o.frameBytes);
    else
        std::printf("source            kinetra-sim --protocol 68 --model %s --mode auto\n", o.model.c_str());
    std::printf("baud, rate        %d, %d frames/s\n", kBaud, o.rate);
    std::printf("frames matched    %zu (sent %zu), %zu bytes each\n", delays.size(), frames.size(),
                frames.empty() ? std::size_t{0} : frames.back().bytes.size());
    std::printf("blocks delivered  %llu, %.2f per frame\n",
                static_cast<unsigned long long>(stats.blocksDelivered),
                delays.empty() ? 0.0 : static_cast<double>(stats.blocksDelivered) / delays.size());
    std::printf("delivery delay    p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", Percentile(delays, 0.50) * 1e3,
                Percentile(delays, 0.99) * 1e3,
                delays.empty() ? NAN : *std::max_element(delays.begin(), delays.end()) * 1e3);
    if (haveMonitor) std::printf("monitor thread    %.3f %% of a core\n", (monitor1 - monitor0) / wall * 100);
    std::printf("whole process     %.3f %% of a core%s\n", (process1 - process0) / wall * 100,
                o.sim.empty() ? " (includes the writer thread)" : "");
    return delays.empty() ? 1 : 0;
}
