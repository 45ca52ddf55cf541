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
/* Bytes of one name in a host folder. */
#define FS_NAME_MAX 255

/* A guest path resolved beneath a mount's root folder: the open folder that
 * holds its last component and that component's name ("" names the root
 * itself). No link was followed on the way, and the operations of fs_ops.h
 * never follow the last name either, so nothing outside the root is reached
 * whatever links lie inside it. */
typedef struct fs_target {
    int dir;    /* the folder; owned unless it is the root's own descriptor */
    int owned;
    char name[FS_NAME_MAX + 1];
} fs_target;

/* Length of the path text in a guest buffer of size bytes. */
size_t fs_guest_path_len(const char *buffer, size_t size);

/* Joins root and the guest path (len bytes): root + guest when the guest path
 * begins with "/", else root + "/" + guest. 0 with the path in out, or 514
 * (path not found) for a refused path, out then holding "". */
uint32_t fs_host_path(const char *root, const char *guest, size_t len, char *out, size_t out_size);

/* Resolves the guest path (len bytes) beneath the folder root_fd: empty
 * components (a trailing "/" too) and "." are skipped; ".." (with "/" or "\"
 * as separators) or a NUL is refused; a folder along the way that is a link,
 * missing or not a folder answers 514, as does a name longer than
 * FS_NAME_MAX. 0 with *out filled; release it with fs_target_release. */
uint32_t fs_resolve(int root_fd, const char *guest, size_t len, fs_target *out);
/* The same with a chosen method: use_openat2 resolves the folder in one
 * openat2 call (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), else one O_NOFOLLOW
 * step per folder, as kernels and sandboxes without openat2 need. */
uint32_t fs_resolve_with(int root_fd, const char *guest, size_t len, int use_openat2, fs_target *out);
void fs_target_release(fs_target *t);

#ifdef __cplusplus
}
#endif
