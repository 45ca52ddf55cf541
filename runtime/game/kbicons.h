#pragma once
/* Keyboard icons in the game's interface: the button layout files of the
 * game's RomFS, redrawn with the bound keys while the virtual RomFS is
 * built (one thread, one file after the other), cached under
 * "cache/kbicons/". TAVO_KBICONS_DUMP skips the cache read and prints each
 * step; naming a folder, it also gets each drawn atlas as raw RGBA8. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Whether the host path ends in "menu/image/" and the name of a key or
 * atlas layout (after "/" or "\\", or as the whole path). */
bool kbicons_wanted(const char *host_path);
/* Always true: nothing to prepare. */
bool kbicons_init(void);
/* The patched layout file as a malloc'ed buffer the caller frees (its
 * length in *size), or null with *size untouched: the file is served as it
 * is (unreadable, not a layout, nothing drawable, no font). */
void *kbicons_make(const char *host_path, uint64_t *size);

#ifdef __cplusplus
}
#endif
