#pragma once
/* Party switching, direct battle-art bindings, mouse look on the game's
 * camera, and the per-poll game tick that carries them out on the game's
 * own objects (found in the guest heap by a background thread) through
 * nested guest calls. The input layer calls the requests from its event
 * handlers; the pad poll calls party_game_tick once per poll and reads
 * party_macro_buttons and party_camera_direct. */
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct guest_cpu;

/* Asks for a leader switch (direction 0 counts as next) when the
 * party_switch setting is on; returns the setting's address. */
uint8_t *party_switch_request(int32_t direction);
/* Asks for the battle art of slot 0 to 8 (larger values are ignored). */
void party_art_request(uint32_t slot);
/* The guest pad buttons the tick presses in this poll. */
uint64_t party_macro_buttons(void);
/* Whether the tick turned the camera within the last 2 presented frames. */
bool party_camera_direct(uint64_t present);
/* Once per pad poll, on the polling guest thread; leaves cpu as it was. */
void party_game_tick(struct guest_cpu *cpu, uint64_t present);
/* A frame count authored for 30 frames per second at the measured rate
 * (unchanged with TAVO_FRAMES30_OFF). */
uint32_t tavo_frames_gt(uint32_t frames);

#ifdef __cplusplus
}
#endif
