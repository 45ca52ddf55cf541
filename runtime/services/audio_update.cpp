/* The renderer's update: the game's description of voices, wave buffers,
 * mixes, effects and sinks, parsed into the host records, and the status
 * written back. The layout comes from the guest, so it is checked whole
 * before anything changes: every section must lie inside the input, ids
 * must name table entries, and guest ranges the mixer will read must lie
 * in guest memory. The status is never written past the output. */
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "runtime/core/plat/plat.h"
#include "runtime/services/audio_internal.h"

namespace {

// Both the input and the status begin with a 64-byte header; input sections start after it, and so
// does the first status record (pool 0 at offset 64).
constexpr uint64_t k_header = 64;
// Input header: section sizes.
constexpr uint32_t k_in_behaviour = 4, k_in_pools = 8, k_in_voices = 12, k_in_chres = 16, k_in_effects = 20,
                   k_in_mixes = 24, k_in_sinks = 28, k_in_perf = 32, k_in_total = 60;
// Output header.
constexpr uint32_t k_out_behaviour = 4, k_out_pools = 8, k_out_voices = 12, k_out_effects = 20, k_out_sinks = 28,
                   k_out_perf = 32, k_out_info = 40, k_out_total = 60;
// Records of the input.
constexpr uint64_t k_pool_rec = 32, k_chres_rec = 112, k_voice_rec = 368, k_effect_rec = 192, k_mix_rec = 2352,
                   k_sink_rec = 320;
// Records of the output.
constexpr uint64_t k_pool_status = 16, k_voice_status = 16, k_effect_status = 16, k_sink_status = 32,
                   k_perf_status = 16, k_behaviour_status = 176, k_render_info = 16;
// A marker word that update_mixes looks for at the start of the mix section. With it, the word at
// offset 4 counts records, which begin after the 32-byte header and carry their own mix id at
// offset 16.
constexpr uint32_t k_mix_magic = 0xCAFEBABEu;
constexpr uint64_t k_mix_header = 32;
// Revisions from this digit may carry the mix header; up to it, loops are
// endless and have no loop range.
constexpr int k_rev_mix_header = 7;
// This is the same digit as k_rev_mix_header, but it is compared with <=, so a revision whose
// digit is 7 may carry the mix header and still gets endless loops.
constexpr int k_rev_plain_loops = 7;
// Bytes of a wave buffer's context that must lie in guest memory whenever its address is non-zero.
constexpr uint64_t k_wb_ctx_bytes = 6;
// Bytes checked at a voice's coefficient address; the diagnostics read 16 int16 coefficients
// there, which is the same 32 bytes.
constexpr uint64_t k_coef_bytes = 32;
// The effect log covers only the first 16 effect records, and only the first 28 32-bit words (112
// bytes) of each.
constexpr uint32_t k_logged_effects = 16, k_logged_words = 28;
// A wave buffer must be larger than 1 MiB before dump_wavebuf writes it.
constexpr uint64_t k_dumpwb_min = 1 << 20;
// Update counts at which dump_input saves the whole input.
constexpr uint64_t k_dump_updates[] = {300, 2000, 6000, 12000};
// The ceiling for a voice's pending flush count; it equals the largest count a single voice record
// can carry in its one byte.
constexpr uint32_t k_max_pending_flush = 255;

// Process-wide once-only flags: exchange(true) returns false only for the first caller, so each
// message or dump happens once across all renderers and threads.
std::atomic<bool> g_splitter_voice_reported{false};
std::atomic<bool> g_splitter_section_reported{false};
std::atomic<bool> g_wb_dumped{false};
// The last words logged for each effect slot, shared by every renderer; g_effect_words_lock guards
// it.
uint32_t g_effect_words[k_logged_effects][k_logged_words];
std::mutex g_effect_words_lock;

// Bounded writes into the status.
struct status_out {
    uint8_t *p;
    uint64_t size;
    // The check never computes off + n, so an offset near the top of uint64_t cannot wrap past it.
    // For example, with size 64, off 60 and n 8, the test 8 <= 4 fails.
    bool fits(uint64_t off, uint64_t n) const { return off <= size && n <= size - off; }
    template <class T>
    void put(uint64_t off, T v)
    {
        // A write that does not wholly fit is dropped rather than cut short. memcpy avoids any
        // alignment requirement on the output buffer.
        if (fits(off, sizeof v)) std::memcpy(p + off, &v, sizeof v);
    }
};

// Section sizes in bytes and the offsets derived from them. Pools through effects lie back to back
// after the behaviour section, while mixes, sinks and perf are placed backward from total.
struct layout {
    uint64_t pools, chres, voices, effects, mixes, sinks, perf, total;
    uint64_t pool_off, chres_off, voice_off, effect_off, effect_end, mix_off, sink_off;
};

// The sections of an input: false when they do not fit it.
bool layout_of(const uint8_t *in, uint64_t in_size, layout *l)
{
    // The header must be present before any of its words are read.
    if (in_size < k_header) return false;
    const uint64_t behaviour = audio_rd<uint32_t>(in, k_in_behaviour);
    l->pools = audio_rd<uint32_t>(in, k_in_pools);
    l->voices = audio_rd<uint32_t>(in, k_in_voices);
    l->chres = audio_rd<uint32_t>(in, k_in_chres);
    l->effects = audio_rd<uint32_t>(in, k_in_effects);
    l->mixes = audio_rd<uint32_t>(in, k_in_mixes);
    l->sinks = audio_rd<uint32_t>(in, k_in_sinks);
    l->perf = audio_rd<uint32_t>(in, k_in_perf);
    l->total = audio_rd<uint32_t>(in, k_in_total);
    // The sizes are 32-bit but are summed in uint64_t, so eight maximal sizes cannot wrap.
    const uint64_t sum = behaviour + l->pools + l->voices + l->chres + l->effects + l->mixes + l->sinks + l->perf;
    // The mix section is found from the end of the whole; it must not start
    // inside the header.
    if (k_header + sum > in_size || l->total > in_size || l->total < k_header + l->perf + l->sinks + l->mixes)
        return false;
    l->pool_off = k_header + behaviour;
    l->chres_off = l->pool_off + l->pools;
    l->voice_off = l->chres_off + l->chres;
    l->effect_off = l->voice_off + l->voices;
    l->effect_end = l->effect_off + l->effects;
    // Example: total 1000, perf 16, sinks 320 and mixes 200 give mix_off 464 and sink_off 784. The
    // check above keeps mix_off at or after the header.
    l->mix_off = l->total - l->perf - l->sinks - l->mixes;
    l->sink_off = l->mix_off + l->mixes;
    return true;
}

// The revision's top byte is a digit character, so a top byte of 0x37 gives 7.
int rev_digit(uint32_t revision) { return (int)(revision >> 24) - '0'; }

void bad_range(const char *what, long id, uint64_t addr, uint64_t size)
{
    audio_log_outside("[audren] v%ld %s %" PRIx64 " (+%" PRIx64 ") is outside guest memory: consumed unplayed\n", id,
                      what, addr, size);
}

// Readable guest bytes for diagnostics (zeros when outside guest memory).
void guest_bytes(uint64_t addr, void *dst, size_t n)
{
    // A null address also yields zeros, so the diagnostics never read address zero.
    if (addr && plat_guest_contains(addr, n))
        std::memcpy(dst, (const void *)(uintptr_t)addr, n);
    else
        std::memset(dst, 0, n);
}

void update_pools(const uint8_t *in, const layout &l, status_out &o)
{
    // Status record i answers input record i. Each 16-byte status holds the state taken from
    // offset 16 of the 32-byte request.
    const uint64_t n = l.pools / k_pool_rec;
    for (uint64_t i = 0; i < n; i++) {
        uint32_t state = audio_rd<uint32_t>(in, l.pool_off + i * k_pool_rec + 16);
        // Attach and detach requests are answered as done.
        if (state == 2) state = 3;
        else if (state == 4) state = 5;
        o.put<uint32_t>(k_header + i * k_pool_status, state);
    }
}

void update_chres(audren_renderer *r, const uint8_t *in, const layout &l)
{
    uint64_t n = l.chres / k_chres_rec;
    // Records beyond voice_count are not read at all, on top of the per-record id check below.
    if (n > r->p.voice_count) n = r->p.voice_count;
    for (uint64_t i = 0; i < n; i++) {
        const uint8_t *rec = in + l.chres_off + i * k_chres_rec;
        const uint32_t id = audio_rd<uint32_t>(rec, 0);
        if (id >= r->p.voice_count) continue;
        audren_chan_res &res = r->res[id];
        // in_use is refreshed on every update, but volumes only while the resource is in use, so a
        // released resource keeps its last volumes.
        res.in_use = rec[100];
        if (res.in_use) std::memcpy(res.vol, rec + 4, sizeof res.vol);
    }
}

// Any resource id names a state because it wraps modulo voice_count; this needs voice_count to be
// non-zero.
audren_chan_state &state_of(audren_renderer *r, uint32_t res_id) { return r->states[res_id % r->p.voice_count]; }

void update_biquads(audren_voice &v, long id, const uint8_t *rec)
{
    for (int b = 0; b < 2; b++) {
        // There are two 12-byte filter entries, at offsets 36 and 48: an enable byte, then five
        // Q14 int16 coefficients at 2 to 10.
        const uint8_t *q = rec + 36 + 12 * b;
        audren_biquad &bq = v.bq[b];
        const uint8_t on = q[0] ? 1 : 0;
        // just_enabled is set only on an off-to-on change, and nothing here clears it.
        if (on && !bq.enabled) {
            bq.just_enabled = 1;
            if (audio_log_on())
                std::fprintf(stderr, "[audren] v%ld biquad%d on: %d %d %d / %d %d\n", id, b, audio_rd<int16_t>(q, 2),
                             audio_rd<int16_t>(q, 4), audio_rd<int16_t>(q, 6), audio_rd<int16_t>(q, 8), audio_rd<int16_t>(q, 10));
        }
        bq.enabled = on;
        constexpr float q14 = 1.0f / 16384.0f;
        // Coefficients are reloaded on every update, whether the filter is enabled or not. In Q14,
        // 16384 is 1.0, so -8192 becomes -0.5.
        bq.b0 = audio_rd<int16_t>(q, 2) * q14;
        bq.b1 = audio_rd<int16_t>(q, 4) * q14;
        bq.b2 = audio_rd<int16_t>(q, 6) * q14;
        bq.a1 = audio_rd<int16_t>(q, 8) * q14;
        bq.a2 = audio_rd<int16_t>(q, 10) * q14;
    }
}

void log_wavebuf(const audren_renderer *r, const audren_voice &v, long id, int k)
{
    const audren_wavebuf &w = v.wb[k];
    std::fprintf(stderr,
                 "[audren] f%llu v%ld wb%d fmt %u rate %u ch %u pitch %.3f vol %.3f mix %d res %u addr %llx size %llx "
                 "[%u,%u) loop %u/%d eos %u ctx %llx ds %llx\n",
                 (unsigned long long)r->frame, id, k, v.format, v.sample_rate, v.channels, v.pitch, v.volume,
                 v.mix_id, v.res_ids[0], (unsigned long long)w.addr, (unsigned long long)w.size, (unsigned)w.start,
                 (unsigned)w.end, w.loop, w.loop_count, w.eos, (unsigned long long)w.ctx_addr,
                 (unsigned long long)v.ctx_addr);
    int16_t coefs[16], ctx[3];
    // Addresses outside guest memory print as zeros instead of being read.
    guest_bytes(v.ctx_addr, coefs, sizeof coefs);
    guest_bytes(w.ctx_addr, ctx, sizeof ctx);
    std::fprintf(stderr, "[audren]   coefs v%ld:", id);
    for (int16_t c : coefs) std::fprintf(stderr, " %d", c);
    for (int16_t c : ctx) std::fprintf(stderr, " %d", c);
    std::fputc('\n', stderr);
}

// The first large ADPCM wave buffer of a voice with coefficients, once.
void dump_wavebuf(const audren_voice &v, const audren_wavebuf &w)
{
    // A size of zero also returns here, through the 1 MiB minimum.
    if (v.format != AUDREN_ADPCM || !v.ctx_addr || w.bad || w.size <= k_dumpwb_min) return;
    // Only the first qualifying buffer in the process is written.
    if (g_wb_dumped.exchange(true)) return;
    FILE *f = std::fopen("build/wb_dump.bin", "wb");
    if (!f) return;
    // The file holds a 16-byte head (size 8, start 4, end 4, in host byte order), then 32
    // coefficient bytes, 6 context bytes and the raw buffer.
    uint8_t head[16];
    std::memcpy(head, &w.size, 8);
    std::memcpy(head + 8, &w.start, 4);
    std::memcpy(head + 12, &w.end, 4);
    int16_t coefs[16], ctx[3];
    guest_bytes(v.ctx_addr, coefs, sizeof coefs);
    guest_bytes(w.ctx_addr, ctx, sizeof ctx);
    std::fwrite(head, 1, sizeof head, f);
    std::fwrite(coefs, 1, sizeof coefs, f);
    std::fwrite(ctx, 1, sizeof ctx, f);
    // Reading w.size bytes at w.addr relies on the w.bad test above, which copy_wavebuf sets when
    // this range is not in guest memory.
    std::fwrite((const void *)(uintptr_t)w.addr, 1, w.size, f);
    std::fclose(f);
    std::fprintf(stderr, "[audren] dumped wave buffer %llx (%llx bytes) ds %llx ctx %d %d %d\n",
                 (unsigned long long)w.addr, (unsigned long long)w.size, (unsigned long long)v.ctx_addr, ctx[0],
                 ctx[1], ctx[2]);
}

void copy_wavebuf(audren_renderer *r, audren_voice &v, long id, int k, const uint8_t *q)
{
    audren_wavebuf &w = v.wb[k];
    // The entry is cleared first, so bad, handed_over and every field not read from the record
    // start at zero for the new buffer.
    w = audren_wavebuf{};
    w.addr = audio_rd<uint64_t>(q, 0);
    w.size = audio_rd<uint64_t>(q, 8);
    // Offsets count samples from the buffer's start: never before it.
    auto offset = [&](uint64_t at) {
        const int32_t x = audio_rd<int32_t>(q, at);
        return x < 0 ? 0 : x;
    };
    // For example, a start of -5 becomes 0.
    w.start = offset(16);
    w.end = offset(20);
    w.loop = q[24] ? 1 : 0;
    w.eos = q[25] ? 1 : 0;
    w.loop_count = audio_rd<int32_t>(q, 28);
    w.ctx_addr = audio_rd<uint64_t>(q, 32);
    w.loop_start = offset(48);
    w.loop_end = offset(52);
    // For revisions up to the plain-loop digit, the record's loop fields are overridden here.
    if (rev_digit(r->p.revision) <= k_rev_plain_loops) {
        w.loop_count = -1;
        w.loop_start = 0;
        w.loop_end = 0;
    }
    // An empty buffer reads nothing; any other must lie in guest memory.
    if (w.size && !plat_guest_contains(w.addr, w.size)) {
        w.bad = 1;
        bad_range("wave buffer", id, w.addr, w.size);
    } else if (w.ctx_addr && !plat_guest_contains(w.ctx_addr, k_wb_ctx_bytes)) {
        w.bad = 1;
        bad_range("wave buffer context", id, w.ctx_addr, k_wb_ctx_bytes);
    }
    if (audio_log_on()) log_wavebuf(r, v, id, k);
    // The environment is read on each wave-buffer copy, so setting the variable takes effect while
    // running.
    if (std::getenv("TOLVENAR_AUDIO_DUMPWB")) dump_wavebuf(v, w);
}

void update_voice(audren_renderer *r, long id, const uint8_t *rec, status_out &o, uint64_t status_at)
{
    audren_voice &v = r->voices[id];
    // A set byte 8 resets the whole voice. Marking every wave buffer handed over lets the validity
    // check below clear its address.
    if (rec[8]) {
        v = audren_voice{};
        v.mix_id = -1;
        v.splitter_id = -1;
        for (audren_wavebuf &w : v.wb) w.handed_over = 1;
        v.is_new = 1;
        v.play_state = AUDREN_STOPPED;
    }
    v.in_use = 1;
    switch (rec[10]) {
    case 0: v.play_state = AUDREN_PLAYING; break;
    // A stop is only requested from a non-stopped state, so a stopped voice stays stopped. Unknown
    // values keep the current state.
    case 1:
        if (v.play_state != AUDREN_STOPPED) v.play_state = AUDREN_STOP_REQUESTED;
        break;
    case 2: v.play_state = AUDREN_PAUSED; break;
    default: break;
    }
    v.format = rec[11];
    v.sample_rate = audio_rd<uint32_t>(rec, 12);
    const uint32_t ch = audio_rd<uint32_t>(rec, 24);
    v.channels = (uint8_t)(ch > AUDREN_MAX_CHANNELS ? AUDREN_MAX_CHANNELS : ch);
    v.pitch = audio_rd<float>(rec, 28);
    v.volume = audio_rd<float>(rec, 32);
    v.wb_count = audio_rd<uint32_t>(rec, 60);
    v.ctx_addr = audio_rd<uint64_t>(rec, 72);
    // An out-of-range coefficient address is cleared to 0, which guest_bytes and dump_wavebuf
    // treat as having no coefficients.
    if (v.ctx_addr && !plat_guest_contains(v.ctx_addr, k_coef_bytes)) {
        bad_range("ADPCM coefficients", id, v.ctx_addr, k_coef_bytes);
        v.ctx_addr = 0;
    }
    v.mix_id = audio_rd<int32_t>(rec, 88);
    v.splitter_id = audio_rd<int32_t>(rec, 92);
    for (uint32_t c = 0; c < AUDREN_MAX_CHANNELS; c++) v.res_ids[c] = audio_rd<uint32_t>(rec, 320 + 4 * c);
    // Flushes past the four wave buffers only count consumed buffers; the
    // sum is bounded so a stream of updates cannot make one frame long.
    v.pending_flush = std::min<uint32_t>(v.pending_flush + rec[345], k_max_pending_flush);
    v.flags = audio_rd<uint32_t>(rec, 348);
    // A set byte 344 resets the dropped count that the status reports.
    if (rec[344]) v.dropped = 0;
    update_biquads(v, id, rec);
    if (v.splitter_id != -1 && v.mix_id < 0 && !g_splitter_voice_reported.exchange(true))
        std::fprintf(stderr, "[audren] splitter destinations not implemented\n");
    // A fresh voice clears every valid flag in its channels' states, so the loop below zeroes the
    // addresses of all its handed-over buffers.
    if (v.is_new)
        for (uint32_t c = 0; c < v.channels; c++) std::memset(state_of(r, v.res_ids[c]).valid, 0, AUDREN_WAVE_BUFFERS);

    // Only channel 0's state decides wave-buffer validity and the status written back.
    const audren_chan_state &first = state_of(r, v.res_ids[0]);
    for (int k = 0; k < (int)AUDREN_WAVE_BUFFERS; k++) {
        // Each wave-buffer entry is 56 bytes, and the first starts at offset 96.
        const uint8_t *q = rec + 96 + 56 * k;
        if (!first.valid[k] && v.wb[k].handed_over) v.wb[k].addr = 0;
        // A set byte 26 skips the entry and keeps the host copy of that buffer.
        if (!q[26]) copy_wavebuf(r, v, id, k, q);
    }
    // A new voice leaves its status zero from the memset in audren_update. Other voices report the
    // played count, consumed count and dropped count at offsets 0, 8 and 12.
    if (!v.is_new) {
        o.put<uint64_t>(status_at, first.played);
        o.put<uint32_t>(status_at + 8, (uint32_t)first.consumed);
        o.put<uint8_t>(status_at + 12, v.dropped);
    }
}

void update_voices(audren_renderer *r, const uint8_t *in, const layout &l, status_out &o, uint64_t out_voices)
{
    uint64_t n = l.voices / k_voice_rec;
    if (n > r->p.voice_count) n = r->p.voice_count;
    for (uint64_t i = 0; i < n; i++) {
        const uint8_t *rec = in + l.voice_off + i * k_voice_rec;
        // A clear byte 9 skips the record, and its status stays zero.
        if (!rec[9]) continue;
        const uint32_t id = audio_rd<uint32_t>(rec, 0);
        if (id >= r->p.voice_count) continue;
        // The status slot follows the record index i, not the voice id.
        update_voice(r, id, rec, o, out_voices + i * k_voice_status);
    }
}

void log_effect_words(const audren_renderer *r, uint64_t i, const uint8_t *rec)
{
    if (i >= k_logged_effects) return;
    std::lock_guard<std::mutex> g(g_effect_words_lock);
    // A record is printed only when its words change, so a steady effect logs once.
    if (!std::memcmp(g_effect_words[i], rec, sizeof g_effect_words[i])) return;
    std::memcpy(g_effect_words[i], rec, sizeof g_effect_words[i]);
    std::fprintf(stderr, "[audren] f%llu effect %u:", (unsigned long long)r->frame, (unsigned)i);
    for (uint32_t w : g_effect_words[i]) std::fprintf(stderr, " %08x", w);
    std::fputc('\n', stderr);
}

void reverb_params(audren_effect &e, const uint8_t *rec)
{
    // The 64 reverb parameter bytes start at offset 32 of the effect record.
    const uint8_t *prm = rec + 32;
    // A set byte 1, or an uninitialised reverb, forces a full init that reallocates the lines.
    // Because a failed init leaves the reverb uninitialised, the next update tries again.
    if (rec[1] || !e.reverb.initialised) {
        std::memcpy(e.params, prm, sizeof e.params);
        audio_reverb_init(&e.reverb, prm);
        if (audio_log_on()) {
            const audio_reverb_params &p = e.reverb.prm;
            std::fprintf(stderr,
                         "[audren] reverb init: ch %u rate %d early %d/%d pre %d late %d/%d decay %d hf %d col %d "
                         "gains %d/%d/%d\n",
                         p.channels, p.sample_rate, p.early_mode, p.early_gain, p.predelay, p.late_mode, p.late_gain,
                         p.decay, p.hf_ratio, p.coloration, p.reverb_gain, p.out_gain, p.dry_gain);
        }
    } else if (std::memcmp(e.params, prm, sizeof e.params)) {
        std::memcpy(e.params, prm, sizeof e.params);
        audio_reverb_update(&e.reverb, prm);
    }
}

void update_effects(audren_renderer *r, const uint8_t *in, const layout &l, status_out &o, uint64_t out_effects)
{
    const uint64_t n = l.effects / k_effect_rec;
    for (uint64_t i = 0; i < n; i++) {
        const uint8_t *rec = in + l.effect_off + i * k_effect_rec;
        // A status is written for every record, including slots beyond effect_count: 3 when byte 2
        // is set, 4 otherwise.
        o.put<uint8_t>(out_effects + i * k_effect_status, rec[2] ? 3 : 4);
        if (audio_log_on()) log_effect_words(r, i, rec);
        if (i >= r->p.effect_count) continue;
        audren_effect &e = r->effects[i];
        const uint8_t type = rec[0];
        // A type change frees any reverb lines left from the slot's previous use.
        if (type != e.type) audio_reverb_free(&e.reverb);
        e.type = type;
        e.enabled = rec[2];
        e.mix_id = audio_rd<int32_t>(rec, 4);
        e.order = audio_rd<int32_t>(rec, 24);
        if (type == AUDREN_EFFECT_REVERB) {
            // Record offset 46 is parameter offset 14, the channels field after in[6], out[6] and
            // max_channels. Any other count leaves the reverb untouched.
            const uint16_t ch = audio_rd<uint16_t>(rec, 46);
            if (ch == 1 || ch == 2 || ch == 4 || ch == 6) reverb_params(e, rec);
        }
        // Bits of effect_types_reported mark types already logged. Types 0 and above 31 are never
        // logged, which keeps the shift within 32 bits.
        if (type >= 1 && type <= 31 && !(r->effect_types_reported & (1u << type))) {
            r->effect_types_reported |= 1u << type;
            std::fprintf(stderr, "[audren] effect type %u used%s: slot %u mix %d enabled %u\n", type,
                         type == AUDREN_EFFECT_REVERB ? "" : " (not implemented)", (unsigned)i, e.mix_id, e.enabled);
        }
    }
}

void update_mix(audren_renderer *r, int32_t id, const uint8_t *rec)
{
    // Ids from the guest that fall outside the mix table are ignored.
    if (id < 0 || (uint32_t)id >= r->mix_count) return;
    audren_mix &m = r->mixes[id];
    m.volume = audio_rd<float>(rec, 0);
    const uint32_t bufs = audio_rd<uint32_t>(rec, 8);
    m.buffer_count = bufs > AUDREN_MIX_BUFFERS ? AUDREN_MIX_BUFFERS : bufs;
    m.in_use = rec[12] ? 1 : 0;
    // The matrix is copied raw from offset 36; the destination mix and splitter sit at 2340 and
    // 2344, near the end of the 2352-byte record.
    std::memcpy(m.matrix, rec + 36, sizeof m.matrix);
    m.dest_mix = audio_rd<int32_t>(rec, 2340);
    m.dest_splitter = audio_rd<int32_t>(rec, 2344);
    // A mix that goes unused keeps any buffer already allocated.
    if (!m.in_use) return;
    if (!m.samples) {
        // The buffer is allocated lazily and zeroed, with room for sample_count samples of every
        // mix buffer. If allocation fails, the mix is marked unused.
        m.samples = static_cast<float *>(std::calloc((size_t)AUDREN_MIX_BUFFERS * r->p.sample_count, sizeof(float)));
        if (!m.samples) {
            std::fprintf(stderr, "[audren] mix %d: out of memory, not mixed\n", id);
            m.in_use = 0;
            return;
        }
    }
    // Each mix is logged only once, on its first use.
    if (m.reported) return;
    m.reported = 1;
    std::fprintf(stderr, "[audren] mix %d used %u vol %.3f bufs %u dest %d:", id, m.in_use, m.volume, m.buffer_count,
                 m.dest_mix);
    for (uint32_t f = 0; f < AUDREN_MIX_BUFFERS; f++)
        for (uint32_t t = 0; t < AUDREN_MIX_BUFFERS; t++)
            if (m.matrix[f][t] != 0.0f) std::fprintf(stderr, " %d>%d=%.3f", (int)f, (int)t, m.matrix[f][t]);
    std::fputc('\n', stderr);
}

void update_mixes(audren_renderer *r, const uint8_t *in, const layout &l)
{
    const uint8_t *sec = in + l.mix_off;
    // The header is used only when the revision allows it, the section is at least 32 bytes long
    // and the marker matches.
    if (rev_digit(r->p.revision) >= k_rev_mix_header && l.mixes >= k_mix_header &&
        audio_rd<uint32_t>(sec, 0) == k_mix_magic) {
        uint64_t n = audio_rd<uint32_t>(sec, 4);
        // The claimed count is clamped to the records that fit. For example, a 7088-byte section
        // allows (7088 - 32) / 2352 = 3 records, whatever the count says.
        if (n > (l.mixes - k_mix_header) / k_mix_rec) n = (l.mixes - k_mix_header) / k_mix_rec;
        for (uint64_t i = 0; i < n; i++) {
            const uint8_t *rec = sec + k_mix_header + i * k_mix_rec;
            update_mix(r, audio_rd<int32_t>(rec, 16), rec);
        }
        return;
    }
    // Without the header, each record's position in the section is its mix id.
    const uint64_t n = l.mixes / k_mix_rec;
    for (uint64_t i = 0; i < n && i < r->mix_count; i++) update_mix(r, (int32_t)i, sec + i * k_mix_rec);
}

void update_sinks(audren_renderer *r, const uint8_t *in, const layout &l)
{
    const uint64_t n = l.sinks / k_sink_rec;
    for (uint64_t i = 0; i < n; i++) {
        const uint8_t *rec = in + l.sink_off + i * k_sink_rec;
        // Only device sinks are read, and each one overwrites the single r->sink, so the last
        // device record wins.
        if (rec[0] != AUDREN_SINK_DEVICE) continue;
        const uint32_t ch = audio_rd<uint32_t>(rec, 288);
        r->sink.in_use = rec[1];
        r->sink.channels = (uint8_t)(ch > AUDREN_MAX_CHANNELS ? AUDREN_MAX_CHANNELS : ch);
        std::memcpy(r->sink.inputs, rec + 292, AUDREN_MAX_CHANNELS);
    }
}

void dump_input(const audren_renderer *r, const uint8_t *in, uint64_t size)
{
    for (uint64_t at : k_dump_updates) {
        // A given count matches at most one entry, so each dump is written once per renderer.
        if (r->updates != at) continue;
        char path[64];
        std::snprintf(path, sizeof path, "build/audren_in_%ld.bin", (long)at);
        if (FILE *f = std::fopen(path, "wb")) {
            std::fwrite(in, 1, size, f);
            std::fclose(f);
            std::fprintf(stderr, "[audren] dumped %s (%llu bytes, rev %08x)\n", path, (unsigned long long)size,
                         r->p.revision);
        }
    }
}

}  // namespace

uint32_t audren_update(audren_renderer *r, const uint8_t *in, uint64_t in_size, uint8_t *out, uint64_t out_size)
{
    // Null or empty buffers return success with nothing written.
    if (!in || !in_size || !out || !out_size) return 0;
    layout l;
    // The layout is checked before the lock and before any state changes, so a refused update
    // leaves the renderer exactly as it was.
    if (!layout_of(in, in_size, &l)) {
        std::fprintf(stderr, "[audren] update refused: its sections do not fit its %llu bytes\n",
                     (unsigned long long)in_size);
        return AUDREN_RESULT_BAD_UPDATE;
    }
    std::lock_guard<std::mutex> guard(r->lock);
    r->updates++;
    // The environment is read once per process.
    static const bool dump = std::getenv("TOLVENAR_AUDIO_DUMP") != nullptr;
    if (dump) dump_input(r, in, in_size);

    // The whole status is zeroed, so every record left unwritten reads as zero.
    std::memset(out, 0, out_size);
    status_out o{out, out_size};
    const uint64_t npools = l.pools / k_pool_rec, neffects = l.effects / k_effect_rec, nsinks = l.sinks / k_sink_rec;
    const uint64_t out_voices = k_header + npools * k_pool_status;
    // Voice statuses are sized by voice_count, not by the number of records. For example, 2 pools,
    // 24 voices, 1 effect, 1 sink and perf give offsets 96, 480, 496 and 528, info at 720 and a
    // total of 736.
    const uint64_t out_effects = out_voices + (uint64_t)r->p.voice_count * k_voice_status;
    const uint64_t out_sinks = out_effects + neffects * k_effect_status;
    const uint64_t out_perf = out_sinks + nsinks * k_sink_status;
    const uint64_t perf_size = l.perf ? k_perf_status : 0;
    // The behaviour status sits after perf and before the render info.
    const uint64_t out_info = out_perf + perf_size + k_behaviour_status;
    const uint64_t total = out_info + k_render_info;

    update_pools(in, l, o);
    update_chres(r, in, l);
    update_voices(r, in, l, o, out_voices);
    update_effects(r, in, l, o, out_effects);
    // The marker is looked for only when at least four bytes lie between the end of the effects
    // and the start of the mixes.
    if (r->p.splitter_count && l.mix_off >= l.effect_end + 4 && !std::memcmp(in + l.effect_end, "SNDH", 4) &&
        !g_splitter_section_reported.exchange(true))
        std::fprintf(stderr, "[audren] splitter section present (ignored)\n");
    update_mixes(r, in, l);
    update_sinks(r, in, l);

    // The input's first word is echoed at offset 0 of the status.
    o.put<uint32_t>(0, audio_rd<uint32_t>(in, 0));
    o.put<uint32_t>(k_out_behaviour, (uint32_t)k_behaviour_status);
    o.put<uint32_t>(k_out_pools, (uint32_t)(npools * k_pool_status));
    o.put<uint32_t>(k_out_voices, r->p.voice_count * (uint32_t)k_voice_status);
    o.put<uint32_t>(k_out_effects, (uint32_t)(neffects * k_effect_status));
    o.put<uint32_t>(k_out_sinks, (uint32_t)(nsinks * k_sink_status));
    o.put<uint32_t>(k_out_perf, (uint32_t)perf_size);
    o.put<uint32_t>(k_out_info, (uint32_t)k_render_info);
    o.put<uint32_t>(k_out_total, (uint32_t)total);
    if (o.fits(out_info, k_render_info)) o.put<uint64_t>(out_info, r->frame);
    return 0;
}
