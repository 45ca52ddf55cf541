/*
 * Builds an in-memory index of a RomFS image file and answers which file holds a given image
 * offset. build reads the header, loads the folder and file tables whole, and walks the file table
 * entry by entry. Each entry becomes a row with its absolute data range and its path, put together
 * by following parent links up the folder table. Rows are sorted by offset, and a second array
 * lists only rows of at least one byte, so romfs_index_find can binary-search it. One index at a
 * time is published through g_index: romfs_index_install swaps it in and frees the one it
 * replaces, and romfs_file_at reads whichever is installed.
 */
#include "runtime/services/romfs_index.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The most parent links followed for one path. A longer chain keeps only the 16 folders nearest
// the file, and the bound also ends a chain that loops.
constexpr int k_max_folders = 16;
constexpr size_t k_name_max = 255;
constexpr size_t k_folder_path_max = 1023;

std::atomic<romfs_index *> g_index{nullptr};

uint32_t rd32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint64_t rd64(const uint8_t *p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

bool read_exact(int fd, uint8_t *buf, uint64_t size, uint64_t offset)
{
    uint64_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, buf + done, (size_t)(size - done), (off_t)(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (uint64_t)n;
    }
    return true;
}

// A table of [offset, offset + size) inside the file.
bool table_fits(uint64_t offset, uint64_t size, uint64_t file_size)
{
    // Written as a subtraction so that offset + size cannot wrap past the check.
    return offset <= file_size && size <= file_size - offset;
}

struct tables {
    std::vector<uint8_t> dirs, files;
};

// The folder path of a file whose parent folder entry is at parent ("" for
// the root): names from the top down, each followed by "/". False when an
// entry runs past its table.
bool folder_path(const tables &t, uint32_t parent, std::string &out)
{
    out.clear();
    // Parent 0 is the root entry, whose name is not part of any path.
    if (!parent) return true;
    std::string names[k_max_folders];
    int n = 0;
    uint64_t at = parent;
    while (n < k_max_folders) {
        // The first test keeps the subtraction after it from wrapping.
        if (at > t.dirs.size() || t.dirs.size() - at < ROMFS_DIR_ENTRY_SIZE) return false;
        const uint8_t *e = t.dirs.data() + at;
        // The parent link is at byte 0 and the name length at byte 20. A file under a/b collects
        // b, then a, and stops when a's link is 0, giving "a/b/".
        uint32_t up = rd32(e), len = rd32(e + 20);
        if (len > t.dirs.size() - at - ROMFS_DIR_ENTRY_SIZE) return false;
        names[n++].assign((const char *)e + ROMFS_DIR_ENTRY_SIZE, std::min<size_t>(len, k_name_max));
        if (!up) break;
        at = up;
    }
    for (int i = n - 1; i >= 0; i--) {
        out += names[i];
        out += '/';
    }
    if (out.size() > k_folder_path_max) out.resize(k_folder_path_max);
    return true;
}

bool build(romfs_index *index, int fd, uint64_t file_size)
{
    uint8_t h[ROMFS_HEADER_SIZE];
    if (file_size < ROMFS_HEADER_SIZE || !read_exact(fd, h, ROMFS_HEADER_SIZE, 0)) return false;
    uint64_t dir_off = rd64(h + 24), dir_size = rd64(h + 32);
    // Header bytes 24 and 32 give the folder table, bytes 56 and 64 the file table, and byte 72
    // the start of file data.
    uint64_t file_off = rd64(h + 56), file_size_t = rd64(h + 64), data_off = rd64(h + 72);
    if (!table_fits(dir_off, dir_size, file_size) || !table_fits(file_off, file_size_t, file_size)) return false;
    tables t;
    try {
        // The sizes come from the file, so a failed allocation counts as a damaged image rather
        // than ending the process.
        t.dirs.resize(dir_size);
        t.files.resize(file_size_t);
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (!read_exact(fd, t.dirs.data(), dir_size, dir_off) || !read_exact(fd, t.files.data(), file_size_t, file_off))
        return false;

    std::vector<romfs_index_row> rows;
    rows.reserve(4096);
    bool ok = true;
    std::string path;
    uint64_t pos = 0;
    const uint64_t total = t.files.size();
    while (ok && total - pos >= ROMFS_FILE_ENTRY_SIZE) {
        const uint8_t *e = t.files.data() + pos;
        uint32_t parent = rd32(e), name_len = rd32(e + 28);
        uint64_t rel = rd64(e + 8), size = rd64(e + 16);
        // Any failing entry stops the build: a name past the table, a data range that overflows 64
        // bits, an entry offset too large for the row's 32-bit field, or a broken folder chain.
        if (name_len > total - pos - ROMFS_FILE_ENTRY_SIZE || rel > UINT64_MAX - data_off ||
            size > UINT64_MAX - (data_off + rel) || pos > UINT32_MAX || !folder_path(t, parent, path)) {
            ok = false;
            break;
        }
        path.append((const char *)e + ROMFS_FILE_ENTRY_SIZE, std::min<size_t>(name_len, k_name_max));
        char *text = strdup(path.c_str());
        if (!text) {
            ok = false;
            break;
        }
        rows.push_back({data_off + rel, size, text, (uint32_t)pos, 0});
        // Each entry is 32 bytes plus its name padded to 4, so a 5-byte name moves pos by 40.
        pos += ROMFS_FILE_ENTRY_SIZE + (((uint64_t)name_len + 3) & ~3ull);
    }
    if (ok) {
        // At least one element, so malloc is never asked for zero bytes and a null result still
        // means failure.
        index->rows = (romfs_index_row *)std::malloc(std::max<size_t>(rows.size(), 1) * sizeof(romfs_index_row));
        index->search = (uint32_t *)std::malloc(std::max<size_t>(rows.size(), 1) * sizeof(uint32_t));
        // search holds 32-bit row numbers, so the row count must fit in 32 bits.
        ok = index->rows && index->search && rows.size() <= UINT32_MAX;
    }
    if (!ok) {
        for (romfs_index_row &r : rows) std::free(r.path);
        std::free(index->rows);
        std::free(index->search);
        index->rows = nullptr;
        index->search = nullptr;
        return false;
    }
    // At equal offsets the smaller size sorts first, so zero-size rows come ahead of a file that
    // shares their offset.
    std::sort(rows.begin(), rows.end(), [](const romfs_index_row &a, const romfs_index_row &b) {
        return a.offset != b.offset ? a.offset < b.offset : a.size < b.size;
    });
    std::memcpy(index->rows, rows.data(), rows.size() * sizeof(romfs_index_row));
    index->count = rows.size();
    index->nsearch = 0;
    for (uint64_t i = 0; i < index->count; i++)
        if (index->rows[i].size) index->search[index->nsearch++] = (uint32_t)i;
    return true;
}

}  // namespace

extern "C" {

bool romfs_index_build(romfs_index *index, int fd, uint64_t file_size)
{
    *index = romfs_index{};
    return build(index, fd, file_size);
}

void romfs_index_free(romfs_index *index)
{
    if (!index) return;
    for (uint64_t i = 0; i < index->count; i++) std::free(index->rows[i].path);
    std::free(index->rows);
    std::free(index->search);
    *index = romfs_index{};
}

const romfs_index_row *romfs_index_find(const romfs_index *index, uint64_t offset)
{
    if (!index || !index->nsearch) return nullptr;
    // The last non-empty row starting at or before the offset.
    uint64_t lo = 0, hi = index->nsearch;
    // Finds how many searchable rows start at or before offset. Take rows at 0 (100 bytes) and at
    // 100 (50 bytes): offset 120 gives lo 2 and the row at 100, 20 bytes in. Offset 160 is 60
    // bytes into that row, past its 50 bytes, so the result is null.
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        if (index->rows[index->search[mid]].offset <= offset)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (!lo) return nullptr;
    const romfs_index_row *r = &index->rows[index->search[lo - 1]];
    return offset - r->offset < r->size ? r : nullptr;
}

void romfs_index_install(romfs_index *index)
{
    // The index must come from new: the replaced one is freed and deleted here, unless the same
    // pointer is installed again.
    romfs_index *old = g_index.exchange(index);
    if (old && old != index) {
        romfs_index_free(old);
        delete old;
    }
}

void romfs_index_drop(void) { romfs_index_install(nullptr); }

const char *romfs_file_at(uint64_t offset)
{
    const romfs_index_row *r = romfs_index_find(g_index.load(std::memory_order_acquire), offset);
    return r ? r->path : nullptr;
}

}  // extern "C"
