// Received blocks on their way from the monitor thread to the thread that parses
// them. The monitor thread appends each block with a copy of its bytes and goes on
// reading; the consumer takes every block waiting in one go, in arrival order, each
// with its own count and arrival time. Nothing is ever dropped: when the blocks
// waiting reach the limit (seconds of the fastest line), the monitor thread waits
// for the consumer, as it waited for every block before.
//
// The consumer is woken once per batch: push reports when the queue was empty, and
// the owner then posts one wake-up; blocks that follow before the consumer takes
// them ride along with it. The buffers are reused, so a steady stream allocates
// nothing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "serial/SerialPort.h"

namespace kinetra {

class RxBlockQueue {
public:
    static constexpr std::size_t kDefaultLimit = std::size_t{1} << 20;

    explicit RxBlockQueue(std::size_t limitBytes = kDefaultLimit) : m_limit(limitBytes) {}

    // Monitor thread: keeps the block and tag (what the consumer routes it by).
    // Waits while limit bytes or more are waiting. True when the queue was empty,
    // so the consumer must be woken.
    bool push(const std::uint8_t* data, std::size_t n, const RxBlockInfo& info, unsigned tag);

    // Consumer: calls fn(data, n, info, tag) for every block waiting, oldest first;
    // data[n] is a zero byte. Returns how many were handed over. A call made from
    // within fn hands over nothing; the outer call takes what came meanwhile.
    template <class Fn> std::size_t take(Fn&& fn) {
        if (m_taking) {
            m_refused = true;
            return 0;
        }
        m_taking = true;
        std::size_t handed = 0;
        do {
            m_refused = false;
            swapIn();
            for (const Entry& e : m_takenBlocks) {
                RxBlockInfo info;
                info.portName = m_takenName;
                info.byteCount = static_cast<int>(e.n);
                info.arrival = e.arrival;
                fn(m_takenBytes.data() + e.offset, e.n, info, e.tag);
                ++handed;
            }
            m_takenBlocks.clear();
            m_takenBytes.clear();
        } while (m_refused);
        m_taking = false;
        return handed;
    }

    bool empty() const;
    // Blocks and bytes waiting now.
    std::size_t blocksWaiting() const;
    std::size_t bytesWaiting() const;
    // How often push had to wait for room.
    std::uint64_t fullWaits() const;

private:
    struct Entry {
        std::size_t offset;
        std::size_t n;
        std::chrono::steady_clock::time_point arrival;
        unsigned tag;
    };
    void swapIn();

    const std::size_t m_limit;
    mutable std::mutex m_mutex;
    std::condition_variable m_room;
    std::vector<std::uint8_t> m_bytes; // each block followed by a zero byte
    std::vector<Entry> m_blocks;
    std::string m_name; // the port of the newest block
    std::uint64_t m_fullWaits = 0;

    // The consumer's side: the batch being handed over.
    bool m_taking = false;
    bool m_refused = false;
    std::vector<std::uint8_t> m_takenBytes;
    std::vector<Entry> m_takenBlocks;
    std::string m_takenName;
};

} // namespace kinetra
