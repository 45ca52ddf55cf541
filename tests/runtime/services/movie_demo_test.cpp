// The demo game's movie scenario through the program (lavapipe, SDL's
// offscreen driver, a working folder of its own): the opening movie plays
// through the movie library into window texture 0; the present path sees a
// movie while a decoder lives and none after; a window shot equals, within 2
// per channel, ffmpeg's own NV12-to-RGBA bilinear conversion of the frame
// the game says it showed; the dumped NV12 frame and the sound the game
// counted are ffmpeg's. A press of A during the opening injects Plus and
// half a second later the movie jumps to its last half second.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>

#include "tests/runtime/services/movie_test_kit.h"
#include "tests/support/stb_image_static.h"
#include "tests/support/test_util.h"

namespace {

constexpr int kW = 320, kH = 180, kShot = 20, kDump = 5;

std::string movie() { return tavo_test::package_dir() + "/targets/romfs/movie/opening.webm"; }

tavo_test::RunResult run_movie(const tavo_test::TempDir &dir, std::map<std::string, std::string> env)
{
    tavo_test::write_file(dir.file("tavo.ini"), "fps_overlay=0\nupscaler=off\nantialias=off\n");
    tavo_test::run({"/bin/mkdir", "-p", dir.file("build")});
    tavo_test::RunOptions opt;
    opt.cwd = dir.path;
    opt.set_env = std::move(env);
    opt.set_env["TAVO_DEMO_SCENARIO"] = "movie";
    opt.set_env["TOLVENAR_DATA_ROOT"] = tavo_test::package_dir();
    opt.set_env["TOLVENAR_WINDOW"] = std::to_string(kW) + "x" + std::to_string(kH);
    for (const char *v : {"TOLVENAR_GAME_LIB", "TAVO_RELAUNCH", "TAVO_DETERMINISTIC", "TAVO_STRICT", "TOLVENAR_HIDDEN",
                          "TOLVENAR_NO_MOVIE_AUDIO", "TAVO_LOG_MOVIE", "TAVO_TRACE_MOVIE"})
        if (!opt.set_env.count(v)) opt.unset_env.push_back(v);
    opt.timeout_s = 240;
    return tavo_test::run({tavo_test::package_dir() + "/build/tavo", tavo_test::package_dir() + "/targets"}, opt);
}

// The video packets' times in presentation order: frame k of ffmpeg's output.
std::vector<int64_t> video_times()
{
    std::vector<int64_t> t;
    for (const movie_kit::probe_packet &p : movie_kit::probe_packets(movie()))
        if (p.stream == 0) t.push_back(p.time_us);
    std::sort(t.begin(), t.end());
    return t;
}

// "present N shows t X us" lines: present number -> frame time.
std::map<int, int64_t> shown(const std::string &log)
{
    std::map<int, int64_t> m;
    const std::regex line(R"(\[demo\] movie: present (\d+) shows t (-?\d+) us)");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        m[std::stoi((*it)[1])] = std::stoll((*it)[2]);
    return m;
}

size_t first_line(const std::string &log, const std::string &prefix)
{
    const size_t at = log.find(prefix);
    return at == std::string::npos ? std::string::npos : at;
}

TEST(MovieDemo, ThePictureTheDumpAndTheSoundAreFfmpegs)
{
    tavo_test::TempDir dir;
    const tavo_test::RunResult r = run_movie(
        dir, {{"TOLVENAR_WINDOW_SHOT", std::to_string(kShot)}, {"TAVO_DUMP_MOVIE", std::to_string(kDump)}});
    ASSERT_EQ(r.signal, 0) << r.err;
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("FATAL"), std::string::npos) << r.err;
    const std::string &log = r.err;

    // While a decoder lives the present path sees a movie; after, none.
    const size_t playing = first_line(log, "[aspect-state] setting=unlocked probe=0 scene=0 movie=1 ");
    const size_t stopped = first_line(log, "[movie] decoder video stopped\n");
    const size_t after = first_line(log, "[aspect-state] setting=unlocked probe=0 scene=0 movie=0 ");
    ASSERT_NE(playing, std::string::npos) << log;
    ASSERT_NE(stopped, std::string::npos) << log;
    ASSERT_NE(after, std::string::npos) << log;
    EXPECT_LT(playing, stopped);
    EXPECT_LT(stopped, after);
    EXPECT_FALSE(tavo_test::lines_with(log, "[movie] acq_in ").empty()) << "the counters line";
    // The game's events were signalled, and cleared when the decoders went.
    const auto events = tavo_test::lines_with(log, "[demo] movie: video events: input ");
    ASSERT_EQ(events.size(), 2u) << log;
    EXPECT_EQ(events[0].find("input 0,"), std::string::npos) << events[0];
    EXPECT_NE(events[1].find("flags now 0 0 0 0"), std::string::npos) << events[1];

    const std::vector<int64_t> times = video_times();
    const std::map<int, int64_t> presents = shown(log);
    EXPECT_EQ(presents.size(), times.size()) << "every frame shown once";
    ASSERT_TRUE(presents.count(kShot)) << log;
    const size_t k = (size_t)(std::find(times.begin(), times.end(), presents.at(kShot)) - times.begin());
    ASSERT_LT(k, times.size());

    // The shot against ffmpeg's conversion of frame k.
    const std::string rgba = movie_kit::ffmpeg_output(
        movie(), {"-map", "0:v", "-fps_mode", "passthrough", "-vf", "format=nv12", "-pix_fmt", "rgba", "-sws_flags",
                  "bilinear", "-f", "rawvideo"});
    const size_t frame = (size_t)kW * kH * 4;
    ASSERT_EQ(rgba.size(), frame * times.size());
    int w = 0, h = 0, n = 0;
    unsigned char *px = stbi_load(dir.file("build/window.png").c_str(), &w, &h, &n, 4);
    ASSERT_NE(px, nullptr) << log;
    ASSERT_EQ(w, kW);
    ASSERT_EQ(h, kH);
    int worst = 0;
    for (size_t i = 0; i < frame; i++)
        if (i % 4 != 3) worst = std::max(worst, std::abs((int)px[i] - (uint8_t)rgba[k * frame + i]));
    stbi_image_free(px);
    EXPECT_LE(worst, 2) << "frame " << k;

    // The fifth placed frame as the game's NV12 buffer held it.
    const int stride = 512, uv = stride * 192;
    EXPECT_FALSE(tavo_test::lines_with(log, "[movie] dumped frame 5: stride 512, 320x180, uv at 98304").empty()) << log;
    const std::string dump = tavo_test::read_file(dir.file("build/movie.nv12"));
    ASSERT_EQ(dump.size(), (size_t)uv + 90 * stride);
    const std::string nv12 = movie_kit::ffmpeg_output(movie(), {"-map", "0:v", "-fps_mode", "passthrough",
                                                                 "-frames:v", "5", "-pix_fmt", "nv12", "-f", "rawvideo"});
    const size_t nv12_frame = (size_t)kW * kH * 3 / 2;
    ASSERT_EQ(nv12.size(), 5 * nv12_frame);
    std::string packed;
    for (int y = 0; y < kH; y++) packed.append(dump, (size_t)y * stride, kW);
    for (int y = 0; y < kH / 2; y++) packed.append(dump, (size_t)uv + (size_t)y * stride, kW);
    EXPECT_TRUE(packed == nv12.substr(4 * nv12_frame)) << "dumped frame differs";

    // The sound the game counted: every sample ffmpeg decodes.
    const std::string pcm = movie_kit::ffmpeg_output(movie(), {"-map", "0:a", "-f", "s16le"});
    EXPECT_FALSE(tavo_test::lines_with(log, "[demo] movie: " + std::to_string(pcm.size() / 4) + " audio samples, 2 ch")
                     .empty())
        << log;
}

TEST(MovieDemo, APressSkipsTheOpening)
{
    tavo_test::TempDir dir;
    const tavo_test::RunResult r = run_movie(dir, {{"TOLVENAR_INPUT", "10:A:2"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string &log = r.err;
    const size_t press = first_line(log, "[movie] opening: A/B/+ -> Plus (skip)\n");
    const size_t plus = first_line(log, "[demo] movie: Plus held at present ");
    const size_t seek = first_line(log, "[movie] opening: still playing -> seek to the end\n");
    ASSERT_NE(press, std::string::npos) << log;
    ASSERT_NE(plus, std::string::npos) << log;
    ASSERT_NE(seek, std::string::npos) << log;
    EXPECT_LT(press, seek);
    // From the seek on, the frames are those from the key frame ffprobe
    // names half a second before the end.
    const auto probed = movie_kit::probe_streams(movie());
    const double duration = std::stod(probed.back().at("duration"));
    std::vector<movie_kit::probe_packet> landing;
    for (const auto &p : movie_kit::probe_packets(movie(), std::to_string(duration - 0.5) + "%+0.2"))
        if (p.stream == 0) landing.push_back(p);
    ASSERT_FALSE(landing.empty());
    const std::map<int, int64_t> presents = shown(log);
    EXPECT_LT(presents.size(), video_times().size()) << "frames were skipped";
    bool landed = false;
    for (const auto &p : presents) landed = landed || p.second == landing[0].time_us;
    EXPECT_TRUE(landed) << "no frame at " << landing[0].time_us << " us\n" << log;
    EXPECT_NE(first_line(log, "[movie] decoder video stopped\n"), std::string::npos);
}

}  // namespace
