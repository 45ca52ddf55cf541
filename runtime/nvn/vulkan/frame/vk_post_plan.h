#pragma once
/* Which post passes a presented image goes through and at what size, and
 * the "[post]" line when that changes. Pure: the present chain records
 * what these decide. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vk_post_plan {
    uint32_t out_w, out_h; /* the output size: the source as placed */
    uint8_t easu;          /* upscale with EASU (FSR 1 and more than a pixel larger) */
    uint8_t rcas;          /* sharpen the EASU output */
    uint8_t smaa;
    float rcas_amount;     /* a.x of the sharpening pass: 2^(2 L - 2) */
} vk_post_plan;

/* The sharpness L of the sharpening pass for the setting: negative (or not
 * a number) gives the default, 0.9 with FSR 1 and 0.3 with any other
 * upscaler; above 1 counts as 1; 0 means no sharpening. */
double vk_post_sharpness(double setting, uint32_t upscaler);

/* The spatial chain for a texture of tex_w x tex_h placed at place_w x
 * place_h window pixels through a crop of crop_w x crop_h (fractions of
 * the texture; 0 or below: the placement size itself), with the upscaler
 * id, the sharpness setting and SMAA on or off. */
void vk_post_plan_spatial(double place_w, double place_h, double crop_w, double crop_h, uint32_t tex_w,
                          uint32_t tex_h, uint32_t upscaler, double sharpness, int smaa, vk_post_plan *out);

/* What the "[post]" line describes: a frame's input and output sizes and
 * which passes ran. */
typedef struct vk_post_config {
    uint32_t in_w, in_h, out_w, out_h;
    uint8_t smaa, easu, upscaled;
} vk_post_config;

/* The "[post]" line for cfg into buf when it differs from *last (then *last
 * becomes cfg) and returns 1; else 0 and buf untouched. */
int vk_post_config_line(const vk_post_config *cfg, vk_post_config *last, char *buf, size_t size);

#ifdef __cplusplus
}
#endif
