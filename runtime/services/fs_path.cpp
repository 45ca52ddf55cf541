#include "runtime/services/fs_path.h"

#include <cstring>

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

}  // namespace

extern "C" {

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
