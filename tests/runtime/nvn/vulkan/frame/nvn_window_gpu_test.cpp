// Windows and present on lavapipe, with the render worker off and on (each
// in a child of its own, since the decision is taken once per process):
// presents submit and fence their slot, an acquire of a presented slot
// returns only once that present's submission has completed, a first
// acquire does not wait, an out-of-range present does nothing, and a
// finalised texture is named by no pool entry afterwards.
#include <gtest/gtest.h>

#include <string>

#include "runtime/nvn/nvn.h"
#include "runtime/nvn/nvn_pools.h"
#include "runtime/nvn/nvn_window.h"
#include "runtime/nvn/vulkan/frame/vk_render_worker.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "tests/runtime/nvn/nvn_test_kit.h"
#include "tests/runtime/nvn/vulkan/vk_test_support.h"

namespace {

using nvt::callv;
using nvt::peek;

struct Game {
    guest_cpu cpu{};
    uint64_t device = nvt::galloc(64), queue = nvt::galloc(64), storage = nvt::galloc(0x40000),
             pool = nvt::make_pool(cpu, storage, 0x40000), cb = nvt::make_command_buffer(cpu, pool, 0x20000, 0x10000);
    Game()
    {
        const uint64_t b = nvt::galloc(96);
        callv(cpu, "nvnQueueBuilderSetDefaults", {b});
        callv(cpu, "nvnQueueInitialize", {queue, b});
    }
    // Submits a list of one barrier: GPU work the next present's fence covers.
    void submit_work()
    {
        callv(cpu, "nvnCommandBufferBeginRecording", {cb});
        callv(cpu, "nvnCommandBufferBarrier", {cb, 1});
        const uint64_t list = callv(cpu, "nvnCommandBufferEndRecording", {cb});
        const uint64_t arr = nvt::galloc(8);
        nvt::poke<uint64_t>(arr, list);
        callv(cpu, "nvnQueueSubmitCommands", {queue, 1, arr});
    }
    uint64_t texture(uint64_t offset)
    {
        const uint64_t b = nvt::galloc(96), t = nvt::galloc(16);
        callv(cpu, "nvnTextureBuilderSetDefaults", {b});
        callv(cpu, "nvnTextureBuilderSetSize2D", {b, 32, 32});
        callv(cpu, "nvnTextureBuilderSetStorage", {b, pool, offset});
        EXPECT_EQ(callv(cpu, "nvnTextureInitialize", {t, b}), 1u);
        return t;
    }
    int32_t acquire(uint64_t w)
    {
        const uint64_t idx = nvt::galloc(8, 0xEE);
        callv(cpu, "nvnQueueAcquireTexture", {queue, w, idx});
        return peek<int32_t>(idx);
    }
};

const nvn_window *host_window(uint64_t w) { return reinterpret_cast<const nvn_window *>(peek<uint64_t>(w)); }

TEST(NvnWindowGpuChild, AcquirePresentFinalize)
{
    if (!vkt::is_child()) GTEST_SKIP() << "run by NvnWindowGpu";
    vkt::device_up();
    ui_window_ready_set();
    Game g;
    callv(g.cpu, "nvnDeviceInitialize", {g.device, 0});
    const bool async = backend_async() != 0;

    const uint64_t arr = nvt::galloc(24), wb = nvt::galloc(40), w = nvt::galloc(16);
    for (int i = 0; i < 3; i++) nvt::poke<uint64_t>(arr + 8 * i, g.texture(0x1000 * (i + 1)));
    callv(g.cpu, "nvnWindowBuilderSetDefaults", {wb});
    callv(g.cpu, "nvnWindowBuilderSetTextures", {wb, 3, arr});
    ASSERT_EQ(callv(g.cpu, "nvnWindowInitialize", {w, wb}), 1u);
    const nvn_window *hw = host_window(w);

    // A first acquire of a never-presented slot has nothing to wait for.
    const uint64_t idle = vk_pending_seq();
    EXPECT_EQ(g.acquire(w), 0);
    EXPECT_EQ(vk_pending_seq(), idle);

    // Present slot 0 after some GPU work: it is fenced (a ticket with the
    // worker, a sequence without) by a sequence past that work.
    g.submit_work();
    callv(g.cpu, "nvnQueuePresentTexture", {g.queue, w, 0});
    if (async) {
        EXPECT_GT(hw->fences[0].ticket, 0u);
        backend_wait_ticket(hw->fences[0].ticket);
    }
    // (0 when nothing was submitted: the renderer decides what a barrier
    // alone submits.)
    const uint64_t seq0 = hw->fences[0].seq;
    EXPECT_LE(seq0, vk_pending_seq());

    // Out-of-range presents do nothing.
    backend_drain();
    const uint64_t before = vk_pending_seq();
    for (uint64_t bad : {3ull, ~0ull, 8ull}) callv(g.cpu, "nvnQueuePresentTexture", {g.queue, w, bad});
    backend_drain();
    EXPECT_EQ(vk_pending_seq(), before);

    // Slots 1 and 2, then slot 0 again: that acquire waits for present 0.
    EXPECT_EQ(g.acquire(w), 1);
    callv(g.cpu, "nvnQueuePresentTexture", {g.queue, w, 1});
    EXPECT_EQ(g.acquire(w), 2);
    EXPECT_EQ(g.acquire(w), 0);
    EXPECT_GE(vk_completed_seq(), seq0) << "slot 0's present had completed";
    EXPECT_EQ(hw->fences[0].seq, 0u);
    EXPECT_EQ(hw->fences[0].ticket, 0u);
    EXPECT_EQ(g.acquire(w), 1);
    EXPECT_EQ(hw->fences[1].seq, 0u) << "consumed by its acquire";
    callv(g.cpu, "nvnQueueFinish", {g.queue});

    // A finalised texture is named by no pool entry once its release ran.
    const uint64_t tp = nvt::galloc(32);
    callv(g.cpu, "nvnTexturePoolInitialize", {tp, g.pool, 0x10000, 4});
    const uint64_t t = g.texture(0x8000), keep = g.texture(0x9000);
    const uint64_t ht = peek<uint64_t>(t);
    for (uint64_t i : {0ull, 2ull}) callv(g.cpu, "nvnTexturePoolRegisterTexture", {tp, i, t, 0});
    callv(g.cpu, "nvnTexturePoolRegisterTexture", {tp, 1, keep, 0});
    callv(g.cpu, "nvnTextureFinalize", {t});
    EXPECT_EQ(peek<uint64_t>(t), 0u);
    backend_drain();
    const auto *entries = static_cast<const nvn_texture_pool_entry *>(
        reinterpret_cast<const nvn_pool *>(peek<uint64_t>(tp))->entries);
    for (int i = 0; i < 4; i++) EXPECT_NE(entries[i].texture, ht) << "entry " << i;
    EXPECT_EQ(entries[1].texture, peek<uint64_t>(keep));
    vkt::expect_validation_clean();
}

TEST(NvnWindowGpu, WorkerOffAndOn)
{
    if (vkt::is_child()) GTEST_SKIP();
    for (const char *mode : {"0", "1"}) {
        const auto r = vkt::run_self("NvnWindowGpuChild.*", {{"TAVO_ASYNC_RENDER", mode}, {"TAVO_LOG_PACE", "1"}});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
        EXPECT_NE(r.err.find(*mode == '1' ? "[vk] async render worker on\n" : "[vk] async render worker off"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(tavo_test::lines_with(r.err, "[nvn] window with 3 textures").size(), 1u) << r.err;
        // Five presents counted (three out of range among them): lines at
        // the first only.
        const auto pace = tavo_test::lines_with(r.err, "[pace] present ");
        ASSERT_EQ(pace.size(), 1u) << r.err;
        EXPECT_EQ(pace[0].rfind("[pace] present 1: ", 0), 0u) << pace[0];
        EXPECT_NE(pace[0].find(" vsyncs since the last, interval 1"), std::string::npos) << pace[0];
    }
}

}  // namespace
