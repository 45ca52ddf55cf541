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
    // The folder the journal works on: the path itself, or the target when
    // the path is a link to a folder (the user's choice of where the save
    // lives). Its journal and the other names lie beside the target, so a
    // put-back swaps the target and keeps the link.
    std::string real;
    bool dirty;
    // The last restore failed: the journal is an older state that this run
    // must not replace; a commit of this run retires it into the backups.
    bool pinned;
};

std::mutex g_lock;
save_slot g_slots[SAVE_JOURNAL_SLOTS];
int g_count;
// Saves whose stale journal a run without journals has reported.
std::vector<std::string> g_stale_reported;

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

// The folder S names: S itself, or its target when S is a link. Only this
// top link is followed; a link to anything but a folder is refused.
bool resolve_top(const char *s, std::string &out)
{
    struct stat st;
    if (lstat(s, &st) != 0 || !S_ISLNK(st.st_mode)) {
        out = s;
        return true;
    }
    char *target = realpath(s, nullptr);
    if (!target) return false;
    out = target;
    std::free(target);
    return stat(out.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string time_stamp()
{
    char stamp[32];
    time_t now = time(nullptr);
    struct tm tm_local;
    localtime_r(&now, &tm_local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm_local);
    return stamp;
}

// Renames from to dir/name, or to dir/name_1, name_2, ... when that is
// taken (two in one second). The final path, or "" with errno set.
std::string rename_free(const std::string &from, const std::string &dir, const std::string &name)
{
    for (int i = 0; i <= 10000; i++) {
        std::string to = dir + "/" + name + (i ? "_" + std::to_string(i) : "");
        if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
        if (errno == EINVAL || errno == ENOSYS) {
            struct stat st;
            if (lstat(to.c_str(), &st) == 0) continue;
            if (rename(from.c_str(), to.c_str()) == 0) return to;
        }
        if (errno != EEXIST && errno != ENOTEMPTY) return "";
    }
    errno = EEXIST;
    return "";
}

// The backup folder of S, created when missing; "" when it cannot be.
std::string backup_folder(const char *s)
{
    char dir[SAVE_PATH_MAX + 16];
    save_backup_dir(s, dir, sizeof dir);
    if (mkdir(dir, 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "[save] backup %s failed\n", dir);
        return "";
    }
    return dir;
}

// Copies the folder from into dir as name by way of a hidden partial copy
// that a later backup removes when this one stops halfway. The final path,
// or "" (nothing partial is left).
std::string copy_into(const std::string &from, const std::string &dir, const std::string &n, const std::string &name)
{
    remove_partials(dir, n);
    std::string tmp = dir + "/." + n + "_" + time_stamp() + ".tmp";
    std::string to;
    if (save_tree_copy(from.c_str(), tmp.c_str()) == 0) to = rename_free(tmp, dir, name);
    if (to.empty()) remove_tree(tmp);
    return to;
}

// Moves the folder, a state of the save S that a put-back or a commit
// replaced, into S's backups as "N_<time>_<why>": pruning keeps such names,
// so a state is never lost for another. Copied when it cannot be moved
// (another file system); an empty folder is removed. True when the folder
// is gone and its state kept.
bool keep_aside(const char *s, const std::string &folder, const char *why)
{
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0) return errno == ENOENT;
    if (!has_entries(folder.c_str())) return remove_tree(folder);
    std::string dir = backup_folder(s);
    if (dir.empty()) return false;
    std::string n = base_name(s), name = n + "_" + time_stamp() + "_" + why;
    std::string kept = rename_free(folder, dir, name);
    if (kept.empty() && errno == EXDEV) {
        kept = copy_into(folder, dir, n, name);
        // Renamed aside first: a stop halfway never leaves a partial folder
        // under a name that a later start would keep or put back.
        if (!kept.empty()) discard(folder, folder + ".old");
    }
    if (kept.empty()) {
        std::fprintf(stderr, "[save] %s could not be kept in %s (%s): it stays where it is\n", folder.c_str(),
                     dir.c_str(), std::strerror(errno));
        return false;
    }
    save_flush_parent(folder.c_str());
    save_flush_parent(kept.c_str());
    std::fprintf(stderr, "[save] %s: the state in %s is kept as %s\n", s, folder.c_str(), kept.c_str());
    return true;
}

// Puts the journal back in place of the save: the copy is made beside it
// and swapped in with two renames; the save it replaces goes to the backups.
bool restore(const save_slot &slot)
{
    const char *s = slot.path;
    const std::string &r = slot.real;
    std::string journal = beside(r.c_str(), ".journal"), fresh = beside(r.c_str(), ".restore.tmp"),
                replaced = beside(r.c_str(), ".replaced");
    // A replaced save still here could not be kept: it must not be lost.
    struct stat st;
    if (lstat(replaced.c_str(), &st) == 0 || !remove_tree(fresh)) return false;
    if (save_tree_copy(journal.c_str(), fresh.c_str()) != 0) {
        remove_tree(fresh);
        return false;
    }
    save_flush_parent(r.c_str());
    if (rename(r.c_str(), replaced.c_str()) != 0 && errno != ENOENT) {
        remove_tree(fresh);
        return false;
    }
    if (rename(fresh.c_str(), r.c_str()) != 0) {
        rename(replaced.c_str(), r.c_str());
        remove_tree(fresh);
        return false;
    }
    save_flush_parent(r.c_str());
    // Whether the replaced save was half written or (a journal outliving a
    // later commit) newer than the journal, it is kept.
    keep_aside(s, replaced, "replaced");
    discard(journal, beside(r.c_str(), ".journal.old"));
    return true;
}

void recover(save_slot &slot)
{
    const char *s = slot.path;
    const char *r = slot.real.c_str();
    remove_tree(beside(r, ".journal.tmp"));
    remove_tree(beside(r, ".journal.old"));
    remove_tree(beside(r, ".replaced.old"));
    // A put-back that stopped after the swap: the save it replaced is kept.
    keep_aside(s, beside(r, ".replaced"), "replaced");
    std::string journal = beside(r, ".journal");
    if (is_dir(journal)) {
        std::fprintf(stderr,
                     "[save] %s: a save was not committed (the game stopped mid-save) - the last committed one is "
                     "put back\n",
                     s);
        if (!restore(slot)) {
            std::fprintf(stderr, "[save] restoring %s failed: %s kept\n", s, journal.c_str());
            slot.pinned = true;
        }
    } else {
        remove_tree(beside(r, ".restore.tmp"));
    }
}

// A run without journals leaves an earlier run's journal alone; the next
// run with journals puts it back. Said once per save and run.
void report_stale_journal(const char *s)
{
    std::string r;
    if (!resolve_top(s, r) || !is_dir(r + ".journal")) return;
    std::lock_guard<std::mutex> guard(g_lock);
    if (std::find(g_stale_reported.begin(), g_stale_reported.end(), s) != g_stale_reported.end()) return;
    g_stale_reported.emplace_back(s);
    char dir[SAVE_PATH_MAX + 16];
    save_backup_dir(s, dir, sizeof dir);
    std::fprintf(stderr,
                 "[save] %s: %s.journal, the last committed state of a save that was not committed, lies beside it "
                 "and journals are off: it is left alone; the next run with journals puts it back and keeps the save "
                 "as it is then in %s\n",
                 s, r.c_str(), dir);
}

bool make_backup(const char *s, const std::string &real)
{
    if (!has_entries(real.c_str())) return false;
    std::string dir = backup_folder(s);
    if (dir.empty()) return false;
    std::string n = base_name(s), name = n + "_" + time_stamp();
    std::string made = copy_into(real, dir, n, name);
    if (made.empty()) {
        std::fprintf(stderr, "[save] backup %s failed\n", (dir + "/" + name).c_str());
        return false;
    }
    save_flush_parent(made.c_str());
    prune(dir, n);
    return true;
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
    std::string real;
    if (!resolve_top(save_dir, real)) return false;
    return make_backup(save_dir, real);
}

int save_register(const char *save_dir)
{
    if (!save_dir || !*save_dir || std::strlen(save_dir) > SAVE_PATH_MAX) return -1;
    if (std::getenv("TAVO_SAVE_JOURNAL_OFF")) {
        report_stale_journal(save_dir);
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    for (int i = 0; i < g_count; i++)
        if (std::strcmp(g_slots[i].path, save_dir) == 0) return i;
    if (g_count == SAVE_JOURNAL_SLOTS) {
        std::fprintf(stderr, "[save] %s: no journal (%d saves are protected in one run)\n", save_dir,
                     SAVE_JOURNAL_SLOTS);
        return -1;
    }
    std::string real;
    if (!resolve_top(save_dir, real)) {
        std::fprintf(stderr, "[save] %s: a link to no folder: no journal\n", save_dir);
        return -1;
    }
    int index = g_count++;
    save_slot &slot = g_slots[index];
    std::snprintf(slot.path, sizeof slot.path, "%s", save_dir);
    slot.real = real;
    slot.dirty = false;
    slot.pinned = false;
    recover(slot);
    if (backups_on()) make_backup(save_dir, slot.real);
    return index;
}

void save_journal_begin(int slot_index)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (slot_index < 0 || slot_index >= g_count) return;
    save_slot &slot = g_slots[slot_index];
    if (slot.dirty) return;
    // A pinned slot's journal is an older state: never written over.
    slot.dirty = true;
    if (slot.pinned) return;
    const char *s = slot.path, *r = slot.real.c_str();
    std::string tmp = beside(r, ".journal.tmp"), journal = beside(r, ".journal");
    bool ok = remove_tree(tmp) && discard(journal, beside(r, ".journal.old")) &&
              save_tree_copy(r, tmp.c_str()) == 0 && save_flush_parent(tmp.c_str()) == 0 &&
              rename(tmp.c_str(), journal.c_str()) == 0;
    if (ok) {
        save_flush_parent(journal.c_str());
    } else {
        std::fprintf(stderr, "[save] journal of %s could not be written (the save is not protected this time)\n", s);
        remove_tree(tmp);
    }
}

void save_commit(int slot_index)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (slot_index < 0 || slot_index >= g_count) return;
    save_slot &slot = g_slots[slot_index];
    if (!slot.dirty) return;
    const char *s = slot.path, *r = slot.real.c_str();
    if (save_tree_flush(r) != 0) {
        std::fprintf(stderr, "[save] %s could not be flushed to the disk (%s): its journal is kept\n", s,
                     std::strerror(errno));
        return;
    }
    std::string journal = beside(r, ".journal");
    if (slot.pinned) {
        // This run committed a newer state than the journal holds: the
        // journal would put the older one back at the next start. It goes
        // to the backups instead (when it cannot, the next start's put-back
        // keeps this state there).
        if (!keep_aside(s, journal, "journal")) return;
        slot.pinned = false;
    } else if (!discard(journal, beside(r, ".journal.old"))) {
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
    g_stale_reported.clear();
}

}  // extern "C"
