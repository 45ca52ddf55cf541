// The reverb against a reference written here from its description: a
// pre-delay line with ten early taps, four damped feedback lines, four
// all-pass diffusers and a centre line, kept as full histories in double
// precision (a delay of D reads what was written D samples ago).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "runtime/services/audio_reverb.h"

namespace {

// Reverb parameters in natural units (milliseconds, seconds, gains). bytes_of turns them into the
// fixed-point record that audio_reverb_init and audio_reverb_update read.
struct prm_in {
    uint16_t channels = 2;
    int khz = 48;
    int early_mode = 0;
    double early_gain = 0.7, predelay_ms = 10;
    int late_mode = 1;
    double late_gain = 0.5, decay_s = 1.5, hf = 0.5, coloration = 0.3;
    double reverb_gain = 0.6, out_gain = 0.8, dry_gain = 0.4;
};

// Rounds to Q14 fixed point, half away from zero. For example, 0.7 × 16384 = 11468.8 becomes
// 11469.
int32_t q14(double v) { return (int32_t)std::lround(v * 16384.0); }

std::vector<uint8_t> bytes_of(const prm_in &p)
{
    // The record is 64 bytes: two six-byte channel maps at 0 and 6, the channel count twice at 12
    // and 14, and twelve 32-bit words from 16, which end exactly at 64.
    std::vector<uint8_t> b(64);
    for (int c = 0; c < 6; c++) {
        b[c] = (uint8_t)c;
        b[6 + c] = (uint8_t)c;
    }
    std::memcpy(&b[12], &p.channels, 2);
    std::memcpy(&b[14], &p.channels, 2);
    // The rate is also Q14, so 48 kHz is stored as 48 << 14.
    const int32_t words[] = {p.khz << 14,       p.early_mode,      q14(p.early_gain), q14(p.predelay_ms),
                             p.late_mode,       q14(p.late_gain),  q14(p.decay_s),    q14(p.hf),
                             q14(p.coloration), q14(p.reverb_gain), q14(p.out_gain),  q14(p.dry_gain)};
    std::memcpy(&b[16], words, sizeof words);
    return b;
}

// ---- the reference ----

struct history {
    std::vector<double> v;
    // Keeps every value ever written, so a delay of D reads index t − D. Reads before the start
    // (or past the end) give 0, so a line is silent until it has filled.
    double at(long t) const { return t >= 0 && t < (long)v.size() ? v[t] : 0.0; }
};

long rnd(double x) { return std::lround(x); }  // half away from zero

struct reference {
    int ch;
    double k;
    long pre_len;                 // capacity + 1
    long taps[10];
    double tap_gain[10];
    long onset;
    long fdn_len[4], ap_len[4], centre_len;
    double fdn_gain[4], lp[4], lp_state[4] = {};
    double g, late, rev, outg, dry;
    history pre, fdn[4], ap[4], centre;

    explicit reference(const prm_in &p) : ch(p.channels), k(p.khz)
    {
        const double fdn_cap[4] = {53.953247, 79.192566, 116.23877, 170.61530}, ap_cap[4] = {7, 9, 13, 17};
        // The pre-delay holds 150 ms of samples, which is 7200 at 48 kHz. Taps and the onset are
        // clamped to this.
        const long pre_cap = rnd(150 * k);
        pre_len = pre_cap + 1;
        const double offs[10] = {0, 3.5, 2.8, 3.9, 2.7, 13.4, 7.9, 8.4, 9.9, 12.0};
        const double gains[10] = {0.7, 0.68, 0.7, 0.68, 0.7, 0.68, 0.7, 0.68, 0.68, 0.68};
        const double pre_ms = q14(p.predelay_ms) / 16384.0, e = q14(p.early_gain) / 16384.0;
        for (int i = 0; i < 10; i++) {
            // Delays are one more than the rounded offset because step reads the taps before
            // writing sample t. The default 10 ms pre-delay plus 3.5 ms at 48 kHz gives 648 + 1 =
            // 649.
            taps[i] = std::min(pre_cap, rnd((pre_ms + offs[i]) * k)) + 1;
            // Both factors are rounded to single precision before being multiplied in double.
            tap_gain[i] = (double)(float)gains[i] * (double)(float)e;
            // In stereo, taps 4 and 5 are halved; ParameterEdges checks this against mono.
            if (ch == 2 && (i == 4 || i == 5)) tap_gain[i] *= 0.5;
        }
        const double onset_ms[5] = {12.5, 40, 50, 50, 0};
        // Early modes above 4 use the last entry (no extra onset). Mode 0 with 10 ms gives (10 +
        // 12.5) × 48 = 1080 samples.
        onset = std::min(pre_cap, rnd((pre_ms + onset_ms[p.early_mode > 4 ? 4 : p.early_mode]) * k));
        static const double fdn_ms[5][4] = {{53.953247, 79.192566, 116.23877, 130.61530},
                                             {53.953247, 79.192566, 116.23877, 170.61530},
                                             {5, 10, 5, 10},
                                             {47.03, 71, 103, 170},
                                             {53.953247, 79.192566, 116.23877, 170.61530}};
        static const double ap_ms[5][4] = {{7, 9, 13, 17}, {7, 9, 13, 17}, {1, 1, 1, 1}, {7, 7, 13, 9}, {7, 9, 13, 17}};
        // Late modes above 4 fall back to mode 0.
        const int lm = p.late_mode > 4 ? 0 : p.late_mode;
        const double T = q14(p.decay_s) / 16384.0, h = q14(p.hf) / 16384.0;
        for (int i = 0; i < 4; i++) {
            // Each length is the mode's value capped by the mode-1 value at the same rate. Mode 2
            // at 32 kHz gives 5 × 32 = 160 and 10 × 32 = 320.
            fdn_len[i] = std::min(rnd(fdn_cap[i] * k), rnd(fdn_ms[lm][i] * k));
            ap_len[i] = std::min(rnd(ap_cap[i] * k), rnd(ap_ms[lm][i] * k));
            const double L = (double)(fdn_len[i] + ap_len[i]);
            // With no decay time, a = −1000, so the line gain becomes 10^−1 × 0.7071. That is the
            // value ParameterEdges expects.
            const double a = T > 0 ? -3 * L / (k * T) : -1000;
            // Damping applies only for a ratio strictly between 0 and 0.995; 1.0 leaves the
            // low-pass coefficient at 0.
            if (h > 0 && h < 0.995) {
                // The filter coefficient is computed in single precision.
                const float b = (float)std::pow(10.0, a / 10 * (1 / h - 1) * 2 / 100);
                const float q = 1 - b;
                const float x = 2 - 2 * b * std::cos((float)(1280 / k));
                // If q is 0 the coefficient is 0 instead of a division by zero, and the clamp
                // keeps the square root's argument from going negative.
                const float c = q == 0 ? 0 : (x - std::sqrt(std::max(x * x - 4 * q * q, 0.0f))) / (2 * q);
                lp[i] = c;
                // The line gain is scaled by (1 − c) so that the one-pole filter's DC gain stays
                // at the undamped value.
                fdn_gain[i] = std::pow(10.0, a / 1000) * (1 - c) * 0.7071;
            } else {
                lp[i] = 0;
                fdn_gain[i] = std::pow(10.0, a / 1000) * 0.7071;
            }
        }
        // The centre line is 5 ms long, 240 samples at 48 kHz.
        centre_len = rnd(5 * k);
        // The all-pass coefficient: a coloration of 0.3 gives (1 − 0.3) × 0.6 = 0.42.
        g = (1 - q14(p.coloration) / 16384.0) * 0.6;
        late = q14(p.late_gain) / 16384.0;
        rev = q14(p.reverb_gain) / 16384.0;
        outg = q14(p.out_gain) / 16384.0;
        dry = q14(p.dry_gain) / 16384.0;
    }

    // Processes sample t of every channel.
    void step(long t, const double *x, double *y)
    {
        // Early reflections: which channel each tap feeds.
        static const int map2[10] = {0, 0, 1, 1, 0, 1, 0, 0, 1, 1}, map4[10] = {0, 0, 1, 1, 0, 1, 2, 2, 3, 3};
        // For six channels each tap feeds two channels. The second of each pair is always channel
        // 5, which is scaled by 0.2 afterwards.
        static const int map6[20] = {0, 5, 0, 5, 1, 5, 1, 5, 4, 5, 4, 5, 2, 5, 2, 5, 3, 5, 3, 5};
        double acc[6] = {};
        for (int i = 0; i < 10; i++) {
            // Taps are read before this sample is pushed, so pre holds exactly t entries here.
            const double v = pre.at(t - taps[i]) * tap_gain[i];
            if (ch == 6) {
                acc[map6[2 * i]] += v;
                acc[map6[2 * i + 1]] += v;
            } else {
                acc[ch == 1 ? 0 : ch == 2 ? map2[i] : map4[i]] += v;
            }
        }
        if (ch == 6) acc[5] *= 0.2;
        double sum = 0;
        for (int c = 0; c < ch; c++) sum += x[c];
        // The input is summed over channels and scaled by 64 × the reverb gain. The division by 64
        // at the output undoes the 64.
        pre.v.push_back(sum * 64 * rev);
        // The late input is read after the write, at (next position - onset + 1).
        long from = t + 2 - onset;
        // An onset below 2 would read at or past the sample just written, so the read moves back
        // by a full line of pre_len samples.
        if (onset < 2) from -= pre_len;
        const double m = late * pre.at(from);
        double o[4], a[4];
        for (int i = 0; i < 4; i++) {
            // Each feedback line's delayed output gets its gain, then passes through a one-pole
            // low-pass whose state is the previous output.
            o[i] = fdn[i].at(t - fdn_len[i]) * fdn_gain[i] + lp_state[i] * lp[i];
            lp_state[i] = o[i];
        }
        // The four line outputs are cross-mixed with alternating signs, and the late input m is
        // added to each.
        const double in[4] = {o[1] + o[2] + m, -o[0] - o[3] + m, o[0] - o[3] + m, m + o[1] - o[2]};
        for (int i = 0; i < 4; i++) {
            const double z = ap[i].at(t - ap_len[i]);
            // An all-pass stage: it stores in − g·z and outputs g·v + z. That output is also what
            // is written back into the matching feedback line.
            const double v = in[i] - g * z;
            ap[i].v.push_back(v);
            a[i] = v * g + z;
            fdn[i].v.push_back(a[i]);
        }
        switch (ch) {
        case 1: acc[0] += a[0] + a[1] + a[2] + a[3]; break;
        case 2:
            acc[0] += a[2] + a[0];
            acc[1] += a[3] + a[1];
            break;
        default:
            for (int i = 0; i < 4; i++) acc[i] += a[i];
            if (ch == 6) {
                acc[5] += a[3];
                acc[4] += centre.at(t - centre_len);
                centre.v.push_back((a[2] - a[3]) * 0.5);
            }
        }
        // Wet and dry are both carried at ×64 and divided back here.
        for (int c = 0; c < ch; c++) y[c] = (acc[c] * outg + x[c] * 64 * dry) / 64;
    }
};

using signal = std::vector<std::vector<float>>;  // [channel][sample]

signal run_reverb(audio_reverb *rv, const signal &in, uint32_t block)
{
    const uint32_t ch = (uint32_t)in.size(), n = (uint32_t)in[0].size();
    // Input and output pointers are the same, and the last block may be shorter than block.
    signal out = in;  // processed in place, as the mixer does
    for (uint32_t at = 0; at < n; at += block) {
        const float *ip[6];
        float *op[6];
        for (uint32_t c = 0; c < ch; c++) {
            ip[c] = out[c].data() + at;
            op[c] = out[c].data() + at;
        }
        audio_reverb_process(rv, ip, op, ch, std::min(block, n - at));
    }
    return out;
}

signal make_input(uint16_t ch, uint32_t n, bool noise)
{
    signal s(ch, std::vector<float>(n));
    // Seeds differ by channel count and by noise versus impulse, so each case is reproducible.
    std::mt19937 rng(ch * 7 + noise);
    std::uniform_real_distribution<float> d(-12000, 12000);
    for (uint32_t c = 0; c < ch; c++)
        for (uint32_t t = 0; t < n; t++) s[c][t] = noise ? d(rng) : (t == 0 ? 30000.0f * (c + 1) / ch : 0.0f);
    return s;
}

TEST(AudioReverb, MatchesTheReferenceForEveryChannelCount)
{
    constexpr uint32_t n = 14400;  // 300 ms: early taps and several trips round the late lines
    for (uint16_t ch : {1, 2, 4, 6})
        for (bool noise : {false, true})
            for (int modes : {0, 1}) {
                prm_in p;
                p.channels = ch;
                p.early_mode = modes ? 3 : 0;
                p.late_mode = modes ? 3 : 1;
                // An hf of 1.0 switches damping off for the second mode set, so both filter paths
                // are covered.
                p.hf = modes ? 1.0 : 0.5;
                const std::vector<uint8_t> b = bytes_of(p);
                audio_reverb rv{};
                ASSERT_TRUE(audio_reverb_init(&rv, b.data()));
                const signal in = make_input(ch, n, noise);
                const signal got = run_reverb(&rv, in, 240);
                reference ref(p);
                double peak = 0, worst = 0, late_energy = 0;
                for (uint32_t t = 0; t < n; t++) {
                    double x[6], y[6];
                    for (int c = 0; c < ch; c++) x[c] = in[c][t];
                    ref.step(t, x, y);
                    for (int c = 0; c < ch; c++) {
                        peak = std::max(peak, std::fabs(y[c]));
                        worst = std::max(worst, std::fabs(got[c][t] - y[c]));
                        // After 4800 samples (100 ms at 48 kHz) the output must still carry energy
                        // from the late lines.
                        if (t > 4800) late_energy += y[c] * y[c];
                    }
                }
                // The tolerance is relative: the worst difference must be within 2 × 10^−5 of the
                // reference peak.
                EXPECT_LE(worst, 2e-5 * peak) << "channels " << ch << (noise ? " noise" : " impulse") << " modes "
                                              << modes << " (peak " << peak << ")";
                EXPECT_GT(late_energy, 0) << "no late reverb";
                audio_reverb_free(&rv);
            }
}

TEST(AudioReverb, ParameterEdges)
{
    // Returns the initialised struct by value; each copy is freed once at the end.
    auto init = [](const prm_in &p) {
        audio_reverb rv{};
        const std::vector<uint8_t> b = bytes_of(p);
        EXPECT_TRUE(audio_reverb_init(&rv, b.data()));
        return rv;
    };
    prm_in p;
    p.channels = 1;
    audio_reverb one = init(p);
    p.channels = 2;
    audio_reverb two = init(p);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(two.tap_gain[i], (i == 4 || i == 5) ? one.tap_gain[i] * 0.5f : one.tap_gain[i]) << i;

    // No decay and no damping: every line's gain is 10^-1 x 0.7071.
    p.decay_s = 0;
    p.hf = 1.0;
    audio_reverb flat = init(p);
    for (int i = 0; i < 4; i++) {
        EXPECT_FLOAT_EQ(flat.fdn_gain[i], 0.1f * 0.7071f) << i;
        EXPECT_EQ(flat.lp_coef[i], 0.0f) << i;
    }
    // Damping is on below a ratio of 0.995.
    p.hf = 0.99;
    audio_reverb damped = init(p);
    EXPECT_GT(damped.lp_coef[0], 0.0f);

    // Mode 2 at 32 kHz: lines of 160 and 320 samples, and all-passes of 1 ms, which is 32 samples.
    p.late_mode = 2;
    p.khz = 32;
    audio_reverb mode2 = init(p);
    const uint32_t fdn[4] = {160, 320, 160, 320};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(mode2.fdn[i].len, fdn[i]) << i;
        EXPECT_EQ(mode2.ap[i].len, 32u) << i;
    }
    for (audio_reverb *rv : {&one, &two, &flat, &damped, &mode2}) audio_reverb_free(rv);
}

// Lines are sized at initialisation; a later rate may ask for longer ones
// but gets at most what was allocated (ASan watches the lines).
TEST(AudioReverb, ARateChangeNeverOutgrowsTheLines)
{
    for (uint16_t ch : {1, 2, 4, 6}) {
        prm_in p;
        p.channels = ch;
        // A low rate with a long pre-delay sizes the lines at initialisation. The rates that
        // follow then ask for far more, or for degenerate lengths.
        p.khz = 8;
        p.predelay_ms = 140;
        audio_reverb rv{};
        std::vector<uint8_t> b = bytes_of(p);
        ASSERT_TRUE(audio_reverb_init(&rv, b.data()));
        // Kept so the test can confirm that an update reuses the pre-delay buffer rather than
        // replacing it.
        const float *mem = rv.pre.buf;
        for (int khz : {192, 1, 0, 500, 48}) {
            p.khz = khz;
            b = bytes_of(p);
            audio_reverb_update(&rv, b.data());
            EXPECT_EQ(rv.pre.buf, mem);
            for (const audio_delay_line *l : {&rv.fdn[0], &rv.fdn[1], &rv.fdn[2], &rv.fdn[3], &rv.ap[0], &rv.ap[1],
                                              &rv.ap[2], &rv.ap[3], &rv.centre})
                EXPECT_LT(l->len, l->alloc) << khz;
            for (uint32_t t = 0; t < 10; t++) EXPECT_LE(rv.tap_delay[t], rv.pre.alloc);
            EXPECT_LT(rv.onset, rv.pre.alloc);
            // Runs audio at each rate so that any read or write past a line is caught by ASan.
            run_reverb(&rv, make_input(ch, 3000, true), 256);
        }
        audio_reverb_free(&rv);
    }
}

}  // namespace
