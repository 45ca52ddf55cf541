// The guest thread dump on real guest threads: mutex owners and deadlocks,
// wait states, host backtraces of threads stuck outside the kernel (and
// never of the dumping thread itself), and a held kernel lock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "runtime/core/diag/diag_thread_dump.h"
#include "tests/runtime/core/kernel/kernel_test_util.h"
#include "tests/support/test_util.h"

using namespace ktest;

namespace {

// Set in a mutex word beside the owner's handle once a thread waits on it; the dump prints the
// whole word, so owner h=5 shows as [40000005].
constexpr uint32_t kBit = 0x40000000u;
// An all-ones timeout, passed to the wait in sync_worker so it never expires.
constexpr uint64_t kForever = ~0ull;

// Captures kernel_dump_threads output in a memory stream, so tests can search it as a string. The
// function's return value goes to count; the deadlock test expects it to equal the number of guest
// threads.
std::string dump(int *count = nullptr)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    const int n = kernel_dump_threads(f);
    fclose(f);
    std::string out(buf, len);
    free(buf);
    if (count) *count = n;
    return out;
}

// Lower-case hex with no prefix or zero padding, the form the dump uses for handles and addresses.
std::string hex(uint64_t v)
{
    char b[32];
    std::snprintf(b, sizeof b, "%llx", (unsigned long long)v);
    return b;
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The lines after the thread line of handle h, up to the next thread line.
std::string section(const std::string &text, uint32_t h)
{
    // The leading space and the trailing " prio" keep h=1 from matching a line for h=12. A handle
    // with no thread line gives an empty section.
    const size_t at = text.find(" h=" + hex(h) + " prio");
    if (at == std::string::npos) return "";
    const size_t end = text.find("[wd] thread ", at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

class ThreadDump : public KernelTest {};

// Two threads each take their own mutex, then wait for the other's.
struct lock_pair {
    uint64_t mutex[2];
    // Each worker bumps this after storing its own handle, then waits for 2, so both mutexes are
    // owned before either worker reaches for the other's.
    std::atomic<int> holding{0};
};
// Points at the pair on the test's stack; the workers read it while the test waits on them.
lock_pair *g_pair;

void lock_worker(guest_cpu *cpu)
{
    // The spawn argument (0 or 1) picks which mutex is this worker's own.
    const int mine = (int)cpu->x[0];
    const uint32_t self = kernel_current_thread_handle();
    // Writing its handle into the word makes this thread the owner without a kernel call.
    __atomic_store_n((uint32_t *)g_pair->mutex[mine], self, __ATOMIC_RELEASE);
    g_pair->holding++;
    while (g_pair->holding.load() < 2) plat_sleep_until_ns(plat_now_ns() + 100000);
    const uint64_t other = g_pair->mutex[1 - mine];
    uint32_t cur = word(other);
    // Marks the word as waited on, keeping the current owner, before the call. The call then
    // blocks this thread as a mutex waiter, which the test sees through waiters(KWAIT_MUTEX, ...).
    __atomic_store_n((uint32_t *)other, cur | kBit, __ATOMIC_RELEASE);
    svc(cpu, 0x1A, {cur, other, self});
}

TEST_F(ThreadDump, TwoThreadsWaitingOnEachOthersMutexGiveOneDeadlockLineEach)
{
    // Static, so the entry is registered once even if the test runs again.
    static uint64_t e = entry("dump.lock_worker", lock_worker);
    lock_pair pair;
    pair.mutex[0] = guest_word();
    pair.mutex[1] = guest_word();
    g_pair = &pair;
    const uint32_t h0 = spawn(e, 0), h1 = spawn(e, 1);
    // The dump is taken only once both threads sit in the kernel on each other's mutex.
    ASSERT_TRUE(eventually([&] {
        return waiters(KWAIT_MUTEX, pair.mutex[0]) == 1 && waiters(KWAIT_MUTEX, pair.mutex[1]) == 1;
    }));
    int count = 0;
    const std::string out = dump(&count);
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(^\[wd\] anchor kernel_dump_threads=0x[0-9a-f]+ \(host frames: nm build/tavo\)\n)")))
        << out;
    // Each thread waits on the other's mutex, so h0 waits on mutex[1] owned by h1, and h1 on
    // mutex[0] owned by h0.
    for (auto [self, owner, m] : {std::tuple{h0, h1, pair.mutex[1]}, std::tuple{h1, h0, pair.mutex[0]}}) {
        const std::string s = section(out, self);
        EXPECT_TRUE(std::regex_search(
            s, std::regex(" h=" + hex(self) + " prio 44 entry " + hex(e) + ": mutex wait_addr=" + hex(m) + "\\[" +
                          hex(owner | kBit) + "\\] last_svc=1a lr=0 \\([0-9]+ ms ago\\)\n")))
            << s;
        EXPECT_TRUE(has(s, "[wd]   mutex " + hex(m) + " owner h=" + hex(owner) + " (itself waiting on a mutex)\n")) << s;
        EXPECT_TRUE(has(s, "[wd]   DEADLOCK: h=" + hex(self) + " and h=" + hex(owner) + " wait on each other's mutex\n"))
            << s;
    }
    EXPECT_TRUE(has(out, "[wd] 2 threads, 2 blocked in the kernel\n")) << out;
}

// A record of a thread that waits on a mutex whose word names owner.
struct fake_wait {
    guest_thread *t;
    // The owner word is stored first. Then, under the kernel lock, the thread is marked as waiting
    // on that mutex, so the dump sees a mutex wait without any real block. The destructor clears
    // the marking again.
    fake_wait(uint32_t handle, uint64_t mutex, uint32_t owner_word) : t(thread_of(handle))
    {
        __atomic_store_n((uint32_t *)mutex, owner_word, __ATOMIC_RELEASE);
        klock_guard g;
        t->wait_kind = KWAIT_MUTEX;
        t->wait_addr = mutex;
    }
    ~fake_wait()
    {
        klock_guard g;
        t->wait_kind = KWAIT_NONE;
        t->wait_addr = 0;
    }
};

TEST_F(ThreadDump, MutexOwnersThatAreTheWaiterOrNobody)
{
    static uint64_t e = entry("dump.never_runs", [](guest_cpu *) {});
    // Created, not spawned: the test only needs a thread record to decorate with fake waits.
    const uint32_t h = create(e, 0);
    const uint64_t m = guest_word();
    struct {
        uint32_t word;
        std::string want;
        bool deadlock;
    } cases[] = {
        {h | kBit, "[wd]   mutex " + hex(m) + " owner h=" + hex(h) + "\n", true},
        {0x1234u | kBit, "[wd]   mutex " + hex(m) + " owner h=1234 (no such thread)\n", false},
    };
    for (const auto &c : cases) {
        // Scoped to the loop body, so each case's wait marking is cleared before the next case is
        // set up.
        fake_wait w(h, m, c.word);
        const std::string out = dump();
        EXPECT_TRUE(has(out, c.want)) << out;
        EXPECT_EQ(has(out, "[wd]   DEADLOCK: this thread waits on a mutex it owns\n"), c.deadlock) << out;
    }
}

// Blocks in WaitSynchronization on a handle nobody signals.
void sync_worker(guest_cpu *cpu)
{
    svc(cpu, 0x18, {0, cpu->x[0], 1, kForever});
}

// Runs outside the kernel until told to stop.
std::atomic<int> g_spin_stop{0}, g_spin_started{0};
// extern "C" and noinline keep this exact symbol in the host backtrace that the test searches for.
extern "C" __attribute__((noinline)) void dump_test_spin_entry(guest_cpu *cpu)
{
    (void)cpu;
    g_spin_started = 1;
    // Most of the time in this function's own instructions: under
    // ThreadSanitizer the load is a call into its runtime, and a stack
    // sampled there ends in that runtime.
    while (!g_spin_stop.load(std::memory_order_relaxed))
        for (int i = 0; i < 4096; i++) __builtin_ia32_pause();
}

// Backdates the thread's last kernel call, so the dump sees the thread as silent for ago_ns.
void make_last_call(uint32_t handle, uint32_t number, uint64_t ago_ns)
{
    guest_thread *t = thread_of(handle);
    __atomic_store_n(&t->last_svc, number, __ATOMIC_RELAXED);
    __atomic_store_n(&t->last_svc_ns, plat_now_ns() - ago_ns, __ATOMIC_RELAXED);
}

TEST_F(ThreadDump, OnlyRunningThreadsSilentForOverASecondGetABacktrace)
{
    static uint64_t sync_e = entry("dump.sync_worker", sync_worker);
    static uint64_t spin_e = entry("dump.spin_worker", dump_test_spin_entry);
    guest_cpu c{};
    ASSERT_EQ(svc(&c, 0x45, {}), 0u);  // an event pair: x1 writable, x2 readable
    // The handle array the waiter passes to its wait, holding the readable end of the pair.
    const uint64_t array = hle_alloc(4);
    *(uint32_t *)array = (uint32_t)c.x[2];
    const uint32_t waiting = spawn(sync_e, array);
    g_spin_stop = 0;
    g_spin_started = 0;
    const uint32_t running = spawn(spin_e, 0);
    // Both threads must be in their final states before the dump: one waiting in the kernel, the
    // other spinning outside it.
    ASSERT_TRUE(eventually([] { return sync_waiters() == 1 && g_spin_started.load() == 1; }));

    struct {
        uint64_t ago_ns;
        bool backtrace;
    } cases[] = {{500000000ull, false}, {2000000000ull, true}};
    for (const auto &k : cases) {
        make_last_call(waiting, 0x18, k.ago_ns);
        make_last_call(running, 0x0B, k.ago_ns);
        const std::string out = dump();
        const std::string w = section(out, waiting), r = section(out, running);
        EXPECT_TRUE(has(w, ": syncwait wait_addr=0[0] last_svc=18 ")) << w;
        EXPECT_FALSE(has(w, "[wd]   #0 ")) << w;
        EXPECT_TRUE(has(r, ": running wait_addr=0[0] last_svc=0b ")) << r;
        EXPECT_EQ(has(r, "[wd]   #0 "), k.backtrace) << r;
        if (k.backtrace) {
            EXPECT_TRUE(has(r, " dump_test_spin_entry+")) << r;
        }
        EXPECT_TRUE(has(out, "[wd] 2 threads, 1 blocked in the kernel\n")) << out;
    }
    // Ends the spin loop so the spinning thread can finish.
    g_spin_stop = 1;
    guest_cpu s{};
    svc(&s, 0x11, {(uint32_t)c.x[1]});  // let the waiter go
}

// Dumps from a guest thread that itself looks stuck.
std::string g_self_dump;
void self_dumper(guest_cpu *)
{
    // Five seconds of apparent silence would earn any other running thread a backtrace.
    make_last_call(kernel_current_thread_handle(), 0x0B, 5000000000ull);
    g_self_dump = dump();
}

TEST_F(ThreadDump, TheDumpingThreadIsNeverInspected)
{
    static uint64_t e = entry("dump.self_dumper", self_dumper);
    const uint32_t h = spawn(e, 0);
    // Joined first, so g_self_dump is complete before it is read.
    join(h);
    const std::string s = section(g_self_dump, h);
    EXPECT_TRUE(has(s, ": running ")) << g_self_dump;
    EXPECT_FALSE(has(s, "[wd]   #")) << g_self_dump;
}

TEST_F(ThreadDump, AHeldKernelLockDelaysTheDumpButDoesNotStopIt)
{
    static uint64_t e = entry("dump.held_lock", [](guest_cpu *) {});
    const uint32_t h = create(e, 0);
    // Held by the test thread for the whole dump, so the dump can never take the lock. It must
    // warn and still list the thread.
    pthread_mutex_lock(&g_klock);
    const std::string out = dump();
    pthread_mutex_unlock(&g_klock);
    EXPECT_TRUE(has(out, "[wd] WARNING g_klock is held by someone (dumping without it)\n")) << out;
    EXPECT_TRUE(has(out, " h=" + hex(h) + " prio 44")) << out;
    EXPECT_TRUE(has(out, "[wd] 1 threads, 0 blocked in the kernel\n")) << out;
}

TEST(BootWatchdog, APeriodBelowOneSecondReturnsAtOnce)
{
    // It would otherwise never return.
    boot_watchdog_thread(0);
}

}  // namespace
