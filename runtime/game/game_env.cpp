/*
 * Parses environment switches: the integer and float parsers accept a text only when strtoll or
 * strtod consume all of it with errno left at zero, and a float must also be finite, so an empty
 * text, "12x", an out-of-range value or "inf" fails and leaves *out untouched; game_env_atoi is
 * looser and takes whatever atoi reads.
 */
#include "runtime/game/game_env.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

bool game_parse_int(const char *text, int64_t *out)
{
    if (!text || !*text) return false;
    // strtoll and strtod report overflow only through ERANGE in errno.
    errno = 0;
    char *end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (errno || end == text || *end) return false;
    *out = v;
    return true;
}

bool game_parse_float(const char *text, double *out)
{
    if (!text || !*text) return false;
    errno = 0;
    char *end = nullptr;
    const double v = std::strtod(text, &end);
    if (errno || end == text || *end || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

bool game_env_int(const char *name, int64_t *out) { return game_parse_int(std::getenv(name), out); }
bool game_env_float(const char *name, double *out) { return game_parse_float(std::getenv(name), out); }
bool game_env_present(const char *name) { return std::getenv(name) != nullptr; }

int game_env_atoi(const char *name, int fallback)
{
    const char *v = std::getenv(name);
    return v ? std::atoi(v) : fallback;
}
