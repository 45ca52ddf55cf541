// Movies: a 1920x1080 VP9 clip (made once by ffmpeg) played through the
// movie library's extractor and decoder slots, NV12 placement included,
// against a plain libavformat/libavcodec loop over the same file with the
// same decoding threads (aim: 0.8 of its frame rate or better); texture
// output of one frame (NV12 to RGBA and the hand-over to the renderer)
// against a bare sws_scale of the same picture (aim: within 1.5x); and the
// heap allocations per decoded frame of both players, counted by this
// program's own malloc family.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench/bench_allocs.h"
#include "bench/bench_guest.h"
#include "runtime/core/boot.h"
#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/dispatch/hle.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"
#include "runtime/services/movie_internal.h"

// Passed to every posix_spawn below, so mkdir and ffmpeg run with this process's environment.
extern char **environ;

namespace {

constexpr int k_threads = 4; // the decoder's own setting
// Base address of the guest bump allocator; each player::open resets guest::next to it, so every
// open hands out the same addresses again.
constexpr uint64_t k_mem = 0x72c0000000ull;
constexpr char k_clip[] = "movie/bench1080.webm";

/* ---- the clip ---- */

const std::string &romfs()
{
    // A function-local static, so the clip is made on the first call only and later calls return
    // the same directory.
    static const std::string dir = [] {
        // Static so that the capture-free lambda given to std::atexit can name it; mkdtemp
        // rewrites the XXXXXX in place, so at exit it holds the real directory that remove_all
        // deletes.
        static char tmpl[] = "/tmp/tavo-movie-bench-XXXXXX";
        const std::string d = std::string(mkdtemp(tmpl)) + "/romfs";
        std::atexit([] { std::filesystem::remove_all(tmpl); });
        std::string movie = d + "/movie";
        // Creates romfs/movie first, since ffmpeg writes the clip into that directory.
        const char *mk[] = {"/bin/mkdir", "-p", movie.c_str(), nullptr};
        pid_t pid;
        posix_spawn(&pid, mk[0], nullptr, nullptr, const_cast<char **>(mk), environ);
        waitpid(pid, nullptr, 0);
        const std::string out = d + "/" + k_clip;
        const char *ff[] = {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc2=size=1920x1080:rate=30:duration=1", "-c:v", "libvpx-vp9", "-b:v", "4M",
                            "-deadline", "realtime", "-cpu-used", "8", "-g", "30", out.c_str(), nullptr};
        // Starts nonzero so that a failed spawn is reported the same way as a failing ffmpeg run.
        int status = 1;
        if (posix_spawn(&pid, ff[0], nullptr, nullptr, const_cast<char **>(ff), environ) == 0) waitpid(pid, &status, 0);
        if (status != 0) {
            std::fprintf(stderr, "bench: ffmpeg could not make the clip\n");
            std::exit(1);
        }
        // The copy made by strdup outlives the local string d.
        g_romfs_dir = strdup(d.c_str());
        return d;
    }();
    return dir;
}

/* ---- the guest side ---- */

struct guest {
    guest_cpu cpu{};
    uint64_t next = k_mem;
    // Bump allocation: returns the current address and advances by n rounded up to 64 bytes (n=40
    // advances 64, n=65 advances 128), zeroing only the n bytes asked for; nothing is ever freed.
    uint64_t mem(uint64_t n)
    {
        const uint64_t a = next;
        next += (n + 63) & ~63ull;
        std::memset(reinterpret_cast<void *>(a), 0, n);
        return a;
    }
    // Calls the host implementation found for a symbol name, with up to three arguments in x0..x2,
    // and returns x0.
    uint64_t row(const char *name, uint64_t x0, uint64_t x1 = 0, uint64_t x2 = 0)
    {
        cpu.x[0] = x0;
        cpu.x[1] = x1;
        cpu.x[2] = x2;
        hle_lookup_impl(name)(&cpu);
        return cpu.x[0];
    }
    // Virtual call: the object's first word is its table, and entry slot is read at table + 8*slot
    // (slot 10 reads table+80); obj goes in x0, the arguments in x1..x5, and rt_dispatch runs from
    // that pc.
    uint64_t vcall(uint64_t obj, int slot, uint64_t x1 = 0, uint64_t x2 = 0, uint64_t x3 = 0, uint64_t x4 = 0,
                   uint64_t x5 = 0)
    {
        const uint64_t a[6] = {obj, x1, x2, x3, x4, x5};
        std::memcpy(cpu.x, a, sizeof a);
        cpu.pc = *reinterpret_cast<uint64_t *>(*reinterpret_cast<uint64_t *>(obj) + 8ull * (uint64_t)slot);
        rt_dispatch(&cpu);
        return cpu.x[0];
    }
    template <class T> static T get(uint64_t a) { return *reinterpret_cast<const T *>(a); }
};

// Table slot indices for the extractor (EX_) and decoder (DEC_) objects, used as vcall's slot
// argument.
enum { EX_DESTROY = 0, EX_FORMAT = 5, EX_SELECT = 6, EX_TRACK = 9, EX_READ = 10, EX_ADVANCE = 11, EX_TIME = 12, EX_SOURCE = 15 };
enum { DEC_DESTROY = 0, DEC_CONFIGURE = 2, DEC_START = 5, DEC_ACQ_IN = 9, DEC_IN = 10, DEC_SEND = 11, DEC_ACQ_OUT = 12,
       DEC_OUT = 13, DEC_RELEASE = 15 };

struct player {
    guest g;
    uint64_t ex = 0, dec = 0;
    // Order matters: the extractor is built and given its source, the format is read into
    // MediaData m, the track is selected, then the decoder is configured from m and started before
    // m is destroyed.
    void open()
    {
        g.next = k_mem;
        ex = g.mem(16);
        g.row("_ZN5movie9ExtractorC1ENS_13ContainerTypeE", ex);
        const std::string path = std::string("rom:/") + k_clip;
        const uint64_t p = g.mem(path.size() + 1);
        std::memcpy(reinterpret_cast<void *>(p), path.c_str(), path.size() + 1);
        g.vcall(ex, EX_SOURCE, 0, p);
        const uint64_t m = g.mem(8);
        g.row("_ZN5movie9MediaDataC1Ev", m);
        g.vcall(ex, EX_FORMAT, 0, m);
        g.vcall(ex, EX_SELECT, 0);
        dec = g.mem(16);
        g.row("_ZN5movie7DecoderC1ENS_11DecoderTypeENS_19DecoderOutputFormatENS_11DecoderModeEi", dec);
        g.vcall(dec, DEC_CONFIGURE, m);
        g.vcall(dec, DEC_START);
        g.row("_ZN5movie9MediaDataD1Ev", m);
    }
    // The decoder is destroyed before the extractor.
    void close()
    {
        g.vcall(dec, DEC_DESTROY);
        g.vcall(ex, EX_DESTROY);
    }
    // Every frame through the slots as a game takes them; the frame count.
    int play()
    {
        // Scratch layout in o: input index at +8, timestamp at +16, output slot at +24, flags at
        // +40; in and out are 40-byte buffers.
        const uint64_t in = g.mem(40), out = g.mem(40), o = g.mem(64);
        int frames = 0;
        bool input_done = false, eos_sent = false;
        int64_t last = 0;
        for (;;) {
            // Once EX_TRACK returns nonzero, no more packets are read; the end-of-stream send then
            // waits for a free input slot and happens once.
            if (!input_done && g.vcall(ex, EX_TRACK, o) != 0) input_done = true;
            if (!input_done && g.vcall(dec, DEC_ACQ_IN, o + 8) == 0) {
                const uint64_t idx = g.get<uint32_t>(o + 8);
                g.vcall(dec, DEC_IN, idx, in);
                g.vcall(ex, EX_READ, in);
                g.vcall(ex, EX_TIME, o + 16);
                last = g.get<int64_t>(o + 16);
                // The sample size is read from in+20 and sent with the timestamp of this sample;
                // last also stamps the end-of-stream send.
                g.vcall(dec, DEC_SEND, idx, 0, g.get<uint32_t>(in + 20), (uint64_t)last);
                g.vcall(ex, EX_ADVANCE);
            }
            if (input_done && !eos_sent && g.vcall(dec, DEC_ACQ_IN, o + 8) == 0) {
                g.vcall(dec, DEC_SEND, g.get<uint32_t>(o + 8), 0, 0, (uint64_t)last, movie::k_flag_end_of_stream);
                eos_sent = true;
            }
            // Drains every ready output each pass; the loop's only exit is the output carrying the
            // end-of-stream flag, which is not counted as a frame.
            while (g.vcall(dec, DEC_ACQ_OUT, o + 24, o + 32, o + 40) == 0) {
                const uint64_t slot = g.get<uint32_t>(o + 24);
                if (g.get<uint32_t>(o + 40) & movie::k_flag_end_of_stream) return frames;
                g.row("_ZN5movie6BufferC1Ev", out);
                g.vcall(dec, DEC_OUT, slot, out);
                g.vcall(dec, DEC_RELEASE, slot);
                frames++;
            }
        }
    }
};

// allocs/frame is reported only when BENCH_COUNTS_ALLOCS is set; zero frames gives 0 instead of a
// division.
void report(benchmark::State &state, uint64_t frames, uint64_t allocs)
{
    state.SetItemsProcessed((int64_t)frames);
#if BENCH_COUNTS_ALLOCS
    state.counters["allocs/frame"] = frames ? (double)allocs / (double)frames : 0.0;
#else
    (void)allocs;
#endif
}

void BM_MovieLibrary1080p(benchmark::State &state)
{
    bench_reserve_guest();
    romfs();
    player p;
    // A game's first movie commits the guest buffers it reuses after.
    p.open();
    p.play();
    p.close();
    uint64_t frames = 0, allocs = 0;
    // Allocation counting brackets only play, so open and close are left out, as setup is for the
    // ffmpeg loop.
    for (auto _ : state) {
        p.open();
        bench_allocs_start();
        frames += (uint64_t)p.play();
        allocs += bench_allocs_stop();
        p.close();
    }
    report(state, frames, allocs);
}
BENCHMARK(BM_MovieLibrary1080p)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_PlainFfmpegLoop1080p(benchmark::State &state)
{
    const std::string path = romfs() + "/" + k_clip;
    uint64_t frames = 0, allocs = 0;
    for (auto _ : state) {
        AVFormatContext *fmt = nullptr;
        avformat_open_input(&fmt, path.c_str(), nullptr, nullptr);
        avformat_find_stream_info(fmt, nullptr);
        // The clip made by romfs has a single video stream, so stream 0 is taken.
        const AVCodec *codec = avcodec_find_decoder(fmt->streams[0]->codecpar->codec_id);
        AVCodecContext *ctx = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(ctx, fmt->streams[0]->codecpar);
        ctx->thread_count = k_threads;
        avcodec_open2(ctx, codec, nullptr);
        AVPacket *pkt = av_packet_alloc();
        AVFrame *frame = av_frame_alloc();
        // Counting starts after setup and stops before the frees, so it covers only demuxing and
        // decoding.
        bench_allocs_start();
        auto drain = [&] {
            while (avcodec_receive_frame(ctx, frame) == 0) {
                frames++;
                av_frame_unref(frame);
            }
        };
        while (av_read_frame(fmt, pkt) >= 0) {
            avcodec_send_packet(ctx, pkt);
            av_packet_unref(pkt);
            drain();
        }
        // A null packet flushes the decoder, and the last drain collects the frames it still held.
        avcodec_send_packet(ctx, nullptr);
        drain();
        allocs += bench_allocs_stop();
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
        avformat_close_input(&fmt);
    }
    report(state, frames, allocs);
}
BENCHMARK(BM_PlainFfmpegLoop1080p)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

/* ---- texture output ---- */

// One decoded 1080p frame in an output slot, and a live texture with a
// renderer record to take it.
struct texture_rig {
    player p;
    uint64_t buffer = 0, slot = 0;
    vk_tex_backend record{};
    nvn_texture *texture = nullptr;
    texture_rig()
    {
        bench_reserve_guest();
        romfs();
        p.open();
        guest &g = p.g;
        const uint64_t in = g.mem(40), o = g.mem(64);
        // Feeds packets into input index 0, each flagged end-of-stream, until an output slot is
        // ready; the slot number is then read from o.
        while (g.vcall(p.dec, DEC_ACQ_OUT, o, o + 8, o + 16) != 0) {
            g.vcall(p.ex, EX_TRACK, o + 24);
            g.vcall(p.dec, DEC_IN, 0, in);
            g.vcall(p.ex, EX_READ, in);
            g.vcall(p.dec, DEC_SEND, 0, 0, g.get<uint32_t>(in + 20), 0, movie::k_flag_end_of_stream);
            g.vcall(p.ex, EX_ADVANCE);
        }
        slot = g.get<uint32_t>(o);
        // The builder carries width 1920 at +16 and height 1080 at +20; the texture's backend is
        // set to record, and the buffer wraps the 8-byte word holding the texture object's
        // address.
        const uint64_t object = g.mem(16), builder = g.mem(96), word = g.mem(8);
        *reinterpret_cast<uint32_t *>(builder + 16) = 1920;
        *reinterpret_cast<uint32_t *>(builder + 20) = 1080;
        g.row("nvnTextureInitialize", object, builder);
        texture = guest::get<nvn_texture *>(object);
        texture->backend = &record;
        *reinterpret_cast<uint64_t *>(word) = object;
        buffer = g.mem(40);
        g.row("_ZN5movie6BufferC1EPvm", buffer, word, 8);
    }
    ~texture_rig()
    {
        // The backend is detached before record's host_pixels are freed, so the texture no longer
        // refers to that record.
        texture->backend = nullptr;
        std::free(record.host_pixels);
        p.close();
    }
};

void BM_TextureOutput1080p(benchmark::State &state)
{
    texture_rig rig;
    // Outputs the same decoded slot into the same buffer on every iteration; the slot is never
    // released here.
    for (auto _ : state) rig.p.g.vcall(rig.p.dec, DEC_OUT, rig.slot, rig.buffer);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TextureOutput1080p)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_BareSwsScaleNv12ToRgba1080p(benchmark::State &state)
{
    // Stride 2048 over 1088 rows: the luma plane is 2048*1088 = 2,228,224 bytes and the
    // interleaved chroma plane half that, 3,342,336 bytes in all, filled with 0x80; only h = 1080
    // rows are converted.
    const int w = 1920, h = 1080, stride = 2048;
    std::string nv12((size_t)stride * 1088 * 3 / 2, '\x80');
    std::string rgba((size_t)w * h * 4, '\0');
    SwsContext *s = sws_getContext(w, h, AV_PIX_FMT_NV12, w, h, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr,
                                   nullptr);
    const uint8_t *src[4] = {reinterpret_cast<const uint8_t *>(nv12.data()),
                             reinterpret_cast<const uint8_t *>(nv12.data()) + (size_t)stride * 1088, nullptr, nullptr};
    const int src_lines[4] = {stride, stride, 0, 0};
    uint8_t *dst[4] = {reinterpret_cast<uint8_t *>(rgba.data()), nullptr, nullptr, nullptr};
    // Tightly packed RGBA output: 1920*4 = 7,680 bytes per row.
    const int dst_lines[4] = {w * 4, 0, 0, 0};
    for (auto _ : state) sws_scale(s, src, src_lines, 0, h, dst, dst_lines);
    sws_freeContext(s);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSwsScaleNv12ToRgba1080p)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
