#pragma once
/* The game-code library: the host library that holds the game's code
 * translated ahead of time. It is found in a fixed order of places, its
 * identity file is compared with the build id compiled into the runtime,
 * and its export `kestrum_tables` hands over the record of its two sorted
 * address tables, which guest dispatch turns guest addresses into host
 * functions with. */
#include <stddef.h>
#include <stdint.h>

#include "runtime/core/dispatch/hle.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GAMELIB_VERSION 1u
/* Each candidate path is at most this many characters. */
#define GAMELIB_PATH_MAX 1099
/* The stored failure message is at most this many characters. */
#define GAMELIB_MESSAGE_MAX 255
#define GAMELIB_EXPORT "kestrum_tables"

/* The record `kestrum_tables` returns. The library fixes this layout, so
 * every offset is checked below. A table's addresses are sorted ascending,
 * with one host function each. */
typedef struct GameLibTables {
    uint32_t version;        /* 0: GAMELIB_VERSION */
    uint32_t reserved;       /* 4 */
    const char *build_id;    /* 8: NUL-terminated */
    const uint64_t *addr1;   /* 16: table 1's guest addresses */
    const uint64_t *addr2;   /* 24: table 2's guest addresses */
    const hle_fn *fn1;       /* 32: table 1's host functions */
    const hle_fn *fn2;       /* 40: table 2's host functions */
    const uint64_t *count1;  /* 48: table 1's count */
    const uint64_t *count2;  /* 56: table 2's count */
} GameLibTables;

#ifdef __cplusplus
static_assert(sizeof(GameLibTables) == 64, "GameLibTables is 64 bytes");
static_assert(offsetof(GameLibTables, version) == 0, "version");
static_assert(offsetof(GameLibTables, build_id) == 8, "build id");
static_assert(offsetof(GameLibTables, addr1) == 16, "table 1 addresses");
static_assert(offsetof(GameLibTables, addr2) == 24, "table 2 addresses");
static_assert(offsetof(GameLibTables, fn1) == 32, "table 1 functions");
static_assert(offsetof(GameLibTables, fn2) == 40, "table 2 functions");
static_assert(offsetof(GameLibTables, count1) == 48, "table 1 count");
static_assert(offsetof(GameLibTables, count2) == 56, "table 2 count");
#endif

typedef const GameLibTables *(*gamelib_tables_export)(void);

/* Finds, checks and loads the library once per process; later calls return
 * the first call's outcome. On failure the reason is copied into err
 * (truncated to err_size); on success err becomes "". Candidates, in order:
 * TOLVENAR_GAME_LIB, the library beside the program, "<dump_dir>/kestrum.so",
 * "<TOLVENAR_DATA_ROOT>/gamebuild/kestrum.so", "gamebuild/kestrum.so". */
bool gamelib_load(const char *dump_dir, char *err, size_t err_size);

/* True when a library is already accepted, or when some candidate opens and
 * its identity file matches. Loads nothing. */
bool gamelib_present(const char *dump_dir);

/* The accepted record, or null. */
const GameLibTables *gamelib_tables(void);

/* How a record compares with what the runtime needs. */
typedef enum gamelib_record_verdict {
    GAMELIB_RECORD_OK = 0,
    GAMELIB_RECORD_OTHER_VERSION, /* null, another version, another build id */
    GAMELIB_RECORD_NOT_GAME_CODE, /* null table or count pointers, unsorted addresses */
} gamelib_record_verdict;

/* Checks a record against the build id: version and build id first, then
 * its tables (non-null pointers for a non-zero count, addresses strictly
 * ascending), so that dispatch never follows a null pointer or searches an
 * unsorted table. */
gamelib_record_verdict gamelib_check_record(const GameLibTables *rec, const char *build_id);

#ifdef __cplusplus
}
#endif
