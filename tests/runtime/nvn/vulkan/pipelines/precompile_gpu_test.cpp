// The precompile mode through the program on lavapipe: on a generated tree
// its shader and program list equals the reference scan's, and its progress
// file, read every millisecond while it runs, is always one whole line
// whose phases come in order; a dump without shader files ends with 1 and
// no done file; a job that crashes the run (the test seam) or never returns
// (the stall check) is skipped by the next run, exactly that job. In the
// process: one program and one recorded pipeline built and destroyed, and
// a depth24-stencil8 record built with the format this device makes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <regex>
#include <set>
#include <thread>

#include "runtime/nvn/nvn_program.h"
#include "runtime/nvn/vulkan/device/vk_services.h"
#include "runtime/nvn/vulkan/pipelines/vk_prewarm_internal.h"
#include "runtime/nvn/vulkan/pipelines/vk_variants.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"
#include "shared/precompile_files.h"
#include "tests/runtime/nvn/vulkan/pipelines/precompile_kit.h"
#include "tests/runtime/nvn/vulkan/vk_test_support.h"

namespace {

using tavo_test::RunResult;
using tavo_test::TempDir;

// `tavo --precompile <dump>` in the working folder.
RunResult precompile(const std::string &cwd, const std::string &dump, const std::map<std::string, std::string> &env)
{
    // The caller's entries go in first and validation is set afterwards, so every run has
    // TOLVENAR_VK_VALIDATION at 1 even if a caller passes another value for it.
    tavo_test::RunOptions opt;
    opt.cwd = cwd;
    opt.set_env = env;
    opt.set_env["TOLVENAR_VK_VALIDATION"] = "1";
    // These are the same seams, thread count and stall limit that the tests pass through env; each
    // call names explicitly the ones it wants.
    opt.unset_env = {"TOLVENAR_GAME_LIB", "TAVO_RELAUNCH", "TAVO_PRECOMPILE_THREADS", "TAVO_TEST_PRECOMPILE_CRASH",
                     "TAVO_TEST_PRECOMPILE_HANG", "TAVO_PRECOMPILE_STALL_S", "TOLVENAR_HIDDEN"};
    opt.timeout_s = 300;
    return tavo_test::run({tavo_test::package_dir() + "/build/tavo", "--precompile", dump}, opt);
}

std::string work_folder(const TempDir &dir)
{
    // The work folder is the run's working directory, and the cache subfolder is made before the
    // run because the skip list lives in cache/precompile_skip.txt. Errors from mkdir are ignored,
    // so an existing folder is reused.
    const std::string w = dir.file("work");
    mkdir(w.c_str(), 0755);
    mkdir((w + "/cache").c_str(), 0755);
    return w;
}

// The keys left in an in-flight file (its non-zero slots).
std::set<uint64_t> inflight_keys(const std::string &path)
{
    // The file is read as host-order 8-byte slots. A trailing part shorter than 8 bytes is
    // ignored: a 20-byte file gives the slots at 0 and 8 and drops the last 4 bytes.
    const std::string b = tavo_test::read_file(path);
    std::set<uint64_t> keys;
    for (size_t i = 0; i + 8 <= b.size(); i += 8) {
        uint64_t k;
        std::memcpy(&k, b.data() + i, 8);
        // Zero slots are empty and are skipped. The set also folds any repeated key into one.
        if (k) keys.insert(k);
    }
    return keys;
}

// The n-th program of the reference scan (from 1): its job's key.
uint64_t nth_program_key(const std::string &romfs, int n)
{
    // Only lines that parse as "P <vs> <fs>" are counted. The && short-circuits, so seen grows
    // only for program lines, and the count starts at 1.
    int seen = 0;
    for (const std::string &l : pck::ref_scan(romfs)) {
        unsigned long long vs, fs;
        if (std::sscanf(l.c_str(), "P %llx %llx", &vs, &fs) == 2 && ++seen == n) return pck::program_job_key(vs, fs);
    }
    // Zero means the scan has fewer than n programs. The caller asserts against this value, so a
    // zero key is never compared.
    return 0;
}

std::string key_line(uint64_t k)
{
    char b[24];
    // The format gives 16 hex digits and a newline, 17 characters plus the terminator, which fits
    // in 24. The skip file is compared whole against this line, so it must hold exactly one key.
    std::snprintf(b, sizeof b, "%016llx\n", (unsigned long long)k);
    return b;
}

// Records for the first programs with a fragment shader of the reference
// scan, so that the seed and pipeline phases run too.
std::string variants_for(const std::vector<std::string> &scan, int count)
{
    // The header carries the magic and the record size. The body is raw variant_record structs in
    // this process's layout, one after another.
    const uint32_t head[2] = {VARIANTS_MAGIC, (uint32_t)sizeof(variant_record)};
    std::string out(reinterpret_cast<const char *>(head), sizeof head);
    for (const std::string &l : scan) {
        unsigned long long vs, fs;
        // Lines are skipped once count reaches 0, when they are not program lines, or when the
        // fragment hash is 0 (vertex-only programs). The loop still walks the rest of the scan but
        // appends nothing more.
        if (count == 0 || std::sscanf(l.c_str(), "P %llx %llx", &vs, &fs) != 2 || !fs) continue;
        variant_record r{};
        r.vs_hash = vs;
        r.fs_hash = fs;
        r.prim_class = 3;
        r.vs_opt.glsl = r.fs_opt.glsl = 1;
        // Starting from count 3, the three records get flip_y 1, 0, 1.
        r.vs_opt.flip_y = (uint8_t)(count & 1);
        r.key.color_formats[0] = VK_FORMAT_R8G8B8A8_UNORM;
        r.key.target_count = 1;
        r.key.samples = 1;
        r.key.write_masks[0] = 0xf;
        // There are two RGBA32 float attributes, the second at byte 16, both from stream 0 with a
        // stride of 32 (two 16-byte vectors).
        r.key.attr_mask = 3;
        r.key.attr_formats[0] = r.key.attr_formats[1] = VK_FORMAT_R32G32B32A32_SFLOAT;
        r.key.attr_offsets[1] = 16;
        r.key.stream_mask = 1;
        r.key.stream_strides[0] = 32;
        r.key.topology_class = 2;
        r.key.fill = 1;
        out.append(reinterpret_cast<const char *>(&r), sizeof r);
        count--;
    }
    return out;
}

TEST(PrecompileRun, ListEqualsTheReferenceScanAndProgressIsAlwaysOneLine)
{
    TempDir dir;
    const std::string romfs = pck::make_tree(dir, 8);
    const std::vector<std::string> scan = pck::ref_scan(romfs);
    const std::string work = work_folder(dir);
    // Three records here are what later make the output report "seed: 3 variants" and "3 built".
    tavo_test::write_file(work + "/" + VARIANTS_FILE, variants_for(scan, 3));
    RunResult r;
    std::atomic<bool> ended{false};
    // The run happens on a thread so that this thread can poll the progress file while the run
    // writes it.
    std::thread run([&] {
        r = precompile(work, dir.path, {{"TAVO_PRECOMPILE_LIST", dir.file("list.txt")}});
        ended = true;
    });
    // regex_match must cover the whole text, so a torn read or two lines in one read fails. The
    // second number must not start with 0.
    const std::regex line("(scan|build|seed|pipelines|done) [0-9]+ [1-9][0-9]* [0-9]+ [0-9]+\n");
    const std::string progress = work + "/" + PRECOMPILE_PROGRESS;
    std::vector<std::string> phases;
    size_t reads = 0, bad = 0, missing = 0;
    std::string first_bad;
    while (!ended.load()) {
        bool ok = false;
        const std::string text = tavo_test::read_file(progress, &ok);
        // A failed read counts as missing only after a first successful read. Before the file
        // first appears, the run simply has not written it yet.
        if (!ok && reads) missing++;
        if (ok) {
            reads++;
            // The post-increment tests the old value, so only the first bad text is kept.
            if (!std::regex_match(text, line) && !bad++) first_bad = text;
            const std::string phase = text.substr(0, text.find(' '));
            // Only changes of phase are recorded: the reads scan, scan, build give {scan, build}.
            if (phases.empty() || phases.back() != phase) phases.push_back(phase);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    run.join();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_GT(reads, 10u);
    EXPECT_EQ(bad, 0u) << "not one whole line: [" << first_bad << "]";
    EXPECT_EQ(missing, 0u) << "the file was gone between two lines";
    const std::vector<std::string> order = {"scan", "build", "seed", "pipelines", "done"};
    size_t at = 0;
    for (const std::string &p : phases) {
        while (at < order.size() && order[at] != p) at++;
        EXPECT_LT(at, order.size()) << "phase " << p << " out of order";
    }
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.back(), "done");
    const std::vector<std::string> listed = tavo_test::lines_with(tavo_test::read_file(dir.file("list.txt")), "");
    // The list file's lines are compared as a set against the reference lines that start with S or
    // P.
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), pck::with_prefix(scan, "SP"));
    EXPECT_NE(r.out.find("[precompile] seed: 3 variants"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[precompile] pipelines: 3 recorded variants, 3 built, 0 not"), std::string::npos) << r.out;
    EXPECT_TRUE(tavo_test::file_exists(work + "/" + PRECOMPILE_DONE));
    EXPECT_FALSE(tavo_test::file_exists(work + "/" + PRECOMPILE_INFLIGHT));
}

TEST(PrecompileRun, NoShaderFilesEndsWithOneAndNoDoneFile)
{
    TempDir dir;
    const std::string work = work_folder(dir);
    mkdir(dir.file("romfs").c_str(), 0755);
    // The only candidates are a dot-file and a file with a foreign extension, so the scan finds no
    // shader files even though both hold "HCPS".
    tavo_test::write_file(dir.file("romfs/.hidden.wishp"), "HCPS");
    tavo_test::write_file(dir.file("romfs/notes.wibin"), "HCPS");
    // A done file from an earlier run is planted first so that the test can check the failed run
    // removes it.
    tavo_test::write_file(work + "/" + PRECOMPILE_DONE, "programs 1 built 1 failed 0 shaders 2 seconds 1\n");
    const RunResult r = precompile(work, dir.path, {});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("[precompile] no shader files under " + dir.path + "/romfs\n"), std::string::npos) << r.err;
    EXPECT_FALSE(tavo_test::file_exists(work + "/" + PRECOMPILE_DONE)) << "an earlier run's done file stays gone";
}

// A job that ends the run (the crash seam) or never returns (a stuck
// driver call caught by the stall check): the next run puts exactly its key
// on the skip list and goes past it.
TEST(PrecompileRun, AJobThatKilledTheRunIsSkippedNextTime)
{
    const std::string targets = tavo_test::package_dir() + "/targets";
    // Each case has the expected exit code of the first run, the program number (from 1, in
    // reference scan order) whose key must be left in flight, and an optional line its output must
    // contain.
    struct tcase {
        const char *what;
        std::map<std::string, std::string> env;
        int exit_code, job;
        const char *line;
    } cases[] = {
        {"crash", {{"TAVO_TEST_PRECOMPILE_CRASH", "2"}}, 3, 2, nullptr},
        {"stall", {{"TAVO_TEST_PRECOMPILE_HANG", "1"}, {"TAVO_PRECOMPILE_STALL_S", "1"}}, 2, 1,
         "[precompile] build: no job finished for a long time (0 done): a driver call is stuck. Stopping the others; "
         "the stuck jobs go to the skip list and the run restarts\n"},
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string work = work_folder(dir);
        std::map<std::string, std::string> env = c.env;
        // With one build thread only one job is in flight at a time, so the in-flight file can
        // hold exactly one key.
        env["TAVO_PRECOMPILE_THREADS"] = "1";
        const RunResult first = precompile(work, targets, env);
        EXPECT_EQ(first.exit_code, c.exit_code) << first.out << first.err;
        if (c.line) {
            EXPECT_NE(first.out.find(c.line), std::string::npos) << first.out;
        }
        const uint64_t key = nth_program_key(targets + "/romfs", c.job);
        ASSERT_NE(key, 0u);
        EXPECT_EQ(inflight_keys(work + "/" + PRECOMPILE_INFLIGHT), std::set<uint64_t>{key});
        EXPECT_FALSE(tavo_test::file_exists(work + "/" + PRECOMPILE_DONE));

        // The second run sets no seams, so it takes the in-flight key left by the first run as a
        // job that killed it.
        const RunResult next = precompile(work, targets, {{"TAVO_PRECOMPILE_THREADS", "1"}});
        EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
        EXPECT_NE(next.out.find("[precompile] the last run stopped while building 1 jobs: they are skipped from now "
                                "on (cache/precompile_skip.txt)\n"),
                  std::string::npos)
            << next.out;
        EXPECT_NE(next.out.find("[precompile] 1 jobs on the skip list (they crashed the driver)\n"), std::string::npos);
        EXPECT_NE(next.out.find("[precompile] 1 jobs skipped (skip list)\n"), std::string::npos) << next.out;
        // The skip file must be exactly one key line, the dead job's key and nothing else.
        EXPECT_EQ(tavo_test::read_file(work + "/" + PRECOMPILE_SKIP), key_line(key));
        EXPECT_FALSE(tavo_test::file_exists(work + "/" + PRECOMPILE_INFLIGHT));
        EXPECT_TRUE(tavo_test::file_exists(work + "/" + PRECOMPILE_DONE));
    }
}

/* ---- the two builds in the process ---- */

struct PrecompileBuilds : testing::Test {
    // The device is brought up once for the suite. After each test, the validation layer's
    // messages are checked to be clean.
    static void SetUpTestSuite() { vkt::device_up(); }
    void TearDown() override { vkt::expect_validation_clean(); }
    // The code field takes the shader's host address as an integer. With fs null the loop fills
    // only stage 0 and stage_mask is 1. Hashes use seed 0.
    nvn_program program(const char *vs, const char *fs)
    {
        nvn_program p{};
        const char *names[2] = {vs, fs};
        for (int s = 0; s < (fs ? 2 : 1); s++) {
            const demo_shader *sh = demo_shader_find(names[s]);
            p.stages[s].stage = (uint32_t)s;
            p.stages[s].code = (uint64_t)(uintptr_t)sh->code;
            p.stages[s].code_size = sh->size;
            p.stages[s].code_hash = nvn_program_code_hash(sh->code, sh->size, 0);
        }
        p.stage_mask = fs ? 3 : 1;
        return p;
    }
    static maxwell_options options(bool vertex)
    {
        maxwell_options o{};
        o.glsl = 1;
        // Only the vertex options get depth_remap.
        o.depth_remap = vertex;
        return o;
    }
    // The same depth value is used for both the depth and the stencil format. Here 0 is
    // VK_FORMAT_UNDEFINED, which gives a record without depth.
    static variant_record record(uint32_t depth)
    {
        variant_record r{};
        r.prim_class = 3;
        r.vs_opt = options(true);
        r.fs_opt = options(false);
        r.key.color_formats[0] = VK_FORMAT_R8G8B8A8_UNORM;
        r.key.target_count = 1;
        r.key.samples = 1;
        r.key.write_masks[0] = 0xf;
        r.key.depth_format = depth;
        r.key.stencil_format = depth;
        r.key.attr_mask = 3;
        r.key.attr_formats[0] = r.key.attr_formats[1] = VK_FORMAT_R32G32B32A32_SFLOAT;
        r.key.attr_offsets[1] = 16;
        r.key.stream_mask = 1;
        r.key.stream_strides[0] = 32;
        r.key.topology_class = 2;
        r.key.fill = 1;
        return r;
    }
};

TEST_F(PrecompileBuilds, ProgramsAndRecordedPipelines)
{
    const maxwell_options vs = options(true), fs = options(false);
    const nvn_program colour = program("vs_colour", "fs_colour");
    uint32_t inputs = 0;
    EXPECT_TRUE(vk_precompile_program(&colour, &vs, &fs, &inputs));
    // Bits 0 and 1 are the two inputs that vs_colour reads.
    EXPECT_EQ(inputs & 3u, 3u) << "position and colour";
    const nvn_program alone = program("vs_instanced", nullptr);
    // A vertex-only program is built, and a null inputs pointer is accepted.
    EXPECT_TRUE(vk_precompile_program(&alone, &vs, &fs, nullptr));
    static const uint8_t zeros[512] = {};  // no shader: its translation fails
    nvn_program wrong = colour;
    wrong.stages[0].code = (uint64_t)(uintptr_t)zeros;
    wrong.stages[0].code_size = sizeof zeros;
    EXPECT_FALSE(vk_precompile_program(&wrong, &vs, &fs, &inputs));

    const variant_record r = record(0);
    EXPECT_TRUE(vk_precompile_variant(&colour, &r, sizeof r));
    // A size other than sizeof(variant_record) is rejected even though the bytes are the same.
    EXPECT_FALSE(vk_precompile_variant(&colour, &r, 900)) << "another record size";
    variant_record g = r;
    g.geometry = 1;
    EXPECT_FALSE(vk_precompile_variant(&colour, &g, sizeof g)) << "geometry records are not built";
    variant_record huge = r;
    huge.key.target_count = 1000;
    EXPECT_FALSE(vk_precompile_variant(&colour, &huge, sizeof huge));
    const variant_record d24 = record(VK_FORMAT_D24_UNORM_S8_UINT), d32 = record(VK_FORMAT_D32_SFLOAT_S8_UINT);
    // The message prints the format the device gave for depth24-stencil8, so a failure shows which
    // one was used.
    EXPECT_TRUE(vk_precompile_variant(&colour, &d24, sizeof d24)) << "made with " << (int)vk_depth24_stencil8();
    EXPECT_TRUE(vk_precompile_variant(&colour, &d32, sizeof d32));
}

TEST(PrecompileBuildsSwitches, DepthStencilRecordsWithoutD24S8)
{
    // In a child run this test skips itself, so only the parent starts a child.
    if (vkt::is_child()) GTEST_SKIP();
    // The same build test runs again in a child with TOLVENAR_VK_D24 set to 0, so the D24S8 record
    // must still build with that switch off.
    const auto r = vkt::run_self("PrecompileBuilds.ProgramsAndRecordedPipelines", {{"TOLVENAR_VK_D24", "0"}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
}

}  // namespace
