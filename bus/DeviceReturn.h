// Waiting for a lost serial device to come back: how often to look, and where. The
// device is looked for at the path it was opened with, or else under the
// /dev/serial/by-id name it had, which follows a USB adapter that comes back under
// another ttyUSB number. The window's acquisition and the logger's port both wait so,
// each at its own pace.
//
// No timer of its own: the time is passed in, and the caller looks at nextLook() (its
// own loop) or every `every` (a timer).
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "serial/PortDiscovery.h"

namespace kinetra {

class DeviceReturn {
public:
    using Time = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    explicit DeviceReturn(Duration every, PortRoots roots = {}) : m_every(every), m_roots(std::move(roots)) {}

    Duration every() const { return m_every; }

    // The device to wait for, should it be lost, is the one at `path` now: its by-id
    // name is taken while it is there.
    void follow(const std::string& path) { m_byId = ByIdName(m_roots, path); }
    const std::string& byIdName() const { return m_byId; }

    // The device is missing from `now` on: look for it at once, then every `every`.
    void lookFrom(Time now) {
        m_waiting = true;
        m_nextLook = now;
    }
    // It is back and open again (or the wait is given up).
    void stop() { m_waiting = false; }
    bool waiting() const { return m_waiting; }
    // When to look next (max() when not waiting).
    Time nextLook() const { return m_waiting ? m_nextLook : Time::max(); }

    // A look at `now` for the device last at `path`; the next look is due `every`
    // later. Returns where it is (see where()).
    std::string look(Time now, const std::string& path) {
        m_nextLook = now + m_every;
        return where(path);
    }
    // `path` when it names a device, or else the by-id name the device had when that
    // names one; empty when neither does.
    std::string where(const std::string& path) const {
        if (IsCharacterDevice(path)) return path;
        if (!m_byId.empty() && IsCharacterDevice(m_byId)) return m_byId;
        return {};
    }

private:
    Duration m_every;
    PortRoots m_roots;
    std::string m_byId;
    bool m_waiting = false;
    Time m_nextLook{};
};

} // namespace kinetra
