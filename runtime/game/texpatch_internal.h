#pragma once
/* What the texture patches' own units, tests and benchmarks share: the
 * known-texture table, the file readers, the settings rules, the level
 * codecs, the glyph redraw and the outfit recolour. */
#include <stddef.h>
#include <stdint.h>

#include "runtime/game/game_hooks.h"
#include "runtime/game/texpatch.h"
#include "runtime/nvn/texdata/tegra_layout.h"

#define TEXPATCH_MAX_KNOWN 96
#define TEXPATCH_NAME_MAX 32
/* Whole game files above this are not read. */
#define TEXPATCH_FILE_CAP (256ull << 20)

enum texpatch_kind {
    TEXPATCH_KIND_GLYPH_FIRST = 1,
    TEXPATCH_KIND_GLYPH_LAST = 10,
    TEXPATCH_KIND_HIDDEN = 11,
    TEXPATCH_KIND_PICTOGRAM = 12,
    TEXPATCH_KIND_BOTTLE_ICON = 13,
    TEXPATCH_KIND_BOTTLE_MODEL = 14,
    TEXPATCH_KIND_ITEM_MODEL = 15,
    TEXPATCH_KIND_ITEM_CURSOR = 16,
    TEXPATCH_KIND_OUTFIT_BASE = 17,
    TEXPATCH_KIND_OUTFIT_VAR1 = 18,
    TEXPATCH_KIND_OUTFIT_VAR2 = 19,
    TEXPATCH_KIND_HEART = 20,
    TEXPATCH_KIND_OUTFIT_OTHER = 21,
};

enum texpatch_class {
    TEXPATCH_CLASS_TWO_CHANNEL = 0,
    TEXPATCH_CLASS_BC3 = 1,
    TEXPATCH_CLASS_ASTC = 2,
    TEXPATCH_CLASS_RGBA8 = 3,
    TEXPATCH_CLASS_BC1 = 4,
};

enum texpatch_style { TEXPATCH_STYLE_NINTENDO = 0, TEXPATCH_STYLE_XBOX = 1, TEXPATCH_STYLE_PLAYSTATION = 2 };

#define TEXPATCH_GLYPH_PLUS 9
#define TEXPATCH_GLYPH_MINUS 10
#define TEXPATCH_GLYPH_NONE 38

/* One known texture (56 bytes); data is a copy of every level as the game
 * file stores it (block-linear). */
struct texpatch_entry {
    uint8_t kind;
    uint8_t format_class;
    uint8_t srgb;
    uint8_t reserved0;
    uint16_t width;
    uint16_t height;
    uint16_t info;
    uint16_t reserved1;
    uint32_t size;
    uint8_t *data;
    char name[TEXPATCH_NAME_MAX];
};
static_assert(sizeof(texpatch_entry) == 56, "known texture entry");

/* The table: filled once by texpatch_load_known, then only read. */
extern texpatch_entry g_texpatch_known[TEXPATCH_MAX_KNOWN];
extern int32_t g_texpatch_known_count;

/* ---- the game files ---- */

/* A whole regular file of at most cap bytes as a new buffer (one byte for
 * an empty file), its length in *size; null for anything else. */
uint8_t *texpatch_read_file(const char *path, uint64_t cap, uint64_t *size);
/* The combined texture bundle of a user-interface archive, into the table. */
void texpatch_read_archive(const uint8_t *bytes, uint64_t length);
/* The textures of a bundle, into the table; the pictogram sheet takes every
 * RGBA8 texture as kind 12. */
void texpatch_read_bntx(const uint8_t *bytes, uint64_t length, bool pictogram);
/* The first bundle found at a 4-byte step of a model or font file. */
void texpatch_scan_bntx(const uint8_t *bytes, uint64_t length, bool pictogram);
/* Builds the table from the game files under the RomFS folder (once per
 * process; texpatch_identify calls it). */
void texpatch_load_known(void);
/* Kind of a texture name by the name list; 0 for none. */
int texpatch_name_kind(const char *name);

/* Whether the first n bytes of the texture's storage equal data. */
typedef bool (*texpatch_bytes_fn)(const struct nvn_texture *texture, const uint8_t *data, uint64_t n);
/* The first entry of the table the texture is, by size, level rule, format
 * class and leading bytes (of `total`, read through `equal`), or -1; a
 * match prints its line and remembers an outfit's layout. The seed's
 * outfit map is not looked at. Callers hold the patch lock or are alone. */
int32_t texpatch_match(const struct nvn_texture *texture, uint64_t total, texpatch_bytes_fn equal);

/* ---- settings ---- */

int texpatch_prompt_style(void);
bool texpatch_hidden_icon(void);
/* The glyph a host pad button shows (38 for none). */
int texpatch_host_glyph(int32_t host);
/* The host button bound to the guest slot of glyph 1 to 10. */
int32_t texpatch_glyph_host(int glyph);
bool texpatch_glyph_wanted(int glyph, int style);
/* True when all ten glyph slots keep their own host button. */
bool texpatch_default_bindings(void);
void texpatch_cosmetics_step(void);

/* ---- font and canvas ---- */

/* Loads the first font of paths that works (once per process: later calls
 * answer what the first found); the default list is the system's. */
bool texpatch_load_font_from(const char *const *paths, size_t count);
bool texpatch_load_font(void);
/* Capsules: clamp(radius - d + 0.5, 0, 1), d to the nearest of count
 * segments. */
void texpatch_draw_capsules(float *canvas, const float *seg, int count, float radius);
/* clamp(half_width - |dist - radius| + 0.5, 0, 1) around the centre. */
void texpatch_draw_disc_ring(float *canvas, float radius, float half_width);

/* ---- glyphs ---- */

/* Draws the shape or label of glyph (as drawn in style) into an empty
 * canvas; false when it is a text the font cannot draw. */
bool texpatch_draw_glyph(float *canvas, int glyph, int style);
/* Between pitched level data and a linear RGBA8 image by format class. */
void texpatch_decode(const texpatch_entry *e, const uint8_t *data, uint32_t width, uint32_t height,
                     uint32_t pitch, uint8_t *rgba);
void texpatch_encode(const texpatch_entry *e, const uint8_t *rgba, uint32_t width, uint32_t height,
                     const uint8_t *mask, uint8_t *data, uint32_t pitch);
/* Redraws the button image in one region of a linear RGBA8 image, marking
 * the 4x4 blocks it changes. */
void texpatch_redraw_glyph(uint8_t *rgba, uint32_t image_width, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                           int key_channel, bool upside_down, int texture_glyph, int style, uint8_t *mask,
                           uint32_t blocks_per_row);
/* Glyph patches of kinds 1 to 10 and 12 on level 0. */
void texpatch_apply_glyphs(const texpatch_entry *e, uint8_t *data, uint32_t width, uint32_t height,
                           uint32_t pitch);

/* ---- outfit ---- */

void texpatch_outfit_remember(const tegra_layout *layout);
void texpatch_outfit_apply(uint32_t level, uint8_t *data, uint32_t width, uint32_t height, uint32_t pitch);

/* ---- tests ---- */

/* Forgets the table, the remembered outfit and its results, and the
 * environment read so far, so that the next call starts afresh. */
void texpatch_test_reset(void);
void texpatch_settings_reset(void);
void texpatch_outfit_reset(void);

