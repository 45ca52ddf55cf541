// Prewarming's decisions and files without a device: the budgets by RAM
// and switches, how far an eviction goes, when a present holds and for how
// long, the depth24-stencil8 keys of a recorded pipeline, the variants file
// across runs (duplicates, the seed's union, a file of another record size,
// a torn record, records nothing could build from, a rewrite that fails
// leaving the old file whole), and the build-wait lines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "runtime/nvn/vulkan/pipelines/vk_prewarm_internal.h"
#include "runtime/nvn/vulkan/pipelines/vk_program.h"
#include "runtime/nvn/vulkan/pipelines/vk_workers.h"
#include "tests/runtime/nvn/vulkan/pipelines/shaders_kit.h"

namespace {

// Stands in for the process environment in the budget table: each row replaces it whole, so no
// switch from one row leaks into the next.
std::map<std::string, std::string> g_env;
// Returns the value the current row sets for a name, or nullptr when the row leaves it out, which
// vk_budgets_of reads as an unset variable; the pointer stays valid only until g_env is
// reassigned.
const char *table_env(const char *name)
{
    auto it = g_env.find(name);
    return it == g_env.end() ? nullptr : it->second.c_str();
}

// Each row gives RAM, switches and the expected budgets, written in vk_budgets' own field order:
// pipelines, min_age, libraries, whole_batch, prelink.
TEST(PrewarmBudgets, ByRamAndSwitches)
{
    struct row {
        int64_t ram;
        std::map<std::string, std::string> env;
        vk_budgets want;
    } rows[] = {
        {8000, {}, {8000, 3600, 3000, 256, 0}},
        {16000, {}, {16000, 3600, 6000, 768, 0}},
        {32000, {}, {24000, 3600, 12000, 1L << 30, 1}},
        {32000, {{"TAVO_PIPE_BUDGET", "2"}, {"TAVO_PIPE_MIN_AGE", "1"}}, {2, 1, 12000, 1L << 30, 1}},
        {8000, {{"TAVO_LIB_BUDGET", "0"}, {"TAVO_WHOLE_BATCH", "0"}, {"TAVO_PRELINK", "1"}}, {8000, 3600, 1, 1, 1}},
        {32000, {{"TAVO_PIPE_BUDGET", "0"}, {"TAVO_PRELINK", "0"}}, {0, 3600, 12000, 1L << 30, 0}},
        {8000, {{"TAVO_PIPE_BUDGET", "lots"}}, {8000, 3600, 3000, 256, 0}},
    };
    // The RAM printed with a failure tells rows apart only partly, since several rows share 8000
    // or 32000; the switches differ between them.
    for (const row &r : rows) {
        g_env = r.env;
        const vk_budgets b = vk_budgets_of(r.ram, table_env);
        EXPECT_EQ(b.pipelines, r.want.pipelines) << r.ram;
        EXPECT_EQ(b.min_age, r.want.min_age) << r.ram;
        EXPECT_EQ(b.libraries, r.want.libraries) << r.ram;
        EXPECT_EQ(b.whole_batch, r.want.whole_batch) << r.ram;
        EXPECT_EQ(b.prelink, r.want.prelink) << r.ram;
    }
    // Emptied so any later caller of table_env sees every variable unset.
    g_env.clear();
}

TEST(PrewarmBudgets, EvictionGoesToNineTenthsOfTheBudget)
{
    // With 9 pipelines and a budget of 2 the target is one (nine tenths of 2 rounded down), so 8
    // would go, but only 3 candidates exist; 1200 against 1000 goes down to 900, evicting 300; 900
    // is already under 1000, so nothing goes.
    EXPECT_EQ(vk_evict_count(9, 2, 3), 3u) << "never more than the candidates";
    EXPECT_EQ(vk_evict_count(9, 2, 20), 8u) << "down to one of a budget of 2";
    EXPECT_EQ(vk_evict_count(1200, 1000, 5000), 300u);
    EXPECT_EQ(vk_evict_count(900, 1000, 50), 0u);
    // Only the discrete case with the pressure flag set shrinks the budget, here 8000 to 6000; an
    // integrated GPU or no pressure keeps 8000.
    EXPECT_EQ(vk_effective_pipeline_budget(8000, 0, 1), 6000) << "discrete GPU under memory pressure";
    EXPECT_EQ(vk_effective_pipeline_budget(8000, 1, 1), 8000) << "integrated: its memory is the system's";
    EXPECT_EQ(vk_effective_pipeline_budget(8000, 0, 0), 8000);
}

TEST(PrewarmHold, WhenAndHowLong)
{
    // Defaults come from a lookup that finds no variable; off differs from them only in a zero
    // load_ms.
    const vk_hold_settings defaults = vk_hold_settings_of([](const char *) -> const char * { return nullptr; });
    vk_hold_settings off = defaults;
    off.load_ms = 0;
    struct row {
        const vk_hold_settings *s;
        uint64_t draws, registered;
        int sync;
        long want;
    } rows[] = {
        {&defaults, 100, 0, 0, 8000},  // a loading frame
        {&defaults, 500, 20, 0, 3000}, // a scene start after many registrations: the shorter limit
        {&defaults, 500, 15, 0, -1},   // a scene with few registrations
        {&defaults, 150, 0, 0, 8000},  // exactly the loading-frame draws
        {&defaults, 100, 0, 1, -1},    // builds run inline: nothing to wait for
        {&off, 100, 0, 0, -1},         // TAVO_LOAD_HOLD_MS=0 never holds
        {&off, 500, 99, 0, -1},
    };
    // A result of -1 means no hold; otherwise it is the hold limit in ms. 150 draws still count as
    // a loading frame, 20 registrations reach the shorter scene-start limit while 15 do not, and
    // sync builds or a zero load_ms never hold.
    for (const row &r : rows)
        EXPECT_EQ(vk_hold_limit(r.s, r.draws, r.registered, r.sync), r.want) << r.draws << " draws, " << r.registered;
}

vk_pipeline_key depth_key(uint32_t depth, uint32_t stencil)
{
    // Zeroed apart from the two formats, so only depth and stencil can steer
    // vk_variant_depth_keys.
    vk_pipeline_key k{};
    k.depth_format = depth;
    k.stencil_format = stencil;
    return k;
}

TEST(PrewarmVariants, DepthStencilKeysForTheDevice)
{
    // D32F stands for a format left unchanged on either device.
    constexpr uint32_t D24 = VK_FORMAT_D24_UNORM_S8_UINT, D32 = VK_FORMAT_D32_SFLOAT_S8_UINT, D32F = 126;
    struct row {
        uint32_t depth, stencil;
        VkFormat device;
        std::vector<std::pair<uint32_t, uint32_t>> keys;
    } rows[] = {
        {D24, D24, VK_FORMAT_D32_SFLOAT_S8_UINT, {{D32, D32}}},      // the device lacks D24S8
        {D24, 0, VK_FORMAT_D32_SFLOAT_S8_UINT, {{D32, 0}}},
        {D32F, 0, VK_FORMAT_D32_SFLOAT_S8_UINT, {{D32F, 0}}},
        {D24, D24, VK_FORMAT_D24_UNORM_S8_UINT, {{D24, D24}}},
        {D32, D32, VK_FORMAT_D24_UNORM_S8_UINT, {{D32, D32}, {D24, D24}}},  // recorded where D24S8 was missing
        {0, D32, VK_FORMAT_D24_UNORM_S8_UINT, {{0, D32}, {0, D24}}},
        {D32F, 0, VK_FORMAT_D24_UNORM_S8_UINT, {{D32F, 0}}},
    };
    for (const row &r : rows) {
        // Two slots: the most keys any row expects, since a D32S8 key on a D24S8 device yields
        // itself and a D24S8 twin.
        vk_pipeline_key out[2];
        const vk_pipeline_key in = depth_key(r.depth, r.stencil);
        const int n = vk_variant_depth_keys(&in, r.device, out);
        ASSERT_EQ(n, (int)r.keys.size()) << r.depth << "/" << r.stencil << " on " << r.device;
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(out[i].depth_format, r.keys[i].first) << i;
            EXPECT_EQ(out[i].stencil_format, r.keys[i].second) << i;
        }
    }
}

/* ---- the variants file ---- */

variant_record record(uint8_t salt)
{
    // Zeroing covers padding and unset fields too, so records compare byte for byte with what the
    // variants file holds.
    variant_record r;
    std::memset(&r, 0, sizeof r);
    // Only the salt differs between records, giving distinct records that all pass
    // vk_variant_record_ok.
    r.vs_hash = 0x1111 + salt;
    r.fs_hash = 0x2222;
    r.prim_class = 3;
    r.vs_opt.glsl = r.fs_opt.glsl = 1;
    r.vs_opt.depth_remap = 1;
    r.key.color_formats[0] = VK_FORMAT_R8G8B8A8_UNORM;
    r.key.target_count = 1;
    r.key.samples = 1;
    r.key.write_masks[0] = 0xf;
    r.key.attr_mask = 3;
    r.key.attr_formats[0] = r.key.attr_formats[1] = VK_FORMAT_R32G32B32A32_SFLOAT;
    r.key.attr_offsets[1] = 16;
    r.key.stream_mask = 1;
    r.key.stream_strides[0] = 32;
    r.key.topology_class = 2;
    r.key.fill = 1;
    return r;
}

std::string file_of(const std::vector<variant_record> &records, uint32_t size = sizeof(variant_record))
{
    // A header of magic and record size, then raw records; the size argument lets a test write a
    // header that claims another record size.
    const uint32_t head[2] = {VARIANTS_MAGIC, size};
    std::string s(reinterpret_cast<const char *>(head), sizeof head);
    for (const variant_record &r : records) s.append(reinterpret_cast<const char *>(&r), sizeof r);
    return s;
}

// A working folder of its own, a fresh process's variants state.
struct Variants : testing::Test {
    shk::work_dir wd;
    void SetUp() override
    {
        // Forgets records held in memory by an earlier test; the cache and data folders are made
        // in advance.
        vk_variants_reset();
        mkdir("cache", 0755);
        mkdir("data", 0755);
    }
    void TearDown() override { vk_variants_reset(); }
    // Drops in-memory state as a new process would start, leaving the files on disk.
    static void next_run() { vk_variants_reset(); }
    static std::string cache() { return tavo_test::read_file(VARIANTS_FILE); }
    // The count of records known; the list pointer is not used.
    static size_t known()
    {
        const variant_record *l = nullptr;
        return vk_variants_known(&l);
    }
};

TEST_F(Variants, EachRecordOnceAcrossRuns)
{
    const variant_record a = record(1);
    variant_record b = a;
    b.key.write_masks[0] = 0x7;  // one key byte differs
    // 1 means appended, 0 a duplicate; b differs from a in one key byte and still counts as new.
    EXPECT_EQ(vk_variant_append(&a), 1);
    EXPECT_EQ(vk_variant_append(&a), 0);
    next_run();
    vk_variants_load();
    EXPECT_EQ(known(), 1u);
    EXPECT_EQ(vk_variant_append(&a), 0) << "known from the last run";
    EXPECT_EQ(vk_variant_append(&b), 1);
    next_run();
    vk_variants_load();
    // The file keeps append order: a from the first run, b from the second.
    EXPECT_EQ(cache(), file_of({a, b}));
}

TEST_F(Variants, TheSeedJoinsTheUnion)
{
    const variant_record a = record(1), b = record(2), c = record(3);
    tavo_test::write_file(VARIANTS_SEED_FILE, file_of({a, b}));
    testing::internal::CaptureStderr();
    vk_variants_load();
    const std::string err = testing::internal::GetCapturedStderr();
    // With no variants file yet, both seed records are new and get written into a fresh one.
    EXPECT_EQ(err, "[prewarm] 2 more from the seed (data/variants_seed.bin)\n");
    EXPECT_EQ(cache(), file_of({a, b})) << "the seed's records written into a new file";
    next_run();
    tavo_test::write_file(VARIANTS_FILE, file_of({b, c}));
    vk_variants_load();
    // The file's own records come first; the seed adds only a, since b is already there.
    EXPECT_EQ(cache(), file_of({b, c, a}));
    EXPECT_EQ(tavo_test::read_file(VARIANTS_SEED_FILE), file_of({a, b})) << "the seed is never written";
}

TEST_F(Variants, AnotherRecordSizeOrATornRecord)
{
    const variant_record a = record(1), b = record(2), c = record(3);
    // A header claiming 900-byte records makes load reject every record and rewrite the file to
    // its header.
    tavo_test::write_file(VARIANTS_FILE, file_of({a, b}, 900));
    vk_variants_load();
    EXPECT_EQ(known(), 0u);
    EXPECT_EQ(cache(), file_of({})) << "replaced by a header alone";

    next_run();
    std::string torn = file_of({a, b});
    // Cutting 300 bytes leaves a whole and b partial; load drops the partial bytes so c lands
    // right after a.
    torn.resize(torn.size() - 300);
    tavo_test::write_file(VARIANTS_FILE, torn);
    vk_variants_load();
    EXPECT_EQ(known(), 1u);
    EXPECT_EQ(vk_variant_append(&c), 1);
    EXPECT_EQ(cache(), file_of({a, c})) << "the torn part is gone; appends stay aligned";
}

ino_t inode_of(const char *path)
{
    struct stat st;
    // Returns 0 when stat fails.
    return stat(path, &st) == 0 ? st.st_ino : 0;
}

// The union goes to a new file that replaces the old one whole: a run
// killed while writing it leaves the old file as it was.
TEST_F(Variants, TheFileIsReplacedWholeNeverRewrittenInPlace)
{
    const std::string before = file_of({record(1), record(2)});
    tavo_test::write_file(VARIANTS_FILE, before);
    // A directory under the temporary name the union would be written to makes that write fail.
    const std::string tmp = std::string(VARIANTS_FILE) + "." + std::to_string(getpid()) + ".tmp";
    mkdir(tmp.c_str(), 0755);  // the temporary name taken: the union cannot be written
    const ino_t old_inode = inode_of(VARIANTS_FILE);
    vk_variants_load();
    EXPECT_EQ(known(), 2u);
    // A failed rewrite still loads both records and leaves the old file's bytes and inode as they
    // were.
    EXPECT_EQ(cache(), before);
    EXPECT_EQ(inode_of(VARIANTS_FILE), old_inode);
    next_run();
    rmdir(tmp.c_str());
    vk_variants_load();
    EXPECT_EQ(cache(), before);
    // Once the temporary name is free the union goes through a new file, so the inode changes
    // though the bytes do not.
    EXPECT_NE(inode_of(VARIANTS_FILE), old_inode) << "written in place";
}

TEST_F(Variants, RecordsNothingCouldBuildFromAreSkipped)
{
    using edit = void (*)(variant_record &);
    // Each edit puts one field out of the range vk_variant_record_ok accepts; salts 10 onward keep
    // the bad records distinct from each other and from the good ones.
    const edit edits[] = {
        [](variant_record &r) { r.key.target_count = 1000; },
        [](variant_record &r) { r.key.samples = 3; },
        [](variant_record &r) { r.key.color_formats[0] = 999; },
        [](variant_record &r) { r.key.depth_format = VK_FORMAT_R8G8B8A8_UNORM; },
        [](variant_record &r) { r.key.attr_bindings[1] = 5; },
        [](variant_record &r) { r.key.stream_mask = 1u << 20; },
        [](variant_record &r) { r.key.logic_op = 40; },
        [](variant_record &r) { r.key.program = 0x1234; },
        [](variant_record &r) { r.vs_opt.attr_types[3] = 7; },
        [](variant_record &r) { r.fs_opt.glsl = 0; },
        [](variant_record &r) { r.vs_opt.xfb_count = 17; },
        [](variant_record &r) { r.prim_class = 0; },
        [](variant_record &r) { r.geometry = 2; },
    };
    std::vector<variant_record> file = {record(1)};
    for (size_t i = 0; i < sizeof edits / sizeof edits[0]; i++) {
        variant_record r = record((uint8_t)(10 + i));
        edits[i](r);
        EXPECT_EQ(vk_variant_record_ok(&r), 0) << "edit " << i;
        file.push_back(r);
    }
    file.push_back(record(2));
    tavo_test::write_file(VARIANTS_FILE, file_of(file));
    vk_variants_load();
    // Only record(1) and record(2) survive; the 13 skipped records are counted by vk_variants_bad
    // and left out of the rewritten file.
    EXPECT_EQ(known(), 2u);
    EXPECT_EQ(vk_variants_bad(), sizeof edits / sizeof edits[0]);
    EXPECT_EQ(cache(), file_of({record(1), record(2)}));
}

/* ---- build-wait lines ---- */

TEST(BuildWaitReports, ProgramAndPipelineLines)
{
    // Times are in nanoseconds: queue is 3000000 - 1000000, shown as 2.0 ms; an unstamped lock
    // shows -1.0 for lock and translate; compile is 9000000 - 7500000, shown as 1.5.
    vk_program p{};
    p.vs_code = 0x7240001000;
    p.fs_code = 0x7240002000;
    p.prewarmed = 1;
    p.t_created = 1000000;
    p.t_job = 3000000;
    p.t_locked = 0;  // never stamped
    p.t_translated = 7500000;
    p.t_compiled = 9000000;
    p.new_spirv = 2;
    // Attribute 1 of type 1 sets bit 1 of the int mask (int 2); attribute 4 of type 2 sets bit 4
    // of the uint mask, printed in hex as 10, as uint_textures 0x10 prints tex_uint 10.
    p.vs_opt.attr_types[1] = 1;
    p.vs_opt.attr_types[4] = 2;
    p.vs_opt.depth_remap = 1;
    p.vs_opt.flip_y = 1;
    p.fs_opt.target_types[1] = 2;
    p.fs_opt.uint_textures = 0x10;
    p.fs_opt.alpha_func = 5;
    vk_pipeline pl{};
    // The key points at p so the pipeline lines print the program's vs and fs.
    pl.key.program = (uint64_t)(uintptr_t)&p;
    pl.t_created = 2000000;
    // A build start before creation gives queue -1.0; the build itself takes 4000000 - 1000000,
    // shown as 3.0 ms.
    pl.t_build_start = 1000000;  // out of order
    pl.t_build_end = 4000000;
    pl.flags = VK_PIPELINE_LINKED;
    pl.kinds_created = 2 | 8;
    testing::internal::CaptureStderr();
    vk_build_wait_note(&p, nullptr, 12345678);
    vk_build_wait_note(nullptr, &pl, 9000000);
    // The prebuilt flag adds "(prewarmed)" to an otherwise identical line.
    pl.flags |= VK_PIPELINE_PREBUILT;
    vk_build_wait_note(nullptr, &pl, 9000000);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[build-wait] program 12.3 ms (prewarmed): queue 2.0 lock -1.0 translate -1.0 compile 1.5 (2 SPIR-V "
              "new) | vs 7240001000 fs 7240002000 gs 0 | vkey int 2 uint 10 dm1 1 flip 01 xfb 0 | fkey rt 8 "
              "tex_uint 10 atest 5\n"
              "[build-wait] pipeline 9.0 ms: queue -1.0 build 3.0 linked, new libs pre fo | prog vs 7240001000 fs "
              "7240002000\n"
              "[build-wait] pipeline 9.0 ms (prewarmed): queue -1.0 build 3.0 linked, new libs pre fo | prog vs "
              "7240001000 fs 7240002000\n");
}

TEST(BuildWaitReports, ChildThresholdFromTheSwitch)
{
    // Runs only in the child process that NothingAtExactlyTheThreshold starts with the switches
    // set.
    if (!std::getenv("TAVO_CHILD_THRESHOLD")) GTEST_SKIP() << "run by BuildWaitReports.NothingAtExactlyTheThreshold";
    vk_pipeline pl{};
    testing::internal::CaptureStderr();
    // At 2.5 ms, equal to TAVO_BUILD_WAIT_MS, nothing is printed; one nanosecond more prints a
    // line.
    vk_build_wait_note(nullptr, &pl, 2500000);  // exactly 2.5 ms
    const std::string at = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    vk_build_wait_note(nullptr, &pl, 2500001);
    const std::string above = testing::internal::GetCapturedStderr();
    EXPECT_EQ(at, "");
    EXPECT_EQ(above.rfind("[build-wait] pipeline 2.5 ms: ", 0), 0u) << above;
}

TEST(BuildWaitReports, NothingAtExactlyTheThreshold)
{
    // In the child this test skips itself, so it never starts another child.
    if (std::getenv("TAVO_CHILD_THRESHOLD")) GTEST_SKIP();
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink does not end the path with a zero byte; a failure leaves an empty path.
    self[n > 0 ? n : 0] = 0;
    tavo_test::RunOptions opt;
    opt.set_env = {{"TAVO_CHILD_THRESHOLD", "1"}, {"TAVO_BUILD_WAIT_MS", "2.5"}};
    // Reruns this test binary with the threshold switches in its environment, limited to the child
    // test, which must report one passed test.
    const auto r = tavo_test::run({self, "--gtest_filter=BuildWaitReports.ChildThresholdFromTheSwitch"}, opt);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

}  // namespace
