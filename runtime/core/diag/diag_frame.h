#pragma once
/* Per-frame diagnostics.
 * Declared ahead of the unit; the body stands in
 * runtime/core/pending_placeholders.cpp until it lands. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Hashes the TAVO_HASH_MEM ranges under a label. */
void diag_hash_mem(const char *label);
/* May record or replace the pad poll's six values. */
void diag_input(uint64_t present, uint64_t *buttons, int32_t *lx, int32_t *ly, int32_t *rx, int32_t *ry);

#ifdef __cplusplus
}
#endif
