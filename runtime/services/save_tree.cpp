#include "runtime/services/save_tree.h"

#include "runtime/core/plat/hostfile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Deeper trees than this are refused (each level holds a descriptor).
constexpr int k_max_depth = 200;
constexpr size_t k_piece = 64 * 1024;

constexpr int k_dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool is_dot(const char *name) { return name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2])); }

bool write_all(int fd, const char *p, size_t n)
{
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) {
            errno = EIO;
            return false;
        }
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// Copies the bytes [from, to) of in to the same offsets of out: in the
// kernel where it can, else through a buffer. A source that ends early ends
// the range; any failure to read or write fails the copy.
bool copy_range(int in, int out, off_t from, off_t to, bool &kernel)
{
    if (lseek(in, from, SEEK_SET) < 0 || lseek(out, from, SEEK_SET) < 0) return false;
    off_t left = to - from;
    while (left > 0) {
        size_t want = (size_t)std::min<off_t>(left, (off_t)1 << 30);
        if (kernel) {
            ssize_t n = copy_file_range(in, nullptr, out, nullptr, want, 0);
            if (n > 0) {
                left -= n;
                continue;
            }
            if (n == 0) return true;
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
            kernel = false;  // offsets stay where the kernel left them
        }
        static thread_local char buf[k_piece];
        ssize_t n = read(in, buf, std::min(want, sizeof buf));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        if (!write_all(out, buf, (size_t)n)) return false;
        left -= n;
    }
    return true;
}

// Copies in into the empty file out, holes as holes: a file the game grew
// to gigabytes with a size change holds little data, and writing its holes
// out as zeros would stall the save and could fill the disk.
bool copy_data(int in, int out)
{
    struct stat st;
    if (fstat(in, &st) != 0) return false;
    const off_t size = st.st_size;
    bool kernel = true;
    off_t pos = 0, written = 0;
    while (pos < size) {
        off_t data = lseek(in, pos, SEEK_DATA);
        off_t hole;
        if (data < 0) {
            if (errno == ENXIO) break;  // only a hole is left
            if (errno != EINVAL && errno != EOPNOTSUPP) return false;
            data = pos;  // a file system that cannot tell: all data
            hole = size;
        } else {
            if (data >= size) break;
            hole = lseek(in, data, SEEK_HOLE);
            if (hole < 0 || hole > size) hole = size;
        }
        if (!copy_range(in, out, data, hole, kernel)) return false;
        written = hole;
        pos = hole;
    }
    // A hole at the end is made by the size alone.
    return written == size || ftruncate(out, size) == 0;
}

bool copy_file(int sdir, int ddir, const char *name)
{
    int in = openat(sdir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return false;
    int out = openat(ddir, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        int err = errno;
        close(in);
        errno = err;
        return false;
    }
    bool ok = copy_data(in, out);
    int err = errno;
    // Start the write-back now; the flush after the whole copy then mostly
    // waits for writes already under way.
    if (ok) sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
    close(in);
    if (close(out) != 0 && ok) {
        ok = false;
        err = errno;
    }
    errno = err;
    return ok;
}

bool copy_link(int sdir, int ddir, const char *name)
{
    char target[PATH_MAX];
    ssize_t n = readlinkat(sdir, name, target, sizeof target - 1);
    if (n < 0) return false;
    target[n] = 0;
    if (unlinkat(ddir, name, 0) != 0 && errno != ENOENT) return false;
    return symlinkat(target, ddir, name) == 0;
}

bool copy_dir(int sdir, int ddir, const std::string &shown, int depth)
{
    int sfd = dup(sdir);
    if (sfd < 0) return false;
    DIR *d = fdopendir(sfd);
    if (!d) {
        int err = errno;
        close(sfd);
        errno = err;
        return false;
    }
    bool ok = true;
    while (ok) {
        errno = 0;
        dirent *e = readdir(d);
        if (!e) {
            if (errno) ok = false;
            break;
        }
        if (is_dot(e->d_name)) continue;
        struct stat st;
        if (fstatat(sdir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            if (depth >= k_max_depth) {
                errno = ELOOP;
                ok = false;
                break;
            }
            if (mkdirat(ddir, e->d_name, 0755) != 0 && errno != EEXIST) {
                ok = false;
                break;
            }
            int s = openat(sdir, e->d_name, k_dir_flags);
            int t = s < 0 ? -1 : openat(ddir, e->d_name, k_dir_flags);
            if (t < 0) {
                int err = errno;
                if (s >= 0) close(s);
                errno = err;
                ok = false;
                break;
            }
            ok = copy_dir(s, t, shown + "/" + e->d_name, depth + 1);
            int err = errno;
            close(s);
            close(t);
            errno = err;
        } else if (S_ISREG(st.st_mode)) {
            ok = copy_file(sdir, ddir, e->d_name);
        } else if (S_ISLNK(st.st_mode)) {
            ok = copy_link(sdir, ddir, e->d_name);
        } else {
            std::fprintf(stderr, "[save] %s/%s is not a file, folder or link: not copied\n", shown.c_str(),
                         e->d_name);
        }
    }
    int err = errno;
    closedir(d);
    errno = err;
    return ok;
}

bool flush_dir(int dirfd, int depth)
{
    int fd = dup(dirfd);
    if (fd < 0) return false;
    DIR *d = fdopendir(fd);
    if (!d) {
        int err = errno;
        close(fd);
        errno = err;
        return false;
    }
    bool ok = true;
    while (ok) {
        dirent *e = readdir(d);
        if (!e) break;
        if (is_dot(e->d_name)) continue;
        struct stat st;
        if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) ok = false;
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            int f = openat(dirfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (f < 0 || fsync(f) != 0) ok = false;
            if (f >= 0) close(f);
        } else if (S_ISDIR(st.st_mode)) {
            if (depth >= k_max_depth) {
                errno = ELOOP;
                ok = false;
                continue;
            }
            int sub = openat(dirfd, e->d_name, k_dir_flags);
            if (sub < 0) {
                ok = false;
                continue;
            }
            ok = flush_dir(sub, depth + 1);
            int err = errno;
            close(sub);
            errno = err;
        }
    }
    int err = errno;
    closedir(d);
    if (ok && fsync(dirfd) != 0) return false;
    errno = err;
    return ok;
}

}  // namespace

extern "C" {

int save_tree_delete(const char *path, int keep_top)
{
    struct stat st;
    if (lstat(path, &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return unlink(path) == 0 ? 0 : errno;
    int fd = open(path, k_dir_flags);
    if (fd < 0) return errno;
    if (int err = plat_remove_contents(fd, 0)) return err;
    if (!keep_top && rmdir(path) != 0) return errno;
    return 0;
}

int save_tree_copy(const char *src, const char *dst)
{
    int s = open(src, k_dir_flags);
    if (s < 0) return -1;
    if (mkdir(dst, 0755) != 0 && errno != EEXIST) {
        int err = errno;
        close(s);
        errno = err;
        return -1;
    }
    int d = open(dst, k_dir_flags);
    if (d < 0) {
        int err = errno;
        close(s);
        errno = err;
        return -1;
    }
    // Everything is written first and flushed after: the file system then
    // commits the whole copy in a few journal transactions instead of one
    // per file.
    bool ok = copy_dir(s, d, src, 0) && flush_dir(d, 0);
    int err = errno;
    close(s);
    close(d);
    errno = err;
    return ok ? 0 : -1;
}

int save_tree_flush(const char *path)
{
    int d = open(path, k_dir_flags);
    if (d < 0) return -1;
    bool ok = flush_dir(d, 0);
    int err = errno;
    close(d);
    errno = err;
    return ok ? 0 : -1;
}

int save_flush_parent(const char *path)
{
    size_t len = std::strlen(path);
    while (len > 1 && path[len - 1] == '/') len--;
    size_t slash = len;
    while (slash > 0 && path[slash - 1] != '/') slash--;
    // "a" -> ".", "/a" -> "/", "x/y/a" -> "x/y"
    std::string parent = slash == 0 ? std::string(".") : std::string(path, slash > 1 ? slash - 1 : 1);
    int d = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return -1;
    int r = fsync(d);
    int err = errno;
    close(d);
    errno = err;
    return r == 0 ? 0 : -1;
}

}  // extern "C"
