/* The NVN device and its builder: no host object; the device brings the
 * Vulkan backend up once per process and answers the console's fixed
 * integer queries, handle packing and timestamps. */
#include <atomic>
#include <cstdio>

#include "runtime/core/plat/plat.h"
#include "runtime/nvn/nvn_internal.h"
#include "runtime/nvn/vulkan/device/vk_context.h"

namespace {

using namespace nvn;

// Row n holds the values of query codes 5n to 5n + 4.
constexpr int32_t k_device_integers[] = {
    53,     207,     14,         0x10000, 256,
    8,      16,      4,          16,      32,
    16,     4,       4,          4,       16,
    32,     32,      256,        256,     4,
    8,      0x10000, 0x1000,     256,     256,
    0x1000, 0x20000, 16,         1536,    1024,
    64,     1536,    0x7fffffff, 0xffff,  0xffff,
    8,      0x100000, 0x1000,    16,      0x10000,
    1,      1,       1,          0x40000, 15,
    2048,   1,       5,          1,       15,
    256,    1,       0,          0,       0,
    256,    1,       0x1000,     1,       1,
    1,      1,       1,          1,       1,
};
static_assert(sizeof k_device_integers / sizeof k_device_integers[0] == 65, "65 device integers");

constexpr uint32_t k_pool_index_mask = 0xfffff;
constexpr int k_sampler_shift = 20;

std::atomic<uint32_t> g_origin_mode{0};
std::atomic<uint32_t> g_depth_mode{0};
std::atomic<uint8_t> g_device_initialised{0};

void builder_set_defaults(guest_cpu *c) { st32(c->x[0], 0); }
void builder_set_flags(guest_cpu *c) { st32(c->x[0], (uint32_t)c->x[1]); }
void builder_get_flags(guest_cpu *c) { ret32(c, ld32(c->x[0])); }

void device_initialize(guest_cpu *c)
{
    // The game initialises its device once, from one thread; the flag only
    // keeps a second call from bringing the backend up again.
    if (!g_device_initialised.exchange(1)) backend_init();
    std::fprintf(stderr, "[nvn] device initialized\n");
    ret(c, 1);
}


void get_integer(guest_cpu *c)
{
    const uint32_t code = (uint32_t)c->x[1];
    st32(c->x[2], code < 65 ? (uint32_t)k_device_integers[code] : 0);
}

void current_timestamp(guest_cpu *c) { ret(c, plat_now_ns()); }

// Counter timestamps tick at 614.4 MHz: 625 / 384 ns a tick, exact in 128 bits.
void timestamp_ns(guest_cpu *c)
{
    const uint64_t ticks = ld64(c->x[1] + 8);
    ret(c, (uint64_t)((unsigned __int128)ticks * 625 / 384));
}

void texture_handle(guest_cpu *c)
{
    // The texture id keeps its high bits: they OR into the sampler field.
    ret32(c, (uint32_t)c->x[1] | ((uint32_t)c->x[2] << k_sampler_shift));
}
void texture_only_handle(guest_cpu *c) { ret(c, c->x[1] & k_pool_index_mask); }
void sampler_only_handle(guest_cpu *c) { ret32(c, (uint32_t)c->x[1] << k_sampler_shift); }

void set_origin(guest_cpu *c)
{
    g_origin_mode.store((uint32_t)c->x[1]);
    std::fprintf(stderr, "[nvn] window origin mode %u\n", (unsigned)(uint32_t)c->x[1]);
}
void get_origin(guest_cpu *c) { ret32(c, g_origin_mode.load()); }
void set_depth(guest_cpu *c)
{
    g_depth_mode.store((uint32_t)c->x[1]);
    std::fprintf(stderr, "[nvn] depth mode %u\n", (unsigned)(uint32_t)c->x[1]);
}
void get_depth(guest_cpu *c) { ret32(c, g_depth_mode.load()); }

// The device-initialised flag stays: the backend exists once per process.
void device_reset()
{
    g_origin_mode.store(0);
    g_depth_mode.store(0);
}

}  // namespace

NVN_HLE_TABLE(g_device_rows) = {
    NVN_ROW(DeviceBuilder, SetDefaults, builder_set_defaults),
    NVN_ROW(DeviceBuilder, SetFlags, builder_set_flags),
    NVN_ROW(DeviceBuilder, GetFlags, builder_get_flags),
    NVN_ROW(Device, Initialize, device_initialize),
    NVN_ROW(Device, Finalize, no_effect),
    NVN_ROW(Device, SetDebugLabel, no_effect),
    NVN_ROW(Device, SetIntermediateShaderCache, no_effect),
    NVN_ROW(Device, InstallDebugCallback, no_effect),
    NVN_ROW(Device, ApplyDeferredFinalizes, no_effect),
    NVN_ROW(Device, FinalizeCommandHandle, no_effect),
    NVN_ROW(Device, WalkDebugDatabase, no_effect),
    NVN_ROW(Device, GetInteger, get_integer),
    NVN_ROW(Device, GetCurrentTimestampInNanoseconds, current_timestamp),
    NVN_ROW(Device, GetTimestampInNanoseconds, timestamp_ns),
    NVN_ROW(Device, GetTextureHandle, texture_handle),
    NVN_ROW(Device, GetTexelFetchHandle, texture_only_handle),
    NVN_ROW(Device, GetImageHandle, texture_only_handle),
    NVN_ROW(Device, GetSeparateTextureHandle, texture_only_handle),
    NVN_ROW(Device, GetSeparateSamplerHandle, sampler_only_handle),
    NVN_ROW(Device, GenerateDebugDomainId, return_one),
    NVN_ROW(Device, IsExternalDebuggerAttached, return_zero),
    NVN_ROW(Device, RegisterFastClearColor, return_one),
    NVN_ROW(Device, RegisterFastClearColori, return_one),
    NVN_ROW(Device, RegisterFastClearColorui, return_one),
    NVN_ROW(Device, RegisterFastClearDepth, return_one),
    NVN_ROW(Device, SetWindowOriginMode, set_origin),
    NVN_ROW(Device, GetWindowOriginMode, get_origin),
    NVN_ROW(Device, SetDepthMode, set_depth),
    NVN_ROW(Device, GetDepthMode, get_depth),
};
TAVO_RST_ROW(device_reset);

extern "C" {
__attribute__((visibility("default"))) uint32_t nvn_window_origin(void) { return g_origin_mode.load(); }
__attribute__((visibility("default"))) uint32_t nvn_depth_mode(void) { return g_depth_mode.load(); }
}
