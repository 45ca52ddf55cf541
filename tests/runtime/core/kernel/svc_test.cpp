// Supervisor calls that do not block: memory, information, events, shared
// and transfer memory, threads' properties, debug output and the fatal ends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <unistd.h>

#include "runtime/core/ipc/ipc.h"
#include "runtime/core/kernel/svc.h"
#include "tavo_build_config.h"
#include "tests/runtime/core/kernel/kernel_test_util.h"

using namespace ktest;

namespace {

// Runs each test on a reset kernel with an empty heap and no regions.
class Svc : public KernelTest {};

// The layout QueryMemory writes: two 64-bit words and six 32-bit words, 40 bytes in all.
struct memory_info {
    uint64_t base, size;
    uint32_t state, attribute, perm, ipc_refs, device_refs, padding;
};
static_assert(sizeof(memory_info) == 40);

// The output is first filled with 0xAB, so any field the call fails to write shows as nonzero. The
// call must also leave x1 at 0, and the attribute, reference and padding fields at 0.
memory_info query(guest_cpu *cpu, uint64_t addr)
{
    uint64_t out = hle_alloc(sizeof(memory_info));
    std::memset((void *)out, 0xAB, sizeof(memory_info));
    EXPECT_EQ(svc(cpu, 0x06, {out, 0, addr}), 0u);
    EXPECT_EQ(cpu->x[1], 0u);
    memory_info mi;
    std::memcpy(&mi, (void *)out, sizeof mi);
    EXPECT_EQ(mi.attribute, 0u);
    EXPECT_EQ(mi.ipc_refs, 0u);
    EXPECT_EQ(mi.device_refs, 0u);
    EXPECT_EQ(mi.padding, 0u);
    return mi;
}

// SetHeapSize (0x01) answers the heap's base in x1. The heap is one region of the requested size.
TEST_F(Svc, HeapSizeAndQueryMemory)
{
    guest_cpu cpu{};
    EXPECT_EQ(svc(&cpu, 0x01, {0, 0x400000}), 0u);
    EXPECT_EQ(cpu.x[1], KERNEL_HEAP_BASE);
    EXPECT_EQ(kernel_heap_size(), 0x400000u);
    // Writes across the whole heap land (each block committed).
    for (uint64_t off = 0; off < 0x400000; off += 0x10000) *(volatile uint64_t *)(KERNEL_HEAP_BASE + off) = off;
    for (uint64_t off = 0; off < 0x400000; off += 0x10000) ASSERT_EQ(*(volatile uint64_t *)(KERNEL_HEAP_BASE + off), off);

    // A query anywhere inside the heap returns the whole heap region.
    memory_info mi = query(&cpu, KERNEL_HEAP_BASE + 0x123456);
    EXPECT_EQ(mi.base, KERNEL_HEAP_BASE);
    EXPECT_EQ(mi.size, 0x400000u);
    EXPECT_EQ(mi.state, (uint32_t)KMEM_NORMAL);
    EXPECT_EQ(mi.perm, (uint32_t)KPERM_RW);
    // GetInfo id 7 answers the heap size plus 0x800000, here 0x400000 + 0x800000 = 0xC00000.
    EXPECT_EQ(svc(&cpu, 0x29, {0, 7, 0, 0}), 0u);
    EXPECT_EQ(cpu.x[1], 0x400000u + 0x800000u);

    // Too large: refused, the heap unchanged.
    EXPECT_EQ(svc(&cpu, 0x01, {0, 0xD0000001}), KERNEL_ERR_INVALID_SIZE);
    EXPECT_EQ(kernel_heap_size(), 0x400000u);
    EXPECT_EQ(query(&cpu, KERNEL_HEAP_BASE).size, 0x400000u);

    // Shrinking replaces the region; 0 removes it and still returns the base.
    EXPECT_EQ(svc(&cpu, 0x01, {0, 0x200000}), 0u);
    EXPECT_EQ(query(&cpu, KERNEL_HEAP_BASE).size, 0x200000u);
    EXPECT_EQ(svc(&cpu, 0x01, {0, 0}), 0u);
    EXPECT_EQ(cpu.x[1], KERNEL_HEAP_BASE);
    // With the heap gone and no other regions, the whole space from 0 to KERNEL_ADDRESS_END is one
    // free block.
    mi = query(&cpu, KERNEL_HEAP_BASE);
    EXPECT_EQ(mi.state, 0u);
    EXPECT_EQ(mi.base, 0u);
    EXPECT_EQ(mi.size, KERNEL_ADDRESS_END);

    // The output must lie in the guest window and be writable.
    uint64_t host_word = 0;
    EXPECT_EQ(svc(&cpu, 0x06, {(uint64_t)(uintptr_t)&host_word, 0, KERNEL_HEAP_BASE}), KERNEL_ERR_INVALID_ADDRESS);
    EXPECT_EQ(svc(&cpu, 0x06, {PLAT_GUEST_HIGH - 39, 0, KERNEL_HEAP_BASE}), KERNEL_ERR_INVALID_ADDRESS);
    uint64_t ro = hle_alloc(0x20000);
    // Rounding up to a 64 KiB boundary inside the 0x20000 allocation gives an aligned page that is
    // wholly the test's own to protect.
    ro = (ro + 0xFFFF) & ~0xFFFFull;
    ASSERT_EQ(plat_protect(ro, 0x1000, 1), 0);
    EXPECT_EQ(svc(&cpu, 0x06, {ro, 0, KERNEL_HEAP_BASE}), KERNEL_ERR_INVALID_ADDRESS);
    // Puts the page's protection back before the test ends.
    plat_protect(ro, 0x1000, 2);
}

// MapMemory (0x04) copies the source into a new stack-state region at the destination. UnmapMemory
// (0x05) copies the destination back and removes the region.
TEST_F(Svc, MapMemoryCopiesBothWays)
{
    guest_cpu cpu{};
    const uint64_t src = hle_alloc(0x3000), dst = 0x7200000000ull;
    // The i*7 pattern makes a shifted or partial copy fail memcmp.
    for (int i = 0; i < 0x3000; i++) ((uint8_t *)src)[i] = (uint8_t)(i * 7);
    EXPECT_EQ(svc(&cpu, 0x04, {dst, src, 0x3000}), 0u);
    EXPECT_EQ(std::memcmp((void *)src, (void *)dst, 0x3000), 0);
    memory_info mi = query(&cpu, dst + 0x2FFF);
    EXPECT_EQ(mi.base, dst);
    EXPECT_EQ(mi.size, 0x3000u);
    EXPECT_EQ(mi.state, (uint32_t)KMEM_STACK);

    // The guest changes the mapped bytes; unmapping copies them back.
    std::memset((void *)dst, 0x5A, 0x3000);
    EXPECT_EQ(svc(&cpu, 0x05, {dst, src, 0x3000}), 0u);
    for (int i = 0; i < 0x3000; i++) ASSERT_EQ(((uint8_t *)src)[i], 0x5A) << i;
    EXPECT_EQ(query(&cpu, dst).state, 0u);

    // Ranges that leave the window are refused before anything is copied.
    uint8_t host[16] = {};
    const struct {
        uint64_t dest, src, size;
    } bad[] = {
        {(uint64_t)(uintptr_t)host, src, 16},
        {dst, (uint64_t)(uintptr_t)host, 16},
        {PLAT_GUEST_HIGH - 8, src, 16},
        {dst, ~0ull - 4, 16},
    };
    // The cases are: a host destination, a host source, a destination running past
    // PLAT_GUEST_HIGH, and a source whose end would wrap past 2^64.
    for (const auto &b : bad) {
        EXPECT_EQ(svc(&cpu, 0x04, {b.dest, b.src, b.size}), KERNEL_ERR_INVALID_ADDRESS);
        EXPECT_EQ(svc(&cpu, 0x05, {b.dest, b.src, b.size}), KERNEL_ERR_INVALID_ADDRESS);
    }
    // host stays 0, so the refused unmaps wrote nothing into it.
    EXPECT_EQ(host[0], 0);
}

// With a 0x100000 heap, ids 7 and 22 answer 0x100000 + 0x800000 = 0x900000. Ids 6 and 21 answer
// the same value as each other.
TEST_F(Svc, GetInfoTable)
{
    guest_cpu cpu{};
    svc(&cpu, 0x01, {0, 0x100000});
    const struct {
        uint32_t id;
        uint64_t value;
    } cases[] = {
        {0, 0xF},           {1, ~0ull},        {2, 0x7100000000},  {3, 0x100000000}, {4, 0x7240000000},
        {5, 0xD0000000},    {6, 0xCD500000},   {21, 0xCD500000},   {7, 0x900000},     {22, 0x900000},
        {12, 0x7000000000}, {13, 0x320000000}, {14, 0x7200000000}, {15, 0x40000000},  {18, TAVO_PROGRAM_ID},
        {8, 0},             {9, 0},            {16, 0},            {17, 0},           {20, 0},
    };
    for (const auto &c : cases) {
        // x1 is preset, so a call that leaves x1 stale cannot pass by chance.
        cpu.x[1] = 0xDEAD;
        EXPECT_EQ(svc(&cpu, 0x29, {0, c.id, 0, 0}), 0u) << c.id;
        EXPECT_EQ(cpu.x[1], c.value) << c.id;
    }
    // Two random values differ (64 random bits each).
    svc(&cpu, 0x29, {0, 11, 0, 0});
    uint64_t r1 = cpu.x[1];
    svc(&cpu, 0x29, {0, 11, 0, 0});
    EXPECT_NE(cpu.x[1], r1);

    // An unknown id answers the invalid-enum error and zeroes x1. It logs the id and x3, here 5,
    // after a slash.
    for (uint32_t id : {10u, 19u, 23u, 0xFFFFFFFFu}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(svc(&cpu, 0x29, {0, id, 0, 5}), KERNEL_ERR_INVALID_ENUM);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[kernel] GetInfo unknown id " + std::to_string(id) + "/5\n");
        EXPECT_EQ(cpu.x[1], 0u);
    }
    // GetProcessId (0x24) answers 0x81 in x1.
    EXPECT_EQ(svc(&cpu, 0x24, {}), 0u);
    EXPECT_EQ(cpu.x[1], 0x81u);
}

// Copies the text into guest memory, calls OutputDebugString (0x27) with the given length, and
// returns what it printed.
std::string debug_string(const std::string &text, uint64_t length, uint64_t *result)
{
    uint64_t g = hle_alloc(text.size() + 1);
    std::memcpy((void *)g, text.data(), text.size());
    guest_cpu cpu{};
    testing::internal::CaptureStderr();
    *result = svc(&cpu, 0x27, {g, length});
    return testing::internal::GetCapturedStderr();
}

// The length, not a terminator, bounds the text: "cut" is three bytes of "cut here", and an
// embedded NUL is printed too. A text that already ends in a newline gets no second one.
TEST_F(Svc, OutputDebugString)
{
    uint64_t r;
    EXPECT_EQ(debug_string("hello", 5, &r), "[guest] hello\n");
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(debug_string("line\n", 5, &r), "[guest] line\n");
    EXPECT_EQ(debug_string("cut here", 3, &r), "[guest] cut\n");
    // An empty text still ends its line, so the next log line starts clean.
    EXPECT_EQ(debug_string("", 0, &r), "[guest] \n");
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(debug_string(std::string("a\0b", 3), 3, &r), std::string("[guest] a\0b\n", 12));

    // Text at a host address, or running past the window, is refused before anything is printed.
    guest_cpu cpu{};
    const char host[] = "host text";
    testing::internal::CaptureStderr();
    EXPECT_EQ(svc(&cpu, 0x27, {(uint64_t)(uintptr_t)host, 9}), KERNEL_ERR_INVALID_ADDRESS);
    EXPECT_EQ(svc(&cpu, 0x27, {PLAT_GUEST_HIGH - 4, 9}), KERNEL_ERR_INVALID_ADDRESS);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// CreateEvent (0x45) answers a write handle and a read handle to one event, whose count is 2.
TEST_F(Svc, Events)
{
    guest_cpu cpu{};
    ASSERT_EQ(svc(&cpu, 0x45, {}), 0u);
    const uint32_t w = (uint32_t)cpu.x[1], r = (uint32_t)cpu.x[2];
    EXPECT_EQ(w, 257u);
    EXPECT_EQ(r, 258u);
    kernel_object *ev = handle_get(w);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->refcount, 2);

    // ResetSignal (0x17) fails on an unsignalled event. ClearEvent (0x12) clears the event without
    // complaint.
    EXPECT_EQ(svc(&cpu, 0x17, {r}), KERNEL_ERR_INVALID_STATE);  // not signalled
    EXPECT_EQ(svc(&cpu, 0x11, {w}), 0u);
    EXPECT_EQ(ev->signalled, 1);
    EXPECT_EQ(svc(&cpu, 0x12, {r}), 0u);
    EXPECT_EQ(ev->signalled, 0);
    // SignalEvent (0x11) also accepts the read handle, and ResetSignal then clears the signal it
    // finds.
    EXPECT_EQ(svc(&cpu, 0x11, {r}), 0u);
    EXPECT_EQ(svc(&cpu, 0x17, {r}), 0u);
    EXPECT_EQ(ev->signalled, 0);

    // Handles that name no event.
    uint32_t shm_handle = 0;
    kernel_create_shared_memory(0x1000, nullptr, &shm_handle);
    // The thread is created but never started. It only supplies a thread handle.
    uint32_t th = create(entry("svc.idle", [](guest_cpu *) {}), 0);
    // Shared memory, a thread, 0, the unused 4000 and the pseudo handle are all refused by
    // SignalEvent, ClearEvent and ResetSignal alike.
    for (uint64_t h : {(uint64_t)shm_handle, (uint64_t)th, (uint64_t)0, (uint64_t)4000, (uint64_t)0xFFFF8000})
        for (uint32_t n : {0x11u, 0x12u, 0x17u}) EXPECT_EQ(svc(&cpu, n, {h}), KERNEL_ERR_INVALID_HANDLE) << n << " " << h;
}

uint64_t g_filled_at;
// The fill callback runs during MapSharedMemory, and by then shm->addr already holds the mapped
// address.
void fill_pattern(kernel_shared_memory *shm)
{
    g_filled_at = shm->addr;
    std::memset((void *)shm->addr, 0x77, 16);
}

TEST_F(Svc, SharedTransferAndPhysicalMemory)
{
    guest_cpu cpu{};
    uint32_t h = 0;
    kernel_shared_memory *shm = kernel_create_shared_memory(0x2000, fill_pattern, &h);
    const uint64_t at = 0x7210000000ull;
    plat_commit(at, 0x2000);
    std::memset((void *)at, 0xEE, 0x2000);
    // MapSharedMemory (0x13) zeroes the whole block over the earlier 0xEE bytes, then runs the
    // fill. So byte 15 is 0x77, while byte 16 and the last byte are 0.
    EXPECT_EQ(svc(&cpu, 0x13, {h, at, 0x2000}), 0u);
    EXPECT_EQ(shm->addr, at);
    EXPECT_EQ(g_filled_at, at);
    EXPECT_EQ(((uint8_t *)at)[15], 0x77);
    EXPECT_EQ(((uint8_t *)at)[16], 0);  // zero-filled before the fill
    EXPECT_EQ(((uint8_t *)at)[0x1FFF], 0);
    EXPECT_EQ(query(&cpu, at + 0x1000).state, (uint32_t)KMEM_SHARED);
    EXPECT_EQ(svc(&cpu, 0x14, {h, at, 0x2000}), 0u);
    EXPECT_EQ(query(&cpu, at).state, 0u);

    uint32_t w = 0, r = 0;
    kernel_create_event_pair(&w, &r);
    // An event handle is not shared memory. A range crossing PLAT_GUEST_HIGH is refused.
    EXPECT_EQ(svc(&cpu, 0x13, {w, at, 0x2000}), KERNEL_ERR_INVALID_HANDLE);
    EXPECT_EQ(svc(&cpu, 0x13, {h, PLAT_GUEST_HIGH - 0x1000, 0x2000}), KERNEL_ERR_INVALID_ADDRESS);

    const uint64_t phys = 0x7220000000ull;
    // MapPhysicalMemory (0x2C) adds a zeroed alias-state region. UnmapPhysicalMemory (0x2D)
    // removes it. Address 0x1000 is refused.
    EXPECT_EQ(svc(&cpu, 0x2C, {phys, 0x10000}), 0u);
    EXPECT_EQ(query(&cpu, phys).state, (uint32_t)KMEM_ALIAS);
    EXPECT_EQ(((uint8_t *)phys)[0xFFFF], 0);
    EXPECT_EQ(svc(&cpu, 0x2D, {phys, 0x10000}), 0u);
    EXPECT_EQ(query(&cpu, phys).state, 0u);
    EXPECT_EQ(svc(&cpu, 0x2C, {0x1000, 0x10000}), KERNEL_ERR_INVALID_ADDRESS);

    // CreateTransferMemory (0x15) answers a new handle in x1 whose object records the address and
    // size.
    EXPECT_EQ(svc(&cpu, 0x15, {0, phys, 0x8000, 0}), 0u);
    auto *tm = (kernel_transfer_memory *)handle_get((uint32_t)cpu.x[1]);
    ASSERT_NE(tm, nullptr);
    EXPECT_EQ(tm->hdr.type, (uint32_t)KOBJ_TRANSFER_MEMORY);
    EXPECT_EQ(tm->hdr.refcount, 1);
    EXPECT_EQ(tm->addr, phys);
    EXPECT_EQ(tm->size, 0x8000u);
    EXPECT_EQ(svc(&cpu, 0x15, {0, 0x1000, 0x8000, 0}), KERNEL_ERR_INVALID_ADDRESS);
}

TEST_F(Svc, ThreadProperties)
{
    guest_cpu cpu{};
    testing::internal::CaptureStderr();
    // The log prints the entry, the stack, the priority and the handle in hex: 101 and 102 are
    // handles 257 and 258.
    EXPECT_EQ(svc(&cpu, 0x08, {0, 0x7000000100, 42, 0x7230001008, 30, 2}), 0u);
    const uint32_t h = (uint32_t)cpu.x[1];
    EXPECT_EQ(svc(&cpu, 0x08, {0, 0x7000000200, 0, 0x7230002000, 59, (uint64_t)-2}), 0u);
    const uint32_t h2 = (uint32_t)cpu.x[1];
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[kernel] CreateThread entry=7000000100 stack=7230001008 prio=30 -> 101\n"
              "[kernel] CreateThread entry=7000000200 stack=7230002000 prio=59 -> 102\n");
    guest_thread *t = thread_of(h);
    ASSERT_NE(t, nullptr);
    // Thread ids start at 80 and rise by one per thread.
    EXPECT_EQ(t->id, 80u);
    EXPECT_EQ(thread_of(h2)->id, 81u);
    EXPECT_EQ(t->handle, h);
    EXPECT_EQ(t->cpu.x[0], 42u);
    // The stack 0x7230001008 is rounded down to 0x7230001000, a 16-byte boundary. The argument,
    // 42, lands in x0.
    EXPECT_EQ(t->cpu.sp, 0x7230001000u);
    EXPECT_EQ(t->cpu.exclusive_addr, ~0ull);
    EXPECT_EQ(t->cpu.thread, t);
    EXPECT_EQ(t->cpu.tpidrro_el0, t->tls);
    EXPECT_EQ(t->tls, KERNEL_TLS_BASE);
    // Each thread gets its own TLS slot: the second starts KERNEL_TLS_SLOT after the first.
    EXPECT_EQ(thread_of(h2)->tls, KERNEL_TLS_BASE + KERNEL_TLS_SLOT);
    EXPECT_EQ(t->started, 0);
    EXPECT_EQ(t->hdr.refcount, 1);

    EXPECT_EQ(svc(&cpu, 0x0C, {0, h}), 0u);
    EXPECT_EQ(cpu.x[1], 30u);
    EXPECT_EQ(svc(&cpu, 0x0D, {h, 12}), 0u);
    EXPECT_EQ(svc(&cpu, 0x0C, {0, h}), 0u);
    EXPECT_EQ(cpu.x[1], 12u);
    // GetThreadCoreMask (0x0E) answers the ideal core from creation, here 2, in x1 and the mask
    // 0xF in x2.
    EXPECT_EQ(svc(&cpu, 0x0E, {0, 0, h}), 0u);
    EXPECT_EQ(cpu.x[1], 2u);
    EXPECT_EQ(cpu.x[2], 0xFu);
    EXPECT_EQ(svc(&cpu, 0x0E, {0, 0, h2}), 0u);
    EXPECT_EQ(cpu.x[1], 0u);  // a negative ideal core counts as 0
    EXPECT_EQ(svc(&cpu, 0x25, {0, h2}), 0u);
    EXPECT_EQ(cpu.x[1], 81u);

    // Handles that name no thread.
    uint32_t w = 0, r = 0;
    kernel_create_event_pair(&w, &r);
    // An event handle, the unused 4000, the out-of-table 1 and the pseudo handle are all refused.
    // The pseudo handle fails because the caller here is no guest thread. On failure x1 is zeroed,
    // and x2 still becomes 0xF.
    for (uint64_t bad : {(uint64_t)w, (uint64_t)4000, (uint64_t)1, (uint64_t)0xFFFF8000}) {
        EXPECT_EQ(svc(&cpu, 0x0C, {0, bad}), KERNEL_ERR_INVALID_HANDLE);
        EXPECT_EQ(cpu.x[1], 0u);
        EXPECT_EQ(svc(&cpu, 0x0D, {bad, 3}), KERNEL_ERR_INVALID_HANDLE);
        EXPECT_EQ(svc(&cpu, 0x0E, {0, 0, bad}), KERNEL_ERR_INVALID_HANDLE);
        EXPECT_EQ(cpu.x[1], 0u);
        EXPECT_EQ(cpu.x[2], 0xFu);
        EXPECT_EQ(svc(&cpu, 0x25, {0, bad}), KERNEL_ERR_INVALID_HANDLE);
        EXPECT_EQ(cpu.x[1], 0u);
        EXPECT_EQ(svc(&cpu, 0x09, {bad}), KERNEL_ERR_INVALID_HANDLE);
    }
    EXPECT_EQ(svc(&cpu, 0x10, {}), 0u);  // not a guest thread: core 0
}

struct self_report {
    uint64_t handle, id, core, ticks_before, ticks, prio, pseudo_id;
    uint32_t last_svc;
    uint64_t last_lr;
};

// Runs on a guest thread and writes through the pointer in x0. Host ticks are read before
// GetSystemTick (0x1E), so the answer cannot be smaller. x30 is set before GetProcessId, so the
// thread's recorded last call and lr can be checked.
void report_self(guest_cpu *cpu)
{
    auto *out = (self_report *)cpu->x[0];
    out->handle = kernel_current_thread_handle();
    out->ticks_before = kernel_ns_to_ticks(plat_now_ns());
    out->ticks = svc(cpu, 0x1E, {});
    svc(cpu, 0x25, {0, KERNEL_PSEUDO_THREAD});
    out->pseudo_id = cpu->x[1];
    out->core = svc(cpu, 0x10, {});
    svc(cpu, 0x0C, {0, KERNEL_PSEUDO_THREAD});
    out->prio = cpu->x[1];
    cpu->x[30] = 0x7000004444;
    svc(cpu, 0x24, {});
    out->last_svc = kernel_current_thread()->last_svc;
    out->last_lr = kernel_current_thread()->last_svc_lr;
}

// The thread is created with priority 33 and ideal core 3. On the thread,
// GetCurrentProcessorNumber answers 3, and the pseudo handle resolves to the thread itself, id 80.
TEST_F(Svc, CallsFromAGuestThread)
{
    auto *rep = new self_report{};
    guest_cpu cpu{};
    svc(&cpu, 0x08, {0, entry("svc.report_self", report_self), (uint64_t)(uintptr_t)rep, 0x7230000000, 33, 3});
    const uint32_t h = (uint32_t)cpu.x[1];
    EXPECT_EQ(svc(&cpu, 0x09, {h}), 0u);
    join(h);
    EXPECT_EQ(rep->handle, h);
    EXPECT_EQ(rep->pseudo_id, 80u);
    EXPECT_EQ(rep->core, 3u);
    EXPECT_EQ(rep->prio, 33u);
    EXPECT_GE(rep->ticks, rep->ticks_before);
    EXPECT_EQ(rep->last_svc, 0x24u);
    EXPECT_EQ(rep->last_lr, 0x7000004444u);
    // A finished thread cannot start again.
    EXPECT_EQ(svc(&cpu, 0x09, {h}), KERNEL_ERR_INVALID_STATE);
    delete rep;
}

// A Break with reason 0x80000000 or 0x80000001 is only a notification: it is logged and answers 0.
TEST_F(Svc, BreakAndConnect)
{
    guest_cpu cpu{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(svc(&cpu, 0x26, {0x80000000, 1, 2}), 0u);
    EXPECT_EQ(svc(&cpu, 0x26, {0x80000001, 1, 2}), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[kernel] Break notification 80000000\n[kernel] Break notification 80000001\n");

    uint64_t name = hle_alloc(16);
    std::memcpy((void *)name, "nope:", 6);
    testing::internal::CaptureStderr();
    // An unknown port name answers not-found, zeroes x1 and is logged.
    EXPECT_EQ(svc(&cpu, 0x1F, {0, name}), KERNEL_ERR_NOT_FOUND);
    EXPECT_EQ(cpu.x[1], 0u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("nope:"), std::string::npos);
    const char host_name[] = "sm:";
    // Names and buffers at host addresses are refused as invalid addresses.
    EXPECT_EQ(svc(&cpu, 0x1F, {0, (uint64_t)(uintptr_t)host_name}), KERNEL_ERR_INVALID_ADDRESS);
    EXPECT_EQ(svc(&cpu, 0x22, {(uint64_t)(uintptr_t)host_name, 0x100, 300}), KERNEL_ERR_INVALID_ADDRESS);
}

TEST_F(Svc, UserBufferHoldsAWholeMessageArea)
{
    // The request is parsed from, and the reply written over, 256 bytes of
    // the buffer: a smaller one is refused before a byte is touched, even at
    // the very end of the window where 256 bytes would run past it.
    guest_cpu cpu{};
    const uint32_t sm = ipc_connect_named_port("sm:");
    ASSERT_NE(sm, 0u);
    uint64_t buf = hle_alloc(0x1000);
    struct Case {
        uint64_t addr, size;
        uint64_t want;
    };
    // last_page + 0xF00 with size 0x100 ends exactly at PLAT_GUEST_HIGH, so it is accepted.
    // last_page + 0xF80 with size 0x80 is too small.
    const uint64_t last_page = PLAT_GUEST_HIGH - 0x1000;
    for (const Case &c : {Case{buf, 0, KERNEL_ERR_INVALID_ADDRESS}, Case{buf, 16, KERNEL_ERR_INVALID_ADDRESS},
                          Case{buf, 255, KERNEL_ERR_INVALID_ADDRESS}, Case{PLAT_GUEST_HIGH - 16, 16, KERNEL_ERR_INVALID_ADDRESS},
                          Case{last_page + 0xF80, 0x80, KERNEL_ERR_INVALID_ADDRESS}, Case{buf, 256, 0},
                          Case{last_page + 0xF00, 0x100, 0}}) {
        // The first 16 bytes are preset before the two request words go over the first 8.
        std::memset((void *)c.addr, 0x5A, 16);
        // A type-4 request for "sm:" command 0 with no raw data.
        const uint32_t words[2] = {4, 0};
        std::memcpy((void *)c.addr, words, 8);
        EXPECT_EQ(svc(&cpu, 0x22, {c.addr, c.size, sm}), c.want) << std::hex << c.addr << "+" << c.size;
        uint32_t w0;
        std::memcpy(&w0, (void *)c.addr, 4);
        // Refused: untouched; served: the reply's first word is 0.
        EXPECT_EQ(w0, c.want ? 4u : 0u) << std::hex << c.addr << "+" << c.size;
    }
}

// A Break reason without the notification bit is fatal. The message carries the reason, info and
// size, plus the address 7000001000 that svc passes. An unserved number prints x0 to x2.
// ExitProcess prints its name and exits with 0.
TEST_F(Svc, FatalEnds)
{
    guest_cpu cpu{};
    EXPECT_DEATH(svc(&cpu, 0x26, {0x1, 0x2, 0x3}),
                 "FATAL: svcBreak\\(reason=1, info=2, size=3\\) at 7000001000\n");
    EXPECT_DEATH(svc(&cpu, 0x7F, {0xA, 0xB, 0xC}),
                 "FATAL: unimplemented svc 0x7f at 7000001000 \\(x0=a x1=b x2=c\\)\n");
    EXPECT_EXIT(svc(&cpu, 0x07, {}), testing::ExitedWithCode(0), "ExitProcess\n");
}

// The window's exit work runs first and ends the process: an exit handler
// registered later (a static destructor, a library loaded after the window)
// would otherwise run beside the threads that still work.
void exit_with_hook(int code)
{
    // This handler never runs, because the hook calls _exit. The anchored pattern in the test
    // checks that its line is absent.
    std::atexit([] { std::fputs("late exit handler ran\n", stderr); });
    rt_exit_hook_set([](int status) {
        std::fprintf(stderr, "window exit work %d\n", status);
        std::fflush(stderr);
        _exit(status);
    });
    guest_cpu cpu{};
    svc(&cpu, 0x07, {});
    // Reached only if ExitProcess returns, and then the exit-code check fails.
    std::abort();
}

TEST_F(Svc, ExitRunsTheWindowsExitWorkFirst)
{
    EXPECT_EXIT(exit_with_hook(0), testing::ExitedWithCode(0), "^ExitProcess\nwindow exit work 0\n$");
    // rt_exit_process hands its status to the hook, so 3 becomes exit code 43.
    EXPECT_EXIT(
        {
            rt_exit_hook_set([](int status) { _exit(status + 40); });
            rt_exit_process(3);
        },
        testing::ExitedWithCode(43), "");
}

// Makes one pair on the host side with kernel_create_event_pair and one through CreateEvent. They
// take handles 0x101 to 0x104, which are 257 to 260.
void make_events_and_exit()
{
    uint32_t w, r;
    kernel_create_event_pair(&w, &r);
    guest_cpu cpu{};
    svc(&cpu, 0x45, {});
    std::exit(0);
}

TEST_F(Svc, TraceLines)
{
    guest_cpu cpu{};
    setenv("TOLVENAR_TRACE_SVC", "", 1);
    // The switch is read once per process: a fresh one sees it.
    EXPECT_EXIT(
        {
            svc(&cpu, 0x24, {1, 2, 3, 4});
            std::exit(0);
        },
        testing::ExitedWithCode(0), "\\[svc\\] t0 24\\(1, 2, 3, 4\\) -> 0 81 3  @7000001000 lr=0\n");
    // Unset so that later children of this process do not trace.
    unsetenv("TOLVENAR_TRACE_SVC");
    setenv("TOLVENAR_PROF_SVC", "", 1);
    EXPECT_EXIT(make_events_and_exit(), testing::ExitedWithCode(0),
                "\\[evt\\] hle w=101 r=102 from .*\n\\[evt\\] guest w=103 r=104 lr=0\n");
    unsetenv("TOLVENAR_PROF_SVC");
}

}  // namespace
