/* The queue and sync objects: submission hands each command list, unchanged,
 * to the renderer (on this thread, or as a render-worker job); a sync
 * remembers the submission sequence, and with the worker the ticket, that
 * completes it. The queue itself has no host object. */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/diag/diag_frame.h"
#include "runtime/core/dispatch/dispatch.h"
#include "runtime/nvn/vulkan/frame/vk_present.h"
#include "runtime/core/plat/plat.h"
#include "runtime/core/settings.h"
#include "runtime/nvn/nvn_internal.h"
#include "runtime/nvn/nvn_queue.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/device/vk_render_worker.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"

namespace {

using namespace nvn;

/* Queue builder (game's object, 48 bytes). */
namespace qb {
// Byte offsets into the game's 48-byte queue builder; memory and memory_size are 64-bit words,
// every other field is 32-bit, and bytes is the span that SetDefaults clears.
constexpr uint64_t device = 0, flags = 8, command_size = 12, compute_size = 16, control_size = 20, memory = 24,
                   memory_size = 32, flush_threshold = 40, priority = 44, bytes = 48;
}
// GetMemorySize returns this fixed size whatever SetQueueMemory stored at qb::memory_size.
constexpr uint32_t k_queue_memory_size = 0x10000;
// The return address of the game's once-per-frame sync wait in its main module.
constexpr uint64_t k_frame_wait_site = 0x70005bd038;
// Logging keeps call 1, then every 60th: with n counted from 1, (n - 1) % 60 == 0 passes calls 1,
// 61, 121 and so on.
constexpr uint64_t k_log_every = 60;

// The whole builder is zeroed first, so device, flags, memory and memory size read 0 until the
// game sets them.
void qb_defaults(guest_cpu *c)
{
    const uint64_t o = c->x[0];
    std::memset(reinterpret_cast<void *>(o), 0, qb::bytes);
    st32(o + qb::command_size, 0x10000);
    st32(o + qb::compute_size, 0x40000);
    st32(o + qb::control_size, 0x4000);
    st32(o + qb::flush_threshold, 0x8000);
    st32(o + qb::priority, 1);
}
/* Getters with an out-parameter: the u32 field to x1, result 1. */
template <uint64_t Off> void qb_get_out(guest_cpu *c)
{
    // Reads the 32-bit field at Off in the builder at x0 and stores it to the game's address in
    // x1.
    st32(c->x[1], ld32(c->x[0] + Off));
    ret(c, 1);
}
void qb_memory_size(guest_cpu *c) { ret(c, k_queue_memory_size); }

bool log_sync()
{
    // The environment is read once, on the first call; later changes are not seen.
    static const bool on = env_present("TOLVENAR_LOG_SYNC");
    return on;
}

// The sync starts zeroed (state, ticket and seq all 0). It is registered as a host sync, and its
// pointer goes into the game object's first word, which is how host<nvn_sync> finds it later. A
// failed allocation stops the process.
nvn_sync *new_sync(uint64_t obj)
{
    auto *s = static_cast<nvn_sync *>(std::calloc(1, sizeof(nvn_sync)));
    if (!s) rt_fatal("FATAL: [nvn] cannot allocate sync\n");
    nvn_host_add(NVN_HOST_SYNC, s);
    st64(obj, reinterpret_cast<uint64_t>(s));
    return s;
}

/* The game's sync; one the game never initialised (its first word 0) is
 * made on first use. Null for a null object, one outside guest memory, or
 * one whose first word names anything but a live sync. */
nvn_sync *sync_of(uint64_t obj)
{
    if (!obj) return nullptr;
    if (guest_range(obj, 8) && ld64(obj) == 0) return new_sync(obj);
    return host<nvn_sync>(obj);
}

/* A sync object that names no sync reads as one never fenced. */
uint64_t ticket_of(const nvn_sync *s) { return s ? s->ticket : 0; }
uint64_t seq_of(const nvn_sync *s) { return s ? s->seq : 0; }

// x1 is the list count and x2 the array of 8-byte list handles. A count of 0 or less does nothing.
// The whole array is checked once (3 lists need 24 bytes at x2), and the lists are passed on in
// array order.
void submit_commands(guest_cpu *c)
{
    diag_hash_mem("submit");
    const int32_t count = (int32_t)c->x[1];
    if (count <= 0) return;
    const uint64_t handles = c->x[2];
    if (!handles || !guest_range(handles, 8ull * (uint32_t)count)) {
        // Only the first bad array in the process is logged.
        static std::atomic<uint8_t> logged{0};
        if (!logged.exchange(1))
            std::fprintf(stderr, "[nvn] submitted list array %llx (%d lists) lies outside guest memory: ignored\n",
                         (unsigned long long)handles, count);
        return;
    }
    // The mode is read once per call, so every list of one submission takes the same path.
    const bool async = backend_async();
    for (int32_t i = 0; i < count; i++) {
        const uint64_t list = ld64(handles + 8ull * (uint32_t)i);
        if (async)
            backend_queue_execute(list);
        else
            backend_execute(list);
    }
}

void queue_finish(guest_cpu *)
{
    // In asynchronous mode the worker is drained first, so every queued list has reached the
    // renderer before renderer_sync.
    if (backend_async()) backend_drain();
    renderer_sync();
}

// x1 is the game's sync. Only one of ticket and seq is updated per fence, by the current mode; the
// other keeps its earlier value.
void queue_fence(guest_cpu *c)
{
    static std::atomic<uint64_t> calls{0};
    nvn_sync *s = sync_of(c->x[1]);
    if (!s) return;
    if (log_sync()) {
        const uint64_t n = calls.fetch_add(1) + 1;
        if ((n - 1) % k_log_every == 0)
            std::fprintf(stderr, "[nvn] QueueFenceSync #%llu (lr %llx) sync %llx\n", (unsigned long long)n,
                         (unsigned long long)c->x[30], (unsigned long long)c->x[1]);
    }
    s->state = 1;
    if (backend_async())
        s->ticket = backend_queue_fence(c->x[1]);
    else
        s->seq = renderer_fence_seq();
}

/* The return address saved in the caller's frame, when the frame lies in
 * the guest window (0 otherwise). */
uint64_t caller_return(uint64_t fp)
{
    // The frame must be 8-byte aligned and have 16 bytes inside the window, because the saved
    // frame pointer is at +0 and the return address at +8.
    if ((fp & 7) || fp < PLAT_GUEST_LOW || fp > PLAT_GUEST_HIGH - 16) return 0;
    return ld64(fp + 8);
}

// -1 while undecided; once set to 0 or 1 it never changes. g_prev_frame_seq holds the previous
// frame's fence sequence, 0 before the first.
std::atomic<int> g_frame_lag{-1};
uint64_t g_prev_frame_seq;

void decide_frame_lag(bool async)
{
    // Runs on every wait until the decision stops returning -1; vk_set_frame_lag is only called
    // when the lag turns on.
    if (g_frame_lag.load() >= 0) return;
    const int lag = nvn_frame_lag_decide(std::getenv("TAVO_FRAME_LAG"), vk_vcache_state(), g_settings.fps,
                                         env_present("TAVO_FPS_PERIOD_SCALE"), async);
    if (lag < 0) return;
    g_frame_lag.store(lag);
    std::fprintf(stderr, "[nvn] frame lag %s\n", lag ? "on (one frame in flight)" : "off");
    if (lag) vk_set_frame_lag(1);
}

// x0 is the sync object; the timeout in x1 appears only in the log.
void sync_wait(guest_cpu *c)
{
    static const bool flush = env_present("TOLVENAR_SYNC_FLUSH");
    static std::atomic<uint64_t> calls{0};
    const uint64_t obj = c->x[0];
    if (log_sync()) {
        const uint64_t n = calls.fetch_add(1) + 1;
        // Logging can itself create the host sync for a zeroed object.
        const nvn_sync *s = sync_of(obj);
        if ((n - 1) % k_log_every == 0 && s) {
            std::fprintf(stderr,
                         "[nvn] SyncWait #%llu (lr %llx, lr2 %llx) sync %llx ticket %llu seq %llu frame %llu timeout "
                         "%llx\n",
                         (unsigned long long)n, (unsigned long long)c->x[30],
                         (unsigned long long)caller_return(c->x[29]), (unsigned long long)obj,
                         (unsigned long long)s->ticket, (unsigned long long)s->seq,
                         (unsigned long long)renderer_present_count(), (unsigned long long)c->x[1]);
        }
    }
    static const bool all = env_present("TOLVENAR_SYNC_ALL");
    const bool async = backend_async();
    if (async) {
        // The worker must have run the fence before its sequence is read.
        if (all || flush)
            backend_drain();
        else
            backend_wait_ticket(ticket_of(sync_of(obj)));
    }
    decide_frame_lag(async);
    // The game gets 0 on every path below.
    ret(c, 0);
    // With the lag on, frame N's wait records N's sequence and waits for frame N-1's, leaving one
    // frame in flight; the first such wait waits for sequence 0.
    if (g_frame_lag.load() == 1 && c->x[30] == k_frame_wait_site) {
        // The frame's own fence is waited for one frame later.
        const uint64_t seq = seq_of(sync_of(obj));
        renderer_wait_seq(g_prev_frame_seq);
        g_prev_frame_seq = seq;
        return;
    }
    // TOLVENAR_SYNC_FLUSH takes precedence over TOLVENAR_SYNC_ALL.
    if (flush)
        renderer_flush();
    else if (all)
        renderer_sync();
    else
        renderer_wait_seq(seq_of(sync_of(obj)));
}

// Always makes a new host sync for the object at x0 and returns 1.
void sync_initialize(guest_cpu *c)
{
    new_sync(c->x[0]);
    ret(c, 1);
}

void sync_finalize(guest_cpu *c)
{
    // The object's first word is zeroed afterwards, so a later use makes a new sync lazily through
    // sync_of.
    if (nvn_sync *s = host<nvn_sync>(c->x[0])) {
        nvn_host_remove(NVN_HOST_SYNC, s);
        std::free(s);
    }
    if (guest_range(c->x[0], 8)) st64(c->x[0], 0);
}

}  // namespace

// The Queue itself has no host object, so its rows return constants or do nothing; its memory
// counters read 0.
NVN_HLE_TABLE(g_queue_rows) = {
    NVN_ACCESSORS(QueueBuilder, Device, qb::device, uint64_t),
    NVN_ROW(QueueBuilder, SetDefaults, qb_defaults),
    NVN_ACCESSORS(QueueBuilder, Flags, qb::flags, uint32_t),
    NVN_ROW(QueueBuilder, SetCommandMemorySize, set_field<qb::command_size, uint32_t>),
    NVN_ROW(QueueBuilder, SetComputeMemorySize, set_field<qb::compute_size, uint32_t>),
    NVN_ROW(QueueBuilder, SetControlMemorySize, set_field<qb::control_size, uint32_t>),
    NVN_ROW(QueueBuilder, SetQueueMemory, (set_fields<uint64_t, qb::memory, qb::memory_size>)),
    NVN_ROW(QueueBuilder, SetCommandFlushThreshold, set_field<qb::flush_threshold, uint32_t>),
    NVN_ACCESSORS(QueueBuilder, QueuePriority, qb::priority, uint32_t),
    NVN_ROW(QueueBuilder, GetMemory, get_field<qb::memory, uint64_t>),
    NVN_ROW(QueueBuilder, GetQueueMemorySize, get_field<qb::memory_size, uint64_t>),
    NVN_ROW(QueueBuilder, GetCommandMemorySize, qb_get_out<qb::command_size>),
    NVN_ROW(QueueBuilder, GetComputeMemorySize, qb_get_out<qb::compute_size>),
    NVN_ROW(QueueBuilder, GetControlMemorySize, qb_get_out<qb::control_size>),
    NVN_ROW(QueueBuilder, GetCommandFlushThreshold, qb_get_out<qb::flush_threshold>),
    NVN_ROW(QueueBuilder, GetMemorySize, qb_memory_size),
    NVN_ROW(Queue, Initialize, return_one),
    NVN_ROW(Queue, Finalize, no_effect),
    NVN_ROW(Queue, SetDebugLabel, no_effect),
    NVN_ROW(Queue, ResetMemoryUsageCounts, no_effect),
    NVN_ROW(Queue, Flush, no_effect),
    NVN_ROW(Queue, GetError, return_zero),
    NVN_ROW(Queue, GetTotalCommandMemoryUsed, return_zero),
    NVN_ROW(Queue, GetTotalControlMemoryUsed, return_zero),
    NVN_ROW(Queue, GetTotalComputeMemoryUsed, return_zero),
    NVN_ROW(Queue, SubmitCommands, submit_commands),
    NVN_ROW(Queue, Finish, queue_finish),
    NVN_ROW(Queue, FenceSync, queue_fence),
    NVN_ROW(Queue, WaitSync, return_one),
    NVN_ROW(Sync, Initialize, sync_initialize),
    NVN_ROW(Sync, Finalize, sync_finalize),
    NVN_ROW(Sync, SetDebugLabel, no_effect),
    NVN_ROW(Sync, Wait, sync_wait),
    NVN_ROW(Sync, CreateGLSync, return_zero),
    NVN_ROW(Sync, InitializeFromFencedGLSync, return_zero),
};

extern "C" {

// Traced examples: env "1" with async gives 1, env "0" gives 0, any env without async gives 0, and
// a non-number reads as 0. With env unset: vcache -1 gives -1; a 30 fps cap without period scaling
// gives 0; no cap, async and vcache 1 give 1; vcache 2 gives 0.
int nvn_frame_lag_decide(const char *env, int32_t vcache_state, uint32_t fps_cap, bool period_scale, bool async)
{
    if (env) return async && std::atoi(env) != 0;
    if (vcache_state < 0) return -1;
    const bool allowed = fps_cap == 0 || fps_cap > 60 || period_scale;
    return allowed && async && vcache_state == 1;
}

// Stores a worker ticket as the sync's completion point and marks it fenced. The sync is made if
// the object was zeroed. Returns null when the object names no sync.
nvn_sync *nvn_sync_mark(uint64_t sync, uint64_t ticket)
{
    nvn_sync *s = sync_of(sync);
    if (!s) return nullptr;
    s->ticket = ticket;
    s->state = 1;
    return s;
}

// Like every lookup here, this can create the sync for an object whose first word is 0.
nvn_sync *nvn_sync_get(uint64_t sync) { return sync_of(sync); }

// Records the renderer sequence that completes the sync and marks it fenced. Returns null when the
// object names no sync.
nvn_sync *nvn_sync_set_seq(uint64_t sync, uint64_t seq)
{
    nvn_sync *s = sync_of(sync);
    if (!s) return nullptr;
    s->seq = seq;
    s->state = 1;
    return s;
}
}
