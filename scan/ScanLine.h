// The line a scan talks over, one port at a time: open it exclusively, set its baud
// rate and parity, write a request, and read what comes with a deadline. The clock
// belongs to the line, so tests run a scan on a simulated line in simulated time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kinetra {

class ScanLine {
public:
    virtual ~ScanLine() = default;

    // Seconds on a monotonic clock.
    virtual double now() const = 0;
    // Opens the port for this program alone: 0, or the system's error (EBUSY when
    // another program holds it, ENOENT when it is not there, EACCES ...).
    virtual int open(const std::string& path) = 0;
    // Sets 8 data bits, the parity letter ('N', 'E', 'O'), one stop bit and the baud
    // rate, and drops whatever was received before. False when the line refuses it.
    virtual bool configure(int baud, char parity) = 0;
    virtual bool write(const std::uint8_t* bytes, std::size_t n) = 0;
    // Waits until bytes arrive or until the time `until` (of now()); returns the
    // number read into buf, 0 when the time came first.
    virtual std::size_t read(std::uint8_t* buf, std::size_t capacity, double until) = 0;
    // Drops what is unsent and unread and closes the port; nothing when none is open.
    virtual void close() = 0;
};

// A serial device of this system, opened as the program's serial engine opens it.
class PosixScanLine : public ScanLine {
public:
    ~PosixScanLine() override { close(); }
    double now() const override;
    int open(const std::string& path) override;
    bool configure(int baud, char parity) override;
    bool write(const std::uint8_t* bytes, std::size_t n) override;
    std::size_t read(std::uint8_t* buf, std::size_t capacity, double until) override;
    void close() override;

private:
    int m_fd = -1;
};

} // namespace kinetra
