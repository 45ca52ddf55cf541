#pragma once
/* Guest paths of the file-system service joined to a mount's host root.
 *
 * A guest path is the text of its buffer up to the first NUL (the SDK leaves
 * whatever its path buffer held after the terminator), never read past the
 * buffer's size. The joined path never leaves the root: a ".." component
 * (with "/" or "\" as separators), a NUL inside the given length, or a result
 * longer than FS_HOST_PATH_MAX is refused as a whole, never shortened (a
 * shortened path can name a parent folder). */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Characters of a joined host path; buffers hold one more for the NUL. */
#define FS_HOST_PATH_MAX 2048

/* Length of the path text in a guest buffer of size bytes. */
size_t fs_guest_path_len(const char *buffer, size_t size);

/* Joins root and the guest path (len bytes): root + guest when the guest path
 * begins with "/", else root + "/" + guest. 0 with the path in out, or 514
 * (path not found) for a refused path, out then holding "". */
uint32_t fs_host_path(const char *root, const char *guest, size_t len, char *out, size_t out_size);

#ifdef __cplusplus
}
#endif
