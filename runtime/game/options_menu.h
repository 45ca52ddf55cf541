#pragma once
/* The in-game options menu.
 * Declared ahead of the unit; the body stands in
 * runtime/core/pending_placeholders.cpp until it lands. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Publishes the packed graphics option word. */
void tavo_graphics_publish(const uint32_t *values);
/* Opens the quick menu (asked by the host input's bindings). */
void menu_open_request(void);

#ifdef __cplusplus
}
#endif
