#pragma once
/* The keyboard icons' steps, for their own units, tests and benchmarks:
 * canvases and key templates, labels, the font, the key texture rows and
 * the layout file reader. All of it is scratch state of the one thread that
 * builds the virtual RomFS. */
#include <stddef.h>
#include <stdint.h>

/* RGBA8 texels, width texels a row. */
struct kbicons_canvas {
    uint8_t *texels;
    int32_t width;
    int32_t height;
};

constexpr int32_t k_kbicons_template_texels = 16384;

/* One analysed key: the cleaned key image, its face and label colours and
 * the inclusive box of the key (min x, min y, max x, max y). */
struct kbicons_template {
    int32_t width;
    int32_t height;
    uint8_t texels[k_kbicons_template_texels * 4];
    uint8_t face[4];
    uint8_t label[4];
    int32_t box[4];
};

/* One texture of a key layout that shows one button. A row without a
 * layout name matches no file. */
struct kbicons_key_row {
    const char *layout;
    int32_t texture;
    int32_t slot;
};

/* Cell numbers of an atlas in the field order below; -1 is not drawn. */
enum kbicons_field {
    KB_TEMPLATE, KB_MINUS, KB_PLUS, KB_X, KB_Y, KB_A, KB_B, KB_LSTICK, KB_RSTICK, KB_MOVE, KB_CAMERA,
    KB_L, KB_R, KB_ZL, KB_ZR, KB_ZL2, KB_ZR2, KB_DUP, KB_DDOWN, KB_DLEFT, KB_DRIGHT, KB_DUPDOWN,
    KB_DLEFTRIGHT, KB_DALL, KB_FIELD_COUNT
};
struct kbicons_cell_map {
    int32_t cell[KB_FIELD_COUNT];
};
extern const kbicons_cell_map k_kbicons_button_cells;
extern const kbicons_cell_map k_kbicons_other_cells;

/* Analyses the w x h rectangle of the canvas at (x, y) into *out: false when
 * it holds no key (or is larger than the template can hold). */
bool kbicons_key_template(const kbicons_canvas *canvas, int32_t x, int32_t y, int32_t w, int32_t h,
                          kbicons_template *out);
/* Draws the template with the text (or the mouse icon) at (x, y). False
 * without a usable font when the text needs one. */
bool kbicons_draw_label(kbicons_canvas *canvas, const kbicons_template *tmpl, int32_t x, int32_t y,
                        const char *text, bool mouse);
float kbicons_label_width(const char *text, float scale, float pixel_height);
/* Draws every key of the cell map; false when the template cell holds no key. */
bool kbicons_draw_atlas(kbicons_canvas *canvas, int32_t cell_size, const kbicons_cell_map *map);

/* Labels from the bindings. kbicons_key_label's result may be a shared
 * buffer that the next call overwrites. */
const char *kbicons_key_label(int32_t slot);
void kbicons_four_key_label(int32_t first, char *buffer /* 32 bytes */);
/* The label of an atlas field into a 32-byte buffer; *mouse when the
 * camera field shows the mouse icon. */
void kbicons_field_label(int32_t field, char *buffer, bool *mouse);

/* The font: the candidates are tried in order on first use (null: the
 * built-in list of system fonts; an empty list: no font). Setting them
 * forgets a loaded font. */
void kbicons_font_candidates(const char *const *paths, size_t count);
/* Whether a font is loaded (loading it on first call). */
bool kbicons_font_ready(void);
/* Metrics of the loaded font in font units, and a glyph's coverage at
 * scale with a horizontal sub-pixel shift: malloc'ed w x h bytes placed at
 * (x0, y0) from the pen and baseline, or null for an empty glyph. */
void kbicons_font_vmetrics(int *ascent, int *descent);
int kbicons_font_advance(uint32_t codepoint);
int kbicons_font_kern(uint32_t first, uint32_t second);
uint8_t *kbicons_font_bitmap(uint32_t codepoint, float scale, float shift_x, int *x0, int *y0, int *w, int *h);

/* The key texture rows (a table of placeholders until the game's rows are
 * known); null restores the built-in table. */
void kbicons_set_key_rows(const kbicons_key_row *rows, size_t count);

/* A whole regular file of at most KBICONS_FILE_MAX bytes, malloc'ed (one
 * byte for an empty file), or null. */
#define KBICONS_FILE_MAX (64u << 20)
uint8_t *kbicons_read_file(const char *path, size_t *size);

/* The cache key of a layout file's name and bytes under the current
 * bindings. */
uint64_t kbicons_cache_key(const char *name, const uint8_t *data, size_t size);
