// Settings commands that wait for the line: a command is never written while a
// request is outstanding (its answer would be taken for the command's), so it is
// held and written first as soon as the line is free. The window's acquisition and
// the bus scheduler hold theirs here, each by its own policy:
//
//   - newerReplaces: one command held at most, and a newer one replaces it, so an
//     older one never follows it (the window: the operator's latest button counts);
//     otherwise every command waits its turn, oldest first (the scheduler: each
//     command is a request of its own and is answered or given up on its own);
//   - limit: a command held longer is given up (zero: held until written or dropped).
//
// No clock and no timer of its own: the time is passed in.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace kinetra {

struct HeldCommandPolicy {
    bool newerReplaces = false;
    std::chrono::steady_clock::duration limit{};
};

template <class Command> class HeldCommands {
public:
    using Time = std::chrono::steady_clock::time_point;

    explicit HeldCommands(const HeldCommandPolicy& policy) : m_policy(policy) {}
    const HeldCommandPolicy& policy() const { return m_policy; }

    // Holds a command at `now`; returns the ones it replaced.
    std::vector<Command> hold(Command command, Time now) {
        std::vector<Command> replaced;
        if (m_policy.newerReplaces) replaced = dropAll();
        m_held.push_back({std::move(command), now});
        return replaced;
    }

    bool empty() const { return m_held.empty(); }
    std::size_t size() const { return m_held.size(); }

    // The line is free: the command to write now (the oldest held).
    std::optional<Command> take() {
        if (m_held.empty()) return std::nullopt;
        Command c = std::move(m_held.front().command);
        m_held.pop_front();
        return c;
    }

    // When the oldest command reaches its limit (max() when none can).
    Time nextExpiry() const {
        if (m_held.empty() || m_policy.limit <= std::chrono::steady_clock::duration::zero())
            return Time::max();
        return m_held.front().since + m_policy.limit;
    }
    // Gives up, and returns, the commands held for their limit or longer at `now`.
    std::vector<Command> expire(Time now) {
        std::vector<Command> out;
        while (!m_held.empty() && now >= nextExpiry()) {
            out.push_back(std::move(m_held.front().command));
            m_held.pop_front();
        }
        return out;
    }

    // Gives up every command held (the port closed or was lost), oldest first.
    std::vector<Command> dropAll() {
        std::vector<Command> out;
        for (Held& h : m_held)
            out.push_back(std::move(h.command));
        m_held.clear();
        return out;
    }
    // Gives up, without a word, the commands `which` picks (their target is gone).
    template <class Pred> void dropIf(Pred which) {
        std::erase_if(m_held, [&](const Held& h) { return which(h.command); });
    }

private:
    struct Held {
        Command command;
        Time since;
    };
    HeldCommandPolicy m_policy;
    std::deque<Held> m_held;
};

} // namespace kinetra
