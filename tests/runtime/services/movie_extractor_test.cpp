// movie::Extractor through its virtual slots on movies ffmpeg makes: every
// packet (track, time, size, bytes) as ffprobe lists it, the track
// dictionaries, seeks onto the key frame ffprobe names, the audio switches,
// bad files and paths that must open nothing, indexes out of range, and the
// opening movie's skip. The MediaData and Buffer rows are exercised on the
// way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "runtime/core/settings.h"
#include "runtime/services/input_internal.h"
#include "runtime/services/npad.h"
#include "tests/runtime/services/movie_test_kit.h"
#include "tests/support/test_util.h"

namespace {

using namespace movie_kit;

// One generated test movie: its file name under the RomFS movie folder, the ffmpeg video encoder,
// the frame size, the pixel format and the audio channel count. made passes these to make_av.
struct movie_case {
    const char *name;
    const char *vcodec;
    int w, h;
    const char *pf;
    int channels;
};

// The five cases cover VP9 and VP8, six-channel and mono audio, an odd-sized 4:4:4 frame and a
// 10-bit format. Each holds one video and one audio stream, so PacketsAreFfprobes and
// TrackDictionariesAreFfprobes can count on exactly two tracks.
const movie_case k_movies[] = {
    {"vp9.webm", "libvpx-vp9", 96, 64, "yuv420p", 2},
    {"vp8.webm", "libvpx", 96, 64, "yuv420p", 2},
    {"surround.webm", "libvpx-vp9", 64, 48, "yuv420p", 6},
    {"odd444.webm", "libvpx-vp9", 99, 61, "yuv444p", 1},
    {"deep.webm", "libvpx-vp9", 80, 46, "yuv420p10le", 2},
};

// Builds the case's movie through make_av and answers its host path, with 1.0 and 10 passed as
// given. An empty path means the movie could not be made, which the callers assert against.
std::string made(const movie_case &c) { return make_av("movie/" + std::string(c.name), c.vcodec, c.w, c.h, c.pf, 1.0, 10, c.channels); }

// Drives one extractor object through its virtual slots with vcall, using guest memory from mem
// for every argument. SetUp turns movie audio on in g_settings and clears TOLVENAR_NO_MOVIE_AUDIO,
// so each test starts with its audio tracks listed unless it changes either of them.
class Extractor : public Guest {
protected:
    void SetUp() override
    {
        Guest::SetUp();
        // Reset so that next allocates a fresh packet area after Guest::SetUp, instead of keeping
        // an address taken before it.
        data_ = 0;
        g_settings.movie_audio = 1;
        unsetenv("TOLVENAR_NO_MOVIE_AUDIO");
    }
    // The slot writes the count into a guest word that is seeded with -1. A slot that answers 0
    // without writing therefore shows as -1, not as an old value. The slot itself is expected to
    // answer 0 even when nothing opened, in which case the count reads 0.
    int track_count(uint64_t ex)
    {
        const uint64_t n = mem(8);
        put<int32_t>(n, -1);
        EXPECT_EQ(vcall(ex, EX_TRACK_COUNT, n), 0u);
        return get<int32_t>(n);
    }
    // Selects tracks 0 to n-1 in order. With nothing selected, no packet reads at all, as
    // IndexesOutOfRangeFail checks.
    void select_all(uint64_t ex)
    {
        for (int i = 0, n = track_count(ex); i < n; i++) EXPECT_EQ(vcall(ex, EX_SELECT, (uint64_t)i), 0u);
    }
    // The next packet as the game reads it: track, time, bytes; false at
    // the end of input.
    bool next(uint64_t ex, probe_packet *p)
    {
        // A 1 MiB area is allocated on first use and shared by every read in the test. A packet
        // larger than it would come back cut short, as ShortBuffersTakeWhatFits shows for a
        // 16-byte buffer.
        if (!data_) data_ = mem(1 << 20);
        // The 4-byte track goes at o and the 8-byte time at o+8. b is a 40-byte Buffer object that
        // k_buffer_over points at data_ with a capacity of 1 MiB.
        const uint64_t o = mem(16), b = mem(40);
        row(k_buffer_over, b, data_, 1 << 20);
        // A non-zero answer from the track slot marks the end of input. Once it succeeds, the
        // time, read and advance slots are each expected to answer 0.
        if (vcall(ex, EX_SAMPLE_TRACK, o) != 0) return false;
        p->stream = get<int32_t>(o);
        EXPECT_EQ(vcall(ex, EX_SAMPLE_TIME, o + 8), 0u);
        p->time_us = get<int64_t>(o + 8);
        EXPECT_EQ(vcall(ex, EX_READ, b), 0u);
        // The read sets the Buffer's int32 at +20 to the bytes it copied and its int32 at +16, the
        // offset, to 0.
        p->size = get<int32_t>(b + 20);
        EXPECT_EQ(get<int32_t>(b + 16), 0) << "offset";
        // The checksum covers only the copied bytes, so it can be compared with the checksum
        // probe_packets gives for ffprobe's packet.
        p->adler32 = adler32(reinterpret_cast<const uint8_t *>(data_), (size_t)p->size);
        // Advance moves on to the next packet. Without it, the same packet is read again.
        EXPECT_EQ(vcall(ex, EX_ADVANCE), 0u);
        return true;
    }
    uint64_t data_ = 0;
    // Reads to the end of input, but stops at 10000 packets so that a reader that never ends still
    // lets the test finish.
    std::vector<probe_packet> all_packets(uint64_t ex)
    {
        std::vector<probe_packet> got;
        probe_packet p;
        while (got.size() < 10000 && next(ex, &p)) got.push_back(p);
        return got;
    }
};

// Puts a packet on one comparable line (track, time in microseconds, size and checksum), so a
// mismatch prints both packets in full.
std::string describe(const probe_packet &p)
{
    return std::to_string(p.stream) + " " + std::to_string(p.time_us) + " " + std::to_string(p.size) + " " + p.adler32;
}

// Gives gtest the case's file name in failure messages.
void PrintTo(const movie_case &c, std::ostream *os) { *os << c.name; }

class ExtractorMovies : public Extractor, public testing::WithParamInterface<movie_case> {};

// With both tracks selected, every made movie reads out ffprobe's packets in ffprobe's order.
// Track, time, size and bytes must match packet for packet.
TEST_P(ExtractorMovies, PacketsAreFfprobes)
{
    const std::string path = made(GetParam());
    ASSERT_FALSE(path.empty());
    const uint64_t ex = extractor("movie/" + std::string(GetParam().name));
    ASSERT_EQ(track_count(ex), 2);
    select_all(ex);
    const std::vector<probe_packet> got = all_packets(ex), want = probe_packets(path);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(describe(got[i]), describe(want[i])) << "packet " << i;
    // At the end of input the reading slots fail.
    const uint64_t o = mem(8);
    // Past the last packet, the track, time and read slots each answer 1.
    EXPECT_EQ(vcall(ex, EX_SAMPLE_TRACK, o), 1u);
    EXPECT_EQ(vcall(ex, EX_SAMPLE_TIME, o), 1u);
    EXPECT_EQ(vcall(ex, EX_READ, mem(40)), 1u);
}

// Each track's dictionary answers what ffprobe reports: for video, the mime from the codec name,
// the size and a whole frame rate; for audio, the sample rate and channels. Asking for a key that
// belongs to the other kind gives -1.
TEST_P(ExtractorMovies, TrackDictionariesAreFfprobes)
{
    const std::string path = made(GetParam());
    const auto probed = probe_streams(path);
    ASSERT_EQ(probed.size(), 3u); // two streams, then the format
    // probed[2] is the format entry. Its duration in seconds becomes rounded microseconds, e.g.
    // "1.500000" gives 1500000.
    const int64_t duration = (int64_t)std::llround(std::stod(probed[2].at("duration")) * 1e6);
    const uint64_t ex = extractor("movie/" + std::string(GetParam().name));
    for (int t = 0; t < 2; t++) {
        SCOPED_TRACE(t);
        const auto &s = probed[(size_t)t];
        const uint64_t m = media();
        ASSERT_EQ(vcall(ex, EX_TRACK_FORMAT, (uint64_t)t, m), 0u);
        if (s.at("codec_type") == "video") {
            const std::string codec = s.at("codec_name");
            EXPECT_EQ(find_text(m, "mime"), codec == "vp9" ? "video/x-vnd.on2.vp9" : "video/x-vnd.on2.vp8");
            EXPECT_EQ(find_int(m, "width"), std::stoi(s.at("width")));
            EXPECT_EQ(find_int(m, "height"), std::stoi(s.at("height")));
            const std::string rate = s.at("avg_frame_rate");
            // avg_frame_rate is "num/den" and is divided as integers: "30/1" gives 30, and
            // "30000/1001" would give 29.
            EXPECT_EQ(find_int(m, "frame-rate"), std::stoi(rate) / std::stoi(rate.substr(rate.find('/') + 1)));
            EXPECT_EQ(find_int(m, "sample-rate"), -1);
        } else {
            EXPECT_EQ(find_text(m, "mime"), "audio/vorbis");
            EXPECT_EQ(find_int(m, "sample-rate"), std::stoi(s.at("sample_rate")));
            EXPECT_EQ(find_int(m, "channel-count"), std::stoi(s.at("channels")));
            EXPECT_EQ(find_int(m, "width"), -1);
        }
        // The duration does not fit 32 bits in general; these movies' does.
        EXPECT_EQ(find_int(m, "durationUs"), duration);
        // The duration is stored as an integer, so asking for it as text finds nothing.
        EXPECT_EQ(find_text(m, "durationUs"), "") << "an integer entry is not a string";
    }
    const uint64_t o = mem(16);
    // Seeded with -1 so that a duration the slot never wrote cannot pass. The slot writes the
    // int32 1 at o beside the duration at o+8.
    put<int64_t>(o + 8, -1);
    EXPECT_EQ(vcall(ex, EX_DURATION, o, o + 8), 0u);
    EXPECT_EQ(get<int32_t>(o), 1);
    EXPECT_EQ(get<int64_t>(o + 8), duration);
}

// Test names come from the file name before its dot, e.g. "vp9.webm" gives the suffix vp9.
INSTANTIATE_TEST_SUITE_P(Movies, ExtractorMovies, testing::ValuesIn(k_movies),
                         [](const testing::TestParamInfo<movie_case> &i) {
                             std::string n = i.param.name;
                             return n.substr(0, n.find('.'));
                         });

// For each target, the first packet after a seek must equal the first packet of ffprobe's read
// interval "T%+#1". The targets move both backward and forward. After reading to the end of input,
// a seek to 0 reads again.
TEST_F(Extractor, SeeksLandOnTheKeyFrameFfprobeNames)
{
    const std::string path = made(k_movies[0]);
    const uint64_t ex = extractor("movie/vp9.webm");
    select_all(ex);
    for (const char *target : {"0.55", "0.7", "0.2", "0"}) {
        SCOPED_TRACE(target);
        // "0.55" gives 550000 us, the value the seek slot takes.
        const int64_t us = (int64_t)std::llround(std::stod(target) * 1e6);
        const std::vector<probe_packet> want = probe_packets(path, std::string(target) + "%+#1");
        ASSERT_FALSE(want.empty());
        ASSERT_EQ(vcall(ex, EX_SEEK, (uint64_t)us), 0u);
        probe_packet p;
        ASSERT_TRUE(next(ex, &p));
        EXPECT_EQ(describe(p), describe(want[0]));
    }
    // Reading to the end, then seeking, reads again.
    all_packets(ex);
    ASSERT_EQ(vcall(ex, EX_SEEK, 0), 0u);
    probe_packet p;
    EXPECT_TRUE(next(ex, &p));
}

// Audio is listed only when g_settings.movie_audio is 1 and TOLVENAR_NO_MOVIE_AUDIO is unset; the
// variable counts even when its value is empty. In every case, video stays track 0.
TEST_F(Extractor, AudioTracksFollowTheSettingAndTheSwitch)
{
    made(k_movies[0]);
    const struct {
        uint8_t setting;
        bool no_audio;
        int tracks;
    } cases[] = {{1, false, 2}, {0, false, 1}, {1, true, 1}};
    for (const auto &c : cases) {
        g_settings.movie_audio = c.setting;
        if (c.no_audio)
            setenv("TOLVENAR_NO_MOVIE_AUDIO", "", 1);
        else
            unsetenv("TOLVENAR_NO_MOVIE_AUDIO");
        const uint64_t ex = extractor("movie/vp9.webm");
        EXPECT_EQ(track_count(ex), c.tracks) << (int)c.setting << " " << c.no_audio;
        const uint64_t m = media();
        ASSERT_EQ(vcall(ex, EX_TRACK_FORMAT, 0, m), 0u);
        EXPECT_EQ(find_text(m, "mime"), "video/x-vnd.on2.vp9");
    }
    // Cleared again so the environment matches what SetUp gives the next test.
    unsetenv("TOLVENAR_NO_MOVIE_AUDIO");
}

// Every path here must open nothing: a missing file, a 600-byte truncation, noise, a text playlist
// naming a file outside the RomFS, an Ogg file named .webm, and paths that climb out with "..".
// Each one gives rc 1, no tracks, failing read and seek slots, and its own "cannot open" line.
TEST_F(Extractor, BadFilesAndPathsOpenNothing)
{
    const std::string good = made(k_movies[0]);
    // A real movie outside the RomFS, reached by ".." or by a playlist.
    const std::string outside = romfs() + "/../outside.webm";
    ASSERT_TRUE(tavo_test::copy_file(good, outside));
    const std::string bytes = tavo_test::read_file(good);
    tavo_test::write_file(romfs() + "/movie/truncated.webm", bytes.substr(0, 600));
    std::string garbage(4096, '\0');
    for (size_t i = 0; i < garbage.size(); i++) garbage[i] = (char)(i * 2654435761u >> 13);
    tavo_test::write_file(romfs() + "/movie/garbage.webm", garbage);
    tavo_test::write_file(romfs() + "/movie/playlist.webm", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.0,\nfile:" +
                                                                 outside + "\n#EXT-X-ENDLIST\n");
    // A container other than Matroska/WebM or MP4, whatever its name.
    ASSERT_FALSE(make("movie/ogg.webm", {"-f", "lavfi", "-i", "sine=duration=0.2", "-c:a", "libvorbis", "-f", "ogg"}).empty());
    for (const char *path : {"movie/missing.webm", "movie/truncated.webm", "movie/garbage.webm",
                             "movie/playlist.webm", "movie/ogg.webm", "../outside.webm", "movie/../../outside.webm"}) {
        SCOPED_TRACE(path);
        // Ends the running capture and starts a new one, so each path's log is read on its own.
        // The capture restarted after the checks is the one the fixture reads later.
        testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        uint64_t rc = 0;
        const uint64_t ex = extractor(path, &rc);
        EXPECT_EQ(rc, 1u);
        EXPECT_EQ(track_count(ex), 0);
        EXPECT_EQ(vcall(ex, EX_SAMPLE_TRACK, mem(8)), 1u);
        EXPECT_EQ(vcall(ex, EX_SEEK, 0), 1u);
        const std::string log = testing::internal::GetCapturedStderr();
        // The logged path is the RomFS root joined to the given path, with its ".." parts kept as
        // written.
        EXPECT_NE(log.find("[movie] cannot open " + romfs() + "/" + path + "\n"), std::string::npos) << log;
        testing::internal::CaptureStderr();
    }
    // The same movie inside the RomFS opens.
    uint64_t rc = 1;
    // The bytes copied outside are these same bytes; only their place differs, and here rc is 0.
    extractor("movie/vp9.webm", &rc);
    EXPECT_EQ(rc, 0u);
}

// MP4 is the other container; a codec other than VP9 or VP8 reads as AVC.
TEST_F(Extractor, Mp4MoviesOpenAndOtherCodecsReadAsAvc)
{
    // An MP4 holding a single H.264 stream opens with one track whose mime is video/avc.
    ASSERT_FALSE(make("movie/avc.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=30:duration=0.3", "-c:v",
                                        "libx264", "-pix_fmt", "yuv420p"})
                     .empty());
    uint64_t rc = 1;
    const uint64_t ex = extractor("movie/avc.mp4", &rc);
    ASSERT_EQ(rc, 0u);
    ASSERT_EQ(track_count(ex), 1);
    const uint64_t m = media();
    ASSERT_EQ(vcall(ex, EX_TRACK_FORMAT, 0, m), 0u);
    EXPECT_EQ(find_text(m, "mime"), "video/avc");
    EXPECT_EQ(find_int(m, "width"), 64);
}

// Indexes from 2 upward all answer 1 from both the format and the select slots. 1ull << 32 would
// name track 0 if it were cut to 32 bits, so this case checks that the full value is used.
TEST_F(Extractor, IndexesOutOfRangeFail)
{
    made(k_movies[0]);
    const uint64_t ex = extractor("movie/vp9.webm");
    const uint64_t m = media();
    for (uint64_t index : {2ull, 64ull, 1ull << 32, ~0ull}) {
        EXPECT_EQ(vcall(ex, EX_TRACK_FORMAT, index, m), 1u) << index;
        EXPECT_EQ(vcall(ex, EX_SELECT, index), 1u) << index;
    }
    // Nothing selected: no packet.
    EXPECT_EQ(vcall(ex, EX_SAMPLE_TRACK, mem(8)), 1u);
}

// Stream 64 has no bit in the selection mask: a video there is no track.
TEST_F(Extractor, StreamsPastTheMaskAreSkipped)
{
    // 64 subtitle streams are mapped first, so the only video becomes stream 64. The file still
    // opens, but it lists no track, and selecting track 0 fails.
    tavo_test::write_file(romfs() + "/subs.srt", "1\n00:00:00,000 --> 00:00:00,100\nx\n");
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=32x32:rate=30:duration=0.2", "-i",
                                     romfs() + "/subs.srt"};
    for (int i = 0; i < 64; i++) args.insert(args.end(), {"-map", "1:s"});
    args.insert(args.end(), {"-map", "0:v", "-c:v", "libvpx-vp9", "-c:s", "ass"});
    ASSERT_FALSE(make("movie/many.mkv", args).empty());
    uint64_t rc = 1;
    const uint64_t ex = extractor("movie/many.mkv", &rc);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(track_count(ex), 0);
    EXPECT_EQ(vcall(ex, EX_SELECT, 0), 1u);
}

// A 16-byte Buffer takes the first 16 bytes of a larger packet. The size becomes 16, the offset
// goes from 7 to 0, and nothing is written past byte 16.
TEST_F(Extractor, ShortBuffersTakeWhatFits)
{
    const std::string path = made(k_movies[0]);
    const uint64_t ex = extractor("movie/vp9.webm");
    select_all(ex);
    const uint64_t b = mem(40), data = mem(64);
    // The 0xEE filler shows whether any byte past the capacity was written.
    std::memset(reinterpret_cast<void *>(data), 0xEE, 64);
    row(k_buffer_over, b, data, 16);
    put<int32_t>(b + 16, 7);
    ASSERT_EQ(vcall(ex, EX_READ, b), 0u);
    const probe_packet first = probe_packets(path)[0];
    EXPECT_EQ(get<int32_t>(b + 16), 0);
    EXPECT_EQ(get<int32_t>(b + 20), 16);
    EXPECT_EQ(get<uint8_t>(data + 16), 0xEE) << "nothing past the capacity";
    // The same packet again (not advanced): whole into a large buffer, the
    // short one held its first 16 bytes; into no buffer at all, nothing.
    const uint64_t big = mem(40), all = mem(first.size);
    row(k_buffer_over, big, all, (uint64_t)first.size);
    ASSERT_EQ(vcall(ex, EX_READ, big), 0u);
    EXPECT_EQ(adler32(reinterpret_cast<const uint8_t *>(all), (size_t)first.size), first.adler32);
    // The earlier short read held exactly the packet's first 16 bytes.
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(all), reinterpret_cast<const void *>(data), 16), 0);
    // A Buffer never set up by a row takes no bytes and reports size 0, and the read still answers
    // 0.
    const uint64_t none = mem(40);
    ASSERT_EQ(vcall(ex, EX_READ, none), 0u);
    EXPECT_EQ(get<int32_t>(none + 20), 0);
    // Advanced, the whole of it fits.
    probe_packet p;
    EXPECT_EQ(vcall(ex, EX_ADVANCE), 0u);
    ASSERT_TRUE(next(ex, &p));
    EXPECT_EQ(describe(p), describe(probe_packets(path)[1]));
    // TearDown gathers stderr into err so the two "packet N > buffer C" lines can be counted.
    // SetUp then rebuilds the fixture for the framework's own TearDown.
    TearDown();
    const std::string size = std::to_string(first.size);
    EXPECT_EQ(tavo_test::lines_with(err, "[movie] packet " + size + " > buffer 16").size(), 1u) << err;
    EXPECT_EQ(tavo_test::lines_with(err, "[movie] packet " + size + " > buffer 0").size(), 1u) << err;
    SetUp();
}

// An extractor built by its constructor row but never given a file lists 0 tracks and fails seek
// and read, yet still answers the duration slot. Destroy clears the state word at ex+8, after
// which even the track count answers 1.
TEST_F(Extractor, WithoutAnInputNothingReads)
{
    const uint64_t ex = mem(16);
    row(k_extractor_new, ex);
    const uint64_t o = mem(16);
    EXPECT_EQ(track_count(ex), 0);
    EXPECT_EQ(vcall(ex, EX_SEEK, 0), 1u);
    EXPECT_EQ(vcall(ex, EX_SAMPLE_TRACK, o), 1u);
    EXPECT_EQ(vcall(ex, EX_DURATION, o, o + 8), 0u);
    EXPECT_EQ(get<uint64_t>(o + 8), 0x1FFFFFFFFFFFFFFFull);
    EXPECT_EQ(vcall(ex, EX_DESTROY), 0u);
    EXPECT_EQ(get<uint64_t>(ex + 8), 0u) << "the state is gone";
    EXPECT_EQ(vcall(ex, EX_TRACK_COUNT, o), 1u) << "a destroyed extractor fails";
}

// ---- the opening movie ----

uint64_t g_ms = 0;
// Passed to input_test_clock, so the opening's half-second skip timer follows g_ms instead of the
// wall clock.
uint64_t test_ms() { return g_ms; }

// Makes a 3 s VP9 movie named movie/opening.webm with a key frame every 15 frames. Each test
// starts with no buttons held, no injected Plus and the test clock at 1000 ms; TearDown puts the
// real clock back and clears the same state.
class Opening : public Extractor {
protected:
    void SetUp() override
    {
        Extractor::SetUp();
        input_test_clock(test_ms);
        g_ms = 1000;
        // script_word holds the button bits the input code reads. The tests here use bit 0 as A
        // and bit 10 as Plus.
        g_input.script_word.store(0);
        g_inject_plus = 0;
        path = make("movie/opening.webm", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=30:duration=3", "-c:v",
                                           "libvpx-vp9", "-g", "15", "-deadline", "realtime", "-cpu-used", "8"});
        ex = extractor("movie/opening.webm");
        select_all(ex);
    }
    void TearDown() override
    {
        g_input.script_word.store(0);
        input_test_clock(nullptr);
        g_inject_plus = 0;
        Extractor::TearDown();
    }
    std::string path;
    uint64_t ex = 0;
};

// A is pressed on the second read, and Plus is injected at once. 400 ms later nothing has jumped
// yet. At 600 ms the next packet is ffprobe's key frame from 2.5 s, half a second before the end.
// Pressing A again after releasing it leads only to later packets, and each log line appears
// exactly once.
TEST_F(Opening, APressInjectsPlusAndHalfASecondLaterJumpsToTheEnd)
{
    probe_packet p;
    ASSERT_TRUE(next(ex, &p));
    EXPECT_EQ(p.time_us, 0);
    g_input.script_word.store(1); // A
    ASSERT_TRUE(next(ex, &p));
    EXPECT_EQ(g_inject_plus, 1);
    g_ms += 400;
    ASSERT_TRUE(next(ex, &p));
    // Still near the start: before 200 ms, well short of the jump target.
    EXPECT_LT(p.time_us, 200000) << "not yet";
    g_ms += 200;
    ASSERT_TRUE(next(ex, &p));
    const std::vector<probe_packet> end = probe_packets(path, "2.5%+#1");
    ASSERT_FALSE(end.empty());
    EXPECT_EQ(describe(p), describe(end[0]));
    EXPECT_GT(p.time_us, 1500000);
    // Once: the skip is spent, later presses change nothing.
    g_input.script_word.store(0);
    ASSERT_TRUE(next(ex, &p));
    g_input.script_word.store(1);
    g_ms += 1000;
    probe_packet q;
    ASSERT_TRUE(next(ex, &q));
    EXPECT_GT(q.time_us, p.time_us);
    TearDown();
    EXPECT_EQ(tavo_test::lines_with(err, "[movie] opening: A/B/+ -> Plus (skip)").size(), 1u) << err;
    EXPECT_EQ(tavo_test::lines_with(err, "[movie] opening: still playing -> seek to the end").size(), 1u) << err;
    SetUp();
}

// A press of Plus itself starts the same timer but injects no second Plus. 600 ms later the reads
// have jumped past 1.5 s.
TEST_F(Opening, PlusStartsTheClockWithoutInjecting)
{
    probe_packet p;
    g_input.script_word.store(1u << 10); // Plus
    ASSERT_TRUE(next(ex, &p));
    EXPECT_EQ(g_inject_plus, 0);
    g_ms += 600;
    ASSERT_TRUE(next(ex, &p));
    EXPECT_GT(p.time_us, 1500000);
}

// A is still held when a second opening extractor is made, and that does not count as a new press.
// So even 2000 ms later, five reads bring neither an injection nor a jump.
TEST_F(Opening, HeldButtonsAreNoNewPress)
{
    probe_packet p;
    g_input.script_word.store(1);
    ASSERT_TRUE(next(ex, &p)); // pressed
    // Cleared so that only the second extractor's reaction is measured.
    g_inject_plus = 0;
    // Another movie named as the opening restarts the skip but keeps what
    // is held: A still down is no new press.
    ex = extractor("movie/opening.webm");
    select_all(ex);
    g_ms += 2000;
    for (int i = 0; i < 5; i++) ASSERT_TRUE(next(ex, &p));
    EXPECT_EQ(g_inject_plus, 0);
    EXPECT_LT(p.time_us, 200000);
}

// A cut opening movie keeps the whole one's duration in its header, and its
// only key frame is its first: the skip's seek to the end lands behind the
// packet being played. What was played is never played again; the rest of
// the file follows as a plain read gives it.
TEST_F(Opening, ACutMovieIsNeverPlayedAgainFromBehind)
{
    // 120 frames at 30 fps with -g 300, so only the first frame is a key frame. Cutting the file
    // in half leaves the header claiming the full length.
    const std::string whole = make("movie/long.webm", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=30:duration=4",
                                                       "-c:v", "libvpx-vp9", "-g", "300", "-deadline", "realtime",
                                                       "-cpu-used", "8"});
    ASSERT_FALSE(whole.empty());
    const std::string bytes = tavo_test::read_file(whole);
    tavo_test::run({"/bin/mkdir", "-p", romfs() + "/cut/movie"});
    ASSERT_TRUE(tavo_test::write_file(romfs() + "/cut/movie/opening.webm", bytes.substr(0, bytes.size() / 2)));
    // The same half under a name other than the opening gives the plain read used as the
    // reference.
    ASSERT_TRUE(tavo_test::write_file(romfs() + "/cut/movie/plain.webm", bytes.substr(0, bytes.size() / 2)));
    const uint64_t plain = extractor("cut/movie/plain.webm");
    select_all(plain);
    std::vector<std::string> reference;
    for (const probe_packet &p : all_packets(plain)) reference.push_back(describe(p));
    ASSERT_GT(reference.size(), 20u);

    ex = extractor("cut/movie/opening.webm");
    select_all(ex);
    const uint64_t d = mem(16);
    ASSERT_EQ(vcall(ex, EX_DURATION, d, d + 8), 0u);
    ASSERT_GT(get<int64_t>(d + 8), 3500000) << "the header's duration, past the cut";
    std::vector<std::string> got;
    probe_packet p;
    // Most of what the file holds, then A; half a second later the skip.
    while (got.size() < reference.size() * 3 / 4 && next(ex, &p)) got.push_back(describe(p));
    g_input.script_word.store(1);
    ASSERT_TRUE(next(ex, &p)); // the press starts the skip's clock
    got.push_back(describe(p));
    // before counts every packet played up to and including the read that saw the press.
    const size_t before = got.size();
    g_ms += 600;
    while (got.size() < 10000 && next(ex, &p)) got.push_back(describe(p));
    TearDown();
    EXPECT_EQ(tavo_test::lines_with(err, "[movie] opening: A/B/+ -> Plus (skip)").size(), 1u) << err;
    SetUp();
    ASSERT_GT(got.size(), before) << "the movie goes on after the skip";
    // Everything played before the skip is the start of the plain read, unchanged.
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + (long)before, reference.begin()));
    // After the skip: a tail of the plain read that starts past the last
    // packet played before it.
    const auto at = std::find(reference.begin(), reference.end(), got[before]);
    ASSERT_NE(at, reference.end()) << got[before];
    // The packet where play resumes sits at or beyond before in the reference, so nothing is
    // played twice. From there, got must match the reference to its end.
    EXPECT_GE(at - reference.begin(), (long)before) << "played again from " << got[before];
    EXPECT_EQ(std::vector<std::string>(at, reference.end()), std::vector<std::string>(got.begin() + (long)before, got.end()));
}

// Another movie ignores A: no Plus is injected and 600 ms later there is no jump. This fixture
// does not reset the clock or the button, so the test puts both back itself.
TEST_F(Extractor, OtherMoviesAreNotSkipped)
{
    made(k_movies[0]);
    input_test_clock(test_ms);
    g_ms = 1000;
    g_inject_plus = 0;
    const uint64_t ex = extractor("movie/vp9.webm");
    select_all(ex);
    g_input.script_word.store(1);
    probe_packet p;
    ASSERT_TRUE(next(ex, &p));
    g_ms += 600;
    ASSERT_TRUE(next(ex, &p));
    EXPECT_EQ(g_inject_plus, 0);
    EXPECT_LT(p.time_us, 100000);
    g_input.script_word.store(0);
    input_test_clock(nullptr);
}

// ---- the host virtual table ----

TEST_F(Extractor, SlotsPastTheHostsReachTheUnimplementedImportHandler)
{
    // Two new extractors hold the same first word, the table pointer, which is shared by the
    // class.
    const uint64_t a = mem(16), b = mem(16);
    row(k_extractor_new, a);
    row(k_extractor_new, b);
    EXPECT_EQ(get<uint64_t>(a), get<uint64_t>(b)) << "one table per class";
    // Slots 2, 3, 7 and 13 each answer 0 and leave one "unimplemented virtual" line, four in all.
    for (int slot : {2, 3, 7, 13}) {
        cpu.x[0] = 5;
        EXPECT_EQ(vcall(a, slot), 0u);
    }
    // Slot 16 reached four times leaves three UNIMPLEMENTED lines in the log, and slot 63 reached
    // once leaves one.
    for (int i = 0; i < 4; i++) EXPECT_EQ(vcall(a, 16, 7), 0u);
    EXPECT_EQ(vcall(a, 63, 7), 0u);
    TearDown();
    EXPECT_EQ(tavo_test::lines_with(err, "[movie] unimplemented virtual (lr=7000000100)").size(), 4u) << err;
    EXPECT_EQ(tavo_test::lines_with(err, "[hle] UNIMPLEMENTED <Extractor slot 16> ").size(), 3u) << err;
    EXPECT_EQ(tavo_test::lines_with(err, "[hle] UNIMPLEMENTED <Extractor slot 63> ").size(), 1u) << err;
    SetUp();
}

using ExtractorDeath = Extractor;

// In the death-test child, TAVO_STRICT is set before slot 40 is called. The process must then die
// with the strict-mode message naming that slot.
TEST_F(ExtractorDeath, StrictModeStopsAtAnUnimplementedSlot)
{
    const uint64_t a = mem(16);
    row(k_extractor_new, a);
    // Ends the fixture's capture before the death test runs, since the death test reads the
    // child's stderr itself. The capture is restarted afterwards for the fixture.
    testing::internal::GetCapturedStderr(); // the death test reads the child's
    EXPECT_DEATH(
        {
            setenv("TAVO_STRICT", "1", 1);
            vcall(a, 40);
        },
        "STRICT MODE: guest called the unimplemented import <Extractor slot 40>");
    testing::internal::CaptureStderr();
}

}  // namespace
