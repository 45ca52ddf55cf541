// Vertex and index input on lavapipe with validation, with page write
// tracking supplied by a recorder: the vertex cache (hits, refresh of only
// the pages the guest wrote, bypass of GPU-written ranges, least recently
// used entries retired at the budget) and the draw input plan (8-bit
// widening with and without restart, quads expanded, the default stream,
// stride 0 and unbound streams, garbage addresses and counts refused).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/core/plat/plat.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/draw/vk_draw_stats.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/exec/vk_exec_state.h"
#include "runtime/nvn/vulkan/exec/vk_gmem.h"
#include "runtime/nvn/vulkan/draw/vk_input.h"
#include "tests/runtime/nvn/vulkan/gmem_test_kit.h"

namespace {

using gmt::kHeap;

// Guest memory outside the heap, from a bump pointer.
uint64_t galloc(uint64_t size)
{
    // Bump pointer shared by every test, so addresses are never reused; each call moves on by the
    // size rounded up to 64 KiB (64 or 8192 bytes both take 0x10000), while only the exact size is
    // committed and zeroed.
    static uint64_t next = 0x7180000000ull;
    const uint64_t at = next;
    next += (size + 0xffff) & ~0xffffull;
    plat_commit(at, size);
    std::memset(reinterpret_cast<void *>(at), 0, size);
    return at;
}

class VkInput : public testing::Test {
protected:
    // The recorder becomes the written-pages source before the device starts, so page tracking is
    // on; the 64 MiB heap is sized once for the whole suite.
    static void SetUpTestSuite()
    {
        vk_written_pages_source(gmt::recorder::query);
        vkt::device_up();
        gmt::heap_size(64 << 20);
    }
    void SetUp() override
    {
        // Each test starts after a flush and with default exec state, so cached entries are not in
        // use by a submission still being recorded.
        renderer_flush();
        vk_exec_defaults();
    }
};

// Copies n bytes straight from the guest address, to compare with what the GPU buffers hold.
std::vector<uint8_t> guest_bytes(uint64_t a, uint64_t n)
{
    std::vector<uint8_t> v(n);
    std::memcpy(v.data(), reinterpret_cast<const void *>(a), n);
    return v;
}

TEST_F(VkInput, CacheServesAndRefreshesWrittenPagesOnly)
{
    const uint64_t a = kHeap + 0x200000;
    for (uint32_t i = 0; i < 2048; i++) gmt::poke<uint32_t>(a + 4 * i, 0x70000000u + i);
    const uint64_t hits = prof_vc_hits.load();
    VkBuffer b = VK_NULL_HANDLE;
    uint64_t off = 0, left = 0;
    // 8000 bytes from a + 16 come from a cache entry whose buffer starts at a, so the offset is
    // 16; left is UINT64_MAX.
    ASSERT_TRUE(vk_vcache_lookup(a + 16, 8000, &b, &off, &left));
    EXPECT_EQ(vk_vcache_state(), 1);
    EXPECT_NE(b, vk_gmem_import_buffer()) << "served from the cache";
    EXPECT_EQ(off, 16u);
    EXPECT_EQ(left, UINT64_MAX);
    // The hit counter rises on this first lookup too.
    EXPECT_EQ(prof_vc_hits.load(), hits + 1);
    vk_full_barrier(vk_cmd());  // the draw that uses it
    // The entry is filled at the flush, not at lookup, so its bytes are compared only after
    // renderer_flush.
    renderer_flush();           // the flush before the submission fills the entry
    EXPECT_EQ(gmt::read_buffer(b, 0, 8192), guest_bytes(a, 8192));

    // Next submission: one word the guest says it wrote, one it does not.
    gmt::poke<uint32_t>(a + 4096 + 8, 0x11111111u);
    // Only the word on the second page is reported to the recorder; the store at a + 8 on the
    // first page is not.
    gmt::recorder::wrote(a + 4096 + 8, 4);
    gmt::poke<uint32_t>(a + 8, 0x22222222u);
    VkBuffer b2 = VK_NULL_HANDLE;
    ASSERT_TRUE(vk_vcache_lookup(a + 16, 8000, &b2, &off, &left));
    EXPECT_EQ(b2, b);
    EXPECT_EQ(prof_vc_hits.load(), hits + 2);
    vk_full_barrier(vk_cmd());
    renderer_flush();
    const std::vector<uint8_t> now = gmt::read_buffer(b, 0, 8192);
    uint32_t w;
    std::memcpy(&w, now.data() + 4096 + 8, 4);
    EXPECT_EQ(w, 0x11111111u) << "a written page is copied again";
    std::memcpy(&w, now.data() + 8, 4);
    // The first page is not copied again, so a + 8 keeps its first value: word 2 was 0x70000000 +
    // 2.
    EXPECT_EQ(w, 0x70000002u) << "an unwritten page is not";
    vkt::expect_validation_clean();
}

TEST_F(VkInput, GpuWrittenRangesAreReadFromTheHeap)
{
    const uint64_t a = kHeap + 0x400000, other = kHeap + 0x500000;
    VkBuffer b = VK_NULL_HANDLE;
    uint64_t off = 0, left = 0;
    ASSERT_TRUE(vk_vcache_lookup(a, 4096, &b, &off, &left));
    ASSERT_NE(b, vk_gmem_import_buffer());
    const uint64_t bypass = prof_vc_bypass.load();
    // The marks use heap offsets, not guest addresses: bytes 100 to 200 past 0x400000.
    vk_gpu_writes_mark(0x400000 + 100, 0x400000 + 200);
    EXPECT_TRUE(vk_gpu_written_range(0x400000, 0x401000));
    // The range from a + 64 overlaps the marked bytes, so it is read from the import at heap
    // offset 0x400040 and counted as one bypass.
    ASSERT_TRUE(vk_vcache_lookup(a + 64, 512, &b, &off, &left));
    EXPECT_EQ(b, vk_gmem_import_buffer());
    EXPECT_EQ(off, 0x400000u + 64);
    EXPECT_EQ(prof_vc_bypass.load(), bypass + 1);
    // other has no GPU writes, so it is still served from the cache without a further bypass.
    ASSERT_TRUE(vk_vcache_lookup(other, 4096, &b, &off, &left));
    EXPECT_NE(b, vk_gmem_import_buffer()) << "unwritten ranges stay cached";
    EXPECT_EQ(prof_vc_bypass.load(), bypass + 1);
    renderer_flush();
    vkt::expect_validation_clean();
}

TEST_F(VkInput, LeastRecentlyUsedEntriesRetireAtTheBudget)
{
    // Starts with an empty cache and an empty retired list, so the counts below start from zero.
    vk_vcache_reset();
    vk_retired_release(1);
    // A 64 KiB budget holds exactly four 16 KiB entries.
    vk_vcache_budget_set(64 << 10);
    const uint64_t base = kHeap + 0x800000;
    VkBuffer bufs[5];
    uint64_t off = 0, left = 0;
    for (int i = 0; i < 4; i++) {
        ASSERT_TRUE(vk_vcache_lookup(base + 0x10000 * i, 16 << 10, &bufs[i], &off, &left));
        vk_full_barrier(vk_cmd());  // the draw that used it
        // Each entry is used by its own submission, so entry 0 is the least recently used.
        renderer_flush();           // each range last used by its own submission
    }
    EXPECT_EQ(vk_vcache_total(), 64u << 10);
    EXPECT_EQ(vk_vcache_entries(), 4u);
    // A fifth entry evicts entry 0: total and entry count stay at 64 KiB and 4.
    ASSERT_TRUE(vk_vcache_lookup(base + 0x10000 * 4, 16 << 10, &bufs[4], &off, &left));
    EXPECT_NE(bufs[4], vk_gmem_import_buffer());
    EXPECT_EQ(vk_vcache_total(), 64u << 10);
    EXPECT_EQ(vk_vcache_entries(), 4u);
    // The evicted buffer is not destroyed at once but put on the retired list.
    EXPECT_EQ(vk_retired_count(), 1u) << "the oldest entry's buffer waits on the retired list";
    for (int i = 1; i < 4; i++) {
        VkBuffer again = VK_NULL_HANDLE;
        // These lookups also put entries 1 to 3 in use by the current submission, alongside entry
        // 4.
        ASSERT_TRUE(vk_vcache_lookup(base + 0x10000 * i, 16 << 10, &again, &off, &left));
        EXPECT_EQ(again, bufs[i]) << "entry " << i << " kept";
    }
    // Everything in the cache is in use by this submission: nothing can go,
    // so a new range is read directly.
    VkBuffer direct = VK_NULL_HANDLE;
    // With all four entries in use, none can be evicted, so the new range is read from the import
    // at 0x800000 + 6 * 0x10000.
    ASSERT_TRUE(vk_vcache_lookup(base + 0x10000 * 6, 16 << 10, &direct, &off, &left));
    EXPECT_EQ(direct, vk_gmem_import_buffer());
    EXPECT_EQ(off, 0x800000u + 0x60000);
    renderer_flush();
    vk_vcache_budget_set(0);
    vkt::expect_validation_clean();
}

// One stride and one divisor for each of 17 streams, zeroed, so any stream the test leaves alone
// has stride 0; stream 16 is the default stream in the quads test.
struct stream_key {
    uint32_t strides[17] = {};
    uint32_t divisors[17] = {};
};

// The draw keeps pointers into k, so k must outlive it; the instance count is 1.
vk_input_draw draw_of(const stream_key &k, uint32_t mask)
{
    vk_input_draw d{};
    d.instance_count = 1;
    d.stream_mask = mask;
    d.stream_strides = k.strides;
    d.stream_divisors = k.divisors;
    return d;
}

// Reads n * sizeof(T) bytes from the buffer and copies them into n values of T.
template <class T> std::vector<T> read_as(VkBuffer b, uint64_t off, size_t n)
{
    const std::vector<uint8_t> bytes = gmt::read_buffer(b, off, n * sizeof(T));
    std::vector<T> v(n);
    std::memcpy(v.data(), bytes.data(), bytes.size());
    return v;
}

TEST_F(VkInput, EightBitIndicesWidenWithRestart)
{
    const uint64_t idx = galloc(64);
    // 0xff sits in the third position: it is a restart with restart on, and a plain index 255 with
    // restart off.
    const uint8_t bytes[5] = {0, 1, 0xff, 2, 3};
    std::memcpy(reinterpret_cast<void *>(idx), bytes, 5);
    const uint64_t vb = galloc(8192);
    for (uint32_t i = 0; i < 2048; i++) gmt::poke<uint32_t>(vb + 4 * i, i);
    g_exec.vertex_buffers[0] = {vb, 4000};
    stream_key k;
    k.strides[0] = 16;
    struct row {
        uint8_t restart;
        std::vector<uint16_t> want;
        uint64_t stream_bytes;
    };
    // With restart on, the largest real index is 3, so four vertices of stride 16 plus a 256-byte
    // tail gives 320 bytes; with restart off, index 255 needs 16 * 256 = 4096 bytes, capped at the
    // binding's 4000.
    const row rows[] = {
        {1, {0, 1, 0xffff, 2, 3}, 16 * 4 + 256},  // largest 3: four vertices and the tail
        {0, {0, 1, 255, 2, 3}, 4000},             // largest 255, capped at the binding
    };
    for (const row &r : rows) {
        g_exec.primitive_restart = r.restart;
        g_exec.primitive_restart_index = 0xffff;
        vk_input_draw d = draw_of(k, 1);
        d.mode = 4;
        d.indexed = 1;
        d.index_type = 0;
        d.count = 5;
        d.index_address = idx;
        vk_input_plan p;
        ASSERT_TRUE(vk_input_prepare(&d, &p));
        EXPECT_TRUE(p.index_bound);
        // 8-bit indices are widened to 16-bit, and the restart 0xff becomes 0xffff.
        EXPECT_EQ(p.index_type, VK_INDEX_TYPE_UINT16);
        EXPECT_EQ(p.draw_count, 5u);
        EXPECT_EQ(read_as<uint16_t>(p.index_buffer, p.index_offset, 5), r.want) << (int)r.restart;
        EXPECT_EQ(p.stream_used, 1u);
        // The stream size is checked only when robustness2 is present.
        if (g_vk.robustness2) {
            EXPECT_EQ(p.stream_size[0], r.stream_bytes) << (int)r.restart;
        }
        EXPECT_EQ(gmt::read_buffer(p.stream_buffer[0], p.stream_offset[0], r.stream_bytes),
                  guest_bytes(vb, r.stream_bytes));
    }
    vkt::expect_validation_clean();
}

TEST_F(VkInput, QuadsDefaultStreamStrideZeroAndUnboundStreams)
{
    const uint64_t vb = galloc(4096);
    for (uint32_t i = 0; i < 1024; i++) gmt::poke<uint32_t>(vb + 4 * i, 0xa0000000u + i);
    g_exec.vertex_buffers[2] = {vb, 4096};
    stream_key k;
    k.strides[2] = 0;
    // Mask bits 16, 1 and 2 enable the default stream, a stream with no binding, and stream 2 with
    // stride 0.
    vk_input_draw d = draw_of(k, (1u << 16) | (1u << 1) | (1u << 2));
    d.mode = 7;
    d.first_vertex = 4;
    d.count = 8;
    vk_input_plan p;
    ASSERT_TRUE(vk_input_prepare(&d, &p));
    ASSERT_TRUE(p.index_bound);
    EXPECT_EQ(p.index_type, VK_INDEX_TYPE_UINT32);
    // From first_vertex 4, eight vertices make two quads, each split into two triangles: 12
    // indices.
    EXPECT_EQ(p.draw_count, 12u);
    // The first vertex goes into the indices (4 to 11), so the base vertex is 0.
    EXPECT_EQ(p.base_vertex, 0);
    EXPECT_EQ(read_as<uint32_t>(p.index_buffer, p.index_offset, 12),
              (std::vector<uint32_t>{4, 5, 6, 4, 6, 7, 8, 9, 10, 8, 10, 11}));
    // The default stream holds 0, 0, 0, 1.
    EXPECT_EQ(read_as<float>(p.stream_buffer[16], p.stream_offset[16], 4), (std::vector<float>{0, 0, 0, 1}));
    // Stream 1 has no buffer bound after vk_exec_defaults, so it reads 256 zero bytes.
    EXPECT_EQ(gmt::read_buffer(p.stream_buffer[1], p.stream_offset[1], 256), std::vector<uint8_t>(256, 0));
    EXPECT_EQ(gmt::read_buffer(p.stream_buffer[2], p.stream_offset[2], 256), guest_bytes(vb, 256));
    if (g_vk.robustness2) {
        EXPECT_EQ(p.stream_size[1], 256u);
        EXPECT_EQ(p.stream_size[2], 256u) << "stride 0 reads 256 bytes";
    }
    // Stream 0 is not in the mask, so the used set is bit 16 plus bits 1 and 2, which is 6.
    EXPECT_EQ(p.stream_used, (1u << 16) | 6u);
    vkt::expect_validation_clean();
}

TEST_F(VkInput, GarbageAddressesAndCountsSkipTheDraw)
{
    stream_key k;
    k.strides[0] = 16;
    struct row {
        const char *what;
        uint64_t index_address;
        uint32_t count;
        uint64_t vb;
    };
    // Zeroed guest memory: as indices it reads as all zeros, so the sound draw at the end stays in
    // range.
    const uint64_t good = galloc(4096);
    const row rows[] = {
        {"indices below the window", 0x1000, 3, good},
        {"indices past the window", 0x731fffff00ull, 0x1000, good},
        {"count above the cap", good, VK_INPUT_COUNT_CAP + 1, good},
        {"vertex data below the window", good, 3, 0x10},
    };
    for (const row &r : rows) {
        g_exec.vertex_buffers[0] = {r.vb, 0};
        vk_input_draw d = draw_of(k, 1);
        d.mode = 4;
        d.indexed = 1;
        d.index_type = 1;
        d.count = r.count;
        d.index_address = r.index_address;
        vk_input_plan p;
        // Each row changes one field of the sound draw below, and vk_input_prepare must refuse it
        // by returning 0.
        EXPECT_EQ(vk_input_prepare(&d, &p), 0) << r.what;
    }
    g_exec.vertex_buffers[0] = {good, 0};
    vk_input_draw d = draw_of(k, 1);
    d.mode = 4;
    d.indexed = 1;
    d.index_type = 1;
    d.count = 3;
    d.index_address = good;
    vk_input_plan p;
    // The same draw with good addresses and count must be accepted, so the refusals above come
    // from the bad field alone.
    EXPECT_EQ(vk_input_prepare(&d, &p), 1) << "the same draw with sound input";
    renderer_flush();
    vkt::expect_validation_clean();
}

}  // namespace
