/*
 * Turns each outgoing frame into timed pieces for the caller to write. plan decides whether the
 * frame goes out, counts it, may corrupt it and put junk before it, and pace cuts the bytes into
 * pieces stamped with the moment their last byte leaves. m_freeAt carries the line's busy time
 * from one plan to the next, so frames never overlap. garble rewrites planned pieces, and
 * OutputSchedule keeps the deadlines of unasked frames.
 */
#include "simulator/LineOutput.h"

#include <algorithm>
#include <cmath>

namespace kinetra::sim {

namespace {
// Pieces of a paced frame hold at least this much line time, so a fast line is not
// written one byte per call.
constexpr double kMinPieceSeconds = 0.001;
// --split: pause between pieces.
constexpr double kSplitGapMin = 0.0005, kSplitGapMax = 0.003;
// --noise: junk bytes before a frame.
constexpr int kJunkMin = 1, kJunkMax = 6;
} // namespace

LineOutput::LineOutput(const SimOptions& o)
    : m_corruptEvery(o.corruptEvery), m_silentAfter(o.silentAfter), m_hangupAfter(o.hangupAfter),
      m_split(o.split), m_junk(o.junk), m_rng(o.seed) {
    setLine(o.baud, o.parity);
}

void LineOutput::setLine(int baud, Parity parity) {
    m_byteSeconds = static_cast<double>(bitsPerByte(parity)) / baud;
}

void LineOutput::pace(std::vector<Piece>& out, Piece::Kind kind, const Bytes& bytes, Bytes whole, double& t) {
    const std::size_t n = bytes.size();
    // Whole bytes per steady piece, at least one: at 9600 baud 1 ms / 1.04 ms rounds up to 1, and
    // at 115200 baud 1 ms / 86.8 us = 11.5 rounds up to 12.
    const auto steady = static_cast<std::size_t>(std::max(1.0, std::ceil(kMinPieceSeconds / m_byteSeconds)));
    std::size_t i = 0;
    bool first = true;
    while (i < n) {
        std::size_t size = steady;
        if (m_split) {
            std::uniform_int_distribution<std::size_t> pick(1, std::max<std::size_t>(1, n / 3));
            size = pick(m_rng);
            if (!first) t += std::uniform_real_distribution<double>(kSplitGapMin, kSplitGapMax)(m_rng);
        }
        size = std::min(size, n - i);
        t += static_cast<double>(size) * m_byteSeconds;
        const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(i);
        out.push_back(
            {kind, t, Bytes(begin, begin + static_cast<std::ptrdiff_t>(size)), first ? whole : Bytes{}});
        i += size;
        first = false;
    }
}

std::vector<Piece> LineOutput::plan(Bytes frame, double now, std::uint8_t avoid) {
    std::vector<Piece> out;
    // Checked before the count rises: with silentAfter 2, frames 1 and 2 are planned and every
    // later call returns nothing.
    if (m_silentAfter >= 0 && m_frames >= m_silentAfter) return out;
    if (hangupDue()) return out;
    ++m_frames;
    if (m_corruptEvery > 0 && m_frames % m_corruptEvery == 0)
        frame.back() ^= 0xFF; // the sum or the CRC's high byte

    double t = std::max(now, m_freeAt);
    if (m_junk) {
        Bytes junk(static_cast<std::size_t>(std::uniform_int_distribution<int>(kJunkMin, kJunkMax)(m_rng)));
        std::uniform_int_distribution<int> byte(0, 254);
        for (auto& b : junk) {
            const int v = byte(m_rng);
            b = static_cast<std::uint8_t>(v >= avoid ? v + 1 : v); // 255 values, `avoid` left out
        }
        pace(out, Piece::Junk, junk, junk, t);
    }
    pace(out, Piece::Frame, frame, frame, t);
    m_freeAt = t;
    return out;
}

void garble(std::vector<Piece>& pieces, std::uint8_t avoid) {
    const auto scramble = [avoid](Bytes& bytes) {
        for (std::uint8_t& b : bytes) {
            b = static_cast<std::uint8_t>(((b << 3) | (b >> 5)) ^ 0xA5);
            // Rotation and XOR map distinct bytes to distinct bytes, so only one input needs the
            // low-bit flip. With avoid 0x68, 0xB9 rotates to 0xCD, XORs to 0x68, and is flipped to
            // 0x69.
            if (b == avoid) b ^= 0x01;
        }
    };
    for (Piece& p : pieces) {
        p.kind = Piece::Garble;
        scramble(p.bytes);
        scramble(p.frame);
    }
}

void OutputSchedule::advance(double lineSeconds) {
    const double period = std::max(m_ratePeriod, lineSeconds);
    if (period != m_period) {
        // Rebased at the slot now due, taken with the old period and k, so earlier slots keep
        // their times. For example, at 100 Hz (0.01 s) an 11.5 ms frame moves the next slot to the
        // current due + 0.0115.
        m_base = due();
        m_k = 0;
        m_period = period;
    }
    ++m_k;
}

} // namespace kinetra::sim
