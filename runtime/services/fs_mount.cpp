#include "runtime/services/fs_mount.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/core/dispatch/hle.h"
#include "runtime/game/game_hooks.h"
#include "runtime/services/fs_ops.h"
#include "runtime/services/romfs_storage.h"
#include "runtime/services/save_journal.h"

namespace {

char g_default_root[] = "save";
std::mutex g_root_lock;

// The save root for a mount opened now. Earlier roots stay allocated: the
// exported pointer may still be read by another thread.
void update_save_dir(char *out, size_t size)
{
    std::lock_guard<std::mutex> guard(g_root_lock);
    // An empty value would put the saves at the file system's root. A seed
    // folder (the game hooks name none in this port) keeps its own saves.
    const char *seed = rando_seed_dir();
    const char *env = seed && *seed ? seed : std::getenv("TOLVENAR_SAVE_DIR");
    if (env && *env && std::strcmp(env, g_save_dir) != 0)
        if (char *copy = strdup(env)) g_save_dir = copy;
    std::snprintf(out, size, "%s", g_save_dir);
}

// Creates every folder along path.
void make_folders(char *path)
{
    for (char *p = path + 1; *p; p++) {
        if (*p != '/') continue;
        *p = 0;
        mkdir(path, 0755);
        *p = '/';
    }
    mkdir(path, 0755);
}

}  // namespace

extern "C" {

char *g_save_dir = g_default_root;

uint32_t fs_mount_open(const char *name, fs_mount *out)
{
    out->root_fd = -1;
    char root[FS_MOUNT_ROOT_MAX + 2];
    update_save_dir(root, sizeof root);
    size_t used = std::strlen(root);
    int n = std::snprintf(root + used, sizeof root - used, "/%s", name);
    if (n < 0 || used + (size_t)n > FS_MOUNT_ROOT_MAX) {
        std::fprintf(stderr, "[fs] mount %s: the host path is longer than %d characters\n", name,
                     FS_MOUNT_ROOT_MAX);
        return FS_RESULT_HOST_ERROR;
    }
    make_folders(root);
    std::fprintf(stderr, "[fs] mounted host directory %s\n", root);
    std::memcpy(out->root, root, std::strlen(root) + 1);
    out->save = std::strncmp(name, "save_", 5) == 0;
    // Registration may put a journal back in place of the folder: the root
    // is opened after it.
    out->journal_slot = out->save ? save_register(root) : -1;
    out->root_fd = open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (out->root_fd < 0) {
        int err = errno;
        std::fprintf(stderr, "[fs] mount %s: %s cannot be opened as a folder (%s)\n", name, root, std::strerror(err));
        return fs_result_from_errno(err);
    }
    return 0;
}

void fs_mount_close(fs_mount *mount)
{
    if (mount && mount->root_fd >= 0) close(mount->root_fd);
    if (mount) mount->root_fd = -1;
}

void fs_reset(void)
{
    romfs_image_reset();
    std::lock_guard<std::mutex> guard(g_root_lock);
    g_save_dir = g_default_root;
}

}  // extern "C"

TAVO_RST_ROW(fs_reset);
