/*
 * Every hook here ignores its arguments and returns at once, so RomFS reads and save-file reads
 * and writes pass through with their buffers and data untouched.
 */
#include "runtime/game/fs_hooks.h"

extern "C" {

void romfs_file_read_hook(const char *path) { (void)path; }

void save_editor_file_read(const char *path, void *buffer, int64_t offset, int64_t bytes)
{
    (void)path;
    (void)buffer;
    (void)offset;
    (void)bytes;
}

void flags_ext_save_read(const char *path, void *buffer, int64_t offset, int64_t bytes)
{
    (void)path;
    (void)buffer;
    (void)offset;
    (void)bytes;
}

void flags_ext_save_written(const char *path, const void *data, int64_t offset, int64_t length)
{
    (void)path;
    (void)data;
    (void)offset;
    (void)length;
}

}  // extern "C"
