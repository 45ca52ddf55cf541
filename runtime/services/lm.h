#pragma once
/* The log service "lm": the game's own log packets, printed as "[lm] " lines. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Prints the text fields of one log packet; fields that run past the
 * packet end it. */
void lm_print_packet(const uint8_t *packet, size_t size);

#ifdef __cplusplus
}
#endif
