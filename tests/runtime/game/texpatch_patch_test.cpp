// Known textures as the upload path meets them: identification of guest
// textures, the glyph patches by style and binding, the hidden icon, the
// outfit recolour, the generation value and the game-code library's queries.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>

#include "runtime/core/boot.h"
#include "runtime/core/plat/plat.h"
#include "runtime/core/settings.h"
#include "runtime/game/texpatch_codecs.h"
#include "runtime/game/texpatch_internal.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/texdata/tegra_swizzle.h"
#include "runtime/services/bind.h"
#include "tests/runtime/game/texpatch_kit.h"
#include "tests/support/test_util.h"

namespace {

using namespace texpatch_kit;

constexpr uint32_t k_rgba8_code = 37, k_bc1_code = 65, k_bc3_code = 68;
constexpr uint64_t k_guest = 0x7100000000ull;
constexpr uint64_t k_slot = 0x100000;
constexpr rgba k_face = {200, 200, 200, 255}, k_label = {20, 20, 20, 255};

/* 4x4 blocks of an RGBA8 image in linear rows, by a block encoder. */
template <class F>
bytes blocks_of(const bytes &img, uint32_t w, uint32_t h, size_t block_bytes, F encode)
{
    // Whole 4x4 blocks only: w / 4 by h / 4 blocks, row-major, so a width or height that is not a
    // multiple of 4 drops its last texels; every caller here passes 64, 32 or 16.
    bytes out((size_t)(w / 4) * (h / 4) * block_bytes);
    for (uint32_t by = 0; by < h / 4; by++)
        for (uint32_t bx = 0; bx < w / 4; bx++) {
            uint8_t texels[64];
            // Gathers one block's 16 texels in row order: k / 4 is the row inside the block and k
            // % 4 the column, so for bx = 1, by = 0 and k = 5 the texel read is (5, 1).
            for (int k = 0; k < 16; k++)
                std::memcpy(texels + 4 * k, &img[(((by * 4 + k / 4) * w) + bx * 4 + k % 4) * 4], 4);
            // Each encoder writes its block at index by * (w / 4) + bx, giving block rows in plain
            // linear order with no swizzle.
            encode(texels, &out[((size_t)by * (w / 4) + bx) * block_bytes]);
        }
    return out;
}

// A 16-byte block: the texels' alpha goes through the alpha encoder into the first 8 bytes, and
// the colour goes through the BC1 encoder into the last 8.
bytes bc3_of(const bytes &img, uint32_t w, uint32_t h)
{
    return blocks_of(img, w, h, 16, [](const uint8_t *t, uint8_t *b) {
        uint8_t a[16];
        for (int k = 0; k < 16; k++) a[k] = t[4 * k + 3];
        texpatch_bc3_alpha_encode(a, b);
        texpatch_bc1_encode(t, b + 8);
    });
}

bytes astc_of(const bytes &img, uint32_t w, uint32_t h)
{
    return blocks_of(img, w, h, 16, [](const uint8_t *t, uint8_t *b) { texpatch_astc_encode(t, 0, b); });
}

// Two channels per 16-byte block: red is encoded with the alpha encoder into bytes 0 to 7 and
// green into bytes 8 to 15. Blue and alpha are dropped.
bytes two_of(const bytes &img, uint32_t w, uint32_t h)
{
    return blocks_of(img, w, h, 16, [](const uint8_t *t, uint8_t *b) {
        uint8_t r[16], g[16];
        for (int k = 0; k < 16; k++) {
            r[k] = t[4 * k];
            g[k] = t[4 * k + 1];
        }
        texpatch_bc3_alpha_encode(r, b);
        texpatch_bc3_alpha_encode(g, b + 8);
    });
}

bytes bc1_of(const bytes &img, uint32_t w, uint32_t h)
{
    return blocks_of(img, w, h, 8, [](const uint8_t *t, uint8_t *b) { texpatch_bc1_encode(t, b); });
}

// Fills every texel with c by copying the 4-byte struct, so the bytes land in r, g, b, a order.
bytes solid(uint32_t w, uint32_t h, rgba c)
{
    bytes img((size_t)w * h * 4);
    for (size_t i = 0; i < img.size(); i += 4) std::memcpy(&img[i], &c, 4);
    return img;
}

/* The outfit: 32x32 BC1, two levels; the variant differs from the base in
 * the left third only. */
constexpr uint32_t k_outfit = 32;
// The cloth is green-led, with hue 120 by hue_of below, which is what the outfit test checks
// against; the variant's colour is blue-led.
constexpr rgba k_cloth = {60, 180, 60, 255}, k_other = {60, 60, 180, 255};

// Matches texture_record(k_bc1_code, 32, 32, 2), so tegra_total_size of this layout is the size
// identification reads for the outfit textures.
tegra_layout outfit_layout()
{
    tegra_layout l{};
    l.width = l.height = k_outfit;
    l.depth = 1;
    l.layers = 1;
    l.levels = 2;
    l.format = nvn_format_info(k_bc1_code);
    tegra_layout_init(&l);
    return l;
}

// In the variant only columns x < size / 3 change: 10 columns at size 32 and 5 at size 16, all
// within block columns 0 to 2.
bytes outfit_image(uint32_t size, bool variant)
{
    bytes img = solid(size, size, k_cloth);
    if (variant)
        for (uint32_t y = 0; y < size; y++)
            for (uint32_t x = 0; x < size / 3; x++) std::memcpy(&img[(y * size + x) * 4], &k_other, 4);
    return img;
}

/* Every level's BC1 blocks in the block-linear layout. */
bytes outfit_data(bool variant)
{
    // Each level is encoded at that level's own width and height, then swizzled at 8 bytes per
    // block into that level's offset in the block-linear buffer.
    const tegra_layout l = outfit_layout();
    bytes out(tegra_total_size(&l), 0);
    for (uint32_t lv = 0; lv < l.levels; lv++) {
        tegra_level_desc d;
        tegra_level(&d, &l, lv);
        const bytes lin = bc1_of(outfit_image(d.width, variant), d.width, d.height);
        tegra_swizzle(lin.data(), &out[d.offset], d.width_blocks, d.height_blocks, 1, 8, d.block_height_log2, 0);
    }
    return out;
}

// The game files and the expected images are built once for the whole suite. Per test there is
// only the saved pad binding and the slot counter.
struct TexpatchPatch : testing::Test {
    static tavo_test::TempDir *dir;
    static std::string root;
    static bytes btn_a, btn_b, btn_x, btn_y, btn_l, icon, icon_bc1, base, var, sheet;
    // Tests overwrite g_bind_pad; TearDown copies this back so bindings do not leak into the next
    // test.
    uint16_t saved_pad[BIND_PAD_SLOT_COUNT];
    // Starts at 0 in every test because gtest builds a new fixture for each one. Only 64 slots are
    // committed, and SetUp's probe takes slot 0.
    int next_slot = 0;

    static void SetUpTestSuite()
    {
        // Deleted in TearDownTestSuite. root stays alive as a static because SetUp points
        // g_romfs_dir at its characters.
        dir = new tavo_test::TempDir;
        root = dir->path;
        mkdir(dir->file("texpatch").c_str(), 0700);
        // One 64x64 button in five encodings. Its label_half of 8 makes the label the 16x16 square
        // of texels 24 to 39 on both axes.
        btn_a = button(64, 64, k_face, k_label, 8);
        btn_b = bc3_of(button(64, 64, k_face, k_label, 8), 64, 64);
        btn_x = bc1_of(button(64, 64, k_face, k_label, 8), 64, 64);
        btn_y = astc_of(button(64, 64, k_face, k_label, 8), 64, 64);
        btn_l = two_of(button(64, 64, k_face, k_label, 8), 64, 64);
        // An 8x8 icon: as RGBA8 it is 8 rows of 32 bytes; as BC1 it is 2x2 blocks of 8 bytes,
        // which is 32 bytes.
        icon = bytes(8 * 8 * 4, 0x77);
        icon_bc1 = bytes(32, 0x55);
        base = outfit_data(false);
        var = outfit_data(true);
        // These ten textures, the two outfits in the model and the one sheet make the thirteen
        // that the table test expects.
        const bytes ui = sarc({{"timg/__Combined.bntx",
                                bntx({{"btn_a", k_rgba8, 64, 64, btn_a},
                                      {"btn_b", k_bc3, 64, 64, btn_b},
                                      {"btn_x", k_bc1, 64, 64, btn_x},
                                      {"btn_y", k_astc, 64, 64, btn_y},
                                      {"btn_l", k_two, 64, 64, btn_l},
                                      {"hidden_icon", k_rgba8, 8, 8, icon},
                                      {"hidden_icon_bc1", k_bc1, 8, 8, icon_bc1},
                                      {"bottle_icon", k_rgba8, 4, 4, bytes(64, 1)},
                                      {"heart_1", k_rgba8, 4, 4, bytes(64, 2)},
                                      {"item_cursor", k_rgba8, 4, 4, bytes(64, 3)}})}});
        const bytes mdl = model(bntx({{"outfit_base", k_bc1, k_outfit, k_outfit, base},
                                      {"outfit_var1", k_bc1, k_outfit, k_outfit, var}}));
        tavo_test::write_file(dir->file("texpatch/ui0.sarc"), std::string(ui.begin(), ui.end()));
        tavo_test::write_file(dir->file("texpatch/model0.bin"), std::string(mdl.begin(), mdl.end()));
        // A pictogram sheet of 4 x 2 cells: the "A" cell holds the button.
        sheet = bytes(256 * 128 * 4, 0);
        // The sheet is 4 x 2 cells of 64 texels. The cell at x 128 to 191 and y 64 to 127 gets
        // btn_a's rows copied top to bottom, not turned over.
        for (int y = 0; y < 64; y++) std::memcpy(&sheet[((64 + y) * 256 + 128) * 4], &btn_a[y * 64 * 4], 64 * 4);
        const bytes pict = model(bntx({{"sheet", k_rgba8, 256, 128, sheet}}));
        tavo_test::write_file(dir->file("texpatch/pictogram.bffnt"), std::string(pict.begin(), pict.end()));
        // Commits 64 slots of guest memory at k_guest so that texture_of can write through the
        // guest address directly.
        plat_commit(k_guest, 64 * k_slot);
    }
    static void TearDownTestSuite()
    {
        delete dir;
        texpatch_test_reset();
    }
    void SetUp() override
    {
        std::memcpy(saved_pad, g_bind_pad, sizeof saved_pad);
        // Each test starts from the settings alone; tests that set one of these variables rely on
        // all of them being unset here.
        for (const char *v : {"TOLVENAR_PROMPTS", "TOLVENAR_PROMPTS_UNTIL", "TOLVENAR_HIDE_HERO", "TOLVENAR_COSMETICS",
                              "TOLVENAR_PAD_TYPE"})
            unsetenv(v);
        // Style 1 with the default bindings is the case the Nintendo test shows to keep every
        // byte.
        g_settings.prompt_style = 1;
        g_settings.hide_icon = 0;
        g_settings.outfit_colour = 0;
        g_settings.heart_colour = 0;
        g_romfs_dir = root.data();
        testing::internal::CaptureStderr();
        // The reset clears the known table. Identifying any texture, here a 4x4 BC1 probe of 0xEE
        // in slot 0, reads the files and logs the table line captured below.
        texpatch_test_reset();
        nvn_texture probe = texture_of(k_bc1_code, 4, 4, 1, bytes(32, 0xEE));
        texpatch_identify(&probe);  // builds the table
        table_log = testing::internal::GetCapturedStderr();
    }
    void TearDown() override
    {
        std::memcpy(g_bind_pad, saved_pad, sizeof saved_pad);
        g_romfs_dir = nullptr;
    }
    std::string table_log;

    /* A texture whose guest storage holds `data`. */
    nvn_texture texture_of(uint32_t format, uint32_t w, uint32_t h, uint32_t levels, const bytes &data)
    {
        nvn_texture t = texture_record(format, w, h, levels);
        t.address = k_guest + (uint64_t)(next_slot++) * k_slot;
        // The whole slot is zeroed first, so bytes past data read as zero and not as an earlier
        // texture's. data must fit in k_slot.
        std::memset(reinterpret_cast<void *>(t.address), 0, k_slot);
        std::memcpy(reinterpret_cast<void *>(t.address), data.data(), data.size());
        return t;
    }
    // A linear search by name. It returns -1 when the name is absent, and the queries test shows
    // texpatch_apply leaves the bytes alone for such an index.
    int32_t index_of(const char *name)
    {
        for (int32_t i = 0; i < g_texpatch_known_count; i++)
            if (std::strcmp(g_texpatch_known[i].name, name) == 0) return i;
        return -1;
    }
    /* Level 0 of a known texture patched as the upload would. */
    bytes patched(const char *name, const bytes &linear, uint32_t w, uint32_t h, uint32_t pitch)
    {
        // Patches a copy so the suite's shared images stay as built.
        bytes d = linear;
        texpatch_apply(index_of(name), 0, d.data(), w, h, pitch);
        return d;
    }
};
tavo_test::TempDir *TexpatchPatch::dir;
std::string TexpatchPatch::root;
bytes TexpatchPatch::btn_a, TexpatchPatch::btn_b, TexpatchPatch::btn_x, TexpatchPatch::btn_y, TexpatchPatch::btn_l, TexpatchPatch::icon, TexpatchPatch::icon_bc1,
    TexpatchPatch::base, TexpatchPatch::var, TexpatchPatch::sheet;

TEST_F(TexpatchPatch, TableLineNamesWhatTheFilesHold)
{
    EXPECT_EQ(g_texpatch_known_count, 13);
    EXPECT_NE(table_log.find("[texpatch] 13 known textures (button glyphs, pictogram sheet, hideable icon, "
                             "container icon and model, "
                             "outfit, health icons)\n"),
              std::string::npos)
        << table_log;
}

// Identification needs the stored bytes, the size, one layer of depth 1, the level count and a
// storage range inside the guest window.
TEST_F(TexpatchPatch, IdentifiesByContentSizeAndLevelRule)
{
    struct id_case {
        const char *what;
        uint32_t format, w, h, levels;
        const bytes *data;
        const char *want; /* null: not known */
    } cases[] = {
        {"glyph", k_rgba8_code, 64, 64, 1, &btn_a, "btn_a"},
        {"glyph with two levels", k_rgba8_code, 64, 64, 2, &btn_a, nullptr},
        {"other size", k_rgba8_code, 32, 32, 1, &btn_a, nullptr},
        {"outfit with two levels", k_bc1_code, k_outfit, k_outfit, 2, &base, "outfit_base"},
        {"variant", k_bc1_code, k_outfit, k_outfit, 2, &var, "outfit_var1"},
        {"outfit with one level", k_bc1_code, k_outfit, k_outfit, 1, &base, nullptr},
    };
    // Each case gets its own slot. A glyph with two levels or an outfit with one is not known, so
    // the level count must match the entry's.
    for (const id_case &c : cases) {
        nvn_texture t = texture_of(c.format, c.w, c.h, c.levels, *c.data);
        EXPECT_EQ(texpatch_identify(&t), c.want ? index_of(c.want) : -1) << c.what;
    }
    nvn_texture t = texture_of(k_rgba8_code, 64, 64, 1, btn_a);
    // Flipping one bit at byte 100 is enough to lose the match.
    reinterpret_cast<uint8_t *>(t.address)[100] ^= 1;
    EXPECT_EQ(texpatch_identify(&t), -1) << "leading bytes differ";
    nvn_texture deep = texture_of(k_rgba8_code, 64, 64, 1, btn_a);
    deep.depth = 2;
    EXPECT_EQ(texpatch_identify(&deep), -1);
    nvn_texture outside = texture_of(k_rgba8_code, 64, 64, 1, btn_a);
    // Here the range address + size runs past PLAT_GUEST_HIGH; no texel data has been written
    // there.
    outside.address = PLAT_GUEST_HIGH - 64;
    EXPECT_EQ(texpatch_identify(&outside), -1) << "range past the guest window";
    outside.address = 0x1000;
    EXPECT_EQ(texpatch_identify(&outside), -1) << "below the guest window";
}

TEST_F(TexpatchPatch, NintendoWithDefaultBindingsKeepsEveryByte)
{
    // The pitch is 64 texels times 4 bytes.
    EXPECT_EQ(patched("btn_a", btn_a, 64, 64, 256), btn_a);
    EXPECT_EQ(patched("btn_b", btn_b, 64, 64, 256), btn_b);
}

TEST_F(TexpatchPatch, XboxBOnAEqualsNintendoWithABoundToSouth)
{
    g_settings.prompt_style = 2;
    const bytes xbox = patched("btn_a", btn_a, 64, 64, 256);
    EXPECT_NE(xbox, btn_a);
    g_settings.prompt_style = 1;
    // With style 2 under default bindings and style 1 with slot 0 bound to 0, the patch comes out
    // byte for byte the same.
    g_bind_pad[0] = 0;  // south
    EXPECT_EQ(patched("btn_a", btn_a, 64, 64, 256), xbox);
}

/* The PlayStation ring redrawn into the fixture's button, worked out from
 * the button's own geometry: the face and the label are single colours, so
 * the erased area is the label grown by two texels, and the ring lands in
 * the middle of the button at the label's size. */
bytes ring_reference(const bytes &img)
{
    bytes out = img;
    // The box of texels with alpha at least 128 is the disc. With r = 32 - 2 = 30, x + 0.5 - 32
    // stays within 30 for x from 2 to 61, so the box is 2..61 on both axes and 60 wide.
    int ix0 = 64, iy0 = 64, ix1 = -1, iy1 = -1;  // the button's inside box
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 64; x++)
            if (img[(y * 64 + x) * 4 + 3] >= 128) {
                ix0 = std::min(ix0, x), iy0 = std::min(iy0, y), ix1 = std::max(ix1, x), iy1 = std::max(iy1, y);
            }
    // Paints the face colour over the label (24..39) grown by two texels, which gives 22..41.
    for (int y = 22; y <= 41; y++)
        for (int x = 22; x <= 41; x++) std::memcpy(&out[(y * 64 + x) * 4], &k_face, 4);
    // Coverage of a ring on a 256-texel canvas, centred at 128, 128, of radius 96 and half-width
    // 13, with half a texel of edge, clamped to 0..1.
    auto ring = [](int cx, int cy) {
        const float d = std::sqrt((cx + 0.5f - 128.0f) * (cx + 0.5f - 128.0f) + (cy + 0.5f - 128.0f) * (cy + 0.5f - 128.0f));
        return std::fmin(std::fmax(13.0f - std::fabs(d - 96.0f) + 0.5f, 0.0f), 1.0f);
    };
    // The glyph's box is every canvas texel whose coverage is above 0.02.
    int gx0 = 256, gy0 = 256, gx1 = -1, gy1 = -1;
    for (int y = 0; y < 256; y++)
        for (int x = 0; x < 256; x++)
            if (ring(x, y) > 0.02f) {
                gx0 = std::min(gx0, x), gy0 = std::min(gy0, y), gx1 = std::max(gx1, x), gy1 = std::max(gy1, y);
            }
    // The ring is round, so k equals o and both are the glyph box's size.
    const float k = (float)(gx1 - gx0 + 1), o = (float)(gy1 - gy0 + 1);
    // n = 0.62 * 60 = 37.2, so m = min(16, 37.2) = 16. The ring is drawn at the label's size, and
    // top and left both come to 32 - 8 = 24.
    const float n = 0.62f * std::fmin((float)(ix1 - ix0 + 1), (float)(iy1 - iy0 + 1));
    const float m = std::fmin(16.0f, n) * o / std::fmax(k, o);
    const float top = (iy0 + iy1 + 1) / 2.0f - m / 2.0f, left = (ix0 + ix1 + 1) / 2.0f - m * k / o / 2.0f;
    // floor(top) to ceil(top + m) is 24 to 40, one texel more than the ring can reach, so edge
    // texels are sampled too.
    for (int y = (int)std::floor(top); y <= (int)std::ceil(top + m); y++)
        for (int x = (int)std::floor(left); x <= (int)std::ceil(left + m * k / o); x++) {
            float c = 0.0f;
            for (int sy = 0; sy < 4; sy++)
                for (int sx = 0; sx < 4; sx++) {
                    // Each texel takes 4 x 4 samples at quarter-texel offsets (the x offsets are
                    // y's four taken in reverse order), scaled by o / m canvas texels per texel.
                    const float fx = (x + 0.875f - 0.25f * sx - left) * o / m, fy = (y + (sy + 0.5f) / 4.0f - top) * o / m;
                    const int cx = gx0 + (int)fx, cy = gy0 + (int)fy;
                    // Samples that fall outside the glyph's box add nothing.
                    if (fx >= 0 && fy >= 0 && cx <= gx1 && cy <= gy1) c += ring(cx, cy);
                }
            c /= 16.0f;
            if (c <= 0.0f) continue;
            uint8_t *t = &out[(y * 64 + x) * 4];
            const uint8_t label[4] = {k_label.r, k_label.g, k_label.b, k_label.a};
            // Blends toward the label colour by coverage, rounding to the nearest byte.
            for (int ch = 0; ch < 4; ch++) t[ch] = (uint8_t)std::floor(t[ch] + (label[ch] - t[ch]) * c + 0.5f);
        }
    return out;
}

TEST_F(TexpatchPatch, PlayStationDrawsTheRingInTheLabelsPlace)
{
    g_settings.prompt_style = 3;
    const bytes ps = patched("btn_a", btn_a, 64, 64, 256);
    const bytes want = ring_reference(btn_a);
    int off = 0;
    // A byte may differ from the reference by 1; off counts the bytes that differ by more.
    for (size_t i = 0; i < ps.size(); i++) off += std::abs(ps[i] - want[i]) > 1;
    EXPECT_EQ(off, 0);
    // Texel 32, 32 maps to the canvas centre, where the ring has no coverage, so it keeps the
    // erased face colour.
    EXPECT_EQ(std::memcmp(&ps[(32 * 64 + 32) * 4], &k_face, 4), 0) << "the ring's hole shows the face";
}

TEST_F(TexpatchPatch, PictogramCellIsRedrawnUpsideDownAndAloneOnTheSheet)
{
    g_settings.prompt_style = 2;
    // The sheet's pitch is 256 texels times 4 bytes.
    const bytes out = patched("sheet", sheet, 256, 128, 1024);
    // The button is symmetric top to bottom: its cell must show the button's
    // own redraw turned over.
    const bytes alone = patched("btn_a", btn_a, 64, 64, 256);
    ASSERT_NE(alone, btn_a);
    for (int y = 0; y < 128; y++)
        for (int x = 0; x < 256; x++) {
            const uint8_t *got = &out[(y * 256 + x) * 4];
            const bool in_cell = x >= 128 && x < 192 && y >= 64;
            // Cell row y maps to button row 63 - (y - 64), so sheet row 64 shows row 63 of the
            // single button's redraw.
            const uint8_t *want = in_cell ? &alone[((63 - (y - 64)) * 64 + x - 128) * 4] : &sheet[(y * 256 + x) * 4];
            ASSERT_EQ(std::memcmp(got, want, 4), 0) << x << "," << y;
        }
}

TEST_F(TexpatchPatch, BlockCompressedGlyphsChangeOnlyTouchedBlocks)
{
    g_settings.prompt_style = 2;
    const struct {
        const char *name;
        const bytes *data;
    } cases[] = {{"btn_b", &btn_b}, {"btn_y", &btn_y}, {"btn_l", &btn_l}};
    for (const auto &c : cases) {
        const bytes out = patched(c.name, *c.data, 64, 64, 256);
        int changed = 0;
        for (int by = 0; by < 16; by++)
            for (int bx = 0; bx < 16; bx++) {
                // 64x64 texels give 16 x 16 blocks of 16 bytes each. The label's texels 24..39 are
                // blocks 6..9, and 4..11 allows two blocks on each side.
                const size_t at = (by * 16 + bx) * 16;
                if (std::memcmp(&out[at], &(*c.data)[at], 16) == 0) continue;
                changed++;
                // Only blocks of the label's neighbourhood change.
                EXPECT_TRUE(bx >= 4 && bx <= 11 && by >= 4 && by <= 11) << c.name << " " << bx << "," << by;
            }
        EXPECT_GT(changed, 4) << c.name;
    }
}

TEST_F(TexpatchPatch, Bc1GlyphTexturesAreNeverGlyphPatched)
{
    for (uint32_t style : {2u, 3u}) {
        g_settings.prompt_style = style;
        // The pitch is 16 BC1 blocks of 8 bytes. Under both styles the BC1 button keeps every
        // byte.
        EXPECT_EQ(patched("btn_x", btn_x, 64, 64, 128), btn_x);
    }
}

TEST_F(TexpatchPatch, HiddenIconIsZeroedByItsClassWithinThePitch)
{
    struct hide_case {
        const char *name;
        const bytes *data;
        uint32_t row, rows, pitch;
    } cases[] = {{"hidden_icon", &icon, 32, 8, 40}, {"hidden_icon_bc1", &icon_bc1, 16, 2, 24}};
    for (const hide_case &c : cases) {
        // The 0xCC padding and the 16-byte tail must survive the patch; only texel bytes may
        // become zero.
        bytes d((size_t)c.pitch * c.rows + 16, 0xCC);
        for (uint32_t y = 0; y < c.rows; y++) std::memcpy(&d[y * c.pitch], &(*c.data)[y * c.row], c.row);
        const bytes before = d;
        g_settings.hide_icon = 0;
        texpatch_apply(index_of(c.name), 0, d.data(), 8, 8, c.pitch);
        EXPECT_EQ(d, before) << c.name;
        g_settings.hide_icon = 1;
        texpatch_apply(index_of(c.name), 0, d.data(), 8, 8, c.pitch);
        for (size_t i = 0; i < d.size(); i++) {
            const bool texel = i < (size_t)c.pitch * c.rows && i % c.pitch < c.row;
            ASSERT_EQ(d[i], texel ? 0 : 0xCC) << c.name << " byte " << i;
        }
    }
    // After the settings reset, a value of 0 turns the hidden icon off even though hide_icon is
    // still 1.
    setenv("TOLVENAR_HIDE_HERO", "0", 1);
    texpatch_settings_reset();
    EXPECT_FALSE(texpatch_hidden_icon()) << "the variable overrides the settings";
}

// Returns the hue in degrees, or -1 for a grey with no hue. For the cloth (60, 180, 60), green
// leads and (60 - 60) / 120 + 2 = 2, which gives 120.
float hue_of(const uint8_t *p)
{
    const float r = p[0], g = p[1], b = p[2];
    const float mx = std::fmax(r, std::fmax(g, b)), mn = std::fmin(r, std::fmin(g, b));
    if (mx == mn) return -1.0f;
    float h = mx == r ? std::fmod((g - b) / (mx - mn) + 6.0f, 6.0f) : mx == g ? (b - r) / (mx - mn) + 2.0f
                                                                               : (r - g) / (mx - mn) + 4.0f;
    return h * 60.0f;
}

TEST_F(TexpatchPatch, OutfitRecolourKeepsHueForNeutralColoursAndUntouchedBlocks)
{
    nvn_texture t = texture_of(k_bc1_code, k_outfit, k_outfit, 2, base);
    const int32_t idx = texpatch_identify(&t);
    ASSERT_EQ(idx, index_of("outfit_base"));
    const bytes lin = bc1_of(outfit_image(k_outfit, false), k_outfit, k_outfit);
    // Level 0 is 32 / 4 = 8 blocks per row at 8 bytes each.
    const uint32_t pitch = 8 * 8;
    struct colour_case {
        uint32_t colour;
        bool keeps_hue;
    } cases[] = {{0, true}, {8, true}, {9, true}, {1, false}, {11, false}};
    for (const colour_case &c : cases) {
        g_settings.outfit_colour = c.colour;
        bytes d = lin;
        texpatch_apply(idx, 0, d.data(), k_outfit, k_outfit, pitch);
        if (c.colour == 0) {
            EXPECT_EQ(d, lin) << "Default keeps the bytes";
            continue;
        }
        EXPECT_NE(d, lin) << c.colour;
        // Block columns 5 to 7 lie past the blur's reach of the difference.
        for (int by = 0; by < 8; by++)
            for (int bx = 5; bx < 8; bx++)
                EXPECT_EQ(std::memcmp(&d[(by * 8 + bx) * 8], &lin[(by * 8 + bx) * 8], 8), 0) << bx << "," << by;
        std::vector<uint8_t> rgb(k_outfit * k_outfit * 3);
        texpatch_bc1_decode(d.data(), k_outfit, k_outfit, rgb.data());
        // Texel (2, 16) lies in the left third, where base and variant differ.
        const float h = hue_of(&rgb[(16 * k_outfit + 2) * 3]);
        if (c.keeps_hue)
            EXPECT_NEAR(h, 120.0f, 8.0f) << c.colour;
        else
            EXPECT_GT(std::fabs(h - 120.0f), 20.0f) << c.colour;
    }
    g_settings.outfit_colour = 10;
    bytes grey = lin;
    // Level 1 is 16x16 texels, which is 4 blocks per row of 8 bytes. Colour 10 brings red and
    // green within 8 of each other at texel (1, 8).
    texpatch_apply(idx, 1, grey.data(), 16, 16, 4 * 8);
    std::vector<uint8_t> rgb(16 * 16 * 3);
    texpatch_bc1_decode(grey.data(), 16, 16, rgb.data());
    EXPECT_LE(std::abs(rgb[3 * (8 * 16 + 1)] - rgb[3 * (8 * 16 + 1) + 1]), 8) << "Grey takes the saturation";
}

TEST_F(TexpatchPatch, GenerationFollowsEverySettingThatShapesAPatch)
{
    // Unchanged settings give the same value again. Each change of style, hide_icon, outfit_colour
    // or pad binding gives a distinct value, and restoring them all gives g0 back.
    const int32_t g0 = texpatch_generation();
    EXPECT_EQ(texpatch_generation(), g0);
    g_settings.prompt_style = 2;
    const int32_t g1 = texpatch_generation();
    EXPECT_NE(g1, g0);
    g_settings.prompt_style = 1;
    g_settings.hide_icon = 1;
    const int32_t g2 = texpatch_generation();
    g_settings.hide_icon = 0;
    g_settings.outfit_colour = 3;
    const int32_t g3 = texpatch_generation();
    g_settings.outfit_colour = 0;
    std::swap(g_bind_pad[0], g_bind_pad[1]);
    const int32_t g4 = texpatch_generation();
    std::swap(g_bind_pad[0], g_bind_pad[1]);
    EXPECT_EQ(texpatch_generation(), g0);
    const int32_t all[] = {g0, g1, g2, g3, g4};
    for (int i = 0; i < 5; i++)
        for (int j = i + 1; j < 5; j++) EXPECT_NE(all[i], all[j]) << i << " " << j;
}

TEST_F(TexpatchPatch, PromptsVariableRulesUntilItsFrame)
{
    g_settings.prompt_style = 3;
    setenv("TOLVENAR_PROMPTS", "xbox", 1);
    // While the present count is below the limit, the variable beats the PlayStation setting. With
    // a limit of 0 the setting applies.
    setenv("TOLVENAR_PROMPTS_UNTIL", "1", 1);  // the present count is 0 here
    texpatch_settings_reset();
    EXPECT_EQ(texpatch_prompt_style(), TEXPATCH_STYLE_XBOX);
    setenv("TOLVENAR_PROMPTS_UNTIL", "0", 1);
    texpatch_settings_reset();
    EXPECT_EQ(texpatch_prompt_style(), TEXPATCH_STYLE_PLAYSTATION);
    unsetenv("TOLVENAR_PROMPTS_UNTIL");
    // An unknown name with no limit falls to Nintendo, since SetUp unset TOLVENAR_PAD_TYPE.
    setenv("TOLVENAR_PROMPTS", "other", 1);
    texpatch_settings_reset();
    EXPECT_EQ(texpatch_prompt_style(), TEXPATCH_STYLE_NINTENDO) << "automatic without a pad family";
}

TEST_F(TexpatchPatch, CosmeticsScriptSetsColoursAndSaysSo)
{
    // The first two calls each apply one frame-0 entry and log it; the unknown tunic Nope keeps
    // Purple. The third call logs nothing, so the frame-5 entry has not applied and hearts stay at
    // the second entry's value, 4.
    setenv("TOLVENAR_COSMETICS", "0:Purple:Blue,0:Nope:Gold,5:Black:White", 1);
    texpatch_settings_reset();
    testing::internal::CaptureStderr();
    texpatch_generation();
    EXPECT_EQ(g_settings.outfit_colour, 1u);
    EXPECT_EQ(g_settings.heart_colour, 1u);
    texpatch_generation();
    texpatch_generation();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[cosmetics] test: tunic Purple, hearts Blue\n[cosmetics] test: tunic Purple, hearts Gold\n");
    EXPECT_EQ(g_settings.heart_colour, 4u);
}

TEST_F(TexpatchPatch, HeartTintIsTheLinearColourOverItsScale)
{
    float out[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    // With heart_colour 0 or the first argument 0, out is left untouched.
    texpatch_heart_tint(1, out);
    EXPECT_EQ(out[0], 9.0f) << "no colour chosen";
    g_settings.heart_colour = 8;
    texpatch_heart_tint(0, out);
    EXPECT_EQ(out[0], 9.0f) << "not enabled";
    texpatch_heart_tint(1, out);
    // White (colour 8) converts 240/255 from sRGB to linear and divides by 0.319 for the three
    // colour values; the other five are fixed.
    const float white = std::pow((240.0f / 255.0f + 0.055f) / 1.055f, 2.4f) / 0.319f;
    const float want[8] = {white, white, white, 1, 0, 0, 0, 1};
    for (int i = 0; i < 8; i++) EXPECT_NEAR(out[i], want[i], 1e-5f) << i;
}

TEST_F(TexpatchPatch, QueriesAnswerByKindAndZeroOutsideTheTable)
{
    EXPECT_EQ(texpatch_bottle_kind(index_of("bottle_icon")), 1);
    EXPECT_TRUE(texpatch_heart_kind(index_of("heart_1")));
    EXPECT_TRUE(texpatch_is_item_cursor(index_of("item_cursor")));
    EXPECT_EQ(texpatch_bottle_kind(index_of("btn_a")), 0);
    // -1, the count itself and 1000 all fall outside the table. Queries give zero or false, and
    // apply leaves the bytes alone.
    for (int32_t bad : {-1, g_texpatch_known_count, 1000}) {
        EXPECT_EQ(texpatch_bottle_kind(bad), 0);
        EXPECT_FALSE(texpatch_heart_kind(bad));
        EXPECT_FALSE(texpatch_is_item_cursor(bad));
        bytes d = btn_a;
        texpatch_apply(bad, 0, d.data(), 64, 64, 256);
        EXPECT_EQ(d, btn_a);
    }
    // The colour name tables hold at least 13 tunic and 9 heart names.
    EXPECT_STREQ(g_tunic_colours[12], "Magenta");
    EXPECT_STREQ(g_heart_colours[8], "White");
}

}  // namespace
