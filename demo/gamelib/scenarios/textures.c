/* "textures": one texture of the format TAVO_DEMO_TEXTURE names (the cases
 * and their bytes: textures_pictures.h), written by the game into guest
 * memory (block-linear through the game's own GOB code, or pitch-linear
 * with padded rows) and drawn every frame 1:1 into the window texture by a
 * full-window quad whose fragment shader fetches the texel under the
 * fragment (target texel (x, y) = texture texel (x, y); texture row 0 is
 * the window's bottom row). After the 40th present the game rewrites the
 * whole texture with the second generation of its picture; nothing tells
 * the runtime, which must find the change by itself.
 *
 * "texture-patches" draws one of the placeholder game textures
 * (texpatch_pictures.h) the same way, chosen by TAVO_DEMO_TEXPATCH
 * ("button", "icon" or "outfit"), so that the runtime's texture patches
 * recognise and change it. */
#include <stdlib.h>
#include <string.h>

#include "demo.h"
#include "demo_kernel.h"
#include "demo_shaders.h"
#include "nvn_calls.h"
#include "scenarios/texpatch_pictures.h"
#include "scenarios/textures_pictures.h"
#include "scenarios/textures_show.h"

#define T_BASE (DEMO_OBJ_main_g_demo_heap)
#define T_NAMES (T_BASE + 0x100)
#define T_OBJECTS (T_BASE + 0x1000)
#define T_DATA (T_BASE + 0x4000)
#define T_SITE (DEMO_FN_main_nnMain + 0xB8)
#define T_HEAP_SIZE 0x200000ull
#define T_FRAMES 600
#define T_REWRITE_AFTER 40

/* Where things lie in the memory pool (the whole heap). */
enum {
    POOL_COMMANDS = 0x0,
    POOL_COMMAND_BYTES = 0x8000,
    POOL_TEXTURE_DESCRIPTORS = 0x8000,
    POOL_SAMPLER_DESCRIPTORS = 0x9000,
    POOL_VERTICES = 0xA000,
    POOL_CODE = 0xB000,      /* two stages, 4 KiB each */
    POOL_CONTROL = 0xD000,   /* two control sections, 2 KiB each */
    POOL_TEXTURES = 0x10000, /* window textures, then the game's texture */
    POOL_TEXTURE_SLOT = 0x40000,
};
#define T_POOL_BYTES 0x100000ull
#define CONTROL_BYTES 0x800u
#define CONTROL_CODE_SIZE 1792u
#define CONTROL_CONST_SIZE 1788u

enum { F_RGBA32F = 46, FLAG_LINEAR = 0x10 };
enum { STAGE_FRAGMENT = 1, DRAW_TRIANGLES = 4 };
enum { TEXTURE_ID = 1, SAMPLER_ID = 1, DESCRIPTORS = 8 };

enum {
    OB_DEVICE, OB_QUEUE, OB_POOL, OB_BUILDER, OB_CB, OB_SYNC, OB_WINDOW, OB_WINDOW_ARRAY, OB_INDEX, OB_LISTS,
    OB_WIN0, OB_WIN1, OB_TEXTURE, OB_TEXTURE_POOL, OB_SAMPLER_POOL, OB_SAMPLER, OB_PROGRAM, OB_STATE0,
    OB_COUNT = OB_STATE0 + 8,
};

static uint64_t g_pool_memory;
/* The placeholder game picture the texture holds, or -1 for a case's own. */
static int g_picture = -1;

static uint64_t object(int i) { return T_OBJECTS + 0x100 * (uint64_t)i; }


/* ---- the game's own block-linear writer ---- */

/* The block height (log2 of GOBs) the GPU gives a 2D texture of `rows`
 * rows of blocks. */
static uint32_t block_height_log2(uint32_t rows)
{
    const uint32_t c = rows + rows / 2;
    return c > 127 ? 4 : c > 63 ? 3 : c > 31 ? 2 : c >= 16 ? 1 : 0;
}

/* Byte `xb` of row `y` in a block-linear level whose rows hold `row_bytes`:
 * GOBs of 64 bytes by 8 rows, 2^bh GOBs high per block, blocks row by row. */
static uint64_t gob_offset(uint32_t xb, uint32_t y, uint32_t row_bytes, uint32_t bh)
{
    const uint32_t gob_columns = (row_bytes + 63) / 64;
    const uint64_t block = (uint64_t)(y / (8u << bh)) * gob_columns + xb / 64;
    const uint32_t gob_in_block = (y / 8) & ((1u << bh) - 1);
    const uint32_t x = xb % 64, r = y % 8;
    const uint32_t in_gob = (x / 32) * 256 + (r / 2) * 64 + ((x / 16) & 1) * 32 + (r & 1) * 16 + x % 16;
    return block * (512ull << bh) + gob_in_block * 512ull + in_gob;
}

static uint32_t blocks_across(const textures_case *c) { return (c->width + c->block_w - 1) / c->block_w; }
static uint32_t blocks_down(const textures_case *c) { return (c->height + c->block_h - 1) / c->block_h; }

/* The bytes the texture's data takes in guest memory. */
static uint64_t data_bytes(const textures_case *c)
{
    if (g_picture >= 0) return k_tpd_pictures[g_picture].bytes;
    if (c->stride) return (uint64_t)c->stride * c->height;
    const uint32_t row_bytes = blocks_across(c) * c->bytes_per_block, rows = blocks_down(c);
    const uint32_t bh = block_height_log2(rows);
    return (uint64_t)((row_bytes + 63) / 64) * (512u << bh) * ((rows + (8u << bh) - 1) / (8u << bh));
}

/* Writes generation `gen` of the whole texture at `address`. */
static void write_texture(const textures_case *c, uint32_t gen, uint64_t address)
{
    uint8_t *base = (uint8_t *)(uintptr_t)address;
    if (g_picture >= 0) {
        tpd_picture_bytes(g_picture, base);
        return;
    }
    const uint32_t across = blocks_across(c), rows = blocks_down(c), bpb = c->bytes_per_block;
    const uint32_t bh = block_height_log2(rows);
    if (c->stride) memset(base, 0xEE, data_bytes(c)); /* what lies between the rows */
    for (uint32_t by = 0; by < rows; by++)
        for (uint32_t bx = 0; bx < across; bx++) {
            uint8_t b[16];
            textures_block_bytes(c, gen, bx, by, b);
            /* Byte by byte: a 3-byte texel may straddle two 16-byte parts of a GOB. */
            for (uint32_t k = 0; k < bpb; k++) {
                const uint32_t xb = bx * bpb + k;
                base[c->stride ? (uint64_t)by * c->stride + xb : gob_offset(xb, by, across * bpb, bh)] = b[k];
            }
        }
}

/* ---- NVN objects ---- */

static uint64_t g_data_at;
static uint64_t data(const void *bytes, uint64_t n) { return nvn_calls_data(&g_data_at, bytes, n); }

static int make_texture(kestrum_cpu *cpu, int obj, uint32_t format, uint32_t w, uint32_t h, uint32_t stride,
                        uint32_t levels, uint64_t offset, uint64_t *bytes)
{
    const uint64_t b = object(OB_BUILDER);
    NVNC(cpu, "nvnTextureBuilderSetDefaults", b);
    NVNC(cpu, "nvnTextureBuilderSetDevice", b, object(OB_DEVICE));
    NVNC(cpu, "nvnTextureBuilderSetSize2D", b, w, h);
    NVNC(cpu, "nvnTextureBuilderSetFormat", b, format);
    if (levels > 1) NVNC(cpu, "nvnTextureBuilderSetLevels", b, levels);
    if (stride) {
        NVNC(cpu, "nvnTextureBuilderSetFlags", b, FLAG_LINEAR);
        NVNC(cpu, "nvnTextureBuilderSetStride", b, stride);
    }
    *bytes = NVNC(cpu, "nvnTextureBuilderGetStorageSize", b);
    if (*bytes > POOL_TEXTURE_SLOT) return 1;
    NVNC(cpu, "nvnTextureBuilderSetStorage", b, object(OB_POOL), offset);
    return NVNC(cpu, "nvnTextureInitialize", object(obj), b) == 1 ? 0 : 2;
}

static int make_device(kestrum_cpu *cpu)
{
    const uint64_t b = object(OB_BUILDER);
    if (!nvn_calls_device(cpu, b, object(OB_DEVICE), object(OB_QUEUE), object(OB_POOL), g_pool_memory, T_POOL_BYTES))
        return 3;
    NVNC(cpu, "nvnSyncInitialize", object(OB_SYNC), object(OB_DEVICE));
    NVNC(cpu, "nvnCommandBufferInitialize", object(OB_CB), object(OB_DEVICE));
    NVNC(cpu, "nvnCommandBufferAddCommandMemory", object(OB_CB), object(OB_POOL), POOL_COMMANDS, POOL_COMMAND_BYTES);
    return 0;
}

static int make_window(kestrum_cpu *cpu, const textures_case *c)
{
    uint64_t bytes;
    for (int i = 0; i < 2; i++) {
        if (make_texture(cpu, OB_WIN0 + i, c->window_format, c->width, c->height, 0, 1,
                         POOL_TEXTURES + POOL_TEXTURE_SLOT * (uint64_t)i, &bytes))
            return 10 + i;
        demo_st64(object(OB_WINDOW_ARRAY) + 8 * (uint64_t)i, object(OB_WIN0 + i));
    }
    const uint64_t b = object(OB_BUILDER);
    NVNC(cpu, "nvnWindowBuilderSetDefaults", b);
    NVNC(cpu, "nvnWindowBuilderSetDevice", b, object(OB_DEVICE));
    NVNC(cpu, "nvnWindowBuilderSetTextures", b, 2, object(OB_WINDOW_ARRAY));
    return NVNC(cpu, "nvnWindowInitialize", object(OB_WINDOW), b) == 1 ? 0 : 12;
}

/* The game's texture in pools, and a nearest sampler beside it. */
static int make_pools(kestrum_cpu *cpu)
{
    NVNC(cpu, "nvnTexturePoolInitialize", object(OB_TEXTURE_POOL), object(OB_POOL), POOL_TEXTURE_DESCRIPTORS,
        DESCRIPTORS);
    NVNC(cpu, "nvnSamplerPoolInitialize", object(OB_SAMPLER_POOL), object(OB_POOL), POOL_SAMPLER_DESCRIPTORS,
        DESCRIPTORS);
    NVNC(cpu, "nvnTexturePoolRegisterTexture", object(OB_TEXTURE_POOL), TEXTURE_ID, object(OB_TEXTURE), 0);
    const uint64_t b = object(OB_BUILDER);
    NVNC(cpu, "nvnSamplerBuilderSetDefaults", b);
    NVNC(cpu, "nvnSamplerBuilderSetDevice", b, object(OB_DEVICE));
    NVNC(cpu, "nvnSamplerBuilderSetMinMagFilter", b, 0, 0);
    if (NVNC(cpu, "nvnSamplerInitialize", object(OB_SAMPLER), b) != 1) return 20;
    NVNC(cpu, "nvnSamplerPoolRegisterSampler", object(OB_SAMPLER_POOL), SAMPLER_ID, object(OB_SAMPLER));
    return 0;
}

/* The vertex and fragment stage of the draw, copied into the pool with
 * their control sections. */
static int make_program(kestrum_cpu *cpu)
{
    static const char *const k_names[2] = {"vs_colour", "fs_texel"};
    uint64_t entries[4];
    for (int s = 0; s < 2; s++) {
        const demo_shader *sh = demo_shader_find(k_names[s]);
        if (!sh || sh->size > 0x1000) return 30;
        const uint64_t code = g_pool_memory + POOL_CODE + 0x1000ull * (uint64_t)s;
        const uint64_t control = g_pool_memory + POOL_CONTROL + (uint64_t)CONTROL_BYTES * (uint64_t)s;
        memcpy((void *)(uintptr_t)code, sh->code, sh->size);
        memset((void *)(uintptr_t)control, 0, CONTROL_BYTES);
        const uint32_t sizes[2] = {0, sh->size}; /* constants, code */
        memcpy((void *)(uintptr_t)(control + CONTROL_CONST_SIZE), sizes, sizeof sizes);
        entries[2 * s] = code;
        entries[2 * s + 1] = control;
    }
    if (NVNC(cpu, "nvnProgramInitialize", object(OB_PROGRAM), object(OB_DEVICE)) != 1) return 31;
    return NVNC(cpu, "nvnProgramSetShaders", object(OB_PROGRAM), 2, data(entries, sizeof entries)) == 1 ? 0 : 32;
}

/* A quad over the whole target: two triangles of {position, colour}. */
static uint64_t quad(void)
{
    static const float k_corners[6][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, -1}, {1, 1}, {-1, 1}};
    float *v = (float *)(uintptr_t)(g_pool_memory + POOL_VERTICES);
    for (int i = 0; i < 6; i++) {
        const float vertex[8] = {k_corners[i][0], k_corners[i][1], 0, 1, 1, 1, 1, 1};
        memcpy(v + 8 * i, vertex, sizeof vertex);
    }
    return g_pool_memory + POOL_VERTICES;
}

/* The fixed-function states a game binds after setting their defaults. */
static void bind_states(kestrum_cpu *cpu, uint64_t cb)
{
    static const struct {
        const char *defaults, *bind;
    } k_states[] = {
        {"nvnColorStateSetDefaults", "nvnCommandBufferBindColorState"},
        {"nvnBlendStateSetDefaults", "nvnCommandBufferBindBlendState"},
        {"nvnChannelMaskStateSetDefaults", "nvnCommandBufferBindChannelMaskState"},
        {"nvnDepthStencilStateSetDefaults", "nvnCommandBufferBindDepthStencilState"},
        {"nvnMultisampleStateSetDefaults", "nvnCommandBufferBindMultisampleState"},
        {"nvnPolygonStateSetDefaults", "nvnCommandBufferBindPolygonState"},
    };
    for (unsigned i = 0; i < sizeof k_states / sizeof k_states[0]; i++) {
        const uint64_t s = object(OB_STATE0 + (int)i);
        NVNC(cpu, k_states[i].defaults, s);
        NVNC(cpu, k_states[i].bind, cb, s);
    }
}

/* The vertex layout: attribute 0 the position, 1 the colour, both RGBA32F
 * from stream 0 of 32-byte vertices. */
static void bind_vertices(kestrum_cpu *cpu, uint64_t cb, uint64_t vertices)
{
    const uint64_t attribs = data((uint32_t[2]){0, 0}, 8);
    for (uint64_t i = 0; i < 2; i++) {
        NVNC(cpu, "nvnVertexAttribStateSetDefaults", attribs + 4 * i);
        NVNC(cpu, "nvnVertexAttribStateSetFormat", attribs + 4 * i, F_RGBA32F, 16 * i);
        NVNC(cpu, "nvnVertexAttribStateSetStreamIndex", attribs + 4 * i, 0);
    }
    const uint64_t stream = data((uint64_t[1]){0}, 8);
    NVNC(cpu, "nvnVertexStreamStateSetDefaults", stream);
    NVNC(cpu, "nvnVertexStreamStateSetStride", stream, 32);
    NVNC(cpu, "nvnCommandBufferBindVertexAttribState", cb, 2, attribs);
    NVNC(cpu, "nvnCommandBufferBindVertexStreamState", cb, 1, stream);
    NVNC(cpu, "nvnCommandBufferBindVertexBuffer", cb, 0, vertices, 6 * 32);
}

/* The command list that draws the texture into window texture `i`. */
static uint64_t record_frame(kestrum_cpu *cpu, const textures_case *c, int i, uint64_t vertices)
{
    const uint64_t cb = object(OB_CB);
    NVNC(cpu, "nvnCommandBufferBeginRecording", cb);
    NVNC(cpu, "nvnCommandBufferSetRenderTargets", cb, 1, data((uint64_t[1]){object(OB_WIN0 + i)}, 8), 0, 0, 0);
    NVNC(cpu, "nvnCommandBufferSetViewport", cb, 0, 0, c->width, c->height);
    NVNC(cpu, "nvnCommandBufferSetScissor", cb, 0, 0, c->width, c->height);
    bind_states(cpu, cb);
    NVNC(cpu, "nvnCommandBufferBindProgram", cb, object(OB_PROGRAM), 0x3);
    bind_vertices(cpu, cb, vertices);
    NVNC(cpu, "nvnCommandBufferSetTexturePool", cb, object(OB_TEXTURE_POOL));
    NVNC(cpu, "nvnCommandBufferSetSamplerPool", cb, object(OB_SAMPLER_POOL));
    const uint64_t handle = NVNC(cpu, "nvnDeviceGetTextureHandle", object(OB_DEVICE), TEXTURE_ID, SAMPLER_ID);
    NVNC(cpu, "nvnCommandBufferBindTexture", cb, STAGE_FRAGMENT, 0, handle);
    NVNC(cpu, "nvnCommandBufferDrawArrays", cb, DRAW_TRIANGLES, 0, 6);
    return NVNC(cpu, "nvnCommandBufferEndRecording", cb);
}

static const textures_case *chosen_case(void)
{
    const char *name = getenv("TAVO_DEMO_TEXTURE");
    if (!name || !*name) return &k_textures_cases[0];
    for (unsigned i = 0; i < TEXTURES_CASE_COUNT; i++)
        if (strcmp(k_textures_cases[i].name, name) == 0) return &k_textures_cases[i];
    demo_log("textures: unknown case %s; cases:", name);
    for (unsigned i = 0; i < TEXTURES_CASE_COUNT; i++) fprintf(stderr, " %s", k_textures_cases[i].name);
    fprintf(stderr, "\n");
    return NULL;
}

static int set_up(kestrum_cpu *cpu, const textures_case *c, uint64_t *texture_address)
{
    int rc = make_device(cpu);
    if (!rc) rc = make_window(cpu, c);
    if (rc) return rc;
    const uint64_t offset = POOL_TEXTURES + 2ull * POOL_TEXTURE_SLOT;
    uint64_t bytes;
    const uint32_t levels = g_picture >= 0 ? k_tpd_pictures[g_picture].levels : 1;
    if (make_texture(cpu, OB_TEXTURE, c->format, c->width, c->height, c->stride, levels, offset, &bytes)) return 13;
    /* The game's layout must be the one the texture was given room for. */
    if (data_bytes(c) > bytes) {
        demo_log("textures: %s needs %llu bytes, the texture has %llu\n", c->name,
                 (unsigned long long)data_bytes(c), (unsigned long long)bytes);
        return 14;
    }
    *texture_address = g_pool_memory + offset;
    rc = make_pools(cpu);
    if (!rc) rc = make_program(cpu);
    return rc;
}

DEMO_HIDDEN int textures_show(kestrum_cpu *cpu, const textures_show_args *a)
{
    const textures_case *c = a->c;
    g_data_at = T_DATA;
    if (!nvn_calls_open(cpu, T_NAMES, T_SITE)) return 2;
    if (demo_svc(cpu, 0x01, T_SITE, 0, T_HEAP_SIZE, 0, 0) != DEMO_SVC_OK) return 3;
    g_pool_memory = cpu->x[1];
    uint64_t texture;
    int rc = set_up(cpu, c, &texture);
    if (rc) return rc;
    a->write(a, 0, texture, data_bytes(c));
    const uint64_t vertices = quad();
    uint64_t lists[2];
    for (int i = 0; i < 2; i++) lists[i] = record_frame(cpu, c, i, vertices);
    demo_log("%s: %s %ux%u format %u written; presenting\n", a->scenario, c->name, c->width, c->height, c->format);
    for (int frame = 1; frame <= a->frames; frame++) {
        demo_st64(object(OB_INDEX), ~0ull);
        NVNC(cpu, "nvnWindowAcquireTexture", object(OB_WINDOW), object(OB_SYNC), object(OB_INDEX));
        const uint32_t i = (uint32_t)demo_ld64(object(OB_INDEX));
        if (i > 1) return 40;
        demo_st64(object(OB_LISTS), lists[i]);
        NVNC(cpu, "nvnQueueSubmitCommands", object(OB_QUEUE), 1, object(OB_LISTS));
        NVNC(cpu, "nvnQueuePresentTexture", object(OB_QUEUE), object(OB_WINDOW), i);
        if (frame == a->rewrite_after) {
            /* Nothing in flight reads the old texels while they change. */
            NVNC(cpu, "nvnQueueFinish", object(OB_QUEUE));
            a->write(a, 1, texture, data_bytes(c));
            demo_log("%s: rewritten after frame %d\n", a->scenario, frame);
        }
    }
    NVNC(cpu, "nvnQueueFinish", object(OB_QUEUE));
    demo_log("%s: %d frames presented\n", a->scenario, a->frames);
    return 0;
}

static void write_case(const textures_show_args *a, uint32_t gen, uint64_t address, uint64_t room)
{
    (void)room;
    write_texture(a->c, gen, address);
}

static int run_textures(kestrum_cpu *cpu)
{
    const textures_case *c = chosen_case();
    if (!c) return 1;
    const textures_show_args a = {"textures", c, write_case, T_FRAMES, T_REWRITE_AFTER};
    return textures_show(cpu, &a);
}

/* The placeholder game textures by their switch word. */
static int run_texture_patches(kestrum_cpu *cpu)
{
    static const struct {
        const char *word;
        int picture;
    } k_choices[] = {{"button", TPD_BUTTON}, {"icon", TPD_ICON}, {"outfit", TPD_OUTFIT_BASE}};
    const char *word = getenv("TAVO_DEMO_TEXPATCH");
    g_picture = -1;
    for (unsigned i = 0; i < sizeof k_choices / sizeof k_choices[0]; i++)
        if (!word || !*word ? i == 0 : strcmp(word, k_choices[i].word) == 0) g_picture = k_choices[i].picture;
    if (g_picture < 0) {
        demo_log("texture-patches: unknown picture %s (button, icon, outfit)\n", word);
        return 1;
    }
    const tpd_picture *p = &k_tpd_pictures[g_picture];
    const int bc1 = p->nvn_format == TEXTURES_F_BC1;
    const textures_case c = {p->name, p->nvn_format, bc1 ? TEXTURES_BC1 : TEXTURES_RGBA, p->size, p->size,
                             bc1 ? 4u : 1u, bc1 ? 4u : 1u, bc1 ? 8u : 4u, 0, TEXTURES_F_RGBA8};
    const textures_show_args a = {"texture-patches", &c, write_case, T_FRAMES, T_REWRITE_AFTER};
    return textures_show(cpu, &a);
}

DEMO_SCENARIO("texture-patches",
              "draws a placeholder game texture (TAVO_DEMO_TEXPATCH: button, icon, outfit) 1:1 for the texture patches",
              run_texture_patches);

DEMO_SCENARIO("textures",
              "draws a texture of the format TAVO_DEMO_TEXTURE names 1:1 into the window; rewritten after frame 40",
              run_textures);
