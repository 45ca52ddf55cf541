/*
 * Carries out the file service's folder, file and listing operations as POSIX calls relative to an
 * open folder descriptor, turning errno into the service's result codes through
 * fs_result_from_errno. Names are resolved with the *at calls against the mount's folder fd, and
 * an empty name stands for that folder itself. A named entry is opened or checked without
 * following a link in its last name. Files are plain descriptors, read through plat_guest_pread
 * and written with a pwrite loop. A listing wraps a DIR stream in fs_dir, is filtered by kind in
 * fs_dir_read and is written as fixed-size entries; each fs_dir_open pairs with fs_dir_close.
 */
#include "runtime/services/fs_ops.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/core/plat/plat.h"
#include "runtime/core/plat/hostfile.h"

namespace {

// True only for "." and ".."; ".x" or "..." are ordinary names.
bool is_dot(const char *name) { return name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2])); }

uint32_t errno_result() { return fs_result_from_errno(errno); }

// "" names the folder itself.
const char *self_or(const char *name) { return *name ? name : "."; }

// A folder by its own entry: links and everything else are not.
uint32_t require_dir(int dir, const char *name)
{
    struct stat st;
    // An empty name checks the folder fd itself through AT_EMPTY_PATH. A named entry is checked
    // without following a link, so a link to a folder is not a folder and gives PATH_NOT_FOUND.
    if (fstatat(dir, name, &st, *name ? AT_SYMLINK_NOFOLLOW : AT_EMPTY_PATH) != 0) return errno_result();
    return S_ISDIR(st.st_mode) ? 0 : FS_RESULT_PATH_NOT_FOUND;
}

// Opens the folder (never through a link in its last name) for reading.
int open_folder(int dir, const char *name)
{
    // A link or a file in the last name fails with ELOOP or ENOTDIR, and both map to
    // PATH_NOT_FOUND.
    return openat(dir, self_or(name), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

extern "C" {

// For example, EEXIST gives PATH_EXISTS, while EACCES or ENOSPC fall to HOST_ERROR.
uint32_t fs_result_from_errno(int err)
{
    switch (err) {
    case 0:
        return 0;
    case ENOENT:
    case ENOTDIR:
    case ELOOP:  // a link where a file or folder was asked for
        return FS_RESULT_PATH_NOT_FOUND;
    case EEXIST:
        return FS_RESULT_PATH_EXISTS;
    case ENOTEMPTY:
        return FS_RESULT_DIR_NOT_EMPTY;
    default:
        return FS_RESULT_HOST_ERROR;
    }
}

uint32_t fs_create_file(int dir, const char *name, int64_t size)
{
    // The empty name is the folder itself, which already exists.
    if (!*name) return FS_RESULT_PATH_EXISTS;
    // O_EXCL refuses any existing entry, a link included, so creation never writes through one.
    int fd = openat(dir, name, O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return errno_result();
    // A negative size or a failed resize removes the file just created. A negative size reports as
    // EINVAL, which maps to HOST_ERROR.
    if (size < 0 || ftruncate(fd, (off_t)size) != 0) {
        int err = size < 0 ? EINVAL : errno;
        close(fd);
        unlinkat(dir, name, 0);
        return fs_result_from_errno(err);
    }
    close(fd);
    return 0;
}

uint32_t fs_delete_file(int dir, const char *name)
{
    if (!*name) return FS_RESULT_PATH_NOT_FOUND;
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno_result();
    // Folders report as not found, so this never removes a folder; a link is removed as itself.
    if (S_ISDIR(st.st_mode)) return FS_RESULT_PATH_NOT_FOUND;
    return unlinkat(dir, name, 0) == 0 ? 0 : errno_result();
}

uint32_t fs_create_dir(int dir, const char *name)
{
    if (!*name) return FS_RESULT_PATH_EXISTS;
    return mkdirat(dir, name, 0755) == 0 ? 0 : errno_result();
}

uint32_t fs_delete_dir(int dir, const char *name)
{
    // The mount's own folder cannot be removed; EBUSY maps to HOST_ERROR.
    if (!*name) return fs_result_from_errno(EBUSY);
    if (uint32_t r = require_dir(dir, name)) return r;
    return unlinkat(dir, name, AT_REMOVEDIR) == 0 ? 0 : errno_result();
}

uint32_t fs_delete_dir_recursive(int dir, const char *name)
{
    if (!*name) return fs_result_from_errno(EBUSY);
    if (uint32_t r = require_dir(dir, name)) return r;
    int fd = open_folder(dir, name);
    if (fd < 0) return errno_result();
    // The contents go first, then the now-empty folder. When emptying fails the folder itself
    // stays.
    if (int err = plat_remove_contents(fd, 0)) return fs_result_from_errno(err);
    return unlinkat(dir, name, AT_REMOVEDIR) == 0 ? 0 : errno_result();
}

uint32_t fs_clean_dir(int dir, const char *name)
{
    // Unlike deletion, an empty name is accepted here and empties the mount's folder itself.
    if (uint32_t r = require_dir(dir, name)) return r;
    int fd = open_folder(dir, name);
    if (fd < 0) return errno_result();
    return fs_result_from_errno(plat_remove_contents(fd, 0));
}

uint32_t fs_rename(int from_dir, const char *from, int to_dir, const char *to)
{
    if (!*from || !*to) return fs_result_from_errno(EBUSY);
    // RENAME_NOREPLACE makes an existing target fail with EEXIST, which gives PATH_EXISTS, instead
    // of being overwritten.
    if (renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno_result();
    // A file system without no-replace renames: check first (racy, but only
    // against the guest's own other threads).
    struct stat st;
    // The source is checked first, so a missing source reports not found before the target is
    // looked at.
    if (fstatat(from_dir, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno_result();
    if (fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return FS_RESULT_PATH_EXISTS;
    return renameat(from_dir, from, to_dir, to) == 0 ? 0 : errno_result();
}

uint32_t fs_entry_type(int dir, const char *name, uint32_t *type)
{
    struct stat st;
    if (fstatat(dir, name, &st, *name ? AT_SYMLINK_NOFOLLOW : AT_EMPTY_PATH) != 0) return errno_result();
    *type = S_ISDIR(st.st_mode) ? 0 : 1;
    return 0;
}

uint32_t fs_open_file(int dir, const char *name, int writable, int *fd, int *err)
{
    *fd = -1;
    *err = 0;
    int f = openat(dir, self_or(name), (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC);
    if (f < 0) {
        *err = errno;
        // EISDIR, a folder opened for writing, reports as not found, the same as the read-only
        // folder case below.
        return *err == EISDIR ? FS_RESULT_PATH_NOT_FOUND : fs_result_from_errno(*err);
    }
    // Opening a folder read-only succeeds on this host; it is not a file.
    struct stat st;
    if (fstat(f, &st) != 0) {
        *err = errno;
        close(f);
        return fs_result_from_errno(*err);
    }
    if (S_ISDIR(st.st_mode)) {
        *err = EISDIR;
        close(f);
        return FS_RESULT_PATH_NOT_FOUND;
    }
    *fd = f;
    return 0;
}

uint32_t fs_file_read(int fd, int64_t offset, uint64_t addr, uint64_t size, uint64_t *done, int *err)
{
    *done = 0;
    *err = 0;
    // A negative offset is refused before the host is called.
    if (offset < 0) {
        *err = EINVAL;
        return FS_RESULT_HOST_ERROR;
    }
    if (!size) return 0;
    // A short read still succeeds: done holds the bytes read, 0 at end of file.
    ssize_t n = plat_guest_pread(fd, addr, (size_t)size, offset);
    if (n < 0) {
        *err = errno;
        return fs_result_from_errno(*err);
    }
    *done = (uint64_t)n;
    return 0;
}

uint32_t fs_file_write(int fd, int64_t offset, uint64_t addr, uint64_t size)
{
    // offset plus size must fit in int64: an offset 256 below INT64_MAX with a size of 512 is
    // refused.
    if (offset < 0 || size > (uint64_t)INT64_MAX - (uint64_t)offset) return FS_RESULT_HOST_ERROR;
    if (!size) return 0;
    // The guest range is prepared with flag 0 before pwrite reads it directly at that address.
    if (!plat_guest_io_prepare(addr, size, 0)) return FS_RESULT_HOST_ERROR;
    uint64_t done = 0;
    // pwrite may write less than asked. The loop resumes where it stopped and retries on EINTR,
    // and a zero-byte write ends it with an error rather than spinning.
    while (done < size) {
        ssize_t n = pwrite(fd, (const void *)(addr + done), (size_t)(size - done), (off_t)(offset + (int64_t)done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_result();
        }
        if (n == 0) return FS_RESULT_HOST_ERROR;
        done += (uint64_t)n;
    }
    return 0;
}

uint32_t fs_file_flush(int fd) { return fsync(fd) == 0 ? 0 : errno_result(); }

uint32_t fs_file_set_size(int fd, int64_t size)
{
    if (size < 0) return FS_RESULT_HOST_ERROR;
    return ftruncate(fd, (off_t)size) == 0 ? 0 : errno_result();
}

uint32_t fs_file_size(int fd, int64_t *size)
{
    struct stat st;
    *size = 0;
    if (fstat(fd, &st) != 0) return errno_result();
    *size = (int64_t)st.st_size;
    return 0;
}

uint32_t fs_dir_open(int dir, const char *name, uint32_t filter, fs_dir **out)
{
    *out = nullptr;
    int fd = open_folder(dir, name);
    if (fd < 0) return errno_result();
    DIR *d = fdopendir(fd);
    if (!d) {
        uint32_t r = errno_result();
        close(fd);
        return r;
    }
    fs_dir *listing = new (std::nothrow) fs_dir;
    if (!listing) {
        closedir(d);
        return FS_RESULT_HOST_ERROR;
    }
    listing->stream = d;
    listing->filter = filter;
    *out = listing;
    return 0;
}

void fs_dir_entry_write(uint8_t *out, const char *name, uint8_t type, int64_t size)
{
    // The entry is zeroed first, so the name, cut at FS_DIR_ENTRY_NAME_MAX bytes, is padded with
    // zeros. The type goes in byte 772 and the 8-byte size at 776 in host byte order.
    std::memset(out, 0, FS_DIR_ENTRY_SIZE);
    size_t len = std::strlen(name);
    if (len > FS_DIR_ENTRY_NAME_MAX) len = FS_DIR_ENTRY_NAME_MAX;
    std::memcpy(out, name, len);
    out[772] = type;
    std::memcpy(out + 776, &size, 8);
}

uint64_t fs_dir_read(fs_dir *dir, uint8_t *out, uint64_t size)
{
    // Only whole entries are written: a buffer of 2.5 entries takes 2. The stream keeps its
    // position, so the next call continues after the last entry read, and no entry is read past
    // the limit.
    uint64_t max = size / FS_DIR_ENTRY_SIZE;
    uint64_t n = 0;
    while (n < max) {
        dirent *e = readdir(dir->stream);
        if (!e) break;
        if (is_dot(e->d_name)) continue;
        struct stat st;
        // fstatat follows links here, so a link to a folder lists as a folder. An entry that
        // cannot be checked lists as a file of size 0.
        bool known = fstatat(dirfd(dir->stream), e->d_name, &st, 0) == 0;
        if (known && S_ISDIR(st.st_mode)) {
            // Entries skipped by the filter do not count toward max.
            if (!(dir->filter & FS_DIR_FILTER_DIRS)) continue;
            fs_dir_entry_write(out + n * FS_DIR_ENTRY_SIZE, e->d_name, 0, 0);
        } else {
            if (!(dir->filter & FS_DIR_FILTER_FILES)) continue;
            fs_dir_entry_write(out + n * FS_DIR_ENTRY_SIZE, e->d_name, 1, known ? (int64_t)st.st_size : 0);
        }
        n++;
    }
    return n;
}

uint64_t fs_dir_count(fs_dir *dir)
{
    // Every entry except "." and ".." is counted, whatever the filter. The read position is then
    // put back, so a listing in progress resumes where it was.
    long pos = telldir(dir->stream);
    rewinddir(dir->stream);
    uint64_t n = 0;
    while (dirent *e = readdir(dir->stream))
        if (!is_dot(e->d_name)) n++;
    if (pos >= 0) seekdir(dir->stream, pos);
    return n;
}

void fs_dir_close(fs_dir *dir)
{
    // Null is accepted. closedir also closes the descriptor that fdopendir took over.
    if (!dir) return;
    closedir(dir->stream);
    delete dir;
}

}  // extern "C"
