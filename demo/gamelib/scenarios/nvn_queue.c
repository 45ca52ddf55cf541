/* NVN command buffers and the queue: a device, a pool in the demo heap, a
 * command buffer whose memory callback is a function of the main module,
 * lists that cross game blocks into host overflow chunks, a called list,
 * fences, submissions, waits and a finish. The callback hands out two
 * 4 KiB blocks of the pool, then nothing, so later records go to host
 * chunks (eight of them). */
#include <string.h>

#include "demo.h"

#define Q_BASE (DEMO_OBJ_main_g_demo_heap)
#define Q_STATE (Q_BASE + 0x100)
#define Q_NAMES (Q_BASE + 0x1000)
#define Q_OBJECTS (Q_BASE + 0x4000)
#define Q_POOL_MEMORY (Q_BASE + 0x10000)
#define Q_POOL_BYTES 0x20000ull
#define Q_BLOCK 0x1000ull
#define Q_SITE (DEMO_FN_main_nnMain + 0x90)
#define Q_BIG_RECORD 0x210000ull /* two do not fit one 4 MiB chunk */

enum {
    P_DEVICE_BUILDER_DEFAULTS, P_DEVICE_INIT, P_QUEUE_BUILDER_DEFAULTS, P_QUEUE_BUILDER_DEVICE, P_QUEUE_INIT,
    P_POOL_BUILDER_DEFAULTS, P_POOL_BUILDER_STORAGE, P_POOL_INIT, P_CB_INIT, P_CB_CALLBACK, P_CB_CALLBACK_DATA,
    P_CB_ADD_MEMORY, P_CB_BEGIN, P_CB_END, P_CB_CALL, P_CB_FENCE, P_CB_DRAW, P_CB_UPDATE, P_SYNC_INIT, P_SUBMIT,
    P_QUEUE_FENCE, P_SYNC_WAIT, P_FINISH, P_COUNT
};

static const char *const k_names[P_COUNT] = {
    "nvnDeviceBuilderSetDefaults", "nvnDeviceInitialize", "nvnQueueBuilderSetDefaults", "nvnQueueBuilderSetDevice",
    "nvnQueueInitialize", "nvnMemoryPoolBuilderSetDefaults", "nvnMemoryPoolBuilderSetStorage",
    "nvnMemoryPoolInitialize", "nvnCommandBufferInitialize", "nvnCommandBufferSetMemoryCallback",
    "nvnCommandBufferSetMemoryCallbackData", "nvnCommandBufferAddCommandMemory", "nvnCommandBufferBeginRecording",
    "nvnCommandBufferEndRecording", "nvnCommandBufferCallCommands", "nvnCommandBufferFenceSync",
    "nvnCommandBufferDrawArrays", "nvnCommandBufferUpdateUniformBuffer", "nvnSyncInitialize",
    "nvnQueueSubmitCommands", "nvnQueueFenceSync", "nvnSyncWait", "nvnQueueFinish",
};

/* What the memory callback works from (in the demo heap). */
typedef struct queue_state {
    uint64_t procs[P_COUNT];
    uint64_t pool;
    uint64_t next;     /* offset of the next block in the pool */
    uint64_t gives;    /* blocks still to hand out */
    uint64_t asked;    /* callback calls */
} queue_state;

static queue_state *state(void) { return (queue_state *)(uintptr_t)Q_STATE; }

/* Calls entry point p with x0..x(n-1) = args; returns x0. */
static uint64_t nvn(kestrum_cpu *cpu, int p, int n, const uint64_t *args)
{
    for (int i = 0; i < n; i++) cpu->x[i] = args[i];
    demo_call(cpu, state()->procs[p], Q_SITE + 4 * (uint64_t)p);
    return cpu->x[0];
}
#define NVN(cpu, p, ...) nvn(cpu, p, (int)(sizeof((uint64_t[]){__VA_ARGS__}) / 8), (uint64_t[]){__VA_ARGS__})

/* The game's command-memory callback: x0 the command buffer, x2 the bytes
 * needed, x3 the callback data. */
DEMO_FUNCTION(main, demo_cmd_memory)
{
    queue_state *s = (queue_state *)(uintptr_t)cpu->x[3];
    s->asked++;
    if (!s->gives || s->next + Q_BLOCK > Q_POOL_BYTES || cpu->x[2] > Q_BLOCK) return;
    s->gives--;
    const uint64_t cb = cpu->x[0];
    NVN(cpu, P_CB_ADD_MEMORY, cb, s->pool, s->next, Q_BLOCK);
    s->next += Q_BLOCK;
}

static uint64_t object(int i) { return Q_OBJECTS + 0x100 * (uint64_t)i; }

static int resolve_all(kestrum_cpu *cpu)
{
    char *names = (char *)(uintptr_t)Q_NAMES;
    strcpy(names, "nvnDeviceGetProcAddress");
    cpu->x[0] = Q_NAMES;
    demo_call_slot(cpu, DEMO_PLT_main_nvnBootstrapLoader, Q_SITE);
    const uint64_t getproc = cpu->x[0];
    for (int p = 0; p < P_COUNT; p++) {
        strcpy(names + 0x40, k_names[p]);
        cpu->x[0] = object(0);
        cpu->x[1] = Q_NAMES + 0x40;
        demo_call(cpu, getproc, Q_SITE);
        if (!(state()->procs[p] = cpu->x[0])) return 0;
    }
    return 1;
}

static uint64_t record_list(kestrum_cpu *cpu, uint64_t cb, uint64_t callee, int draws, int big, uint64_t fence)
{
    NVN(cpu, P_CB_BEGIN, cb);
    if (callee) {
        demo_st64(object(20), callee);
        NVN(cpu, P_CB_CALL, cb, 1, object(20));
    }
    for (int i = 0; i < draws; i++) NVN(cpu, P_CB_DRAW, cb, 4, (uint64_t)i, 3);
    /* Large uniform updates without data: room only, nothing copied. */
    for (int i = 0; i < big; i++) NVN(cpu, P_CB_UPDATE, cb, 0, 0, 0, Q_BIG_RECORD, 0);
    if (fence) NVN(cpu, P_CB_FENCE, cb, fence, 0, 0);
    return NVN(cpu, P_CB_END, cb);
}

static int run_nvn_queue(kestrum_cpu *cpu)
{
    memset((void *)(uintptr_t)Q_STATE, 0, sizeof(queue_state));
    if (!resolve_all(cpu)) return 1;
    const uint64_t device = object(1), queue = object(2), pool = object(3), cb = object(4);
    const uint64_t sync_leaf = object(5), sync_main = object(6), sync_queue = object(7), builder = object(8);
    NVN(cpu, P_DEVICE_BUILDER_DEFAULTS, builder);
    if (NVN(cpu, P_DEVICE_INIT, device, builder) != 1) return 2;
    NVN(cpu, P_QUEUE_BUILDER_DEFAULTS, builder);
    NVN(cpu, P_QUEUE_BUILDER_DEVICE, builder, device);
    NVN(cpu, P_QUEUE_INIT, queue, builder);
    NVN(cpu, P_POOL_BUILDER_DEFAULTS, builder);
    NVN(cpu, P_POOL_BUILDER_STORAGE, builder, Q_POOL_MEMORY, Q_POOL_BYTES);
    NVN(cpu, P_POOL_INIT, pool, builder);
    NVN(cpu, P_CB_INIT, cb, device);
    queue_state *s = state();
    s->pool = pool;
    s->gives = 2;
    NVN(cpu, P_CB_CALLBACK, cb, DEMO_FN_main_demo_cmd_memory);
    NVN(cpu, P_CB_CALLBACK_DATA, cb, Q_STATE);
    for (uint64_t i = 0; i < 3; i++) NVN(cpu, P_SYNC_INIT, object(5 + (int)i), device);

    /* The first block comes from the callback, the second too; then the
     * callback gives nothing and the big records go to host chunks. */
    const uint64_t leaf = record_list(cpu, cb, 0, 1, 0, sync_leaf);
    const uint64_t list = record_list(cpu, cb, leaf, 60, 8, sync_main);
    demo_log("nvn-queue: lists %llx and %llx recorded; the callback was asked %llu times, gave %llu blocks\n",
             (unsigned long long)leaf, (unsigned long long)list, (unsigned long long)s->asked,
             (unsigned long long)(s->next / Q_BLOCK));

    demo_st64(object(21), list);
    for (int round = 0; round < 2; round++) {
        NVN(cpu, P_SUBMIT, queue, 1, object(21));
        NVN(cpu, P_QUEUE_FENCE, queue, sync_queue, 0, 0);
        uint64_t waits = 0;
        for (uint64_t sync = sync_leaf; sync <= sync_queue; sync += 0x100) waits |= NVN(cpu, P_SYNC_WAIT, sync, ~0ull);
        if (waits) return 3;
    }
    NVN(cpu, P_SUBMIT, queue, 0, object(21));
    NVN(cpu, P_FINISH, queue);
    demo_log("nvn-queue: submitted twice, three syncs waited, finished\n");
    return s->next == 2 * Q_BLOCK ? 0 : 4;
}

DEMO_SCENARIO("nvn-queue", "NVN command memory, lists, fences, submissions and waits", run_nvn_queue);
