// FSR 3.1 and frame generation through AMD's FidelityFX library for Vulkan,
// which does not exist here: without it, the not-found line once and FSR 3.1
// off; with the stand-in library (ffx_vk_fixture.cpp, one child process per
// case since the library is loaded once per run) the missing-entry-points
// line, the loaded line, the frame-generation queues lavapipe cannot give,
// the creation and dispatch descriptions byte by byte, a failed context
// (FSR 3.1 off for the run) and failed dispatches (five lines), and the
// frame-generation swapchain put in place with real presents through its
// replacement functions (queues stood in for), its per-frame configuration
// and preparation, and its refusal without a destroy function.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include "runtime/core/settings.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/device/vkq.h"
#include "runtime/nvn/vulkan/frame/vk_swapchain.h"
#include "runtime/nvn/vulkan/temporal/vk_fsr3.h"
#include "runtime/nvn/vulkan/temporal/vk_fsr3_internal.h"
#include "tests/runtime/nvn/vulkan/temporal/temporal_test_kit.h"
#include "tests/runtime/nvn/vulkan/vk_test_support.h"

namespace {

// ---- the stand-in's log ----------------------------------------------------

struct logged {
    std::string call;
    int ctx = 0;
    uint64_t type = 0;
    std::vector<uint8_t> bytes;
    // Reads a T at a byte offset of the logged description; a read that would run past the end
    // gives a value-initialized T instead, so a short description fails the comparison rather than
    // reading out of bounds. Example: with 432 bytes, at<float>(428) reads bytes 428..431, while
    // at<uint64_t>(428) would need 436 and returns 0.
    template <typename T> T at(size_t offset) const
    {
        T v{};
        if (offset + sizeof v <= bytes.size()) std::memcpy(&v, bytes.data() + offset, sizeof v);
        return v;
    }
};

std::vector<logged> fixture_log(const std::string &err, const std::string &call = "")
{
    std::vector<logged> out;
    for (const std::string &line : tavo_test::lines_with(err, "[ffx-fixture] ")) {
        // The %31s and %8191s widths keep sscanf inside these buffers; a hex field longer than
        // 8191 characters is cut off, so at most 4095 bytes are decoded.
        char name[32], hex[8192];
        int ctx = 0;
        unsigned long long type = 0;
        if (std::sscanf(line.c_str(), "[ffx-fixture] %31s ctx=%d type=0x%llx %8191s", name, &ctx, &type, hex) != 4)
            continue;
        if (!call.empty() && call != name) continue;
        out.push_back({name, ctx, type, tkit::hex_bytes(hex)});
    }
    return out;
}

std::vector<std::string> tmp_lines(const std::string &err) { return tavo_test::lines_with(err, "[tmp] "); }

// Runs fn with stderr captured through gtest's internal capture and returns what it wrote.
std::string captured(const std::function<void()> &fn)
{
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

// ---- one frame's inputs ----------------------------------------------------------

// P[1][1] = 2 (fov 2 atan(1/2)), P[2][3] = -0.25 (near 0.125).
const float kProjection[16] = {1.125f, 0, 0, 0, 0, 2.0f, 0, 0, 0, 0, 0, -0.25f, 0, 0, -1, 0};

// The camera record must live as long as f, because f.camera points into its buffer; a copy of
// frame_inputs would copy that pointer and still point at the original vector's storage.
struct frame_inputs {
    std::vector<uint8_t> camera;
    tmp_ffx_frame f{};
};

// Builds one frame's inputs for a render size rw x rh upscaled to ow x oh. The jitter (0.25,
// -0.375), the 16.5 ms frame time and reset = 1 set here are the values that Descriptions reads
// back at offsets 360, 364, 400 and 408.
frame_inputs frame_of(uint32_t rw, uint32_t rh, uint32_t ow, uint32_t oh, const float *projection = kProjection)
{
    tkit::scene &s = tkit::scene_for(rw, rh, ow, oh);
    // The scene's images are put into their layouts on the current command buffer before any
    // upscale records into it.
    tkit::init_layouts(vk_cmd(), s);
    frame_inputs in;
    in.camera = tkit::camera_record(projection);
    in.f.cb = vk_cmd();
    in.f.color = &s.color->b, in.f.depth = &s.depth->b, in.f.motion = &s.motion->b;
    in.f.reactive = &s.reactive->b, in.f.output = &s.output->b;
    in.f.render_w = rw, in.f.render_h = rh, in.f.out_w = ow, in.f.out_h = oh;
    in.f.jitter[0] = 0.25f, in.f.jitter[1] = -0.375f;
    in.f.frame_ms = 16.5f;
    in.f.reset = 1;
    in.f.camera = in.camera.data();
    return in;
}

// A resource entry: image, type 2, format, size, depth 1, one level, flags 0,
// usage, unordered-access state.
void expect_resource(const logged &d, size_t at, const vk_tex_backend *image, uint32_t format, uint32_t w, uint32_t h,
                     uint32_t usage)
{
    SCOPED_TRACE("resource at " + std::to_string(at));
    // An absent image is expected as a zero handle followed by nine zero words. Otherwise, for the
    // depth input in Descriptions the words are {2, 28, 40, 24, 1, 1, 0, 0, 2}. Entries begin 48
    // bytes apart, and the check covers 8 + 36 = 44 bytes of each, so four bytes per entry go
    // unchecked.
    EXPECT_EQ(d.at<uint64_t>(at), (uint64_t)(image ? image->image : VK_NULL_HANDLE));
    const uint32_t want[9] = {image ? 2u : 0u, image ? format : 0u, image ? w : 0u, image ? h : 0u, image ? 1u : 0u,
                              image ? 1u : 0u, 0, image ? usage : 0u, image ? 2u : 0u};
    for (int k = 0; k < 9; k++) EXPECT_EQ(d.at<uint32_t>(at + 8 + 4 * k), want[k]) << "word " << k;
}

// Wrapped in do/while(0) so the macro acts as one statement. In the parent process every child
// case skips; it runs only when EachCaseInItsOwnProcess starts it in a child.
#define CHILD_ONLY()                                                        \
    do {                                                                    \
        if (!vkt::is_child()) GTEST_SKIP() << "run by Fsr3.EachCaseInItsOwnProcess"; \
    } while (0)

// ---- the cases, each in a child ----------------------------------------------------

TEST(Fsr3Child, NoLibrary)
{
    CHILD_ONLY();
    // The bring-up's output is kept so its lines are checked together with those from the calls
    // that follow.
    const std::string up = vkt::device_up();
    frame_inputs in = frame_of(40, 24, 64, 40);
    const std::string later = captured([&] {
        EXPECT_FALSE(tmp_ffx_load());
        EXPECT_FALSE(tmp_fsr3_upscale(&in.f));
        EXPECT_FALSE(tmp_frame_gen_wanted());
    });
    // A single not-found line across bring-up, the load, the upscale and the frame-generation
    // query, so the failed search is reported once and not on every call.
    EXPECT_EQ(tmp_lines(up + later), std::vector<std::string>{"[tmp] amd_fidelityfx_vk.so not found: FSR 3 unavailable"});
    // Without the library, bring-up does not report frame-generation queues at all.
    EXPECT_EQ(up.find("[vk] no free queues for frame generation"), std::string::npos);
    EXPECT_EQ(g_vk_sc.sc_create, vkCreateSwapchainKHR);
    EXPECT_FALSE(tmp_fg_active());
}

TEST(Fsr3Child, MissingEntryPoints)
{
    CHILD_ONLY();
    // The "no_configure" variant is loaded but lacks entry points; the explicit load still fails,
    // and the whole run prints only the one missing line.
    const std::string up = vkt::device_up() + captured([] { EXPECT_FALSE(tmp_ffx_load()); });
    EXPECT_EQ(tmp_lines(up), std::vector<std::string>{"[tmp] amd_fidelityfx_vk.so: entry points missing"});
}

// Loaded at bring-up for frame generation, which lavapipe's one queue cannot
// serve: the swapchain stays the ordinary one.
TEST(Fsr3Child, LoadedWithoutFrameGenerationQueues)
{
    CHILD_ONLY();
    const std::string up = vkt::device_up();
    EXPECT_EQ(tmp_lines(up), std::vector<std::string>{"[tmp] FidelityFX API loaded (FSR 3.1)"});
    EXPECT_EQ(tavo_test::lines_with(up, "[vk] no free queues"),
              std::vector<std::string>{"[vk] no free queues for frame generation (present -1 acquire -1 compute -1): off"});
    EXPECT_EQ(fixture_log(up, "create").size(), 0u) << "no frame-generation swapchain was asked for";
    EXPECT_EQ(g_vk_sc.sc_create, vkCreateSwapchainKHR);
    EXPECT_EQ(g_vk_sc.sc_present, vkQueuePresentKHR);
    EXPECT_FALSE(tmp_fg_active());
}

TEST(Fsr3Child, FrameGenerationWanted)
{
    CHILD_ONLY();
    vkt::device_up();
    // Each case starts from the saved settings, Vulkan version and environment, plus FSR 3.1 with
    // frame generation on, and then applies its one change. That way no case leaks into the next,
    // and the first case (no change) is the baseline that must be true.
    const settings_block saved = g_settings;
    struct Case {
        const char *what;
        std::function<void()> change;
        bool want;
    } cases[] = {
        {"frame generation on, FSR 3.1", [] {}, true},
        {"compatibility profile", [] { g_settings.gpu_profile = 1; }, false},
        {"Vulkan 1.2", [] { g_vk.api = VK_API_VERSION_1_2; }, false},
        {"frame generation off", [] { g_settings.frame_gen = 0; }, false},
        {"off, but 30 fps cutscenes with it", [] { g_settings.frame_gen = 0, g_settings.cutscenes = 2; }, true},
        {"FSR 1", [] { g_settings.upscaler = SETTINGS_UPSCALER_FSR1; }, false},
        {"FSR 4", [] { g_settings.upscaler = SETTINGS_UPSCALER_FSR4_LITE; }, false},
        {"DLSS", [] { g_settings.upscaler = SETTINGS_UPSCALER_DLSS; }, true},
        {"TAVO_TMP_OFF=1", [] { setenv("TAVO_TMP_OFF", "1", 1); }, false},
        {"TAVO_TMP_OFF=0", [] { setenv("TAVO_TMP_OFF", "0", 1); }, true},
    };
    const uint32_t api = g_vk.api;
    for (const Case &c : cases) {
        g_settings = saved;
        g_vk.api = api;
        // The environment switch is cleared on every pass, because setenv in one case would
        // otherwise still hold in the next.
        unsetenv("TAVO_TMP_OFF");
        g_settings.upscaler = SETTINGS_UPSCALER_FSR3;
        g_settings.frame_gen = 1;
        c.change();
        EXPECT_EQ(tmp_frame_gen_wanted(), c.want) << c.what;
    }
    // Restores the bring-up state after the last case changed it.
    g_settings = saved;
    g_vk.api = api;
    unsetenv("TAVO_TMP_OFF");
}

TEST(Fsr3Child, Descriptions)
{
    CHILD_ONLY();
    vkt::device_up();
    ASSERT_TRUE(tmp_ffx_load());
    frame_inputs in = frame_of(40, 24, 64, 40);
    // Three upscales into one context with different sharpness settings. Setting 1.7 expects
    // sharpening on at 1.0, -1.0 expects on at 0.3, and 0.0 expects off with 0.
    struct Sharp {
        float setting, sharpness;
        uint8_t on;
    } sharp[] = {{1.7f, 1.0f, 1}, {-1.0f, 0.3f, 1}, {0.0f, 0.0f, 0}};
    std::string log = captured([&] {
        for (const Sharp &s : sharp) {
            g_settings.upscale_sharpness = s.setting;
            EXPECT_TRUE(tmp_fsr3_upscale(&in.f));
        }
    });
    renderer_flush();
    // One context for the size, its provider named, its messages relayed.
    const std::vector<std::string> lines = tmp_lines(log);
    EXPECT_EQ(lines, (std::vector<std::string>{"[tmp] FSR warning: fixture context ready ?", "[tmp] FSR error: fixture error",
                                               "[tmp] FSR context 64x40 (fixture provider)"}));
    const std::vector<logged> created = fixture_log(log, "create");
    // The two creates are the description (type 0x10000) and the back-end description chained
    // behind it.
    ASSERT_EQ(created.size(), 2u) << log;
    const logged &c = created[0];
    EXPECT_EQ(c.type, 0x10000u);
    EXPECT_EQ(c.at<uint32_t>(16), 0x150u);
    // Both size pairs at 20..32 carry the 64x40 output size, not the 40x24 render size.
    EXPECT_EQ(c.at<uint32_t>(20), 64u);
    EXPECT_EQ(c.at<uint32_t>(24), 40u);
    EXPECT_EQ(c.at<uint32_t>(28), 64u);
    EXPECT_EQ(c.at<uint32_t>(32), 40u);
    EXPECT_NE(c.at<uint64_t>(40), 0u);
    EXPECT_NE(c.at<uint64_t>(8), 0u) << "the back end is chained behind";
    // The back-end description carries the device, the physical device and the program's device
    // lookup function at 16, 24 and 32.
    const logged &b = created[1];
    EXPECT_EQ(b.type, 3u);
    EXPECT_EQ(b.at<uint64_t>(16), (uint64_t)g_vk.dev);
    EXPECT_EQ(b.at<uint64_t>(24), (uint64_t)g_vk.phys);
    EXPECT_EQ(b.at<uint64_t>(32), (uint64_t)(void *)ffx_device_lookup);
    const std::vector<logged> sent = fixture_log(log, "dispatch");
    ASSERT_EQ(sent.size(), 3u) << log;
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE("sharpness setting " + std::to_string(sharp[i].setting));
        const logged &d = sent[i];
        EXPECT_EQ(d.type, 0x10001u);
        EXPECT_EQ(d.bytes.size(), 432u);
        EXPECT_EQ(d.at<uint64_t>(16), (uint64_t)in.f.cb);
        // The resource entries start at byte 24, one every 48 bytes. The entries at 168 and 264
        // are empty for this frame, and only the output (at 312, at output size) has usage 2.
        expect_resource(d, 24, in.f.color, 10, 40, 24, 0);
        expect_resource(d, 72, in.f.depth, 28, 40, 24, 0);
        expect_resource(d, 120, in.f.motion, 18, 40, 24, 0);
        expect_resource(d, 168, nullptr, 0, 0, 0, 0);
        expect_resource(d, 216, in.f.reactive, 25, 40, 24, 0);
        expect_resource(d, 264, nullptr, 0, 0, 0, 0);
        expect_resource(d, 312, in.f.output, 10, 64, 40, 2);
        EXPECT_EQ(d.at<float>(360), 0.25f);
        EXPECT_EQ(d.at<float>(364), -0.375f);
        // The render size appears as floats at 368/372 and then as integers at 376/380; the output
        // size follows at 384/388.
        EXPECT_EQ(d.at<float>(368), 40.0f);
        EXPECT_EQ(d.at<float>(372), 24.0f);
        EXPECT_EQ(d.at<uint32_t>(376), 40u);
        EXPECT_EQ(d.at<uint32_t>(380), 24u);
        EXPECT_EQ(d.at<uint32_t>(384), 64u);
        EXPECT_EQ(d.at<uint32_t>(388), 40u);
        EXPECT_EQ(d.at<uint8_t>(392), sharp[i].on);
        EXPECT_FLOAT_EQ(d.at<float>(396), sharp[i].sharpness);
        EXPECT_EQ(d.at<float>(400), 16.5f);
        EXPECT_EQ(d.at<float>(404), 1.0f);
        EXPECT_EQ(d.at<uint8_t>(408), 1);
        // Near 0.125 follows from P[2][3] = -0.25 in kProjection. The field of view follows from
        // P[1][1] = 2: 2 atan(1/2) is about 0.9273. The far value at 416 is FLT_MAX.
        EXPECT_EQ(d.at<float>(412), 0.125f);
        EXPECT_EQ(d.at<float>(416), FLT_MAX);
        EXPECT_FLOAT_EQ(d.at<float>(420), 2.0f * std::atan(0.5f));
        EXPECT_EQ(d.at<float>(424), 1.0f);
        EXPECT_EQ(d.at<uint32_t>(428), 2u);
    }
    // No reactive mask, the debug view and checking (in a context made again
    // for a new size, after the old one is gone), a projection without P[2][3].
    const float flat[16] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    frame_inputs other = frame_of(48, 32, 72, 48, flat);
    // Both switches hold only around this one upscale and are cleared at once, so nothing later in
    // this child sees them.
    setenv("TAVO_TMP_NO_REACTIVE", "1", 1);
    setenv("TAVO_TMP_DEBUG", "1", 1);
    log = captured([&] { EXPECT_TRUE(tmp_fsr3_upscale(&other.f)); });
    unsetenv("TAVO_TMP_NO_REACTIVE");
    unsetenv("TAVO_TMP_DEBUG");
    renderer_flush();
    // The new 72x48 output size destroys the first context (ctx=1) before the second is created.
    EXPECT_EQ(tavo_test::lines_with(log, "[ffx-fixture] destroy"), std::vector<std::string>{"[ffx-fixture] destroy ctx=1"});
    const std::vector<logged> again = fixture_log(log, "create");
    ASSERT_EQ(again.size(), 2u) << log;
    EXPECT_EQ(again[0].at<uint32_t>(16), 0x1D0u);
    const std::vector<logged> d2 = fixture_log(log, "dispatch");
    ASSERT_EQ(d2.size(), 1u);
    // With TAVO_TMP_NO_REACTIVE set, the reactive slot at 216 is empty even though the frame has a
    // reactive image.
    expect_resource(d2[0], 216, nullptr, 0, 0, 0, 0);
    // The word at 428 is 2 for the earlier frames and 3 with TAVO_TMP_DEBUG set.
    EXPECT_EQ(d2[0].at<uint32_t>(428), 3u);
    EXPECT_EQ(d2[0].at<float>(412), 0.1f);
    EXPECT_EQ(d2[0].at<float>(420), 0.785f);
    vkt::expect_validation_clean();
}

TEST(Fsr3Child, ContextFailureIsFinal)
{
    CHILD_ONLY();
    vkt::device_up();
    frame_inputs in = frame_of(40, 24, 64, 40);
    const std::string log = captured([&] {
        EXPECT_TRUE(tmp_ffx_load());
        EXPECT_FALSE(tmp_fsr3_upscale(&in.f));
        EXPECT_FALSE(tmp_fsr3_upscale(&in.f));
        EXPECT_FALSE(tmp_ffx_load());
    });
    EXPECT_EQ(tmp_lines(log), std::vector<std::string>{"[tmp] FSR 3 context failed: 7"});
    // Two creates in total means a single attempt: the description plus its chained back end.
    EXPECT_EQ(fixture_log(log, "create").size(), 2u) << "one attempt (description and back end)";
}

TEST(Fsr3Child, DispatchFailuresCostTheirFrame)
{
    CHILD_ONLY();
    vkt::device_up();
    frame_inputs in = frame_of(40, 24, 64, 40);
    const std::string log = captured([&] {
        for (int i = 0; i < 7; i++) EXPECT_FALSE(tmp_fsr3_upscale(&in.f));
        EXPECT_TRUE(tmp_ffx_load());
    });
    EXPECT_EQ(tavo_test::lines_with(log, "[tmp] FSR dispatch failed: 5").size(), 5u) << log;
    EXPECT_EQ(fixture_log(log, "dispatch").size(), 7u);
    renderer_flush();
}

// Lavapipe has one queue: the frame-generation queues are stood in for by
// the main one, so that the library's swapchain can be put in place.
void stand_in_queues()
{
    // All three frame-generation slots (present, acquire, compute) point at queue 0 of the main
    // family.
    for (int i = 0; i < 3; i++) {
        g_vk.fg_family[i] = (int32_t)g_vk.queue_family;
        g_vk.fg_index[i] = 0;
        g_vk.fg_queue[i] = g_vk.queue;
    }
}

VkSwapchainCreateInfoKHR current_swapchain_info()
{
    // Describes the swapchain now in use, with oldSwapchain set to it, so the library's swapchain
    // can replace it.
    VkSwapchainCreateInfoKHR ci{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    ci.surface = g_vk.surface;
    ci.minImageCount = g_vk.sc_count;
    ci.imageFormat = g_vk.sc_format;
    ci.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    ci.imageExtent = {g_vk.sc_width, g_vk.sc_height};
    ci.imageArrayLayers = 1;
    ci.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    ci.preTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    ci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    ci.presentMode = VK_PRESENT_MODE_FIFO_KHR;
    ci.clipped = VK_TRUE;
    ci.oldSwapchain = g_vk.swapchain;
    return ci;
}

// Order matters: the queues are stood in first, the device is waited on before the swapchain is
// replaced, and then tmp_fg_install gets pointers to the swapchain handle and the five function
// slots so it can rewrite them.
bool install()
{
    stand_in_queues();
    VkSwapchainCreateInfoKHR ci = current_swapchain_info();
    vk_device_wait();
    return tmp_fg_install(&g_vk.swapchain, &ci, &g_vk_sc.sc_create, &g_vk_sc.sc_destroy, &g_vk_sc.sc_get_images,
                          &g_vk_sc.sc_acquire, &g_vk_sc.sc_present);
}

// One presented frame; upscaled frames carry the scene's inputs.
void present_frame(bool upscaled)
{
    // A frame must begin (1). Recording is then suspended so the frame-generation update can be
    // recorded into the frame's own command buffer before the frame resumes and ends.
    const float clear[4] = {0.1f, 0.2f, 0.3f, 1.0f};
    ASSERT_EQ(vk_frame_begin(clear), 1);
    vk_frame_suspend();
    // While frames are generated the present draw gets a HUD-less target;
    // without the frame-generation swapchain there is none.
    EXPECT_EQ(tmp_fg_hudless_target() != VK_NULL_HANDLE, tmp_fg_active());
    frame_inputs in = frame_of(40, 24, 64, 40);
    // The upscale inputs are recorded into the frame's command buffer, not into the one frame_of
    // used.
    in.f.cb = vk_frame_cmd();
    vkq_drain();
    // Frames that are not upscaled pass no inputs and disable generation for that frame.
    tmp_fg_update(upscaled ? &in.f : nullptr, upscaled);
    vk_frame_resume();
    vk_frame_end(nullptr);
}

TEST(Fsr3Child, FrameGenerationSwapchain)
{
    CHILD_ONLY();
    vkt::device_up();
    const VkSwapchainKHR ordinary = g_vk.swapchain;
    std::string log = captured([&] { EXPECT_TRUE(install()); });
    EXPECT_TRUE(tmp_fg_active());
    EXPECT_EQ(tmp_lines(log), std::vector<std::string>{
                                  "[tmp] FSR 3 frame generation swapchain (queues: present 0.0, acquire 0.0, compute 0.0)"});
    const std::vector<logged> made = fixture_log(log, "create");
    ASSERT_EQ(made.size(), 2u) << log;
    EXPECT_EQ(made[0].type, 0x40001u);
    EXPECT_EQ(made[0].at<uint64_t>(16), (uint64_t)g_vk.phys);
    EXPECT_EQ(made[0].at<uint64_t>(24), (uint64_t)g_vk.dev);
    // The address of g_vk.swapchain is passed, so the library writes its own handle there.
    EXPECT_EQ(made[0].at<uint64_t>(32), (uint64_t)&g_vk.swapchain);
    EXPECT_EQ(made[0].at<uint64_t>(40), 0u) << "no allocator";
    EXPECT_EQ(made[0].at<uint64_t>(48 + offsetof(VkSwapchainCreateInfoKHR, oldSwapchain)), 0u);
    // The present queue follows the copied create info, which starts at byte 48.
    const size_t queues = 48 + sizeof(VkSwapchainCreateInfoKHR);
    EXPECT_EQ(made[0].at<uint64_t>(queues), (uint64_t)g_vk.queue);
    // The second create chains the program's swapchain lookup function, not the device one.
    EXPECT_EQ(made[1].at<uint64_t>(32), (uint64_t)(void *)ffx_swapchain_lookup);
    EXPECT_NE(g_vk.swapchain, ordinary);
    EXPECT_NE(g_vk_sc.sc_create, vkCreateSwapchainKHR);
    EXPECT_NE(g_vk_sc.sc_present, vkQueuePresentKHR);

    // Every later swapchain operation goes through the library: a recreation
    // passes the wrappers' context, frames present through its functions.
    g_settings.frame_gen = 1;
    vk_request_swapchain_recreate();
    log = captured([&] {
        present_frame(true);
        present_frame(false);
        present_frame(true);
    });
    EXPECT_EQ(tavo_test::lines_with(log, "[ffx-fixture] swapchain"),
              (std::vector<std::string>{"[ffx-fixture] swapchain create ctx=1", "[ffx-fixture] swapchain destroy ctx=1"}));
    // One frame-generation context line at the swapchain's size is printed for three frames.
    EXPECT_EQ(tmp_lines(log), std::vector<std::string>{"[tmp] frame generation " + std::to_string(g_vk.sc_width) + "x" +
                                                       std::to_string(g_vk.sc_height)});
    const std::vector<logged> fg = fixture_log(log, "create");
    ASSERT_EQ(fg.size(), 2u) << log;
    EXPECT_EQ(fg[0].type, 0x20001u);
    EXPECT_EQ(fg[0].at<uint32_t>(16), 0x10u);
    EXPECT_EQ(fg[0].at<uint32_t>(20), g_vk.sc_width);
    EXPECT_EQ(fg[0].at<uint32_t>(24), g_vk.sc_height);
    EXPECT_EQ(fg[0].at<uint32_t>(28), g_vk.sc_width);
    EXPECT_EQ(fg[0].at<uint32_t>(32), g_vk.sc_height);
    EXPECT_EQ(fg[0].at<uint32_t>(36), 14u);
    const std::vector<logged> conf = fixture_log(log, "configure");
    ASSERT_EQ(conf.size(), 3u) << log;
    // The enabled flag follows the upscaled argument of the three presents (true, false, true),
    // and frame_id counts presents 0, 1, 2.
    const uint8_t enabled[3] = {1, 0, 1};
    for (int i = 0; i < 3; i++) {
        const logged &c = conf[i];
        EXPECT_EQ(c.ctx, 2) << "the frame-generation context";
        EXPECT_EQ(c.at<uint64_t>(16), (uint64_t)g_vk.swapchain);
        EXPECT_EQ(c.at<uint8_t>(48), enabled[i]) << i;
        const size_t rect = offsetof(ffx_configure_framegen, generation_rect);
        EXPECT_EQ(c.at<int32_t>(rect + 8), (int32_t)g_vk.sc_width);
        EXPECT_EQ(c.at<uint64_t>(offsetof(ffx_configure_framegen, frame_id)), (uint64_t)i);
    }
    // Prepared only when enabled; the enabled configuration dispatches
    // through the callback on the frame-generation context.
    const std::vector<logged> sent = fixture_log(log, "dispatch");
    // Four dispatches, two for each enabled frame: the 0x20003/0x20004 pair for frame 0 and a pair
    // ending with frame id 2. The frame that is not upscaled dispatches nothing.
    ASSERT_EQ(sent.size(), 4u) << log;
    EXPECT_EQ(sent[0].type, 0x20003u);
    EXPECT_EQ(sent[1].type, 0x20004u);
    EXPECT_EQ(sent[1].ctx, 2);
    EXPECT_EQ(sent[1].at<uint64_t>(16), 0u) << "frame id";
    // Near 0.125 comes from kProjection, which frame_of uses by default.
    EXPECT_EQ(sent[1].at<float>(offsetof(ffx_dispatch_framegen_prepare, camera_near)), 0.125f);
    EXPECT_EQ(sent[3].at<uint64_t>(16), 2u);

    // A new extent makes the context again.
    SDL_SetWindowSize(ui_window(), 800, 450);
    log = captured([&] { present_frame(true); });
    EXPECT_EQ(tavo_test::lines_with(log, "[ffx-fixture] destroy"), std::vector<std::string>{"[ffx-fixture] destroy ctx=2"});
    EXPECT_EQ(tmp_lines(log), std::vector<std::string>{"[tmp] frame generation 800x450"});
    renderer_flush();
    vkt::expect_validation_clean();
}

TEST(Fsr3Child, FrameGenerationSwapchainWithoutDestroy)
{
    CHILD_ONLY();
    vkt::device_up();
    const std::string log = captured([&] { EXPECT_FALSE(install()); });
    EXPECT_EQ(tmp_lines(log), std::vector<std::string>{"[tmp] frame generation swapchain: replacement functions missing"});
    EXPECT_EQ(tavo_test::lines_with(log, "[ffx-fixture] destroy"), std::vector<std::string>{"[ffx-fixture] destroy ctx=1"});
    EXPECT_EQ(g_vk.swapchain, VK_NULL_HANDLE) << "the library's swapchain is gone";
    EXPECT_FALSE(tmp_fg_active());
    EXPECT_EQ(g_vk_sc.sc_create, vkCreateSwapchainKHR);
    EXPECT_EQ(g_vk_sc.sc_destroy, vkDestroySwapchainKHR);
    // The next frame makes an ordinary swapchain again and presents.
    present_frame(false);
    EXPECT_NE(g_vk.swapchain, VK_NULL_HANDLE);
    renderer_flush();
    vkt::expect_validation_clean();
}

// ---- the parent -------------------------------------------------------------------

TEST(Fsr3, EachCaseInItsOwnProcess)
{
    // Only the parent runs this loop; in a child it skips.
    if (vkt::is_child()) GTEST_SKIP();
    tavo_test::TempDir dir;
    const std::string ini = dir.file("tavo.ini");
    // Every child reads an ini file asking for FSR 3 and frame generation, so bring-up tries the
    // library.
    ASSERT_TRUE(tavo_test::write_file(ini, "upscaler=fsr3\nframe_gen=1\n"));
    const char *fixtures = std::getenv("TAVO_FFX_FIXTURES");
    // With TAVO_FFX_FIXTURES unset, the path becomes "/" followed by the variant name.
    auto library = [&](const char *variant) { return std::string(fixtures ? fixtures : "") + "/" + variant; };
    struct Case {
        const char *test;
        const char *variant;   // null: no library
        const char *switch_name;
    } cases[] = {
        {"NoLibrary", nullptr, nullptr},
        {"MissingEntryPoints", "no_configure", nullptr},
        {"LoadedWithoutFrameGenerationQueues", "full", nullptr},
        {"FrameGenerationWanted", "full", nullptr},
        {"Descriptions", "full", nullptr},
        {"ContextFailureIsFinal", "full", "FFX_FIXTURE_FAIL=0x10000"},
        {"DispatchFailuresCostTheirFrame", "full", "FFX_FIXTURE_DISPATCH_FAIL=1"},
        {"FrameGenerationSwapchain", "full", nullptr},
        {"FrameGenerationSwapchainWithoutDestroy", "full", "FFX_FIXTURE_NO_DESTROY=1"},
    };
    for (const Case &c : cases) {
        // Each child starts from its own environment, so one case's switches never reach another.
        std::map<std::string, std::string> env = {{"TAVO_INI", ini}};
        if (c.variant) env["LD_LIBRARY_PATH"] = library(c.variant);
        if (c.switch_name) {
            const std::string s = c.switch_name;
            // Splits on the first '=': "FFX_FIXTURE_FAIL=0x10000" becomes the variable
            // FFX_FIXTURE_FAIL with value 0x10000.
            env[s.substr(0, s.find('='))] = s.substr(s.find('=') + 1);
        }
        const tavo_test::RunResult r = vkt::run_self(std::string("Fsr3Child.") + c.test, env);
        EXPECT_EQ(r.exit_code, 0) << c.test << "\n" << r.out << r.err;
        // The exit code alone is not enough, because a child whose test skipped would also exit 0;
        // the passed line shows the case really ran.
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << c.test << "\n" << r.out;
    }
}

}  // namespace
