// The demo game's sound data, written at build time into its RomFS:
//   pcm.raw        a 16-bit mono voice at 48 kHz (1.9 s)
//   adpcm.bin      a 4-bit ADPCM voice at 48 kHz (8-byte frames of 14 samples)
//   adpcm_coefs.bin  its eight coefficient pairs (16 x i16)
//   adpcm_ctx.bin  its start context: predictor-scale, two history samples (3 x i16)
//   out.raw        three 16-bit stereo buffers of 2400 frames for audio output
//   packets.bin    Opus packets (48 kHz stereo, 20 ms each) encoded with libopus,
//                  each framed as the console frames them: a big-endian
//                  payload size, 4 bytes the decoder does not read, the payload
// usage: demo_audio_assets <folder>
#include <opus/opus.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "demo/audio_adpcm.h"

namespace {

constexpr double k_rate = 48000;
constexpr size_t k_pcm_samples = 91190;        // ends inside a 240-sample frame
constexpr size_t k_adpcm_samples = 14 * 5140;  // whole frames
constexpr size_t k_out_frames = 2400;
constexpr int k_opus_packets = 25;
constexpr int k_opus_frame = 960;

int16_t clip(double v) { return (int16_t)std::lround(std::fmax(-32768.0, std::fmin(32767.0, v))); }

// A fixed pseudo-random sequence (the same on every build).
struct lcg {
    uint32_t s;
    double next()
    {
        s = s * 1664525u + 1013904223u;
        return (double)(s >> 8) / (1u << 24) * 2 - 1;
    }
};

template <class T>
bool write(const std::string &path, const std::vector<T> &data)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "demo_audio_assets: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    const bool ok = std::fwrite(data.data(), sizeof(T), data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok;
}

std::vector<int16_t> voice(size_t n, double f0, double f1, uint32_t seed)
{
    lcg r{seed};
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; i++) {
        const double t = i / k_rate, fade = std::fmin(1.0, i / 2400.0);
        v[i] = clip(fade * (9000 * std::sin(2 * M_PI * f0 * t) + 4000 * std::sin(2 * M_PI * f1 * t) + 600 * r.next()));
    }
    return v;
}

std::vector<uint8_t> opus_packets()
{
    int err = 0;
    OpusEncoder *enc = opus_encoder_create((opus_int32)k_rate, 2, OPUS_APPLICATION_AUDIO, &err);
    if (!enc) {
        std::fprintf(stderr, "demo_audio_assets: opus_encoder_create failed: %d\n", err);
        return {};
    }
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(96000));
    std::vector<uint8_t> out;
    std::vector<int16_t> pcm(2 * k_opus_frame);
    lcg r{7};
    for (int p = 0; p < k_opus_packets; p++) {
        for (int i = 0; i < k_opus_frame; i++) {
            const double t = (p * k_opus_frame + i) / k_rate;
            pcm[2 * i] = clip(8000 * std::sin(2 * M_PI * 523.25 * t) + 500 * r.next());
            pcm[2 * i + 1] = clip(8000 * std::sin(2 * M_PI * 659.25 * t) + 500 * r.next());
        }
        uint8_t payload[1500];
        const int n = opus_encode(enc, pcm.data(), k_opus_frame, payload, sizeof payload);
        if (n < 0) {
            std::fprintf(stderr, "demo_audio_assets: opus_encode failed: %d\n", n);
            out.clear();
            break;
        }
        const uint8_t head[8] = {(uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n,
                                 0xA5, 0xA5, 0xA5, 0xA5};
        out.insert(out.end(), head, head + 8);
        out.insert(out.end(), payload, payload + n);
    }
    opus_encoder_destroy(enc);
    return out;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: demo_audio_assets <folder>\n");
        return 2;
    }
    const std::string dir = argv[1];
    mkdir(dir.c_str(), 0755);

    const std::vector<int16_t> adpcm_src = voice(k_adpcm_samples, 196, 784, 3);
    const std::vector<int16_t> ctx = {0x13, 120, -80};
    demo_adpcm::history h{ctx[1], ctx[2]};
    const std::vector<uint8_t> adpcm = demo_adpcm::encode(adpcm_src, h);

    std::vector<int16_t> out(3 * k_out_frames * 2);
    lcg r{11};
    for (size_t i = 0; i < out.size(); i++) out[i] = clip(6000 * std::sin(i * 0.013) + 2000 * r.next());

    const std::vector<uint8_t> packets = opus_packets();
    const bool ok = !packets.empty() && write(dir + "/pcm.raw", voice(k_pcm_samples, 262, 392, 1)) &&
                    write(dir + "/adpcm.bin", adpcm) &&
                    write(dir + "/adpcm_coefs.bin",
                          std::vector<int16_t>(demo_adpcm::k_coefs, demo_adpcm::k_coefs + 16)) &&
                    write(dir + "/adpcm_ctx.bin", ctx) && write(dir + "/out.raw", out) &&
                    write(dir + "/packets.bin", packets);
    return ok ? 0 : 1;
}
