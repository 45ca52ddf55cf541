#pragma once
/* Game hooks of the draw path: whether the game's glow or level effect is
 * on, its tint, whether one instance of an instanced draw is gold, and the
 * tint record a gold instance is drawn with. The game-code library may bind
 * them by name; the draw calls pot_glow_active, pot_instance_gold and
 * pot_gold_tint. In this port they are neutral: nothing glows, no instance
 * is gold, and every draw takes its plain path. */

#ifdef __cplusplus
extern "C" {
#endif

/* Non-zero while the glow effect is on; the draw splits instanced draws by
 * pot_instance_gold only then. Always 0 here. */
int pot_glow_active(void);
/* Non-zero while the level effect is on. Always 0 here. */
int pot_level_active(void);
/* The effect's tint. Always 0 here. */
int pot_tint(void);
/* The split's answer for one instance, given its 64-byte instance record
 * (in guest memory); 1 draws it gold. Always 0 here. */
int pot_instance_gold(const void *instance);
/* Fills the draw's 32-byte tint record (two vec4, zeroed by the caller)
 * for gold instances. Leaves it as it is here. */
void pot_gold_tint(void *record);

#ifdef __cplusplus
}
#endif
