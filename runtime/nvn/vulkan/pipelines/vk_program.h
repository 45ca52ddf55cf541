#pragma once
/* Backend programs: the translated and compiled form of an NVN program for
 * the fixed-function state its shaders must know (two maxwell_options
 * records), found again through the program table, translated on the
 * translation worker (or inline in synchronous mode) and compiled on the
 * shader workers. A program never goes back from ready (1) or failed (2). */
#include <stddef.h>
#include <stdint.h>
#include <vulkan/vulkan.h>

#include "runtime/nvn/maxwell/maxwell.h"
#include "runtime/nvn/vulkan/pipelines/vk_shaders.h"

#ifdef __cplusplus
extern "C" {
#endif

struct nvn_program;

#define VK_PROGRAM_MAX_BINDINGS 96

/* Build states of programs and pipelines. */
enum { VK_BUILD_PENDING = 0, VK_BUILD_READY = 1, VK_BUILD_FAILED = 2, VK_BUILD_EVICTED = 3 };

typedef struct vk_program {
    maxwell_result *vs, *fs;
    uint64_t vs_code, fs_code;      /* guest addresses: names in messages and dumps */
    uint32_t vs_size, fs_size;      /* 0 means 0x10000 */
    const void *vs_src, *fs_src, *gs_src; /* snapshot, else the code */
    maxwell_options vs_opt, fs_opt; /* as translated */
    VkShaderModule vs_module, fs_module;
    maxwell_result *gs;
    maxwell_options gs_opt;
    uint64_t gs_code;
    uint32_t gs_size;
    VkShaderModule gs_module;
    uint8_t no_fs;
    vk_binding_entry bindings[VK_PROGRAM_MAX_BINDINGS]; /* vertex, then fragment, then geometry */
    uint32_t binding_count;
    VkDescriptorSetLayout set_layouts[3];
    VkPipelineLayout layout;
    uint8_t uses_vertex_index;
    uint32_t state;                 /* changed only by atomic exchange */
    uint64_t t_created, t_job, t_locked, t_translated, t_compiled; /* ns */
    uint32_t new_spirv;             /* stage texts compiled rather than found in a cache */
    uint8_t prewarmed;
    uint8_t cliff_candidate;
    /* Bytes that may be read from each source (a snapshot can be shorter
     * than the code size); reads beyond see zeros. */
    uint32_t vs_avail, fs_avail, gs_avail;
} vk_program;

/* The primitive class (1 points, 2 lines, 3 triangles) of an NVN draw mode,
 * and the executor's current one, which lookups use for geometry programs. */
uint8_t vk_prim_class_of_mode(uint32_t mode);
extern uint8_t g_vk_prim_class;

/* Finds or creates the backend program; none when the program has no
 * vertex stage. A new program comes back at once in state 0. Executor
 * thread only. */
vk_program *vk_program_lookup(const struct nvn_program *program, const maxwell_options *vs,
                              const maxwell_options *fs);
/* The translation job and the compile job (see the header comment). */
void vk_translate_program(vk_program *p);
void vk_program_compile(vk_program *p);
/* Set layouts of sets 0, 1 (and 2 when set_count is 3) and the pipeline
 * layout; failure is fatal. */
void vk_program_layout(vk_program *p, int set_count, VkShaderStageFlags set0, VkShaderStageFlags set1);
/* Program registration for prewarming (called when a program gets its
 * shaders); the whole record is copied. */
void vk_program_registered(struct nvn_program *program);
int vk_prewarm_enabled(void);
/* With TOLVENAR_SAVE_MSL: build/glsl/<code>_<tag>.glsl. */
void vk_glsl_dump(const char *text, uint64_t code, const char *tag);

/* The translation lock around every maxwell_translate call. The background
 * translator gives way to any thread that is waiting for it. */
void vk_translate_lock(void);
void vk_translate_unlock(void);

/* Forgets every program of the table (the objects live on) and starts a new
 * epoch, so that the memo misses. */
void vk_program_table_reset(void);

/* The 64-bit fingerprint of a fragment shader: bytes 48..559 of its code,
 * zeros past avail bytes. */
uint64_t vk_fragment_fingerprint(const void *code, size_t avail);

#ifdef __cplusplus
}
static_assert(offsetof(maxwell_options, attr_types) == 0, "attr_types");
static_assert(offsetof(maxwell_options, target_types) == 32, "target_types");
static_assert(offsetof(maxwell_options, depth_remap) == 40, "depth_remap");
static_assert(offsetof(maxwell_options, flip_y) == 41, "flip_y");
static_assert(offsetof(maxwell_options, flip_x) == 42, "flip_x");
static_assert(offsetof(maxwell_options, alpha_func) == 43, "alpha_func");
static_assert(offsetof(maxwell_options, prev_outputs) == 44, "prev_outputs");
static_assert(offsetof(maxwell_options, glsl) == 48, "glsl");
static_assert(offsetof(maxwell_options, prim_class) == 49, "prim_class");
static_assert(offsetof(maxwell_options, alpha_ref) == 50, "alpha_ref");
static_assert(offsetof(maxwell_options, uint_textures) == 52, "uint_textures");
static_assert(offsetof(maxwell_options, xfb_count) == 56, "xfb_count");
static_assert(offsetof(maxwell_options, xfb_varyings) == 57, "xfb_varyings");
static_assert(offsetof(maxwell_options, xfb_components) == 73, "xfb_components");
static_assert(offsetof(maxwell_options, reserved89) == 89, "unused byte");
static_assert(offsetof(maxwell_options, xfb_stride) == 90, "xfb_stride");
static_assert(sizeof(maxwell_options) == 92, "maxwell_options");
#endif
