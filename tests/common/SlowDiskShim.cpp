// A slow disk for a program under test, preloaded into it (LD_PRELOAD): every fsync
// and fdatasync waits KINETRA_SLOW_SYNC_MS milliseconds before it is done, every
// write to a regular file KINETRA_SLOW_WRITE_MS. The calls then do their real work.
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

long Millis(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::strtol(v, nullptr, 10) : 0;
}

void Pause(long ms) {
    if (ms <= 0) return;
    const int saved = errno;
    timespec t{ms / 1000, (ms % 1000) * 1'000'000};
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
    errno = saved;
}

template <typename F> F Next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

const long kSyncMs = Millis("KINETRA_SLOW_SYNC_MS");
const long kWriteMs = Millis("KINETRA_SLOW_WRITE_MS");

} // namespace

extern "C" int fsync(int fd) {
    static const auto real = Next<int (*)(int)>("fsync");
    Pause(kSyncMs);
    return real(fd);
}

extern "C" int fdatasync(int fd) {
    static const auto real = Next<int (*)(int)>("fdatasync");
    Pause(kSyncMs);
    return real(fd);
}

extern "C" ssize_t write(int fd, const void* data, size_t n) {
    static const auto real = Next<ssize_t (*)(int, const void*, size_t)>("write");
    if (kWriteMs > 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) Pause(kWriteMs);
    }
    return real(fd, data, n);
}
