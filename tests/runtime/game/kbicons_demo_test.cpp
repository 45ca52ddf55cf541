// The demo's "keyboard-icons" scenario through the program: with the
// keyboard icons on, the game reads its button atlas redrawn (the window
// shows the served file's texels), the log names the drawing and the cache
// file appears; the next start serves the cache without drawing; switched
// off, the window shows the original atlas.
#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <string>
#include <vector>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb_image.h>
#pragma GCC diagnostic pop

#include "runtime/game/kbicons_codec.h"
#include "tests/support/test_util.h"

namespace {

constexpr int kW = 256, kH = 128;
const std::string kAtlas = "/targets/romfs/menu/image/button.wilay";

struct run_result {
    tavo_test::RunResult r;
    std::vector<uint8_t> shot;  // RGBA of the window, top row first
};

run_result run_demo(const std::string &cwd)
{
    tavo_test::RunOptions opt;
    opt.cwd = cwd;
    opt.set_env = {{"TAVO_DEMO_SCENARIO", "keyboard-icons"},
                   {"TOLVENAR_DATA_ROOT", tavo_test::package_dir()},
                   {"TOLVENAR_WINDOW", std::to_string(kW) + "x" + std::to_string(kH)},
                   {"TOLVENAR_WINDOW_SHOT", "5"},
                   {"TOLVENAR_EXIT_AFTER_SHOT", "1"}};
    opt.unset_env = {"TOLVENAR_GAME_LIB", "TAVO_RELAUNCH", "TAVO_DETERMINISTIC", "TAVO_STRICT", "TOLVENAR_HIDDEN",
                     "TAVO_INI", "TAVO_MODS_DIR", "TAVO_NO_MODS", "TAVO_KBICONS_DUMP"};
    run_result out;
    out.r = tavo_test::run({tavo_test::package_dir() + "/build/tavo", tavo_test::package_dir() + "/targets"}, opt);
    int w = 0, h = 0, n = 0;
    unsigned char *px = stbi_load((cwd + "/build/window.png").c_str(), &w, &h, &n, 4);
    if (px && w == kW && h == kH) out.shot.assign(px, px + (size_t)w * h * 4);
    stbi_image_free(px);
    std::remove((cwd + "/build/window.png").c_str());
    return out;
}

// The atlas texels of a layout file as the window shows them: texel row 0
// at the bottom (the window origin the game leaves in place).
std::vector<uint8_t> atlas_picture(const std::string &file)
{
    const std::string bytes = tavo_test::read_file(file);
    auto u32 = [&](size_t at) { return at + 4 <= bytes.size() ? *(const uint32_t *)&bytes[at] : 0u; };
    const size_t x = u32(36), entry = x + u32(x);
    const size_t start = x + u32(entry + 4), size = u32(entry + 8);
    if (start + size > bytes.size() || size < 40) return {};
    const uint8_t *data = (const uint8_t *)bytes.data() + start;
    uint8_t *rgba = kbicons_decode(data, size - 40, kW, kH, u32(start + size - 16));
    if (!rgba) return {};
    std::vector<uint8_t> out((size_t)kW * kH * 4);
    for (int y = 0; y < kH; y++) std::memcpy(&out[(size_t)y * kW * 4], rgba + (size_t)(kH - 1 - y) * kW * 4, kW * 4);
    std::free(rgba);
    return out;
}

// Texels whose colour differs by more than the slack of two BC3 decoders'
// rounding (the GPU's and ours).
int differing(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want, int slack)
{
    if (got.size() != want.size()) return -1;
    int bad = 0;
    for (size_t i = 0; i < got.size(); i += 4)
        for (int c = 0; c < 3; c++)
            if (std::abs(got[i + c] - want[i + c]) > slack) {
                bad++;
                break;
            }
    return bad;
}

std::vector<std::string> cache_names(const std::string &dir)
{
    std::vector<std::string> out;
    if (DIR *d = opendir((dir + "/cache/kbicons").c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

TEST(KbiconsDemo, BoundKeysShownCachedAndOffAgain)
{
    tavo_test::TempDir dir;
    const std::string ini = dir.file("tavo.ini"), original = tavo_test::package_dir() + kAtlas;
    ASSERT_TRUE(tavo_test::write_file(ini, "fps_overlay=0\nupscaler=off\nantialias=off\nmod_icons_keyboard = 1\n"));
    const run_result on = run_demo(dir.path);
    ASSERT_EQ(on.r.exit_code, 0) << on.r.err;
    const std::string drawn = "[kbicons] " + original + ": 256x128 keys drawn (format 37 -> BC3)\n";
    EXPECT_NE(on.r.err.find(drawn), std::string::npos) << on.r.err;
    EXPECT_NE(on.r.err.find("[demo] keyboard-icons: button.wilay 256x128 format 68 written"), std::string::npos);
    const std::vector<std::string> names = cache_names(dir.path);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("button.wilay_", 0), 0u);
    const std::vector<uint8_t> served = atlas_picture(dir.path + "/cache/kbicons/" + names[0]);
    const std::vector<uint8_t> plain = atlas_picture(original);
    ASSERT_FALSE(served.empty());
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(differing(on.shot, served, 3), 0) << "the window shows the redrawn atlas";
    EXPECT_GT(differing(served, plain, 24), 1000) << "the keys changed";

    const run_result again = run_demo(dir.path);
    ASSERT_EQ(again.r.exit_code, 0) << again.r.err;
    EXPECT_EQ(again.r.err.find("[kbicons]"), std::string::npos) << "served from the cache: " << again.r.err;
    EXPECT_EQ(again.shot, on.shot);
    EXPECT_EQ(cache_names(dir.path), names);

    ASSERT_TRUE(tavo_test::write_file(ini, "fps_overlay=0\nupscaler=off\nantialias=off\nmod_icons_keyboard = 0\n"));
    const run_result off = run_demo(dir.path);
    ASSERT_EQ(off.r.exit_code, 0) << off.r.err;
    EXPECT_EQ(off.r.err.find("[kbicons]"), std::string::npos) << off.r.err;
    EXPECT_NE(off.r.err.find("[demo] keyboard-icons: button.wilay 256x128 format 37 written"), std::string::npos);
    EXPECT_EQ(differing(off.shot, plain, 0), 0) << "the original picture";
}

}  // namespace
