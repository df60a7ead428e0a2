// When each frame came off the line. A block read from the port may hold many
// frames; the block's read time is when its last byte had arrived. A frame's own
// time is that less the line time of the bytes that followed it in the block, and
// never earlier than the previous frame of the port plus its own line time, so the
// frames of one port (and so of each sensor on it) have strictly rising times.
#pragma once

#include <chrono>
#include <cstddef>

namespace kinetra {

class FrameClock {
public:
    using Time = std::chrono::system_clock::time_point;
    using Duration = std::chrono::nanoseconds;

    // A wall clock set back by more than this is taken as it is: the times follow
    // the clock, not the frames before the change.
    static constexpr std::chrono::seconds kClockStep{1};

    // characterTime: one character on the line (start, data, parity, stop bits).
    explicit FrameClock(Duration characterTime) : m_character(characterTime) {}

    // The time of a frame of `frameBytes` bytes, followed in its block by
    // `bytesAfter` bytes, in a block read at `blockRead`.
    Time stamp(Time blockRead, std::size_t bytesAfter, std::size_t frameBytes);

    // The port was closed or reopened: the next frame starts afresh.
    void reset() { m_last = Time{}; }

private:
    Duration m_character;
    Time m_last{};
};

// The wall clock's time of a moment of the steady clock, taken now.
std::chrono::system_clock::time_point WallTimeOf(std::chrono::steady_clock::time_point t);

} // namespace kinetra
