// The submission timeline, ring slots, waits, deferred destruction,
// descriptor pools, the transient ring, readback and the vertex-cache flush,
// on lavapipe. A submission that must stay in flight waits on an event that
// the test sets from the host.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "runtime/core/plat/plat.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/pipelines/vk_shaders.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/device/vk_totals.h"
#include "runtime/nvn/vulkan/device/vk_transient.h"
#include "runtime/nvn/vulkan/device/vkq.h"
#include "tests/runtime/nvn/vulkan/vk_test_support.h"

namespace {

class VkTimeline : public testing::Test {
protected:
    static void SetUpTestSuite() { vkt::device_up(); }
    void SetUp() override { renderer_flush(); }
    void TearDown() override { vkt::expect_validation_clean(); }

    // Makes the current main buffer wait for a host-set event, so that its
    // submission stays in flight until release() is called.
    VkEvent hold()
    {
        VkEventCreateInfo ei{VK_STRUCTURE_TYPE_EVENT_CREATE_INFO};
        VkEvent ev;
        EXPECT_EQ(vkCreateEvent(g_vk.dev, &ei, nullptr, &ev), VK_SUCCESS);
        VkCommandBuffer cb = vk_cmd();
        vkq_drain();
        vkCmdWaitEvents(cb, 1, &ev, VK_PIPELINE_STAGE_HOST_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, nullptr, 0,
                        nullptr, 0, nullptr);
        return ev;
    }
    static void release(VkEvent ev) { vkSetEvent(g_vk.dev, ev); }
    static uint64_t submitted() { return vk_pending_seq() - 1; }

    // Runs step on a thread that reports where it waits (as the render
    // worker does) and sets ev only once that thread waits for `label`, so
    // the order is seen without a sleep. True when the step ended without
    // that wait: the fault these tests look for.
    static bool ended_before_waiting(const char *label, VkEvent ev, const std::function<void()> &step)
    {
        std::atomic<bool> ended{false};
        std::thread t([&] {
            vk_is_render_worker = true;
            step();
            vk_is_render_worker = false;
            ended = true;
        });
        const uint64_t give_up = plat_now_ns() + 20000000000ull;  // a hang, not a speed goal
        for (;;) {
            const char *where = g_rq_where.load();
            if (ended.load() || (where && std::strcmp(where, label) == 0) || plat_now_ns() > give_up) break;
            plat_sleep_until_ns(plat_now_ns() + 100000);
        }
        const bool early = ended.load();
        release(ev);
        t.join();
        return early;
    }
};

TEST_F(VkTimeline, WaitForZeroReturnsAndClearsTheReason)
{
    vk_wait_reason = "something";
    vk_wait_seq(0);
    EXPECT_EQ(vk_wait_reason, nullptr);
}

TEST_F(VkTimeline, EmptySubmissionsChangeNothingAndFencesFollowRecording)
{
    uint64_t s = submitted();
    int index = vk_ring_slot_index();
    renderer_submit();
    EXPECT_EQ(submitted(), s);
    EXPECT_EQ(vk_ring_slot_index(), index);
    EXPECT_EQ(renderer_fence_seq(), s);
    vk_cmd();
    EXPECT_EQ(renderer_fence_seq(), s + 1);
    renderer_submit();
    EXPECT_EQ(submitted(), s + 1);
    EXPECT_EQ(vk_ring_slot_index(), (index + 1) % VK_RING_SLOTS);
    EXPECT_EQ(renderer_fence_seq(), s + 1);
    vk_upload_cmd();
    EXPECT_EQ(renderer_fence_seq(), s + 2);
    renderer_flush();
    EXPECT_EQ(vk_completed_seq(), s + 2);
}

TEST_F(VkTimeline, SemaphoreOnlySubmissionAdvancesTheSequence)
{
    VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    VkSemaphore sem;
    ASSERT_EQ(vkCreateSemaphore(g_vk.dev, &si, nullptr, &sem), VK_SUCCESS);
    uint64_t s = submitted();
    vk_submit_extra(VK_NULL_HANDLE, sem);
    EXPECT_EQ(submitted(), s + 1);
    vk_wait_seq(s + 1);
    EXPECT_GE(vk_completed_seq(), s + 1);
    vkDestroySemaphore(g_vk.dev, sem, nullptr);
}

TEST_F(VkTimeline, NinthSubmissionWaitsForTheFirst)
{
    vk_wait_labels(nullptr, 0, 1);
    VkEvent ev = hold();
    uint64_t first = vk_pending_seq();
    renderer_submit();
    for (int i = 1; i < VK_RING_SLOTS; i++) {
        vk_cmd();
        renderer_submit();
    }
    EXPECT_EQ(vk_completed_seq(), first - 1) << "the held submission must still be in flight";
    // Taking the first submission's slot again must wait for it.
    EXPECT_FALSE(ended_before_waiting("ring slot", ev, [] { vk_cmd(); }))
        << "the slot was reused before its submission completed";
    EXPECT_GE(vk_completed_seq(), first);
    renderer_flush();
    vk_wait_label_stat labels[12];
    int n = vk_wait_labels(labels, 12, 1);
    bool ring = false;
    for (int i = 0; i < n; i++) ring |= std::strcmp(labels[i].label, "ring slot") == 0 && labels[i].count >= 1;
    EXPECT_TRUE(ring);
    vkDestroyEvent(g_vk.dev, ev, nullptr);
}

TEST_F(VkTimeline, DeferredObjectsDieOnlyAfterTheirSequenceCompleted)
{
    auto live = [] {
        VmaTotalStatistics st;
        vmaCalculateStatistics(g_vk.vma, &st);
        return st.total.statistics.allocationCount;
    };
    vk_collect_dead();
    ASSERT_EQ(vk_deferred_count(), 0u);
    uint32_t before = live();
    VkEvent ev = hold();
    vkt::buffer b = vkt::make_buffer(4096);
    uint64_t seq = vk_defer_buffer(b.buf, b.mem);
    EXPECT_EQ(seq, vk_pending_seq());
    vk_collect_dead();  // not even submitted
    EXPECT_EQ(vk_deferred_count(), 1u);
    renderer_submit();  // collects after submitting: still in flight
    EXPECT_EQ(vk_deferred_count(), 1u);
    EXPECT_EQ(live(), before + 1);
    release(ev);
    vk_wait_seq(seq);
    vk_collect_dead();
    EXPECT_EQ(vk_deferred_count(), 0u);
    EXPECT_EQ(live(), before);
    vkDestroyEvent(g_vk.dev, ev, nullptr);
}

// A pipeline bound by a submission still in flight: destroying it then is
// what validation reports (a pipeline in use by a command buffer).
TEST_F(VkTimeline, DeferredPipelineDiesOnlyAfterTheSubmissionThatBoundIt)
{
    VkShaderModule cs = vk_compile_glsl("#version 450\nlayout(local_size_x = 1) in;\nvoid main() {}\n",
                                        VK_STAGE_COMPUTE, "nothing.comp");
    ASSERT_NE(cs, VK_NULL_HANDLE);
    VkPipelineLayoutCreateInfo lci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    VkPipelineLayout layout;
    ASSERT_EQ(vkCreatePipelineLayout(g_vk.dev, &lci, nullptr, &layout), VK_SUCCESS);
    VkComputePipelineCreateInfo ci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    ci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT, cs,
                "main", nullptr};
    ci.layout = layout;
    VkPipeline pipe;
    ASSERT_EQ(vkCreateComputePipelines(g_vk.dev, VK_NULL_HANDLE, 1, &ci, nullptr, &pipe), VK_SUCCESS);
    vkDestroyShaderModule(g_vk.dev, cs, nullptr);

    vk_collect_dead();
    ASSERT_EQ(vk_deferred_count(), 0u);
    VkEvent ev = hold();
    q_vkCmdBindPipeline(vk_cmd(), VK_PIPELINE_BIND_POINT_COMPUTE, pipe);
    q_vkCmdDispatch(vk_cmd(), 1, 1, 1);
    const uint64_t seq = vk_defer_pipeline(pipe);
    EXPECT_EQ(seq, vk_pending_seq()) << "the submission being recorded";
    vk_collect_dead();  // not even submitted
    EXPECT_EQ(vk_deferred_count(), 1u);
    renderer_submit();  // collects after submitting: still in flight
    EXPECT_EQ(vk_deferred_count(), 1u);
    release(ev);
    vk_wait_seq(seq);
    vk_collect_dead();
    EXPECT_EQ(vk_deferred_count(), 0u);
    renderer_flush();
    vkDestroyPipelineLayout(g_vk.dev, layout, nullptr);
    vkDestroyEvent(g_vk.dev, ev, nullptr);
}

TEST_F(VkTimeline, FenceBeyondTheSubmittedWaitsOnlyForTheSubmitted)
{
    vk_wait_labels(nullptr, 0, 1);
    vk_cmd();
    renderer_submit();
    uint64_t s = submitted();
    renderer_wait_seq(s + 3);
    EXPECT_GE(vk_completed_seq(), s);
    renderer_wait_seq(s);
    vk_wait_label_stat labels[12];
    int n = vk_wait_labels(labels, 12, 1);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(labels[0].label, "SyncWait (fence not submitted yet)");
    EXPECT_STREQ(labels[1].label, "SyncWait");
}

TEST_F(VkTimeline, ThirteenthWaitLabelIsNotCounted)
{
    vk_wait_labels(nullptr, 0, 1);
    static const char names[13][8] = {"l0", "l1", "l2", "l3", "l4", "l5", "l6", "l7", "l8", "l9", "l10", "l11", "l12"};
    uint64_t s = submitted();
    ASSERT_GT(s, 0u);
    for (int i = 0; i < 13; i++) {
        vk_wait_reason = names[i];
        vk_wait_seq(s);
    }
    vk_wait_reason = names[3];
    vk_wait_seq(s);
    vk_wait_label_stat labels[13];
    int n = vk_wait_labels(labels, 13, 1);
    ASSERT_EQ(n, 12);
    for (int i = 0; i < 12; i++) EXPECT_EQ(labels[i].label, names[i]);
    EXPECT_EQ(labels[3].count, 2u);
    EXPECT_EQ(labels[0].count, 1u);
}

TEST_F(VkTimeline, WaitTotalsGrowWithEveryWait)
{
    uint64_t a = vk_totals.wait_a_ns.load(), b = vk_totals.wait_b_ns.load();
    VkEvent ev = hold();
    renderer_submit();
    std::thread t([&] {
        plat_sleep_until_ns(plat_now_ns() + 20000000ull);
        release(ev);
    });
    renderer_sync();
    t.join();
    EXPECT_GE(vk_totals.wait_a_ns.load() - a, 1000000u);
    EXPECT_GE(vk_totals.wait_b_ns.load() - b, 1000000u);
    vkDestroyEvent(g_vk.dev, ev, nullptr);
}

TEST_F(VkTimeline, WaitForANeverSubmittedSequenceStopsTheRun)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            vk_wait_limit_set_ns(200000000ull);
            vk_wait_seq(vk_pending_seq() + 5);
        },
        "FATAL: \\[vk\\] GPU did not finish submission [0-9]+ within 10 s \\(hang or device lost\\)");
}

TEST_F(VkTimeline, DescriptorSetsComeFromTheSlotPoolsWhichResetWithTheSlot)
{
    VkDescriptorSetLayoutBinding bind{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_ALL, nullptr};
    VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    li.bindingCount = 1;
    li.pBindings = &bind;
    VkDescriptorSetLayout layout;
    ASSERT_EQ(vkCreateDescriptorSetLayout(g_vk.dev, &li, nullptr, &layout), VK_SUCCESS);
    vk_cmd();
    const vk_ring_slot_rec *slot = vk_ring_slot();
    std::vector<VkDescriptorSet> sets;
    for (int i = 0; i < 64; i++) sets.push_back(vk_alloc_set(layout));
    for (VkDescriptorSet s : sets) ASSERT_NE(s, VK_NULL_HANDLE);
    EXPECT_EQ(slot->npools, 1);
    EXPECT_EQ(slot->pool_index, 0);
    renderer_submit();
    // Eight submissions later the slot is taken again; its pool is reused.
    for (int i = 1; i < VK_RING_SLOTS; i++) {
        vk_cmd();
        renderer_submit();
    }
    EXPECT_EQ(vk_ring_slot(), slot);
    EXPECT_EQ(slot->pool_index, 0);
    EXPECT_NE(vk_alloc_set(layout), VK_NULL_HANDLE);
    EXPECT_EQ(slot->npools, 1);
    renderer_flush();
    vkDestroyDescriptorSetLayout(g_vk.dev, layout, nullptr);
}

TEST_F(VkTimeline, TransientMemoryRoundTripsThroughTheReadback)
{
    std::vector<uint8_t> data(100000);
    for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 7 + 3);
    vk_transient_alloc a, z, c;
    vk_transient_copy(&a, data.data(), data.size(), 256);
    EXPECT_EQ(a.offset % 256, 0u);
    vk_transient_copy(&z, data.data(), 0, 16);  // size 0 takes 16 bytes, copies nothing
    vk_transient(&c, 16, 16);
    EXPECT_EQ(z.buffer, c.buffer);
    EXPECT_EQ(c.offset, z.offset + 16);
    vk_transient_alloc rb;
    vk_readback(&rb, data.size());
    VkBufferCopy region{a.offset, 0, data.size()};
    q_vkCmdCopyBuffer(vk_cmd(), a.buffer, rb.buffer, 1, &region);
    renderer_submit();
    vk_wait_seq(submitted());
    EXPECT_EQ(std::memcmp(rb.mapped, data.data(), data.size()), 0);
}

TEST_F(VkTimeline, ReadbackGrowsInSixteenMebibyteStepsAfterWaiting)
{
    vk_transient_alloc rb;
    vk_readback(&rb, 1 << 20);
    uint64_t size = vk_readback_size();
    EXPECT_EQ(size % (16u << 20), 0u);
    EXPECT_GE(size, 16u << 20);
    VkEvent ev = hold();
    uint64_t seq = vk_pending_seq();
    renderer_submit();
    EXPECT_FALSE(ended_before_waiting("readback", ev, [&] { vk_readback(&rb, size + 1); }))
        << "the readback grew without waiting for the submitted work";
    EXPECT_GE(vk_completed_seq(), seq);
    EXPECT_EQ(vk_readback_size(), size + (16u << 20));
    renderer_flush();
    vkDestroyEvent(g_vk.dev, ev, nullptr);
}

TEST_F(VkTimeline, GrowingTheReadbackKeepsTheOldBufferForTheSubmissionThatNamesIt)
{
    // A copy into the readback buffer is recorded, then a larger readback is
    // asked for before that submission goes: the old buffer must live until
    // the submission has completed (the validation layer sees any use of a
    // destroyed buffer).
    std::vector<uint8_t> data(4096, 0x5c);
    vk_transient_alloc src, rb;
    vk_transient_copy(&src, data.data(), data.size(), 16);
    vk_readback(&rb, data.size());
    const uint64_t size = vk_readback_size();
    VkBufferCopy region{src.offset, 0, data.size()};
    q_vkCmdCopyBuffer(vk_cmd(), src.buffer, rb.buffer, 1, &region);
    const uint32_t deferred = vk_deferred_count();
    vk_transient_alloc bigger;
    vk_readback(&bigger, size + 1);
    EXPECT_NE(bigger.buffer, rb.buffer);
    EXPECT_EQ(vk_deferred_count(), deferred + 1) << "the old buffer was not deferred";
    renderer_submit();
    vk_wait_seq(submitted());
    EXPECT_EQ(std::memcmp(rb.mapped, data.data(), data.size()), 0) << "the copy reached the old buffer";
    renderer_flush();
}

TEST_F(VkTimeline, ChunkTableThatCannotGrowStopsTheRun)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            vk_transient_table_realloc([](void *, size_t) -> void * { return nullptr; });
            vk_transient_alloc a;
            vk_transient(&a, 200ull << 20, 16);  // larger than any chunk: a new one
        },
        "FATAL: \\[vk\\] cannot grow transient allocation tracking\n");
}

// A request larger than the chunks makes a chunk of its size; chunks made
// after it are at least that large.
TEST_F(VkTimeline, ChunksFollowTheLargestRequestAndTheCurrentChunkIsNotReclaimed)
{
    vk_transient_alloc a;
    vk_transient(&a, 16, 16);  // at least one chunk exists
    uint32_t n = vk_transient_chunk_count();
    const uint64_t big = 100ull << 20;
    vk_transient(&a, big, 16);
    ASSERT_EQ(vk_transient_chunk_count(), n + 1);
    EXPECT_EQ(vk_transient_chunk_size(n), big);
    EXPECT_EQ(a.offset, 0u);
    vk_cmd();
    renderer_flush();  // the big chunk (current, full) has completed
    vk_transient(&a, 90ull << 20, 16);
    ASSERT_EQ(vk_transient_chunk_count(), n + 2) << "the current chunk was reclaimed";
    EXPECT_EQ(vk_transient_chunk_size(n + 1), big) << "the largest request so far";
    EXPECT_EQ(a.buffer, vk_transient_chunk_buffer(n + 1));
    // Now the 100 MiB chunk is not current and has completed: it is reused.
    vk_cmd();
    renderer_flush();
    vk_transient(&a, 95ull << 20, 16);
    EXPECT_EQ(vk_transient_chunk_count(), n + 2);
    EXPECT_EQ(a.buffer, vk_transient_chunk_buffer(n));
    vk_cmd();
    renderer_flush();
}

// No chunk is made past the device's largest allocation, however large the
// requests before were: a chunk past it may be mapped short, and its
// prefault and users would run past the mapping. A request above it stops
// the run with one line (callers with sizes from the game refuse those
// first).
TEST_F(VkTimeline, ChunksStayWithinTheLargestAllocation)
{
    const uint64_t device = vk_transient_max();
    EXPECT_GE(device, 64ull << 20);
    vk_transient_alloc a;
    vk_transient(&a, 160ull << 20, 16);  // the largest request so far
    vk_cmd();
    renderer_flush();
    // A device whose largest allocation is below it: the 160 MiB chunk
    // serves one request, then the next chunk is cut to the limit.
    const uint64_t limit = 150ull << 20, want = 120ull << 20;
    vk_transient_limit_override(limit);
    const uint32_t n = vk_transient_chunk_count();
    vk_transient(&a, want, 16);
    vk_transient(&a, want, 16);
    ASSERT_GT(vk_transient_chunk_count(), n);
    for (uint32_t i = n; i < vk_transient_chunk_count(); i++) {
        EXPECT_LE(vk_transient_chunk_size(i), limit) << i;
        EXPECT_GE(vk_transient_chunk_size(i), want) << i;
    }
    vk_cmd();
    renderer_flush();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            vk_transient_limit_override(limit);
            vk_transient(&a, limit + 1, 16);
        },
        "FATAL: \\[vk\\] transient request of 157286401 bytes is over the device's largest allocation "
        "\\(157286400 bytes\\)\n");
    vk_transient_limit_override(0);
    EXPECT_EQ(vk_transient_max(), device);
}

// ---- vertex-cache flush (guest memory) ----

std::vector<uint64_t> g_report;  // pages the recorder reports as written
int64_t recorder(uint64_t base, uint64_t size, uint64_t *list, int64_t max, uint64_t *gran)
{
    *gran = 4096;
    int64_t n = 0;
    for (uint64_t p : g_report)
        if (p >= base && p < base + size && n < max) list[n++] = p;
    return n;
}

TEST_F(VkTimeline, VertexCacheCopiesOnlyWrittenPagesOrTheWholeRange)
{
    const uint64_t off = 0x100000, pages = 160, len = pages * 4096;
    uint8_t *guest = (uint8_t *)(uintptr_t)(VK_GUEST_HEAP_BASE + off);
    for (uint64_t i = 0; i < len; i++) guest[i] = (uint8_t)(i * 13 + 1);
    vkt::buffer dev = vkt::make_buffer(len);
    std::memset(dev.mapped, 0, len);
    vk_vcache_range ranges[1] = {{off, off + len, 0, dev.buf}};
    uint32_t used[1];
    g_vk_vcache.ranges = ranges;
    g_vk_vcache.used = used;
    auto flush_with = [&](std::vector<uint64_t> report) {
        g_report = std::move(report);
        used[0] = 0;
        g_vk_vcache.used_count = 1;
        vk_cmd();
        renderer_flush();
        vmaInvalidateAllocation(g_vk.vma, dev.mem, 0, VK_WHOLE_SIZE);
        EXPECT_EQ(g_vk_vcache.used_count, 0u);
    };
    vk_written_pages_source(recorder);
    // Never flushed: every page, whatever was reported.
    flush_with({});
    EXPECT_EQ(std::memcmp(dev.mapped, guest, len), 0);
    EXPECT_NE(ranges[0].gen, 0u);

    // Pages 0 and 1 change, only page 1 is reported: only page 1 is copied.
    for (uint64_t i = 0; i < 8192; i++) guest[i] ^= 0xFF;
    uint64_t copied = prof_vc_copied.load();
    flush_with({VK_GUEST_HEAP_BASE + off + 4096});
    EXPECT_EQ(prof_vc_copied.load() - copied, 4096u);
    EXPECT_NE(std::memcmp(dev.mapped, guest, 4096), 0);
    EXPECT_EQ(std::memcmp((uint8_t *)dev.mapped + 4096, guest + 4096, 4096), 0);

    // Nothing written since: nothing copied.
    copied = prof_vc_copied.load();
    flush_with({});
    EXPECT_EQ(prof_vc_copied.load(), copied);

    // 65 separate written runs: the whole range is copied, page 0 included.
    std::vector<uint64_t> runs;
    for (int i = 0; i < 65; i++) runs.push_back(VK_GUEST_HEAP_BASE + off + (2 * i + 1) * 4096ull);
    flush_with(runs);
    EXPECT_EQ(std::memcmp(dev.mapped, guest, len), 0);

    // Without write tracking (the platform answers -1) every page counts as written.
    vk_written_pages_source(nullptr);
    guest[5] ^= 0x55;
    flush_with({});
    EXPECT_EQ(std::memcmp(dev.mapped, guest, len), 0);

    g_vk_vcache = {};
    vkt::free_buffer(dev);
}

TEST_F(VkTimeline, VertexCacheScanMergesNearbyRangesIntoOneQuery)
{
    vkt::buffer dev = vkt::make_buffer(3 * 4096);
    // Two ranges 128 KiB apart and one 1 MiB further: two written-page queries.
    vk_vcache_range ranges[3] = {{0x400000, 0x401000, 0, dev.buf},
                                 {0x421000, 0x422000, 0, dev.buf},
                                 {0x530000, 0x531000, 0, dev.buf}};
    uint32_t used[3] = {2, 0, 1};
    g_vk_vcache = {ranges, used, 3};
    vk_written_pages_source(recorder);
    g_report.clear();
    uint64_t q = prof_vc_queries.load();
    vk_cmd();
    renderer_flush();
    EXPECT_EQ(prof_vc_queries.load() - q, 2u);
    vk_written_pages_source(nullptr);
    g_vk_vcache = {};
    vkt::free_buffer(dev);
}

}  // namespace
