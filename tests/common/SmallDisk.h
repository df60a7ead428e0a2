// A small disk of a test's own: a tmpfs of a chosen size mounted on a scratch
// folder, that can be filled up (a ballast file takes every free byte) and freed
// again. Needs the right to mount (root, as CI runs); a test calls
// GTEST_SKIP when ok() is false. Qt-free.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace kinetra::test {

class SmallDisk {
public:
    explicit SmallDisk(std::size_t bytes) {
        const char* root = std::getenv("TMPDIR");
        std::string pattern = std::string(root && *root ? root : "/tmp") + "/kinetra-disk-XXXXXX";
        if (!::mkdtemp(pattern.data())) return;
        m_path = pattern;
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("tmpfs", m_path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
            m_mounted = true;
        else
            m_why = std::strerror(errno);
    }
    ~SmallDisk() {
        if (m_mounted) ::umount2(m_path.c_str(), MNT_DETACH);
        if (!m_path.empty()) ::rmdir(m_path.c_str());
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool ok() const { return m_mounted; }
    // Why it could not be mounted.
    const std::string& why() const { return m_why; }
    const std::string& path() const { return m_path; }

    // Takes every free byte with a ballast file: the next write gets ENOSPC.
    void fill() {
        const int fd =
            ::open((m_path + "/.ballast").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return;
        static const char block[4096] = {};
        while (::write(fd, block, sizeof block) > 0) {
        }
        while (::write(fd, block, 1) > 0) {
        }
        ::close(fd);
    }
    // Gives the ballast's room back.
    void free() { ::unlink((m_path + "/.ballast").c_str()); }

private:
    std::string m_path;
    std::string m_why;
    bool m_mounted = false;
};

} // namespace kinetra::test
