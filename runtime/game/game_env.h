#pragma once
/* Reading the game units' environment switches, each in the form its
 * switch documents. A switch that is absent or does not have its form
 * leaves the caller's fallback. */
#include <stdint.h>

/* A whole decimal integer (an optional sign, digits, nothing after). */
bool game_env_int(const char *name, int64_t *out);
/* A whole finite decimal float. */
bool game_env_float(const char *name, double *out);
/* Present, whatever the value. */
bool game_env_present(const char *name);
/* The value as atoi reads it; fallback when absent. */
int game_env_atoi(const char *name, int fallback);
/* A whole decimal integer or a whole finite float from a text. */
bool game_parse_int(const char *text, int64_t *out);
bool game_parse_float(const char *text, double *out);
