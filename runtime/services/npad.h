#pragma once
/* The host versions of the SDK's pad functions (rows of the `.hle` table):
 * the pad poll behind the five GetNpadState forms, the style set and its
 * update event, and the vibration-device queries. */
#include <stdint.h>

typedef struct guest_cpu guest_cpu;

#ifdef __cplusplus
extern "C" {
#endif

/* The 40-byte state all five state types share. */
typedef struct npad_state {
    int64_t sampling;
    uint64_t buttons;   /* guest button bits */
    int32_t lx, ly, rx, ry;
    uint32_t attributes; /* 1 connected */
    uint32_t reserved;
} npad_state;

/* A positive value asks for a Plus press of 10 presented frames. */
extern int32_t g_inject_plus;
/* The left stick last handed to the guest. */
extern int32_t g_stick_lx;
extern int32_t g_stick_ly;
/* While the present count is below it, the left stick and the d-pad are hidden. */
extern uint64_t g_stick_freeze_until;

/* One poll: writes the state at state_addr for the id at id_addr. */
void npad_poll(guest_cpu *cpu, uint64_t state_addr, uint64_t id_addr);
/* The remembered controller object (the id's address - 8), 0 before the
 * first poll of id 0. */
uint64_t npad_controller_object(void);
/* The reset row: forgets the controller object and g_inject_plus. */
void npad_reset(void);

#ifdef __cplusplus
}
#endif

/* Tests: also the poll counter, the log budgets and the mouse converter. */
void npad_test_reset(void);
/* Replaces the present count the poll reads (null: the renderer's). */
void npad_test_present(uint64_t (*present)(void));
