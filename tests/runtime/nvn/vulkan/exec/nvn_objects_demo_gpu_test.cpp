// The demo game's nvn-objects scenario through the program, offscreen on
// lavapipe with validation on, with the render worker off and on: its own
// checks pass (texels read back through the GOB layout, shared frozen
// programs, the window's acquire order), the window and blob lines appear,
// and the control sections land under build/ctrl.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

namespace {

namespace fs = std::filesystem;

TEST(NvnObjectsDemo, WorkerOffAndOn)
{
    const fs::path ctrl = fs::path(tavo_test::package_dir()) / "build" / "ctrl";
    for (const char *async : {"0", "1"}) {
        fs::remove_all(ctrl);
        tavo_test::RunOptions opt;
        opt.cwd = tavo_test::package_dir();
        opt.set_env = {{"TAVO_DEMO_SCENARIO", "nvn-objects"}, {"TAVO_ASYNC_RENDER", async}, {"TAVO_DUMP_CONTROL", "1"},
                       {"TAVO_TRACE_NVN", "1"},
                       // Its programs are code images made to be registered,
                       // never drawn: prewarming would translate them.
                       {"TAVO_PREWARM", "0"}};
        for (const char *v : {"TOLVENAR_GAME_LIB", "TOLVENAR_DATA_ROOT", "TAVO_RELAUNCH", "TAVO_DETERMINISTIC",
                              "TAVO_STRICT", "TAVO_NO_CODE_SNAPSHOT", "TAVO_NO_PROGRAM_FREEZE"})
            opt.unset_env.push_back(v);
        opt.timeout_s = 240;
        const auto r = tavo_test::run({tavo_test::package_dir() + "/build/tavo", "targets"}, opt);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.err.find("[demo] nvn-objects: done\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("[demo] main returned 0\n"), std::string::npos) << r.err;
        EXPECT_EQ(tavo_test::lines_with(r.err, "[nvn] window with "),
                  std::vector<std::string>{"[nvn] window with 3 textures"});
        // The presents compile the built-in present shaders: the SPIR-V
        // cache's own line comes with them.
        std::vector<std::string> shader_lines = tavo_test::lines_with(r.err, "[shader] ");
        std::erase_if(shader_lines, [](const std::string &l) { return l.rfind("[shader] spirv pack", 0) == 0; });
        EXPECT_EQ(shader_lines,
                  (std::vector<std::string>{"[shader] 1 shader blobs copied at registration (0.0 MB)",
                                            "[shader] 2 shader blobs copied at registration (0.0 MB)"}))
            << r.err;
        EXPECT_EQ(r.err.find("FATAL"), std::string::npos) << r.err;
        // Every entry point the scenario uses resolves to a host function.
        const auto resolved = tavo_test::lines_with(r.err, "[nvn] resolve ");
        EXPECT_GT(resolved.size(), 80u);
        for (const std::string &l : resolved) EXPECT_EQ(l.substr(l.size() - 8), " -> host") << l;
        EXPECT_NE(r.err.find(*async == '1' ? "[vk] async render worker on\n" : "[vk] async render worker off"),
                  std::string::npos);

        // One control section per slot and code: the vertex stage's once,
        // two fragment stages.
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(ctrl)) {
            names.push_back(e.path().filename().string());
            std::ifstream in(e.path(), std::ios::binary);
            std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            ASSERT_EQ(bytes.size(), 4096u) << e.path();
            uint32_t magic;
            std::memcpy(&magic, bytes.data(), 4);
            EXPECT_EQ(magic, 0x98761234u) << e.path();
        }
        std::sort(names.begin(), names.end());
        ASSERT_EQ(names.size(), 3u);
        EXPECT_EQ(names[0].rfind("0_", 0), 0u);
        EXPECT_EQ(names[1].rfind("1_", 0), 0u);
        EXPECT_EQ(names[2].rfind("1_", 0), 0u);
    }
    fs::remove_all(ctrl);
}

}  // namespace
