#pragma once
/* The game's movie library: what the rest of the runtime asks of it. */
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Whether a movie plays (a movie decoder lives). */
bool tavo_movie_playing(void);

#ifdef __cplusplus
}
#endif
