// Module loading: the runtime's LZ4 block decoder against liblz4's
// LZ4_decompress_safe on the same blocks, and the time to load a 64 MiB
// module (stored and compressed) into the guest window.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <lz4hc.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_guest.h"
#include "runtime/core/loader/loader.h"
#include "runtime/core/loader/loader_internal.h"
#include "runtime/core/loader/lz4.h"
#include "tools/nsotool/nsotool.h"

namespace {

using bytes = std::vector<uint8_t>;

// Real machine code and data: this program's own file, repeated to size.
bytes program_bytes(size_t size)
{
    bytes self;
    nsotool_read_file("/proc/self/exe", &self);
    // Copies of this executable are appended until size is reached, and the last copy is cut
    // short: a 3 MiB file and 8 MiB asked for give two full copies plus 2 MiB.
    bytes out;
    out.reserve(size);
    while (out.size() < size) out.insert(out.end(), self.begin(), self.begin() + (ptrdiff_t)std::min(self.size(), size - out.size()));
    return out;
}

// Table-like data: records with small counters and long zero runs.
bytes table_bytes(size_t size)
{
    // A fixed seed makes every run produce the same bytes.
    std::mt19937 rng(3);
    bytes out;
    while (out.size() < size) {
        uint32_t rec[8] = {(uint32_t)out.size(), (uint32_t)(rng() % 16), 0, 0, (uint32_t)(rng() % 1000), 0, 0x3f800000, 0};
        out.insert(out.end(), (uint8_t *)rec, (uint8_t *)rec + sizeof rec);
        // About one record in eight is followed by a run of 256 zero bytes.
        if (rng() % 8 == 0) out.insert(out.end(), 256, 0);
    }
    // The last record or zero run can overshoot, so the output is cut to the exact size.
    out.resize(size);
    return out;
}

struct block {
    bytes raw, packed;
};

const block &corpus(int kind, int level)
{
    static block cache[2][2];
    // The cache is indexed by kind (0 for code, 1 for tables) and by whether level is nonzero;
    // each entry is built on first use, so (1, 9) builds the tables compressed with HC at level 9.
    block &b = cache[kind][level ? 1 : 0];
    if (b.raw.empty()) {
        b.raw = kind == 0 ? program_bytes(8 << 20) : table_bytes(8 << 20);
        // Sized for the worst case, then shrunk to the compressed length.
        b.packed.resize((size_t)LZ4_compressBound((int)b.raw.size()));
        int n = level ? LZ4_compress_HC((const char *)b.raw.data(), (char *)b.packed.data(), (int)b.raw.size(),
                                        (int)b.packed.size(), level)
                      : LZ4_compress_default((const char *)b.raw.data(), (char *)b.packed.data(), (int)b.raw.size(),
                                             (int)b.packed.size());
        b.packed.resize((size_t)n);
    }
    return b;
}

const char *corpus_name(int kind, int level)
{
    static const char *names[2][2] = {{"code, lz4 default", "code, lz4 hc"}, {"tables, lz4 default", "tables, lz4 hc"}};
    return names[kind][level ? 1 : 0];
}

void BM_Lz4DecodeOurs(benchmark::State &state)
{
    const block &b = corpus((int)state.range(0), (int)state.range(1));
    bytes out(b.raw.size());
    for (auto _ : state) {
        size_t n = lz4_decode_block(b.packed.data(), b.packed.size(), out.data(), out.size());
        // Both decoders are checked to return the full 8 MiB, so a truncated decode is not timed
        // as a fast one.
        if (n != out.size()) state.SkipWithError("short decode");
        benchmark::DoNotOptimize(out.data());
    }
    // Throughput is counted in decoded bytes for both decoders.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)b.raw.size());
    state.SetLabel(corpus_name((int)state.range(0), (int)state.range(1)));
}

void BM_Lz4DecodeLiblz4(benchmark::State &state)
{
    const block &b = corpus((int)state.range(0), (int)state.range(1));
    bytes out(b.raw.size());
    for (auto _ : state) {
        int n = LZ4_decompress_safe((const char *)b.packed.data(), (char *)out.data(), (int)b.packed.size(),
                                    (int)out.size());
        if (n != (int)out.size()) state.SkipWithError("short decode");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)b.raw.size());
    state.SetLabel(corpus_name((int)state.range(0), (int)state.range(1)));
}

// ArgsProduct runs all four combinations of data kind and compression level.
BENCHMARK(BM_Lz4DecodeOurs)->ArgsProduct({{0, 1}, {0, 9}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lz4DecodeLiblz4)->ArgsProduct({{0, 1}, {0, 9}})->Unit(benchmark::kMillisecond);

// A game whose sdk is a 64 MiB image: a 60 MiB read-only blob of program
// bytes beside ordinary tables, so decoding and copying dominate.
struct big_game {
    std::string dir;
    // Bytes the sdk module occupies once loaded, used for the throughput figure.
    uint64_t image_bytes = 0;
    ~big_game()
    {
        // Removes the two module files and their folders when the static objects are destroyed.
        if (dir.empty()) return;
        for (const char *f : {"/exefs/main", "/exefs/sdk"}) unlink((dir + f).c_str());
        rmdir((dir + "/exefs").c_str());
        rmdir(dir.c_str());
    }
};

const big_game &make_big_game(bool compressed)
{
    static big_game games[2];
    // One game per flag, built on first use and then reused.
    big_game &g = games[compressed];
    if (!g.dir.empty()) return g;
    char tmpl[] = "/tmp/tavo-loader-bench-XXXXXX";
    g.dir = mkdtemp(tmpl);
    mkdir((g.dir + "/exefs").c_str(), 0755);
    nsotool_game game;
    std::string err;
    // sdk carries a 0x3c00000-byte (60 MiB) rodata blob and a bss object, and imports main's
    // nnMain, as main imports sdk's big_fn.
    nsotool_parse_game("module main\nfunction nnMain 16\nimport big_fn call\n"
                       "module sdk\nfunction big_fn 64\nobject blob rodata 0x3c00000\n"
                       "object heap bss 0x3f0000\nimport nnMain call data\n",
                       &game, &err);
    for (const auto &m : game.modules) {
        nsotool_image img;
        nsotool_layout layout;
        nsotool_module_image(m, &img, &layout, &err);
        if (m.name == "sdk") {
            // The blob is filled with program bytes, so it compresses like code rather than like
            // zeros.
            const bytes fill = program_bytes(0x3c00000);
            std::memcpy(img.mem.data() + layout.address.at("blob"), fill.data(), fill.size());
            // The end of segment 2 plus the bss, rounded up to a multiple of 0x4000: an end of
            // 0x4000001 becomes 0x4004000.
            g.image_bytes = ((uint64_t)img.seg_off[2] + img.seg_size[2] + img.bss_size + 0x3FFF) & ~0x3FFFull;
        }
        // Level 0 writes stored segments; the other game's segments are LZ4-compressed.
        nsotool_write_file(g.dir + "/exefs/" + m.name, nsotool_nso_build(img, compressed ? 7 : 0));
    }
    return g;
}

void BM_LoadModule64MiB(benchmark::State &state)
{
    // Done before loading, so the guest window exists.
    bench_reserve_guest();
    const big_game &g = make_big_game(state.range(0) != 0);
    const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int saved = dup(2);
    for (auto _ : state) {
        state.PauseTiming();
        // The loader and the guest range are reset untimed, so every load starts from nothing.
        loader_reset();
        plat_reset_guest(LOADER_MAIN_BASE, LOADER_SDK_END);
        // The loader's output goes to /dev/null during the load and stderr is restored after it,
        // both untimed.
        dup2(quiet, 2); // the loader's lines
        state.ResumeTiming();
        loader_load((g.dir + "/exefs").c_str());
        state.PauseTiming();
        dup2(saved, 2);
        state.ResumeTiming();
    }
    close(quiet);
    close(saved);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)g.image_bytes);
    state.SetLabel(state.range(0) ? "lz4-compressed segments" : "stored segments");
}
BENCHMARK(BM_LoadModule64MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
