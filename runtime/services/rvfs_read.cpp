/* Reading the virtual RomFS: byte ranges of the image come from the header
 * block, the host files behind the file data (through a cache of open
 * descriptors, so streaming reads cost one positional read each) and the
 * metadata block. The cache lock is never held across an open or a read. */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/nvn/vulkan/frame/vk_present.h"
#include "runtime/core/plat/plat.h"
#include "runtime/services/rvfs.h"
#include "runtime/services/rvfs_internal.h"

namespace {

// TAVO_TRACE_FILE: comma-separated words (at most 255 characters used).
struct trace_words {
    char text[256];
    const char *words[128];
    int count;
    bool backtrace;
};

const trace_words *trace_config()
{
    static trace_words t;
    static std::once_flag once;
    std::call_once(once, [] {
        const char *v = std::getenv("TAVO_TRACE_FILE");
        std::snprintf(t.text, sizeof t.text, "%s", v ? v : "");
        for (char *s = t.text; *s && t.count < 128;) {
            char *end = std::strchr(s, ',');
            if (end) *end = 0;
            if (*s) t.words[t.count++] = s;
            if (!end) break;
            s = end + 1;
        }
        t.backtrace = std::getenv("TAVO_TRACE_FILE_BT") != nullptr;
    });
    return &t;
}

void trace_first_read(rvfs_file *f)
{
    if (f->traced.load(std::memory_order_relaxed)) return;
    const trace_words *t = trace_config();
    bool hit = false;
    for (int i = 0; i < t->count && !hit; i++) hit = std::strstr(f->host.c_str(), t->words[i]) != nullptr;
    if (!hit || f->traced.exchange(1)) return;
    std::fprintf(stderr, "[file] frame %llu: %s\n", (unsigned long long)vk_frame_counter(), f->host.c_str());
    if (t->backtrace) plat_print_backtrace();
}

// pread until n bytes or the end of the file; the bytes delivered.
uint64_t pread_full(int fd, uint8_t *out, uint64_t n, uint64_t at)
{
    uint64_t done = 0;
    while (done < n) {
        ssize_t r = pread(fd, out + done, n - done, (off_t)(at + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += (uint64_t)r;
    }
    return done;
}

// The host file behind f, or -1. Never waits (a FIFO in a file's place
// would block the open and every read behind it) and takes only a regular
// file; a path of any length opens.
int open_host(const rvfs_file *f)
{
    const int fd = rvfs_open_path(f->host, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))) return fd;
    close(fd);
    return -1;
}

// The way of set s that holds file i, else the least recently used way
// without readers (the lowest on ties), else -1.
int pick_way(rvfs_way *set, int32_t i, bool *hit)
{
    for (int w = 0; w < k_rvfs_ways; w++)
        if (set[w].file == i) {
            *hit = true;
            return w;
        }
    *hit = false;
    int best = -1;
    for (int w = 0; w < k_rvfs_ways; w++)
        if (set[w].users == 0 && (best < 0 || set[w].stamp < set[best].stamp)) best = w;
    return best;
}

// Reads n bytes of file f at offset at through the cache; the bytes read.
// The lock is never held across an open or a read: a way being filled holds
// the file with one user and no descriptor until its opener stores one.
uint64_t cached_read(rvfs_image *img, rvfs_file *f, uint8_t *out, uint64_t n, uint64_t at)
{
    rvfs_way *set = img->ways[f->index % k_rvfs_sets];
    std::unique_lock<std::mutex> lock(img->cache_lock);
    bool hit = false;
    int w = pick_way(set, f->index, &hit);
    if (w >= 0) set[w].stamp = ++img->use_counter;
    int fd = -1, old = -1;
    if (w >= 0 && hit && set[w].fd >= 0) {
        set[w].users++;
        fd = set[w].fd;
    } else if (w >= 0 && !hit) {
        old = set[w].fd;
        set[w].file = f->index;
        set[w].fd = -1;
        set[w].users = 1;
    } else {
        w = -1;  // every way busy, or the matching way being filled
    }
    lock.unlock();
    if (old >= 0) close(old);
    const bool filling = w >= 0 && fd < 0;
    if (fd < 0) fd = open_host(f);
    const uint64_t got = fd >= 0 ? pread_full(fd, out, n, at) : 0;
    if (w < 0) {
        if (fd >= 0) close(fd);
        return got;
    }
    lock.lock();
    if (filling) {
        set[w].fd = fd;
        if (fd < 0) set[w].file = -1;  // a later read tries the open again
    }
    set[w].users--;
    return got;
}

void file_piece(rvfs_image *img, rvfs_file *f, uint8_t *out, uint64_t n, uint64_t at)
{
    trace_first_read(f);
    if (f->patched) {
        std::memcpy(out, f->content.data() + at, n);
        return;
    }
    uint64_t got = cached_read(img, f, out, n, at);
    if (got == n) return;
    std::memset(out + got, 0, n - got);
    std::fprintf(stderr, "[romfs] read error %s +%llx (%llu bytes): zero-filled\n", f->host.c_str(),
                 (unsigned long long)at, (unsigned long long)n);
}

// The last file whose data offset is at most rel, or -1.
int64_t file_below(const rvfs_image *img, uint64_t rel)
{
    auto it = std::upper_bound(img->data_at.begin(), img->data_at.end(), rel);
    return (int64_t)(it - img->data_at.begin()) - 1;
}

}  // namespace

extern "C" {

int64_t rvfs_read(void *buffer, uint64_t count, uint64_t offset)
{
    rvfs_image *img = rvfs_current();
    if (!img || offset >= img->size || count == 0) return 0;
    const uint64_t n = std::min(count, img->size - offset);
    const uint64_t addr = (uint64_t)(uintptr_t)buffer;
    // Host reads into guest pages that were never touched fail with EFAULT.
    if (plat_guest_contains(addr, n) && !plat_guest_io_prepare(addr, n, 1)) {
        std::fprintf(stderr, "[romfs] read into %llx (%llu bytes): guest memory not writable\n",
                     (unsigned long long)addr, (unsigned long long)n);
        return 0;
    }
    uint8_t *out = static_cast<uint8_t *>(buffer);
    const uint64_t data_stop = k_rvfs_data_start + img->data_end;
    uint64_t pos = offset, left = n;
    while (left) {
        uint64_t piece;
        if (pos < k_rvfs_data_start) {
            piece = std::min(left, k_rvfs_data_start - pos);
            std::memcpy(out, img->header + pos, piece);
        } else if (pos < data_stop) {
            const uint64_t rel = pos - k_rvfs_data_start;
            const int64_t k = file_below(img, rel);
            rvfs_file *f = k >= 0 ? img->files[(size_t)k] : nullptr;
            if (f && rel < f->data + f->size) {
                piece = std::min(left, f->data + f->size - rel);
                file_piece(img, f, out, piece, rel - f->data);
            } else {
                const uint64_t next = (size_t)(k + 1) < img->files.size() ? img->data_at[(size_t)(k + 1)] : img->data_end;
                piece = std::min(left, next - rel);
                std::memset(out, 0, piece);
            }
        } else if (pos < img->meta_at) {
            piece = std::min(left, img->meta_at - pos);
            std::memset(out, 0, piece);
        } else {
            piece = left;
            std::memcpy(out, img->meta.data() + (pos - img->meta_at), piece);
        }
        out += piece;
        pos += piece;
        left -= piece;
    }
    return (int64_t)n;
}

const char *rvfs_file_at(uint64_t offset)
{
    rvfs_image *img = rvfs_current();
    if (!img || offset < k_rvfs_data_start || offset >= k_rvfs_data_start + img->data_end) return nullptr;
    const uint64_t rel = offset - k_rvfs_data_start;
    const int64_t k = file_below(img, rel);
    if (k < 0) return nullptr;
    const rvfs_file *f = img->files[(size_t)k];
    return rel < f->data + f->size ? f->host.c_str() : nullptr;
}

}  // extern "C"
