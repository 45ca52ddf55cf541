#pragma once
/* Game hooks that the host input and the pad poll call: whether a game-side
 * menu holds the input, the per-poll ticks, mirroring and the button and
 * right-stick notes. They change nothing in this game's port; the
 * game-code library may bind them by name. */
#include <stdint.h>

typedef struct guest_cpu guest_cpu;

#ifdef __cplusplus
extern "C" {
#endif

/* False: no game-side menu holds the input, so host input reaches the game. */
bool menu_input_captured(void);

/* Per-poll ticks, in the pad poll's order after the party tick. */
void warp_game_tick(guest_cpu *cpu);
void give_item_tick(guest_cpu *cpu, uint64_t present);
void chamber_game_tick(guest_cpu *cpu, uint64_t present);
void digs_game_tick(guest_cpu *cpu, uint64_t present);
void qol_tick(void);
void pets_game_tick(guest_cpu *cpu);

/* False: the poll's stick input is not mirrored. */
bool mirror_input(void);
/* The composed button word, returned unchanged. */
uint64_t pets_menu_input(uint64_t buttons);
/* The right-stick value the poll hands to the guest. */
void input_note_rstick(int32_t ry);

#ifdef __cplusplus
}
#endif
