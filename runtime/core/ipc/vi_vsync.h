#pragma once
/* The display's vsync event: a host thread ticks it at a fixed rate, or in
 * deterministic mode a virtual timer does. It only paces the game;
 * presentation happens elsewhere. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VI_VSYNC_DEFAULT_NS 16666667ull
/* Late ticks reported before the reports stop. */
#define VI_VSYNC_LATE_REPORTS 20

/* Vsync ticks so far. */
extern uint64_t g_vsync_count;
/* The native window that every layer shares (null until first asked for). */
extern void *g_native_window;

/* The period from a TAVO_VSYNC_HZ text: absent, not a number or below 30
 * gives 60 Hz; otherwise 10^9 / value whole nanoseconds (at least 1). */
uint64_t vi_vsync_period_from(const char *hz);
/* The period now (TAVO_VSYNC_HZ is read at each use). */
uint64_t vi_vsync_period_ns(void);

/* One tick of the vsync thread, which slept from tick time t to t + period
 * and woke at now: returns the time of this tick, from which the next one
 * is measured. A wake-up more than 4 periods after t is late: *late_ns gets
 * how far it is past its target and the tick moves to now, so a stall is
 * followed by one tick a period later, not by a burst of catch-up ticks.
 * Otherwise *late_ns is 0. */
uint64_t vi_vsync_step(uint64_t t, uint64_t period, uint64_t now, uint64_t *late_ns);

/* The readable handle of the vsync event, 0 until the game first asks for
 * it. */
uint32_t vi_vsync_handle(void);
/* The readable handle, making the event and starting its tick on first use
 * (the vsync thread, or in deterministic mode a virtual timer); after a
 * reset the same event gets two new handles. */
uint32_t vi_vsync_open(void);
/* Forgets both handles (a reset); the event and its tick stay. */
void vi_vsync_forget_handles(void);
/* The virtual timer of deterministic mode: one tick, then the next timer
 * one period later. Runs in the scheduler with g_klock held. */
void vi_vsync_timer_fire(void *event);

#ifdef __cplusplus
}
#endif
