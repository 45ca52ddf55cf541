// backend_present in process on lavapipe (validation on): the two frame
// counters, backend_represent before and after the first present, and the
// scene aspect of a 21:9 window: the camera hook widens 16:9 cameras once the
// probe is on, the frame where the aspect changes is placed at the old one,
// and other aspects pass unchanged with their log lines.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <cmath>
#include <string>

#include "runtime/core/plat/plat.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/vulkan/device/vk_frames.h"
#include "runtime/nvn/vulkan/frame/vk_present.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "tests/runtime/nvn/vulkan/frame/vk_present_kit.h"
#include "tests/runtime/nvn/vulkan/vk_test_support.h"

namespace {

constexpr float kWide = 16.0f / 9.0f;

class PresentFrame : public testing::Test {
protected:
    static void SetUpTestSuite() { vkt::device_up(); }
};

// First in the binary: nothing has been presented yet.
TEST_F(PresentFrame, RepresentBeforeTheFirstPresentOnlyWaits)
{
    ASSERT_EQ(renderer_present_count(), 0u);
    const uint64_t t0 = plat_now_ns();
    backend_represent();
    EXPECT_GE(plat_now_ns() - t0, 15000000ull);
    EXPECT_EQ(renderer_present_count(), 0u);
    EXPECT_EQ(vk_frame_counter(), 0u);
}

TEST_F(PresentFrame, CountersAdvanceTogetherAndRepresentShowsTheLastTexture)
{
    nvn_texture t = vpk::host_texture(320, 180);
    const uint64_t before = renderer_present_count();
    for (int i = 0; i < 3; i++) backend_present(reinterpret_cast<uint64_t>(&t));
    EXPECT_EQ(renderer_present_count(), before + 3);
    EXPECT_EQ(vk_frame_counter(), renderer_present_count());
    backend_represent();
    EXPECT_EQ(renderer_present_count(), before + 4);
    EXPECT_EQ(vk_frame_counter(), before + 4);
    renderer_sync();
    vkt::expect_validation_clean();
}

TEST_F(PresentFrame, SceneAspectOfAWideWindow)
{
    ASSERT_TRUE(SDL_SetWindowSize(ui_window(), 2560, 1080));
    SDL_SyncWindow(ui_window());
    nvn_texture t = vpk::host_texture(320, 180);
    const uint64_t tex = reinterpret_cast<uint64_t>(&t);
    testing::internal::CaptureStderr();
    // The probe is on from the first present in the wide window.
    backend_present(tex);
    // No scene aspect yet: a 16:9 camera keeps its own (and marks the hook used).
    EXPECT_FLOAT_EQ(vk_scene_aspect(kWide, 0), kWide);
    backend_present(tex);
    const float widened = vk_scene_aspect(kWide, 0);
    backend_present(tex);
    // Other aspects pass unchanged; slots other than 0 are widened too.
    EXPECT_FLOAT_EQ(vk_scene_aspect(4.0f / 3.0f, 0), 4.0f / 3.0f);
    const float slot2 = vk_scene_aspect(kWide, 2);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NEAR(widened, 2560.0 / 1080.0, 0.01) << err;
    EXPECT_FLOAT_EQ(slot2, widened);
    EXPECT_NE(err.find("[aspect-state] setting=unlocked probe=1"), std::string::npos) << err;
    EXPECT_NE(err.find("[aspect] next scene aspect 2.37"), std::string::npos) << err;
    EXPECT_NE(err.find("[aspect-hook] camera slot 0 with aspect 1.3333 is not widened (16:9 cameras only)\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[aspect-hook] widening camera slot 2 (aspect 1.7778, was slot-0-only)\n"), std::string::npos)
        << err;
    // The 16:9 texture in the wide placement is fitted with bars, logged.
    EXPECT_NE(err.find("[aspect-fit] presented image 320x180 does not match the placement"), std::string::npos)
        << err;
    renderer_sync();
    vkt::expect_validation_clean();
}

}  // namespace
