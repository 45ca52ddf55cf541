// The demo's feedback and save-slots scenarios through the program (lavapipe
// with validation, SDL's offscreen driver, a working folder of its own).
// feedback: the window shot of its second frame equals the picture this test
// rasterises from the scene the scenario is asked to draw (listed in
// demo/gamelib/scenarios/feedback.c), with amd_fix on (snapshot copies) and
// off (the native feedback-loop layout), and with the cliff batch off; the
// statistics report names the cliff batch's instanced draws and counts
// the snapshot copies.
// save-slots: with TAVO_THUMB_FS naming the demo's fragment shader, the CRC
// the game prints over the thumbnail's guest storage equals the CRC of this
// test's picture in its own block-linear arrangement; without it nothing
// writes the storage.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include "demo/gamelib/demo_shaders.h"
}
#include "tests/runtime/nvn/vulkan/vk_demo_shot.h"
#include "tests/runtime/nvn/vulkan/vk_demo_validation.h"

namespace {

constexpr int kW = 1280, kH = 720;

struct rgb {
    int r, g, b;
};

// A picture in memory rows (row 0 is the bottom row of the window).
struct picture {
    int w, h;
    std::vector<rgb> px;
    picture(int width, int height, rgb c) : w(width), h(height), px((size_t)width * height, c) {}
    void fill(int x0, int y0, int x1, int y1, rgb c)
    {
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++) px[(size_t)y * w + x] = c;
    }
    void place(const picture &src, int x0, int y0)
    {
        for (int y = 0; y < src.h; y++)
            for (int x = 0; x < src.w; x++) px[(size_t)(y0 + y) * w + x0 + x] = src.px[(size_t)y * src.w + x];
    }
};

rgb plus(rgb a, rgb k) { return {std::min(a.r + k.r, 255), std::min(a.g + k.g, 255), std::min(a.b + k.b, 255)}; }

picture feedback_scene()
{
    picture win(kW, kH, {24, 40, 72});
    picture a(256, 128, {0, 0, 0});
    const rgb b0{40, 80, 120}, b1{200, 100, 50}, k1{60, 60, 60}, k2{20, 30, 10};
    a.fill(128, 0, 256, 64, plus({100, 50, 0}, k1));  // its own texels plus the constant
    a.fill(0, 0, 128, 64, plus(b0, k2));               // two reads of B
    a.fill(0, 64, 256, 128, plus(b1, k2));             // after B's clear
    win.place(a, 40, 40);
    picture c(128, 128, {0, 0, 0});
    for (int i = 0; i < 64; i++)
        c.fill(16 * (i % 8), 16 * (i / 8), 16 * (i % 8) + 8, 16 * (i / 8) + 8, {(4 * i) & 255, 255 - 3 * i, 100});
    win.place(c, 400, 40);
    win.fill(40, 300, 200, 400, {200, 60, 40});   // the vertex writer's quad
    win.fill(240, 300, 400, 400, {200, 60, 40});  // drawn from what it stored
    return win;
}

// Pixels of the shot that differ (the window shows memory row y at image
// row kH - 1 - y).
size_t wrong_pixels(const vk_demo::shot &s, const picture &want, std::string *first)
{
    size_t bad = 0;
    for (int y = 0; y < kH; y++)
        for (int x = 0; x < kW; x++) {
            const uint8_t *got = &s.rgba[((size_t)(kH - 1 - y) * kW + x) * 4];
            const rgb w = want.px[(size_t)y * kW + x];
            if (got[0] == w.r && got[1] == w.g && got[2] == w.b && got[3] == 255) continue;
            if (!bad++)
                *first = "(" + std::to_string(x) + ", " + std::to_string(y) + "): " + std::to_string(got[0]) + " " +
                         std::to_string(got[1]) + " " + std::to_string(got[2]) + " want " + std::to_string(w.r) + " " +
                         std::to_string(w.g) + " " + std::to_string(w.b);
        }
    return bad;
}

void expect_clean_run(const vk_demo::shot &s, const std::string &scenario)
{
    const std::string &err = s.run.err;
    EXPECT_EQ(s.run.signal, 0) << err;
    EXPECT_EQ(s.run.exit_code, 0) << err;
    EXPECT_EQ(err.find("FATAL"), std::string::npos) << err;
    EXPECT_EQ(err.find("draw skipped"), std::string::npos) << err;
    EXPECT_EQ(vk_demo::unexpected_validation(err), std::vector<std::string>{});
    EXPECT_EQ(tavo_test::lines_with(err, "[demo] " + scenario + ": frame ").size(), 2u) << err;
}

// The statistics line of the run, whose one report (at the second frame:
// the first only starts the clock) covers both frames.
std::string stats_line(const std::string &err)
{
    const auto lines = tavo_test::lines_with(err, "[vk] t=");
    return lines.size() == 1 ? lines[0] : "";
}

TEST(FeedbackDemo, WindowShotEqualsTheSceneInEveryMode)
{
    const picture want = feedback_scene();
    struct run {
        const char *what;
        std::map<std::string, std::string> env;
        const char *ini;
        const char *cliff;  // the "[cliff-batch]" line: each frame's 64 draws in one
    } runs[] = {
        {"amd_fix on: snapshot copies", {}, "amd_fix = on\n", "128 logical draws in 2 instanced draws"},
        {"amd_fix off: the native feedback-loop layout", {}, "amd_fix = off\n", "128 logical draws in 2 instanced draws"},
        {"no cliff batch", {{"TAVO_CLIFF_BATCH", "0"}}, "amd_fix = on\n", nullptr},
    };
    for (const run &r : runs) {
        SCOPED_TRACE(r.what);
        std::map<std::string, std::string> env = r.env;
        env["TOLVENAR_FPS_INTERVAL"] = "0.0001";
        // The run goes on past the shot to the second frame's report.
        const vk_demo::shot s = vk_demo::run_scenario("feedback", 2, env, r.ini, {"TOLVENAR_EXIT_AFTER_SHOT"});
        expect_clean_run(s, "feedback");
        ASSERT_EQ(s.w, kW) << s.run.err;
        ASSERT_EQ(s.h, kH) << s.run.err;
        std::string first;
        EXPECT_EQ(wrong_pixels(s, want, &first), 0u) << "first wrong pixel " << first;
        const auto cliff = tavo_test::lines_with(s.run.err, "[cliff-batch]");
        if (r.cliff) {
            ASSERT_EQ(cliff.size(), 1u) << s.run.err;
            EXPECT_EQ(cliff[0], std::string("[cliff-batch] ") + r.cliff);
        } else {
            EXPECT_TRUE(cliff.empty()) << s.run.err;
        }
        // A quad sampling its own target takes a snapshot in every mode.
        const std::string stats = stats_line(s.run.err);
        const size_t at = stats.find(", fbcopy ");
        ASSERT_NE(at, std::string::npos) << s.run.err;
        EXPECT_GT(std::strtoull(stats.c_str() + at + 9, nullptr, 10), 0u) << stats;
    }
}

// The GPU's block-linear arrangement of a 4-byte-texel image: GOBs of 64
// bytes by 8 rows, 2^bh GOBs high per block, blocks left to right, then
// block rows; a 180-row texture takes blocks of 16 GOBs.
std::vector<uint8_t> block_linear(const std::vector<uint8_t> &linear, int w, int h, int bh)
{
    const int row_bytes = w * 4, gobs_x = (row_bytes + 63) / 64, block_rows = 8 << bh;
    const int blocks_y = (h + block_rows - 1) / block_rows;
    std::vector<uint8_t> out((size_t)gobs_x * 512 * (1 << bh) * blocks_y);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < row_bytes; x++) {
            const int in_gob = ((x % 64) / 32) * 256 + ((y % 8) / 2) * 64 + ((x % 32) / 16) * 32 + (y % 2) * 16 + x % 16;
            const size_t at = ((size_t)(y / block_rows) * gobs_x + x / 64) * 512 * (1 << bh) +
                              (size_t)((y % block_rows) / 8) * 512 + in_gob;
            out[at] = linear[(size_t)y * row_bytes + x];
        }
    return out;
}

std::string crc_text(const std::vector<uint8_t> &bytes)
{
    char t[16];
    std::snprintf(t, sizeof t, "%08x", tavo_test::crc32(bytes));
    return t;
}

// The demo fragment shader's fingerprint: the byte hash of its code from
// byte 48 over 512 bytes, zeros past its end.
std::string fs_colour_fingerprint()
{
    const demo_shader *sh = demo_shader_find("fs_colour");
    uint64_t h = 0x14650fb0739d0383ull;
    for (uint32_t i = 48; i < 48 + 512; i++) h = (h ^ (i < sh->size ? sh->code[i] : 0)) * 0x100000001b3ull;
    char t[24];
    std::snprintf(t, sizeof t, "%016llx", (unsigned long long)h);
    return t;
}

TEST(SaveSlotsDemo, CapturedThumbnailIsTheDrawnPicture)
{
    picture thumb(320, 180, {40, 60, 90});
    thumb.fill(20, 20, 140, 100, {220, 120, 40});
    thumb.fill(100, 60, 300, 160, {30, 200, 110});
    thumb.fill(0, 170, 320, 180, {250, 250, 250});
    std::vector<uint8_t> linear;
    for (const rgb &p : thumb.px) linear.insert(linear.end(), {(uint8_t)p.r, (uint8_t)p.g, (uint8_t)p.b, 255});
    const std::vector<uint8_t> storage = block_linear(linear, 320, 180, 4);
    const std::string drawn = crc_text(storage), untouched = crc_text(std::vector<uint8_t>(storage.size()));
    for (bool capture : {true, false}) {
        SCOPED_TRACE(capture ? "TAVO_THUMB_FS names the shader" : "another capture shader");
        const vk_demo::shot s = vk_demo::run_scenario(
            "save-slots", 2, {{"TAVO_THUMB_FS", capture ? fs_colour_fingerprint() : "1"}});
        expect_clean_run(s, "save-slots");
        const std::string want = capture ? drawn : untouched;
        for (int frame = 1; frame <= 2; frame++)
            EXPECT_NE(s.run.err.find("[demo] save-slots: frame " + std::to_string(frame) + " storage crc " + want +
                                     " (" + std::to_string(storage.size()) + " bytes)"),
                      std::string::npos)
                << s.run.err;
        EXPECT_EQ(tavo_test::lines_with(s.run.err, "[t181] thumbnail 320x180 written back").empty(), !capture);
    }
}

}  // namespace
