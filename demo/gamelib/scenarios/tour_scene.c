#include "tour_scene.h"

#include "camera_kit.h"

_Static_assert(TOUR_CAMERA_FLOATS == CAMERA_KIT_FLOATS, "the tour's camera is the camera kit's");

/* The backdrop and the HUD; the pillars come from tour_pillar. */
static const float k_backdrop[5] = {-80.0f, 80.0f, -12.0f, -1.5f, -45.0f};
static const float k_backdrop_rgb[3] = {0.18f, 0.22f, 0.3f};
static const float k_hud[2][4] = {{-0.96f, -0.5f, 0.8f, 0.94f}, {-0.94f, -0.6f, 0.84f, 0.9f}};
static const float k_hud_rgb[2][3] = {{0.08f, 0.1f, 0.14f}, {0.95f, 0.8f, 0.15f}};
DEMO_HIDDEN const float k_tour_background[4] = {0.42f, 0.55f, 0.75f, 1.0f};

/* Pillar i of the grid: its rectangle (x0, x1, y0, y1, z) and colour. */
static void tour_pillar(int i, float r[5], float rgb[3])
{
    static const float k_hues[6][3] = {{0.9f, 0.3f, 0.25f}, {0.95f, 0.7f, 0.2f}, {0.35f, 0.8f, 0.35f},
                                       {0.25f, 0.7f, 0.85f}, {0.45f, 0.4f, 0.9f}, {0.85f, 0.4f, 0.75f}};
    const int col = i % TOUR_GRID, row = i / TOUR_GRID;
    const float x = -24.0f + 3.0f * (float)col + 0.7f * (float)row;
    r[0] = x, r[1] = x + 1.2f;
    r[2] = -1.5f, r[3] = -1.5f + 0.5f + 0.6f * (float)((col * 7 + row * 3) % 5);
    r[4] = -6.0f - 2.4f * (float)row - 0.01f * (float)col;
    const float shade = 1.0f - 0.03f * (float)row;
    for (int c = 0; c < 3; c++) rgb[c] = k_hues[(col + row) % 6][c] * shade;
}

/* Six vertices of the rectangle through c (a camera's C, or the identity
 * for clip-space rectangles). */
static void rect_vertices(const float *c, const float r[5], const float rgb[3], float *v)
{
    const float xs[6] = {r[0], r[1], r[1], r[0], r[1], r[0]};
    const float ys[6] = {r[2], r[2], r[3], r[2], r[3], r[3]};
    for (int k = 0; k < TOUR_RECT_VERTICES; k++) {
        float *e = v + TOUR_VERTEX_FLOATS * k;
        camera_kit_vertex(c, xs[k], ys[k], r[4], rgb, e);
        /* The fragment shader's pass-mode interpolation hands over the
         * colour divided by w: carried times w, it arrives as given. */
        for (int i = 4; i < 7; i++) e[i] *= e[3];
    }
}

void tour_scene_write(uint32_t present, float input_x, float input_y, float camera[TOUR_CAMERA_FLOATS],
                      float *pillars, float *backdrop)
{
    const float x = TOUR_CAMERA_X0 + TOUR_CAMERA_STEP * (float)present + input_x;
    const float y = TOUR_CAMERA_Y0 + TOUR_CAMERA_RISE * (float)present + input_y;
    camera_kit_floats(x, y, 2.0f, 0, camera);
    for (int i = 0; i < TOUR_PILLARS; i++) {
        float r[5], rgb[3];
        tour_pillar(i, r, rgb);
        rect_vertices(camera + CAMERA_KIT_C, r, rgb, pillars + TOUR_RECT_VERTICES * TOUR_VERTEX_FLOATS * i);
    }
    rect_vertices(camera + CAMERA_KIT_C, k_backdrop, k_backdrop_rgb, backdrop);
}

void tour_hud_write(uint32_t button_size, float *hud)
{
    static const float one[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const int rect = TOUR_RECT_VERTICES * TOUR_VERTEX_FLOATS;
    for (int k = 0; k < 2; k++) {
        const float r[5] = {k_hud[k][0], k_hud[k][1], k_hud[k][2], k_hud[k][3], 0.0f};
        rect_vertices(one, r, k_hud_rgb[k], hud + rect * k);
    }
    const float size = (float)button_size, white[3] = {1, 1, 1};
    const float button[5] = {-1.0f, -1.0f + 2.0f * size / TOUR_W, 1.0f - 2.0f * size / TOUR_H, 1.0f, 0.0f};
    rect_vertices(one, button, white, hud + rect * 2);
}
