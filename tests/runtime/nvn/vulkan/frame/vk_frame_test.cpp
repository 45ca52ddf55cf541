// The swapchain and frame path on lavapipe with validation and
// synchronization validation: cleared frames read back into PNG files (on
// SDL's offscreen driver and under an Xvfb the test starts), resizes and
// recreate requests between frames, and the exit handler keeping a failing
// test binary's status.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "runtime/nvn/vulkan/frame/vk_swapchain.h"
#include "tests/runtime/nvn/vulkan/vk_test_support.h"
#include "tests/support/stb_image_static.h"

namespace {

struct png {
    int w = 0, h = 0;
    std::string rgba;
};

png load_png(const std::string &path)
{
    png p;
    int n = 0;
    unsigned char *data = stbi_load(path.c_str(), &p.w, &p.h, &n, 4);
    if (!data) return p;
    p.rgba.assign(reinterpret_cast<const char *>(data), (size_t)p.w * p.h * 4);
    stbi_image_free(data);
    return p;
}

// Counts the pixels that are not (255, 128 +- 1, 0, 255).
size_t wrong_pixels(const png &p)
{
    size_t bad = 0;
    for (size_t i = 0; i + 3 < p.rgba.size(); i += 4) {
        const auto *px = reinterpret_cast<const uint8_t *>(p.rgba.data() + i);
        if (px[0] != 255 || px[1] < 127 || px[1] > 129 || px[2] != 0 || px[3] != 255) bad++;
    }
    return bad;
}

const float kOrange[4] = {1.0f, 0.5f, 0.0f, 1.0f};

class VkFrame : public testing::Test {
protected:
    static void SetUpTestSuite() { vkt::device_up(); }
};

// Every swapchain image once more than the count, each saved and checked.
void clear_and_save_every_image()
{
    tavo_test::TempDir dir;
    int w = 0, h = 0;
    ASSERT_TRUE(SDL_GetWindowSizeInPixels(ui_window(), &w, &h));
    ASSERT_GE(g_vk.sc_count, 2u);
    for (uint32_t i = 0; i <= g_vk.sc_count; i++) {
        ASSERT_EQ(vk_frame_begin(kOrange), 1);
        EXPECT_EQ(vk_frame_open(), 1);
        const std::string path = dir.file("frame" + std::to_string(i) + ".png");
        vk_frame_end(path.c_str());
        EXPECT_EQ(vk_frame_open(), 0);
        const png p = load_png(path);
        ASSERT_EQ(p.w, w) << path;
        ASSERT_EQ(p.h, h) << path;
        EXPECT_EQ(wrong_pixels(p), 0u) << "frame " << i << " image " << vk_frame_image_index();
    }
    std::fprintf(stderr, "[test] %s: %u swapchain images, format %d\n", SDL_GetCurrentVideoDriver(), g_vk.sc_count,
                 (int)g_vk.sc_format);
    vkt::expect_validation_clean();
}

TEST_F(VkFrame, ClearedFramesReadBackAsPngOffscreen)
{
    if (vkt::is_child()) GTEST_SKIP() << "run by the parent only";
    clear_and_save_every_image();
}

TEST_F(VkFrame, ClearedFramesReadBackAsPngUnderX11)
{
    if (vkt::is_child()) {
        if (!std::getenv("VKT_X11")) GTEST_SKIP();
        ASSERT_STREQ(SDL_GetCurrentVideoDriver(), "x11");
        clear_and_save_every_image();
        return;
    }
    vkt::xvfb x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    const auto r = vkt::run_self("VkFrame.ClearedFramesReadBackAsPngUnderX11",
                                 {{"DISPLAY", x.display}, {"SDL_VIDEO_DRIVER", "x11"}, {"VKT_X11", "1"}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find("[test] x11: "), std::string::npos) << r.err;
}

TEST_F(VkFrame, ResizesAndRecreateRequestsBetweenFrames)
{
    if (vkt::is_child()) GTEST_SKIP();
    tavo_test::TempDir dir;
    const int sizes[][2] = {{320, 180}, {400, 300}, {256, 256}, {640, 360}, {333, 177}};
    for (int i = 0; i < 100; i++) {
        const int *s = sizes[(i / 3) % 5];
        if (i % 3 == 0) {
            ASSERT_TRUE(SDL_SetWindowSize(ui_window(), s[0], s[1]));
            SDL_SyncWindow(ui_window());
        }
        if (i % 7 == 0) vk_request_swapchain_recreate();
        int w = 0, h = 0;
        SDL_GetWindowSizeInPixels(ui_window(), &w, &h);
        ASSERT_EQ(vk_frame_begin(kOrange), 1) << i;
        // A new size gets its swapchain at the frame begin, before the acquire.
        ASSERT_EQ(g_vk.sc_width, (uint32_t)w) << i;
        ASSERT_EQ(g_vk.sc_height, (uint32_t)h) << i;
        const std::string path = dir.file("f.png");
        vk_frame_end(i % 10 == 9 ? path.c_str() : nullptr);
        if (i % 10 == 9) {
            const png p = load_png(path);
            EXPECT_EQ(p.w, w);
            EXPECT_EQ(p.h, h);
            EXPECT_EQ(wrong_pixels(p), 0u) << i;
        }
    }
    vkt::expect_validation_clean();
}

TEST_F(VkFrame, SuspendAndResumeKeepTheClearedImage)
{
    if (vkt::is_child()) GTEST_SKIP();
    tavo_test::TempDir dir;
    ASSERT_EQ(vk_frame_begin(kOrange), 1);
    vk_frame_suspend();
    vk_frame_resume();
    const uint64_t ext = vk_frame_extent();
    EXPECT_EQ((uint32_t)ext, g_vk.sc_width);
    EXPECT_EQ((uint32_t)(ext >> 32), g_vk.sc_height);
    vk_frame_end(dir.file("s.png").c_str());
    EXPECT_EQ(wrong_pixels(load_png(dir.file("s.png"))), 0u);
    // Nothing is open now: ending again does nothing.
    vk_frame_end(dir.file("t.png").c_str());
    EXPECT_FALSE(tavo_test::file_exists(dir.file("t.png")));
    vkt::expect_validation_clean();
}

TEST_F(VkFrame, SavePngReportsAFolderThatIsNotThere)
{
    if (vkt::is_child()) GTEST_SKIP();
    const uint8_t px[4] = {1, 2, 3, 4};
    testing::internal::CaptureStderr();
    EXPECT_EQ(vk_save_png("/nonexistent-folder/x.png", px, 1, 1), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[vk] saving /nonexistent-folder/x.png failed: No such file or directory\n"), std::string::npos)
        << err;
}

// Run only as a child: a test binary whose device is up and whose test
// fails must end with a failing status, through the exit handler.
TEST_F(VkFrame, DeliberateFailureInChild)
{
    if (!std::getenv("VKT_DELIBERATE_FAIL")) GTEST_SKIP();
    ASSERT_EQ(vk_frame_begin(kOrange), 1);
    vk_frame_end(nullptr);
    ADD_FAILURE() << "deliberate failure";
}

TEST_F(VkFrame, AFailingTestBinaryExitsNonZero)
{
    if (vkt::is_child()) GTEST_SKIP();
    const auto r = vkt::run_self("VkFrame.DeliberateFailureInChild", {{"VKT_DELIBERATE_FAIL", "1"}});
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("deliberate failure"), std::string::npos) << r.out;
}

}  // namespace
