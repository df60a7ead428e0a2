// The serial engine on POSIX systems: a terminal device opened non-blocking, poll(2)
// in the monitor thread, eventfds for the stop and send events.
#include "serial/SerialPort.h"

#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include <pthread.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace kinetra {

namespace {

// A line that hung up reports no error code of its own; it is treated as a read
// of a vanished device would be.
constexpr int kHangupError = EIO;

// Bytes read when the port signals input but reports none waiting: the read
// shows whether the line hung up or a non-tty device has data.
constexpr std::size_t kProbeSize = 64;

void SignalEvent(int fd) {
    const std::uint64_t one = 1;
    // An eventfd write fails only when the counter would overflow: it is signalled then.
    [[maybe_unused]] ssize_t r = ::write(fd, &one, sizeof one);
}

void ResetEvent(int fd) {
    std::uint64_t value;
    [[maybe_unused]] ssize_t r = ::read(fd, &value, sizeof value); // EAGAIN: not signalled
}

bool ExistsAsOtherThanCharacterDevice(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISCHR(st.st_mode);
}

int OpenDevice(const char* path, int flags) {
    return ::open(path, flags);
}

// Opens a character device for reading and writing, held by nobody else: -1 with
// errno set when that fails.
int OpenExclusive(CSerialPort::OpenFunction open, const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        ::close(fd);
        errno = ENODEV;
        return -1;
    }
    // flock shuts out every other program that locks; TIOCEXCL shuts out the ones
    // that do not (except the superuser). A device that is no tty has no TIOCEXCL.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        errno = err == EWOULDBLOCK ? EBUSY : err;
        return -1;
    }
    ::ioctl(fd, TIOCEXCL);
    return fd;
}

// The exclusive mode stays with the terminal while anyone else holds it open: it
// is given up before closing, so the port is free again for everybody.
void CloseDevice(int fd) {
    if (fd < 0) return;
    ::ioctl(fd, TIOCNXCL);
    ::close(fd);
}

speed_t SpeedOf(int baud) {
    switch (baud) {
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    case 230400:
        return B230400;
    default:
        return B0;
    }
}

constexpr tcflag_t kFrameBits = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR;

} // namespace

PortErrorKind ClassifyPortError(int err) {
    switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
        return PortErrorKind::Pending;
    case EACCES:
    case EPERM:
        return PortErrorKind::AccessDenied;
    case EIO:
    case ENXIO:
    case ENODEV:
        return PortErrorKind::BadCommand;
    case EBADF:
        return PortErrorKind::InvalidHandle;
    default:
        return PortErrorKind::Other;
    }
}

int OpenSerialDevice(const std::string& path) {
    if (path.empty()) return -ENOENT;
    if (ExistsAsOtherThanCharacterDevice(path)) return -ENODEV;
    const int fd = OpenExclusive(OpenDevice, path);
    return fd >= 0 ? fd : -errno;
}

void CloseSerialDevice(int fd) {
    CloseDevice(fd);
}

bool MakeLineSettings(termios& t, int baud, char parity) {
    const speed_t speed = SpeedOf(baud);
    if (speed == B0) return false;
    ::cfmakeraw(&t);
    t.c_iflag &= ~(IXOFF | IXANY);
    t.c_cflag &= ~(kFrameBits | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    switch (parity) {
    case 'E':
    case 'e':
        t.c_cflag |= PARENB;
        break;
    case 'O':
    case 'o':
        t.c_cflag |= PARENB | PARODD;
        break;
    case 'M':
    case 'm':
        t.c_cflag |= PARENB | CMSPAR | PARODD;
        break;
    case 'S':
    case 's':
        t.c_cflag |= PARENB | CMSPAR;
        break;
    default:
        break; // 'N' and every other letter: no parity
    }
    // Reads never wait: they ask only for bytes already in the driver.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    return true;
}

CSerialPort::CSerialPort() : m_pfnOpen(OpenDevice) {}

CSerialPort::~CSerialPort() {
    ShutdownPort();
    CloseEvents();
}

bool CSerialPort::SetupPort(SerialOwner* pPortOwner, const std::string& portName, int baud, char parity) {
    assert(pPortOwner != nullptr);
    if (portName.empty() || ExistsAsOtherThanCharacterDevice(portName)) {
        m_openError = portName.empty() ? ENOENT : ENODEV;
        return false;
    }

    StopMonitor();

    if (m_hStopEvent < 0) m_hStopEvent = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_hSendEvent < 0) m_hSendEvent = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_hStopEvent < 0 || m_hSendEvent < 0) {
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
        m_hComm = OpenExclusive(m_pfnOpen, portName);
        if (m_hComm < 0) {
            // The caller tells the operator; nothing is shown here.
            m_openError = errno;
            m_state = PortState::Failed;
            return false;
        }
        m_openError = 0;
        m_state = PortState::Open;
        ConfigurePort(baud, parity, failedOp, err);
        ::tcflush(m_hComm, TCIOFLUSH);
    }
    if (!failedOp.empty()) ReportSetupError(failedOp, err);
    return true;
}

// Sets the line; on failure names the step that failed and its error. The port
// stays open either way.
void CSerialPort::ConfigurePort(int baud, char parity, std::string& failedOp, int& err) {
    termios t{};
    if (::tcgetattr(m_hComm, &t) != 0) {
        err = errno;
        failedOp = "GetCommState()";
        return;
    }
    termios wanted = t;
    if (!MakeLineSettings(wanted, baud, parity)) {
        err = EINVAL; // no line speed for this baud rate
    } else if (::tcsetattr(m_hComm, TCSANOW, &wanted) != 0 && errno != EINVAL) {
        err = errno;
    } else {
        // tcsetattr succeeds when any part of the change was taken, and reports
        // EINVAL when a part was not: the speed and byte size read back decide.
        // Parity is not checked: a pseudo-terminal has no line and drops it (the
        // sensor simulator runs on one), which is that EINVAL when nothing else changed.
        termios now{};
        if (::tcgetattr(m_hComm, &now) != 0 || ::cfgetospeed(&now) != ::cfgetospeed(&wanted) ||
            (now.c_cflag & CSIZE) != CS8) {
            err = EINVAL;
        } else {
            int rts = TIOCM_RTS;
            // A pseudo-terminal has no modem lines; that is no error.
            if (::ioctl(m_hComm, TIOCMBIS, &rts) != 0 && errno != ENOTTY && errno != EINVAL) err = errno;
        }
    }
    if (err != 0) failedOp = "SetCommState()";
}

bool CSerialPort::StartMonitor() {
    if (m_hMonitorThread.joinable()) return false;
    {
        // Whatever arrived before monitoring starts is dropped, here rather than on
        // the new thread, so that everything after this call is kept.
        std::lock_guard lock(m_csPort);
        if (m_state == PortState::Closed) return false;
        if (m_state == PortState::Open) ::tcflush(m_hComm, TCIOFLUSH);
    }
    m_bMonitorAlive = true;
    m_hMonitorThread = std::thread(&CSerialPort::MonitorProc, this);
    ::pthread_setname_np(m_hMonitorThread.native_handle(), "kinetra-monitor");
    return true;
}

void CSerialPort::SignalSend() {
    SignalEvent(m_hSendEvent);
}

void CSerialPort::SignalStop() {
    m_bStopSignalled = true;
    if (m_hStopEvent >= 0) SignalEvent(m_hStopEvent);
}

void CSerialPort::ResetEvents() {
    m_bStopSignalled = false;
    if (m_hStopEvent >= 0) ResetEvent(m_hStopEvent);
    if (m_hSendEvent >= 0) ResetEvent(m_hSendEvent);
}

void CSerialPort::CloseEvents() {
    for (int* fd : {&m_hStopEvent, &m_hSendEvent}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void CSerialPort::ClosePort() {
    CloseDevice(m_hComm);
    m_hComm = -1;
    m_state = PortState::Closed;
}

void CSerialPort::MarkFailed() {
    std::lock_guard lock(m_csPort);
    CloseDevice(m_hComm);
    m_hComm = -1;
    m_state = PortState::Failed;
}

std::string CSerialPort::SystemErrorText(int err) {
    char buf[128];
    // The GNU strerror_r gives the text, in buf or a static string.
    return ::strerror_r(err, buf, sizeof buf);
}

void CSerialPort::MonitorProc() {
    for (;;) {
        int port;
        {
            std::lock_guard lock(m_csPort);
            port = m_state == PortState::Open ? m_hComm : -1;
        }
        // While the port is failed only the stop and send events are waited for.
        pollfd waitSet[3] = {{m_hStopEvent, POLLIN, 0}, {m_hSendEvent, POLLIN, 0}, {port, POLLIN, 0}};
        if (::poll(waitSet, port >= 0 ? 3 : 2, -1) < 0) {
            if (errno != EINTR) m_pOwner->showMessage(kReceiveErrorText, kReceiveErrorCaption);
            continue;
        }
        // Stop beats send beats a port event.
        if (waitSet[0].revents) break;
        if (waitSet[1].revents) {
            SendPending();
        } else if (waitSet[2].revents) {
            PortEvent(waitSet[2].revents);
        }
    }
    {
        std::lock_guard lock(m_csPort);
        ClosePort();
    }
    std::lock_guard lock(m_exitMutex);
    m_bMonitorAlive = false;
    m_exitCv.notify_all();
}

void CSerialPort::PortEvent(short revents) {
    if (revents & POLLNVAL) {
        HandleIoError(PortOp::Wait, EBADF);
        return;
    }
    const bool hangup = revents & (POLLHUP | POLLERR);
    // Bytes that came before a hang-up are still handed on.
    if (revents & POLLIN) DrainInput(!hangup);
    if (hangup && State() == PortState::Open) HandleIoError(PortOp::Wait, kHangupError);
}

// The send step: drop whatever of an earlier frame is still in the transmit queue,
// then write the queued frame whole. A stop ends a write that cannot go on.
void CSerialPort::SendPending() {
    ResetEvent(m_hSendEvent);
    int err = 0;
    {
        std::lock_guard lock(m_csPort);
        if (m_state != PortState::Open) { // a failed port discards the frame
            NoteFrameDropped(true);
            return;
        }
        ::tcflush(m_hComm, TCOFLUSH);
        std::size_t done = 0;
        while (done < m_sendLength) {
            ssize_t w = ::write(m_hComm, m_pSendBuffer.get() + done, m_sendLength - done);
            if (w > 0) {
                done += static_cast<std::size_t>(w);
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            if (w == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd ready[2] = {{m_hStopEvent, POLLIN, 0}, {m_hComm, POLLOUT, 0}};
                if (::poll(ready, 2, -1) < 0 && errno != EINTR) {
                    err = errno;
                    break;
                }
                if (ready[0].revents) return;
                continue; // a hang-up shows in the next write
            }
            err = errno;
            break;
        }
        if (err == 0) {
            NoteFrameWritten(done);
        } else {
            NoteFrameDropped(false);
        }
    }
    if (err != 0) HandleIoError(PortOp::Write, err);
}

// After each delivery the line gets the gather time to bring what follows before
// the next read: while a sensor streams, each block then holds about that much of
// the line, for one wake-up and one hand-over. False when a stop or a queued frame
// ended the rest early: the pass ends so that it is served at once.
bool CSerialPort::RestAfterDelivery() {
    if (m_gatherTime.count() <= 0) return true;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(m_gatherTime).count();
    timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd events[2] = {{m_hStopEvent, POLLIN, 0}, {m_hSendEvent, POLLIN, 0}};
    const int r = ::ppoll(events, 2, &timeout, nullptr);
    return r == 0 || (r < 0 && errno == EINTR);
}

// The receive pass: each read takes all bytes the driver holds at that moment and
// gives exactly one delivery, so a frame may arrive over several deliveries. The
// first read follows the port's signal at once; each later one follows a rest.
void CSerialPort::DrainInput(bool mayProbe) {
    for (bool first = true; !StopSignalled(); first = false) {
        std::size_t n = 0;
        {
            std::lock_guard lock(m_csPort);
            if (m_state != PortState::Open) return;
            int waiting = 0;
            if (::ioctl(m_hComm, FIONREAD, &waiting) == 0 && waiting > 0)
                n = static_cast<std::size_t>(waiting);
        }
        const bool probing = n == 0;
        if (probing) {
            // Input signalled but none waiting: a line that hung up (the read gives
            // end of file or an error) or a device without a byte count.
            if (!(first && mayProbe)) return;
            n = kProbeSize;
        }
        std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[n + 1]);
        if (!block) return;
        ssize_t got;
        int err = 0;
        std::chrono::steady_clock::time_point arrival;
        {
            std::lock_guard lock(m_csPort);
            if (m_state != PortState::Open) return;
            got = ::read(m_hComm, block.get(), n);
            arrival = std::chrono::steady_clock::now();
            if (got < 0) err = errno;
            if (got == 0) err = kHangupError;
        }
        if (got < 0 && ClassifyPortError(err) == PortErrorKind::Pending) return;
        const std::size_t count = got > 0 ? static_cast<std::size_t>(got) : 0;
        block[count] = 0;
        if (err != 0) HandleIoError(PortOp::Read, err);
        Deliver(block.get(), count, arrival);
        if (err != 0 || probing || !RestAfterDelivery()) return;
    }
}

} // namespace kinetra
