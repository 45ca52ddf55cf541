/* Stand-ins for functions of components that are not built yet. Each later
 * component deletes its entry here when it lands. */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/dispatch/guest_cpu.h"
#include "runtime/core/pending_placeholders.h"
#include "runtime/core/dispatch/dispatch.h"
#include "runtime/game/graphics_patches.h"
#include "runtime/game/kbicons.h"
#include "runtime/game/options_menu.h"
#include "runtime/game/party.h"
#include "runtime/game/texpatch.h"
#include "runtime/nvn/vulkan/vk_dlss.h"
#include "runtime/nvn/vulkan/vk_pipeline_cache.h"
#include "runtime/nvn/vulkan/vk_rec.h"
#include "runtime/nvn/vulkan/vk_shaders.h"
#include "runtime/nvn/vulkan/vk_swapchain.h"
#include "runtime/nvn/vulkan/vk_temporal.h"
#include "runtime/nvn/vulkan/vk_timing.h"
#include "runtime/nvn/vulkan/vk_window.h"
#include "runtime/core/ipc/ipc.h"
#include "runtime/core/kernel/kernel.h"
#include "runtime/core/plat/plat.h"
#include "runtime/core/settings.h"

#include "runtime/nvn/nvn.h"
#include "runtime/nvn/vulkan/vk_alias.h"
#include "runtime/nvn/vulkan/vk_context.h"
#include "runtime/nvn/vulkan/vk_exec.h"
#include "runtime/nvn/vulkan/vk_fatal.h"
#include "runtime/nvn/vulkan/vk_present.h"
#include "runtime/nvn/vulkan/vk_program.h"
#include "runtime/nvn/vulkan/vk_submit.h"
#include "runtime/nvn/vulkan/vk_texture.h"

extern "C" {

/* Party switching and the quick menu: nothing to switch to or open yet. */
void party_switch_request(int32_t direction) { (void)direction; }
void party_art_request(int32_t slot) { (void)slot; }
void party_game_tick(struct guest_cpu *cpu, uint64_t present)
{
    (void)cpu;
    (void)present;
}
uint64_t party_macro_buttons(void) { return 0; }
bool party_camera_direct(uint64_t present)
{
    (void)present;
    return false;
}
void menu_open_request(void) {}
/* No raw frame recorder yet. */
void vk_rec_toggle(void) {}
/* Nothing takes window screenshots yet. */
char g_window_shot_request[256];
/* Frame pacing: until the cutscene mode exists, the presentation rate is
 * the frame-rate setting. */
int32_t tavo_present_fps(void) { return (int32_t)g_settings.fps; }

/* Game hooks: nothing to configure before the game-hook component exists. */
void tavo_foliage_configure(uint32_t grass_lod) { (void)grass_lod; }

void tavo_graphics_publish(const uint32_t *values) { (void)values; }

int tmp_frame_gen_wanted(void) { return 0; }

/* DLSS: not available on this platform until the bridge exists. */
void dlss_init_early(struct SDL_Window *window) { (void)window; }
uint32_t dlss_instance_exts(const char **out, uint32_t max)
{
    (void)out;
    (void)max;
    return 0;
}
void dlss_validate_adapter(VkPhysicalDevice phys, uint32_t api, uint32_t queue_family)
{
    (void)phys;
    (void)api;
    (void)queue_family;
}
uint32_t dlss_device_requirements(VkPhysicalDevice phys, const char **out, uint32_t max, uint32_t *extra_queues_a,
                                  uint32_t *extra_queues_b)
{
    (void)phys;
    (void)out;
    (void)max;
    *extra_queues_a = 0;
    *extra_queues_b = 0;
    return 0;
}
void dlss_device_created(VkInstance instance, VkPhysicalDevice phys, VkDevice dev, uint32_t queue_family)
{
    (void)instance;
    (void)phys;
    (void)dev;
    (void)queue_family;
}
int dlss_create_surface(struct SDL_Window *window, VkInstance instance, VkPhysicalDevice phys, uint32_t queue_family,
                        VkSurfaceKHR *surface)
{
    (void)window;
    (void)instance;
    (void)phys;
    (void)queue_family;
    (void)surface;
    return 0;
}
PFN_vkVoidFunction dlss_proxy(const char *name)
{
    (void)name;
    return nullptr;
}
int dlss_available(void) { return 0; }

/* Temporal upscaling: no LOD bias before the upscaler exists. */
float tmp_lod_bias(void) { return 0.0f; }

/* Executor hooks of the host textures: no feedback counting or image-write
 * watch yet; page write tracking is not available. */
void vk_feedback_write_boundary(void) {}
void vk_watch(VkImage image, const char *label)
{
    (void)image;
    (void)label;
}
int vk_pages_changed(uint64_t address, uint64_t size, uint32_t cookie, uint32_t *new_cookie)
{
    (void)address;
    (void)size;
    (void)cookie;
    (void)new_cookie;
    return -1;
}

/* Texture patches and game hooks: no known textures, no level names. */
int32_t texpatch_identify(struct nvn_texture *texture)
{
    (void)texture;
    return -1;
}
int32_t texpatch_generation(void) { return 0; }
void texpatch_apply(int32_t index, uint32_t level, uint8_t *data, uint32_t width, uint32_t height,
                    uint32_t row_bytes)
{
    (void)index;
    (void)level;
    (void)data;
    (void)width;
    (void)height;
    (void)row_bytes;
}
const char *game_level_name(void) { return ""; }

static std::atomic<uint8_t> g_frame_lag_mode{0};
uint8_t vk_frame_lag(void) { return g_frame_lag_mode.load(); }
void vk_set_frame_lag(uint8_t on) { g_frame_lag_mode.store(on); }


/* GPU timing and counters: no queries yet. */
int vk_timing_wanted(void) { return 0; }
void vk_gpuprof_mark(VkCommandBuffer cb, const char *fmt, ...)
{
    (void)cb;
    (void)fmt;
}
void vk_timing_harvest(struct vk_ring_slot_rec *slot, int slot_index)
{
    (void)slot;
    (void)slot_index;
}
/* No frame pacer yet: never in its 30 fps mode. */
int vk_pace_thirty(void) { return 0; }

/* Keyboard icons: no layout file is recognised until they are drawn. */
bool kbicons_wanted(const char *host_path)
{
    (void)host_path;
    return false;
}
bool kbicons_init(void) { return true; }
void *kbicons_make(const char *host_path, uint64_t *size)
{
    (void)host_path;
    *size = 0;
    return nullptr;
}

/* Jitter follows the chosen upscaler (forced on, or off for the spatial
 * ones) even before temporal upscaling exists. */
int tmp_jitter_active(void)
{
    auto nonzero = [](const char *name) {
        const char *v = std::getenv(name);
        return v && std::atoi(v) != 0;
    };
    if (nonzero("TAVO_TMP_JIT_FORCE")) return 1;
    const uint32_t id = g_settings.upscaler;
    if (id < SETTINGS_UPSCALER_FSR3 || id > SETTINGS_UPSCALER_FSR4_LITE) return 0;
    return !nonzero("TAVO_TMP_NOJITTER");
}

int vk_precompile_main(const char *dump_dir)
{
    (void)dump_dir;
    std::fprintf(stderr, "[precompile] shader precompilation is not built yet\n");
    return 1;
}


/* Executor texture bindings: until they exist no texture unit is bound, so
 * no unit samples integers. */
uint32_t vk_uint_texture_mask(int stage)
{
    (void)stage;
    return 0;
}

/* Options menu: takes no events and asks for no window changes yet. */
__attribute__((weak)) bool menu_handle_event(const union SDL_Event *event)
{
    (void)event;
    return false;
}
__attribute__((weak)) void menu_apply_window_requests(struct SDL_Window *window) { (void)window; }

/* Temporal upscaling and frame generation: off until they exist. */
__attribute__((weak)) void tmp_fg_install(VkSwapchainKHR swapchain, const VkSwapchainCreateInfoKHR *ci,
                                          struct vk_swapchain_fns *table)
{
    (void)swapchain;
    (void)ci;
    (void)table;
}
__attribute__((weak)) int tmp_enabled(void) { return 0; }
__attribute__((weak)) int tmp_fg_active(void) { return 0; }
__attribute__((weak)) void tmp_reset_history(void) {}

/* What the render passes and the executor reset call of their neighbours
 * (GPU timing, the draw's snapshot cache, temporal upscaling). Weak: each neighbour's own definition wins in any landing
 * order; it deletes its entry here. */
__attribute__((weak)) void vk_gpu_times_reset(void) {}
__attribute__((weak)) void vk_feedback_snapshots_forget(struct nvn_texture *texture) { (void)texture; }
__attribute__((weak)) void tmp_note_target(struct nvn_texture *texture) { (void)texture; }
__attribute__((weak)) void tmp_hud_snapshot(struct vk_tex_backend *scene) { (void)scene; }

}
