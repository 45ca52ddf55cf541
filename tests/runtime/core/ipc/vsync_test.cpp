// The vsync period and the timing of its ticks.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/core/ipc/vi_vsync.h"

namespace {

TEST(VsyncPeriod, FromTheVariable)
{
    struct {
        const char *hz;
        uint64_t ns;
    } cases[] = {{nullptr, 16666667},    {"", 16666667},       {"abc", 16666667}, {"0", 16666667},
                 {"-60", 16666667},      {"29", 16666667},     {"30", 33333333},  {"60", 16666666},
                 {"144", 6944444},       {"1000000000", 1},    {"99999999999", 1}};
    for (auto &c : cases) EXPECT_EQ(vi_vsync_period_from(c.hz), c.ns) << (c.hz ? c.hz : "(unset)");
}

TEST(VsyncPeriod, ReadAtEachUse)
{
    setenv("TAVO_VSYNC_HZ", "30", 1);
    EXPECT_EQ(vi_vsync_period_ns(), 33333333u);
    setenv("TAVO_VSYNC_HZ", "144", 1);
    EXPECT_EQ(vi_vsync_period_ns(), 6944444u);
    unsetenv("TAVO_VSYNC_HZ");
    EXPECT_EQ(vi_vsync_period_ns(), 16666667u);
}

TEST(VsyncStep, OnTimeTicksKeepTheGrid)
{
    const uint64_t p = 16666667;
    uint64_t late = 1;
    // Waking a little after the target still counts the tick at the target.
    EXPECT_EQ(vi_vsync_step(1000, p, 1000 + p + 300000, &late), 1000 + p);
    EXPECT_EQ(late, 0u);
    // Up to four periods after the last tick is not late.
    EXPECT_EQ(vi_vsync_step(0, p, 4 * p, &late), p);
    EXPECT_EQ(late, 0u);
}

TEST(VsyncStep, AStallGivesOneLateTickThenOnePeriod)
{
    // A loop of the thread on a simulated clock: every sleep wakes on time
    // except one that a 100 ms stall holds up.
    const uint64_t p = vi_vsync_period_from(nullptr);
    uint64_t t = 5000000000ull;
    std::vector<uint64_t> ticks;
    int late_ticks = 0;
    uint64_t late_past_target = 0;
    for (int i = 0; i < 10; i++) {
        uint64_t now = t + p;
        if (i == 4) now = t + 100000000ull;
        uint64_t late = 0;
        t = vi_vsync_step(t, p, now, &late);
        if (late) {
            late_ticks++;
            late_past_target = late;
        }
        ticks.push_back(t);
    }
    EXPECT_EQ(late_ticks, 1);
    EXPECT_EQ(late_past_target, 100000000ull - p);  // printed as 83 ms
    ASSERT_EQ(ticks.size(), 10u);
    EXPECT_EQ(ticks[4] - ticks[3], 100000000ull);
    EXPECT_EQ(ticks[5] - ticks[4], p);
    for (size_t i = 5; i < ticks.size(); i++) EXPECT_EQ(ticks[i] - ticks[i - 1], p);
}

}  // namespace

// ---- the event and its tick (with the kernel) ----

#include <atomic>
#include <cstdlib>

#include "runtime/core/diag/diag_internal.h"
#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/dispatch/hle.h"
#include "runtime/core/kernel/kernel.h"
#include "runtime/core/kernel/kernel_internal.h"
#include "tests/runtime/core/kernel/kernel_test_util.h"

namespace {

uint64_t vsync_count() { return __atomic_load_n(&g_vsync_count, __ATOMIC_RELAXED); }

std::atomic<int> g_waits_done{0};
uint32_t g_wait_handle;

// A guest thread that waits on the vsync event ten times, clearing it after
// each wake as the SDK's automatic clear does.
void vsync_waiter(guest_cpu *cpu)
{
    const uint64_t handles = hle_alloc(4);
    *reinterpret_cast<uint32_t *>(handles) = g_wait_handle;
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(ktest::svc(cpu, 0x18, {0, handles, 1, 5000000000ull}), 0u) << "wait " << i;
        ASSERT_EQ(ktest::svc(cpu, 0x17, {g_wait_handle}), 0u);
        g_waits_done.fetch_add(1);
    }
}

class VsyncEvent : public ktest::KernelTest {};

TEST_F(VsyncEvent, TicksWakeAGuestThreadWaitingOnIt)
{
    setenv("TAVO_VSYNC_HZ", "200", 1);  // 5 ms
    vi_vsync_forget_handles();
    const uint32_t h = vi_vsync_open();
    ASSERT_NE(h, 0u);
    EXPECT_EQ(vi_vsync_handle(), h);
    EXPECT_EQ(vi_vsync_open(), h);
    kernel_object *ev = handle_get(h);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->type, (uint32_t)KOBJ_EVENT);

    const uint64_t c0 = vsync_count(), t0 = plat_now_ns();
    g_wait_handle = h;
    const uint32_t thread = ktest::spawn(ktest::entry("vsync_waiter", vsync_waiter), 0);
    ktest::join(thread);
    const uint64_t c1 = vsync_count(), t1 = plat_now_ns();
    EXPECT_EQ(g_waits_done.load(), 10);
    // Every wake needs a tick. Ticks keep to their grid: a tick up to four
    // periods late is caught up at once (so a loaded host may see a burst of
    // up to four), a later one moves the grid; never more than that.
    EXPECT_GE(c1 - c0, 10u);
    EXPECT_LE(c1 - c0, (t1 - t0) / vi_vsync_period_ns() + 2 + 4);
    unsetenv("TAVO_VSYNC_HZ");
}

TEST_F(VsyncEvent, AfterAResetTheSameEventGetsNewHandles)
{
    // The kernel's handles went with the last test's reset; so do ours.
    vi_vsync_forget_handles();
    const uint32_t h = vi_vsync_open();
    kernel_object *ev = handle_get(h);
    vi_vsync_forget_handles();
    EXPECT_EQ(vi_vsync_handle(), 0u);
    const uint32_t h2 = vi_vsync_open();
    ASSERT_NE(h2, 0u);
    EXPECT_EQ(handle_get(h2), ev);
    // The tick goes on.
    const uint64_t c = vsync_count();
    EXPECT_TRUE(ktest::eventually([c] { return vsync_count() > c + 2; }));
}

TEST(VsyncTimer, FiresTicksAndArmsTheNext)
{
    uint32_t w = 0, r = 0;
    kernel_event *ev = kernel_create_event_pair(&w, &r);
    const uint64_t c = vsync_count();
    pthread_mutex_lock(&g_klock);
    const int timers = g_ktimer_count;
    vi_vsync_timer_fire(ev);
    EXPECT_EQ(g_ktimer_count, timers + 1);
    const kernel_timer &t = g_ktimers[g_ktimer_count - 1];
    EXPECT_EQ(t.fn, &vi_vsync_timer_fire);
    EXPECT_EQ(t.object, ev);
    EXPECT_EQ(t.deadline, kernel_vnow(0) + vi_vsync_period_ns());
    EXPECT_EQ(ev->hdr.signalled, 1);
    kernel_timer_cancel(ev);
    pthread_mutex_unlock(&g_klock);
    EXPECT_GE(vsync_count(), c + 1);
}

TEST(VsyncTimer, DeterministicModeArmsATimerInsteadOfAThread)
{
    EXPECT_EXIT(
        {
            setenv("TAVO_DETERMINISTIC", "1", 1);
            diag_runmode_reset();
            kernel_init();
            const uint32_t h = vi_vsync_open();
            pthread_mutex_lock(&g_klock);
            bool armed = g_ktimer_count == 1 && g_ktimers[0].fn == &vi_vsync_timer_fire &&
                         g_ktimers[0].object == handle_get(h) &&
                         g_ktimers[0].deadline == kernel_vnow(0) + vi_vsync_period_ns();
            pthread_mutex_unlock(&g_klock);
            // No host thread ticks: the count stays until the timer fires.
            plat_sleep_until_ns(plat_now_ns() + 50000000);
            std::exit(armed && vsync_count() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

// ---- the display's placeholder objects ----

namespace {

uint64_t call_vi(const char *row, uint64_t x0, uint64_t x1 = 0)
{
    hle_fn fn = hle_lookup_impl(row);
    EXPECT_NE(fn, nullptr) << row;
    guest_cpu cpu{};
    cpu.x[0] = x0;
    cpu.x[1] = x1;
    cpu.x[2] = 0x55;
    if (fn) fn(&cpu);
    return cpu.x[0];
}

TEST(Display, LayersGetTheirOwnBlocksAndShareTheNativeWindow)
{
    const uint64_t out = hle_alloc(64);
    auto slot = [out](int i) { return *reinterpret_cast<uint64_t *>(out + 8 * i); };
    EXPECT_EQ(call_vi("_ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE", out), 0u);
    const uint64_t display = slot(0);
    EXPECT_EQ(call_vi("_ZN2nn2vi11CreateLayerEPPNS0_5LayerEPNS0_7DisplayE", out + 8, display), 0u);
    EXPECT_EQ(call_vi("_ZN2nn2vi11CreateLayerEPPNS0_5LayerEPNS0_7DisplayE", out + 16, display), 0u);
    EXPECT_EQ(call_vi("_ZN2nn2vi15GetNativeWindowEPPvPNS0_5LayerE", out + 24, slot(1)), 0u);
    EXPECT_EQ(call_vi("_ZN2nn2vi15GetNativeWindowEPPvPNS0_5LayerE", out + 32, slot(2)), 0u);
    EXPECT_EQ(call_vi("_ZN2nn2vi12SetLayerCropEPNS0_5LayerEiiii", slot(1)), 0u);
    // Blocks of 256 zeroed bytes in the HLE heap.
    for (int i : {0, 1, 2, 3}) {
        ASSERT_GE(slot(i), 0x7092000000u) << i;
        ASSERT_LT(slot(i), 0x70A0000000u) << i;
        for (int b = 0; b < 256; b++) ASSERT_EQ(reinterpret_cast<const uint8_t *>(slot(i))[b], 0);
    }
    EXPECT_NE(slot(1), slot(2));
    EXPECT_NE(slot(0), slot(1));
    EXPECT_EQ(slot(3), slot(4));
    EXPECT_EQ(reinterpret_cast<uint64_t>(g_native_window), slot(3));
    // Rows that do nothing leave x0 alone.
    EXPECT_EQ(call_vi("_ZN2nn2vi10InitializeEv", 0x77), 0x77u);
    EXPECT_EQ(call_vi("_ZN2nv18InitializeGraphicsEPvm", 0x78), 0x78u);
    // A bad output address is refused, not written.
    testing::internal::CaptureStderr();
    EXPECT_EQ(call_vi("_ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE", 0x10), 0u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[vi] OpenDefaultDisplay: bad output address 10"),
              std::string::npos);
}

}  // namespace
