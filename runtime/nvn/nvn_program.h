#pragma once
/* Programs: the host program the command lists bind (through its frozen
 * copy), the translator and the pipeline side read, and the code hash that
 * program registration and the precompile scan share. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum nvn_program_slot {
    NVN_STAGE_VERTEX = 0,
    NVN_STAGE_FRAGMENT = 1,
    NVN_STAGE_GEOMETRY = 2,
    NVN_STAGE_TESS_CONTROL = 3,
    NVN_STAGE_TESS_EVALUATION = 4,
    NVN_STAGE_COMPUTE = 5,
    NVN_STAGE_COUNT = 6,
};

/* Graphics code starts with this word; the shader header's first word at
 * byte 48 carries the shader type in bits 10 to 13. */
#define NVN_PROGRAM_CODE_MAGIC 0x12345678u
/* Where the two code sizes lie in a control section. */
#define NVN_CONTROL_CODE_SIZE 1792u  /* the size given to the translator (0: 0x10000) */
#define NVN_CONTROL_CONST_SIZE 1788u /* constant data after the code */

/* One stage slot (56 bytes). */
typedef struct nvn_program_stage {
    uint32_t stage;        /* the slot number */
    uint64_t code;         /* guest address of the code */
    uint64_t control;      /* guest address of the control section */
    uint32_t code_size;    /* control word at NVN_CONTROL_CODE_SIZE */
    uint32_t const_size;   /* control word at NVN_CONTROL_CONST_SIZE */
    uint64_t unused;       /* 0, and cleared in frozen copies */
    uint64_t code_hash;    /* nvn_program_code_hash */
    const void *snapshot;  /* private copy of the code, or null */
} nvn_program_stage;

/* The host program (360 bytes, zero-filled at creation). */
typedef struct nvn_program {
    nvn_program_stage stages[NVN_STAGE_COUNT];
    uint32_t stage_mask;          /* bit s: slot s holds a stage */
    uint64_t link;                /* 0 here; the registered-programs list's */
    struct nvn_program *frozen;   /* the interned copy, or null */
} nvn_program;

/* What a bind-program record names for the game's program object: its
 * frozen copy when it has one, else its nvn_program, or 0 when it has no
 * host object. */
uint64_t nvn_program_bind_target(uint64_t program);

/* The 64-bit code hash of a stage: FNV-1a over little-endian 64-bit words
 * of the code, (code_size + const_size) / 8 words when that 64-bit sum lies
 * in [48, 0x400000], else 256 words. */
uint64_t nvn_program_code_hash(const void *code, uint32_t code_size, uint32_t const_size);
/* The bytes of code that hash reads (its readers check that they exist). */
uint64_t nvn_program_code_hash_bytes(uint32_t code_size, uint32_t const_size);

/* The byte size of a stage's snapshot copy (its `snapshot` field); 0 for
 * null. Readers of a snapshot read no further. */
uint32_t nvn_program_snapshot_size(const void *snapshot);

/* The pipeline side learns of a program whose stages were just registered
 * (it may prebuild its pipelines); called by nvnProgramSetShaders. */
void vk_program_registered(nvn_program *program);

#ifdef __cplusplus
}

namespace nvn {
/* The frozen table's key of a 360-byte program image: byte-wise FNV-1a,
 * 0 taken as 1. */
uint64_t freeze_hash(const nvn_program *image);
}  // namespace nvn

static_assert(sizeof(nvn_program_stage) == 56, "stage slot");
static_assert(offsetof(nvn_program_stage, code) == 8, "code");
static_assert(offsetof(nvn_program_stage, control) == 16, "control");
static_assert(offsetof(nvn_program_stage, code_size) == 24, "code size");
static_assert(offsetof(nvn_program_stage, const_size) == 28, "constant size");
static_assert(offsetof(nvn_program_stage, unused) == 32, "unused word");
static_assert(offsetof(nvn_program_stage, code_hash) == 40, "code hash");
static_assert(offsetof(nvn_program_stage, snapshot) == 48, "snapshot");
static_assert(offsetof(nvn_program, stage_mask) == 336, "stage mask");
static_assert(offsetof(nvn_program, link) == 344, "list link");
static_assert(offsetof(nvn_program, frozen) == 352, "frozen copy");
static_assert(sizeof(nvn_program) == 360, "program");
#endif
