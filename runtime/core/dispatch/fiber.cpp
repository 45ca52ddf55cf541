/* Guest fibers on ucontext host fibers.
 *
 * A fiber record lives in a hash table keyed by the guest FiberType address.
 * Its host fiber runs a body that loads the thread-local registers it was
 * handed, calls the guest function, and switches to whatever fiber the
 * function's result names; when switched to again the body starts over.
 *
 * A host fiber may resume on another host thread than the one it left, so
 * thread-local state is only reached through the non-inlined accessors
 * below: an address of a thread-local variable computed before a switch
 * would still name the old thread's copy after it. */
#include "runtime/core/dispatch/fiber.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <ucontext.h>

#include "runtime/core/dispatch/guest_cpu.h"
#include "runtime/core/dispatch/dispatch.h"

#if defined(TAVO_SANITIZE_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace {

struct fiber_rec;

struct host_fiber {
    ucontext_t ctx;
    void *map;          // the stack mapping, guard page first
    size_t map_size;
    fiber_rec *rec;
#if defined(TAVO_SANITIZE_TSAN)
    void *tsan;
#endif
};

struct fiber_rec {
    uint64_t key;       // the guest FiberType address
    uint64_t fn;
    uint64_t arg;
    uint64_t stack;
    uint64_t stack_size;
    host_fiber *host;
    uint64_t tpidr_el0;
    uint64_t tpidrro_el0;
    struct guest_thread *owner;
    fiber_rec *next;
    // Some host thread runs this fiber now (set by the thread that switches
    // to it, cleared once the fiber has switched away); under g_table_lock.
    bool running;
    guest_cpu cpu;
};

/* The thread's own context: where target 0 and a fiber function's result 0
 * go back to. */
struct own_context {
    ucontext_t ctx;
#if defined(TAVO_SANITIZE_TSAN)
    void *tsan;
#endif
};

// Constant-initialised: ready before any thread can arrive.
constinit std::mutex g_table_lock;
fiber_rec *g_buckets[FIBER_BUCKETS];
uint32_t g_count;

struct thread_state {
    own_context *own;       // made on the first switch
    uint64_t current;       // the current guest fiber, 0 in the own context
    fiber_rec *running;     // record of the host fiber on this thread, null: own
    fiber_rec *switched_from;
    // A fiber left for an unwind (ExitThread, a reboot) and what finishes the
    // unwind once the thread's own context runs again.
    fiber_rec *abandoned;
    void (*unwind)(void *);
    void *unwind_arg;
    ~thread_state() { delete own; }
};
thread_local thread_state t_state;

__attribute__((noinline)) thread_state *ts()
{
    // The compiler must not reuse this address across a context switch.
    thread_state *p = &t_state;
    asm volatile("" : "+r"(p));
    return p;
}

fiber_rec *find_locked(uint64_t key)
{
    for (fiber_rec *r = g_buckets[fiber_bucket(key)]; r; r = r->next)
        if (r->key == key) return r;
    return nullptr;
}

[[noreturn]] void fatal_create(int err)
{
    rt_fatal("FATAL: [fiber] CreateFiber failed (%lu)\n", (unsigned long)err);
}

void fiber_trampoline(unsigned lo, unsigned hi);

host_fiber *host_fiber_new(fiber_rec *rec)
{
    auto *hf = new (std::nothrow) host_fiber{};
    if (!hf) fatal_create(ENOMEM);
    const size_t guard = 4096;
    hf->map_size = FIBER_STACK_RESERVE + guard;
    // Reserved without a commitment: pages become real when the fiber's
    // host stack first reaches them.
    hf->map = mmap(nullptr, hf->map_size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (hf->map == MAP_FAILED) fatal_create(errno);
    mprotect(hf->map, guard, PROT_NONE);
    hf->rec = rec;
    if (getcontext(&hf->ctx) != 0) fatal_create(errno);
    hf->ctx.uc_stack.ss_sp = static_cast<char *>(hf->map) + guard;
    hf->ctx.uc_stack.ss_size = FIBER_STACK_RESERVE;
    hf->ctx.uc_link = nullptr;
    const uintptr_t p = reinterpret_cast<uintptr_t>(hf);
    makecontext(&hf->ctx, reinterpret_cast<void (*)()>(fiber_trampoline), 2, (unsigned)(p & 0xFFFFFFFFu),
                (unsigned)(p >> 32));
#if defined(TAVO_SANITIZE_TSAN)
    hf->tsan = __tsan_create_fiber(0);
#endif
    return hf;
}

void host_fiber_delete(host_fiber *hf)
{
    if (!hf) return;
#if defined(TAVO_SANITIZE_TSAN)
    __tsan_destroy_fiber(hf->tsan);
#endif
    munmap(hf->map, hf->map_size);
    delete hf;
}

own_context *own_of(thread_state *s)
{
    if (!s->own) {
        s->own = new (std::nothrow) own_context{};
        if (!s->own) fatal_create(ENOMEM);
#if defined(TAVO_SANITIZE_TSAN)
        s->own->tsan = __tsan_get_current_fiber();
#endif
    }
    return s->own;
}

/* Runs on the destination of every switch: the fiber that switched away is
 * saved now and may be taken by another thread or finalised. */
void finish_switch()
{
    thread_state *s = ts();
    fiber_rec *from = s->switched_from;
    s->switched_from = nullptr;
    if (from) {
        std::lock_guard<std::mutex> guard(g_table_lock);
        from->running = false;
    }
}

/* Switches this thread from whatever runs now to `to` (null: the own
 * context). The caller has marked `to` running. */
void switch_to(fiber_rec *to)
{
    thread_state *s = ts();
    fiber_rec *from = s->running;
    ucontext_t *from_ctx = from ? &from->host->ctx : &own_of(s)->ctx;
    ucontext_t *to_ctx = to ? &to->host->ctx : &own_of(s)->ctx;
    if (from_ctx == to_ctx) return;
    s->switched_from = from;
    s->running = to;
#if defined(TAVO_SANITIZE_TSAN)
    __tsan_switch_to_fiber(to ? to->host->tsan : own_of(s)->tsan, 0);
#endif
    swapcontext(from_ctx, to_ctx);
    finish_switch();
}

/* Takes the record of `key` for running on this thread, handing it the
 * caller's thread-local registers and owner; null when it is unknown. */
fiber_rec *claim(uint64_t key, const guest_cpu *from)
{
    std::lock_guard<std::mutex> guard(g_table_lock);
    fiber_rec *to = find_locked(key);
    if (!to) return nullptr;
    if (to->running) {
        rt_fatal("FATAL: [fiber] switch to fiber %llx, which is running on another thread\n",
                 (unsigned long long)key);
    }
    to->tpidr_el0 = from->tpidr_el0;
    to->tpidrro_el0 = from->tpidrro_el0;
    to->owner = from->thread;
    to->running = true;
    return to;
}

[[noreturn]] void fiber_body(host_fiber *hf)
{
    finish_switch();
    fiber_rec *rec = hf->rec;
    for (;;) {
        guest_cpu *cpu = &rec->cpu;
        cpu->tpidr_el0 = rec->tpidr_el0;
        cpu->tpidrro_el0 = rec->tpidrro_el0;
        cpu->thread = rec->owner;
        cpu->x[0] = rec->arg;
        cpu->sp = (rec->stack + rec->stack_size) & ~15ull;
        cpu->exclusive_addr = ~0ull;
        guest_call(cpu, rec->fn);
        const uint64_t next = cpu->x[0];
        if (next == rec->key) {
            continue;  // itself: the function starts over
        } else if (next) {
            fiber_rec *to = claim(next, cpu);
            if (!to) {
                rt_fatal("FATAL: [fiber] function of fiber %llx returned unknown fiber %llx\n",
                         (unsigned long long)rec->key, (unsigned long long)next);
            }
            ts()->current = next;
            switch_to(to);
        } else {
            ts()->current = 0;
            switch_to(nullptr);
        }
        // Switched to again: the function runs from its beginning.
    }
}

void fiber_trampoline(unsigned lo, unsigned hi)
{
    fiber_body(reinterpret_cast<host_fiber *>((uintptr_t)lo | (uintptr_t)hi << 32));
}

/* The thread's own context after a fiber left it for an unwind: the fiber's
 * host stack is abandoned mid-call, so it gets a fresh one (its function
 * starts over when it is switched to again) and only then stops counting as
 * running; then the unwind goes on from this stack. */
[[noreturn]] void finish_unwind(thread_state *s)
{
    fiber_rec *rec = s->abandoned;
    s->abandoned = nullptr;
    s->current = 0;
    host_fiber *old;
    {
        std::lock_guard<std::mutex> guard(g_table_lock);
        old = rec->host;
        rec->host = host_fiber_new(rec);
        rec->running = false;
    }
    host_fiber_delete(old);
    s->unwind(s->unwind_arg);
    std::abort();  // the unwind never returns
}

}  // namespace

extern "C" void fiber_leave_for_unwind(void (*unwind)(void *), void *arg)
{
    thread_state *s = ts();
    fiber_rec *from = s->running;
    if (!from) return;  // already on the thread's own stack
    // Still marked running: nobody may take or replace it before its host
    // fiber is rebuilt by the own context.
    s->abandoned = from;
    s->unwind = unwind;
    s->unwind_arg = arg;
    s->switched_from = nullptr;
    s->running = nullptr;
#if defined(TAVO_SANITIZE_TSAN)
    __tsan_switch_to_fiber(own_of(s)->tsan, 0);
#endif
    swapcontext(&from->host->ctx, &own_of(s)->ctx);
    std::abort();  // the abandoned context is never resumed
}

extern "C" {

uint32_t fiber_bucket(uint64_t fiber) { return (uint32_t)(((fiber >> 4) * (uint64_t)-1615) & 0xFFF); }

uint32_t fiber_count(void)
{
    std::lock_guard<std::mutex> guard(g_table_lock);
    return g_count;
}

void hle__ZN2nn2os15InitializeFiberEPNS0_9FiberTypeEPFS2_PvES3_S3_mi(guest_cpu *cpu)
{
    const uint64_t key = cpu->x[0];
    host_fiber *old = nullptr;
    fiber_rec *rec;
    {
        std::lock_guard<std::mutex> guard(g_table_lock);
        rec = find_locked(key);
        if (rec && rec->running) {
            // Its host stack is the one executing (here or on another
            // thread): replacing it would free the stack under running code.
            std::fprintf(stderr, "[fiber] InitializeFiber of the running fiber %llx refused\n",
                         (unsigned long long)key);
            return;
        }
        if (!rec) {
            rec = new (std::nothrow) fiber_rec{};
            if (!rec) fatal_create(ENOMEM);
            rec->key = key;
            const uint32_t b = fiber_bucket(key);
            rec->next = g_buckets[b];
            g_buckets[b] = rec;
            g_count++;
        }
        old = rec->host;
        rec->host = nullptr;
        rec->fn = cpu->x[1];
        rec->arg = cpu->x[2];
        rec->stack = cpu->x[3];
        rec->stack_size = cpu->x[4];
        std::memset(&rec->cpu, 0, sizeof rec->cpu);
        rec->cpu.exclusive_addr = ~0ull;
        rec->host = host_fiber_new(rec);
    }
    host_fiber_delete(old);
}

void hle__ZN2nn2os13SwitchToFiberEPNS0_9FiberTypeE(guest_cpu *cpu)
{
    const uint64_t target = cpu->x[0];
    thread_state *s = ts();
    own_of(s);
    const uint64_t b = s->current;
    if (target != 0 && target == b) return;  // already running it
    if (target) {
        fiber_rec *to = claim(target, cpu);
        if (!to) {
            rt_fatal("FATAL: [fiber] SwitchToFiber to unknown fiber %llx\n", (unsigned long long)target);
        }
        s->current = target;
        switch_to(to);
    } else {
        s->current = 0;
        switch_to(nullptr);
    }
    // Resumed, possibly on another host thread.
    s = ts();
    if (s->abandoned) finish_unwind(s);
    s->current = b;
    if (b) {
        std::lock_guard<std::mutex> guard(g_table_lock);
        if (fiber_rec *r = find_locked(b)) {
            cpu->tpidr_el0 = r->tpidr_el0;
            cpu->tpidrro_el0 = r->tpidrro_el0;
            cpu->thread = r->owner;
        }
    }
}

void hle__ZN2nn2os13FinalizeFiberEPNS0_9FiberTypeE(guest_cpu *cpu)
{
    const uint64_t key = cpu->x[0];
    fiber_rec *victim = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_table_lock);
        fiber_rec **link = &g_buckets[fiber_bucket(key)];
        while (*link && (*link)->key != key) link = &(*link)->next;
        if (!*link) return;  // unknown: ignored
        if ((*link)->running) {
            std::fprintf(stderr, "[fiber] FinalizeFiber of the running fiber %llx refused\n",
                         (unsigned long long)key);
            return;
        }
        victim = *link;
        *link = victim->next;
        g_count--;
    }
    host_fiber_delete(victim->host);
    delete victim;
}

void hle__ZN2nn2os15GetCurrentFiberEv(guest_cpu *cpu) { cpu->x[0] = ts()->current; }

}  // extern "C"
