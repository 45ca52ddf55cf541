// The deterministic scheduler on real guest threads: who runs next at equal
// deadlines, the clock jump when nobody can run, the forced yield of busy
// threads, host mutexes taken from guest threads, and a wake from a host
// thread while nobody holds the run right.
#include <gtest/gtest.h>

#include <atomic>
#include <pthread.h>
#include <string>
#include <vector>

#include "tests/runtime/core/kernel/kernel_test_util.h"

using namespace ktest;

namespace {

constexpr uint64_t kForever = ~0ull;

class Det : public KernelTest {
protected:
    void SetUp() override { g_kdet = 1; }
    void TearDown() override
    {
        KernelTest::TearDown();
        g_kdet = 0;
    }
};

// Written only by the thread that holds the run right (or by a timer
// callback under g_klock); read by the test after joining.
std::vector<std::string> g_log;
std::vector<uint64_t> g_log_clock;

void note(const std::string &what)
{
    g_log.push_back(what);
    g_log_clock.push_back(kernel_vnow(0));
}

// Threads started by a guest thread become ready while it holds the run
// right, so they all queue up before any of them runs, whatever the host's
// timing; x0 points to their handles, started in order.
void start_all(guest_cpu *cpu)
{
    const auto *handles = reinterpret_cast<const std::vector<uint32_t> *>(cpu->x[0]);
    for (uint32_t h : *handles) svc(cpu, 0x09, {h});
}

// Creates a thread on each entry, starts them all from a guest thread in
// that order and waits for all of them; returns their handles.
std::vector<uint32_t> run_together(std::initializer_list<uint64_t> entries)
{
    std::vector<uint32_t> handles;
    for (uint64_t e : entries) handles.push_back(create(e, 0));
    join(spawn(entry("det.start_all", start_all), (uint64_t)(uintptr_t)&handles));
    for (uint32_t h : handles) join(h);
    return handles;
}

uint64_t thread_id(guest_cpu *cpu)
{
    svc(cpu, 0x25, {0, KERNEL_PSEUDO_THREAD});
    return cpu->x[1];
}

// ---- equal deadlines ----

constexpr uint64_t kLongSleep = 10000000000ull;  // 10 s of virtual time
uint32_t g_sleepers[3];
uint64_t g_sleep_start;

void sleeper(guest_cpu *cpu)
{
    const uint64_t id = thread_id(cpu);
    svc(cpu, 0x0B, {kLongSleep});
    note("t" + std::to_string(id));
}

void on_timer(void *) { note("timer"); }

// Creates three sleepers (ids ascending), starts them in the opposite order
// and arms a timer for the very deadline they sleep to.
void sleep_gate(guest_cpu *cpu)
{
    const uint64_t e = entry("det.sleeper", sleeper);
    for (uint32_t &h : g_sleepers) h = create(e, 0);
    for (int i = 2; i >= 0; i--) svc(cpu, 0x09, {g_sleepers[i]});
    klock_guard lock;
    g_sleep_start = kernel_vnow(0);
    kernel_timer_at(g_sleep_start + kLongSleep, on_timer, nullptr);
}

TEST_F(Det, EqualDeadlinesTimerFirstThenThreadsByIdAndTheClockJumps)
{
    g_log.clear();
    g_log_clock.clear();
    join(spawn(entry("det.sleep_gate", sleep_gate), 0));
    for (uint32_t h : g_sleepers) join(h);

    std::vector<std::string> want = {"timer"};
    for (uint32_t h : g_sleepers) want.push_back("t" + std::to_string(thread_of(h)->id));
    EXPECT_EQ(g_log, want);
    // Started last-first, so ready order alone would have run them the
    // other way round.
    EXPECT_LT(thread_of(g_sleepers[0])->id, thread_of(g_sleepers[2])->id);
    // Nobody could run: the clock went straight to the deadline, not past it.
    for (uint64_t c : g_log_clock) EXPECT_EQ(c, g_sleep_start + kLongSleep);
}

// The same deadline passed while another thread runs (its forced yield
// moves the clock half a millisecond past it): timer and sleepers are due
// together. The timer goes first, so the thread its event wakes is ready
// before the sleepers, and runs before them.
constexpr uint64_t kShortSleep = 100000;  // 100 us of virtual time
constexpr int kBusyCalls = 4100;          // one forced yield

void short_sleeper(guest_cpu *cpu)
{
    const uint64_t id = thread_id(cpu);
    svc(cpu, 0x0B, {kShortSleep});
    note("t" + std::to_string(id));
}

void busy(guest_cpu *cpu)
{
    for (int i = 0; i < kBusyCalls; i++) svc(cpu, 0x10, {});
}

kernel_event *g_timer_event;
uint32_t g_timer_event_r, g_waiter, g_busy;

void signal_timer_event(void *) { kernel_signal(&g_timer_event->hdr); }

void timer_event_waiter(guest_cpu *cpu)
{
    svc(cpu, 0x18, {0, guest_word(g_timer_event_r), 1, ~0ull});
    note("waiter");
}

void passed_gate(guest_cpu *cpu)
{
    uint32_t writable = 0;
    g_timer_event = kernel_create_event_pair(&writable, &g_timer_event_r);
    g_waiter = create(entry("det.timer_event_waiter", timer_event_waiter), 0);
    svc(cpu, 0x09, {g_waiter});
    const uint64_t e = entry("det.short_sleeper", short_sleeper);
    for (uint32_t &h : g_sleepers) h = create(e, 0);
    for (int i = 2; i >= 0; i--) svc(cpu, 0x09, {g_sleepers[i]});
    g_busy = create(entry("det.busy", busy), 0);
    svc(cpu, 0x09, {g_busy});
    klock_guard lock;
    g_sleep_start = kernel_vnow(0);
    kernel_timer_at(g_sleep_start + kShortSleep, signal_timer_event, nullptr);
}

TEST_F(Det, DeadlinesPassedWhileAThreadRunsStillTimerFirst)
{
    g_log.clear();
    g_log_clock.clear();
    join(spawn(entry("det.passed_gate", passed_gate), 0));
    join(g_waiter);
    for (uint32_t h : g_sleepers) join(h);
    join(g_busy);

    std::vector<std::string> want = {"waiter"};
    for (uint32_t h : g_sleepers) want.push_back("t" + std::to_string(thread_of(h)->id));
    EXPECT_EQ(g_log, want);
    // Woken only after the forced yield had moved the clock past the deadline.
    ASSERT_FALSE(g_log_clock.empty());
    EXPECT_GT(g_log_clock[0], g_sleep_start + kShortSleep);
}

// ---- forced yields ----

constexpr int kSpinCalls = 10000;
struct segment {
    uint64_t thread;
    int calls;
    uint64_t clock;
};
std::vector<segment> g_segments;

void spinner(guest_cpu *cpu)
{
    const uint64_t id = thread_id(cpu);
    // The id query was the first call of this thread.
    g_segments.push_back({id, 1, kernel_vnow(0)});
    for (int i = 1; i < kSpinCalls; i++) {
        svc(cpu, 0x10, {});
        if (g_segments.back().thread != id)
            g_segments.push_back({id, 1, kernel_vnow(0)});
        else
            g_segments.back().calls++;
    }
}

TEST_F(Det, BusyThreadsGiveWayEvery4000CallsAndTheClockMovesHalfAMillisecond)
{
    g_segments.clear();
    const uint64_t e = entry("det.spinner", spinner);
    const std::vector<uint32_t> hs = run_together({e, e});
    const uint32_t a = hs[0], b = hs[1];

    const uint64_t ida = thread_of(a)->id, idb = thread_of(b)->id;
    // The 4000th call yields before it runs.
    const struct {
        uint64_t thread;
        int calls;
    } want[] = {{ida, 3999}, {idb, 3999}, {ida, 4000}, {idb, 4000}, {ida, 2001}, {idb, 2001}};
    ASSERT_EQ(g_segments.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); i++) {
        EXPECT_EQ(g_segments[i].thread, want[i].thread) << i;
        EXPECT_EQ(g_segments[i].calls, want[i].calls) << i;
        if (i) {
            EXPECT_EQ(g_segments[i].clock - g_segments[i - 1].clock, i < 5 ? 500000u : 0u) << i;
        }
    }
}

// ---- host mutexes ----

pthread_mutex_t g_host_mutex = PTHREAD_MUTEX_INITIALIZER;
uint64_t g_unlocked_at, g_locked_at, g_holder_start;

void mutex_holder(guest_cpu *cpu)
{
    kernel_det_mutex_lock(&g_host_mutex);
    g_holder_start = kernel_vnow(0);
    svc(cpu, 0x0B, {10000});
    g_unlocked_at = kernel_vnow(0);
    pthread_mutex_unlock(&g_host_mutex);
}

void mutex_taker(guest_cpu *)
{
    kernel_det_mutex_lock(&g_host_mutex);
    g_locked_at = kernel_vnow(0);
    pthread_mutex_unlock(&g_host_mutex);
}

TEST_F(Det, HostMutexTriesYield1000NsEachUntilTheOwnerLetsGo)
{
    run_together({entry("det.mutex_holder", mutex_holder), entry("det.mutex_taker", mutex_taker)});
    // Ten failed tries bring the clock to the holder's deadline; the
    // holder, woken after the taker in ready order, runs at the eleventh.
    EXPECT_EQ(g_unlocked_at, g_holder_start + 11000);
    EXPECT_EQ(g_locked_at, g_unlocked_at);
}

// ---- a wake from a host thread ----

uint32_t g_event_w, g_event_r;
std::atomic<int> g_waiter_done;

void event_waiter(guest_cpu *cpu)
{
    uint64_t arr = hle_alloc(4);
    *(uint32_t *)arr = g_event_r;
    svc(cpu, 0x18, {0, arr, 1, kForever});
    g_waiter_done = 1;
}

TEST_F(Det, SignalFromAHostThreadWhileNobodyRunsStartsTheWokenThread)
{
    guest_cpu c{};
    ASSERT_EQ(svc(&c, 0x45, {}), 0u);
    g_event_w = (uint32_t)c.x[1];
    g_event_r = (uint32_t)c.x[2];
    g_waiter_done = 0;
    const uint32_t h = spawn(entry("det.event_waiter", event_waiter), 0);
    // The waiter blocks without a deadline: nobody holds the run right.
    ASSERT_TRUE(eventually([&] {
        klock_guard lock;
        return thread_of(h)->det_state == KDET_BLOCKED && kernel_det_idle();
    }));
    EXPECT_EQ(svc(&c, 0x11, {g_event_w}), 0u);  // from the test's own host thread
    EXPECT_TRUE(eventually([] { return g_waiter_done.load() == 1; }));
    join(h);
}

// ---- a periodic timer with nobody to wake ----

constexpr uint64_t kPeriod = 16666667;
int g_periodic_fires;

void periodic(void *)
{
    g_periodic_fires++;
    kernel_timer_at(kernel_vnow(0) + kPeriod, periodic, &g_periodic_fires);
}

void arm_periodic(guest_cpu *)
{
    klock_guard lock;
    kernel_timer_at(kernel_vnow(0) + kPeriod, periodic, &g_periodic_fires);
}

TEST_F(Det, APeriodicTimerWithNobodyToWakeStallsTheRunInsteadOfSpinning)
{
    g_periodic_fires = 0;
    const uint64_t start = kernel_vnow(0);
    // The thread's end runs the scheduler: with nothing left but the timer
    // it must give up rather than fire it for ever under the kernel lock.
    join(spawn(entry("det.arm_periodic", arm_periodic), 0));
    klock_guard lock;
    EXPECT_TRUE(kernel_det_idle());
    EXPECT_EQ(g_periodic_fires, 2);
    EXPECT_EQ(kernel_vnow(0), start + 2 * kPeriod);
    kernel_timer_cancel(&g_periodic_fires);
}

}  // namespace
