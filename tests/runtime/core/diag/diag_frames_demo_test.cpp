// Presented frames through the program: the demo game's det-frames
// scenario paints every frame with colour clears from the frame's number,
// the pad, a fold of every button word read so far and a worker thread's
// counter, and prints those inputs. The test computes each picture from
// them and checks it against the frame-hash file and the screenshots (read
// by stb_image, not by the runtime's writer); in deterministic mode two
// runs, and a run replayed from its own recording, present the same
// frames, and one changed button changes that frame and every later one.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb_image.h>
#pragma GCC diagnostic pop

#include "tests/support/test_util.h"

namespace {

using tavo_test::RunOptions;
using tavo_test::RunResult;
using tavo_test::TempDir;

constexpr uint32_t kW = 1280, kH = 720;
// The runtime numbers the game's first present as this frame.
constexpr uint64_t kFirstFrame = 1;

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

RunResult run_frames(const TempDir &cwd, std::map<std::string, std::string> env)
{
    RunOptions opt;
    opt.set_env = std::move(env);
    opt.set_env["TAVO_DEMO_SCENARIO"] = "det-frames";
    opt.set_env["TOLVENAR_DATA_ROOT"] = tavo_test::package_dir();
    for (const char *v : {"TAVO_RELAUNCH", "TAVO_DETERMINISTIC", "TAVO_FRAME_HASH", "TAVO_DET_DIGEST", "TAVO_SHOTS",
                          "TAVO_SHOT_EVERY", "TAVO_SHOT_FROM", "TAVO_EXIT_AFTER_SHOTS", "TOLVENAR_INPUT",
                          "TAVO_INPUT_RECORD", "TAVO_INPUT_REPLAY", "TAVO_INPUT_TIME", "TAVO_TEST_CRASH_AT",
                          "TAVO_TEST_HANG_AT", "TAVO_NO_MINIDUMP", "TAVO_STALL", "TAVO_DEMO_FRAMES",
                          "TOLVENAR_HOST_INPUT", "TAVO_ASYNC_RENDER"})
        if (!opt.set_env.count(v)) opt.unset_env.push_back(v);
    opt.cwd = cwd.path;
    return tavo_test::run({tavo_test::package_dir() + "/build/tavo", tavo_test::package_dir() + "/targets"}, opt);
}

// What the game printed for one frame.
struct frame_inputs {
    uint64_t frame = 0, buttons = 0, counter = 0;
    int32_t lx = 0, ly = 0, rx = 0, ry = 0;
};

std::vector<frame_inputs> inputs_of(const RunResult &r)
{
    std::vector<frame_inputs> out;
    const std::regex line(R"(\[demo\] det-frames: frame (\d+) buttons ([0-9a-f]+) sticks (-?\d+) (-?\d+) (-?\d+) (-?\d+) counter (\d+))");
    for (const std::string &l : tavo_test::lines_with(r.err, "[demo] det-frames: frame ")) {
        std::smatch m;
        if (!std::regex_search(l, m, line)) continue;
        frame_inputs f;
        f.frame = std::stoull(m[1]);
        f.buttons = std::stoull(m[2], nullptr, 16);
        f.lx = std::stoi(m[3]);
        f.ly = std::stoi(m[4]);
        f.rx = std::stoi(m[5]);
        f.ry = std::stoi(m[6]);
        f.counter = std::stoull(m[7]);
        out.push_back(f);
    }
    return out;
}

uint32_t rgba(uint8_t r, uint8_t g, uint8_t b) { return r | (uint32_t)g << 8 | (uint32_t)b << 16 | 0xFF000000u; }
uint8_t stick_byte(int32_t v) { return (uint8_t)((v + 32768) >> 8); }

// The scene as the game describes it: a background, full-height bands of
// the buttons (x 0-319), the sticks (x 960-1279) and the rest (x 600-679).
std::vector<uint32_t> picture(const frame_inputs &f, uint64_t fold)
{
    const uint32_t background = rgba((uint8_t)(f.frame * 37), (uint8_t)f.counter, (uint8_t)fold);
    const uint32_t buttons = rgba((uint8_t)f.buttons, (uint8_t)(f.buttons >> 8), (uint8_t)(f.buttons >> 16));
    const uint32_t sticks = rgba(stick_byte(f.lx), stick_byte(f.ly), stick_byte(f.rx));
    const uint32_t rest = rgba(stick_byte(f.ry), (uint8_t)(fold >> 8), (uint8_t)(f.counter >> 8));
    std::vector<uint32_t> row(kW, background);
    for (uint32_t x = 0; x < 320; x++) row[x] = buttons;
    for (uint32_t x = 960; x < kW; x++) row[x] = sticks;
    for (uint32_t x = 600; x < 680; x++) row[x] = rest;
    std::vector<uint32_t> img;
    img.reserve((size_t)kW * kH);
    for (uint32_t y = 0; y < kH; y++) img.insert(img.end(), row.begin(), row.end());
    return img;
}

uint64_t fnv_words(const uint32_t *w, size_t n)
{
    uint64_t h = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < n; i++) h = (h ^ w[i]) * 0x100000001B3ull;
    return h;
}

// Each presented frame's expected hash, by the runtime's frame number.
std::map<uint64_t, uint64_t> expected_hashes(const std::vector<frame_inputs> &frames)
{
    std::map<uint64_t, uint64_t> out;
    uint64_t fold = 0;
    for (const frame_inputs &f : frames) {
        fold = fold * 31 + f.buttons;
        const std::vector<uint32_t> img = picture(f, fold);
        out[f.frame - 1 + kFirstFrame] = fnv_words(img.data(), img.size());
    }
    return out;
}

// The hash file's lines by frame; header checked.
std::map<uint64_t, uint64_t> hashes_of(const std::string &path)
{
    std::map<uint64_t, uint64_t> out;
    const std::string text = tavo_test::read_file(path);
    const std::string header = "# tavo frame hashes v1: <frame> <fnv1a-64 of the RGBA window image>\n";
    EXPECT_EQ(text.compare(0, header.size(), header), 0) << text;
    const std::regex line(R"((\d+) ([0-9a-f]{16}))");
    for (const std::string &l : tavo_test::lines_with(text, "")) {
        std::smatch m;
        if (l[0] == '#' || !std::regex_match(l, m, line)) continue;
        out[std::stoull(m[1])] = std::stoull(m[2], nullptr, 16);
    }
    return out;
}

std::vector<uint64_t> frames_of(const std::map<uint64_t, uint64_t> &m)
{
    std::vector<uint64_t> out;
    for (const auto &kv : m) out.push_back(kv.first);
    return out;
}

TEST(DetFrames, TwoDeterministicRunsPresentTheSameComputedFrames)
{
    TempDir dir;
    std::vector<std::map<uint64_t, uint64_t>> hashes;
    std::vector<std::vector<std::string>> digests;
    for (int run = 0; run < 2; run++) {
        const std::string hash_file = dir.file("hashes" + std::to_string(run) + ".txt");
        const RunResult r = run_frames(dir, {{"TAVO_DETERMINISTIC", "1"},
                                             {"TAVO_FRAME_HASH", hash_file},
                                             {"TAVO_DET_DIGEST", ""},
                                             {"TAVO_SHOTS", "12:" + dir.file("last.png")},
                                             {"TAVO_EXIT_AFTER_SHOTS", "1"}});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(has(r.err, "[diag] last capture (frame 12) written: exiting\n")) << r.err;
        hashes.push_back(hashes_of(hash_file));
        digests.push_back(tavo_test::lines_with(r.err, "[digest] f"));

        // Every hashed frame is the picture the test computes from what the
        // game printed (the run ends during the frame after the capture).
        const std::map<uint64_t, uint64_t> want = expected_hashes(inputs_of(r));
        ASSERT_GE(hashes.back().size(), 12u) << tavo_test::read_file(hash_file);
        for (const auto &[frame, h] : hashes.back()) {
            ASSERT_TRUE(want.count(frame)) << frame;
            EXPECT_EQ(h, want.at(frame)) << "frame " << frame << "\n" << r.err;
        }
    }
    EXPECT_EQ(hashes[0], hashes[1]);
    EXPECT_EQ(digests[0], digests[1]);
    // One digest line per presented frame up to the capture; the frame
    // after it is hashed and then ends the run before its digest.
    std::vector<uint64_t> digest_frames, want_frames;
    for (const std::string &l : digests[0]) digest_frames.push_back(std::stoull(l.substr(std::strlen("[digest] f"))));
    for (uint64_t f = kFirstFrame; f <= 12; f++) want_frames.push_back(f);
    EXPECT_EQ(digest_frames, want_frames);
    want_frames.push_back(13);
    EXPECT_EQ(frames_of(hashes[0]), want_frames);
}

TEST(DetFrames, ScreenshotsAreTheWindowImageAndHashToTheirFrame)
{
    TempDir dir;
    const std::string hash_file = dir.file("hashes.txt");
    const RunResult r = run_frames(dir, {{"TAVO_DETERMINISTIC", "1"},
                                         {"TAVO_DEMO_FRAMES", "12"},
                                         {"TAVO_FRAME_HASH", hash_file},
                                         {"TAVO_SHOTS", "3:" + dir.file("three.png") + ",7:" + dir.file("seven.png")},
                                         {"TAVO_SHOT_EVERY", "4:" + dir.file("every")},
                                         {"TAVO_SHOT_FROM", "6"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::map<uint64_t, uint64_t> hashes = hashes_of(hash_file);
    const std::map<uint64_t, uint64_t> want = expected_hashes(inputs_of(r));
    struct shot {
        uint64_t frame;
        std::string path;
    };
    // Listed frames, then every 4th from frame 6 (6, 10); 7 is listed.
    const std::vector<shot> shots = {{3, dir.file("three.png")},
                                     {7, dir.file("seven.png")},
                                     {6, dir.file("every/shot_000006.png")},
                                     {10, dir.file("every/shot_000010.png")}};
    for (const shot &s : shots) {
        int w = 0, h = 0, n = 0;
        stbi_uc *px = stbi_load(s.path.c_str(), &w, &h, &n, 4);
        ASSERT_NE(px, nullptr) << s.path << "\n" << r.err;
        EXPECT_EQ(w, (int)kW);
        EXPECT_EQ(h, (int)kH);
        std::vector<uint32_t> words((size_t)w * h);
        std::memcpy(words.data(), px, words.size() * 4);
        stbi_image_free(px);
        size_t opaque = 0;
        for (uint32_t v : words) opaque += (v >> 24) == 0xFF;
        EXPECT_EQ(opaque, words.size()) << s.path;
        const uint64_t got = fnv_words(words.data(), words.size());
        ASSERT_TRUE(hashes.count(s.frame)) << s.frame;
        EXPECT_EQ(got, hashes.at(s.frame)) << s.path;
        EXPECT_EQ(got, want.at(s.frame)) << s.path;
    }
    EXPECT_FALSE(tavo_test::file_exists(dir.file("every/shot_000008.png")));
    EXPECT_FALSE(tavo_test::file_exists(dir.file("every/shot_000002.png")));
}

// The lines of a recording, edited: the button word of the line whose key
// is `key` becomes `buttons`.
std::string edit_recording(const std::string &text, uint64_t key, uint64_t buttons, bool *found)
{
    std::string out;
    *found = false;
    for (const std::string &l : tavo_test::lines_with(text, "")) {
        unsigned long long k = 0, b = 0;
        char rest[128] = {};
        if (l[0] != '#' && std::sscanf(l.c_str(), "%llu %llx %127[^\n]", &k, &b, rest) == 3 && k == key) {
            char line[192];
            std::snprintf(line, sizeof line, "%llu %llx %s", k, (unsigned long long)buttons, rest);
            out += std::string(line) + "\n";
            *found = true;
        } else {
            out += l + "\n";
        }
    }
    return out;
}

TEST(DetFrames, ARecordingReplaysAloneAndOneChangedButtonChangesThatFrameOn)
{
    TempDir dir;
    const std::string rec = dir.file("rec.txt");
    const std::string hashes_live = dir.file("live.txt"), hashes_replay = dir.file("replay.txt"),
                      hashes_edit = dir.file("edit.txt");
    // A from frame 3 for two frames, the left stick up for three from 6,
    // the right stick left for two from 9.
    const RunResult live = run_frames(dir, {{"TAVO_DETERMINISTIC", "1"},
                                            {"TAVO_DEMO_FRAMES", "14"},
                                            {"TOLVENAR_INPUT", "3:A:2,6:STICK_UP:3,9:RSTICK_LEFT:2"},
                                            {"TAVO_INPUT_RECORD", rec},
                                            {"TAVO_FRAME_HASH", hashes_live}});
    ASSERT_EQ(live.exit_code, 0) << live.err;
    const std::vector<frame_inputs> seen = inputs_of(live);
    ASSERT_EQ(seen.size(), 14u) << live.err;
    uint64_t pressed = 0;
    for (const frame_inputs &f : seen) pressed |= f.buttons;
    EXPECT_TRUE(pressed & 1) << live.err;  // the game saw A
    const std::map<uint64_t, uint64_t> live_hashes = hashes_of(hashes_live);
    EXPECT_EQ(live_hashes, expected_hashes(seen));
    ASSERT_EQ(live_hashes.size(), 14u);

    const RunResult replay = run_frames(dir, {{"TAVO_DETERMINISTIC", "1"},
                                              {"TAVO_DEMO_FRAMES", "14"},
                                              {"TAVO_INPUT_REPLAY", rec},
                                              {"TAVO_FRAME_HASH", hashes_replay}});
    ASSERT_EQ(replay.exit_code, 0) << replay.err;
    EXPECT_TRUE(has(replay.err, "[diag] input replay: ")) << replay.err;
    EXPECT_EQ(hashes_of(hashes_replay), live_hashes);

    // A becomes B where A was first recorded.
    const std::string text = tavo_test::read_file(rec);
    uint64_t key = 0;
    for (const std::string &l : tavo_test::lines_with(text, "")) {
        unsigned long long k = 0, b = 0;
        if (l[0] != '#' && std::sscanf(l.c_str(), "%llu %llx", &k, &b) == 2 && (b & 1)) {
            key = k;
            break;
        }
    }
    ASSERT_NE(key, 0u) << text;
    bool found = false;
    ASSERT_TRUE(tavo_test::write_file(rec, edit_recording(text, key, 2, &found)));
    ASSERT_TRUE(found);
    const RunResult edited = run_frames(dir, {{"TAVO_DETERMINISTIC", "1"},
                                              {"TAVO_DEMO_FRAMES", "14"},
                                              {"TAVO_INPUT_REPLAY", rec},
                                              {"TAVO_FRAME_HASH", hashes_edit}});
    ASSERT_EQ(edited.exit_code, 0) << edited.err;
    const std::map<uint64_t, uint64_t> edit_hashes = hashes_of(hashes_edit);
    ASSERT_EQ(frames_of(edit_hashes), frames_of(live_hashes));
    EXPECT_EQ(edit_hashes, expected_hashes(inputs_of(edited)));
    // The poll keyed by present count `key` comes before the game's next
    // present.
    const uint64_t first_changed = key + kFirstFrame;
    for (const auto &[frame, h] : live_hashes) {
        if (frame < first_changed)
            EXPECT_EQ(edit_hashes.at(frame), h) << "frame " << frame;
        else
            EXPECT_NE(edit_hashes.at(frame), h) << "frame " << frame;
    }
}

TEST(DetFrames, WithoutDeterministicModeTheFramesAreStillTheComputedOnes)
{
    TempDir dir;
    // Outside deterministic mode the FPS overlay is drawn unless switched off.
    tavo_test::write_file(dir.file("tavo.ini"), "fps_overlay = 0\n");
    const std::string hash_file = dir.file("hashes.txt");
    const RunResult r = run_frames(dir, {{"TAVO_DEMO_FRAMES", "6"}, {"TAVO_FRAME_HASH", hash_file}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "[demo] det-frames: 6 frames presented\n")) << r.err;
    // The render worker may still hold the last presents when the game
    // ends: the frames it did present come first, in order.
    const std::map<uint64_t, uint64_t> hashes = hashes_of(hash_file);
    const std::map<uint64_t, uint64_t> want = expected_hashes(inputs_of(r));
    ASSERT_FALSE(hashes.empty());
    uint64_t next = kFirstFrame;
    for (const auto &[frame, h] : hashes) {
        EXPECT_EQ(frame, next++);
        ASSERT_TRUE(want.count(frame)) << frame;
        EXPECT_EQ(h, want.at(frame)) << "frame " << frame;
    }
}

TEST(DetFrames, ACrashAskedForAtAFrameIsReportedWithThatFrame)
{
    TempDir dir;
    const RunResult r = run_frames(dir, {{"TAVO_TEST_CRASH_AT", "4"}});
    std::smatch m;
    const std::regex line(R"(\[crash\] report (crash/crash_\d{8}_\d{6}\.txt), minidump (crash/crash_\d{8}_\d{6}\.dmp) \(written, helper exit 0\)\n)");
    ASSERT_TRUE(std::regex_search(r.err, m, line)) << r.err;
    const std::string report = tavo_test::read_file(dir.file(m[1]));
    EXPECT_TRUE(std::regex_search(report, std::regex(R"(^tavo crash report\nexception c0000005 at host pc 0x[0-9a-f]+, write to address 10\nlast presented frame 4\n)")))
        << report;
    EXPECT_TRUE(tavo_test::file_exists(dir.file(m[2])));
    EXPECT_TRUE(has(r.err, "\n*** exception c0000005 accessing 0x10\n")) << r.err;
}

}  // namespace
