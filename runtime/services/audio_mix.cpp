/* One audio frame of a renderer: each playing voice's wave buffers are
 * decoded (16-bit PCM, float or 4-bit ADPCM), resampled with a four-point
 * cubic, filtered by its two biquads and mixed with volume ramps into its
 * mix; sub-mixes are routed deepest first, effects run on their mixes, and
 * the device sink's channels of the final mix become a stereo block.
 *
 * Every guest range read here was checked when the update copied it, and
 * every index was checked or reduced there; nothing is allocated. */
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/core/settings.h"
#include "runtime/services/audio_internal.h"

namespace {

// Four decoded samples are carried over from the previous frame, so the cubic at the start of a
// frame can read src[w] to src[w+3].
constexpr uint32_t k_history = 4;
// An ADPCM frame is one header byte plus seven data bytes of two nibbles each, giving 14 samples.
constexpr uint32_t k_adpcm_frame_bytes = 8;
constexpr uint32_t k_adpcm_frame_samples = 14;
// A step outside (0, 8], including NaN, falls back to 1.
constexpr float k_max_pitch_step = 8.0f;
constexpr float k_full_scale = 32768.0f;
// Downmix weights for folding a 6-channel sink into stereo in output.
constexpr float k_fold_side = 0.707f;
constexpr float k_fold_lfe = 0.251f;
// TOLVENAR_AUDIO_HF prints every 200 frames, and only for voices whose accumulated energy exceeds
// 1e6.
constexpr uint64_t k_hf_report_frames = 200;
constexpr double k_hf_report_min = 1e6;
// 2 x pi x 19.6 kHz: the band that a badly resampled voice leaks into.
constexpr double k_hf_omega = 123037.33;

struct mix_env {
    int64_t solo = -1;
    bool no_reverb = false;
    uint64_t toggle = 0;
    bool hf = false;
};

mix_env read_env()
{
    mix_env e;
    // Any whole number from 0 names a voice (0 is voice 0, not "off").
    if (const char *s = std::getenv("TOLVENAR_AUDIO_SOLO")) {
        char *end = nullptr;
        const long long v = std::strtoll(s, &end, 10);
        // The whole string must parse: "3x", "" and "-1" all leave solo at -1.
        if (end != s && !*end && v >= 0) e.solo = v;
    }
    e.no_reverb = std::getenv("TOLVENAR_NO_REVERB") != nullptr;
    if (const char *s = std::getenv("TOLVENAR_REVERB_TOGGLE")) {
        // A period of 0, a negative value or non-numeric text gives 0, which means no toggling.
        const long long v = std::atoll(s);
        e.toggle = v > 0 ? (uint64_t)v : 0;
    }
    e.hf = std::getenv("TOLVENAR_AUDIO_HF") != nullptr;
    return e;
}

// Filled during static initialisation. audren_mix_env_reset refills it for tests.
mix_env g_env = read_env();

template <class T>
T rd(uint64_t addr)
{
    T v;
    // The address is used directly as a host pointer. Every range read this way was checked when
    // the update copied it.
    std::memcpy(&v, (const void *)(uintptr_t)addr, sizeof v);
    return v;
}

int16_t clamp16(int64_t v) { return (int16_t)std::clamp<int64_t>(v, -32768, 32767); }

// Reducing the id modulo voice_count keeps any resource id inside the tables. audren_params_check
// refuses a voice count of 0, so the modulo has a nonzero divisor.
audren_chan_state &state_of(audren_renderer *r, uint32_t res_id) { return r->states[res_id % r->p.voice_count]; }
audren_chan_res &res_of(audren_renderer *r, uint32_t res_id) { return r->res[res_id % r->p.voice_count]; }

// ---- decoding ----

// Samples of channel c of interleaved T samples: the address of the first
// wanted one, with n cut to the samples whose bytes lie inside the buffer
// (those past its size end it early). Null when none does.
template <class T>
const uint8_t *interleaved(const audren_wavebuf &w, uint32_t ch, uint32_t c, uint64_t first, uint32_t *n)
{
    // For example, 16-bit stereo (ch 2, c 1) in a 10-byte buffer gives lead 4 and fit (10-4)/4+1 =
    // 2. With first 1 and n 5, n is cut to 1.
    const uint64_t stride = (uint64_t)ch * sizeof(T);
    const uint64_t lead = (uint64_t)c * sizeof(T) + sizeof(T);
    if (w.size < lead) return nullptr;
    const uint64_t fit = (w.size - lead) / stride + 1;
    if (first >= fit) return nullptr;
    if (*n > fit - first) *n = (uint32_t)(fit - first);
    return (const uint8_t *)(uintptr_t)w.addr + first * stride + (uint64_t)c * sizeof(T);
}

uint32_t decode_pcm16(const audren_wavebuf &w, uint32_t ch, uint32_t c, uint64_t first, int16_t *dst, uint32_t n)
{
    const uint8_t *src = interleaved<int16_t>(w, ch, c, first, &n);
    if (!src) return 0;
    // Mono samples are contiguous, so one copy moves them all.
    if (ch == 1) {
        std::memcpy(dst, src, (size_t)n * 2);
    } else {
        for (uint32_t i = 0; i < n; i++) std::memcpy(&dst[i], src + (size_t)i * ch * 2, 2);
    }
    return n;
}

uint32_t decode_float(const audren_wavebuf &w, uint32_t ch, uint32_t c, uint64_t first, int16_t *dst, uint32_t n)
{
    const uint8_t *src = interleaved<float>(w, ch, c, first, &n);
    if (!src) return 0;
    for (uint32_t i = 0; i < n; i++) {
        float f;
        std::memcpy(&f, src + (size_t)i * ch * 4, 4);
        // NaN becomes silence; the rest is clamped, then truncated.
        const float v = f == f ? std::clamp(f * 32767.0f, -32768.0f, 32767.0f) : 0.0f;
        dst[i] = (int16_t)v;
    }
    return n;
}

uint32_t decode_adpcm(const audren_voice &v, const audren_wavebuf &w, audren_chan_state &st, uint64_t first,
                      int16_t *dst, uint32_t n)
{
    if (!v.ctx_addr) return 0;
    // The buffer's start context is loaded only at offset 0. Otherwise the predictor history
    // carries on from the previous call or buffer.
    if (st.offset == 0 && w.ctx_addr)
        for (int i = 0; i < 3; i++) st.adpcm[i] = rd<int16_t>(w.ctx_addr + 2 * i);
    int32_t h1 = st.adpcm[1], h2 = st.adpcm[2];
    const uint8_t *data = (const uint8_t *)(uintptr_t)w.addr;
    for (uint32_t i = 0; i < n;) {
        const uint64_t s = first + i;
        // The frame's byte offset and the sample's place in it. For example, s = 30 gives frame
        // byte 16 and k = 2.
        const uint64_t frame = s / k_adpcm_frame_samples * k_adpcm_frame_bytes;
        uint32_t k = (uint32_t)(s % k_adpcm_frame_samples);
        // The samples of this frame that are wanted; the header is read once.
        const uint32_t end = (uint32_t)std::min<uint64_t>(k_adpcm_frame_samples, k + (uint64_t)(n - i));
        // A frame that starts past the buffer yields silence and leaves the predictor history
        // unchanged.
        if (frame >= w.size) {
            for (; k < end; k++) dst[i++] = 0;  // past the buffer: silence
            continue;
        }
        const uint8_t head = data[frame];
        // Bits 4 to 6 of the header pick one of eight coefficient pairs, each 4 bytes at ctx_addr.
        // The low four bits set the scale: unit = 1 << (scale + 11).
        const int pair = (head >> 4) & 7;
        const int64_t c0 = rd<int16_t>(v.ctx_addr + 4 * pair), c1 = rd<int16_t>(v.ctx_addr + 4 * pair + 2);
        const int64_t unit = (int64_t)1 << ((head & 15) + 11);
        for (; k < end; k++) {
            const uint64_t at = frame + 1 + k / 2;
            if (at >= w.size) {
                dst[i++] = 0;
                continue;
            }
            const uint8_t byte = data[at];
            const int nibble = k % 2 == 0 ? byte >> 4 : byte & 15;
            // (nibble ^ 8) - 8 sign-extends four bits: 0xF gives -1, 0x7 gives 7. The sum is
            // rounded by adding 1024 before the shift by 11, then clamped to 16 bits.
            const int16_t out = clamp16((c0 * h1 + c1 * h2 + (int64_t)((nibble ^ 8) - 8) * unit + 1024) >> 11);
            h2 = h1;
            h1 = out;
            dst[i++] = out;
        }
    }
    // Only the two history samples are stored; adpcm[0] is left as loaded.
    st.adpcm[1] = (int16_t)h1;
    st.adpcm[2] = (int16_t)h2;
    return n;
}

// A buffer's end of stream resets the played count that the status reports.
void finish_wavebuf(audren_chan_state &st, const audren_wavebuf &w, uint32_t k)
{
    st.valid[k] = 0;
    st.loop_counter = 0;
    st.consumed++;
    st.index = (k + 1) % AUDREN_WAVE_BUFFERS;
    if (w.eos) st.played = 0;
}

// Decodes from the channel's current wave buffer into dst; *stop ends the
// channel's decoding for this frame (a loop that produced nothing).
uint32_t decode_wavebuf(const audren_voice &v, uint32_t c, audren_chan_state &st, int16_t *dst, uint32_t want,
                        bool *stop)
{
    const uint32_t k = st.index;
    const audren_wavebuf &w = v.wb[k];
    // The loop range applies only from the second pass on, and only when loop_end is nonzero and
    // not before loop_start.
    const bool in_loop = st.loop_counter > 0 && w.loop_end != 0 && w.loop_end >= w.loop_start;
    const int64_t lo = in_loop ? w.loop_start : w.start, hi = in_loop ? w.loop_end : w.end;
    // For example, start 0, end 1000, offset 900 and want 256 give left 100, so n is 100.
    const int64_t left = hi - lo - (int64_t)st.offset;
    const uint32_t n = left <= 0 ? 0 : (uint32_t)std::min<int64_t>(want, left);
    const uint64_t first = (uint64_t)lo + st.offset;
    uint32_t got = 0;
    if (n && !w.bad) {
        const uint32_t ch = v.channels ? v.channels : 1;
        switch (v.format) {
        case AUDREN_PCM16: got = decode_pcm16(w, ch, c, first, dst, n); break;
        case AUDREN_FLOAT: got = decode_float(w, ch, c, first, dst, n); break;
        case AUDREN_ADPCM: got = decode_adpcm(v, w, st, first, dst, n); break;
        default: break;
        }
    }
    st.offset += got;
    st.played += got;
    // An early return happens only when everything asked was decoded and the range still has
    // samples left.
    if (got == n && (int64_t)n < left) return got;  // the range goes on
    // The range is exhausted, ended early, or gave nothing.
    st.offset = 0;
    bool finished = true;
    if (w.loop && !w.bad) {
        const int32_t before = st.loop_counter;
        if (st.loop_counter < INT32_MAX) st.loop_counter++;
        // A negative loop_count loops until the voice is stopped or flushed. A loop_count of 2
        // finishes when before reaches 2, after three passes. A pass that decodes nothing also
        // finishes a counted loop.
        finished = w.loop_count >= 0 && (got == 0 || before >= w.loop_count);
        if (!finished) {
            // Flag bit 0 restarts the played count on each loop.
            if (v.flags & 1) st.played = 0;
            // A never-ending loop that yields nothing would spin in decode_channel; *stop ends
            // this frame's decoding instead.
            if (got == 0) *stop = true;
        }
    }
    if (finished) finish_wavebuf(st, w, k);
    return got;
}

// m source samples after the four of history; the rest is silence.
void decode_channel(const audren_voice &v, uint32_t c, audren_chan_state &st, int16_t *dbuf, uint32_t m)
{
    // dbuf holds the four history samples first, then m new ones.
    std::memcpy(dbuf, st.hist, sizeof st.hist);
    uint32_t have = 0;
    // Decoding stops once the buffer at the channel's index is not valid, whether or not later
    // slots are.
    while (have < m && st.valid[st.index]) {
        bool stop = false;
        have += decode_wavebuf(v, c, st, dbuf + k_history + have, m - have, &stop);
        if (stop) break;
    }
    // The tail is zeroed so the resampler reads silence after the buffers run out.
    std::memset(dbuf + k_history + have, 0, (size_t)(m - have) * 2);
}

// ---- resampling, filtering, mixing ----

float step_of(const audren_voice &v, uint32_t rate)
{
    // For example, a 32000 Hz voice on a 48000 Hz renderer at pitch 1 steps 0.667 source samples
    // per output sample.
    const float p = (float)v.sample_rate / (float)rate * v.pitch;
    return p > 0.0f && p <= k_max_pitch_step ? p : 1.0f;
}

void resample(audren_chan_state &st, const int16_t *dbuf, float *fbuf, uint32_t m, float step, float *y, uint32_t n)
{
    // Each decoded sample is converted once, not four times.
    for (uint32_t i = 0; i < k_history + m; i++) fbuf[i] = dbuf[i];
    const float *src = fbuf;
    const float frac = st.frac;
    for (uint32_t t = 0; t < n; t++) {
        const float x = frac + (float)t * step;
        uint32_t w = (uint32_t)x;
        const float f = x - (float)w;
        // Capping w at m keeps the read of src[w + 3] inside the k_history + m converted samples.
        if (w > m) w = m;
        const float p0 = src[w], p1 = src[w + 1], p2 = src[w + 2], p3 = src[w + 3];
        // A step of exactly 1 with no fraction copies p1 directly, skipping the cubic.
        if (step == 1.0f && f == 0.0f) {
            y[t] = p1;
        } else {
            y[t] = p1 + f * (0.5f * (p2 - p0) +
                             f * ((p0 - 2.5f * p1 + 2.0f * p2 - 0.5f * p3) + f * (0.5f * (p3 - p0) + 1.5f * (p1 - p2))));
        }
    }
    // For example, frac 0, step 0.667 and n 240 give m = 160 (from 160.08) and a carried fraction
    // of 0.08. A value outside [0, 1) restarts at 0.
    const float next = frac + step * (float)n - (float)m;
    st.frac = next >= 0.0f && next < 1.0f ? next : 0.0f;
    // The last four decoded samples become the next frame's history.
    std::memcpy(st.hist, dbuf + m, sizeof st.hist);
}

// Transposed direct form II. a1 and a2 are added, so they must carry the feedback sign as stored.
void biquad(const audren_biquad &q, float *s, float *y, uint32_t n)
{
    float s1 = s[0], s2 = s[1];
    for (uint32_t t = 0; t < n; t++) {
        const float x = y[t];
        const float out = q.b0 * x + s1;
        s1 = q.b1 * x + q.a1 * out + s2;
        s2 = q.b2 * x + q.a2 * out;
        y[t] = out;
    }
    s[0] = s1;
    s[1] = s2;
}

// Both filters in one pass: the second's recurrence overlaps the first's
// (each is a chain of dependent multiply-adds), the result is the same.
void biquad2(const audren_biquad &p, float *sp, const audren_biquad &q, float *sq, float *y, uint32_t n)
{
    float p1 = sp[0], p2 = sp[1], q1 = sq[0], q2 = sq[1];
    for (uint32_t t = 0; t < n; t++) {
        const float x = y[t];
        const float u = p.b0 * x + p1;
        p1 = p.b1 * x + p.a1 * u + p2;
        p2 = p.b2 * x + p.a2 * u;
        const float out = q.b0 * u + q1;
        q1 = q.b1 * u + q.a1 * out + q2;
        q2 = q.b2 * u + q.a2 * out;
        y[t] = out;
    }
    sp[0] = p1;
    sp[1] = p2;
    sq[0] = q1;
    sq[1] = q2;
}

// Eight samples at a time (two SSE vectors); n need not be a multiple.
constexpr uint32_t k_lanes = 8;

// dst[t] += y[t] x (start + (end - start) x ramp[t]), ramp[t] = t / n.
void mix_ramp(float *dst, const float *y, const float *ramp, float start, float end, uint32_t n)
{
    const float delta = end - start;
    const __m128 s = _mm_set1_ps(start), d = _mm_set1_ps(delta);
    uint32_t t = 0;
    for (; t + k_lanes <= n; t += k_lanes) {
        const __m128 g0 = _mm_add_ps(s, _mm_mul_ps(d, _mm_loadu_ps(ramp + t)));
        const __m128 g1 = _mm_add_ps(s, _mm_mul_ps(d, _mm_loadu_ps(ramp + t + 4)));
        _mm_storeu_ps(dst + t, _mm_add_ps(_mm_loadu_ps(dst + t), _mm_mul_ps(_mm_loadu_ps(y + t), g0)));
        _mm_storeu_ps(dst + t + 4, _mm_add_ps(_mm_loadu_ps(dst + t + 4), _mm_mul_ps(_mm_loadu_ps(y + t + 4), g1)));
    }
    for (; t < n; t++) dst[t] += y[t] * (start + delta * ramp[t]);
}

void mix_gain(float *dst, const float *src, float gain, uint32_t n)
{
    const __m128 g = _mm_set1_ps(gain);
    uint32_t t = 0;
    for (; t + k_lanes <= n; t += k_lanes) {
        _mm_storeu_ps(dst + t, _mm_add_ps(_mm_loadu_ps(dst + t), _mm_mul_ps(_mm_loadu_ps(src + t), g)));
        _mm_storeu_ps(dst + t + 4, _mm_add_ps(_mm_loadu_ps(dst + t + 4), _mm_mul_ps(_mm_loadu_ps(src + t + 4), g)));
    }
    for (; t < n; t++) dst[t] += src[t] * gain;
}

audren_mix *live_mix(audren_renderer *r, int32_t id)
{
    // Null for ids out of range, unused mixes and mixes whose samples are not allocated yet.
    if (id < 0 || (uint32_t)id >= r->mix_count) return nullptr;
    audren_mix *m = &r->mixes[id];
    return m->in_use && m->samples ? m : nullptr;
}

void hf_measure(audren_voice &v, const float *y, uint32_t n, uint32_t rate)
{
    // A Goertzel filter at k_hf_omega / rate radians per sample. Its power, weighted by the
    // squared voice volume, accumulates until hf_report prints and clears it.
    const float coeff = (float)(2.0 * std::cos(k_hf_omega / rate));
    float s1 = 0, s2 = 0;
    for (uint32_t t = 0; t < n; t++) {
        const float s = y[t] + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    v.hf_energy += (s1 * s1 + s2 * s2 - coeff * s1 * s2) * v.volume * v.volume;
}

// ---- voices ----

void voice_begin(audren_renderer *r, audren_voice &v)
{
    // A new voice resets its channels' state. It also starts the volume ramp at the current
    // volume, so it does not ramp up from the previous frame's value.
    if (v.is_new) {
        for (uint32_t c = 0; c < v.channels; c++) state_of(r, v.res_ids[c]) = audren_chan_state{};
        v.prev_volume = v.volume;
        v.is_new = 0;
    }
    for (; v.pending_flush; v.pending_flush--) {
        // Each pending flush drops the buffer at channel 0's index and marks it handed over, so
        // voice_play does not make it valid again.
        v.wb[state_of(r, v.res_ids[0]).index].handed_over = 1;
        for (uint32_t c = 0; c < v.channels; c++) {
            audren_chan_state &st = state_of(r, v.res_ids[c]);
            st.valid[st.index] = 0;
            st.consumed++;
            st.index = (st.index + 1) % AUDREN_WAVE_BUFFERS;
            // The position belonged to the flushed buffer: the next one
            // plays from its start.
            st.offset = 0;
            st.loop_counter = 0;
        }
    }
    if (v.play_state == AUDREN_STOP_REQUESTED) {
        // Buffers are dropped in ring order, so index ends just after the last valid one.
        // Position, fraction, history and ADPCM state are cleared, so a restart begins clean.
        for (audren_wavebuf &w : v.wb) w.handed_over = 1;
        for (uint32_t c = 0; c < v.channels; c++) {
            audren_chan_state &st = state_of(r, v.res_ids[c]);
            const uint32_t from = st.index;
            for (uint32_t k = 0; k < AUDREN_WAVE_BUFFERS; k++) {
                const uint32_t j = (from + k) % AUDREN_WAVE_BUFFERS;
                if (!st.valid[j]) continue;
                st.valid[j] = 0;
                st.consumed++;
                st.index = (j + 1) % AUDREN_WAVE_BUFFERS;
            }
            st.played = 0;
            st.offset = 0;
            st.loop_counter = 0;
            st.frac = 0.0f;
            std::memset(st.hist, 0, sizeof st.hist);
            std::memset(st.adpcm, 0, sizeof st.adpcm);
        }
        v.play_state = AUDREN_STOPPED;
    }
}

bool any_valid(const audren_chan_state &st)
{
    for (uint8_t f : st.valid)
        if (f) return true;
    return false;
}

struct frame_ctx {
    uint32_t n;
    const float *ramp;
    int16_t *dbuf;
    float *fbuf;
    float *y;
};

void voice_play(audren_renderer *r, uint32_t id, audren_voice &v, const frame_ctx &fc)
{
    for (uint32_t k = 0; k < AUDREN_WAVE_BUFFERS; k++) {
        if (v.wb[k].handed_over) continue;
        // Each wave buffer becomes valid in every channel once, the first frame after the update
        // supplied it.
        for (uint32_t c = 0; c < v.channels; c++) state_of(r, v.res_ids[c]).valid[k] = 1;
        v.wb[k].handed_over = 1;
    }
    // Validity is judged on channel 0 alone.
    if (!any_valid(state_of(r, v.res_ids[0])) || !v.wb_count || v.dropped) return;
    audren_mix *dest = live_mix(r, v.mix_id);
    // With solo set, other voices are still decoded and advance, but nothing of theirs is mixed.
    if (g_env.solo >= 0 && g_env.solo != (int64_t)id) dest = nullptr;
    const uint32_t n = fc.n;
    const float step = step_of(v, r->p.sample_rate);
    for (uint32_t c = 0; c < v.channels; c++) {
        audren_chan_state &st = state_of(r, v.res_ids[c]);
        const float want = st.frac + step * (float)n;
        // Source samples needed for n outputs, capped at 4096 so they fit dbuf.
        const uint32_t m = want >= (float)AUDREN_MAX_SAMPLES ? AUDREN_MAX_SAMPLES : (uint32_t)want;
        decode_channel(v, c, st, fc.dbuf, m);
        resample(st, fc.dbuf, fc.fbuf, m, step, fc.y, n);
        for (int b = 0; b < 2; b++)
            if (v.bq[b].enabled && v.bq[b].just_enabled) std::memset(st.bq[b], 0, sizeof st.bq[b]);
        if (v.bq[0].enabled && v.bq[1].enabled) {
            biquad2(v.bq[0], st.bq[0], v.bq[1], st.bq[1], fc.y, n);
        } else {
            for (int b = 0; b < 2; b++)
                if (v.bq[b].enabled) biquad(v.bq[b], st.bq[b], fc.y, n);
        }
        if (g_env.hf && c == 0) hf_measure(v, fc.y, n, r->p.sample_rate);
        if (!dest) continue;
        const audren_chan_res &res = res_of(r, v.res_ids[c]);
        for (uint32_t j = 0; j < dest->buffer_count; j++) {
            // The ramp goes from last frame's voice and channel volumes to this frame's, to avoid
            // steps. When both are zero the buffer is skipped.
            const float start = v.prev_volume * res.prev[j], end = v.volume * res.vol[j];
            if (start == 0.0f && end == 0.0f) continue;
            mix_ramp(dest->samples + (size_t)j * n, fc.y, fc.ramp, start, end, n);
        }
    }
}

// Runs for every in-use voice, playing or not. The next frame's ramps therefore start from the
// current volumes.
void voice_end(audren_renderer *r, audren_voice &v)
{
    for (uint32_t c = 0; c < v.channels; c++) {
        audren_chan_res &res = res_of(r, v.res_ids[c]);
        std::memcpy(res.prev, res.vol, sizeof res.prev);
    }
    v.bq[0].just_enabled = 0;
    v.bq[1].just_enabled = 0;
    v.prev_volume = v.volume;
}

void hf_report(audren_renderer *r)
{
    // Runs only on frames that are multiples of 200. Every voice's energy is then zeroed, whether
    // printed or not.
    if (!g_env.hf || r->frame % k_hf_report_frames) return;
    std::fprintf(stderr, "[audren] hf f%llu:", (unsigned long long)r->frame);
    for (uint32_t i = 0; i < r->p.voice_count; i++) {
        audren_voice &v = r->voices[i];
        if (v.in_use && v.hf_energy > k_hf_report_min)
            std::fprintf(stderr, " v%u=%.0f(%llx bq %d%d %.3f/%.3f fmt %u rate %u pitch %.3f)", i, v.hf_energy,
                         (unsigned long long)v.wb[state_of(r, v.res_ids[0]).index].addr, v.bq[0].enabled,
                         v.bq[1].enabled, v.bq[0].b0, v.bq[1].b0, v.format, v.sample_rate, v.pitch);
        v.hf_energy = 0;
    }
    std::fputc('\n', stderr);
}

// ---- mixes and effects ----

bool reverb_on(const audren_renderer *r, const audren_effect &e)
{
    if (!g_settings.reverb || g_env.no_reverb || !e.enabled) return false;
    // For example, a toggle of 100 runs the reverb on frames 0 to 99 and bypasses it on frames 100
    // to 199.
    return !g_env.toggle || (r->frame / g_env.toggle) % 2 == 0;
}

void apply_effect(audren_renderer *r, audren_mix &m, audren_effect &e)
{
    const audio_reverb_params &p = e.reverb.prm;
    const uint32_t ch = p.channels;
    const uint32_t n = r->p.sample_count;
    const float *in[AUDREN_MAX_CHANNELS];
    float *out[AUDREN_MAX_CHANNELS];
    for (uint32_t c = 0; c < ch; c++) {
        const uint32_t a = p.in[c] % AUDREN_MIX_BUFFERS, b = p.out[c] % AUDREN_MIX_BUFFERS;
        // If any channel's input or output lies at or above the mix's buffer count, the whole
        // effect is skipped and the samples are untouched.
        if (a >= m.buffer_count || b >= m.buffer_count) return;
        in[c] = m.samples + (size_t)a * n;
        out[c] = m.samples + (size_t)b * n;
    }
    if (reverb_on(r, e)) {
        audio_reverb_process(&e.reverb, in, out, ch, n);
        return;
    }
    // Outputs may name other channels' inputs (a swap): every input is
    // read before any output is written, as when the reverb runs.
    for (uint32_t c = 0; c < ch; c++) std::memcpy(r->scratch + (size_t)c * n, in[c], (size_t)n * sizeof(float));
    for (uint32_t c = 0; c < ch; c++) std::memcpy(out[c], r->scratch + (size_t)c * n, (size_t)n * sizeof(float));
}

// The mix's reverbs in processing order (equal orders in table order).
void apply_effects(audren_renderer *r, int32_t mix_id)
{
    audren_mix &m = r->mixes[mix_id];
    const int32_t count = (int32_t)r->p.effect_count;
    uint16_t list[AUDREN_MAX_EFFECTS];
    uint32_t n = 0;
    for (int32_t i = 0; i < count; i++) {
        const audren_effect &e = r->effects[i];
        // Only initialised reverbs on this mix with an order inside [0, effect count) run.
        if (e.type == AUDREN_EFFECT_REVERB && e.mix_id == mix_id && e.reverb.initialised && e.order >= 0 &&
            e.order < count)
            list[n++] = (uint16_t)i;
    }
    // A stable sort keeps table order among equal orders.
    std::stable_sort(list, list + n, [&](uint16_t a, uint16_t b) { return r->effects[a].order < r->effects[b].order; });
    for (uint32_t i = 0; i < n; i++) apply_effect(r, m, r->effects[list[i]]);
}

void route_submixes(audren_renderer *r)
{
    // Only mixes 1 to 63 are routed; mixes beyond 63 are not.
    const uint32_t count = std::min(r->mix_count, AUDREN_ROUTED_MIXES);
    uint32_t depth[AUDREN_ROUTED_MIXES] = {};
    uint32_t deepest = 0;
    for (uint32_t i = 1; i < count; i++) {
        if (!live_mix(r, (int32_t)i)) continue;
        uint32_t d = 0;
        // Depth is the chain length toward the final mix, capped at 63, so a cycle stops at the
        // cap. For example, 3 routes to 2 and 2 routes to 0: mix 3 has depth 2 and mix 2 depth 1.
        for (int32_t cur = (int32_t)i; d < AUDREN_MAX_DEPTH;) {
            const int32_t next = r->mixes[cur].dest_mix;
            d++;
            if (next == 0 || !live_mix(r, next)) break;
            cur = next;
        }
        depth[i] = d;
        deepest = std::max(deepest, d);
    }
    const uint32_t n = r->p.sample_count;
    // Deeper mixes go first, so mix 3 has added into mix 2 before mix 2's effects run and mix 2
    // adds into the final mix. With no live sub-mix, deepest is 0 and the loop does nothing.
    for (uint32_t d = deepest; d >= 1; d--) {
        for (uint32_t i = 1; i < count; i++) {
            if (depth[i] != d) continue;
            apply_effects(r, (int32_t)i);
            audren_mix &m = r->mixes[i];
            audren_mix *dest = live_mix(r, m.dest_mix);
            // A mix routed to itself is not added into itself.
            if (!dest || dest == &m) continue;
            for (uint32_t f = 0; f < m.buffer_count; f++)
                for (uint32_t l = 0; l < dest->buffer_count; l++) {
                    // Each source buffer f feeds destination buffer l, scaled by the mix volume
                    // times the matrix entry.
                    const float g = m.volume * m.matrix[f][l];
                    if (g != 0.0f) mix_gain(dest->samples + (size_t)l * n, m.samples + (size_t)f * n, g, n);
                }
        }
    }
}

// Full scale 32768 maps to 1, and anything louder is clipped.
float to_out(float v) { return std::clamp(v / k_full_scale, -1.0f, 1.0f); }

void output(audren_renderer *r, float *out)
{
    const uint32_t n = r->p.sample_count;
    const audren_mix *fin = live_mix(r, 0);
    const audren_sink &s = r->sink;
    // The output is silence when there is no live final mix, no sink, or a sink with no channels.
    if (!fin || !s.in_use || s.channels < 1) {
        std::memset(out, 0, (size_t)n * 2 * sizeof(float));
        return;
    }
    const float *src[AUDREN_MAX_CHANNELS] = {};
    for (uint32_t j = 0; j < s.channels; j++)
        if (s.inputs[j] < fin->buffer_count) src[j] = fin->samples + (size_t)s.inputs[j] * n;
    const float vol = fin->volume;
    for (uint32_t t = 0; t < n; t++) {
        float ch[AUDREN_MAX_CHANNELS];
        for (uint32_t j = 0; j < AUDREN_MAX_CHANNELS; j++) ch[j] = src[j] ? src[j][t] * vol : 0.0f;
        // A mono sink plays on the left only.
        float left = ch[0], right = s.channels >= 2 ? ch[1] : 0.0f;
        if (s.channels == 6) {
            // Channel 2 and channel 3 go to both sides, channel 4 to the left and channel 5 to the
            // right.
            left = ch[0] + k_fold_side * ch[4] + k_fold_side * ch[2] + k_fold_lfe * ch[3];
            right = ch[1] + k_fold_side * ch[5] + k_fold_side * ch[2] + k_fold_lfe * ch[3];
        }
        out[2 * t] = to_out(left);
        out[2 * t + 1] = to_out(right);
    }
}

}  // namespace

int64_t audren_solo_voice(void) { return g_env.solo; }

void audren_mix_env_reset(void) { g_env = read_env(); }

void audren_mix_frame(audren_renderer *r, float *out)
{
    const uint32_t n = r->p.sample_count;
    // A stopped renderer gives silence and does not count the frame.
    if (r->state != AUDREN_STARTED) {
        std::memset(out, 0, (size_t)n * 2 * sizeof(float));
        return;
    }
    // Buffers at or above a mix's count are never read or written.
    for (uint32_t i = 0; i < r->mix_count; i++)
        if (r->mixes[i].samples)
            std::memset(r->mixes[i].samples, 0, (size_t)r->mixes[i].buffer_count * n * sizeof(float));

    // Stack buffers sized for the largest sample count plus history, so no allocation is needed
    // per frame.
    int16_t dbuf[k_history + AUDREN_MAX_SAMPLES];
    float fbuf[k_history + AUDREN_MAX_SAMPLES];
    float y[AUDREN_MAX_SAMPLES], ramp[AUDREN_MAX_SAMPLES];
    for (uint32_t t = 0; t < n; t++) ramp[t] = (float)t / (float)n;
    const frame_ctx fc{n, ramp, dbuf, fbuf, y};
    for (uint32_t i = 0; i < r->p.voice_count; i++) {
        audren_voice &v = r->voices[i];
        if (!v.in_use) continue;
        // Flushes, stop requests and volume tracking are handled for in-use voices even when they
        // are not playing.
        voice_begin(r, v);
        if (v.play_state == AUDREN_PLAYING) voice_play(r, i, v, fc);
        voice_end(r, v);
    }
    // Order matters: voices first, then sub-mixes with their effects, then the final mix's
    // effects, then the stereo output.
    route_submixes(r);
    if (live_mix(r, 0)) apply_effects(r, 0);
    output(r, out);
    r->frame++;
    hf_report(r);
}
