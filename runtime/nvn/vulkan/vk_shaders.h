#pragma once
/* SPIR-V compilation, shader caches and the precompile mode.
 * Declared ahead of the unit; the body stands in
 * runtime/core/pending_placeholders.cpp until it lands. */

#ifdef __cplusplus
extern "C" {
#endif

void vk_shaders_init(void);
/* The precompile run mode: its exit status. */
int vk_precompile_main(const char *dump_dir);

#ifdef __cplusplus
}
#endif
