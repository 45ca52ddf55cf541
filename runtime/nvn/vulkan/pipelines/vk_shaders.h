#pragma once
/* GLSL to SPIR-V compilation with the shared SPIR-V caches, shader modules,
 * reflection of descriptor bindings, and the named built-in shaders.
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
/* Whether a cache holds SPIR-V for the text (it is not compiled). */
int vk_spirv_cached(const char *glsl, int stage);
/* A shader module of the words, or VK_NULL_HANDLE when creation fails. */
VkShaderModule vk_module(const uint32_t *words, size_t count);
/* vk_glsl_to_spirv and vk_module in one; the words are freed. */
VkShaderModule vk_compile_glsl(const char *glsl, int stage, const char *name);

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

/* The module of a named built-in shader, compiled on first use and kept;
 * an unknown name or a text that fails is fatal. */
VkShaderModule vk_builtin_shader(const char *name);

/* The precompile run mode (vk_precompile.cpp): ends the process itself
 * with 0 (finished), 2 (a job stalled) or 3 (the crash test seam); returns
 * 1 when the dump's romfs holds no shader files. */
int vk_precompile_main(const char *dump_dir);

#ifdef __cplusplus
}
#endif
