// kinetra-scan-timing: how long the sensor scan takes against kinetra-sim on a
// pseudo-terminal (README, "Finding the sensor"). Each case starts a simulator with
// settings the scan does not know, scans its terminal and reports the time until the
// sensor was found; the last rows give the stated bound of a full scan of one port
// and the time from a cancel until the port is closed. Prints a Markdown table.
//
//   kinetra-scan-timing [PATH-OF-KINETRA-SIM]
#include "scan/SensorScan.h"
#include "serial/SerialPort.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kinetra;

namespace {

std::string g_sim =
#ifdef KINETRA_SIM_PATH
    KINETRA_SIM_PATH;
#else
    "kinetra-sim";
#endif

// kinetra-sim with the given options; ends when this object does.
class Sim {
public:
    explicit Sim(std::vector<std::string> args) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            std::vector<char*> argv{g_sim.data()};
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp(g_sim.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        char c;
        pollfd p{out[0], POLLIN, 0};
        while (::poll(&p, 1, 5000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n')
            m_path += c;
        ::close(out[0]);
    }
    ~Sim() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    const std::string& path() const { return m_path; }

private:
    pid_t m_pid = -1;
    std::string m_path;
};

struct FirstFound : ScanObserver {
    const ScanLine& line;
    double start = 0, at = -1;
    std::atomic<int> steps{0};
    explicit FirstFound(const ScanLine& l) : line(l) {}
    void found(const FoundSensor&) override {
        if (at < 0) at = line.now() - start;
    }
    void progress(const ScanProgress&) override { ++steps; }
};

// Seconds until the first sensor was found (-1: none), and what was found.
double TimeToFind(const std::vector<std::string>& simArgs, bool full, std::string& what) {
    Sim sim(simArgs);
    if (sim.path().empty()) return -2;
    PosixScanLine line;
    FirstFound seen(line);
    SensorScanner scanner(line, seen);
    seen.start = line.now();
    const ScanResult r = scanner.run({{sim.path()}, {}, full});
    what = r.found.empty() ? "nothing" : DescribeFound(r.found.front()).substr(sim.path().size() + 1);
    return seen.at;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1) g_sim = argv[1];
    struct Case {
        const char* goal;
        std::vector<std::string> args;
        bool full;
        double limit;
    };
    const std::vector<Case> cases{
        {"first-start settings (Modbus03, 9600, address 1)", {"--protocol", "modbus"}, false, 1},
        {"68, address 0, 2400 baud", {"--model", "C", "--baud", "2400"}, false, 15},
        {"68, address 0, 4800 baud", {"--baud", "4800"}, false, 15},
        {"Modbus, address 1, 230400 baud",
         {"--protocol", "modbus", "--model", "D", "--baud", "230400"},
         false,
         15},
        {"Modbus, address 1, 38400 baud, streaming 25 Hz",
         {"--protocol", "modbus", "--baud", "38400", "--mode", "auto", "--rate", "25"},
         false,
         15},
        {"Modbus, address 100, 9600, full scan", {"--protocol", "modbus", "--address", "100"}, true, 20},
        {"Modbus, address 247, 9600, full scan", {"--protocol", "modbus", "--address", "247"}, true, 20},
    };
    std::printf("| sensor | found | after | goal |\n|---|---|---|---|\n");
    for (const Case& c : cases) {
        std::string what;
        const double t = TimeToFind(c.args, c.full, what);
        std::printf("| %s | %s | %.2f s | %s %.0f s |\n", c.goal, what.c_str(), t,
                    t >= 0 && t <= c.limit ? "met, within" : "MISSED,", c.limit);
        std::fflush(stdout);
    }

    const double quickBound = SensorScanner::WorstCaseSeconds({{"/dev/ttyUSB0"}, {}, false});
    const double fullBound = SensorScanner::WorstCaseSeconds({{"/dev/ttyUSB0"}, {}, true});
    std::printf("\nA port with no sensor, at most: %.1f s for a scan, %.0f s (%.1f min) for a full scan.\n",
                quickBound, fullBound, fullBound / 60);

    // Cancel: from the call until run() has returned with the port closed.
    Sim silent({"--silent-after", "0"});
    double worst = 0;
    for (int i = 0; i < 20 && !silent.path().empty(); ++i) {
        PosixScanLine line;
        FirstFound seen(line);
        SensorScanner scanner(line, seen);
        std::thread t([&] { scanner.run({{silent.path()}, {}, true}); });
        const int steps = 5 + i * 7;
        while (seen.steps < steps)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto c0 = std::chrono::steady_clock::now();
        scanner.cancel();
        t.join();
        worst = std::max(worst, std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count());
    }
    std::printf("Cancel: the port closed at most %.0f ms after the cancel (20 cancels; goal 500 ms).\n",
                worst * 1000);
    return 0;
}
