/* The game files the known textures come from: user-interface archives
 * (SARC) with a combined texture bundle, model files and the pictogram font
 * with an embedded bundle (BNTX). Every offset in them is checked in 64 bits
 * before use: a file cut short or pointing outside adds nothing. */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/boot.h"
#include "runtime/game/texpatch_internal.h"

namespace {

// One row of the prefix table: texpatch_name_kind returns the kind of the first row whose prefix
// starts a texture's name. Kind 0 means no match, and read_texture skips such textures.
struct name_row {
    const char *prefix;
    uint8_t kind;
};
/* The longer outfit prefixes come before "outfit", which therefore takes
 * only the remaining outfit textures. */
const name_row k_name_list[] = {
    {"btn_a", 1},        {"btn_b", 2},         {"btn_x", 3},         {"btn_y", 4},          {"btn_l", 5},
    {"btn_r", 6},        {"btn_zl", 7},        {"btn_zr", 8},        {"btn_plus", 9},       {"btn_minus", 10},
    {"hidden_icon", 11}, {"bottle_icon", 13},  {"bottle_model", 14}, {"item_model", 15},    {"item_cursor", 16},
    {"outfit_base", 17}, {"outfit_var1", 18},  {"outfit_var2", 19},  {"heart_0", 20},       {"heart_1", 20},
    {"heart_2", 20},     {"heart_3", 20},      {"outfit", 21},
};

// Fixed sizes used to locate the archive's file-table entries (entry i starts at 32 + i * 16) and
// its name table, which follows the last entry and an 8-byte header.
constexpr uint64_t k_sarc_header = 32;
constexpr uint64_t k_sfat_entry = 16;
constexpr uint64_t k_sfnt_header = 8;
// This is the smallest bundle length accepted, and the part of an info record that read_texture
// may read; its furthest field ends at offset 120, inside the 144 bytes.
constexpr uint64_t k_bntx_header = 64;
constexpr uint64_t k_brti_size = 144;
// sizeof includes the terminating zero, so the comparison needs the zero too, and a longer name
// that starts with this one does not match.
constexpr char k_bundle_name[] = "timg/__Combined.bntx";

// Little-endian reads assembled byte by byte: they need no alignment and give the same value on
// any host byte order.
uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
uint64_t le64(const uint8_t *p) { return (uint64_t)le32(p) | (uint64_t)le32(p + 4) << 32; }

/* [offset, offset + size) inside length, without wrapping. */
bool inside(uint64_t offset, uint64_t size, uint64_t length) { return offset <= length && size <= length - offset; }

// The class comes from the format's high byte; read_texture treats low byte 6 as the sRGB variant.
// For example, 0x1A06 gives 0x1A, which is BC1. Any other high byte gives -1, and the texture is
// skipped.
int format_class(uint32_t format)
{
    switch (format >> 8) {
    case 0x0B: return TEXPATCH_CLASS_RGBA8;
    case 0x1A: return TEXPATCH_CLASS_BC1;
    case 0x1C: return TEXPATCH_CLASS_BC3;
    case 0x1E: return TEXPATCH_CLASS_TWO_CHANNEL;
    case 0x2D: return TEXPATCH_CLASS_ASTC;
    default: return -1;
    }
}

// Linear search over every kept entry. memcmp runs only after the sizes match, so both reads stay
// inside their buffers. A texture found in several files therefore takes one slot.
bool duplicate(uint32_t width, uint32_t height, const uint8_t *data, uint32_t size)
{
    for (int32_t i = 0; i < g_texpatch_known_count; i++) {
        const texpatch_entry &e = g_texpatch_known[i];
        if (e.width == width && e.height == height && e.size == size && std::memcmp(e.data, data, size) == 0)
            return true;
    }
    return false;
}

/* One texture of a bundle: info record at `info`, already inside. */
void read_texture(const uint8_t *b, uint64_t length, uint64_t info, bool pictogram)
{
    const uint8_t *r = b + info;
    // Offsets 96 and 112 hold 64-bit positions relative to the bundle start b, so each later check
    // is made against the bundle's length.
    const uint64_t name_at = le64(r + 96), levels_at = le64(r + 112);
    const uint32_t data_size = le32(r + 80), format = le32(r + 28);
    const uint32_t width = le32(r + 36), height = le32(r + 40);
    // The name is a 16-bit length followed by its bytes; both the length field and the bytes are
    // checked before the length is used.
    if (!inside(name_at, 2, length) || !inside(name_at + 2, le16(b + name_at), length)) return;
    char name[TEXPATCH_NAME_MAX] = {};
    const uint16_t name_len = le16(b + name_at);
    // The copy is cut to TEXPATCH_NAME_MAX - 1 bytes, so the zero from the initialiser always
    // terminates the name.
    std::memcpy(name, b + name_at + 2, name_len < TEXPATCH_NAME_MAX - 1 ? name_len : TEXPATCH_NAME_MAX - 1);
    // Pictogram textures are kept whatever their name; all others need a prefix from k_name_list.
    const int kind = pictogram ? TEXPATCH_KIND_PICTOGRAM : texpatch_name_kind(name);
    if (kind == 0) return;
    if (!inside(levels_at, 8, length)) return;
    // The first 64-bit entry of the level table is taken as the start of the texel data.
    const uint64_t data_at = le64(b + levels_at);
    // An entry of no bytes would compare nothing and match any texture of its size.
    if (data_size == 0 || !inside(data_at, data_size, length)) return;
    if (format < 0x0B00 || format > 0x2DFF) return;
    const int cls = format_class(format);
    if (cls < 0 || (pictogram && cls != TEXPATCH_CLASS_RGBA8)) return;
    // Entries store width and height in 16 bits, so larger textures are dropped rather than
    // truncated.
    if (width > 0xFFFF || height > 0xFFFF) return;
    if (duplicate(width, height, b + data_at, data_size)) return;
    // Once the table is full, each later texture is dropped without notice.
    if (g_texpatch_known_count >= TEXPATCH_MAX_KNOWN) return;
    // The bytes are copied because read_path frees the file buffer as soon as parsing returns.
    auto *copy = static_cast<uint8_t *>(std::malloc(data_size));
    if (!copy) return;
    std::memcpy(copy, b + data_at, data_size);
    texpatch_entry &e = g_texpatch_known[g_texpatch_known_count++];
    e = texpatch_entry{};
    e.kind = (uint8_t)kind;
    e.format_class = (uint8_t)cls;
    e.srgb = (format & 0xFF) == 6;
    e.width = (uint16_t)width;
    e.height = (uint16_t)height;
    e.info = le16(r + 22);
    e.size = data_size;
    e.data = copy;
    std::memcpy(e.name, name, sizeof name);
}

// Mode 0 parses the file as an archive holding the combined bundle. Modes 1 and 2 search the file
// for an embedded bundle, and mode 2 reads it as pictograms. A path longer than 4096 bytes is
// skipped.
void read_path(const char *root, const char *relative, int mode)
{
    char path[4096];
    if (std::snprintf(path, sizeof path, "%s/%s", root, relative) >= (int)sizeof path) return;
    uint64_t size = 0;
    uint8_t *bytes = texpatch_read_file(path, TEXPATCH_FILE_CAP, &size);
    if (!bytes) return;
    if (mode == 0)
        texpatch_read_archive(bytes, size);
    else
        texpatch_scan_bntx(bytes, size, mode == 2);
    std::free(bytes);
}

// Names each group that has at least one kept entry, in table order; the kind ranges include both
// ends. The outfit group also counts TEXPATCH_KIND_OUTFIT_OTHER entries.
void print_summary(void)
{
    struct group {
        const char *name;
        uint8_t first, last;
    };
    static const group k_groups[] = {
        {"button glyphs", 1, 10}, {"pictogram sheet", 12, 12}, {"hideable icon", 11, 11},
        {"container icon and model", 13, 16}, {"outfit", 17, 19}, {"health icons", 20, 20},
    };
    char text[256] = "";
    for (const group &g : k_groups) {
        bool any = false;
        for (int32_t i = 0; i < g_texpatch_known_count; i++)
            any |= g_texpatch_known[i].kind >= g.first && g_texpatch_known[i].kind <= g.last;
        if (g.first == 17)
            for (int32_t i = 0; i < g_texpatch_known_count; i++)
                any |= g_texpatch_known[i].kind == TEXPATCH_KIND_OUTFIT_OTHER;
        if (!any) continue;
        // Each strncat is given the room left minus the terminator, so text stays within 256 bytes
        // and a list that grows too long is cut short.
        if (text[0]) std::strncat(text, ", ", sizeof text - std::strlen(text) - 1);
        std::strncat(text, g.name, sizeof text - std::strlen(text) - 1);
    }
    std::fprintf(stderr, "[texpatch] %d known textures (%s)\n", g_texpatch_known_count, text[0] ? text : "none");
}

}  // namespace

// Filled only by read_texture, in load order; each entry owns its malloc'd data.
texpatch_entry g_texpatch_known[TEXPATCH_MAX_KNOWN];
int32_t g_texpatch_known_count;

// The first matching row wins. For example, "outfit_var1_x" gives 18 and "outfit_cap" gives 21,
// while "heart_2" gives 20 like the other heart rows.
int texpatch_name_kind(const char *name)
{
    for (const name_row &r : k_name_list)
        if (std::strncmp(name, r.prefix, std::strlen(r.prefix)) == 0) return r.kind;
    return 0;
}

// Returns a malloc'd copy of the whole file, with its size in *size. It returns null with *size 0
// when the file cannot be opened, is not a regular file, exceeds cap or is not read in full. An
// empty file gives a 1-byte buffer with size 0, so success stays non-null.
uint8_t *texpatch_read_file(const char *path, uint64_t cap, uint64_t *size)
{
    *size = 0;
    // Non-blocking open: a FIFO must not stall the upload; it is refused below.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return nullptr;
    struct stat st;
    uint8_t *buf = nullptr;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (uint64_t)st.st_size <= cap) {
        const uint64_t n = (uint64_t)st.st_size;
        buf = static_cast<uint8_t *>(std::malloc(n ? n : 1));
        uint64_t got = 0;
        while (buf && got < n) {
            // Reads at the running offset; a short read loops. An error, or end of file before n
            // bytes, ends the loop and the buffer is dropped below.
            const ssize_t r = pread(fd, buf + got, n - got, (off_t)got);
            if (r <= 0) break;
            got += (uint64_t)r;
        }
        if (buf && got != n) {
            std::free(buf);
            buf = nullptr;
        }
        if (buf) *size = n;
    }
    close(fd);
    return buf;
}

void texpatch_read_archive(const uint8_t *b, uint64_t length)
{
    // The archive magic is checked at offset 0 and the file-table magic at 20; the entry count is
    // read at 26 and the data start at 12.
    if (!b || length <= k_sarc_header) return;
    if (std::memcmp(b, "SARC", 4) != 0 || std::memcmp(b + 20, "SFAT", 4) != 0) return;
    const uint64_t count = le16(b + 26), data_at = le32(b + 12);
    // Names begin after the entries and the 8-byte "SFNT" header.
    const uint64_t names_at = k_sarc_header + count * k_sfat_entry + k_sfnt_header;
    for (uint64_t i = 0; i < count; i++) {
        const uint64_t at = k_sarc_header + i * k_sfat_entry;
        if (!inside(at, k_sfat_entry, length)) return;
        const uint32_t word = le32(b + at + 4);
        // An entry whose top byte is zero has no name offset and is skipped. Otherwise the low 24
        // bits count 4-byte units into the name table: 0x01000003 gives names_at + 12.
        if (word < 0x1000000u) continue;
        const uint64_t name = names_at + (uint64_t)(word & 0xFFFFFFu) * 4;
        if (!inside(name, sizeof k_bundle_name, length)) continue;
        if (std::memcmp(b + name, k_bundle_name, sizeof k_bundle_name) != 0) continue;
        const uint64_t start = data_at + le32(b + at + 8), end = data_at + le32(b + at + 12);
        // Start and end are relative to the data start. A reversed range, or one running past the
        // file, is skipped and the search goes on.
        if (start > end || end > length) continue;
        texpatch_read_bntx(b + start, end - start, false);
        // Only the first entry named k_bundle_name is parsed.
        return;
    }
}

void texpatch_read_bntx(const uint8_t *b, uint64_t length, bool pictogram)
{
    if (!b || length < k_bntx_header) return;
    if (std::memcmp(b, "BNTX", 4) != 0 || std::memcmp(b + 32, "NX  ", 4) != 0) return;
    // Offset 36 holds the texture count, and offset 40 holds the position of a table of 64-bit
    // info-record offsets, all relative to b.
    const uint32_t count = le32(b + 36);
    const uint64_t table = le64(b + 40);
    for (uint64_t i = 0; i < count; i++) {
        // table is checked first so table + i * 8 cannot wrap. The first table slot outside the
        // bundle ends the loop, since every later slot lies further out.
        if (table > length || !inside(table + i * 8, 8, length)) return;
        const uint64_t info = le64(b + table + i * 8);
        // A record that is not wholly inside the bundle, or lacks the magic, is skipped, and the
        // loop continues.
        if (!inside(info, k_brti_size, length) || std::memcmp(b + info, "BRTI", 4) != 0) continue;
        read_texture(b, length, info, pictogram);
    }
}

// Looks for the magic followed by four zero bytes on 4-byte steps only, and parses from the first
// hit to the end of the file.
void texpatch_scan_bntx(const uint8_t *b, uint64_t length, bool pictogram)
{
    static const uint8_t k_magic[8] = {'B', 'N', 'T', 'X', 0, 0, 0, 0};
    if (!b) return;
    for (uint64_t at = 0; at + 8 <= length; at += 4)
        if (std::memcmp(b + at, k_magic, 8) == 0) {
            texpatch_read_bntx(b + at, length - at, pictogram);
            return;
        }
}

// Reads each file in turn under g_romfs_dir, or under the relative default when it is null; a
// missing file adds nothing. A second call adds no copies, because duplicate() rejects them.
void texpatch_load_known(void)
{
    static const struct {
        const char *path;
        int mode; /* 0 archive, 1 model, 2 pictogram font */
    } k_files[] = {
        {"texpatch/ui0.sarc", 0},    {"texpatch/ui1.sarc", 0},  {"texpatch/ui2.sarc", 0},
        {"texpatch/ui3.sarc", 0},    {"texpatch/model0.bin", 1}, {"texpatch/model1.bin", 1},
        {"texpatch/model2.bin", 1},  {"texpatch/model3.bin", 1}, {"texpatch/pictogram.bffnt", 2},
    };
    const char *root = g_romfs_dir ? g_romfs_dir : "extracted/romfs";
    for (const auto &f : k_files) read_path(root, f.path, f.mode);
    print_summary();
}
