// NVN queue and sync on lavapipe, with the render worker on and off (each
// in a child of its own, since the decision is taken once per process):
// submitted lists run and are submitted, every waited sync's sequence has
// completed on the timeline (read through Vulkan), fences in called lists
// are marked, bad submit counts run nothing, and unfenced syncs return at
// once.
#include <gtest/gtest.h>

#include <string>

#include "runtime/nvn/nvn.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/frame/vk_render_worker.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "tests/runtime/nvn/nvn_test_kit.h"
#include "tests/runtime/nvn/vulkan/vk_test_support.h"

namespace {

using nvt::callv;
using nvt::peek;

const nvn_sync *sync_of(uint64_t obj) { return reinterpret_cast<const nvn_sync *>(peek<uint64_t>(obj)); }

struct Game {
    guest_cpu cpu{};
    uint64_t device = nvt::galloc(64), queue = nvt::galloc(64), storage = nvt::galloc(0x10000),
             pool = nvt::make_pool(cpu, storage, 0x10000), cb = nvt::make_command_buffer(cpu, pool, 0, 0x10000);

    Game()
    {
        const uint64_t qb = nvt::galloc(48);
        callv(cpu, "nvnQueueBuilderSetDefaults", {qb});
        callv(cpu, "nvnQueueBuilderSetDevice", {qb, device});
        EXPECT_EQ(callv(cpu, "nvnQueueInitialize", {queue, qb}), 1u);
    }
    uint64_t sync()
    {
        const uint64_t s = nvt::galloc(16);
        EXPECT_EQ(callv(cpu, "nvnSyncInitialize", {s, device}), 1u);
        return s;
    }
    // A list: a barrier and a draw (which opens a render pass: real GPU
    // work), a call of `callee` when given, a fence of `fence` when given.
    uint64_t list(uint64_t callee, uint64_t fence)
    {
        callv(cpu, "nvnCommandBufferBeginRecording", {cb});
        callv(cpu, "nvnCommandBufferBarrier", {cb, 1});
        callv(cpu, "nvnCommandBufferDrawArrays", {cb, 4, 0, 3});
        // Without a program the draw is skipped; a samples-passed counter
        // run is GPU work of its own (its queries), so the list submits.
        callv(cpu, "nvnCommandBufferResetCounter", {cb, 1});
        if (callee) {
            const uint64_t arr = nvt::galloc(8);
            nvt::poke<uint64_t>(arr, callee);
            callv(cpu, "nvnCommandBufferCallCommands", {cb, 1, arr});
        }
        if (fence) callv(cpu, "nvnCommandBufferFenceSync", {cb, fence, 0, 0});
        return callv(cpu, "nvnCommandBufferEndRecording", {cb});
    }
    void submit(uint64_t count, std::initializer_list<uint64_t> lists)
    {
        const uint64_t arr = nvt::galloc(8 * (lists.size() + 1));
        int i = 0;
        for (uint64_t l : lists) nvt::poke<uint64_t>(arr + 8 * i++, l);
        callv(cpu, "nvnQueueSubmitCommands", {queue, count, arr});
    }
    uint64_t wait(uint64_t sync)
    {
        cpu.x[30] = 0x7000001000;
        return callv(cpu, "nvnSyncWait", {sync, ~0ull});
    }
};

TEST(NvnQueueGpuChild, SubmitFenceWait)
{
    if (!vkt::is_child()) GTEST_SKIP() << "run by NvnQueueGpu";
    vkt::device_up();
    ui_window_ready_set();
    Game g;
    callv(g.cpu, "nvnDeviceInitialize", {g.device, 0});
    EXPECT_EQ(callv(g.cpu, "nvnDeviceInitialize", {g.device, 0}), 1u);
    const bool async = backend_async() != 0;

    // A fence two calls deep, one in the submitted list, one on the queue.
    const uint64_t deep = g.sync(), direct = g.sync(), queued = g.sync();
    const uint64_t leaf = g.list(0, deep);
    const uint64_t mid = g.list(leaf, 0);
    const uint64_t top = g.list(mid, direct);
    const uint64_t before = vk_pending_seq();
    g.submit(2, {top, g.list(0, 0)});
    callv(g.cpu, "nvnQueueFenceSync", {g.queue, queued, 0, 0});
    if (async) {
        EXPECT_GT(sync_of(deep)->ticket, 0u) << "marked by the pre-walk at depth 2";
    }
    for (uint64_t s : {queued, direct, deep}) {
        EXPECT_EQ(g.wait(s), 0u);
        const nvn_sync *h = sync_of(s);
        EXPECT_EQ(h->state, 1u);
        EXPECT_GT(h->seq, before - 1) << "the fence names a submission of this test";
        EXPECT_GE(vk_completed_seq(), h->seq) << "a waited sync's submission has completed";
    }
    EXPECT_GT(vk_pending_seq(), before + 1) << "each executed list was submitted";

    // Counts that are not positive as signed 32-bit values run nothing.
    callv(g.cpu, "nvnQueueFinish", {g.queue});
    const uint64_t idle = vk_pending_seq();
    const uint64_t never = g.sync();
    const uint64_t fenced_list = g.list(0, never);
    for (uint64_t count : {0ull, 0xFFFFFFFFull, 0x80000003ull}) g.submit(count, {fenced_list, fenced_list, fenced_list});
    callv(g.cpu, "nvnQueueFinish", {g.queue});
    EXPECT_EQ(vk_pending_seq(), idle);
    EXPECT_EQ(sync_of(never)->state, 0u);
    EXPECT_EQ(sync_of(never)->seq, 0u);

    // Unfenced and uninitialised syncs return at once.
    EXPECT_EQ(g.wait(never), 0u);
    const uint64_t bare = nvt::galloc(16);
    EXPECT_EQ(g.wait(bare), 0u);
    EXPECT_NE(peek<uint64_t>(bare), 0u) << "the host object is made on first use";
    backend_drain();
    backend_wait_ticket(0);

    // A pool write over 128 bytes is made at once, worker or not.
    const uint64_t dst = nvt::galloc(256);
    std::vector<uint8_t> src(200, 0x5d);
    backend_pool_write(dst, src.data(), 200, 0);
    EXPECT_EQ(peek<uint8_t>(dst + 199), 0x5d);
    vkt::expect_validation_clean();
}

TEST(NvnQueueGpu, WorkerOnAndOff)
{
    if (vkt::is_child()) GTEST_SKIP();
    for (const char *mode : {"0", "1"}) {
        // A forced frame lag holds only with the worker on.
        const auto r = vkt::run_self("NvnQueueGpuChild.*",
                                     {{"TAVO_ASYNC_RENDER", mode}, {"TOLVENAR_LOG_SYNC", "1"}, {"TAVO_FRAME_LAG", "1"}});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
        EXPECT_EQ(tavo_test::lines_with(r.err, "[nvn] device initialized").size(), 2u);
        EXPECT_EQ(tavo_test::lines_with(r.err, "[vk] async render worker").size(), 1u);
        EXPECT_NE(r.err.find(*mode == '1' ? "[vk] async render worker on\n" : "[vk] async render worker off (session_fix)\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(tavo_test::lines_with(r.err, "[nvn] QueueFenceSync #1 ").size(), 1u) << r.err;
        EXPECT_EQ(tavo_test::lines_with(r.err, "[nvn] SyncWait #1 ").size(), 1u) << r.err;
        EXPECT_EQ(tavo_test::lines_with(r.err, "[nvn] frame lag "),
                  std::vector<std::string>{*mode == '1' ? "[nvn] frame lag on (one frame in flight)" : "[nvn] frame lag off"})
            << r.err;
        EXPECT_TRUE(tavo_test::lines_with(r.err, "[nvn] command list walk stopped").empty()) << r.err;
    }
}

}  // namespace
