// The demo's first-frames scenario through the program (lavapipe with
// validation, SDL's offscreen driver, a working folder of its own, the FPS
// overlay, upscaler and antialiasing off): the window shot of its third
// 1280x720 frame must equal the picture this test rasterises from the scene
// the scenario is asked to draw (listed below, in the window's pixels with y
// up from the bottom row): exact where coverage, depth, scissor, flat
// colours and fetched texels decide, within 1 where colours are blended or
// interpolated; the same picture, byte for byte, with shader builds on the
// calling thread and the render worker on and off. Its counted 10x10 square passes 100 samples
// in every frame; the report made before any counting reads 0x100000.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/runtime/nvn/vulkan/first_frames_kit.h"
#include "tests/runtime/nvn/vulkan/vk_demo_validation.h"
#include "tests/support/test_util.h"

namespace {

using namespace ffk;

TEST(FirstFramesDemo, WindowShotEqualsTheSceneAndTheSquareCountsAHundred)
{
    const picture want = scene();
    // Shader builds on worker threads and on the calling thread, the render
    // worker off and on.
    const std::map<std::string, std::string> runs[] = {
        {{"TOLVENAR_SYNC_SHADERS", "1"}, {"TAVO_ASYNC_RENDER", "0"}},
        {{"TAVO_ASYNC_RENDER", "1"}},
        {{"TAVO_ASYNC_RENDER", "0"}},
    };
    std::vector<uint8_t> first_shot;
    for (const auto &env : runs) {
        std::string what;
        for (const auto &e : env) what += e.first + "=" + e.second + " ";
        SCOPED_TRACE(what);
        const shot s = run_demo(env);
        const std::string &err = s.run.err;
        EXPECT_EQ(s.run.signal, 0) << err;
        ASSERT_EQ(s.run.exit_code, 0) << err;
        EXPECT_EQ(err.find("FATAL"), std::string::npos) << err;
        EXPECT_EQ(err.find("draw skipped"), std::string::npos) << err;
        EXPECT_EQ(vk_demo::unexpected_validation(err), std::vector<std::string>{});
        EXPECT_EQ(tavo_test::lines_with(err, "[demo] first-frames: "),
                  (std::vector<std::string>{"[demo] first-frames: type 1 before any reset reads 0x100000",
                                            "[demo] first-frames: frame 1: the 10x10 square passed 100 samples",
                                            "[demo] first-frames: frame 2: the 10x10 square passed 100 samples",
                                            "[demo] first-frames: frame 3: the 10x10 square passed 100 samples"}))
            << err;
        EXPECT_NE(err.find("[vk] saved build/window.png (1280x720)\n"), std::string::npos) << err;
        ASSERT_EQ(s.w, kW) << err;
        ASSERT_EQ(s.h, kH) << err;
        std::string first;
        EXPECT_EQ(wrong_pixels(s, want, &first), 0u) << "first wrong pixel " << first;
        // Blended and interpolated pixels too: the same in every run.
        if (first_shot.empty())
            first_shot = s.rgba;
        else
            EXPECT_TRUE(s.rgba == first_shot) << "the shot differs from the first run's";
    }
}

}  // namespace
