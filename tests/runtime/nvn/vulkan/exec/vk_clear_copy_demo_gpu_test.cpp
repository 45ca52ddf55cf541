// The demo game's clears-copies scenario through the program, offscreen on
// lavapipe with synchronization validation, with the render worker off and
// on: the CRC of the window texture it reads back equals the CRC of the
// picture this test computes from what the scenario asks for (clears whole,
// masked, scissored and of a texture region, an RGB8 upload copied in, a x4
// nearest blit and a copy into the corner).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/runtime/nvn/vulkan/vk_demo_validation.h"
#include "tests/support/stb_image_static.h"
#include "tests/support/test_util.h"

namespace {

constexpr uint32_t kWindow = 64;

// Texel (u, v) of the 16x16 target after its clears and the upload copy.
void target_texel(uint32_t u, uint32_t v, uint8_t out[4])
{
    const uint8_t blue[4] = {0, 0, 255, 255}, green[4] = {0, 255, 0, 255};
    if (u >= 8 && v < 8) {
        // The upload: RGB8 (x * 32, y * 32, 128) gains alpha 255.
        const uint8_t up[4] = {(uint8_t)((u - 8) * 32), (uint8_t)(v * 32), 128, 255};
        std::copy(up, up + 4, out);
    } else if (u >= 4 && u < 12 && v >= 4 && v < 12) {
        std::copy(green, green + 4, out);  // the scissored clear
    } else {
        std::copy(blue, blue + 4, out);  // red, then mask 0x5 writes red 0 and blue 1
    }
}

std::vector<uint8_t> expected_window()
{
    std::vector<uint8_t> px(kWindow * kWindow * 4);
    const uint8_t cyan[4] = {0, 255, 255, 255}, magenta[4] = {255, 0, 255, 255};
    for (uint32_t y = 0; y < kWindow; y++)
        for (uint32_t x = 0; x < kWindow; x++) {
            uint8_t *p = &px[(y * kWindow + x) * 4];
            if (x >= 48 && y >= 48) {
                const bool region = x < 56 && y < 56;  // the CLEAR_TEXTURE region, then the copy
                std::copy(region ? cyan : magenta, (region ? cyan : magenta) + 4, p);
            } else {
                target_texel(x / 4, y / 4, p);  // nearest x4
            }
        }
    return px;
}

// The scenario through tavo in its own folder, render worker as asked, with
// the test's own switches.
tavo_test::RunResult run_demo(const tavo_test::TempDir &cwd, const char *async,
                              const std::map<std::string, std::string> &env, const std::vector<std::string> &unset)
{
    tavo_test::RunOptions opt;
    opt.cwd = cwd.path;
    opt.set_env = {{"TAVO_DEMO_SCENARIO", "clears-copies"},
                   {"TAVO_ASYNC_RENDER", async},
                   {"TOLVENAR_DATA_ROOT", tavo_test::package_dir()}};
    opt.set_env.insert(env.begin(), env.end());
    opt.unset_env = {"TOLVENAR_GAME_LIB", "TAVO_RELAUNCH", "TAVO_DETERMINISTIC", "TAVO_STRICT"};
    opt.unset_env.insert(opt.unset_env.end(), unset.begin(), unset.end());
    opt.timeout_s = 240;
    return tavo_test::run({tavo_test::package_dir() + "/build/tavo", tavo_test::package_dir() + "/targets"}, opt);
}

TEST(ClearsCopiesDemo, ReadbackEqualsTheComputedPicture)
{
    char want[64];
    std::snprintf(want, sizeof want, "[demo] clears-copies: readback crc %08x\n", tavo_test::crc32(expected_window()));
    for (const char *async : {"0", "1"}) {
        SCOPED_TRACE(std::string("TAVO_ASYNC_RENDER=") + async);
        tavo_test::TempDir cwd;
        const auto r = run_demo(cwd, async,
                                {{"TOLVENAR_VK_VALIDATION", "1"},
                                 {"VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT"}},
                                {});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.err.find(want), std::string::npos) << "want " << want << r.err;
        EXPECT_NE(r.err.find("[demo] clears-copies: presented\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("[demo] main returned 0\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("FATAL"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("UNIMPLEMENTED"), std::string::npos) << r.err;
        EXPECT_EQ(vk_demo::unexpected_validation(r.err), std::vector<std::string>{});
    }
}

// The window shot of the scenario's one present, in a 64x64 window: the
// window shows the window texture texel for texel, upright for NVN's
// lower-left window origin, render worker off and on.
TEST(ClearsCopiesDemo, WindowShotEqualsTheComputedPicture)
{
    const std::vector<uint8_t> want = expected_window();
    for (const char *async : {"0", "1"}) {
        SCOPED_TRACE(std::string("TAVO_ASYNC_RENDER=") + async);
        tavo_test::TempDir cwd;
        const auto r = run_demo(cwd, async,
                                {{"TOLVENAR_WINDOW", "64x64"},
                                 {"TOLVENAR_WINDOW_SHOT", "1"},
                                 {"TOLVENAR_EXIT_AFTER_SHOT", "1"}},
                                {"TOLVENAR_HIDDEN"});
        EXPECT_EQ(r.signal, 0) << r.err;
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.err.find("[vk] saved build/window.png (64x64)\n"), std::string::npos) << r.err;
        int w = 0, h = 0, n = 0;
        unsigned char *px = stbi_load(cwd.file("build/window.png").c_str(), &w, &h, &n, 4);
        ASSERT_NE(px, nullptr) << r.err;
        ASSERT_EQ(w, (int)kWindow);
        ASSERT_EQ(h, (int)kWindow);
        // NVN's lower-left window origin: texture row 0 is the window's bottom row.
        size_t bad = 0;
        std::string first;
        for (uint32_t y = 0; y < kWindow; y++)
            for (uint32_t x = 0; x < kWindow * 4; x++) {
                const uint8_t got = px[y * kWindow * 4 + x], w = want[(kWindow - 1 - y) * kWindow * 4 + x];
                if (got != w && bad++ == 0)
                    first = std::to_string(x / 4) + "," + std::to_string(y) + " channel " + std::to_string(x % 4) +
                            ": " + std::to_string(got) + " not " + std::to_string(w);
            }
        stbi_image_free(px);
        EXPECT_EQ(bad, 0u) << "first wrong byte at " << first;
    }
}

}  // namespace
