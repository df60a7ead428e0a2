/*
 * Implements the scan line over a POSIX serial device held in m_fd, which is -1 whenever no port
 * is open. open closes any earlier port first. configure applies 8 data bits, parity and baud,
 * checks the speed read back, raises RTS and flushes. read loops between read and poll until bytes
 * arrive or the deadline passes, where the deadline is measured with now().
 */
#include "scan/ScanLine.h"

#include "serial/SerialPort.h"

#include <cerrno>
#include <chrono>
#include <cmath>

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace kinetra {

double PosixScanLine::now() const {
    using namespace std::chrono;
    // A steady clock never goes back, so deadlines computed from it stay valid.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int PosixScanLine::open(const std::string& path) {
    close();
    m_fd = OpenSerialDevice(path);
    if (m_fd >= 0) return 0;
    // A negative result carries the error, and it is returned as a positive code: -EBUSY becomes
    // EBUSY.
    const int err = -m_fd;
    m_fd = -1;
    return err;
}

bool PosixScanLine::configure(int baud, char parity) {
    if (m_fd < 0) return false;
    termios t{};
    if (::tcgetattr(m_fd, &t) != 0) return false;
    // The device's other settings are kept, and only the line settings are changed.
    termios wanted = t;
    if (!MakeLineSettings(wanted, baud, parity)) return false;
    // A pseudo-terminal drops the parity and says EINVAL: the speed read back decides.
    if (::tcsetattr(m_fd, TCSANOW, &wanted) != 0 && errno != EINVAL) return false;
    termios now{};
    if (::tcgetattr(m_fd, &now) != 0 || ::cfgetospeed(&now) != ::cfgetospeed(&wanted)) return false;
    int rts = TIOCM_RTS;
    ::ioctl(m_fd, TIOCMBIS, &rts); // a pseudo-terminal has no modem lines
    ::tcflush(m_fd, TCIOFLUSH);
    return true;
}

bool PosixScanLine::write(const std::uint8_t* bytes, std::size_t n) {
    std::size_t done = 0;
    while (m_fd >= 0 && done < n) {
        const ssize_t w = ::write(m_fd, bytes + done, n - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
        } else if (w < 0 && errno == EAGAIN) {
            pollfd p{m_fd, POLLOUT, 0};
            // Gives up when the driver accepts no more bytes within 100 ms.
            if (::poll(&p, 1, 100) <= 0) return false; // a request is a few bytes: the driver takes them
        } else if (!(w < 0 && errno == EINTR)) {
            return false;
        }
    }
    return done == n;
}

std::size_t PosixScanLine::read(std::uint8_t* buf, std::size_t capacity, double until) {
    if (m_fd < 0) return 0;
    for (;;) {
        // Bytes already waiting are returned even when the deadline has passed.
        const ssize_t r = ::read(m_fd, buf, capacity);
        if (r > 0) return static_cast<std::size_t>(r);
        const double left = until - now();
        if (left <= 0) return 0;
        pollfd p{m_fd, POLLIN, 0};
        // Rounds up, so 0.0004 s left waits 1 ms rather than 0 ms, which would spin.
        const int ms = static_cast<int>(std::ceil(left * 1000.0));
        if (::poll(&p, 1, ms) < 0 && errno != EINTR) return 0;
        // A hung-up line reads 0 or fails at once: wait out the time rather than spin.
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
            if (!(p.revents & POLLIN)) {
                const double rest = until - now();
                if (rest > 0) ::poll(nullptr, 0, static_cast<int>(std::ceil(rest * 1000.0)));
                return 0;
            }
        }
    }
}

void PosixScanLine::close() {
    if (m_fd < 0) return;
    ::tcflush(m_fd, TCIOFLUSH);
    CloseSerialDevice(m_fd);
    m_fd = -1;
}

} // namespace kinetra
