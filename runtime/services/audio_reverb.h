#pragma once
/* The renderer's reverb: a pre-delay line with ten early-reflection taps
 * feeding a late reverberator of four feedback delay lines with one-pole
 * damping and four all-pass diffusers, for 1, 2, 4 or 6 channels.
 *
 * Lines are allocated once, at initialisation, for the sample rate the
 * parameters name then; later parameter changes recompute every length and
 * coefficient in place and never let a length outgrow its line. */
#include <cstdint>

constexpr uint32_t AUDIO_REVERB_PARAM_BYTES = 64;
constexpr uint32_t AUDIO_REVERB_TAPS = 10;
constexpr uint32_t AUDIO_REVERB_LINES = 4;

/* The 64 parameter bytes, decoded. Gains and times are Q14. */
struct audio_reverb_params {
    uint8_t in[6];
    uint8_t out[6];
    uint16_t max_channels;
    uint16_t channels;
    int32_t sample_rate;     /* kHz */
    int32_t early_mode;
    int32_t early_gain;
    int32_t predelay;        /* ms */
    int32_t late_mode;
    int32_t late_gain;
    int32_t decay;           /* s */
    int32_t hf_ratio;
    int32_t coloration;
    int32_t reverb_gain;
    int32_t out_gain;
    int32_t dry_gain;
};

/* A delay line: `len` (at most `alloc`) samples of delay; position is the
 * next slot written. */
struct audio_delay_line {
    float *buf;
    uint32_t alloc;
    uint32_t len;
    uint32_t pos;
};

struct audio_reverb {
    bool initialised;
    audio_reverb_params prm;
    audio_delay_line pre;
    audio_delay_line fdn[AUDIO_REVERB_LINES];
    audio_delay_line ap[AUDIO_REVERB_LINES];
    audio_delay_line centre;
    uint32_t tap_delay[AUDIO_REVERB_TAPS];
    float tap_gain[AUDIO_REVERB_TAPS];
    uint32_t onset;
    float fdn_gain[AUDIO_REVERB_LINES];
    float lp_coef[AUDIO_REVERB_LINES];
    float lp_state[AUDIO_REVERB_LINES];
    float ap_coef;
    float early_gain, late_gain, reverb_gain, out_gain, dry_gain;
};

audio_reverb_params audio_reverb_params_read(const uint8_t *bytes);
/* The sample rate in kHz that the parameters give: their value when it lies
 * in 1 to 192, else 48. */
double audio_reverb_khz(const audio_reverb_params &prm);
/* Frees any earlier lines, allocates new ones for the parameters' rate and
 * computes everything; false (uninitialised) when memory runs out. */
bool audio_reverb_init(audio_reverb *rv, const uint8_t *params);
/* Takes changed parameters: recomputes lengths (each capped at its line)
 * and coefficients and clears the damping states; the lines stay. */
void audio_reverb_update(audio_reverb *rv, const uint8_t *params);
void audio_reverb_free(audio_reverb *rv);
/* Processes n samples of `channels` (1, 2, 4 or 6) channels; in[c] and
 * out[c] may be the same buffer. Values are in 16-bit sample scale. */
void audio_reverb_process(audio_reverb *rv, const float *const *in, float *const *out, uint32_t channels, uint32_t n);
