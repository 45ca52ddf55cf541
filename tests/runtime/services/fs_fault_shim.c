/* LD_PRELOAD shim for the save tests: counts the file operations that change
 * something on the disk and kills the process with SIGKILL right before the
 * k-th one, or makes the n-th read fail, or makes one folder act as another
 * file system that renames cannot cross. Unarmed it only passes calls on.
 * Tests find the controls with dlsym(RTLD_DEFAULT, ...). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

/* The 1-based index of the counted change at which change() kills the process. */
static long g_kill_at;      /* 0: off */
static long g_changes;      /* changing operations since arming */
/* The 1-based read, counted in g_reads, that read_fails makes fail. */
static long g_fail_read_at; /* 0: off */
static int g_fail_errno;
static long g_reads;
static int g_no_copy_range;
/* Prefix of the folder treated as a separate file system; empty turns it off. */
static char g_foreign[4096]; /* "": off */

/* The count restarts when armed, so k = 3 kills just before the third change from now. */
void fsfault_arm_kill(long k)
{
    g_changes = 0;
    g_kill_at = k;
}

long fsfault_changes(void) { return g_changes; }

/* Restarts the read count, so n counts reads from this call on. */
void fsfault_fail_read(long n, int err)
{
    g_reads = 0;
    g_fail_read_at = n;
    g_fail_errno = err;
}

void fsfault_no_copy_range(int on) { g_no_copy_range = on; }

/* Renames into or out of the folder path (named by the same text as the
 * callers name it) fail with EXDEV. */
void fsfault_foreign_folder(const char *path)
{
    size_t n = strlen(path);
    /* Longer paths are cut to 4095 bytes so the terminator still fits. */
    if (n >= sizeof g_foreign) n = sizeof g_foreign - 1;
    memcpy(g_foreign, path, n);
    g_foreign[n] = 0;
}

/* Only the triggers are turned off; the counters keep their values. */
void fsfault_disarm(void)
{
    g_kill_at = 0;
    g_fail_read_at = 0;
    g_no_copy_range = 0;
    g_foreign[0] = 0;
}

static void change(void)
{
    g_changes++;
    /* SIGKILL cannot be caught. Because change() runs before the real call, the operation that
       reaches k never happens. */
    if (g_kill_at && g_changes == g_kill_at) syscall(SYS_kill, getpid(), SIGKILL);
}

static int read_fails(void)
{
    /* The read counter moves only while a failure is armed. */
    if (!g_fail_read_at || ++g_reads != g_fail_read_at) return 0;
    errno = g_fail_errno;
    return 1;
}

/* Looks up the next definition of the function on its first call and keeps it in a static pointer
   local to each wrapper. */
#define REAL(name) static __typeof__(name) *real; if (!real) real = (__typeof__(name) *)dlsym(RTLD_NEXT, #name)

static int is_foreign(const char *path)
{
    size_t n = strlen(g_foreign);
    /* Matches only at a path boundary: a folder of /a/b covers /a/b and /a/b/c but not /a/bc. */
    return n && strncmp(path, g_foreign, n) == 0 && (path[n] == '/' || !path[n]);
}

/* A rename from one side of the foreign folder's border to the other. */
static int crosses(int fd1, const char *from, int fd2, const char *to)
{
    /* Only renames with AT_FDCWD on both sides are checked. Names are compared as text, so a
       relative name never matches an absolute folder. */
    if (!g_foreign[0] || fd1 != AT_FDCWD || fd2 != AT_FDCWD || is_foreign(from) == is_foreign(to)) return 0;
    errno = EXDEV;
    return 1;
}

/* An open counts as a change when it can write, create or truncate. */
static int opens_to_change(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

int open(const char *path, int flags, ...)
{
    REAL(open);
    mode_t mode = 0;
    /* A mode argument is passed only with O_CREAT or O_TMPFILE, so it is read only then. */
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    if (opens_to_change(flags)) change();
    return real(path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    REAL(open64);
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    if (opens_to_change(flags)) change();
    return real(path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...)
{
    REAL(openat);
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    if (opens_to_change(flags)) change();
    return real(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    REAL(openat64);
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    if (opens_to_change(flags)) change();
    return real(dirfd, path, flags, mode);
}

int mkdir(const char *path, mode_t mode)
{
    REAL(mkdir);
    change();
    return real(path, mode);
}

int mkdirat(int dirfd, const char *path, mode_t mode)
{
    REAL(mkdirat);
    change();
    return real(dirfd, path, mode);
}

int unlink(const char *path)
{
    REAL(unlink);
    change();
    return real(path);
}

int unlinkat(int dirfd, const char *path, int flags)
{
    REAL(unlinkat);
    change();
    return real(dirfd, path, flags);
}

int rmdir(const char *path)
{
    REAL(rmdir);
    change();
    return real(path);
}

int rename(const char *from, const char *to)
{
    REAL(rename);
    /* Counted before the check, so a rename refused with EXDEV still uses up a count. */
    change();
    if (crosses(AT_FDCWD, from, AT_FDCWD, to)) return -1;
    return real(from, to);
}

int renameat(int fd1, const char *from, int fd2, const char *to)
{
    REAL(renameat);
    change();
    if (crosses(fd1, from, fd2, to)) return -1;
    return real(fd1, from, fd2, to);
}

int renameat2(int fd1, const char *from, int fd2, const char *to, unsigned flags)
{
    REAL(renameat2);
    change();
    if (crosses(fd1, from, fd2, to)) return -1;
    return real(fd1, from, fd2, to, flags);
}

int symlink(const char *target, const char *path)
{
    REAL(symlink);
    change();
    return real(target, path);
}

int symlinkat(const char *target, int dirfd, const char *path)
{
    REAL(symlinkat);
    change();
    return real(target, dirfd, path);
}

int link(const char *from, const char *to)
{
    REAL(link);
    change();
    return real(from, to);
}

int linkat(int fd1, const char *from, int fd2, const char *to, int flags)
{
    REAL(linkat);
    change();
    return real(fd1, from, fd2, to, flags);
}

ssize_t write(int fd, const void *buf, size_t n)
{
    REAL(write);
    /* Writes to descriptors 0 to 2 are not counted, so output to the terminal does not shift the
       kill point. */
    if (fd > 2) change();
    return real(fd, buf, n);
}

ssize_t pwrite(int fd, const void *buf, size_t n, off_t off)
{
    REAL(pwrite);
    change();
    return real(fd, buf, n, off);
}

ssize_t pwrite64(int fd, const void *buf, size_t n, off64_t off)
{
    REAL(pwrite64);
    change();
    return real(fd, buf, n, off);
}

int ftruncate(int fd, off_t size)
{
    REAL(ftruncate);
    change();
    return real(fd, size);
}

int ftruncate64(int fd, off64_t size)
{
    REAL(ftruncate64);
    change();
    return real(fd, size);
}

int fsync(int fd)
{
    REAL(fsync);
    change();
    return real(fd);
}

int fdatasync(int fd)
{
    REAL(fdatasync);
    change();
    return real(fd);
}

ssize_t copy_file_range(int in, off64_t *in_off, int out, off64_t *out_off, size_t n, unsigned flags)
{
    REAL(copy_file_range);
    /* Switching this on fails every call before any read failure or change is counted. */
    if (g_no_copy_range) {
        errno = EXDEV;
        return -1;
    }
    if (read_fails()) return -1;
    change();
    return real(in, in_off, out, out_off, n, flags);
}

ssize_t read(int fd, void *buf, size_t n)
{
    REAL(read);
    /* Only reads from descriptors above 2 take part in the read count. */
    if (fd > 2 && read_fails()) return -1;
    return real(fd, buf, n);
}
