// The present's post chain on lavapipe (validation on): which passes run for
// the upscaler and antialiasing settings, EASU and RCAS through the runtime's
// own pipelines and images against references computed here in double
// precision, SMAA after EASU and alone, the "[post]" line, the post images
// following the output size, the SMAA lookup images as uploaded, and
// screenshots of a texture (hash line, PNG, crop, flip, skip lines).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "runtime/core/settings.h"
#include "runtime/nvn/vulkan/device/vk_frames.h"
#include "runtime/nvn/vulkan/pipelines/smaa_data.h"
#include "runtime/nvn/vulkan/temporal/output_scale.h"
#include "runtime/nvn/vulkan/frame/vk_post.h"
#include "runtime/nvn/vulkan/frame/vk_post_internal.h"
#include "runtime/nvn/vulkan/frame/vk_present_internal.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/frame/vk_swapchain.h"
#include "runtime/nvn/vulkan/device/vk_transient.h"
#include "runtime/nvn/vulkan/device/vkq.h"
#include "tests/runtime/nvn/vulkan/frame/vk_post_reference.h"
#include "tests/runtime/nvn/vulkan/vk_test_support.h"
#include "tests/support/stb_image_static.h"

namespace {

using namespace post_ref;

// A single push block is used for every chain run and for draw_texels, so all passes here see the
// same placement values.
const vk_present_push k_whole = {{0, 0, 0, 0}, {0, 0, 1, 1}};

// Source textures: backend records over test images, kept for the process
// (the post chain may still reference them in views).
std::deque<vk_tex_backend> g_sources;

// Makes an RGBA8 image that can be sampled and used for transfers, fills a backend record for it,
// stages the picture's bytes at 16-byte alignment, copies them in and adds a full barrier. The
// upload is recorded on the upload command buffer; this function submits nothing itself.
vk_tex_backend *source_texture(const picture &p)
{
    vkt::image im = vkt::make_image(p.w, p.h, 1, 1, VK_FORMAT_R8G8B8A8_UNORM,
                                    VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                        VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    // A deque's emplace_back never moves existing elements, so pointers returned for earlier tests
    // stay valid while the chain may still hold their views.
    vk_tex_backend &b = g_sources.emplace_back();
    b.image = im.img;
    b.mem = im.mem;
    b.format = VK_FORMAT_R8G8B8A8_UNORM;
    b.image_type = VK_IMAGE_TYPE_2D;
    b.view_type = VK_IMAGE_VIEW_TYPE_2D;
    b.width = p.w;
    b.height = p.h;
    b.depth = b.layers = b.levels = b.samples = 1;
    b.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    VkCommandBuffer cb = vk_upload_cmd();
    // Both this copy and read_image name VK_IMAGE_LAYOUT_GENERAL, so the image's layout is set up
    // before the copy is recorded.
    vk_image_init_layout(cb, b.image, b.aspect);
    vk_transient_alloc st{};
    vk_transient_copy(&st, p.rgba.data(), p.rgba.size(), 16);
    VkBufferImageCopy r{};
    r.bufferOffset = st.offset;
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.imageExtent = {(uint32_t)p.w, (uint32_t)p.h, 1};
    q_vkCmdCopyBufferToImage(cb, st.buffer, b.image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
    // The full barrier orders the copy before any later pass that samples the image.
    vk_full_barrier(cb);
    return &b;
}

// The bytes of a one-level image in the general layout (texel bytes each).
std::vector<uint8_t> read_image(const vk_tex_backend *b, uint32_t texel = 4)
{
    // Assumes one level and one layer. With 4 bytes per texel, a 1920x1080 image is 8,294,400
    // bytes.
    const uint64_t size = (uint64_t)b->width * b->height * texel;
    vk_transient_alloc rb{};
    vk_readback(&rb, size);
    VkCommandBuffer cb = vk_cmd();
    vk_full_barrier(cb);
    VkBufferImageCopy r{};
    r.bufferOffset = rb.offset;
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.imageExtent = {b->width, b->height, 1};
    q_vkCmdCopyImageToBuffer(cb, b->image, VK_IMAGE_LAYOUT_GENERAL, rb.buffer, 1, &r);
    // The bytes are read from the mapped readback right after renderer_flush, so this relies on
    // the flush having completed the copy.
    renderer_flush();
    const uint8_t *p = static_cast<const uint8_t *>(rb.mapped) + rb.offset;
    return std::vector<uint8_t>(p, p + size);
}

// Wraps read-back bytes as a picture, so one stage's real output can feed the next stage's
// reference, as the EASU output does for rcas_pixel.
picture as_picture(const std::vector<uint8_t> &rgba, int w, int h)
{
    picture p;
    p.w = w;
    p.h = h;
    p.rgba = rgba;
    return p;
}

// Black above, white below a shallow line through the picture.
picture diagonal_edge(int w, int h)
{
    // The test is made at pixel centres. For h=135 at x=0 the edge lies at 0.2+33.75 = 33.95, so
    // row 33 (centre 33.5) is black and row 34 (centre 34.5) is white.
    return make_picture(w, h, [&](int x, int y, uint8_t *q) {
        q[0] = q[1] = q[2] = (y + 0.5) > 0.4 * (x + 0.5) + h * 0.25 ? 255 : 0;
    });
}

// Holds the view the chain returned and only the "[post]" lines from the stderr captured during
// the run.
struct chain_run {
    VkImageView result = VK_NULL_HANDLE;
    std::string log;
};

// The "[post]" lines of a captured log, each with its newline.
std::string post_lines(const std::string &log)
{
    std::string out;
    for (const std::string &line : tavo_test::lines_with(log, "[post] ")) out += line + "\n";
    return out;
}

// w and h are the placement's output size. Stderr is captured across both the chain call and the
// flush, so lines printed during submission are kept as well.
chain_run run_chain(vk_tex_backend *src, float w, float h, const vk_present_push &push = k_whole)
{
    chain_run r;
    testing::internal::CaptureStderr();
    r.result = vk_post_chain(vk_cmd(), src, vk_post_view(src), w, h, &push);
    renderer_flush();
    r.log = post_lines(testing::internal::GetCapturedStderr());
    return r;
}

// Saves the global settings before each test and restores them after, then requires the validation
// layer to have stayed quiet. Without a device the test is skipped and TearDown returns early.
class PostChain : public testing::Test {
protected:
    void SetUp() override
    {
        vkt::device_up();
        if (!g_vk.dev) GTEST_SKIP() << "no Vulkan device";
        saved_ = g_settings;
    }
    void TearDown() override
    {
        if (!g_vk.dev) return;
        g_settings = saved_;
        vkt::expect_validation_clean();
    }
    static void set(uint32_t upscaler, int smaa, float sharpness)
    {
        g_settings.upscaler = upscaler;
        g_settings.antialias = smaa;
        g_settings.upscale_sharpness = sharpness;
    }

private:
    settings_block saved_{};
};

TEST_F(PostChain, EasuThenRcasEqualTheirReferences)
{
    set(SETTINGS_UPSCALER_FSR1, 0, -1.0f);  // the default sharpness: 0.9 with FSR 1
    // This is a 2x upscale on both axes.
    const int iw = 960, ih = 540, ow = 1920, oh = 1080;
    const picture pic = test_picture(iw, ih);
    vk_tex_backend *src = source_texture(pic);
    const chain_run run = run_chain(src, ow, oh);
    // Per PostImagesFollowTheSize, asking for a slot at its current size returns the same record,
    // so these are the images the chain wrote.
    vk_tex_backend *easu_img = vk_post_image(VK_POST_EASU_OUT, ow, oh);
    vk_tex_backend *rcas_img = vk_post_image(VK_POST_RCAS_OUT, ow, oh);
    EXPECT_EQ(run.result, vk_post_view(rcas_img));
    EXPECT_EQ(run.log, "[post] 960x540 -> fsr1 1920x1080\n");

    const picture easu = as_picture(read_image(easu_img), ow, oh);
    const double sx = (double)iw / ow, sy = (double)ih / oh;
    size_t off = 0, bad_alpha = 0;
    compare(easu.rgba, ow, oh, [&](int x, int y, double *out) { easu_pixel(pic, x, y, sx, sy, out); }, &off,
            &bad_alpha);
    // At most one pixel in a thousand may be off by more than 2/255; for 1920x1080 that is 2073
    // pixels.
    EXPECT_LE(off, (size_t)ow * oh / 1000) << "EASU pixels off by more than 2/255";
    EXPECT_EQ(bad_alpha, 0u);

    // With sharpness 0.9 the amount is 2^(1.8-2) = 2^-0.2, about 0.8706. The RCAS reference
    // sharpens the GPU's own EASU output, so an EASU error does not carry over into this check.
    const double amount = std::exp2(2 * 0.9 - 2);
    const std::vector<uint8_t> sharp = read_image(rcas_img);
    compare(sharp, ow, oh, [&](int x, int y, double *out) { rcas_pixel(easu, x, y, amount, out); }, &off,
            &bad_alpha);
    EXPECT_LE(off, (size_t)ow * oh / 1000) << "RCAS pixels off by more than 2/255";
    EXPECT_EQ(bad_alpha, 0u);

    // The same configuration again: no new line.
    EXPECT_EQ(run_chain(src, ow, oh).log, "");
}

TEST_F(PostChain, SharpnessZeroSkipsRcas)
{
    set(SETTINGS_UPSCALER_FSR1, 0, 0.0f);
    vk_tex_backend *src = source_texture(test_picture(320, 180));
    const chain_run run = run_chain(src, 640, 360);
    // With sharpness 0 the chain ends at the EASU image, and the log names only fsr1.
    EXPECT_EQ(run.result, vk_post_view(vk_post_image(VK_POST_EASU_OUT, 640, 360)));
    EXPECT_EQ(run.log, "[post] 320x180 -> fsr1 640x360\n");
}

struct passthrough_case {
    const char *name;
    uint32_t upscaler;
    int tex_w, tex_h;
    float place_w, place_h;
};

// In every case the chain returns the source's own view and prints nothing. Even growing 1279x719
// to 1280x720, one pixel each way, does not run EASU.
TEST_F(PostChain, WithoutEasuOrSmaaTheSourceIsDrawn)
{
    const passthrough_case cases[] = {
        {"bilinear", SETTINGS_UPSCALER_BILINEAR, 320, 180, 1280, 720},
        {"FSR 1, a pixel short", SETTINGS_UPSCALER_FSR1, 1279, 719, 1280, 720},
        {"FSR 1, same size", SETTINGS_UPSCALER_FSR1, 640, 360, 640, 360},
        {"FSR 1, an empty placement", SETTINGS_UPSCALER_FSR1, 64, 64, 0, 0},
        {"FSR 3.1 without the temporal path", SETTINGS_UPSCALER_FSR3, 320, 180, 1280, 720},
    };
    for (const passthrough_case &c : cases) {
        SCOPED_TRACE(c.name);
        set(c.upscaler, 0, -1.0f);
        vk_tex_backend *src = source_texture(diagonal_edge(c.tex_w, c.tex_h));
        const chain_run run = run_chain(src, c.place_w, c.place_h);
        EXPECT_EQ(run.result, vk_post_view(src));
        EXPECT_EQ(run.log, "");
    }
}

// SMAA on the EASU output: pixels along the edge change, pixels four or more
// output pixels away from it keep the EASU value.
TEST_F(PostChain, SmaaRunsAfterEasu)
{
    set(SETTINGS_UPSCALER_FSR1, 1, 0.0f);
    // Sharpness 0 leaves RCAS out, so SMAA reads the EASU image directly, and the comparison below
    // uses that same image.
    const int iw = 240, ih = 135, ow = 480, oh = 270;
    vk_tex_backend *src = source_texture(diagonal_edge(iw, ih));
    const chain_run run = run_chain(src, ow, oh);
    vk_tex_backend *out = vk_post_image(VK_POST_SMAA_OUT, ow, oh);
    EXPECT_EQ(run.result, vk_post_view(out));
    EXPECT_EQ(run.log, "[post] 240x135 -> fsr1 smaa 480x270\n");
    const std::vector<uint8_t> easu = read_image(vk_post_image(VK_POST_EASU_OUT, ow, oh));
    const std::vector<uint8_t> smaa = read_image(out);
    size_t changed = 0, far_changed = 0;
    for (int y = 0; y < oh; y++)
        for (int x = 0; x < ow; x++) {
            const size_t i = ((size_t)y * ow + x) * 4;
            if (std::memcmp(&easu[i], &smaa[i], 3) == 0) continue;
            changed++;
            // The edge in output pixels: y = 0.4 x + oh / 4.
            const double d = std::fabs((y + 0.5) - (0.4 * (x + 0.5) + oh * 0.25)) / std::sqrt(1 + 0.16);
            far_changed += d >= 4.0;
        }
    // For 480 columns this requires more than 120 changed pixels.
    EXPECT_GT(changed, (size_t)ow / 4) << "the edge is blended along its length";
    EXPECT_EQ(far_changed, 0u);
}

TEST_F(PostChain, SmaaAloneRunsAtTheTextureSize)
{
    set(SETTINGS_UPSCALER_BILINEAR, 1, -1.0f);
    // A flat colour has no edges, so SMAA must return the picture unchanged byte for byte.
    const picture flat = make_picture(64, 48, [](int, int, uint8_t *q) {
        q[0] = 120;
        q[1] = 60;
        q[2] = 200;
    });
    vk_tex_backend *src = source_texture(flat);
    const chain_run run = run_chain(src, 1280, 960);
    // SMAA alone works at the texture's 64x48, even though the log gives the 1280x960 output size.
    vk_tex_backend *out = vk_post_image(VK_POST_SMAA_OUT, 64, 48);
    EXPECT_EQ(run.result, vk_post_view(out));
    EXPECT_EQ(run.log, "[post] 64x48 -> smaa 1280x960\n");
    EXPECT_EQ(read_image(out), flat.rgba);
}

TEST_F(PostChain, PostImagesFollowTheSize)
{
    // The same slot at the same size returns the same record, image and view. A new size keeps the
    // record but makes a new image, and the old one is deferred. An invalid slot (-1 or
    // VK_POST_SLOTS) or a zero width returns nullptr.
    vk_tex_backend *a = vk_post_image(VK_POST_SMAA_EDGES, 100, 50);
    ASSERT_NE(a, nullptr);
    const VkImage first = a->image;
    const VkImageView first_view = vk_post_view(a);
    EXPECT_EQ(vk_post_image(VK_POST_SMAA_EDGES, 100, 50), a);
    EXPECT_EQ(a->image, first);
    EXPECT_EQ(vk_post_view(a), first_view);
    const uint32_t deferred = vk_deferred_count();
    vk_tex_backend *b = vk_post_image(VK_POST_SMAA_EDGES, 120, 50);
    EXPECT_EQ(b, a);
    EXPECT_NE(b->image, first);
    EXPECT_EQ(b->width, 120u);
    EXPECT_EQ(b->height, 50u);
    EXPECT_EQ(b->format, (uint32_t)VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_GT(vk_deferred_count(), deferred) << "the old image waits for the GPU";
    EXPECT_EQ(vk_post_image(-1, 10, 10), nullptr);
    EXPECT_EQ(vk_post_image(VK_POST_SLOTS, 10, 10), nullptr);
    EXPECT_EQ(vk_post_image(VK_POST_SMAA_EDGES, 0, 10), nullptr);
    renderer_flush();
}

// Inside an open frame of the window, at two output sizes one after the
// other: the chain suspends and resumes the frame, and re-made images serve
// the new size.
TEST_F(PostChain, InsideAFrameAcrossAResize)
{
    set(SETTINGS_UPSCALER_FSR1, 1, -1.0f);
    vk_tex_backend *src = source_texture(test_picture(160, 90));
    const float black[4] = {0, 0, 0, 1};
    // The sizes are 640x360, then 480x270 from w*9/16.
    for (const uint32_t w : {640u, 480u}) {
        const uint32_t h = w * 9 / 16;
        SCOPED_TRACE(w);
        // The frame must open. The chain is called while it is open, and the frame must still be
        // open when the chain returns.
        ASSERT_EQ(vk_frame_begin(black), 1);
        testing::internal::CaptureStderr();
        const VkImageView r = vk_post_chain(vk_cmd(), src, vk_post_view(src), (float)w, (float)h, &k_whole);
        EXPECT_EQ(vk_frame_open(), 1);
        vk_frame_end(nullptr);
        renderer_flush();
        const std::string log = post_lines(testing::internal::GetCapturedStderr());
        vk_tex_backend *out = vk_post_image(VK_POST_SMAA_OUT, w, h);
        EXPECT_EQ(r, vk_post_view(out));
        EXPECT_EQ(log, "[post] 160x90 -> fsr1 smaa " + std::to_string(w) + "x" + std::to_string(h) + "\n");
        const std::vector<uint8_t> px = read_image(out);
        size_t opaque = 0;
        // Every pixel of the SMAA output must have alpha 255.
        for (size_t i = 3; i < px.size(); i += 4) opaque += px[i] == 255;
        EXPECT_EQ(opaque, (size_t)w * h);
    }
}

// The lookup images are sampled only (no transfer source): each is drawn
// texel for texel by the present pass into an RGBA8 image with the nearest
// sampler and read back.
std::vector<uint8_t> draw_texels(vk_tex_backend *lookup)
{
    // The HUD slot is resized to the lookup's size and serves as the target, so each texel maps to
    // one target pixel. The read-back is 4 bytes per texel, and the lookup's channels land in the
    // first bytes of each.
    vk_tex_backend *target = vk_post_image(VK_POST_HUD_OUT, lookup->width, lookup->height);
    VkCommandBuffer cb = vk_cmd();
    vk_full_barrier(cb);
    vk_post_present_into(cb, vk_post_view(lookup), vk_post_view(target), target->width, target->height,
                         vk_default_sampler(0), &k_whole);
    return read_image(target);
}

TEST_F(PostChain, LookupImagesHoldTheTables)
{
    vk_tex_backend *area = vk_smaa_area_image();
    vk_tex_backend *search = vk_smaa_search_image();
    EXPECT_EQ(vk_smaa_area_image(), area);
    EXPECT_EQ(vk_smaa_search_image(), search);
    EXPECT_EQ(area->format, (uint32_t)VK_FORMAT_R8G8_UNORM);
    EXPECT_EQ(search->format, (uint32_t)VK_FORMAT_R8_UNORM);
    ASSERT_EQ(area->width, (uint32_t)SMAA_AREA_TEX_WIDTH);
    ASSERT_EQ(area->height, (uint32_t)SMAA_AREA_TEX_HEIGHT);
    ASSERT_EQ(search->width, (uint32_t)SMAA_SEARCH_TEX_WIDTH);
    ASSERT_EQ(search->height, (uint32_t)SMAA_SEARCH_TEX_HEIGHT);
    // The area table has 2 channels (RG8) and the search table 1 (R8). Table index t*channels+c is
    // compared with byte c of drawn texel t.
    const struct {
        vk_tex_backend *image;
        const uint8_t *table;
        uint32_t channels;
    } lookups[] = {{area, smaa_area_tex(), 2}, {search, smaa_search_tex(), 1}};
    for (const auto &l : lookups) {
        const std::vector<uint8_t> px = draw_texels(l.image);
        size_t wrong = 0;
        for (size_t t = 0; t < (size_t)l.image->width * l.image->height; t++)
            for (uint32_t c = 0; c < l.channels; c++) wrong += px[t * 4 + c] != l.table[t * l.channels + c];
        EXPECT_EQ(wrong, 0u) << l.image->width << "x" << l.image->height;
    }
}

// ---- screenshots of a texture ----

std::vector<uint8_t> load_png(const std::string &path, int *w, int *h)
{
    int n = 0;
    // stbi_load is asked for 4 channels whatever the file holds; a load failure gives an empty
    // vector.
    unsigned char *data = stbi_load(path.c_str(), w, h, &n, 4);
    if (!data) return {};
    std::vector<uint8_t> out(data, data + (size_t)*w * *h * 4);
    stbi_image_free(data);
    return out;
}

// The rows of a picture's rectangle (x0, y0, w, h), bottom row first when
// flipped: what the save writes for a lower-left origin.
std::vector<uint8_t> region(const picture &p, int x0, int y0, int w, int h, bool flip)
{
    // With flip, output row y is taken from source row y0+h-1-y; for y0=16 and h=16, output row 0
    // comes from source row 31.
    std::vector<uint8_t> out((size_t)w * h * 4);
    for (int y = 0; y < h; y++) {
        const int sy = y0 + (flip ? h - 1 - y : y);
        std::memcpy(&out[(size_t)y * w * 4], &p.rgba[((size_t)sy * p.w + x0) * 4], (size_t)w * 4);
    }
    return out;
}

// Each byte is XORed in before the multiply, in that order.
uint64_t fnv1a64(const std::vector<uint8_t> &bytes)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t b : bytes) {
        h ^= b;
        h *= 0x100000001b3ull;
    }
    return h;
}

// Returns all stderr printed during the save, not just one kind of line.
std::string save_log(vk_tex_backend *t, const std::string &path)
{
    testing::internal::CaptureStderr();
    renderer_save_texture_tex(t, path.c_str());
    return testing::internal::GetCapturedStderr();
}

// The game's window origin is lower-left (NVN's mode 0, the initial one):
// saved textures come out flipped upright, except for "window" paths.
TEST_F(PostChain, SavedTextureHashesItsBytes)
{
    // The path beginning with '#' asks for a "[passhash]" line carrying the text after it. The
    // expected hash is taken over the picture's rows in flipped order.
    const picture pic = test_picture(37, 23);
    vk_tex_backend *src = source_texture(pic);
    char want[64];
    std::snprintf(want, sizeof want, "[passhash] f7 p003 %016llx\n",
                  (unsigned long long)fnv1a64(region(pic, 0, 0, 37, 23, true)));
    const std::string log = save_log(src, "#f7 p003");
    EXPECT_NE(log.find(want), std::string::npos) << log;
}

TEST_F(PostChain, SavedTexturePngReadsBackEqual)
{
    tavo_test::TempDir dir;
    const picture pic = test_picture(64, 32);
    vk_tex_backend *src = source_texture(pic);
    struct {
        const char *name;
        bool flip;
    } cases[] = {{"tex.png", true}, {"window_tex.png", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        save_log(src, path);
        int w = 0, h = 0;
        const std::vector<uint8_t> got = load_png(path, &w, &h);
        ASSERT_EQ(w, 64);
        ASSERT_EQ(h, 32);
        EXPECT_EQ(got, region(pic, 0, 0, 64, 32, c.flip));
    }
    // "frame_" paths take the last frame's crop rectangle.
    float *crop = vk_shot_crop();
    const float saved[4] = {crop[0], crop[1], crop[2], crop[3]};
    // On the 64x32 picture, x=0.25*64 = 16, y=0.5*32 = 16, w=0.5*64 = 32 and h=0.5*32 = 16, so the
    // PNG is 32x16 from rows 16 to 31, flipped.
    const float quarter[4] = {0.25f, 0.5f, 0.5f, 0.5f};
    std::memcpy(crop, quarter, sizeof quarter);
    const std::string path = dir.file("frame_00001.png");
    save_log(src, path);
    std::memcpy(crop, saved, sizeof saved);
    int w = 0, h = 0;
    const std::vector<uint8_t> got = load_png(path, &w, &h);
    ASSERT_EQ(w, 32);
    ASSERT_EQ(h, 16);
    EXPECT_EQ(got, region(pic, 16, 16, 32, 16, true));
}

TEST_F(PostChain, UnusableTexturesAreSkipped)
{
    tavo_test::TempDir dir;
    // The three cases are no texture, a zero record with no image, and a copy of a real texture
    // marked as depth. Each must log its reason and leave no file behind.
    vk_tex_backend no_image{};
    vk_tex_backend depth = *source_texture(test_picture(8, 8));
    depth.aspect = VK_IMAGE_ASPECT_DEPTH_BIT;
    struct {
        vk_tex_backend *texture;
        const char *why;
    } cases[] = {{nullptr, "no texture"}, {&no_image, "no image"}, {&depth, "not a color image"}};
    for (const auto &c : cases) {
        const std::string path = dir.file("skip.png");
        EXPECT_NE(save_log(c.texture, path).find("[vk] screenshot " + path + " skipped: " + c.why + "\n"),
                  std::string::npos)
            << c.why;
        EXPECT_FALSE(tavo_test::file_exists(path)) << c.why;
    }
}

}  // namespace
