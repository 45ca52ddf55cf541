/* The presenting screen of det_screen.h. Each window texture has its own
 * stretch of command memory and a fence: a stretch is written again only
 * once the commands that were read from it have completed, as a game must
 * when the renderer runs behind it. */
#include <stdlib.h>
#include <string.h>

#include "det_screen.h"

/* Heap size before det_screen_open_more adds `more` and rounds up to S_HEAP_ALIGN: with more 0 it
   stays 0x1000000, and with more 1 it becomes 0x1200000. */
#define S_HEAP_BYTES 0x1000000ull
#define S_STATE_AT DET_SCREEN_FREE            /* names, objects, scratch */
#define S_POOL_AT (DET_SCREEN_FREE + 0x100000) /* the memory pool */
#define S_HEAP_ALIGN 0x200000ull
/* Texture i records into pool bytes [i * 0x10000, (i + 1) * 0x10000), so both stretches together
   take the first 0x20000 bytes, and the window textures are placed after them. */
#define S_CMD_BYTES 0x10000ull                /* per texture, at the pool's start */
#define S_TEXTURES 2
#define S_FORMAT_RGBA8 37u
#define S_CLEAR_ALL_CHANNELS 0xFu

/* Each value indexes both k_names and screen.procs, so an entry added here needs its name at the
   same position in k_names; P_COUNT sizes both arrays. */
enum {
    P_DEVICE_BUILDER_DEFAULTS, P_DEVICE_INIT, P_QUEUE_BUILDER_DEFAULTS, P_QUEUE_BUILDER_DEVICE, P_QUEUE_INIT,
    P_POOL_BUILDER_DEFAULTS, P_POOL_BUILDER_DEVICE, P_POOL_BUILDER_STORAGE, P_POOL_INIT, P_TEX_BUILDER_DEFAULTS,
    P_TEX_BUILDER_DEVICE, P_TEX_BUILDER_SIZE, P_TEX_BUILDER_FORMAT, P_TEX_BUILDER_STORAGE, P_TEX_BUILDER_SIZE_OF,
    P_TEX_BUILDER_ALIGN_OF, P_TEX_INIT, P_WIN_BUILDER_DEFAULTS, P_WIN_BUILDER_DEVICE, P_WIN_BUILDER_TEXTURES,
    P_WIN_INIT, P_WIN_ACQUIRE, P_SYNC_INIT, P_SYNC_WAIT, P_CB_INIT, P_CB_ADD_MEMORY, P_CB_BEGIN, P_CB_END,
    P_CB_TARGETS, P_CB_SCISSOR, P_CB_CLEAR, P_SUBMIT, P_QUEUE_FENCE, P_PRESENT, P_COUNT
};

/* Kept in enum order: resolve_all looks up k_names[p] and stores the result in procs[p]. */
static const char *const k_names[P_COUNT] = {
    "nvnDeviceBuilderSetDefaults", "nvnDeviceInitialize", "nvnQueueBuilderSetDefaults", "nvnQueueBuilderSetDevice",
    "nvnQueueInitialize", "nvnMemoryPoolBuilderSetDefaults", "nvnMemoryPoolBuilderSetDevice",
    "nvnMemoryPoolBuilderSetStorage", "nvnMemoryPoolInitialize", "nvnTextureBuilderSetDefaults",
    "nvnTextureBuilderSetDevice", "nvnTextureBuilderSetSize2D", "nvnTextureBuilderSetFormat",
    "nvnTextureBuilderSetStorage", "nvnTextureBuilderGetStorageSize", "nvnTextureBuilderGetStorageAlignment",
    "nvnTextureInitialize", "nvnWindowBuilderSetDefaults", "nvnWindowBuilderSetDevice", "nvnWindowBuilderSetTextures",
    "nvnWindowInitialize", "nvnWindowAcquireTexture", "nvnSyncInitialize", "nvnSyncWait",
    "nvnCommandBufferInitialize", "nvnCommandBufferAddCommandMemory", "nvnCommandBufferBeginRecording",
    "nvnCommandBufferEndRecording", "nvnCommandBufferSetRenderTargets", "nvnCommandBufferSetScissor",
    "nvnCommandBufferClearColor", "nvnQueueSubmitCommands", "nvnQueueFenceSync", "nvnQueuePresentTexture",
};

/* Everything the screen keeps, in guest memory. */
typedef struct screen {
    uint64_t procs[P_COUNT];
    uint64_t presented;
    /* Set once a stretch's commands have been submitted with a fence; det_screen_begin waits on
       sync i only when this is set, so the first use of each texture does not wait on a sync that
       was never fenced. */
    uint32_t fenced[S_TEXTURES];
    uint32_t vsync_event;
    /* One-entry handle array whose address det_screen_vsync passes to supervisor call 0x18. */
    uint32_t wait_slot;
    uint64_t display;
    /* target[i] holds texture i's object address, and its own address is handed to
       SetRenderTargets as a list of one. */
    uint64_t target[S_TEXTURES]; /* one-entry render-target lists */
    uint64_t window_textures[S_TEXTURES];
    uint64_t list;
    /* Preset to ~0 before each acquire, so an acquire that writes nothing reads back as out of
       range. */
    uint64_t index;
    float colour[4];
    /* Filled by GetNpadState; det_screen_poll reads buttons at byte 8 and the four stick values at
       bytes 16 to 31. */
    uint8_t pad_state[40];
    uint32_t pad_id;
    uint8_t vsync_sdk_event[64];
    char name[64];
} screen;

/* Only valid after det_screen_open_more has set g_screen_at; every function below depends on that. */
#define S ((screen *)(uintptr_t)g_screen_at)
#define S_ADDR(field) ((uint64_t)(uintptr_t) & S->field)
/* Objects of 0x100 bytes each after the state. */
#define S_OBJECT(i) (g_screen_at + 0x1000 + 0x100 * (uint64_t)(i))
/* OB_SYNC0 is 7, so the texture fences use objects 7 and 8 and the textures use 10 and 11; with
   more than three textures the sync objects would overlap the textures. */
enum { OB_DEVICE, OB_QUEUE, OB_POOL, OB_BUILDER, OB_WINDOW, OB_CB, OB_ACQUIRE_SYNC, OB_SYNC0, OB_TEXTURE0 = 10 };

static uint64_t g_screen_at;
/* make_window reads these when the textures are built, so det_screen_size has to come before
   det_screen_open; clear also uses them for its full-target scissor. */
static uint32_t g_width = DET_SCREEN_W, g_height = DET_SCREEN_H;
static uint64_t g_pool_bytes;   /* the memory pool's size */
static uint64_t g_pool_memory;  /* guest address of its storage */
static uint64_t g_pool_used;    /* command memory and window textures */

/* Loads the n arguments into x0 upward, calls the resolved entry point and returns whatever it
   leaves in x0. */
static uint64_t call(kestrum_cpu *cpu, int p, int n, const uint64_t *args, uint64_t site)
{
    for (int i = 0; i < n; i++) cpu->x[i] = args[i];
    demo_call(cpu, S->procs[p], site);
    return cpu->x[0];
}
/* The argument count comes from the compound literal's size: NVN(cpu, site, P_CB_BEGIN, cb) builds
   a one-element array, so n is 1. */
#define NVN(cpu, site, p, ...) \
    call(cpu, p, (int)(sizeof((uint64_t[]){__VA_ARGS__}) / 8), (uint64_t[]){__VA_ARGS__}, site)

/* Gets nvnDeviceGetProcAddress from the bootstrap loader, then asks it for every name in k_names;
   it stops at the first name that resolves to 0 and returns 0. */
static int resolve_all(kestrum_cpu *cpu, uint64_t site)
{
    /* The name is copied into guest memory because the loader reads it by address. */
    strcpy(S->name, "nvnDeviceGetProcAddress");
    cpu->x[0] = S_ADDR(name);
    demo_call_slot(cpu, DEMO_PLT_main_nvnBootstrapLoader, site);
    const uint64_t getproc = cpu->x[0];
    if (!getproc) return 0;
    for (int p = 0; p < P_COUNT; p++) {
        strcpy(S->name, k_names[p]);
        cpu->x[0] = S_OBJECT(OB_DEVICE);
        cpu->x[1] = S_ADDR(name);
        demo_call(cpu, getproc, site);
        if (!(S->procs[p] = cpu->x[0])) {
            demo_log("screen: no entry point %s\n", k_names[p]);
            return 0;
        }
    }
    return 1;
}

/* Builds S_TEXTURES textures after the command stretches, gives each its own fence sync, and then
   builds the window over them; returns 0 if an initialization fails or a texture does not fit. */
static int make_window(kestrum_cpu *cpu, uint64_t site)
{
    const uint64_t b = S_OBJECT(OB_BUILDER);
    uint64_t offset = S_CMD_BYTES * S_TEXTURES;
    for (int i = 0; i < S_TEXTURES; i++) {
        NVN(cpu, site, P_TEX_BUILDER_DEFAULTS, b);
        NVN(cpu, site, P_TEX_BUILDER_DEVICE, b, S_OBJECT(OB_DEVICE));
        NVN(cpu, site, P_TEX_BUILDER_SIZE, b, g_width, g_height);
        NVN(cpu, site, P_TEX_BUILDER_FORMAT, b, S_FORMAT_RGBA8);
        const uint64_t align = NVN(cpu, site, P_TEX_BUILDER_ALIGN_OF, b);
        const uint64_t size = NVN(cpu, site, P_TEX_BUILDER_SIZE_OF, b);
        /* Rounds the offset up to the driver's alignment: with an alignment of 0x10000, 0x20000
           stays 0x20000, and an end of 0x3C9000 would become 0x3D0000. */
        if (align > 1) offset = (offset + align - 1) / align * align;
        if (offset + size > g_pool_bytes) return 0;
        NVN(cpu, site, P_TEX_BUILDER_STORAGE, b, S_OBJECT(OB_POOL), offset);
        if (NVN(cpu, site, P_TEX_INIT, S_OBJECT(OB_TEXTURE0 + i), b) != 1) return 0;
        offset += size;
        S->window_textures[i] = S_OBJECT(OB_TEXTURE0 + i);
        S->target[i] = S_OBJECT(OB_TEXTURE0 + i);
        NVN(cpu, site, P_SYNC_INIT, S_OBJECT(OB_SYNC0 + i), S_OBJECT(OB_DEVICE));
    }
    /* Marks where the textures end; det_screen_objects_of derives the pool's free tail from this
       value. */
    g_pool_used = offset;
    NVN(cpu, site, P_WIN_BUILDER_DEFAULTS, b);
    NVN(cpu, site, P_WIN_BUILDER_DEVICE, b, S_OBJECT(OB_DEVICE));
    NVN(cpu, site, P_WIN_BUILDER_TEXTURES, b, S_TEXTURES, S_ADDR(window_textures));
    if (NVN(cpu, site, P_WIN_INIT, S_OBJECT(OB_WINDOW), b) != 1) return 0;
    NVN(cpu, site, P_SYNC_INIT, S_OBJECT(OB_ACQUIRE_SYNC), S_OBJECT(OB_DEVICE));
    NVN(cpu, site, P_CB_INIT, S_OBJECT(OB_CB), S_OBJECT(OB_DEVICE));
    return 1;
}

static void open_vsync(kestrum_cpu *cpu, uint64_t site)
{
    cpu->x[0] = S_ADDR(display);
    demo_call_slot(cpu, DEMO_PLT_main__ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE, site);
    cpu->x[0] = S_ADDR(vsync_sdk_event);
    cpu->x[1] = S->display;
    demo_call_slot(cpu, DEMO_PLT_main__ZN2nn2vi20GetDisplayVsyncEventEPNS_2os15SystemEventTypeEPNS0_7DisplayE, site);
    /* The first word of the SDK event becomes the handle that det_screen_vsync waits on and then
       clears. */
    memcpy(&S->vsync_event, S->vsync_sdk_event, 4);
}

uint64_t det_screen_open(kestrum_cpu *cpu, uint64_t site) { return det_screen_open_more(cpu, 0, site); }

/* Returns the heap base, or 0 after any failed step. Extra bytes only enlarge the memory pool,
   which runs from S_POOL_AT to the end of the heap. */
uint64_t det_screen_open_more(kestrum_cpu *cpu, uint64_t more, uint64_t site)
{
    const uint64_t heap_bytes = (S_HEAP_BYTES + more + S_HEAP_ALIGN - 1) & ~(S_HEAP_ALIGN - 1);
    if (demo_svc(cpu, 0x01, site, 0, heap_bytes, 0, 0) != DEMO_SVC_OK) return 0;
    const uint64_t heap = cpu->x[1];
    g_pool_bytes = heap_bytes - S_POOL_AT;
    g_screen_at = heap + S_STATE_AT;
    g_pool_memory = heap + S_POOL_AT;
    /* The state is zeroed first so that fenced, presented and procs all start empty. */
    memset(S, 0, sizeof *S);
    if (!resolve_all(cpu, site)) return 0;
    const uint64_t b = S_OBJECT(OB_BUILDER);
    NVN(cpu, site, P_DEVICE_BUILDER_DEFAULTS, b);
    if (NVN(cpu, site, P_DEVICE_INIT, S_OBJECT(OB_DEVICE), b) != 1) return 0;
    NVN(cpu, site, P_QUEUE_BUILDER_DEFAULTS, b);
    NVN(cpu, site, P_QUEUE_BUILDER_DEVICE, b, S_OBJECT(OB_DEVICE));
    if (NVN(cpu, site, P_QUEUE_INIT, S_OBJECT(OB_QUEUE), b) != 1) return 0;
    NVN(cpu, site, P_POOL_BUILDER_DEFAULTS, b);
    NVN(cpu, site, P_POOL_BUILDER_DEVICE, b, S_OBJECT(OB_DEVICE));
    NVN(cpu, site, P_POOL_BUILDER_STORAGE, b, heap + S_POOL_AT, g_pool_bytes);
    if (NVN(cpu, site, P_POOL_INIT, S_OBJECT(OB_POOL), b) != 1) return 0;
    if (!make_window(cpu, site)) return 0;
    open_vsync(cpu, site);
    return heap;
}

static void clear(kestrum_cpu *cpu, const det_clear *c, uint64_t site)
{
    const uint64_t cb = S_OBJECT(OB_CB);
    /* A zero width means the whole target, at the size given to det_screen_size. */
    if (c->w)
        NVN(cpu, site, P_CB_SCISSOR, cb, c->x, c->y, c->w, c->h);
    else
        NVN(cpu, site, P_CB_SCISSOR, cb, 0, 0, g_width, g_height);
    /* Bytes become 0..1 floats with opaque alpha; a shade of 0x80 clears to about 0.502. */
    for (int k = 0; k < 3; k++) S->colour[k] = (float)c->rgb[k] / 255.0f;
    S->colour[3] = 1.0f;
    NVN(cpu, site, P_CB_CLEAR, cb, 0, S_ADDR(colour), S_CLEAR_ALL_CHANNELS);
}

det_screen_objects det_screen_objects_of(void)
{
    det_screen_objects o;
    o.device = S_OBJECT(OB_DEVICE);
    o.queue = S_OBJECT(OB_QUEUE);
    o.pool = S_OBJECT(OB_POOL);
    o.cb = S_OBJECT(OB_CB);
    /* The free area starts at the next 64 KiB boundary after the textures, for example 0x3C9000
       becomes 0x3D0000; its size is 0 when that lies past the pool's end. */
    o.pool_free = (g_pool_used + 0xFFFFull) & ~0xFFFFull;
    o.pool_free_bytes = g_pool_bytes > o.pool_free ? g_pool_bytes - o.pool_free : 0;
    o.pool_memory = g_pool_memory;
    return o;
}

/* Returns the command buffer's address, or 0 when no texture was acquired. The wait and the
   AddCommandMemory both use stretch i, so new commands are written only over memory the GPU has
   finished reading. */
uint64_t det_screen_begin(kestrum_cpu *cpu, uint64_t depth, uint64_t site)
{
    const uint64_t cb = S_OBJECT(OB_CB);
    S->index = ~0ull;
    NVN(cpu, site, P_WIN_ACQUIRE, S_OBJECT(OB_WINDOW), S_OBJECT(OB_ACQUIRE_SYNC), S_ADDR(index));
    const uint32_t i = (uint32_t)S->index;
    if (i >= S_TEXTURES) return 0;
    /* The commands last read from this stretch must be done with it. */
    if (S->fenced[i]) NVN(cpu, site, P_SYNC_WAIT, S_OBJECT(OB_SYNC0 + i), ~0ull);
    NVN(cpu, site, P_CB_ADD_MEMORY, cb, S_OBJECT(OB_POOL), S_CMD_BYTES * i, S_CMD_BYTES);
    NVN(cpu, site, P_CB_BEGIN, cb);
    NVN(cpu, site, P_CB_TARGETS, cb, 1, S_ADDR(target[i]), 0, depth, 0);
    return cb;
}

/* Takes effect only for a det_screen_open that comes after it. */
void det_screen_size(uint32_t width, uint32_t height)
{
    g_width = width;
    g_height = height;
}

/* Both use the index from the latest det_screen_begin. */
void det_screen_targets(kestrum_cpu *cpu, uint64_t depth, uint64_t site)
{
    NVN(cpu, site, P_CB_TARGETS, S_OBJECT(OB_CB), 1, S_ADDR(target[(uint32_t)S->index]), 0, depth, 0);
}
uint64_t det_screen_target_list(void) { return S_ADDR(target[(uint32_t)S->index]); }

/* EndRecording's handle is kept in S->list so that it can be submitted by address as a list of
   one. The fence on sync i is what the next det_screen_begin for that texture waits on. */
void det_screen_submit(kestrum_cpu *cpu, uint64_t site)
{
    const uint64_t queue = S_OBJECT(OB_QUEUE);
    const uint32_t i = (uint32_t)S->index;
    S->list = NVN(cpu, site, P_CB_END, S_OBJECT(OB_CB));
    NVN(cpu, site, P_SUBMIT, queue, 1, S_ADDR(list));
    NVN(cpu, site, P_QUEUE_FENCE, queue, S_OBJECT(OB_SYNC0 + i), 0, 0);
    S->fenced[i] = 1;
}

void det_screen_wait(kestrum_cpu *cpu, uint64_t site)
{
    NVN(cpu, site, P_SYNC_WAIT, S_OBJECT(OB_SYNC0 + (uint32_t)S->index), ~0ull);
}

/* Returns the running count of frames presented. */
uint64_t det_screen_show(kestrum_cpu *cpu, uint64_t site)
{
    NVN(cpu, site, P_PRESENT, S_OBJECT(OB_QUEUE), S_OBJECT(OB_WINDOW), (uint32_t)S->index);
    return ++S->presented;
}

/* When the acquire fails, nothing is recorded and the count comes back unchanged. Clears are
   applied in order, so later bands paint over earlier ones. */
uint64_t det_screen_present(kestrum_cpu *cpu, const det_clear *clears, int count, uint64_t site)
{
    if (!det_screen_begin(cpu, 0, site)) return S->presented;
    for (int k = 0; k < count; k++) clear(cpu, &clears[k], site);
    det_screen_submit(cpu, site);
    return det_screen_show(cpu, site);
}

/* Presents n frames of one grey, each after a vsync; n of 0 presents nothing. */
void det_screen_plain(kestrum_cpu *cpu, uint32_t n, uint8_t shade, uint64_t site)
{
    const det_clear c = {{shade, shade, shade}, 0, 0, 0, 0};
    for (uint32_t k = 0; k < n; k++) {
        det_screen_vsync(cpu, site);
        det_screen_present(cpu, &c, 1, site);
    }
}

/* Waits up to one second for vsync and ignores a timeout. Clearing the event afterwards makes the
   next call wait for the following vsync instead of returning at once. */
void det_screen_vsync(kestrum_cpu *cpu, uint64_t site)
{
    S->wait_slot = S->vsync_event;
    demo_svc(cpu, 0x18, site, 0, S_ADDR(wait_slot), 1, 1000000000ull);
    demo_svc(cpu, 0x17, site, S->vsync_event, 0, 0, 0); /* the SDK's automatic clear */
}

det_pad det_screen_poll(kestrum_cpu *cpu, uint64_t site)
{
    /* Polls pad id 0. */
    S->pad_id = 0;
    cpu->x[0] = S_ADDR(pad_state);
    cpu->x[1] = S_ADDR(pad_id);
    demo_call_slot(cpu, DEMO_PLT_main__ZN2nn3hid12GetNpadStateEPNS0_16NpadFullKeyStateERKj, site);
    det_pad p;
    memcpy(&p.buttons, S->pad_state + 8, 8);
    memcpy(&p.lx, S->pad_state + 16, 4);
    memcpy(&p.ly, S->pad_state + 20, 4);
    memcpy(&p.rx, S->pad_state + 24, 4);
    memcpy(&p.ry, S->pad_state + 28, 4);
    return p;
}

/* Only a value starting with a digit is parsed, so an unset or empty variable or "x5" gives the
   fallback, "0" gives 0 and "12x" gives 12. */
uint32_t det_screen_knob(const char *name, uint32_t fallback)
{
    const char *v = getenv(name);
    if (!v || *v < '0' || *v > '9') return fallback;
    return (uint32_t)strtoul(v, NULL, 10);
}
