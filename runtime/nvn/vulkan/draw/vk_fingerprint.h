#pragma once
/* The draw's fragment fingerprint: the byte hash that developer switches,
 * skip lists, shader replacements and the game fixes name fragment shaders
 * by, taken of the bound program's fragment code. Executor thread. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct nvn_program;

/* vk_fragment_fingerprint of the program's fragment code (its snapshot
 * copy when it has one, else the guest code, read only inside the guest
 * window), computed again only when the fragment code address differs
 * from the previous call's; 0 without fragment code. The result becomes the
 * current fragment fingerprint. */
uint64_t vk_draw_fingerprint(const struct nvn_program *program);
/* The current fragment fingerprint (0 before any draw took one). */
uint64_t vk_draw_fingerprint_current(void);
/* Forgets the memo and the current fingerprint (device reset). */
void vk_draw_fingerprint_reset(void);

#ifdef __cplusplus
}
#endif
