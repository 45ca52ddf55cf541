// The render worker's job queue, driven step by step in place of the worker
// thread: ordering of pool writes against jobs, the presents limit and a
// full ring, tickets, the pre-walk's call depth, and a producer/consumer
// stress for ThreadSanitizer. The start-up and frame-lag decisions are pure
// functions, checked as tables.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "runtime/core/kernel/kernel.h"
#include "runtime/nvn/nvn.h"
#include "runtime/nvn/nvn_queue.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/frame/vk_render_worker.h"
#include "runtime/nvn/vulkan/frame/vk_render_worker_internal.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "tests/runtime/nvn/nvn_test_kit.h"
#include "tests/runtime/nvn/vulkan/vk_exec_lists.h"

namespace {

using nvt::callv;
using nvt::peek;

TEST(RenderWorker, StartDecision)
{
    struct Case {
        const char *env;
        int32_t session_fix;
        int deterministic, want;
    } cases[] = {
        {nullptr, -1, 0, 1}, {nullptr, 0, 0, 1}, {nullptr, 1, 0, 0}, {"0", -1, 0, 0},  {"1", 1, 0, 1},
        {"7", 0, 0, 1},      {"yes", -1, 0, 0},  {"", -1, 0, 0},     {"1", -1, 1, 0}, {nullptr, -1, 1, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vk_render_worker_wanted(c.env, c.session_fix, c.deterministic), c.want)
            << (c.env ? c.env : "(unset)") << " session_fix " << c.session_fix << " det " << c.deterministic;
}

TEST(RenderWorker, FrameLagDecision)
{
    struct Case {
        const char *env;
        int32_t vcache;
        uint32_t fps;
        bool period_scale, async;
        int want;
    } cases[] = {
        {nullptr, -1, 0, false, true, -1}, {nullptr, 1, 0, false, true, 1},   {nullptr, 1, 0, false, false, 0},
        {nullptr, 0, 0, false, true, 0},   {nullptr, 1, 30, false, true, 0},  {nullptr, 1, 30, true, true, 1},
        {nullptr, 1, 60, false, true, 0},  {nullptr, 1, 61, false, true, 1},  {"1", -1, 0, false, false, 0},
        {"1", -1, 30, false, true, 1},     {"0", 1, 0, false, true, 0},       {"on", 1, 0, false, true, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(nvn_frame_lag_decide(c.env, c.vcache, c.fps, c.period_scale, c.async), c.want)
            << (c.env ? c.env : "(unset)") << " vcache " << c.vcache << " fps " << c.fps;
}

// A list recorded through the entry points into guest memory.
struct Lists {
    guest_cpu cpu{};
    uint64_t storage = nvt::galloc(0x10000), pool = nvt::make_pool(cpu, storage, 0x10000),
             cb = nvt::make_command_buffer(cpu, pool, 0, 0x10000);

    // A list that calls `callee` (when not 0) and then fences `sync`.
    uint64_t list(uint64_t callee, uint64_t sync)
    {
        callv(cpu, "nvnCommandBufferBeginRecording", {cb});
        if (callee) {
            const uint64_t arr = nvt::galloc(8);
            nvt::poke<uint64_t>(arr, callee);
            callv(cpu, "nvnCommandBufferCallCommands", {cb, 1, arr});
        }
        if (sync) callv(cpu, "nvnCommandBufferFenceSync", {cb, sync, 0, 0});
        return callv(cpu, "nvnCommandBufferEndRecording", {cb});
    }
};

uint64_t sync_ticket(uint64_t sync)
{
    const auto *s = reinterpret_cast<const nvn_sync *>(peek<uint64_t>(sync));
    return s ? s->ticket : 0;
}

TEST(RenderWorker, PrewalkMarksFencesUpToCallDepthEight)
{
    Lists l;
    uint64_t syncs[10], lists[10], callee = 0;
    for (int d = 9; d >= 0; d--) {
        syncs[d] = nvt::galloc(8);
        lists[d] = l.list(callee, syncs[d]);
        callee = lists[d];
    }
    rq_prewalk(lists[0], 42);
    for (int d = 0; d <= 8; d++) EXPECT_EQ(sync_ticket(syncs[d]), 42u) << "depth " << d;
    EXPECT_EQ(sync_ticket(syncs[9]), 0u) << "a list called from depth 8 is not visited";
    const uint64_t zero_fence = l.list(0, 0);
    rq_prewalk(zero_fence, 43);  // no fence: nothing marked, nothing read wrongly
}

// The pre-walk runs under the queue mutex: a list of links that lead only
// to links ends it, and a list that calls itself twice on every level and
// loops back is looked at within one submission's count of records.
TEST(RenderWorker, PrewalkEndsOnLinkLoopsAndKeepsOneCount)
{
    vxt::list_writer links;
    links.patch_x(links.rec(NVN_CMD_LINK, {0}), 0, links.first());
    EXPECT_EQ(rq_prewalk(links.first(), 44), 0u);

    vxt::list_writer fan;
    fan.rec(NVN_CMD_CALL, {2}, std::vector<uint8_t>(16));
    fan.patch_x(fan.rec(NVN_CMD_LINK, {0}), 0, fan.first());
    fan.patch_payload_word(0, 0, fan.first());
    fan.patch_payload_word(0, 1, fan.first());
    EXPECT_EQ(rq_prewalk(fan.first(), 45), (uint64_t)VK_EXEC_RECORDS_MAX);
}

TEST(RenderWorker, PoolWriteLandsBetweenTheJobsAroundIt)
{
    Lists l;
    const uint64_t list = l.list(0, 0);
    rq_queue q;
    const uint64_t dst = nvt::galloc(64);
    const uint64_t value = 0x1122334455667788;
    EXPECT_EQ(rq_push(&q, rq_execute, list, nullptr), 1u);  // job k - 1
    ASSERT_TRUE(rq_pool_write_add(&q, dst, &value, 8, 0));
    EXPECT_EQ(rq_push(&q, rq_execute, list, nullptr), 2u);  // job k
    rq_job j = rq_take(&q);
    EXPECT_EQ(peek<uint64_t>(dst), 0u) << "not yet visible to the job queued before the write";
    rq_finish(&q, j);
    j = rq_take(&q);
    EXPECT_EQ(peek<uint64_t>(dst), value) << "visible to the job queued after it";
    rq_finish(&q, j);
    EXPECT_EQ(q.nwrites, 0u);
    std::free(q.writes);
}

TEST(RenderWorker, TextureEntryWriteKeepsTheOldTarget)
{
    const uint64_t dst = nvt::galloc(64, 0);
    uint8_t entry[48];
    std::memset(entry, 0x61, sizeof entry);
    rq_pool_write w{};
    w.dst = dst;
    w.size = 48;
    w.mode = 1;
    std::memcpy(w.payload, entry, 48);
    rq_pool_write_apply(w);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void *>(dst), entry, 44), 0);
    EXPECT_EQ(peek<uint32_t>(dst + 44), 255u) << "the entry named no texture before";
}

TEST(RenderWorker, WorkerOffWritesAtOnce)
{
    // This binary runs with TAVO_ASYNC_RENDER=0.
    EXPECT_EQ(backend_async(), 0);
    const uint64_t dst = nvt::galloc(256);
    std::vector<uint8_t> src(200, 0x3e);
    backend_pool_write(dst, src.data(), 72, 0);
    EXPECT_EQ(peek<uint8_t>(dst + 71), 0x3e);
    EXPECT_EQ(peek<uint8_t>(dst + 72), 0);
    backend_pool_write(dst, src.data(), 200, 0);
    EXPECT_EQ(peek<uint8_t>(dst + 199), 0x3e);
    backend_drain();
    backend_wait_ticket(0);
}

TEST(RenderWorker, StallLineAndLabels)
{
    // Off the worker thread a label changes nothing.
    vk_rq_at("presenting");
    char buf[512] = {};
    FILE *f = fmemopen(buf, sizeof buf - 1, "w");
    ASSERT_NE(f, nullptr);
    backend_stall_report(f);
    std::fclose(f);
    EXPECT_STREQ(buf,
                 "[stall] render worker: ? (for 0.0 s); jobs run 0, queued 0, presents queued 0; submissions 0; build "
                 "jobs queued 0 busy 0, translations queued 0\n");
}

// Spins until the predicate over the queue holds (no timing involved).
template <class F> void until(rq_queue &q, F f)
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(q.mu);
            if (f()) return;
        }
        std::this_thread::yield();
    }
}

TEST(RenderWorker, AThirdPresentWaitsForOneToFinish)
{
    rq_queue q;
    rq_push(&q, rq_present, 0x1000, nullptr);
    rq_push(&q, rq_present, 0x2000, nullptr);
    std::atomic<bool> pushed{false};
    std::thread third([&] {
        rq_push(&q, rq_present, 0x3000, nullptr);
        pushed = true;
    });
    until(q, [&] { return q.space_waiters == 1; });
    EXPECT_FALSE(pushed.load());
    const rq_job j = rq_take(&q);
    EXPECT_EQ(j.object, 0x1000u);
    EXPECT_FALSE(pushed.load()) << "taking a present does not free its place; finishing does";
    rq_finish(&q, j);
    third.join();
    EXPECT_TRUE(pushed.load());
    EXPECT_EQ(q.presents, 2);
    rq_wait_ticket(&q, 0);
    rq_wait_ticket(&q, 1);
}

TEST(RenderWorker, AFullRingWaitsForRoom)
{
    rq_queue q;
    for (uint32_t i = 0; i < k_rq_ring; i++) rq_push(&q, rq_fence, 0, nullptr);
    std::atomic<uint64_t> ticket{0};
    std::thread extra([&] { ticket = rq_push(&q, rq_fence, 0, nullptr); });
    until(q, [&] { return q.space_waiters == 1; });
    EXPECT_EQ(ticket.load(), 0u);
    rq_finish(&q, rq_take(&q));
    extra.join();
    EXPECT_EQ(ticket.load(), k_rq_ring + 1);
}

TEST(RenderWorker, WaitingForWorkCountsAsBlockedTime)
{
    rq_queue q;
    std::atomic<uint64_t> blocked{0};
    std::thread worker([&] {
        const uint64_t before = g_blocked_ns;
        rq_finish(&q, rq_take(&q));
        blocked = g_blocked_ns - before;
    });
    until(q, [&] { return q.work_waiters == 1; });
    const uint64_t t = rq_push(&q, rq_fence, 0, nullptr);
    rq_wait_ticket(&q, t);
    worker.join();
    EXPECT_GT(blocked.load(), 0u);
    rq_drain(&q);
}

// Producers enqueue jobs and pool writes and wait for their tickets while a
// consumer runs the queue; every write must land before the first job
// queued after it.
TEST(RenderWorker, ProducerConsumerStress)
{
    constexpr int k_producers = 3, k_jobs = 3000;
    rq_queue q;
    std::vector<uint64_t> words(k_producers * 2, 0);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> order_faults{0};
    std::thread consumer([&] {
        for (;;) {
            const rq_job j = rq_take(&q);
            // A job's object is the value its producer wrote just before it.
            if (j.kind == rq_fence && j.object) {
                const int p = (int)(j.object >> 32);
                if (words[2 * p] < j.object) order_faults++;
            }
            rq_finish(&q, j);
            if (j.kind == rq_destroy) return;
        }
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < k_producers; p++)
        producers.emplace_back([&, p] {
            for (uint64_t i = 1; i <= k_jobs; i++) {
                const uint64_t v = ((uint64_t)p << 32) | i;
                while (!rq_pool_write_add(&q, reinterpret_cast<uint64_t>(&words[2 * p]), &v, 8, 0)) {
                }
                const uint64_t t = rq_push(&q, rq_fence, v, nullptr);
                if (i % 97 == 0) rq_wait_ticket(&q, t);
                if (i % 501 == 0) rq_drain(&q);
            }
        });
    for (auto &t : producers) t.join();
    rq_push(&q, rq_destroy, 0, nullptr);
    consumer.join();
    (void)stop;
    EXPECT_EQ(order_faults.load(), 0u);
    for (int p = 0; p < k_producers; p++) EXPECT_EQ(words[2 * p], ((uint64_t)p << 32) | k_jobs);
    EXPECT_EQ(q.done, (uint64_t)k_producers * k_jobs + 1);
    std::free(q.writes);
}

}  // namespace
