// The window's timers with their periods written out as numbers, once, for the tests
// to hold the program's constants to: a test that compared a constant only with
// itself would pass whatever the constant became.
#pragma once

#include "serial/Acquisition.h"

namespace kinetra::test {

struct TimerPeriod {
    int id;
    const char* job;
    int ms;       // as the program's description gives it
    int constant; // the program's own constant
};

inline constexpr TimerPeriod kTimerPeriods[] = {
    {kTimerProbe, "start-up probe, after acquisition started", 300, kProbeDelayMs},
    {kTimerRefresh, "value table and waveform", 300, kRefreshPeriodMs},
    {kTimerRate, "output rate", 1000, kRatePeriodMs},
    {kTimerAnswer, "answer timeout", 300, kAnswerTimeoutMs},
    {kTimerTrace, "cursor readout and trace flush", 500, kTracePeriodMs},
    {kTimerModeCheck, "mode check, after the probe request", 200, kModeCheckDelayMs},
    {kTimerSpectrum, "spectrum analysis", 500, kSpectrumPeriodMs},
    {kTimerReconnect, "looking for a lost port", 250, kReconnectCheckMs},
};

// The written period of a timer; 0 for a timer not in the table.
constexpr int periodOf(int id) {
    for (const TimerPeriod& t : kTimerPeriods)
        if (t.id == id) return t.ms;
    return 0;
}

} // namespace kinetra::test
