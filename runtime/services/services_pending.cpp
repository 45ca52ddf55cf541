/* Stand-ins for the system services' units that are not built yet. Each
 * later unit deletes its entry here when it lands. */
#include "runtime/services/movie.h"

extern "C" {

/* No movie library yet. */
bool tavo_movie_playing(void) { return false; }

}  // extern "C"
