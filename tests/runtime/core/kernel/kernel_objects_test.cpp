// Kernel data structures: the handle table, events, virtual timers, the
// system tick, the region list and kernel_init's regions.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "runtime/core/loader/loader.h"
#include "tests/runtime/core/kernel/kernel_test_util.h"

using namespace ktest;

namespace {

// KernelTest's TearDown resets the kernel after each test, so every test here starts its handle
// table at 257 again.
class KernelObjects : public KernelTest {};

// The object is made on the heap with only its type set, and it is never deleted. Closing its
// handles only lowers its count, so it must outlive them. Each handle raises the count by one: c
// below ends at 4 after four handles.
kernel_event *new_event()
{
    auto *e = new kernel_event();
    e->hdr.type = KOBJ_EVENT;
    return e;
}

// Handles are given out lowest-free-first, starting at 257. CloseHandle (0x16) frees a slot for
// reuse but leaves the object in place.
TEST_F(KernelObjects, HandlesLowestFreeFirstAndObjectsStay)
{
    kernel_event *a = new_event(), *b = new_event(), *c = new_event();
    EXPECT_EQ(kernel_new_handle(&a->hdr), 257u);
    EXPECT_EQ(kernel_new_handle(&b->hdr), 258u);
    EXPECT_EQ(kernel_new_handle(&c->hdr), 259u);
    EXPECT_EQ(handle_get(258), &b->hdr);

    guest_cpu cpu{};
    // 0x16 is CloseHandle. Closing 257 and 258 leaves only c's 259 taken.
    EXPECT_EQ(svc(&cpu, 0x16, {257}), 0u);
    EXPECT_EQ(svc(&cpu, 0x16, {258}), 0u);
    EXPECT_EQ(handle_get(257), nullptr);
    // The object behind a closed handle is not freed: its count only drops.
    EXPECT_EQ(a->hdr.refcount, 0);
    EXPECT_EQ(a->hdr.type, (uint32_t)KOBJ_EVENT);
    // Freed slots are reused before new ones: 257 and 258 come back first. The next is 260,
    // because c still holds 259. One object can sit behind several handles, so c gains three more
    // here.
    EXPECT_EQ(kernel_new_handle(&c->hdr), 257u);
    EXPECT_EQ(kernel_new_handle(&c->hdr), 258u);
    EXPECT_EQ(kernel_new_handle(&c->hdr), 260u);
    EXPECT_EQ(c->hdr.refcount, 4);

    // Closing the pseudo handle, an unused handle or one outside the table
    // answers 0 and changes nothing.
    for (uint64_t h : {0xFFFF8000ull, 300ull, 5ull, 4352ull}) EXPECT_EQ(svc(&cpu, 0x16, {h}), 0u) << h;
    // None of the four closes above touched one of c's handles: 0xFFFF8000 is the pseudo handle,
    // 300 is unused, 5 is below 257 and 4352 is past the table.
    EXPECT_EQ(c->hdr.refcount, 4);
}

// A lookup answers only for a handle that was given out. Numbers below 257, from 4352 upward, and
// values near the top of the 32-bit range all give null.
TEST_F(KernelObjects, HandleGetBounds)
{
    kernel_event *e = new_event();
    EXPECT_EQ(kernel_new_handle(&e->hdr), 257u);
    for (uint32_t h : {0u, 256u, 4352u, 0xFFFF8001u, 0xFFFFFFFFu}) EXPECT_EQ(handle_get(h), nullptr) << h;
    // The calling thread is no guest thread here.
    EXPECT_EQ(handle_get(KERNEL_PSEUDO_THREAD), nullptr);
    // Outside a guest thread the current-thread queries report nothing: null pointers and handle
    // 0.
    EXPECT_EQ(kernel_current_thread(), nullptr);
    EXPECT_EQ(kernel_current_cpu(), nullptr);
    EXPECT_EQ(kernel_current_thread_handle(), 0u);
}

// Filling all KERNEL_HANDLE_SLOTS from 257 ends at 4351, so the table has 4351 - 257 + 1 = 4095
// slots.
TEST_F(KernelObjects, LastHandleIs4351AndTheNextIsFatal)
{
    kernel_event *e = new_event();
    uint32_t last = 0;
    for (uint32_t i = 0; i < KERNEL_HANDLE_SLOTS; i++) last = kernel_new_handle(&e->hdr);
    EXPECT_EQ(last, 4351u);
    EXPECT_EQ(handle_get(4351), &e->hdr);
    // EXPECT_DEATH runs the failing allocation in a child process, so this process's full table is
    // left as it was.
    EXPECT_DEATH(kernel_new_handle(&e->hdr), "FATAL: out of handles\n");
}

// An event pair is one object behind two handles, write 257 and read 258, so its count is 2.
TEST_F(KernelObjects, EventPairAndSignal)
{
    uint32_t w = 0, r = 0;
    kernel_event *ev = kernel_create_event_pair(&w, &r);
    EXPECT_EQ(w, 257u);
    EXPECT_EQ(r, 258u);
    EXPECT_EQ(ev->hdr.refcount, 2);
    EXPECT_EQ(handle_get(w), handle_get(r));
    EXPECT_EQ(ev->hdr.signalled, 0);
    // Signalling is done with g_klock held.
    pthread_mutex_lock(&g_klock);
    kernel_signal(&ev->hdr);
    pthread_mutex_unlock(&g_klock);
    EXPECT_EQ(ev->hdr.signalled, 1);

    // Shared memory takes the next handle, 259, with a count of 1. Its address stays 0 until
    // MapSharedMemory places it; the svc tests show that step.
    uint32_t h = 0;
    kernel_shared_memory *shm = kernel_create_shared_memory(0x4000, nullptr, &h);
    EXPECT_EQ(h, 259u);
    EXPECT_EQ(shm->hdr.type, (uint32_t)KOBJ_SHARED_MEMORY);
    EXPECT_EQ(shm->hdr.refcount, 1);
    EXPECT_EQ(shm->size, 0x4000u);
    EXPECT_EQ(shm->addr, 0u);
}

// Does nothing: these tests look only at the timer table's rows.
void timer_cb(void *) {}

// Timers live as rows of g_ktimers, each with a deadline, an object and a seq number. Cancelling
// goes by object and removes every row that names it.
TEST_F(KernelObjects, TimersCancelAndLimit)
{
    int objs[3];
    pthread_mutex_lock(&g_klock);
    kernel_timer_at(300, timer_cb, &objs[0]);
    kernel_timer_at(100, timer_cb, &objs[1]);
    kernel_timer_at(200, timer_cb, &objs[0]);
    kernel_timer_at(400, timer_cb, &objs[2]);
    // Each new timer takes the next seq, so rows 1 and 2 hold consecutive numbers.
    uint64_t seq1 = g_ktimers[1].seq;
    EXPECT_EQ(g_ktimers[2].seq, seq1 + 1);
    // Both timers of objs[0] go; the last rows move into the holes.
    EXPECT_EQ(kernel_timer_cancel(&objs[0]), 2);
    EXPECT_EQ(g_ktimer_count, 2);
    bool seen1 = false, seen2 = false;
    for (int i = 0; i < g_ktimer_count; i++) {
        seen1 |= g_ktimers[i].object == &objs[1] && g_ktimers[i].deadline == 100;
        seen2 |= g_ktimers[i].object == &objs[2] && g_ktimers[i].deadline == 400;
    }
    EXPECT_TRUE(seen1 && seen2);
    // kernel_timer_cancel answers how many timers are still armed, not how many it removed. Four
    // rows less objs[0]'s two leaves 2. A repeat cancel removes nothing and still answers 2.
    // Cancelling objs[1] and then objs[2] answers 1 and then 0.
    EXPECT_EQ(kernel_timer_cancel(&objs[0]), 2);
    EXPECT_EQ(kernel_timer_cancel(&objs[1]), 1);
    EXPECT_EQ(kernel_timer_cancel(&objs[2]), 0);
    // This fills the table to KERNEL_MAX_TIMERS. The extra timer is fatal only in the death-test
    // child. Here, cancelling objs[0] then empties the table, so the answer is 0.
    for (int i = 0; i < KERNEL_MAX_TIMERS; i++) kernel_timer_at((uint64_t)i, timer_cb, &objs[0]);
    EXPECT_DEATH(kernel_timer_at(99, timer_cb, &objs[1]), "FATAL: too many virtual timers\n");
    EXPECT_EQ(kernel_timer_cancel(&objs[0]), 0);
    pthread_mutex_unlock(&g_klock);
}

// Ticks are ns * 192 / 10000, rounded down. For example, 624 ns gives 119808 / 10000 = 11, and 625
// ns gives exactly 12. For ~0 the product overflows 64 bits, so the expected value is computed in
// 128 bits rather than taken from the row.
TEST(KernelTicks, ExactConversion)
{
    const struct {
        uint64_t ns, ticks;
    } fixed[] = {{0, 0}, {624, 11}, {625, 12}, {1000, 19}, {1000000000, 19200000}, {~0ull, 0}};
    for (const auto &c : fixed) {
        uint64_t want = c.ns == ~0ull ? (uint64_t)((unsigned __int128)c.ns * 192 / 10000) : c.ticks;
        EXPECT_EQ(kernel_ns_to_ticks(c.ns), want) << c.ns;
    }
    // Every remainder modulo 625, and random values, round down exactly.
    std::mt19937_64 rng(7);
    // 192/10000 reduces to 12/625, so the fraction repeats every 625 ns. The first 1250 inputs
    // cover two full periods. The rest come from a fixed seed, so any failure repeats from run to
    // run.
    for (uint64_t i = 0; i < 200000; i++) {
        uint64_t ns = i < 1250 ? i : rng();
        uint64_t want = (uint64_t)((unsigned __int128)ns * 192 / 10000);
        ASSERT_EQ(kernel_ns_to_ticks(ns), want) << ns;
    }
}

// rt_ticks is taken from the host clock, so it lies between conversions of plat_now_ns read just
// before and just after it.
TEST(KernelTicks, FollowsTheClock)
{
    uint64_t before = kernel_ns_to_ticks(plat_now_ns());
    uint64_t ticks = rt_ticks();
    uint64_t after = kernel_ns_to_ticks(plat_now_ns());
    EXPECT_LE(before, ticks);
    EXPECT_LE(ticks, after);
}

struct query_result {
    uint64_t base, size;
    uint32_t state, perm;
};

// Collects kernel_region_query's four out-values into one struct.
query_result query(uint64_t addr)
{
    query_result q{};
    kernel_region_query(addr, &q.base, &q.size, &q.state, &q.perm);
    return q;
}

// The regions are added out of address order. A query inside a region returns that region. A query
// in a gap returns the free block from the previous region's end to the next region's start, with
// state and perm 0. Before the first region the block starts at 0. For example, 0x7100010000 is
// the code region's end (0x7100000000 + 0x10000), so its block runs to 0x7200000000.
TEST_F(KernelObjects, RegionsQueryInsideAndBetween)
{
    kernel_region_add(0x7100000000, 0x10000, KMEM_CODE, KPERM_RX);
    kernel_region_add(0x7300000000, 0x20000, KMEM_NORMAL, KPERM_RW);
    kernel_region_add(0x7200000000, 0x8000, KMEM_SHARED, KPERM_RW);

    const struct {
        uint64_t addr;
        query_result want;
    } cases[] = {
        {0x7100000000, {0x7100000000, 0x10000, KMEM_CODE, KPERM_RX}},
        {0x710000FFFF, {0x7100000000, 0x10000, KMEM_CODE, KPERM_RX}},
        {0x7100010000, {0x7100010000, 0x7200000000 - 0x7100010000, 0, 0}},
        {0x7200004000, {0x7200000000, 0x8000, KMEM_SHARED, KPERM_RW}},
        {0x7250000000, {0x7200008000, 0x7300000000 - 0x7200008000, 0, 0}},
        {0x1000, {0, 0x7100000000, 0, 0}},
        // After the last region the free block ends at 0x8000000000.
        {0x7320000000, {0x7300020000, 0x8000000000 - 0x7300020000, 0, 0}},
    };
    for (const auto &c : cases) {
        query_result q = query(c.addr);
        EXPECT_EQ(q.base, c.want.base) << std::hex << c.addr;
        EXPECT_EQ(q.size, c.want.size) << std::hex << c.addr;
        EXPECT_EQ(q.state, c.want.state) << std::hex << c.addr;
        EXPECT_EQ(q.perm, c.want.perm) << std::hex << c.addr;
    }

    // Removal goes by a region's base address.
    kernel_region_remove(0x7200000000);
    kernel_region_remove(0x7200000001);  // no such row: no error
    // With the shared region gone, the free block around 0x7200004000 now reaches back to the code
    // region's end.
    EXPECT_EQ(query(0x7200004000).base, 0x7100010000u);
    EXPECT_EQ(query(0x7200004000).state, 0u);

    // The committed range is writable at once.
    *(volatile uint64_t *)0x7300018000 = 5;
    EXPECT_EQ(*(volatile uint64_t *)0x7300018000, 5u);
}

// Only the code-data, shared and alias regions are listed, three of the seven added. The count
// stops at the given maximum: 2 gives 2 and 0 gives 0.
TEST_F(KernelObjects, DataRegionsAreWritableAndNeitherStackNorThreadLocal)
{
    kernel_region_add(0x7100000000, 0x1000, KMEM_CODE, KPERM_RX);
    kernel_region_add(0x7101000000, 0x1000, KMEM_CODE_DATA, KPERM_RW);
    kernel_region_add(0x7102000000, 0x1000, KMEM_STACK, KPERM_RW);
    kernel_region_add(KERNEL_TLS_BASE, KERNEL_TLS_SIZE, KMEM_THREAD_LOCAL, KPERM_RW);
    kernel_region_add(0x7103000000, 0x1000, KMEM_CODE, KPERM_R);
    kernel_region_add(0x7104000000, 0x2000, KMEM_SHARED, KPERM_RW);
    kernel_region_add(0x7105000000, 0x3000, KMEM_ALIAS, KPERM_RW);
    uint64_t a[8], s[8];
    ASSERT_EQ(kernel_data_regions(a, s, 8), 3);
    EXPECT_EQ(a[0], 0x7101000000u);
    EXPECT_EQ(a[1], 0x7104000000u);
    EXPECT_EQ(s[1], 0x2000u);
    EXPECT_EQ(a[2], 0x7105000000u);
    EXPECT_EQ(kernel_data_regions(a, s, 2), 2);
    EXPECT_EQ(kernel_data_regions(a, s, 0), 0);
}

// The region count is reported on stderr only when it reaches 1024, 4096 and 12000. One region
// past KERNEL_MAX_REGIONS is fatal. Since the 12000 line prints before the fatal one, the limit is
// at least 12000.
TEST_F(KernelObjects, RegionCountReportsAndLimit)
{
    testing::internal::CaptureStderr();
    for (int i = 0; i < 1024; i++) kernel_region_add(0x7240000000 + (uint64_t)i * 0x1000, 0x1000, KMEM_NORMAL, KPERM_RW);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "[kernel] 1024 memory regions\n");
    EXPECT_DEATH(
        {
            for (int i = 1024; i < KERNEL_MAX_REGIONS + 1; i++)
                kernel_region_add(0x7240000000 + (uint64_t)i * 0x1000, 0x1000, KMEM_NORMAL, KPERM_RW);
        },
        "\\[kernel\\] 4096 memory regions\n\\[kernel\\] 12000 memory regions\nFATAL: too many regions\n");
}

// kernel_init turns the module's text, read-only and data ranges into code RX, code R and
// code-data RW regions, and adds the thread-local region. The module table is then cleared so
// later tests see no modules. For example, the data range ends at 0x7000000000 + 0x8000 + 0xC000 -
// 1 = 0x7000013FFF.
TEST_F(KernelObjects, InitAddsThreadLocalAndModuleRegions)
{
    g_nmodules = 1;
    g_modules[0] = {};
    g_modules[0].name = "main";
    g_modules[0].base = 0x7000000000;
    g_modules[0].text_off = 0;
    g_modules[0].text_size = 0x4000;
    g_modules[0].ro_off = 0x4000;
    g_modules[0].ro_size = 0x4000;
    g_modules[0].data_off = 0x8000;
    g_modules[0].data_size = 0xC000;
    kernel_init();
    g_nmodules = 0;
    g_modules[0] = {};

    const struct {
        uint64_t addr;
        query_result want;
    } cases[] = {
        {KERNEL_TLS_BASE + 0x800, {KERNEL_TLS_BASE, KERNEL_TLS_SIZE, KMEM_THREAD_LOCAL, KPERM_RW}},
        {0x7000000010, {0x7000000000, 0x4000, KMEM_CODE, KPERM_RX}},
        {0x7000004010, {0x7000004000, 0x4000, KMEM_CODE, KPERM_R}},
        {0x7000013FFF, {0x7000008000, 0xC000, KMEM_CODE_DATA, KPERM_RW}},
    };
    for (const auto &c : cases) {
        query_result q = query(c.addr);
        EXPECT_EQ(q.base, c.want.base) << std::hex << c.addr;
        EXPECT_EQ(q.size, c.want.size) << std::hex << c.addr;
        EXPECT_EQ(q.state, c.want.state) << std::hex << c.addr;
        EXPECT_EQ(q.perm, c.want.perm) << std::hex << c.addr;
    }
    // kernel_init leaves deterministic scheduling off here.
    EXPECT_EQ(kernel_det(), 0);
}

}  // namespace
