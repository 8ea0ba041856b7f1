/* A disk that hangs inside its system calls, for tests: preloaded into the program
 * (LD_PRELOAD), it holds the calls on files under one folder while a control file lists them,
 * as a USB or network disk in error recovery holds a thread inside write(2) with whatever locks
 * it took on the way. The call goes through once the control file no longer lists it.
 *
 *     VISTREL_HOLD_DIR=/tmp/x/Records      files under this folder (absolute, no links)
 *     VISTREL_HOLD_CONTROL=/tmp/x/hold     words in it: write sync close statfs read open
 *                                          mkdir access flock rate=N
 *
 * "write" holds write, writev, pwrite and pwritev; "sync" fsync and fdatasync; "close" close
 * and a dup2/dup3 over such a descriptor (which closes it); "statfs" statvfs, statfs and their
 * descriptor forms; "read" read, pread and readv; "open" open, openat and creat of a path under
 * the folder; "mkdir" mkdir and mkdirat; "access" access, faccessat and euidaccess; "flock"
 * flock. "rate=N" makes writes take as long as N bytes
 * a second would (a slow SD card or USB stick). Each held call waits before it runs, so a
 * thread can be caught inside the call at any moment. The shim's own file access goes through
 * raw system calls, never through the calls it holds. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum {
    kWrite = 1,
    kSync = 2,
    kClose = 4,
    kStatfs = 8,
    kRead = 16,
    kOpen = 32,
    kMkdir = 64,
    kAccess = 128,
    kFlock = 256
};

static const char* HoldDir(void) {
    const char* dir = getenv("VISTREL_HOLD_DIR");
    return dir && *dir ? dir : NULL;
}

static int UnderDir(const char* path) {
    const char* dir = HoldDir();
    if (!dir || !path) return 0;
    size_t n = strlen(dir);
    while (n > 1 && dir[n - 1] == '/') --n;
    return strncmp(path, dir, n) == 0 && (path[n] == '/' || path[n] == '\0');
}

static int FdUnderDir(int fd) {
    if (fd < 0 || !HoldDir()) return 0;
    char link[64];
    char target[PATH_MAX];
    /* No snprintf: it may take locks a held thread holds. */
    static const char prefix[] = "/proc/self/fd/";
    char digits[16];
    int len = 0;
    unsigned value = (unsigned)fd;
    do {
        digits[len++] = (char)('0' + value % 10);
        value /= 10;
    } while (value && len < (int)sizeof(digits));
    memcpy(link, prefix, sizeof(prefix) - 1);
    for (int i = 0; i < len; ++i) link[sizeof(prefix) - 1 + i] = digits[len - 1 - i];
    link[sizeof(prefix) - 1 + len] = '\0';
    const long got = syscall(SYS_readlinkat, AT_FDCWD, link, target, sizeof(target) - 1);
    if (got <= 0) return 0;
    target[got] = '\0';
    return UnderDir(target);
}

/* The calls the control file lists now, and the write rate it names (0: none). */
static int Listed(long* rate) {
    if (rate) *rate = 0;
    const char* control = getenv("VISTREL_HOLD_CONTROL");
    if (!control || !*control) return 0;
    const long fd = syscall(SYS_openat, AT_FDCWD, control, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[256];
    const long got = syscall(SYS_read, (int)fd, text, sizeof(text) - 1);
    syscall(SYS_close, (int)fd);
    if (got <= 0) return 0;
    text[got] = '\0';
    static const struct {
        const char* word;
        int call;
    } kWords[] = {{"write", kWrite},   {"sync", kSync},     {"close", kClose},
                  {"statfs", kStatfs}, {"read", kRead},     {"open", kOpen},
                  {"mkdir", kMkdir},   {"access", kAccess}, {"flock", kFlock}};
    int listed = 0;
    for (size_t i = 0; i < sizeof(kWords) / sizeof(kWords[0]); ++i)
        if (strstr(text, kWords[i].word)) listed |= kWords[i].call;
    const char* named = strstr(text, "rate=");
    if (named && rate) *rate = strtol(named + 5, NULL, 10);
    return listed;
}

static void HoldWhileListed(int call) {
    const struct timespec pause = {0, 20 * 1000 * 1000};
    while (Listed(NULL) & call) syscall(SYS_nanosleep, &pause, NULL);
}

/* A write of `size` bytes: held while listed, then as long as the rate takes. */
static void HoldWrite(int fd, size_t size) {
    if (!FdUnderDir(fd)) return;
    HoldWhileListed(kWrite);
    long rate = 0;
    Listed(&rate);
    if (rate <= 0) return;
    const long long ns = (long long)size * 1000000000LL / rate;
    const struct timespec taken = {(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
    syscall(SYS_nanosleep, &taken, NULL);
}

static size_t Total(const struct iovec* iov, int count) {
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += iov[i].iov_len;
    return total;
}

static void HoldFd(int call, int fd) {
    if (FdUnderDir(fd)) HoldWhileListed(call);
}

static void HoldPath(int call, const char* path) {
    if (UnderDir(path)) HoldWhileListed(call);
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

ssize_t write(int fd, const void* data, size_t size) {
    HoldWrite(fd, size);
    return REAL(write)(fd, data, size);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
    HoldWrite(fd, Total(iov, count));
    return REAL(writev)(fd, iov, count);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    HoldWrite(fd, size);
    return REAL(pwrite)(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
    HoldWrite(fd, size);
    return REAL(pwrite64)(fd, data, size, offset);
}

ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
    HoldWrite(fd, Total(iov, count));
    return REAL(pwritev)(fd, iov, count, offset);
}

int fsync(int fd) {
    HoldFd(kSync, fd);
    return REAL(fsync)(fd);
}

int fdatasync(int fd) {
    HoldFd(kSync, fd);
    return REAL(fdatasync)(fd);
}

int sync_file_range(int fd, off64_t offset, off64_t size, unsigned int flags) {
    HoldFd(kSync, fd);
    return REAL(sync_file_range)(fd, offset, size, flags);
}

int close(int fd) {
    HoldFd(kClose, fd);
    return REAL(close)(fd);
}

int dup2(int from, int to) {
    HoldFd(kClose, to);
    return REAL(dup2)(from, to);
}

int dup3(int from, int to, int flags) {
    HoldFd(kClose, to);
    return REAL(dup3)(from, to, flags);
}

int statvfs(const char* path, struct statvfs* out) {
    HoldPath(kStatfs, path);
    return REAL(statvfs)(path, out);
}

int statvfs64(const char* path, struct statvfs64* out) {
    HoldPath(kStatfs, path);
    return REAL(statvfs64)(path, out);
}

int statfs(const char* path, struct statfs* out) {
    HoldPath(kStatfs, path);
    return REAL(statfs)(path, out);
}

int statfs64(const char* path, struct statfs64* out) {
    HoldPath(kStatfs, path);
    return REAL(statfs64)(path, out);
}

int fstatvfs(int fd, struct statvfs* out) {
    HoldFd(kStatfs, fd);
    return REAL(fstatvfs)(fd, out);
}

int fstatfs(int fd, struct statfs* out) {
    HoldFd(kStatfs, fd);
    return REAL(fstatfs)(fd, out);
}

ssize_t read(int fd, void* data, size_t size) {
    HoldFd(kRead, fd);
    return REAL(read)(fd, data, size);
}

ssize_t pread(int fd, void* data, size_t size, off_t offset) {
    HoldFd(kRead, fd);
    return REAL(pread)(fd, data, size, offset);
}

ssize_t pread64(int fd, void* data, size_t size, off64_t offset) {
    HoldFd(kRead, fd);
    return REAL(pread64)(fd, data, size, offset);
}

ssize_t readv(int fd, const struct iovec* iov, int count) {
    HoldFd(kRead, fd);
    return REAL(readv)(fd, iov, count);
}

/* A path relative to a descriptor (openat and the like) is held where the two name a place
 * under the folder; relative paths are taken against the working folder. */
static void HoldAtPath(int call, int dir_fd, const char* path) {
    if (!path || !HoldDir()) return;
    if (path[0] == '/' || dir_fd == AT_FDCWD) {
        char where[PATH_MAX];
        if (path[0] == '/') {
            HoldPath(call, path);
            return;
        }
        const long got = syscall(SYS_getcwd, where, sizeof(where));
        if (got <= 0) return;
        const size_t length = strlen(where);
        if (length + 1 + strlen(path) + 1 > sizeof(where)) return;
        where[length] = '/';
        memcpy(where + length + 1, path, strlen(path) + 1);
        HoldPath(call, where);
        return;
    }
    HoldFd(call, dir_fd);
}

static mode_t ModeOf(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    HoldAtPath(kOpen, AT_FDCWD, path);
    return REAL(open)(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    HoldAtPath(kOpen, AT_FDCWD, path);
    return REAL(open64)(path, flags, mode);
}

int openat(int dir_fd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    HoldAtPath(kOpen, dir_fd, path);
    return REAL(openat)(dir_fd, path, flags, mode);
}

int openat64(int dir_fd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    HoldAtPath(kOpen, dir_fd, path);
    return REAL(openat64)(dir_fd, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
    HoldAtPath(kOpen, AT_FDCWD, path);
    return REAL(creat)(path, mode);
}

int mkdir(const char* path, mode_t mode) {
    HoldAtPath(kMkdir, AT_FDCWD, path);
    return REAL(mkdir)(path, mode);
}

int mkdirat(int dir_fd, const char* path, mode_t mode) {
    HoldAtPath(kMkdir, dir_fd, path);
    return REAL(mkdirat)(dir_fd, path, mode);
}

int access(const char* path, int mode) {
    HoldAtPath(kAccess, AT_FDCWD, path);
    return REAL(access)(path, mode);
}

int faccessat(int dir_fd, const char* path, int mode, int flags) {
    HoldAtPath(kAccess, dir_fd, path);
    return REAL(faccessat)(dir_fd, path, mode, flags);
}

int euidaccess(const char* path, int mode) {
    HoldAtPath(kAccess, AT_FDCWD, path);
    return REAL(euidaccess)(path, mode);
}

int flock(int fd, int operation) {
    HoldFd(kFlock, fd);
    return REAL(flock)(fd, operation);
}

/* The forms a fortified caller reaches for when the flags are not known where it is built. */
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);

int __open_2(const char* path, int flags) {
    HoldAtPath(kOpen, AT_FDCWD, path);
    return REAL(__open_2)(path, flags);
}

int __open64_2(const char* path, int flags) {
    HoldAtPath(kOpen, AT_FDCWD, path);
    return REAL(__open64_2)(path, flags);
}
