// The SPIR-V pack across runs of the program: the clears-copies scenario
// compiles its built-in shaders on its first run in a working folder; a
// second run there finds every one of them in the pack and leaves the pack
// and its index exactly as they were.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_util.h"

namespace {

using tavo_test::RunResult;
using tavo_test::TempDir;

RunResult run_clears_copies(const TempDir &cwd)
{
    tavo_test::RunOptions opt;
    opt.cwd = cwd.path;
    opt.set_env = {{"TAVO_DEMO_SCENARIO", "clears-copies"}, {"TOLVENAR_DATA_ROOT", tavo_test::package_dir()}};
    for (const char *v : {"TOLVENAR_GAME_LIB", "TAVO_RELAUNCH", "TAVO_DETERMINISTIC", "TOLVENAR_VK_NO_SPIRV_CACHE",
                          "TAVO_SPIRV_LOOSE", "TOLVENAR_VK_OPT"})
        opt.unset_env.push_back(v);
    opt.timeout_s = 240;
    return tavo_test::run({tavo_test::package_dir() + "/build/tavo", tavo_test::package_dir() + "/targets"}, opt);
}

TEST(SpirvPackDemo, SecondRunFindsEveryShaderAndLeavesThePack)
{
    TempDir cwd;
    const RunResult first = run_clears_copies(cwd);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(tavo_test::lines_with(first.err, "[shader] spirv pack: "),
              std::vector<std::string>{"[shader] spirv pack: 0 shaders (0 MB)"})
        << first.err;
    const std::string pack = tavo_test::read_file(cwd.file("cache/spirv.pack"));
    const std::string index = tavo_test::read_file(cwd.file("cache/spirv.idx"));
    const size_t entry_bytes = 24;
    ASSERT_FALSE(pack.empty()) << first.err;
    ASSERT_EQ(index.size() % entry_bytes, 0u);
    const size_t shaders = index.size() / entry_bytes;
    ASSERT_GT(shaders, 0u);

    const RunResult second = run_clears_copies(cwd);
    ASSERT_EQ(second.exit_code, 0) << second.err;
    const std::vector<std::string> lines = tavo_test::lines_with(second.err, "[shader] spirv pack: ");
    ASSERT_EQ(lines.size(), 1u) << second.err;
    EXPECT_EQ(lines[0].rfind("[shader] spirv pack: " + std::to_string(shaders) + " shaders (", 0), 0u) << lines[0];
    EXPECT_TRUE(tavo_test::read_file(cwd.file("cache/spirv.pack")) == pack) << "the pack changed";
    EXPECT_TRUE(tavo_test::read_file(cwd.file("cache/spirv.idx")) == index) << "the index changed";
    // Both runs drew the same result.
    const std::vector<std::string> crc1 = tavo_test::lines_with(first.err, "[demo] clears-copies: readback crc");
    EXPECT_EQ(crc1.size(), 1u) << first.err;
    EXPECT_EQ(tavo_test::lines_with(second.err, "[demo] clears-copies: readback crc"), crc1);
}

}  // namespace
