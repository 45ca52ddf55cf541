/* The SPIR-V caches under cache/: an append-only pack of records with an
 * index of 24-byte entries, shared by every runtime process (a game and a
 * precompile run at once), and loose files for when the pack cannot be used.
 * Appends of all processes are serialised by flock on the index (an fcntl
 * lock would drop on any close of the file in this process); readers take no
 * file lock and trust an entry only after its check word, the record header,
 * the content hash stored after the words (one changed word of a module
 * whose structure stays intact would otherwise reach the driver in every
 * later run) and a walk of the module. */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "runtime/nvn/vulkan/pipelines/spirv_internal.h"
#include "runtime/nvn/vulkan/pipelines/vk_pipeline_internal.h"

namespace {

constexpr size_t ENTRY = sizeof(spirv_index_entry);
constexpr size_t TABLE_FIRST = 131072;
constexpr size_t TABLE_MAX = 4194304;
constexpr size_t READ_CHUNK = 24576;
constexpr uint32_t MIN_BYTES = 20;
constexpr uint32_t MAX_BYTES = 16777216;
constexpr uint64_t SLOT_MUL = 0x9e3779b97f4a7c15ull;
constexpr size_t HASH = sizeof(uint64_t); /* the content hash after a module's words */

enum pack_state { NOT_TRIED, OPEN, UNAVAILABLE };

struct pack_cache {
    std::mutex lock;
    pack_state state = NOT_TRIED;
    int pack = -1, idx = -1;
    uint64_t idx_read = 0;  /* index bytes taken into the table */
    uint64_t pack_seen = 0; /* pack length at the last index read */
    /* calloc'd: a large block comes zeroed from the kernel and costs a page
     * fault only where a slot is used, not 3 MiB of faults at the first
     * lookup (which a draw waits for). */
    spirv_index_entry *slots = nullptr;
    size_t cap = 0;
    size_t count = 0;
    /* Entries dropped in this run (key -> record offset): a module or a
     * pipeline made from them failed; the next compile of the key replaces them. */
    std::unordered_map<uint64_t, uint64_t> dropped;
};
pack_cache g_pc;

std::mutex g_dirs_lock;
bool g_dirs_made = false;
std::atomic<uint64_t> g_tmp_counter{0};

uint64_t file_size(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? (uint64_t)st.st_size : 0;
}

bool pread_all(int fd, void *buf, size_t n, uint64_t off)
{
    char *p = static_cast<char *>(buf);
    while (n) {
        const ssize_t r = pread(fd, p, n, (off_t)off);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r, n -= (size_t)r, off += (uint64_t)r;
    }
    return true;
}

bool pwritev_all(int fd, struct iovec *iov, int n, uint64_t off)
{
    while (n) {
        const ssize_t r = pwritev(fd, iov, n, (off_t)off);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        off += (uint64_t)r;
        for (size_t left = (size_t)r; left;) {
            const size_t step = left < iov->iov_len ? left : iov->iov_len;
            iov->iov_base = static_cast<char *>(iov->iov_base) + step;
            iov->iov_len -= step;
            left -= step;
            if (!iov->iov_len) iov++, n--;
        }
        while (n && !iov->iov_len) iov++, n--;
    }
    return true;
}

bool sane_extent(uint64_t offset, uint32_t length)
{
    return length % 4 == 0 && length >= MIN_BYTES && length <= MAX_BYTES && offset >= 16;
}

/* ---- the in-memory index ---- */

spirv_index_entry *find(uint64_t key)
{
    if (!g_pc.cap || key == 0) return nullptr;
    const size_t mask = g_pc.cap - 1;
    for (size_t s = (size_t)(key * SLOT_MUL) & mask;; s = (s + 1) & mask) {
        if (g_pc.slots[s].key == key) return &g_pc.slots[s];
        if (g_pc.slots[s].key == 0) return nullptr;
    }
}

void place(spirv_index_entry *slots, size_t cap, const spirv_index_entry &e)
{
    const size_t mask = cap - 1;
    size_t s = (size_t)(e.key * SLOT_MUL) & mask;
    while (slots[s].key != 0 && slots[s].key != e.key) s = (s + 1) & mask;
    slots[s] = e;
}

bool insert(const spirv_index_entry &e)
{
    if (spirv_index_entry *have = find(e.key)) {
        *have = e; /* the newest entry of a key wins */
        return true;
    }
    const size_t cap = g_pc.cap;
    if (cap == 0 || 6 * cap < 10 * g_pc.count + 10) {
        const size_t grown = cap ? cap * 2 : TABLE_FIRST;
        if (grown > TABLE_MAX) return false;
        auto *next = static_cast<spirv_index_entry *>(std::calloc(grown, sizeof(spirv_index_entry)));
        if (!next) return false;
        for (size_t i = 0; i < cap; i++)
            if (g_pc.slots[i].key) place(next, grown, g_pc.slots[i]);
        std::free(g_pc.slots);
        g_pc.slots = next;
        g_pc.cap = grown;
    }
    place(g_pc.slots, g_pc.cap, e);
    g_pc.count++;
    return true;
}

void forget_all()
{
    std::free(g_pc.slots);
    g_pc.slots = nullptr;
    g_pc.cap = 0;
    g_pc.count = 0;
    g_pc.idx_read = 0;
}

/* Takes in the entries appended since the last read. The pack length is
 * read after the entries, so every entry whose record was complete when it
 * was indexed lies inside it. A shrunk index or pack starts over. An entry
 * that fails its check at the very end of the index may still be being
 * written: it is read again next time; one followed by others is skipped. */
void read_index()
{
    const uint64_t idx_len = file_size(g_pc.idx);
    if (idx_len < g_pc.idx_read) forget_all();
    const uint64_t end = idx_len / ENTRY * ENTRY;
    std::vector<spirv_index_entry> fresh((size_t)((end - g_pc.idx_read) / ENTRY));
    uint64_t got = 0;
    while (g_pc.idx_read + got < end) {
        const uint64_t n = end - g_pc.idx_read - got < READ_CHUNK ? end - g_pc.idx_read - got : READ_CHUNK;
        if (!pread_all(g_pc.idx, reinterpret_cast<char *>(fresh.data()) + got, (size_t)n, g_pc.idx_read + got)) break;
        got += n;
    }
    fresh.resize((size_t)(got / ENTRY));
    const uint64_t pack_len = file_size(g_pc.pack);
    if (pack_len < g_pc.pack_seen) {
        forget_all();
        g_pc.pack_seen = pack_len;
        read_index();
        return;
    }
    g_pc.pack_seen = pack_len;
    for (size_t i = 0; i < fresh.size(); i++) {
        const spirv_index_entry &e = fresh[i];
        const bool whole = e.key != 0 && e.check == spirv_entry_check(e.key, e.offset, e.length);
        const bool last = g_pc.idx_read + ENTRY >= end;
        if (!whole && last) return;
        if (whole && sane_extent(e.offset, e.length) && e.offset + e.length + HASH <= pack_len && !insert(e)) return;
        g_pc.idx_read += ENTRY;
    }
}

bool open_pack()
{
    if (g_pc.state != NOT_TRIED) return g_pc.state == OPEN;
    g_pc.state = UNAVAILABLE;
    if (const char *loose = std::getenv("TAVO_SPIRV_LOOSE"); loose && std::atoi(loose) != 0) return false;
    mkdir("cache", 0755);
    g_pc.pack = open("cache/spirv.pack", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    g_pc.idx = open("cache/spirv.idx", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (g_pc.pack < 0 || g_pc.idx < 0) {
        std::fprintf(stderr, "[shader] spirv pack unavailable: loose files\n");
        if (g_pc.pack >= 0) close(g_pc.pack);
        if (g_pc.idx >= 0) close(g_pc.idx);
        g_pc.pack = g_pc.idx = -1;
        return false;
    }
    g_pc.state = OPEN;
    read_index();
    std::fprintf(stderr, "[shader] spirv pack: %zu shaders (%.0f MB)\n", g_pc.count,
                 (double)file_size(g_pc.pack) / (1024.0 * 1024.0));
    return true;
}

/* The entry for the key under the pack mutex, the index refreshed on a miss;
 * *dropped when this run dropped it. */
bool pack_entry(uint64_t key, spirv_index_entry *out, int *pack_fd, bool *dropped)
{
    std::lock_guard<std::mutex> guard(g_pc.lock);
    if (!open_pack()) return false;
    const spirv_index_entry *e = find(key);
    if (!e) {
        read_index();
        e = find(key);
    }
    if (!e) return false;
    *out = *e;
    *pack_fd = g_pc.pack;
    const auto d = g_pc.dropped.find(key);
    *dropped = d != g_pc.dropped.end() && d->second == e->offset;
    return true;
}

// Words followed by their content hash, as a record and a loose file end.
bool hash_matches(const uint32_t *words, size_t bytes, const void *stored)
{
    uint64_t h;
    std::memcpy(&h, stored, HASH);
    return h == spirv_content_hash(words, bytes / 4);
}

uint32_t *read_pack_words(uint64_t key, const spirv_index_entry &e, int fd, uint32_t max_version)
{
    if (!sane_extent(e.offset, e.length)) return nullptr;
    // Header, words and hash in one read; the words then move to the block's start.
    uint32_t *block = static_cast<uint32_t *>(std::malloc(e.length + 16 + HASH));
    if (!block) return nullptr;
    uint64_t head_key;
    if (!pread_all(fd, block, e.length + 16 + HASH, e.offset - 16)) {
        std::free(block);
        return nullptr;
    }
    std::memcpy(&head_key, &block[2], 8);
    if (block[0] != SPIRV_PACK_MAGIC || block[1] != e.length || head_key != key ||
        !hash_matches(block + 4, e.length, block + 4 + e.length / 4)) {
        std::free(block);
        return nullptr;
    }
    std::memmove(block, block + 4, e.length);
    if (!spirv_accept(block, e.length, max_version)) {
        std::free(block);
        return nullptr;
    }
    return block;
}

void loose_path(uint64_t key, char *path, size_t n)
{
    std::snprintf(path, n, "cache/spirv/%016llx.spv", (unsigned long long)key);
}

uint32_t *read_loose(uint64_t key, uint32_t max_version, size_t *bytes_out)
{
    char path[64];
    loose_path(key, path, sizeof path);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    const uint64_t size = file_size(fd);
    const uint64_t bytes = size - HASH;
    uint32_t *words = nullptr;
    if (size % 4 == 0 && size >= MIN_BYTES + HASH && bytes <= MAX_BYTES) {
        words = static_cast<uint32_t *>(std::malloc((size_t)size));
        if (words && (!pread_all(fd, words, (size_t)size, 0) || !hash_matches(words, bytes, words + bytes / 4) ||
                      !spirv_accept(words, (size_t)bytes, max_version))) {
            std::free(words);
            words = nullptr;
        }
    }
    close(fd);
    *bytes_out = (size_t)bytes;
    return words;
}

struct file_lock {
    int fd;
    explicit file_lock(int f) : fd(f)
    {
        while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~file_lock() { flock(fd, LOCK_UN); }
};

/* Appends one record and its entry; false when nothing was stored. */
bool append(uint64_t key, const uint32_t *words, size_t count, uint64_t damaged_offset)
{
    if (count > SPIRV_MAX_WORDS || count * 4 < MIN_BYTES) return false;
    std::lock_guard<std::mutex> guard(g_pc.lock);
    if (!open_pack()) return false;
    file_lock held(g_pc.idx);
    read_index();
    if (const spirv_index_entry *have = find(key); have && have->offset != damaged_offset) return true;
    /* Under the lock no other process appends: the lengths are final. */
    const uint64_t at = file_size(g_pc.pack);
    uint32_t head[4] = {SPIRV_PACK_MAGIC, (uint32_t)(count * 4), (uint32_t)key, (uint32_t)(key >> 32)};
    uint64_t hash = spirv_content_hash(words, count);
    struct iovec rec[3] = {{head, sizeof head}, {const_cast<uint32_t *>(words), count * 4}, {&hash, HASH}};
    if (!pwritev_all(g_pc.pack, rec, 3, at)) return false;
    spirv_index_entry e{key, at + 16, (uint32_t)(count * 4), 0};
    e.check = spirv_entry_check(e.key, e.offset, e.length);
    const uint64_t pos = file_size(g_pc.idx) / ENTRY * ENTRY;
    struct iovec ent[1] = {{&e, sizeof e}};
    if (!pwritev_all(g_pc.idx, ent, 1, pos)) return false;
    insert(e);
    g_pc.dropped.erase(key);
    g_pc.pack_seen = at + 16 + count * 4 + HASH;
    if (pos == g_pc.idx_read) g_pc.idx_read += ENTRY;
    return true;
}

void make_dirs()
{
    std::lock_guard<std::mutex> guard(g_dirs_lock);
    if (g_dirs_made) return;
    mkdir("cache", 0755);
    mkdir("cache/spirv", 0755);
    g_dirs_made = true;
}

/* Temp file, fsync, rename over the final name: readers see the old file or
 * the whole new one. A failure leaves nothing behind. */
void write_loose(uint64_t key, const uint32_t *words, size_t count)
{
    make_dirs();
    char path[64], tmp[128];
    loose_path(key, path, sizeof path);
    std::snprintf(tmp, sizeof tmp, "%s.%llx", path,
                  (unsigned long long)(((uint64_t)getpid() << 32) ^ (uint64_t)gettid() << 16 ^ g_tmp_counter.fetch_add(1)));
    const int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return;
    uint64_t hash = spirv_content_hash(words, count);
    struct iovec v[2] = {{const_cast<uint32_t *>(words), count * 4}, {&hash, HASH}};
    const bool ok = pwritev_all(fd, v, 2, 0) && fsync(fd) == 0;
    close(fd);
    if (!ok || rename(tmp, path) != 0) unlink(tmp);
}

}  // namespace

uint64_t spirv_content_hash(const uint32_t *words, size_t count)
{
    return vk_word_mix(0xcbf29ce484222325ull ^ (uint64_t)count, words, count);
}

uint32_t *spirv_cache_lookup(uint64_t key, uint32_t max_version, size_t *out_words, uint64_t *damaged_offset)
{
    spirv_index_entry e;
    int fd = -1;
    bool dropped = false;
    if (pack_entry(key, &e, &fd, &dropped)) {
        if (dropped) {
            *damaged_offset = e.offset;
            return nullptr;
        }
        if (uint32_t *w = read_pack_words(key, e, fd, max_version)) {
            *out_words = e.length / 4;
            return w;
        }
        *damaged_offset = e.offset;
    }
    size_t bytes = 0;
    uint32_t *w = read_loose(key, max_version, &bytes);
    if (!w) return nullptr;
    append(key, w, bytes / 4, *damaged_offset);
    *out_words = bytes / 4;
    return w;
}

void spirv_cache_store(uint64_t key, const uint32_t *words, size_t count, uint64_t damaged_offset)
{
    if (!append(key, words, count, damaged_offset)) write_loose(key, words, count);
}

bool spirv_cache_has(uint64_t key)
{
    spirv_index_entry e;
    int fd = -1;
    bool dropped = false;
    if (pack_entry(key, &e, &fd, &dropped) && !dropped) return true;
    char path[64];
    loose_path(key, path, sizeof path);
    struct stat st;
    return stat(path, &st) == 0 && st.st_size > (off_t)(MIN_BYTES + HASH);
}

void spirv_cache_drop(uint64_t key)
{
    {
        std::lock_guard<std::mutex> guard(g_pc.lock);
        if (g_pc.state == OPEN) {
            if (const spirv_index_entry *e = find(key)) g_pc.dropped[key] = e->offset;
        }
    }
    char path[64];
    loose_path(key, path, sizeof path);
    unlink(path);
}

void spirv_cache_reset(void)
{
    std::lock_guard<std::mutex> guard(g_pc.lock);
    if (g_pc.pack >= 0) close(g_pc.pack);
    if (g_pc.idx >= 0) close(g_pc.idx);
    g_pc.pack = g_pc.idx = -1;
    g_pc.state = NOT_TRIED;
    g_pc.pack_seen = 0;
    g_pc.dropped.clear();
    forget_all();
    std::lock_guard<std::mutex> dirs(g_dirs_lock);
    g_dirs_made = false;
}

size_t spirv_cache_entries(void)
{
    std::lock_guard<std::mutex> guard(g_pc.lock);
    return g_pc.count;
}
