#pragma once
/* The draw's developer switches that filter, mark, split or measure draws:
 * TAVO_ONLY_VS (only the listed vertex shaders draw on debug frames with
 * at least 4 colour targets), TAVO_GPUPROF_VS (profiler marks before the
 * listed vertex shaders' draws) and the profiler's per-mark draw counts,
 * TAVO_CHECK_EQ (a sample query around each equal-depth draw while the
 * game's occlusion queries are off) and TAVO_SPLIT_DRAWS with
 * TAVO_SPLIT_DRAWS_TO (the pass ends after every draw of those passes on
 * debug frames). Switches are read once; executor thread only. */
#include <stdint.h>

#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

struct nvn_program;
struct nvn_command_record;

/* Whether TAVO_ONLY_VS leaves this vertex code's draw out (silently). */
int vk_draw_only_vs_drops(uint64_t vs_code);
/* After the pass begin, on a profiled frame: the mark of a vertex shader
 * TAVO_GPUPROF_VS lists. */
void vk_draw_profile_mark(VkCommandBuffer cb, uint64_t vs_code, uint64_t instances, uint64_t count);
/* After the draw, on a profiled frame: one more draw for the newest mark,
 * whose first draw names the fragment fingerprint, the vertex code hash and
 * the record's x2 and x4. */
void vk_draw_profile_count(const struct nvn_program *np, const struct nvn_command_record *r);
/* Before the draw commands: the equal-depth check's query for the draw's
 * program pair when it applies (depth test on with the EQUAL function, a
 * depth attachment, no occlusion query of the game open, no rasterizer
 * discard); -1 when it does not. */
int vk_draw_check_eq_begin(VkCommandBuffer cb, const struct nvn_program *np);
/* After the draw commands: ends the query begun (nothing for -1). */
void vk_draw_check_eq_end(VkCommandBuffer cb, int query);
/* After the draw: the pass ends (site 6749) when TAVO_SPLIT_DRAWS names a
 * range holding the current pass on a debug frame. */
void vk_draw_split_after(void);

#ifdef __cplusplus
}
#endif
