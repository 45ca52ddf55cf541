// Texture patches: identification at a texture's first upload against the
// deswizzle that upload does anyway; a 128x128 glyph redraw and a 1024x1024
// outfit recolour, each against a plain decode of the same level.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_guest.h"
#include "runtime/core/settings.h"
#include "runtime/game/texpatch_codecs.h"
#include "runtime/game/texpatch_internal.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/texdata/tegra_swizzle.h"
#include "tests/runtime/game/texpatch_kit.h"

namespace {

using namespace texpatch_kit;

constexpr uint64_t k_bench_guest = 0x7180000000ull;
constexpr uint32_t k_rgba8_code = 37;

/* A table like a game's: forty glyph, icon and model textures of a few
 * sizes, one of them 512x512 RGBA8. */
void fill_table(const bytes &known)
{
    // The table is filled once per process, so every Arg of BM_TexpatchIdentify shares it; the
    // known bytes passed on later calls are ignored, which is harmless because the caller builds
    // the same bytes each time.
    static bool done = false;
    if (done) return;
    done = true;
    nvn_texture none{};
    texpatch_identify(&none);  // builds the (empty) table from the missing game files
    std::vector<texture> t;
    for (int i = 0; i < 39; i++) {
        // Sizes cycle through 32, 64, 128 and 256 as i % 4 runs from 0 to 3, and each texture is
        // filled with the byte i, so no two of these match the 512x512 texture.
        const uint32_t s = 32u << (i % 4);
        t.push_back({"btn_a" + std::to_string(i), k_rgba8, s, s, bytes((size_t)s * s * 4, (uint8_t)i)});
    }
    // The fortieth entry is the texture that case 1 of BM_TexpatchIdentify must find.
    t.push_back({"outfit_big", k_rgba8, 512, 512, known});
    const bytes b = bntx(t);
    // Hands the built archive to the reader so these forty textures join the table that
    // texpatch_identify searches.
    texpatch_read_bntx(b.data(), b.size(), false);
}

// Reserves the guest region, commits data.size() bytes at the fixed guest address and copies the
// pixels there, so texpatch_identify reads them through t.address; each call reuses the same
// address.
nvn_texture guest_texture(uint32_t size, const bytes &data)
{
    bench_reserve_guest();
    nvn_texture t = texpatch_kit::texture_record(k_rgba8_code, size, size, 1);
    t.address = k_bench_guest;
    plat_commit(k_bench_guest, data.size());
    std::memcpy(reinterpret_cast<void *>(t.address), data.data(), data.size());
    return t;
}

void BM_TexpatchIdentify(benchmark::State &state)
{
    bytes known((size_t)512 * 512 * 4);
    // A varying pattern rather than a constant fill: i = 100 gives 13100 >> 7 = 102, and larger
    // values wrap to a byte.
    for (size_t i = 0; i < known.size(); i++) known[i] = (uint8_t)(i * 131 >> 7);
    fill_table(known);
    bytes data = known;
    // 0: another texture of the same size (differs at once); 1: the known
    // texture (a full compare); 2: equal but for its last byte.
    if (state.range(0) == 0) data[0] ^= 1;
    // Flipping only the last byte makes the compare run to the end and still fail.
    if (state.range(0) == 2) data[data.size() - 1] ^= 1;
    nvn_texture t = guest_texture(512, data);
    for (auto _ : state) benchmark::DoNotOptimize(texpatch_identify(&t));
    // Counts the whole texture even when case 0 stops early, so the rate lines up with the
    // deswizzle peer below.
    state.SetBytesProcessed(state.iterations() * (int64_t)data.size());
}
BENCHMARK(BM_TexpatchIdentify)->Arg(0)->Arg(1)->Arg(2)->ArgName("case");

void BM_TexpatchIdentifyPeerDeswizzle(benchmark::State &state)
{
    // The peer converts a level of the same 512x512 RGBA8 size, the work the first upload already
    // does.
    bytes src((size_t)512 * 512 * 4, 7), dst(src.size());
    for (auto _ : state) {
        tegra_deswizzle(src.data(), dst.data(), 512, 512, 1, 4, 4, 0);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)src.size());
}
BENCHMARK(BM_TexpatchIdentifyPeerDeswizzle);

/* A BC3 glyph texture of a 128x128 button. */
struct glyph_level {
    texpatch_entry entry{};
    bytes blocks;
    glyph_level()
    {
        const bytes img = button(128, 128, {200, 200, 200, 255}, {20, 20, 20, 255}, 16);
        // 128 / 4 = 32 blocks per side at 16 bytes per BC3 block gives 16384 bytes.
        blocks.resize(32 * 32 * 16);
        for (int by = 0; by < 32; by++)
            for (int bx = 0; bx < 32; bx++) {
                uint8_t tx[64], a[16];
                // Gathers one 4x4 block: k / 4 is the row and k % 4 the column, so bx = 1, by = 0,
                // k = 5 reads pixel 1 * 128 + 5.
                for (int k = 0; k < 16; k++) std::memcpy(tx + 4 * k, &img[((by * 4 + k / 4) * 128 + bx * 4 + k % 4) * 4], 4);
                for (int k = 0; k < 16; k++) a[k] = tx[4 * k + 3];
                // Each 16-byte block holds 8 bytes of alpha first, then the 8-byte colour part at
                // offset 8.
                texpatch_bc3_alpha_encode(a, &blocks[(by * 32 + bx) * 16]);
                texpatch_bc1_encode(tx, &blocks[(by * 32 + bx) * 16 + 8]);
            }
        entry.kind = 1;
        entry.format_class = TEXPATCH_CLASS_BC3;
        entry.width = entry.height = 128;
    }
};

void BM_TexpatchGlyphRedraw(benchmark::State &state)
{
    glyph_level g;
    // Set only for this loop and put back to 0 afterwards so later benchmarks see the default
    // setting.
    g_settings.prompt_style = 2;
    bytes d;
    for (auto _ : state) {
        // The redraw edits its buffer in place, so each iteration starts again from the encoded
        // blocks; this copy is part of the measured time.
        d = g.blocks;
        // 32 * 16 is the row pitch: 32 blocks of 16 bytes.
        texpatch_apply_glyphs(&g.entry, d.data(), 128, 128, 32 * 16);
        benchmark::DoNotOptimize(d.data());
    }
    g_settings.prompt_style = 0;
}
BENCHMARK(BM_TexpatchGlyphRedraw)->Unit(benchmark::kMicrosecond);

void BM_TexpatchGlyphPeerDecode(benchmark::State &state)
{
    glyph_level g;
    bytes rgba(128 * 128 * 4);
    for (auto _ : state) {
        texpatch_decode(&g.entry, g.blocks.data(), 128, 128, 32 * 16, rgba.data());
        benchmark::DoNotOptimize(rgba.data());
    }
}
BENCHMARK(BM_TexpatchGlyphPeerDecode)->Unit(benchmark::kMicrosecond);

/* A 1024x1024 BC1 outfit, base and variant, one level. */
struct outfit_level {
    bytes base, var;
    // 1024 / 4 = 256 blocks per side at 8 bytes per BC1 block.
    outfit_level() : base(256 * 256 * 8), var(256 * 256 * 8)
    {
        for (size_t i = 0; i < base.size(); i += 8) {
            // c0 changes from block to block through (i >> 3) % 31, while c1 stays fixed; bytes 3,
            // 5, 6 and 7 stay zero.
            const uint16_t c0 = (uint16_t)(0x07E0 + (i >> 3) % 31), c1 = 0x0010;
            base[i] = (uint8_t)c0;
            base[i + 1] = (uint8_t)(c0 >> 8);
            base[i + 2] = (uint8_t)c1;
            base[i + 4] = (uint8_t)(i * 7);
            std::memcpy(&var[i], &base[i], 8);
            // (i >> 3) % 256 is the block column, so columns 0 to 95, the left 384 pixels, get a
            // different c0.
            if ((i >> 3) % 256 < 96) var[i + 1] ^= 0xF8;  // the variant differs on the left
        }
    }
};

void BM_TexpatchOutfitRecolour(benchmark::State &state)
{
    // Clears texture-patch state before and after, so these two outfit entries don't stay in the
    // table for other benchmarks.
    texpatch_test_reset();
    outfit_level o;
    tegra_layout l{};
    l.width = l.height = 1024;
    l.depth = l.layers = l.levels = 1;
    l.format = nvn_format_info(65);
    // The layout of level 0 supplies the block height that both swizzles below use.
    tegra_layout_init(&l);
    bytes bl_base(tegra_total_size(&l)), bl_var(bl_base.size());
    tegra_level_desc d;
    tegra_level(&d, &l, 0);
    // Stores both levels block-linear in the archive: 256x256 blocks of 8 bytes each.
    tegra_swizzle(o.base.data(), bl_base.data(), 256, 256, 1, 8, d.block_height_log2, 0);
    tegra_swizzle(o.var.data(), bl_var.data(), 256, 256, 1, 8, d.block_height_log2, 0);
    const bytes b = bntx({{"outfit_base", k_bc1, 1024, 1024, bl_base}, {"outfit_var1", k_bc1, 1024, 1024, bl_var}});
    texpatch_read_bntx(b.data(), b.size(), false);
    texpatch_outfit_remember(&l);
    bytes out(o.base.size());
    uint32_t colour = 1;
    for (auto _ : state) {
        g_settings.outfit_colour = colour;  // a new colour: the level is made again
        // Cycles the colour through 1 to 12 (12 % 12 + 1 = 1), so each iteration sees a colour
        // different from the one before.
        colour = colour % 12 + 1;
        // 256 * 8 is the row pitch of the BC1 level.
        texpatch_outfit_apply(0, out.data(), 1024, 1024, 256 * 8);
        benchmark::DoNotOptimize(out.data());
    }
    g_settings.outfit_colour = 0;
    texpatch_test_reset();
}
BENCHMARK(BM_TexpatchOutfitRecolour)->Unit(benchmark::kMillisecond);

void BM_TexpatchOutfitPeerDecode(benchmark::State &state)
{
    outfit_level o;
    bytes rgb(1024 * 1024 * 3);
    for (auto _ : state) {
        // Decodes the base level to 3 bytes per texel, the plain-decode cost that the recolour is
        // compared against.
        texpatch_bc1_decode(o.base.data(), 1024, 1024, rgb.data());
        benchmark::DoNotOptimize(rgb.data());
    }
}
BENCHMARK(BM_TexpatchOutfitPeerDecode)->Unit(benchmark::kMillisecond);

}  // namespace
