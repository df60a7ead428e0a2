// The sensor's transmit side: paces frames as the serial line would carry them and
// injects the faults asked for on the command line. Pure planning: it hands back the
// pieces to write and when, and the caller writes them.
#pragma once

#include "simulator/DeviceCodec.h"
#include "simulator/SimOptions.h"

#include <random>
#include <vector>

namespace kinetra::sim {

// Start, data and stop bits, plus the parity bit when there is one.
inline int bitsPerByte(Parity p) {
    return p == Parity::None ? 10 : 11;
}

struct Piece {
    enum Kind { Frame, Junk, Garble, Echo } kind;
    double at; // when the piece's last byte has left the sensor: write it then
    Bytes bytes;
    Bytes frame; // the whole frame, on the first piece of a frame only (for the log)
};

class LineOutput {
public:
    explicit LineOutput(const SimOptions& o);

    void setLine(int baud, Parity parity);
    double byteSeconds() const { return m_byteSeconds; }
    // When the line is free again after what has been planned.
    double freeAt() const { return m_freeAt; }

    // Plans one frame, starting no earlier than `now`. Nothing is planned once the
    // sensor is silent or about to hang up. Junk bytes never equal `avoid`.
    std::vector<Piece> plan(Bytes frame, double now, std::uint8_t avoid);

    long framesPlanned() const { return m_frames; }
    // After --hangup-after N frames, the caller closes the terminal once they are out.
    bool hangupDue() const { return m_hangupAfter >= 0 && m_frames >= m_hangupAfter; }

private:
    void pace(std::vector<Piece>& out, Piece::Kind kind, const Bytes& bytes, Bytes whole, double& t);

    double m_byteSeconds = 0;
    double m_freeAt = 0;
    long m_frames = 0;
    long m_corruptEvery;
    long m_silentAfter;
    long m_hangupAfter;
    bool m_split;
    bool m_junk;
    std::mt19937_64 m_rng;
};

// What planned pieces become at a host whose line is at another baud rate: every byte
// arrives as some other byte, never `avoid` (the byte a frame starts with), so the
// host finds no frame in them. They keep their timing.
void garble(std::vector<Piece>& pieces, std::uint8_t avoid);

// Deadlines of unasked frames: slot k is due at base + k * period, computed from the
// base each time so the rate does not drift. A frame longer on the line than the period
// stretches the period to the frame's line time: frames then go back to back, as fast
// as the line allows. A simulator that woke late sends the frames it owes back to back,
// up to kMaxLate behind; beyond that it starts again from the present.
class OutputSchedule {
public:
    static constexpr double kMaxLate = 0.1; // seconds

    void start(double now, double ratePeriod) {
        m_base = now;
        m_ratePeriod = m_period = ratePeriod;
        m_k = 0;
    }
    // A new rate, from the frame now due on.
    void setRate(double ratePeriod) { start(due(), ratePeriod); }
    double due() const { return m_base + static_cast<double>(m_k) * m_period; }
    double period() const { return m_period; }
    // Before sending the due frame at `now`: give up what is owed from too long ago.
    void catchUp(double now) {
        if (now - due() > kMaxLate) start(now, m_ratePeriod);
    }
    // The due frame went out; it takes lineSeconds on the line.
    void advance(double lineSeconds);

private:
    double m_base = 0;
    double m_ratePeriod = 1;
    double m_period = 1;
    long long m_k = 0;
};

} // namespace kinetra::sim
