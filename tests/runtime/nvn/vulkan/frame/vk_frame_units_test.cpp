// The frame path's decisions without a device: swapchain image count and
// present mode, the wide-box flag, the read-back byte order, the
// pipeline-cache header check, the placement with bars, the scene-aspect
// probe and the V-Sync repeat count.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/nvn/vulkan/pipelines/vk_pipeline_cache.h"
#include "runtime/nvn/vulkan/frame/vk_present.h"
#include "runtime/nvn/vulkan/frame/vk_swapchain.h"

namespace {

// The cases expect the minimum plus one, lowered to a nonzero maximum, then capped at 8 even when
// that falls below the minimum: for {10, 16}, 11 stays under 16 but becomes 8.
TEST(VkSwapchainChoice, ImageCount)
{
    const struct {
        uint32_t min, max, want;
    } cases[] = {
        {2, 0, 3},  // no maximum
        {2, 8, 3},  {3, 3, 3},  // maximum equals the minimum: exactly that
        {4, 4, 4},  {2, 2, 2},  {1, 2, 2},  // maximum not above minimum + 1
        {7, 0, 8},  {8, 0, 8},  {8, 8, 8},  {10, 16, 8}, {12, 12, 8},  // never more than 8
    };
    for (const auto &c : cases) EXPECT_EQ(vk_sc_image_count(c.min, c.max), c.want) << c.min << " " << c.max;
}

// Each row expects a mode, a flag, a name and a suffix. The name is what was asked even when the
// surface lacks it ("mailbox" with no mailbox gives FIFO), and the suffix appears only with the
// V-Sync flag.
TEST(VkSwapchainChoice, PresentMode)
{
    const VkPresentModeKHR all[] = {VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR,
                                    VK_PRESENT_MODE_FIFO_KHR};
    const VkPresentModeKHR fifo_only[] = {VK_PRESENT_MODE_FIFO_KHR};
    const VkPresentModeKHR no_mailbox[] = {VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_FIFO_KHR};
    struct row {
        const char *what;
        vk_present_inputs in;
        const VkPresentModeKHR *modes;
        uint32_t n;
        VkPresentModeKHR want;
        uint8_t vsync;
        const char *name, *suffix;
    };
    // The baseline has no mode asked by name, the V-Sync setting on and 60 fps, and picks FIFO
    // with the flag. Each row below changes one or two fields from it.
    const vk_present_inputs vsync60{nullptr, 1, 60, 0, 0, 0, 0};
    // Copies the baseline before applying the change, so one row's edit never leaks into the next.
    auto with = [&](auto change) {
        vk_present_inputs in = vsync60;
        change(in);
        return in;
    };
    const row rows[] = {
        {"vsync option", vsync60, all, 3, VK_PRESENT_MODE_FIFO_KHR, 1, "fifo", " (V-Sync option)"},
        {"fifo asked by name sets no flag", with([](vk_present_inputs &i) { i.env_present = "fifo"; }), all, 3,
         VK_PRESENT_MODE_FIFO_KHR, 0, "fifo", ""},
        {"immediate by name", with([](vk_present_inputs &i) { i.env_present = "immediate"; }), all, 3,
         VK_PRESENT_MODE_IMMEDIATE_KHR, 0, "immediate", ""},
        {"mailbox by name", with([](vk_present_inputs &i) { i.env_present = "mailbox"; }), all, 3,
         VK_PRESENT_MODE_MAILBOX_KHR, 0, "mailbox", ""},
        {"unknown name is fifo", with([](vk_present_inputs &i) { i.env_present = "sometimes"; }), all, 3,
         VK_PRESENT_MODE_FIFO_KHR, 0, "sometimes", ""},
        {"vsync off", with([](vk_present_inputs &i) { i.vsync_setting = 0; }), all, 3, VK_PRESENT_MODE_MAILBOX_KHR, 0,
         "mailbox", ""},
        {"fps 0 (unlimited)", with([](vk_present_inputs &i) { i.fps = 0; }), all, 3, VK_PRESENT_MODE_MAILBOX_KHR, 0,
         "mailbox", ""},
        {"fps 61", with([](vk_present_inputs &i) { i.fps = 61; }), all, 3, VK_PRESENT_MODE_MAILBOX_KHR, 0, "mailbox",
         ""},
        {"fps 1", with([](vk_present_inputs &i) { i.fps = 1; }), all, 3, VK_PRESENT_MODE_FIFO_KHR, 1, "fifo",
         " (V-Sync option)"},
        {"period scale", with([](vk_present_inputs &i) { i.period_scale = 1; }), all, 3, VK_PRESENT_MODE_MAILBOX_KHR,
         0, "mailbox", ""},
        {"hidden", with([](vk_present_inputs &i) { i.hidden = 1; }), all, 3, VK_PRESENT_MODE_MAILBOX_KHR, 0,
         "mailbox", ""},
        {"hidden with the vsync test", with([](vk_present_inputs &i) { i.hidden = i.vsync_test = 1; }), all, 3,
         VK_PRESENT_MODE_FIFO_KHR, 1, "fifo", " (V-Sync option)"},
        {"deterministic", with([](vk_present_inputs &i) { i.deterministic = 1; }), all, 3,
         VK_PRESENT_MODE_MAILBOX_KHR, 0, "mailbox", ""},
        {"no mailbox offered gives fifo", with([](vk_present_inputs &i) { i.vsync_setting = 0; }), no_mailbox, 2,
         VK_PRESENT_MODE_FIFO_KHR, 0, "mailbox", ""},
        {"immediate not offered", with([](vk_present_inputs &i) { i.env_present = "immediate"; }), fifo_only, 1,
         VK_PRESENT_MODE_FIFO_KHR, 0, "immediate", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The modes array and its count go in together; n must match the array, or the pick reads
        // past it or misses modes.
        const vk_present_choice c = vk_present_mode_pick(&r.in, r.modes, r.n);
        EXPECT_EQ(c.mode, r.want);
        EXPECT_EQ(c.vsync, r.vsync);
        EXPECT_STREQ(c.name, r.name);
        EXPECT_STREQ(c.suffix, r.suffix);
    }
}

// The box flag is set when the aspect departs from 16:9 by more than 0.02: 1366/768 is 1.7786,
// against 1.7778, while 1920/1200 is 1.6 and 1024/768 is 1.333.
TEST(VkSwapchainChoice, WideBox)
{
    EXPECT_EQ(vk_wide_box_for(1920, 1080), 0);
    EXPECT_EQ(vk_wide_box_for(1280, 720), 0);
    EXPECT_EQ(vk_wide_box_for(1366, 768), 0);  // 1.7786: within 0.02
    EXPECT_EQ(vk_wide_box_for(1920, 1200), 1);
    EXPECT_EQ(vk_wide_box_for(2560, 1080), 1);
    EXPECT_EQ(vk_wide_box_for(1024, 768), 1);
}

// The two source pixels carry alphas of 0 and 77. Every case expects 255, so alpha is always
// forced opaque, and only the B8G8R8A8 formats swap the first and third bytes.
TEST(VkSwapchainChoice, ReadbackByteOrder)
{
    const uint8_t src[8] = {10, 20, 30, 0, 1, 2, 3, 77};
    const struct {
        VkFormat f;
        uint8_t want[8];
    } cases[] = {
        {VK_FORMAT_B8G8R8A8_UNORM, {30, 20, 10, 255, 3, 2, 1, 255}},
        {VK_FORMAT_B8G8R8A8_SRGB, {30, 20, 10, 255, 3, 2, 1, 255}},
        {VK_FORMAT_R8G8B8A8_UNORM, {10, 20, 30, 255, 1, 2, 3, 255}},
        {VK_FORMAT_R8G8B8A8_SRGB, {10, 20, 30, 255, 1, 2, 3, 255}},
    };
    for (const auto &c : cases) {
        uint8_t px[8];
        std::memcpy(px, src, 8);
        vk_readback_fix(px, 2, c.f);
        EXPECT_EQ(std::memcmp(px, c.want, 8), 0) << c.f;
    }
}

// Lays out the Vulkan pipeline cache header: header size, version, vendor ID, device ID, each 4
// bytes from offset 0, then a 16-byte UUID at 16, all in host byte order.
std::vector<uint8_t> header(uint32_t size, uint32_t version, uint32_t vendor, uint32_t device, uint8_t uuid0,
                            size_t total)
{
    std::vector<uint8_t> h(total, 0);
    auto put = [&](size_t at, uint32_t v) {
        // Fields that do not fit are skipped, so a buffer shorter than 32 bytes can still be built
        // for the rejection case.
        if (at + 4 <= h.size()) std::memcpy(h.data() + at, &v, 4);
    };
    put(0, size);
    put(4, version);
    put(8, vendor);
    put(12, device);
    // The UUID bytes count up from uuid0, so 0x40 matches the expected UUID built below and 0x41
    // differs in every byte.
    for (size_t i = 0; i < 16 && 16 + i < h.size(); i++) h[16 + i] = (uint8_t)(uuid0 + i);
    return h;
}

TEST(VkPipelineCacheHeader, Checks)
{
    uint8_t uuid[16];
    for (int i = 0; i < 16; i++) uuid[i] = (uint8_t)(0x40 + i);
    const struct {
        const char *what;
        std::vector<uint8_t> bytes;
        int ok;
    } cases[] = {
        {"valid, header only", header(32, 1, 0x10005, 7, 0x40, 32), 1},
        {"valid with driver data", header(32, 1, 0x10005, 7, 0x40, 200), 1},
        {"header size larger than 32 within the file", header(48, 1, 0x10005, 7, 0x40, 64), 1},
        {"header size past the end", header(300, 1, 0x10005, 7, 0x40, 200), 0},
        {"header size below 32", header(16, 1, 0x10005, 7, 0x40, 200), 0},
        {"shorter than a header", header(32, 1, 0x10005, 7, 0x40, 31), 0},
        {"version two", header(32, 2, 0x10005, 7, 0x40, 64), 0},
        {"other vendor", header(32, 1, 0x10de, 7, 0x40, 64), 0},
        {"other device", header(32, 1, 0x10005, 8, 0x40, 64), 0},
        {"other UUID", header(32, 1, 0x10005, 7, 0x41, 64), 0},
    };
    // The check accepts a header size of 32 or more that fits the buffer, version 1 and the
    // expected vendor, device and UUID. Any trailing driver data is allowed.
    for (const auto &c : cases)
        EXPECT_EQ(vk_pipeline_cache_header_ok(c.bytes.data(), c.bytes.size(), 0x10005, 7, uuid), c.ok) << c.what;
    // A null buffer of length zero is rejected, not read.
    EXPECT_EQ(vk_pipeline_cache_header_ok(nullptr, 0, 0x10005, 7, uuid), 0);
}

TEST(VkPresentPlacement, FitWithBars)
{
    const struct {
        const char *what;
        vk_rect place;
        uint32_t tw, th;
        int fitted;
        vk_rect want;
    } cases[] = {
        {"4:3 in 1280x720: bars of 160", {0, 0, 1280, 720}, 1024, 768, 1, {160, 0, 960, 720}},
        {"16:9 in 16:9", {0, 0, 1280, 720}, 1920, 1080, 0, {0, 0, 1280, 720}},
        {"within 2 %", {0, 0, 1280, 720}, 1900, 1080, 0, {0, 0, 1280, 720}},
        {"21:9 texture in 16:9: bars above and below", {0, 0, 1920, 1080}, 2520, 1080, 1, {0, 128.5714f, 1920, 822.8571f}},
        {"offset placement", {100, 50, 1280, 720}, 640, 480, 1, {260, 50, 960, 720}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vk_rect out;
        EXPECT_EQ(vk_placement_fit(c.place, c.tw, c.th, &out), c.fitted);
        EXPECT_NEAR(out.x, c.want.x, 0.01);
        EXPECT_NEAR(out.y, c.want.y, 0.01);
        EXPECT_NEAR(out.w, c.want.w, 0.01);
        EXPECT_NEAR(out.h, c.want.h, 0.01);
    }
    // 16:9 in 2560x1080: width 1080 * 16 / 9 = 1920, centred at (2560 - 1920) / 2 = 320.
    const vk_rect at169 = vk_place_at_aspect(2560, 1080, 16.0 / 9.0);
    EXPECT_NEAR(at169.x, 320, 0.01);
    EXPECT_NEAR(at169.w, 1920, 0.01);
    EXPECT_NEAR(at169.h, 1080, 0.01);
}

TEST(VkPresentPlacement, SceneAspectProbe)
{
    const struct {
        int original;
        double w, h;
        int no_scale, want;
    } cases[] = {
        {0, 2560, 1080, 0, 1},  // 21:9, unlocked
        {1, 2560, 1080, 0, 0},  // "original"
        {0, 2560, 1080, 1, 0},  // TOLVENAR_NO_SCALE
        {0, 1920, 1080, 0, 0},  // 16:9 itself
        {0, 1366, 768, 0, 0},   // within 0.5 % of 16:9
        {0, 1920, 1200, 0, 1},  // 16:10
        {0, 1024, 768, 0, 1},   // 4:3 edge
        {0, 1000, 800, 0, 0},   // 5:4: narrower than 4:3
        {0, 5120, 1440, 0, 1},  // 32:9 edge
        {0, 6000, 1440, 0, 0},  // wider than 32:9
    };
    for (const auto &c : cases)
        EXPECT_EQ(vk_aspect_probe(c.original, c.w, c.h, c.no_scale), c.want) << c.w << "x" << c.h;
}

TEST(VkPresentPlacement, NextSceneAspect)
{
    const struct {
        double factor;
        int probe, scene;
        float want;
    } cases[] = {
        {1.3333333, 1, 1, 2.3703704f},  // 21:9 window: the factor widens 16:9
        {1.0, 1, 1, 0.0f},              // a factor of exactly 1: the game's own
        {1.3333333, 0, 1, 0.0f},        // no probe
        {1.3333333, 1, 0, 0.0f},        // no widened scene (no camera asked lately)
        {0.75, 1, 1, 1.3333333f},       // narrower than 16:9
    };
    for (const auto &c : cases)
        EXPECT_NEAR(vk_scene_aspect_next(c.factor, c.probe, c.scene), c.want, 1e-5) << c.factor;
}

TEST(VkPresentPlacement, OutputSizeOfTheSourceAsPlaced)
{
    const struct {
        float w, h, crop[4];
        uint32_t u, s;
    } cases[] = {
        {1920, 1080, {0, 0, 1, 1}, 1920, 1080},
        {1440, 1080, {0, 0, 1, 1}, 1440, 1080},         // fitted with bars: the placement
        {960, 540, {0, 0, 0.5f, 0.5f}, 1920, 1080},     // half the image shown: twice the size
        {1000.4f, 700.5f, {0, 0, 1, 1}, 1000, 701},     // rounded to the nearest
        {800, 600, {0, 0, 0, -1}, 800, 600},            // crop sides of 0 or below: the placement
        {16000, 9000, {0, 0, 0.5f, 0.5f}, 16384, 16384}, // at most 16384
        {0, 0, {0, 0, 1, 1}, 0, 0},
    };
    for (const auto &c : cases) {
        // Starting both at 1 shows that even the 0x0 case writes its outputs.
        uint32_t u = 1, s = 1;
        vk_present_output_size(c.w, c.h, c.crop, &u, &s);
        EXPECT_EQ(u, c.u) << c.w << "x" << c.h;
        EXPECT_EQ(s, c.s) << c.w << "x" << c.h;
    }
}

TEST(VkPresentVsync, RepeatCount)
{
    const struct {
        double hz;
        int fps, want;
    } cases[] = {
        {144, 60, 0},   // 2.4: not within 2 % of 2
        {120, 60, 2},   {119.88, 60, 2}, {60, 60, 0},  {240, 30, 8}, {240, 60, 4}, {144, 30, 0},
        {165, 30, 0},   {90, 30, 3},     {300, 30, 0}, // 10: more than 8
        {0, 60, 0},     {120, 0, 0},
    };
    for (const auto &c : cases) EXPECT_EQ(vk_vsync_repeat_count(c.hz, c.fps), c.want) << c.hz << " Hz " << c.fps;
}

// Repeats as the present loop makes them: each takes one display period.
int repeats_made(uint64_t late_ns, double hz, int fps)
{
    const int n = vk_vsync_repeat_count(hz, fps);
    int made = 0;
    uint64_t since = late_ns;
    // Starting at 1 allows at most count - 1 repeats after the frame itself. Each repeat pushes
    // the time since the frame one display period later, and the loop stops at the first repeat
    // that no longer fits.
    for (int i = 1; i < n && vk_vsync_repeat_fits(since, hz, fps); i++) {
        made++;
        since += (uint64_t)(1e9 / hz);
    }
    return made;
}

TEST(VkPresentVsync, FewerRepeatsWhenLate)
{
    // At 240 Hz and 30 fps the count is 8, so an on-time frame makes 7 repeats of about 4.17 ms.
    // Being 10 ms late leaves room for 5, and 30 ms of a 33.3 ms frame leaves none.
    EXPECT_EQ(repeats_made(0, 240, 30), 7);
    EXPECT_EQ(repeats_made(10000000, 240, 30), 5);  // 10 ms late
    EXPECT_EQ(repeats_made(30000000, 240, 30), 0);  // no room left
    // 120 Hz at 60 fps counts 2, so one repeat, while 144 Hz counts 0 and repeats nothing.
    EXPECT_EQ(repeats_made(0, 120, 60), 1);
    EXPECT_EQ(repeats_made(0, 144, 60), 0);
}

}  // namespace
