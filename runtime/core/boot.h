#pragma once
/* Start-up: the pre-main reservation of the guest window (relaunching the
 * program while the window is taken), the paths of the game's folders, the
 * main thread's parameters from main.npdm, and the two pseudo guest
 * functions that run the modules' initialisers. */
#include <stddef.h>
#include <stdint.h>

#include "runtime/core/dispatch/hle.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BOOT_MAX_RELAUNCH 8
#define BOOT_PATH_MAX 1024 /* each path at most 1023 characters */
#define BOOT_DEFAULT_PRIORITY 44
#define BOOT_DEFAULT_STACK 0x100000u

/* The romfs folder inside the dump folder; read by the file-system service. */
extern char *g_romfs_dir;

/* Runs before main: reserves the guest window or starts the program again
 * (at most BOOT_MAX_RELAUNCH times, the try count in TAVO_RELAUNCH) and exits
 * with the copy's exit code; returns only when the window is reserved. */
void boot_reserve_guest(void);

/* The try count that TAVO_RELAUNCH holds: at most 15 characters are read;
 * absent, not a number or negative counts as 0. */
int boot_relaunch_count(const char *value);

typedef struct boot_paths {
    char exefs[BOOT_PATH_MAX];
    char romfs[BOOT_PATH_MAX];
    char npdm[BOOT_PATH_MAX];
} boot_paths;

/* "%s/exefs", "%s/romfs" and "%s/exefs/main.npdm"; false when one of them
 * would not fit. */
bool boot_make_paths(const char *dump_dir, boot_paths *out);

/* The main thread's priority (byte 0x0E) and stack size (u32 at 0x1C) from
 * the first 128 bytes of main.npdm when they are all there and begin with
 * "META"; otherwise the defaults 44 and 0x100000. True when the file gave them. */
bool boot_read_npdm(const char *path, int *priority, uint32_t *stack_size);

/* Host functions behind the guest names "<rtld_init_sdk>" and
 * "<rtld_init_main>": run the initialisers of the sdk and main modules. */
void rtld_init_sdk(guest_cpu *cpu);
void rtld_init_main(guest_cpu *cpu);

#ifdef __cplusplus
}
#endif
