#include "runtime/nvn/texdata/tegra_swizzle.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <emmintrin.h>

#include "runtime/core/plat/plat.h"
#include "runtime/nvn/texdata/tegra_swizzle_internal.h"

namespace {

constexpr uint64_t k_split4_bytes = 0x80000;  // 512 KiB
constexpr uint64_t k_split8_bytes = 0x200000; // 2 MiB
constexpr int k_max_parts = 8;

struct convert_job {
    bool to_linear;
    const uint8_t *src;
    uint8_t *dst;
    uint32_t hb, depth;
    int32_t bh, bd;
    uint64_t row_bytes;   // n = width in blocks x bytes per block
    uint64_t gob_cols;    // ceil(n / 64)
    uint64_t block_bytes; // 512 << (h + d)
    uint64_t slab_bytes;  // bytes of 2^d slices: GOB columns x block rows x block bytes
};

// Within a GOB, the 16-byte parts at linear offsets 0, 16, 32 and 48 of a row
// lie at 0, 32, 256 and 288; rows step by 16 (odd rows) and 64 (row pairs).
constexpr uint32_t k_part_offset[4] = {0, 32, 256, 288};

inline uint32_t gob_row_offset(uint32_t y) { return (y & 1) * 16 + ((y >> 1) & 3) * 64; }

template <bool ToLinear>
inline void copy_full_row(uint8_t *lin, uint8_t *gob)
{
    if (ToLinear) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(gob));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(gob + 32));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(gob + 256));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(gob + 288));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(lin), a);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(lin + 16), b);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(lin + 32), c);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(lin + 48), d);
    } else {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(lin));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(lin + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(lin + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(lin + 48));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(gob), a);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(gob + 32), b);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(gob + 256), c);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(gob + 288), d);
    }
}

// The last GOB column of a row whose byte count is not a multiple of 64.
template <bool ToLinear>
inline void copy_partial_row(uint8_t *lin, uint8_t *gob, uint32_t len)
{
    for (uint32_t p = 0, off = 0; off < len; p++, off += 16) {
        const uint32_t part = len - off < 16 ? len - off : 16;
        if (ToLinear)
            std::memcpy(lin + off, gob + k_part_offset[p], part);
        else
            std::memcpy(gob + k_part_offset[p], lin + off, part);
    }
}

// Converts rows [r0, r1) of every slice. GOB by GOB rather than row by row:
// each GOB's 512 bytes are then read or written in one go.
template <bool ToLinear>
void convert_rows(const convert_job &j, uint32_t r0, uint32_t r1)
{
    uint8_t *lin_base = ToLinear ? j.dst : const_cast<uint8_t *>(j.src);
    uint8_t *bl_base = ToLinear ? const_cast<uint8_t *>(j.src) : j.dst;
    const uint64_t n = j.row_bytes;
    const uint64_t full_cols = n / 64;
    const uint32_t tail = uint32_t(n % 64);
    const uint32_t gobs_high_mask = (1u << j.bh) - 1;
    const uint32_t slices_deep_mask = (1u << j.bd) - 1;
    for (uint32_t z = 0; z < j.depth; z++) {
        uint8_t *slab = bl_base + uint64_t(z >> j.bd) * j.slab_bytes +
                        uint64_t((z & slices_deep_mask) << j.bh) * TEGRA_GOB_BYTES;
        uint8_t *lin_slice = lin_base + n * j.hb * z;
        for (uint32_t gy = r0 / 8; gy * 8 < r1; gy++) {
            const uint32_t ya = gy * 8 > r0 ? gy * 8 : r0;
            const uint32_t yb = gy * 8 + 8 < r1 ? gy * 8 + 8 : r1;
            uint8_t *gob_row = slab + uint64_t(gy >> j.bh) * j.gob_cols * j.block_bytes +
                               uint64_t(gy & gobs_high_mask) * TEGRA_GOB_BYTES;
            uint8_t *lin_row = lin_slice + n * ya;
            if (ya == gy * 8 && yb == ya + 8) {
                for (uint64_t k = 0; k < full_cols; k++) {
                    uint8_t *gob = gob_row + k * j.block_bytes;
                    uint8_t *lin = lin_row + 64 * k;
                    for (uint32_t y = 0; y < 8; y++)
                        copy_full_row<ToLinear>(lin + n * y, gob + gob_row_offset(y));
                }
            } else {
                for (uint64_t k = 0; k < full_cols; k++) {
                    uint8_t *gob = gob_row + k * j.block_bytes;
                    uint8_t *lin = lin_row + 64 * k;
                    for (uint32_t y = ya; y < yb; y++)
                        copy_full_row<ToLinear>(lin + n * (y - ya), gob + gob_row_offset(y));
                }
            }
            if (tail) {
                uint8_t *gob = gob_row + full_cols * j.block_bytes;
                uint8_t *lin = lin_row + 64 * full_cols;
                for (uint32_t y = ya; y < yb; y++)
                    copy_partial_row<ToLinear>(lin + n * (y - ya), gob + gob_row_offset(y), tail);
            }
        }
    }
}

void run_part(const convert_job &j, int part, int parts)
{
    const int s = parts == 8 ? 3 : parts == 4 ? 2 : 0;
    const uint32_t r0 = uint32_t((uint64_t(part) * j.hb) >> s);
    const uint32_t r1 = uint32_t((uint64_t(part + 1) * j.hb) >> s);
    if (j.to_linear)
        convert_rows<true>(j, r0, r1);
    else
        convert_rows<false>(j, r0, r1);
}

// ---- per-call threads ----

int run_spawned(const convert_job &j, int parts, uint32_t fail_mask)
{
    std::thread threads[k_max_parts];
    bool started[k_max_parts] = {};
    for (int k = 1; k < parts; k++) {
        if (fail_mask & (1u << k))
            continue;
        try {
            threads[k] = std::thread(run_part, std::cref(j), k, parts);
            started[k] = true;
        } catch (const std::system_error &) {
            // No thread: the caller does this part after its own.
        }
    }
    run_part(j, 0, parts);
    int count = 0;
    for (int k = 1; k < parts; k++) {
        if (started[k]) {
            threads[k].join();
            count++;
        } else {
            run_part(j, k, parts);
        }
    }
    return count;
}

// ---- persistent helpers ----
// Starting a thread costs more than converting a 512 KiB image takes, so the
// parts go to helpers that live as long as the process: at most one fewer than
// the processors, so that the caller keeps one. Part k is helper k-1's (part 0
// the caller's), and whoever finishes first takes the parts still left, so a
// missing or slow helper costs no more than its share. Whoever runs a part,
// the rows and the bytes written are the same. One caller at a time owns the
// helpers; another caller meanwhile converts its image alone.
//
// Uploads come in bursts. A helper that has finished keeps watching for the
// next task for a while before it sleeps. Waking a sleeping one takes longer
// than converting an image below 2 MiB, so such images go only to helpers
// still watching; larger ones wake the sleepers.

// A helper's state: idle, posted (a task waits for it), running.
enum : uint32_t { HELPER_IDLE = 0, HELPER_POSTED = 1, HELPER_RUNNING = 2 };

constexpr uint64_t k_helper_watch_ns = 200000;

struct pool_task {
    const convert_job *job;
    int parts;
    std::atomic<bool> taken[k_max_parts] = {};
    std::atomic<int> helper_parts{0}; // parts run by helpers
};

struct pool_helper {
    std::atomic<uint32_t> state{HELPER_IDLE};
    std::atomic<bool> sleeping{false}; // a hint: set while in the wait below
    // Sleeping on either side (the helper for a task, the caller for the
    // helper to finish) goes through this pair; the changes a sleeper waits
    // for are announced under the mutex, so none is missed.
    std::mutex m;
    std::condition_variable cv;
    pool_task *task = nullptr; // valid while posted or running
    int part = 0;              // the part this helper runs first
};

struct helper_pool {
    std::mutex owner;
    pool_helper helpers[k_max_parts - 1];
    int count = 0; // helpers that started
};

void announce(pool_helper &h)
{
    std::lock_guard<std::mutex> lock(h.m);
    h.cv.notify_all();
}

bool posted_asleep(const pool_helper &h)
{
    return h.state.load(std::memory_order_acquire) == HELPER_POSTED &&
           h.sleeping.load(std::memory_order_relaxed);
}

// Waking a thread costs its waker a system call: a helper that wakes to a
// task wakes the next two (helper i wakes 2i+1 and 2i+2), so the caller wakes
// only the first.
void wake_children(helper_pool *pool, int index)
{
    for (int c = 2 * index + 1; c <= 2 * index + 2 && c < pool->count; c++)
        if (posted_asleep(pool->helpers[c]))
            announce(pool->helpers[c]);
}

// Runs part `own` if nobody has, then every part still left.
int take_parts(pool_task &t, int own)
{
    int ran = 0;
    for (int i = 0; i < t.parts; i++) {
        const int k = (own + i) % t.parts;
        if (!t.taken[k].exchange(true, std::memory_order_relaxed)) {
            run_part(*t.job, k, t.parts);
            ran++;
        }
    }
    return ran;
}

void helper_main(helper_pool *pool, int index)
{
    pool_helper *h = &pool->helpers[index];
    char name[32];
    std::snprintf(name, sizeof name, "tegra swz %d", index + 1);
    plat_thread_name(name);
    for (;;) {
        uint64_t watch_until = plat_now_ns() + k_helper_watch_ns;
        for (unsigned i = 0; h->state.load(std::memory_order_acquire) != HELPER_POSTED; i++) {
            _mm_pause();
            if ((i & 63) != 63 || plat_now_ns() < watch_until)
                continue;
            {
                std::unique_lock<std::mutex> lock(h->m);
                h->sleeping.store(true, std::memory_order_relaxed);
                h->cv.wait(lock, [h] { return h->state.load(std::memory_order_acquire) != HELPER_IDLE; });
                h->sleeping.store(false, std::memory_order_relaxed);
            }
            wake_children(pool, index);
            watch_until = plat_now_ns() + k_helper_watch_ns;
        }
        // The caller may have taken the task back meanwhile.
        uint32_t posted = HELPER_POSTED;
        if (!h->state.compare_exchange_strong(posted, HELPER_RUNNING, std::memory_order_acquire))
            continue;
        pool_task *t = h->task;
        t->helper_parts.fetch_add(take_parts(*t, h->part), std::memory_order_relaxed);
        h->state.store(HELPER_IDLE, std::memory_order_release);
        announce(*h);
    }
}

helper_pool *the_pool()
{
    // Never destroyed: the helpers sleep until the process ends.
    static helper_pool *pool = [] {
        helper_pool *p = new helper_pool;
        const int wanted = std::clamp(plat_cpu_count() - 1, 0, k_max_parts - 1);
        for (int i = 0; i < wanted; i++) {
            try {
                std::thread(helper_main, p, i).detach();
            } catch (const std::system_error &) {
                break; // fewer helpers: the caller takes more parts
            }
            p->count++;
        }
        return p;
    }();
    return pool;
}

// Returns the parts helpers ran, or -1 when another caller owns the helpers.
int run_pooled(const convert_job &j, int parts, uint32_t fail_mask)
{
    helper_pool *pool = the_pool();
    std::unique_lock<std::mutex> own(pool->owner, std::try_to_lock);
    if (!own.owns_lock())
        return -1;
    pool_task task;
    task.job = &j;
    task.parts = parts;
    const bool post_to_sleepers = parts == 8;
    bool posted[k_max_parts - 1] = {};
    for (int i = 0; i < pool->count && i < parts - 1; i++) {
        pool_helper &h = pool->helpers[i];
        if ((fail_mask & (1u << (i + 1))) ||
            (!post_to_sleepers && h.sleeping.load(std::memory_order_relaxed)))
            continue;
        h.task = &task;
        h.part = i + 1;
        h.state.store(HELPER_POSTED, std::memory_order_release);
        posted[i] = true;
    }
    // Wake the posted sleepers no other helper will wake. A helper read as
    // awake that falls asleep meanwhile sees its post before it sleeps.
    for (int i = 0; i < k_max_parts - 1; i++)
        if (posted[i] && posted_asleep(pool->helpers[i]) &&
            (i == 0 || !posted_asleep(pool->helpers[(i - 1) / 2])))
            announce(pool->helpers[i]);
    take_parts(task, 0);
    // Take back the posts no helper has picked up; wait for the others.
    for (int i = 0; i < k_max_parts - 1; i++) {
        if (!posted[i])
            continue;
        pool_helper &h = pool->helpers[i];
        uint32_t st = HELPER_POSTED;
        if (h.state.compare_exchange_strong(st, HELPER_IDLE, std::memory_order_acquire))
            continue;
        for (unsigned n = 0; h.state.load(std::memory_order_acquire) != HELPER_IDLE; n++) {
            if (n < 4096) {
                _mm_pause();
                continue;
            }
            std::unique_lock<std::mutex> lock(h.m);
            h.cv.wait(lock, [&h] { return h.state.load(std::memory_order_acquire) == HELPER_IDLE; });
        }
    }
    return task.helper_parts.load(std::memory_order_relaxed);
}

uint64_t mul_sat(uint64_t a, uint64_t b)
{
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace

int tegra_split_parts(uint32_t width_blocks, uint32_t height_blocks, uint32_t depth,
                      uint32_t bytes_per_block)
{
    const uint64_t total =
        mul_sat(mul_sat(uint64_t(width_blocks) * height_blocks, depth), bytes_per_block);
    const int parts = total < k_split4_bytes ? 1 : total < k_split8_bytes ? 4 : 8;
    return height_blocks < uint32_t(parts) ? 1 : parts;
}

tegra_convert_stats tegra_convert(bool to_linear, const void *src, void *dst, uint32_t width_blocks,
                                  uint32_t height_blocks, uint32_t depth, uint32_t bytes_per_block,
                                  int32_t block_height_log2, int32_t block_depth_log2,
                                  tegra_split_mode mode, uint32_t fail_mask)
{
    tegra_convert_stats stats = {0, 0};
    const uint64_t size = tegra_block_linear_size(width_blocks, height_blocks, depth,
                                                  bytes_per_block, block_height_log2,
                                                  block_depth_log2);
    if (size == 0 || size == UINT64_MAX || !src || !dst)
        return stats;
    convert_job j;
    j.to_linear = to_linear;
    j.src = static_cast<const uint8_t *>(src);
    j.dst = static_cast<uint8_t *>(dst);
    j.hb = height_blocks;
    j.depth = depth;
    j.bh = block_height_log2;
    j.bd = block_depth_log2;
    j.row_bytes = uint64_t(width_blocks) * bytes_per_block;
    j.gob_cols = (j.row_bytes + 63) / 64;
    j.block_bytes = uint64_t(TEGRA_GOB_BYTES) << (block_height_log2 + block_depth_log2);
    const uint64_t block_rows = (uint64_t(height_blocks) + (8u << block_height_log2) - 1) >>
                                (3 + block_height_log2);
    j.slab_bytes = j.gob_cols * block_rows * j.block_bytes;

    stats.parts = mode == TEGRA_SPLIT_CALLER
                      ? 1
                      : tegra_split_parts(width_blocks, height_blocks, depth, bytes_per_block);
    if (stats.parts == 1) {
        run_part(j, 0, 1);
    } else if (mode == TEGRA_SPLIT_SPAWN) {
        stats.threads = run_spawned(j, stats.parts, fail_mask);
    } else {
        stats.threads = run_pooled(j, stats.parts, fail_mask);
        if (stats.threads < 0) {
            // Another caller owns the helpers: starting threads would cost
            // more than it saves, so this caller converts its image alone.
            for (int k = 0; k < stats.parts; k++)
                run_part(j, k, stats.parts);
            stats.threads = 0;
        }
    }
    return stats;
}

extern "C" {

void tegra_deswizzle(const void *src, void *dst, uint32_t width_blocks, uint32_t height_blocks,
                     uint32_t depth, uint32_t bytes_per_block, int32_t block_height_log2,
                     int32_t block_depth_log2)
{
    tegra_convert(true, src, dst, width_blocks, height_blocks, depth, bytes_per_block,
                  block_height_log2, block_depth_log2, TEGRA_SPLIT_AUTO, 0);
}

void tegra_swizzle(const void *src, void *dst, uint32_t width_blocks, uint32_t height_blocks,
                   uint32_t depth, uint32_t bytes_per_block, int32_t block_height_log2,
                   int32_t block_depth_log2)
{
    tegra_convert(false, src, dst, width_blocks, height_blocks, depth, bytes_per_block,
                  block_height_log2, block_depth_log2, TEGRA_SPLIT_AUTO, 0);
}

}  // extern "C"
