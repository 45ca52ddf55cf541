#pragma once
// The console's 4-bit ADPCM, encoded: 8-byte frames of 14 samples, a header
// byte (coefficient pair in bits 4 to 6, scale in bits 0 to 3) and seven
// bytes of nibbles, high nibble first. Each frame takes the pair and scale
// whose decode comes closest to the source. Used to make the demo game's
// sound data and the audio tests' frames.
#include <algorithm>
#include <cstdint>
#include <vector>

namespace demo_adpcm {

// Eight coefficient pairs (Q11), as the game's data-source context holds them.
inline constexpr int16_t k_coefs[16] = {0,    0,     2048, 0,     0,    2048,  1024, 1024,
                                        4096, -2048, 3584, -1536, 3072, -1024, 4608, -2560};

struct history {
    int h1 = 0, h2 = 0;
};

// One decoded sample: the decoder's rule, used here to follow what the
// decoder will hold.
inline int16_t step(const int16_t *coefs, int pair, int scale, int nibble, history &h)
{
    const int64_t c0 = coefs[2 * pair], c1 = coefs[2 * pair + 1];
    const int64_t v = (c0 * h.h1 + c1 * h.h2 + (int64_t)((nibble ^ 8) - 8) * (1 << (scale + 11)) + 1024) >> 11;
    const int16_t out = (int16_t)std::clamp<int64_t>(v, -32768, 32767);
    h.h2 = h.h1;
    h.h1 = out;
    return out;
}

// Frames for src, starting from history h (updated to the end).
inline std::vector<uint8_t> encode(const std::vector<int16_t> &src, history &h, const int16_t *coefs = k_coefs)
{
    std::vector<uint8_t> out;
    for (size_t f = 0; f < src.size(); f += 14) {
        double best = -1;
        uint8_t best_frame[8] = {};
        history best_h;
        for (int pair = 0; pair < 8; pair++)
            for (int scale = 0; scale < 12; scale++) {
                uint8_t fr[8] = {(uint8_t)(pair << 4 | scale)};
                history t = h;
                double err = 0;
                // The last frame may be partial: the decoder stops at the end.
                for (int i = 0; i < 14 && f + i < src.size(); i++) {
                    const double x = src[f + i];
                    const double pred = (coefs[2 * pair] * (double)t.h1 + coefs[2 * pair + 1] * (double)t.h2) / 2048;
                    const long q = std::lround((x - pred) / (1 << scale));
                    const int nib = (int)std::clamp(q, -8L, 7L) & 15;
                    const int16_t v = step(coefs, pair, scale, nib, t);
                    fr[1 + i / 2] |= (uint8_t)(i % 2 == 0 ? nib << 4 : nib);
                    err += (x - v) * (x - v);
                }
                if (best < 0 || err < best) {
                    best = err;
                    std::copy(fr, fr + 8, best_frame);
                    best_h = t;
                }
            }
        out.insert(out.end(), best_frame, best_frame + 8);
        h = best_h;
    }
    return out;
}

}  // namespace demo_adpcm
