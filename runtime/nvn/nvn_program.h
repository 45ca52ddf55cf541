#pragma once
/* Programs: what the command-buffer recorder needs of them. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What a bind-program record names for the game's program object: its
 * frozen copy when it has one, else its nvn_program, or 0 when it has no
 * host object. */
uint64_t nvn_program_bind_target(uint64_t program);

#ifdef __cplusplus
}
#endif
