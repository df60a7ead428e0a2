#include "protocol/FrameTime.h"

#include <algorithm>

namespace kinetra {

FrameClock::Time FrameClock::stamp(Time blockRead, std::size_t bytesAfter, std::size_t frameBytes) {
    Time t = blockRead - m_character * static_cast<Duration::rep>(bytesAfter);
    if (m_last != Time{} &&
        (t <= m_last || t < m_last + m_character * static_cast<Duration::rep>(frameBytes))) {
        // Not before the previous frame had ended and this one had come after it, yet
        // never after its block was read (a line faster than its settings, as a
        // pseudo-terminal is); and strictly after the previous frame.
        const Time earliest =
            std::min(m_last + m_character * static_cast<Duration::rep>(frameBytes), blockRead);
        if (m_last - t < kClockStep) t = std::max(earliest, m_last + Duration(1));
    }
    m_last = t;
    return t;
}

std::chrono::system_clock::time_point WallTimeOf(std::chrono::steady_clock::time_point t) {
    const auto wall = std::chrono::system_clock::now();
    const auto steady = std::chrono::steady_clock::now();
    return wall - std::chrono::duration_cast<std::chrono::system_clock::duration>(steady - t);
}

} // namespace kinetra
