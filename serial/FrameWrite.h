// What the port knows of the frame it was handed last: whether, and when, its own
// thread wrote it to the line.
#pragma once

#include <chrono>
#include <cstdint>

namespace kinetra {

// What the port knows of the frame it was handed last.
struct FrameWrite {
    enum class State : std::uint8_t {
        Unknown, // the port cannot tell (or dropped the frame): count from the hand-over
        Waiting, // the port holds the frame and has not written it yet
        Written, // written to the line at `at`
    };
    State state = State::Unknown;
    std::chrono::steady_clock::time_point at{};
};

} // namespace kinetra
