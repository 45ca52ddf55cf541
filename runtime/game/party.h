#pragma once
/* Party switching, asked by the host input's gestures and bindings.
 * Declared ahead of the unit; the body stands in
 * runtime/game/game_pending.cpp until it lands. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct guest_cpu;

void party_switch_request(int32_t direction);
void party_art_request(int32_t slot);
void party_game_tick(struct guest_cpu *cpu, uint64_t present);
uint64_t party_macro_buttons(void);
bool party_camera_direct(uint64_t present);

#ifdef __cplusplus
}
#endif
