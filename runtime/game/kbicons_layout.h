#pragma once
/* The menu layout files of the keyboard icons: the optional xbc1 container,
 * the texture section and each texture's footer, and the rewriting of their
 * key textures (used by kbicons.cpp). */
#include <stddef.h>
#include <stdint.h>

#include <vector>

struct kbicons_key_row;

/* A layout's bytes (unpacked from xbc1) and where its textures are. */
struct kbicons_layout {
    std::vector<uint8_t> data;
    uint32_t section;  // X: the texture section's offset
    uint32_t entries;  // the entry table's offset from X
    uint32_t count;
};

/* One texture whose entry and data lie inside the layout. */
struct kbicons_texture {
    uint64_t data_at;  // absolute
    uint32_t size;
    int32_t width;
    int32_t height;
    uint32_t format;
};

/* The layout in the file's bytes, or false (path only for messages). */
bool kbicons_layout_open(const char *path, const uint8_t *file, size_t size, kbicons_layout *out);
bool kbicons_layout_texture(const kbicons_layout &layout, uint32_t index, kbicons_texture *out);
/* Redraws the key textures of the rows that name this path; true when at
 * least one changed (the data keeps its length). */
bool kbicons_layout_keys(const char *path, kbicons_layout *layout, const kbicons_key_row *rows, size_t count);
/* The one-texture atlas redrawn and rebuilt as a new file, or false. */
bool kbicons_layout_atlas(const char *path, const kbicons_layout &layout, std::vector<uint8_t> *out);
/* Whether path ends in "menu/image/" + name, as the whole path or after a
 * folder separator. */
bool kbicons_path_names(const char *path, const char *name);
