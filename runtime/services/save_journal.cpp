#include "runtime/services/save_journal.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "runtime/services/save_tree.h"

namespace {

struct save_slot {
    char path[SAVE_PATH_MAX + 1];
    bool dirty;
    // The last restore failed: the journal is the only good state and this
    // run must neither replace nor remove it.
    bool pinned;
};

std::mutex g_lock;
save_slot g_slots[SAVE_JOURNAL_SLOTS];
int g_count;

bool is_dot(const char *name) { return name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2])); }

std::string beside(const char *s, const char *suffix) { return std::string(s) + suffix; }

bool is_dir(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Deletes a tree; a missing one is fine.
bool remove_tree(const std::string &path)
{
    int err = save_tree_delete(path.c_str(), 0);
    return err == 0 || err == ENOENT;
}

// Removes path by renaming it to aside first (one atomic step), then
// deleting aside: a stop in between never leaves a partial tree under the
// original name. True when path is gone.
bool discard(const std::string &path, const std::string &aside)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!remove_tree(aside)) return false;
    if (rename(path.c_str(), aside.c_str()) != 0) return false;
    save_flush_parent(path.c_str());
    remove_tree(aside);
    return true;
}

bool has_entries(const char *path)
{
    DIR *d = opendir(path);
    if (!d) return false;
    bool any = false;
    while (dirent *e = readdir(d))
        if (!is_dot(e->d_name)) {
            any = true;
            break;
        }
    closedir(d);
    return any;
}

// Puts S.journal back in place of S: the copy is made beside S and swapped
// in with two renames.
bool restore(const char *s)
{
    std::string journal = beside(s, ".journal"), fresh = beside(s, ".restore.tmp"),
                replaced = beside(s, ".replaced");
    if (!remove_tree(fresh) || !remove_tree(replaced)) return false;
    if (save_tree_copy(journal.c_str(), fresh.c_str()) != 0) {
        remove_tree(fresh);
        return false;
    }
    save_flush_parent(s);
    if (rename(s, replaced.c_str()) != 0 && errno != ENOENT) {
        remove_tree(fresh);
        return false;
    }
    if (rename(fresh.c_str(), s) != 0) {
        rename(replaced.c_str(), s);
        remove_tree(fresh);
        return false;
    }
    save_flush_parent(s);
    remove_tree(replaced);
    discard(journal, beside(s, ".journal.old"));
    return true;
}

void recover(save_slot &slot)
{
    const char *s = slot.path;
    remove_tree(beside(s, ".journal.tmp"));
    remove_tree(beside(s, ".journal.old"));
    std::string journal = beside(s, ".journal");
    if (is_dir(journal)) {
        std::fprintf(stderr,
                     "[save] %s: a save was not committed (the game stopped mid-save) - the last committed one is "
                     "put back\n",
                     s);
        if (!restore(s)) {
            std::fprintf(stderr, "[save] restoring %s failed: %s kept\n", s, journal.c_str());
            slot.pinned = true;
        }
    } else {
        remove_tree(beside(s, ".restore.tmp"));
        remove_tree(beside(s, ".replaced"));
    }
}

bool backups_on()
{
    const char *v = std::getenv("TAVO_SAVE_BACKUPS");
    if (!v) return true;
    char *end = nullptr;
    long n = std::strtol(v, &end, 10);
    return end == v || n != 0;
}

std::string base_name(const char *s)
{
    std::string p(s);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// A backup's name: N_YYYYmmdd_HHMMSS, with "_<number>" for a second backup
// within the same second. Other names in the folder are not ours to delete.
bool is_backup_name(const char *name, const std::string &n)
{
    if (std::strncmp(name, n.c_str(), n.size()) != 0 || name[n.size()] != '_') return false;
    const char *p = name + n.size() + 1;
    for (int i = 0; i < 15; i++) {
        bool want_sep = i == 8;
        if (want_sep ? p[i] != '_' : !std::isdigit((unsigned char)p[i])) return false;
    }
    p += 15;
    if (!*p) return true;
    if (*p++ != '_' || !*p) return false;
    for (; *p; p++)
        if (!std::isdigit((unsigned char)*p)) return false;
    return true;
}

void prune(const std::string &dir, const std::string &n)
{
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (is_backup_name(e->d_name, n)) names.emplace_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (size_t i = 0; i + SAVE_BACKUPS_KEPT < names.size(); i++) remove_tree(dir + "/" + names[i]);
}

// Partial backups that a stopped run left behind (".N_<time>.tmp").
void remove_partials(const std::string &dir, const std::string &n)
{
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
        size_t len = std::strlen(e->d_name);
        if (e->d_name[0] != '.' || len < 6 || std::strcmp(e->d_name + len - 4, ".tmp") != 0) continue;
        std::string inner(e->d_name + 1, len - 5);
        if (is_backup_name(inner.c_str(), n)) names.emplace_back(e->d_name);
    }
    closedir(d);
    for (const std::string &name : names) remove_tree(dir + "/" + name);
}

}  // namespace

extern "C" {

void save_backup_dir(const char *save_dir, char *out, size_t out_size)
{
    const char *slash = std::strrchr(save_dir, '/');
    if (slash)
        std::snprintf(out, out_size, "%.*s/backup", (int)(slash - save_dir), save_dir);
    else
        std::snprintf(out, out_size, "backup");
}

bool save_backup(const char *save_dir)
{
    if (!has_entries(save_dir)) return false;
    char dir_buf[SAVE_PATH_MAX + 16];
    save_backup_dir(save_dir, dir_buf, sizeof dir_buf);
    std::string dir(dir_buf), n = base_name(save_dir);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "[save] backup %s failed\n", dir.c_str());
        return false;
    }
    remove_partials(dir, n);
    char stamp[32];
    time_t now = time(nullptr);
    struct tm tm_local;
    localtime_r(&now, &tm_local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm_local);
    std::string name = n + "_" + stamp;
    std::string tmp = dir + "/." + name + ".tmp";
    bool ok = save_tree_copy(save_dir, tmp.c_str()) == 0;
    std::string final_path;
    // Two backups within one second get distinct names.
    for (int i = 0; ok; i++) {
        final_path = dir + "/" + name + (i ? "_" + std::to_string(i) : "");
        if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) == 0) break;
        if (errno == EINVAL || errno == ENOSYS) {
            struct stat st;
            if (lstat(final_path.c_str(), &st) == 0) continue;
            if (rename(tmp.c_str(), final_path.c_str()) == 0) break;
        }
        if (errno != EEXIST && errno != ENOTEMPTY) ok = false;
        if (i >= 10000) ok = false;
    }
    if (!ok) {
        std::fprintf(stderr, "[save] backup %s failed\n", (dir + "/" + name).c_str());
        remove_tree(tmp);
        return false;
    }
    save_flush_parent(final_path.c_str());
    prune(dir, n);
    return true;
}

int save_register(const char *save_dir)
{
    if (std::getenv("TAVO_SAVE_JOURNAL_OFF")) return -1;
    if (!save_dir || !*save_dir || std::strlen(save_dir) > SAVE_PATH_MAX) return -1;
    std::lock_guard<std::mutex> guard(g_lock);
    for (int i = 0; i < g_count; i++)
        if (std::strcmp(g_slots[i].path, save_dir) == 0) return i;
    if (g_count == SAVE_JOURNAL_SLOTS) {
        std::fprintf(stderr, "[save] %s: no journal (%d saves are protected in one run)\n", save_dir,
                     SAVE_JOURNAL_SLOTS);
        return -1;
    }
    int index = g_count++;
    save_slot &slot = g_slots[index];
    std::snprintf(slot.path, sizeof slot.path, "%s", save_dir);
    slot.dirty = false;
    slot.pinned = false;
    recover(slot);
    if (backups_on()) save_backup(save_dir);
    return index;
}

void save_journal_begin(int slot_index)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (slot_index < 0 || slot_index >= g_count) return;
    save_slot &slot = g_slots[slot_index];
    if (slot.dirty || slot.pinned) return;
    const char *s = slot.path;
    std::string tmp = beside(s, ".journal.tmp"), journal = beside(s, ".journal");
    bool ok = remove_tree(tmp) && discard(journal, beside(s, ".journal.old")) &&
              save_tree_copy(s, tmp.c_str()) == 0 && save_flush_parent(tmp.c_str()) == 0 &&
              rename(tmp.c_str(), journal.c_str()) == 0;
    if (ok) {
        save_flush_parent(journal.c_str());
    } else {
        std::fprintf(stderr, "[save] journal of %s could not be written (the save is not protected this time)\n", s);
        remove_tree(tmp);
    }
    slot.dirty = true;
}

void save_commit(int slot_index)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (slot_index < 0 || slot_index >= g_count) return;
    save_slot &slot = g_slots[slot_index];
    if (!slot.dirty && !slot.pinned) return;
    const char *s = slot.path;
    if (save_tree_flush(s) != 0) {
        std::fprintf(stderr, "[save] %s could not be flushed to the disk (%s): its journal is kept\n", s,
                     std::strerror(errno));
        return;
    }
    if (slot.pinned) return;
    if (!discard(beside(s, ".journal"), beside(s, ".journal.old"))) {
        std::fprintf(stderr, "[save] journal of %s could not be removed (%s)\n", s, std::strerror(errno));
        return;
    }
    slot.dirty = false;
}

const char *save_slot_path(int slot_index)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (slot_index < 0 || slot_index >= g_count) return "";
    return g_slots[slot_index].path;
}

void save_journal_forget_all(void)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_count = 0;
}

}  // extern "C"
