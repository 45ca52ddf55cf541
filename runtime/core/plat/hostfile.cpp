/*
 * Deletes and measures host folder trees through folder descriptors, never following links.
 * remove_contents reads a folder stream, unlinks files and recurses into subfolders opened with
 * openat, repeating passes until one removes nothing. plat_remove_tree empties a folder that way
 * and then removes it. tree_size adds up regular file sizes recursively. Both stop descending at
 * k_max_depth.
 */
#include "runtime/core/plat/hostfile.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Deeper trees than this are not ours to delete (and would need a
// descriptor per level).
constexpr int k_max_depth = 200;

// True only for "." and ".."; for "..x", name[2] is non-zero, so it is false.
bool is_dot(const char *name) { return name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2])); }

int remove_contents(int dirfd, int keep_going, int depth)
{
    // dirfd is owned from here: the stream takes it and closedir closes it, and on failure it is
    // closed directly.
    DIR *d = fdopendir(dirfd);
    if (!d) {
        int err = errno;
        close(dirfd);
        return err;
    }
    int first_err = 0;
    auto fail = [&](int err) {
        // Only the first error is kept, and a zero errno becomes EIO so that a failure never reads
        // as 0.
        if (!first_err) first_err = err ? err : EIO;
    };
    // Names are removed while reading; rewind until a pass removes nothing
    // so that entries a directory stream skipped after a removal are caught.
    for (bool again = true; again && (keep_going || !first_err);) {
        again = false;
        rewinddir(d);
        while (dirent *e = readdir(d)) {
            if (is_dot(e->d_name)) continue;
            struct stat st;
            if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                // ENOENT means the entry went between readdir and fstatat, so there is nothing to
                // remove.
                if (errno != ENOENT) fail(errno);
            } else if (S_ISDIR(st.st_mode)) {
                // Beyond k_max_depth the subfolder is not opened; ELOOP is recorded and the folder
                // stays.
                int sub = depth < k_max_depth ? openat(dirfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                              : (errno = ELOOP, -1);
                int err = sub < 0 ? errno : remove_contents(sub, keep_going, depth + 1);
                // A subfolder is removed only once its contents are gone.
                if (!err && unlinkat(dirfd, e->d_name, AT_REMOVEDIR) != 0) err = errno;
                if (err) fail(err);
                else again = true;
            } else if (unlinkat(dirfd, e->d_name, 0) != 0) {
                fail(errno);
            } else {
                again = true;
            }
            if (first_err && !keep_going) break;
        }
        // A failed entry stays; another pass would only fail on it again.
        if (first_err) break;
    }
    closedir(d);
    return first_err;
}

uint64_t tree_size(int dirfd, const char *name, int depth)
{
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    if (S_ISREG(st.st_mode)) return (uint64_t)st.st_size;
    // Errors and unreadable folders add 0, so the total can only fall short.
    if (!S_ISDIR(st.st_mode) || depth >= k_max_depth) return 0;
    int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return 0;
    }
    uint64_t total = 0;
    while (dirent *e = readdir(d))
        if (!is_dot(e->d_name)) total += tree_size(fd, e->d_name, depth + 1);
    closedir(d);
    return total;
}

}  // namespace

extern "C" {

int plat_remove_contents(int dirfd, int keep_going) { return remove_contents(dirfd, keep_going, 0); }

bool plat_remove_tree(const char *path)
{
    if (!path || !*path) return false;
    struct stat st;
    if (lstat(path, &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return unlink(path) == 0;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // With keep_going, everything removable goes; rmdir then fails if anything is left.
    bool ok = plat_remove_contents(fd, 1) == 0;
    return rmdir(path) == 0 && ok;
}

uint64_t plat_tree_size(int dirfd, const char *path)
{
    if (!path || !*path) return 0;
    return tree_size(dirfd, path, 0);
}

}  // extern "C"
