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

/* Host folders open on the way down from a scan's top: a folder whose
 * device and inode are already on it is a link back up and is skipped. */
struct rvfs_path_ids {
    std::vector<std::pair<dev_t, ino_t>> ids;
    bool contains(dev_t dev, ino_t ino) const;
};

/* A new file node with its host size; the content patch has not run. */
rvfs_file *rvfs_new_file(rvfs_folder *parent, const std::string &name, const std::string &host, uint64_t size);
/* A new child folder node (not yet sorted into its parent). */
rvfs_folder *rvfs_new_folder(rvfs_folder *parent, const std::string &name, const std::string &host);
/* Sorts a folder's children and files by name, byte order. */
void rvfs_sort(rvfs_folder *folder);

/* Mods and content patches. */
/* Lays every switched-on mod of the mods folder over the root, in name
 * order. */
void rvfs_mods_overlay(rvfs_folder *root);
/* Lays the seed folder's "romfs" over the root when the game hooks name a
 * seed folder and let its files override the RomFS (never in this port). */
void rvfs_seed_overlay(rvfs_folder *root);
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
