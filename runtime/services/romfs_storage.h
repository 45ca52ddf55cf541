#pragma once
/* The game's RomFS as one storage: the virtual image over the romfs folder
 * when there is one, else the image file "<romfs folder>.bin", read in place
 * with positional reads. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct romfs_storage {
    int fd;       /* the storage's own duplicate of the image descriptor; -1 for the virtual image */
    int64_t size;
    uint8_t virt;
} romfs_storage;

/* Chooses the source on the first call (the virtual image over g_romfs_dir
 * when it is a folder and builds, else the image file), opens the image and
 * builds its index on first use, and describes the storage. The storage
 * holds a descriptor of its own, so a reset or a second first open never
 * leaves it reading another file; romfs_storage_close releases it. A missing
 * image, or no descriptor left for the storage, is fatal. Safe on several
 * threads at once. */
romfs_storage romfs_storage_open(void);
/* Releases what the storage holds. */
void romfs_storage_close(romfs_storage *storage);

/* Opens the image at path as the game's RomFS image (first use of the image
 * source, or tests): builds the index and keeps the descriptor. False when
 * it cannot be opened. */
bool romfs_image_open(const char *path);

/* Reads n bytes at the image offset into memory at addr (guest memory is
 * prepared first), names the file the read enters, and counts the read. A
 * host failure is logged and leaves the buffer as it was. Returns the bytes
 * read. */
uint64_t romfs_storage_read(const romfs_storage *storage, uint64_t offset, uint64_t addr, uint64_t n);

/* Frees the index and closes the image; the choice of source stays. */
void romfs_image_reset(void);

/* The read counters: reads and bytes so far (tests and the log). */
void romfs_read_counters(uint64_t *reads, uint64_t *bytes);

#ifdef __cplusplus
}
#endif
