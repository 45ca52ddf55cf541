#include "runtime/services/fs_path.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

#include "runtime/services/fs_ops.h"

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

// A component ".." anywhere: "..", "../x", "x/..", "x/../y" (either separator).
bool has_parent_component(const char *p, size_t len)
{
    size_t i = 0;
    while (i < len) {
        while (i < len && is_sep(p[i])) i++;
        size_t start = i;
        while (i < len && !is_sep(p[i])) i++;
        if (i - start == 2 && p[start] == '.' && p[start + 1] == '.') return true;
    }
    return false;
}

bool is_dot(const char *p, size_t n) { return n == 1 && p[0] == '.'; }

// Whether openat2 serves here: old kernels lack it and some sandboxes
// refuse it; learnt on first use.
std::atomic<int> g_openat2{-1};

constexpr int k_folder_flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The folder beneath root_fd at rel (no leading "/", components without
// "." or ".."), never through a link. -1 with errno set.
int open_beneath_openat2(int root_fd, const std::string &rel)
{
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int tries = 0;; tries++) {
        long fd = syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how);
        if (fd >= 0) return (int)fd;
        // A rename elsewhere during the walk asks for a retry.
        if ((errno != EAGAIN && errno != EINTR) || tries == 16) return -1;
    }
}

int open_beneath_walk(int root_fd, const std::string &rel)
{
    int cur = root_fd;
    size_t i = 0;
    while (i < rel.size()) {
        size_t slash = rel.find('/', i);
        if (slash == std::string::npos) slash = rel.size();
        std::string comp = rel.substr(i, slash - i);
        int next = openat(cur, comp.c_str(), k_folder_flags);
        int err = errno;
        if (cur != root_fd) close(cur);
        if (next < 0) {
            // A link opened with O_NOFOLLOW | O_DIRECTORY reads as "not a folder".
            errno = err;
            return -1;
        }
        cur = next;
        i = slash + 1;
    }
    return cur == root_fd ? fcntl(root_fd, F_DUPFD_CLOEXEC, 0) : cur;
}

}  // namespace

extern "C" {

uint32_t fs_resolve_with(int root_fd, const char *guest, size_t len, int use_openat2, fs_target *out)
{
    out->dir = -1;
    out->owned = 0;
    out->name[0] = 0;
    if (!guest) len = 0;
    if (len && std::memchr(guest, 0, len)) return FS_RESULT_PATH_NOT_FOUND;
    if (has_parent_component(guest, len)) return FS_RESULT_PATH_NOT_FOUND;
    // The folders along the path joined by "/", and the last name.
    std::string folders, last;
    size_t i = 0;
    while (i < len) {
        while (i < len && guest[i] == '/') i++;
        size_t start = i;
        while (i < len && guest[i] != '/') i++;
        if (i == start || is_dot(guest + start, i - start)) continue;
        if (!last.empty()) folders += (folders.empty() ? "" : "/") + last;
        last.assign(guest + start, i - start);
    }
    if (last.size() > FS_NAME_MAX) return FS_RESULT_PATH_NOT_FOUND;
    if (folders.empty()) {
        out->dir = root_fd;
    } else {
        int fd = use_openat2 ? open_beneath_openat2(root_fd, folders) : open_beneath_walk(root_fd, folders);
        if (fd < 0) {
            const int err = errno;
            // A folder along the path that is a link (ELOOP, or ENOTDIR from
            // the walk), escapes (EXDEV) or is missing: not found.
            if (err == ELOOP || err == EXDEV || err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG)
                return FS_RESULT_PATH_NOT_FOUND;
            return fs_result_from_errno(err);
        }
        out->dir = fd;
        out->owned = 1;
    }
    std::memcpy(out->name, last.c_str(), last.size() + 1);
    return 0;
}

uint32_t fs_resolve(int root_fd, const char *guest, size_t len, fs_target *out)
{
    int avail = g_openat2.load(std::memory_order_relaxed);
    if (avail < 0) {
        // Probe once on the root itself ("." is beneath it).
        open_how how{};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        long fd = syscall(SYS_openat2, root_fd, ".", &how, sizeof how);
        avail = fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != E2BIG && errno != EINVAL);
        if (fd >= 0) close((int)fd);
        g_openat2.store(avail, std::memory_order_relaxed);
    }
    return fs_resolve_with(root_fd, guest, len, avail, out);
}

void fs_target_release(fs_target *t)
{
    if (t && t->owned && t->dir >= 0) close(t->dir);
    if (t) {
        t->dir = -1;
        t->owned = 0;
    }
}

size_t fs_guest_path_len(const char *buffer, size_t size)
{
    if (!buffer) return 0;
    const void *nul = std::memchr(buffer, 0, size);
    return nul ? (size_t)((const char *)nul - buffer) : size;
}

uint32_t fs_host_path(const char *root, const char *guest, size_t len, char *out, size_t out_size)
{
    if (out_size) out[0] = 0;
    if (!guest) len = 0;
    if (len && std::memchr(guest, 0, len)) return FS_RESULT_PATH_NOT_FOUND;
    if (has_parent_component(guest, len)) return FS_RESULT_PATH_NOT_FOUND;
    size_t root_len = std::strlen(root);
    bool slash = !(len && guest[0] == '/');
    size_t total = root_len + (slash ? 1 : 0) + len;
    if (total > FS_HOST_PATH_MAX || total + 1 > out_size) return FS_RESULT_PATH_NOT_FOUND;
    std::memcpy(out, root, root_len);
    size_t at = root_len;
    if (slash) out[at++] = '/';
    if (len) std::memcpy(out + at, guest, len);
    out[total] = 0;
    return 0;
}

}  // extern "C"
