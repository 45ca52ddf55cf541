// Guest threads, waits and address arbitration: waits on handles with
// time-outs and cancellation, the guest's mutexes and condition variables,
// WaitForAddress and SignalToAddress in every mode, contention with counters
// checked at the end, host thread properties, thread-local slot reuse and
// the reboot pair.
#include <gtest/gtest.h>

#include <alloca.h>
#include <atomic>
#include <csignal>
#include <dirent.h>
#include <string>
#include <vector>

#include "runtime/core/ipc/vi_vsync.h"
#include "tests/runtime/core/kernel/kernel_test_util.h"

using namespace ktest;

namespace {

class Waits : public KernelTest {};

// An all-ones time-out; the tests that pass it expect the wait to last until a signal, a cancel or
// a stop, never a time-out.
constexpr uint64_t kForever = ~0ull;
// The waiter bit in a guest mutex word; the rest of the word is the owner's thread handle, so
// 0x200 | kBit reads as owner 0x200 with waiters queued.
constexpr uint32_t kBit = 0x40000000u;

// One supervisor call made by a guest thread, with its results.
struct call {
    // n is the call number handed to rt_svc and a[0..5] become x0..x5; the results start as all
    // ones so a poller can tell an unfinished call from one that returned 0.
    uint32_t n = 0;
    uint64_t a[6] = {};
    std::atomic<int> go{1};  // the thread spins until this is 1
    std::atomic<uint64_t> r0{~0ull}, r1{~0ull};
    std::atomic<int> done{0};
};

void do_call(guest_cpu *cpu)
{
    // The call record's address arrives in x0, and the argument copy below overwrites that
    // register.
    call *c = (call *)cpu->x[0];
    while (!c->go.load()) plat_sleep_until_ns(plat_now_ns() + 100000);
    // Arguments are copied only after go is set, so a caller that clears go can still fill in a[]
    // after the thread exists.
    for (int i = 0; i < 6; i++) cpu->x[i] = c->a[i];
    rt_svc(cpu, c->n, 0x7000002000);
    // r1 and r0 are stored before done, so a test that sees done == 1 also sees both results.
    c->r1 = cpu->x[1];
    c->r0 = cpu->x[0];
    c->done = 1;
}

uint64_t call_entry() { return entry("wait.do_call", do_call); }

// Starts a thread that makes call c; returns its handle.
uint32_t start_call(call *c, int priority = 44)
{
    // The record's address becomes the new thread's x0, which do_call reads back; the record must
    // outlive the call.
    return spawn(call_entry(), (uint64_t)(uintptr_t)c, priority);
}

uint64_t handles(std::initializer_list<uint32_t> hs)
{
    // Room for one word more than the list, so an empty list still gets a buffer; the address is
    // what the array argument of the wait call takes.
    uint64_t a = hle_alloc(4 * (hs.size() + 1));
    int i = 0;
    for (uint32_t h : hs) ((uint32_t *)a)[i++] = h;
    return a;
}

struct event_handles {
    uint32_t w, r;
};

event_handles new_event()
{
    guest_cpu c{};
    // Call 0x45 returns 0 and the two handles of a new event: the writable one in x1, the readable
    // one in x2.
    EXPECT_EQ(svc(&c, 0x45, {}), 0u);
    return {(uint32_t)c.x[1], (uint32_t)c.x[2]};
}

// ---- WaitSynchronization ----

TEST_F(Waits, WaitSynchronizationWithoutBlocking)
{
    guest_cpu c{};
    event_handles e1 = new_event(), e2 = new_event();
    // Only e2 is signalled; e1 stays clear for every case below.
    EXPECT_EQ(svc(&c, 0x11, {e2.w}), 0u);
    // The index reported in x1 when no handle was picked.
    const uint32_t none = 0xFFFFFFFFu;
    const struct {
        const char *what;
        uint64_t array, count;
        uint64_t result, index;
    } cases[] = {
        {"no handles", 0, 0, KERNEL_ERR_TIMED_OUT, none},
        {"second signalled", handles({e1.r, e2.r}), 2, 0, 1},
        {"again: waiting keeps it signalled", handles({e1.r, e2.r}), 2, 0, 1},
        {"the writable handle names the same event", handles({e2.w}), 1, 0, 0},
        {"nothing signalled", handles({e1.r}), 1, KERNEL_ERR_TIMED_OUT, none},
        {"invalid handle first", handles({e1.r, 999, e2.r}), 3, KERNEL_ERR_INVALID_HANDLE, none},
        {"signalled before the invalid one", handles({e2.r, 999}), 2, 0, 0},
        {"the pseudo handle outside a guest thread", handles({KERNEL_PSEUDO_THREAD}), 1, KERNEL_ERR_INVALID_HANDLE, none},
        {"65 handles", handles({e2.r}), 65, KERNEL_ERR_OUT_OF_RANGE, none},
        {"a negative count", handles({e2.r}), 0xFFFFFFFF, KERNEL_ERR_OUT_OF_RANGE, none},
        {"array on the host", (uint64_t)(uintptr_t)&c, 1, KERNEL_ERR_INVALID_ADDRESS, none},
        {"array past the window", PLAT_GUEST_HIGH - 4, 2, KERNEL_ERR_INVALID_ADDRESS, none},
    };
    // Every case uses time-out 0, so none blocks. Order matters: an invalid handle ahead of the
    // first signalled one fails the call, while one after it does not stop the success.
    for (const auto &k : cases) {
        EXPECT_EQ(svc(&c, 0x18, {0, k.array, k.count, 0}), k.result) << k.what;
        EXPECT_EQ(c.x[1], k.index) << k.what;
    }
    // Waiting does not consume the signal: after a dozen waits the event is still set.
    EXPECT_EQ(handle_get(e2.r)->signalled, 1);
    // 64 handles are accepted.
    uint64_t many = hle_alloc(4 * 64);
    for (int i = 0; i < 64; i++) ((uint32_t *)many)[i] = e1.r;
    ((uint32_t *)many)[63] = e2.r;
    // Sixty-three copies of the clear e1 then e2 at slot 63, so the reported index is the first
    // signalled position, 63.
    EXPECT_EQ(svc(&c, 0x18, {0, many, 64, 0}), 0u);
    EXPECT_EQ(c.x[1], 63u);
    // A short time-out with nothing signalled runs out.
    EXPECT_EQ(svc(&c, 0x18, {0, handles({e1.r}), 1, 2000000}), KERNEL_ERR_TIMED_OUT);
    EXPECT_EQ(c.x[1], none);
}

struct blocked_wait {
    uint64_t array;
    std::atomic<uint64_t> r0{~0ull}, r1{~0ull}, blocked_ns{0};
};

void wait_and_measure(guest_cpu *cpu)
{
    auto *w = (blocked_wait *)cpu->x[0];
    // g_blocked_ns is read before and after, so the difference is the time this wait counted as
    // blocked.
    uint64_t before = g_blocked_ns;
    svc(cpu, 0x18, {0, w->array, 2, kForever});
    w->r1 = cpu->x[1];
    w->blocked_ns = g_blocked_ns - before;
    // r0 is written last because the test polls r0 and then reads r1 and blocked_ns.
    w->r0 = cpu->x[0];
}

TEST_F(Waits, BlockedWaitWokenBySignal)
{
    event_handles e1 = new_event(), e2 = new_event();
    blocked_wait w;
    w.array = handles({e1.r, e2.r});
    spawn(entry("wait.measure", wait_and_measure), (uint64_t)(uintptr_t)&w);
    ASSERT_TRUE(eventually([] { return sync_waiters() == 1; }));
    // The 2 ms pause starts once the waiter is queued, so the blocked time checked below must be
    // at least 2000000 ns.
    plat_sleep_until_ns(plat_now_ns() + 2000000);
    guest_cpu c{};
    EXPECT_EQ(svc(&c, 0x11, {e2.w}), 0u);
    ASSERT_TRUE(eventually([&] { return w.r0 != ~0ull; }));
    EXPECT_EQ(w.r0, 0u);
    // Index 1 is e2, the only handle signalled.
    EXPECT_EQ(w.r1, 1u);
    EXPECT_GE(w.blocked_ns, 2000000u);
    EXPECT_EQ(sync_waiters(), 0);
}

TEST_F(Waits, ThreadEndSignalsItsHandle)
{
    // One thread returns from its entry, one leaves through ExitThread.
    std::atomic<int> after_exit{0};
    uint32_t h1 = spawn(entry("wait.returns", [](guest_cpu *) {}), 0);
    uint32_t h2 = spawn(entry("wait.exits",
                              [](guest_cpu *cpu) {
                                  auto *flag = (std::atomic<int> *)cpu->x[0];
                                  // Call 0x0A does not return to the lambda, so the flag below is
                                  // never set; the check at the end relies on that.
                                  svc(cpu, 0x0A, {});
                                  flag->store(1);
                              }),
                        (uint64_t)(uintptr_t)&after_exit);
    // A third thread waits for both.
    call c;
    c.n = 0x18;
    c.a[1] = handles({h1});
    c.a[2] = 1;
    c.a[3] = kForever;
    start_call(&c);
    // Both threads are joined before the waiter's result is read; the waiter needs only h1's end
    // to return 0.
    join(h2);
    join(h1);
    ASSERT_TRUE(eventually([&] { return c.done.load() == 1; }));
    EXPECT_EQ(c.r0, 0u);
    EXPECT_EQ(after_exit.load(), 0);
    EXPECT_TRUE(thread_of(h1)->finished);
    EXPECT_TRUE(thread_of(h2)->finished);
}

struct cancel_probe {
    uint64_t array;
    std::atomic<int> go{0};
    std::atomic<uint64_t> first{~0ull}, second{~0ull};
};

void wait_twice(guest_cpu *cpu)
{
    auto *p = (cancel_probe *)cpu->x[0];
    while (!p->go.load()) plat_sleep_until_ns(plat_now_ns() + 100000);
    // The first wait has no time-out; the cancel made before it began ends it at once.
    p->first = svc(cpu, 0x18, {0, p->array, 1, kForever});
    // A 3 ms time-out here, so if the cancel were still pending this would return CANCELLED
    // instead of TIMED_OUT; one cancel serves one wait.
    p->second = svc(cpu, 0x18, {0, p->array, 1, 3000000});
}

TEST_F(Waits, CancelSynchronization)
{
    event_handles e = new_event();
    guest_cpu c{};
    // Cancelled before it waits: the next wait ends at once, the one after
    // that blocks normally (and here runs out).
    cancel_probe p;
    p.array = handles({e.r});
    uint32_t h = spawn(entry("wait.twice", wait_twice), (uint64_t)(uintptr_t)&p);
    // The cancel is issued while the thread still spins on go, so it lands before any wait starts.
    EXPECT_EQ(svc(&c, 0x19, {h}), 0u);
    p.go = 1;
    ASSERT_TRUE(eventually([&] { return p.second != ~0ull; }));
    EXPECT_EQ(p.first, KERNEL_ERR_CANCELLED);
    EXPECT_EQ(p.second, KERNEL_ERR_TIMED_OUT);

    // Cancelled while it waits.
    call w;
    w.n = 0x18;
    w.a[1] = handles({e.r});
    w.a[2] = 1;
    w.a[3] = kForever;
    uint32_t h2 = start_call(&w);
    ASSERT_TRUE(eventually([] { return sync_waiters() == 1; }));
    EXPECT_EQ(svc(&c, 0x19, {h2}), 0u);
    ASSERT_TRUE(eventually([&] { return w.done.load() == 1; }));
    EXPECT_EQ(w.r0, KERNEL_ERR_CANCELLED);
    // A cancelled wait reports no index, the same all-ones value as a timed-out one.
    EXPECT_EQ(w.r1, 0xFFFFFFFFu);

    // Cancel (0x19) accepts only thread handles: an event handle and the pseudo thread handle are
    // both refused.
    EXPECT_EQ(svc(&c, 0x19, {e.r}), KERNEL_ERR_INVALID_HANDLE);
    EXPECT_EQ(svc(&c, 0x19, {KERNEL_PSEUDO_THREAD}), KERNEL_ERR_INVALID_HANDLE);
}

// With TOLVENAR_VSYNC_BT a wait on the vsync event reports where it comes
// from, twice in the life of the process. Exits with the number of reports.
void count_vsync_reports()
{
    // Runs in the child process of EXPECT_EXIT, so the report limit counted here starts fresh and
    // cannot be spent by other tests.
    const uint32_t vsync = vi_vsync_open();
    event_handles other = new_event();
    guest_cpu c{};
    c.x[30] = 0x7000000ABC;
    testing::internal::CaptureStderr();
    // Four waits that include the vsync handle, each with time-out 0 and lr set to the same value,
    // so each report, if printed, matches the one string searched below.
    for (int i = 0; i < 4; i++) {
        c.x[30] = 0x7000000ABC;
        svc(&c, 0x18, {0, handles({other.r, vsync}), 2, 0});
    }
    // A wait without the vsync handle, which must add no report.
    svc(&c, 0x18, {0, handles({other.r}), 1, 0});
    std::string out = testing::internal::GetCapturedStderr();
    int n = 0;
    for (size_t at = 0; (at = out.find("[vsync-bt] wait on vsync (2 handles, timeout 0) lr 7000000abc:\n", at)) !=
                        std::string::npos;
         at++)
        n++;
    // The exit code carries the count of matching reports; the test expects 2 out of 4 waits.
    std::exit(n);
}

TEST_F(Waits, VsyncWaitReportsAtMostTwice)
{
    // Set before EXPECT_EXIT so the child inherits it, and cleared afterwards so later tests run
    // without it.
    setenv("TOLVENAR_VSYNC_BT", "", 1);
    EXPECT_EXIT(count_vsync_reports(), testing::ExitedWithCode(2), "");
    unsetenv("TOLVENAR_VSYNC_BT");
}

// ---- mutexes ----

TEST_F(Waits, ArbitrateLockWithAStaleOwnerReturnsAtOnce)
{
    guest_cpu c{};
    uint64_t m = guest_word(0x1234);
    // The word holds 0x1234, not the 0x1235 the caller names, so the call returns 0 without
    // queuing and without touching the word.
    EXPECT_EQ(svc(&c, 0x1A, {0x1235, m, 0x300}), 0u);
    EXPECT_EQ(svc(&c, 0x1A, {0x1234, m, 0x300}), 0u);  // no waiter bit: the guest retries
    EXPECT_EQ(word(m), 0x1234u);
    // A misaligned word, a host address and a word that runs past PLAT_GUEST_HIGH; lock and unlock
    // reject each one.
    for (uint64_t bad : {m + 2, (uint64_t)(uintptr_t)&c, (uint64_t)(PLAT_GUEST_HIGH - 2)}) {
        EXPECT_EQ(svc(&c, 0x1A, {0x1234, bad, 0x300}), KERNEL_ERR_INVALID_ADDRESS);
        EXPECT_EQ(svc(&c, 0x1B, {bad}), KERNEL_ERR_INVALID_ADDRESS);
    }
}

TEST_F(Waits, ArbitrateLockOnAWordThatNamesNoOwnerIsRefused)
{
    // Nobody would ever unlock such a mutex: the caller must not queue.
    const struct {
        const char *what;
        uint32_t owner, word;
    } cases[] = {
        {"owner 0 with the waiter bit", 0, kBit},
        {"all ones", 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"all ones but the waiter bit", 0xBFFFFFFFu, 0xFFFFFFFFu},
    };
    for (const auto &k : cases) {
        uint64_t m = guest_word(k.word);
        call c;
        c.n = 0x1A;
        c.a[0] = k.owner;
        c.a[1] = m;
        c.a[2] = 0x300;
        start_call(&c);
        // Waits until the call either returned or queued, so the next check catches a wrongly
        // queued waiter before any return.
        ASSERT_TRUE(eventually([&] { return c.done.load() == 1 || waiters(KWAIT_MUTEX, m) > 0; })) << k.what;
        EXPECT_EQ(waiters(KWAIT_MUTEX, m), 0) << k.what << ": queued";
        ASSERT_TRUE(eventually([&] { return c.done.load() == 1; })) << k.what;
        EXPECT_EQ(c.r0, KERNEL_ERR_INVALID_HANDLE) << k.what;
        // A refused lock leaves the word exactly as it was.
        EXPECT_EQ(word(m), k.word) << k.what;
    }
}

TEST_F(Waits, UnlockHandsOverByPriorityThenRecency)
{
    const uint32_t owner = 0x200;
    // The mutex starts owned by 0x200 with waiters already marked, so each 0x1A below queues
    // rather than returning early.
    uint64_t m = guest_word(owner | kBit);
    call a, b, d;
    struct {
        call *c;
        int prio;
        uint32_t handle;
    } waiters_in_order[] = {{&a, 44, 0}, {&b, 30, 0}, {&d, 30, 0}};
    int queued = 0;
    for (auto &w : waiters_in_order) {
        w.c->n = 0x1A;
        // go is cleared first because a[2] must hold the thread's own handle, which exists only
        // after create returns.
        w.c->go = 0;
        w.handle = create(call_entry(), (uint64_t)(uintptr_t)w.c, w.prio);
        w.c->a[0] = owner;
        w.c->a[1] = m;
        w.c->a[2] = w.handle;
        w.c->go = 1;
        guest_cpu s{};
        // Call 0x09 starts the created thread; the loop waits for it to queue before starting the
        // next, so queue order is a, b, d.
        ASSERT_EQ(svc(&s, 0x09, {w.handle}), 0u);
        ++queued;
        ASSERT_TRUE(eventually([&] { return waiters(KWAIT_MUTEX, m) == queued; }));
    }
    guest_cpu c{};
    // Priority 30 wins; of the two, the most recently queued (d).
    EXPECT_EQ(svc(&c, 0x1B, {m}), 0u);
    // The word now names d with the waiter bit still set, since a and b remain queued.
    EXPECT_EQ(word(m), waiters_in_order[2].handle | kBit);
    ASSERT_TRUE(eventually([&] { return d.done.load() == 1; }));
    EXPECT_EQ(d.r0, 0u);
    EXPECT_EQ(a.done.load() + b.done.load(), 0);
    EXPECT_EQ(svc(&c, 0x1B, {m}), 0u);
    EXPECT_EQ(word(m), waiters_in_order[1].handle | kBit);
    ASSERT_TRUE(eventually([&] { return b.done.load() == 1; }));
    // The last waiter gets the mutex without the waiter bit.
    EXPECT_EQ(svc(&c, 0x1B, {m}), 0u);
    // One waiter left when b unlocks it, so the word holds a's handle alone.
    EXPECT_EQ(word(m), waiters_in_order[0].handle);
    ASSERT_TRUE(eventually([&] { return a.done.load() == 1; }));
    EXPECT_EQ(svc(&c, 0x1B, {m}), 0u);
    // With no waiter at all the unlock leaves the word at 0.
    EXPECT_EQ(word(m), 0u);
}

// ---- condition variables ----

struct cv_waiter {
    uint64_t mutex, key;
    int64_t timeout;
    std::atomic<uint64_t> r0{~0ull};
    std::atomic<uint32_t> word_after{0};
};

// Takes the free mutex, then waits on the key.
void cv_wait(guest_cpu *cpu)
{
    auto *w = (cv_waiter *)cpu->x[0];
    // The thread's own handle is both what it writes into the free mutex word and the tag it
    // passes to 0x1C.
    uint32_t me = kernel_current_thread_handle();
    uint32_t expected = 0;
    // Spins with a 0.1 ms sleep until the word goes from 0 to this thread's handle.
    while (!__atomic_compare_exchange_n((uint32_t *)w->mutex, &expected, me, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
        expected = 0;
        plat_sleep_until_ns(plat_now_ns() + 100000);
    }
    // Arguments are the mutex word, the key word, this thread's handle and the time-out; -1
    // becomes all ones.
    uint64_t r = svc(cpu, 0x1C, {w->mutex, w->key, me, (uint64_t)w->timeout});
    // The mutex word is read after the call returns, so it shows whether the kernel handed the
    // mutex back to this thread.
    w->word_after = word(w->mutex);
    w->r0 = r;
}

uint32_t start_cv_waiter(cv_waiter *w, int prio)
{
    return spawn(entry("wait.cv", cv_wait), (uint64_t)(uintptr_t)w, prio);
}

TEST_F(Waits, SignalProcessWideKeyServesOneWaiterAtATime)
{
    uint64_t m = guest_word(), key = guest_word();
    cv_waiter w1{m, key, -1}, w2{m, key, -1};
    uint32_t h1 = start_cv_waiter(&w1, 40);
    ASSERT_TRUE(eventually([&] { return waiters(KWAIT_CONDVAR, key) == 1; }));
    EXPECT_EQ(word(m), 0u);  // handed back when it began to wait
    EXPECT_EQ(word(key), 1u);
    uint32_t h2 = start_cv_waiter(&w2, 20);
    ASSERT_TRUE(eventually([&] { return waiters(KWAIT_CONDVAR, key) == 2; }));

    guest_cpu c{};
    // Count 1, mutex free: the better waiter (priority 20) gets the mutex and
    // wakes; the key stays 1 for the other.
    EXPECT_EQ(svc(&c, 0x1D, {key, 1}), 0u);
    ASSERT_TRUE(eventually([&] { return w2.r0 != ~0ull; }));
    EXPECT_EQ(w2.r0, 0u);
    // w2's thread ends without unlocking, so the mutex stays with h2; the next signal depends on
    // that.
    EXPECT_EQ(w2.word_after, h2);
    EXPECT_EQ(word(key), 1u);
    EXPECT_EQ(w1.r0, ~0ull);

    // Mutex held by w2's thread: w1 moves over to wait for the mutex and
    // the waiter bit is set; no condition waiter is left, so the key is 0.
    EXPECT_EQ(svc(&c, 0x1D, {key, 1}), 0u);
    EXPECT_EQ(word(m), h2 | kBit);
    EXPECT_EQ(word(key), 0u);
    EXPECT_EQ(waiters(KWAIT_MUTEX, m), 1);
    EXPECT_EQ(w1.r0, ~0ull);
    EXPECT_EQ(svc(&c, 0x1B, {m}), 0u);  // w2's thread unlocks
    ASSERT_TRUE(eventually([&] { return w1.r0 != ~0ull; }));
    EXPECT_EQ(w1.r0, 0u);
    // The host unlock passed the mutex to w1 with no waiter left, so the word is just h1.
    EXPECT_EQ(w1.word_after, h1);
}

TEST_F(Waits, ConditionVariableTimeOutAndSignalAll)
{
    uint64_t m = guest_word(), key = guest_word();
    // A 3 ms time-out with nobody signalling.
    cv_waiter t{m, key, 3000000};
    start_cv_waiter(&t, 44);
    ASSERT_TRUE(eventually([&] { return t.r0 != ~0ull; }));
    EXPECT_EQ(t.r0, KERNEL_ERR_TIMED_OUT);
    EXPECT_EQ(t.word_after, 0u);  // the mutex was released and not given back
    // A timed-out wait leaves the key at 1; only a later signal that finds no waiter resets it.
    EXPECT_EQ(word(key), 1u);
    guest_cpu c{};
    // Nobody waits at all: the key word goes back to 0.
    EXPECT_EQ(svc(&c, 0x1D, {key, 1}), 0u);
    EXPECT_EQ(word(key), 0u);

    // All three share the mutex and the key and have no time-out; each is queued before the next
    // starts.
    cv_waiter ws[3] = {{m, key, -1}, {m, key, -1}, {m, key, -1}};
    for (size_t i = 0; i < 3; i++) {
        start_cv_waiter(&ws[i], 44);
        ASSERT_TRUE(eventually([&] { return waiters(KWAIT_CONDVAR, key) == (int)i + 1; }));
    }
    // A count of -1 wakes every waiter; the key goes to 0 as none is left on the condition.
    EXPECT_EQ(svc(&c, 0x1D, {key, (uint64_t)-1}), 0u);
    EXPECT_EQ(word(key), 0u);
    // One got the mutex, the others queue on it; each unlock passes it on.
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(eventually([&] {
            int n = 0;
            for (auto &w : ws) n += w.r0 == 0;
            return n == i + 1;
        }));
        // Each woken waiter's thread ends still owning the mutex, so the test unlocks on its
        // behalf and the next queued one takes it.
        EXPECT_EQ(svc(&c, 0x1B, {m}), 0u);
    }
    EXPECT_EQ(word(m), 0u);
}

// ---- address arbitration ----

TEST_F(Waits, WaitForAddressWithoutBlocking)
{
    guest_cpu c{};
    const struct {
        const char *what;
        uint32_t type;
        int32_t value;
        uint64_t result;
        uint32_t word_after;
    } cases[] = {
        {"less than: 5 < 5 fails", 0, 5, KERNEL_ERR_INVALID_STATE, 5},
        {"less than: 5 < 6, no time-out", 0, 6, KERNEL_ERR_TIMED_OUT, 5},
        {"less than, signed: 5 < -1 fails", 0, -1, KERNEL_ERR_INVALID_STATE, 5},
        {"decrement: 5 < 5 fails, word kept", 1, 5, KERNEL_ERR_INVALID_STATE, 5},
        {"decrement: 5 < 6 decrements", 1, 6, KERNEL_ERR_TIMED_OUT, 4},
        {"equal: 5 != 4", 2, 4, KERNEL_ERR_INVALID_STATE, 5},
        {"equal: 5 == 5, no time-out", 2, 5, KERNEL_ERR_TIMED_OUT, 5},
        {"unknown type", 3, 5, KERNEL_ERR_INVALID_ENUM, 5},
    };
    for (const auto &k : cases) {
        uint64_t a = guest_word(5);
        // Time-out 0 throughout: a wait whose condition holds would block, so it returns TIMED_OUT
        // instead, and a failed condition returns INVALID_STATE.
        EXPECT_EQ(svc(&c, 0x34, {a, k.type, (uint64_t)(uint32_t)k.value, 0}), k.result) << k.what;
        EXPECT_EQ(word(a), k.word_after) << k.what;
    }
    uint64_t a = guest_word(5);
    // A misaligned address, a host address and 0x1000; both the wait (0x34) and the signal (0x35)
    // refuse all three.
    for (uint64_t bad : {a + 1, (uint64_t)(uintptr_t)&c, (uint64_t)0x1000}) {
        EXPECT_EQ(svc(&c, 0x34, {bad, 2, 5, 0}), KERNEL_ERR_INVALID_ADDRESS);
        EXPECT_EQ(svc(&c, 0x35, {bad, 0, 0, 1}), KERNEL_ERR_INVALID_ADDRESS);
    }
    // Signal type 3 is refused, like wait type 3.
    EXPECT_EQ(svc(&c, 0x35, {a, 3, 5, 1}), KERNEL_ERR_INVALID_ENUM);
}

call *address_waiter(uint64_t addr, uint32_t type, int32_t value, int64_t timeout)
{
    call *c = new call;
    c->n = 0x34;
    c->a[0] = addr;
    c->a[1] = type;
    // The value is stored as 32 bits, so -1 becomes 0xFFFFFFFF rather than a sign-extended 64-bit
    // word.
    c->a[2] = (uint32_t)value;
    // A timeout of -1 turns into all ones; the caller owns and deletes the returned record.
    c->a[3] = (uint64_t)timeout;
    start_call(c);
    return c;
}

TEST_F(Waits, WaitForAddressBlocksUntilSignalledOrTimedOut)
{
    guest_cpu c{};
    uint64_t a = guest_word(5);
    // Decrement type with value 6: 5 < 6 holds, so the word drops to 4 and the thread blocks with
    // no time-out.
    call *w = address_waiter(a, 1, 6, -1);
    ASSERT_TRUE(eventually([&] { return waiters(KWAIT_ARBITER, a) == 1; }));
    EXPECT_EQ(word(a), 4u);
    // Signal type 0 with count 1 wakes the one waiter without touching the word.
    EXPECT_EQ(svc(&c, 0x35, {a, 0, 0, 1}), 0u);
    ASSERT_TRUE(eventually([&] { return w->done.load() == 1; }));
    EXPECT_EQ(w->r0, 0u);
    delete w;

    // Equal type against the word, now 4, so it blocks and the 3 ms time-out ends it.
    call *t = address_waiter(a, 2, 4, 3000000);
    ASSERT_TRUE(eventually([&] { return t->done.load() == 1; }));
    EXPECT_EQ(t->r0, KERNEL_ERR_TIMED_OUT);
    EXPECT_EQ(waiters(KWAIT_ARBITER, a), 0);
    delete t;
}

TEST_F(Waits, SignalToAddressWakesMostRecentFirst)
{
    guest_cpu c{};
    uint64_t a = guest_word(1);
    std::vector<call *> ws;
    for (int i = 0; i < 3; i++) {
        ws.push_back(address_waiter(a, 2, 1, -1));
        ASSERT_TRUE(eventually([&] { return waiters(KWAIT_ARBITER, a) == i + 1; }));
    }
    // Count 2 takes the two most recently queued, ws[2] and ws[1], and leaves ws[0].
    EXPECT_EQ(svc(&c, 0x35, {a, 0, 0, 2}), 0u);
    ASSERT_TRUE(eventually([&] { return ws[2]->done.load() + ws[1]->done.load() == 2; }));
    EXPECT_EQ(ws[0]->done.load(), 0);
    EXPECT_EQ(waiters(KWAIT_ARBITER, a), 1);
    // Type 1 increments when equal; a stale value fails and wakes nobody.
    EXPECT_EQ(svc(&c, 0x35, {a, 1, 7, 0}), KERNEL_ERR_INVALID_STATE);
    EXPECT_EQ(word(a), 1u);
    EXPECT_EQ(ws[0]->done.load(), 0);
    // Value 1 matches, so the word becomes 2 and count 0 wakes all that remain.
    EXPECT_EQ(svc(&c, 0x35, {a, 1, 1, 0}), 0u);
    EXPECT_EQ(word(a), 2u);
    ASSERT_TRUE(eventually([&] { return ws[0]->done.load() == 1; }));
    for (call *w : ws) {
        EXPECT_EQ(w->r0, 0u);
        delete w;
    }
}

TEST_F(Waits, SignalToAddressModifyByWaitingCount)
{
    guest_cpu c{};
    const struct {
        int waiting;
        int32_t count;
        uint32_t word_after;
        int woken;
    } cases[] = {
        {0, 1, 11, 0},   // nobody waits: +1
        {1, 0, 8, 1},    // count 0 (all) with a waiter: -2
        {2, -1, 8, 2},   // all, two waiters: -2
        {1, 3, 9, 1},    // 0 < waiters <= count: -1
        {2, 2, 9, 2},
        {2, 1, 10, 1},   // waiters > count > 0: unchanged
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << k.waiting << " waiting, count " << k.count);
        // Each case starts at word 10 with waiters blocked on equal to 10, then signals with type
        // 2, value 10 and the case's count.
        uint64_t a = guest_word(10);
        std::vector<call *> ws;
        for (int i = 0; i < k.waiting; i++) {
            ws.push_back(address_waiter(a, 2, 10, -1));
            ASSERT_TRUE(eventually([&] { return waiters(KWAIT_ARBITER, a) == i + 1; }));
        }
        // For example 2 waiting with count 2: 0 < 2 <= 2 so the word goes 10 to 9 and both wake;
        // with count 1 the word stays 10 and one wakes.
        EXPECT_EQ(svc(&c, 0x35, {a, 2, 10, (uint64_t)(uint32_t)k.count}), 0u);
        EXPECT_EQ(word(a), k.word_after);
        EXPECT_EQ(waiters(KWAIT_ARBITER, a), k.waiting - k.woken);
        // A stale value changes nothing.
        EXPECT_EQ(svc(&c, 0x35, {a, 2, 10, 1}), k.word_after == 10 ? 0u : KERNEL_ERR_INVALID_STATE);
        // Type 0 with count 0 wakes all still queued, so every record can be deleted.
        svc(&c, 0x35, {a, 0, 0, 0});  // release the rest
        for (call *w : ws) {
            ASSERT_TRUE(eventually([&] { return w->done.load() == 1; }));
            EXPECT_EQ(w->r0, 0u);
            delete w;
        }
    }
}

// ---- contention ----

// The guest's own mutex protocol: a compare-exchange when free, the kernel
// only when contended.
void guest_lock(guest_cpu *cpu, uint64_t m, uint32_t tag)
{
    uint32_t *w = (uint32_t *)m;
    for (;;) {
        uint32_t cur = 0;
        // Fast path: a free word (0) becomes this thread's tag without a kernel call.
        if (__atomic_compare_exchange_n(w, &cur, tag, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return;
        // The kernel's unlock writes the next owner's handle into the word, with or without the
        // waiter bit, so finding one's own tag means the lock is already held.
        if ((cur & ~kBit) == tag) return;  // handed over by the kernel
        // The waiter bit is set before queuing so the owner's unlock cannot clear the word without
        // the kernel; if the word changed meanwhile, the loop starts over.
        if (!(cur & kBit) &&
            !__atomic_compare_exchange_n(w, &cur, cur | kBit, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            continue;
        // Queues behind the owner named in cur; if that owner is stale the call returns at once
        // and the loop retries.
        svc(cpu, 0x1A, {cur & ~kBit, m, tag});
    }
}

void guest_unlock(guest_cpu *cpu, uint64_t m, uint32_t tag)
{
    // The exchange from tag to 0 succeeds only when no waiter bit is set; otherwise the kernel
    // hands the mutex to a waiter.
    uint32_t cur = tag;
    if (!__atomic_compare_exchange_n((uint32_t *)m, &cur, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        svc(cpu, 0x1B, {m});
}

// Shared by all worker threads through x0; counter, queue, head and count are touched only while
// holding mutex.
struct shared_work {
    uint64_t mutex, not_empty, not_full;
    int iterations;
    uint64_t counter;           // under the mutex
    // A ring of eight: slot (head + k) % 8 holds the k-th queued item.
    int queue[8], head, count;  // under the mutex
    uint64_t produced_sum, consumed_sum;
    int per_producer;
};

void count_under_mutex(guest_cpu *cpu)
{
    auto *s = (shared_work *)cpu->x[0];
    uint32_t me = kernel_current_thread_handle();
    for (int i = 0; i < s->iterations; i++) {
        guest_lock(cpu, s->mutex, me);
        s->counter++;
        guest_unlock(cpu, s->mutex, me);
    }
}

// Condition wait: on success the kernel handed the mutex back; after a
// time-out the caller takes it itself.
void cond_wait(guest_cpu *cpu, shared_work *s, uint64_t key, uint32_t me)
{
    // A one-second time-out, so a lost signal delays the loop instead of hanging it; on any
    // nonzero result the mutex must be retaken before count is read again.
    if (svc(cpu, 0x1C, {s->mutex, key, me, 1000000000}) != 0) guest_lock(cpu, s->mutex, me);
}

void produce(guest_cpu *cpu)
{
    auto *s = (shared_work *)cpu->x[0];
    uint32_t me = kernel_current_thread_handle();
    for (int i = 1; i <= s->per_producer; i++) {
        guest_lock(cpu, s->mutex, me);
        while (s->count == 8) cond_wait(cpu, s, s->not_full, me);
        // For example head 6 with count 3 writes slot (6 + 3) % 8 = 1, then count becomes 4.
        s->queue[(s->head + s->count++) % 8] = i;
        s->produced_sum += (uint64_t)i;
        guest_unlock(cpu, s->mutex, me);
        // Signalled after unlocking, with count 1, to wake at most one consumer.
        svc(cpu, 0x1D, {s->not_empty, 1});
    }
}

void consume(guest_cpu *cpu)
{
    auto *s = (shared_work *)cpu->x[0];
    uint32_t me = kernel_current_thread_handle();
    for (int i = 0; i < s->per_producer; i++) {
        guest_lock(cpu, s->mutex, me);
        while (s->count == 0) cond_wait(cpu, s, s->not_empty, me);
        // Consumers each take per_producer items, so two consumers drain what two producers made.
        s->consumed_sum += (uint64_t)s->queue[s->head];
        s->head = (s->head + 1) % 8;
        s->count--;
        guest_unlock(cpu, s->mutex, me);
        svc(cpu, 0x1D, {s->not_full, 1});
    }
}

TEST_F(Waits, MutexContentionAndProducerConsumer)
{
    auto *s = new shared_work{};
    s->mutex = guest_word();
    s->not_empty = guest_word();
    s->not_full = guest_word();
    s->iterations = 5000;
    std::vector<uint32_t> hs;
    // Four threads at priorities 40 to 43 each add 5000 under the guest mutex, so any lost update
    // would show in the 20000 checked below.
    for (int i = 0; i < 4; i++) hs.push_back(spawn(entry("wait.count", count_under_mutex), (uint64_t)(uintptr_t)s, 40 + i));
    for (uint32_t h : hs) join(h);
    EXPECT_EQ(s->counter, 4u * 5000u);
    // Every lock was released, so the word is back to 0.
    EXPECT_EQ(word(s->mutex), 0u);

    s->per_producer = 2000;
    hs.clear();
    for (int i = 0; i < 2; i++) {
        hs.push_back(spawn(entry("wait.produce", produce), (uint64_t)(uintptr_t)s));
        hs.push_back(spawn(entry("wait.consume", consume), (uint64_t)(uintptr_t)s));
    }
    for (uint32_t h : hs) join(h);
    // Each producer sums 1 to 2000, which is 2001000; two of them give 4002000.
    EXPECT_EQ(s->produced_sum, 2u * 2000u * 2001u / 2u);
    EXPECT_EQ(s->consumed_sum, s->produced_sum);
    EXPECT_EQ(s->count, 0);
    EXPECT_EQ(word(s->mutex), 0u);
    delete s;
}

// ---- host threads ----

struct host_facts {
    size_t stack_size = 0, altstack_size = 0;
    int altstack_disabled = 1;
    std::string full_name;
    char short_name[16] = {};
    uint64_t deep_value = 0;
};

uint64_t touch_deep(int depth, uint64_t page)
{
    // About 6 MiB of host stack before the first touch of a guest block.
    volatile char *pad = (volatile char *)alloca(64 * 1024);
    pad[0] = (char)depth;
    // pad is read after the call returns, so each 64 KiB frame stays in use until the deepest call
    // finishes; 97 calls make about 6 MiB. The read is multiplied by 0 and adds nothing.
    if (depth > 0) return touch_deep(depth - 1, page) + (uint64_t)pad[0] * 0;
    *(volatile uint64_t *)page = 0x5EED;
    return *(volatile uint64_t *)page;
}

void inspect_host_thread(guest_cpu *cpu)
{
    auto *f = (host_facts *)cpu->x[0];
    pthread_attr_t attr;
    // The stack size is left 0 if pthread_getattr_np fails, which would fail the size check.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &f->stack_size);
        pthread_attr_destroy(&attr);
    }
    stack_t ss;
    // Records whether this host thread has an alternate signal stack and how big it is.
    if (sigaltstack(nullptr, &ss) == 0) {
        f->altstack_size = ss.ss_size;
        f->altstack_disabled = (ss.ss_flags & SS_DISABLE) != 0;
    }
    f->full_name = plat_thread_full_name();
    pthread_getname_np(pthread_self(), f->short_name, sizeof f->short_name);
    const uint64_t page = 0x72F0000000ull;
    // The guest block at page is reset first so that the write in touch_deep is the first touch of
    // it.
    plat_reset_guest(page, page + PLAT_COMMIT_BLOCK);
    f->deep_value = touch_deep(96, page);
}

TEST_F(Waits, GuestHostThreadsHaveTheirStacksAndName)
{
    host_facts f;
    uint64_t e = entry("wait.inspect", inspect_host_thread);
    uint32_t h = spawn(e, (uint64_t)(uintptr_t)&f, 37);
    join(h);
    char want[64];
    // The expected name holds thread id 80, the priority 37 passed to spawn and the entry address
    // in hex.
    std::snprintf(want, sizeof want, "guest t80 p37 f_%llx", (unsigned long long)e);
    EXPECT_EQ(f.full_name, want);
    // pthread names on Linux keep at most 15 characters plus the terminator, so the short name is
    // the full name cut to 15.
    EXPECT_EQ(std::string(f.short_name), std::string(want).substr(0, 15));
    EXPECT_GE(f.stack_size, 8u << 20);
    EXPECT_EQ(f.altstack_disabled, 0);
    EXPECT_GE(f.altstack_size, 64u << 10);
    EXPECT_EQ(f.deep_value, 0x5EEDu);
}

// ---- thread-local slots ----

void scribble_tls(guest_cpu *cpu)
{
    auto *seen = (std::atomic<uint64_t> *)cpu->x[0];
    // tpidrro_el0 holds the address of this thread's slot; 64 words of it are checked.
    uint64_t *slot = (uint64_t *)cpu->tpidrro_el0;
    uint64_t nonzero = 0;
    // Any leftover bits from an earlier thread land in seen; 736 then fills the slot with ones so
    // a slot reused without zeroing would show on the next thread.
    for (int i = 0; i < 64; i++) nonzero |= slot[i];
    seen->fetch_or(nonzero);
    for (int i = 0; i < 64; i++) slot[i] = ~0ull;
}

int host_threads()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

TEST_F(Waits, FinishedThreadsLeaveNoHostThreadAndTheirSlotsAreReused)
{
    std::atomic<uint64_t> dirty{0};
    uint64_t e = entry("wait.tls", scribble_tls);
    const int before = host_threads();
    // More threads than the region has slots, one after another.
    for (int i = 0; i < 2100; i++) join(spawn(e, (uint64_t)(uintptr_t)&dirty));
    EXPECT_EQ(dirty.load(), 0u);  // every thread found its slot zeroed
    // Created but never started, so its slot is still assigned when the list is scanned.
    uint32_t last = create(e, 0);
    pthread_mutex_lock(&g_klock);
    uint64_t highest = 0;
    for (guest_thread *t = g_kthreads; t; t = t->next)
        if (t->tls > highest) highest = t->tls;
    pthread_mutex_unlock(&g_klock);
    // All the threads above fit in the first four slots, which proves slots were reused rather
    // than taken anew.
    EXPECT_LT(highest, KERNEL_TLS_BASE + 4 * KERNEL_TLS_SLOT);
    EXPECT_GE(thread_of(last)->tls, KERNEL_TLS_BASE);
    // The host threads themselves are gone (each one ends just after its
    // guest thread is marked finished).
    EXPECT_TRUE(eventually([&] { return host_threads() <= before; })) << host_threads() << " vs " << before;
}

TEST_F(Waits, TooManyLiveThreadsIsFatal)
{
    // create only registers a thread without starting it, so the 2049 threads all stay live until
    // the process dies.
    EXPECT_DEATH(
        {
            for (int i = 0; i < 2049; i++) create(0x7000000100, 0);
        },
        "FATAL: too many guest threads\n");
}

// ---- the reboot pair ----

void spin_at_unwind_point(guest_cpu *cpu)
{
    auto *reached = (std::atomic<int> *)cpu->x[0];
    // Set before the loop, so the test knows the thread has reached its unwind point.
    reached->store(1);
    for (;;) {
        // The only place this thread can be unwound; it never returns otherwise.
        rt_unwind_point();
        plat_sleep_until_ns(plat_now_ns() + 100000);
    }
}

// A 60-second sleep, far longer than the test, so only the stop can end it.
void sleep_long(guest_cpu *cpu) { svc(cpu, 0x0B, {60000000000ull}); }

int g_stop_callbacks;
void count_stop_callback() { g_stop_callbacks++; }

TEST_F(Waits, StopThreadsUnwindsEveryWaitAndResetForgetsThem)
{
    event_handles e = new_event();
    // m is owned by 0x999 with the waiter bit set and a holds 3, so the lock and the equal-to-3
    // address wait both block.
    uint64_t m = guest_word(0x999 | kBit), a = guest_word(3), key = guest_word(), m2 = guest_word();
    call wait_sync, lock, addr;
    wait_sync.n = 0x18;
    wait_sync.a[1] = handles({e.r});
    wait_sync.a[2] = 1;
    wait_sync.a[3] = kForever;
    lock.n = 0x1A;
    // Owner 0x999 matches the word, so the lock queues under tag 0x777 rather than returning
    // early.
    lock.a[0] = 0x999;
    lock.a[1] = m;
    lock.a[2] = 0x777;
    addr.n = 0x34;
    addr.a[0] = a;
    addr.a[1] = 2;
    // Equal type with value 3, which matches the word, so the thread blocks.
    addr.a[2] = 3;
    addr.a[3] = kForever;
    cv_waiter cv{m2, key, -1};
    std::atomic<int> spinning{0};
    // Six threads, each blocked a different way: a handle wait, a mutex, an address, a condition
    // variable, a long sleep and a spin.
    std::vector<uint32_t> hs = {start_call(&wait_sync), start_call(&lock), start_call(&addr), start_cv_waiter(&cv, 44),
                                spawn(entry("wait.sleep_long", sleep_long), 0),
                                spawn(entry("wait.spin", spin_at_unwind_point), (uint64_t)(uintptr_t)&spinning)};
    ASSERT_TRUE(eventually([&] {
        return sync_waiters() == 1 && waiters(KWAIT_MUTEX, m) == 1 && waiters(KWAIT_ARBITER, a) == 1 &&
               waiters(KWAIT_CONDVAR, key) == 1 && spinning.load() == 1;
    }));
    EXPECT_EQ(kernel_live_threads(), 6);
    g_stop_callbacks = 0;
    testing::internal::CaptureStderr();
    // Must end every one of the six blocked threads and report the stop on stderr.
    kernel_stop_threads(count_stop_callback);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("[reboot] 6 guest threads stopped in "), std::string::npos) << out;
    for (uint32_t h : hs) EXPECT_TRUE(thread_of(h)->finished) << h;
    EXPECT_EQ(kernel_live_threads(), 0);
    // Unwound at their next check: no call returned to its caller.
    EXPECT_EQ(wait_sync.done + lock.done + addr.done, 0);
    EXPECT_EQ(cv.r0, ~0ull);

    kernel_reset();
    // After reset no handle 257 exists and the unwind flag is clear again.
    EXPECT_EQ(handle_get(257), nullptr);
    EXPECT_EQ(g_rt_unwind, 0);
    // Threads start over at id 80 and handle 257, and run normally.
    std::atomic<int> ran{0};
    uint32_t h = spawn(entry("wait.after_reset", [](guest_cpu *cpu) { ((std::atomic<int> *)cpu->x[0])->store(1); }),
                       (uint64_t)(uintptr_t)&ran);
    // The first thread after reset reuses handle 257 and id 80.
    EXPECT_EQ(h, 257u);
    EXPECT_EQ(thread_of(h)->id, 80u);
    join(h);
    EXPECT_EQ(ran.load(), 1);
}

TEST_F(Waits, SleepThread)
{
    struct sleeper {
        std::atomic<uint64_t> zero_blocked{~0ull}, blocked{0}, elapsed{0};
    } s;
    spawn(entry("wait.sleeper",
                [](guest_cpu *cpu) {
                    auto *sp = (sleeper *)cpu->x[0];
                    uint64_t before = g_blocked_ns;
                    svc(cpu, 0x0B, {0});
                    // A negative sleep, like a zero one, adds nothing to the blocked time.
                    svc(cpu, 0x0B, {(uint64_t)-5});
                    sp->zero_blocked = g_blocked_ns - before;
                    uint64_t t0 = plat_now_ns();
                    svc(cpu, 0x0B, {3000000});
                    sp->elapsed = plat_now_ns() - t0;
                    sp->blocked = g_blocked_ns - before;
                }),
          (uint64_t)(uintptr_t)&s);
    ASSERT_TRUE(eventually([&] { return s.blocked.load() != 0; }));
    EXPECT_EQ(s.zero_blocked.load(), 0u);
    // The sleep lasts its whole time, and that time counts as blocked.
    EXPECT_GE(s.elapsed.load(), 3000000u);
    // 2900000 ns rather than the full 3 ms, while never more than the elapsed time measured around
    // the call.
    EXPECT_GE(s.blocked.load(), 2900000u);
    EXPECT_LE(s.blocked.load(), s.elapsed.load());
}

}  // namespace
