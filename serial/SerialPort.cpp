// What the serial engine does the same way on every system: the operator's texts,
// the frame accounting, the stop handshake and the handling of a failed operation.
#include "serial/SerialPort.h"

#include <cassert>
#include <chrono>
#include <cstring>

namespace kinetra {

namespace {

constexpr std::size_t kMaxReportLength = 199;

struct OpNames {
    const char* call;    // as in the operator's texts
    const char* caption; // of the message box
};

OpNames NamesOf(PortOp op) {
    switch (op) {
    case PortOp::Wait:
        return {"WaitCommEvent()", "COM WaitCommEvent Error"};
    case PortOp::Write:
        return {"WriteFile()", "COM WriteFile Error"};
    case PortOp::Read:
        return {"ReadFile()", "COM ReadFile Error"};
    }
    return {"", ""};
}

} // namespace

std::string PortErrorText(std::string_view port, PortErrorKind kind, PortOp op, int err) {
    const char* name = kind == PortErrorKind::AccessDenied ? "ERROR_ACCESS_DENIED" : "ERROR_BAD_COMMAND";
    // The separator is a full-width comma with no blank after it.
    std::string text(port);
    text += ' ';
    text += name;
    text += "\uFF0C";
    text += NamesOf(op).call;
    text += " Error Code:";
    text += std::to_string(err);
    return text;
}

std::string PortErrorCaption(PortOp op) {
    return NamesOf(op).caption;
}

std::string PlainPortErrorText(PortOp op, int err) {
    static constexpr const char* kWhat[] = {"waiting for the port", "writing", "reading"};
    return std::string(kWhat[static_cast<int>(op)]) + " failed: " + CSerialPort::SystemErrorText(err);
}

std::string ApiErrorText(std::string_view operation, std::string_view systemText, std::string_view port) {
    std::string text = "WARNING:  ";
    text += operation;
    text += " Failed with the following error: \n";
    text += systemText;
    text += "\nPort: ";
    text += port;
    text += '\n';
    if (text.size() > kMaxReportLength) {
        std::size_t cut = kMaxReportLength;
        // Never split a multi-byte character of the port name.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text.resize(cut);
    }
    return text;
}

CSerialPort::PortState CSerialPort::State() const {
    std::lock_guard lock(m_csPort);
    return m_state;
}

SerialStats CSerialPort::Stats() const {
    SerialStats s;
    s.blocksDelivered = m_blocksDelivered.load(std::memory_order_relaxed);
    s.bytesDelivered = m_bytesDelivered.load(std::memory_order_relaxed);
    s.framesWritten = m_framesWritten.load(std::memory_order_relaxed);
    s.bytesWritten = m_bytesWritten.load(std::memory_order_relaxed);
    s.framesDiscarded = m_framesDiscarded.load(std::memory_order_relaxed);
    return s;
}

bool CSerialPort::QueueSend(const std::uint8_t* bytes, std::size_t length) {
    std::lock_guard lock(m_csPort);
    if (m_state == PortState::Closed || !m_pSendBuffer || length > kSendBufferSize) return false;
    if (length > 0) std::memcpy(m_pSendBuffer.get(), bytes, length);
    m_sendLength = length;
    m_framesQueued.fetch_add(1, std::memory_order_relaxed);
    SignalSend();
    return true;
}

FrameWrite CSerialPort::LastFrameWrite() const {
    // The frame numbers are set under the port lock; reading the number of the frame
    // written before its time is safe, as the next frame cannot be written before it
    // is queued, and it is queued by the caller that asks here.
    const std::uint64_t queued = m_framesQueued.load(std::memory_order_acquire);
    FrameWrite w;
    if (queued == 0) return w;
    if (m_lastWritten.load(std::memory_order_acquire) == queued) {
        w.state = FrameWrite::State::Written;
        w.at = std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(m_lastWrittenAt.load(std::memory_order_relaxed)));
    } else if (m_lastDropped.load(std::memory_order_acquire) != queued && m_bMonitorAlive.load()) {
        w.state = FrameWrite::State::Waiting;
    }
    return w;
}

// Under the port lock, by the send step.
void CSerialPort::NoteFrameWritten(std::size_t bytes) {
    m_framesWritten.fetch_add(1, std::memory_order_relaxed);
    m_bytesWritten.fetch_add(bytes, std::memory_order_relaxed);
    m_lastWrittenAt.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                          std::memory_order_relaxed);
    m_lastWritten.store(m_framesQueued.load(std::memory_order_relaxed), std::memory_order_release);
}

// Under the port lock: a frame that a failed port discarded, or whose write failed.
void CSerialPort::NoteFrameDropped(bool discarded) {
    if (discarded) m_framesDiscarded.fetch_add(1, std::memory_order_relaxed);
    m_lastDropped.store(m_framesQueued.load(std::memory_order_relaxed), std::memory_order_release);
}

void CSerialPort::ShutdownPort() {
    StopMonitor();
    {
        std::lock_guard lock(m_csPort);
        ClosePort();
        m_pSendBuffer.reset();
    }
    ResetEvents();
}

// The stop handshake: the monitor thread may be waiting for the owner to handle a
// block or a message box, and the owner may be served by this very thread, so the
// owner runs its pending calls until the monitor thread has ended.
void CSerialPort::StopMonitor() {
    SignalStop();
    if (!m_hMonitorThread.joinable()) return;
    assert(std::this_thread::get_id() != m_hMonitorThread.get_id());
    std::unique_lock lock(m_exitMutex);
    while (m_bMonitorAlive) {
        lock.unlock();
        if (m_pOwner) m_pOwner->runPendingCalls();
        lock.lock();
        m_exitCv.wait_for(lock, std::chrono::milliseconds(1), [this] { return !m_bMonitorAlive; });
    }
    lock.unlock();
    m_hMonitorThread.join();
}

void CSerialPort::HandleIoError(PortOp op, int err) {
    const PortErrorKind kind = ClassifyPortError(err);
    switch (kind) {
    case PortErrorKind::Pending:
        return;
    case PortErrorKind::AccessDenied:
    case PortErrorKind::BadCommand:
        MarkFailed();
        {
            const bool plain = m_pOwner->plainTexts();
            const std::string text =
                plain ? PlainPortErrorText(op, err) : PortErrorText(m_portName, kind, op, err);
            const std::string caption = plain ? std::string() : PortErrorCaption(op);
            if (kind == PortErrorKind::BadCommand) {
                // The device went away or hung up: the owner is told at once and may
                // wait for it to come back while the operator reads the box.
                m_pOwner->portLost(text, caption);
            } else {
                m_pOwner->showMessage(text, caption);
            }
        }
        return;
    case PortErrorKind::InvalidHandle:
        MarkFailed();
        return;
    case PortErrorKind::Other:
        // An unknown failure of the wait leaves the port unusable; one of a read or
        // a write is only reported.
        if (op == PortOp::Wait) MarkFailed();
        if (m_pOwner->plainTexts())
            m_pOwner->showMessage(PlainPortErrorText(op, err), {});
        else
            ReportApiError(NamesOf(op).call, err);
        return;
    }
}

void CSerialPort::ReportApiError(std::string_view operation, int err) {
    m_pOwner->showMessage(ApiErrorText(operation, SystemErrorText(err), m_portName), kApiErrorCaption);
}

void CSerialPort::ReportSetupError(std::string_view operation, int err) {
    if (m_pOwner->plainTexts())
        m_pOwner->showMessage("setting up the line failed: " + SystemErrorText(err), {});
    else
        ReportApiError(operation, err);
}

void CSerialPort::Deliver(const std::uint8_t* data, std::size_t n,
                          std::chrono::steady_clock::time_point arrival) {
    RxBlockInfo info;
    info.portName = m_portName;
    info.byteCount = static_cast<int>(n);
    info.arrival = arrival;
    m_blocksDelivered.fetch_add(1, std::memory_order_relaxed);
    m_bytesDelivered.fetch_add(n, std::memory_order_relaxed);
    m_pOwner->deliverBlock(data, n, info);
}

} // namespace kinetra
