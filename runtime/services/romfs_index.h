#pragma once
/* The index of a RomFS image file: every file's absolute data range and its
 * RomFS path, sorted by data offset, so that a storage read can be named by
 * the file it falls into. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ROMFS_HEADER_SIZE 80
#define ROMFS_FILE_ENTRY_SIZE 32
#define ROMFS_DIR_ENTRY_SIZE 24
#define ROMFS_NONE 0xFFFFFFFFu

typedef struct romfs_index_row {
    uint64_t offset; /* absolute data offset in the image */
    uint64_t size;
    char *path;      /* RomFS path, owned */
    uint32_t entry;  /* offset of the file's entry in the file table */
    uint32_t zero;
} romfs_index_row;

typedef struct romfs_index {
    romfs_index_row *rows; /* sorted by offset, then size */
    uint64_t count;
    uint32_t *search; /* rows holding at least one byte, in row order */
    uint64_t nsearch;
} romfs_index;

/* Builds the index of the image open at fd, whose size is file_size. The
 * tables are bounded by the file size and every entry by its table; a
 * damaged header or table gives false and an empty index. */
bool romfs_index_build(romfs_index *index, int fd, uint64_t file_size);
void romfs_index_free(romfs_index *index);
/* The row whose [offset, offset + size) holds the image offset, or null. */
const romfs_index_row *romfs_index_find(const romfs_index *index, uint64_t offset);

/* The index of the game's RomFS image (null when none is loaded), kept by the
 * RomFS storage; swapped in whole, freed by fs_reset. */
void romfs_index_install(romfs_index *index);
void romfs_index_drop(void);

/* The RomFS path of the image file holding the absolute image offset, or
 * null when no index is loaded or no file covers it. */
const char *romfs_file_at(uint64_t offset);

#ifdef __cplusplus
}
#endif
