/*
 * Writes a WAV file by putting a 44-byte header first and rewriting it in place at each sync,
 * while the data is appended after it. audio_wav_write counts only the bytes fwrite reports, so
 * the header sizes match what reached the file. Open must come first, and close syncs before
 * closing.
 */
#include "runtime/services/audio_wav.h"

#include <cstring>

namespace {

constexpr uint32_t k_header = 44;

void put16(uint8_t *p, uint16_t v) { std::memcpy(p, &v, 2); }
void put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }

void write_header(audio_wav *w)
{
    // The RIFF sizes are 32 bits; a dump past 4 GiB keeps the largest.
    const uint32_t data = w->bytes > 0xFFFFFFFFull - 36 ? 0xFFFFFFFFu - 36 : (uint32_t)w->bytes;
    // Block is the bytes per frame: 2 channels of 16 bits give 4, and at a rate of 48000 this
    // gives 192000 bytes per second at offset 28.
    const uint16_t block = (uint16_t)(w->channels * (w->bits / 8));
    uint8_t h[k_header];
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, 36 + data);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, w->format);
    put16(h + 22, w->channels);
    put32(h + 24, w->rate);
    put32(h + 28, w->rate * block);
    put16(h + 32, block);
    put16(h + 34, w->bits);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, data);
    // Seeking back to the end afterwards keeps later writes appending after the data.
    std::fseek(w->file, 0, SEEK_SET);
    std::fwrite(h, 1, k_header, w->file);
    std::fseek(w->file, 0, SEEK_END);
}

}  // namespace

bool audio_wav_open(audio_wav *w, const char *path, uint16_t format, uint16_t bits, uint16_t channels, uint32_t rate)
{
    *w = audio_wav{};
    w->file = std::fopen(path, "wb");
    if (!w->file) return false;
    w->format = format;
    w->bits = bits;
    w->channels = channels;
    w->rate = rate;
    write_header(w);
    return true;
}

void audio_wav_write(audio_wav *w, const void *data, size_t size)
{
    if (!w->file || !size) return;
    w->bytes += std::fwrite(data, 1, size, w->file);
}

void audio_wav_sync(audio_wav *w)
{
    if (!w->file) return;
    write_header(w);
    std::fflush(w->file);
}

void audio_wav_close(audio_wav *w)
{
    if (!w->file) return;
    audio_wav_sync(w);
    std::fclose(w->file);
    w->file = nullptr;
}
