#pragma once
/* Loader details shared with its tests and benchmarks. */
#include <stdint.h>

#include "runtime/core/loader/loader.h"

#ifdef __cplusplus
extern "C" {
#endif

/* NSO header fields the loader reads (little-endian). */
#define NSO_HEADER_SIZE 0x100u
#define NSO_OFF_FLAGS 0x0Cu
#define NSO_OFF_SEGMENTS 0x10u /* text, read-only, data: 16 bytes apart */
#define NSO_OFF_BSS_SIZE 0x3Cu
#define NSO_OFF_COMPRESSED_SIZES 0x60u

/* Where each module's image must end: main below the sdk, the sdk below
 * the HLE stub area. */
#define LOADER_MAIN_END LOADER_SDK_BASE
#define LOADER_SDK_END 0x7080000000ull

/* ELF values of the dynamic section and relocations. */
#define LOADER_DT_NULL 0
#define LOADER_DT_PLTRELSZ 2
#define LOADER_DT_HASH 4
#define LOADER_DT_STRTAB 5
#define LOADER_DT_SYMTAB 6
#define LOADER_DT_RELA 7
#define LOADER_DT_RELASZ 8
#define LOADER_DT_INIT 12
#define LOADER_DT_FINI 13
#define LOADER_DT_JMPREL 23
#define LOADER_DT_INIT_ARRAY 25
#define LOADER_DT_FINI_ARRAY 26
#define LOADER_DT_INIT_ARRAYSZ 27
#define LOADER_DT_FINI_ARRAYSZ 28

#define LOADER_R_AARCH64_ABS64 257u
#define LOADER_R_AARCH64_GLOB_DAT 1025u
#define LOADER_R_AARCH64_JUMP_SLOT 1026u
#define LOADER_R_AARCH64_RELATIVE 1027u

/* Forgets every loaded module so that loader_load can run again in the same
 * process (tests); the caller decommits the guest memory itself. */
void loader_reset(void);

#ifdef __cplusplus
}
#endif
