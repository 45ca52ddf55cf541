/* The tour's scene as numbers: the camera, the 16 x 16 pillars, the
 * backdrop and the HUD with the button's rectangle, written as the vertex
 * data and camera floats the tour hands the GPU. Shared with the benchmark
 * whose bare program draws the same scene. Plain C that C++ also
 * compiles. */
#ifndef TOUR_SCENE_H
#define TOUR_SCENE_H

#include <stdint.h>

#define TOUR_W 640u
#define TOUR_H 360u
#define TOUR_GRID 16
#define TOUR_PILLARS (TOUR_GRID * TOUR_GRID)
#define TOUR_TEXTURED_EVERY 5
#define TOUR_VERTEX_BYTES 32u
#define TOUR_VERTEX_FLOATS 8
#define TOUR_RECT_VERTICES 6
#define TOUR_HUD_RECTS 3 /* two panels, then the button */
#define TOUR_CAMERA_FLOATS 44
#define TOUR_CAMERA_X0 (-6.0f)
#define TOUR_CAMERA_STEP 0.05f
#define TOUR_CAMERA_Y0 0.2f
#define TOUR_CAMERA_RISE 0.002f

#ifdef __cplusplus
extern "C" {
#endif

/* The clear colour of the scene. */
extern const float k_tour_background[4];

/* Whether pillar i shows the pattern texture. */
static inline int tour_textured(int i) { return i % TOUR_TEXTURED_EVERY == 0; }

/* The scene of present p, the camera moved by input: the camera's floats,
 * six vertices per pillar and six for the backdrop. */
void tour_scene_write(uint32_t present, float input_x, float input_y, float camera[TOUR_CAMERA_FLOATS],
                      float *pillars, float *backdrop);
/* The HUD's two panels and the button's square of `button_size` texels
 * at the picture's upper left, six vertices each. */
void tour_hud_write(uint32_t button_size, float *hud);

#ifdef __cplusplus
}
#endif

#endif
