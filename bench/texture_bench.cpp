// Texture data: block-linear deswizzle against memcpy (one thread, per-call
// threads, persistent workers) and ASTC decoding against the reference
// decoder program.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/nvn/texdata/astc_decode.h"
#include "runtime/nvn/texdata/tegra_swizzle.h"
#include "runtime/nvn/texdata/tegra_swizzle_internal.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

// The current environment is passed to posix_spawn so the child inherits it.
extern char **environ;

namespace {

// ---- deswizzle ----

struct swz_image {
    const char *name;
    uint32_t wb, hb, bpb;
    int32_t bh;
};

// RGBA8 images: 1920x1080, 512 KiB (256x512) and 2 MiB (512x1024).
const swz_image k_images[] = {
    {"1920x1080", 1920, 1080, 4, 4},
    {"512KiB", 256, 512, 4, 4},
    {"2MiB", 512, 1024, 4, 4},
};

// 64-bit size of the linear image: 1920 * 1080 * 4 = 8294400 bytes, 256 * 512 * 4 = 512 KiB and
// 512 * 1024 * 4 = 2 MiB.
uint64_t linear_bytes(const swz_image &im) { return uint64_t(im.wb) * im.hb * im.bpb; }

void BM_memcpy(benchmark::State &state)
{
    const swz_image &im = k_images[state.range(0)];
    const size_t n = linear_bytes(im);
    std::vector<uint8_t> src(n, 1), dst(n, 0);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), n);
        benchmark::DoNotOptimize(dst.data());
        // Makes the copied bytes count as observed, so the copy can't be dropped as dead.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
    state.SetLabel(im.name);
}

void BM_deswizzle(benchmark::State &state)
{
    const swz_image &im = k_images[state.range(0)];
    const auto mode = tegra_split_mode(state.range(1));
    const uint64_t bl_size = tegra_block_linear_size(im.wb, im.hb, 1, im.bpb, im.bh, 0);
    std::vector<uint8_t> src(bl_size), dst(linear_bytes(im));
    // A fixed seed gives every run the same source bytes.
    std::mt19937 rng(1);
    for (auto &b : src)
        b = uint8_t(rng());
    // Helpers sleep after a while without work and only images of 2 MiB or
    // more wake them: convert one first, as the start of a burst of uploads.
    if (mode == TEGRA_SPLIT_POOL) {
        // 512 * 1024 * 4 is exactly 2 MiB, the size the comment above gives for waking the
        // helpers.
        std::vector<uint8_t> big_src(tegra_block_linear_size(512, 1024, 1, 4, 4, 0)), big_dst(512 * 1024 * 4);
        tegra_convert(true, big_src.data(), big_dst.data(), 512, 1024, 1, 4, 4, 0, mode, 0);
    }
    int parts = 1;
    for (auto _ : state) {
        // Keeps the part count from the last iteration for the label.
        parts = tegra_convert(true, src.data(), dst.data(), im.wb, im.hb, 1, im.bpb, im.bh, 0, mode, 0).parts;
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(dst.size()));
    // Indexed by the split-mode value, so this order must follow that enumeration's order.
    static const char *const mode_names[] = {"auto", "one thread", "threads per call", "persistent workers"};
    state.SetLabel(std::string(im.name) + ", " + mode_names[mode] + ", " + std::to_string(parts) + " parts");
}

// The same after 2 ms without conversions (uploads that come one by one): the
// helpers have gone to sleep; images below 2 MiB leave them asleep, larger
// ones wake them.
void BM_deswizzle_after_idle(benchmark::State &state)
{
    const swz_image &im = k_images[state.range(0)];
    const auto mode = tegra_split_mode(state.range(1));
    const uint64_t bl_size = tegra_block_linear_size(im.wb, im.hb, 1, im.bpb, im.bh, 0);
    std::vector<uint8_t> src(bl_size, 7), dst(linear_bytes(im));
    for (auto _ : state) {
        // The 2 ms sleep is left out of the timing; only the conversion that follows it is
        // measured.
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        state.ResumeTiming();
        tegra_convert(true, src.data(), dst.data(), im.wb, im.hb, 1, im.bpb, im.bh, 0, mode, 0);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(dst.size()));
    // Only the caller and pool modes are registered for this benchmark, so any mode other than
    // pool is labelled one thread.
    state.SetLabel(std::string(im.name) + (mode == TEGRA_SPLIT_POOL ? ", persistent workers" : ", one thread"));
}

void BM_swizzle(benchmark::State &state)
{
    const swz_image &im = k_images[state.range(0)];
    const auto mode = tegra_split_mode(state.range(1));
    const uint64_t bl_size = tegra_block_linear_size(im.wb, im.hb, 1, im.bpb, im.bh, 0);
    std::vector<uint8_t> src(linear_bytes(im), 3), dst(bl_size);
    for (auto _ : state) {
        // The opposite direction: false turns the linear source into block-linear data of bl_size
        // bytes.
        tegra_convert(false, src.data(), dst.data(), im.wb, im.hb, 1, im.bpb, im.bh, 0, mode, 0);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
    state.SetLabel(im.name);
}

BENCHMARK(BM_memcpy)->DenseRange(0, 2);
// Three images by three split modes gives nine runs; real time is used because the split modes can
// do the work on other threads, whose CPU time the calling thread would not show.
BENCHMARK(BM_deswizzle)
    ->ArgsProduct({{0, 1, 2}, {TEGRA_SPLIT_CALLER, TEGRA_SPLIT_SPAWN, TEGRA_SPLIT_POOL}})
    ->UseRealTime();
BENCHMARK(BM_deswizzle_after_idle)
    ->ArgsProduct({{0, 1, 2}, {TEGRA_SPLIT_CALLER, TEGRA_SPLIT_POOL}})
    ->UseRealTime()
    ->Iterations(200);
BENCHMARK(BM_swizzle)->ArgsProduct({{0, 1, 2}, {TEGRA_SPLIT_CALLER}});

// ---- ASTC ----

// Runs a program with an argument vector; its standard output, or "" when it
// failed.
std::string run_program(const std::vector<std::string> &args)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard output goes to the write end of the pipe, and the child closes its copy
    // of the read end.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    // posix_spawn doesn't search PATH, so args[0] must be a full path; the strings in args outlive
    // the call, which makes the const_cast pointers valid.
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes its write end before reading so that read returns 0 once the child exits.
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    // A failed spawn or wait, an abnormal exit or a nonzero status all give "", as does a program
    // that succeeded with no output.
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "";
    return out;
}

// A 2048x2048 6x6 ASTC file made by the reference encoder from a generated
// picture, made once per run.
struct astc_file {
    std::string dir, path;
    uint32_t w = 0, h = 0, bw = 0, bh = 0;
    std::vector<uint8_t> blocks;
    bool ok = false;
    ~astc_file()
    {
        // The temporary directory goes away when the static file object is destroyed at exit.
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
};

const astc_file &the_astc_file()
{
    // A static initialised by a lambda runs the encoder once per process, however many benchmarks
    // ask for the file.
    static astc_file f = [] {
        astc_file r;
        char tmpl[] = "/tmp/tavo_bench_XXXXXX";
        if (!mkdtemp(tmpl))
            return r;
        r.dir = tmpl;
        const uint32_t w = 2048, h = 2048;
        std::vector<uint8_t> img(size_t(w) * h * 4);
        std::mt19937 rng(5);
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) {
                uint8_t *p = &img[(size_t(y) * w + x) * 4];
                // Smooth regions, edges and some noise, like game textures.
                const uint32_t cell = (x / 96) * 7 + (y / 80) * 13;
                p[0] = uint8_t(cell * 37 + x / 3);
                p[1] = uint8_t(cell * 59 + y / 5);
                p[2] = uint8_t((x + y) / 9 + (rng() & 15));
                // Alpha is 255 except in cells where cell % 3 is 0, such as cell 27, which get a
                // varying alpha.
                p[3] = uint8_t(cell % 3 ? 255 : (x * 7 + y * 3) & 0xFF);
            }
        const std::string png = r.dir + "/in.png";
        r.path = r.dir + "/img.astc";
        if (!stbi_write_png(png.c_str(), int(w), int(h), 4, img.data(), int(w * 4)))
            return r;
        // With -silent the encoder can print nothing, so only empty output together with an
        // unreadable file counts as failure.
        if (run_program({"/usr/bin/astcenc", "-cl", png, r.path, "6x6", "-fast", "-silent"}).empty() &&
            access(r.path.c_str(), R_OK) != 0)
            return r;
        FILE *fp = std::fopen(r.path.c_str(), "rb");
        if (!fp)
            return r;
        // The 16-byte header holds the block size in bytes 4 and 5 and the width and height as
        // 24-bit little-endian values in bytes 7 to 9 and 10 to 12.
        uint8_t hdr[16];
        if (std::fread(hdr, 1, 16, fp) == 16) {
            r.bw = hdr[4];
            r.bh = hdr[5];
            r.w = hdr[7] | hdr[8] << 8 | hdr[9] << 16;
            r.h = hdr[10] | hdr[11] << 8 | hdr[12] << 16;
            // Block counts round up: (2048 + 5) / 6 = 342 per side, so 342 * 342 * 16 = 1871424
            // bytes.
            r.blocks.resize(size_t((r.w + r.bw - 1) / r.bw) * ((r.h + r.bh - 1) / r.bh) * 16);
            // The file counts as usable only if the whole block payload was read.
            r.ok = std::fread(r.blocks.data(), 1, r.blocks.size(), fp) == r.blocks.size();
        }
        std::fclose(fp);
        return r;
    }();
    return f;
}

void BM_astc_decode_6x6(benchmark::State &state)
{
    const astc_file &f = the_astc_file();
    if (!f.ok) {
        state.SkipWithError("the reference encoder could not make the test file");
        return;
    }
    std::vector<uint8_t> out(size_t(f.w) * f.h * 4);
    for (auto _ : state) {
        astc_decode_ldr(f.blocks.data(), f.w, f.h, f.bw, f.bh, 0, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    // A rate counter is divided by the elapsed time; each iteration decodes 2048 * 2048 = 4194304
    // texels.
    state.counters["Mtexel/s"] = benchmark::Counter(double(f.w) * f.h * 1e-6 * double(state.iterations()),
                                                    benchmark::Counter::kIsRate);
    state.SetLabel(std::to_string(f.w) + "x" + std::to_string(f.h) + " " + std::to_string(f.bw) + "x" +
                   std::to_string(f.bh) + ", one thread");
}

// `astcenc -dl <file> <png> -j 1`: the decoding time it reports itself (file
// reading and PNG writing excluded).
void BM_astcenc_program_6x6(benchmark::State &state)
{
    const astc_file &f = the_astc_file();
    if (!f.ok) {
        state.SkipWithError("the reference encoder could not make the test file");
        return;
    }
    double rate_sum = 0;
    for (auto _ : state) {
        const std::string out = run_program({"/usr/bin/astcenc", "-dl", f.path, f.dir + "/out.png", "-j", "1"});
        const size_t at = out.find("Decoding time:");
        const size_t rate_at = out.find("Decoding rate:");
        if (at == std::string::npos || rate_at == std::string::npos) {
            state.SkipWithError("no decoding time in the program's output");
            return;
        }
        // 14 is the length of both "Decoding time:" and "Decoding rate:"; strtod skips the spaces
        // after them.
        const double seconds = std::strtod(out.c_str() + at + 14, nullptr);
        rate_sum += std::strtod(out.c_str() + rate_at + 14, nullptr);
        // With UseManualTime this reported time replaces the wall time, so the cost of starting
        // the process is left out.
        state.SetIterationTime(seconds);
    }
    // The mean of the rates the program reported; it is not a rate counter, so it is shown as it
    // stands.
    state.counters["Mtexel/s"] = rate_sum / double(state.iterations());
    state.SetLabel("astcenc -dl -j 1, its own decoding time");
}

BENCHMARK(BM_astc_decode_6x6)->Unit(benchmark::kMillisecond);
// Only five iterations, since each one starts the program and writes a PNG.
BENCHMARK(BM_astcenc_program_6x6)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
