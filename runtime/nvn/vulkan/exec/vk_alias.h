#pragma once
/* Copy aliases: a whole-image copy between two equal depth/stencil images
 * is not made; the destination reads the source's image until either is
 * written, and then the copy is made late (only the aspects the write does
 * not cover) or replaced by exchanging the two images. At most 8 live. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct nvn_texture;

/* Live aliases. */
int vk_alias_count(void);
/* Settles every alias that involves the texture before it is written;
 * `covered` are the aspects the write overwrites completely. */
void vk_alias_resolve(struct nvn_texture *texture, uint32_t covered, const char *reason);
/* The alias source when the texture is the destination of a live alias,
 * else the texture itself. */
struct nvn_texture *vk_alias_follow(struct nvn_texture *texture);
/* The alias creation test of a whole-image copy: settles the destination,
 * follows the source and, for single-level, single-layer, single-sample
 * depth/stencil images of equal format, size and aspects while the table has
 * room, makes the destination an alias of the source. 1 when the copy may be
 * dropped. */
int vk_alias_try(struct nvn_texture *src, struct nvn_texture *dst);
/* A dying texture: its aliases are settled first. */
void vk_alias_texture_destroyed(struct nvn_texture *texture);
/* Forgets every alias. */
void vk_alias_reset(void);
/* Prints the "[vk] copy alias: ..." counters and clears them. */
void vk_alias_stats(void);
/* Aliases made since the counters were last printed. */
uint64_t vk_alias_made(void);
/* TOLVENAR_VK_COPY_OPT: unset or empty = 1; 0 no aliases; 2 late copies take every aspect. */
int vk_copy_opt(void);

#ifdef __cplusplus
}
#endif
