/*
 * Picks the data root, makes sure it exists and can be written to, and makes it the working
 * folder. It also finds resource files near the program, deletes or measures the names the package
 * extracts, and sets the window icon from a PNG. rt_paths_init fills four file-scope variables:
 * the working folder, the program folder, the data root and the dev flag. rt_paths_reset clears
 * them. The delete functions compare against the data root, so they refuse every folder until
 * rt_paths_init has succeeded.
 */
#include "runtime/core/paths.h"

#include <SDL3/SDL.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/core/plat/hostfile.h"
#include "runtime/core/plat/plat.h"

// Private copy of the decoder: other components may carry their own.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO_WARNINGS
#include <stb_image.h>

namespace {

// Each folder buffer holds up to 1023 characters plus the terminating zero.
constexpr size_t k_folder_max = 1023;

char g_work_dir[k_folder_max + 1];
char g_exe_dir[k_folder_max + 1];
char g_data_root[PATH_MAX];
// Set to 1 only when no TOLVENAR_DATA_ROOT is given and the working folder holds an "extracted"
// folder.
uint8_t g_dev;

bool is_folder(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Calls mkdir on every prefix that ends just before a '/', then on the whole path; i starts at 1
// so a leading '/' never yields an empty prefix. For "/a/b" this tries "/a", then "/a/b". EEXIST
// is tolerated at each step, so the final is_folder check is what rejects a path that exists but
// is a file.
bool make_folders(const std::string &path)
{
    for (size_t i = 1; i <= path.size(); i++) {
        if (i < path.size() && path[i] != '/') continue;
        std::string part = path.substr(0, i);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return is_folder(path.c_str());
}

// O_NOFOLLOW makes the open fail on a link at the probe name instead of writing through it; the
// folder passes only if the probe file is both created and removed.
bool can_write_in(const std::string &folder)
{
    std::string probe = folder + "/.write_test";
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    close(fd);
    return unlink(probe.c_str()) == 0;
}

// A message box is attempted only when DISPLAY or WAYLAND_DISPLAY is non-empty and SDL is not
// forced onto its offscreen or dummy driver.
bool display_available()
{
    const char *drv = std::getenv("SDL_VIDEO_DRIVER");
    if (drv && (!std::strcmp(drv, "offscreen") || !std::strcmp(drv, "dummy"))) return false;
    const char *x = std::getenv("DISPLAY"), *w = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

[[noreturn]] void cannot_write(const std::string &candidate)
{
    std::string text = "Tolvenar can't write to its folder:\n" + candidate +
                       "\n\nIt keeps game files, saves and seeds next to the program. Move the \"Tolvenar\" folder "
                       "somewhere you can write to (e.g. Documents or Desktop, not Program Files) and start it again.";
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    if (display_available()) SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Tolvenar", text.c_str(), nullptr);
    std::exit(1);
}

bool is_app_name(const char *name)
{
    for (const char *n : g_rt_app_names)
        if (!std::strcmp(n, name)) return true;
    return false;
}

// The folder passes when it is the data root's "extracted" folder itself:
// not a link, and the same real path (compared exactly, as the file system
// compares names). Gives the folder's real path.
bool guard(const char *folder, std::string *real_folder)
{
    if (!g_data_root[0] || !folder || !*folder) return false;
    struct stat st;
    if (lstat(folder, &st) != 0 || S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return false;
    char *real = realpath(folder, nullptr);
    char *root = realpath(g_data_root, nullptr);
    // A root of "/" gets no extra slash, so it matches "/extracted"; a root of "/home/u/T" matches
    // only "/home/u/T/extracted".
    bool ok = real && root && std::string(real) == std::string(root) + (std::strcmp(root, "/") ? "/" : "") + "extracted";
    if (ok) *real_folder = real;
    std::free(real);
    std::free(root);
    return ok;
}

bool copy_out(const std::string &path, char *out, size_t out_size)
{
    // The size check counts the terminating zero: a 10-character path needs out_size of at least
    // 11.
    if (!out || path.size() + 1 > out_size) return false;
    std::memcpy(out, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

extern "C" {

// Only these names can ever be deleted or measured: removal and size both walk this list, and
// is_app_name rejects anything else.
const char *const g_rt_app_names[RT_APP_NAME_COUNT] = {
    "exefs",      "romfs",   "romfs.bin",   RT_GAME_LIBRARY_NAME, RT_GAME_LIBRARY_NAME ".id", ".gamebuild",
    ".extract",   "extract.log", "xci_secure", "nso_raw",          "update_pfs",               ".DS_Store"};

void rt_paths_init(void)
{
    if (!getcwd(g_work_dir, sizeof g_work_dir)) g_work_dir[0] = 0;
    if (!plat_exe_dir(g_exe_dir, sizeof g_exe_dir)) g_exe_dir[0] = 0;
    g_dev = 0;
    g_data_root[0] = 0;

    // Order of choice: the environment variable, then the working folder when it holds "extracted"
    // (dev mode), then the program's folder.
    std::string candidate;
    const char *env = std::getenv("TOLVENAR_DATA_ROOT");
    if (env && *env) {
        candidate = env;
    } else if (g_work_dir[0] && is_folder((std::string(g_work_dir) + "/extracted").c_str())) {
        candidate = g_work_dir;
        g_dev = 1;
    } else {
        candidate = g_exe_dir;
    }
    // The chdir makes later relative paths, such as the AT_FDCWD lookups in rt_game_files_size,
    // resolve inside the data root.
    if (candidate.empty() || !make_folders(candidate) || !can_write_in(candidate) || chdir(candidate.c_str()) != 0)
        cannot_write(candidate);
    // If getcwd fails, the candidate text is stored as given, which can be a relative path.
    if (!getcwd(g_data_root, sizeof g_data_root)) std::snprintf(g_data_root, sizeof g_data_root, "%s", candidate.c_str());
    std::fprintf(stderr, "[paths] data: %s\n", g_data_root);
}

const char *rt_data_root(void) { return g_data_root; }

uint8_t rt_dev_mode(void) { return g_dev; }

bool rt_resource(const char *file, const char *second, char *out, size_t out_size)
{
    std::string candidates[4];
    int n = 0;
    // The program's folder does not depend on rt_paths_init (which the
    // runtime itself never calls): the platform layer knows it. A folder not
    // known at all would make a path at the file system's root.
    char exe_dir[k_folder_max + 1];
    if (g_exe_dir[0])
        std::memcpy(exe_dir, g_exe_dir, sizeof exe_dir);
    else if (!plat_exe_dir(exe_dir, sizeof exe_dir))
        exe_dir[0] = 0;
    if (file && exe_dir[0]) {
        candidates[n++] = std::string(exe_dir) + "/" + file;
        candidates[n++] = std::string(exe_dir) + "/../Resources/" + file;
    }
    // At most four candidates are built, two for file and two for second, which exactly fills the
    // array.
    if (second) {
        if (g_work_dir[0]) candidates[n++] = std::string(g_work_dir) + "/" + second;
        if (exe_dir[0]) candidates[n++] = std::string(exe_dir) + "/../" + second;
    }
    for (int i = 0; i < n; i++) {
        if (access(candidates[i].c_str(), F_OK) == 0) return copy_out(candidates[i], out, out_size);
    }
    return false;
}

bool rt_remove_game_file(const char *folder, const char *name)
{
    std::string real;
    if (!name || !is_app_name(name) || !guard(folder, &real)) {
        std::fprintf(stderr, "[paths] refusing to delete %s/%s (not app-created game files in the data root)\n",
                     folder ? folder : "", name ? name : "");
        return false;
    }
    std::string target = real + "/" + name;
    struct stat st;
    // A name that is already missing counts as removed; any other lstat failure reports failure.
    if (lstat(target.c_str(), &st) != 0) return errno == ENOENT;
    if (S_ISLNK(st.st_mode)) {
        std::fprintf(stderr, "[paths] refusing to delete %s/%s (a link)\n", folder, name);
        return false;
    }
    if (S_ISDIR(st.st_mode)) return plat_remove_tree(target.c_str());
    return unlink(target.c_str()) == 0;
}

bool rt_remove_game_files(const char *folder)
{
    std::string real;
    if (!guard(folder, &real)) {
        std::fprintf(stderr, "[paths] refusing to delete game files in %s (not <data root>/extracted)\n",
                     folder ? folder : "");
        return false;
    }
    bool all = true;
    // The call comes before "&& all" so every name is still tried after one has failed; each call
    // runs guard again.
    for (const char *name : g_rt_app_names) all = rt_remove_game_file(folder, name) && all;
    // Only when nothing else is left in it.
    rmdir(real.c_str());
    return all;
}

uint64_t rt_game_files_size(const char *folder)
{
    if (!folder || !*folder) return 0;
    uint64_t total = 0;
    for (const char *name : g_rt_app_names) total += plat_tree_size(AT_FDCWD, (std::string(folder) + "/" + name).c_str());
    return total;
}

bool rt_window_icon(struct SDL_Window *window)
{
    char path[PATH_MAX];
    if (!window || !rt_resource("icon.png", nullptr, path, sizeof path)) return false;
    int w = 0, h = 0, channels = 0;
    // Asking for 4 channels makes stb_image return RGBA whatever the file stores, which matches
    // the RGBA32 format and the w * 4 row pitch below.
    stbi_uc *pixels = stbi_load(path, &w, &h, &channels, 4);
    if (!pixels) {
        std::fprintf(stderr, "[paths] %s: not a PNG image\n", path);
        return false;
    }
    bool ok = false;
    SDL_Surface *s = SDL_CreateSurfaceFrom(w, h, SDL_PIXELFORMAT_RGBA32, pixels, w * 4);
    if (s) {
        ok = SDL_SetWindowIcon(window, s);
        SDL_DestroySurface(s);
    }
    // The surface only borrows the pixel buffer, so the buffer is freed after the surface is
    // destroyed.
    stbi_image_free(pixels);
    return ok;
}

// After this, guard refuses every folder until rt_paths_init runs again.
void rt_paths_reset(void)
{
    g_work_dir[0] = 0;
    g_exe_dir[0] = 0;
    g_data_root[0] = 0;
    g_dev = 0;
}

}  // extern "C"
