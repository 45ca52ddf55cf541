/* Walking a host tree for the virtual RomFS (the game's folder, or one mod's
 * romfs folder). Users' folders hold links, and links may fan out (two links
 * to one folder, on every level) or loop: each real folder (device, inode)
 * is taken once per walk, the real tree first and the folders reached
 * through links afterwards, so a link never takes the place of the folder
 * it names. Everything is opened relative to its folder's descriptor, so
 * host paths longer than PATH_MAX work. */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/services/rvfs_internal.h"

size_t g_rvfs_node_limit = 1000000;

namespace {

// A folder reached through a link, walked after the real tree.
struct pending_link {
    rvfs_folder *parent;
    std::string name, host;
    int depth;
};

struct folder_id_hash {
    size_t operator()(const std::pair<dev_t, ino_t> &id) const
    {
        return std::hash<uint64_t>()((uint64_t)id.second * 0x9e3779b97f4a7c15ull ^ (uint64_t)id.first);
    }
};

struct walk_state {
    const rvfs_walk_ops *ops;
    rvfs_budget *budget;
    std::unordered_set<std::pair<dev_t, ino_t>, folder_id_hash> taken;
    std::vector<pending_link> links;
};

// Takes the real folder; false when this walk took it before.
bool take(walk_state *w, const struct stat &st) { return w->taken.emplace(st.st_dev, st.st_ino).second; }

// Whether the entry is a link (its kind from the listing, asked of the
// host only where the listing does not tell).
bool is_link(int fd, const dirent *e)
{
    if (e->d_type != DT_UNKNOWN) return e->d_type == DT_LNK;
    struct stat st;
    return fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

void walk(walk_state *w, rvfs_folder *node, int fd, const std::string &host, int depth);

// host + "/" + name in one allocation (a walk makes one per entry).
std::string child_path(const std::string &host, const char *name)
{
    const size_t n = std::strlen(name);
    std::string path;
    path.reserve(host.size() + 1 + n);
    path.append(host).push_back('/');
    path.append(name, n);
    return path;
}

void walk_into(walk_state *w, rvfs_folder *parent, int fd, const std::string &name, const std::string &host, int depth)
{
    if (!rvfs_budget_room(w->budget, w->ops->tag)) {
        close(fd);
        return;
    }
    rvfs_folder *child = w->ops->folder(w->ops->ctx, parent, name.c_str(), host);
    if (!child) {
        close(fd);
        return;
    }
    w->budget->nodes++;
    walk(w, child, fd, host, depth + 1);
}

// A folder entry met in a listing: walked once the listing is done, in name
// order, so which of two links takes a folder never depends on the host's
// listing order.
struct folder_entry {
    std::string name, path;
    struct stat st;
    bool link;
};

// Lists one folder (open as fd, which this takes) into node: files at once,
// then the real folders walked in name order, those behind links kept for
// after the real tree.
void walk(walk_state *w, rvfs_folder *node, int fd, const std::string &host, int depth)
{
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return;
    }
    std::vector<folder_entry> folders;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        struct stat st;
        if (fstatat(fd, e->d_name, &st, 0) != 0) continue;
        std::string path = child_path(host, e->d_name);
        if (S_ISREG(st.st_mode)) {
            if (!rvfs_budget_room(w->budget, w->ops->tag)) continue;
            if (w->ops->file(w->ops->ctx, node, e->d_name, path, (uint64_t)st.st_size)) w->budget->nodes++;
        } else if (S_ISDIR(st.st_mode) && depth < k_rvfs_max_depth) {
            folders.push_back({e->d_name, std::move(path), st, is_link(fd, e)});
        }
    }
    std::sort(folders.begin(), folders.end(), [](const folder_entry &a, const folder_entry &b) { return a.name < b.name; });
    for (folder_entry &f : folders) {
        if (f.link) {
            w->links.push_back({node, f.name, std::move(f.path), depth});
            continue;
        }
        if (!take(w, f.st)) continue;  // the same folder mounted twice
        const int sub = openat(fd, f.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (sub >= 0) walk_into(w, node, sub, f.name, f.path, depth);
    }
    closedir(d);
    rvfs_sort(node);
}

// The folders behind links, in the order they were met; those they hold
// join the end of the list.
void walk_links(walk_state *w)
{
    for (size_t i = 0; i < w->links.size(); i++) {
        const pending_link p = w->links[i];
        const int fd = rvfs_open_path(p.host, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            if (fd >= 0) close(fd);
            continue;
        }
        if (!take(w, st)) {
            std::fprintf(stderr, "%s %s leads to a folder taken already: skipped\n", w->ops->tag, p.host.c_str());
            close(fd);
            continue;
        }
        walk_into(w, p.parent, fd, p.name, p.host, p.depth);
        rvfs_sort(p.parent);
    }
}

// The open directory at one component below dirfd, following links.
int open_dir_at(int dirfd, const std::string &name)
{
    return openat(dirfd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

bool rvfs_budget_room(rvfs_budget *b, const char *tag)
{
    if (b->nodes < g_rvfs_node_limit) return true;
    if (!b->told) {
        b->told = true;
        std::fprintf(stderr, "%s more than %zu files and folders: the rest is left out\n", tag, g_rvfs_node_limit);
    }
    return false;
}

void rvfs_walk(rvfs_folder *node, int fd, const std::string &host, const rvfs_walk_ops &ops, rvfs_budget *budget)
{
    walk_state w{&ops, budget, {}, {}};
    struct stat st;
    if (fstat(fd, &st) == 0) take(&w, st);
    walk(&w, node, fd, host, 0);
    walk_links(&w);
}

int rvfs_open_path(const std::string &path, int flags)
{
    if (path.size() < PATH_MAX) return open(path.c_str(), flags, 0);
    // Too long for one call: the folders along it one run of components
    // at a time, each run shorter than PATH_MAX and ending at a "/".
    int dirfd = path[0] == '/' ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC) : AT_FDCWD;
    size_t at = path[0] == '/' ? 1 : 0;
    const size_t last = path.rfind('/');
    while (dirfd != -1 && last != std::string::npos && at < last) {
        if (path[at] == '/') {  // an empty component ("//")
            at++;
            continue;
        }
        size_t end = std::min(last, at + PATH_MAX - 1);
        end = path.rfind('/', end);
        if (end == std::string::npos || end <= at) end = path.find('/', at);  // one component longer than allowed
        const int next = open_dir_at(dirfd, path.substr(at, end - at));
        if (dirfd != AT_FDCWD) close(dirfd);
        dirfd = next;
        at = end + 1;
    }
    if (dirfd == -1) return -1;
    const int fd = openat(dirfd, path.c_str() + (last == std::string::npos ? 0 : last + 1), flags, 0);
    const int err = errno;
    if (dirfd != AT_FDCWD) close(dirfd);
    errno = err;
    return fd;
}
