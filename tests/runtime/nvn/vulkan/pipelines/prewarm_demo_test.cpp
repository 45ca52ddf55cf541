// Shader variants, prewarming, budgets and waits through the program on the
// demo's first-frames scenario (lavapipe with validation, SDL's offscreen
// driver): a precompile of the demo's RomFS, a run that records its shader
// variants, a second precompile after the SPIR-V cache is gone (it builds
// the recorded variants), and a run that then compiles none of its
// programs and counts the programs and pipelines prewarming made; with a
// pipeline budget of 2 the scene that changes programs every 10 frames has
// pipelines evicted and back; with a wait budget of 1 ms and slow builds,
// draws are skipped in the first frame only. Each run's third (or last)
// frame equals the scene's picture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>

#include "runtime/nvn/vulkan/pipelines/vk_variants.h"
#include "shared/precompile_files.h"
#include "tests/runtime/nvn/vulkan/first_frames_kit.h"
#include "tests/runtime/nvn/vulkan/vk_demo_validation.h"
#include "tests/support/test_util.h"

namespace {

using tavo_test::RunResult;
using tavo_test::TempDir;

// A package root: build/tavo and targets/ linked to the demo package's.
struct package_root {
    TempDir dir;
    package_root()
    {
        mkdir(dir.file("build").c_str(), 0755);
        EXPECT_EQ(symlink((tavo_test::package_dir() + "/build/tavo").c_str(), dir.file("build/tavo").c_str()), 0);
        EXPECT_EQ(symlink((tavo_test::package_dir() + "/targets").c_str(), dir.file("targets").c_str()), 0);
    }
    RunResult precompile() const
    {
        tavo_test::RunOptions opt;
        opt.cwd = dir.path;
        opt.set_env = {{"TOLVENAR_VK_VALIDATION", "1"}};
        opt.unset_env = {"TOLVENAR_GAME_LIB", "TAVO_RELAUNCH", "TOLVENAR_HIDDEN"};
        opt.timeout_s = 300;
        return tavo_test::run({dir.file("build/tavo"), "--precompile", "targets"}, opt);
    }
};

// The scene's picture in the shot, and a clean run.
void expect_scene(const ffk::shot &s, int frames)
{
    const std::string &err = s.run.err;
    ASSERT_EQ(s.run.exit_code, 0) << err;
    EXPECT_EQ(err.find("FATAL"), std::string::npos) << err;
    EXPECT_EQ(vk_demo::unexpected_validation(err), std::vector<std::string>{});
    EXPECT_NE(err.find("[demo] first-frames: frame " + std::to_string(frames) + ": the 10x10 square passed 100 samples"),
              std::string::npos)
        << err;
    ASSERT_EQ(s.w, ffk::kW) << err;
    ASSERT_EQ(s.h, ffk::kH) << err;
    std::string first;
    EXPECT_EQ(ffk::wrong_pixels(s, ffk::scene(), &first), 0u) << "first wrong pixel " << first;
}

// The recorded variants' records and the distinct programs they name with
// their options (the seed entries).
struct recorded {
    size_t records = 0, seeds = 0;
};
recorded variants_in(const std::string &path)
{
    const std::string b = tavo_test::read_file(path);
    recorded r;
    if (b.size() < 8) return r;
    r.records = (b.size() - 8) / sizeof(variant_record);
    std::set<std::string> seeds;
    for (size_t i = 0; i < r.records; i++) {
        const size_t at = 8 + i * sizeof(variant_record);
        seeds.insert(b.substr(at, 16) + b.substr(at + 32, 184));
    }
    r.seeds = seeds.size();
    return r;
}

TEST(PrewarmDemo, AfterAPrecompileOfItsVariantsFirstFramesCompilesNoProgram)
{
    package_root root;
    const RunResult first = root.precompile();
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    struct stat st;
    ASSERT_EQ(stat(root.dir.file(PRECOMPILE_RUNTIME).c_str(), &st), 0);
    char exe[64];
    std::snprintf(exe, sizeof exe, PRECOMPILE_DONE_EXE_LINE, (long long)st.st_size, (long long)st.st_mtime);
    EXPECT_NE(tavo_test::read_file(root.dir.file(PRECOMPILE_DONE)).find(exe), std::string::npos)
        << "the launcher's check of the runtime program";

    const ffk::shot recording = ffk::run_demo_in(root.dir, {});
    expect_scene(recording, 3);
    const recorded v = variants_in(root.dir.file(VARIANTS_FILE));
    ASSERT_GT(v.records, 0u) << recording.run.err;

    for (const char *f : {"cache/spirv.pack", "cache/spirv.idx"}) unlink(root.dir.file(f).c_str());
    const RunResult again = root.precompile();
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("[precompile] seed: " + std::to_string(v.seeds) + " variants, " +
                             std::to_string(v.seeds) + " built in "),
              std::string::npos)
        << again.out;
    EXPECT_NE(again.out.find("[precompile] pipelines: " + std::to_string(v.records) + " recorded variants, " +
                             std::to_string(v.records) + " built, 0 not"),
              std::string::npos)
        << again.out;

    // Linking prewarmed pipelines whatever the machine's memory, and a
    // statistics report at the second frame.
    const ffk::shot played =
        ffk::run_demo_in(root.dir, {{"TAVO_PRELINK", "1"}, {"TOLVENAR_FPS_INTERVAL", "0.0001"}});
    expect_scene(played, 3);
    const auto stats = tavo_test::lines_with(played.run.err, "[vk] t=");
    ASSERT_EQ(stats.size(), 1u) << played.run.err;
    unsigned long long progs = 0, pipes = 0;
    const size_t at = stats[0].find(", prewarm ");
    ASSERT_NE(at, std::string::npos) << stats[0];
    EXPECT_EQ(std::sscanf(stats[0].c_str() + at, ", prewarm %llu progs %llu pipes", &progs, &pipes), 2) << stats[0];
    EXPECT_GT(progs, 0u) << "programs of the recorded variants made by prewarming: " << stats[0];
    EXPECT_GT(pipes, 0u) << "their pipelines queued by prewarming: " << stats[0];
    EXPECT_EQ(tavo_test::lines_with(played.run.err, "[variant-miss]"), std::vector<std::string>{})
        << "a program compiled SPIR-V of its own";
    EXPECT_NE(played.run.err.find("[prewarm] " + std::to_string(v.records) + " shader variants known"),
              std::string::npos)
        << played.run.err;
    EXPECT_TRUE(played.rgba == recording.rgba) << "the same picture";
}

TEST(PrewarmDemo, PipelinesEvictedUnderABudgetComeBack)
{
    TempDir dir;
    // Linked pipelines are not replaced by optimised ones here: a pipeline
    // with an optimisation still queued is never evicted, and on a busy
    // machine the background queue may not have reached it by frame 30.
    const ffk::shot s = ffk::run_demo_in(dir,
                                         {{"TAVO_DEMO_PROGRAM_CYCLE", "1"},
                                          {"TAVO_PIPE_BUDGET", "2"},
                                          {"TAVO_PIPE_MIN_AGE", "1"},
                                          {"TAVO_GPL_OPTIMIZE", "0"}},
                                         60);
    expect_scene(s, 60);
    const std::vector<std::string> evictions = tavo_test::lines_with(s.run.err, "[vk] pipeline eviction: ");
    ASSERT_FALSE(evictions.empty()) << s.run.err;
    unsigned n = 0;
    EXPECT_EQ(std::sscanf(evictions[0].c_str(), "[vk] pipeline eviction: %u not drawn for 1+ frames", &n), 1);
    EXPECT_GT(n, 0u);
    EXPECT_EQ(s.run.err.find("draw skipped"), std::string::npos) << "every evicted pipeline was built again";
}

TEST(PrewarmDemo, AWaitBudgetSkipsDrawsOfTheFirstFrameOnly)
{
    TempDir dir;
    // Builds slow enough that the one posted just before a draw's check is
    // never finished by then.
    const ffk::shot s = ffk::run_demo_in(dir, {{"TAVO_PIPE_WAIT_MS", "1"}, {"TAVO_TEST_SLOW_BUILD", "200"}});
    expect_scene(s, 3);
    EXPECT_NE(s.run.err.find("[vk] pipeline wait budget: 1 ms per frame (TAVO_PIPE_WAIT_MS=0: off)\n"),
              std::string::npos);
    EXPECT_NE(s.run.err.find("[vk] draw skipped at exec:6339 (1 so far)\n"), std::string::npos) << s.run.err;
}

}  // namespace
