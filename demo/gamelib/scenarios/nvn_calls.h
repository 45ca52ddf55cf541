/* NVN entry points called by name, as a game that looks each one up through
 * nvnDeviceGetProcAddress would: the name is written into a guest scratch
 * buffer, looked up, and the entry point called with x0.. = the arguments
 * and s0 = a float (depth clears, for one). */
#ifndef DEMO_NVN_CALLS_H
#define DEMO_NVN_CALLS_H

#include "demo.h"

/* Finds nvnDeviceGetProcAddress through the bootstrap loader; names go
 * into the 64 guest bytes at `scratch`. 0 on failure. */
DEMO_HIDDEN int nvn_calls_open(kestrum_cpu *cpu, uint64_t scratch, uint64_t site);
/* Calls the entry point `name`; its x0, or ~0 when the runtime has none
 * (said once on standard error). */
DEMO_HIDDEN uint64_t nvn_calls_run(kestrum_cpu *cpu, const char *name, float s0, int n, const uint64_t *args);

/* The usual start: a device, its queue and a memory pool over `bytes` of
 * guest memory at `memory`, made with the builder object at `builder`;
 * 0 when the device cannot be initialised. */
DEMO_HIDDEN int nvn_calls_device(kestrum_cpu *cpu, uint64_t builder, uint64_t device, uint64_t queue, uint64_t pool,
                                 uint64_t memory, uint64_t bytes);

/* The objects of a window whose two textures host frames fill. */
typedef struct nvn_calls_window_objects {
    uint64_t device, pool, builder, window, array, sync, textures[2];
} nvn_calls_window_objects;

/* A window of two linear w x h textures of a 4-byte format, and a sync, on
 * the device and pool of nvn_calls_device. Neither texture is read from the
 * pool, so both share its storage at offset 0. 0, or 3 when a texture does
 * not fit the pool's pool_bytes, 4 when a texture, 5 when the window cannot
 * be initialised. */
DEMO_HIDDEN int nvn_calls_host_window(kestrum_cpu *cpu, const nvn_calls_window_objects *o, uint64_t pool_bytes,
                                      uint32_t w, uint32_t h, uint32_t format);

/* Copies n bytes to the guest address *at (small argument records: colours,
 * regions, pointer arrays), moves *at on to the next 16-byte boundary and
 * returns where the bytes went. */
DEMO_HIDDEN uint64_t nvn_calls_data(uint64_t *at, const void *bytes, uint64_t n);

#define NVN_ARGS(...) (int)(sizeof((uint64_t[]){__VA_ARGS__}) / 8), (uint64_t[]) { __VA_ARGS__ }
#define NVNC(cpu, name, ...) nvn_calls_run(cpu, name, 0.0f, NVN_ARGS(__VA_ARGS__))
#define NVNCF(cpu, name, f, ...) nvn_calls_run(cpu, name, f, NVN_ARGS(__VA_ARGS__))

#endif
