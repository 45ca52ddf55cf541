/* The guest page watch samples rather than traps: the fault handler opens
 * the block again for the faulting access, and the watch thread takes the
 * access away again every 100 ms, so accesses in between are not seen. The
 * naming runs inside the fault handler: fixed buffers, one spin lock. */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>

#include "runtime/core/diag/diag_thread_dump.h"
#include "runtime/core/diag/diag_watch.h"
#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/plat/plat.h"

extern "C" {
uint64_t g_watch_lo;
uint64_t g_watch_hi;
diag_watch_fn diag_watch_hook;
}

namespace {

constexpr uint64_t kReprotectNs = 100000000ull;
// How long a block opened for a host system call stays open.
constexpr uint64_t kIoHoldNs = 250000000ull;
constexpr size_t kKeyLen = 48;

std::atomic<uint64_t> g_block{0};
std::atomic_flag g_keys_lock = ATOMIC_FLAG_INIT;
char g_keys[WATCH_KEYS_MAX][kKeyLen];
int g_key_count;
std::atomic<int> g_bt_switch{-1};

// The watch thread and the I/O opening agree under this lock, so that the
// thread cannot close the block between the opening and the system call.
std::mutex g_io_lock;
uint64_t g_io_hold_until;

void *watch_thread(void *)
{
    const uint64_t block = g_block.load();
    plat_thread_name("watch");
    const int r = plat_protect(block, WATCH_BLOCK_SIZE, 0);
    fprintf(stderr, "[watch] page %llx protect -> %d\n", (unsigned long long)block, r);
    for (;;) {
        plat_sleep_until_ns(plat_now_ns() + kReprotectNs);
        std::lock_guard<std::mutex> lock(g_io_lock);
        if (plat_now_ns() >= g_io_hold_until) plat_protect(block, WATCH_BLOCK_SIZE, 0);
    }
    return nullptr;
}

/* Arms the block of low once; later calls find it armed. */
void arm(uint64_t low)
{
    if (!low) return;
    uint64_t expected = 0;
    const uint64_t block = low & ~(WATCH_BLOCK_SIZE - 1);
    if (!g_block.compare_exchange_strong(expected, block)) return;
    pthread_t t;
    if (pthread_create(&t, nullptr, watch_thread, nullptr) == 0) pthread_detach(t);
}

const char *accessor_name(uint64_t pc, uint64_t *off)
{
    *off = 0;
    const char *name = rt_host_fn_name(pc, off);
    if (!name) name = plat_symbol(pc, off);
    if (!name) *off = 0;
    return name ? name : "?";
}

/* Records the key; true when it is new (and there was room for it). */
bool record_key(const char *key)
{
    while (g_keys_lock.test_and_set(std::memory_order_acquire)) __builtin_ia32_pause();
    bool fresh = g_key_count < WATCH_KEYS_MAX;
    for (int i = 0; fresh && i < g_key_count; i++)
        if (strcmp(g_keys[i], key) == 0) fresh = false;
    if (fresh) memcpy(g_keys[g_key_count++], key, kKeyLen);
    g_keys_lock.clear(std::memory_order_release);
    return fresh;
}

bool bt_wanted()
{
    int v = g_bt_switch.load(std::memory_order_relaxed);
    if (v < 0) {
        v = getenv("TAVO_WATCH_BT") != nullptr;
        g_bt_switch.store(v, std::memory_order_relaxed);
    }
    return v != 0;
}

__attribute__((constructor)) void watch_pre_main()
{
    diag_watch_hook = watch_set_range;
    kernel_sym_hook = rt_host_sym;
}

}  // namespace

extern "C" {

void watch_set_range(uint64_t low, uint64_t high)
{
    __atomic_store_n(&g_watch_hi, high, __ATOMIC_RELAXED);
    __atomic_store_n(&g_watch_lo, low, __ATOMIC_RELEASE);
    arm(low);
}

void watch_arm(void) { arm(__atomic_load_n(&g_watch_lo, __ATOMIC_ACQUIRE)); }

void watch_io_open(uint64_t addr, uint64_t size)
{
    const uint64_t block = g_block.load(std::memory_order_acquire);
    if (!block || size == 0 || addr >= block + WATCH_BLOCK_SIZE || addr + size <= block) return;
    std::lock_guard<std::mutex> lock(g_io_lock);
    g_io_hold_until = plat_now_ns() + kIoHoldNs;
    plat_protect(block, WATCH_BLOCK_SIZE, 3);
}

bool rt_fault_watch(uint64_t addr, uint64_t pc)
{
    const uint64_t block = g_block.load(std::memory_order_acquire);
    if (!block || addr < block || addr >= block + WATCH_BLOCK_SIZE) return false;
    const uint64_t lo = __atomic_load_n(&g_watch_lo, __ATOMIC_ACQUIRE);
    const uint64_t hi = __atomic_load_n(&g_watch_hi, __ATOMIC_RELAXED);
    if (addr >= lo && addr < hi) {
        uint64_t off = 0;
        const char *name = accessor_name(pc, &off);
        char key[kKeyLen];
        snprintf(key, sizeof key, "%.36s+%llx", name, (unsigned long long)(addr - lo));
        if (record_key(key)) {
            fprintf(stderr, "[watch] +%#llx by %s\n", (unsigned long long)(addr - lo), name);
            if (bt_wanted()) plat_print_backtrace();
        }
    }
    plat_protect(block, WATCH_BLOCK_SIZE, 3);
    return true;
}

[[noreturn]] void rt_fault_report(const char *kind, uint64_t addr, uint64_t pc, uint64_t ret)
{
    // Both names live in the same per-thread buffer: copy the first.
    uint64_t off = 0, roff = 0;
    char name[160];
    snprintf(name, sizeof name, "%s", accessor_name(pc, &off));
    const char *rname = accessor_name(ret, &roff);
    rt_fatal("\n*** %s accessing %#llx\n    host pc %llx (%s+%llx)\n    host lr %llx (%s)\n", kind,
             (unsigned long long)addr, (unsigned long long)pc, name, (unsigned long long)off,
             (unsigned long long)ret, rname);
}

int crash_handler_install(void)
{
    plat_crash_handler_install();
    return 1;
}

}  // extern "C"
