// kinetra-stream-cpu: the CPU cost of the serial engine while a sensor streams, the
// same program on Linux and on Windows (under wine), so the two can be compared on
// one machine. It opens the named port at the given baud rate, takes everything
// the sensor sends for the given seconds and prints the frames' bytes, the blocks
// and the process's CPU time. scripts/windows/cpu.sh runs it against kinetra-sim
// at 1000 frames a second on both systems and adds wine's own server.
//
//   kinetra-stream-cpu PORT BAUD SECONDS
#include "serial/SerialPort.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif

namespace {

class CountingOwner : public kinetra::SerialOwner {
public:
    void deliverBlock(const std::uint8_t*, std::size_t n, const kinetra::RxBlockInfo&) override {
        bytes += n;
        ++blocks;
    }
    void showMessage(const std::string& text, const std::string& caption) override {
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    }
    std::atomic<std::uint64_t> bytes{0}, blocks{0};
};

// User and system CPU seconds of this process so far.
double ProcessCpuSeconds() {
#ifdef _WIN32
    FILETIME created, exited, kernel, user;
    ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto seconds = [](const FILETIME& t) {
        return ((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
#else
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
#endif
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: kinetra-stream-cpu PORT BAUD SECONDS\n");
        return 2;
    }
    CountingOwner owner;
    kinetra::CSerialPort port;
    if (!port.SetupPort(&owner, argv[1], std::atoi(argv[2]), 'N') || !port.StartMonitor()) {
        std::fprintf(stderr, "kinetra-stream-cpu: %s does not open (error %d)\n", argv[1], port.OpenError());
        return 1;
    }
    const double cpuBefore = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[3])));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    port.ShutdownPort();
    std::printf("seconds %.2f bytes %llu blocks %llu cpu_s %.3f cpu_percent %.2f\n", wall,
                static_cast<unsigned long long>(owner.bytes.load()),
                static_cast<unsigned long long>(owner.blocks.load()), cpu, 100 * cpu / wall);
    return owner.bytes.load() > 0 ? 0 : 1;
}
