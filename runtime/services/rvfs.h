#pragma once
/* The virtual RomFS: the extracted romfs folder presented to the game as a
 * standard RomFS image that exists only in memory. Only the header and the
 * tables are built; file bytes come straight from the host files (or from a
 * file's patched content) when a range is read. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Builds the image over folder, mods laid over it unless TAVO_NO_MODS is
 * present. False, with "cannot read %s" or "no files in %s" in err (at most
 * err_size bytes), when the folder cannot be listed or the tree holds no
 * file. Called once per run by the first RomFS open; a later call replaces
 * the image and must not run while reads are in progress. */
bool rvfs_init(const char *folder, char *err, size_t err_size);
/* The image size; 0 before a successful rvfs_init. */
uint64_t rvfs_size(void);
/* Copies count bytes of the image from offset into buffer (host memory, or
 * guest memory, which is prepared first), cut at the image end; the bytes
 * copied (0 at or past the end). Never fails: bytes that cannot be read are
 * zeros and each failure is logged. Safe on any number of threads. */
int64_t rvfs_read(void *buffer, uint64_t count, uint64_t offset);
/* The host path of the file whose data holds the image offset; null below
 * the file data, past it and in the padding between files. The text lives
 * as long as the image. */
const char *rvfs_file_at(uint64_t offset);

#ifdef __cplusplus
}
#endif
