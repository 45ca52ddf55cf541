/*
 * Inert input hooks: no menu ever captures input, every tick does nothing, mirroring stays off and
 * the button word passes through unchanged. Each ignores its arguments, so the order of calls does
 * not matter.
 */
#include "runtime/game/input_hooks.h"

extern "C" {

bool menu_input_captured(void) { return false; }

void warp_game_tick(guest_cpu *cpu) { (void)cpu; }
void give_item_tick(guest_cpu *cpu, uint64_t present)
{
    (void)cpu;
    (void)present;
}
void chamber_game_tick(guest_cpu *cpu, uint64_t present)
{
    (void)cpu;
    (void)present;
}
void digs_game_tick(guest_cpu *cpu, uint64_t present)
{
    (void)cpu;
    (void)present;
}
void qol_tick(void) {}
void pets_game_tick(guest_cpu *cpu) { (void)cpu; }

bool mirror_input(void) { return false; }
uint64_t pets_menu_input(uint64_t buttons) { return buttons; }
void input_note_rstick(int32_t ry) { (void)ry; }

}  // extern "C"
