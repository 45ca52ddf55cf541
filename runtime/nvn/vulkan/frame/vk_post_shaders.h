#pragma once
/* The post passes' fragment shaders as GLSL 4.50 texts, by built-in name:
 * "easu.frag" (edge-adaptive upscale), "rcas.frag" (sharpening),
 * "smaa_edge.frag", "smaa_weight.frag", "smaa_blend.frag" (SMAA 1x, built
 * once from a header, the SMAA shader library and a stage body). Each reads
 * its inputs from set 0 (bindings 0 to 2) and 32 bytes of push constants
 * { vec4 a; vec4 b; } and runs over a full-screen triangle without inputs. */

#ifdef __cplusplus
extern "C" {
#endif

/* The text of a post shader; null for any other name. */
const char *vk_post_shader_text(const char *name);
/* The i-th post shader's name (0 up); null past the last. */
const char *vk_post_shader_name(int i);

#ifdef __cplusplus
}
#endif
