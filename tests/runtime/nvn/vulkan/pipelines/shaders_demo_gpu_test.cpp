// The SPIR-V pack across runs of the program. A first run in an empty
// folder stores the game's shaders and none of the program's own (the
// tour, with the post chain, clears and the GPU deswizzle of its pattern
// texture, leaves no built-in shader's words in the pack); a second run in
// that folder finds every one of them in the pack and leaves the pack and
// its index exactly as they were.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/nvn/vulkan/pipelines/spirv_internal.h"
#include "tests/support/test_util.h"

namespace {

using tavo_test::RunResult;
using tavo_test::TempDir;

RunResult run_scenario(const TempDir &cwd, const std::string &scenario,
                       const std::map<std::string, std::string> &extra = {})
{
    tavo_test::RunOptions opt;
    opt.cwd = cwd.path;
    opt.set_env = {{"TAVO_DEMO_SCENARIO", scenario}, {"TOLVENAR_DATA_ROOT", tavo_test::package_dir()}};
    for (const auto &e : extra) opt.set_env[e.first] = e.second;
    for (const char *v : {"TOLVENAR_GAME_LIB", "TAVO_RELAUNCH", "TAVO_DETERMINISTIC", "TOLVENAR_VK_NO_SPIRV_CACHE",
                          "TAVO_SPIRV_LOOSE", "TOLVENAR_VK_OPT", "TOLVENAR_GPU_DESWIZZLE", "TOLVENAR_WINDOW_SHOT",
                          "TOLVENAR_EXIT_AFTER_SHOT", "TOLVENAR_HIDDEN"})
        opt.unset_env.push_back(v);
    opt.timeout_s = 240;
    return tavo_test::run({tavo_test::package_dir() + "/build/tavo", tavo_test::package_dir() + "/targets"}, opt);
}

// The modules of the pack, through its index.
std::vector<std::vector<uint32_t>> pack_modules(const TempDir &cwd)
{
    const std::string pack = tavo_test::read_file(cwd.file("cache/spirv.pack"));
    const std::string index = tavo_test::read_file(cwd.file("cache/spirv.idx"));
    std::vector<std::vector<uint32_t>> out;
    for (size_t at = 0; at + sizeof(spirv_index_entry) <= index.size(); at += sizeof(spirv_index_entry)) {
        spirv_index_entry e;
        std::memcpy(&e, index.data() + at, sizeof e);
        if (e.offset + e.length > pack.size() || e.length % 4) continue;
        std::vector<uint32_t> w(e.length / 4);
        std::memcpy(w.data(), pack.data() + e.offset, e.length);
        out.push_back(w);
    }
    return out;
}

// The built-in name whose carried words (any route or setting) equal the
// module; "" for none.
std::string builtin_of(const std::vector<uint32_t> &module)
{
    for (int i = 0; const char *n = spirv_builtin_name(i); i++) {
        for (int v = 0; v < SPIRV_BUILTIN_VARIANTS; v++) {
            size_t count = 0;
            const uint32_t *w = spirv_builtin_words(n, (v & 1) ? (1u << 22) | (3u << 12) : (1u << 22) | (2u << 12),
                                                    (v & 2) != 0, &count);
            if (w && count == module.size() && std::memcmp(w, module.data(), count * 4) == 0) return n;
        }
    }
    return "";
}

TEST(SpirvPackDemo, AFirstRunCachesTheGamesShadersOnly)
{
    TempDir cwd;
    tavo_test::write_file(cwd.file("tavo.ini"), "fps_overlay = 0\nupscaler = fsr\nantialias = smaa\n");
    const RunResult r = run_scenario(cwd, "tour",
                                     {{"TOLVENAR_WINDOW", "1280x720"},
                                      {"TAVO_DEMO_FRAMES", "40"},
                                      {"TOLVENAR_INPUT", "3:A:2"},
                                      {"SDL_VIDEO_DRIVER", "offscreen"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // What the run drew with the program's own shaders.
    EXPECT_NE(r.err.find("[vk] GPU deswizzle on"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[post] 640x360 -> fsr1 smaa 1280x720"), std::string::npos) << r.err;
    const std::vector<std::vector<uint32_t>> modules = pack_modules(cwd);
    EXPECT_GE(modules.size(), 3u) << "the tour's vertex shader and its two fragment shaders";
    for (const std::vector<uint32_t> &m : modules) EXPECT_EQ(builtin_of(m), "") << "a built-in shader in the pack";
}

TEST(SpirvPackDemo, SecondRunFindsEveryShaderAndLeavesThePack)
{
    TempDir cwd;
    const RunResult first = run_scenario(cwd, "first-frames");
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

    const RunResult second = run_scenario(cwd, "first-frames");
    ASSERT_EQ(second.exit_code, 0) << second.err;
    const std::vector<std::string> lines = tavo_test::lines_with(second.err, "[shader] spirv pack: ");
    ASSERT_EQ(lines.size(), 1u) << second.err;
    EXPECT_EQ(lines[0].rfind("[shader] spirv pack: " + std::to_string(shaders) + " shaders (", 0), 0u) << lines[0];
    EXPECT_TRUE(tavo_test::read_file(cwd.file("cache/spirv.pack")) == pack) << "the pack changed";
    EXPECT_TRUE(tavo_test::read_file(cwd.file("cache/spirv.idx")) == index) << "the index changed";
    // Both runs drew the same result.
    const std::vector<std::string> samples = tavo_test::lines_with(first.err, "[demo] first-frames: frame ");
    EXPECT_EQ(samples.size(), 3u) << first.err;
    EXPECT_EQ(tavo_test::lines_with(second.err, "[demo] first-frames: frame "), samples);
}

}  // namespace
