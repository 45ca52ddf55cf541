#pragma once
/* Declarations of functions whose components are not built yet; each moves to
 * its component's own header when that component lands. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/loader/gamelib.h"
#include "runtime/core/dispatch/hle.h"
#include "runtime/core/loader/loader.h"

#include <vulkan/vulkan.h>

struct SDL_Window;
struct plat_crash_info;
struct vk_ring_slot_rec;

#ifdef __cplusplus
extern "C" {
#endif

bool rt_fault_watch(uint64_t fault_addr, uint64_t host_pc);
[[noreturn]] void rt_fault_report(const char *kind, uint64_t addr, uint64_t pc, uint64_t ret);
void diag_crash_report(const struct plat_crash_info *info);

/* Party switching and the quick menu (game enhancements), asked by the
 * host input's gestures and bindings. */
void party_switch_request(int32_t direction);
void party_art_request(int32_t slot);
void party_game_tick(struct guest_cpu *cpu, uint64_t present);
uint64_t party_macro_buttons(void);
bool party_camera_direct(uint64_t present);
void menu_open_request(void);
/* The raw frame recorder's switch (F10). */
void vk_rec_toggle(void);
/* Per-frame diagnostics: may record or replace the pad poll's six values. */
void diag_input(uint64_t present, uint64_t *buttons, int32_t *lx, int32_t *ly, int32_t *rx, int32_t *ry);
/* The guest page write watch: armed once per presented frame; the pad
 * watch writes its range. */
void watch_arm(void);
extern uint64_t g_watch_lo;
extern uint64_t g_watch_hi;
/* The window's screenshot request: a path, empty when none. */
extern char g_window_shot_request[256];

/* Game hooks: foliage distance and the packed graphics option word. */
void tavo_foliage_configure(uint32_t grass_lod);
void tavo_graphics_publish(const uint32_t *values);

/* Window loop: registers the exit handler that drains the GPU. */
void ui_exit_handler_register(void);
/* Swapchain creation. */
void vk_swapchain_create(void);
/* Pipeline-cache file: creates g_vk.pcache (from the file when valid). */
void vk_pipeline_cache_load(void);
/* Frame presentation: frames presented so far. */
uint64_t renderer_present_count(void);
/* Frame generation: whether its extra queues are wanted. */
int tmp_frame_gen_wanted(void);

/* DLSS bridge. */
void dlss_init_early(struct SDL_Window *window);
uint32_t dlss_instance_exts(const char **out, uint32_t max);
void dlss_validate_adapter(VkPhysicalDevice phys, uint32_t api, uint32_t queue_family);
/* Appends device extension names; returns their count and the two extra
 * queue counts of the main family. */
uint32_t dlss_device_requirements(VkPhysicalDevice phys, const char **out, uint32_t max, uint32_t *extra_queues_a,
                                  uint32_t *extra_queues_b);
void dlss_device_created(VkInstance instance, VkPhysicalDevice phys, VkDevice dev, uint32_t queue_family);
/* 1 when it made a surface of its own in *surface. */
int dlss_create_surface(struct SDL_Window *window, VkInstance instance, VkPhysicalDevice phys, uint32_t queue_family,
                        VkSurfaceKHR *surface);
/* Its replacement of a swapchain or device-wait function, or null. */
PFN_vkVoidFunction dlss_proxy(const char *name);
int dlss_available(void);

/* Executor (pipelines and draw execution). */
void vk_exec_init(void);
void vk_shaders_init(void);
void vk_pass_finish(int reason);
/* Forgets the bound pipeline and dynamic state of the current buffer. */
void vk_bound_state_clear(void);
/* The executor's profiling switch. */
int vk_exec_profiling(void);
/* The timing query pool (4 queries per ring slot), null when there is none. */
VkQueryPool vk_exec_timing_pool(void);
/* One-frame-lag mode. */
uint8_t vk_frame_lag(void);

/* GPU timing and counters. */
int vk_timing_wanted(void);
void vk_query_pools_begin(int slot_index, VkCommandBuffer cb);
void vk_gpuprof_mark(VkCommandBuffer cb, const char *fmt, ...);
void vk_timing_harvest(struct vk_ring_slot_rec *slot, int slot_index);
void vk_counters_harvest(uint64_t seq);

/* Frame presentation: the renderer's frame counter. */
uint64_t vk_frame_counter(void);
/* Keyboard icons: whether the host path is one of the game's button layout
 * files; the drawing's start-up; the patched layout file as a heap buffer
 * the caller frees (its length in *size), or null. */
bool kbicons_wanted(const char *host_path);
bool kbicons_init(void);
void *kbicons_make(const char *host_path, uint64_t *size);
/* Temporal upscaling: whether the upscaler jitters the camera. */
int tmp_jitter_active(void);

/* Run modes of later components. */
int diag_minidump_helper(int argc, char **argv);
int vk_precompile_main(const char *dump_dir);

/* Watchdogs. */
void diag_watchdog_start(void);
void boot_watchdog_thread(unsigned period_s);

/* The window loop: main's last step. Until it exists, reaching it ends the
 * run cleanly with a line that says what is missing. */
int ui_run(void);

/* Deterministic scheduler: reached only in deterministic mode. The
 * virtual clock (ns, from 10^9; a non-zero advance moves it by 1000 first). */
void kernel_det_schedule(void);
bool kernel_det_block(int64_t deadline);
void kernel_det_yield(uint64_t ns);
uint64_t kernel_vnow(int advance);

/* Guest function profiler: the game-code library calls fnprof_hit on entry
 * to every guest function while g_fnprof is set. Nothing profiles yet, so
 * the flag stays 0 and a hit does nothing. */
extern uint32_t g_fnprof;
void fnprof_hit(uint64_t fn, uint64_t ret, uint64_t x0);

/* Per-frame diagnostics: hashes the TAVO_HASH_MEM ranges under a label. */
void diag_hash_mem(const char *label);

/* Crash handlers of the calling thread. */
int crash_handler_install(void);

#ifdef __cplusplus
}
#endif
