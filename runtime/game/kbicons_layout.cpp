/*
 * Reads a menu layout file and rewrites its key textures. kbicons_layout_open unpacks an optional
 * xbc1 zlib container, checks the tag and records where the texture section, its entry table and
 * the texture count are. kbicons_layout_texture reads one 12-byte entry and the 40-byte footer
 * that ends each texture. kbicons_layout_keys redraws the textures named by key rows in place,
 * keeping the data's length. kbicons_layout_atlas decodes the one-texture atlas, draws every cell
 * and builds a new file whose BC3 data is padded to whole pages; both paths re-encode through
 * kbicons_encode_bc3 and rewrite the footer with write_footer.
 */
#include "runtime/game/kbicons_layout.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

#include "runtime/game/kbicons_codec.h"
#include "runtime/game/kbicons_internal.h"

namespace {

// The xbc1 header: bytes 8..11 hold the unpacked size and 12..15 the packed size, and the zlib
// stream starts right after these 48 bytes.
constexpr size_t k_xbc1_header = 48;
// Files, and unpacked results, below this size are rejected, so the tag and the section offset at
// byte 36 are always inside the data.
constexpr size_t k_min_layout = 4096;
// Counted back from a texture's end, the footer holds the stored size at -40, the width at -32,
// the height at -28, the format at -16 and the tag at -4.
constexpr uint32_t k_footer = 40;
constexpr uint32_t k_page = 4096;
// Key textures wider or taller than k_key_max are left as they are.
constexpr int32_t k_key_max = 128;
constexpr int32_t k_atlas_max = 512;
// An unpacked layout larger than this is no menu layout; zlib cannot
// expand one byte into more than about 1032.
constexpr uint64_t k_unpacked_max = 64u << 20;
constexpr uint64_t k_zlib_ratio = 1032;

// Little-endian on any host byte order.
uint32_t get32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

// Any value, even an empty one, turns on the extra log lines; only a non-empty value also writes
// dump files.
bool dumping() { return std::getenv("TAVO_KBICONS_DUMP") != nullptr; }

bool unpack_xbc1(const uint8_t *file, size_t size, std::vector<uint8_t> *out)
{
    const uint64_t stated = get32(file + 8), packed = get32(file + 12);
    // The caller has checked that there are at least 48 bytes; the packed stream must lie wholly
    // inside the file.
    if (k_xbc1_header + packed > size) return false;
    // Example: a packed size of 100 allows a stated size of at most 103200, and a stated size of
    // 2000 fails because it is below k_min_layout.
    if (stated > k_unpacked_max || stated > packed * k_zlib_ratio || stated < k_min_layout) return false;
    out->resize(stated);
    uLongf length = (uLongf)stated;
    if (uncompress(out->data(), &length, file + k_xbc1_header, (uLong)packed) != Z_OK) return false;
    // uncompress reports the length it produced; a shorter stream is kept at that length, which
    // must itself reach k_min_layout.
    out->resize(length);
    return length >= k_min_layout;
}

bool has_magic(const uint8_t *p) { return std::memcmp(p, "LAHD", 4) == 0 || std::memcmp(p, "LAGP", 4) == 0; }

// Writes a BC3 footer for the texture that ends at end: the data size, the height, four tail words
// whose third (at -16) is the format that kbicons_layout_texture reads, and the tag; bytes
// -36..-29 and -8..-5 are left to the caller.
void write_footer(uint8_t *end, uint32_t size, int32_t height)
{
    put32(end - 40, size);
    put32(end - 28, (uint32_t)height);
    static const uint32_t k_tail[4] = {1, 1, KBICONS_FORMAT_BC3, 1};
    for (int i = 0; i < 4; i++) put32(end - 24 + 4 * i, k_tail[i]);
    std::memcpy(end - 4, "LBIM", 4);
}

// One key texture of a row: redrawn and re-encoded in place when it fits.
bool redraw_key(const char *path, kbicons_layout *layout, const kbicons_key_row &row)
{
    kbicons_texture tex;
    // A negative index is rejected before the unsigned cast.
    if (row.texture < 0 || !kbicons_layout_texture(*layout, (uint32_t)row.texture, &tex)) {
        std::fprintf(stderr, "[kbicons] %s #%d: no texture\n", path, row.texture);
        return false;
    }
    if (tex.width > k_key_max || tex.height > k_key_max) return false;
    uint8_t *at = layout->data.data() + tex.data_at;
    uint8_t *rgba = kbicons_decode(at, tex.size - k_footer, tex.width, tex.height, tex.format);
    if (!rgba) {
        std::fprintf(stderr, "[kbicons] %s #%d: %dx%d format %d not decoded\n", path, row.texture, tex.width,
                     tex.height, (int)tex.format);
        return false;
    }
    static kbicons_template tmpl;  // 64 KiB: scratch of the building thread
    kbicons_canvas canvas{rgba, tex.width, tex.height};
    // When no key is found, no label is drawn, but the texture is still re-encoded and written as
    // BC3 if it fits.
    if (kbicons_key_template(&canvas, 0, 0, tex.width, tex.height, &tmpl))
        kbicons_draw_label(&canvas, &tmpl, 0, 0, kbicons_key_label(row.slot), false);
    size_t bc3_size = 0;
    uint8_t *bc3 = kbicons_encode_bc3(rgba, tex.width, tex.height, &bc3_size);
    std::free(rgba);
    // The BC3 data and the footer must fit inside the texture's old size, so the layout's length
    // and every other offset stay the same; otherwise nothing is written and the row counts as
    // unchanged.
    const bool fits = bc3 && bc3_size + k_footer <= tex.size;
    if (fits) {
        // The eight bytes at -36 (the width at -32 among them) and the word at -8 are saved before
        // the texture is zeroed, and are put back afterwards.
        uint8_t kept[8], word[4];
        uint8_t *end = at + tex.size;
        std::memcpy(kept, end - 36, 8);
        std::memcpy(word, end - 8, 4);
        std::memset(at, 0, tex.size);
        std::memcpy(at, bc3, bc3_size);
        std::memcpy(end - 36, kept, 8);
        write_footer(end, (uint32_t)bc3_size, tex.height);
        std::memcpy(end - 8, word, 4);
        std::fprintf(stderr, "[kbicons] %s #%d: %dx%d key drawn (format %d -> BC3)\n", path, row.texture, tex.width,
                     tex.height, (int)tex.format);
    }
    std::free(bc3);
    return fits;
}

const char *base_name(const char *path)
{
    // Only '/' is taken as a separator, so a path that uses backslashes comes back whole.
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void dump_atlas(const char *path, const uint8_t *rgba, int32_t width, int32_t height)
{
    const char *dir = std::getenv("TAVO_KBICONS_DUMP");
    if (!dir || !*dir) return;
    char name[1024];
    // Example: dir "/tmp/d" and the atlas "button.wilay" at 512x256 give
    // "/tmp/d/button.wilay_512x256.rgba"; a name longer than the buffer skips the dump.
    const int n = std::snprintf(name, sizeof name, "%s/%s_%dx%d.rgba", dir, base_name(path), width, height);
    if (n < 0 || (size_t)n >= sizeof name) return;
    FILE *f = std::fopen(name, "wb");
    if (!f) return;  // the value names no folder: only the lines are wanted
    // Raw RGBA8 rows with no header: width * height * 4 bytes.
    std::fwrite(rgba, 4, (size_t)width * height, f);
    std::fclose(f);
}

// The atlas's checks: one texture of 8 by 4 square cells, at most 512 wide,
// nothing of the file after its data, and the entry inside the kept head.
bool atlas_usable(const char *path, const kbicons_layout &layout, kbicons_texture *tex)
{
    if (layout.count != 1 || !kbicons_layout_texture(layout, 0, tex)) return false;
    // Example: a width of 512 needs a height of 256, which gives 8 by 4 cells of 64 texels; a
    // width of 100 fails the multiple-of-8 check.
    if (tex->width <= 0 || tex->width % 8 != 0 || tex->width > k_atlas_max || tex->height != tex->width / 8 * 4)
        return false;
    const uint64_t entry_end = (uint64_t)layout.section + layout.entries + 12;
    // The atlas is rebuilt by keeping every byte before data_at and replacing everything after it,
    // so the texture must be the file's last bytes and its 12-byte entry must end before them.
    if (tex->data_at + tex->size != layout.data.size() || entry_end > tex->data_at) {
        if (dumping()) std::fprintf(stderr, "[kbicons] %s: data around the atlas: left as it is\n", path);
        return false;
    }
    return true;
}

}  // namespace

bool kbicons_path_names(const char *path, const char *name)
{
    // A key row without a layout name ends up here and never matches.
    if (!path || !name) return false;
    char suffix[64];
    const int n = std::snprintf(suffix, sizeof suffix, "menu/image/%s", name);
    // A name too long for the 64-byte suffix matches nothing.
    if (n < 0 || (size_t)n >= sizeof suffix) return false;
    const size_t len = std::strlen(path);
    if (len < (size_t)n || std::strcmp(path + len - n, suffix) != 0) return false;
    // Example: "button.wilay" matches "data/menu/image/button.wilay" and "menu/image/button.wilay"
    // but not "xmenu/image/button.wilay".
    return len == (size_t)n || path[len - n - 1] == '/' || path[len - n - 1] == '\\';
}

bool kbicons_layout_open(const char *path, const uint8_t *file, size_t size, kbicons_layout *out)
{
    if (size >= k_xbc1_header && std::memcmp(file, "xbc1", 4) == 0) {
        if (!unpack_xbc1(file, size, &out->data)) return false;
    } else {
        if (size < k_min_layout) return false;
        out->data.assign(file, file + size);
    }
    const std::vector<uint8_t> &d = out->data;
    if (!has_magic(d.data())) return false;
    out->section = get32(d.data() + 36);
    // Only the section's first eight bytes (the entry table offset and the count) are checked
    // here; each entry and its data are checked when kbicons_layout_texture reads them.
    if ((uint64_t)out->section + 8 > d.size()) return false;
    out->entries = get32(d.data() + out->section);
    out->count = get32(d.data() + out->section + 4);
    if (dumping())
        std::fprintf(stderr, "[kbicons] %s: %zu bytes, table %x +%x, %u textures\n", path, d.size(), out->section,
                     out->entries, out->count);
    return true;
}

bool kbicons_layout_texture(const kbicons_layout &layout, uint32_t index, kbicons_texture *out)
{
    const std::vector<uint8_t> &d = layout.data;
    if (index >= layout.count) return false;
    // Entries are 12 bytes each: bytes 4..7 give the data's offset from the section, and bytes
    // 8..11 give its size. The sums are 64-bit, so they cannot wrap.
    const uint64_t entry = (uint64_t)layout.section + layout.entries + 12ull * index;
    if (entry + 12 > d.size()) return false;
    out->data_at = (uint64_t)layout.section + get32(d.data() + entry + 4);
    out->size = get32(d.data() + entry + 8);
    // The texture must hold at least the footer, and must lie within the data, before any footer
    // field is read back from its end.
    if (out->size < k_footer || out->data_at + out->size > d.size()) return false;
    const uint8_t *end = d.data() + out->data_at + out->size;
    if (std::memcmp(end - 4, "LBIM", 4) != 0) return false;
    out->width = (int32_t)get32(end - 32);
    out->height = (int32_t)get32(end - 28);
    out->format = get32(end - 16);
    return true;
}

bool kbicons_layout_keys(const char *path, kbicons_layout *layout, const kbicons_key_row *rows, size_t count)
{
    bool changed = false;
    for (size_t i = 0; i < count; i++)
        if (kbicons_path_names(path, rows[i].layout)) changed |= redraw_key(path, layout, rows[i]);
    return changed;
}

bool kbicons_layout_atlas(const char *path, const kbicons_layout &layout, std::vector<uint8_t> *out)
{
    kbicons_texture tex;
    if (!atlas_usable(path, layout, &tex)) return false;
    const uint8_t *at = layout.data.data() + tex.data_at;
    uint8_t *rgba = kbicons_decode(at, tex.size - k_footer, tex.width, tex.height, tex.format);
    if (!rgba) {
        std::fprintf(stderr, "[kbicons] %s: format %d not handled\n", path, (int)tex.format);
        return false;
    }
    kbicons_canvas canvas{rgba, tex.width, tex.height};
    // The atlas map is chosen by the base name; every other atlas uses k_kbicons_other_cells.
    const bool button = std::strcmp(base_name(path), "button.wilay") == 0;
    kbicons_draw_atlas(&canvas, tex.width / 8, button ? &k_kbicons_button_cells : &k_kbicons_other_cells);
    dump_atlas(path, rgba, tex.width, tex.height);
    size_t bc3_size = 0;
    uint8_t *bc3 = kbicons_encode_bc3(rgba, tex.width, tex.height, &bc3_size);
    std::free(rgba);
    if (!bc3) return false;
    // Example: a bc3_size of 5000 rounds up to s = 8192, so out holds p + 8192 + 4096 bytes, the
    // last page ending in the footer.
    const uint64_t p = tex.data_at, s = (bc3_size + k_page - 1) / k_page * k_page;
    out->assign(p + s + k_page, 0);
    std::memcpy(out->data(), layout.data.data(), p);
    std::memcpy(out->data() + p, bc3, bc3_size);
    std::free(bc3);
    uint8_t *end = out->data() + out->size();
    // The footer states s, the padded data, while the entry's size becomes s + k_page, the whole
    // tail including the footer page.
    write_footer(end, (uint32_t)s, tex.height);
    put32(end - 36, k_page);
    put32(end - 32, (uint32_t)tex.width);
    // The word at -8 is carried over from the old footer.
    std::memcpy(end - 8, at + tex.size - 8, 4);
    // Bytes 8..11 of entry 0 (the only entry, as atlas_usable requires) hold the texture's size.
    put32(out->data() + layout.section + layout.entries + 8, (uint32_t)(s + k_page));
    std::fprintf(stderr, "[kbicons] %s: %dx%d keys drawn (format %d -> BC3)\n", path, tex.width, tex.height,
                 (int)tex.format);
    return true;
}
