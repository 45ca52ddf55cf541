/* A renderer's parameters and tables. The tables are sized once from the
 * checked parameters; nothing the guest sends later can index past them. */
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/services/audio_internal.h"

namespace {

uint32_t rd32(const uint8_t *p, size_t off)
{
    uint32_t v;
    // Reads 4 bytes at any alignment, in host byte order.
    std::memcpy(&v, p + off, 4);
    return v;
}

template <class T>
T *table(size_t n)
{
    // calloc zeroes every table, so pointers inside entries, such as each mix's samples, start
    // null. It returns null on failure.
    return static_cast<T *>(std::calloc(n, sizeof(T)));
}

}  // namespace

// Reads fixed offsets from the 52-byte block. Bytes 32–35 and 40–47 are not read.
audren_params audren_params_read(const uint8_t *d)
{
    audren_params p{};
    p.sample_rate = rd32(d, 0);
    p.sample_count = rd32(d, 4);
    p.mix_buffer_count = rd32(d, 8);
    p.submix_count = rd32(d, 12);
    p.voice_count = rd32(d, 16);
    p.sink_count = rd32(d, 20);
    p.effect_count = rd32(d, 24);
    p.perf_frames = rd32(d, 28);
    p.splitter_count = rd32(d, 36);
    p.revision = rd32(d, 48);
    return p;
}

uint32_t audren_params_check(audren_params *p)
{
    // The mixer divides by the rate, sizes its stack buffers by the sample
    // count and takes channel resources modulo the voice count.
    if (p->sample_rate == 0 || p->sample_count == 0 || p->sample_count > AUDREN_MAX_SAMPLES || p->voice_count == 0 ||
        p->submix_count > AUDREN_MAX_SUBMIXES || p->effect_count > AUDREN_MAX_EFFECTS ||
        p->sink_count > AUDREN_MAX_SINKS)
        return AUDREN_RESULT_BAD_PARAMS;
    if (p->voice_count > AUDREN_MAX_VOICES) p->voice_count = AUDREN_MAX_VOICES;
    return 0;
}

audren_renderer *audren_state_new(const audren_params *p)
{
    auto *r = new (std::nothrow) audren_renderer();
    if (!r) return nullptr;
    r->p = *p;
    r->state = AUDREN_STATE_STOPPED;
    r->registry_slot = -1;
    // mix_count is always submix_count + 1, and effect_count is at least 1, so neither table has
    // zero entries.
    r->mix_count = p->submix_count + 1;
    r->effect_count = p->effect_count ? p->effect_count : 1;
    r->voices = table<audren_voice>(p->voice_count);
    r->res = table<audren_chan_res>(p->voice_count);
    r->states = table<audren_chan_state>(p->voice_count);
    r->mixes = table<audren_mix>(r->mix_count);
    r->effects = table<audren_effect>(r->effect_count);
    // block holds two floats per sample, and scratch holds AUDREN_MAX_CHANNELS floats per sample.
    r->block = table<float>(2 * (size_t)p->sample_count);
    r->scratch = table<float>(AUDREN_MAX_CHANNELS * (size_t)p->sample_count);
    if (!r->voices || !r->res || !r->states || !r->mixes || !r->effects || !r->block || !r->scratch) {
        // audren_state_free accepts null tables, so a partially built renderer is released here.
        audren_state_free(r);
        return nullptr;
    }
    for (uint32_t i = 0; i < p->voice_count; i++) {
        r->voices[i].play_state = AUDREN_STOPPED;
        // -1 marks no mix or splitter destination.
        r->voices[i].mix_id = -1;
        r->voices[i].splitter_id = -1;
    }
    for (uint32_t i = 0; i < r->mix_count; i++) {
        r->mixes[i].dest_mix = -1;
        r->mixes[i].dest_splitter = -1;
    }
    return r;
}

void audren_state_free(audren_renderer *r)
{
    if (!r) return;
    // Per-entry buffers are freed before the tables that hold them. A zeroed reverb entry frees
    // only a null pointer.
    if (r->mixes)
        for (uint32_t i = 0; i < r->mix_count; i++) std::free(r->mixes[i].samples);
    if (r->effects)
        for (uint32_t i = 0; i < r->effect_count; i++) audio_reverb_free(&r->effects[i].reverb);
    std::free(r->voices);
    std::free(r->res);
    std::free(r->states);
    std::free(r->mixes);
    std::free(r->effects);
    std::free(r->block);
    std::free(r->scratch);
    delete r;
}
