/*
 * Feeds received bytes through a buffer that keeps an incomplete frame between calls. At each
 * position, feed asks frameAt whether a whole request starts there, and it reports requests and
 * dropped bytes in the order they came.
 */
#include "simulator/RequestReader.h"

namespace kinetra::sim {

namespace {
constexpr std::size_t kModbusRequestSize = 8;
}

int RequestReader::frameAt(const std::uint8_t* p, std::size_t have) const {
    if (m_protocol == Protocol::Vexa68) {
        if (p[0] != 0x68) return -1;
        if (have < 2) return 0;
        const int length = p[1];
        if (length != 4 && length != 5) return -1;
        const auto size = static_cast<std::size_t>(length) + 1;
        if (have < size) return 0;
        // Sum of the bytes from L up to the byte before the sum: in 68 04 01 04 09, 04 + 01 + 04 =
        // 09.
        return sum8(p + 1, size - 2) == p[size - 1] ? static_cast<int>(size) : -1;
    }
    if (have < kModbusRequestSize) return 0;
    // The CRC run over all eight bytes, its own two included, must come out 0.
    return crc16(p, kModbusRequestSize) == 0 ? static_cast<int>(kModbusRequestSize) : -1;
}

std::vector<ReaderEvent> RequestReader::feed(const std::uint8_t* p, std::size_t n) {
    std::vector<ReaderEvent> events;
    Bytes dropped;
    m_buf.insert(m_buf.end(), p, p + n);
    std::size_t front = 0;
    auto flushDropped = [&] {
        if (!dropped.empty()) events.push_back({ReaderEvent::Dropped, std::move(dropped)});
        dropped.clear();
    };
    while (front < m_buf.size()) {
        const int size = frameAt(m_buf.data() + front, m_buf.size() - front);
        if (size == 0) break;
        if (size < 0) {
            dropped.push_back(m_buf[front]);
            ++front;
            continue;
        }
        // Dropped bytes are flushed before the request, so the events keep the input's order.
        flushDropped();
        const auto begin = m_buf.begin() + static_cast<std::ptrdiff_t>(front);
        events.push_back({ReaderEvent::Request, Bytes(begin, begin + size)});
        front += static_cast<std::size_t>(size);
    }
    flushDropped();
    m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(front));
    return events;
}

} // namespace kinetra::sim
