// Built into kinetra only by the benchmark build (-DKINETRA_SOAK_PROBE=ON), for
// scripts/soak.sh, which drives and reads the running program from outside:
//
//   SIGUSR1  presses the recording Start/Stop button, as the operator would;
//   SIGUSR2  prints one line on standard error:
//            "soak-probe frames=F refresh=N late-p50=A late-p99=B late-max=C holds=H"
//            F: data frames completed since start, N: expiries of the refresh timer
//            (value table and waveform), A..C: how late they ran, in milliseconds,
//            H: times the window's thread was held up (below).
//
// With KINETRA_SOAK_HOLD_MS=T in the environment, the window's thread is held up
// (kept busy) for T ms right after every tenth request written (every 2 s when
// polled every 200 ms), as a loaded desktop would hold it.
//
// The signals only wake the window's thread through a pipe; everything else runs
// there. Nothing of this exists in the program as shipped.
#include "app/KinetraDlg.h"
#include "platform/WindowTimers.h"
#include "protocol/RxParser.h"
#include "res/ControlIds.h"
#include "serial/Acquisition.h"

#include <QAbstractButton>
#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace kinetra {

namespace {

using Clock = std::chrono::steady_clock;

// Lateness histogram: 0.05 ms bins from -20 ms to +180 ms; the ends take the rest.
constexpr double kBinMs = 0.05;
constexpr double kLowestMs = -20.0;
constexpr std::size_t kBins = 4000;

struct TimerWatch {
    std::array<Clock::time_point, kTimerSpectrum + 1> due{};
    std::array<int, kTimerSpectrum + 1> period{};
    std::array<std::uint64_t, kBins> late{};
    std::uint64_t expiries = 0;
    double maxLateMs = 0;
    std::uint64_t frames = 0; // completed before the last rate tick
};

TimerWatch g_watch;
int g_holdMs = 0;
std::uint64_t g_requests = 0;
std::uint64_t g_holds = 0;
constexpr std::uint64_t kHoldEveryRequests = 10;

// Called when a request was written (the answer timer was started).
void requestWritten() {
    if (g_holdMs <= 0 || ++g_requests % kHoldEveryRequests != 0) return;
    QTimer::singleShot(0, [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(g_holdMs));
        ++g_holds;
    });
}
CKinetraDlg* g_pDlg = nullptr;
int g_wake[2] = {-1, -1};

void onTimer(int id, int periodMs) {
    if (id < 0 || id > kTimerSpectrum) return;
    const Clock::time_point now = Clock::now();
    TimerWatch& w = g_watch;
    const auto idx = static_cast<std::size_t>(id);
    if (periodMs > 0 && id == kTimerAnswer) requestWritten();
    if (periodMs > 0) { // set: the first expiry is one period away
        w.period[idx] = periodMs;
        w.due[idx] = now + std::chrono::milliseconds(periodMs);
        return;
    }
    if (id == kTimerRate && g_pDlg) {
        const int n = g_pDlg->Counters().m_frameCount; // the tick clears it next
        if (n > 0) w.frames += static_cast<std::uint64_t>(n);
    }
    if (id == kTimerRefresh) {
        const double lateMs = std::chrono::duration<double, std::milli>(now - w.due[idx]).count();
        long bin = static_cast<long>((lateMs - kLowestMs) / kBinMs);
        bin = bin < 0 ? 0 : bin >= static_cast<long>(kBins) ? static_cast<long>(kBins) - 1 : bin;
        ++w.late[static_cast<std::size_t>(bin)];
        ++w.expiries;
        if (lateMs > w.maxLateMs) w.maxLateMs = lateMs;
    }
    // The next expiry as Qt's precise timers schedule it: one period on, or one
    // period from now when that is already past.
    w.due[idx] += std::chrono::milliseconds(w.period[idx]);
    if (w.due[idx] < now) w.due[idx] = now + std::chrono::milliseconds(w.period[idx]);
}

double percentile(double fraction) {
    const TimerWatch& w = g_watch;
    if (w.expiries == 0) return 0;
    const auto rank = static_cast<std::uint64_t>(fraction * static_cast<double>(w.expiries - 1)) + 1;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < kBins; ++i) {
        seen += w.late[i];
        if (seen >= rank) return kLowestMs + (static_cast<double>(i) + 0.5) * kBinMs;
    }
    return kLowestMs + kBins * kBinMs;
}

void report() {
    std::uint64_t frames = g_watch.frames;
    if (g_pDlg && g_pDlg->Counters().m_frameCount > 0)
        frames += static_cast<std::uint64_t>(g_pDlg->Counters().m_frameCount);
    std::fprintf(
        stderr, "soak-probe frames=%llu refresh=%llu late-p50=%.3f late-p99=%.3f late-max=%.3f holds=%llu\n",
        static_cast<unsigned long long>(frames), static_cast<unsigned long long>(g_watch.expiries),
        percentile(0.50), percentile(0.99), g_watch.maxLateMs, static_cast<unsigned long long>(g_holds));
    std::fflush(stderr);
}

void pressStartStop() {
    if (!g_pDlg) return;
    if (auto* button = qobject_cast<QAbstractButton*>(g_pDlg->GetDlgItem(IDC_START_STOP))) button->click();
}

void onSignal(int sig) {
    const char c = sig == SIGUSR1 ? 'r' : 'q';
    [[maybe_unused]] ssize_t r = ::write(g_wake[1], &c, 1);
}

// The window exists once the modal run has started its event loop.
void findWindow() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* dlg = qobject_cast<CKinetraDlg*>(w)) {
            g_pDlg = dlg;
            QObject::connect(dlg, &QObject::destroyed, [] { g_pDlg = nullptr; });
            return;
        }
    }
    QTimer::singleShot(50, findWindow);
}

} // namespace

void InstallSoakProbe() {
    if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
    if (const char* hold = std::getenv("KINETRA_SOAK_HOLD_MS")) g_holdMs = std::atoi(hold);
    g_pTimerWatch = onTimer;
    auto* notifier = new QSocketNotifier(g_wake[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        char c;
        while (::read(g_wake[0], &c, 1) == 1) {
            if (c == 'r')
                pressStartStop();
            else
                report();
        }
    });
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGUSR1, &sa, nullptr);
    ::sigaction(SIGUSR2, &sa, nullptr);
    QTimer::singleShot(0, findWindow);
}

} // namespace kinetra
