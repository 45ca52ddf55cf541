#pragma once
/* Mounts of the file-system service: host folders under the save root, one
 * per mount name ("sdcard", "save_%u"). */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FS_MOUNT_ROOT_MAX 1024

typedef struct fs_mount {
    char root[FS_MOUNT_ROOT_MAX + 1];
    uint8_t save;         /* the mount name begins with "save_" */
    int32_t journal_slot; /* -1 when none */
    int root_fd;          /* the root folder, open; guest paths resolve beneath it */
} fs_mount;

/* The save root: "save" (relative to the working folder) at start, replaced
 * by the seed folder that rando_seed_dir names (none in this port), else by
 * TOLVENAR_SAVE_DIR, whenever a mount is opened while that is set and not
 * empty. */
extern char *g_save_dir;

/* Opens the mount "name": its root is the save root + "/" + name, every
 * folder along it is created when missing, and a save mount is registered
 * with the journal. The root itself may be a link to a folder (the user's
 * choice): its target is the root; links inside it are never followed.
 * 0, or 2048002 when the root would be longer than FS_MOUNT_ROOT_MAX
 * characters (nothing is created then), or the mapped error when the root
 * cannot be opened as a folder. Release with fs_mount_close. */
uint32_t fs_mount_open(const char *name, fs_mount *out);
void fs_mount_close(fs_mount *mount);

/* Frees the RomFS image index, closes the image and puts the save root back
 * to "save" (a reset row; the virtual RomFS is not touched). */
void fs_reset(void);

#ifdef __cplusplus
}
#endif
