#pragma once
/* GLSL to SPIR-V compilation with the shared SPIR-V caches, shader modules,
 * reflection of descriptor bindings, and the named built-in shaders (built
 * with the program, never compiled at run time).
 * Any thread may compile: each keeps its own shaderc compiler. */
#include <stddef.h>
#include <stdint.h>
#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Stage numbers of the compiler service (any other value is compute). */
enum { VK_STAGE_VERTEX = 0, VK_STAGE_FRAGMENT = 1, VK_STAGE_GEOMETRY = 2, VK_STAGE_COMPUTE = 3 };

/* Proves that the compiler library works; a failure is fatal. Called once at
 * window creation. */
void vk_shaders_init(void);

/* SPIR-V words for the text, from a cache or freshly compiled; the caller
 * frees the block with free(). None (and *out_words = 0) when the text does
 * not compile; the name labels messages. */
uint32_t *vk_glsl_to_spirv(const char *glsl, int stage, const char *name, size_t *out_words);
/* vk_glsl_to_spirv; *cached tells whether the words came from a cache. */
uint32_t *vk_glsl_to_spirv_from(const char *glsl, int stage, const char *name, size_t *out_words, int *cached);
/* Whether a cache holds SPIR-V for the text (it is not compiled). */
int vk_spirv_cached(const char *glsl, int stage);
/* Drops the cached SPIR-V of the text (what it made failed): the next
 * vk_glsl_to_spirv compiles the text afresh and stores the new words in its
 * place, for this run and the next. */
void vk_spirv_forget(const char *glsl, int stage);
/* Runs make on the text's SPIR-V (the words are freed after); when make
 * fails on words from a cache, those are dropped and make runs once more on
 * words compiled afresh. make's last result, 0 when the text does not
 * compile; *cached tells whether the last words came from a cache. */
int vk_with_spirv(const char *glsl, int stage, const char *name,
                  int (*make)(void *ctx, const uint32_t *words, size_t count), void *ctx, int *cached);
/* A shader module of the words, or VK_NULL_HANDLE when creation fails. */
VkShaderModule vk_module(const uint32_t *words, size_t count);
/* A module of the text through vk_with_spirv (*cached as there), or
 * VK_NULL_HANDLE. */
VkShaderModule vk_module_glsl(const char *glsl, int stage, const char *name, int *cached);
/* vk_module_glsl without telling where the words came from. */
VkShaderModule vk_compile_glsl(const char *glsl, int stage, const char *name);
/* A compute pipeline of the module's "main" (with the pipeline cache). */
VkResult vk_compute_pipeline(VkShaderModule module, VkPipelineLayout layout, const VkSpecializationInfo *constants,
                             VkPipeline *out);

/* One reflected descriptor binding; type is a VkDescriptorType. */
typedef struct vk_binding_entry {
    uint32_t set;
    uint32_t binding;
    uint32_t type;
} vk_binding_entry;
/* Writes at most cap entries, in variable id order; returns the count (0 for
 * words that are not a sound SPIR-V module). */
uint32_t vk_reflect(const uint32_t *words, size_t count, vk_binding_entry *out, uint32_t cap);
/* A set layout of the entries of one set (at most 96), each of count 1 with
 * the given stages; creation failure is fatal. */
VkDescriptorSetLayout vk_set_layout(const vk_binding_entry *entries, uint32_t count, uint32_t set,
                                    VkShaderStageFlags stages);

/* Texts the calling thread has compiled so far (not found in a cache). */
uint32_t vk_spirv_thread_compiles(void);

/* The module of a named built-in shader, made on first use of the SPIR-V
 * the build compiled into the program and kept; an unknown name (or words
 * the driver refuses) is fatal. */
VkShaderModule vk_builtin_shader(const char *name);
/* The SPIR-V words the program carries for a built-in name, for the
 * device's route (count in *count); null for an unknown name. */
const uint32_t *vk_builtin_spirv(const char *name, size_t *count);
/* Creates one graphics pipeline whose stages are the built-in shaders named
 * in stage order (ci's stages name their modules). Their words are the
 * program's own, never a cache's: a refusal is returned as it is, for the
 * caller to stop on. */
VkResult vk_builtin_pipeline(const VkGraphicsPipelineCreateInfo *ci, const char *const *names, VkPipeline *out);

/* The precompile run mode (vk_precompile.cpp): ends the process itself
 * with 0 (finished), 2 (a job stalled) or 3 (the crash test seam); returns
 * 1 when the dump's romfs holds no shader files. */
int vk_precompile_main(const char *dump_dir);

#ifdef __cplusplus
}
#endif
