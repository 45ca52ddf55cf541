// Guest fibers on guest threads: ExitThread called inside a fiber unwinds
// the thread from its own stack, and the fiber it left is not left marked
// running (it can be switched to again, re-initialised and finalised).
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "runtime/core/dispatch/fiber.h"
#include "tests/runtime/core/kernel/kernel_test_util.h"

using namespace ktest;

namespace {

class FiberThread : public KernelTest {};

constexpr uint64_t k_fiber = 0x7100000700;
std::atomic<int> g_fiber_runs{0}, g_after_exit{0};
std::atomic<bool> g_exit_in_fiber{true};

void fiber_fn(guest_cpu *cpu)
{
    g_fiber_runs++;
    if (g_exit_in_fiber) {
        svc(cpu, 0x0A, {});  // ExitThread: does not come back
        g_after_exit++;
    }
    cpu->x[0] = 0;  // back to the thread's own context
}

void init(guest_cpu *cpu, uint64_t fn)
{
    cpu->x[0] = k_fiber;
    cpu->x[1] = fn;
    cpu->x[2] = 0;
    cpu->x[3] = 0x7200040000;
    cpu->x[4] = 0x1000;
    hle__ZN2nn2os15InitializeFiberEPNS0_9FiberTypeEPFS2_PvES3_S3_mi(cpu);
}

void switch_to(guest_cpu *cpu, uint64_t fiber)
{
    cpu->x[0] = fiber;
    hle__ZN2nn2os13SwitchToFiberEPNS0_9FiberTypeE(cpu);
}

// A guest thread that runs the fiber, which ends the thread.
void thread_entry(guest_cpu *cpu)
{
    switch_to(cpu, k_fiber);
    g_after_exit++;  // never: ExitThread ended the thread
}

TEST_F(FiberThread, ExitThreadInsideAFiberLeavesTheFiberFree)
{
    const uint64_t fn = entry("fiber_thread.fiber", fiber_fn);
    guest_cpu setup{};
    const uint32_t count = fiber_count();
    init(&setup, fn);
    ASSERT_EQ(fiber_count(), count + 1);

    join(spawn(entry("fiber_thread.entry", thread_entry), 0));
    EXPECT_EQ(g_fiber_runs.load(), 1);
    EXPECT_EQ(g_after_exit.load(), 0);

    // Another thread runs it again, from the beginning of its function.
    g_exit_in_fiber = false;
    testing::internal::CaptureStderr();
    guest_cpu other{};
    other.exclusive_addr = ~0ull;
    switch_to(&other, k_fiber);
    EXPECT_EQ(g_fiber_runs.load(), 2);
    // Neither refused as running: it was switched away from.
    init(&other, fn);
    other.x[0] = k_fiber;
    hle__ZN2nn2os13FinalizeFiberEPNS0_9FiberTypeE(&other);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("refused"), std::string::npos) << err;
    EXPECT_EQ(fiber_count(), count);
}

}  // namespace
