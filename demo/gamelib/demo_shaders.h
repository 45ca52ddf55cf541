/* The demo game's shaders: Maxwell code encoded by hand with the demo's own
 * small encoder, in the layout the console's driver hands to the GPU
 * (graphics stages: a 128-byte block with the magic word and the program
 * header, then groups of one scheduling word and three instructions;
 * compute: the groups alone). The scenes that draw and dispatch with them
 * pick them by name. */
#ifndef DEMO_SHADERS_H
#define DEMO_SHADERS_H

#include <stddef.h>
#include <stdint.h>

/* Stage numbers as the translator takes them. */
enum { DEMO_STAGE_VERTEX = 0, DEMO_STAGE_FRAGMENT = 1, DEMO_STAGE_COMPUTE = 5 };

typedef struct demo_shader {
    const char *name;
    int stage;
    const uint8_t *code;   /* for graphics stages the 128-byte block first */
    uint32_t size;         /* bytes */
} demo_shader;

/* Every demo shader; *count receives how many. Built on first use. */
const demo_shader *demo_shaders(size_t *count);
/* The 64-bit word that, stored right after a shader's `size` bytes (size a
 * multiple of 8) and hashed with them as one word of constants, makes the
 * program code hash (FNV-1a over 64-bit words) equal `target`: how a demo
 * program takes the hash a game-specific rule looks for. */
uint64_t demo_shader_hash_word(const uint8_t *code, uint32_t size, uint64_t target);
/* The shader of that name, or NULL. */
const demo_shader *demo_shader_find(const char *name);

#endif
