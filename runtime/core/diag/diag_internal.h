#pragma once
/* Internals of the run modes and the coverage and usage tables, for tests. */
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The mode-switch rule of TAVO_DETERMINISTIC and TAVO_STRICT: on when the
 * value exists, is not empty and is not exactly "0". */
bool diag_mode_value(const char *value);

/* Forgets the switches, the run clock, the random state and the frame
 * number so that the next use reads the environment again. */
void diag_runmode_reset(void);

/* Empties the coverage and usage tables and the supervisor-call counters and
 * forgets both file paths, so that the next use reads the environment again. */
void diag_coverage_reset(void);

/* Rows of the tables: the count of the row (kind, name), 0 when absent. */
uint64_t diag_coverage_count(const char *kind, const char *name);
uint32_t diag_coverage_rows(void);
uint64_t diag_usage_count(const char *kind, const char *name);
uint64_t diag_usage_svc_count(uint32_t number);

#ifdef __cplusplus
}
#endif
