// Finds the host's request frames in the bytes the sensor receives. A window slides
// over the input: a frame is taken where its checksum holds, otherwise one byte is
// dropped and the search goes on, so the reader finds its feet after junk, a cut
// frame or a bad checksum.
//   68:     68 L AA CC [VV] SS with L = 4 or 5 (the only requests there are)
//   Modbus: AA FC x x x x CL CH, always 8 bytes
#pragma once

#include "simulator/DeviceCodec.h"

#include <vector>

namespace kinetra::sim {

struct ReaderEvent {
    enum Kind { Request, Dropped } kind;
    Bytes bytes;
};

class RequestReader {
public:
    explicit RequestReader(Protocol protocol) : m_protocol(protocol) {}

    // Takes received bytes; returns the frames completed and the bytes given up, in order.
    std::vector<ReaderEvent> feed(const std::uint8_t* p, std::size_t n);

    std::size_t pending() const { return m_buf.size(); }

private:
    // 0: need more bytes; -1: the byte at p starts no frame; else the frame size.
    int frameAt(const std::uint8_t* p, std::size_t have) const;

    Protocol m_protocol;
    Bytes m_buf;
};

} // namespace kinetra::sim
