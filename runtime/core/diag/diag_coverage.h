#pragma once
/* What the game used: the HLE coverage file (TAVO_HLE_COVERAGE: host
 * implementations and stubs that were hit, with counts) and the usage file
 * (TAVO_USAGE: supervisor calls, HLE functions, service commands and NVN
 * entry points the game touched). Both are text files rewritten whole. */
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DIAG_COVERAGE_ROWS 2048
#define DIAG_USAGE_ROWS 4096
#define DIAG_KIND_MAX 15  /* characters kept of a kind */
#define DIAG_NAME_MAX 95  /* characters kept of a name */

/* Counts one hit of (kind, name) in the coverage table; nothing without
 * TAVO_HLE_COVERAGE. A new pair rewrites the file at once. */
void diag_hle_hit(const char *kind, const char *name);
/* Rewrites the coverage file (when TAVO_HLE_COVERAGE is set). */
void diag_coverage_flush(void);

/* Whether TAVO_USAGE is set. */
bool diag_usage_on(void);
/* Counts one supervisor call by number; numbers of 256 and above are
 * ignored. The first use of a number rewrites the usage file. */
void diag_use_svc(uint32_t number);
/* Counts one named item of a kind ("hle", "ipc", "nvn", "mem") when usage
 * counting is on; a new pair rewrites the file at once. */
void diag_use(const char *kind, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Rewrites the usage file when usage counting is on. */
void diag_usage_flush(void);

#ifdef __cplusplus
}
#endif
