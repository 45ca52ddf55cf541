// Shader access to guest memory on lavapipe with validation: the guest heap
// imported as one Vulkan buffer (read and written by the GPU, never-touched
// pages served to the driver's threads, imported again when the heap
// grows), the first-window rule for heaps above maxStorageBufferRange, the
// staging snapshot that writes back only the words the GPU changed, the
// mirrors table, the retired-buffer list and the page-tracking test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/plat/plat.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/draw/vk_draw_stats.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/exec/vk_exec_state.h"
#include "runtime/nvn/vulkan/exec/vk_gmem.h"
#include "runtime/nvn/vulkan/draw/vk_input.h"
#include "runtime/nvn/vulkan/device/vk_transient.h"
#include "tests/runtime/nvn/vulkan/gmem_test_kit.h"

namespace {

using gmt::kHeap;

// Returns only the guest figure from plat_mem_info and drops the private and working-set outputs,
// so a difference of two calls counts guest pages committed in between.
uint64_t committed()
{
    uint64_t priv = 0, ws = 0, guest = 0;
    plat_mem_info(&priv, &ws, &guest);
    return guest;
}

// Copies rather than casts so that an unaligned offset is read safely; the caller must keep at + 4
// within v.
uint32_t word_at(const std::vector<uint8_t> &v, size_t at)
{
    uint32_t w;
    std::memcpy(&w, v.data() + at, 4);
    return w;
}

// Parent-side fixture: it skips itself inside a child process, so every VkGmem test runs once, in
// the process that starts the children.
class VkGmem : public testing::Test {
protected:
    void SetUp() override
    {
        if (vkt::is_child()) GTEST_SKIP() << "run by the parent";
        vkt::device_up();
    }
};

// Child-only fixture: its tests run only when a VkGmem test launches them through gmt::child, each
// in a fresh process, so environment variables apply from device start and the parent can count
// the lines the child prints.
class VkGmemChild : public testing::Test {
protected:
    void SetUp() override
    {
        if (!vkt::is_child()) GTEST_SKIP() << "run by VkGmem in a child";
        vkt::device_up();
    }
};

TEST_F(VkGmem, ImportedHeapIsGuestMemoryForTheGpu)
{
    // The checks below need the host-memory import; without it the buffer returned would be
    // something else.
    ASSERT_TRUE(g_vk.external_memory_host) << "lavapipe offers host-memory import";
    gmt::heap_size(4 << 20);
    // A 4 MiB heap fits in one range, so the whole heap is seen at offset 0 with nothing left out.
    const vk_buffer_range r = vk_gmem_buffer();
    ASSERT_EQ(r.buffer, vk_gmem_import_buffer());
    EXPECT_EQ(r.offset, 0u);
    EXPECT_EQ(r.range, 4u << 20);
    EXPECT_EQ(vk_gmem_imported_size(), 4u << 20);

    // The driver's own threads read pages nobody touched: the first-touch
    // handler commits them and they read as zeros.
    const uint64_t before = committed();
    // 256 KiB at 3 MiB was never written by the test, so the driver's copy is the first touch of
    // those pages.
    const std::vector<uint8_t> fresh = gmt::read_buffer(r.buffer, 3 << 20, 256 << 10);
    EXPECT_EQ(std::vector<uint8_t>(256 << 10, 0), fresh);
    // Committed guest memory must grow by at least the 256 KiB read, showing the first-touch
    // handler ran for the driver's reads.
    EXPECT_GE(committed(), before + (256u << 10)) << "the copy's pages were committed on first touch";

    // Guest writes are seen by the GPU, GPU writes by the guest.
    gmt::poke<uint32_t>(kHeap + 0x100, 0x12345678u);
    // The guest's store is visible to a GPU copy with no upload step, because the buffer is the
    // guest memory itself.
    EXPECT_EQ(word_at(gmt::read_buffer(r.buffer, 0x100, 4), 0), 0x12345678u);
    const uint32_t v = 0xcafef00du;
    vkt::buffer src = gmt::write_buffer(r.buffer, 0x200, &v, 4);
    // The copy into the import is only looked for after renderer_flush, and the source buffer is
    // freed only after that flush.
    renderer_flush();
    vkt::free_buffer(src);
    EXPECT_EQ(gmt::peek<uint32_t>(kHeap + 0x200), v);

    // The binding sees the same import over the heap.
    const vk_buffer_range b = vk_gmem_bind();
    EXPECT_EQ(b.buffer, r.buffer);
    EXPECT_EQ(b.range, 4u << 20);
    vkt::expect_validation_clean();
}

TEST_F(VkGmem, GrownHeapIsImportedAgain)
{
    gmt::heap_size(4 << 20);
    const VkBuffer first = vk_gmem_buffer().buffer;
    // The size is rounded up to 64 KiB: 8 MiB + 100 bytes becomes 8 MiB + 0x10000, which the next
    // check expects.
    gmt::heap_size((8 << 20) + 100);  // rounded up to 64 KiB
    const vk_buffer_range r = vk_gmem_buffer();
    // Growing the heap replaces the import with a new buffer rather than keeping the first one.
    EXPECT_NE(r.buffer, first);
    EXPECT_EQ(vk_gmem_imported_size(), (8u << 20) + 0x10000);
    // The last 100 bytes past 8 MiB are inside the rounded import; 9 MiB and the 4 bytes before
    // the heap are outside it.
    EXPECT_TRUE(vk_gmem_import_covers(kHeap + (8 << 20), 100));
    EXPECT_FALSE(vk_gmem_import_covers(kHeap + (9 << 20), 4));
    EXPECT_FALSE(vk_gmem_import_covers(kHeap - 4, 4));
    vkt::expect_validation_clean();
}

TEST_F(VkGmemChild, LargeHeap)
{
    gmt::heap_size(192ull << 20);
    const uint64_t limit = g_vk.props.limits.maxStorageBufferRange;
    ASSERT_LT(limit, 192ull << 20) << "lavapipe's storage-buffer range is 128 MiB";
    // Bound twice so the parent can check that the over-limit message is printed once, not once
    // per bind.
    const vk_buffer_range a = vk_gmem_bind();
    const vk_buffer_range b = vk_gmem_bind();
    EXPECT_EQ(a.buffer, vk_gmem_import_buffer());
    // The window is the limit rounded down to 64 KiB; a 128 MiB limit is already a multiple, so
    // the range is the full 128 MiB.
    EXPECT_EQ(a.range, limit / 65536 * 65536);
    EXPECT_EQ(b.range, a.range);
    // Only the binding is cut to the window; the import still covers all 192 MiB.
    EXPECT_EQ(vk_gmem_imported_size(), 192ull << 20);
    vkt::expect_validation_clean();
}

TEST_F(VkGmem, LargeHeapBindsTheFirstWindowAndSaysSoOnce)
{
    const std::string err = gmt::child("VkGmemChild.LargeHeap");
    // Each message must appear once although the child bound the heap twice.
    EXPECT_EQ(gmt::count_of(err, "[gmem] heap 192 MiB exceeds maxStorageBufferRange 128 MiB on "), 1u) << err;
    EXPECT_EQ(gmt::count_of(err, ": using the first window only\n"), 1u) << err;
    EXPECT_EQ(gmt::count_of(err, "[vk] guest heap imported for shader global memory: 192 MB"), 1u) << err;
}

// Staging: the GPU changes one word of the snapshot while a guest thread
// changes another word of guest memory; the write-back keeps both.
TEST_F(VkGmemChild, Staging)
{
    gmt::heap_size(256 << 10);
    for (uint32_t i = 0; i < 64; i++) gmt::poke<uint32_t>(kHeap + 4 * i, 0x1000 + i);
    const uint64_t gen0 = vk_gmem_generation();
    const vk_buffer_range s = vk_gmem_bind();
    // The parent sets TOLVENAR_VK_NO_GMEM for this child, so there is no import and the binding is
    // a staging snapshot.
    ASSERT_EQ(vk_gmem_import_buffer(), VK_NULL_HANDLE);
    ASSERT_NE(s.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(s.range, 256u << 10);
    // A snapshot uploads the whole heap, 256 KiB.
    EXPECT_EQ(vk_gmem_upload_bytes(), 256u << 10);
    // A second bind in the same submission and generation reuses the snapshot, so the upload count
    // stays at 256 KiB.
    EXPECT_EQ(vk_gmem_bind().buffer, s.buffer) << "one snapshot per submission and generation";
    EXPECT_EQ(vk_gmem_upload_bytes(), 256u << 10);

    vk_full_barrier(vk_cmd());
    const uint32_t gpu = 0xdeadbeefu;
    // This copy puts 0xdeadbeef into the snapshot at 0x40, the word the write-back must carry to
    // guest memory.
    vkt::buffer src = gmt::write_buffer(s.buffer, 0x40, &gpu, 4);
    gmt::poke<uint32_t>(kHeap + 0x80, 0xabcdu);  // the guest's own write after the snapshot
    // The write-back reads the snapshot and copies only the words that differ from what was
    // uploaded: 0x40 changed and is copied, while 0x80 is unchanged in the snapshot, so the
    // guest's later 0xabcd is kept.
    vk_gmem_writeback(1);
    vkt::free_buffer(src);
    EXPECT_EQ(gmt::peek<uint32_t>(kHeap + 0x40), gpu) << "the GPU's word is written back";
    EXPECT_EQ(gmt::peek<uint32_t>(kHeap + 0x80), 0xabcdu) << "the guest's own write survives";
    for (uint32_t i = 0; i < 64; i++) {
        if (4 * i == 0x40 || 4 * i == 0x80) continue;
        EXPECT_EQ(gmt::peek<uint32_t>(kHeap + 4 * i), 0x1000 + i) << i;
    }
    // Reading back counts the whole 256 KiB snapshot once.
    EXPECT_EQ(vk_gmem_readback_bytes(), 256u << 10);
    // The generation moves on after a write-back, so the next bind cannot reuse the old snapshot.
    EXPECT_GT(vk_gmem_generation(), gen0);

    // Work that wrote nothing reads nothing back; a new snapshot follows the
    // write-back.
    vk_gmem_bind();
    // The new generation forces a fresh snapshot: uploads grow from 256 KiB to 512 KiB.
    EXPECT_EQ(vk_gmem_upload_bytes(), 512u << 10);
    // With 0 the write-back reads nothing, so readback stays at 256 KiB.
    vk_gmem_writeback(0);
    EXPECT_EQ(vk_gmem_readback_bytes(), 256u << 10);
    vkt::expect_validation_clean();
}

TEST_F(VkGmem, StagingWritesBackOnlyChangedWords)
{
    const std::string err = gmt::child("VkGmemChild.Staging", {{"TOLVENAR_VK_NO_GMEM", "1"}});
    // The size is printed in whole MiB, so a 256 KiB snapshot shows as 0 MiB.
    EXPECT_EQ(gmt::count_of(err, "[gmem] staging fallback: 0 MiB per snapshot; slower than host import\n"), 1u)
        << err;
    EXPECT_EQ(gmt::count_of(err, "guest heap imported"), 0u) << err;
}

TEST_F(VkGmemChild, EmptyHeap)
{
    // A zero-sized heap still gets a binding: a non-null 4096-byte buffer of zeros, with no import
    // behind it.
    gmt::heap_size(0);
    const vk_buffer_range r = vk_gmem_bind();
    EXPECT_NE(r.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(r.range, 4096u);
    EXPECT_EQ(gmt::read_buffer(r.buffer, r.offset, 4096), std::vector<uint8_t>(4096, 0));
    EXPECT_EQ(vk_gmem_import_buffer(), VK_NULL_HANDLE);
    vkt::expect_validation_clean();
}

TEST_F(VkGmem, EmptyHeapBindsZeros) { gmt::child("VkGmemChild.EmptyHeap"); }

TEST_F(VkGmem, MirrorsTable)
{
    gmt::heap_size(8 << 20);
    // Mirrors are on for this device, as the message notes for a GPU that is not integrated.
    ASSERT_TRUE(vk_mirrors_on()) << "lavapipe is not an integrated GPU";
    const uint64_t a = kHeap + 0x100000;
    for (uint32_t i = 0; i < 1024; i++) gmt::poke<uint32_t>(a + 4 * i, 0x5000 + i);
    // The third and fourth arguments give the written part; a store with a zero-length written
    // part is refused further down.
    ASSERT_TRUE(vk_mirror_store(a, 4096, a, 4096));
    EXPECT_EQ(vk_mirror_count(), 1u);
    VkBuffer buf = VK_NULL_HANDLE;
    uint64_t off = 0, left = 0;
    // An address 100 bytes into the mirror gives offset 100 and 4096 - 100 = 3996 bytes left.
    ASSERT_TRUE(vk_mirror_find(a + 100, &buf, &off, &left));
    EXPECT_EQ(off, 100u);
    EXPECT_EQ(left, 4096u - 100);
    const std::vector<uint8_t> m = gmt::read_buffer(buf, 0, 4096);
    EXPECT_EQ(word_at(m, 4 * 7), 0x5007u) << "the mirror holds the guest's bytes";
    // a + 4096 is one past the mirror's end, so it is not found.
    EXPECT_FALSE(vk_mirror_find(a + 4096, &buf, &off, &left));

    // A store whose range partly overlaps retires the old mirror.
    const uint32_t retired0 = vk_retired_count();
    // The new range a + 2048..a + 6144 overlaps the old a..a + 4096, so the old mirror goes to the
    // retired list and the count stays 1.
    ASSERT_TRUE(vk_mirror_store(a + 2048, 4096, a + 2048, 16));
    EXPECT_EQ(vk_mirror_count(), 1u);
    EXPECT_EQ(vk_retired_count(), retired0 + 1);
    ASSERT_TRUE(vk_mirror_find(a + 2048, &buf, &off, &left));
    EXPECT_EQ(off, 0u);
    EXPECT_FALSE(vk_mirror_find(a, &buf, &off, &left));

    // 64 mirrors at most; outside the heap or without a written part none.
    for (uint32_t i = 1; vk_mirror_count() < VK_MIRRORS_MAX; i++)
        ASSERT_TRUE(vk_mirror_store(a + 0x10000 * i, 256, a + 0x10000 * i, 256)) << i;
    // a + 0x301000 lies past the 256-byte mirror at a + 0x300000 and overlaps nothing, so only the
    // full table refuses it.
    EXPECT_FALSE(vk_mirror_store(a + 0x301000, 256, a + 0x301000, 256)) << "the 65th mirror is refused";
    EXPECT_FALSE(vk_mirror_store(kHeap - 0x1000, 256, kHeap - 0x1000, 256));
    // Retiring the whole heap empties the table.
    vk_mirror_retire(kHeap, 8 << 20);
    EXPECT_EQ(vk_mirror_count(), 0u);
    EXPECT_FALSE(vk_mirror_store(a, 256, a, 0));
    // The retired buffers are released only after the flush; release(0) then frees them all, since
    // none is still in use.
    renderer_flush();
    vk_retired_release(0);
    EXPECT_EQ(vk_retired_count(), 0u);
    vkt::expect_validation_clean();
}

// Storage buffers a draw wrote are mirrored only where vertex or index fetch
// read them; a second store refreshes the mirror from the heap.
TEST_F(VkGmem, StoresMirroredWhereFetchRead)
{
    gmt::heap_size(8 << 20);
    // Clears mirrors, noted fetch addresses and exec state left by earlier tests.
    vk_mirror_retire(kHeap, 8 << 20);
    vk_draw_fetch_reset();
    vk_exec_defaults();
    const uint64_t a = kHeap + 0x600000, b = kHeap + 0x640000;
    g_exec.storage_buffers[1][0] = {a, 4096};
    g_exec.storage_buffers[1][3] = {b, 4096};
    // Binding 4 holds the fetched address b + 0x10000 but is 2 MiB long, so only binding 0 is
    // mirrored.
    g_exec.storage_buffers[1][4] = {b + 0x10000, 2u << 20};  // above 1 MiB: never mirrored
    vk_fetch_note(a + 0x100);
    vk_fetch_note(b + 0x10000);
    // The repeated a + 0x100 is kept once, so two addresses are noted.
    vk_fetch_note(a + 0x100);
    const uint64_t *noted = nullptr;
    ASSERT_EQ(vk_fetch_addresses(&noted), 2u) << "distinct addresses";
    gmt::poke<uint32_t>(a + 0x100, 0x1234u);
    vk_mirror_stores(1);
    EXPECT_EQ(vk_mirror_count(), 1u);
    VkBuffer buf = VK_NULL_HANDLE;
    uint64_t off = 0, left = 0;
    ASSERT_TRUE(vk_mirror_find(a + 0x100, &buf, &off, &left));
    // The mirror covers the whole binding starting at a, so the fetched address lies 0x100 into
    // it.
    EXPECT_EQ(off, 0x100u);
    // b is in binding 3, but no fetch read it: b + 0x10000 is past its 4096 bytes.
    EXPECT_FALSE(vk_mirror_find(b, &buf, &off, &left)) << "not read by fetch";
    EXPECT_EQ(word_at(gmt::read_buffer(buf, 0x100, 4), 0), 0x1234u);
    gmt::poke<uint32_t>(a + 0x100, 0x5678u);  // as if the next draw's shader wrote it
    // A second pass over the same binding copies the heap into the existing mirror, so the count
    // stays 1 and the new word shows up.
    vk_mirror_stores(1);
    EXPECT_EQ(vk_mirror_count(), 1u);
    EXPECT_EQ(word_at(gmt::read_buffer(buf, 0x100, 4), 0), 0x5678u) << "refreshed";
    vk_mirror_retire(kHeap, 8 << 20);
    vk_draw_fetch_reset();
    EXPECT_EQ(vk_fetch_addresses(&noted), 0u);
    renderer_flush();
    vk_retired_release(0);
    vkt::expect_validation_clean();
}

// Creates a 256-byte vertex buffer through VMA to put on the retired list; a failed create is
// reported by EXPECT_EQ, not by the return value.
VkBuffer small_buffer(VmaAllocation *mem)
{
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = 256;
    bi.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    VkBuffer b = VK_NULL_HANDLE;
    EXPECT_EQ(vmaCreateBuffer(g_vk.vma, &bi, &ai, &b, mem, nullptr), VK_SUCCESS);
    return b;
}

TEST_F(VkGmem, RetiredBuffersWaitForTheirSubmission)
{
    // Flushing, then releasing with 1, empties the list whatever sequence its entries carry.
    renderer_flush();
    vk_retired_release(1);
    ASSERT_EQ(vk_retired_count(), 0u);
    // Two buffers used by the submission being recorded, one by a done one.
    vk_full_barrier(vk_cmd());
    for (int i = 0; i < 2; i++) {
        VmaAllocation m;
        VkBuffer b = small_buffer(&m);
        // These two carry the sequence of the submission being recorded, so release(0) must keep
        // them.
        ASSERT_TRUE(vk_retired_add(b, m, vk_pending_seq()));
    }
    VmaAllocation m;
    VkBuffer b = small_buffer(&m);
    // This one carries a sequence already completed, so release(0) destroys it at once.
    ASSERT_TRUE(vk_retired_add(b, m, vk_completed_seq()));
    vk_retired_release(0);
    EXPECT_EQ(vk_retired_count(), 2u) << "only the completed one is destroyed";
    // Flushing completes the pending submission, so the two kept buffers can now be released.
    renderer_flush();
    vk_retired_release(0);
    EXPECT_EQ(vk_retired_count(), 0u);

    // Everything, when asked; and the list holds 1024.
    vk_full_barrier(vk_cmd());
    for (uint32_t i = 0; i < VK_RETIRED_MAX; i++) {
        VmaAllocation mi;
        VkBuffer bi = small_buffer(&mi);
        // pending + 5 is a sequence not yet reached, so release(0) keeps every entry.
        ASSERT_TRUE(vk_retired_add(bi, mi, vk_pending_seq() + 5));
    }
    VmaAllocation extra_mem;
    VkBuffer extra = small_buffer(&extra_mem);
    // When the list is full, the add fails and the buffer stays with the caller, who destroys it.
    EXPECT_FALSE(vk_retired_add(extra, extra_mem, 0));
    vmaDestroyBuffer(g_vk.vma, extra, extra_mem);
    vk_retired_release(0);
    EXPECT_EQ(vk_retired_count(), VK_RETIRED_MAX);
    // Releasing with 1 destroys every entry regardless of its sequence.
    vk_retired_release(1);
    EXPECT_EQ(vk_retired_count(), 0u);
    renderer_flush();
    vkt::expect_validation_clean();
}

// A platform without write watching answers every written-page query -1.
static int64_t no_watching(uint64_t, uint64_t, uint64_t *, int64_t, uint64_t *) { return -1; }

TEST_F(VkGmemChild, NoTracking)
{
    // The source is installed before the heap is sized, so the probe that finds no tracking runs
    // for this heap.
    vk_written_pages_source(no_watching);
    gmt::heap_size(1 << 20);
    EXPECT_EQ(vk_page_tracking(), 0);
    VkBuffer b = VK_NULL_HANDLE;
    uint64_t off = 0, left = 0;
    // With tracking off, a lookup goes straight to the import, at the address's offset in the heap
    // (0x1234).
    ASSERT_TRUE(vk_vcache_lookup(kHeap + 0x1234, 64, &b, &off, &left));
    EXPECT_EQ(b, vk_gmem_import_buffer()) << "read directly from the import";
    EXPECT_EQ(off, 0x1234u);
    EXPECT_EQ(vk_vcache_state(), 0);
    // Marks of GPU writes are dropped when there is no tracking, so the range reads as not
    // written.
    vk_gpu_writes_mark(0, 4096);
    EXPECT_EQ(vk_gpu_written_range(0, 4096), 0) << "no marks without tracking";
}

TEST_F(VkGmem, WithoutPageTrackingTheVertexCacheIsOff)
{
    const std::string err = gmt::child("VkGmemChild.NoTracking");
    // The child must report the failed probe and that the vertex cache is off, once each.
    EXPECT_EQ(gmt::count_of(err, "[vk] no page write tracking (-1, page "), 1u) << err;
    EXPECT_EQ(gmt::count_of(err, "[vk] vertex cache off: no page write tracking\n"), 1u) << err;
}

TEST_F(VkGmemChild, Check)
{
    gmt::heap_size(1 << 20);
    vk_gmem_buffer();
    // Fills 0x2000 bytes at heap offset 0x1000 with i * 7 so that the compared range holds nonzero
    // data.
    for (uint32_t i = 0; i < 0x2000 / 4; i++) gmt::poke<uint32_t>(kHeap + 0x1000 + 4 * i, i * 7);
    // Frames 1 to 6 are checked, but only the frame named by the parent's TAVO_GMEM_CHECK may
    // print.
    for (uint64_t f = 1; f <= 6; f++) vk_gmem_check(f);
    vkt::expect_validation_clean();
}

TEST_F(VkGmem, CheckComparesTheImportOnItsFrameOnly)
{
    // The variable gives the frame, the address and the size that appear in the expected line.
    const std::string err = gmt::child("VkGmemChild.Check", {{"TAVO_GMEM_CHECK", "5:7240001000:2000"}});
    // Exactly one frame line means frames other than 5 print nothing.
    EXPECT_EQ(gmt::count_of(err, "[gmem] frame "), 1u) << err;
    // The import is the guest memory itself, so no bytes differ; with no difference, the first
    // offset prints as all ones.
    EXPECT_EQ(gmt::count_of(err, "[gmem] frame 5 7240001000+2000: 0 bytes differ in 0 pages (first at +ffffffffffffffff)\n"),
              1u)
        << err;
}

}  // namespace
