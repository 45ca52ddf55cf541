// movie::Decoder through its virtual slots on movies ffmpeg makes, with
// ffmpeg's own decoding as the oracle: NV12 pictures (8-bit, odd sizes,
// 4:4:4, 10-bit) byte for byte with the packets' times, PCM within 2 and the
// six-channel Vorbis order, the end of stream, the input and output queues
// (refusals, the 16 waiting frames), the buffers' memory (given back, kept
// and shared, refused when it does not fit), the guest events of
// each step, texture output into a live NVN texture, and bad requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/loader/loader.h"
#include "runtime/core/settings.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"
#include "runtime/services/movie.h"
#include "runtime/services/movie_internal.h"
#include "tests/runtime/services/movie_test_kit.h"
#include "tests/support/test_util.h"

namespace {

using namespace movie_kit;

// ---- the guest's events ----

struct event_call {
    char kind; // 'S' signal, 'C' clear
    uint64_t event;
};
std::vector<event_call> g_calls;

template <char Kind> void record(guest_cpu *c)
{
    g_calls.push_back({Kind, c->x[0]});
    for (int i = 0; i < 8; i++) c->x[i] = 0xBAD0 + (uint64_t)i; // the library must restore them
}

class Decoder : public Guest {
protected:
    // The demo's SDK defines the two nn::os event functions: they are
    // looked up by name and reached through these overrides.
    static void SetUpTestSuite()
    {
        testing::internal::CaptureStderr();
        loader_load((tavo_test::package_dir() + "/targets/exefs").c_str());
        hle_override(guest_sym("_ZN2nn2os11SignalEventEPNS0_9EventTypeE"), record<'S'>, 0);
        hle_override(guest_sym("_ZN2nn2os10ClearEventEPNS0_9EventTypeE"), record<'C'>, 0);
        testing::internal::GetCapturedStderr();
    }
    void SetUp() override
    {
        Guest::SetUp();
        g_settings.movie_audio = 1;
        g_calls.clear();
        events = mem(64);
        for (int i = 0; i < 4; i++) put<uint64_t>(events + 8ull * (uint64_t)i, events_at + 16ull * (uint64_t)i);
    }
    // "S0 S1 C2": the calls since the last look, by event number.
    std::string calls()
    {
        std::string s;
        for (const event_call &c : g_calls)
            s += (s.empty() ? "" : " ") + std::string(1, c.kind) + std::to_string((c.event - events_at) / 16);
        g_calls.clear();
        return s;
    }
    // The next sample of ex into input buffer `index` of d, sent without
    // asking for the buffer first; false at the end of input.
    bool send_next(uint64_t ex, uint64_t d, uint64_t index = 0)
    {
        const uint64_t b = mem(40), t = mem(8);
        if (vcall(ex, EX_SAMPLE_TRACK, t) != 0) return false;
        EXPECT_EQ(vcall(d, DEC_INPUT_BUFFER, index, b), 0u);
        EXPECT_EQ(vcall(ex, EX_READ, b), 0u);
        vcall(ex, EX_SAMPLE_TIME, t);
        EXPECT_EQ(vcall(d, DEC_SEND, index, 0, (uint64_t)get<int32_t>(b + 20), get<uint64_t>(t)), 0u);
        vcall(ex, EX_ADVANCE);
        return true;
    }
    // One ready output taken; false when none is ready.
    bool take(uint64_t d, output *o)
    {
        const uint64_t r = mem(32);
        if (vcall(d, DEC_ACQUIRE_OUTPUT, r, r + 8, r + 16, r + 24) != 0) return false;
        o->slot = get<int32_t>(r);
        o->time = get<int64_t>(r + 8);
        o->flags = get<uint32_t>(r + 16);
        return true;
    }
    std::vector<uint64_t> blocks(uint64_t d);
    void play_whole(const std::string &name, const std::string &path, int w, int h);
    uint64_t events = 0;                                // the 32 bytes slot 3 reads
    static constexpr uint64_t events_at = 0x72d0000000; // the four EventType objects
};

int64_t video_stream(const std::vector<std::map<std::string, std::string>> &s)
{
    for (const auto &m : s)
        if (m.count("codec_type") && m.at("codec_type") == "video") return std::stoi(m.at("index"));
    return -1;
}

// The times of the video packets in presentation order.
std::vector<int64_t> frame_times(const std::string &path)
{
    const int64_t v = video_stream(probe_streams(path));
    std::vector<int64_t> t;
    for (const probe_packet &p : probe_packets(path))
        if (p.stream == v) t.push_back(p.time_us);
    std::sort(t.begin(), t.end());
    return t;
}

// ---- pictures ----

struct picture_case {
    const char *name;
    const char *vcodec;
    int w, h;
    const char *pf;
};
const picture_case k_pictures[] = {
    {"vp9", "libvpx-vp9", 96, 64, "yuv420p"},   {"vp8", "libvpx", 96, 64, "yuv420p"},
    {"odd", "libvpx-vp9", 99, 61, "yuv420p"},   {"odd444", "libvpx-vp9", 99, 61, "yuv444p"},
    {"deep", "libvpx-vp9", 80, 46, "yuv420p10le"},
};
void PrintTo(const picture_case &c, std::ostream *os) { *os << c.name; }

class Pictures : public Decoder, public testing::WithParamInterface<picture_case> {};

TEST_P(Pictures, Nv12IsFfmpegsWithThePacketsTimes)
{
    const picture_case &c = GetParam();
    const std::string name = "movie/p_" + std::string(c.name) + ".webm";
    const std::string path = make_av(name, c.vcodec, c.w, c.h, c.pf, 0.5, 5);
    ASSERT_FALSE(path.empty());
    const uint64_t ex = extractor(name);
    const uint64_t d = decoder(ex, 0);
    const uint64_t m = media();
    ASSERT_EQ(vcall(d, DEC_OUTPUT_FORMAT, m), 0u);
    const int stride = (c.w + 255) / 256 * 256, uv = stride * ((c.h + 15) / 16 * 16);
    EXPECT_EQ(find_text(m, "mime"), "video/raw");
    EXPECT_EQ(find_int(m, "width"), c.w);
    EXPECT_EQ(find_int(m, "height"), c.h);
    EXPECT_EQ(find_int(m, "nv12-y-stride"), stride);
    EXPECT_EQ(find_int(m, "nv12-y-offset"), 0);
    EXPECT_EQ(find_int(m, "nv12-uv-offset"), uv);
    EXPECT_EQ(find_int(m, "nv12-colorspace"), 0);

    const std::vector<output> got = play(ex, {d})[0];
    const std::string want = ffmpeg_output(path, {"-map", "0:v", "-fps_mode", "passthrough", "-pix_fmt", "nv12",
                                                  "-f", "rawvideo"});
    const std::vector<int64_t> times = frame_times(path);
    const size_t frame = (size_t)c.w * c.h + (size_t)(c.w + 1) / 2 * 2 * ((c.h + 1) / 2);
    ASSERT_EQ(want.size() % frame, 0u);
    ASSERT_EQ(got.size(), want.size() / frame + 1) << "every frame, then the end of stream";
    ASSERT_EQ(times.size(), want.size() / frame);
    for (size_t i = 0; i + 1 < got.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].flags, 0u);
        EXPECT_EQ(got[i].time, times[i]);
        EXPECT_EQ(got[i].size, uv + (c.h + 1) / 2 * stride);
        EXPECT_TRUE(got[i].bytes == want.substr(i * frame, frame)) << "picture differs";
    }
    EXPECT_EQ(got.back().flags, k_end_of_stream);
    EXPECT_EQ(got.back().size, 0);
    EXPECT_EQ(got.back().time, times.back()) << "the time the end of stream was sent with";
}

INSTANTIATE_TEST_SUITE_P(Movies, Pictures, testing::ValuesIn(k_pictures),
                         [](const testing::TestParamInfo<picture_case> &i) { return std::string(i.param.name); });

// A picture of another size than the decoder was configured for is scaled
// to the configured size, as ffmpeg's scaler does it; never written past
// the output.
TEST_F(Decoder, PicturesOfAnotherSizeAreScaledToTheConfiguredOne)
{
    const std::string path = make_av("movie/small.webm", "libvpx-vp9", 64, 48, "yuv420p", 0.3, 5);
    const uint64_t ex = extractor("movie/small.webm");
    const uint64_t m = media();
    ASSERT_EQ(vcall(ex, EX_TRACK_FORMAT, 0, m), 0u);
    ASSERT_EQ(vcall(ex, EX_SELECT, 0), 0u);
    AVCodecParameters *p = avcodec_parameters_alloc();
    avcodec_parameters_copy(p, movie::dict_of(m)->params.get());
    p->width = 96;
    p->height = 64;
    movie::dict_of(m)->params = movie::dict_params_copy(p);
    avcodec_parameters_free(&p);
    const uint64_t d = mem(16);
    row(k_decoder_new, d);
    ASSERT_EQ(vcall(d, DEC_CONFIGURE, m), 0u);
    vcall(d, DEC_START);
    const std::vector<output> got = play(ex, {d})[0];
    const std::string want = ffmpeg_output(path, {"-map", "0:v", "-fps_mode", "passthrough", "-vf", "scale=96:64",
                                                  "-pix_fmt", "nv12", "-f", "rawvideo"});
    const size_t frame = 96 * 64 * 3 / 2;
    ASSERT_EQ(got.size(), want.size() / frame + 1);
    for (size_t i = 0; i + 1 < got.size(); i++) EXPECT_TRUE(got[i].bytes == want.substr(i * frame, frame)) << i;
    vcall(d, DEC_DESTROY);
}

// After the end of stream the codec is drained; a started decoder given the
// movie again from its start decodes it again.
TEST_F(Decoder, AMovieCanPlayAgainAfterItsEnd)
{
    make_av("movie/vp9.webm", "libvpx-vp9", 96, 64, "yuv420p", 1.0, 10);
    const uint64_t ex = extractor("movie/vp9.webm");
    const uint64_t d = decoder(ex, 0);
    const std::vector<output> first = play(ex, {d})[0];
    ASSERT_EQ(vcall(ex, EX_SEEK, 0), 0u);
    ASSERT_EQ(vcall(d, DEC_START), 0u);
    const std::vector<output> again = play(ex, {d})[0];
    ASSERT_EQ(again.size(), first.size());
    for (size_t i = 0; i < first.size(); i++) {
        EXPECT_EQ(again[i].time, first[i].time) << i;
        EXPECT_TRUE(again[i].bytes == first[i].bytes) << i;
    }
}

// ---- sound ----

std::vector<int16_t> samples_of(const std::string &bytes)
{
    std::vector<int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

std::vector<int16_t> pcm(const std::vector<output> &outs)
{
    std::string all;
    for (const output &o : outs) all += o.bytes;
    return samples_of(all);
}

TEST_F(Decoder, StereoPcmIsFfmpegsWithin2)
{
    const std::string path = make_av("movie/vp9.webm", "libvpx-vp9", 96, 64, "yuv420p", 1.0, 10);
    const uint64_t ex = extractor("movie/vp9.webm");
    const uint64_t d = decoder(ex, 1);
    const uint64_t m = media();
    ASSERT_EQ(vcall(d, DEC_OUTPUT_FORMAT, m), 0u);
    EXPECT_EQ(find_text(m, "mime"), "audio/raw");
    EXPECT_EQ(find_int(m, "sample-rate"), 48000);
    EXPECT_EQ(find_int(m, "channel-count"), 2);
    const std::vector<output> outs = play(ex, {d}, {1})[0];
    ASSERT_FALSE(outs.empty());
    EXPECT_EQ(outs.back().flags, k_end_of_stream);
    const std::vector<int16_t> got = pcm(outs);
    const std::vector<int16_t> want = samples_of(ffmpeg_output(path, {"-map", "0:a", "-f", "s16le"}));
    ASSERT_EQ(got.size(), want.size());
    int worst = 0;
    for (size_t i = 0; i < got.size(); i++) worst = std::max(worst, std::abs(got[i] - want[i]));
    EXPECT_LE(worst, 2);
    EXPECT_GT(*std::max_element(got.begin(), got.end()), 2000) << "a sine, not silence";
}

// The frequency of one channel of interleaved samples, from its zero
// crossings over the whole of it.
double frequency(const std::vector<int16_t> &s, int channels, int channel, int rate)
{
    int crossings = 0;
    const size_t n = s.size() / (size_t)channels;
    for (size_t i = 1; i < n; i++)
        crossings += (s[(i - 1) * channels + channel] < 0) != (s[i * channels + channel] < 0);
    return crossings / 2.0 * rate / (double)n;
}

// Six Vorbis channels come out reordered 0, 2, 1, 4, 5, 3 from FFmpeg's
// order (front left, front right, centre, LFE, back left, back right): that
// is Vorbis's own order (front left, centre, front right, back left, back
// right, LFE), which FFmpeg's decoder had undone. Pinned as it stands.
TEST_F(Decoder, SixVorbisChannelsTakeTheVorbisOrder)
{
    const int freq[6] = {400, 600, 800, 100, 1000, 1200}; // FFmpeg's order
    std::string expr;
    for (int f : freq) expr += (expr.empty() ? "" : "|") + std::string("0.5*sin(2*PI*") + std::to_string(f) + "*t)";
    const std::string path = make("movie/six.webm", {"-f", "lavfi", "-i", "aevalsrc=" + expr + ":s=48000:c=5.1:d=1",
                                                     "-c:a", "libvorbis"});
    ASSERT_FALSE(path.empty());
    const uint64_t ex = extractor("movie/six.webm");
    const uint64_t d = decoder(ex, 0);
    const std::vector<int16_t> got = pcm(play(ex, {d})[0]);
    const std::vector<int16_t> want = samples_of(ffmpeg_output(path, {"-f", "s16le"}));
    ASSERT_EQ(got.size(), want.size());
    ASSERT_GT(got.size(), 6u * 40000);
    const int order[6] = {0, 2, 1, 4, 5, 3};
    for (int j = 0; j < 6; j++) {
        SCOPED_TRACE(j);
        EXPECT_NEAR(frequency(got, 6, j, 48000), freq[order[j]], 5.0);
        int worst = 0;
        for (size_t i = 0; i < got.size() / 6; i++) worst = std::max(worst, std::abs(got[i * 6 + j] - want[i * 6 + order[j]]));
        EXPECT_LE(worst, 2);
    }
}

// ---- queues ----

// 24 frames sent without taking any: six take the outputs, sixteen wait,
// two are dropped; then everything waiting comes out in order, the end of
// stream last, and inputs are refused until two outputs are free.
TEST_F(Decoder, SixteenFramesWaitAndInputsWaitForTwoFreeOutputs)
{
    const std::string path = make_av("movie/vp9.webm", "libvpx-vp9", 96, 64, "yuv420p", 1.0, 10);
    const uint64_t ex = extractor("movie/vp9.webm");
    const uint64_t d = decoder(ex, 0);
    for (int i = 0; i < 24; i++) ASSERT_TRUE(send_next(ex, d));
    EXPECT_EQ(vcall(d, DEC_SEND, 1, 0, 0, 777, k_end_of_stream), 0u);
    const uint64_t slot = mem(8);
    EXPECT_EQ(vcall(d, DEC_ACQUIRE_INPUT, slot), 1u) << "frames wait";
    const std::vector<int64_t> times = frame_times(path);
    std::vector<output> outs;
    output o;
    for (int released = 0; take(d, &o); released++) {
        outs.push_back(o);
        EXPECT_EQ(vcall(d, DEC_RELEASE, (uint64_t)o.slot), 0u);
        // Free outputs: none while frames wait (16 releases) and the end of
        // stream takes one (the 17th); then one more per release.
        const bool free_two = released + 1 >= 19;
        if (released + 1 <= 19) {
            EXPECT_EQ(vcall(d, DEC_ACQUIRE_INPUT, slot), free_two ? 0u : 1u) << released;
        }
    }
    ASSERT_EQ(outs.size(), 23u);
    for (size_t i = 0; i < 22; i++) EXPECT_EQ(outs[i].time, times[i]) << i;
    EXPECT_EQ(outs[22].flags, k_end_of_stream);
    EXPECT_EQ(outs[22].time, 777);
    TearDown();
    EXPECT_EQ(tavo_test::lines_with(err, "[movie] output queue full, dropping frame").size(), 2u) << err;
    SetUp();
}

// ---- the buffers' memory ----

// Where the HLE heap's pointer stands.
uint64_t heap_top() { return hle_alloc(0); }

// The addresses of a decoder's four inputs and six outputs, in order.
std::vector<uint64_t> Decoder::blocks(uint64_t d)
{
    std::vector<uint64_t> a;
    const uint64_t b = mem(40);
    for (uint64_t i = 0; i < 4; i++) {
        EXPECT_EQ(vcall(d, DEC_INPUT_BUFFER, i, b), 0u);
        a.push_back(get<uint64_t>(b));
    }
    for (uint64_t i = 0; i < 6; i++) {
        row(k_buffer_new, b);
        EXPECT_EQ(vcall(d, DEC_OUTPUT_BUFFER, i, b), 0u);
        a.push_back(get<uint64_t>(b));
    }
    return a;
}

// A movie played whole by a video decoder, both destroyed after; every
// picture is checked against ffmpeg's.
void Decoder::play_whole(const std::string &name, const std::string &path, int w, int h)
{
    SCOPED_TRACE(name);
    const uint64_t ex = extractor(name);
    const uint64_t d = decoder(ex, 0);
    const std::vector<output> got = play(ex, {d})[0];
    EXPECT_EQ(vcall(d, DEC_DESTROY), 0u);
    EXPECT_EQ(vcall(ex, EX_DESTROY), 0u);
    const std::string want = ffmpeg_output(path, {"-map", "0:v", "-fps_mode", "passthrough", "-pix_fmt", "nv12",
                                                  "-f", "rawvideo"});
    const size_t frame = (size_t)w * h * 3 / 2;
    ASSERT_EQ(got.size(), want.size() / frame + 1);
    for (size_t i = 0; i + 1 < got.size(); i++) EXPECT_TRUE(got[i].bytes == want.substr(i * frame, frame)) << i;
}

struct movie_size {
    const char *name;
    int w, h;
};
const movie_size k_sizes[] = {
    {"movie/size_s.webm", 96, 64}, {"movie/size_m.webm", 320, 240}, {"movie/size_l.webm", 1280, 720}};

std::string made_size(const movie_size &m) { return make_av(m.name, "libvpx-vp9", m.w, m.h, "yuv420p", 0.2, 3); }

// Three movies of different sizes, one after the other and over again,
// take no more of the HLE heap than one alone: what a movie's decoder
// leaves goes back to the heap.
TEST_F(Decoder, MoviesOfThreeSizesGiveTheirMemoryBack)
{
    for (const movie_size &m : k_sizes) ASSERT_FALSE(made_size(m).empty());
    movie::reset(); // an empty pool
    forget();
    // The class tables, built once.
    extractor(k_sizes[0].name);
    const uint64_t first = mem(16);
    row(k_decoder_new, first);
    vcall(first, DEC_DESTROY);
    const uint64_t top = heap_top();
    for (int round = 0; round < 2; round++)
        for (const movie_size &m : k_sizes) {
            play_whole(m.name, made_size(m), m.w, m.h);
            EXPECT_EQ(heap_top(), top) << m.name << " in round " << round;
        }
    EXPECT_EQ(movie::pool_count(), 0);
}

// With other memory handed out above a movie's buffers they cannot go back
// to the heap: the pool keeps them, smaller movies take their part of
// them, and the larger one fits again in what the smaller ones left.
TEST_F(Decoder, MoviesOfThreeSizesShareWhatThePoolKeeps)
{
    for (const movie_size &m : k_sizes) ASSERT_FALSE(made_size(m).empty());
    movie::reset();
    forget();
    const movie_size &big = k_sizes[2];
    const uint64_t ex = extractor(big.name);
    const uint64_t d = decoder(ex, 0);
    const std::vector<uint64_t> first = blocks(d);
    hle_alloc(64); // pinned above the movie's buffers
    const uint64_t top = heap_top();
    EXPECT_EQ(vcall(d, DEC_DESTROY), 0u);
    EXPECT_EQ(movie::pool_count(), 1) << "one range: the decoder's ten buffers";
    for (const movie_size &m : k_sizes) {
        play_whole(m.name, made_size(m), m.w, m.h);
        EXPECT_EQ(heap_top(), top) << m.name;
        EXPECT_EQ(movie::pool_count(), 1) << m.name << ": the parts came back together";
    }
    // A decoder of the first one's size takes the very same buffers.
    const uint64_t again = decoder(ex, 0);
    EXPECT_EQ(blocks(again), first);
    EXPECT_EQ(movie::pool_count(), 0);
}

// An 8K movie's buffers (six pictures of 7680 x 4320 and the inputs) need
// more than the whole HLE heap: Configure fails with one line, nothing is
// taken, and the game goes on with its next movie.
TEST_F(Decoder, AnEightKMovieFailsConfigureAndTheGameGoesOn)
{
    const std::string huge = make("movie/8k.webm", {"-f", "lavfi", "-i", "color=c=gray:size=7680x4320:rate=1,format=yuv420p",
                                                    "-frames:v", "1", "-c:v", "libvpx-vp9", "-deadline", "realtime",
                                                    "-cpu-used", "8", "-row-mt", "1", "-tile-columns", "4",
                                                    "-lag-in-frames", "0"});
    ASSERT_FALSE(huge.empty());
    ASSERT_FALSE(made_size(k_sizes[0]).empty());
    movie::reset();
    forget();
    const uint64_t ex = extractor("movie/8k.webm");
    const uint64_t m = media();
    ASSERT_EQ(vcall(ex, EX_TRACK_FORMAT, 0, m), 0u);
    EXPECT_EQ(find_int(m, "width"), 7680);
    const uint64_t d = mem(16);
    row(k_decoder_new, d);
    const uint64_t top = heap_top();
    EXPECT_EQ(vcall(d, DEC_CONFIGURE, m), 1u);
    EXPECT_EQ(heap_top(), top);
    EXPECT_EQ(movie::pool_count(), 0);
    EXPECT_EQ(vcall(d, DEC_ACQUIRE_INPUT, mem(8)), 1u) << "not configured";
    EXPECT_EQ(vcall(d, DEC_DESTROY), 0u);
    EXPECT_EQ(vcall(ex, EX_DESTROY), 0u);
    play_whole(k_sizes[0].name, made_size(k_sizes[0]), k_sizes[0].w, k_sizes[0].h);
    TearDown();
    const std::vector<std::string> lines = tavo_test::lines_with(err, "[movie] decoder vp9 7680x4320");
    ASSERT_EQ(lines.size(), 1u) << err;
    EXPECT_NE(lines[0].find("do not fit the HLE heap, not configured"), std::string::npos) << lines[0];
    EXPECT_EQ(tavo_test::lines_with(err, "configured: 7680x4320").size(), 0u) << err;
    SetUp();
}

TEST_F(Decoder, EachStepSignalsItsEvents)
{
    make_av("movie/vp9.webm", "libvpx-vp9", 96, 64, "yuv420p", 1.0, 10);
    const uint64_t ex = extractor("movie/vp9.webm");
    const uint64_t d = decoder(ex, 1, events);
    EXPECT_EQ(calls(), "S0") << "start";
    const uint64_t r = mem(32);
    EXPECT_EQ(vcall(d, DEC_ACQUIRE_INPUT, r, r + 8), 0u);
    EXPECT_EQ(calls(), "");
    // Sends before the first decoded frame signal input only.
    output o;
    int sends = 0;
    while (sends < 8) {
        ASSERT_TRUE(send_next(ex, d, (uint64_t)get<int32_t>(r)));
        sends++;
        const std::string c = calls();
        if (c == "S0 S1") break;
        EXPECT_EQ(c, "S0");
        EXPECT_FALSE(take(d, &o));
    }
    ASSERT_LT(sends, 8);
    // The caller's registers survive the guest's event calls.
    cpu.x[6] = 66;
    cpu.x[7] = 77;
    ASSERT_TRUE(take(d, &o));
    EXPECT_EQ(calls(), "");
    EXPECT_EQ(vcall(d, DEC_RELEASE, (uint64_t)o.slot), 0u);
    EXPECT_EQ(calls(), "S0");
    EXPECT_EQ(cpu.x[1], (uint64_t)o.slot);
    EXPECT_EQ(cpu.x[6], 66u);
    EXPECT_EQ(cpu.x[7], 77u);
    // Stopping clears all four; a stopped decoder signals nothing, once.
    EXPECT_EQ(vcall(d, DEC_STOP), 0u);
    EXPECT_EQ(calls(), "C0 C1 C2 C3");
    EXPECT_EQ(vcall(d, DEC_STOP), 0u);
    EXPECT_EQ(calls(), "");
    ASSERT_TRUE(send_next(ex, d, 1));
    while (take(d, &o)) vcall(d, DEC_RELEASE, (uint64_t)o.slot);
    EXPECT_EQ(calls(), "");
    EXPECT_EQ(vcall(d, DEC_START), 0u);
    EXPECT_EQ(calls(), "S0");
    EXPECT_EQ(vcall(d, DEC_DESTROY), 0u);
    EXPECT_EQ(calls(), "C0 C1 C2 C3");
    TearDown();
    EXPECT_EQ(tavo_test::lines_with(err, "[movie] decoder audio stopped").size(), 2u) << err;
    SetUp();
}

TEST_F(Decoder, PlayingWhileADecoderLives)
{
    movie::reset(); // what earlier tests left open
    EXPECT_FALSE(tavo_movie_playing());
    const uint64_t a = mem(16), b = mem(16);
    row(k_decoder_new, a);
    EXPECT_TRUE(tavo_movie_playing());
    row(k_decoder_new, b);
    vcall(a, DEC_DESTROY);
    EXPECT_TRUE(tavo_movie_playing());
    vcall(b, DEC_DESTROY);
    EXPECT_FALSE(tavo_movie_playing());
    // The reset row closes what lives.
    row(k_decoder_new, mem(16));
    make_av("movie/vp9.webm", "libvpx-vp9", 96, 64, "yuv420p", 1.0, 10);
    const uint64_t ex = extractor("movie/vp9.webm");
    decoder(ex, 0);
    EXPECT_TRUE(tavo_movie_playing());
    const uint64_t table = get<uint64_t>(ex);
    movie::reset();
    forget();
    EXPECT_FALSE(tavo_movie_playing());
    EXPECT_EQ(movie::pool_count(), 0);
    const uint64_t again = mem(16);
    row(k_extractor_new, again);
    EXPECT_NE(get<uint64_t>(again), table) << "a new table";
    EXPECT_EQ(get<uint64_t>(get<uint64_t>(again)), get<uint64_t>(table)) << "over the same stubs";
}

// ---- bad requests ----

TEST_F(Decoder, ConfigureNeedsAKnownCodec)
{
    const uint64_t d = mem(16);
    row(k_decoder_new, d);
    EXPECT_EQ(vcall(d, DEC_CONFIGURE, media()), 1u);
    AVCodecParameters *p = avcodec_parameters_alloc();
    p->codec_type = AVMEDIA_TYPE_VIDEO;
    p->codec_id = AV_CODEC_ID_NONE;
    p->width = 64;
    p->height = 64;
    const uint64_t m = media();
    movie::dict_of(m)->params = movie::dict_params_copy(p);
    avcodec_parameters_free(&p);
    EXPECT_EQ(vcall(d, DEC_CONFIGURE, m), 1u);
    EXPECT_EQ(vcall(d, DEC_ACQUIRE_INPUT, mem(8)), 1u) << "not configured";
    EXPECT_EQ(vcall(d, DEC_SEND, 0, 0, 1, 0), 1u);
    vcall(d, DEC_DESTROY);
    TearDown();
    EXPECT_EQ(tavo_test::lines_with(err, "[movie] Configure without codec parameters").size(), 1u) << err;
    EXPECT_EQ(tavo_test::lines_with(err, "[movie] cannot open decoder").size(), 1u) << err;
    SetUp();
}

TEST_F(Decoder, SendsOutsideTheInputFail)
{
    make_av("movie/vp9.webm", "libvpx-vp9", 96, 64, "yuv420p", 1.0, 10);
    const uint64_t ex = extractor("movie/vp9.webm");
    const uint64_t d = decoder(ex, 0);
    const uint64_t size = 4u << 20;
    const struct {
        uint64_t index, offset, size;
    } cases[] = {{4, 0, 16}, {~0ull, 0, 16}, {0, 0xFFFFFFFF, 16}, {0, 0, 0x80000000}, {0, size - 8, 16}, {0, 8, size}};
    for (const auto &c : cases) EXPECT_EQ(vcall(d, DEC_SEND, c.index, c.offset, c.size, 0), 1u) << c.index << " " << c.offset << " " << c.size;
    output o;
    EXPECT_FALSE(take(d, &o));
    EXPECT_EQ(vcall(d, DEC_INPUT_BUFFER, 4, mem(40)), 1u);
    EXPECT_EQ(vcall(d, DEC_OUTPUT_BUFFER, 6, mem(40)), 1u);
    EXPECT_EQ(vcall(d, DEC_RELEASE, 6), 1u);
    // The last byte of an input is still inside it.
    EXPECT_EQ(vcall(d, DEC_SEND, 0, size - 16, 16, 0), 0u);
}

TEST_F(Decoder, SlotsPastTheHostsReachTheUnimplementedImportHandler)
{
    const uint64_t d = mem(16);
    row(k_decoder_new, d);
    for (int slot : {7, 8, 16}) EXPECT_EQ(vcall(d, slot, 3), 0u) << slot;
    const uint64_t r = mem(16);
    put<uint64_t>(r, ~0ull);
    put<uint64_t>(r + 8, ~0ull);
    EXPECT_EQ(vcall(d, 14, r, r + 8), 0u);
    EXPECT_EQ(get<int32_t>(r), 0);
    EXPECT_EQ(get<int32_t>(r + 8), 0);
    EXPECT_EQ(vcall(d, 17), 0u);
    EXPECT_EQ(vcall(d, 19, 5), 0u);
    vcall(d, DEC_DESTROY);
    TearDown();
    EXPECT_EQ(tavo_test::lines_with(err, "[movie] unimplemented virtual (lr=7000000100)").size(), 1u) << err;
    EXPECT_EQ(tavo_test::lines_with(err, "[hle] UNIMPLEMENTED <Decoder slot 19> ").size(), 1u) << err;
    SetUp();
}

// ---- output buffers ----

class Outputs : public Decoder {
protected:
    void SetUp() override
    {
        Decoder::SetUp();
        path = make_av("movie/vp9.webm", "libvpx-vp9", 96, 64, "yuv420p", 1.0, 10);
        ex = extractor("movie/vp9.webm");
        d = decoder(ex, 0);
        while (!take(d, &frame)) ASSERT_TRUE(send_next(ex, d));
        // Where the picture lies: the library's own buffer.
        const uint64_t b = mem(40);
        row(k_buffer_new, b);
        ASSERT_EQ(vcall(d, DEC_OUTPUT_BUFFER, (uint64_t)frame.slot, b), 0u);
        out = get<uint64_t>(b);
        size = get<int32_t>(b + 20);
        capacity = get<uint64_t>(b + 8);
    }
    uint64_t buffer_over(uint64_t base, uint64_t cap)
    {
        const uint64_t b = mem(40);
        row(k_buffer_over, b, base, cap);
        put<int32_t>(b + 16, 9); // an offset the copy resets
        return b;
    }
    std::string path;
    uint64_t ex = 0, d = 0, out = 0, capacity = 0;
    int32_t size = 0;
    output frame;
};

TEST_F(Outputs, LargeEnoughBuffersGetACopy)
{
    // 96x64: a stride of 256, the chroma at 256 x 64.
    EXPECT_EQ(size, 256 * 64 + 32 * 256);
    EXPECT_EQ(capacity, 256u * 64 * 3 / 2);
    const uint64_t mine = mem((uint64_t)size);
    const uint64_t b = buffer_over(mine, (uint64_t)size);
    ASSERT_EQ(vcall(d, DEC_OUTPUT_BUFFER, (uint64_t)frame.slot, b), 0u);
    EXPECT_EQ(get<uint64_t>(b), mine);
    EXPECT_EQ(get<int32_t>(b + 16), 0);
    EXPECT_EQ(get<int32_t>(b + 20), size);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void *>(mine), reinterpret_cast<void *>(out), (size_t)size), 0);
}

TEST_F(Outputs, OtherBuffersArePointedAtTheOutput)
{
    const uint64_t small = mem(64);
    const struct {
        const char *what;
        uint64_t base, cap;
    } cases[] = {{"no base", 0, 1 << 20}, {"too small", small, (uint64_t)size - 1}, {"inside", out + 64, 1 << 20}};
    for (const auto &c : cases) {
        const uint64_t b = buffer_over(c.base, c.cap);
        ASSERT_EQ(vcall(d, DEC_OUTPUT_BUFFER, (uint64_t)frame.slot, b), 0u) << c.what;
        EXPECT_EQ(get<uint64_t>(b), out) << c.what;
        EXPECT_EQ(get<uint64_t>(b + 8), capacity) << c.what;
        EXPECT_EQ(get<int32_t>(b + 16), 0) << c.what;
        EXPECT_EQ(get<int32_t>(b + 20), size) << c.what;
    }
}

// A capacity-8 Buffer names the game's texture object: a live texture gets
// the picture as RGBA (ffmpeg's NV12-to-RGBA bilinear conversion of the same
// picture); anything else is skipped with a line and nothing written.
TEST_F(Outputs, TexturesGetThePictureAsRgba)
{
    const uint64_t word = mem(8), object = mem(16), builder = mem(96);
    put<uint64_t>(word, object);
    const uint64_t b = buffer_over(word, 8);
    // Not (yet) a texture: skipped.
    ASSERT_EQ(vcall(d, DEC_OUTPUT_BUFFER, (uint64_t)frame.slot, b), 0u);
    EXPECT_EQ(get<uint64_t>(word), object);
    EXPECT_EQ(get<int32_t>(b + 20), 8) << "the Buffer is left as it was";
    // A live texture; its renderer record stands in for the image.
    put<uint32_t>(builder + 16, 96);
    put<uint32_t>(builder + 20, 64);
    ASSERT_EQ(row("nvnTextureInitialize", object, builder), 1u);
    auto *t = get<nvn_texture *>(object);
    vk_tex_backend record{};
    t->backend = &record;
    ASSERT_EQ(vcall(d, DEC_OUTPUT_BUFFER, (uint64_t)frame.slot, b), 0u);
    t->backend = nullptr;
    EXPECT_EQ(get<uint64_t>(word), object) << "no bytes into the Buffer";
    ASSERT_NE(record.host_pixels, nullptr);
    EXPECT_EQ(record.host_width, 96u);
    EXPECT_EQ(record.host_height, 64u);
    EXPECT_EQ(record.host_stride, 96u * 4);
    const std::string want = ffmpeg_output(path, {"-map", "0:v", "-frames:v", "1", "-vf", "format=nv12",
                                                  "-pix_fmt", "rgba", "-sws_flags", "bilinear", "-f", "rawvideo"});
    ASSERT_EQ(want.size(), 96u * 64 * 4);
    EXPECT_EQ(frame.time, frame_times(path)[0]);
    EXPECT_EQ(std::memcmp(record.host_pixels, want.data(), want.size()), 0);
    std::free(record.host_pixels);
    // Finalised, it is no texture any more.
    row("nvnTextureFinalize", object);
    put<uint64_t>(object, reinterpret_cast<uint64_t>(t)); // a stale first word changes nothing
    record.host_pixels = nullptr;
    ASSERT_EQ(vcall(d, DEC_OUTPUT_BUFFER, (uint64_t)frame.slot, b), 0u);
    TearDown();
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llx", (unsigned long long)object);
    const std::string skipped = "[movie] texture output: " + std::string(hex) + " names no live NVN texture, frame skipped";
    EXPECT_EQ(tavo_test::lines_with(err, skipped).size(), 2u) << err;
    SetUp();
}

TEST_F(Outputs, SoundIsNeverATexture)
{
    const uint64_t sound = extractor("movie/vp9.webm");
    const uint64_t a = decoder(sound, 1);
    output o;
    while (!take(a, &o)) ASSERT_TRUE(send_next(sound, a));
    const uint64_t word = mem(8);
    put<uint64_t>(word, 0x1234);
    const uint64_t b = buffer_over(word, 8);
    ASSERT_EQ(vcall(a, DEC_OUTPUT_BUFFER, (uint64_t)o.slot, b), 0u);
    EXPECT_NE(get<uint64_t>(b), word) << "pointed at the output";
    EXPECT_EQ(get<uint64_t>(word), 0x1234u);
}

}  // namespace
