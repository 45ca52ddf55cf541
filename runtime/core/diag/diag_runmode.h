#pragma once
/* Run modes: the deterministic and strict switches, the run clock and the
 * random source that stay repeatable in deterministic mode, and the one
 * report for things the runtime does not implement. */
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* TAVO_DETERMINISTIC and TAVO_STRICT, read once: on when present, not empty
 * and not exactly "0". */
bool diag_deterministic(void);
bool diag_strict(void);

/* The number of the last presented frame (0 before the first one). */
uint64_t diag_frame(void);
/* Stores the frame number; the per-frame diagnostics call it once a frame. */
void diag_frame_store(uint64_t frame);

/* The run clock in ns. Deterministic: the kernel's virtual clock, moved by
 * 1000 ns on each call. Otherwise it follows the presented frames at 30 a
 * second and grows by at least 1000 ns on every call, so that two callers
 * never see the same value. */
uint64_t diag_now_ns(void);

/* 64 random bits: SplitMix64 in deterministic mode (the same sequence in
 * every run), the system's random source otherwise. */
uint64_t diag_random64(void);

/* Reports a call or command the runtime does not implement: counted in the
 * coverage table, printed as "[unimplemented] kind message". In strict mode
 * the run stops there. The caller answers the guest with success after it
 * returns. */
void diag_unimplemented(const char *kind, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif
