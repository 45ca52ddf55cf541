/* Supervisor calls: rt_svc with its bookkeeping, tracing and profiling, and
 * the dispatcher over the kernel's objects, threads and regions. */
#include "runtime/core/kernel/svc.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/core/diag/diag_coverage.h"
#include "runtime/core/diag/diag_runmode.h"
#include "runtime/core/ipc/ipc.h"
#include "runtime/core/kernel/kernel.h"
#include "runtime/core/kernel/kernel_internal.h"
#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/kernel/kernel_det.h"
#include "runtime/nvn/vulkan/device/vk_frames.h"
#include "runtime/core/plat/plat.h"
#include "runtime/core/kernel/svc_internal.h"
#include "runtime/core/kernel/wait.h"
#include "tavo_build_config.h"

namespace {

/* ---- the call list ----
 * One row per supervisor call: number, name, handler. The dispatcher and the
 * name table come from it, and the profiler and the tracer name by it the
 * calls they single out. A handler takes the calling context alone, or with
 * the call number and the svc instruction's address. */
// clang-format off
#define SVC_CALLS(X)                                                                      \
    X(0x01, SetHeapSize,                   svc_set_heap_size)                             \
    X(0x02, SetMemoryPermission,           svc_nothing)                                   \
    X(0x03, SetMemoryAttribute,            svc_nothing)                                   \
    X(0x04, MapMemory,                     svc_map_memory)                                \
    X(0x05, UnmapMemory,                   svc_unmap_memory)                              \
    X(0x06, QueryMemory,                   svc_query_memory)                              \
    X(0x07, ExitProcess,                   svc_exit_process)                              \
    X(0x08, CreateThread,                  svc_create_thread)                             \
    X(0x09, StartThread,                   svc_start_thread)                              \
    X(0x0A, ExitThread,                    svc_exit_thread)                               \
    X(0x0B, SleepThread,                   kernel_svc_sleep_thread)                       \
    X(0x0C, GetThreadPriority,             svc_get_thread_priority)                       \
    X(0x0D, SetThreadPriority,             svc_set_thread_priority)                       \
    X(0x0E, GetThreadCoreMask,             svc_get_thread_core_mask)                      \
    X(0x0F, SetThreadCoreMask,             svc_nothing)                                   \
    X(0x10, GetCurrentProcessorNumber,     svc_get_current_processor_number)              \
    X(0x11, SignalEvent,                   svc_event)                                     \
    X(0x12, ClearEvent,                    svc_event)                                     \
    X(0x13, MapSharedMemory,               svc_map_shared_memory)                         \
    X(0x14, UnmapSharedMemory,             svc_unmap_shared_memory)                       \
    X(0x15, CreateTransferMemory,          svc_create_transfer_memory)                    \
    X(0x16, CloseHandle,                   svc_close_handle)                              \
    X(0x17, ResetSignal,                   svc_event)                                     \
    X(0x18, WaitSynchronization,           kernel_svc_wait_synchronization)               \
    X(0x19, CancelSynchronization,         kernel_svc_cancel_synchronization)             \
    X(0x1A, ArbitrateLock,                 kernel_svc_arbitrate_lock)                     \
    X(0x1B, ArbitrateUnlock,               kernel_svc_arbitrate_unlock)                   \
    X(0x1C, WaitProcessWideKeyAtomic,      kernel_svc_wait_process_wide_key)              \
    X(0x1D, SignalProcessWideKey,          kernel_svc_signal_process_wide_key)            \
    X(0x1E, GetSystemTick,                 svc_get_system_tick)                           \
    X(0x1F, ConnectToNamedPort,            svc_connect_to_named_port)                     \
    X(0x21, SendSyncRequest,               svc_send_sync_request)                         \
    X(0x22, SendSyncRequestWithUserBuffer, svc_send_sync_request_with_user_buffer)        \
    X(0x24, GetProcessId,                  svc_get_process_id)                            \
    X(0x25, GetThreadId,                   svc_get_thread_id)                             \
    X(0x26, Break,                         svc_break)                                     \
    X(0x27, OutputDebugString,             svc_output_debug_string)                       \
    X(0x29, GetInfo,                       svc_get_info)                                  \
    X(0x2C, MapPhysicalMemory,             svc_map_physical_memory)                       \
    X(0x2D, UnmapPhysicalMemory,           svc_unmap_physical_memory)                     \
    X(0x34, WaitForAddress,                kernel_svc_wait_for_address)                   \
    X(0x35, SignalToAddress,               kernel_svc_signal_to_address)                  \
    X(0x45, CreateEvent,                   svc_create_event)
// clang-format on

enum svc_number : uint32_t {
// SVC_<name> constants come from the same rows as the dispatcher, so the profiler's and the
// tracer's tests use the numbers the dispatch uses.
#define X(number_, name_, handler_) SVC_##name_ = number_,
    SVC_CALLS(X)
#undef X
};

/* ---- the deterministic digest ---- */

constexpr uint64_t kFnvOffset = 0xCBF29CE484222325ull;
// The 64-bit FNV-1a offset basis and prime.
constexpr uint64_t kFnvPrime = 0x100000001B3ull;
/* Only the thread that holds the run right changes it, and the run right
 * passes under g_klock. */
uint64_t g_digest = kFnvOffset;

// Folds five words of each call into the running hash: thread id, call number, x0, x1 and the
// return address. The hash depends on the order of calls across threads, so two deterministic runs
// with the same call sequence end with the same digest. rt_svc calls this before dispatch, so it
// sees arguments, not results.
void digest_update(const guest_thread *t, uint32_t number, const guest_cpu *cpu)
{
    const uint64_t words[5] = {t->id, number, cpu->x[0], cpu->x[1], cpu->x[30]};
    uint64_t h = g_digest;
    for (uint64_t w : words) h = (h ^ w) * kFnvPrime;
    g_digest = h;
}

/* ---- profiling (TOLVENAR_PROF_SVC) ---- */

constexpr int kProfSlots = 32;
constexpr int kProfCalls = 128;
constexpr int kMaxSlowLines = 20000;
/* The game's main thread: its waits are always reported. */
constexpr uint64_t kMainThreadId = 80;
/* Longer calls are reported, except sleeps and condition-variable waits. */
constexpr uint64_t kSlowCallNs = 10000000;

// Call counts and nanoseconds per (thread slot, call number). lock guards the arrays and
// last_print; slow_lines is atomic and is counted outside the lock.
struct svc_profile {
    std::mutex lock;
    uint64_t calls[kProfSlots][kProfCalls];
    uint64_t ns[kProfSlots][kProfCalls];
    uint64_t last_print;
    std::atomic<int> slow_lines{0};
};

svc_profile &profile()
{
    static svc_profile p;
    return p;
}

// For a WaitSynchronization with a positive count in x2 and four readable bytes at x1, this
// returns the first handle of the array at x1. Any other call gives 0. The value only feeds the
// slow-call line.
uint32_t first_wait_handle(const guest_cpu *cpu, uint32_t number)
{
    if (number != SVC_WaitSynchronization || (int32_t)cpu->x[2] <= 0 || !svc_guest_range_ok(cpu->x[1], 4, 0))
        return 0;
    return *reinterpret_cast<const uint32_t *>(cpu->x[1]);
}

void profiled_call(guest_cpu *cpu, uint32_t number, uint64_t svc_addr, guest_thread *t)
{
    // Arguments and the return address are captured before dispatch, because handlers overwrite x0
    // and x1 with their results.
    const uint64_t a[4] = {cpu->x[0], cpu->x[1], cpu->x[2], cpu->x[3]};
    const uint32_t h0 = first_wait_handle(cpu, number);
    const uint64_t lr = cpu->x[30];
    const uint64_t t0 = plat_now_ns();
    kernel_svc_dispatch(cpu, number, svc_addr);
    const uint64_t t1 = plat_now_ns();
    const uint64_t ns = t1 - t0;
    const uint64_t tid = t ? t->id : 0;

    svc_profile &p = profile();
    // A call is slow if it is a main-thread WaitSynchronization or WaitForAddress (at any length),
    // or if any other call except SleepThread and WaitProcessWideKeyAtomic runs past 10 ms. At
    // most 20000 such lines are printed.
    bool slow = (tid == kMainThreadId && (number == SVC_WaitSynchronization || number == SVC_WaitForAddress)) ||
                (ns > kSlowCallNs && number != SVC_SleepThread && number != SVC_WaitProcessWideKeyAtomic);
    if (slow && p.slow_lines.fetch_add(1, std::memory_order_relaxed) < kMaxSlowLines)
        std::fprintf(stderr, "[slow] t%llu svc%02x %llums a=%llx,%llx,%llx,%llx h0=%x lr=%llx\n", (unsigned long long)tid,
                     number, (unsigned long long)(ns / 1000000), (unsigned long long)a[0], (unsigned long long)a[1],
                     (unsigned long long)a[2], (unsigned long long)a[3], h0, (unsigned long long)lr);

    // Threads whose ids differ by a multiple of 32 share a slot; calls with no guest thread go to
    // slot 31.
    const int slot = t ? (int)(t->id % kProfSlots) : kProfSlots - 1;
    std::lock_guard<std::mutex> guard(p.lock);
    p.calls[slot][number]++;
    p.ns[slot][number] += ns;
    // The first call only starts the clock, so the first dump comes about 2 s after profiling
    // begins.
    if (!p.last_print) p.last_print = t1;
    if (t1 - p.last_print <= 2000000000ull) return;
    p.last_print = t1;
    // Prints each slot with non-zero counters, then zeroes them, so every dump covers the interval
    // since the previous one. snprintf returns the length it wanted, so len can pass the buffer
    // size; the check then stops further appends.
    for (int s = 0; s < kProfSlots; s++) {
        char line[4096];
        int len = std::snprintf(line, sizeof line, "[svcprof] t%d", s);
        bool any = false;
        for (int n = 0; n < kProfCalls; n++) {
            if (!p.calls[s][n]) continue;
            any = true;
            if (len < (int)sizeof line)
                len += std::snprintf(line + len, sizeof line - (size_t)len, " %02x:%llu/%llums", n,
                                     (unsigned long long)p.calls[s][n], (unsigned long long)(p.ns[s][n] / 1000000));
            p.calls[s][n] = 0;
            p.ns[s][n] = 0;
        }
        if (any) std::fprintf(stderr, "%s\n", line);
    }
}

/* ---- tracing (TOLVENAR_TRACE_SVC, TAVO_TRACE_TIMEOUT) ---- */

struct trace_timeout_range {
    bool on;
    long first, last;
};

const trace_timeout_range &trace_timeout()
{
    // Parsed once from "first:last" as two integers. If either is missing, timeout tracing stays
    // off.
    static const trace_timeout_range r = [] {
        trace_timeout_range v{false, 0, 0};
        const char *s = std::getenv("TAVO_TRACE_TIMEOUT");
        if (s && std::sscanf(s, "%ld:%ld", &v.first, &v.last) == 2) v.on = true;
        return v;
    }();
    return r;
}

bool trace_svc()
{
    static const bool on = std::getenv("TOLVENAR_TRACE_SVC") != nullptr;
    return on;
}

void traced_call(guest_cpu *cpu, uint32_t number, uint64_t svc_addr, guest_thread *t)
{
    const uint64_t a[4] = {cpu->x[0], cpu->x[1], cpu->x[2], cpu->x[3]};
    const uint64_t tid = t ? t->id : 0;
    const trace_timeout_range &tt = trace_timeout();
    // For the three wait calls this branch wins over TOLVENAR_TRACE_SVC. A line is printed only
    // when the call timed out, the timeout argument in x3 was non-zero, and the presented frame
    // count lies in first..last inclusive.
    if (tt.on && (number == SVC_WaitSynchronization || number == SVC_WaitProcessWideKeyAtomic ||
                  number == SVC_WaitForAddress)) {
        kernel_svc_dispatch(cpu, number, svc_addr);
        long frame = (long)renderer_present_count();
        if ((uint32_t)cpu->x[0] == KERNEL_ERR_TIMED_OUT && a[3] != 0 && frame >= tt.first && frame <= tt.last)
            std::fprintf(stderr, "[timeout] frame %ld: t%llu svc %02x timeout %lld ns lr %llx (args %llx %llx %llx)\n",
                         frame, (unsigned long long)tid, number, (long long)a[3], (unsigned long long)cpu->x[30],
                         (unsigned long long)a[0], (unsigned long long)a[1], (unsigned long long)a[2]);
        return;
    }
    if (trace_svc()) {
        kernel_svc_dispatch(cpu, number, svc_addr);
        // Printed after dispatch, so the results in x0..x2 appear beside the arguments.
        std::fprintf(stderr, "[svc] t%llu %02x(%llx, %llx, %llx, %llx) -> %llx %llx %llx  @%llx lr=%llx\n",
                     (unsigned long long)tid, number, (unsigned long long)a[0], (unsigned long long)a[1],
                     (unsigned long long)a[2], (unsigned long long)a[3], (unsigned long long)cpu->x[0],
                     (unsigned long long)cpu->x[1], (unsigned long long)cpu->x[2], (unsigned long long)svc_addr,
                     (unsigned long long)cpu->x[30]);
        return;
    }
    kernel_svc_dispatch(cpu, number, svc_addr);
}

/* ---- the calls ---- */

void set_result(guest_cpu *cpu, uint32_t result) { cpu->x[0] = result; }

/* Calls the console has that change nothing here. */
void svc_nothing(guest_cpu *cpu) { set_result(cpu, KERNEL_OK); }

void svc_set_heap_size(guest_cpu *cpu)
{
    const uint64_t size = cpu->x[1];
    // An oversized request changes nothing. Otherwise the size is stored first, then the heap row
    // at KERNEL_HEAP_BASE is replaced; size 0 leaves no heap row.
    if (size > KERNEL_HEAP_MAX) {
        set_result(cpu, KERNEL_ERR_INVALID_SIZE);
        return;
    }
    kernel_set_heap_size(size);
    diag_use("mem", "SetHeapSize 0x%llx", (unsigned long long)size);
    kernel_region_remove(KERNEL_HEAP_BASE);
    if (size > 0) kernel_region_add(KERNEL_HEAP_BASE, size, KMEM_NORMAL, KPERM_RW);
    set_result(cpu, KERNEL_OK);
    cpu->x[1] = KERNEL_HEAP_BASE;
}

/* MapMemory and UnmapMemory: the mapping is a copy. */
void map_by_copy(guest_cpu *cpu, bool map)
{
    const uint64_t dest = cpu->x[0], src = cpu->x[1], size = cpu->x[2];
    // Map copies src into dest, unmap copies dest back into src. The source range must be readable
    // and the target writable; memmove allows overlap.
    const uint64_t from = map ? src : dest, to = map ? dest : src;
    if (!svc_guest_range_ok(from, size, 0) || !svc_guest_range_ok(to, size, 1)) {
        set_result(cpu, KERNEL_ERR_INVALID_ADDRESS);
        return;
    }
    if (size) std::memmove(reinterpret_cast<void *>(to), reinterpret_cast<const void *>(from), size);
    // A mapped destination is listed as a stack region. Unmap removes only a row that starts
    // exactly at dest.
    if (map)
        kernel_region_add(dest, size, KMEM_STACK, KPERM_RW);
    else
        kernel_region_remove(dest);
    set_result(cpu, KERNEL_OK);
}

void svc_map_memory(guest_cpu *cpu) { map_by_copy(cpu, true); }
void svc_unmap_memory(guest_cpu *cpu) { map_by_copy(cpu, false); }

void svc_query_memory(guest_cpu *cpu)
{
    // The 40-byte record gets base at 0, size at 8, state at 16 and perm at 24. The
    // zero-initialised buffer leaves every other byte 0.
    const uint64_t info = cpu->x[0], addr = cpu->x[2];
    if (!svc_guest_range_ok(info, 40, 1)) {
        set_result(cpu, KERNEL_ERR_INVALID_ADDRESS);
        return;
    }
    uint64_t base, size;
    uint32_t state, perm;
    kernel_region_query(addr, &base, &size, &state, &perm);
    unsigned char out[40] = {};
    std::memcpy(out + 0, &base, 8);
    std::memcpy(out + 8, &size, 8);
    std::memcpy(out + 16, &state, 4);
    std::memcpy(out + 24, &perm, 4);
    std::memcpy(reinterpret_cast<void *>(info), out, sizeof out);
    set_result(cpu, KERNEL_OK);
    cpu->x[1] = 0;
}

void svc_create_thread(guest_cpu *cpu)
{
    const uint64_t entry = cpu->x[1], arg = cpu->x[2], stack_top = cpu->x[3];
    const int32_t priority = (int32_t)cpu->x[4];
    const int32_t core = (int32_t)cpu->x[5];
    // Any core value at or below 0 becomes core 0.
    guest_thread *t = kernel_thread_new(entry, stack_top, arg, priority, core > 0 ? core : 0);
    uint32_t handle = kernel_thread_publish(t);
    std::fprintf(stderr, "[kernel] CreateThread entry=%llx stack=%llx prio=%d -> %x\n", (unsigned long long)entry,
                 (unsigned long long)stack_top, priority, handle);
    set_result(cpu, KERNEL_OK);
    cpu->x[1] = handle;
}

void svc_start_thread(guest_cpu *cpu)
{
    guest_thread *t;
    {
        // Only the handle lookup holds g_klock. kernel_start_host_thread takes the lock itself and
        // unlocks around pthread_create.
        klock_guard lock;
        t = kernel_thread_of((uint32_t)cpu->x[0]);
    }
    if (!t) {
        set_result(cpu, KERNEL_ERR_INVALID_HANDLE);
        return;
    }
    // A second start would put a second host thread on the same context.
    set_result(cpu, kernel_start_host_thread(t) ? KERNEL_OK : KERNEL_ERR_INVALID_STATE);
}

void svc_get_thread_priority(guest_cpu *cpu)
{
    klock_guard lock;
    guest_thread *t = kernel_thread_of((uint32_t)cpu->x[1]);
    set_result(cpu, t ? KERNEL_OK : KERNEL_ERR_INVALID_HANDLE);
    // The priority goes back in x1, zero-extended from 32 bits; an unknown handle gives 0.
    cpu->x[1] = t ? (uint64_t)(uint32_t)t->priority : 0;
}

void svc_set_thread_priority(guest_cpu *cpu)
{
    klock_guard lock;
    guest_thread *t = kernel_thread_of((uint32_t)cpu->x[0]);
    if (t) t->priority = (int32_t)cpu->x[1];
    set_result(cpu, t ? KERNEL_OK : KERNEL_ERR_INVALID_HANDLE);
}

void svc_get_thread_core_mask(guest_cpu *cpu)
{
    klock_guard lock;
    // The handle comes in x2. Results: ideal core in x1 and a fixed mask of 0xF in x2.
    guest_thread *t = kernel_thread_of((uint32_t)cpu->x[2]);
    set_result(cpu, t ? KERNEL_OK : KERNEL_ERR_INVALID_HANDLE);
    cpu->x[1] = t ? (uint64_t)(uint32_t)t->ideal_core : 0;
    cpu->x[2] = 0xF;
}

/* SignalEvent, ClearEvent and ResetSignal. */
void svc_event(guest_cpu *cpu, uint32_t number, uint64_t)
{
    klock_guard lock;
    kernel_object *obj = handle_get((uint32_t)cpu->x[0]);
    if (!obj || obj->type != KOBJ_EVENT) {
        set_result(cpu, KERNEL_ERR_INVALID_HANDLE);
        return;
    }
    if (number == SVC_SignalEvent) {
        kernel_signal(obj);
    } else {
        // ClearEvent always clears. ResetSignal fails with invalid state on an object that is not
        // signalled.
        if (number == SVC_ResetSignal && !obj->signalled) {
            set_result(cpu, KERNEL_ERR_INVALID_STATE);
            return;
        }
        obj->signalled = 0;
    }
    set_result(cpu, KERNEL_OK);
}

void svc_map_shared_memory(guest_cpu *cpu)
{
    const uint64_t addr = cpu->x[1], size = cpu->x[2];
    kernel_object *obj = handle_get((uint32_t)cpu->x[0]);
    if (!obj || obj->type != KOBJ_SHARED_MEMORY) {
        set_result(cpu, KERNEL_ERR_INVALID_HANDLE);
        return;
    }
    if (!svc_guest_range_ok(addr, size, 1)) {
        set_result(cpu, KERNEL_ERR_INVALID_ADDRESS);
        return;
    }
    auto *shm = reinterpret_cast<kernel_shared_memory *>(obj);
    // The range is zeroed and the address stored before the region is listed and before the fill
    // callback runs. Readers that load addr with acquire therefore see the zeroed memory.
    if (size) std::memset(reinterpret_cast<void *>(addr), 0, size);
    __atomic_store_n(&shm->addr, addr, __ATOMIC_RELEASE);
    kernel_region_add(addr, size, KMEM_SHARED, KPERM_RW);
    if (shm->fill) shm->fill(shm);
    set_result(cpu, KERNEL_OK);
}

void svc_create_transfer_memory(guest_cpu *cpu)
{
    const uint64_t addr = cpu->x[1], size = cpu->x[2];
    // Services read and write through it later: a range outside the window
    // is refused now, where the guest can still be told.
    if (size && !plat_guest_contains(addr, size)) {
        set_result(cpu, KERNEL_ERR_INVALID_ADDRESS);
        return;
    }
    auto *tm = new kernel_transfer_memory();
    tm->hdr.type = KOBJ_TRANSFER_MEMORY;
    tm->addr = addr;
    tm->size = size;
    // The variant without _locked is used here, as g_klock is not held at this point.
    uint32_t handle = kernel_new_handle(&tm->hdr);
    set_result(cpu, KERNEL_OK);
    cpu->x[1] = handle;
}

void svc_close_handle(guest_cpu *cpu)
{
    klock_guard lock;
    // The result of the close is ignored, so an unknown handle still returns OK.
    kernel_close_handle_locked((uint32_t)cpu->x[0]);
    set_result(cpu, KERNEL_OK);
}

void svc_connect_to_named_port(guest_cpu *cpu)
{
    // The name is read from guest memory: at most 11 characters and its
    // terminator, never past the window.
    const uint64_t addr = cpu->x[1];
    char name[12] = {};
    uint64_t limit = 0;
    if (plat_guest_contains(addr, 1)) {
        // The copy length is the room left before the window's high end, capped at 11. Example: an
        // address 5 bytes below the end copies 5 bytes. The zeroed name array supplies the
        // terminator.
        limit = plat_guest_high() - addr;
        if (limit > sizeof name - 1) limit = sizeof name - 1;
    }
    if (!limit || !svc_guest_range_ok(addr, limit, 0)) {
        set_result(cpu, KERNEL_ERR_INVALID_ADDRESS);
        cpu->x[1] = 0;
        return;
    }
    std::memcpy(name, reinterpret_cast<const void *>(addr), limit);
    uint32_t handle = ipc_connect_named_port(name);
    // A handle of 0 from the IPC layer means no such port.
    set_result(cpu, handle ? KERNEL_OK : KERNEL_ERR_NOT_FOUND);
    cpu->x[1] = handle;
}

void svc_send_sync_request(guest_cpu *cpu) { set_result(cpu, ipc_handle_request(cpu, (uint32_t)cpu->x[0])); }

/* Request and reply use the given buffer instead of the thread's message area. */
void svc_send_sync_request_with_user_buffer(guest_cpu *cpu)
{
    const uint64_t buffer = cpu->x[0], size = cpu->x[1];
    const uint32_t session = (uint32_t)cpu->x[2];
    // The IPC layer reads and writes a whole message area in it.
    if (size < IPC_MESSAGE_SIZE || !svc_guest_range_ok(buffer, size, 1)) {
        set_result(cpu, KERNEL_ERR_INVALID_ADDRESS);
        return;
    }
    const uint64_t saved = cpu->tpidrro_el0;
    // tpidrro_el0 points at the user buffer only for the length of the request, so the IPC layer
    // reads and writes the message there. The old value is restored before returning.
    cpu->tpidrro_el0 = buffer;
    uint32_t result = ipc_handle_request(cpu, session);
    cpu->tpidrro_el0 = saved;
    set_result(cpu, result);
}

void svc_get_thread_id(guest_cpu *cpu)
{
    klock_guard lock;
    guest_thread *t = kernel_thread_of((uint32_t)cpu->x[1]);
    set_result(cpu, t ? KERNEL_OK : KERNEL_ERR_INVALID_HANDLE);
    cpu->x[1] = t ? t->id : 0;
}

void svc_break(guest_cpu *cpu, uint32_t, uint64_t svc_addr)
{
    const uint64_t reason = cpu->x[0];
    // With bit 31 of the reason set, the call only logs and returns OK. Every other reason is
    // fatal.
    if (reason & 0x80000000ull) {
        std::fprintf(stderr, "[kernel] Break notification %llx\n", (unsigned long long)reason);
        set_result(cpu, KERNEL_OK);
        return;
    }
    rt_fatal("FATAL: svcBreak(reason=%llx, info=%llx, size=%llx) at %llx\n", (unsigned long long)reason,
             (unsigned long long)cpu->x[1], (unsigned long long)cpu->x[2], (unsigned long long)svc_addr);
}

void svc_output_debug_string(guest_cpu *cpu)
{
    const uint64_t text = cpu->x[0], length = cpu->x[1];
    if (!svc_guest_range_ok(text, length, 0)) {
        set_result(cpu, KERNEL_ERR_INVALID_ADDRESS);
        return;
    }
    const char *s = reinterpret_cast<const char *>(text);
    // Holding the stream lock keeps the prefix, the text and the added newline together against
    // other threads' output.
    flockfile(stderr);
    std::fputs("[guest] ", stderr);
    if (length) std::fwrite(s, 1, length, stderr);
    // Every debug line ends, an empty one too: the next log line must not
    // be glued to it.
    if (!length || s[length - 1] != '\n') std::fputc('\n', stderr);
    funlockfile(stderr);
    set_result(cpu, KERNEL_OK);
}

void svc_get_info(guest_cpu *cpu)
{
    const uint32_t id = (uint32_t)cpu->x[1];
    const uint64_t sub = cpu->x[3];
    uint64_t value;
    // Known ids return fixed values, except 7 and 22, which return the current heap size plus
    // 0x800000, and 11, which returns a random value. An unknown id gives invalid enum with x1 =
    // 0; sub appears only in that log line.
    switch (id) {
    case 0: value = 0xF; break;
    case 1: value = ~0ull; break;
    case 2: value = 0x7100000000ull; break;
    case 3: value = 0x100000000ull; break;
    case 4: value = KERNEL_HEAP_BASE; break;
    case 5: value = KERNEL_HEAP_MAX; break;
    case 6:
    case 21: value = 0xCD500000ull; break;
    case 7:
    case 22: value = kernel_heap_size() + 0x800000ull; break;
    case 11: value = diag_random64(); break;
    case 12: value = 0x7000000000ull; break;
    case 13: value = 0x320000000ull; break;
    case 14: value = 0x7200000000ull; break;
    case 15: value = 0x40000000ull; break;
    case 18: value = TAVO_PROGRAM_ID; break;
    case 8:
    case 9:
    case 16:
    case 17:
    case 20: value = 0; break;
    default:
        std::fprintf(stderr, "[kernel] GetInfo unknown id %u/%llu\n", id, (unsigned long long)sub);
        set_result(cpu, KERNEL_ERR_INVALID_ENUM);
        cpu->x[1] = 0;
        return;
    }
    set_result(cpu, KERNEL_OK);
    cpu->x[1] = value;
}

void svc_map_physical_memory(guest_cpu *cpu)
{
    const uint64_t addr = cpu->x[0], size = cpu->x[1];
    if (!svc_guest_range_ok(addr, size, 1)) {
        set_result(cpu, KERNEL_ERR_INVALID_ADDRESS);
        return;
    }
    // Zeroed before listing, as with shared memory.
    if (size) std::memset(reinterpret_cast<void *>(addr), 0, size);
    kernel_region_add(addr, size, KMEM_ALIAS, KPERM_RW);
    set_result(cpu, KERNEL_OK);
}

void svc_create_event(guest_cpu *cpu)
{
    kernel_event *ev = new kernel_event();
    ev->hdr.type = KOBJ_EVENT;
    uint32_t w, r;
    {
        klock_guard lock;
        // One event object gets two handles: w is returned in x1, r in x2.
        w = kernel_new_handle_locked(&ev->hdr);
        r = kernel_new_handle_locked(&ev->hdr);
    }
    if (kernel_prof_svc())
        std::fprintf(stderr, "[evt] guest w=%llx r=%llx lr=%llx\n", (unsigned long long)w, (unsigned long long)r,
                     (unsigned long long)cpu->x[30]);
    set_result(cpu, KERNEL_OK);
    cpu->x[1] = w;
    cpu->x[2] = r;
}

void svc_exit_process(guest_cpu *)
{
    std::fprintf(stderr, "ExitProcess\n");
    rt_exit_process(0);
}

void svc_exit_thread(guest_cpu *cpu)
{
    // kernel_unwind does not return for a guest thread. The result line is reached only on a host
    // thread.
    if (guest_thread *t = kernel_current_thread()) kernel_unwind(t);
    set_result(cpu, KERNEL_ERR_INVALID_STATE);  // a host thread has nothing to leave
}

void svc_get_current_processor_number(guest_cpu *cpu)
{
    guest_thread *t = kernel_current_thread();
    // Only x0 is written: the ideal core, with no separate result code.
    cpu->x[0] = t ? (uint64_t)(uint32_t)t->ideal_core : 0;
}

void svc_unmap_shared_memory(guest_cpu *cpu)
{
    kernel_region_remove(cpu->x[1]);
    set_result(cpu, KERNEL_OK);
}

// x0 receives the tick count itself, not a result code.
void svc_get_system_tick(guest_cpu *cpu) { cpu->x[0] = rt_ticks(); }

void svc_get_process_id(guest_cpu *cpu)
{
    set_result(cpu, KERNEL_OK);
    // The process id is fixed at 0x81.
    cpu->x[1] = 0x81;
}

void svc_unmap_physical_memory(guest_cpu *cpu)
{
    kernel_region_remove(cpu->x[0]);
    set_result(cpu, KERNEL_OK);
}

/* A row's handler takes the context alone or with the number and address. */
inline void invoke(void (*handler)(guest_cpu *), guest_cpu *cpu, uint32_t, uint64_t) { handler(cpu); }
// Overload resolution on each row's handler type picks one of these two in the dispatch macro. A
// handler with neither signature does not compile.
inline void invoke(void (*handler)(guest_cpu *, uint32_t, uint64_t), guest_cpu *cpu, uint32_t number,
                   uint64_t svc_addr)
{
    handler(cpu, number, svc_addr);
}

}  // namespace

extern "C" {

bool svc_guest_range_ok(uint64_t addr, uint64_t size, int write)
{
    // A zero size passes for any address. Otherwise the range must lie in the guest window and be
    // prepared for the access.
    if (size == 0) return true;
    return plat_guest_contains(addr, size) && plat_guest_io_prepare(addr, size, write);
}

// Read without g_klock.
uint64_t kernel_det_digest(void) { return g_digest; }

void kernel_svc_dispatch(guest_cpu *cpu, uint32_t number, uint64_t svc_addr)
{
    // Every case returns, so execution reaches the fatal path below only for a number with no row.
    switch (number) {
#define X(number_, name_, handler_)                \
    case number_:                                  \
        invoke(handler_, cpu, number, svc_addr);   \
        return;
        SVC_CALLS(X)
#undef X
    }
    diag_hle_hit("svc", "unimplemented");
    rt_fatal("FATAL: unimplemented svc 0x%x at %llx (x0=%llx x1=%llx x2=%llx)\n", number,
             (unsigned long long)svc_addr, (unsigned long long)cpu->x[0], (unsigned long long)cpu->x[1],
             (unsigned long long)cpu->x[2]);
}

const char *svc_name(uint32_t number)
{
    // Returns the row's name as a string, or null for a number with no row.
    switch (number) {
#define X(number_, name_, handler_) \
    case number_: return #name_;
        SVC_CALLS(X)
#undef X
    default: return nullptr;
    }
}

void rt_svc(guest_cpu *cpu, uint32_t number, uint64_t svc_addr)
{
    if (diag_usage_on()) diag_use_svc(number);
    guest_thread *t = kernel_current_thread();
    // The bookkeeping fields are stored with relaxed atomics so other threads can read them
    // without a lock. The digest is fed only in deterministic mode.
    if (t) {
        __atomic_store_n(&t->last_svc, number, __ATOMIC_RELAXED);
        __atomic_store_n(&t->last_svc_lr, cpu->x[30], __ATOMIC_RELAXED);
        __atomic_store_n(&t->last_svc_ns, plat_now_ns(), __ATOMIC_RELAXED);
        if (g_kdet) digest_update(t, number, cpu);
    }
    // A reboot flag already set stops the thread before the call runs.
    if (t && kernel_unwinding()) kernel_unwind(t);
    // In deterministic mode, every 4000 calls the thread yields 500000 virtual ns under g_klock.
    // Threads that became ready before it then run first, even if it never blocks.
    if (t && g_kdet && ++t->svc_since_yield >= 4000) {
        t->svc_since_yield = 0;
        pthread_mutex_lock(&g_klock);
        kernel_det_yield(500000);
        pthread_mutex_unlock(&g_klock);
    }
    // Numbers of 128 and above always go through the tracing path, as the profile arrays have only
    // 128 columns.
    if (kernel_prof_svc() && number < kProfCalls)
        profiled_call(cpu, number, svc_addr, t);
    else
        traced_call(cpu, number, svc_addr, t);
    // Checked again after the call, so a reboot flag set while the call blocked unwinds at once.
    if (t && kernel_unwinding()) kernel_unwind(t);
}

}  // extern "C"

namespace {
std::atomic<void (*)(int)> g_exit_hook{nullptr};
}

extern "C" void rt_exit_hook_set(void (*hook)(int))
{
    g_exit_hook.store(hook, std::memory_order_release);
}

extern "C" [[noreturn]] void rt_exit_process(int code)
{
    // All streams are flushed first, because the hook ends the process itself and std::exit may
    // never run.
    std::fflush(nullptr);
    // With a window up, its exit work must run before anything else does:
    // exit() would first run every handler registered after it (destructors
    // of statics, libraries loaded later) beside live guest and render
    // threads. The hook ends the process itself.
    if (void (*hook)(int) = g_exit_hook.load(std::memory_order_acquire)) hook(code);
    std::exit(code);
}
