// The game files the texture patches read (or a mod's in their place): an
// archive with its combined texture bundle, a model's bundle and the
// pictogram sheet, read into the known-texture table; then level 0 of each
// known texture patched as its upload would be (with Xbox prompts, the
// icon hidden and an outfit colour, so that every kind of patch runs).
// Input parts: the archive, the model file, the pictogram file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/settings.h"
#include "runtime/game/texpatch_internal.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

// Larger textures are no button, icon or outfit of the game: their upload
// is not worth the harness's memory.
constexpr uint64_t k_most_texels = 1u << 20;

const uint8_t *bytes_of(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    for (const char *v : {"TOLVENAR_PROMPTS", "TOLVENAR_PROMPTS_UNTIL", "TOLVENAR_HIDE_HERO", "TOLVENAR_COSMETICS",
                          "TOLVENAR_PAD_TYPE"})
        unsetenv(v);
    g_settings.prompt_style = 2;
    g_settings.hide_icon = 1;
    g_settings.outfit_colour = 3;
    g_settings.heart_colour = 2;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::vector<std::string> p = fuzz_target::parts(data, size, 3);
    texpatch_test_reset();
    texpatch_read_archive(bytes_of(p[0]), p[0].size());
    if (p.size() > 1) texpatch_read_bntx(bytes_of(p[1]), p[1].size(), false);
    if (p.size() > 2) texpatch_scan_bntx(bytes_of(p[2]), p[2].size(), true);
    if (g_texpatch_known_count < 0 || g_texpatch_known_count > TEXPATCH_MAX_KNOWN) {
        std::fprintf(stderr, "fuzz: texpatch: %d known textures\n", g_texpatch_known_count);
        std::abort();
    }
    for (int32_t i = 0; i < g_texpatch_known_count; i++) {
        const texpatch_entry &e = g_texpatch_known[i];
        const uint32_t w = e.width, h = e.height;
        if (!w || !h || (uint64_t)w * h > k_most_texels) continue;
        // Level 0 as the upload hands it over: rows of texels or of 4x4 blocks.
        const bool plain = e.format_class == TEXPATCH_CLASS_RGBA8;
        const uint32_t pitch = plain ? w * 4 : (w + 3) / 4 * (e.format_class == TEXPATCH_CLASS_BC1 ? 8 : 16);
        const uint32_t rows = plain ? h : (h + 3) / 4;
        std::vector<uint8_t> level((size_t)pitch * rows);
        for (size_t k = 0; k < level.size(); k++) level[k] = (uint8_t)(k * 7 + i);
        if (e.data && e.size) std::memcpy(level.data(), e.data, std::min<size_t>(e.size, level.size()));
        texpatch_apply(i, 0, level.data(), w, h, pitch);
    }
    texpatch_test_reset();
    return 0;
}
