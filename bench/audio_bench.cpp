// Audio: the mixer's time per frame (96 ADPCM voices at pitch 1.3 with
// both biquads, 4 sub-mixes and a reverb) against the frame's playing time
// n / rate and against an SDL_AudioStream resampling as many samples;
// underruns of a renderer on SDL's dummy driver (TAVO_BENCH_AUDIO_SECONDS,
// default 60 s); an "hwopus" decode request against a bare opus_decode.
#include <benchmark/benchmark.h>

#include <SDL3/SDL.h>
#include <opus/opus.h>

#include <cmath>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/bench_guest.h"
#include "demo/audio_adpcm.h"
#include "runtime/core/settings.h"
#include "runtime/services/audio.h"
#include "runtime/services/audio_internal.h"

namespace {

constexpr uint32_t k_rate = 48000, k_n = 240, k_voices = 96, k_submixes = 4;

// A renderer set up directly in its records (no update): every voice plays
// a long ADPCM buffer at pitch 1.3 through both biquads into one of four
// sub-mixes, which route into the final mix with a 2-channel reverb.
audren_renderer *heavy_renderer()
{
    bench_reserve_guest();
    audren_params p{};
    p.sample_rate = k_rate;
    p.sample_count = k_n;
    p.voice_count = k_voices;
    p.submix_count = k_submixes;
    p.effect_count = 1;
    p.sink_count = 1;
    p.revision = 'R' | 'E' << 8 | 'V' << 16 | (uint32_t)'8' << 24;
    audren_renderer *r = audren_state_new(&p);
    r->state = AUDREN_STARTED;

    std::vector<int16_t> src(48000 * 3);
    for (size_t i = 0; i < src.size(); i++) src[i] = (int16_t)(9000 * std::sin(i * 0.021) + 3000 * std::sin(i * 0.17));
    demo_adpcm::history h;
    const std::vector<uint8_t> frames = demo_adpcm::encode(src, h);
    const uint64_t data = 0x7280000000ull, coefs = data + ((frames.size() + 0xFFFF) & ~0xFFFFull);
    std::memcpy((void *)data, frames.data(), frames.size());
    std::memcpy((void *)coefs, demo_adpcm::k_coefs, sizeof demo_adpcm::k_coefs);

    for (uint32_t m = 0; m <= k_submixes; m++) {
        audren_mix &x = r->mixes[m];
        x.in_use = 1;
        x.volume = 0.5f;
        x.buffer_count = 2;
        x.dest_mix = m ? 0 : -1;
        x.matrix[0][0] = x.matrix[1][1] = 1.0f;
        x.samples = static_cast<float *>(std::calloc(AUDREN_MIX_BUFFERS * k_n, sizeof(float)));
    }
    for (uint32_t i = 0; i < k_voices; i++) {
        audren_voice &v = r->voices[i];
        v.in_use = 1;
        v.play_state = AUDREN_PLAYING;
        v.format = AUDREN_ADPCM;
        v.channels = 1;
        v.sample_rate = k_rate;
        v.pitch = 1.3f;
        v.volume = v.prev_volume = 0.01f;
        v.wb_count = 1;
        v.ctx_addr = coefs;
        v.mix_id = 1 + (int32_t)(i % k_submixes);
        v.res_ids[0] = i;
        for (audren_biquad &q : v.bq) q = {1, 0, 0.2f, 0.4f, 0.2f, 0.6f, -0.25f};
        v.wb[0] = {data, frames.size(), 0, 0, (int32_t)(frames.size() / 8 * 14), 0, 0, -1, 1, 0, 0, 0};
        r->res[i].in_use = 1;
        r->res[i].vol[0] = r->res[i].prev[0] = 1.0f;
        r->res[i].vol[1] = r->res[i].prev[1] = 0.5f;
    }
    uint8_t prm[AUDIO_REVERB_PARAM_BYTES] = {0, 1, 0, 0, 0, 0, 0, 1};
    const uint16_t ch = 2;
    std::memcpy(prm + 12, &ch, 2);
    std::memcpy(prm + 14, &ch, 2);
    const int32_t words[] = {48 << 14, 1, 11000, 20 << 14, 1, 8000, 2 << 14, 8000, 3000, 9000, 12000, 6000};
    std::memcpy(prm + 16, words, sizeof words);
    audren_effect &e = r->effects[0];
    e.type = AUDREN_EFFECT_REVERB;
    e.enabled = 1;
    e.mix_id = 0;
    std::memcpy(e.params, prm, sizeof prm);
    audio_reverb_init(&e.reverb, prm);
    r->sink = {1, 2, {0, 1, 0, 0, 0, 0}};
    g_settings.reverb = 1;
    return r;
}

}  // namespace

static void BM_AudioMixFrame96AdpcmVoices(benchmark::State &state)
{
    audren_renderer *r = heavy_renderer();
    std::vector<float> out(2 * k_n);
    timespec c0, c1;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    for (auto _ : state) {
        // The wave buffer is long: keep it playing from the start.
        if (r->frame % 400 == 0)
            for (uint32_t i = 0; i < k_voices; i++) r->states[i] = audren_chan_state{{1, 0, 0, 0}};
        audren_mix_frame(r, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    // The share of one core that mixing in real time takes: CPU time per
    // frame over the frame's playing time.
    const double cpu_ns = (c1.tv_sec - c0.tv_sec) * 1e9 + (c1.tv_nsec - c0.tv_nsec);
    state.counters["core_share"] = cpu_ns / (double)state.iterations() / (1e9 * k_n / k_rate);
    g_settings.reverb = 0;
    audren_state_free(r);
}
BENCHMARK(BM_AudioMixFrame96AdpcmVoices)->Unit(benchmark::kMicrosecond);

// The peer: SDL's own stream resampling as many source samples (96 voices
// at 1.3 x 240) from 16-bit mono to 48 kHz float.
static void BM_SdlStreamResample96Voices(benchmark::State &state)
{
    SDL_AudioSpec in{SDL_AUDIO_S16, 1, (int)(k_rate * 1.3)}, out{SDL_AUDIO_F32, 1, (int)k_rate};
    SDL_AudioStream *s = SDL_CreateAudioStream(&in, &out);
    const int per_voice = (int)(k_n * 1.3);
    std::vector<int16_t> src(per_voice * k_voices);
    for (size_t i = 0; i < src.size(); i++) src[i] = (int16_t)(i * 37);
    std::vector<float> dst(k_n * k_voices * 2);
    for (auto _ : state) {
        SDL_PutAudioStreamData(s, src.data(), (int)(src.size() * 2));
        benchmark::DoNotOptimize(SDL_GetAudioStreamData(s, dst.data(), (int)(dst.size() * 4)));
    }
    SDL_DestroyAudioStream(s);
}
BENCHMARK(BM_SdlStreamResample96Voices)->Unit(benchmark::kMicrosecond);

// A renderer on SDL's dummy driver for TAVO_BENCH_AUDIO_SECONDS (60 by
// default), with the heavy load mixed in each frame: the underruns its
// mixer counted.
static void BM_AudioUnderrunsOnTheDummyDriver(benchmark::State &state)
{
    if (!std::getenv("SDL_AUDIO_DRIVER")) SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "dummy");
    const char *s = std::getenv("TAVO_BENCH_AUDIO_SECONDS");
    const int seconds = s && std::atoi(s) > 0 ? std::atoi(s) : 60;
    for (auto _ : state) {
        audren_params p{};
        p.sample_rate = k_rate;
        p.sample_count = k_n;
        p.voice_count = 4;
        p.sink_count = 1;
        uint32_t result = 0;
        audren_renderer *r = audren_open(&p, &result);
        if (!r || !r->stream) {
            state.SkipWithError("no audio device");
            break;
        }
        {
            std::lock_guard<std::mutex> g(r->lock);
            r->state = AUDREN_STARTED;
        }
        const uint64_t before = audren_underruns();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        state.counters["underruns"] = (double)(audren_underruns() - before);
        std::lock_guard<std::mutex> g(r->lock);
        state.counters["frames"] = (double)r->frame;
    }
    audio_reset();
}
BENCHMARK(BM_AudioUnderrunsOnTheDummyDriver)->Iterations(1)->Unit(benchmark::kSecond);

namespace {

struct opus_fixture {
    std::vector<uint8_t> framed;  // in guest memory when used by the service
    std::vector<uint8_t> packet;
    opus_fixture()
    {
        int err = 0;
        OpusEncoder *enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
        std::vector<int16_t> pcm(960 * 2);
        for (size_t i = 0; i < pcm.size(); i++) pcm[i] = (int16_t)(8000 * std::sin(i * 0.05));
        packet.resize(1500);
        packet.resize(opus_encode(enc, pcm.data(), 960, packet.data(), (opus_int32)packet.size()));
        opus_encoder_destroy(enc);
        const uint32_t n = (uint32_t)packet.size();
        framed = {(uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n, 0, 0, 0, 0};
        framed.insert(framed.end(), packet.begin(), packet.end());
    }
};

}  // namespace

// One decode request through the service's handlers (request records as
// the IPC layer hands them over, guest buffers checked, libopus decode).
static void BM_HwopusDecodeRequest(benchmark::State &state)
{
    bench_reserve_guest();
    opus_fixture fx;
    const uint64_t in = 0x72A0000000ull, out = in + 0x10000;
    std::memcpy((void *)in, fx.framed.data(), fx.framed.size());
    ipc_request req{};
    ipc_response resp{};
    const uint32_t args[2] = {48000, 2};
    req.cmd = 0;
    req.data = reinterpret_cast<const uint8_t *>(args);
    req.data_size = sizeof args;
    hwopus_handler(nullptr, &req, &resp);
    service *dec = resp.objects[0];
    req = ipc_request{};
    req.cmd = 4;
    req.a[0] = {in, fx.framed.size()};
    req.a_count = 1;
    req.b[0] = {out, 960 * 4};
    req.b_count = 1;
    for (auto _ : state) {
        resp = ipc_response{};
        dec->handler(dec, &req, &resp);
        benchmark::DoNotOptimize(resp.data);
    }
    if (resp.result) state.SkipWithError("decode failed");
    dec->close(dec);
}
BENCHMARK(BM_HwopusDecodeRequest)->Unit(benchmark::kMicrosecond);

// The peer: libopus alone.
static void BM_OpusDecodeBare(benchmark::State &state)
{
    opus_fixture fx;
    int err = 0;
    OpusDecoder *d = opus_decoder_create(48000, 2, &err);
    std::vector<int16_t> pcm(960 * 2);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            opus_decode(d, fx.packet.data(), (opus_int32)fx.packet.size(), pcm.data(), 960, 0));
    opus_decoder_destroy(d);
}
BENCHMARK(BM_OpusDecodeBare)->Unit(benchmark::kMicrosecond);
