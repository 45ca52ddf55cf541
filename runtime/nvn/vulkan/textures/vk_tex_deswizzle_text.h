#pragma once
/* The GLSL text of the GPU deswizzle's compute shader, served with the other
 * built-in shaders under the name "deswizzle": one storage buffer at set 0
 * binding 0 holding source and destination, and eight u32 push constants
 * { src, dst, row_words, hb, width_gobs, bh, bd, blocks_rows }. */

extern const char vk_deswizzle_glsl[];
