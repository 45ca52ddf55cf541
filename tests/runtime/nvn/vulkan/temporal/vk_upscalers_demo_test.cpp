// The upscaler bridges through the program on the demo game ("post":
// a 320x180 picture into a 640x360 window; lavapipe, validation on, SDL's
// offscreen driver, a working folder of its own). No vendor library exists
// here, so every path takes its missing-library or not-NVIDIA line and the
// frames are scaled spatially; each run ends with status 0.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/runtime/nvn/vulkan/vk_demo_validation.h"
#include "tests/support/test_util.h"

namespace {

struct demo_run {
    tavo_test::RunResult r;
    // "[dlss] ", "[upscaler] ", "[tmp] ", "[fsr4] " and "[post] " lines, but
    // the device's FSR 4 feature line.
    std::vector<std::string> lines;
};

demo_run run_demo(const std::string &ini)
{
    tavo_test::TempDir dir;
    tavo_test::write_file(dir.file("tavo.ini"), ini);
    tavo_test::RunOptions opt;
    opt.cwd = dir.path;
    opt.set_env = {{"TAVO_DEMO_SCENARIO", "post"},   {"TOLVENAR_DATA_ROOT", tavo_test::package_dir()},
                   {"TOLVENAR_WINDOW", "640x360"},   {"TOLVENAR_WINDOW_SHOT", "5"},
                   {"TOLVENAR_EXIT_AFTER_SHOT", "1"}, {"TOLVENAR_VK_VALIDATION", "1"}};
    opt.unset_env = {"TOLVENAR_GAME_LIB", "TAVO_RELAUNCH", "TAVO_DETERMINISTIC", "TAVO_STRICT", "TOLVENAR_HIDDEN",
                     "TOLVENAR_VK_TRACE", "TAVO_TMP_OFF", "PELLUM_FSR4_LIBRARY", "PELLUM_FSR4_ASSET_DIR",
                     "LD_LIBRARY_PATH"};
    demo_run d;
    d.r = tavo_test::run({tavo_test::package_dir() + "/build/tavo", tavo_test::package_dir() + "/targets"}, opt);
    for (const std::string &line : tavo_test::lines_with(d.r.err, "["))
        for (const char *tag : {"[dlss] ", "[upscaler] ", "[tmp] ", "[fsr4] ", "[post] "})
            if (line.rfind(tag, 0) == 0 && line.rfind("[fsr4] Lite INT8 device features", 0) != 0) d.lines.push_back(line);
    return d;
}

TEST(UpscalersDemo, EachPathFallsBackAndTheRunEnds)
{
    const std::string not_nvidia = "[dlss] La GPU seleccionada no es NVIDIA RTX; DLSS desactivado";
    const std::string not_asked = "[dlss] DLSS no solicitado (elige Automático o DLSS y reinicia)";
    struct Case {
        const char *ini;
        std::vector<std::string> lines;
    } cases[] = {
        {"upscaler=dlss\n",
         {not_nvidia, "[upscaler] auto selected FSR 1 spatial", "[post] 320x180 -> fsr1 640x360"}},
        {"upscaler=auto\n",
         {not_nvidia, "[upscaler] auto selected FSR 1 spatial", "[post] 320x180 -> fsr1 640x360"}},
        {"upscaler=fsr3\nframe_gen=1\n",
         // Frame generation asks for the library at bring-up; the frames are
         // presented as they are (FSR 1 runs only when chosen).
         {not_asked, "[tmp] amd_fidelityfx_vk.so not found: FSR 3 unavailable"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ini);
        const demo_run d = run_demo(c.ini);
        EXPECT_EQ(d.r.signal, 0) << d.r.err;
        EXPECT_EQ(d.r.exit_code, 0) << d.r.err;
        EXPECT_EQ(d.lines, c.lines) << d.r.err;
        EXPECT_EQ(d.r.err.find("FATAL"), std::string::npos) << d.r.err;
        EXPECT_EQ(vk_demo::unexpected_validation(d.r.err), std::vector<std::string>{});
    }
}

}  // namespace
