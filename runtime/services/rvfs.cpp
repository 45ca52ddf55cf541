/* Building the virtual RomFS: one walk of the host tree, the mods laid over
 * it, then the flattening that fixes the order of both tables and of the
 * file data, and the tables themselves with the standard path hash. Only
 * the header and the tables are kept in memory. */
#include "runtime/services/rvfs.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "runtime/services/rvfs_internal.h"

namespace {

constexpr uint32_t k_none = 0xFFFFFFFFu;
constexpr uint32_t k_dir_entry = 24;
constexpr uint32_t k_file_entry = 32;
constexpr uint32_t k_header_size = 80;

std::atomic<rvfs_image *> g_image{nullptr};

uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put64(std::vector<uint8_t> &b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }

// The game's own tree: every folder and file becomes a node, each file
// through the content patch.
rvfs_folder *scan_folder(void *, rvfs_folder *parent, const char *name, const std::string &host)
{
    return rvfs_new_folder(parent, name, host);
}

bool scan_file(void *, rvfs_folder *parent, const char *name, const std::string &host, uint64_t size)
{
    rvfs_content_patch(rvfs_new_file(parent, name, host, size));
    return true;
}

const rvfs_walk_ops k_scan = {scan_folder, scan_file, "[romfs]", nullptr};

// Root first, then each folder's children as a group, in the order their
// parents are reached depth first; files folder by folder in that order.
void flatten(rvfs_folder *node, rvfs_image *img)
{
    for (rvfs_file *f : node->files) img->files.push_back(f);
    for (rvfs_folder *c : node->folders) img->folders.push_back(c);
    for (rvfs_folder *c : node->folders) flatten(c, img);
}

uint32_t path_hash(uint32_t parent, const std::string &name)
{
    uint32_t h = parent ^ 123456789u;
    for (unsigned char b : name) h = ((h >> 5) | (h << 27)) ^ b;
    return h;
}

void free_tree(rvfs_folder *node)
{
    for (rvfs_folder *c : node->folders) free_tree(c);
    for (rvfs_file *f : node->files) delete f;
    delete node;
}

void free_image(rvfs_image *img)
{
    if (!img) return;
    if (!img->folders.empty()) free_tree(img->folders[0]);
    for (auto &set : img->ways)
        for (rvfs_way &w : set)
            if (w.fd >= 0) close(w.fd);
    delete img;
}

// Entry offsets and data offsets in list order; false when a table would
// not fit the 32-bit offsets of the format.
bool place(rvfs_image *img, uint64_t *dir_bytes, uint64_t *file_bytes)
{
    uint64_t at = 0;
    for (rvfs_folder *f : img->folders) {
        f->entry = (uint32_t)at;
        at += k_dir_entry + align_up(f->name.size(), 4);
        if (at > k_none) return false;
    }
    *dir_bytes = at;
    at = 0;
    uint64_t data = 0;
    img->data_at.reserve(img->files.size());
    for (size_t i = 0; i < img->files.size(); i++) {
        rvfs_file *f = img->files[i];
        f->entry = (uint32_t)at;
        f->index = (int32_t)i;
        at += k_file_entry + align_up(f->name.size(), 4);
        if (at > k_none) return false;
        f->data = align_up(data, 16);
        data = f->data + f->size;
        img->data_at.push_back(f->data);
    }
    *file_bytes = at;
    img->data_end = data;
    return true;
}

void write_name(std::vector<uint8_t> &b, size_t at, const std::string &name)
{
    put32(b, at - 4, (uint32_t)name.size());
    std::memcpy(b.data() + at, name.data(), name.size());
}

// The four tables back to back from M, and the header that points at them.
void write_tables(rvfs_image *img, uint64_t dir_bytes, uint64_t file_bytes)
{
    const uint32_t nd = rvfs_bucket_count((uint32_t)img->folders.size());
    const uint32_t nf = rvfs_bucket_count((uint32_t)img->files.size());
    img->meta_at = align_up(k_rvfs_data_start + img->data_end, 4);
    const uint64_t dh = 0, dt = dh + 4ull * nd, fh = dt + dir_bytes, ft = fh + 4ull * nf, end = ft + file_bytes;
    std::vector<uint8_t> &m = img->meta;
    m.assign(end, 0);
    std::memset(m.data() + dh, 0xFF, 4ull * nd);
    std::memset(m.data() + fh, 0xFF, 4ull * nf);

    // A folder's children and files sit side by side in the lists, so a
    // sibling is the next list entry with the same parent.
    const size_t nfold = img->folders.size(), nfile = img->files.size();
    for (size_t i = 0; i < nfold; i++) {
        rvfs_folder *f = img->folders[i];
        const size_t at = dt + f->entry;
        const uint32_t parent = f->parent ? f->parent->entry : 0;
        const bool has_next = f->parent && i + 1 < nfold && img->folders[i + 1]->parent == f->parent;
        const uint32_t sibling = has_next ? img->folders[i + 1]->entry : k_none;
        const uint32_t bucket = path_hash(parent, f->name) % nd;
        put32(m, at, parent);
        put32(m, at + 4, sibling);
        put32(m, at + 8, f->folders.empty() ? k_none : f->folders[0]->entry);
        put32(m, at + 12, f->files.empty() ? k_none : f->files[0]->entry);
        std::memcpy(m.data() + at + 16, m.data() + dh + 4ull * bucket, 4);
        put32(m, dh + 4ull * bucket, f->entry);
        write_name(m, at + k_dir_entry, f->name);
    }
    for (size_t i = 0; i < nfile; i++) {
        rvfs_file *f = img->files[i];
        const size_t at = ft + f->entry;
        const bool has_next = i + 1 < nfile && img->files[i + 1]->parent == f->parent;
        const uint32_t bucket = path_hash(f->parent->entry, f->name) % nf;
        put32(m, at, f->parent->entry);
        put32(m, at + 4, has_next ? img->files[i + 1]->entry : k_none);
        put64(m, at + 8, f->data);
        put64(m, at + 16, f->size);
        std::memcpy(m.data() + at + 24, m.data() + fh + 4ull * bucket, 4);
        put32(m, fh + 4ull * bucket, f->entry);
        write_name(m, at + k_file_entry, f->name);
    }

    const uint64_t base = img->meta_at;
    const uint64_t header[10] = {k_header_size, base + dh, 4ull * nd, base + dt, dir_bytes,
                                 base + fh,     4ull * nf, base + ft, file_bytes, k_rvfs_data_start};
    std::memcpy(img->header, header, sizeof header);
    img->size = base + end;
}

}  // namespace

rvfs_file *rvfs_new_file(rvfs_folder *parent, const std::string &name, const std::string &host, uint64_t size)
{
    rvfs_file *f = new rvfs_file;
    f->name = name;
    f->host = host;
    f->size = size;
    f->parent = parent;
    parent->files.push_back(f);
    return f;
}

rvfs_folder *rvfs_new_folder(rvfs_folder *parent, const std::string &name, const std::string &host)
{
    rvfs_folder *f = new rvfs_folder;
    f->name = name;
    f->host = host;
    f->parent = parent;
    parent->folders.push_back(f);
    return f;
}

void rvfs_sort(rvfs_folder *folder)
{
    // std::string compares as unsigned bytes, the order of the format's tools.
    std::sort(folder->folders.begin(), folder->folders.end(),
              [](const rvfs_folder *a, const rvfs_folder *b) { return a->name < b->name; });
    std::sort(folder->files.begin(), folder->files.end(),
              [](const rvfs_file *a, const rvfs_file *b) { return a->name < b->name; });
}

uint32_t rvfs_bucket_count(uint32_t n)
{
    if (n < 3) return 3;
    if (n <= 18) return n | 1;
    static const uint32_t primes[] = {2, 3, 5, 7, 11, 13, 17};
    for (;; n++) {
        bool ok = true;
        for (uint32_t p : primes) ok = ok && n % p != 0;
        if (ok) return n;
    }
}

rvfs_image *rvfs_current(void) { return g_image.load(std::memory_order_acquire); }

void rvfs_forget(void) { free_image(g_image.exchange(nullptr)); }

extern "C" {

bool rvfs_init(const char *folder, char *err, size_t err_size)
{
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        std::snprintf(err, err_size, "cannot read %s", folder);
        return false;
    }
    rvfs_folder *root = new rvfs_folder;
    root->host = folder;
    rvfs_budget budget;
    rvfs_walk(root, fd, root->host, k_scan, &budget);
    if (!std::getenv("TAVO_NO_MODS")) rvfs_mods_overlay(root, &budget);
    rvfs_seed_overlay(root, &budget);

    rvfs_image *img = new rvfs_image;
    img->folders.reserve(64);
    img->files.reserve(256);
    img->folders.push_back(root);
    flatten(root, img);
    if (img->files.empty()) {
        free_image(img);
        std::snprintf(err, err_size, "no files in %s", folder);
        return false;
    }
    uint64_t dir_bytes = 0, file_bytes = 0;
    if (!place(img, &dir_bytes, &file_bytes)) {
        free_image(img);
        std::snprintf(err, err_size, "the tables of %s do not fit a RomFS image", folder);
        return false;
    }
    write_tables(img, dir_bytes, file_bytes);
    free_image(g_image.exchange(img, std::memory_order_acq_rel));
    return true;
}

uint64_t rvfs_size(void)
{
    rvfs_image *img = rvfs_current();
    return img ? img->size : 0;
}

}  // extern "C"
