#pragma once
/* The guest module loader: places the game's NSO modules "main" and "sdk" in
 * the guest window, relocates them and binds their imports. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LOADER_MAX_MODULES 2
#define LOADER_MAIN_BASE 0x7000000000ull
#define LOADER_SDK_BASE 0x7004000000ull

/* One loaded module. The game-code library reads these records, so the
 * layout is fixed (152 bytes). Addresses are guest addresses. */
typedef struct guest_module {
    const char *name;
    uint64_t base;
    uint64_t size;        /* image size, a multiple of 0x4000 */
    uint64_t text_off;
    uint64_t text_size;
    uint64_t ro_off;
    uint64_t ro_size;
    uint64_t data_off;
    uint64_t data_size;   /* data plus bss */
    uint64_t dynamic;
    uint64_t init;        /* DT_INIT, 0 when absent */
    uint64_t fini;
    uint64_t init_array;
    uint64_t init_arraysz; /* bytes */
    uint64_t fini_array;
    uint64_t fini_arraysz; /* bytes */
    uint64_t symtab;
    uint64_t strtab;
    uint64_t nsyms;       /* chain count of DT_HASH */
} guest_module;

extern guest_module g_modules[LOADER_MAX_MODULES];
extern int32_t g_nmodules;

/* Loads "main" and "sdk" from the exefs folder, relocates both and binds
 * their imports; returns the module count. Any failure stops the program. */
int loader_load(const char *exefs_dir);

/* The first defined symbol of that name, "main" before "sdk", skipping
 * symbol index 0; 0 when none. */
uint64_t loader_find_symbol(const char *name);

/* The function symbol with the greatest start at or below addr within the
 * module holding addr; offset_out gets addr minus that start, or addr itself
 * when nothing is found (result null). */
const char *loader_symbol_at(uint64_t addr, uint64_t *offset_out);

#ifdef __cplusplus
}
#endif
