// Kernel: an uncontended ArbitrateLock/ArbitrateUnlock pair against a plain
// pthread mutex pair, and the wake of a thread waiting on an event against a
// pthread condition-variable wake (both as ping-pong between two threads,
// reported per wake).
#include <benchmark/benchmark.h>

#include <atomic>
#include <pthread.h>

#include "bench/bench_guest.h"
#include "runtime/core/dispatch/guest_cpu.h"
#include "runtime/core/dispatch/hle.h"
#include "runtime/core/kernel/kernel.h"
#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/kernel/svc.h"

namespace {

void BM_KernelArbitrateLockUnlock(benchmark::State &state)
{
    bench_reserve_guest();
    const uint64_t m = hle_alloc(4);
    guest_cpu cpu{};
    for (auto _ : state) {
        // The owner no longer matches (no waiter bit): the lock returns at
        // once; the unlock finds no waiter and frees the word.
        *(volatile uint32_t *)m = 0x101;
        // The word is set back to 0x101 on each pass because the previous pass's unlock left it
        // free.
        bench_svc(&cpu, 0x1A, 0x101, m, 0x102);
        bench_svc(&cpu, 0x1B, m);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("per lock/unlock pair");
}
BENCHMARK(BM_KernelArbitrateLockUnlock);

void BM_PthreadMutexLockUnlock(benchmark::State &state)
{
    static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    for (auto _ : state) {
        pthread_mutex_lock(&mutex);
        pthread_mutex_unlock(&mutex);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("per lock/unlock pair");
}
BENCHMARK(BM_PthreadMutexLockUnlock);

struct ping_pong {
    // Shared through a host pointer the pong thread gets in x[0]; the wait calls take guest arrays
    // of handles, so to_guest holds ping_r and from_guest holds pong_r.
    uint64_t to_guest, from_guest;  // guest arrays holding one handle each
    uint32_t ping_w, ping_r, pong_w, pong_r;
    std::atomic<int> stop{0};
};

void pong_thread(guest_cpu *cpu)
{
    auto *p = (ping_pong *)cpu->x[0];
    for (;;) {
        bench_svc(cpu, 0x18, 0, p->to_guest, 1, ~0ull);
        bench_svc(cpu, 0x12, p->ping_r);
        // stop is checked after the wait, so the extra ping sent after stop wakes the thread to
        // return instead of answering on pong_w; acquire pairs with the release store in the
        // benchmark.
        if (p->stop.load(std::memory_order_acquire)) return;
        bench_svc(cpu, 0x11, p->pong_w);
    }
}

void BM_KernelEventWake(benchmark::State &state)
{
    bench_reserve_guest();
    guest_cpu cpu{};
    ping_pong p;
    // Each 0x45 call returns two handles, in x[1] and x[2], kept as one pair's write and read
    // side.
    bench_svc(&cpu, 0x45, 0);
    p.ping_w = (uint32_t)cpu.x[1];
    p.ping_r = (uint32_t)cpu.x[2];
    bench_svc(&cpu, 0x45, 0);
    p.pong_w = (uint32_t)cpu.x[1];
    p.pong_r = (uint32_t)cpu.x[2];
    p.to_guest = hle_alloc(4);
    p.from_guest = hle_alloc(4);
    *(uint32_t *)p.to_guest = p.ping_r;
    *(uint32_t *)p.from_guest = p.pong_r;
    const uint64_t entry = hle_register("bench.pong", pong_thread);
    // &p reaches pong_thread in x[0]; the new thread's handle comes back in x[1] and is passed to
    // the next call.
    bench_svc(&cpu, 0x08, 0, entry, (uint64_t)(uintptr_t)&p, 0x7230000000ull, 44);
    const uint32_t thread = (uint32_t)cpu.x[1];
    bench_svc(&cpu, 0x09, thread);
    for (auto _ : state) {
        // Each pass signals the pong thread and waits for its answer: two wakes, hence items
        // counted at twice the iterations.
        bench_svc(&cpu, 0x11, p.ping_w);
        bench_svc(&cpu, 0x18, 0, p.from_guest, 1, ~0ull);
        bench_svc(&cpu, 0x12, p.pong_r);
    }
    // stop must be set before the last ping, or the pong thread would answer and wait again; the
    // main thread then waits on the thread's handle before its five handles go to the 0x16 call.
    p.stop.store(1, std::memory_order_release);
    bench_svc(&cpu, 0x11, p.ping_w);
    const uint64_t wait_thread = hle_alloc(4);
    *(uint32_t *)wait_thread = thread;
    bench_svc(&cpu, 0x18, 0, wait_thread, 1, ~0ull);
    for (uint32_t h : {p.ping_w, p.ping_r, p.pong_w, p.pong_r, thread}) bench_svc(&cpu, 0x16, h);
    state.SetItemsProcessed(state.iterations() * 2);
    state.SetLabel("per wake");
}
BENCHMARK(BM_KernelEventWake)->UseRealTime();

struct cond_ping_pong {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t ping = PTHREAD_COND_INITIALIZER, pong = PTHREAD_COND_INITIALIZER;
    // The flags carry each wake under the mutex, so a signal sent before the other side waits is
    // not lost and spurious wakeups return to waiting.
    bool ping_set = false, pong_set = false, stop = false;
};

void *cond_pong_thread(void *arg)
{
    auto *p = (cond_ping_pong *)arg;
    pthread_mutex_lock(&p->mutex);
    for (;;) {
        while (!p->ping_set) pthread_cond_wait(&p->ping, &p->mutex);
        p->ping_set = false;
        // ping_set is cleared before the stop test, so the final ping ends the loop without
        // setting pong_set.
        if (p->stop) break;
        p->pong_set = true;
        pthread_cond_signal(&p->pong);
    }
    pthread_mutex_unlock(&p->mutex);
    return nullptr;
}

void BM_PthreadCondWake(benchmark::State &state)
{
    cond_ping_pong p;
    pthread_t t;
    pthread_create(&t, nullptr, cond_pong_thread, &p);
    for (auto _ : state) {
        pthread_mutex_lock(&p.mutex);
        p.ping_set = true;
        pthread_cond_signal(&p.ping);
        while (!p.pong_set) pthread_cond_wait(&p.pong, &p.mutex);
        p.pong_set = false;
        pthread_mutex_unlock(&p.mutex);
    }
    pthread_mutex_lock(&p.mutex);
    // stop and ping_set are set in one critical section, so the woken thread sees both;
    // pthread_join then waits for it to return.
    p.stop = true;
    p.ping_set = true;
    pthread_cond_signal(&p.ping);
    pthread_mutex_unlock(&p.mutex);
    pthread_join(t, nullptr);
    state.SetItemsProcessed(state.iterations() * 2);
    state.SetLabel("per wake");
}
BENCHMARK(BM_PthreadCondWake)->UseRealTime();

}  // namespace
