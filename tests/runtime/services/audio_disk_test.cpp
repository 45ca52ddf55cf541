// Sound through SDL's disk audio driver: a renderer's mix and then an
// output's samples land in the driver's file exactly. The device takes the
// first stream's format (32-bit float stereo at 48 kHz); the output's
// 16-bit samples are converted as value / 32768. Gaps the device fills
// with silence while a stream has nothing queued are skipped when
// comparing, so the check does not depend on timing.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <random>

#include "runtime/services/audio.h"
#include "tests/runtime/services/audio_test_util.h"
#include "tests/support/test_util.h"

namespace {

using namespace audio_test;

constexpr uint32_t k_n = 240;

std::vector<int16_t> nonzero_noise(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(1, 20000);
    std::vector<int16_t> v(n);
    for (int16_t &s : v) s = (int16_t)(rng() % 2 ? d(rng) : -d(rng));
    return v;
}

// Stereo frames that are not exact silence.
std::vector<std::pair<float, float>> sounding(const std::vector<float> &interleaved)
{
    std::vector<std::pair<float, float>> out;
    for (size_t i = 0; i + 1 < interleaved.size(); i += 2)
        if (interleaved[i] != 0.0f || interleaved[i + 1] != 0.0f) out.push_back({interleaved[i], interleaved[i + 1]});
    return out;
}

TEST(AudioDisk, TheMixThenTheOutputLandInTheFileExactly)
{
    tavo_test::TempDir dir;
    const std::string raw = dir.file("sdl.raw");
    setenv("SDL_AUDIO_DISK_OUTPUT_FILE", raw.c_str(), 1);

    testing::internal::CaptureStderr();
    audren_params p = params(48000, k_n, 4, 1, 1, 1);
    uint32_t result = 1;
    audren_renderer *r = audren_open(&p, &result);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->stream, nullptr) << testing::internal::GetCapturedStderr();

    const std::vector<int16_t> voice = nonzero_noise(40 * k_n + 17, 1);  // ends inside a frame
    update_in u;
    mix_in m;
    u.mixes = {m};
    u.sinks.resize(1);
    voice_in v;
    v.is_new = true;
    v.play_state = 2;  // paused until the volumes are in place
    v.wb_count = 1;
    v.wb[0] = {guest_copy(voice), voice.size() * 2, 0, (int32_t)voice.size()};
    for (int k = 1; k < 4; k++) v.wb[k].sent = true;
    u.voices = {v};
    std::vector<float> vol(24, 0.0f);
    vol[0] = 1.0f;
    vol[1] = 0.5f;
    u.chres = {{0, vol}};
    std::vector<uint8_t> in = u.build(), out(status_size(u, 4));
    ASSERT_EQ(audren_update(r, in.data(), in.size(), out.data(), out.size()), 0u);
    {
        std::lock_guard<std::mutex> g(r->lock);
        r->state = AUDREN_STARTED;
    }
    auto frames = [&] {
        std::lock_guard<std::mutex> g(r->lock);
        return r->frame;
    };
    ASSERT_TRUE(wait_for([&] { return frames() >= 1; }));
    u.voices[0].is_new = false;
    u.voices[0].play_state = 0;
    u.voices[0].wb[0].sent = true;
    in = u.build();
    ASSERT_EQ(audren_update(r, in.data(), in.size(), out.data(), out.size()), 0u);
    // The voice plays out, then enough silence that nothing of it is still
    // queued anywhere.
    const uint64_t until = frames() + 40 + 30;
    ASSERT_TRUE(wait_for([&] { return frames() >= until; }));

    audout_output *o = audout_open(48000, 2);
    ASSERT_NE(o->stream, nullptr);
    std::vector<int16_t> pcm;
    for (uint64_t tag = 0; tag < 3; tag++) {
        const std::vector<int16_t> b = nonzero_noise(2 * 1200, 10 + (uint32_t)tag);
        const std::vector<uint64_t> desc = {0, guest_copy(b), b.size() * 2, b.size() * 2, 0};
        std::vector<uint8_t> d(40);
        std::memcpy(d.data(), desc.data(), 40);
        ASSERT_TRUE(audout_append(o, tag, d.data(), d.size()));
        pcm.insert(pcm.end(), b.begin(), b.end());
    }
    {
        std::lock_guard<std::mutex> g(o->lock);
        o->state = AUDOUT_STARTED;
    }
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> g(o->lock);
        return o->released_count == 3;
    }));
    // Let the device take the last buffer out of the stream.
    ASSERT_TRUE(wait_for([&] { return SDL_GetAudioStreamQueued(o->stream) == 0; }));
    wait_for([] { return false; }, 100);
    audio_reset();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    testing::internal::GetCapturedStderr();

    const std::string file = tavo_test::read_file(raw);
    std::vector<float> samples(file.size() / 4);
    std::memcpy(samples.data(), file.data(), samples.size() * 4);
    const auto got = sounding(samples);

    std::vector<std::pair<float, float>> want;
    for (size_t i = 0; i < voice.size(); i++) want.push_back({voice[i] / 32768.0f, 0.5f * voice[i] / 32768.0f});
    for (size_t i = 0; i < pcm.size(); i += 2) want.push_back({pcm[i] / 32768.0f, pcm[i + 1] / 32768.0f});
    ASSERT_EQ(got.size(), want.size());
    size_t wrong = 0;
    for (size_t i = 0; i < want.size(); i++) wrong += got[i] != want[i];
    EXPECT_EQ(wrong, 0u);
}

}  // namespace
