// The serial engine on Windows: "\\.\COMn" opened for overlapped I/O, the line set
// through its control block, a monitor thread that waits for comm events and reads
// what the driver holds. Under wine a comm-event wait may complete with an empty
// mask while bytes wait, so the input queue (ClearCommError) decides, never the mask.
#include "serial/SerialPort.h"

#include <cassert>
#include <cctype>
#include <charconv>
#include <chrono>
#include <new>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace kinetra {

struct CSerialPort::Overlapped {
    OVERLAPPED port{}; // the port-event wait; its event is the third of the wait set
    OVERLAPPED io{};   // reads and writes
    DWORD events = 0;  // what the port-event wait reported (not trusted: the input queue decides)
};

namespace {

constexpr int kMaxPortNumber = 199;

// Every timeout of the port, in milliseconds: writes wait as long as they need, and
// reads never wait, as they ask only for bytes already in the driver's queue.
constexpr DWORD kPortTimeout = 1000000;

constexpr DWORD kPurgeAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;

HANDLE AsHandle(void* h) {
    return static_cast<HANDLE>(h);
}

// A manual-reset event, not signalled; reset when it exists already.
void MakeOrReset(void*& event) {
    if (event) {
        ::ResetEvent(AsHandle(event));
    } else {
        event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
}

void CloseEvent(void*& event) {
    if (event) ::CloseHandle(AsHandle(event));
    event = nullptr;
}

BYTE ParityCode(char parity) {
    switch (std::toupper(static_cast<unsigned char>(parity))) {
    case 'E':
        return EVENPARITY;
    case 'M':
        return MARKPARITY;
    case 'O':
        return ODDPARITY;
    case 'S':
        return SPACEPARITY;
    default:
        return NOPARITY; // 'N' and every other letter
    }
}

// Waits for an overlapped operation to end unless the stop event comes first; then
// the operation is cancelled. The count transferred, or the operation's error.
bool FinishOverlapped(HANDLE comm, OVERLAPPED& ov, HANDLE stop, DWORD& count, DWORD& err, bool& stopped) {
    HANDLE waitSet[2] = {stop, ov.hEvent};
    const DWORD r = ::WaitForMultipleObjects(2, waitSet, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0) {
        ::CancelIo(comm);
        ::GetOverlappedResult(comm, &ov, &count, TRUE);
        stopped = true;
        return false;
    }
    if (::GetOverlappedResult(comm, &ov, &count, TRUE)) return true;
    err = ::GetLastError();
    return false;
}

} // namespace

PortErrorKind ClassifyPortError(int err) {
    switch (static_cast<DWORD>(err)) {
    case ERROR_IO_PENDING:
    case ERROR_INVALID_PARAMETER:
    case ERROR_OPERATION_ABORTED: // a purge or a cancel ended the operation
        return PortErrorKind::Pending;
    case ERROR_ACCESS_DENIED:
        return PortErrorKind::AccessDenied;
    case ERROR_BAD_COMMAND:
    // What a pulled USB adapter and a vanished line report besides ERROR_BAD_COMMAND:
    // the device is gone either way.
    case ERROR_GEN_FAILURE:
    case ERROR_NOT_READY:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_BROKEN_PIPE:
        return PortErrorKind::BadCommand;
    case ERROR_INVALID_HANDLE:
        return PortErrorKind::InvalidHandle;
    default:
        return PortErrorKind::Other;
    }
}

int ComPortNumber(std::string_view name) {
    constexpr std::string_view kDevicePrefix = "\\\\.\\";
    if (name.substr(0, kDevicePrefix.size()) == kDevicePrefix) name.remove_prefix(kDevicePrefix.size());
    if (name.size() < 4) return 0;
    for (int i = 0; i < 3; ++i)
        if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i]) return 0;
    name.remove_prefix(3);
    if (name.front() == '0') return 0;
    int n = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
    if (ec != std::errc() || end != name.data() + name.size()) return 0;
    return n >= 1 && n <= kMaxPortNumber ? n : 0;
}

std::string ComDevicePath(int number) {
    return "\\\\.\\COM" + std::to_string(number);
}

CSerialPort::CSerialPort() : m_pOverlapped(std::make_unique<Overlapped>()) {}

CSerialPort::~CSerialPort() {
    ShutdownPort();
    CloseEvents();
}

bool CSerialPort::SetupPort(SerialOwner* pPortOwner, const std::string& portName, int baud, char parity) {
    assert(pPortOwner != nullptr);
    const int number = ComPortNumber(portName);
    if (number == 0) {
        m_openError = ERROR_FILE_NOT_FOUND;
        return false;
    }

    StopMonitor();

    MakeOrReset(m_pOverlapped->port.hEvent);
    MakeOrReset(m_pOverlapped->io.hEvent);
    MakeOrReset(m_hSendEvent);
    MakeOrReset(m_hStopEvent);
    if (!m_hStopEvent || !m_hSendEvent || !m_pOverlapped->port.hEvent || !m_pOverlapped->io.hEvent) {
        // Without its events no monitor thread could be stopped: the port stays shut.
        std::lock_guard lock(m_csPort);
        ClosePort();
        m_state = PortState::Failed;
        return false;
    }
    ResetEvents();

    m_pOwner = pPortOwner;
    m_pSendBuffer = std::make_unique<std::uint8_t[]>(kSendBufferSize);

    std::string failedOp;
    int err = 0;
    {
        std::lock_guard lock(m_csPort);
        ClosePort();
        m_portName = portName;
        HANDLE h = ::CreateFileA(ComDevicePath(number).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            // The caller tells the operator; nothing is shown here.
            m_openError = static_cast<int>(::GetLastError());
            m_state = PortState::Failed;
            return false;
        }
        m_hComm = h;
        m_openError = 0;
        m_state = PortState::Open;
        ConfigurePort(baud, parity, failedOp, err);
        ::PurgeComm(h, kPurgeAll);
    }
    if (!failedOp.empty()) ReportSetupError(failedOp, err);
    return true;
}

// Sets the line; on failure names the step that failed and its error. The port
// stays open either way.
void CSerialPort::ConfigurePort(int baud, char parity, std::string& failedOp, int& err) {
    HANDLE h = AsHandle(m_hComm);
    COMMTIMEOUTS timeouts{kPortTimeout, kPortTimeout, kPortTimeout, kPortTimeout, kPortTimeout};
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::SetCommTimeouts(h, &timeouts)) {
        failedOp = "SetCommTimeouts()";
    } else if (!::SetCommMask(h, EV_RXCHAR | EV_RXFLAG)) {
        failedOp = "SetCommMask()";
    } else if (!::GetCommState(h, &dcb)) {
        failedOp = "GetCommState()";
    } else {
        // Only these fields change; the rest stays as the driver reported it.
        dcb.BaudRate = static_cast<DWORD>(baud);
        dcb.ByteSize = 8;
        dcb.Parity = ParityCode(parity);
        dcb.StopBits = ONESTOPBIT;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        dcb.EvtChar = 'q';
        if (!::SetCommState(h, &dcb)) failedOp = "SetCommState()";
    }
    if (!failedOp.empty()) err = static_cast<int>(::GetLastError());
}

bool CSerialPort::StartMonitor() {
    if (m_hMonitorThread.joinable()) return false;
    {
        // Whatever arrived before monitoring starts is dropped, here rather than on
        // the new thread, so that everything after this call is kept.
        std::lock_guard lock(m_csPort);
        if (m_state == PortState::Closed) return false;
        if (m_state == PortState::Open) ::PurgeComm(AsHandle(m_hComm), kPurgeAll);
    }
    m_bMonitorAlive = true;
    m_hMonitorThread = std::thread(&CSerialPort::MonitorProc, this);
    return true;
}

void CSerialPort::SignalSend() {
    ::SetEvent(AsHandle(m_hSendEvent));
}

void CSerialPort::SignalStop() {
    m_bStopSignalled = true;
    if (m_hStopEvent) ::SetEvent(AsHandle(m_hStopEvent));
}

void CSerialPort::ResetEvents() {
    m_bStopSignalled = false;
    for (void* e : {m_hStopEvent, m_hSendEvent, m_pOverlapped->port.hEvent, m_pOverlapped->io.hEvent})
        if (e) ::ResetEvent(AsHandle(e));
}

void CSerialPort::CloseEvents() {
    CloseEvent(m_hStopEvent);
    CloseEvent(m_hSendEvent);
    CloseEvent(m_pOverlapped->port.hEvent);
    CloseEvent(m_pOverlapped->io.hEvent);
}

void CSerialPort::ClosePort() {
    if (m_hComm) ::CloseHandle(AsHandle(m_hComm));
    m_hComm = nullptr;
    m_state = PortState::Closed;
}

void CSerialPort::MarkFailed() {
    std::lock_guard lock(m_csPort);
    if (m_hComm) ::CloseHandle(AsHandle(m_hComm));
    m_hComm = nullptr;
    m_state = PortState::Failed;
}

std::string CSerialPort::SystemErrorText(int err) {
    char* text = nullptr;
    const DWORD n = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(err), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&text), 0,
        nullptr);
    std::string s = n && text ? std::string(text, n) : "Error " + std::to_string(static_cast<DWORD>(err));
    if (text) ::LocalFree(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s;
}

// The bytes in the driver's input queue. False, with the error, when the query failed.
bool CSerialPort::BytesWaiting(unsigned long& n, int& err) {
    std::lock_guard lock(m_csPort);
    n = 0;
    if (m_state != PortState::Open) return true;
    DWORD errors = 0;
    COMSTAT status{};
    if (!::ClearCommError(AsHandle(m_hComm), &errors, &status)) {
        err = static_cast<int>(::GetLastError());
        return false;
    }
    n = status.cbInQue;
    return true;
}

void CSerialPort::MonitorProc() {
    OVERLAPPED& ov = m_pOverlapped->port;
    bool waiting = false; // a port-event wait is pending
    for (;;) {
        HANDLE comm = nullptr;
        {
            std::lock_guard lock(m_csPort);
            if (m_state == PortState::Open) comm = AsHandle(m_hComm);
        }
        if (!comm) waiting = false; // a failed port's handle is closed, and its wait with it
        if (comm && !waiting) {
            ::ResetEvent(ov.hEvent);
            m_pOverlapped->events = 0;
            if (::WaitCommEvent(comm, &m_pOverlapped->events, &ov)) {
                // Completed at once: whatever the mask says, the input queue decides.
                unsigned long n = 0;
                int err = 0;
                if (!BytesWaiting(n, err)) {
                    HandleIoError(PortOp::Wait, err);
                } else if (n > 0 && !StopSignalled()) {
                    DrainInput();
                }
                if (::WaitForSingleObject(AsHandle(m_hStopEvent), 0) == WAIT_OBJECT_0) break;
                if (::WaitForSingleObject(AsHandle(m_hSendEvent), 0) == WAIT_OBJECT_0) SendPending();
                continue;
            }
            const DWORD err = ::GetLastError();
            if (err == ERROR_IO_PENDING) {
                waiting = true;
            } else if (err != ERROR_INVALID_PARAMETER) {
                HandleIoError(PortOp::Wait, static_cast<int>(err));
                continue;
            }
        }
        // Stop beats send beats a port event. While the port is failed only the stop
        // and send events are waited for.
        HANDLE waitSet[3] = {AsHandle(m_hStopEvent), AsHandle(m_hSendEvent), ov.hEvent};
        const DWORD r = ::WaitForMultipleObjects(waiting ? 3 : 2, waitSet, FALSE, INFINITE);
        if (r == WAIT_OBJECT_0) break;
        if (r == WAIT_OBJECT_0 + 1) {
            SendPending();
        } else if (r == WAIT_OBJECT_0 + 2) {
            waiting = false;
            DWORD unused = 0;
            if (!::GetOverlappedResult(comm, &ov, &unused, FALSE)) {
                HandleIoError(PortOp::Wait, static_cast<int>(::GetLastError()));
                continue;
            }
            unsigned long n = 0;
            int err = 0;
            if (!BytesWaiting(n, err)) {
                HandleIoError(PortOp::Wait, err);
            } else if (n > 0) {
                DrainInput();
            }
        } else {
            m_pOwner->showMessage(kReceiveErrorText, kReceiveErrorCaption);
        }
    }
    {
        // Closing the port ends a pending wait; its record is a member and outlives it.
        std::lock_guard lock(m_csPort);
        ClosePort();
    }
    std::lock_guard lock(m_exitMutex);
    m_bMonitorAlive = false;
    m_exitCv.notify_all();
}

// The send step: drop whatever of an earlier frame is still in the transmit queue,
// then write the queued frame whole. A stop ends a write that cannot go on.
void CSerialPort::SendPending() {
    ::ResetEvent(AsHandle(m_hSendEvent));
    int err = 0;
    bool afterWait = false;
    {
        std::lock_guard lock(m_csPort);
        if (m_state != PortState::Open) { // a failed port discards the frame
            NoteFrameDropped(true);
            return;
        }
        HANDLE comm = AsHandle(m_hComm);
        OVERLAPPED& ov = m_pOverlapped->io;
        ov.Offset = ov.OffsetHigh = 0;
        ::ResetEvent(ov.hEvent);
        ::PurgeComm(comm, PURGE_TXABORT | PURGE_TXCLEAR);
        DWORD done = 0;
        if (!::WriteFile(comm, m_pSendBuffer.get(), static_cast<DWORD>(m_sendLength), &done, &ov)) {
            DWORD e = ::GetLastError();
            if (e == ERROR_IO_PENDING) {
                bool stopped = false;
                e = 0;
                if (!FinishOverlapped(comm, ov, AsHandle(m_hStopEvent), done, e, stopped)) {
                    if (stopped) {
                        NoteFrameDropped(false);
                        return;
                    }
                    afterWait = true;
                }
            }
            err = static_cast<int>(e);
        }
        if (err == 0) {
            NoteFrameWritten(done);
        } else {
            NoteFrameDropped(false);
        }
    }
    if (err == 0) return;
    if (afterWait && ClassifyPortError(err) == PortErrorKind::Other) {
        ReportApiError("GetOverlappedResults() in WriteFile()", err);
    } else {
        HandleIoError(PortOp::Write, err);
    }
}

// After each delivery the line gets the gather time to bring what follows before
// the next read. False when a stop or a queued frame ended the rest early.
bool CSerialPort::RestAfterDelivery() {
    if (m_gatherTime.count() <= 0) return true;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(m_gatherTime).count();
    HANDLE events[2] = {AsHandle(m_hStopEvent), AsHandle(m_hSendEvent)};
    return ::WaitForMultipleObjects(2, events, FALSE, static_cast<DWORD>(ms)) == WAIT_TIMEOUT;
}

// The receive pass: each read takes all bytes the driver holds at that moment and
// gives exactly one delivery, so a frame may arrive over several deliveries.
void CSerialPort::DrainInput() {
    while (!StopSignalled()) {
        unsigned long n = 0;
        int queryErr = 0;
        if (!BytesWaiting(n, queryErr)) {
            // A port whose device went away fails here first.
            if (ClassifyPortError(queryErr) != PortErrorKind::Other) HandleIoError(PortOp::Read, queryErr);
            return;
        }
        if (n == 0) return;
        std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[n + 1]);
        if (!block) return;
        DWORD got = 0;
        int err = 0;
        bool afterWait = false;
        std::chrono::steady_clock::time_point arrival;
        {
            std::lock_guard lock(m_csPort);
            if (m_state != PortState::Open) return;
            HANDLE comm = AsHandle(m_hComm);
            OVERLAPPED& ov = m_pOverlapped->io;
            ov.Offset = ov.OffsetHigh = 0;
            ::ResetEvent(ov.hEvent);
            if (!::ReadFile(comm, block.get(), n, &got, &ov)) {
                DWORD e = ::GetLastError();
                if (e == ERROR_IO_PENDING) {
                    bool stopped = false;
                    e = 0;
                    if (!FinishOverlapped(comm, ov, AsHandle(m_hStopEvent), got, e, stopped)) {
                        if (stopped) return;
                        afterWait = true;
                    }
                }
                err = static_cast<int>(e);
                if (err != 0) got = 0;
            }
            arrival = std::chrono::steady_clock::now();
        }
        if (err != 0 && ClassifyPortError(err) == PortErrorKind::Pending) return;
        block[got] = 0;
        if (err != 0) {
            if (afterWait && ClassifyPortError(err) == PortErrorKind::Other) {
                ReportApiError("GetOverlappedResults() in ReadFile()", err);
            } else {
                HandleIoError(PortOp::Read, err);
            }
        }
        Deliver(block.get(), got, arrival);
        if (err != 0 || !RestAfterDelivery()) return;
    }
}

} // namespace kinetra
