#pragma once
/* Host file services used by name by the runtime and the game-code library. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Deletes the file, link or folder at path with everything under it. Links
 * are removed, never followed. False for an empty path, a path that does not
 * exist, or when anything could not be removed (what could be is gone). */
bool plat_remove_tree(const char *path);

/* Removes everything inside the open folder dirfd (the descriptor is taken
 * over and closed), never following links. With keep_going it removes what
 * it can and goes on past failures; without, it stops at the first one.
 * 0, or the first error number. */
int plat_remove_contents(int dirfd, int keep_going);

/* Bytes of the regular files at or under path (descriptor dirfd or AT_FDCWD
 * for a relative path): a file counts its size, a folder everything inside
 * it, a link and anything else 0. Links are never followed. */
uint64_t plat_tree_size(int dirfd, const char *path);

#ifdef __cplusplus
}
#endif
