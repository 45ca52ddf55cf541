// The presentation diagnostics on lavapipe, each from its variable in a
// child of this binary that presents host textures: present trace, debug
// frames, GPU-profile trigger, FPS report with the title and present
// statistics; the duplicate check's "=" history; the raw recorder's bytes
// against the presented pictures (and its refusals, a scan beyond the
// machine's memory among them); a flicker hit on
// alternating frames; the interval file's settings hash recomputed in
// Python; exactly the TOLVENAR_SHOT_AT frames; and the periodic shot's exit
// that keeps the buffered metrics rows and interval lines.
#include <gtest/gtest.h>

#include <SDL3/SDL_video.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/core/settings.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/frame/vk_pdiag_internal.h"
#include "runtime/services/input.h"
#include "tests/runtime/nvn/vulkan/frame/vk_present_kit.h"
#include "tests/runtime/nvn/vulkan/vk_test_support.h"
#include "tests/support/stb_image_static.h"

namespace {

// Every child texture is 48x24, so each picture is 48*24*4 = 4608 bytes; the trace's "(48x24)",
// the TAVO_REC_SIZE values and the recorder's byte count all rest on this size.
constexpr uint32_t kW = 48, kH = 24;

// Frame i's picture: every texel known from (x, y, i).
std::vector<uint8_t> picture(int i)
{
    // Each channel wraps modulo 256 through the uint8_t cast; at x=47 and i=5, red is 47*5+5 =
    // 240. From frame i-1 to frame i, red and green rise by 1 and blue by 20 in every texel, so no
    // two consecutive moving frames are equal.
    std::vector<uint8_t> px(kW * kH * 4);
    for (uint32_t y = 0; y < kH; y++)
        for (uint32_t x = 0; x < kW; x++) {
            uint8_t *p = &px[4 * (y * kW + x)];
            p[0] = (uint8_t)(x * 5 + (uint32_t)i);
            p[1] = (uint8_t)(y * 9 + (uint32_t)i);
            p[2] = (uint8_t)(i * 20);
            p[3] = 255;
        }
    return px;
}

// A grey picture with one 8x8 block that is bright on odd frames.
std::vector<uint8_t> blinking(int i)
{
    // Every byte starts at 90, alpha included. The block covers x 16..23 and y 8..15, which is
    // block (2,1) at pixel (16,8) with 8-pixel blocks. It goes from 90 to 240, a difference of
    // 150.
    std::vector<uint8_t> px(kW * kH * 4, 90);
    for (uint32_t y = 8; y < 16; y++)
        for (uint32_t x = 16; x < 24; x++) px[4 * (y * kW + x)] = px[4 * (y * kW + x) + 1] = px[4 * (y * kW + x) + 2] = i % 2 ? 240 : 90;
    // The fill set alpha to 90 as well, so this pass sets every fourth byte to 255 to make each
    // texel opaque.
    for (size_t k = 3; k < px.size(); k += 4) px[k] = 255;
    return px;
}

// The child's frames: `frames` presents of the kind the parent names.
void present_frames(const char *kind, int frames)
{
    // One host texture is reused for every present. "still" repeats frame 0's picture, "blink"
    // alternates the block, and any other kind, such as the parent's "moving", gives a new picture
    // each frame.
    nvn_texture t = vpk::host_texture(kW, kH);
    const std::string k = kind;
    for (int i = 0; i < frames; i++) {
        if (k == "still")
            vpk::present_pixels(t, picture(0));
        else if (k == "blink")
            vpk::present_pixels(t, blinking(i));
        else
            vpk::present_pixels(t, picture(i));
    }
    renderer_sync();
}

// This fixture runs on the child side. Its tests do work only when vkt::is_child() holds; the
// parent fixture VkPdiag starts them through vkt::run_self with the variables under test.
class VkPdiagGpu : public testing::Test {
protected:
    // This runs once per suite, before any SetUp, so the device comes up in the parent process
    // too, even though every test there is skipped.
    static void SetUpTestSuite() { vkt::device_up(); }
    void SetUp() override
    {
        // In a plain run of the binary both child tests report as skipped, since they would
        // present without the variables the parent sets.
        if (!vkt::is_child()) {
            GTEST_SKIP() << "runs as a child";
        }
        // run() sets VKT_CWD to the parent's temp directory, so relative outputs such as
        // build/frames land where the parent looks for them.
        if (const char *cwd = std::getenv("VKT_CWD")) {
            ASSERT_EQ(chdir(cwd), 0) << cwd;
        }
    }
    // atoi turns text that is not a number into 0; the fallback applies only when the variable is
    // unset.
    static int knob(const char *name, int fallback)
    {
        const char *v = std::getenv(name);
        return v ? std::atoi(v) : fallback;
    }
};

// Without VKT_FRAMES the child presents 10 frames.
TEST_F(VkPdiagGpu, ChildFrames) { present_frames(std::getenv("VKT_KIND"), knob("VKT_FRAMES", 10)); }

// Debug frames by variable and by F9, the profile of a listed frame, and
// the FPS in the title.
TEST_F(VkPdiagGpu, ChildTools)
{
    // This turns on the title FPS whose " fps" ending is checked at the end.
    g_settings.show_fps = 1;
    nvn_texture t = vpk::host_texture(kW, kH);
    std::set<int> debug;
    // 125 frames is enough for the present statistics' one 120-frame report.
    for (int frame = 1; frame <= 125; frame++) {
        // The F9 request is raised at frame 6. With TOLVENAR_DEBUG_FRAMES=2 from the parent, the
        // debug frames it yields are 7 and 8.
        if (frame == 6) __atomic_store_n(&g_debug_frame_request, 1, __ATOMIC_SEQ_CST);
        vpk::present_pixels(t, picture(frame));
        // The flag is read after the present, so a frame counts when the flag still holds once it
        // is presented. The variables "3" and "2" give frames 3 and 4.
        if (g_debug_frame) debug.insert(frame);
        // Nine sleeps of 20 ms put at least 0.18 s into the run, longer than the parent's 0.05 s
        // FPS interval.
        if (frame < 10) usleep(20000);
    }
    EXPECT_EQ(debug, (std::set<int>{3, 4, 7, 8})) << "frames 3 and 4 by variable, 7 and 8 after F9 at 6";
    const char *title = SDL_GetWindowTitle(ui_window());
    ASSERT_NE(title, nullptr);
    const std::string s = title;
    EXPECT_EQ(s.substr(s.size() - 4), " fps") << s;
}

// This is the parent side: each test starts one child of this binary with variables, then reads
// its exit code, output and the files in dir.
class VkPdiag : public testing::Test {
protected:
    // env is taken by value, so the VKT_CWD and window entries added here never reach the caller's
    // map.
    tavo_test::RunResult run(const std::string &test, std::map<std::string, std::string> env)
    {
        env["VKT_CWD"] = dir.path;
        // A small window keeps the present chain cheap.
        env["TOLVENAR_WINDOW"] = "160x90";
        auto res = vkt::run_self("VkPdiagGpu." + test, env);
        return res;
    }
    // The exit-code check is a non-fatal EXPECT, so the caller can still inspect the output of a
    // child that failed.
    tavo_test::RunResult frames(const char *kind, int n, std::map<std::string, std::string> env)
    {
        env["VKT_KIND"] = kind;
        env["VKT_FRAMES"] = std::to_string(n);
        auto res = run("ChildFrames", env);
        EXPECT_EQ(res.exit_code, 0) << res.out << res.err;
        return res;
    }
    // A fresh directory serves each test: it is the child's working directory and holds every
    // output file checked.
    tavo_test::TempDir dir;
};

TEST_F(VkPdiag, TraceDebugProfileFpsAndPresentStatistics)
{
    // "2:3" traces only frames 2 and 3, which gives the two lines asserted below. "2" in
    // TOLVENAR_GPUPROF_AT profiles the frame after frame 2.
    const auto r = run("ChildTools", {{"TAVO_TRACE_PRESENT", "2:3"},
                                      {"TOLVENAR_DEBUG_FRAME", "3"},
                                      {"TOLVENAR_DEBUG_FRAMES", "2"},
                                      {"TOLVENAR_GPUPROF_AT", "2"},
                                      {"TOLVENAR_FPS_INTERVAL", "0.05"},
                                      {"TAVO_PRESENT_STATS", "1"}});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto trace = tavo_test::lines_with(r.err, "[present] frame ");
    ASSERT_EQ(trace.size(), 2u) << r.err;
    // rfind(prefix, 0) == 0 is a starts-with check, used throughout.
    EXPECT_EQ(trace[0].rfind("[present] frame 2: texture 0x", 0), 0u) << trace[0];
    EXPECT_NE(trace[0].find(" (48x24), 0 draws since the last present"), std::string::npos) << trace[0];
    EXPECT_EQ(trace[1].rfind("[present] frame 3: ", 0), 0u) << trace[1];
    const auto debug = tavo_test::lines_with(r.err, "===== debug frame ");
    EXPECT_EQ(debug, (std::vector<std::string>{"===== debug frame 3 =====", "===== debug frame 4 =====",
                                               "===== debug frame 7 =====", "===== debug frame 8 ====="}));
    const auto profile = tavo_test::lines_with(r.err, "[gpuprof] ");
    ASSERT_GE(profile.size(), 1u) << "the profile of the frame after frame 2: " << r.err;
    EXPECT_NE(profile[0].find(" marks, "), std::string::npos) << profile[0];
    const auto fps = tavo_test::lines_with(r.err, "[vk] t=");
    ASSERT_GE(fps.size(), 1u) << r.err;
    EXPECT_NE(fps[0].find(" fps max "), std::string::npos) << fps[0];
    EXPECT_NE(fps[0].find("ms level  (0 draws, 0 skipped, "), std::string::npos) << fps[0];
    // Of the 125 frames, exactly one 120-frame statistics line must appear.
    const auto stats = tavo_test::lines_with(r.err, "[present] 120 frames: min ");
    ASSERT_EQ(stats.size(), 1u) << r.err;
    EXPECT_NE(stats[0].find(" | <25 ms "), std::string::npos) << stats[0];

    // A last frame of 0 is below the first, 2, so tracing stays off for the default 10 frames.
    const auto quiet = run("ChildFrames", {{"TAVO_TRACE_PRESENT", "2:0"}, {"VKT_KIND", "moving"}});
    EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
    EXPECT_EQ(quiet.err.find("[present] frame"), std::string::npos) << "a last frame of 0 is off: " << quiet.err;
}

TEST_F(VkPdiag, DuplicateCheckHistory)
{
    // The duplicate report covers 120 of the 130 frames with one character per frame: "=" for a
    // repeat and "." for a new image.
    const auto still = frames("still", 130, {{"TAVO_DUP_CHECK", "1"}});
    EXPECT_NE(still.err.find("[dup] 120 of 120 frames repeated the previous image: " + std::string(120, '=') + "\n"),
              std::string::npos)
        << still.err;
    // With TAVO_DUP_VALUES at 3, the value lines run from frame 3 to frame 92, so 92-3+1 = 90
    // lines.
    const auto moving = frames("moving", 130, {{"TAVO_DUP_CHECK", "1"}, {"TAVO_DUP_VALUES", "3"}});
    EXPECT_NE(moving.err.find("[dup] 0 of 120 frames repeated the previous image: " + std::string(120, '.') + "\n"),
              std::string::npos)
        << moving.err;
    const auto values = tavo_test::lines_with(moving.err, "[dupv] ");
    ASSERT_EQ(values.size(), 90u) << moving.err;
    EXPECT_EQ(values.front().rfind("[dupv] 3 ", 0), 0u) << values.front();
    EXPECT_EQ(values.back().rfind("[dupv] 92 ", 0), 0u) << values.back();
}

TEST_F(VkPdiag, RecorderBytesArePresentedPictures)
{
    // The range 2:7 records frames 2 through 6. That is five frames of 4608 bytes, 23040 bytes in
    // rec.raw, with one "frame time" line each in rec.txt.
    const auto r = frames("moving", 12, {{"TAVO_REC", "2:7"}, {"TAVO_REC_SIZE", "48x24"}, {"TAVO_REC_OUT", dir.file("rec")}});
    bool ok = false;
    const std::string raw = tavo_test::read_file(dir.file("rec.raw"), &ok);
    ASSERT_TRUE(ok) << r.err;
    const std::string txt = tavo_test::read_file(dir.file("rec.txt"));
    const size_t frame_bytes = kW * kH * 4;
    ASSERT_EQ(raw.size(), 5 * frame_bytes) << "frames 2 to 6, the last ones written after the range";
    unsigned long long f = 0, t = 0, last_t = 0;
    const char *at = txt.c_str();
    for (int k = 0; k < 5; k++) {
        int used = 0;
        // %n stores how many characters were consumed, so `at` steps from line to line. The times
        // must rise strictly, and each frame's bytes must equal picture(f).
        ASSERT_EQ(std::sscanf(at, "%llu %llu\n%n", &f, &t, &used), 2) << txt;
        at += used;
        EXPECT_EQ(f, 2u + k) << txt;
        EXPECT_GT(t, last_t) << txt;
        last_t = t;
        const std::vector<uint8_t> want = picture(2 + k);
        EXPECT_EQ(raw.compare(k * frame_bytes, frame_bytes, std::string(want.begin(), want.end())), 0) << "frame " << f;
    }
    // After five lines the text must be fully consumed.
    EXPECT_EQ(*at, 0) << txt;
}

TEST_F(VkPdiag, RecorderRefusals)
{
    // A reversed range leaves the recorder off without a word: no file and no [rec] line.
    const auto reversed = frames("moving", 8, {{"TAVO_REC", "6:2"}, {"TAVO_REC_OUT", dir.file("a")}});
    EXPECT_FALSE(tavo_test::file_exists(dir.file("a.raw")));
    EXPECT_EQ(reversed.err.find("[rec]"), std::string::npos) << reversed.err;
    // An impossible size is refused with exactly one [rec] line naming the device limit, and no
    // file is made.
    const auto huge = frames("moving", 8, {{"TAVO_REC", "0:4"}, {"TAVO_REC_SIZE", "100000x100000"},
                                           {"TAVO_REC_OUT", dir.file("b")}});
    EXPECT_FALSE(tavo_test::file_exists(dir.file("b.raw")));
    const auto lines = tavo_test::lines_with(huge.err, "[rec] ");
    ASSERT_EQ(lines.size(), 1u) << huge.err;
    EXPECT_NE(lines[0].find("[rec] recording size 100000x100000 is beyond the device's "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(": recorder off"), std::string::npos) << lines[0];
}

// 17 frames of 16384 x 16384 to scan are 17 GiB of host memory: where the
// machine cannot spare that, the recorder is off with one line, before it
// makes its image and buffers.
TEST_F(VkPdiag, AScanBeyondTheMachinesMemoryIsOff)
{
    // The 40 is the scan's default block size. Only machines whose budget is smaller than 17
    // frames of 16384x16384 take the refusal path.
    if (vk_flicker_bytes(16384, 16384, 40) <= vk_flicker_budget()) GTEST_SKIP() << "this machine can spare 17 GiB";
    const auto r = frames("moving", 6, {{"TAVO_REC_SCAN", dir.path}, {"TAVO_REC_SIZE", "16384x16384"}});
    const auto lines = tavo_test::lines_with(r.err, "[rec] ");
    ASSERT_EQ(lines.size(), 1u) << r.err;
    // The expected figure is the byte count shifted right by 20, so MiB rounded down.
    const std::string need = std::to_string(vk_flicker_bytes(16384, 16384, 40) >> 20);
    EXPECT_EQ(lines[0].rfind("[rec] 17 frames of 16384x16384 to scan need " + need + " MiB, ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" MiB can be spared: recorder off"), std::string::npos) << lines[0];
    EXPECT_EQ(r.err.find("[flicker]"), std::string::npos) << r.err;
}

TEST_F(VkPdiag, FlickerScanHitOnAlternatingFrames)
{
    // "dir:30:8" means folder, threshold 30 and 8-pixel blocks, so the 48x24 frames form a 6x3
    // grid of blocks.
    const auto r = frames("blink", 24, {{"TAVO_REC_SCAN", dir.path + ":30:8"}, {"TAVO_REC_SIZE", "48x24"}});
    EXPECT_NE(r.err.find("[flicker] scanning 48x24 frames, 8x8 px blocks, threshold 30, hits in " + dir.path + "\n"),
              std::string::npos)
        << r.err;
    // Frame 8 is dark between the bright odd frames 7 and 9, and its strength is 240-90 = 150 at
    // block (2,1).
    EXPECT_NE(r.err.find("[flicker] frame 8: block 2,1 (px 16,8), 1-frame window, strength 150 calm back dark\n"),
              std::string::npos)
        << r.err;
    bool ok = false;
    const std::string ppm = tavo_test::read_file(dir.file("flicker_00000008.ppm"), &ok);
    ASSERT_TRUE(ok) << r.err;
    // The picture is three frames wide, 3*48 = 144 by 24. The header "P6\n144 24\n255\n" is 3+7+4
    // = 14 bytes, and 144*24*3 RGB bytes follow.
    EXPECT_EQ(ppm.rfind("P6\n144 24\n255\n", 0), 0u) << "before, centre and after side by side";
    EXPECT_EQ(ppm.size(), 14u + 144 * 24 * 3);
}

// The settings file's hash as the interval file's header gives it.
const char kHash[] = R"(
import sys
h = 0x14650fb0739d0383
try:
    data = open(sys.argv[1], 'rb').read()
except OSError:
    data = b''
for b in data:
    h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
print('%016x' % h)
)";

TEST_F(VkPdiag, IntervalFileWithTheSettingsHash)
{
    // The hash is checked twice, for a written ini and for a path that does not exist. The Python
    // script hashes the missing file as empty input, and the header must match in both cases.
    ASSERT_TRUE(tavo_test::write_file(dir.file("tavo.ini"), "fps=30\nvsync=1\n"));
    struct row {
        std::string ini;
    } rows[] = {{dir.file("tavo.ini")}, {dir.file("missing.ini")}};
    for (const row &w : rows) {
        const std::string path = dir.file("iv.csv");
        const auto r = frames("moving", 6, {{"TAVO_NATIVE_INTERVALS", path}, {"TAVO_INI", w.ini}});
        // print() ends the hash with a newline, which is why py.out sits directly before the
        // column header in the search below.
        const auto py = tavo_test::run({"/usr/bin/python3", "-c", kHash, w.ini});
        ASSERT_EQ(py.exit_code, 0) << py.err;
        const std::string text = tavo_test::read_file(path);
        const std::string head = "#mode=native-intervals\n#gpu=" + std::string(g_vk.props.deviceName) + "\n#driver=";
        EXPECT_EQ(text.rfind(head, 0), 0u) << text;
        // The first row, for frame 1, must read frame_ms 0 and gpu_ms -1.
        EXPECT_NE(text.find("\n#config=" + py.out + "frame,frame_ms,gpu_ms\n1,0.000000,-1\n2,"), std::string::npos)
            << w.ini << "\n" << text;
        // Six presented frames give rows 1 to 6 and no row 7.
        EXPECT_NE(text.find("\n6,"), std::string::npos) << text;
        EXPECT_EQ(text.find("\n7,"), std::string::npos) << text;
    }
}

// files_in returns names in sorted order with dot entries left out; a directory that cannot be
// opened gives an empty list.
std::vector<std::string> files_in(const std::string &path)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(path.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(VkPdiag, ScreenshotsAtListedFrames)
{
    // Shots are taken in list order as frames go by: 3, then 5. 2 is already past once 5 is taken,
    // and 9 lies beyond the 8 frames.
    frames("moving", 8, {{"TOLVENAR_SHOT_AT", "3,5,2,9"}});
    EXPECT_EQ(files_in(dir.file("build/frames")), (std::vector<std::string>{"frame_00003.png", "frame_00005.png"}))
        << "2 comes after 5 and is skipped; 9 is never reached";
    int w = 0, h = 0, n = 0;
    ASSERT_TRUE(stbi_info(dir.file("build/frames/frame_00005.png").c_str(), &w, &h, &n));
    EXPECT_EQ(w, (int)kW);
    EXPECT_EQ(h, (int)kH);
}

TEST_F(VkPdiag, PeriodicShotExitKeepsBufferedFiles)
{
    // A shot every 4 frames with exit-after-shot ends the child at frame 4 with status 0, before
    // gtest can print its PASSED line.
    const auto r = run("ChildFrames", {{"VKT_KIND", "moving"},
                                       {"VKT_FRAMES", "12"},
                                       {"TOLVENAR_SCREENSHOT_EVERY", "4"},
                                       {"TOLVENAR_EXIT_AFTER_SHOT", "1"},
                                       {"TAVO_METRICS", dir.file("m.csv")},
                                       {"TAVO_NATIVE_INTERVALS", dir.file("iv.csv")}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find("[  PASSED  ]"), std::string::npos) << "the shot ended the run";
    // Only one shot is taken, and it goes directly into build.
    EXPECT_EQ(files_in(dir.file("build")), std::vector<std::string>{"frame_00004.png"});
    const std::string metrics = tavo_test::read_file(dir.file("m.csv"));
    // The metrics file keeps the row for frame 4 and has none after it. The interval file must
    // also hold row 4, although the process exited from the shot.
    EXPECT_EQ(tavo_test::lines_with(metrics, "4,").size(), 1u) << metrics;
    EXPECT_EQ(metrics.find("\n5,"), std::string::npos) << metrics;
    const std::string intervals = tavo_test::read_file(dir.file("iv.csv"));
    EXPECT_NE(intervals.find("\n4,"), std::string::npos) << intervals;
}

}  // namespace
