// The poll worker: in answer mode it sends a read request to the sensor every poll
// period, or repeats the pending settings command until the sensor confirms it.
//
// The worker runs on a thread of its own and reaches the window only through the
// transmit call it is given, which stands for the synchronous WM_TX_FRAME: the
// window carries the frame to its transmit path on its own thread and returns when
// the frame has been handled. Each frame is built in storage of the turn that sends
// it and stays valid until that call returns.
//
// The worker is held and released cooperatively. It waits at the start of a turn
// while it is paused and is never stopped from outside in the middle of a turn; a
// pause that comes while a turn is past its wait lets that turn's one request go
// out and holds the next turn. Close() ends the loop and joins the thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "protocol/FrameCodec.h"
#include "protocol/ProtocolTypes.h"

namespace kinetra {

// What one turn of the worker hands to the transmit path, from the shared state as
// it is now: the pending settings command while one is pending, otherwise the read
// request of the selected protocol and model. Nothing (nullopt) while a command is
// pending that the protocol does not repeat: in the 68 protocol only SetBaud,
// SetOutputRate and SetAddress are repeated, in Modbus every kind but SaveSettings.
std::optional<RequestFrame> PollRequest(const ProtocolState& state);

// The pause between two turns. Tests put a sleeper of their own in its place to
// step the worker.
class PollSleeper {
public:
    virtual ~PollSleeper() = default;
    // Returns after period, or at once after Wake().
    virtual void Sleep(std::chrono::milliseconds period) = 0;
    // Ends the sleep in progress and every later one at once (the worker is closing).
    virtual void Wake() = 0;
};

// Sleeps on the steady clock.
class SteadySleeper final : public PollSleeper {
public:
    void Sleep(std::chrono::milliseconds period) override;
    void Wake() override;

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_woken = false;
};

class PollWorker {
public:
    // Stands for the synchronous WM_TX_FRAME: returns when the frame has been handled.
    using Transmit = std::function<void(std::span<const std::uint8_t> frame)>;

    // sleeper: the pause between turns; a SteadySleeper when none is given.
    PollWorker(ProtocolState& state, Transmit transmit, std::unique_ptr<PollSleeper> sleeper = nullptr);
    // Closes the worker if it still runs (without a message pump).
    ~PollWorker();
    PollWorker(const PollWorker&) = delete;
    PollWorker& operator=(const PollWorker&) = delete;

    // Creates the worker thread, paused (m_pollPaused true). Once only.
    void Start();

    // Sets the period of the next sleep; run = true releases a paused worker and sets
    // pollingActive, run = false holds it before its next request and clears
    // pollingActive.
    void SetPolling(bool run, std::uint8_t periodMs);
    // Holds the worker without touching the period (stop of acquisition).
    void Pause();

    // m_pollPaused: true while the worker is held; always !pollingActive.
    bool IsPaused() const;

    // Clears pollRun, wakes a paused or sleeping worker and joins its thread. A turn
    // in progress finishes first: while it waits in the transmit call, which the
    // window serves on the thread that calls Close(), pump is run again and again
    // (it should dispatch the window's pending calls) so the call can return. Without
    // a pump Close() must not be called on the thread that serves the transmit call.
    void Close(const std::function<void()>& pump = {});

    // Waits up to timeout until the worker thread is held at the start of a turn;
    // true when it is. For tests and diagnostics.
    bool WaitUntilHeld(std::chrono::milliseconds timeout) const;

private:
    void Run();
    void SetPaused(bool paused);

    ProtocolState& m_state;
    Transmit m_transmit;
    std::unique_ptr<PollSleeper> m_sleeper;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv; // m_pollPaused, pollRun, m_held, m_finished
    bool m_pollPaused = true;
    bool m_held = false;
    bool m_finished = false;
    std::thread m_pPollThread;
};

} // namespace kinetra
