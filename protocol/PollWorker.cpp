/*
 * Runs the poll loop on its own thread. Each turn waits while paused, asks PollRequest for a frame
 * built from the shared ProtocolState, hands it to the transmit callback, and then sleeps for
 * pollPeriodMs. m_pollPaused, m_held and m_finished are guarded by m_mutex and signalled on m_cv.
 * Start creates the thread already paused; SetPolling and Pause move it between held and running.
 * Close clears pollRun under the lock, wakes both the condition variable and the sleeper, and
 * joins the thread, pumping the caller's messages while a transmit call is still in progress.
 */
#include "protocol/PollWorker.h"

#include <pthread.h>

namespace kinetra {

namespace {

// Which pending kinds a turn repeats. The 68 protocol repeats only the commands
// whose confirmation the worker can wait for; a pending Save or parity change
// there silences the worker (not even a read goes out) until it is cleared.
bool IsRepeated(DeviceProtocol protocol, CommandKind kind) {
    if (protocol == DeviceProtocol::Vexa68)
        return kind == CommandKind::SetBaud || kind == CommandKind::SetOutputRate ||
               kind == CommandKind::SetAddress;
    // Modbus repeats every real command except Save; a pending kind of None is never repeated, so
    // it sends nothing.
    return kind != CommandKind::None && kind != CommandKind::SaveSettings;
}

} // namespace

std::optional<RequestFrame> PollRequest(const ProtocolState& state) {
    const PendingCommand pending = state.pending(); // kind, phase and value of one command
    const DeviceProtocol protocol = state.protocol.load();
    const SensorModel model = state.model.load();
    const std::uint8_t address = state.deviceAddress.load();
    // A nonzero phase means a settings command awaits confirmation and takes the place of the read
    // for this turn.
    if (pending.phase != 0) {
        if (!IsRepeated(protocol, pending.kind)) return std::nullopt;
        return BuildRequest(protocol, pending.kind, address, pending.value, model);
    }
    return BuildRequest(protocol, CommandKind::Read, address, 0, model);
}

// ---------------------------------------------------------------------------------

void SteadySleeper::Sleep(std::chrono::milliseconds period) {
    std::unique_lock lock(m_mutex);
    // m_woken is never cleared, so after Wake every later sleep returns at once.
    m_cv.wait_for(lock, period, [this] { return m_woken; });
}

void SteadySleeper::Wake() {
    {
        std::lock_guard lock(m_mutex);
        m_woken = true;
    }
    // Notifies after the lock is released, so a woken sleeper can take the mutex straight away.
    m_cv.notify_all();
}

// ---------------------------------------------------------------------------------

PollWorker::PollWorker(ProtocolState& state, Transmit transmit, std::unique_ptr<PollSleeper> sleeper)
    : m_state(state), m_transmit(std::move(transmit)),
      m_sleeper(sleeper ? std::move(sleeper) : std::make_unique<SteadySleeper>()) {}

PollWorker::~PollWorker() {
    Close();
}

void PollWorker::Start() {
    // A second call is ignored. Pausing before the thread exists makes its first turn wait to be
    // released.
    if (m_pPollThread.joinable()) return;
    SetPaused(true);
    m_pPollThread = std::thread([this] { Run(); });
    ::pthread_setname_np(m_pPollThread.native_handle(), "kinetra-poll");
}

void PollWorker::SetPaused(bool paused) {
    {
        std::lock_guard lock(m_mutex);
        m_pollPaused = paused;
    }
    m_cv.notify_all();
}

void PollWorker::SetPolling(bool run, std::uint8_t periodMs) {
    // The period is stored before the release, so the first sleep after release already uses it.
    m_state.pollPeriodMs.store(periodMs);
    SetPaused(!run);
    m_state.pollingActive.store(run);
}

void PollWorker::Pause() {
    SetPaused(true);
    m_state.pollingActive.store(false);
}

bool PollWorker::IsPaused() const {
    std::lock_guard lock(m_mutex);
    return m_pollPaused;
}

bool PollWorker::WaitUntilHeld(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [this] { return m_held; });
}

void PollWorker::Run() {
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            // Waits only while the loop is still meant to run. m_held is published and notified so
            // that WaitUntilHeld sees it. The predicate also checks pollRun, so Close can release
            // a held worker.
            if (m_pollPaused && m_state.pollRun.load()) {
                m_held = true;
                m_cv.notify_all();
                m_cv.wait(lock, [this] { return !m_pollPaused || !m_state.pollRun.load(); });
                m_held = false;
            }
            // Checked after any wait, so a worker released by Close leaves the loop without
            // sending.
            if (!m_state.pollRun.load()) break;
        }
        // The frame lives in this turn's storage until the transmit call returns.
        if (const std::optional<RequestFrame> frame = PollRequest(m_state)) m_transmit(frame->view());
        // The period is a uint8_t, so a sleep lasts at most 255 ms; a period of 0 sends the next
        // turn at once.
        m_sleeper->Sleep(std::chrono::milliseconds(m_state.pollPeriodMs.load()));
    }
    {
        std::lock_guard lock(m_mutex);
        m_finished = true;
    }
    m_cv.notify_all();
}

void PollWorker::Close(const std::function<void()>& pump) {
    {
        std::lock_guard lock(m_mutex); // so a worker about to wait cannot miss it
        // Stored under m_mutex so the worker cannot test pollRun and then start waiting after the
        // notify has gone out.
        m_state.pollRun.store(false);
    }
    m_cv.notify_all();
    m_sleeper->Wake();
    // Without a thread there is nothing to wait for.
    if (!m_pPollThread.joinable()) return;
    if (pump) {
        std::unique_lock lock(m_mutex);
        // The lock is dropped around pump so the worker can take it to set m_finished. The 5 ms
        // wait bounds how long pending window calls sit between pumps.
        while (!m_finished) {
            lock.unlock();
            pump();
            lock.lock();
            m_cv.wait_for(lock, std::chrono::milliseconds(5), [this] { return m_finished; });
        }
    }
    // The join happens only after m_finished is seen (with a pump); without one it blocks until
    // the worker's current turn ends.
    m_pPollThread.join();
}

} // namespace kinetra
