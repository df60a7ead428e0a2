#include "scan/ScanFrames.h"

#include "protocol/FrameCodec.h"

namespace kinetra {

namespace {

constexpr std::uint8_t kHeader68 = 0x68;
constexpr std::uint8_t kExceptionBit = 0x80;
constexpr std::size_t kExceptionSize = 5;
constexpr int kModbusMaxAddress = 247;

bool IsDataLength68(std::uint8_t l) {
    return l == 13 || l == 16 || l == 45 || l == 48;
}

} // namespace

int FrameSizeAt(const std::uint8_t* p, std::size_t have, HeardFrame& frame) {
    if (have < 2) return 0;
    bool maybe = false; // a frame may still start here once more bytes are in

    // 68 data answer.
    if (p[0] == kHeader68 && IsDataLength68(p[1])) {
        const std::size_t size = std::size_t{p[1]} + 1;
        if (have < size) {
            maybe = true;
        } else if (Sum8(p + 1, size - 2) == p[size - 1]) {
            frame = {HeardFrame::Kind::Data68, p[2], p[3], p[1], 0};
            return static_cast<int>(size);
        }
    }

    // Modbus answers come from addresses 1 .. 247 (0 is the broadcast, which nobody answers).
    if (p[0] >= 1 && p[0] <= kModbusMaxAddress) {
        const std::uint8_t fn = p[1];
        if (fn == 0x03 || fn == 0x04) {
            if (have < 3) {
                maybe = true;
            } else if (p[2] >= 1) { // an echo of our own read request carries 00 here
                const std::size_t size = std::size_t{p[2]} + 5;
                if (have < size) {
                    maybe = true;
                } else if (Crc16(p, size) == 0) {
                    frame = {HeardFrame::Kind::ModbusRead, p[0], fn, p[2], 0};
                    return static_cast<int>(size);
                }
            }
        } else if (fn == (0x03 | kExceptionBit) || fn == (0x04 | kExceptionBit)) {
            if (have < kExceptionSize) {
                maybe = true;
            } else if (Crc16(p, kExceptionSize) == 0) {
                frame = {HeardFrame::Kind::ModbusException, p[0],
                         static_cast<std::uint8_t>(fn & ~kExceptionBit), 0, 0};
                return static_cast<int>(kExceptionSize);
            }
        }
    }
    return maybe ? 0 : -1;
}

std::vector<HeardFrame> ScanFrameFinder::feed(const std::uint8_t* bytes, std::size_t n, double t) {
    std::vector<HeardFrame> out;
    m_held.insert(m_held.end(), bytes, bytes + n);

    // Every start is tried in turn. A start that needs more bytes keeps the bytes from
    // it on, but a complete frame found behind it wins: the line moved past it.
    std::size_t keepFrom = m_held.size();
    std::size_t i = 0;
    while (i < m_held.size()) {
        HeardFrame f;
        const int size = FrameSizeAt(m_held.data() + i, m_held.size() - i, f);
        if (size > 0) {
            f.time = t;
            out.push_back(f);
            i += static_cast<std::size_t>(size);
            keepFrom = m_held.size(); // nothing before the frame's end can start one any more
            continue;
        }
        if (size == 0 && keepFrom == m_held.size()) keepFrom = i;
        ++i;
    }
    m_held.erase(m_held.begin(), m_held.begin() + static_cast<std::ptrdiff_t>(keepFrom));
    if (m_held.size() > kMaxHeld)
        m_held.erase(m_held.begin(), m_held.end() - static_cast<std::ptrdiff_t>(kMaxHeld));
    return out;
}

} // namespace kinetra
