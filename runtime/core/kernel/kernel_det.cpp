/* The deterministic scheduler and the virtual clock. One guest thread holds
 * the run right at a time; every other guest thread sleeps on its own
 * condition variable until the scheduler grants it the right, so the order
 * of events depends only on the virtual clock, the sequence counter and the
 * thread ids, never on how the host schedules its threads. */
#include "runtime/core/kernel/kernel_det.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "runtime/core/kernel/kernel.h"
#include "runtime/core/kernel/kernel_internal.h"
#include "runtime/core/plat/plat.h"

namespace {

constexpr uint64_t kClockStart = 1000000000ull;
constexpr uint64_t kClockStep = 1000ull;
constexpr uint64_t kMutexRetryNs = 1000ull;
constexpr int kTraceBudget = 400;

/* Also read without g_klock (diag_now_ns, the vsync timer set-up). */
std::atomic<uint64_t> g_vclock{kClockStart};

/* The thread in state running; guarded by g_klock. */
guest_thread *g_holder;
/* Set while the scheduler decides: wakes from timer callbacks then only
 * make threads ready, the running scheduler picks them up. */
bool g_scheduling;

int g_trace_grants = kTraceBudget;
int g_trace_blocks = kTraceBudget;

bool trace_on()
{
    static const bool on = std::getenv("TAVO_DET_TRACE") != nullptr;
    return on;
}

/* Moves the clock forward to t, never backwards. */
void clock_forward(uint64_t t)
{
    uint64_t cur = g_vclock.load(std::memory_order_relaxed);
    while (cur < t && !g_vclock.compare_exchange_weak(cur, t, std::memory_order_relaxed)) {
    }
}

void make_ready(guest_thread *t)
{
    t->det_state = KDET_READY;
    t->ready_seq = g_kseq++;
}

void wake_by_deadline(guest_thread *t)
{
    t->woken_by_deadline = 1;
    make_ready(t);
}

/* The timer with the smallest (deadline, sequence), or -1. */
int earliest_timer()
{
    int best = -1;
    for (int i = 0; i < g_ktimer_count; i++) {
        const kernel_timer &k = g_ktimers[i];
        if (best < 0 || k.deadline < g_ktimers[best].deadline ||
            (k.deadline == g_ktimers[best].deadline && k.seq < g_ktimers[best].seq))
            best = i;
    }
    return best;
}

/* The blocked thread with a deadline and the smallest (deadline, id). */
guest_thread *earliest_deadline()
{
    guest_thread *best = nullptr;
    for (guest_thread *t = g_kthreads; t; t = t->next) {
        if (t->det_state != KDET_BLOCKED || t->deadline < 0) continue;
        if (!best || t->deadline < best->deadline || (t->deadline == best->deadline && t->id < best->id)) best = t;
    }
    return best;
}

guest_thread *first_ready()
{
    guest_thread *best = nullptr;
    for (guest_thread *t = g_kthreads; t; t = t->next)
        if (t->det_state == KDET_READY && (!best || t->ready_seq < best->ready_seq)) best = t;
    return best;
}

/* Removes the timer (the last row takes its place) and runs its callback,
 * which may signal objects and arm new timers. */
void fire(int index)
{
    const kernel_timer k = g_ktimers[index];
    g_ktimers[index] = g_ktimers[--g_ktimer_count];
    k.fn(k.object);
}

void grant(guest_thread *t)
{
    if (trace_on() && g_trace_grants > 0) {
        g_trace_grants--;
        std::fprintf(stderr, "[det] -> t%llu (prio %d) vnow %llu\n", (unsigned long long)t->id, t->priority,
                     (unsigned long long)g_vclock.load(std::memory_order_relaxed));
    }
    t->det_state = KDET_RUNNING;
    g_holder = t;
    t->granted = 1;
    pthread_cond_signal(&t->cond);
}

/* Sleeps on the calling thread's own condition variable until the
 * scheduler grants it the run right. */
void wait_for_grant(guest_thread *t)
{
    const uint64_t t0 = plat_now_ns();
    while (!t->granted) pthread_cond_wait(&t->cond, &g_klock);
    g_blocked_ns += plat_now_ns() - t0;
}

}  // namespace

extern "C" {

uint64_t kernel_vnow(int advance)
{
    if (advance) return g_vclock.fetch_add(kClockStep, std::memory_order_relaxed) + kClockStep;
    return g_vclock.load(std::memory_order_relaxed);
}

void kernel_det_schedule(void)
{
    g_holder = nullptr;
    g_scheduling = true;
    int idle_fires = 0;
    for (;;) {
        const uint64_t now = g_vclock.load(std::memory_order_relaxed);
        const int timer = earliest_timer();
        guest_thread *sleeper = earliest_deadline();
        const bool timer_due = timer >= 0 && g_ktimers[timer].deadline <= now;
        const bool sleeper_due = sleeper && (uint64_t)sleeper->deadline <= now;
        if (timer_due) {
            // At equal deadlines the timer goes first.
            if (sleeper_due && (uint64_t)sleeper->deadline < g_ktimers[timer].deadline)
                wake_by_deadline(sleeper);
            else
                fire(timer);
            continue;
        }
        if (sleeper_due) {
            wake_by_deadline(sleeper);
            continue;
        }
        if (guest_thread *next = first_ready()) {
            grant(next);
            break;
        }
        // Nobody can run: jump the clock to whatever comes next.
        if (timer < 0 && !sleeper) break;  // the run stalls until a wake
        if (timer >= 0 && (!sleeper || g_ktimers[timer].deadline <= (uint64_t)sleeper->deadline)) {
            // Without a sleeper, only timers can wake anybody. Once every
            // armed timer has fired without readying a thread, a periodic
            // one (vsync) would fire for ever with g_klock held: stall
            // instead, until a wake or a new thread.
            if (!sleeper && idle_fires++ > g_ktimer_count) break;
            clock_forward(g_ktimers[timer].deadline);
            fire(timer);
        } else {
            clock_forward((uint64_t)sleeper->deadline);
            wake_by_deadline(sleeper);
        }
    }
    g_scheduling = false;
}

bool kernel_det_block(int64_t deadline)
{
    guest_thread *t = kernel_current_thread();
    if (trace_on() && g_trace_blocks > 0) {
        g_trace_blocks--;
        std::fprintf(stderr, "[det] t%llu blocks (svc %02x, deadline %lld)\n", (unsigned long long)t->id,
                     __atomic_load_n(&t->last_svc, __ATOMIC_RELAXED), (long long)deadline);
    }
    t->det_state = KDET_BLOCKED;
    t->deadline = deadline;
    t->granted = 0;
    t->woken_by_deadline = 0;
    kernel_det_schedule();
    wait_for_grant(t);
    t->deadline = -1;
    return !t->woken_by_deadline;
}

void kernel_det_yield(uint64_t ns)
{
    guest_thread *t = kernel_current_thread();
    g_vclock.fetch_add(ns, std::memory_order_relaxed);
    make_ready(t);
    t->granted = 0;
    kernel_det_schedule();
    wait_for_grant(t);
}

void kernel_det_woken(void)
{
    if (!g_holder && !g_scheduling) kernel_det_schedule();
}

bool kernel_det_idle(void) { return !g_holder && !g_scheduling; }

void kernel_det_mutex_lock(pthread_mutex_t *mutex)
{
    guest_thread *t = kernel_current_thread();
    if (!g_kdet || !t) {
        pthread_mutex_lock(mutex);
        return;
    }
    // Blocking here would hold the run right while the owner, perhaps a
    // guest thread waiting for it, could never run.
    while (pthread_mutex_trylock(mutex) != 0) {
        klock_guard lock;
        kernel_det_yield(kMutexRetryNs);
    }
}

}  // extern "C"
