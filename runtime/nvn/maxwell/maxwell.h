#pragma once
/* The Maxwell shader translator: one stage of guest GPU code in, the text of
 * a GLSL 4.60 (or Metal) shader and a summary of every resource it declares
 * out. Not reentrant: every call runs under the caller's translation lock. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Stage numbers as the translator takes them. */
#define MAXWELL_STAGE_VERTEX 0
#define MAXWELL_STAGE_FRAGMENT 1
#define MAXWELL_STAGE_GEOMETRY 2
#define MAXWELL_STAGE_COMPUTE 5

#define MAXWELL_MAX_WORDS 65536u
#define MAXWELL_HEADER_SIZE 128u
#define MAXWELL_CBUF_COUNT 18
#define MAXWELL_MAX_TEXTURES 31

/* Shader binding scheme: descriptor set by stage, bindings within a set. */
#define MAXWELL_SET_VERTEX 0
#define MAXWELL_SET_COMPUTE 0
#define MAXWELL_SET_FRAGMENT 1
#define MAXWELL_SET_GEOMETRY 2
#define MAXWELL_BINDING_GMEM 17
#define MAXWELL_BINDING_RSCALE 18
#define MAXWELL_BINDING_TINT 19
#define MAXWELL_BINDING_GMAP 20
#define MAXWELL_BINDING_GFAST 21
#define MAXWELL_BINDING_XFB 22
#define MAXWELL_BINDING_TEXTURE 32
#define MAXWELL_BINDING_IMAGE 100
#define MAXWELL_RSCALE_ROWS 129
#define MAXWELL_GMAP_ROWS 17

/* Per-stage options. 92 bytes, little-endian, stored verbatim in the variant
 * cache file, so the layout is fixed. */
typedef struct maxwell_options {
    uint8_t attr_types[32];     /* vertex input types: 1 int, 2 uint, else float */
    uint8_t target_types[8];    /* fragment output types, same coding */
    uint8_t depth_remap;        /* 1: z = (z + w) * 0.5 */
    uint8_t flip_y;
    uint8_t flip_x;
    uint8_t alpha_func;         /* 1 never .. 7 greater-equal; 0 or 8 none */
    uint32_t prev_outputs;      /* varyings the previous stage writes */
    uint8_t glsl;               /* non-zero: GLSL, else Metal */
    uint8_t prim_class;         /* geometry input: 2 lines, 3 triangles, else points */
    uint16_t alpha_ref;         /* half float */
    uint32_t uint_textures;     /* texture units bound to integer textures */
    uint8_t xfb_count;          /* transform-feedback entries, at most 16 used */
    uint8_t xfb_varyings[16];   /* 32 + n varying n, 7 position, else zeros */
    uint8_t xfb_components[16];
    uint8_t reserved89;
    uint16_t xfb_stride;        /* bytes */
} maxwell_options;

#ifdef __cplusplus
static_assert(sizeof(maxwell_options) == 92, "maxwell_options is a file format");
static_assert(offsetof(maxwell_options, depth_remap) == 40, "");
static_assert(offsetof(maxwell_options, prev_outputs) == 44, "");
static_assert(offsetof(maxwell_options, glsl) == 48, "");
static_assert(offsetof(maxwell_options, alpha_ref) == 50, "");
static_assert(offsetof(maxwell_options, uint_textures) == 52, "");
static_assert(offsetof(maxwell_options, xfb_count) == 56, "");
static_assert(offsetof(maxwell_options, xfb_varyings) == 57, "");
static_assert(offsetof(maxwell_options, xfb_components) == 73, "");
static_assert(offsetof(maxwell_options, xfb_stride) == 90, "");
#endif

typedef struct maxwell_tex_slot {
    uint32_t handle_offset;     /* 4 x handle index */
    uint8_t type;               /* 0 1D, 1 2D, 2 3D, 3 cube, 4 2D array, 5 cube array, 6 1D array */
    uint8_t shadow;
    uint8_t array;
    uint8_t image;              /* also used as a storage image */
    uint8_t integer;
    uint8_t image_components;   /* storage access by component mask */
    uint8_t image_written;
    uint8_t image_atomic;
} maxwell_tex_slot;

typedef struct maxwell_result {
    int32_t stage;
    char *text;                 /* null when the translation failed */
    uint32_t cbuf_mask;
    uint32_t cbuf_size[MAXWELL_CBUF_COUNT];
    uint32_t cbuf_indexed_mask;
    int32_t tex_count;
    maxwell_tex_slot tex[MAXWELL_MAX_TEXTURES];
    uint32_t input_mask;
    uint32_t output_mask;       /* fragment: render-target component mask */
    uint8_t writes_depth;
    uint8_t uses_discard;
    uint8_t writes_point_size;
    uint8_t uses_gmem;
    uint8_t uses_gfast;
    uint8_t writes_gmem;
    uint8_t uses_tint;
    uint8_t uses_rscale;
    int32_t inst_count;
    char error[256];            /* empty on success */
} maxwell_result;

/* Translates one stage. code points at the stage's code (for graphics stages
 * the 128-byte block before the first instruction), size is in bytes
 * (65,536 for a compute shader of unknown size). Always returns a result;
 * failure is a null text with the error filled in. */
maxwell_result *maxwell_translate(const void *code, uint32_t size, int32_t stage,
                                  const maxwell_options *options);
void maxwell_free(maxwell_result *result);
void maxwell_disassemble(void);

/* The guest-memory window baked into translated global-memory accesses. */
extern uint64_t maxwell_gmem_base;
extern uint64_t maxwell_gmem_size;
/* Rewritten by the swapchain code; read by texture lookups. */
extern uint8_t g_wide_box_possible;
/* Debug probe: off while maxwell_dbg_code is 0. */
extern uint64_t maxwell_dbg_code;
extern int32_t maxwell_dbg_pc;
extern int32_t maxwell_dbg_reg;
extern uint64_t maxwell_dbg_vs;

#ifdef __cplusplus
}
#endif
