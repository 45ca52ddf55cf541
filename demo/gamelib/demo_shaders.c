/* The demo's shaders and the few encoders they need. Field positions are
 * those of the Maxwell encoding: destination bits 0-7, operand A 8-15,
 * predicate 16-19 (7: always), operand B and immediates from bit 20. */
#include "demo_shaders.h"

#include <string.h>

#define PT_GUARD (7ull << 16)
#define RZ 255u

static uint64_t op(uint32_t top16, int nbits) { return ((uint64_t)top16 << 48) >> (64 - nbits) << (64 - nbits); }
static uint64_t f(uint64_t v, int lo, int n) { return (v & ((1ull << n) - 1)) << lo; }

/* ALD / AST: count - 1 at 47-48, attribute byte address 20-29. */
static uint64_t ald(unsigned d, unsigned attr, unsigned n)
{
    return op(0xEFD8, 13) | PT_GUARD | f(n - 1, 47, 2) | f(RZ, 39, 8) | f(attr, 20, 10) | f(RZ, 8, 8) | d;
}
static uint64_t ast(unsigned r, unsigned attr, unsigned n)
{
    return op(0xEFF0, 13) | PT_GUARD | f(n - 1, 47, 2) | f(attr, 20, 10) | f(RZ, 8, 8) | r;
}
/* IPA in pass mode. */
static uint64_t ipa(unsigned d, unsigned attr)
{
    return op(0xE000, 8) | PT_GUARD | f(attr, 28, 10) | f(RZ, 20, 8) | f(RZ, 8, 8) | d;
}
/* LDC of one word: buffer 36-40, byte offset 20-35. */
static uint64_t ldc(unsigned d, unsigned buf, unsigned off)
{
    return op(0xEF90, 13) | PT_GUARD | f(4, 48, 3) | f(buf, 36, 5) | f(off, 20, 16) | f(RZ, 8, 8) | d;
}
/* F2I from a 32-bit float to a signed 32-bit integer, rounded down. */
static uint64_t f2i_floor(unsigned d, unsigned b)
{
    return op(0x5CB0, 13) | PT_GUARD | f(1, 39, 2) | f(2, 10, 2) | f(2, 8, 2) | f(1, 12, 1) | f(b, 20, 8) | d;
}
/* TLDS 2D at level 0 (kind 2) with coordinates A and B, xyzw into d, d+1
 * and d2, d2+1. */
static uint64_t tlds(unsigned d, unsigned d2, unsigned a, unsigned b, unsigned handle)
{
    return op(0xD200, 7) | PT_GUARD | f(1, 59, 1) | f(2, 53, 4) | f(4, 50, 3) | f(handle, 36, 13) | f(d2, 28, 8) |
           f(b, 20, 8) | f(a, 8, 8) | d;
}
static uint64_t s2r(unsigned d, unsigned sr) { return op(0xF0C8, 13) | PT_GUARD | f(sr, 20, 8) | d; }
/* ISCADD d = (a << shift) + b. */
static uint64_t iscadd(unsigned d, unsigned a, unsigned b, unsigned shift)
{
    return op(0x5C18, 13) | PT_GUARD | f(shift, 39, 5) | f(b, 20, 8) | f(a, 8, 8) | d;
}
/* STG of one word at register pair a, a+1 (64-bit address) plus offset. */
static uint64_t stg(unsigned d, unsigned a, int off)
{
    return op(0xEED8, 13) | PT_GUARD | f(4, 48, 3) | f(1, 45, 1) | f((uint32_t)off, 20, 24) | f(a, 8, 8) | d;
}
static uint64_t exit_(void) { return op(0xE300, 12) | PT_GUARD | 0xF; }
static uint64_t bra_self(void) { return op(0xE240, 12) | PT_GUARD | f(0xFFFFF8, 20, 24) | 0xF; }

#define SCHED 0x001F8400FC2007E0ull
#define MAX_WORDS 64
#define ATTR_POS 0x70u
#define ATTR(n) (0x80u + 16u * (n))
#define ATTR_VERTEX_ID 0x2FCu

typedef struct builder {
    uint8_t bytes[128 + 8 * MAX_WORDS];
    uint32_t nwords;
    int graphics;
} builder;

static void put(builder *b, uint64_t w)
{
    if (b->nwords % 4 == 0) {
        uint64_t s = SCHED;
        memcpy(b->bytes + (b->graphics ? 128 : 0) + 8 * b->nwords++, &s, 8);
    }
    memcpy(b->bytes + (b->graphics ? 128 : 0) + 8 * b->nwords++, &w, 8);
}

static void begin(builder *b, int stage, uint32_t rt_mask)
{
    memset(b, 0, sizeof *b);
    b->graphics = stage != DEMO_STAGE_COMPUTE;
    if (b->graphics) {
        uint32_t magic = 0x12345678u;
        memcpy(b->bytes, &magic, 4);
        /* The header's shader type (bits 10-13 of its first word, at byte
         * 48): program registration files each stage by it. */
        const uint32_t type = (stage == DEMO_STAGE_VERTEX ? 1u : 5u) << 10;
        memcpy(b->bytes + 48, &type, 4);
        memcpy(b->bytes + 120, &rt_mask, 4);
    }
}

static uint32_t end(builder *b)
{
    put(b, exit_());
    put(b, bra_self());
    return (b->graphics ? 128u : 0u) + 8u * b->nwords;
}

enum { SHADER_COUNT = 11 };
static builder g_code[SHADER_COUNT];
static demo_shader g_shaders[SHADER_COUNT];
static int g_built;

static void add(int i, const char *name, int stage)
{
    g_shaders[i].name = name;
    g_shaders[i].stage = stage;
    g_shaders[i].code = g_code[i].bytes;
    g_shaders[i].size = end(&g_code[i]);
}

/* Compute shaders of the compute scenario. */
static void build_compute_extras(int first)
{
    /* Each thread writes three words, one into each of compute storage
     * buffers 0, 1 and 2 (their addresses read from the driver constant
     * buffer's records at 784 + 16k), at four times its global index i =
     * group * 64 + thread: i, (i << 2) + group and (thread << 8) + group. */
    builder *b = &g_code[first];
    begin(b, DEMO_STAGE_COMPUTE, 0);
    put(b, s2r(0, 33));           /* thread x */
    put(b, s2r(1, 37));           /* group x */
    put(b, iscadd(2, 1, 0, 6));   /* i */
    put(b, iscadd(3, 2, 1, 2));   /* (i << 2) + group */
    put(b, iscadd(4, 0, 1, 8));   /* (thread << 8) + group */
    for (unsigned k = 0; k < 3; k++) {
        put(b, ldc(6, 0, 784 + 16 * k));
        put(b, ldc(7, 0, 788 + 16 * k));
        put(b, iscadd(6, 2, 6, 2)); /* address low word += 4 * i */
        put(b, stg(2 + k, 6, 0));
    }
    add(first, "cs_fill3", DEMO_STAGE_COMPUTE);
}

/* FADD d = a + b, registers, no modifiers. */
static uint64_t fadd(unsigned d, unsigned a, unsigned b)
{
    return op(0x5C58, 13) | PT_GUARD | f(b, 20, 8) | f(a, 8, 8) | d;
}

/* Vertex shaders of the first-frames scenario. */
static void build_first_frames_extras(int first)
{
    /* Instancing: the position of attribute 0 moved by the x and y of
     * attribute 2 (per instance), colour from attribute 1. */
    builder *b = &g_code[first];
    begin(b, DEMO_STAGE_VERTEX, 0);
    put(b, ald(0, ATTR(0), 4));
    put(b, ald(4, ATTR(1), 4));
    put(b, ald(8, ATTR(2), 2));
    put(b, fadd(0, 0, 8));
    put(b, fadd(1, 1, 9));
    put(b, ast(0, ATTR_POS, 4));
    put(b, ast(4, ATTR(0), 4));
    add(first, "vs_instanced", DEMO_STAGE_VERTEX);
    /* vs_colour's work in other registers: another program (another code
     * hash) that draws the same picture. */
    b = &g_code[first + 1];
    begin(b, DEMO_STAGE_VERTEX, 0);
    put(b, ald(8, ATTR(0), 4));
    put(b, ald(12, ATTR(1), 4));
    put(b, ast(8, ATTR_POS, 4));
    put(b, ast(12, ATTR(0), 4));
    add(first + 1, "vs_colour_b", DEMO_STAGE_VERTEX);
}

/* The texel of the texture of handle 8 under the fragment, into r0..r3. */
static void put_texel_under_fragment(builder *b)
{
    put(b, ipa(4, ATTR_POS));
    put(b, ipa(5, ATTR_POS + 4));
    put(b, f2i_floor(4, 4));
    put(b, f2i_floor(5, 5));
    put(b, tlds(0, 2, 4, 5, 8));
}

/* Shaders of the feedback scenario. */
static void build_feedback_extras(int first)
{
    builder *b;
    /* The texel under the fragment of the texture of handle 8, plus the
     * colour in constant buffer 3. */
    b = &g_code[first];
    begin(b, DEMO_STAGE_FRAGMENT, 0xF);
    put_texel_under_fragment(b);
    for (unsigned c = 0; c < 4; c++) {
        put(b, ldc(6, 3, 4 * c));
        put(b, fadd(c, c, 6));
    }
    add(first, "fs_texel_cb3", DEMO_STAGE_FRAGMENT);
    /* vs_colour that also stores each vertex {position + (cb3.x, cb3.y),
     * colour} at vertex storage buffer 0 (its address in the driver
     * constant buffer at byte 272) plus 32 times the vertex index. */
    b = &g_code[first + 1];
    begin(b, DEMO_STAGE_VERTEX, 0);
    put(b, ald(0, ATTR(0), 4));
    put(b, ald(4, ATTR(1), 4));
    put(b, ald(8, ATTR_VERTEX_ID, 1));
    put(b, ldc(10, 0, 272));
    put(b, ldc(11, 0, 276));
    put(b, iscadd(10, 8, 10, 5));
    put(b, ldc(12, 3, 0));
    put(b, fadd(13, 0, 12));
    put(b, ldc(12, 3, 4));
    put(b, fadd(14, 1, 12));
    put(b, stg(13, 10, 0));
    put(b, stg(14, 10, 4));
    put(b, stg(2, 10, 8));
    put(b, stg(3, 10, 12));
    for (unsigned c = 0; c < 4; c++) put(b, stg(4 + c, 10, 16 + 4 * (int)c));
    put(b, ast(0, ATTR_POS, 4));
    put(b, ast(4, ATTR(0), 4));
    add(first + 1, "vs_store", DEMO_STAGE_VERTEX);
}

static void build(void)
{
    builder *b;
    /* Position from attribute 0, colour from attribute 1 into varying 0. */
    b = &g_code[0];
    begin(b, DEMO_STAGE_VERTEX, 0);
    put(b, ald(0, ATTR(0), 4));
    put(b, ald(4, ATTR(1), 4));
    put(b, ast(0, ATTR_POS, 4));
    put(b, ast(4, ATTR(0), 4));
    add(0, "vs_colour", DEMO_STAGE_VERTEX);
    /* The interpolated colour. */
    b = &g_code[1];
    begin(b, DEMO_STAGE_FRAGMENT, 0xF);
    for (unsigned c = 0; c < 4; c++) put(b, ipa(c, ATTR(0) + 4 * c));
    add(1, "fs_colour", DEMO_STAGE_FRAGMENT);
    /* A colour from constant buffer 3. */
    b = &g_code[2];
    begin(b, DEMO_STAGE_FRAGMENT, 0xF);
    for (unsigned c = 0; c < 4; c++) put(b, ldc(c, 3, 4 * c));
    add(2, "fs_cb3", DEMO_STAGE_FRAGMENT);
    /* The texel under the fragment of the texture of handle 8. */
    b = &g_code[3];
    begin(b, DEMO_STAGE_FRAGMENT, 0xF);
    put_texel_under_fragment(b);
    add(3, "fs_texel", DEMO_STAGE_FRAGMENT);
    /* Each thread stores its global index at the address in cb0[0..1]
     * plus four times that index. */
    b = &g_code[4];
    begin(b, DEMO_STAGE_COMPUTE, 0);
    put(b, s2r(0, 33));           /* thread x */
    put(b, s2r(1, 37));           /* group x */
    put(b, iscadd(0, 1, 0, 6));   /* index = group * 64 + thread */
    put(b, ldc(2, 0, 0));
    put(b, ldc(3, 0, 4));
    put(b, iscadd(2, 0, 2, 2));   /* address low word += 4 * index */
    put(b, stg(0, 2, 0));
    add(4, "cs_fill", DEMO_STAGE_COMPUTE);
    /* The same fill into compute storage buffer 0, whose address the
     * driver constant buffer holds at byte 784. */
    b = &g_code[5];
    begin(b, DEMO_STAGE_COMPUTE, 0);
    put(b, s2r(0, 33));
    put(b, s2r(1, 37));
    put(b, iscadd(0, 1, 0, 6));
    put(b, ldc(2, 0, 784));
    put(b, ldc(3, 0, 788));
    put(b, iscadd(2, 0, 2, 2));
    put(b, stg(0, 2, 0));
    add(5, "cs_fill_sb0", DEMO_STAGE_COMPUTE);
    build_compute_extras(6);
    build_first_frames_extras(7);
    build_feedback_extras(9);
    g_built = 1;
}

const demo_shader *demo_shaders(size_t *count)
{
    if (!g_built) build();
    *count = SHADER_COUNT;
    return g_shaders;
}

uint64_t demo_shader_hash_word(const uint8_t *code, uint32_t size, uint64_t target)
{
    const uint64_t prime = 0x100000001b3ull;
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint32_t i = 0; i + 8 <= size; i += 8) {
        uint64_t w;
        memcpy(&w, code + i, 8);
        h = (h ^ w) * prime;
    }
    /* The prime's inverse modulo 2^64 (Newton's iteration doubles the
     * correct low bits each step). */
    uint64_t inv = prime;
    for (int k = 0; k < 6; k++) inv *= 2 - prime * inv;
    return (target * inv) ^ h;
}

const demo_shader *demo_shader_find(const char *name)
{
    size_t n;
    const demo_shader *s = demo_shaders(&n);
    for (size_t i = 0; i < n; i++)
        if (strcmp(s[i].name, name) == 0) return &s[i];
    return NULL;
}
