/*
 * The monitor thread's push appends each block under the mutex and waits on m_room while the queue
 * is full; swapIn trades the filled buffers for the consumer's cleared ones, then wakes a waiting
 * push.
 */
#include "serial/RxBlockQueue.h"

#include <cstring>

namespace kinetra {

bool RxBlockQueue::push(const std::uint8_t* data, std::size_t n, const RxBlockInfo& info, unsigned tag) {
    std::unique_lock lock(m_mutex);
    // Only a full queue waits, so one block may pass the limit: with 1 MiB limit and 1 MiB−1
    // waiting, a 4 KiB block still goes in.
    if (m_bytes.size() >= m_limit) {
        ++m_fullWaits;
        m_room.wait(lock, [this] { return m_bytes.size() < m_limit; });
    }
    const bool wasEmpty = m_blocks.empty();
    const std::size_t offset = m_bytes.size();
    // The extra byte holds the zero that take promises at data[n].
    m_bytes.resize(offset + n + 1);
    if (n > 0) std::memcpy(m_bytes.data() + offset, data, n);
    m_bytes[offset + n] = 0;
    m_blocks.push_back(Entry{offset, n, info.arrival, tag});
    if (m_name != info.portName) m_name.assign(info.portName);
    return wasEmpty;
}

void RxBlockQueue::swapIn() {
    {
        std::lock_guard lock(m_mutex);
        m_bytes.swap(m_takenBytes);
        m_blocks.swap(m_takenBlocks);
        if (m_takenName != m_name) m_takenName = m_name;
    }
    // swapIn left m_bytes empty, so a waiting push's predicate now holds.
    m_room.notify_all();
}

bool RxBlockQueue::empty() const {
    std::lock_guard lock(m_mutex);
    return m_blocks.empty();
}

std::size_t RxBlockQueue::blocksWaiting() const {
    std::lock_guard lock(m_mutex);
    return m_blocks.size();
}

std::size_t RxBlockQueue::bytesWaiting() const {
    std::lock_guard lock(m_mutex);
    return m_bytes.size();
}

std::uint64_t RxBlockQueue::fullWaits() const {
    std::lock_guard lock(m_mutex);
    return m_fullWaits;
}

} // namespace kinetra
