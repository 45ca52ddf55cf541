// The present pass on lavapipe with validation and synchronization
// validation: a source image with a per-pixel pattern is presented into a
// 320x180 window and the window's PNG is compared with what the test
// computes from the source bytes, the placement, the crop and the flip (all
// at 1:1 scale, so every window pixel is one source texel exactly). Also the
// pipelines per colour format and the redraw of the last present.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/nvn/vulkan/frame/vk_present_internal.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/frame/vk_swapchain.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"
#include "runtime/nvn/vulkan/device/vkq.h"
#include "tests/runtime/nvn/vulkan/vk_test_support.h"
#include "tests/support/stb_image_static.h"

namespace {

constexpr int kW = 320, kH = 180;
const float kOrange[4] = {1.0f, 0.5f, 0.0f, 1.0f};

struct png {
    int w = 0, h = 0;
    std::vector<uint8_t> rgba;
    const uint8_t *at(int x, int y) const { return rgba.data() + 4 * ((size_t)y * w + x); }
};

png load_png(const std::string &path)
{
    png p;
    int n = 0;
    unsigned char *data = stbi_load(path.c_str(), &p.w, &p.h, &n, 4);
    if (!data) return p;
    p.rgba.assign(data, data + (size_t)p.w * p.h * 4);
    stbi_image_free(data);
    return p;
}

// Byte c of texel (x, y): no two neighbours alike, so a shift by one shows.
uint8_t pattern(uint32_t x, uint32_t y, int c)
{
    uint32_t h = x * 73856093u ^ y * 19349663u ^ (uint32_t)c * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    return (uint8_t)(h >> 17);
}

bool bgra(VkFormat f) { return f == VK_FORMAT_B8G8R8A8_UNORM || f == VK_FORMAT_B8G8R8A8_SRGB; }
VkFormat twin(VkFormat f)
{
    switch (f) {
    case VK_FORMAT_R8G8B8A8_SRGB: return VK_FORMAT_R8G8B8A8_UNORM;
    case VK_FORMAT_B8G8R8A8_SRGB: return VK_FORMAT_B8G8R8A8_UNORM;
    case VK_FORMAT_R8G8B8A8_UNORM: return VK_FORMAT_R8G8B8A8_SRGB;
    case VK_FORMAT_B8G8R8A8_UNORM: return VK_FORMAT_B8G8R8A8_SRGB;
    default: return f;
    }
}

// A source image as the host textures make them (mutable, with its twin
// listed), filled with the pattern through a copy recorded into the frame's
// command buffer.
struct source {
    vk_tex_backend rec{};
    vkt::buffer staging;
    std::vector<uint8_t> bytes; // as stored, in the format's byte order

    source(uint32_t w, uint32_t h, VkFormat format)
    {
        const VkFormat list[2] = {format, twin(format)};
        VkImageFormatListCreateInfo fl{VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO};
        fl.viewFormatCount = list[1] == format ? 1 : 2;
        fl.pViewFormats = list;
        VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        ci.pNext = &fl;
        ci.flags = fl.viewFormatCount == 2 ? VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT : 0;
        ci.imageType = VK_IMAGE_TYPE_2D;
        ci.format = format;
        ci.extent = {w, h, 1};
        ci.mipLevels = ci.arrayLayers = 1;
        ci.samples = VK_SAMPLE_COUNT_1_BIT;
        ci.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO;
        EXPECT_EQ(vmaCreateImage(g_vk.vma, &ci, &ai, &rec.image, &rec.mem, nullptr), VK_SUCCESS);
        rec.format = format;
        rec.view_type = VK_IMAGE_VIEW_TYPE_2D;
        rec.image_type = VK_IMAGE_TYPE_2D;
        rec.width = w;
        rec.height = h;
        rec.depth = rec.layers = rec.levels = rec.samples = 1;
        rec.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
        rec.view_format_count = (uint8_t)fl.viewFormatCount;
        rec.view_formats[0] = list[0];
        rec.view_formats[1] = list[1];

        bytes.resize((size_t)w * h * 4);
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++)
                for (int c = 0; c < 4; c++) bytes[4 * ((size_t)y * w + x) + c] = pattern(x, y, c);
        staging = vkt::make_buffer(bytes.size());
        std::memcpy(staging.mapped, bytes.data(), bytes.size());
        VkCommandBuffer cb = vk_cmd();
        vkt::image img;
        img.img = rec.image;
        img.layers = img.levels = 1;
        vkt::image_to_general(cb, img);
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {w, h, 1};
        q_vkCmdCopyBufferToImage(cb, staging.buf, rec.image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
        vk_full_barrier(cb);
    }
    ~source()
    {
        renderer_sync();
        vk_views_forget(&rec);
        vmaDestroyImage(g_vk.vma, rec.image, rec.mem);
        vkt::free_buffer(staging);
    }
    // R, G, B of texel (x, y) as the window should show it: the stored bytes.
    void rgb(uint32_t x, uint32_t y, uint8_t out[3]) const
    {
        const uint8_t *p = bytes.data() + 4 * ((size_t)y * rec.width + x);
        out[0] = p[bgra((VkFormat)rec.format) ? 2 : 0];
        out[1] = p[1];
        out[2] = p[bgra((VkFormat)rec.format) ? 0 : 2];
    }
};

class PresentDraw : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        vkt::device_up();
        SDL_SetWindowSize(ui_window(), kW, kH);
        SDL_SyncWindow(ui_window());
    }
};

struct draw_case {
    const char *name;
    VkFormat format;
    uint32_t tex_w, tex_h;
    float flip;
    float crop[4];
};

// Counts window pixels off by more than 1 from the expected picture: the
// source texel under each pixel centre inside the placement, black outside.
size_t wrong_pixels(const png &p, const source &s, const vk_rect &place, const vk_present_push &push,
                    std::string *first)
{
    size_t bad = 0;
    for (int y = 0; y < p.h; y++) {
        for (int x = 0; x < p.w; x++) {
            uint8_t want[3] = {0, 0, 0};
            const double fx = x + 0.5, fy = y + 0.5;
            if (fx >= place.x && fx < place.x + place.w && fy >= place.y && fy < place.y + place.h) {
                double u = (fx - place.x) / place.w, v = (fy - place.y) / place.h;
                if (push.a[0] > 0.5f) v = 1.0 - v;
                const double sx = push.crop[0] + u * push.crop[2], sy = push.crop[1] + v * push.crop[3];
                s.rgb((uint32_t)std::floor(sx * s.rec.width), (uint32_t)std::floor(sy * s.rec.height), want);
            }
            const uint8_t *got = p.at(x, y);
            bool ok = got[3] == 255;
            for (int c = 0; c < 3; c++) ok = ok && std::abs((int)got[c] - (int)want[c]) <= 1;
            if (!ok && bad++ == 0 && first)
                *first = "(" + std::to_string(x) + "," + std::to_string(y) + ") got " + std::to_string(got[0]) + " " +
                         std::to_string(got[1]) + " " + std::to_string(got[2]) + " want " + std::to_string(want[0]) +
                         " " + std::to_string(want[1]) + " " + std::to_string(want[2]);
        }
    }
    return bad;
}

TEST_F(PresentDraw, PicturesMatchTheSourcePlacementCropAndFlip)
{
    if (vkt::is_child()) GTEST_SKIP();
    static const draw_case cases[] = {
        {"rgba8 unorm, whole window", VK_FORMAT_R8G8B8A8_UNORM, 320, 180, 0, {0, 0, 1, 1}},
        {"rgba8 srgb shown as stored", VK_FORMAT_R8G8B8A8_SRGB, 320, 180, 0, {0, 0, 1, 1}},
        {"bgra8 srgb shown as stored", VK_FORMAT_B8G8R8A8_SRGB, 320, 180, 0, {0, 0, 1, 1}},
        {"bgra8 unorm", VK_FORMAT_B8G8R8A8_UNORM, 320, 180, 0, {0, 0, 1, 1}},
        {"4:3 pillarboxed with bars", VK_FORMAT_R8G8B8A8_UNORM, 240, 180, 0, {0, 0, 1, 1}},
        {"8:3 letterboxed with bars", VK_FORMAT_R8G8B8A8_SRGB, 320, 120, 0, {0, 0, 1, 1}},
        {"flipped vertically", VK_FORMAT_R8G8B8A8_UNORM, 320, 180, 1, {0, 0, 1, 1}},
        {"right half cropped", VK_FORMAT_R8G8B8A8_UNORM, 640, 180, 0, {0.5f, 0, 0.5f, 1}},
    };
    tavo_test::TempDir dir;
    for (const draw_case &c : cases) {
        SCOPED_TRACE(c.name);
        source s(c.tex_w, c.tex_h, c.format);
        vk_present_push push{};
        push.a[0] = c.flip;
        std::memcpy(push.crop, c.crop, sizeof push.crop);
        // A crop shows crop.w of the texture across the placement.
        vk_rect place;
        vk_placement_fit(vk_rect{0, 0, (float)kW, (float)kH}, (uint32_t)(c.tex_w * c.crop[2]),
                         (uint32_t)(c.tex_h * c.crop[3]), &place);
        // The bars are the frame's clear colour: black, as a present clears.
        const float black[4] = {0, 0, 0, 1};
        ASSERT_EQ(vk_frame_begin(black), 1);
        ASSERT_EQ(g_vk.sc_width, (uint32_t)kW);
        vk_present_draw(vk_cmd(), &s.rec, place.x, place.y, place.w, place.h, &push);
        const std::string path = dir.file("p.png");
        vk_frame_end(path.c_str());
        const png p = load_png(path);
        ASSERT_EQ(p.w, kW);
        ASSERT_EQ(p.h, kH);
        std::string first;
        EXPECT_EQ(wrong_pixels(p, s, place, push, &first), 0u) << first;
    }
    vkt::expect_validation_clean();
}

TEST_F(PresentDraw, NothingIsDrawnForAnImageThatIsNotColour)
{
    if (vkt::is_child()) GTEST_SKIP();
    tavo_test::TempDir dir;
    vk_tex_backend none{};
    vk_tex_backend depth{};
    depth.image = reinterpret_cast<VkImage>(uintptr_t{1}); // never touched: refused by its aspect
    depth.aspect = VK_IMAGE_ASPECT_DEPTH_BIT;
    for (vk_tex_backend *rec : {&none, &depth}) {
        vk_present_push push{{0, 0, 0, 0}, {0, 0, 1, 1}};
        ASSERT_EQ(vk_frame_begin(kOrange), 1);
        vk_present_draw(vk_cmd(), rec, 0, 0, kW, kH, &push);
        vk_frame_end(dir.file("n.png").c_str());
        const png p = load_png(dir.file("n.png"));
        ASSERT_EQ(p.w, kW);
        EXPECT_EQ(p.at(kW / 2, kH / 2)[0], 255);
        EXPECT_EQ(p.at(kW / 2, kH / 2)[2], 0);
    }
    vkt::expect_validation_clean();
}

// Run as a child (a process that has presented nothing): the redraw before
// any present leaves the frame alone; after one it draws the same picture
// into a later frame; and the present pipelines are kept for four formats,
// a fifth built for each use.
TEST_F(PresentDraw, RedrawAndFormatPipelinesInChild)
{
    if (!std::getenv("VKT_PRESENT_CHILD")) GTEST_SKIP();
    tavo_test::TempDir dir;
    ASSERT_EQ(vk_frame_begin(kOrange), 1);
    vk_present_redraw(vk_cmd());
    vk_frame_end(dir.file("r0.png").c_str());
    png p = load_png(dir.file("r0.png"));
    ASSERT_EQ(p.w, kW);
    EXPECT_EQ(p.at(10, 10)[0], 255);
    EXPECT_EQ(p.at(10, 10)[1], 128);

    {
        source s(240, 180, VK_FORMAT_R8G8B8A8_SRGB);
        vk_present_push push{{0, 0, 0, 0}, {0, 0, 1, 1}};
        const vk_rect place{40, 0, 240, 180};
        const float black[4] = {0, 0, 0, 1};
        ASSERT_EQ(vk_frame_begin(black), 1);
        vk_present_draw(vk_cmd(), &s.rec, place.x, place.y, place.w, place.h, &push);
        vk_frame_end(nullptr);
        // The redraw keeps the last placement; the rest of the frame is the
        // new frame's clear.
        ASSERT_EQ(vk_frame_begin(black), 1);
        vk_present_redraw(vk_cmd());
        vk_frame_end(dir.file("r1.png").c_str());
        p = load_png(dir.file("r1.png"));
        std::string first;
        EXPECT_EQ(wrong_pixels(p, s, place, push, &first), 0u) << first;
    }

    const VkFormat formats[] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R8G8B8A8_SRGB,
                                VK_FORMAT_R32G32B32A32_SFLOAT, VK_FORMAT_A2B10G10R10_UNORM_PACK32};
    // The swapchain's format is the first kept; three more fit.
    ASSERT_NE(vk_present_pipeline(g_vk.sc_format), VK_NULL_HANDLE);
    VkPipeline kept[3];
    for (int i = 0; i < 3; i++) kept[i] = vk_present_pipeline(formats[i]);
    for (int i = 0; i < 3; i++) EXPECT_EQ(vk_present_pipeline(formats[i]), kept[i]) << i;
    EXPECT_NE(kept[0], kept[1]);
    EXPECT_EQ(vk_present_unkept_builds(), 0u);
    vk_collect_dead();
    const uint32_t deferred = vk_deferred_count();
    vk_present_pipeline(formats[3]);
    vk_present_pipeline(formats[3]);
    vk_present_pipeline(formats[4]);
    EXPECT_EQ(vk_present_unkept_builds(), 3u);
    EXPECT_EQ(vk_deferred_count(), deferred + 3) << "each waits for the submission it was built for";
    EXPECT_EQ(vk_present_pipeline(formats[0]), kept[0]);
    renderer_sync();
    // Once the submission they were built for has completed, they are gone.
    vk_cmd();
    renderer_flush();
    vk_collect_dead();
    EXPECT_EQ(vk_deferred_count(), 0u);
    vkt::expect_validation_clean();
}

TEST_F(PresentDraw, RedrawAndFormatPipelines)
{
    if (vkt::is_child()) GTEST_SKIP();
    const auto r = vkt::run_self("PresentDraw.RedrawAndFormatPipelinesInChild", {{"VKT_PRESENT_CHILD", "1"}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
}

}  // namespace
