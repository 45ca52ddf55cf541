// Guest fibers on host fibers. The fiber functions are host functions behind
// HLE stubs, so they are reached the way guest code is: guest_call of a
// guest address through the dispatcher.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/dispatch/fiber.h"
#include "runtime/core/dispatch/guest_cpu.h"
#include "runtime/core/dispatch/hle.h"

namespace {

// Puts the five arguments in x0 to x4 (fiber, function, argument, stack base, stack size) and
// calls the InitializeFiber stub directly on this register file.
void init_fiber(guest_cpu *cpu, uint64_t fiber, uint64_t fn, uint64_t arg, uint64_t stack, uint64_t size)
{
    cpu->x[0] = fiber;
    cpu->x[1] = fn;
    cpu->x[2] = arg;
    cpu->x[3] = stack;
    cpu->x[4] = size;
    hle__ZN2nn2os15InitializeFiberEPNS0_9FiberTypeEPFS2_PvES3_S3_mi(cpu);
}

// The call comes back only when something resumes this context. A target of 0 names the thread's
// own context, as first_fn and roam_fn use it.
void switch_to(guest_cpu *cpu, uint64_t fiber)
{
    cpu->x[0] = fiber;
    hle__ZN2nn2os13SwitchToFiberEPNS0_9FiberTypeE(cpu);
}

void finalize(guest_cpu *cpu, uint64_t fiber)
{
    cpu->x[0] = fiber;
    hle__ZN2nn2os13FinalizeFiberEPNS0_9FiberTypeE(cpu);
}

// GetCurrentFiber writes its result into x0, so the caller's x0 is saved and restored to leave the
// register file as it was. The result is 0 while the thread's own context runs.
uint64_t current(guest_cpu *cpu)
{
    uint64_t saved = cpu->x[0];
    hle__ZN2nn2os15GetCurrentFiberEv(cpu);
    uint64_t v = cpu->x[0];
    cpu->x[0] = saved;
    return v;
}

// Each of x0 to x30 gets a distinct value, 0x1000 + i, so a switch that fails to restore a
// register shows up in the comparison. owner is only a tag copied into thread, and no shown code
// dereferences it.
guest_cpu make_cpu(uint64_t tls, uintptr_t owner)
{
    guest_cpu c;
    std::memset(&c, 0, sizeof c);
    for (int i = 0; i < 31; i++) c.x[i] = 0x1000 + i;
    c.tpidr_el0 = tls + 0x100;
    c.tpidrro_el0 = tls;
    c.exclusive_addr = ~0ull;
    c.thread = reinterpret_cast<struct guest_thread *>(owner);
    return c;
}

// ---- ping-pong between two fibers ----

constexpr uint64_t k_ping = 0x7100000100, k_pong = 0x7100000200;
constexpr int k_rounds = 100;
// Records the order in which the two fibers ran, checked entry by entry after the switches.
std::vector<std::string> g_log;
uint64_t g_ping_arg, g_ping_sp, g_ping_tls, g_pong_tls;
struct guest_thread *g_ping_owner;

// Receives the fiber argument in x0 on entry. It records sp, the thread-local register and the
// owner once, before the first switch.
void ping_fn(guest_cpu *cpu)
{
    g_ping_arg = cpu->x[0];
    g_ping_sp = cpu->sp;
    g_ping_tls = cpu->tpidrro_el0;
    g_ping_owner = cpu->thread;
    uint64_t local = 0xFEEDFACE;  // lives on this fiber's host stack across the switches
    for (int i = 0; i < k_rounds; i++) {
        g_log.push_back("ping" + std::to_string(i));
        EXPECT_EQ(current(cpu), k_ping);
        switch_to(cpu, k_pong);
        EXPECT_EQ(local, 0xFEEDFACEu);
    }
    // A function result of 0 in x0 makes the runtime resume the thread's own context, which is
    // where the test's switch_to returns.
    cpu->x[0] = 0;  // back to the thread's own context
}

// Never returns. After ping's last switch it stays suspended inside switch_to, so finalize must
// accept a suspended fiber.
void pong_fn(guest_cpu *cpu)
{
    g_pong_tls = cpu->tpidrro_el0;
    for (int i = 0;; i++) {
        g_log.push_back("pong" + std::to_string(i));
        switch_to(cpu, k_ping);
    }
}

TEST(Fiber, BucketFormula)
{
    // ((a >> 4) * -1615) & 0xFFF in 64-bit arithmetic, worked out by hand.
    EXPECT_EQ(fiber_bucket(0), 0u);
    // 0x10 >> 4 = 1, and 1 * -1615 ends in 0x...F9B1, so & 0xFFF gives 0x9B1 = 2481.
    EXPECT_EQ(fiber_bucket(0x10), 2481u);
    // The low four bits are shifted out, so 0x1F lands in the same bucket as 0x10.
    EXPECT_EQ(fiber_bucket(0x1F), 2481u);
    EXPECT_EQ(fiber_bucket(0x7240001000), 256u);
    EXPECT_EQ(fiber_bucket(0x7100000020), 866u);
}

TEST(Fiber, PingPongReturnsToTheCallerWithValuesIntact)
{
    const uint64_t ping = hle_register("test_fiber_ping", ping_fn);
    const uint64_t pong = hle_register("test_fiber_pong", pong_fn);
    guest_cpu cpu = make_cpu(0x7090000200, 0xABC0);
    EXPECT_EQ(current(&cpu), 0u);
    // Stack size 0x8008 is not a multiple of 16. The top is rounded down, so 0x7200018008 gives an
    // initial sp of 0x7200018000 (checked below).
    init_fiber(&cpu, k_ping, ping, 0x5151, 0x7200010000, 0x8008);
    init_fiber(&cpu, k_pong, pong, 0, 0x7200020000, 0x8000);
    // Snapshot compared after the round trip to prove the thread's registers came back unchanged.
    const guest_cpu before = cpu;
    uint64_t host_local = 0x600DCAFE;
    switch_to(&cpu, k_ping);
    // The function of ping returned 0: this thread's own context continues.
    EXPECT_EQ(host_local, 0x600DCAFEu);
    EXPECT_EQ(current(&cpu), 0u);
    // x0 is left out because switch_to and ping's function both wrote it.
    for (int i = 1; i < 31; i++) EXPECT_EQ(cpu.x[i], before.x[i]) << "x" << i;
    EXPECT_EQ(cpu.tpidrro_el0, before.tpidrro_el0);
    EXPECT_EQ(cpu.tpidr_el0, before.tpidr_el0);
    EXPECT_EQ(cpu.thread, before.thread);
    EXPECT_EQ(g_ping_arg, 0x5151u);
    EXPECT_EQ(g_ping_sp, (0x7200010000ull + 0x8008) & ~15ull);
    // The fibers ran with the thread-local registers and owner of the thread.
    EXPECT_EQ(g_ping_tls, 0x7090000200u);
    EXPECT_EQ(g_pong_tls, 0x7090000200u);
    EXPECT_EQ(g_ping_owner, before.thread);
    // Ping logs once per round and pong once per switch from ping, so 100 of each, alternating.
    ASSERT_EQ(g_log.size(), size_t(2 * k_rounds));
    for (int i = 0; i < k_rounds; i++) {
        EXPECT_EQ(g_log[2 * i], "ping" + std::to_string(i));
        EXPECT_EQ(g_log[2 * i + 1], "pong" + std::to_string(i));
    }
    // Pong is still suspended in its endless loop when it is finalised.
    finalize(&cpu, k_ping);
    finalize(&cpu, k_pong);
    g_log.clear();
}

// ---- re-initialising a fiber starts its (new) function afresh ----

std::vector<std::string> g_steps;

// Switches back to the thread's own context, leaving this fiber suspended mid-function.
void first_fn(guest_cpu *cpu)
{
    g_steps.push_back("first:start");
    switch_to(cpu, 0);
    g_steps.push_back("first:resumed");  // never reached: the fiber is replaced
    cpu->x[0] = 0;
}

void second_fn(guest_cpu *cpu)
{
    g_steps.push_back("second:" + std::to_string(cpu->x[0]));
    cpu->x[0] = 0;
}

TEST(Fiber, InitializeAgainReplacesTheHostFiber)
{
    constexpr uint64_t k_f = 0x7100000300;
    guest_cpu cpu = make_cpu(0x7090000400, 0xABC1);
    // The fiber table is shared by every test, so counts are measured against this baseline.
    const uint32_t count = fiber_count();
    init_fiber(&cpu, k_f, hle_register("test_fiber_first", first_fn), 1, 0x7200030000, 0x1000);
    switch_to(&cpu, k_f);
    init_fiber(&cpu, k_f, hle_register("test_fiber_second", second_fn), 7, 0x7200030000, 0x1000);
    // Re-initialising the suspended fiber replaced it instead of adding a second entry.
    EXPECT_EQ(fiber_count(), count + 1);
    // second_fn receives 7 in x0 and returns 0, so control comes back here.
    switch_to(&cpu, k_f);
    // Switched to again, a fiber whose function returned runs it from the start.
    switch_to(&cpu, k_f);
    EXPECT_EQ(g_steps, (std::vector<std::string>{"first:start", "second:7", "second:7"}));
    finalize(&cpu, k_f);
    EXPECT_EQ(fiber_count(), count);
    // After the first finalize the address is no longer registered, and the count stays the same.
    finalize(&cpu, k_f);  // unknown now: ignored
    EXPECT_EQ(fiber_count(), count);
}

// ---- a fiber cannot pull its own stack away ----

constexpr uint64_t k_self = 0x7100000400;
bool g_self_continued;

void self_fn(guest_cpu *cpu)
{
    // The refused calls run on a copy, so their register writes cannot disturb the running fiber's
    // cpu. The copy is refreshed before the second call.
    guest_cpu probe = *cpu;
    init_fiber(&probe, k_self, 0x7080000000, 0, 0, 0);
    probe = *cpu;
    finalize(&probe, k_self);
    g_self_continued = true;
    cpu->x[0] = 0;
}

TEST(Fiber, RunningFiberIsNeitherReinitialisedNorFinalised)
{
    guest_cpu cpu = make_cpu(0x7090000600, 0xABC2);
    const uint32_t count = fiber_count();
    init_fiber(&cpu, k_self, hle_register("test_fiber_self", self_fn), 0, 0x7200040000, 0x1000);
    ::testing::internal::CaptureStderr();
    switch_to(&cpu, k_self);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(g_self_continued);
    // Refusal messages print the fiber address in hex without a prefix.
    EXPECT_NE(err.find("[fiber] InitializeFiber of the running fiber 7100000400 refused"), std::string::npos) << err;
    EXPECT_NE(err.find("[fiber] FinalizeFiber of the running fiber 7100000400 refused"), std::string::npos) << err;
    EXPECT_EQ(fiber_count(), count + 1);
    // Switched away, it can go.
    finalize(&cpu, k_self);
    EXPECT_EQ(fiber_count(), count);
}

// ---- a fiber resumed on another host thread takes that thread's registers ----

constexpr uint64_t k_roam = 0x7100000500;
uint64_t g_roam_tls_first, g_roam_tls_after;
struct guest_thread *g_roam_owner_after;
uint64_t g_roam_current_after;

void roam_fn(guest_cpu *cpu)
{
    g_roam_tls_first = cpu->tpidrro_el0;
    // Leaves the fiber suspended on the first host thread. It resumes here when the second thread
    // switches to it.
    switch_to(cpu, 0);
    // Now on the second thread.
    g_roam_tls_after = cpu->tpidrro_el0;
    g_roam_owner_after = cpu->thread;
    g_roam_current_after = current(cpu);
    cpu->x[0] = 0;
}

TEST(Fiber, RegistersFollowTheHostThread)
{
    const uint64_t fn = hle_register("test_fiber_roam", roam_fn);
    // This thread ends with the fiber still suspended inside roam_fn.
    std::thread([fn] {
        guest_cpu a = make_cpu(0x7090000800, 0xA000);
        init_fiber(&a, k_roam, fn, 0, 0x7200050000, 0x1000);
        switch_to(&a, k_roam);
        EXPECT_EQ(a.tpidrro_el0, 0x7090000800u);
    }).join();
    std::thread([] {
        guest_cpu b = make_cpu(0x7090000A00, 0xB000);
        // roam_fn returns 0 here, so thread b's own context continues. The fiber ran with b's
        // registers, not those it was started with.
        switch_to(&b, k_roam);
        EXPECT_EQ(current(&b), 0u);
        EXPECT_EQ(b.tpidrro_el0, 0x7090000A00u);
        finalize(&b, k_roam);
    }).join();
    EXPECT_EQ(g_roam_tls_first, 0x7090000800u);
    EXPECT_EQ(g_roam_tls_after, 0x7090000A00u);
    EXPECT_EQ(g_roam_owner_after, reinterpret_cast<struct guest_thread *>(0xB000));
    EXPECT_EQ(g_roam_current_after, k_roam);
}

// ---- fibers of many threads at once ----

struct worker_fibers {
    // Guest addresses of this thread's two fibers.
    uint64_t a, b;
    std::atomic<int> *switches;
};
// Lets the fiber functions find their own thread's pair, since their argument is 0 and they run on
// the thread that switched to them.
thread_local worker_fibers *t_worker;

// Never returns. Re-initialising it each round replaces the suspended instance.
void worker_a(guest_cpu *cpu)
{
    for (;;) {
        t_worker->switches->fetch_add(1);
        switch_to(cpu, t_worker->b);
    }
}

// 200 switches to a, each answered by one increment in a, so 400 increments per round. After the
// last answer it returns 0 to the thread.
void worker_b(guest_cpu *cpu)
{
    for (int i = 0; i < 200; i++) {
        t_worker->switches->fetch_add(1);
        switch_to(cpu, t_worker->a);
    }
    cpu->x[0] = 0;
}

TEST(Fiber, ManyThreadsAtOnce)
{
    const uint64_t fa = hle_register("test_fiber_worker_a", worker_a);
    const uint64_t fb = hle_register("test_fiber_worker_b", worker_b);
    std::atomic<int> switches{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const uint32_t count = fiber_count();
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            // Each thread gets its own addresses, 0x1000 apart, with a and b 0x800 apart, so the
            // threads never share a fiber.
            worker_fibers w{0x7110000000ull + 0x1000ull * t, 0x7110000800ull + 0x1000ull * t, &switches};
            t_worker = &w;
            guest_cpu cpu = make_cpu(0x7090001000 + 0x200 * t, 0xC000 + t);
            for (int round = 0; round < 5; round++) {
                init_fiber(&cpu, w.a, fa, 0, 0x7200100000, 0x1000);
                init_fiber(&cpu, w.b, fb, 0, 0x7200200000, 0x1000);
                switch_to(&cpu, w.b);
                EXPECT_EQ(current(&cpu), 0u);
            }
            finalize(&cpu, w.a);
            finalize(&cpu, w.b);
        });
    // Meanwhile fibers come and go on another thread.
    std::thread churn([&] {
        guest_cpu cpu = make_cpu(0x7090002000, 0xD000);
        for (int i = 0; !stop.load(); i++) {
            // A ring of 64 addresses 16 apart: each step initialises slot i and finalises slot i +
            // 32. Those fibers are never switched to, and some finalize calls hit unregistered
            // addresses.
            init_fiber(&cpu, 0x7120000000ull + 16ull * (i % 64), fa, 0, 0, 0);
            finalize(&cpu, 0x7120000000ull + 16ull * ((i + 32) % 64));
        }
        // Clears whatever the ring left registered. Unknown addresses are ignored, so the count
        // returns to the baseline.
        for (int i = 0; i < 64; i++) finalize(&cpu, 0x7120000000ull + 16ull * i);
    });
    for (auto &t : threads) t.join();
    stop = true;
    churn.join();
    // 4 threads times 5 rounds times 400 increments.
    EXPECT_EQ(switches.load(), 4 * 5 * 400);
    EXPECT_EQ(fiber_count(), count);
}

// ---- fatal cases ----

TEST(FiberDeath, UnknownTarget)
{
    // Earlier tests started threads, so the death test uses the threadsafe style, which runs the
    // statement in a freshly started process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    guest_cpu cpu = make_cpu(0x7090003000, 0xE000);
    EXPECT_DEATH(switch_to(&cpu, 0x7130000000), "FATAL: \\[fiber\\] SwitchToFiber to unknown fiber 7130000000");
}

// A nonzero result that names no registered fiber makes the runtime stop with the message checked
// below.
void returns_unknown(guest_cpu *cpu) { cpu->x[0] = 0x7130000010; }

TEST(FiberDeath, FunctionReturnsUnknownFiber)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    guest_cpu cpu = make_cpu(0x7090003200, 0xE001);
    const uint64_t fn = hle_register("test_fiber_returns_unknown", returns_unknown);
    EXPECT_DEATH(
        {
            init_fiber(&cpu, 0x7130000020, fn, 0, 0, 0);
            switch_to(&cpu, 0x7130000020);
        },
        "FATAL: \\[fiber\\] function of fiber 7130000020 returned unknown fiber 7130000010");
}

}  // namespace
