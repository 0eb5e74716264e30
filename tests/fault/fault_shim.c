// Fails the Nth file-system call of the calling thread with a chosen errno, once or from
// then on, so that a test can walk every step of an operation. Linked into the fault
// tests ahead of libc, it stands in for the calls below and hands every call on to libc
// while it is not armed. Two sets of calls can be counted. The changing calls (zv_fault_arm):
// rename, renameat, renameat2, link, linkat, unlink, unlinkat, rmdir, mkdir, mkdirat, open,
// openat (and their 64 and fortified forms), openat2 (through syscall), write, fsync,
// fdatasync, syncfs; fchmod only when named. The reading calls (zv_fault_arm_reads): open, openat and openat2 for
// reading only, readdir (glibc's readdir reads through getdents64 inside libc, so the
// listing is failed at readdir itself), statx, fstatat, faccessat and close (which, as on
// Linux, closes the descriptor even when it reports an error), fgetxattr; fstat, read,
// fstatvfs, getpwent_r and getgrent_r only when named (zv_fault_arm_reads_only).
#define _GNU_SOURCE
#include "fault_shim.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static __thread long t_armed;       // 1 while counting on this thread
static __thread long t_calls;       // calls counted since zv_fault_arm
static __thread long t_fail_at;     // the call that fails (1-based)
static __thread int t_errno;        // its errno
static __thread int t_persistent;   // every later call fails too
static __thread const char* t_only;  // when set, only calls of this name count
static __thread int t_reads;        // the reading calls are counted, not the changing ones
static int g_skip_syncs;            // syncs succeed at once (speed), armed or not

void zv_fault_arm(long fail_at, int error, int persistent) { zv_fault_arm_only(NULL, fail_at, error, persistent); }

void zv_fault_arm_reads(long fail_at, int error, int persistent) {
    zv_fault_arm_only(NULL, fail_at, error, persistent);
    t_reads = 1;
}

void zv_fault_arm_reads_only(const char* name, long fail_at, int error, int persistent) {
    zv_fault_arm_only(name, fail_at, error, persistent);
    t_reads = 1;
}

void zv_fault_arm_only(const char* name, long fail_at, int error, int persistent) {
    t_reads = 0;
    t_only = name;
    t_calls = 0;
    t_fail_at = fail_at;
    t_errno = error;
    t_persistent = persistent;
    t_armed = 1;
}

long zv_fault_disarm(void) {
    t_armed = 0;
    return t_calls;
}

void zv_fault_skip_syncs(int skip) { g_skip_syncs = skip; }

// True when this call is to fail (errno set). ZV_FAULT_TRACE=1 in the environment lists
// every counted call on standard error, for finding which one call N is.
static int counted(const char* name) {
    if (!t_armed || (t_only && strcmp(t_only, name) != 0)) return 0;
    const long n = ++t_calls;
    static int trace = -1;
    if (trace < 0) trace = getenv("ZV_FAULT_TRACE") != NULL;
    if (trace) fprintf(stderr, "[fault] %ld %s\n", n, name);
    if (n == t_fail_at || (t_persistent && n > t_fail_at)) {
        errno = t_errno;
        return 1;
    }
    return 0;
}

// A changing call (`reading` 0), a reading one (1), or an open that is either (2, by its
// flags: reading when it opens read-only without creating or truncating).
static int fails_as(const char* name, int reading) {
    if (!t_armed) return 0;
    if (reading != t_reads && !(reading == 2 && !t_reads)) return 0;
    return counted(name);
}

static int reading_open(int flags) {
    // O_TMPFILE holds O_DIRECTORY's bit: a folder's open is a reading one.
    return (flags & O_ACCMODE) == O_RDONLY && !(flags & (O_CREAT | O_TRUNC)) && (flags & O_TMPFILE) != O_TMPFILE ? 1 : 0;
}

#define fails() fails_as(__func__, 0)
#define read_fails() fails_as(__func__, 1)
#define open_fails(flags) fails_as(__func__, t_reads ? reading_open(flags) : 2)
#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))

int rename(const char* a, const char* b) {
    if (fails()) return -1;
    return REAL("rename", int (*)(const char*, const char*))(a, b);
}
int renameat(int da, const char* a, int db, const char* b) {
    if (fails()) return -1;
    return REAL("renameat", int (*)(int, const char*, int, const char*))(da, a, db, b);
}
int renameat2(int da, const char* a, int db, const char* b, unsigned flags) {
    if (fails()) return -1;
    return REAL("renameat2", int (*)(int, const char*, int, const char*, unsigned))(da, a, db, b, flags);
}
int link(const char* a, const char* b) {
    if (fails()) return -1;
    return REAL("link", int (*)(const char*, const char*))(a, b);
}
int linkat(int da, const char* a, int db, const char* b, int flags) {
    if (fails()) return -1;
    return REAL("linkat", int (*)(int, const char*, int, const char*, int))(da, a, db, b, flags);
}
int unlink(const char* a) {
    if (fails()) return -1;
    return REAL("unlink", int (*)(const char*))(a);
}
int unlinkat(int d, const char* a, int flags) {
    if (fails()) return -1;
    return REAL("unlinkat", int (*)(int, const char*, int))(d, a, flags);
}
int rmdir(const char* a) {
    if (fails()) return -1;
    return REAL("rmdir", int (*)(const char*))(a);
}
int mkdir(const char* a, mode_t mode) {
    if (fails()) return -1;
    return REAL("mkdir", int (*)(const char*, mode_t))(a, mode);
}
int mkdirat(int d, const char* a, mode_t mode) {
    if (fails()) return -1;
    return REAL("mkdirat", int (*)(int, const char*, mode_t))(d, a, mode);
}

static mode_t mode_of(int flags, va_list ap) { return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0; }

#define OPEN_LIKE(name)                                                            \
    int name(const char* path, int flags, ...) {                                   \
        va_list ap;                                                                \
        va_start(ap, flags);                                                       \
        const mode_t mode = mode_of(flags, ap);                                    \
        va_end(ap);                                                                \
        if (open_fails(flags)) return -1;                                          \
        return REAL(#name, int (*)(const char*, int, ...))(path, flags, mode);     \
    }
#define OPENAT_LIKE(name)                                                          \
    int name(int dir, const char* path, int flags, ...) {                          \
        va_list ap;                                                                \
        va_start(ap, flags);                                                       \
        const mode_t mode = mode_of(flags, ap);                                    \
        va_end(ap);                                                                \
        if (open_fails(flags)) return -1;                                          \
        return REAL(#name, int (*)(int, const char*, int, ...))(dir, path, flags, mode); \
    }
OPEN_LIKE(open)
OPEN_LIKE(open64)
OPENAT_LIKE(openat)
OPENAT_LIKE(openat64)

int __open_2(const char* path, int flags) {
    if (open_fails(flags)) return -1;
    return REAL("__open_2", int (*)(const char*, int))(path, flags);
}
int __openat_2(int dir, const char* path, int flags) {
    if (open_fails(flags)) return -1;
    return REAL("__openat_2", int (*)(int, const char*, int))(dir, path, flags);
}

long syscall(long number, ...) {
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (int i = 0; i < 6; ++i) a[i] = va_arg(ap, long);
    va_end(ap);
    if (number == SYS_openat2) {
        const struct open_how_shape {
            unsigned long long flags, mode, resolve;
        }* how = (const void*)a[2];
        const int flags = how ? (int)how->flags : 0;
        if (fails_as("openat2", t_reads ? reading_open(flags) : 2)) return -1;
    }
    return REAL("syscall", long (*)(long, ...))(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// Counted only when named (zv_fault_arm_only("fchmod", ...)): a disk that refuses modes.
int fchmod(int fd, mode_t mode) {
    if (t_armed && !t_reads && t_only && strcmp(t_only, "fchmod") == 0 && counted("fchmod")) return -1;
    return REAL("fchmod", int (*)(int, mode_t))(fd, mode);
}

ssize_t write(int fd, const void* data, size_t size) {
    if (fd > 2 && fails()) return -1;
    return REAL("write", ssize_t (*)(int, const void*, size_t))(fd, data, size);
}

int fsync(int fd) {
    if (fails()) return -1;
    if (g_skip_syncs) return 0;
    return REAL("fsync", int (*)(int))(fd);
}
int fdatasync(int fd) {
    if (fails()) return -1;
    if (g_skip_syncs) return 0;
    return REAL("fdatasync", int (*)(int))(fd);
}
int syncfs(int fd) {
    if (fails()) return -1;
    if (g_skip_syncs) return 0;
    return REAL("syncfs", int (*)(int))(fd);
}

struct dirent* readdir(DIR* dir) {
    if (read_fails()) return NULL;
    return REAL("readdir", struct dirent* (*)(DIR*))(dir);
}
struct dirent64* readdir64(DIR* dir) {
    if (read_fails()) return NULL;
    return REAL("readdir64", struct dirent64* (*)(DIR*))(dir);
}
int statx(int dir, const char* path, int flags, unsigned mask, struct statx* out) {
    if (read_fails()) return -1;
    return REAL("statx", int (*)(int, const char*, int, unsigned, struct statx*))(dir, path, flags, mask, out);
}
int fstatat(int dir, const char* path, struct stat* out, int flags) {
    if (read_fails()) return -1;
    return REAL("fstatat", int (*)(int, const char*, struct stat*, int))(dir, path, out, flags);
}
int fstatat64(int dir, const char* path, struct stat64* out, int flags) {
    if (read_fails()) return -1;
    return REAL("fstatat64", int (*)(int, const char*, struct stat64*, int))(dir, path, out, flags);
}
int faccessat(int dir, const char* path, int mode, int flags) {
    if (read_fails()) return -1;
    return REAL("faccessat", int (*)(int, const char*, int, int))(dir, path, mode, flags);
}
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
    if (read_fails()) return -1;
    return REAL("fgetxattr", ssize_t (*)(int, const char*, void*, size_t))(fd, name, value, size);
}
// fstat and read run inside nearly every step, so they are counted only when a test names
// them (zv_fault_arm_reads_only("fstat", ...)), never in a walk over every reading call.
static int named_read_fails(const char* name) { return t_armed && t_reads && t_only && strcmp(t_only, name) == 0 && counted(name); }

int fstat(int fd, struct stat* out) {
    if (named_read_fails("fstat")) return -1;
    return REAL("fstat", int (*)(int, struct stat*))(fd, out);
}
int fstat64(int fd, struct stat64* out) {
    if (named_read_fails("fstat")) return -1;
    return REAL("fstat64", int (*)(int, struct stat64*))(fd, out);
}
int fstatvfs(int fd, struct statvfs* out) {
    if (named_read_fails("fstatvfs")) return -1;
    return REAL("fstatvfs", int (*)(int, struct statvfs*))(fd, out);
}
int fstatvfs64(int fd, struct statvfs64* out) {
    if (named_read_fails("fstatvfs")) return -1;
    return REAL("fstatvfs64", int (*)(int, struct statvfs64*))(fd, out);
}
ssize_t read(int fd, void* data, size_t size) {
    if (fd > 2 && named_read_fails("read")) return -1;
    return REAL("read", ssize_t (*)(int, void*, size_t))(fd, data, size);
}
int close(int fd) {
    const int failing = fd > 2 && read_fails();
    const int error = errno;
    const int closed = REAL("close", int (*)(int))(fd);
    if (failing) {
        errno = error;
        return -1;
    }
    return closed;
}

// The walks of the user and group databases, counted only when named
// (zv_fault_arm_reads_only("getpwent_r", ...)): a walk cut short by an error.
#include <grp.h>
#include <pwd.h>
int getpwent_r(struct passwd* entry, char* buffer, size_t size, struct passwd** out) {
    if (named_read_fails("getpwent_r")) {
        *out = NULL;
        return errno;
    }
    return REAL("getpwent_r", int (*)(struct passwd*, char*, size_t, struct passwd**))(entry, buffer, size, out);
}
int getgrent_r(struct group* entry, char* buffer, size_t size, struct group** out) {
    if (named_read_fails("getgrent_r")) {
        *out = NULL;
        return errno;
    }
    return REAL("getgrent_r", int (*)(struct group*, char*, size_t, struct group**))(entry, buffer, size, out);
}
