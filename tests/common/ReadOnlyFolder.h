// A folder that refuses writes until heal(): a read-only tmpfs mounted on it when the
// test runs as root (root writes through file modes), else a folder without write
// permission. Either way the writer meets the system's own refusal.
#pragma once

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kinetra::test {

class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(std::string path) : m_path(std::move(path)) {
        std::filesystem::create_directories(m_path);
        if (::geteuid() == 0) {
            m_mounted = ::mount("kinetra-test", m_path.c_str(), "tmpfs", MS_RDONLY, "size=16m") == 0;
            m_usable = m_mounted;
            m_reason = std::strerror(EROFS);
        } else {
            m_usable = ::chmod(m_path.c_str(), 0555) == 0;
            m_reason = std::strerror(EACCES);
        }
    }
    ~ReadOnlyFolder() {
        if (m_mounted)
            ::umount2(m_path.c_str(), MNT_DETACH);
        else
            ::chmod(m_path.c_str(), 0755);
    }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    // False where the machine allows neither (root without the right to mount).
    bool usable() const { return m_usable; }
    // The system's reason a write is refused, as strerror gives it.
    const std::string& reason() const { return m_reason; }
    // Writable from now on.
    bool heal() {
        if (m_mounted) return ::mount("kinetra-test", m_path.c_str(), "tmpfs", MS_REMOUNT, "size=16m") == 0;
        return ::chmod(m_path.c_str(), 0755) == 0;
    }

private:
    std::string m_path;
    bool m_mounted = false;
    bool m_usable = false;
    std::string m_reason;
};

} // namespace kinetra::test
