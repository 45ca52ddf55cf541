#pragma once
/* The host actions behind the file-system service's commands, as plain
 * functions over host paths and descriptors. Every one answers a Horizon
 * result of module 2 (0 on success) and changes nothing when it fails. */
#include <dirent.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FS_RESULT_PATH_NOT_FOUND 0x202u      /* 514: no such file or folder, or not a folder */
#define FS_RESULT_PATH_EXISTS 0x402u         /* 1026 */
#define FS_RESULT_DIR_NOT_EMPTY 0x1002u      /* 4098 */
#define FS_RESULT_HOST_ERROR 0x1F4002u       /* 2048002: any other host error */
#define FS_RESULT_DATA_UNAVAILABLE 0x7D202u  /* 512514 */
#define FS_RESULT_NO_BUFFER 0x2EE202u        /* 3072514 */
#define FS_RESULT_NO_SPACE 0x3C02u           /* 15362: usable space not enough */

/* The result for a host error number. */
uint32_t fs_result_from_errno(int err);

/* Every action on a name takes the folder that holds it (a descriptor, or
 * AT_FDCWD) and the name; "" names the folder itself. None follows a link
 * in the last name: a link is removed or renamed as itself, and opening or
 * listing through one answers 514. */

/* Creates the file (it must not exist) with the given size; on failure no
 * file is left behind. "" (the folder itself) answers 1026. */
uint32_t fs_create_file(int dir, const char *name, int64_t size);
/* Deletes a file or a link; a folder answers 514. */
uint32_t fs_delete_file(int dir, const char *name);
uint32_t fs_create_dir(int dir, const char *name);
/* Deletes an empty folder. The folder itself ("") is never deleted. */
uint32_t fs_delete_dir(int dir, const char *name);
/* Deletes the folder with everything under it; links inside are removed,
 * never followed. A name that is not a folder answers 514; the folder
 * itself ("") is never deleted. */
uint32_t fs_delete_dir_recursive(int dir, const char *name);
/* Deletes everything inside the folder and keeps the folder. */
uint32_t fs_clean_dir(int dir, const char *name);
/* Renames; an existing target is never replaced (1026). */
uint32_t fs_rename(int from_dir, const char *from, int to_dir, const char *to);
/* *type: 0 folder, 1 anything else (a link too). */
uint32_t fs_entry_type(int dir, const char *name, uint32_t *type);

/* Opens a file (not a folder, not a link) read-only or read-write; *fd is
 * -1 on failure and *err holds the host error number. */
uint32_t fs_open_file(int dir, const char *name, int writable, int *fd, int *err);
/* Reads up to size bytes at offset into memory at addr (guest memory is
 * prepared first); *done gets the bytes read, 0 at or past the end. */
uint32_t fs_file_read(int fd, int64_t offset, uint64_t addr, uint64_t size, uint64_t *done, int *err);
/* Writes size bytes from addr at offset; anything short of all is a failure. */
uint32_t fs_file_write(int fd, int64_t offset, uint64_t addr, uint64_t size);
uint32_t fs_file_flush(int fd);
uint32_t fs_file_set_size(int fd, int64_t size);
uint32_t fs_file_size(int fd, int64_t *size);

/* Directory entries as the guest receives them. */
#define FS_DIR_ENTRY_SIZE 784
#define FS_DIR_ENTRY_NAME_MAX 768
#define FS_DIR_FILTER_DIRS 1u
#define FS_DIR_FILTER_FILES 2u

typedef struct fs_dir {
    DIR *stream;
    uint32_t filter;
} fs_dir;

/* Opens a folder (not a link) for listing; *out is null on failure. */
uint32_t fs_dir_open(int dir, const char *name, uint32_t filter, fs_dir **out);
/* Writes at most size / 784 entries (without "." and "..") that the filter
 * takes into out and returns their number; the stream position carries over
 * between calls and nothing is consumed when no entry fits. */
uint64_t fs_dir_read(fs_dir *dir, uint8_t *out, uint64_t size);
/* Every entry but "." and "..", whatever the filter; the position is kept. */
uint64_t fs_dir_count(fs_dir *dir);
void fs_dir_close(fs_dir *dir);

/* Fills one 784-byte entry. type 0 folder, 1 file. */
void fs_dir_entry_write(uint8_t *out, const char *name, uint8_t type, int64_t size);

#ifdef __cplusplus
}
#endif
