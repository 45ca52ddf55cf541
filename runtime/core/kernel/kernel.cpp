/* Kernel state, the handle table, objects, signalling and the system tick. */
#include "runtime/core/kernel/kernel.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "runtime/core/diag/diag_runmode.h"
#include "runtime/core/kernel/kernel_det.h"
#include "runtime/core/kernel/kernel_internal.h"
#include "runtime/core/loader/loader.h"
#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/plat/plat.h"

extern "C" {

// Guards the handle table, kernel object fields, the thread lists and the deterministic scheduler
// state.
pthread_mutex_t g_klock = PTHREAD_MUTEX_INITIALIZER;
guest_thread *g_waitlist;
int32_t g_rt_unwind;
// Per host thread, so each thread adds its own waiting time without a lock.
__thread uint64_t g_blocked_ns;

uint8_t g_kdet;
// Raised on each wake in deterministic mode; its value becomes the woken thread's ready_seq, which
// orders the ready threads.
uint64_t g_kseq;
guest_thread *g_kthreads;
// Threads waiting on handles, linked through sync_next; kernel_wake_sync_waiters walks all of
// them.
guest_thread *g_ksyncwait;
pthread_cond_t g_kcond;
// Host threads waiting on g_kcond; the broadcast is skipped while it is 0.
int g_kcond_waiters;

}  // extern "C"

namespace {

/* Slot h - 257 of handle h. Written under g_klock, read without it. */
kernel_object *g_handles[KERNEL_HANDLE_SLOTS];
/* No slot below this one is free (a search hint). */
uint32_t g_handle_hint;

// Set by kernel_set_current on each host thread; the pseudo-handle and kernel_current_* all read
// it.
thread_local guest_thread *t_current;

bool env_present(const char *name) { return std::getenv(name) != nullptr; }

// Runs before main, so g_kcond waits on the monotonic clock before any thread uses it.
__attribute__((constructor)) void kernel_cond_setup() { kernel_cond_init(&g_kcond); }

}  // namespace

extern "C" {

bool kernel_prof_svc(void)
{
    // The variable is read once, on the first call.
    static const bool on = env_present("TOLVENAR_PROF_SVC");
    return on;
}

void kernel_set_current(guest_thread *thread) { t_current = thread; }

void kernel_cond_init(pthread_cond_t *cond)
{
    // Deadlines are on the monotonic clock (plat_now_ns reads it), so a step
    // of the wall clock neither stretches nor cuts a wait.
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

// Handle 257 maps to slot 0 and 4351 to slot 4094. The acquire load pairs with the release store
// in kernel_new_handle_locked, so a reader without the lock sees the refcount written before the
// slot was filled.
kernel_object *handle_get(uint32_t handle)
{
    if (handle == KERNEL_PSEUDO_THREAD) return t_current ? &t_current->hdr : nullptr;
    if (handle < KERNEL_HANDLE_FIRST || handle > KERNEL_HANDLE_LAST) return nullptr;
    return __atomic_load_n(&g_handles[handle - KERNEL_HANDLE_FIRST], __ATOMIC_ACQUIRE);
}

// Searches upward from the hint, so the lowest free slot is taken. On a full table, g_klock is
// released before rt_fatal.
uint32_t kernel_new_handle_locked(kernel_object *obj)
{
    for (uint32_t i = g_handle_hint; i < KERNEL_HANDLE_SLOTS; i++) {
        if (g_handles[i]) continue;
        obj->refcount++;
        __atomic_store_n(&g_handles[i], obj, __ATOMIC_RELEASE);
        g_handle_hint = i + 1;
        return KERNEL_HANDLE_FIRST + i;
    }
    pthread_mutex_unlock(&g_klock);
    rt_fatal("FATAL: out of handles\n");
}

uint32_t kernel_new_handle(kernel_object *obj)
{
    pthread_mutex_lock(&g_klock);
    uint32_t h = kernel_new_handle_locked(obj);
    pthread_mutex_unlock(&g_klock);
    return h;
}

/* Clears a handle's slot; the object stays. The caller holds g_klock. */
bool kernel_close_handle_locked(uint32_t handle)
{
    // Returns false for a handle out of range or already closed. The refcount drops but the object
    // is not freed. Lowering the hint lets the next handle reuse this slot.
    if (handle < KERNEL_HANDLE_FIRST || handle > KERNEL_HANDLE_LAST) return false;
    uint32_t i = handle - KERNEL_HANDLE_FIRST;
    kernel_object *obj = g_handles[i];
    if (!obj) return false;
    __atomic_store_n(&g_handles[i], (kernel_object *)nullptr, __ATOMIC_RELEASE);
    obj->refcount--;
    if (i < g_handle_hint) g_handle_hint = i;
    return true;
}

// Empties every slot without touching reference counts or the objects themselves.
void kernel_handles_reset(void)
{
    for (uint32_t i = 0; i < KERNEL_HANDLE_SLOTS; i++)
        __atomic_store_n(&g_handles[i], (kernel_object *)nullptr, __ATOMIC_RELEASE);
    g_handle_hint = 0;
}

guest_thread *kernel_thread_of(uint32_t handle)
{
    kernel_object *obj = handle_get(handle);
    return obj && obj->type == KOBJ_THREAD ? (guest_thread *)obj : nullptr;
}

guest_thread *kernel_current_thread(void) { return t_current; }
guest_cpu *kernel_current_cpu(void) { return t_current ? &t_current->cpu : nullptr; }
uint32_t kernel_current_thread_handle(void) { return t_current ? t_current->handle : 0; }

uint8_t kernel_det(void) { return g_kdet; }

// In deterministic mode a started thread is not signalled. Only a blocked one becomes ready,
// stamped with the next g_kseq, and a thread already ready or running is left alone. Other threads
// get a condition signal.
void kernel_wake(guest_thread *thread)
{
    if (g_kdet && thread->started) {
        if (thread->det_state == KDET_BLOCKED) {
            thread->det_state = KDET_READY;
            thread->ready_seq = g_kseq++;
            kernel_det_woken();
        }
        return;
    }
    pthread_cond_signal(&thread->cond);
}

void kernel_wake_sync_waiters(void)
{
    for (guest_thread *t = g_ksyncwait; t; t = t->sync_next) kernel_wake(t);
    if (g_kcond_waiters) pthread_cond_broadcast(&g_kcond);
}

void kernel_signal(kernel_object *obj)
{
    // The flag is set before the wake-ups so that any thread woken sees it.
    obj->signalled = 1;
    kernel_wake_sync_waiters();
}

// Both handles are taken under one lock hold, leaving the event's refcount at 2. With
// TOLVENAR_PROF_SVC set, the caller's symbol is logged.
kernel_event *kernel_create_event_pair(uint32_t *writable, uint32_t *readable)
{
    kernel_event *ev = new kernel_event();
    ev->hdr.type = KOBJ_EVENT;
    pthread_mutex_lock(&g_klock);
    *writable = kernel_new_handle_locked(&ev->hdr);
    *readable = kernel_new_handle_locked(&ev->hdr);
    pthread_mutex_unlock(&g_klock);
    if (kernel_prof_svc()) {
        const char *name = plat_symbol((uint64_t)(uintptr_t)__builtin_return_address(0), nullptr);
        std::fprintf(stderr, "[evt] hle w=%x r=%x from %s\n", *writable, *readable, name ? name : "?");
    }
    return ev;
}

kernel_shared_memory *kernel_create_shared_memory(uint64_t size, kernel_shmem_fill_fn fill, uint32_t *handle)
{
    kernel_shared_memory *shm = new kernel_shared_memory();
    shm->hdr.type = KOBJ_SHARED_MEMORY;
    shm->size = size;
    shm->fill = fill;
    *handle = kernel_new_handle(&shm->hdr);
    return shm;
}

// TOLVENAR_TICK_SCALE is read once; text that is not a number leaves the scale at 1. Deterministic
// mode counts diag_now_ns instead of the host clock.
uint64_t rt_ticks(void)
{
    static const double scale = [] {
        const char *v = std::getenv("TOLVENAR_TICK_SCALE");
        if (!v) return 1.0;
        char *end = nullptr;
        double d = std::strtod(v, &end);
        return end != v ? d : 1.0;
    }();
    uint64_t ns = g_kdet ? diag_now_ns() : plat_now_ns();
    if (scale != 1.0) ns = (uint64_t)((double)ns * scale);
    return kernel_ns_to_ticks(ns);
}

// For 1000 ns: 1000 / 625 = 1 gives 12 ticks, and (375 * 20133) >> 20 = 7 adds 7, so 19 ticks, the
// floor of the exact 19.2.
uint64_t kernel_ns_to_ticks(uint64_t ns)
{
    // ns * 19.2 / 1000 without overflow: 625 ns are exactly 12 ticks, and
    // 20133 / 2^20 is close enough to 12 / 625 to round every remainder
    // the same way.
    return (ns / 625) * 12 + ((((ns % 625) * 20133) >> 20) & 0xF);
}

// g_kdet is set first, because rt_ticks and kernel_wake read it. Modules beyond LOADER_MAX_MODULES
// and empty segments get no region.
void kernel_init(void)
{
    g_kdet = diag_deterministic() ? 1 : 0;
    kernel_region_add(KERNEL_TLS_BASE, KERNEL_TLS_SIZE, KMEM_THREAD_LOCAL, KPERM_RW);
    for (int i = 0; i < g_nmodules && i < LOADER_MAX_MODULES; i++) {
        const guest_module &m = g_modules[i];
        if (m.text_size) kernel_region_add(m.base + m.text_off, m.text_size, KMEM_CODE, KPERM_RX);
        if (m.ro_size) kernel_region_add(m.base + m.ro_off, m.ro_size, KMEM_CODE, KPERM_R);
        if (m.data_size) kernel_region_add(m.base + m.data_off, m.data_size, KMEM_CODE_DATA, KPERM_RW);
    }
}

}  // extern "C"
