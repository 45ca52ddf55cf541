/* Decoded frames into the decoder's guest output buffers. Video becomes
 * NV12 at the configured size: the Y rows at the stride (the width rounded
 * up to 256), then at the UV offset (h + 1) / 2 rows of (w + 1) / 2 U and V
 * pairs. Audio becomes interleaved 16-bit PCM. Texture output converts a
 * placed NV12 picture to RGBA for the renderer. */
extern "C" {
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/services/movie_internal.h"

namespace movie {

// Output channel j of a six-channel Vorbis frame is read from source plane k_vorbis6_map[j], so
// output 1 takes plane 2 and output 5 takes plane 3, while output 0 keeps plane 0.
const int k_vorbis6_map[6] = {0, 2, 1, 4, 5, 3};

namespace {

// Caps on the stderr lines for audio frames and dropped video; the counters keep rising past them.
constexpr int k_audio_log_max = 12;
constexpr int k_drop_log_max = 8;
constexpr char k_dump_path[] = "build/movie.nv12";

std::atomic<int> g_audio_lines{0};
std::atomic<int> g_drop_lines{0};
// Counts video frames placed by every decoder together, numbered from 1, so the dump picks one
// frame of the whole run rather than of one movie.
std::atomic<int> g_video_placed{0};

int dump_frame_number()
{
    // Read once, on the first call. An unset or non-numeric TAVO_DUMP_MOVIE gives 0, which no
    // frame number matches.
    static const int n = [] {
        const char *v = std::getenv("TAVO_DUMP_MOVIE");
        return v ? std::atoi(v) : 0;
    }();
    return n;
}

void dump(const decoder *d, int slot, uint32_t size, int number)
{
    // Writes the slot as it sits in guest memory, Y plane then interleaved UV, stride padding
    // included. A failed open or short write is reported and still closes the file.
    FILE *f = std::fopen(k_dump_path, "wb");
    if (!f || std::fwrite(reinterpret_cast<const void *>(d->out[slot]), 1, size, f) != size) {
        std::fprintf(stderr, "[movie] cannot write %s\n", k_dump_path);
        if (f) std::fclose(f);
        return;
    }
    std::fclose(f);
    std::fprintf(stderr, "[movie] dumped frame %d: stride %d, %dx%d, uv at %d\n", number, d->stride, d->width,
                 d->height, (int)uv_offset(d));
}

/* The common case: 8-bit 4:2:0 at the configured size, rows copied and the
 * chroma planes interleaved. */
void interleave(const decoder *d, const AVFrame *f, uint8_t *y, uint8_t *uv)
{
    // The chroma sizes round up so odd sizes keep their last column and row: w = 5 gives cw = 3
    // pairs per UV row.
    const int w = d->width, h = d->height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    // Only w bytes of each row are copied; the padding up to the stride is left as it was.
    for (int r = 0; r < h; r++) std::memcpy(y + (size_t)r * d->stride, f->data[0] + (ptrdiff_t)r * f->linesize[0], w);
    for (int r = 0; r < ch; r++) {
        const uint8_t *u = f->data[1] + (ptrdiff_t)r * f->linesize[1], *v = f->data[2] + (ptrdiff_t)r * f->linesize[2];
        uint8_t *o = uv + (size_t)r * d->stride;
        for (int i = 0; i < cw; i++) {
            o[2 * i] = u[i];
            o[2 * i + 1] = v[i];
        }
    }
}

/* Anything else (another size, 4:4:4, 10-bit) through the scaler, with the
 * flags of FFmpeg's own conversions so the bytes match what its tools
 * write. */
bool convert(decoder *d, const AVFrame *f, uint8_t *y, uint8_t *uv)
{
    // The cached context is reused while source size, format and target stay the same, so the
    // scaler is rebuilt only when the stream's shape changes.
    d->nv12_sws = sws_getCachedContext(d->nv12_sws, f->width, f->height, (AVPixelFormat)f->format, d->width,
                                       d->height, AV_PIX_FMT_NV12, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!d->nv12_sws) {
        if (g_drop_lines.fetch_add(1) < k_drop_log_max)
            std::fprintf(stderr, "[movie] cannot convert a %dx%d %s frame to NV12 %dx%d: dropped\n", f->width,
                         f->height, av_get_pix_fmt_name((AVPixelFormat)f->format), d->width, d->height);
        return false;
    }
    uint8_t *dst[4] = {y, uv, nullptr, nullptr};
    // Both NV12 planes use the output stride, matching the layout that interleave writes.
    const int lines[4] = {d->stride, d->stride, 0, 0};
    sws_scale(d->nv12_sws, f->data, f->linesize, 0, f->height, dst, lines);
    return true;
}

bool place_video(decoder *d, const AVFrame *f, int slot, uint32_t *size)
{
    auto *y = reinterpret_cast<uint8_t *>(d->out[slot]);
    uint8_t *uv = y + uv_offset(d);
    // The copy path needs an exact match of format and size; any other frame goes through the
    // scaler.
    if (f->format == AV_PIX_FMT_YUV420P && f->width == d->width && f->height == d->height)
        interleave(d, f, y, uv);
    else if (!convert(d, f, y, uv))
        return false;
    *size = uv_offset(d) + (uint32_t)((d->height + 1) / 2) * (uint32_t)d->stride;
    const int number = g_video_placed.fetch_add(1) + 1;
    if (number == dump_frame_number()) dump(d, slot, *size, number);
    return true;
}

void log_audio(const AVFrame *f, int channels, int samples, const int16_t *o)
{
    // The budget counter only advances while logging is on.
    if (!log_on() || g_audio_lines.fetch_add(1) >= k_audio_log_max) return;
    int peak = 0;
    // The peak is taken from the converted output, so it shows the clamped values.
    for (int i = 0; i < samples * channels; i++) peak = std::max(peak, std::abs((int)o[i]));
    const char *name = av_get_sample_fmt_name((AVSampleFormat)f->format);
    std::fprintf(stderr, "[movie] audio frame: fmt %d (%s), %d ch, %d samples, peak %d\n", f->format,
                 name ? name : "?", channels, f->nb_samples, peak);
}

/* Planar float to interleaved i16 (truncated); other formats are silence.
 * Six Vorbis channels are reordered (k_vorbis6_map). */
void place_audio(const decoder *d, const AVFrame *f, int slot, uint32_t *size)
{
    const int channels = std::max(f->ch_layout.nb_channels, 0);
    // Samples beyond out_size are dropped: an 8192-byte buffer and 2 channels fit 2048 samples.
    const int fit = channels ? (int)(d->out_size / (2u * (uint32_t)channels)) : 0;
    const int samples = std::min(f->nb_samples, fit);
    auto *o = reinterpret_cast<int16_t *>(d->out[slot]);
    if (f->format == AV_SAMPLE_FMT_FLTP) {
        const bool remap = d->vorbis && channels == 6;
        for (int j = 0; j < channels; j++) {
            const auto *src = reinterpret_cast<const float *>(f->extended_data[remap ? k_vorbis6_map[j] : j]);
            for (int i = 0; i < samples; i++)
                o[i * channels + j] = (int16_t)(std::fmin(std::fmax(src[i], -1.0f), 1.0f) * 32767.0f);
        }
    } else {
        // Formats other than planar float are written as silence of the full size, so the slot
        // still carries a frame of normal length.
        std::memset(o, 0, (size_t)samples * (size_t)channels * 2);
    }
    *size = (uint32_t)samples * (uint32_t)channels * 2;
    log_audio(f, channels, samples, o);
}

}  // namespace

int free_output(const decoder *d)
{
    // Picks the lowest slot that has a buffer and is not busy; -1 when every slot is taken.
    for (int i = 0; i < k_outputs; i++)
        if (d->out[i] && !d->out_busy[i]) return i;
    return -1;
}

bool place_frame(decoder *d, const AVFrame *f, int64_t time)
{
    const int slot = free_output(d);
    if (slot < 0) return false;
    uint32_t size = 0;
    if (d->video) {
        // A video frame the scaler cannot convert is dropped but still reported as handled, so
        // only a missing free slot returns false.
        if (!place_video(d, f, slot, &size)) return true;
    } else {
        place_audio(d, f, slot, &size);
    }
    // The slot is marked busy and queued only after placement succeeded, with out_data holding the
    // bytes written.
    d->out_busy[slot] = 1;
    d->out_data[slot] = size;
    push_ready(d, ready_entry{slot, time, 0});
    return true;
}

bool slot_to_rgba(decoder *d, int slot)
{
    const int w = d->width, h = d->height;
    d->rgba_sws = sws_getCachedContext(d->rgba_sws, w, h, AV_PIX_FMT_NV12, w, h, AV_PIX_FMT_RGBA, SWS_BILINEAR,
                                       nullptr, nullptr, nullptr);
    // The staging buffer is allocated on first use at w * h * 4 bytes and reused by later calls.
    if (!d->staging) d->staging = static_cast<uint8_t *>(std::malloc((size_t)w * (size_t)h * 4));
    if (!d->rgba_sws || !d->staging) {
        std::fprintf(stderr, "[movie] texture output: cannot convert %dx%d NV12 to RGBA\n", w, h);
        return false;
    }
    auto *y = reinterpret_cast<const uint8_t *>(d->out[slot]);
    const uint8_t *src[4] = {y, y + uv_offset(d), nullptr, nullptr};
    const int src_lines[4] = {d->stride, d->stride, 0, 0};
    uint8_t *dst[4] = {d->staging, nullptr, nullptr, nullptr};
    const int dst_lines[4] = {w * 4, 0, 0, 0};
    sws_scale(d->rgba_sws, src, src_lines, 0, h, dst, dst_lines);
    return true;
}

}  // namespace movie
