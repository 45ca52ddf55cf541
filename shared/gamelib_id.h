#pragma once
/* The identity file of the game-code library ("kestrum.so.id" beside
 * "kestrum.so"): the build id the library was made for. The runtime and the
 * launcher both judge it with this one function, so that the launcher never
 * accepts a library the runtime would refuse, or the other way round. */
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* At most this many bytes of the file are read. */
#define GAMELIB_ID_READ_MAX 127

/* True when the text, with carriage returns and line feeds removed from its
 * end, equals build_id exactly (every other byte counts, blanks and NULs
 * included). */
bool gamelib_id_text_matches(const char *text, size_t size, const char *build_id);

/* Reads at most GAMELIB_ID_READ_MAX bytes of the file and judges them as
 * above; a file that does not open does not match. */
bool gamelib_id_file_matches(const char *id_path, const char *build_id);

#ifdef __cplusplus
}
#endif
