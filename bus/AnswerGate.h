// One request outstanding on a serial line, and when its answer is due: the part of
// the conversation that the window's acquisition and the headless bus scheduler
// share.
//
// The answer time counts from when the request was written to the line. A request is
// handed to the port first and the port's own thread writes it a moment later (much
// later when that thread is held up): until the port tells when it wrote the
// request, the time counts from the hand-over, and while the port still holds the
// request unwritten its answer cannot be late.
//
// An answer is judged by when its bytes arrived (the port stamps every block it
// reads), not by when they are handled: a block that arrived before the deadline
// belongs to the request even when it is handled after the deadline passed, and one
// that arrived after it meets a request that has already timed out.
//
// No clock, no timer and no lock of its own: the time is passed in.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "serial/FrameWrite.h"

namespace kinetra {

class AnswerGate {
public:
    using Time = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    explicit AnswerGate(Duration timeout = Duration::zero()) : m_timeout(timeout) {}

    void setTimeout(Duration timeout) { m_timeout = timeout; }
    Duration timeout() const { return m_timeout; }

    // A request was handed to the port at `now`: it is outstanding until answered
    // or given up.
    void requested(Time now) {
        m_outstanding = true;
        m_written = false;
        m_deadline = now + m_timeout;
        ++m_requests;
    }
    // What the port says of the request: once written, the deadline counts from
    // the write. At an expiry (`atExpiry`), a request the port still holds gets the
    // whole answer time again from `now`.
    void update(const FrameWrite& write, Time now, bool atExpiry) {
        if (!m_outstanding || m_written) return;
        if (write.state == FrameWrite::State::Written) {
            m_written = true;
            m_deadline = std::max(m_deadline, write.at + m_timeout);
        } else if (write.state == FrameWrite::State::Waiting && atExpiry && now >= m_deadline) {
            m_deadline = now + m_timeout;
        }
    }

    bool outstanding() const { return m_outstanding; }
    Time deadline() const { return m_deadline; }
    // A block that arrived at `arrival` came after the answer time of the request
    // outstanding ran out.
    bool late(Time arrival) const { return m_outstanding && arrival > m_deadline; }
    // The answer time has run out at `now`, and every block that arrived before it
    // has been handled: handOver is how long a block read from the line may take to
    // be handed over.
    bool expired(Time now, Duration handOver = Duration::zero()) const {
        return m_outstanding && now >= m_deadline + handOver;
    }
    // The answer came, or the request was given up.
    void close() { m_outstanding = false; }
    // Requests handed over so far: tells whether a newer request came meanwhile.
    std::uint64_t requests() const { return m_requests; }

private:
    Duration m_timeout;
    Time m_deadline{};
    bool m_outstanding = false;
    bool m_written = false;
    std::uint64_t m_requests = 0;
};

} // namespace kinetra
