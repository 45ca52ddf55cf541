/* Identification of uploaded textures against the known-texture table, the
 * dispatch of the patches, and the queries of the game-code library. The
 * table is built once under a guard and only read afterwards. */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "runtime/core/plat/plat.h"
#include "runtime/game/texpatch_internal.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/texdata/nvn_formats.h"

namespace {

constexpr int k_logged_matches = 64;
constexpr const char *k_player_model = "texpatch/model0.bin";

std::mutex g_table_lock;
/* Patches and identifications run one at a time: the outfit state, the
 * glyph scratch and the match count are process-wide and unlocked inside. */
std::mutex g_patch_lock;
std::atomic<bool> g_table_built{false};
int g_matches_logged;

/* The seed's outfit map: a kind-17 texture of a randomiser seed's own
 * player model, recognised in place of the game's. */
struct seed_map {
    std::string folder;
    uint8_t *data = nullptr;
    uint32_t size = 0;
};
seed_map g_seed;

void build_table_once(void)
{
    if (g_table_built.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> hold(g_table_lock);
    if (g_table_built.load(std::memory_order_relaxed)) return;
    texpatch_load_known();
    g_table_built.store(true, std::memory_order_release);
}

bool level_rule(int kind, uint32_t levels)
{
    if (kind == TEXPATCH_KIND_OUTFIT_OTHER) return true;
    if (kind == TEXPATCH_KIND_BOTTLE_MODEL || kind == TEXPATCH_KIND_ITEM_MODEL) return levels > 1;
    if (kind >= TEXPATCH_KIND_OUTFIT_BASE && kind <= TEXPATCH_KIND_OUTFIT_VAR2) return levels >= 2;
    return levels <= 1;
}

bool is_outfit(int kind) { return kind >= TEXPATCH_KIND_OUTFIT_BASE && kind <= TEXPATCH_KIND_OUTFIT_VAR2; }

/* The leading bytes of the texture's guest storage equal data; a range
 * outside the guest window is never read. */
bool leading_bytes_equal(const nvn_texture *t, const uint8_t *data, uint64_t n)
{
    if (!plat_guest_contains(t->address, n)) return false;
    return std::memcmp(reinterpret_cast<const void *>(t->address), data, n) == 0;
}

/* The block each format class is read and written in. */
struct class_block {
    uint8_t cls;
    uint8_t bytes, width, height;
    bool astc;
};
const class_block k_class_blocks[] = {
    {TEXPATCH_CLASS_TWO_CHANNEL, 16, 4, 4, false}, {TEXPATCH_CLASS_BC3, 16, 4, 4, false},
    {TEXPATCH_CLASS_ASTC, 16, 4, 4, true},         {TEXPATCH_CLASS_RGBA8, 4, 1, 1, false},
    {TEXPATCH_CLASS_BC1, 8, 4, 4, false},
};

/* The patches size every row by the entry's class, while the upload's
 * buffer holds rows of the upload's own format: an entry may only stand
 * for uploads stored in its class's blocks. */
bool format_fits_class(uint32_t format, uint8_t cls)
{
    const nvn_format_entry *f = nvn_format_info(format);
    const bool astc = format >= NVN_FORMAT_ASTC_FIRST && format <= NVN_FORMAT_ASTC_LAST;
    for (const class_block &b : k_class_blocks)
        if (b.cls == cls)
            return b.astc == astc && f->bytes_per_block == b.bytes && f->block_width == b.width &&
                   f->block_height == b.height && f->kind != NVN_FORMAT_KIND_DEPTH &&
                   f->kind != NVN_FORMAT_KIND_STENCIL && f->kind != NVN_FORMAT_KIND_DEPTH_STENCIL;
    return false;
}

void seed_outfit_map(void)
{
    const char *dir = rando_seed_dir();
    const std::string folder = dir ? std::string(dir).substr(0, 299) : std::string();
    if (folder == g_seed.folder) return;
    std::free(g_seed.data);
    g_seed = seed_map{};
    g_seed.folder = folder;
    if (folder.empty()) return;
    char path[4096];
    if (std::snprintf(path, sizeof path, "%s/romfs/%s", folder.c_str(), k_player_model) >= (int)sizeof path) return;
    uint64_t size = 0;
    uint8_t *bytes = texpatch_read_file(path, TEXPATCH_FILE_CAP, &size);
    if (!bytes) return;
    const int32_t before = g_texpatch_known_count;
    texpatch_scan_bntx(bytes, size, false);
    std::free(bytes);
    for (int32_t i = before; i < g_texpatch_known_count; i++) {
        texpatch_entry &e = g_texpatch_known[i];
        if (e.kind == TEXPATCH_KIND_OUTFIT_BASE && !g_seed.data) {
            g_seed.data = e.data;
            g_seed.size = e.size;
        } else {
            std::free(e.data);
        }
        e = texpatch_entry{};
    }
    g_texpatch_known_count = before;
    if (g_seed.data) std::fprintf(stderr, "[texpatch] seed tunic map (%s)\n", folder.c_str());
}

int32_t seed_match(const nvn_texture *t, uint64_t total)
{
    for (int32_t i = 0; i < g_texpatch_known_count; i++) {
        const texpatch_entry &e = g_texpatch_known[i];
        if (e.kind != TEXPATCH_KIND_OUTFIT_BASE) continue;
        seed_outfit_map();
        if (t->levels <= 1 || t->width != e.width || t->height != e.height) return -1;
        if (!g_seed.data || g_seed.size != e.size || g_seed.size > total) return -1;
        if (!leading_bytes_equal(t, g_seed.data, g_seed.size)) return -1;
        std::fprintf(stderr, "[texpatch] seed's tunic map uploaded\n");
        texpatch_outfit_remember(&t->layout);
        return i;
    }
    return -1;
}

const texpatch_entry *entry_at(int32_t index)
{
    if (index < 0 || index >= g_texpatch_known_count) return nullptr;
    return &g_texpatch_known[index];
}

/* Zeroes the icon's rows by its class, never past the row pitch. */
void hide_icon(const texpatch_entry *e, uint8_t *data, uint32_t width, uint32_t height, uint32_t pitch)
{
    uint64_t row = 0, rows = 0;
    if (e->format_class == TEXPATCH_CLASS_RGBA8) {
        row = (uint64_t)width * 4;
        rows = height;
    } else {
        row = (uint64_t)(width + 3) / 4 * (e->format_class == TEXPATCH_CLASS_BC1 ? 8 : 16);
        rows = (height + 3) / 4;
    }
    if (row > pitch) row = pitch;
    for (uint64_t y = 0; y < rows; y++) std::memset(data + y * pitch, 0, row);
}

}  // namespace

int32_t texpatch_match(const nvn_texture *texture, uint64_t total, texpatch_bytes_fn equal)
{
    for (int32_t i = 0; i < g_texpatch_known_count; i++) {
        const texpatch_entry &e = g_texpatch_known[i];
        if (e.width != texture->width || e.height != texture->height || !level_rule(e.kind, texture->levels) ||
            !format_fits_class(texture->format, e.format_class))
            continue;
        // Comparing no bytes would make the entry every texture of its size.
        const uint64_t n = total < e.size ? total : e.size;
        if (n == 0 || !equal(texture, e.data, n)) continue;
        if (g_matches_logged < k_logged_matches) {
            g_matches_logged++;
            std::fprintf(stderr, "[texpatch] %s (%ux%u fmt %#x) uploaded\n", e.name, texture->width, texture->height,
                         texture->format);
        }
        if (is_outfit(e.kind)) texpatch_outfit_remember(&texture->layout);
        return i;
    }
    return -1;
}

extern "C" {

int32_t texpatch_identify(struct nvn_texture *texture)
{
    build_table_once();
    if (!texture || texture->address == 0 || texture->depth >= 2) return -1;
    std::lock_guard<std::mutex> hold(g_patch_lock);
    const uint64_t total = tegra_total_size(&texture->layout);
    const int32_t i = texpatch_match(texture, total, leading_bytes_equal);
    return i >= 0 ? i : seed_match(texture, total);
}

void texpatch_apply(int32_t index, uint32_t level, uint8_t *data, uint32_t width, uint32_t height,
                    uint32_t row_bytes)
{
    const texpatch_entry *e = entry_at(index);
    if (!e || !data) return;
    std::lock_guard<std::mutex> hold(g_patch_lock);
    if (is_outfit(e->kind)) {
        texpatch_outfit_apply(level, data, width, height, row_bytes);
        return;
    }
    if (level != 0 || width != e->width || height != e->height) return;
    if (e->kind == TEXPATCH_KIND_HIDDEN) {
        if (texpatch_hidden_icon()) hide_icon(e, data, width, height, row_bytes);
        return;
    }
    if ((e->kind >= TEXPATCH_KIND_GLYPH_FIRST && e->kind <= TEXPATCH_KIND_GLYPH_LAST) ||
        e->kind == TEXPATCH_KIND_PICTOGRAM)
        texpatch_apply_glyphs(e, data, width, height, row_bytes);
}

int32_t texpatch_bottle_kind(int32_t index)
{
    const texpatch_entry *e = entry_at(index);
    if (!e) return 0;
    switch (e->kind) {
    case TEXPATCH_KIND_BOTTLE_ICON: return 1;
    case TEXPATCH_KIND_BOTTLE_MODEL: return 2;
    case TEXPATCH_KIND_ITEM_MODEL: return 3;
    case TEXPATCH_KIND_OUTFIT_OTHER: return 4;
    default: return 0;
    }
}

bool texpatch_heart_kind(int32_t index)
{
    const texpatch_entry *e = entry_at(index);
    return e && e->kind == TEXPATCH_KIND_HEART;
}

bool texpatch_is_item_cursor(int32_t index)
{
    const texpatch_entry *e = entry_at(index);
    return e && e->kind == TEXPATCH_KIND_ITEM_CURSOR;
}

}  // extern "C"

void texpatch_test_reset(void)
{
    for (int32_t i = 0; i < g_texpatch_known_count; i++) std::free(g_texpatch_known[i].data);
    std::memset(g_texpatch_known, 0, sizeof g_texpatch_known);
    g_texpatch_known_count = 0;
    g_table_built.store(false);
    g_matches_logged = 0;
    std::free(g_seed.data);
    g_seed = seed_map{};
    texpatch_outfit_reset();
    texpatch_settings_reset();
}
