#pragma once
// Helpers of the kernel tests: supervisor calls on a context, guest threads
// whose entry is a host function behind an HLE stub, and waiting for a
// thread to reach a wait.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

#include "runtime/core/dispatch/guest_cpu.h"
#include "runtime/core/dispatch/hle.h"
#include "runtime/core/kernel/kernel.h"
#include "runtime/core/kernel/kernel_internal.h"
#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/kernel/kernel_det.h"
#include "runtime/core/plat/plat.h"
#include "runtime/core/kernel/svc.h"

namespace ktest {

// Calls supervisor call n with x0, x1, ... set from args; returns x0.
inline uint64_t svc(guest_cpu *cpu, uint32_t n, std::initializer_list<uint64_t> args)
{
    int i = 0;
    for (uint64_t a : args) cpu->x[i++] = a;
    rt_svc(cpu, n, 0x7000001000ull);
    return cpu->x[0];
}

// A guest function address that runs fn (names must be unique).
inline uint64_t entry(const char *name, hle_fn fn) { return hle_register(name, fn); }

// Creates a thread on entry with the argument and priority; returns its handle.
inline uint32_t create(uint64_t entry_addr, uint64_t arg, int priority = 44)
{
    guest_cpu c{};
    EXPECT_EQ(svc(&c, 0x08, {0, entry_addr, arg, 0x7230000000ull, (uint64_t)(uint32_t)priority, 0}), 0u);
    return (uint32_t)c.x[1];
}

inline uint32_t spawn(uint64_t entry_addr, uint64_t arg, int priority = 44)
{
    uint32_t h = create(entry_addr, arg, priority);
    guest_cpu c{};
    EXPECT_EQ(svc(&c, 0x09, {h}), 0u);
    return h;
}

// Waits (without a time-out of the result) for the thread behind handle to end.
inline void join(uint32_t handle)
{
    guest_cpu c{};
    uint32_t *arr = (uint32_t *)hle_alloc(4);
    *arr = handle;
    EXPECT_EQ(svc(&c, 0x18, {0, (uint64_t)(uintptr_t)arr, 1, ~0ull}), 0u);
}

inline guest_thread *thread_of(uint32_t handle)
{
    kernel_object *o = handle_get(handle);
    return o && o->type == KOBJ_THREAD ? (guest_thread *)o : nullptr;
}

// Number of arbitration waiters of a kind on an address.
inline int waiters(uint32_t kind, uint64_t addr)
{
    pthread_mutex_lock(&g_klock);
    int n = 0;
    for (guest_thread *t = g_waitlist; t; t = t->arb_next)
        if (t->wait_kind == kind && t->wait_addr == addr) n++;
    pthread_mutex_unlock(&g_klock);
    return n;
}

inline int sync_waiters()
{
    pthread_mutex_lock(&g_klock);
    int n = 0;
    for (guest_thread *t = g_ksyncwait; t; t = t->sync_next) n++;
    pthread_mutex_unlock(&g_klock);
    return n;
}

// Polls pred until it holds; fails the test after 20 s (a hang, not a speed goal).
template <typename F>
bool eventually(F pred)
{
    uint64_t end = plat_now_ns() + 20000000000ull;
    while (!pred()) {
        if (plat_now_ns() > end) return false;
        plat_sleep_until_ns(plat_now_ns() + 200000);
    }
    return true;
}

// A zeroed 32-bit guest word.
inline uint64_t guest_word(uint32_t value = 0)
{
    uint64_t a = hle_alloc(4);
    __atomic_store_n((uint32_t *)a, value, __ATOMIC_RELEASE);
    return a;
}

inline uint32_t word(uint64_t addr) { return __atomic_load_n((uint32_t *)addr, __ATOMIC_ACQUIRE); }

// Every test starts from a kernel without threads, handles or regions.
class KernelTest : public testing::Test {
protected:
    void TearDown() override
    {
        testing::internal::CaptureStderr();
        kernel_stop_threads(nullptr);
        kernel_reset();
        testing::internal::GetCapturedStderr();
    }
};

}  // namespace ktest
