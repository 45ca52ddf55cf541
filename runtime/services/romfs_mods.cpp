/* Mods and content patches of the virtual RomFS: folders of replacement and
 * extra files laid over the game's tree in name order (each switchable in
 * the settings file), and the files whose bytes the game sees changed: the
 * engine's shader settings follow the user's graphics settings, the button
 * layouts get keyboard icons. Both run while the image is built, so a change
 * of settings takes effect at the next start. */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "runtime/game/game_hooks.h"
#include "runtime/game/kbicons.h"
#include "runtime/nvn/vulkan/temporal/vk_temporal.h"
#include "runtime/core/settings.h"
#include "runtime/services/rvfs_internal.h"
#include "shared/settings_values.h"

namespace {

constexpr size_t k_max_mods = 256;
constexpr size_t k_edit_list_max = 1023;
constexpr size_t k_ini_key_max = 63;
constexpr const char *k_shader_ini = "grauvel/shader/lib_nx.ini";

struct overlay_counts {
    int replaced = 0;
    int added = 0;
};

bool ascii_same(const std::string &a, const char *b)
{
    return a.size() == std::strlen(b) && strncasecmp(a.c_str(), b, a.size()) == 0;
}

// The entry of that name, the exact spelling first, else any letter case.
template <class T>
T *find_named(const std::vector<T *> &items, const char *name)
{
    for (T *it : items)
        if (it->name == name) return it;
    for (T *it : items)
        if (ascii_same(it->name, name)) return it;
    return nullptr;
}

bool overlay_file(void *ctx, rvfs_folder *node, const char *name, const std::string &host, uint64_t size)
{
    overlay_counts *n = static_cast<overlay_counts *>(ctx);
    // A file over a folder of the same name would give the folder two
    // entries of one name.
    if (find_named(node->folders, name)) {
        std::fprintf(stderr, "[mods] %s: the game has a folder of that name: skipped\n", host.c_str());
        return false;
    }
    rvfs_file *f = find_named(node->files, name);
    const bool added = f == nullptr;
    if (f) {
        // The RomFS keeps the game's spelling; the bytes are the mod's.
        f->host = host;
        f->size = size;
        f->patched = false;
        f->content.clear();
        n->replaced++;
    } else {
        f = rvfs_new_file(node, name, host, size);
        n->added++;
    }
    std::fprintf(stderr, "[mods]   %s\n", host.c_str());
    rvfs_content_patch(f);
    return added;
}

rvfs_folder *overlay_folder(void *, rvfs_folder *node, const char *name, const std::string &host)
{
    if (find_named(node->files, name)) {
        std::fprintf(stderr, "[mods] %s: the game has a file of that name: skipped\n", host.c_str());
        return nullptr;
    }
    rvfs_folder *child = find_named(node->folders, name);
    return child ? child : rvfs_new_folder(node, name, host);
}

// A mod is switched in the settings file by its name as a key: a name the
// file cannot hold could never be switched off.
bool mod_name_usable(const char *name)
{
    return std::strlen(name) <= SETTINGS_MOD_NAME_MAX && settings_text_writable(name, true);
}

bool ends_with(const std::string &s, const char *tail)
{
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool read_whole(const std::string &path, std::string *out)
{
    const int fd = rvfs_open_path(path, O_RDONLY | O_CLOEXEC);
    FILE *f = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (!f) {
        if (fd >= 0) close(fd);
        return false;
    }
    char buf[65536];
    size_t n;
    out->clear();
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

void append_item(std::string *list, const char *item)
{
    if (!list->empty()) list->push_back(',');
    list->append(item);
}

void patch_shader_ini(rvfs_file *f)
{
    settings_load();
    const std::string edits = rvfs_ini_edit_list();
    if (edits.empty()) return;
    std::string text;
    if (!read_whole(f->host, &text)) return;
    int replaced = 0;
    const std::string out = rvfs_ini_rewrite(text, edits, &replaced);
    f->content.assign(out.begin(), out.end());
    f->size = f->content.size();
    f->patched = true;
    std::fprintf(stderr, "[romfs] %s: %d settings edited (%s)\n", f->host.c_str(), replaced, edits.c_str());
}

// The settings file as it is at the first RomFS open: the window may not
// have read it yet when the game opens its RomFS.
void reload_settings_once()
{
    static bool reloaded = false;  // only the building thread gets here
    if (reloaded) return;
    reloaded = true;
    settings_load();
}

void patch_icons(rvfs_file *f)
{
    reload_settings_once();
    if (!settings_mod_enabled("icons_keyboard") || !kbicons_init()) return;
    uint64_t size = 0;
    void *buf = kbicons_make(f->host.c_str(), &size);
    if (!buf) return;
    f->content.assign((const uint8_t *)buf, (const uint8_t *)buf + size);
    std::free(buf);
    f->size = size;
    f->patched = true;
}

}  // namespace

void rvfs_content_patch(rvfs_file *file)
{
    if (kbicons_wanted(file->host.c_str()))
        patch_icons(file);
    else if (ends_with(file->host, k_shader_ini))
        patch_shader_ini(file);
}

std::string rvfs_ini_edit_list(void)
{
    const settings_block &s = g_settings;
    const bool upscaler_temporal = s.upscaler == SETTINGS_UPSCALER_FSR3 || s.upscaler == SETTINGS_UPSCALER_DLSS ||
                                   s.upscaler == SETTINGS_UPSCALER_FSR4_LITE;
    const bool taa_off = s.taa != 0;  // the block holds 1 when TAA is off
    std::string list;
    if (s.game_blur == 0)
        append_item(&list, "AntiAliasing=off,blur2=off,furBlur=off");
    else if (upscaler_temporal && taa_off)
        append_item(&list, "AntiAliasing=off");
    if (s.graphics[SETTINGS_GFX_SHADOW_MASK] == 1) append_item(&list, "shadowHalf=off");
    if (taa_off || tmp_jitter_active()) append_item(&list, "tmaa=off");
    static const char *const effects[] = {"tssao=off", "ssr=off", "bloom=off", "godray=off", "shadowCloud=off"};
    for (int bit = 0; bit < 5; bit++)
        if (s.effects_off & (1u << bit)) append_item(&list, effects[bit]);
    const char *extra = std::getenv("TAVO_LIBNX");
    if (extra && *extra) append_item(&list, extra);
    if (list.size() > k_edit_list_max) list.resize(k_edit_list_max);
    return list;
}

std::string rvfs_ini_rewrite(const std::string &text, const std::string &edits, int *replaced)
{
    // The edit items as (key, value); a later item of one key wins.
    std::vector<std::pair<std::string, std::string>> items;
    for (size_t at = 0; at <= edits.size();) {
        size_t end = edits.find(',', at);
        if (end == std::string::npos) end = edits.size();
        const std::string item = edits.substr(at, end - at);
        const size_t eq = item.find('=');
        if (eq != std::string::npos) items.emplace_back(item.substr(0, eq), item.substr(eq + 1));
        at = end + 1;
    }
    std::string out;
    out.reserve(text.size() + 64);
    *replaced = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        const size_t stop = text.find_first_of("= \r\n", at);
        const size_t klen = (stop == std::string::npos ? end : std::min(stop, end)) - at;
        const std::pair<std::string, std::string> *hit = nullptr;
        const bool key_ok = klen > 0 && klen <= k_ini_key_max && at + klen < end &&
                            (text[at + klen] == '=' || text[at + klen] == ' ');
        if (key_ok)
            for (const auto &it : items)
                if (it.first.size() == klen && text.compare(at, klen, it.first) == 0) hit = &it;
        if (hit) {
            out += hit->first + "=" + hit->second + "\r\n";
            (*replaced)++;
        } else {
            out.append(text, at, end - at);
        }
        at = end;
    }
    return out;
}

void rvfs_mods_overlay(rvfs_folder *root, rvfs_budget *budget)
{
    const char *env = std::getenv("TAVO_MODS_DIR");
    const std::string dir = env ? env : "mods";
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    // All names first: which mods make the first 256 must not depend on the
    // host's listing order.
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    if (names.size() > k_max_mods) names.resize(k_max_mods);
    if (!names.empty()) reload_settings_once();
    for (const std::string &name : names) {
        const std::string part = dir + "/" + name + "/romfs";
        struct stat st;
        if (stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (!mod_name_usable(name.c_str())) {
            std::fprintf(stderr, "[mods] %s: skipped: its name cannot be a key of tavo.ini\n", name.c_str());
            continue;
        }
        if (!settings_mod_enabled(name.c_str())) {
            std::fprintf(stderr, "[mods] %s: off (tavo.ini)\n", name.c_str());
            continue;
        }
        const int fd = rvfs_open_path(part, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        std::fprintf(stderr, "[mods] %s:\n", name.c_str());
        overlay_counts n;
        const rvfs_walk_ops ops = {overlay_folder, overlay_file, "[mods]", &n};
        rvfs_walk(root, fd, part, ops, budget);
        std::fprintf(stderr, "[mods] %s: %d files replaced, %d added\n", name.c_str(), n.replaced, n.added);
    }
}

void rvfs_seed_overlay(rvfs_folder *root, rvfs_budget *budget)
{
    const char *seed = rando_seed_dir();
    if (!seed || !*seed || !rando_romfs_override()) return;
    const std::string part = std::string(seed) + "/romfs";
    const int fd = rvfs_open_path(part, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    std::fprintf(stderr, "[mods] seed %s:\n", seed);
    overlay_counts n;
    const rvfs_walk_ops ops = {overlay_folder, overlay_file, "[mods]", &n};
    rvfs_walk(root, fd, part, ops, budget);
    std::fprintf(stderr, "[mods] seed: %d files replaced, %d added\n", n.replaced, n.added);
}
