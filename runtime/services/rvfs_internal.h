#pragma once
/* The virtual RomFS's tree, shared by its builder, its reader and the mods
 * overlay (and their tests). */
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

/* Folders deeper than this below the root (or below a mod's romfs folder)
 * are left out. */
constexpr int k_rvfs_max_depth = 32;
constexpr uint64_t k_rvfs_data_start = 512;

struct rvfs_folder;

struct rvfs_file {
    std::string name;        /* RomFS name, case kept */
    std::string host;        /* host path */
    uint64_t size = 0;
    uint64_t data = 0;       /* offset from the start of file data */
    uint32_t entry = 0;      /* offset of its file-table entry */
    rvfs_folder *parent = nullptr;
    int32_t index = -1;      /* in the file list */
    bool patched = false;    /* content replaces the host file's bytes */
    std::vector<uint8_t> content;
    std::atomic<uint8_t> traced{0};
};

struct rvfs_folder {
    std::string name;        /* empty for the root */
    std::string host;
    rvfs_folder *parent = nullptr;
    std::vector<rvfs_folder *> folders;  /* sorted by name, byte order */
    std::vector<rvfs_file *> files;      /* sorted by name, byte order */
    uint32_t entry = 0;      /* offset of its folder-table entry */
};

/* Walking a host tree into the tree of nodes: what becomes of an entry is
 * the caller's (the game's scan adds, a mod's overlay adds or replaces); the
 * walk lists, stats, keeps the depth, takes each real folder once and keeps
 * to the budget. */
struct rvfs_walk_ops {
    /* A folder of `parent`: the node to walk it into, or null to leave it out. */
    rvfs_folder *(*folder)(void *ctx, rvfs_folder *parent, const char *name, const std::string &host);
    /* A regular file of `parent`; true when it made a new node. */
    bool (*file)(void *ctx, rvfs_folder *parent, const char *name, const std::string &host, uint64_t size);
    const char *tag;  /* "[romfs]" or "[mods]", for the log lines */
    void *ctx;
};

/* The files and folders of one image (every walk of one build), at most
 * g_rvfs_node_limit; the line telling that the rest is left out, once. */
struct rvfs_budget {
    size_t nodes = 0;
    bool told = false;
};
extern size_t g_rvfs_node_limit;
/* Whether one more node fits; prints the line the first time it does not. */
bool rvfs_budget_room(rvfs_budget *b, const char *tag);

/* Walks the host folder open as fd (which this takes), at host, into node:
 * names beginning with "." are left out, folders deeper than
 * k_rvfs_max_depth below it too; a folder already taken by this walk (a
 * link back up, or a second link to one folder) is skipped with a line. */
void rvfs_walk(rvfs_folder *node, int fd, const std::string &host, const rvfs_walk_ops &ops, rvfs_budget *budget);

/* open(2) of a host path of any length (longer than PATH_MAX: component
 * runs opened one below the other); -1 with errno on failure. */
int rvfs_open_path(const std::string &path, int flags);

/* A new file node with its host size; the content patch has not run. */
rvfs_file *rvfs_new_file(rvfs_folder *parent, const std::string &name, const std::string &host, uint64_t size);
/* A new child folder node (not yet sorted into its parent). */
rvfs_folder *rvfs_new_folder(rvfs_folder *parent, const std::string &name, const std::string &host);
/* Sorts a folder's children and files by name, byte order. */
void rvfs_sort(rvfs_folder *folder);

/* Mods and content patches. */
/* Lays every switched-on mod of the mods folder over the root, in name
 * order, within the image's budget. */
void rvfs_mods_overlay(rvfs_folder *root, rvfs_budget *budget);
/* Lays the seed folder's "romfs" over the root when the game hooks name a
 * seed folder and let its files override the RomFS (never in this port). */
void rvfs_seed_overlay(rvfs_folder *root, rvfs_budget *budget);
/* Gives the file its patched content when one of the content patches
 * applies to its host path; otherwise leaves it as it is. */
void rvfs_content_patch(rvfs_file *file);

/* The edit list of the engine's shader settings file for the current
 * settings (empty when no rule applies); at most 1023 characters. */
std::string rvfs_ini_edit_list(void);
/* Rewrites the ini text line by line with the edit list; *replaced counts
 * the lines replaced. */
std::string rvfs_ini_rewrite(const std::string &text, const std::string &edits, int *replaced);

/* One way of the open-file cache. */
struct rvfs_way {
    int32_t file = -1;       /* file index, -1 when empty */
    int fd = -1;             /* -1 when closed */
    int32_t users = 0;       /* reads in progress */
    uint64_t stamp = 0;      /* last use */
};

constexpr int k_rvfs_sets = 64;
constexpr int k_rvfs_ways = 4;

/* The built image: read-only after rvfs_init, except the cache (under its
 * lock) and the files' traced flags. Never destroyed while the run lasts. */
struct rvfs_image {
    std::vector<rvfs_folder *> folders;  /* flattening order */
    std::vector<rvfs_file *> files;      /* data order */
    std::vector<uint64_t> data_at;       /* files[i]->data, for the search */
    uint8_t header[k_rvfs_data_start] = {};
    uint64_t data_end = 0;   /* D: end of the last file, relative to 512 */
    uint64_t meta_at = 0;    /* M */
    std::vector<uint8_t> meta;           /* [M, size) */
    uint64_t size = 0;
    std::mutex cache_lock;
    rvfs_way ways[k_rvfs_sets][k_rvfs_ways];
    uint64_t use_counter = 0;
};

/* The current image, null before rvfs_init. */
rvfs_image *rvfs_current(void);
/* Bucket count of a hash table of n entries. */
uint32_t rvfs_bucket_count(uint32_t n);

/* Forgets the image (tests: between images; no reads may run). */
void rvfs_forget(void);
