#pragma once
/* The system's shared fonts, answered from a font file: the console's own
 * font files when the user placed them in "fonts" (scrambled .bfttf or plain
 * .ttf), otherwise a host font as a substitute. The chosen font is copied
 * into the HLE heap so that guest code can read it. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SHARED_FONT_KEY 0x7A3C5E1Du
#define SHARED_FONT_TYPE_EXTENSION 5

enum { SHARED_FONT_STANDARD = 0, SHARED_FONT_EXT = 1 };

/* The font type's slot: the extension font for type 5 when one was found,
 * the standard font otherwise. The first address or size query searches. */
uint64_t shared_font_address(uint32_t type);
uint64_t shared_font_size(uint32_t type);

/* Loads one font file into a slot; false (with a log line for a rejected
 * file, silently for an unreadable one) when it does not load. */
bool shared_font_load_file(const char *path, int slot);

/* Unscrambles a .bfttf file into out (at least size - 8 bytes). Returns the
 * font's size, 0 when the file is not a valid .bfttf. */
size_t shared_font_bfttf_decode(const uint8_t *file, size_t size, uint8_t *out);
/* Turns a font collection into a standalone font made of its first font.
 * Returns a malloc'd buffer (size in *out_size), null when the collection is
 * malformed. */
uint8_t *shared_font_collection_first(const uint8_t *file, size_t size, size_t *out_size);

/* The reset row: empties both slots so that the next query searches again. */
void shared_font_reset(void);

#ifdef __cplusplus
}
#endif
