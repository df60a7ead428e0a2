/* A disk that misbehaves (give absolute paths), for a program started with LD_PRELOAD set to this
 * library (libkinetra_disk_faults.so). Set in its environment:
 *
 *   KINETRA_FAULT_DIR       only files under this folder are touched (default: all)
 *   KINETRA_FAULT_ERRNO     ENOSPC, EROFS or EIO: writes (write, pwrite, writev)
 *                           there fail with it; with EROFS opening a file there
 *                           for writing fails too
 *   KINETRA_FAULT_WHILE     a file: the failures happen only while it exists, so a
 *                           test turns the fault on and off as the program runs
 *   KINETRA_SLOW_SYNC_MS    fsync and fdatasync there take this long
 *   KINETRA_SLOW_WRITE_MS   writes there take this long
 *
 * Nothing else changes; with none of these set the library does nothing. */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

extern "C" {

static const char* fault_dir(void) {
    return getenv("KINETRA_FAULT_DIR");
}

static int under_dir(const char* path) {
    const char* dir = fault_dir();
    if (!dir || !*dir) return 1;
    return path && strncmp(path, dir, strlen(dir)) == 0;
}

static int fd_under_dir(int fd) {
    const char* dir = fault_dir();
    if (!dir || !*dir) return 1;
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return 0;
    target[n] = 0;
    return under_dir(target);
}

static int active(void) {
    const char* sw = getenv("KINETRA_FAULT_WHILE");
    struct stat st;
    return !sw || !*sw || stat(sw, &st) == 0;
}

static int fault_errno(void) {
    const char* e = getenv("KINETRA_FAULT_ERRNO");
    if (!e || !*e) return 0;
    if (strcmp(e, "ENOSPC") == 0) return ENOSPC;
    if (strcmp(e, "EROFS") == 0) return EROFS;
    if (strcmp(e, "EIO") == 0) return EIO;
    return atoi(e);
}

static void delay(const char* var) {
    const char* v = getenv(var);
    const long ms = v ? atol(v) : 0;
    if (ms <= 0) return;
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

/* Whether a write on fd fails now; also waits for a slow write. */
static int write_fails(int fd) {
    const int e = fault_errno();
    const int slow = getenv("KINETRA_SLOW_WRITE_MS") != NULL;
    if ((!e && !slow) || !fd_under_dir(fd)) return 0;
    if (slow) delay("KINETRA_SLOW_WRITE_MS");
    if (e && active()) {
        errno = e;
        return 1;
    }
    return 0;
}

// The function this one stands in for.
#define REAL(name, ...)                                                                                      \
    using name##_fn = __VA_ARGS__;                                                                           \
    static const name##_fn real_##name = reinterpret_cast<name##_fn>(dlsym(RTLD_NEXT, #name))

ssize_t write(int fd, const void* buf, size_t n) {
    REAL(write, ssize_t(*)(int, const void*, size_t));
    if (write_fails(fd)) return -1;
    return real_write(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
    REAL(pwrite, ssize_t(*)(int, const void*, size_t, off_t));
    if (write_fails(fd)) return -1;
    return real_pwrite(fd, buf, n, off);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) {
    REAL(pwrite64, ssize_t(*)(int, const void*, size_t, off_t));
    if (write_fails(fd)) return -1;
    return real_pwrite64(fd, buf, n, off);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
    REAL(writev, ssize_t(*)(int, const struct iovec*, int));
    if (write_fails(fd)) return -1;
    return real_writev(fd, iov, count);
}

static int slow_sync(int fd) {
    if (getenv("KINETRA_SLOW_SYNC_MS") && fd_under_dir(fd)) delay("KINETRA_SLOW_SYNC_MS");
    return 0;
}

int fsync(int fd) {
    REAL(fsync, int (*)(int));
    slow_sync(fd);
    return real_fsync(fd);
}

int fdatasync(int fd) {
    REAL(fdatasync, int (*)(int));
    slow_sync(fd);
    return real_fdatasync(fd);
}

static int open_fails(const char* path, int flags) {
    if (fault_errno() != EROFS || !(flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC))) return 0;
    if (!under_dir(path) || !active()) return 0;
    errno = EROFS;
    return 1;
}

int open(const char* path, int flags, ...) {
    REAL(open, int (*)(const char*, int, ...));
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    if (open_fails(path, flags)) return -1;
    return real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    REAL(open64, int (*)(const char*, int, ...));
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    if (open_fails(path, flags)) return -1;
    return real_open64(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    REAL(openat, int (*)(int, const char*, int, ...));
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    if (open_fails(path, flags)) return -1;
    return real_openat(dirfd, path, flags, mode);
}

} // extern "C"
