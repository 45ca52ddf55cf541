// The mixer against references written here from the mixing rules: the
// four-point cubic (three samples of history), ADPCM frames this test
// encodes, loops, textbook biquads, sub-mix routing and the 5.1 fold-down.
// Sample data lives in guest memory, as the game's does.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "runtime/core/settings.h"
#include "demo/audio_adpcm.h"
#include "tests/runtime/services/audio_test_util.h"

namespace {

using namespace audio_test;

// Each frame's 240 samples are 5 ms at 48 kHz, so a test that mixes n frames gets 240 n samples
// per channel.
constexpr uint32_t k_n = 240;      // samples per frame
constexpr int k_delay = 3;         // the cubic's history
// Int16 samples become floats by division by this, so 16384 becomes exactly 0.5 and every 16-bit
// value has an exact float.
constexpr double k_scale = 32768.0;

// Uniform integers in [-amp, amp] from a fixed seed, so a failure reproduces; tests give each
// voice its own seed so that two voices never coincide.
std::vector<int16_t> noise(size_t n, uint32_t seed, int amp = 20000)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-amp, amp);
    std::vector<int16_t> v(n);
    for (int16_t &s : v) s = (int16_t)d(rng);
    return v;
}

// A renderer with the final mix (buffers, volume 1) and a device sink.
struct scene {
    renderer rd;
    update_in u;
    // Mix 0 is the final mix with `buffers` buffers. The sink maps its input c to buffer c for all
    // six slots, and only inputs_count decides how many are used. start() runs before any update,
    // so mix() yields frames at once.
    explicit scene(uint32_t buffers = 2, uint32_t sink_channels = 2, uint32_t rate = 48000, uint32_t submixes = 3)
        : rd(params(rate, k_n, 16, submixes, 4, 1, rev(8)))
    {
        mix_in m;
        m.id = 0;
        m.buffers = buffers;
        u.mixes = {m};
        sink_in s;
        s.inputs_count = sink_channels;
        // All six inputs are filled whatever the count, so a test changes only sink_channels to
        // try 1, 2, 4 or 6.
        for (int c = 0; c < 6; c++) s.inputs[c] = (uint8_t)c;
        u.sinks = {s};
        rd.start();
    }
    // A mono PCM16 voice on channel resource id, mixed into mix with the
    // given per-buffer volumes.
    voice_in &pcm(uint32_t id, const std::vector<int16_t> &data, std::vector<float> vols, int32_t mix = 0)
    {
        voice_in v;
        v.id = id;
        v.is_new = true;
        v.res[0] = id;
        v.mix_id = mix;
        v.wb_count = 1;
        // The data is copied into guest memory; size is in bytes (two per sample) and end is the
        // sample count, so the whole buffer plays.
        v.wb[0].addr = guest_copy(data);
        v.wb[0].size = data.size() * 2;
        v.wb[0].end = (int32_t)data.size();
        for (int k = 1; k < 4; k++) v.wb[k].sent = true;  // unused slots
        // Volumes given for fewer buffers are padded with zeros to the 24 entries the channel
        // resource carries.
        vols.resize(24);
        u.chres.push_back({id, vols});
        u.voices.push_back(v);
        // The reference points into u.voices, so a later pcm call's push_back can move it; tests
        // set the fields of a voice before adding the next one.
        return u.voices.back();
    }
    // Sends the update with every voice paused and mixes one frame, so that
    // volumes start where they are (no ramp from 0); then plays.
    void prime()
    {
        std::vector<uint8_t> play;
        for (voice_in &v : u.voices) {
            // Each voice's own play_state is saved so that a test's choice is put back after the
            // paused frame.
            play.push_back(v.play_state);
            v.play_state = 2;
        }
        send();
        // The priming frame's output is thrown away and it advances the renderer's frame counter
        // by one, so a test's first mixed sample is the next frame's sample 0.
        rd.mix(1);
        for (size_t i = 0; i < u.voices.size(); i++) u.voices[i].play_state = play[i];
        send();
    }
    // Sends the update; wave buffers count as sent afterwards.
    std::vector<uint8_t> send()
    {
        // Clearing is_new and marking every wave buffer sent is what lets a test change one field,
        // such as volume or flush, and resend without queueing the buffers again.
        std::vector<uint8_t> status = rd.update(u);
        for (voice_in &v : u.voices) {
            v.is_new = false;
            for (wavebuf_in &w : v.wb) w.sent = true;
        }
        return status;
    }
    std::vector<float> mix(uint32_t frames) { return rd.mix(frames); }
};

// Left and right of interleaved stereo.
std::vector<float> side(const std::vector<float> &out, int ch)
{
    // Takes every second float from offset ch; an odd trailing float is dropped.
    std::vector<float> s(out.size() / 2);
    for (size_t i = 0; i < s.size(); i++) s[i] = out[2 * i + ch];
    return s;
}

// The expected output at pitch one: output sample t is source sample t - 3, and it is 0 before the
// start and past the end; for example t = 3 gives s[0].
double delayed(const std::vector<int16_t> &s, long t)
{
    t -= k_delay;
    return t >= 0 && t < (long)s.size() ? s[t] : 0.0;
}

TEST(AudioMix, PitchOneIsExactWithThreeSamplesOfHistory)
{
    // 1217 samples over 6 frames of 240 leaves the voice ending 17 samples into frame 5, so the
    // check also covers the silence after it; the exact match holds because at fraction 0 the
    // cubic returns p1 unchanged.
    scene sc;
    const std::vector<int16_t> data = noise(5 * k_n + 17, 1);
    sc.pcm(0, data, {1.0f, 0.5f});
    sc.prime();
    const std::vector<float> out = sc.mix(6);
    const std::vector<float> l = side(out, 0), r = side(out, 1);
    for (long t = 0; t < (long)l.size(); t++) {
        ASSERT_EQ(l[t], (float)(delayed(data, t) / k_scale)) << t;
        ASSERT_EQ(r[t], (float)(0.5 * delayed(data, t) / k_scale)) << t;
    }
}

TEST(AudioMix, VolumeRampsAcrossTheFrame)
{
    scene sc;
    // A constant 16000 makes the gain readable straight off the output: 16000 × 0.5 / 32768 ≈
    // 0.2441 at mid-frame.
    const std::vector<int16_t> data(4 * k_n, 16000);
    voice_in &v = sc.pcm(0, data, {1.0f, 1.0f});
    v.volume = 0.25f;
    sc.prime();
    sc.u.voices[0].volume = 0.75f;
    sc.send();
    const std::vector<float> l = side(sc.mix(2), 0);
    // Across the frame the gain moves linearly from 0.25 to 0.75, 0.25 + 0.5 t / 240, so t = 120
    // gives 0.5; the loop starts at 3 because the first samples are the history's zeros.
    for (uint32_t t = k_delay; t < k_n; t++)
        EXPECT_NEAR(l[t], 16000 * (0.25 + 0.5 * t / (double)k_n) / k_scale, 1e-6) << t;
    for (uint32_t t = k_n; t < 2 * k_n; t++) EXPECT_NEAR(l[t], 16000 * 0.75 / k_scale, 1e-6) << t;
}

// The cubic over the decoded samples with the previous frame's last four
// first; positions advance by the step, fractions carry to the next frame.
std::vector<double> cubic_reference(const std::vector<int16_t> &src, float step, uint32_t frames)
{
    // Catmull-Rom interpolation in Horner form over a buffer b whose first four entries are the
    // previous frame's last four. Output t reads b[w..w+3] and lands on b[w+1], which is new
    // sample w - 3: that is the three-sample delay.
    std::vector<double> out;
    std::vector<double> dec(src.begin(), src.end());
    double hist[4] = {0, 0, 0, 0};
    double frac = 0;
    size_t pos = 0;
    for (uint32_t f = 0; f < frames; f++) {
        // Each frame consumes frac + step × 240 source samples; at step 2/3 that is 160 whole
        // samples with frac staying near 0.
        const double need = frac + (double)step * k_n;
        const size_t m = (size_t)need;
        std::vector<double> b(hist, hist + 4);
        for (size_t i = 0; i < m; i++) b.push_back(pos + i < dec.size() ? dec[pos + i] : 0.0);
        pos += m;
        for (uint32_t t = 0; t < k_n; t++) {
            const double x = frac + t * (double)step;
            const size_t w = (size_t)x;
            const double fr = x - w;
            const double p0 = b[w], p1 = b[w + 1], p2 = b[w + 2], p3 = b[w + 3];
            out.push_back(p1 + fr * (0.5 * (p2 - p0) + fr * ((p0 - 2.5 * p1 + 2 * p2 - 0.5 * p3) +
                                                             fr * (0.5 * (p3 - p0) + 1.5 * (p1 - p2)))));
        }
        // The part of a sample left over carries into the next frame's starting position.
        frac = need - m;
        // After m new samples, b[m..m+3] are the last four entries of b and become the next
        // frame's history.
        for (int i = 0; i < 4; i++) hist[i] = b[m + i];
    }
    return out;
}

TEST(AudioMix, A32kVoiceAt48kFollowsTheCubicWithin1e5)
{
    scene sc;
    std::vector<int16_t> data(8 * k_n);
    // At amplitude 30000 the peak is about 0.9155 of full scale, which the final check's 0.8
    // relies on.
    for (size_t i = 0; i < data.size(); i++) data[i] = (int16_t)std::lround(30000 * std::sin(2 * M_PI * 440 * i / 32000.0));
    voice_in &v = sc.pcm(0, data, {1.0f, 0.0f});
    v.rate = 32000;
    sc.prime();
    const std::vector<float> l = side(sc.mix(8), 0);
    // 8 frames at step 2/3 consume about 1280 of the 1920 source samples, so the voice never runs
    // out; the 1e-5 bound allows for float arithmetic against this double reference.
    const std::vector<double> ref = cubic_reference(data, 32000.0f / 48000.0f, 8);
    double worst = 0;
    for (size_t t = 0; t < l.size(); t++) worst = std::max(worst, std::fabs(l[t] - ref[t] / k_scale));
    EXPECT_LE(worst, 1e-5);
    EXPECT_GT(*std::max_element(l.begin(), l.end()), 0.8f);  // the sine is there
}

TEST(AudioMix, PitchOutsideTheRangePlaysAtTheNaturalRate)
{
    const std::vector<int16_t> data = noise(3 * k_n, 2);
    std::vector<float> want;
    // Pitch 1 runs first and sets the reference; 0, negative, 8.5 and NaN each get a fresh scene
    // and must equal it sample for sample.
    for (float pitch : {1.0f, 0.0f, -1.0f, 8.5f, NAN}) {
        scene sc;
        sc.pcm(0, data, {1.0f, 1.0f}).pitch = pitch;
        sc.prime();
        const std::vector<float> out = sc.mix(3);
        if (want.empty()) want = out;
        EXPECT_EQ(out, want) << pitch;
    }
}

// ---- ADPCM ----

using demo_adpcm::k_coefs;

TEST(AudioMix, AdpcmFramesEncodedHereDecodeExactly)
{
    scene sc;
    // With 14 samples to an ADPCM frame, n1 = 565 ends buffer 0 five samples into a frame, and n2
    // = 420 is exactly 30 frames.
    const size_t n1 = 14 * 40 + 5, n2 = 14 * 30;
    std::vector<int16_t> src(n1 + n2);
    for (size_t i = 0; i < src.size(); i++) src[i] = (int16_t)(12000 * std::sin(i * 0.05) + 3000 * std::sin(i * 0.31));
    // Buffer 0 starts from a context of its own; buffer 1 continues the history.
    const int16_t ctx[3] = {0x23, 1000, 500};
    demo_adpcm::history h{ctx[1], ctx[2]};
    // The encoder carries h from buffer 0 into buffer 1, so the decoder must also carry its
    // history across the buffer boundary, since buffer 1 has no context of its own.
    const std::vector<uint8_t> f0 = demo_adpcm::encode({src.begin(), src.begin() + n1}, h);
    const std::vector<uint8_t> f1 = demo_adpcm::encode({src.begin() + n1, src.end()}, h);
    int h1 = ctx[1], h2 = ctx[2];
    std::vector<int16_t> decoded = adpcm_reference(f0, n1, k_coefs, h1, h2);
    const std::vector<int16_t> tail = adpcm_reference(f1, n2, k_coefs, h1, h2);
    decoded.insert(decoded.end(), tail.begin(), tail.end());
    double err = 0, sig = 0;
    for (size_t i = 0; i < src.size(); i++) {
        err += std::pow(src[i] - decoded[i], 2);
        sig += std::pow(src[i], 2);
    }
    // The encoded data must reach 20 dB signal-to-noise against the source, so a failure here
    // blames the encoder in the test and not the renderer.
    ASSERT_GT(10 * std::log10(sig / err), 20.0) << "the test's encoder";

    voice_in &v = sc.pcm(0, {}, {1.0f, 0.0f});
    v.format = 6;
    v.ctx = guest_copy(std::vector<int16_t>(k_coefs, k_coefs + 16));
    v.wb_count = 2;
    v.wb[0] = {guest_copy(f0), f0.size(), 0, (int32_t)n1};
    v.wb[0].ctx = guest_copy(std::vector<int16_t>(ctx, ctx + 3));
    v.wb[1] = {guest_copy(f1), f1.size(), 0, (int32_t)n2};
    sc.prime();
    // 5 frames give 1200 samples, enough for the 985 decoded samples plus the delay and some
    // silence after them.
    const std::vector<float> l = side(sc.mix(5), 0);
    for (long t = 0; t < (long)l.size(); t++) ASSERT_EQ(l[t], (float)(delayed(decoded, t) / k_scale)) << t;
    // Both buffers were consumed.
    const std::vector<uint8_t> status = sc.send();
    // The status block's voice entry starts at byte 64: the played sample count as a uint64, then
    // the consumed buffer count at +8.
    EXPECT_EQ(get<uint32_t>(status, 64 + 8), 2u);
}

// ---- loops ----

TEST(AudioMix, ALoopCountOf2PlaysThreeTimesThenTheNextBuffer)
{
    scene sc;
    // Buffer 0 plays all 100 samples, then the 40-sample region [20, 60) twice more, then buffer
    // 1's 50: 230 samples in all, which fit in the 2 frames mixed.
    const std::vector<int16_t> a = noise(100, 3), b = noise(50, 4);
    voice_in &v = sc.pcm(0, a, {1.0f, 0.0f});
    v.wb_count = 2;
    v.wb[0].loop = true;
    v.wb[0].loop_count = 2;
    v.wb[0].loop_start = 20;
    v.wb[0].loop_end = 60;
    v.wb[1] = {guest_copy(b), b.size() * 2, 0, (int32_t)b.size()};
    sc.prime();
    std::vector<int16_t> want(a);
    for (int pass = 0; pass < 2; pass++) want.insert(want.end(), a.begin() + 20, a.begin() + 60);
    want.insert(want.end(), b.begin(), b.end());
    const std::vector<float> l = side(sc.mix(2), 0);
    for (long t = 0; t < (long)l.size(); t++) ASSERT_EQ(l[t], (float)(delayed(want, t) / k_scale)) << t;
    EXPECT_EQ(get<uint32_t>(sc.send(), 64 + 8), 2u);
}

TEST(AudioMix, AnEndlessLoopPlaysUntilFlushed)
{
    scene sc;
    const std::vector<int16_t> a = noise(64, 5), b = noise(32, 6);
    voice_in &v = sc.pcm(0, a, {1.0f, 0.0f});
    v.wb_count = 2;
    v.wb[0].loop = true;
    // A loop count of -1 never runs out; with the region covering the whole buffer, output t is
    // a[(t - 3) % 64] for all 2400 samples.
    v.wb[0].loop_count = -1;
    v.wb[0].loop_start = 0;
    v.wb[0].loop_end = 64;
    v.wb[1] = {guest_copy(b), b.size() * 2, 0, (int32_t)b.size()};
    sc.prime();
    const std::vector<float> l = side(sc.mix(10), 0);
    for (long t = 0; t < (long)l.size(); t++) {
        const long s = t - k_delay;
        ASSERT_EQ(l[t], s < 0 ? 0.0f : (float)(a[s % 64] / k_scale)) << t;
    }
    // An endless loop never finishes its buffer, so nothing counts as consumed yet.
    EXPECT_EQ(get<uint32_t>(sc.send(), 64 + 8), 0u);
    sc.u.voices[0].flush = 1;
    sc.send();
    // The flush is reset after one send so that the next send does not flush buffer 1 too.
    sc.u.voices[0].flush = 0;
    const std::vector<float> after = side(sc.mix(1), 0);
    // The history carries the loop's last three samples, then buffer 1.
    for (long t = k_delay; t < (long)b.size() + k_delay; t++) EXPECT_EQ(after[t], (float)(b[t - k_delay] / k_scale)) << t;
    // After the flush, both the looping buffer and buffer 1 count as consumed.
    EXPECT_EQ(get<uint32_t>(sc.send(), 64 + 8), 2u);
}

// ---- biquads ----

TEST(AudioMix, TwoBiquadsMatchTheTextbookRecurrence)
{
    scene sc;
    const std::vector<int16_t> data = noise(6 * k_n, 7, 8000);
    voice_in &v = sc.pcm(0, data, {1.0f, 0.0f});
    // Q14: a low-pass and a peaking section.
    const int16_t bq[2][5] = {{1013, 2026, 1013, 24380, -10050}, {17000, -30000, 14000, 30000, -13700}};
    // The coefficients are Q14: b0 = 1013 / 16384 ≈ 0.0618, and a1 = 24380 stands for -A1 ≈ 1.488.
    for (int i = 0; i < 2; i++) v.bq[i] = {true, bq[i][0], bq[i][1], bq[i][2], bq[i][3], bq[i][4]};
    sc.prime();
    const std::vector<float> l = side(sc.mix(6), 0);
    // y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] - A1 y[n-1] - A2 y[n-2], where
    // the update's a1 and a2 are -A1 and -A2.
    std::vector<double> x(l.size());
    // Both filters start from zero state, and the input is the delayed voice, matching what the
    // mixer hands to the first section.
    for (size_t t = 0; t < x.size(); t++) x[t] = delayed(data, (long)t);
    for (int i = 0; i < 2; i++) {
        const double b0 = bq[i][0] / 16384.0, b1 = bq[i][1] / 16384.0, b2 = bq[i][2] / 16384.0;
        const double A1 = -bq[i][3] / 16384.0, A2 = -bq[i][4] / 16384.0;
        std::vector<double> y(x.size());
        for (size_t t = 0; t < x.size(); t++) {
            auto at = [](const std::vector<double> &s, long k) { return k >= 0 ? s[k] : 0.0; };
            y[t] = b0 * x[t] + b1 * at(x, (long)t - 1) + b2 * at(x, (long)t - 2) - A1 * at(y, (long)t - 1) -
                   A2 * at(y, (long)t - 2);
        }
        // The sections run in series: section 1 filters section 0's output.
        x = y;
    }
    double worst = 0;
    // The reference is clamped to ±1 because the mixed output is clamped to full scale, as
    // OutputIsClampedToFullScale checks.
    for (size_t t = 0; t < l.size(); t++) worst = std::max(worst, std::fabs(l[t] - std::clamp(x[t] / k_scale, -1.0, 1.0)));
    EXPECT_LE(worst, 1e-5);
}

// ---- routing and output ----

TEST(AudioMix, SubMixesRouteDeepestFirst)
{
    scene sc;
    const std::vector<int16_t> data = noise(3 * k_n, 8, 8000);
    sc.pcm(0, data, {1.0f, 0.0f}, 2);
    // Mix 3 sends to mix 5, which no mix in the update has, so voice 1's sound goes nowhere.
    sc.pcm(1, noise(3 * k_n, 9), {1.0f, 1.0f}, 3);  // mix 3 routes to a mix not in use: unheard
    mix_in m1, m2, m3;
    m1.id = 1;
    m1.volume = 0.5f;
    m1.dest = 0;
    m1.matrix[0][0] = 1.0f;
    m1.matrix[1][1] = 2.0f;
    m2.id = 2;
    m2.volume = 2.0f;
    m2.dest = 1;
    // matrix[i][j] sends buffer i of this mix to buffer j of the destination: mix 2's buffer 0
    // feeds mix 1's buffers 0 and 1.
    m2.matrix[0][0] = 0.25f;
    m2.matrix[0][1] = 0.5f;
    m3.id = 3;
    m3.dest = 5;
    sc.u.mixes.push_back(m1);
    sc.u.mixes.push_back(m2);
    sc.u.mixes.push_back(m3);
    sc.prime();
    const std::vector<float> out = sc.mix(3);
    for (long t = 0; t < (long)out.size() / 2; t++) {
        const double s = delayed(data, t);
        // mix 2 -> mix 1: buffer 0 gets s x 2 x 0.25, buffer 1 s x 2 x 0.5;
        // mix 1 -> mix 0 with volume 0.5 and gains 1 and 2.
        ASSERT_EQ(out[2 * t], (float)(s * 0.5 * 0.5 / k_scale)) << t;
        ASSERT_EQ(out[2 * t + 1], (float)(s * 1.0 * 0.5 * 2.0 / k_scale)) << t;
    }
    // Voice 1 was decoded all the same.
    EXPECT_EQ(get<uint64_t>(sc.send(), 64 + 16), 3u * k_n);
}

TEST(AudioMix, SinksFoldDownByChannel)
{
    // Each of six voices holds one impulse, mixed into its own buffer.
    const double left[6] = {1, 0, 0.707, 0.251, 0.707, 0}, right[6] = {0, 1, 0.707, 0.251, 0, 0.707};
    for (uint32_t channels : {1u, 2u, 4u, 6u}) {
        // Six buffers in the final mix, and the sink listening to `channels` of them.
        scene sc(6, channels);
        for (uint32_t j = 0; j < 6; j++) {
            std::vector<int16_t> d(2 * k_n, 0);
            // Impulses 31 samples apart (17, 48, 79, …) each appear alone in the output, and their
            // heights 10000 to 15000 tell them apart.
            d[17 + 31 * j] = (int16_t)(10000 + 1000 * j);
            std::vector<float> vol(6, 0.0f);
            vol[j] = 1.0f;
            sc.pcm(j, d, vol);
        }
        sc.prime();
        const std::vector<float> out = sc.mix(2);
        for (uint32_t j = 0; j < 6; j++) {
            const size_t t = 17 + 31 * j + k_delay;
            const double a = 10000 + 1000 * j;
            // With 1, 2 or 4 channels only buffers 0 and 1 reach the output, to the left and right
            // respectively; with 6, every buffer is weighted by the left and right tables above.
            const bool heard = j < std::min(channels, 2u) || channels == 6;
            double l = 0, r = 0;
            if (channels == 6) {
                l = left[j] * a;
                r = right[j] * a;
            } else if (heard) {
                (j == 0 ? l : r) = a;
            }
            // At 6 channels, impulse 2 gives 0.707 × 12000 = 8484, about 0.2589 on each side; the
            // 1e-7 tolerance covers these inexact weights.
            EXPECT_NEAR(out[2 * t], l / k_scale, 1e-7) << channels << " ch, impulse " << j;
            EXPECT_NEAR(out[2 * t + 1], r / k_scale, 1e-7) << channels << " ch, impulse " << j;
        }
    }
}

TEST(AudioMix, OutputIsClampedToFullScale)
{
    scene sc;
    sc.pcm(0, std::vector<int16_t>(2 * k_n, 30000), {4.0f, -4.0f});
    sc.prime();
    const std::vector<float> out = sc.mix(1);
    // 30000 × 4 / 32768 ≈ 3.66, so the left side clips to exactly 1.0 and the right side to -1.0.
    EXPECT_EQ(out[2 * 100], 1.0f);
    EXPECT_EQ(out[2 * 100 + 1], -1.0f);
}

TEST(AudioMix, SoloNamesOneVoiceFromZero)
{
    const std::vector<int16_t> a = noise(2 * k_n, 10, 4000), b = noise(2 * k_n, 11, 4000);
    // Unset plays both voices, "0" only voice 0, "1" only voice 1, and "x" names no number, so
    // both play.
    for (const char *solo : {(const char *)nullptr, "0", "1", "x"}) {
        if (solo) setenv("TOLVENAR_AUDIO_SOLO", solo, 1);
        else unsetenv("TOLVENAR_AUDIO_SOLO");
        // Called after every change of the variable, and again after it is unset at the end, so
        // each scene sees the value just set.
        audren_mix_env_reset();
        scene sc;
        sc.pcm(0, a, {1.0f, 0.0f});
        sc.pcm(1, b, {1.0f, 0.0f});
        sc.prime();
        const std::vector<float> l = side(sc.mix(1), 0);
        const bool with_a = !solo || std::string(solo) != "1", with_b = !solo || std::string(solo) != "0";
        for (long t = 0; t < (long)k_n; t++)
            ASSERT_EQ(l[t], (float)(((with_a ? delayed(a, t) : 0) + (with_b ? delayed(b, t) : 0)) / k_scale))
                << (solo ? solo : "unset") << " " << t;
    }
    unsetenv("TOLVENAR_AUDIO_SOLO");
    audren_mix_env_reset();
}

// A reverb on the final mix whose outputs are its inputs swapped: switched
// off it copies them bit for bit; switched on it processes.
TEST(AudioMix, ReverbOffCopiesItsInputsExactly)
{
    const std::vector<int16_t> a = noise(4 * k_n, 12, 6000);
    std::vector<float> on;
    for (int mode : {0, 1, 2, 3}) {
        // Mode 0 turns reverb off in the settings; 1 turns it on; 2 turns it on but also sets
        // TOLVENAR_NO_REVERB; 3 turns it on with TOLVENAR_REVERB_TOGGLE set to 2.
        g_settings.reverb = mode != 0;
        if (mode == 2) setenv("TOLVENAR_NO_REVERB", "", 1);
        if (mode == 3) setenv("TOLVENAR_REVERB_TOGGLE", "2", 1);
        audren_mix_env_reset();
        scene sc;
        sc.pcm(0, a, {1.0f, 0.25f});
        effect_in e;
        e.is_new = true;
        // Inputs are buffers 0 and 1 and outputs are buffers 1 and 0, followed by a channel count
        // of 2 for both.
        const uint8_t io[12] = {0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
        std::memcpy(e.params, io, 12);
        const uint16_t ch = 2;
        std::memcpy(e.params + 12, &ch, 2);
        std::memcpy(e.params + 14, &ch, 2);
        const int32_t words[] = {48 << 14, 0, 12000, 0, 1, 8000, 2 << 14, 8000, 4000, 10000, 16384, 8000};
        std::memcpy(e.params + 16, words, sizeof words);
        sc.u.effects = {e};
        sc.prime();
        const std::vector<float> out = sc.mix(4);
        bool copy = true;
        for (long t = 0; t < (long)out.size() / 2; t++) {
            const double s = delayed(a, t);
            // A copy puts buffer 1 (0.25 s) on the left and buffer 0 (s) on the right.
            copy &= out[2 * t] == (float)(0.25 * s / k_scale) && out[2 * t + 1] == (float)(s / k_scale);
        }
        if (mode == 0 || mode == 2) {
            EXPECT_TRUE(copy) << mode;
        }
        if (mode == 1) {
            EXPECT_FALSE(copy);
            on = out;
        }
        if (mode == 3) {
            // The renderer's frame 0 was the priming one: output frame j is
            // frame j + 1. Frames 0 and 1 process, 2 and 3 copy, 4 processes.
            const size_t frame = 2 * k_n;
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + frame, on.begin()));
            bool later_copy = true;
            for (size_t i = frame; i < out.size(); i++) {
                const double s = delayed(a, (long)i / 2);
                const bool same = out[i] == (float)((i % 2 ? 1.0 : 0.25) * s / k_scale);
                // Samples from 2 × 480 on are frames 2 and 3, which must copy; what follows is
                // frame 4, where at least one sample must differ.
                if (i < 3 * frame) {
                    EXPECT_TRUE(same) << i;
                } else {
                    later_copy &= same;
                }
            }
            EXPECT_FALSE(later_copy);
        }
        unsetenv("TOLVENAR_NO_REVERB");
        unsetenv("TOLVENAR_REVERB_TOGGLE");
    }
    // The global setting is restored so that later tests start with reverb off.
    g_settings.reverb = 0;
    audren_mix_env_reset();
}

TEST(AudioMix, StoppedRendererIsSilentAndStopRequestsConsume)
{
    scene sc;
    sc.pcm(0, noise(10 * k_n, 13), {1.0f, 1.0f});
    sc.prime();
    // The state is set directly, with no update: stopped, the mixer returns zeros and the frame
    // counter stays where it was.
    sc.rd.r->state = AUDREN_STATE_STOPPED;
    const uint64_t frame = sc.rd.r->frame;
    const std::vector<float> out = sc.mix(2);
    EXPECT_EQ(out, std::vector<float>(out.size(), 0.0f));
    EXPECT_EQ(sc.rd.r->frame, frame);
    sc.rd.start();
    sc.mix(1);
    // A play state of 1 asks the voice to stop; the status returned by this send still shows the
    // 240 samples of the one frame mixed since the restart.
    sc.u.voices[0].play_state = 1;
    const std::vector<uint8_t> before = sc.send();
    EXPECT_EQ(get<uint64_t>(before, 64), (uint64_t)k_n);
    const std::vector<float> silent = sc.mix(1);
    EXPECT_EQ(silent, std::vector<float>(silent.size(), 0.0f));
    const std::vector<uint8_t> after = sc.send();
    EXPECT_EQ(get<uint64_t>(after, 64), 0u);      // played count cleared
    EXPECT_EQ(get<uint32_t>(after, 64 + 8), 1u);  // the buffer counts as consumed
}

TEST(AudioMix, FloatSamplesAreScaledAndTruncated)
{
    scene sc;
    // Floats are scaled by 32767 and truncated toward zero: 0.5 gives 16383.5, so 16383, and
    // -0.00004 gives -1.31, so -1.
    const std::vector<float> data = {0.5f, -0.5f, 1.5f, -2.0f, 0.00002f, -0.00004f, NAN};
    voice_in &v = sc.pcm(0, {}, {1.0f, 0.0f});
    v.format = 3;
    v.wb[0] = {guest_copy(data), data.size() * 4, 0, (int32_t)data.size()};
    sc.prime();
    const std::vector<float> l = side(sc.mix(1), 0);
    // 1.5 and -2.0 clamp to the int16 limits, and NaN becomes 0.
    const int16_t want[] = {16383, -16383, 32767, -32768, 0, -1, 0};
    for (int i = 0; i < 7; i++) EXPECT_EQ(l[i + k_delay], (float)(want[i] / k_scale)) << i;
}

}  // namespace
