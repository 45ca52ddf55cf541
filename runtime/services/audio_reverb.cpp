/*
 * A reverb effect with four feedback delay lines. audio_reverb_init reads the parameter block,
 * sizes ten delay lines from fixed millisecond capacities at the parameter sample rate, and places
 * them all in one calloc block. compute then derives tap delays, line lengths, gains and damping
 * coefficients from the parameters, all of them clamped within those capacities.
 * audio_reverb_update reruns only compute, so the buffers are never reallocated after init.
 * audio_reverb_process picks a per-channel-count template that, for each sample, reads early taps
 * from the pre-delay line, passes four feedback lines through all-pass stages and mixes wet and
 * dry output.
 */
#include "runtime/services/audio_reverb.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Parameter values are Q14 fixed point, so 16384 means 1.0.
constexpr double k_q14 = 1.0 / 16384.0;
// Used when the sample-rate parameter gives less than 1 kHz or more than 192 kHz.
constexpr double k_default_khz = 48.0;
constexpr double k_max_khz = 192.0;
constexpr float k_line_gain = 0.7071f;
// Damping is off from this high-frequency ratio up.
constexpr double k_hf_limit = 0.995;
constexpr float k_allpass_scale = 0.6f;
// The accumulators hold 64 times the signal (6 bits of headroom).
constexpr float k_headroom = 64.0f;
constexpr float k_lfe_early = 0.2f;

// Line capacities in ms (x kHz gives samples).
constexpr double k_pre_ms = 150.0;
// These capacities fix each line's allocation. Mode lengths larger than a capacity, such as a
// longer one at a lower rate, are clamped by samples().
constexpr double k_fdn_cap_ms[AUDIO_REVERB_LINES] = {53.953247, 79.192566, 116.23877, 170.61530};
constexpr double k_ap_cap_ms[AUDIO_REVERB_LINES] = {7, 9, 13, 17};
constexpr double k_centre_ms = 5.0;

constexpr double k_tap_ms[AUDIO_REVERB_TAPS] = {0, 3.5, 2.8, 3.9, 2.7, 13.4, 7.9, 8.4, 9.9, 12.0};
constexpr float k_tap_gain[AUDIO_REVERB_TAPS] = {0.7f, 0.68f, 0.7f, 0.68f, 0.7f, 0.68f, 0.7f, 0.68f, 0.68f, 0.68f};
// Late onset by early mode 0 to 4 (higher modes as 4).
constexpr double k_onset_ms[5] = {12.5, 40, 50, 50, 0};
// Feedback and all-pass delays by late mode 0 to 4 (higher modes as 0).
constexpr double k_fdn_ms[5][AUDIO_REVERB_LINES] = {
    {53.953247, 79.192566, 116.23877, 130.61530},
    {53.953247, 79.192566, 116.23877, 170.61530},
    {5, 10, 5, 10},
    {47.03, 71, 103, 170},
    {53.953247, 79.192566, 116.23877, 170.61530},
};
constexpr double k_ap_ms[5][AUDIO_REVERB_LINES] = {
    {7, 9, 13, 17}, {7, 9, 13, 17}, {1, 1, 1, 1}, {7, 7, 13, 9}, {7, 9, 13, 17},
};

// Early taps to output channels: one row per channel count; six channels
// send each tap to two channels.
constexpr uint8_t k_taps_1[AUDIO_REVERB_TAPS] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t k_taps_2[AUDIO_REVERB_TAPS] = {0, 0, 1, 1, 0, 1, 0, 0, 1, 1};
constexpr uint8_t k_taps_4[AUDIO_REVERB_TAPS] = {0, 0, 1, 1, 0, 1, 2, 2, 3, 3};
constexpr uint8_t k_taps_6[2 * AUDIO_REVERB_TAPS] = {0, 5, 0, 5, 1, 5, 1, 5, 4, 5, 4, 5, 2, 5, 2, 5, 3, 5, 3, 5};
// Feedback lines to output channels.
constexpr uint8_t k_lines_1[AUDIO_REVERB_LINES] = {0, 0, 0, 0};
constexpr uint8_t k_lines_2[AUDIO_REVERB_LINES] = {0, 1, 0, 1};
constexpr uint8_t k_lines_4[AUDIO_REVERB_LINES] = {0, 1, 2, 3};

int32_t rd32(const uint8_t *p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint16_t rd16(const uint8_t *p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// ms x kHz in samples, rounded half away from zero, within [lo, hi].
uint32_t samples(double ms, double khz, uint32_t lo, uint32_t hi)
{
    const double v = std::round(ms * khz);
    if (!(v >= lo)) return lo;
    if (v > hi) return hi;
    return (uint32_t)v;
}

// The usable length bound; each line is allocated one sample more than this.
uint32_t cap_of(const audio_delay_line &l) { return l.alloc - 1; }

void set_len(audio_delay_line &l, uint32_t len)
{
    l.len = len;
    // Shortening a line wraps pos to 0 so that pos stays below len.
    if (l.pos >= len) l.pos = 0;
}

float line_read(const audio_delay_line &l) { return l.buf[l.pos]; }

// Reading and then writing at pos, then advancing, delays a line by exactly len samples.
void line_write(audio_delay_line &l, float v)
{
    l.buf[l.pos] = v;
    if (++l.pos == l.len) l.pos = 0;
}

// Lengths and coefficients from the parameters, every length within its line.
void compute(audio_reverb *rv)
{
    const audio_reverb_params &p = rv->prm;
    const double khz = audio_reverb_khz(p);
    const double pre = p.predelay * k_q14;
    const float early = (float)(p.early_gain * k_q14);
    const uint32_t pre_cap = cap_of(rv->pre);
    for (uint32_t t = 0; t < AUDIO_REVERB_TAPS; t++) {
        // Taps are read before the current input is written, so the +1 makes a 0 ms tap read the
        // most recently written sample. The maximum delay is pre_cap + 1, which is pre's full
        // length.
        rv->tap_delay[t] = samples(pre + k_tap_ms[t], khz, 0, pre_cap) + 1;
        rv->tap_gain[t] = k_tap_gain[t] * early;
    }
    if (p.channels == 2) {
        rv->tap_gain[4] *= 0.5f;
        rv->tap_gain[5] *= 0.5f;
    }
    // An early mode outside 0–3 uses row 4, and a late mode outside 0–4 uses row 0.
    const int em = p.early_mode >= 0 && p.early_mode < 4 ? p.early_mode : 4;
    rv->onset = samples(pre + k_onset_ms[em], khz, 0, pre_cap);

    const int lm = p.late_mode >= 0 && p.late_mode <= 4 ? p.late_mode : 0;
    const double decay = p.decay * k_q14;
    const double hf = p.hf_ratio * k_q14;
    for (uint32_t i = 0; i < AUDIO_REVERB_LINES; i++) {
        set_len(rv->fdn[i], samples(k_fdn_ms[lm][i], khz, 1, cap_of(rv->fdn[i])));
        set_len(rv->ap[i], samples(k_ap_ms[lm][i], khz, 1, cap_of(rv->ap[i])));
        const double len = (double)rv->fdn[i].len + rv->ap[i].len;
        // Without a positive decay, a is -1000, so pow(10, a/1000) is 0.1.
        const double a = decay > 0 ? -3.0 * len / (khz * decay) : -1000.0;
        // Damping applies only when hf is strictly between 0 and k_hf_limit. The q == 0 test
        // avoids a division by zero when b is 1.
        if (hf > 0 && hf < k_hf_limit) {
            const float b = (float)std::pow(10.0, a / 10.0 * (1.0 / hf - 1.0) * 2.0 / 100.0);
            const float q = 1.0f - b;
            const float x = 2.0f - 2.0f * b * std::cos((float)(1280.0 / khz));
            const float coef = q == 0.0f ? 0.0f : (x - std::sqrt(std::fmax(x * x - 4.0f * q * q, 0.0f))) / (2.0f * q);
            rv->lp_coef[i] = coef;
            rv->fdn_gain[i] = (float)(std::pow(10.0, a / 1000.0) * (1.0 - coef) * k_line_gain);
        } else {
            rv->lp_coef[i] = 0.0f;
            rv->fdn_gain[i] = (float)(std::pow(10.0, a / 1000.0) * k_line_gain);
        }
        // Each compute resets the damping filter state, so an update also clears its history.
        rv->lp_state[i] = 0.0f;
    }
    set_len(rv->centre, samples(k_centre_ms, khz, 1, cap_of(rv->centre)));
    // coloration 0 gives an all-pass coefficient of 0.6, and 16384 gives 0.
    rv->ap_coef = (float)((1.0 - p.coloration * k_q14) * k_allpass_scale);
    rv->late_gain = (float)(p.late_gain * k_q14);
    rv->reverb_gain = (float)(p.reverb_gain * k_q14);
    rv->out_gain = (float)(p.out_gain * k_q14);
    rv->dry_gain = (float)(p.dry_gain * k_q14);
}

// One sample of every channel: in[] is read whole before out[] is written.
template <uint32_t CH>
void process(audio_reverb *rv, const float *const *in, float *const *out, uint32_t n)
{
    audio_delay_line &pre = rv->pre;
    const float g = rv->ap_coef;
    for (uint32_t s = 0; s < n; s++) {
        float x[CH], acc[CH] = {};
        float sum = 0.0f;
        for (uint32_t c = 0; c < CH; c++) {
            x[c] = in[c][s];
            sum += x[c];
        }
        for (uint32_t t = 0; t < AUDIO_REVERB_TAPS; t++) {
            // pos + len - delay lies between pos and pos + len - 1, so one subtraction brings it
            // into range.
            uint32_t at = pre.pos + pre.len - rv->tap_delay[t];
            if (at >= pre.len) at -= pre.len;
            const float v = pre.buf[at] * rv->tap_gain[t];
            if constexpr (CH == 6) {
                acc[k_taps_6[2 * t]] += v;
                acc[k_taps_6[2 * t + 1]] += v;
            } else {
                acc[CH == 1 ? k_taps_1[t] : CH == 2 ? k_taps_2[t] : k_taps_4[t]] += v;
            }
        }
        if constexpr (CH == 6) acc[5] *= k_lfe_early;
        // The channel sum, scaled by headroom and reverb_gain, is written after the taps are read,
        // so taps only see earlier samples.
        line_write(pre, sum * k_headroom * rv->reverb_gain);
        // onset can be as small as 0 and pos can be as large as len - 1, so at can reach 2·len and
        // may need two subtractions.
        uint32_t at = pre.pos + pre.len + 1 - rv->onset;
        while (at >= pre.len) at -= pre.len;
        const float m = rv->late_gain * pre.buf[at];

        float o[AUDIO_REVERB_LINES];
        for (uint32_t i = 0; i < AUDIO_REVERB_LINES; i++) {
            // A one-pole low-pass: the delayed sample is weighted by fdn_gain and the previous
            // output by lp_coef.
            o[i] = line_read(rv->fdn[i]) * rv->fdn_gain[i] + rv->lp_state[i] * rv->lp_coef[i];
            rv->lp_state[i] = o[i];
        }
        // Each feedback input combines two other line outputs with signs and the late input m.
        const float ins[AUDIO_REVERB_LINES] = {o[1] + o[2] + m, -o[0] - o[3] + m, o[0] - o[3] + m, m + o[1] - o[2]};
        float a[AUDIO_REVERB_LINES];
        for (uint32_t i = 0; i < AUDIO_REVERB_LINES; i++) {
            const float z = line_read(rv->ap[i]);
            // All-pass stage: the stored value is in − g·z, and the output is g times that value
            // plus z.
            const float v = ins[i] - g * z;
            line_write(rv->ap[i], v);
            a[i] = v * g + z;
        }
        // Lines are written only after all four have been read, so each read sees that line's own
        // sample from len steps earlier.
        for (uint32_t i = 0; i < AUDIO_REVERB_LINES; i++) line_write(rv->fdn[i], a[i]);
        if constexpr (CH == 6) {
            for (uint32_t i = 0; i < AUDIO_REVERB_LINES; i++) acc[i] += a[i];
            acc[5] += a[3];
            const float centre = line_read(rv->centre);
            line_write(rv->centre, (a[2] - a[3]) * 0.5f);
            acc[4] += centre;
        } else {
            for (uint32_t i = 0; i < AUDIO_REVERB_LINES; i++)
                acc[CH == 1 ? k_lines_1[i] : CH == 2 ? k_lines_2[i] : k_lines_4[i]] += a[i];
        }
        for (uint32_t c = 0; c < CH; c++)
            out[c][s] = (acc[c] * rv->out_gain + x[c] * k_headroom * rv->dry_gain) * (1.0f / k_headroom);
    }
}

}  // namespace

// Layout: 6 input bytes, 6 output bytes, two 16-bit counts at 12 and 14, then twelve int32 fields
// from offset 16 in the listed order. The block must hold 64 bytes.
audio_reverb_params audio_reverb_params_read(const uint8_t *b)
{
    audio_reverb_params p{};
    std::memcpy(p.in, b, 6);
    std::memcpy(p.out, b + 6, 6);
    p.max_channels = rd16(b + 12);
    p.channels = rd16(b + 14);
    int32_t *fields[] = {&p.sample_rate, &p.early_mode, &p.early_gain, &p.predelay,    &p.late_mode, &p.late_gain,
                         &p.decay,       &p.hf_ratio,   &p.coloration, &p.reverb_gain, &p.out_gain,  &p.dry_gain};
    for (size_t i = 0; i < sizeof fields / sizeof fields[0]; i++) *fields[i] = rd32(b + 16 + 4 * i);
    return p;
}

double audio_reverb_khz(const audio_reverb_params &prm)
{
    // sample_rate is a Q14 value in kHz, so 48 kHz is stored as 786432.
    const double khz = prm.sample_rate * k_q14;
    return khz >= 1.0 && khz <= k_max_khz ? khz : k_default_khz;
}

bool audio_reverb_init(audio_reverb *rv, const uint8_t *params)
{
    // The earlier state is freed first, so init may be repeated on the same effect.
    audio_reverb_free(rv);
    rv->prm = audio_reverb_params_read(params);
    const double khz = audio_reverb_khz(rv->prm);
    audio_delay_line *lines[] = {&rv->pre,   &rv->fdn[0], &rv->fdn[1], &rv->fdn[2], &rv->fdn[3],
                                 &rv->ap[0], &rv->ap[1],  &rv->ap[2],  &rv->ap[3],  &rv->centre};
    const double caps_ms[] = {k_pre_ms,       k_fdn_cap_ms[0], k_fdn_cap_ms[1], k_fdn_cap_ms[2], k_fdn_cap_ms[3],
                              k_ap_cap_ms[0], k_ap_cap_ms[1],  k_ap_cap_ms[2],  k_ap_cap_ms[3],  k_centre_ms};
    size_t total = 0;
    for (size_t i = 0; i < sizeof lines / sizeof lines[0]; i++) {
        // Each line holds one sample more than its capacity.
        lines[i]->alloc = samples(caps_ms[i], khz, 1, UINT32_MAX - 1) + 1;
        total += lines[i]->alloc;
    }
    float *mem = (float *)std::calloc(total, sizeof(float));
    if (!mem) {
        *rv = audio_reverb{};
        return false;
    }
    // Lines are laid out back to back with pre first, so pre.buf is the start of the block that
    // audio_reverb_free releases.
    for (audio_delay_line *l : lines) {
        l->buf = mem;
        l->len = l->alloc;
        l->pos = 0;
        mem += l->alloc;
    }
    compute(rv);
    rv->initialised = true;
    return true;
}

void audio_reverb_update(audio_reverb *rv, const uint8_t *params)
{
    // Updates before a successful init are ignored. A changed sample rate takes effect only
    // through lengths clamped to the init-time capacities.
    if (!rv->initialised) return;
    rv->prm = audio_reverb_params_read(params);
    compute(rv);
}

void audio_reverb_free(audio_reverb *rv)
{
    // Zeroing afterwards makes a second free release only a null pointer.
    std::free(rv->pre.buf);
    *rv = audio_reverb{};
}

void audio_reverb_process(audio_reverb *rv, const float *const *in, float *const *out, uint32_t channels, uint32_t n)
{
    if (!rv->initialised) return;
    // Channel counts other than 1, 2, 4 and 6 leave out untouched.
    switch (channels) {
    case 1: process<1>(rv, in, out, n); break;
    case 2: process<2>(rv, in, out, n); break;
    case 4: process<4>(rv, in, out, n); break;
    case 6: process<6>(rv, in, out, n); break;
    default: break;
    }
}
