#pragma once
/* The temporal path's built-in fragment shaders as GLSL 4.50 texts, which
 * the built-in shader table serves by name: "tmp_prep.frag" (the prep pass:
 * colour, motion, depth and reactive mask at render size; four sampled
 * inputs, 112 bytes of push constants { mat4 m; vec4 a; vec4 b; vec4 c; })
 * and "tmp_hud.frag" (the HUD composite over the upscaled image; three
 * sampled inputs, push constants { vec4 a; vec4 b; }). */

#ifdef __cplusplus
extern "C" {
#endif

extern const char tmp_prep_frag_text[];
extern const char tmp_hud_frag_text[];

#ifdef __cplusplus
}
#endif
