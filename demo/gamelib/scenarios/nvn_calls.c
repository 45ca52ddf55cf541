/*
 * Calls NVN entry points by name. nvn_calls_open gets nvnDeviceGetProcAddress from the bootstrap
 * loader and keeps it, together with a 64-byte name scratch and the call site, in globals, so it
 * must run before anything else. nvn_calls_run copies each name into that scratch, looks it up and
 * calls the answer. nvn_calls_device and nvn_calls_host_window reuse one builder object to set up
 * a device, queue, memory pool, two linear textures and a window, and nvn_calls_data packs bytes
 * at a 16-aligned cursor.
 */
#include "nvn_calls.h"

#include <string.h>

#define NVN_CALLS_FLAG_LINEAR 0x10u

static uint64_t g_getproc, g_scratch, g_site;

int nvn_calls_open(kestrum_cpu *cpu, uint64_t scratch, uint64_t site)
{
    g_scratch = scratch;
    g_site = site;
    strcpy((char *)(uintptr_t)scratch, "nvnDeviceGetProcAddress");
    cpu->x[0] = scratch;
    demo_call_slot(cpu, DEMO_PLT_main_nvnBootstrapLoader, site);
    g_getproc = cpu->x[0];
    /* A zero answer means no lookup function, and the caller must stop. */
    return g_getproc != 0;
}

uint64_t nvn_calls_run(kestrum_cpu *cpu, const char *name, float s0, int n, const uint64_t *args)
{
    const size_t len = strlen(name);
    /* The name and its NUL must fit the 64-byte scratch; ~0 is returned here, as it is for an
       unknown name. */
    if (len >= 64) return ~0ull;
    memcpy((char *)(uintptr_t)g_scratch, name, len + 1);
    /* The lookup is made with a device argument of 0. */
    cpu->x[0] = 0;
    cpu->x[1] = g_scratch;
    demo_call(cpu, g_getproc, g_site);
    const uint64_t fn = cpu->x[0];
    if (!fn) {
        demo_log("no entry point %s\n", name);
        return ~0ull;
    }
    for (int i = 0; i < n; i++) cpu->x[i] = args[i];
    /* The float goes in the low 4 bytes of v0, for entry points that take one; it is set on every
       call. */
    memcpy(cpu->v[0], &s0, 4);
    demo_call(cpu, fn, g_site);
    return cpu->x[0];
}

int nvn_calls_device(kestrum_cpu *cpu, uint64_t builder, uint64_t device, uint64_t queue, uint64_t pool,
                     uint64_t memory, uint64_t bytes)
{
    NVNC(cpu, "nvnDeviceBuilderSetDefaults", builder);
    /* Only nvnDeviceInitialize is checked; it answers 1 on success. */
    if (NVNC(cpu, "nvnDeviceInitialize", device, builder) != 1) return 0;
    NVNC(cpu, "nvnQueueBuilderSetDefaults", builder);
    NVNC(cpu, "nvnQueueBuilderSetDevice", builder, device);
    NVNC(cpu, "nvnQueueInitialize", queue, builder);
    NVNC(cpu, "nvnMemoryPoolBuilderSetDefaults", builder);
    NVNC(cpu, "nvnMemoryPoolBuilderSetStorage", builder, memory, bytes);
    NVNC(cpu, "nvnMemoryPoolInitialize", pool, builder);
    return 1;
}

int nvn_calls_host_window(kestrum_cpu *cpu, const nvn_calls_window_objects *o, uint64_t pool_bytes, uint32_t w,
                          uint32_t h, uint32_t format)
{
    const uint64_t b = o->builder;
    for (int i = 0; i < 2; i++) {
        NVNC(cpu, "nvnTextureBuilderSetDefaults", b);
        NVNC(cpu, "nvnTextureBuilderSetDevice", b, o->device);
        NVNC(cpu, "nvnTextureBuilderSetSize2D", b, w, h);
        NVNC(cpu, "nvnTextureBuilderSetFormat", b, format);
        /* Linear rows keep the storage small and inside the pool. */
        NVNC(cpu, "nvnTextureBuilderSetFlags", b, NVN_CALLS_FLAG_LINEAR);
        /* Rows of w*4 bytes; for example, a width of 1280 gives 5120. */
        NVNC(cpu, "nvnTextureBuilderSetStride", b, w * 4);
        /* Storage larger than the whole pool fails with 3 before anything is initialised. */
        if (NVNC(cpu, "nvnTextureBuilderGetStorageSize", b) > pool_bytes) return 3;
        NVNC(cpu, "nvnTextureBuilderSetStorage", b, o->pool, 0);
        if (NVNC(cpu, "nvnTextureInitialize", o->textures[i], b) != 1) return 4;
        /* The array of texture addresses is what nvnWindowBuilderSetTextures takes. */
        demo_st64(o->array + 8 * (uint64_t)i, o->textures[i]);
    }
    NVNC(cpu, "nvnWindowBuilderSetDefaults", b);
    NVNC(cpu, "nvnWindowBuilderSetDevice", b, o->device);
    NVNC(cpu, "nvnWindowBuilderSetTextures", b, 2, o->array);
    if (NVNC(cpu, "nvnWindowInitialize", o->window, b) != 1) return 5;
    NVNC(cpu, "nvnSyncInitialize", o->sync, o->device);
    return 0;
}

uint64_t nvn_calls_data(uint64_t *at, const void *bytes, uint64_t n)
{
    const uint64_t to = *at;
    memcpy((void *)(uintptr_t)to, bytes, n);
    *at += (n + 15) & ~15ull;
    return to;
}
