// Keyboard icons: a cold kbicons_make of a 256x128 atlas against a cache hit
// and against a plain read of the same file; the BC3 encoder on a 512x256
// atlas against stb_dxt's BC3 encoder over the same texels; the BC7 decoder
// against memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/game/kbicons.h"
#include "runtime/game/kbicons_codec.h"
#include "runtime/game/kbicons_internal.h"
#include "tests/runtime/game/kbicons_kit.h"

#define STB_DXT_STATIC
#define STB_DXT_IMPLEMENTATION
#include <stb_dxt.h>

namespace {

// A working folder holding the game's atlas; the cache goes beside it.
struct atlas_folder {
    std::string root, path, old_cwd;
    atlas_folder()
    {
        char tmpl[] = "/tmp/kbicons-bench-XXXXXX";
        root = mkdtemp(tmpl);
        char cwd[4096];
        old_cwd = getcwd(cwd, sizeof cwd) ? cwd : ".";
        // The process moves into root, so the relative "cache" the cold benchmark removes is the
        // one beside the atlas; if chdir fails, path stays empty.
        if (chdir(root.c_str()) != 0) return;
        for (const char *d : {"menu", "menu/image"}) mkdir(d, 0755);
        path = root + "/menu/image/button.wilay";
        const std::vector<uint8_t> file = kbkit::atlas_file(256, KBICONS_FORMAT_BC7);
        FILE *f = std::fopen(path.c_str(), "wb");
        std::fwrite(file.data(), 1, file.size(), f);
        std::fclose(f);
    }
    ~atlas_folder()
    {
        // Returns to the old directory before removing root, and leaves root in place if that
        // chdir fails.
        if (chdir(old_cwd.c_str()) == 0) std::filesystem::remove_all(root);
    }
};

// Standard error to /dev/null while it lives (a line per drawing).
struct quiet_stderr {
    // Member initializers run before the constructor body, so saved duplicates the real stderr
    // before fd 2 is redirected; the destructor restores fd 2 from it.
    int saved = dup(2);
    quiet_stderr()
    {
        // Flushing first sends anything already buffered to the old target rather than to
        // /dev/null.
        std::fflush(stderr);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(null);
    }
    ~quiet_stderr()
    {
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
    }
};

void BM_KbiconsMakeCold(benchmark::State &state)
{
    atlas_folder folder;
    quiet_stderr quiet;
    for (auto _ : state) {
        // Removing the cache is kept out of the timing, so each timed kbicons_make misses the
        // cache and builds from the atlas.
        state.PauseTiming();
        std::filesystem::remove_all("cache");
        state.ResumeTiming();
        uint64_t size = 0;
        void *p = kbicons_make(folder.path.c_str(), &size);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}
BENCHMARK(BM_KbiconsMakeCold)->Unit(benchmark::kMillisecond);

void BM_KbiconsMakeCacheHit(benchmark::State &state)
{
    atlas_folder folder;
    uint64_t size = 0;
    {
        // The first call, silenced, builds the cache; every timed call after it finds it.
        quiet_stderr quiet;
        std::free(kbicons_make(folder.path.c_str(), &size));
    }
    for (auto _ : state) {
        void *p = kbicons_make(folder.path.c_str(), &size);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}
BENCHMARK(BM_KbiconsMakeCacheHit)->Unit(benchmark::kMicrosecond);

// The peer of a hit: reading the layout file itself.
void BM_PlainReadOfTheAtlas(benchmark::State &state)
{
    atlas_folder folder;
    for (auto _ : state) {
        size_t size = 0;
        uint8_t *p = kbicons_read_file(folder.path.c_str(), &size);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}
BENCHMARK(BM_PlainReadOfTheAtlas)->Unit(benchmark::kMicrosecond);

const std::vector<uint8_t> &atlas_512()
{
    static const std::vector<uint8_t> img = kbkit::key_atlas(512);
    return img;
}

void BM_KbiconsEncodeBc3(benchmark::State &state)
{
    const std::vector<uint8_t> &img = atlas_512();
    for (auto _ : state) {
        size_t size = 0;
        uint8_t *p = kbicons_encode_bc3(img.data(), 512, 256, &size);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)img.size());
}
BENCHMARK(BM_KbiconsEncodeBc3)->Unit(benchmark::kMicrosecond);

void BM_StbDxtBc3(benchmark::State &state)
{
    const std::vector<uint8_t> &img = atlas_512();
    // 128 by 64 blocks of 16 bytes each, 131072 bytes for the 512x256 atlas.
    std::vector<uint8_t> out(512 / 4 * 256 / 4 * 16);
    for (auto _ : state) {
        uint8_t block[64];
        for (int by = 0; by < 64; by++)
            for (int bx = 0; bx < 128; bx++) {
                // Each of four rows copies 16 bytes, four RGBA texels, into the 64-byte block;
                // block bx=2, by=1 reads rows 4 to 7 at columns 8 to 11.
                for (int row = 0; row < 4; row++)
                    std::memcpy(block + 16 * row, &img[((size_t)(by * 4 + row) * 512 + bx * 4) * 4], 16);
                // The third argument 1 asks stb_dxt to encode alpha, which makes each 16-byte
                // output a BC3 block.
                stb_compress_dxt_block(&out[((size_t)by * 128 + bx) * 16], block, 1, STB_DXT_NORMAL);
            }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)img.size());
}
BENCHMARK(BM_StbDxtBc3)->Unit(benchmark::kMicrosecond);

std::vector<uint8_t> bc7_blocks()
{
    // 8192 blocks of 16 bytes, filled from the top byte of a linear congruential generator.
    std::vector<uint8_t> data(128 * 64 * 16);
    uint32_t x = 0x9e3779b9;
    for (size_t b = 0; b < data.size() / 16; b++) {
        for (int i = 0; i < 16; i++) data[b * 16 + i] = (uint8_t)((x = x * 1664525 + 1013904223) >> 24);
        // The first byte's bits below b%8 are cleared and bit b%8 set; BC7 takes the mode from the
        // lowest set bit, so blocks cycle through modes 0 to 7. For b=3 the mask (2<<3)-1=15
        // clears bits 0 to 3 and bit 3 is set, giving mode 3.
        data[b * 16] = (uint8_t)((data[b * 16] & ~((2u << (b % 8)) - 1)) | (1u << (b % 8)));
    }
    return data;
}

void BM_KbiconsBc7Decode(benchmark::State &state)
{
    const std::vector<uint8_t> data = bc7_blocks();
    for (auto _ : state) {
        uint8_t *p = kbicons_decode(data.data(), data.size(), 512, 256, KBICONS_FORMAT_BC7);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
    state.SetBytesProcessed(state.iterations() * 512 * 256 * 4);
}
BENCHMARK(BM_KbiconsBc7Decode)->Unit(benchmark::kMicrosecond);

// The peer: copying the decoded size from the block data.
void BM_MemcpyOfTheDecodedSize(benchmark::State &state)
{
    const std::vector<uint8_t> data = bc7_blocks();
    std::vector<uint8_t> out(512 * 256 * 4);
    for (auto _ : state) {
        // The decoded RGBA size, 524288 bytes, is four times the 131072 bytes of block data, so
        // the loop copies the blocks four times.
        for (size_t at = 0; at < out.size(); at += data.size()) std::memcpy(&out[at], data.data(), data.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)out.size());
}
BENCHMARK(BM_MemcpyOfTheDecodedSize)->Unit(benchmark::kMicrosecond);

}  // namespace
