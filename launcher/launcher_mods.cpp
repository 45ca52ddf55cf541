/* The mods folder scan. Names are compared byte for byte, as the runtime
 * orders its overlays, so both programs list the same mods in the same order. */
#include "launcher/launcher_mods.h"

#include <dirent.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "launcher/launcher_shell.h"

namespace {

const char *const kIconPacks[] = {"icons_xbox", "icons_playstation", "icons_keyboard"};
// The runtime keeps at most this many bytes of a mod's name.
constexpr size_t kModNameMax = 95;

// The runtime's rule: a name tavo.ini cannot hold as a key could never be
// switched, so the runtime skips that mod, and the list must not show it.
bool name_usable(const std::string &name)
{
    return name.size() <= kModNameMax && settings_text_writable(name.c_str(), true);
}

bool is_folder(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder names under mods/ that hold a romfs folder.
std::vector<std::string> mod_folders()
{
    std::vector<std::string> names;
    const std::string mods = root_path("mods");
    DIR *dir = opendir(mods.c_str());
    if (!dir) return names;
    while (const dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string name = e->d_name;
        if (!is_folder(mods + "/" + name) || !is_folder(mods + "/" + name + "/romfs")) continue;
        if (!name_usable(name)) {
            launcher_log("[mods] %s: skipped: its name cannot be a key of tavo.ini", name.c_str());
            continue;
        }
        names.push_back(name);
    }
    closedir(dir);
    return names;
}

} // namespace

bool is_icon_pack_mod(const mod_entry &mod)
{
    for (const char *pack : kIconPacks)
        if (mod.name == pack) return true;
    return false;
}

void scan_mods(void)
{
    std::vector<mod_entry> &old = g_launcher.mods;
    std::vector<std::string> names = mod_folders();
    std::sort(names.begin(), names.end());
    std::vector<mod_entry> found;
    found.reserve(names.size() + old.size());
    for (const std::string &name : names) {
        mod_entry m{name, true, true};
        for (const mod_entry &o : old)
            if (o.name == name) m.enabled = o.enabled;
        found.push_back(m);
    }
    for (const mod_entry &o : old) {
        bool listed = std::binary_search(names.begin(), names.end(), o.name);
        if (!listed) found.push_back(mod_entry{o.name, o.enabled, false});
    }
    old = std::move(found);
}
