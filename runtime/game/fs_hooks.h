#pragma once
/* Game hooks that the file system calls at fixed points: each RomFS file a
 * storage read enters, and every read and write of a save file. They change
 * nothing in this game's port; the game-code library may bind them by name. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The RomFS path (image) or host path (virtual RomFS) of a file that a
 * storage read enters, only when it differs from the previous one. */
void romfs_file_read_hook(const char *path);

/* After every read of a save file, in this order: the host path, the buffer
 * the data went to, the file offset and the bytes read. The data stays as read. */
void save_editor_file_read(const char *path, void *buffer, int64_t offset, int64_t bytes);
void flags_ext_save_read(const char *path, void *buffer, int64_t offset, int64_t bytes);

/* After every successful write to a save file. */
void flags_ext_save_written(const char *path, const void *data, int64_t offset, int64_t length);

#ifdef __cplusplus
}
#endif
