// Host textures through the program: the demo's "textures" scenario writes
// one texture per case (plain 8-bit formats, BGRA, RGB565, a 3-byte format,
// BC1, ASTC 4x4 and 8x8, padded pitch-linear rows, a 32 KiB level), draws it
// 1:1 into the window every frame and rewrites it after frame 40 (lavapipe,
// SDL's offscreen driver, a working folder of its own). The shots of frames
// 5 and 70 must show the first and the second picture within 1, computed
// here from the bytes the game writes: plain formats unpacked (sRGB decoded
// to linear), BC1 decoded by a small reference of our own, ASTC decoded by
// the astcenc program.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "demo/gamelib/scenarios/textures_pictures.h"
#include "tests/support/stb_image_static.h"
#include "tests/support/test_util.h"

namespace {

constexpr int kFirstShot = 5, kSecondShot = 70;

struct picture {
    int w = 0, h = 0;
    std::vector<uint8_t> rgba;  // rows top-down as the window shows them
    std::vector<uint8_t> slack; // per texel: how far R, G and B may be off (1 when empty)
    const uint8_t *at(int x, int y) const { return &rgba[((size_t)y * w + x) * 4]; }
    uint8_t *at(int x, int y) { return &rgba[((size_t)y * w + x) * 4]; }
};

picture load_png(const std::string &path)
{
    picture p;
    p.rgba = stb_load_pixels(path, 4, &p.w, &p.h);
    return p;
}

int expand(uint32_t v, int bits) { return (int)std::lround(v * 255.0 / ((1u << bits) - 1)); }

double srgb_to_linear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

// BC1 of a block: the two RGB565 colours widened to 8 bits and, with colour
// 0 above colour 1, the two colours a third and two thirds between them.
// Returns how far the GPU may be off: the format leaves the rounding of the
// thirds to the decoder (lavapipe weighs with 85/256 and 171/256 and cuts,
// up to 2 below the exact third), the end colours are exact.
int bc1_texel(const uint8_t block[8], int i, int j, int rgb[3])
{
    const uint32_t c[2] = {(uint32_t)(block[0] | block[1] << 8), (uint32_t)(block[2] | block[3] << 8)};
    double e[2][3];
    for (int k = 0; k < 2; k++) {
        e[k][0] = expand(c[k] >> 11, 5);
        e[k][1] = expand((c[k] >> 5) & 63, 6);
        e[k][2] = expand(c[k] & 31, 5);
    }
    const uint32_t indices = (uint32_t)(block[4] | block[5] << 8 | block[6] << 16 | (uint32_t)block[7] << 24);
    const uint32_t index = (indices >> (2 * (4 * j + i))) & 3;
    static const double k_weight1[4] = {0, 1, 1.0 / 3, 2.0 / 3};
    for (int ch = 0; ch < 3; ch++)
        rgb[ch] = (int)std::lround(e[0][ch] + (e[1][ch] - e[0][ch]) * k_weight1[index]);
    return index < 2 ? 1 : 2;
}

// The texture's picture of one generation, texel rows bottom-up as stored.
picture plain_picture(const textures_case &c, uint32_t gen)
{
    picture p;
    p.w = (int)c.width;
    p.h = (int)c.height;
    p.rgba.assign((size_t)p.w * p.h * 4, 255);
    p.slack.assign((size_t)p.w * p.h, 1);
    for (uint32_t y = 0; y < c.height; y++)
        for (uint32_t x = 0; x < c.width; x++) {
            uint8_t *d = p.at((int)x, (int)y);
            uint8_t b[16];
            textures_block_bytes(&c, gen, x / c.block_w, y / c.block_h, b);
            int rgb[3];
            switch (c.kind) {
            case TEXTURES_BGRA: rgb[0] = b[2], rgb[1] = b[1], rgb[2] = b[0]; break;
            case TEXTURES_RGB565: {
                const uint32_t v = (uint32_t)(b[0] | b[1] << 8);
                rgb[0] = expand(v >> 11, 5), rgb[1] = expand((v >> 5) & 63, 6), rgb[2] = expand(v & 31, 5);
                break;
            }
            case TEXTURES_BC1: p.slack[(size_t)y * p.w + x] = (uint8_t)bc1_texel(b, (int)(x % 4), (int)(y % 4), rgb); break;
            default: rgb[0] = b[0], rgb[1] = b[1], rgb[2] = b[2]; break;
            }
            if (c.format == TEXTURES_F_RGBA8_SRGB)
                for (int &v : rgb) v = (int)std::lround(255.0 * srgb_to_linear(v / 255.0));
            for (int ch = 0; ch < 3; ch++) d[ch] = (uint8_t)rgb[ch];
        }
    return p;
}

// ASTC: the astcenc program decodes the same blocks (LDR, linear), from a
// file of its own format: a 16-byte header, then the blocks row by row.
picture astc_picture(const textures_case &c, uint32_t gen, const tavo_test::TempDir &dir, std::string *why)
{
    const uint32_t across = (c.width + c.block_w - 1) / c.block_w, down = (c.height + c.block_h - 1) / c.block_h;
    std::string file = {'\x13', '\xAB', '\xA1', '\x5C', (char)c.block_w, (char)c.block_h, 1};
    for (uint32_t v : {c.width, c.height, 1u})
        for (int k = 0; k < 3; k++) file += (char)(v >> (8 * k));
    for (uint32_t by = 0; by < down; by++)
        for (uint32_t bx = 0; bx < across; bx++) {
            uint8_t b[16];
            textures_block_bytes(&c, gen, bx, by, b);
            file.append(reinterpret_cast<const char *>(b), 16);
        }
    const std::string in = dir.file("blocks" + std::to_string(gen) + ".astc");
    const std::string out = dir.file("decoded" + std::to_string(gen) + ".png");
    tavo_test::write_file(in, file);
    const tavo_test::RunResult r = tavo_test::run({"/usr/bin/astcenc", "-dl", in, out, "-silent"});
    if (r.exit_code != 0) *why = "astcenc: " + r.err;
    return load_png(out);
}

// The window shows texture row 0 at the bottom.
picture upside_down(const picture &p)
{
    picture q = p;
    for (int y = 0; y < p.h; y++) {
        std::copy(p.at(0, p.h - 1 - y), p.at(0, p.h - 1 - y) + 4 * p.w, q.at(0, y));
        if (!p.slack.empty())
            std::copy(&p.slack[(size_t)(p.h - 1 - y) * p.w], &p.slack[(size_t)(p.h - y) * p.w], &q.slack[(size_t)y * p.w]);
    }
    return q;
}

// The first texel (x, y of the shot) whose R, G or B differ by more than the
// picture's slack there, or "" when none does.
std::string first_difference(const picture &got, const picture &want)
{
    if (got.w != want.w || got.h != want.h)
        return "size " + std::to_string(got.w) + "x" + std::to_string(got.h) + ", want " + std::to_string(want.w) +
               "x" + std::to_string(want.h);
    size_t bad = 0;
    std::string first;
    for (int y = 0; y < got.h; y++)
        for (int x = 0; x < got.w; x++) {
            const uint8_t *g = got.at(x, y), *w = want.at(x, y);
            const int slack = want.slack.empty() ? 1 : want.slack[(size_t)y * want.w + x];
            bool ok = true;
            for (int ch = 0; ch < 3; ch++) ok = ok && std::abs(g[ch] - w[ch]) <= slack;
            if (!ok && bad++ == 0)
                first = std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(g[0]) + " " +
                        std::to_string(g[1]) + " " + std::to_string(g[2]) + ", want " + std::to_string(w[0]) + " " +
                        std::to_string(w[1]) + " " + std::to_string(w[2]);
        }
    return bad ? std::to_string(bad) + " texels differ, first " + first : "";
}

}  // namespace

// Cases print as their names.
void PrintTo(const textures_case &c, std::ostream *os) { *os << c.name; }

namespace {

class TexturesDemo : public testing::TestWithParam<textures_case> {};

TEST_P(TexturesDemo, ShotsShowTheTextureBeforeAndAfterTheRewrite)
{
    const textures_case &c = GetParam();
    if (c.kind == TEXTURES_ASTC && !tavo_test::file_exists("/usr/bin/astcenc")) GTEST_SKIP() << "no astcenc";
    tavo_test::TempDir dir;
    tavo_test::write_file(dir.file("tavo.ini"), "fps_overlay=0\nupscaler=off\nantialias=off\n");
    tavo_test::RunOptions opt;
    opt.cwd = dir.path;
    const std::string shots = std::to_string(kFirstShot) + ":first.png," + std::to_string(kSecondShot) +
                              ":second.png";
    opt.set_env = {{"TAVO_DEMO_SCENARIO", "textures"},
                   {"TAVO_DEMO_TEXTURE", c.name},
                   {"TOLVENAR_DATA_ROOT", tavo_test::package_dir()},
                   {"TOLVENAR_WINDOW", std::to_string(c.width) + "x" + std::to_string(c.height)},
                   {"TAVO_SHOTS", shots},
                   {"TAVO_EXIT_AFTER_SHOTS", "1"}};
    opt.unset_env = {"TOLVENAR_GAME_LIB", "TAVO_RELAUNCH", "TAVO_DETERMINISTIC", "TAVO_STRICT", "TOLVENAR_HIDDEN",
                     "TOLVENAR_VK_TRACE", "TAVO_TEX_EXACT", "TOLVENAR_TEX_FULLHASH", "TOLVENAR_GPU_DESWIZZLE"};
    const tavo_test::RunResult r =
        tavo_test::run({tavo_test::package_dir() + "/build/tavo", tavo_test::package_dir() + "/targets"}, opt);
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("[demo] textures: rewritten after frame 40\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("FATAL"), std::string::npos) << r.err;
    if (c.width * c.height * c.bytes_per_block / (c.block_w * c.block_h) >= 16384 && !c.stride) {
        EXPECT_NE(r.err.find("[vk] GPU deswizzle on\n"), std::string::npos) << "the large level: " << r.err;
    }

    for (uint32_t gen = 0; gen < 2; gen++) {
        SCOPED_TRACE(gen ? "frame 70, after the rewrite" : "frame 5");
        std::string why;
        const picture want =
            upside_down(c.kind == TEXTURES_ASTC ? astc_picture(c, gen, dir, &why) : plain_picture(c, gen));
        ASSERT_EQ(why, "");
        ASSERT_EQ(want.w, (int)c.width);
        if (c.kind == TEXTURES_ASTC) {
            // Error blocks decode to magenta: the blocks must be valid ones.
            const uint8_t *p = want.at(0, 0);
            EXPECT_FALSE(p[0] == 255 && p[1] == 0 && p[2] == 255) << "astcenc decoded an error block";
        }
        const picture got = load_png(dir.file(gen ? "second.png" : "first.png"));
        ASSERT_FALSE(got.rgba.empty()) << r.err;
        EXPECT_EQ(first_difference(got, want), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TexturesDemo, testing::ValuesIn(k_textures_cases),
                         [](const testing::TestParamInfo<textures_case> &i) { return std::string(i.param.name); });

}  // namespace
