/* Guest threads: records, thread-local slots, host threads, and the reboot
 * pair that stops and forgets them. */
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/dispatch/fiber.h"
#include "runtime/core/kernel/kernel.h"
#include "runtime/core/kernel/kernel_internal.h"
#include "runtime/core/diag/diag_watch.h"
#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/kernel/kernel_det.h"
#include "runtime/core/plat/plat.h"

namespace {

/* Recompiled calls nest on the host stack, far deeper than the guest's own
 * stack would suggest. */
constexpr size_t kHostStack = 16u << 20;
/* Room for the fault handler that commits guest pages on first touch, also
 * when the thread's own stack is nearly used up. */
constexpr size_t kAltStack = 64u << 10;

uint64_t g_next_tid = 80;
uint64_t g_tls_next = KERNEL_TLS_BASE;
/* Slots of finished threads, handed out again before new ones. A plain
 * array: ExitProcess ends the process while other guest threads still run,
 * so nothing here may be destroyed at exit. */
constexpr size_t kTlsSlots = KERNEL_TLS_SIZE / KERNEL_TLS_SLOT;
uint64_t g_tls_free[kTlsSlots];
size_t g_tls_free_count;
/* A free thread-local slot; the caller holds g_klock. */
uint64_t tls_slot_take()
{
    if (g_tls_free_count) return g_tls_free[--g_tls_free_count];
    if (g_tls_next + KERNEL_TLS_SLOT > KERNEL_TLS_BASE + KERNEL_TLS_SIZE) {
        pthread_mutex_unlock(&g_klock);
        rt_fatal("FATAL: too many guest threads\n");
    }
    uint64_t slot = g_tls_next;
    g_tls_next += KERNEL_TLS_SLOT;
    return slot;
}

void *guest_thread_entry(void *arg)
{
    guest_thread *const t = static_cast<guest_thread *>(arg);
    kernel_set_current(t);
    crash_handler_install();
    plat_thread_altstack(kAltStack);
    char name[64];
    std::snprintf(name, sizeof name, "guest t%llu p%d f_%llx", (unsigned long long)t->id, t->priority,
                  (unsigned long long)t->entry);
    plat_thread_name(name);

    if (g_kdet) {
        pthread_mutex_lock(&g_klock);
        while (!t->granted) pthread_cond_wait(&t->cond, &g_klock);
        pthread_mutex_unlock(&g_klock);
    }

    // ExitThread and a reboot come back here; so does a normal return.
    if (setjmp(t->unwind) == 0) guest_call(&t->cpu, t->entry);

    // Guest code is done with the thread-local slot; after the unlock below
    // this host thread no longer touches the record either, so a reset may
    // free it.
    pthread_mutex_lock(&g_klock);
    t->finished = 1;
    t->hdr.signalled = 1;
    if (g_tls_free_count < kTlsSlots) g_tls_free[g_tls_free_count++] = t->tls;
    kernel_wake_sync_waiters();
    if (g_kdet) {
        t->det_state = KDET_NONE;
        kernel_det_schedule();
    }
    pthread_mutex_unlock(&g_klock);
    kernel_set_current(nullptr);
    plat_thread_altstack_release();
    return nullptr;
}

void sleep_ms(uint64_t ms) { plat_sleep_until_ns(plat_now_ns() + ms * 1000000ull); }

}  // namespace

extern "C" {

guest_thread *kernel_thread_new(uint64_t entry, uint64_t sp, uint64_t arg, int priority, int ideal_core)
{
    guest_thread *t = new guest_thread();
    t->hdr.type = KOBJ_THREAD;
    t->entry = entry;
    t->priority = priority;
    t->ideal_core = ideal_core;
    t->deadline = -1;
    t->cpu.x[0] = arg;
    t->cpu.sp = sp & ~15ull;
    t->cpu.exclusive_addr = ~0ull;
    t->cpu.thread = t;
    kernel_cond_init(&t->cond);
    pthread_mutex_lock(&g_klock);
    t->id = g_next_tid++;
    t->tls = tls_slot_take();
    pthread_mutex_unlock(&g_klock);
    // A reused slot must not show the previous thread's bytes.
    std::memset(reinterpret_cast<void *>(t->tls), 0, KERNEL_TLS_SLOT);
    t->cpu.tpidrro_el0 = t->tls;
    return t;
}

uint32_t kernel_thread_publish(guest_thread *thread)
{
    pthread_mutex_lock(&g_klock);
    thread->next = g_kthreads;
    g_kthreads = thread;
    thread->handle = kernel_new_handle_locked(&thread->hdr);
    pthread_mutex_unlock(&g_klock);
    return thread->handle;
}

bool kernel_start_host_thread(guest_thread *thread)
{
    pthread_mutex_lock(&g_klock);
    if (thread->started) {
        pthread_mutex_unlock(&g_klock);
        return false;
    }
    thread->started = 1;
    if (g_kdet) {
        thread->det_state = KDET_READY;
        thread->ready_seq = g_kseq++;
        if (kernel_det_idle()) kernel_det_schedule();
    }
    pthread_mutex_unlock(&g_klock);

    // Detached: nobody waits for the host thread itself (waits are on the
    // thread object), and the system frees its stack as soon as it ends.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kHostStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t host;
    int err = pthread_create(&host, &attr, guest_thread_entry, thread);
    pthread_attr_destroy(&attr);
    if (err)
        rt_fatal("FATAL: cannot create the host thread for guest thread %llu (entry %llx): error %d\n",
                 (unsigned long long)thread->id, (unsigned long long)thread->entry, err);
    pthread_mutex_lock(&g_klock);
    thread->host = host;
    thread->host_created = 1;
    pthread_mutex_unlock(&g_klock);
    return true;
}

guest_thread *kernel_threads(void) { return g_kthreads; }

int kernel_live_threads(void)
{
    int n = 0;
    pthread_mutex_lock(&g_klock);
    for (guest_thread *t = g_kthreads; t; t = t->next) n += t->started && !t->finished;
    pthread_mutex_unlock(&g_klock);
    return n;
}

[[noreturn]] static void unwind_now(void *thread) { longjmp(static_cast<guest_thread *>(thread)->unwind, 1); }

[[noreturn]] void kernel_unwind(guest_thread *thread)
{
    // The unwind point lies on the thread's own stack: a guest fiber that
    // runs here goes back to it first, and is not left marked running.
    fiber_leave_for_unwind(unwind_now, thread);
    unwind_now(thread);
}

void rt_unwind_point(void)
{
    guest_thread *t = kernel_current_thread();
    if (t && kernel_unwinding()) kernel_unwind(t);
}

guest_thread *kernel_create_main_thread(uint64_t entry, uint64_t stack_size, int priority)
{
    uint64_t rounded = (stack_size + 0xFFFFull) & ~0xFFFFull;
    uint64_t base = KERNEL_HEAP_BASE - rounded;
    kernel_region_add(base, stack_size, KMEM_STACK, KPERM_RW);
    guest_thread *t = kernel_thread_new(entry, base + stack_size, 0, priority, 0);
    kernel_thread_publish(t);
    return t;
}

void kernel_run_main(guest_thread *thread, uint64_t x0, uint64_t x1, uint64_t x2, uint64_t x3)
{
    thread->cpu.x[0] = x0;
    thread->cpu.x[1] = x1;
    thread->cpu.x[2] = x2;
    thread->cpu.x[3] = x3;
    kernel_start_host_thread(thread);
}

void kernel_stop_threads(void (*callback)(void))
{
    __atomic_store_n(&g_rt_unwind, 1, __ATOMIC_RELEASE);
    const uint64_t start = plat_now_ns();
    uint64_t last_report = start;
    int stopping = -1;
    for (;;) {
        pthread_mutex_lock(&g_klock);
        int left = 0;
        for (guest_thread *t = g_kthreads; t; t = t->next) {
            if (!t->started || t->finished) continue;
            left++;
            kernel_wake(t);
            // A thread between waits re-checks the flag at its next wait.
            pthread_cond_signal(&t->cond);
        }
        if (stopping < 0) stopping = left;
        pthread_cond_broadcast(&g_kcond);
        uint64_t now = plat_now_ns();
        if (left && now - last_report >= 3000000000ull) {
            last_report = now;
            std::fprintf(stderr, "[reboot] still waiting for %d guest threads after %llums:\n", left,
                         (unsigned long long)((now - start) / 1000000));
            for (guest_thread *t = g_kthreads; t; t = t->next) {
                if (!t->started || t->finished) continue;
                std::fprintf(stderr, "[reboot]   thread %llu (entry %llx) pc %llx lr %llx wait %d sync %d\n",
                             (unsigned long long)t->id, (unsigned long long)t->entry, (unsigned long long)t->cpu.pc,
                             (unsigned long long)t->cpu.x[30], (int)t->wait_kind, (int)t->in_sync_wait);
            }
        }
        pthread_mutex_unlock(&g_klock);
        if (!left) break;
        if (callback) callback();
        sleep_ms(2);
    }
    // Every host thread has finished its guest code and let go of its
    // record; being detached, each one is gone as soon as it returns.
    std::fprintf(stderr, "[reboot] %d guest threads stopped in %llums\n", stopping,
                 (unsigned long long)((plat_now_ns() - start) / 1000000));
}

void kernel_reset(void)
{
    pthread_mutex_lock(&g_klock);
    guest_thread *t = g_kthreads;
    while (t) {
        guest_thread *next = t->next;
        pthread_cond_destroy(&t->cond);
        delete t;
        t = next;
    }
    g_kthreads = nullptr;
    g_ksyncwait = nullptr;
    g_waitlist = nullptr;
    kernel_handles_reset();
    kernel_regions_reset();
    g_tls_next = KERNEL_TLS_BASE;
    g_tls_free_count = 0;
    g_next_tid = 80;
    __atomic_store_n(&g_rt_unwind, 0, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&g_klock);
}

}  // extern "C"
