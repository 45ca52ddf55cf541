/*
 * Turns test descriptions of a renderer update into the byte layout that audren_update reads, and
 * sizes the status buffer that update writes. update_in::build writes each section into its own
 * zero-filled vector, using write_voice and write_mix for the voice and mix records. It then puts
 * a 64-byte header of section sizes in front and appends the sections in a fixed order.
 * renderer::update pairs build with status_size, so the output buffer has the size the tests
 * expect the parser to fill. guest_alloc, adpcm_reference and session_data serve other tests:
 * guest addresses, a separate ADPCM decode, and the service data behind a session handle.
 */
#include "tests/runtime/services/audio_test_util.h"

#include <atomic>

#include "runtime/core/ipc/ipc.h"
#include "runtime/core/kernel/kernel.h"

namespace audio_test {

namespace {

// Writes one 368-byte voice record starting at at. Gaps between fields, such as bytes 4 to 7 and
// 13 to 23, stay zero because the section vector is zero-filled. put does no bounds check, so the
// vector must already hold at least at + 352 bytes.
void write_voice(std::vector<uint8_t> &s, size_t at, const voice_in &v)
{
    put<uint32_t>(s, at + 0, v.id);
    put<uint8_t>(s, at + 8, v.is_new);
    put<uint8_t>(s, at + 9, v.in_use);
    put<uint8_t>(s, at + 10, v.play_state);
    put<uint8_t>(s, at + 11, v.format);
    put<uint32_t>(s, at + 12, v.rate);
    put<uint32_t>(s, at + 24, v.channels);
    put<float>(s, at + 28, v.pitch);
    put<float>(s, at + 32, v.volume);
    // Two biquad records of 12 bytes each, at +36 and +48. The enable byte is followed by one pad
    // byte, then five 16-bit coefficients.
    for (int b = 0; b < 2; b++) {
        const size_t q = at + 36 + 12 * b;
        put<uint8_t>(s, q, v.bq[b].enable);
        put<int16_t>(s, q + 2, v.bq[b].b0);
        put<int16_t>(s, q + 4, v.bq[b].b1);
        put<int16_t>(s, q + 6, v.bq[b].b2);
        put<int16_t>(s, q + 8, v.bq[b].a1);
        put<int16_t>(s, q + 10, v.bq[b].a2);
    }
    put<uint32_t>(s, at + 60, v.wb_count);
    put<uint64_t>(s, at + 72, v.ctx);
    put<int32_t>(s, at + 88, v.mix_id);
    put<int32_t>(s, at + 92, v.splitter_id);
    // Four wave buffer records of 56 bytes each start at +96, so the last one ends at 96 + 4 * 56
    // = 320, where the six resource ids begin.
    for (int k = 0; k < 4; k++) {
        const size_t w = at + 96 + 56 * k;
        const wavebuf_in &b = v.wb[k];
        put<uint64_t>(s, w, b.addr);
        put<uint64_t>(s, w + 8, b.size);
        put<int32_t>(s, w + 16, b.start);
        put<int32_t>(s, w + 20, b.end);
        put<uint8_t>(s, w + 24, b.loop);
        put<uint8_t>(s, w + 25, b.eos);
        put<uint8_t>(s, w + 26, b.sent);
        put<int32_t>(s, w + 28, b.loop_count);
        put<uint64_t>(s, w + 32, b.ctx);
        put<int32_t>(s, w + 48, b.loop_start);
        put<int32_t>(s, w + 52, b.loop_end);
    }
    for (int c = 0; c < 6; c++) put<uint32_t>(s, at + 320 + 4 * c, v.res[c]);
    put<uint8_t>(s, at + 344, v.reset_drop);
    put<uint8_t>(s, at + 345, v.flush);
    put<uint32_t>(s, at + 348, v.flags);
}

// Writes one 2352-byte mix record. The 24 by 24 float matrix takes 2304 bytes from +36 and ends at
// +2340, where the two destination fields follow.
void write_mix(std::vector<uint8_t> &s, size_t at, const mix_in &m)
{
    put<float>(s, at + 0, m.volume);
    put<uint32_t>(s, at + 8, m.buffers);
    put<uint8_t>(s, at + 12, m.in_use);
    put<int32_t>(s, at + 16, m.id);
    std::memcpy(s.data() + at + 36, m.matrix, sizeof m.matrix);
    put<int32_t>(s, at + 2340, m.dest);
    put<int32_t>(s, at + 2344, m.dest_splitter);
}

}  // namespace

std::vector<uint8_t> update_in::build() const
{
    // Each section is sized as record count times record size and zero-filled, so fields that are
    // not set read as zero. The mix section gains 32 bytes when the header is requested, and the
    // performance section is either 16 bytes or empty.
    std::vector<uint8_t> pool_s(pools.size() * 32), chres_s(chres.size() * 112), voice_s(voices.size() * 368),
        effect_s(effects.size() * 192), mix_s((mix_header ? 32 : 0) + mixes.size() * 2352), sink_s(sinks.size() * 320),
        perf_s(perf ? 16 : 0);
    // Only the state word at +16 of each 32-byte pool record is written.
    for (size_t i = 0; i < pools.size(); i++) put<uint32_t>(pool_s, i * 32 + 16, pools[i]);
    for (size_t i = 0; i < chres.size(); i++) {
        put<uint32_t>(chres_s, i * 112, chres[i].first);
        // An empty volume list leaves the record zero, so its in-use byte at +100 stays 0. A
        // non-empty list must hold at least 24 floats, because exactly 24 are copied.
        if (!chres[i].second.empty()) {
            std::memcpy(chres_s.data() + i * 112 + 4, chres[i].second.data(), 24 * sizeof(float));
            put<uint8_t>(chres_s, i * 112 + 100, 1);
        }
    }
    for (size_t i = 0; i < voices.size(); i++) write_voice(voice_s, i * 368, voices[i]);
    for (size_t i = 0; i < effects.size(); i++) {
        const effect_in &e = effects[i];
        put<uint8_t>(effect_s, i * 192, e.type);
        put<uint8_t>(effect_s, i * 192 + 1, e.is_new);
        put<uint8_t>(effect_s, i * 192 + 2, e.enabled);
        put<int32_t>(effect_s, i * 192 + 4, e.mix_id);
        put<int32_t>(effect_s, i * 192 + 24, e.order);
        std::memcpy(effect_s.data() + i * 192 + 32, e.params, 64);
    }
    size_t at = 0;
    // With the header, the magic word and the mix count fill the first 8 bytes of a 32-byte block,
    // and the records start after the block.
    if (mix_header) {
        put<uint32_t>(mix_s, 0, 0xCAFEBABEu);
        put<uint32_t>(mix_s, 4, (uint32_t)mixes.size());
        at = 32;
    }
    for (const mix_in &m : mixes) {
        write_mix(mix_s, at, m);
        at += 2352;
    }
    for (size_t i = 0; i < sinks.size(); i++) {
        const sink_in &k = sinks[i];
        put<uint8_t>(sink_s, i * 320, k.type);
        put<uint8_t>(sink_s, i * 320 + 1, k.in_use);
        put<uint32_t>(sink_s, i * 320 + 288, k.inputs_count);
        std::memcpy(sink_s.data() + i * 320 + 292, k.inputs, 6);
    }
    // In the header, voices are at 12 and channel resources at 16, but the sections are appended
    // with channel resources before voices. The behaviour and splitter bytes are copied as given,
    // and no size field is written for the splitter section.
    std::vector<uint8_t> out(64);
    put<uint32_t>(out, 0, revision);
    put<uint32_t>(out, 4, (uint32_t)behaviour.size());
    put<uint32_t>(out, 8, (uint32_t)pool_s.size());
    put<uint32_t>(out, 12, (uint32_t)voice_s.size());
    put<uint32_t>(out, 16, (uint32_t)chres_s.size());
    put<uint32_t>(out, 20, (uint32_t)effect_s.size());
    put<uint32_t>(out, 24, (uint32_t)mix_s.size());
    put<uint32_t>(out, 28, (uint32_t)sink_s.size());
    put<uint32_t>(out, 32, (uint32_t)perf_s.size());
    // Each section starts where the previous one ends, in exactly this order.
    const std::vector<uint8_t> *sections[] = {&behaviour, &pool_s,  &chres_s, &voice_s, &effect_s,
                                              &splitter,  &mix_s,   &sink_s,  &perf_s};
    for (const std::vector<uint8_t> *s : sections)
        out.insert(out.end(), s->begin(), s->end());
    // Offset 60 holds the total length, header included. For one voice, one mix, one sink and the
    // default 16 behaviour bytes, the total is 64 + 16 + 368 + 2352 + 320 = 3120.
    put<uint32_t>(out, 60, (uint32_t)out.size());
    return out;
}

size_t status_size(const update_in &u, uint32_t voice_count)
{
    // One 16-byte entry per renderer voice, not per record sent, then fixed blocks of 176 and 16
    // bytes. For the status test (four pools, four voices, two effects, two sinks, perf) this is
    // 64 + 64 + 64 + 32 + 64 + 16 + 176 + 16 = 496.
    return 64 + u.pools.size() * 16 + (size_t)voice_count * 16 + u.effects.size() * 16 + u.sinks.size() * 32 +
           (u.perf ? 16 : 0) + 176 + 16;
}

audren_params params(uint32_t rate, uint32_t samples, uint32_t voices, uint32_t submixes, uint32_t effects,
                     uint32_t sinks, uint32_t revision)
{
    // Value-initialisation leaves every field not set here at zero, including the performance and
    // splitter counts. The mix buffer count is always 24.
    audren_params p{};
    p.sample_rate = rate;
    p.sample_count = samples;
    p.mix_buffer_count = 24;
    p.submix_count = submixes;
    p.voice_count = voices;
    p.sink_count = sinks;
    p.effect_count = effects;
    p.revision = revision;
    return p;
}

renderer::renderer(audren_params p)
{
    // r stays null when the check refuses p, which is why tests assert on rd.r. The check can
    // change p in place (2000 voices become 1024), and the state is built from the changed copy.
    if (audren_params_check(&p) == 0) r = audren_state_new(&p);
}

renderer::~renderer() { audren_state_free(r); }

std::vector<uint8_t> renderer::update(const update_in &u, uint32_t *result)
{
    const std::vector<uint8_t> in = u.build();
    // Sized from the renderer's voice count after capping, because the status carries one entry
    // per renderer voice.
    std::vector<uint8_t> out(status_size(u, r->p.voice_count));
    const uint32_t rc = audren_update(r, in.data(), in.size(), out.data(), out.size());
    if (result) *result = rc;
    return out;
}

std::vector<float> renderer::mix(uint32_t frames)
{
    // Each frame holds sample_count stereo pairs, so frames * n * 2 floats in total. The renderer
    // lock is taken for each frame in turn.
    const uint32_t n = r->p.sample_count;
    std::vector<float> out((size_t)frames * n * 2);
    for (uint32_t f = 0; f < frames; f++) {
        std::lock_guard<std::mutex> g(r->lock);
        audren_mix_frame(r, out.data() + (size_t)f * n * 2);
    }
    return out;
}

uint64_t guest_alloc(uint64_t size)
{
    // Above the file-system tests' area of the guest heap.
    static std::atomic<uint64_t> next{0x72C0000000ull};
    // Rounds the size up to 64 KiB: for example, 70000 bytes becomes 0x20000. A size of 0 still
    // advances by 0x10000, so every call returns a fresh range, and the atomic counter keeps
    // concurrent callers apart.
    const uint64_t step = (size + 0xFFFF) & ~0xFFFFull;
    return next.fetch_add(step ? step : 0x10000);
}

std::vector<int16_t> adpcm_reference(const std::vector<uint8_t> &frames, size_t n, const int16_t *coefs, int &h1,
                                     int &h2)
{
    std::vector<int16_t> out;
    for (size_t s = 0; s < n; s++) {
        // Each 8-byte frame is a header byte followed by seven data bytes that hold 14 nibbles,
        // high nibble first. For s = 15: frame 1 at byte 8, data byte 8 + 1 + 0 = 9, low nibble.
        const uint8_t head = frames[s / 14 * 8];
        const uint8_t byte = frames[s / 14 * 8 + 1 + (s % 14) / 2];
        const int nibble = s % 2 == 0 ? byte >> 4 : byte & 15;
        // Nibbles 8 to 15 are sign-extended to -8 to -1.
        const int64_t sample = nibble >= 8 ? nibble - 16 : nibble;
        // Bits 4 to 6 of the header select one of the eight coefficient pairs, and the low four
        // bits give the scale.
        const int pair = (head >> 4) & 7, scale = head & 15;
        // The two-tap prediction from the history is added to the nibble scaled into the 2048
        // fixed-point base. The 1024 makes the following division round to nearest.
        const int64_t x = coefs[2 * pair] * (int64_t)h1 + coefs[2 * pair + 1] * (int64_t)h2 +
                          sample * ((int64_t)2048 << scale) + 1024;
        // Floor division by 2048, then the 16-bit range.
        const int64_t q = (x - (((x % 2048) + 2048) % 2048)) / 2048;
        const int16_t v = (int16_t)(q < -32768 ? -32768 : q > 32767 ? 32767 : q);
        out.push_back(v);
        // The clamped output becomes the newest history value, so h1 and h2 carry over into a
        // later call.
        h2 = h1;
        h1 = v;
    }
    return out;
}

void *session_data(uint32_t handle)
{
    auto *s = reinterpret_cast<kernel_session *>(handle_get(handle));
    // Returns null unless the handle resolves to an object of session type that has a service
    // attached.
    return s && s->hdr.type == KOBJ_SESSION && s->service ? s->service->data : nullptr;
}

}  // namespace audio_test
