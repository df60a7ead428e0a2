/*
 * Writes a whole buffer with write(), retrying after EINTR and moving past partial writes until
 * every byte is out or an error stops it.
 */
#include "platform/FileWrite.h"

#include <cerrno>
#include <unistd.h>

namespace kinetra {

bool writeAll(int fd, const char* buf, std::size_t n, int& err) {
    while (n > 0) {
        const ssize_t r = ::write(fd, buf, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            // A zero return sets no errno, so EIO is reported for it.
            err = r < 0 ? errno : EIO;
            return false;
        }
        buf += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

} // namespace kinetra
