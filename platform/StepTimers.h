// Timers by id on a clock that moves only when told: advance(ms) fires every expiry
// that falls in the step, in time order (equal times in the order the timers were
// set), each at its own instant. The one stepped clock behind the window's manual
// timer service and the tests' timers of the acquisition. Qt-free.
#pragma once

#include <cstdint>
#include <map>

namespace kinetra {

class StepTimers {
public:
    // Setting an id that runs restarts it with the new period.
    void set(int id, int periodMs) { m_entries[id] = Entry{periodMs, m_now + periodMs, m_nextOrder++}; }
    void kill(int id) { m_entries.erase(id); }
    bool active(int id) const { return m_entries.count(id) != 0; }
    // Period of a running timer, 0 when it is not running.
    int period(int id) const {
        const auto it = m_entries.find(id);
        return it == m_entries.end() ? 0 : it->second.periodMs;
    }
    // Time left before id fires, -1 when it does not run.
    std::int64_t dueIn(int id) const {
        const auto it = m_entries.find(id);
        return it == m_entries.end() ? -1 : it->second.due - m_now;
    }
    std::int64_t now() const { return m_now; }

    // fire(id) may set or kill any timer, the one firing included.
    template <typename Fire> void advance(std::int64_t ms, Fire&& fire) {
        const std::int64_t end = m_now + ms;
        for (;;) {
            auto next = m_entries.end();
            for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
                if (it->second.due > end) continue;
                if (next == m_entries.end() || it->second.due < next->second.due ||
                    (it->second.due == next->second.due && it->second.order < next->second.order))
                    next = it;
            }
            if (next == m_entries.end()) break;
            const int id = next->first;
            m_now = next->second.due;
            next->second.due += next->second.periodMs;
            next->second.order = m_nextOrder++;
            fire(id);
        }
        m_now = end;
    }

private:
    struct Entry {
        int periodMs;
        std::int64_t due;
        std::uint64_t order;
    };
    std::map<int, Entry> m_entries;
    std::int64_t m_now = 0;
    std::uint64_t m_nextOrder = 0;
};

} // namespace kinetra
