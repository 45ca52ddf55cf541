// The presentation diagnostics without a device: every switch from its
// variable (forms that do not parse leave their tool off), the interval
// file's settings hash, and the flicker scan over frames made here: a block
// that flips on alternating frames is a hit written as a PPM three frames
// wide, a steady picture and a slow fade are not.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "runtime/nvn/vulkan/frame/vk_pdiag_internal.h"
#include "tests/support/test_util.h"

namespace {

std::map<std::string, std::string> g_env;
const char *fake_env(const char *name)
{
    auto it = g_env.find(name);
    return it == g_env.end() ? nullptr : it->second.c_str();
}

vk_pdiag_config parse(const std::map<std::string, std::string> &env)
{
    g_env = env;
    return vk_pdiag_parse(fake_env);
}

TEST(VkPdiagSwitches, DefaultsWithNothingSet)
{
    const vk_pdiag_config c = parse({});
    EXPECT_EQ(c.trace_last, 0);
    EXPECT_EQ(c.rec_first, -1);
    EXPECT_EQ(c.rec_w, 480u);
    EXPECT_EQ(c.rec_h, 270u);
    EXPECT_EQ(c.rec_out, "build/rec");
    EXPECT_EQ(c.ini, "tavo.ini");
    EXPECT_FALSE(c.dup_check || c.scan || c.log_hitch || c.present_stats || c.exit_after_shot || c.gpuprof_slow);
    EXPECT_EQ(c.dup_values, -1);
    EXPECT_EQ(c.debug_len, 1);
    EXPECT_DOUBLE_EQ(c.fps_interval_s, 2.0);
    EXPECT_TRUE(c.intervals.empty());
}

TEST(VkPdiagSwitches, Forms)
{
    const vk_pdiag_config c = parse({{"TAVO_TRACE_PRESENT", "5:9"},
                                     {"TAVO_TEST_HITCH", "3:4:50"},
                                     {"TAVO_WATCH_MEM", "7000001000:1"},
                                     {"TAVO_REC", "10:20"},
                                     {"TAVO_REC_SIZE", "64x32"},
                                     {"TAVO_REC_OUT", "/tmp/x"},
                                     {"TAVO_LOG_HITCH", "yes"},
                                     {"TOLVENAR_SHOT_AT", "10,20,15"},
                                     {"TOLVENAR_GPUPROF_AT", "7"},
                                     {"TOLVENAR_DEBUG_FRAME", "4"},
                                     {"TOLVENAR_DEBUG_FRAMES", "0"},
                                     {"TOLVENAR_FPS_INTERVAL", "0.25"}});
    EXPECT_EQ(c.trace_first, 5);
    EXPECT_EQ(c.trace_last, 9);
    EXPECT_EQ(c.hitch_ms, 50);
    EXPECT_EQ(c.watch_address, 0x7000001000ull);
    EXPECT_EQ(c.rec_first, 10);
    EXPECT_EQ(c.rec_last, 20);
    EXPECT_EQ(c.rec_w, 64u);
    EXPECT_EQ(c.rec_h, 32u);
    EXPECT_EQ(c.rec_out, "/tmp/x");
    EXPECT_TRUE(c.log_hitch);
    EXPECT_EQ(c.shot_at, (std::vector<uint64_t>{10, 20, 15}));
    EXPECT_EQ(c.gpuprof_at, std::vector<uint64_t>{7});
    EXPECT_EQ(c.debug_start, 4);
    EXPECT_EQ(c.debug_len, 1) << "at least one frame";
    EXPECT_DOUBLE_EQ(c.fps_interval_s, 0.25);
}

TEST(VkPdiagSwitches, FormsThatDoNotParseLeaveTheirToolOff)
{
    const std::string long_dir(401, 'd');
    struct row {
        const char *what;
        std::map<std::string, std::string> env;
        bool recorder;
    } rows[] = {
        {"first below last", {{"TAVO_REC", "6:2"}}, false},
        {"equal frames", {{"TAVO_REC", "6:6"}}, false},
        {"not numbers", {{"TAVO_REC", "a:b"}}, false},
        {"a size without both sides", {{"TAVO_REC", "1:5"}, {"TAVO_REC_SIZE", "640x0"}}, false},
        {"a size that is not WxH", {{"TAVO_REC", "1:5"}, {"TAVO_REC_SIZE", "640"}}, false},
        {"a scan folder over 400 bytes", {{"TAVO_REC_SCAN", long_dir}}, false},
        {"a scan threshold that is not a number", {{"TAVO_REC_SCAN", "out:x"}}, false},
        {"a good pair", {{"TAVO_REC", "2:6"}}, true},
        {"a scan folder of 400 bytes", {{"TAVO_REC_SCAN", std::string(400, 'd')}}, true},
    };
    for (const row &r : rows) {
        const vk_pdiag_config c = parse(r.env);
        EXPECT_EQ(c.rec_first >= 0, r.recorder) << r.what;
    }
    EXPECT_EQ(parse({{"TAVO_TRACE_PRESENT", "3"}}).trace_last, 0) << "one number is not a range";
    EXPECT_EQ(parse({{"TAVO_TEST_HITCH", "1:2"}}).hitch_ms, 0);
    EXPECT_EQ(parse({{"TAVO_WATCH_MEM", "zz:1"}}).watch_enable, 0u);
    EXPECT_FALSE(parse({{"TAVO_LOG_HITCH", "0"}}).log_hitch) << "a value beginning with 0 is off";
    EXPECT_DOUBLE_EQ(parse({{"TOLVENAR_FPS_INTERVAL", "soon"}}).fps_interval_s, 2.0);
}

TEST(VkPdiagSwitches, ScanForm)
{
    struct row {
        const char *text;
        bool ok;
        const char *dir;
        float threshold;
        uint32_t block;
    } rows[] = {
        {"out", true, "out", 40, 40},
        {"out:25", true, "out", 25, 40},
        {"out:25:16", true, "out", 25, 16},
        {"C:\\frames:25:16", true, "C:\\frames", 25, 16},  // the drive letter stays in the folder
        {"C:", true, "C:", 40, 40},
        {"out:30:4", true, "out", 30, 8},                  // a block below 8 becomes 8
        {"out:30:0", true, "out", 30, 8},
        {":25", false, "", 0, 0},
        {"out:25:x", false, "", 0, 0},
    };
    for (const row &r : rows) {
        std::string dir;
        float threshold = 40;
        uint32_t block = 40;
        EXPECT_EQ(vk_parse_scan(r.text, &dir, &threshold, &block), r.ok) << r.text;
        if (!r.ok) continue;
        EXPECT_EQ(dir, r.dir) << r.text;
        EXPECT_FLOAT_EQ(threshold, r.threshold) << r.text;
        EXPECT_EQ(block, r.block) << r.text;
    }
    const vk_pdiag_config c = parse({{"TAVO_REC_SCAN", "C:/scan:25:16"}});
    EXPECT_TRUE(c.scan);
    EXPECT_EQ(c.scan_dir, "C:/scan");
    EXPECT_EQ(c.rec_first, 0) << "scans from frame 0 without TAVO_REC";
}

TEST(VkPdiagConfigHash, KnownBytes)
{
    EXPECT_EQ(vk_config_hash(nullptr, 0), 0x14650fb0739d0383ull);
    const uint8_t one[] = {0x61};
    EXPECT_EQ(vk_config_hash(one, 1), (0x14650fb0739d0383ull ^ 0x61) * 0x100000001b3ull);
}

// Frames of w x h RGBA: grey, with block (bx, by) of `block` pixels set to
// `v` (all three colours).
std::vector<uint8_t> frame_with(uint32_t w, uint32_t h, uint32_t block, uint32_t bx, uint32_t by, uint8_t v)
{
    std::vector<uint8_t> px((size_t)w * h * 4);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            const bool in = x / block == bx && y / block == by;
            uint8_t *p = &px[4 * ((size_t)y * w + x)];
            p[0] = p[1] = p[2] = in ? v : 100;
            p[3] = 255;
        }
    return px;
}

class VkFlicker : public testing::Test {
protected:
    std::string scan(const std::vector<std::vector<uint8_t>> &frames, bool all = false)
    {
        vk_flicker f;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(vk_flicker_init(&f, dir.path, 40, 16, all, kW, kH, vk_flicker_bytes(kW, kH, 16)));
        for (size_t i = 0; i < frames.size(); i++) vk_flicker_feed(&f, frames[i].data(), 100 + i);
        return testing::internal::GetCapturedStderr();
    }
    static constexpr uint32_t kW = 64, kH = 48;
    tavo_test::TempDir dir;
};

TEST_F(VkFlicker, AlternatingBlockIsAHitWithItsPicture)
{
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 20; i++) frames.push_back(frame_with(kW, kH, 16, 2, 1, i % 2 ? 250 : 100));
    const std::string err = scan(frames);
    EXPECT_NE(err.find("[flicker] scanning 64x48 frames, 16x16 px blocks, threshold 40, hits in " + dir.path + "\n"),
              std::string::npos)
        << err;
    // The first centre is the 9th frame fed (frame 108, the block dark
    // between two bright ones); the next report may come only more than 8
    // frames later, past the frames fed.
    EXPECT_NE(err.find("[flicker] frame 108: block 2,1 (px 32,16), 1-frame window, strength 150 calm back dark\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(tavo_test::lines_with(err, "[flicker] frame").size(), 1u) << err;
    bool ok = false;
    const std::string ppm = tavo_test::read_file(dir.file("flicker_00000108.ppm"), &ok);
    ASSERT_TRUE(ok) << err;
    const std::string header = "P6\n192 48\n255\n";
    ASSERT_EQ(ppm.substr(0, header.size()), header);
    ASSERT_EQ(ppm.size(), header.size() + 192u * 48 * 3);
    // Row 20, the block's column 40 in each third: before, centre, after.
    const size_t row = header.size() + 20u * 192 * 3;
    EXPECT_EQ((uint8_t)ppm[row + 40 * 3], 250);
    EXPECT_EQ((uint8_t)ppm[row + (64 + 40) * 3], 100);
    EXPECT_EQ((uint8_t)ppm[row + (128 + 40) * 3], 250);
}

// The scan keeps 17 frames on the host: beyond what the machine can spare
// it is refused before anything is allocated, with no line of its own (the
// recorder says why it is off).
TEST_F(VkFlicker, FramesBeyondTheMemoryBudgetAreRefused)
{
    const uint64_t need = vk_flicker_bytes(kW, kH, 16);
    EXPECT_EQ(need, 17u * (kW * kH * 4 + (kW / 16) * (kH / 16) * 4));
    vk_flicker f;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(vk_flicker_init(&f, dir.path, 40, 16, false, kW, kH, need - 1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(f.pixels[0].empty());
    EXPECT_EQ(f.w, 0u);
    const std::vector<uint8_t> frame = frame_with(kW, kH, 16, 0, 0, 180);
    vk_flicker_feed(&f, frame.data(), 1); // a refused scan takes nothing
    EXPECT_EQ(f.count, 0u);

    // The budget is a part of this machine's memory.
    const uint64_t budget = vk_flicker_budget();
    const uint64_t physical = (uint64_t)sysconf(_SC_PHYS_PAGES) * (uint64_t)sysconf(_SC_PAGESIZE);
    EXPECT_GT(budget, 0u);
    EXPECT_LE(budget, physical / 2);
}

TEST_F(VkFlicker, SteadyAndFadingPicturesAreNot)
{
    std::vector<std::vector<uint8_t>> steady, fade;
    for (int i = 0; i < 30; i++) {
        steady.push_back(frame_with(kW, kH, 16, 0, 0, 180));
        fade.push_back(frame_with(kW, kH, 16, 1, 1, (uint8_t)(100 + 5 * i)));
    }
    EXPECT_EQ(scan(steady).find("[flicker] frame"), std::string::npos);
    EXPECT_EQ(scan(fade).find("[flicker] frame"), std::string::npos);
    EXPECT_FALSE(tavo_test::file_exists(dir.file("flicker_00000108.ppm")));
}

}  // namespace
