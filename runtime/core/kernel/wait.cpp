/* Waits and address arbitration. Mutex, condition-variable and address
 * words live in guest memory, where guest code changes them without the
 * kernel lock: the kernel changes them only with atomic operations. */
#include "runtime/core/kernel/wait.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "runtime/core/kernel/kernel.h"
#include "runtime/core/kernel/kernel_internal.h"
#include "runtime/core/kernel/kernel_det.h"
#include "runtime/core/ipc/vi_vsync.h"
#include "runtime/core/plat/plat.h"
#include "runtime/core/kernel/svc_internal.h"

namespace {

// Left in x1 by WaitSynchronization whenever no handle index is reported: on errors, cancellations
// and time-outs.
constexpr uint32_t kNoIndex = 0xFFFFFFFFu;
// A long sleep is cut into slices of this many nanoseconds, so kernel_unwinding is checked between
// slices and a sleeping thread can leave within one slice.
constexpr uint64_t kSleepSlice = 50000000ull;

/* An arbitration word: 4-byte aligned, inside the window and writable by
 * the guest. The kernel reads and changes it on the guest's word: a word on
 * a page the guest may not write is refused like one outside the window,
 * never faulted on. */
bool word_ok(uint64_t addr) { return (addr & 3) == 0 && svc_guest_range_ok(addr, 4, 1); }
/* The owner part of a mutex word names a thread: neither 0 nor all ones. */
bool owner_named(uint32_t owner)
{
    // The waiter bit is cleared before the test, so a word that is only the waiter bit counts as
    // naming nobody.
    const uint32_t who = owner & ~KERNEL_MUTEX_WAITERS;
    return who != 0 && who != (~0u & ~KERNEL_MUTEX_WAITERS);
}
// The guest address is used directly as the host pointer; callers pass only words accepted by
// word_ok.
uint32_t *word_at(uint64_t addr) { return reinterpret_cast<uint32_t *>(addr); }
uint32_t word_load(uint64_t addr) { return __atomic_load_n(word_at(addr), __ATOMIC_ACQUIRE); }
uint32_t word_exchange(uint64_t addr, uint32_t v) { return __atomic_exchange_n(word_at(addr), v, __ATOMIC_ACQ_REL); }
/* On failure `expected` receives the current word. */
bool word_cas(uint64_t addr, uint32_t &expected, uint32_t desired)
{
    // Strong compare-exchange, so it fails only when the word really differs; callers loop on
    // that, retrying with the refreshed `expected`.
    return __atomic_compare_exchange_n(word_at(addr), &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// Pushes at the head, so g_waitlist runs newest first. wake_address therefore wakes the latest
// waiters first, and best_waiter prefers the latest among equal priorities.
void arb_push(guest_thread *t)
{
    t->arb_next = g_waitlist;
    g_waitlist = t;
}

// Walks the links by address so the head needs no special case; a thread not on the list is left
// alone.
void arb_remove(guest_thread *t)
{
    for (guest_thread **link = &g_waitlist; *link; link = &(*link)->arb_next) {
        if (*link == t) {
            *link = t->arb_next;
            t->arb_next = nullptr;
            return;
        }
    }
}

// Holds the guest threads blocked in WaitSynchronization, kept apart from the arbitration list by
// its own link field.
void sync_push(guest_thread *t)
{
    t->sync_next = g_ksyncwait;
    g_ksyncwait = t;
}

void sync_remove(guest_thread *t)
{
    for (guest_thread **link = &g_ksyncwait; *link; link = &(*link)->sync_next) {
        if (*link == t) {
            *link = t->sync_next;
            t->sync_next = nullptr;
            return;
        }
    }
}

/* The waiter of a kind on an address with the lowest priority value, the
 * first in list order among equals; `count` receives how many there are. */
guest_thread *best_waiter(uint32_t kind, uint64_t addr, int *count)
{
    // The strict less-than keeps the earlier thread on a tie. Example: priorities 44, 28, 28 in
    // list order give the first 28.
    guest_thread *best = nullptr;
    int n = 0;
    for (guest_thread *t = g_waitlist; t; t = t->arb_next) {
        if (t->wait_kind != kind || t->wait_addr != addr) continue;
        n++;
        if (!best || t->priority < best->priority) best = t;
    }
    if (count) *count = n;
    return best;
}

/* Wakes the address waiters in list order, at most count of them (all when
 * count <= 0). */
void wake_address(uint64_t addr, int32_t count)
{
    // The wait state is cleared and the result set before kernel_wake, because kernel_arb_wait
    // only leaves its loop once wait_kind reads KWAIT_NONE. Example: count 2 with three waiters
    // wakes the first two in list order.
    int woken = 0;
    for (guest_thread *t = g_waitlist; t; t = t->arb_next) {
        if (t->wait_kind != KWAIT_ARBITER || t->wait_addr != addr) continue;
        t->wait_kind = KWAIT_NONE;
        t->wait_result = 0;
        kernel_wake(t);
        if (count > 0 && ++woken >= count) break;
    }
}

void vsync_backtrace(const guest_cpu *cpu, const uint32_t *handles, int32_t count, int64_t timeout)
{
    // The variable is read once per process, so the variable has to be set before the first wait
    // for the reports to turn on.
    static const bool on = std::getenv("TOLVENAR_VSYNC_BT") != nullptr;
    static std::atomic<int> reports{0};
    if (!on || reports.load(std::memory_order_relaxed) >= 2) return;
    uint32_t vsync = vi_vsync_handle();
    if (!vsync) return;
    for (int32_t i = 0; i < count; i++) {
        if (handles[i] != vsync) continue;
        // The earlier load is only a quick exit; this fetch_add is what caps the reports at two
        // when threads race.
        if (reports.fetch_add(1, std::memory_order_relaxed) >= 2) return;
        std::fprintf(stderr, "[vsync-bt] wait on vsync (%d handles, timeout %lld) lr %llx:\n", count,
                     (long long)timeout, (unsigned long long)cpu->x[30]);
        plat_print_backtrace();
        return;
    }
}

}  // namespace

extern "C" {

// A negative timeout gives -1, which means no deadline. The deterministic mode measures from the
// virtual clock. The sum saturates: timeout INT64_MAX at now 5 gives INT64_MAX rather than a
// wrapped negative value, which would read as "no deadline".
int64_t kernel_deadline(int64_t timeout_ns)
{
    if (timeout_ns < 0) return -1;
    uint64_t now = g_kdet ? kernel_vnow(0) : plat_now_ns();
    uint64_t d = now + (uint64_t)timeout_ns;
    return d > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)d;
}

// Must be called with g_klock held, since the condition waits release and retake it. Returns true
// on any wake, spurious ones included, so every caller re-checks its own condition. Guest threads
// sleep on their own condition; other threads share g_kcond and are counted in g_kcond_waiters
// while they sleep.
bool kernel_wait_cond(int64_t deadline)
{
    guest_thread *t = kernel_current_thread();
    if (g_kdet && t && t->det_state == KDET_RUNNING) return kernel_det_block(deadline);
    pthread_cond_t *cond = t ? &t->cond : &g_kcond;
    if (!t) g_kcond_waiters++;
    const uint64_t t0 = plat_now_ns();
    bool woken = true;
    if (deadline < 0) {
        pthread_cond_wait(cond, &g_klock);
    } else {
        struct timespec ts;
        // Example: deadline 3500000000 gives tv_sec 3 and tv_nsec 500000000.
        ts.tv_sec = (time_t)(deadline / 1000000000);
        ts.tv_nsec = (long)(deadline % 1000000000);
        // A time-out that plat_now_ns does not confirm yet counts as a
        // wake-up: the caller checks again and waits for the rest.
        if (pthread_cond_timedwait(cond, &g_klock, &ts) == ETIMEDOUT && plat_now_ns() >= (uint64_t)deadline)
            woken = false;
    }
    if (!t) g_kcond_waiters--;
    g_blocked_ns += plat_now_ns() - t0;
    return woken;
}

// The caller sets wait_kind, wait_addr and wait_result and holds the lock. A waker ends the wait
// by clearing wait_kind, and the result it stored is returned. Unwinding, a pending cancel and a
// time-out end the wait here instead. The thread is unlinked on every exit.
uint32_t kernel_arb_wait(int64_t timeout_ns)
{
    guest_thread *t = kernel_current_thread();
    if (!t) return KERNEL_ERR_INVALID_STATE;  // only guest threads can queue
    int64_t deadline = kernel_deadline(timeout_ns);
    arb_push(t);
    while (t->wait_kind != KWAIT_NONE) {
        uint32_t result;
        if (kernel_unwinding()) {
            result = KERNEL_ERR_CANCELLED;
        } else if (t->cancel_pending) {
            t->cancel_pending = 0;
            result = KERNEL_ERR_CANCELLED;
        } else if (kernel_wait_cond(deadline)) {
            continue;
        } else if (t->wait_kind == KWAIT_MUTEX) {
            // Moved over to wait for the mutex: that wait has no deadline.
            deadline = -1;
            continue;
        } else if (t->wait_kind == KWAIT_NONE) {
            break;  // served just as the deadline passed
        } else {
            result = KERNEL_ERR_TIMED_OUT;
        }
        t->wait_kind = KWAIT_NONE;
        t->wait_result = result;
    }
    arb_remove(t);
    return t->wait_result;
}

// Caller holds the kernel lock. The word goes straight to the chosen waiter's tag, plus the waiter
// bit while others remain. Example: two mutex waiters, chosen tag 0x20, gives 0x20 |
// KERNEL_MUTEX_WAITERS. With no waiter the word becomes 0.
void kernel_mutex_handover(uint64_t mutex_addr)
{
    int n = 0;
    guest_thread *next = best_waiter(KWAIT_MUTEX, mutex_addr, &n);
    if (!next) {
        word_exchange(mutex_addr, 0);
        return;
    }
    word_exchange(mutex_addr, next->wait_tag | (n > 1 ? KERNEL_MUTEX_WAITERS : 0));
    next->wait_kind = KWAIT_NONE;
    next->wait_result = 0;
    kernel_wake(next);
}

void kernel_svc_sleep_thread(guest_cpu *cpu)
{
    const int64_t ns = (int64_t)cpu->x[0];
    // Deterministic guest threads sleep in virtual time: a zero or negative sleep is a det yield,
    // and a longer one blocks until the virtual clock passes the target.
    if (g_kdet && kernel_current_thread()) {
        klock_guard lock;
        if (ns < 1) {
            kernel_det_yield(20000);
            return;
        }
        const uint64_t target = kernel_vnow(0) + (uint64_t)ns;
        while (kernel_vnow(0) < target && !kernel_unwinding()) kernel_det_block((int64_t)target);
        return;
    }
    if (ns < 1) {
        std::this_thread::yield();
        return;
    }
    const uint64_t start = plat_now_ns();
    // Saturates so that a huge ns cannot wrap to an end before start, which would skip the sleep.
    const uint64_t end = start + (uint64_t)ns < start ? UINT64_MAX : start + (uint64_t)ns;
    // The whole sleep counts as blocked, including the moments between
    // slices: a thread preempted there is still asleep to the guest.
    uint64_t now = start;
    while (!kernel_unwinding()) {
        now = plat_now_ns();
        if (now >= end) break;
        uint64_t slice = end - now < kSleepSlice ? end - now : kSleepSlice;
        now = plat_sleep_until_ns(now + slice);
    }
    g_blocked_ns += now - start;
}

// Takes the handle array in x1, the count in x2 and the timeout in x3. It returns the status in x0
// and the signalled index in x1. The handles are copied before the lock is taken, and every pass
// rescans them all.
void kernel_svc_wait_synchronization(guest_cpu *cpu)
{
    const uint64_t array = cpu->x[1];
    const int32_t count = (int32_t)cpu->x[2];
    const int64_t timeout = (int64_t)cpu->x[3];
    cpu->x[1] = kNoIndex;
    if (count < 0 || count > KERNEL_MAX_WAIT_HANDLES) {
        cpu->x[0] = KERNEL_ERR_OUT_OF_RANGE;
        return;
    }
    uint32_t handles[KERNEL_MAX_WAIT_HANDLES];
    if (count > 0) {
        // Only the read is checked, over 4 bytes per handle. A count of 0 skips the check and then
        // waits only for a cancel, unwinding or the deadline.
        if (!svc_guest_range_ok(array, 4ull * (uint64_t)count, 0)) {
            cpu->x[0] = KERNEL_ERR_INVALID_ADDRESS;
            return;
        }
        for (int32_t i = 0; i < count; i++) handles[i] = reinterpret_cast<const uint32_t *>(array)[i];
    }
    vsync_backtrace(cpu, handles, count, timeout);

    klock_guard lock;
    guest_thread *self = kernel_current_thread();
    const int64_t deadline = kernel_deadline(timeout);
    for (;;) {
        // Scanned in array order: the lowest signalled index wins. An invalid handle fails the
        // call unless an earlier handle is signalled.
        for (int32_t i = 0; i < count; i++) {
            kernel_object *obj = handle_get(handles[i]);
            if (!obj) {
                cpu->x[0] = KERNEL_ERR_INVALID_HANDLE;
                return;
            }
            if (obj->signalled) {
                cpu->x[0] = KERNEL_OK;
                cpu->x[1] = (uint32_t)i;
                return;
            }
        }
        // Checked after the scan, so an already signalled handle beats a pending cancel. The flag
        // is consumed here.
        if (self && self->cancel_pending) {
            self->cancel_pending = 0;
            cpu->x[0] = KERNEL_ERR_CANCELLED;
            return;
        }
        if (kernel_unwinding()) {
            cpu->x[0] = KERNEL_ERR_CANCELLED;
            return;
        }
        // Zero is a poll: one scan, no sleep.
        if (timeout == 0) {
            cpu->x[0] = KERNEL_ERR_TIMED_OUT;
            return;
        }
        bool woken;
        if (self) {
            // The thread stays on g_ksyncwait, with in_sync_wait set, only while it sleeps. It is
            // off the list again before the rescan.
            self->in_sync_wait = 1;
            sync_push(self);
            woken = kernel_wait_cond(deadline);
            sync_remove(self);
            self->in_sync_wait = 0;
        } else {
            woken = kernel_wait_cond(deadline);
        }
        if (!woken) {
            cpu->x[0] = KERNEL_ERR_TIMED_OUT;
            return;
        }
    }
}

// Sets the flag even on a thread that is not waiting, so that thread's next WaitSynchronization,
// arbitration wait or lock wait returns at once and consumes it.
void kernel_svc_cancel_synchronization(guest_cpu *cpu)
{
    klock_guard lock;
    guest_thread *t = kernel_thread_of((uint32_t)cpu->x[0]);
    if (!t) {
        cpu->x[0] = KERNEL_ERR_INVALID_HANDLE;
        return;
    }
    t->cancel_pending = 1;
    kernel_wake(t);
    cpu->x[0] = KERNEL_OK;
}

// Takes the owner word in x0, the mutex address in x1 and the caller's tag in x2. The caller is
// queued only if the word still reads owner | KERNEL_MUTEX_WAITERS under the lock; any change
// returns OK so the guest retries. A handover ends the wait, which has no deadline.
void kernel_svc_arbitrate_lock(guest_cpu *cpu)
{
    const uint32_t owner = (uint32_t)cpu->x[0];
    const uint64_t mutex = cpu->x[1];
    const uint32_t tag = (uint32_t)cpu->x[2];
    if (!word_ok(mutex)) {
        cpu->x[0] = KERNEL_ERR_INVALID_ADDRESS;
        return;
    }
    // A word that names nobody as its owner would queue the caller for an
    // unlock that nobody will ever make.
    if (!owner_named(owner)) {
        cpu->x[0] = KERNEL_ERR_INVALID_HANDLE;
        return;
    }
    klock_guard lock;
    if (word_load(mutex) != (owner | KERNEL_MUTEX_WAITERS)) {
        cpu->x[0] = KERNEL_OK;  // the owner changed: the guest tries again
        return;
    }
    guest_thread *t = kernel_current_thread();
    if (!t) {
        cpu->x[0] = KERNEL_ERR_INVALID_STATE;
        return;
    }
    t->wait_kind = KWAIT_MUTEX;
    t->wait_addr = mutex;
    t->wait_tag = tag;
    t->wait_result = 0;
    arb_push(t);
    while (t->wait_kind != KWAIT_NONE) {
        if (kernel_unwinding()) {
            t->wait_kind = KWAIT_NONE;
            t->wait_result = KERNEL_ERR_CANCELLED;
        } else if (t->cancel_pending) {
            t->cancel_pending = 0;
            t->wait_kind = KWAIT_NONE;
            t->wait_result = KERNEL_ERR_CANCELLED;
        } else {
            kernel_wait_cond(-1);
        }
    }
    arb_remove(t);
    // A cancelled lock wait reports OK, so the guest re-runs its acquire loop.
    cpu->x[0] = t->wait_result == KERNEL_ERR_CANCELLED ? KERNEL_OK : t->wait_result;
}

void kernel_svc_arbitrate_unlock(guest_cpu *cpu)
{
    const uint64_t mutex = cpu->x[0];
    if (!word_ok(mutex)) {
        cpu->x[0] = KERNEL_ERR_INVALID_ADDRESS;
        return;
    }
    klock_guard lock;
    // Whatever the word holds, it is overwritten with the next waiter's tag or 0.
    kernel_mutex_handover(mutex);
    cpu->x[0] = KERNEL_OK;
}

// Takes the mutex in x0, the key in x1, the tag in x2 and the timeout in x3. Setting the key to 1
// marks waiters, and handing the mutex over releases it. The lock is held from here until
// kernel_wait_cond sleeps, so a signal cannot slip between the release and the queueing.
void kernel_svc_wait_process_wide_key(guest_cpu *cpu)
{
    const uint64_t mutex = cpu->x[0];
    const uint64_t key = cpu->x[1];
    const uint32_t tag = (uint32_t)cpu->x[2];
    const int64_t timeout = (int64_t)cpu->x[3];
    if (!word_ok(mutex) || !word_ok(key)) {
        cpu->x[0] = KERNEL_ERR_INVALID_ADDRESS;
        return;
    }
    klock_guard lock;
    guest_thread *t = kernel_current_thread();
    if (!t) {
        cpu->x[0] = KERNEL_ERR_INVALID_STATE;
        return;
    }
    t->wait_kind = KWAIT_CONDVAR;
    t->wait_addr = key;
    t->wait_mutex = mutex;
    t->wait_tag = tag;
    t->wait_result = 0;
    word_exchange(key, 1);
    kernel_mutex_handover(mutex);
    cpu->x[0] = kernel_arb_wait(timeout);
}

void kernel_svc_signal_process_wide_key(guest_cpu *cpu)
{
    const uint64_t key = cpu->x[0];
    const int32_t count = (int32_t)cpu->x[1];
    if (!word_ok(key)) {
        cpu->x[0] = KERNEL_ERR_INVALID_ADDRESS;
        return;
    }
    klock_guard lock;
    cpu->x[0] = KERNEL_OK;
    if (!g_waitlist) {
        word_exchange(key, 0);
        return;
    }
    int served = 0;
    // Each served thread leaves KWAIT_CONDVAR, so the loop ends. Highest priority first.
    while (guest_thread *t = best_waiter(KWAIT_CONDVAR, key, nullptr)) {
        t->wait_result = 0;
        // Both words were checked when the thread began to wait.
        const uint64_t mutex = t->wait_mutex;
        uint32_t word = word_load(mutex);
        for (;;) {
            // A held mutex gets the waiter bit, and the thread is moved to wait for it, still
            // asleep. A free mutex is taken for the thread with its tag, and the thread is woken.
            // A failed CAS refreshes `word` and retries.
            if (word != 0) {
                if ((word & KERNEL_MUTEX_WAITERS) || word_cas(mutex, word, word | KERNEL_MUTEX_WAITERS)) {
                    t->wait_kind = KWAIT_MUTEX;
                    t->wait_addr = mutex;
                    break;
                }
            } else if (word_cas(mutex, word, t->wait_tag)) {
                t->wait_kind = KWAIT_NONE;
                kernel_wake(t);
                break;
            }
        }
        // A count of 0 or less serves every waiter. Example: count 1 with two waiters serves one,
        // and the key stays 1.
        if (count > 0 && ++served >= count) break;
    }
    if (!best_waiter(KWAIT_CONDVAR, key, nullptr)) word_exchange(key, 0);
}

// Takes the address in x0, the type in x1, the value in x2 and the timeout in x3. Comparisons are
// signed. A failed condition returns INVALID_STATE without waiting.
void kernel_svc_wait_for_address(guest_cpu *cpu)
{
    const uint64_t addr = cpu->x[0];
    const uint32_t type = (uint32_t)cpu->x[1];
    const int32_t value = (int32_t)cpu->x[2];
    const int64_t timeout = (int64_t)cpu->x[3];
    if (!word_ok(addr)) {
        cpu->x[0] = KERNEL_ERR_INVALID_ADDRESS;
        return;
    }
    klock_guard lock;
    uint32_t w = word_load(addr);
    switch (type) {
    case 0:  // wait if less than
        if (!((int32_t)w < value)) {
            cpu->x[0] = KERNEL_ERR_INVALID_STATE;
            return;
        }
        break;
    case 1:  // decrement and wait if less than
        // Decrements atomically only while the condition holds. Example: word 3 with value 5
        // becomes 2, then the thread waits. The decrement stands even when the timeout is 0.
        for (;;) {
            if (!((int32_t)w < value)) {
                cpu->x[0] = KERNEL_ERR_INVALID_STATE;
                return;
            }
            if (word_cas(addr, w, w - 1)) break;
        }
        break;
    case 2:  // wait if equal
        if ((int32_t)w != value) {
            cpu->x[0] = KERNEL_ERR_INVALID_STATE;
            return;
        }
        break;
    default:
        cpu->x[0] = KERNEL_ERR_INVALID_ENUM;
        return;
    }
    if (timeout == 0) {
        cpu->x[0] = KERNEL_ERR_TIMED_OUT;
        return;
    }
    guest_thread *t = kernel_current_thread();
    if (!t) {
        cpu->x[0] = KERNEL_ERR_INVALID_STATE;
        return;
    }
    t->wait_kind = KWAIT_ARBITER;
    t->wait_addr = addr;
    t->wait_result = 0;
    cpu->x[0] = kernel_arb_wait(timeout);
}

// Takes the address in x0, the type in x1, the value in x2 and the count in x3. Types 1 and 2
// change the word only if it equals value, and they wake nobody when it does not.
void kernel_svc_signal_to_address(guest_cpu *cpu)
{
    const uint64_t addr = cpu->x[0];
    const uint32_t type = (uint32_t)cpu->x[1];
    const int32_t value = (int32_t)cpu->x[2];
    const int32_t count = (int32_t)cpu->x[3];
    if (!word_ok(addr)) {
        cpu->x[0] = KERNEL_ERR_INVALID_ADDRESS;
        return;
    }
    klock_guard lock;
    int32_t change;
    switch (type) {
    case 0:  // signal
        wake_address(addr, count);
        cpu->x[0] = KERNEL_OK;
        return;
    case 1:  // signal and increment if equal
        change = 1;
        break;
    case 2: {  // signal and modify by waiting count if equal
        int n = 0;
        best_waiter(KWAIT_ARBITER, addr, &n);
        // With n waiters: none gives +1, an unbounded count gives -2, a count covering all gives
        // -1, otherwise 0. Example: value 7, three waiters, count 2 gives change 0, so the word
        // must still be 7.
        if (n == 0)
            change = 1;
        else if (count <= 0)
            change = -2;
        else if (n <= count)
            change = -1;
        else
            change = 0;
        break;
    }
    default:
        cpu->x[0] = KERNEL_ERR_INVALID_ENUM;
        return;
    }
    uint32_t expected = (uint32_t)value;
    // Unsigned addition, so value + change wraps instead of overflowing a signed int.
    if (!word_cas(addr, expected, (uint32_t)value + (uint32_t)change)) {
        cpu->x[0] = KERNEL_ERR_INVALID_STATE;
        return;
    }
    wake_address(addr, count);
    cpu->x[0] = KERNEL_OK;
}

}  // extern "C"
