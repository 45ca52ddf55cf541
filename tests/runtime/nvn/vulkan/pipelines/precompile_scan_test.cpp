// The precompile scan without a device: on RomFS trees that
// precompile_ref.py generates (duplicates, a vertex shader followed by
// another, containers whose offsets lie, names of integer inputs and
// stencil samplers, zlib chunks true and false, dot-files, foreign
// extensions, a folder link back up the tree) it finds what the script's
// own scan, written from the same description, finds: the same shaders,
// programs, names' bits and control sections, with one scan thread and
// with four; the builds that follow are the same in every run, whatever
// order the files are read in. Broken copies of those files are scanned
// without a read outside their bytes (the sanitizer runs). The stall check on a clock of
// the test's own, and big chunks one at a time.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "runtime/nvn/nvn_program.h"
#include "runtime/nvn/vulkan/pipelines/vk_precompile_internal.h"
#include "tests/runtime/nvn/vulkan/pipelines/precompile_kit.h"
#include "tests/support/test_util.h"

namespace {

using tavo_test::TempDir;

using pck::make_tree;

std::string hex(uint64_t v)
{
    char b[20];
    std::snprintf(b, sizeof b, "%016llx", (unsigned long long)v);
    return b;
}

// What the scan found, as the script prints it.
std::set<std::string> found(pc_tables &t)
{
    std::set<std::string> out;
    for (const auto &s : t.shaders) {
        out.insert("S " + hex(s->hash) + " " + std::to_string(s->stage));
        char b[64];
        std::snprintf(b, sizeof b, "B %s %x %d", hex(s->hash).c_str(), s->int_bits, s->has_names ? 1 : 0);
        out.insert(b);
    }
    for (const pc_program &p : t.programs)
        out.insert("P " + hex(t.shaders[p.vs]->hash) + " " + hex(p.fs >= 0 ? t.shaders[p.fs]->hash : 0));
    out.insert("C " + std::to_string(t.control_sections.load()));
    return out;
}

void scan_with(pc_tables *t, const std::vector<std::string> &files, int threads)
{
    std::atomic<size_t> next{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < threads; i++)
        ts.emplace_back([&] {
            for (size_t f; (f = next++) < files.size();) pc_scan_file(t, files[f]);
        });
    for (auto &th : ts) th.join();
}

TEST(PrecompileScan, FindsWhatTheReferenceScanFinds)
{
    for (int seed = 1; seed <= 12; seed++) {
        SCOPED_TRACE("tree seed " + std::to_string(seed));
        TempDir dir;
        const std::string romfs = make_tree(dir, seed);
        const std::vector<std::string> ref = pck::ref_scan(romfs);
        const std::set<std::string> want(ref.begin(), ref.end());
        const std::vector<std::string> files = pc_list_files(romfs);
        EXPECT_EQ(files.size(), 7u) << "five kinds, an empty file; no dot-file, foreign file or link";
        for (int threads : {1, 4}) {
            pc_tables t;
            scan_with(&t, files, threads);
            EXPECT_EQ(found(t), want) << threads << " scan threads";
            EXPECT_GT(t.programs.size(), 2u);
        }
    }
}

// ---- the builds the scan leads to ----

// One build as a build thread asks for it: the two shaders, the vertex
// attributes read as integers and the fragment's integer texture units.
struct build_record {
    uint64_t vs, fs;
    uint32_t int_attrs, uint_textures;
    bool operator<(const build_record &o) const
    {
        return std::tie(vs, fs, int_attrs, uint_textures) < std::tie(o.vs, o.fs, o.int_attrs, o.uint_textures);
    }
    bool operator==(const build_record &o) const { return !(*this < o) && !(o < *this); }
};
constexpr uint32_t kInt1 = 1u << 1;

std::mutex g_builds_lock;
std::multiset<build_record> g_builds;

// Stands for the translation: a vertex shader whose hash is odd reads
// attribute 1.
uint64_t reads_int1(uint64_t vs_hash) { return vs_hash & 1; }

int record_build(const nvn_program *p, const maxwell_options *vs, const maxwell_options *fs, uint32_t *inputs)
{
    build_record b{p->stages[0].code_hash, (p->stage_mask & 2) ? p->stages[1].code_hash : 0, 0, fs->uint_textures};
    for (int i = 0; i < 32; i++)
        if (vs->attr_types[i] == 2) b.int_attrs |= 1u << i;
    {
        std::lock_guard<std::mutex> lk(g_builds_lock);
        g_builds.insert(b);
    }
    if (inputs) *inputs = 1u | (reads_int1(b.vs) ? kInt1 : 0);
    return 1;
}

// What the whole scan asks to build: each program's default build, its
// integer-input variant, and the variants its shaders' names ask for (the
// names of every container that holds them).
std::multiset<build_record> wanted_builds(const std::vector<std::string> &ref)
{
    std::map<uint64_t, std::pair<uint32_t, bool>> names;
    for (const std::string &l : ref) {
        unsigned long long h;
        unsigned bits;
        int named;
        if (std::sscanf(l.c_str(), "B %llx %x %d", &h, &bits, &named) == 3) names[h] = {bits, named != 0};
    }
    std::multiset<build_record> out;
    for (const std::string &l : ref) {
        unsigned long long vs, fs;
        if (std::sscanf(l.c_str(), "P %llx %llx", &vs, &fs) != 2) continue;
        const bool int1 = reads_int1(vs);
        out.insert({vs, fs, 0, 0});
        if (int1) out.insert({vs, fs, kInt1, 0});
        const auto [vbits, vnamed] = names[vs];
        if (vnamed && (vbits & ~kInt1)) out.insert({vs, fs, vbits, 0});
        if (!fs) continue;
        const auto [fbits, fnamed] = names[fs];
        if (fnamed && fbits) {
            out.insert({vs, fs, 0, fbits});
            if (int1) out.insert({vs, fs, kInt1, fbits});
        }
    }
    return out;
}

// The scan and build threads of a run, as the precompile mode starts them.
std::multiset<build_record> run_builds(const std::vector<std::string> &files, int threads)
{
    g_builds.clear();
    pc_run r;
    r.files = files;
    r.build = record_build;
    std::vector<std::thread> builders, scanners;
    for (int i = 0; i < threads; i++) builders.emplace_back([&r] { pc_build_thread(&r); });
    for (int i = 0; i < threads; i++) scanners.emplace_back([&r] { pc_scan_thread(&r); });
    for (auto &t : scanners) t.join();
    {
        std::lock_guard<std::mutex> lk(r.t.lock);
        r.scan_done = true;
    }
    r.t.cv.notify_all();
    for (auto &t : builders) t.join();
    EXPECT_EQ(r.built.load(), r.t.programs.size());
    EXPECT_EQ(r.named_done.load(), pc_named_total(&r));
    return g_builds;
}

// A shader's names come from every container that holds it, in whatever
// file the scan reads last: repeated runs with one or four threads each
// build exactly what the whole scan asks for.
TEST(PrecompileBuilds, RepeatedRunsBuildWhatTheWholeScanAsksFor)
{
    for (int seed = 1; seed <= 6; seed++) {
        SCOPED_TRACE("tree seed " + std::to_string(seed));
        TempDir dir;
        const std::string romfs = make_tree(dir, seed);
        const std::multiset<build_record> want = wanted_builds(pck::ref_scan(romfs));
        const std::vector<std::string> files = pc_list_files(romfs);
        for (int threads : {1, 4, 4, 4})
            EXPECT_TRUE(run_builds(files, threads) == want) << threads << " threads";
    }
}

TEST(PrecompileScan, EngineFilesFirstThenShaderFiles)
{
    TempDir dir;
    const std::vector<std::string> files = pc_list_files(make_tree(dir, 3));
    ASSERT_GE(files.size(), 3u);
    EXPECT_NE(files[0].find("/grauvel/"), std::string::npos) << files[0];
    EXPECT_EQ(files[1].substr(files[1].size() - 6), ".wishp") << files[1];
}

// Flipped bits, cut files and large values written over offsets and
// counts: the scan reads only the bytes it was given.
TEST(PrecompileScan, BrokenFilesAreReadInsideTheirBytes)
{
    TempDir dir;
    const std::string romfs = make_tree(dir, 5);
    std::vector<std::string> inputs;
    for (const std::string &f : pc_list_files(romfs)) inputs.push_back(tavo_test::read_file(f));
    std::mt19937 rng(44);
    pc_tables t;
    for (int round = 0; round < 3000; round++) {
        std::string b = inputs[rng() % inputs.size()];
        if (b.size() < 64) continue;
        for (int k = 1 + rng() % 8; k > 0; k--) {
            const size_t at = (rng() % (b.size() - 4)) & ~(size_t)3;
            const uint32_t v = rng() % 3 == 0 ? rng() : rng() % 2 ? 0xffffffffu - rng() % 4096 : rng() % 8192;
            if (rng() % 2)
                std::memcpy(&b[at], &v, 4);
            else
                b[at + rng() % 4] ^= (char)(1 << rng() % 8);
        }
        if (rng() % 4 == 0) b.resize(rng() % b.size());
        // An exact-size copy: a read past it is the sanitizer's to find.
        std::vector<uint8_t> exact(b.begin(), b.end());
        pc_scan_bytes(&t, exact.data(), exact.size(), false);
    }
    SUCCEED() << t.shaders.size() << " shaders found in broken files";
}

uint64_t g_fake_now = 0;
uint64_t fake_clock() { return g_fake_now; }

TEST(PrecompileStall, NoChangeForTheLimitIsAStall)
{
    const uint64_t s = 1000000000ull;
    struct step {
        uint64_t at_s;
        const char *phase;
        uint64_t count;
        bool stalled;
    };
    const step steps[] = {
        {0, "build", 0, false},   {119, "build", 0, false}, {120, "build", 0, true},
        {121, "build", 1, false}, {240, "build", 1, false}, {241, "build", 1, true},
        {300, "seed", 1, false},  {419, "seed", 1, false},  {420, "seed", 1, true},
    };
    pc_stall st{};
    st.limit_s = 120;
    st.clock = fake_clock;
    for (const step &x : steps) {
        g_fake_now = x.at_s * s;
        EXPECT_EQ(pc_stalled(&st, x.phase, x.count), x.stalled) << x.at_s << " s " << x.phase;
    }
    pc_stall never{};
    never.limit_s = 0;
    never.clock = fake_clock;
    for (uint64_t t : {0ull, 1000ull, 1000000ull}) {
        g_fake_now = t * s;
        EXPECT_FALSE(pc_stalled(&never, "build", 7)) << "a limit of 0 never stalls";
    }
}

// A container inside a chunk above 64 MiB is inflated only while no other
// big file or chunk is in memory.
TEST(PrecompileScan, BigChunksOneAtATime)
{
    TempDir dir;
    const std::string romfs = make_tree(dir, 2);
    std::string file;
    for (const std::string &f : pc_list_files(romfs))
        if (tavo_test::read_file(f).find("HCPS") != std::string::npos) file = tavo_test::read_file(f);
    ASSERT_FALSE(file.empty());
    // The container, then zeros up to just above 64 MiB: it compresses to
    // little, but its buffer is big.
    std::string inner = file.substr(file.find("HCPS") & ~(size_t)3);
    inner.resize(PC_BIG_BYTES + 4096, '\0');
    uLongf zn = compressBound((uLong)inner.size());
    std::vector<uint8_t> chunk(48 + zn);
    ASSERT_EQ(compress2(chunk.data() + 48, &zn, (const Bytef *)inner.data(), (uLong)inner.size(), 1), Z_OK);
    chunk.resize(48 + ((zn + 3) & ~3ul));
    std::memcpy(chunk.data(), "xbc1", 4);
    const uint32_t sizes[2] = {(uint32_t)inner.size(), (uint32_t)zn};
    std::memcpy(chunk.data() + 8, sizes, 8);

    pc_tables t;
    std::atomic<bool> done{false};
    t.big.lock();
    std::thread scanner([&] {
        pc_scan_bytes(&t, chunk.data(), chunk.size(), false);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load()) << "the chunk was inflated while another big one was in memory";
    t.big.unlock();
    scanner.join();
    EXPECT_GT(t.shaders.size(), 0u) << "the chunk's container was read once the other was gone";
}

}  // namespace
