// The temporal inputs on lavapipe (validation on): the prep pass against an
// independent Python reprojection of a depth ramp and a camera pair (both
// depth ranges, w = 0, motion beyond one screen, a NaN matrix), the game's
// velocity decoded as Python computes it (depth 1 keeps the camera motion),
// when the velocity target is bound, the HUD snapshot (refused for depth,
// once per present, following a size change) and the HUD composite against
// a CPU evaluation of the same pictures.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/device/vk_transient.h"
#include "runtime/nvn/vulkan/device/vkq.h"
#include "runtime/nvn/vulkan/frame/vk_post_internal.h"
#include "runtime/nvn/vulkan/frame/vk_present.h"
#include "runtime/nvn/vulkan/temporal/vk_temporal_internal.h"
#include "runtime/nvn/vulkan/temporal/vk_temporal_plan.h"
#include "tests/runtime/nvn/vulkan/vk_test_support.h"

namespace {

// Render size for the prep and snapshot tests, 48 by 27 texels. The depth ramp, the colour
// picture, every readback and the header sent to Python all follow from these two values.
constexpr uint32_t kW = 48, kH = 27;
// Identity swizzle for every view made here, so shaders read R, G, B and A unchanged.
constexpr uint32_t kIdentity[4] = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                                   VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};

// Backend records over test images, kept for the process (views of them
// stay in the view cache).
std::deque<vk_tex_backend> g_records;

// Creates a sampled 2D image with one level and one layer, and fills a new g_records entry
// describing it. It then records a layout set-up and a buffer-to-image copy into the current
// command buffer. Nothing reaches the GPU until that buffer is flushed. texel is bytes per texel,
// so bytes must hold w*h*texel bytes.
vk_tex_backend *upload(VkFormat format, uint32_t w, uint32_t h, const void *bytes, uint32_t texel,
                       VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT)
{
    vkt::image im = vkt::make_image(w, h, 1, 1, format,
                                    VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                        VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    // emplace_back on a deque keeps the addresses of earlier elements, so pointers returned by
    // earlier calls stay valid.
    vk_tex_backend &b = g_records.emplace_back();
    b.image = im.img;
    b.mem = im.mem;
    b.format = format;
    b.image_type = VK_IMAGE_TYPE_2D;
    b.view_type = VK_IMAGE_VIEW_TYPE_2D;
    b.width = w;
    b.height = h;
    b.depth = b.layers = b.levels = b.samples = 1;
    b.aspect = aspect;
    VkCommandBuffer cb = vk_cmd();
    // The layout is set before the copy because the copy below writes the image in GENERAL layout.
    vk_image_init_layout(cb, b.image, aspect);
    vk_transient_alloc st{};
    // The size is widened to 64 bits before multiplying, so w*h*texel cannot wrap in 32 bits. The
    // staging data is 16-byte aligned.
    vk_transient_copy(&st, bytes, (uint64_t)w * h * texel, 16);
    VkBufferImageCopy r{};
    r.bufferOffset = st.offset;
    r.imageSubresource = {aspect, 0, 0, 1};
    r.imageExtent = {w, h, 1};
    q_vkCmdCopyBufferToImage(cb, st.buffer, b.image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
    // Makes the copied texels visible to passes recorded later in the same command buffer.
    vk_full_barrier(cb);
    return &b;
}

VkImageView color_view(vk_tex_backend *b)
{
    return vk_image_view(b, VK_IMAGE_VIEW_TYPE_2D, b->format, 0, 1, 0, 1, kIdentity, VK_IMAGE_ASPECT_COLOR_BIT);
}

// Copies the whole first level into readback memory and returns it as tightly packed rows of texel
// bytes. The copy always uses the colour aspect.
std::vector<uint8_t> read_image(const vk_tex_backend &b, uint32_t texel)
{
    const uint64_t size = (uint64_t)b.width * b.height * texel;
    vk_transient_alloc rb{};
    vk_readback(&rb, size);
    VkCommandBuffer cb = vk_cmd();
    // The barrier comes before the copy so that writes from passes recorded earlier are what gets
    // copied.
    vk_full_barrier(cb);
    VkBufferImageCopy r{};
    r.bufferOffset = rb.offset;
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.imageExtent = {b.width, b.height, 1};
    q_vkCmdCopyImageToBuffer(cb, b.image, VK_IMAGE_LAYOUT_GENERAL, rb.buffer, 1, &r);
    // The mapped bytes are read right after this call, so the copy has to be finished by then.
    renderer_flush();
    const uint8_t *p = static_cast<const uint8_t *>(rb.mapped) + rb.offset;
    return std::vector<uint8_t>(p, p + size);
}

// Builds a tightly packed w*h RGBA8 buffer. f is called once per pixel in row order with a pointer
// to that pixel's four bytes.
std::vector<uint8_t> rgba(uint32_t w, uint32_t h, const std::function<void(uint32_t, uint32_t, uint8_t *)> &f)
{
    std::vector<uint8_t> px((size_t)w * h * 4);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) f(x, y, &px[((size_t)y * w + x) * 4]);
    return px;
}

// A camera at (x, 0, 5) looking down -z, with a perspective projection.
tmp_camera camera(double x)
{
    // view is a 3x4 row-major matrix that moves the world by -x in x and -5 in z.
    tmp_camera c{};
    const float V[12] = {1, 0, 0, (float)-x, 0, 1, 0, 0, 0, 0, 1, -5};
    const float P[16] = {1.2f, 0, 0, 0, 0, 2.0f, 0, 0, 0, 0, -1.02f, -0.404f, 0, 0, -1, 0};
    std::memcpy(c.view, V, sizeof V);
    std::memcpy(c.proj, P, sizeof P);
    // Computes viewproj = P times V in double, with V extended by the implicit row (0,0,0,1). The
    // col == 3 seed adds P's fourth column times that implicit 1. For example, P's last row
    // (0,0,-1,0) yields viewproj row (0,0,-1,5), so w = 5 - z.
    for (int r = 0; r < 4; r++)
        for (int col = 0; col < 4; col++) {
            double s = col == 3 ? P[r * 4 + 3] : 0.0;
            for (int k = 0; k < 3; k++) s += (double)P[r * 4 + k] * V[k * 4 + col];
            c.viewproj[r * 4 + col] = (float)s;
        }
    c.valid = 1;
    return c;
}

// One prep scenario. m is the row-major 4x4 matrix given to both the shader and Python. m_valid
// and depth_range are sent as integers. velocity says whether game velocity feeds both sides.
struct prep_case {
    const char *name;
    double m[16];
    uint8_t m_valid, depth_range;
    bool velocity;
};

struct prep_output {
    // Motion holds two floats per pixel, x then y, decoded from half floats.
    std::vector<float> motion; // 2 a pixel
    std::vector<uint8_t> reactive, colour;
    std::vector<float> depth;
};

// Python's motion and reactive values for a case over the depth picture.
std::vector<std::array<double, 3>> python_prep(const prep_case &c, const float jitter[2], const std::vector<float> &depth,
                                               const std::vector<uint32_t> *velocity)
{
    // Python reads a header line (size, jitter, depth range, M validity, the vel_precise switch,
    // velocity flag), then 16 matrix values, the depth values, and the velocity words if any.
    // Precision 17 lets each double round-trip exactly.
    std::ostringstream in;
    in.precision(17);
    in << kW << ' ' << kH << ' ' << jitter[0] << ' ' << jitter[1] << ' ' << (int)c.depth_range << ' '
       << (int)c.m_valid << ' ' << (tmp_switches_get()->vel_precise ? 1 : 0) << ' ' << (velocity ? 1 : 0) << '\n';
    for (double v : c.m) in << v << ' ';
    in << '\n';
    for (float d : depth) in << d << ' ';
    if (velocity)
        for (uint32_t v : *velocity) in << v << ' ';
    tavo_test::RunOptions opt;
    opt.stdin_data = in.str();
    const std::string script = tavo_test::source_dir() + "/tests/runtime/nvn/vulkan/temporal/temporal_ref.py";
    // EXPECT rather than ASSERT, so a failed run reports stderr and then fails at the caller's
    // row-count check.
    const tavo_test::RunResult r = tavo_test::run({"/usr/bin/python3", script, "prep"}, opt);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::array<double, 3>> out;
    std::istringstream s(r.out);
    std::array<double, 3> row{};
    while (s >> row[0] >> row[1] >> row[2]) out.push_back(row);
    return out;
}

// Each test gets the Vulkan device and checks after its last flush that validation reported
// nothing.
class TemporalGpu : public testing::Test {
protected:
    void SetUp() override
    {
        vkt::device_up();
        // GTEST_SKIP in SetUp skips the test body. TearDown then returns early through the same
        // device check.
        if (!g_vk.dev) GTEST_SKIP() << "no Vulkan device";
        tmp_state_reset();
    }
    void TearDown() override
    {
        if (!g_vk.dev) return;
        renderer_flush();
        // Runs after the flush, so messages from work submitted during the test are counted.
        vkt::expect_validation_clean();
    }

    // The depth ramp: far on the right, nearer at the bottom, one column at 1.
    static std::vector<float> depth_ramp()
    {
        std::vector<float> d(kW * kH);
        for (uint32_t y = 0; y < kH; y++)
            for (uint32_t x = 0; x < kW; x++) d[y * kW + x] = x == 5 ? 1.0f : 0.3f + 0.6f * x / kW - 0.2f * y / kH;
        return d;
    }

    // Uploads a fresh colour picture and sizes the temporal images for a kW by kH render and a
    // doubled output. It records the prep into the current command buffer, and the first
    // read_image flush submits it. It then reads back motion, reactive, colour and depth.
    prep_output run_prep(const prep_case &c, const float jitter[2], vk_tex_backend *depth, VkImageView velocity)
    {
        const std::vector<uint8_t> pic = rgba(kW, kH, [](uint32_t x, uint32_t y, uint8_t *q) {
            // The largest values are 47*5 = 235 and 26*9 = 234, so the casts never wrap.
            q[0] = (uint8_t)(x * 5), q[1] = (uint8_t)(y * 9), q[2] = 77, q[3] = 255;
        });
        vk_tex_backend *colour = upload(VK_FORMAT_R8G8B8A8_UNORM, kW, kH, pic.data(), 4);
        tmp_images_keep(kW, kH, 2 * kW, 2 * kH);
        tmp_prep_in in{};
        in.color = color_view(colour);
        in.velocity = velocity;
        in.depth = depth;
        std::memcpy(in.m, c.m, sizeof in.m);
        in.m_valid = c.m_valid;
        in.jitter[0] = jitter[0];
        in.jitter[1] = jitter[1];
        in.depth_range = c.depth_range;
        in.render_w = kW;
        in.render_h = kH;
        tmp_prep_record(vk_cmd(), &in);
        const tmp_images *t = tmp_images_get();
        prep_output o;
        const std::vector<uint8_t> mv = read_image(t->motion.b, 4);
        // Each pixel has two 16-bit halves, x then y, so o.motion ends up holding 2*kW*kH floats.
        for (size_t i = 0; i < mv.size(); i += 2) {
            uint16_t h;
            std::memcpy(&h, &mv[i], 2);
            o.motion.push_back(tmp_half_to_float(h));
        }
        o.reactive = read_image(t->reactive.b, 1);
        o.colour = read_image(t->color.b, 4);
        const std::vector<uint8_t> d = read_image(t->depth.b, 4);
        o.depth.resize(kW * kH);
        // Reinterprets the raw bytes as floats. Four bytes per texel fill exactly kW*kH floats.
        std::memcpy(o.depth.data(), d.data(), d.size());
        // The prep must pass the colour through byte for byte.
        EXPECT_EQ(o.colour, pic) << c.name << ": the colour output is the colour input";
        return o;
    }
};

// Indices 0, 5, 10 and 15 are the diagonal of a row-major 4x4 matrix.
void identity(double m[16])
{
    for (int i = 0; i < 16; i++) m[i] = i % 5 == 0 ? 1.0 : 0.0;
}

TEST_F(TemporalGpu, PrepMatchesPythonReprojection)
{
    const std::vector<float> ramp = depth_ramp();
    vk_tex_backend *depth = upload(VK_FORMAT_D32_SFLOAT, kW, kH, ramp.data(), 4, VK_IMAGE_ASPECT_DEPTH_BIT);
    const tmp_camera prev = camera(0.0), cur = camera(0.3);
    prep_case cases[5] = {};
    cases[0] = {"camera pair, depth 0..1", {}, 1, 0, false};
    cases[1] = {"camera pair, depth -1..1", {}, 1, 1, false};
    // The prev-to-current reprojection goes into case 0. Case 1 copies it, so the two cases differ
    // only in depth_range.
    ASSERT_TRUE(tmp_reprojection(prev.viewproj, cur.viewproj, cases[0].m));
    std::memcpy(cases[1].m, cases[0].m, sizeof cases[0].m);
    cases[2] = {"w = 0", {}, 1, 0, false};
    identity(cases[2].m);
    // Zeroes the identity's last diagonal entry, so the projected w is 0.
    cases[2].m[15] = 0.0;
    cases[3] = {"beyond one screen", {}, 1, 0, false};
    identity(cases[3].m);
    cases[3].m[3] = 10.0;  // x moves by five screens
    // Paired with m[3], this moves y by a quarter of a matrix unit the other way.
    cases[3].m[7] = -0.5;
    cases[4] = {"NaN", {}, 1, 0, false};
    identity(cases[4].m);
    // One NaN entry. The loop below requires that no NaN reaches either motion component.
    cases[4].m[0] = NAN;
    const float jitter[2] = {0.25f, -0.375f};
    for (const prep_case &c : cases) {
        SCOPED_TRACE(c.name);
        const prep_output o = run_prep(c, jitter, depth, VK_NULL_HANDLE);
        const auto ref = python_prep(c, jitter, ramp, nullptr);
        ASSERT_EQ(ref.size(), (size_t)kW * kH);
        int off = 0;
        for (size_t i = 0; i < ref.size(); i++) {
            // Counts mismatched pixels instead of expecting each one, so a failure reports one
            // total. Depth and reactive are still checked per pixel.
            off += std::fabs(o.motion[2 * i] - ref[i][0]) > 1e-3 || std::fabs(o.motion[2 * i + 1] - ref[i][1]) > 1e-3;
            EXPECT_FALSE(std::isnan(o.motion[2 * i]) || std::isnan(o.motion[2 * i + 1]));
            // Depth is copied exactly, and the reactive mask is 0 everywhere when no game velocity
            // is bound.
            EXPECT_EQ(o.depth[i], ramp[i]);
            EXPECT_EQ(o.reactive[i], 0);
        }
        EXPECT_EQ(off, 0) << "pixels off by more than 1e-3";
    }
    // The cases themselves cover what they name: motion from the camera,
    // zero at w = 0, clamped beyond the screen.
    EXPECT_NE(run_prep(cases[0], jitter, depth, VK_NULL_HANDLE).motion[0], 0.0f);
    // motion[0] is the x motion of pixel (0,0). For the five-screen move it must be exactly 1.0,
    // the clamp limit.
    EXPECT_EQ(run_prep(cases[3], jitter, depth, VK_NULL_HANDLE).motion[0], 1.0f);
}

// Packs the game's velocity encoding: red and green as unorm 10-bit, the
// two sign bits in alpha.
uint32_t pack_velocity(uint32_t r, uint32_t g, uint32_t signs) { return r | g << 10 | (signs & 3) << 30; }

TEST_F(TemporalGpu, GameVelocityDecodesAsPythonComputes)
{
    const std::vector<float> ramp = depth_ramp();
    vk_tex_backend *depth = upload(VK_FORMAT_D32_SFLOAT, kW, kH, ramp.data(), 4, VK_IMAGE_ASPECT_DEPTH_BIT);
    std::vector<uint32_t> vel(kW * kH);
    for (uint32_t y = 0; y < kH; y++)
        for (uint32_t x = 0; x < kW; x++) {
            // Left third near the camera motion, middle far from it, right
            // slightly off it (moving pixels).
            const uint32_t r = x < 16 ? 40 : x < 32 ? 600 : 70 + y, g = x < 16 ? 3 : 200 + x;
            vel[y * kW + x] = pack_velocity(r, g, (x + y) & 3);
        }
    // A2B10G10R10 puts red in the low 10 bits, which matches the order pack_velocity uses.
    vk_tex_backend *velocity = upload(VK_FORMAT_A2B10G10R10_UNORM_PACK32, kW, kH, vel.data(), 4);
    tmp_set_velocity(velocity);
    // The argument is M's validity. With it set, the noted velocity target yields a view.
    const VkImageView view = tmp_game_velocity(1);
    ASSERT_NE(view, VK_NULL_HANDLE);
    EXPECT_EQ(tmp_game_velocity(0), VK_NULL_HANDLE) << "not without a valid M";

    prep_case c{"velocity", {}, 1, 0, true};
    const tmp_camera prev = camera(0.0), cur = camera(0.05);
    ASSERT_TRUE(tmp_reprojection(prev.viewproj, cur.viewproj, c.m));
    const float jitter[2] = {-0.125f, 0.0625f};
    const prep_output o = run_prep(c, jitter, depth, view);
    const auto ref = python_prep(c, jitter, ramp, &vel);
    // The same case without velocity gives the camera-only baseline, which shows where the game's
    // velocity changed the result.
    prep_case plain = c;
    plain.velocity = false;
    const prep_output camera_only = run_prep(plain, jitter, depth, VK_NULL_HANDLE);
    ASSERT_EQ(ref.size(), (size_t)kW * kH);
    int off = 0, moving = 0, game = 0;
    for (size_t i = 0; i < ref.size(); i++) {
        off += std::fabs(o.motion[2 * i] - ref[i][0]) > 1e-3 || std::fabs(o.motion[2 * i + 1] - ref[i][1]) > 1e-3;
        // The reactive mask is 8-bit, so Python's 0..1 value is scaled by 255 and rounded,
        // allowing one step of difference.
        off += std::abs((int)o.reactive[i] - (int)std::lround(ref[i][2] * 255)) > 1;
        moving += ref[i][2] > 0;
        game += o.motion[2 * i] != camera_only.motion[2 * i];
        // Only column 5 has depth exactly 1.0.
        if (ramp[i] == 1.0f) {
            EXPECT_EQ(o.motion[2 * i], camera_only.motion[2 * i]) << "a sky pixel keeps the camera motion";
        }
    }
    EXPECT_EQ(off, 0);
    EXPECT_GT(moving, 0) << "the picture has moving pixels";
    EXPECT_GT(game, 0) << "the picture takes the game's velocity somewhere";
}

// A GPU-owned RGBA8 texture object the present can show.
nvn_texture host_texture(uint32_t w, uint32_t h)
{
    // Fills only the fields set here. The swizzle entries get 2, 3, 4 and 5.
    nvn_texture t{};
    t.target = 1;
    t.format = 37;
    t.width = w;
    t.height = h;
    t.depth = t.levels = 1;
    for (int i = 0; i < 4; i++) t.swizzle[i] = (uint8_t)(2 + i);
    return t;
}

void next_present()
{
    // Static, so every call presents the same object at the same address, passed to
    // backend_present as a 64-bit handle. Each call starts a new present for the velocity and
    // snapshot checks.
    static nvn_texture shown = host_texture(64, 36);
    backend_present(reinterpret_cast<uint64_t>(&shown));
}

TEST_F(TemporalGpu, VelocityTargetOfAnotherFormatOrAnOldPresentIsNotBound)
{
    const std::vector<uint8_t> pic(kW * kH * 4, 9);
    vk_tex_backend *rgba8 = upload(VK_FORMAT_R8G8B8A8_UNORM, kW, kH, pic.data(), 4);
    tmp_set_velocity(rgba8);
    // A velocity target in RGBA8 yields no view, even with a valid M.
    EXPECT_EQ(tmp_game_velocity(1), VK_NULL_HANDLE);
    vk_tex_backend *packed = upload(VK_FORMAT_A2B10G10R10_UNORM_PACK32, kW, kH, pic.data(), 4);
    tmp_set_velocity(packed);
    EXPECT_NE(tmp_game_velocity(1), VK_NULL_HANDLE);
    // After two presents the target noted before them is no longer bound.
    next_present();
    next_present();
    EXPECT_EQ(tmp_game_velocity(1), VK_NULL_HANDLE) << "noted two presents ago";
    tmp_note_target(packed);  // written again (TAVO_TMP_VEL_KEEP is on by default)
    EXPECT_NE(tmp_game_velocity(1), VK_NULL_HANDLE);
    // Releasing the record drops it even though it was just noted again.
    tmp_record_released(packed);
    EXPECT_EQ(tmp_game_velocity(1), VK_NULL_HANDLE) << "a released record is forgotten";
}

TEST_F(TemporalGpu, SnapshotRefusesDepthIgnoresASecondAndFollowsTheSize)
{
    // Presents first, so the snapshots below fall in a fresh present.
    next_present();
    const std::vector<float> ramp = depth_ramp();
    vk_tex_backend *depth = upload(VK_FORMAT_D32_SFLOAT, kW, kH, ramp.data(), 4, VK_IMAGE_ASPECT_DEPTH_BIT);
    // A depth image is refused: no snapshot starts and no scene view exists.
    tmp_hud_snapshot(vk_cmd(), depth);
    EXPECT_FALSE(tmp_hud_started());
    EXPECT_EQ(tmp_hud_scene_view(kW, kH), VK_NULL_HANDLE);

    const std::vector<uint8_t> a = rgba(kW, kH, [](uint32_t x, uint32_t y, uint8_t *q) { q[0] = (uint8_t)x, q[1] = (uint8_t)y, q[2] = 1, q[3] = 255; });
    const std::vector<uint8_t> b(kW * kH * 4, 200);
    vk_tex_backend *first = upload(VK_FORMAT_R8G8B8A8_UNORM, kW, kH, a.data(), 4);
    vk_tex_backend *second = upload(VK_FORMAT_R8G8B8A8_UNORM, kW, kH, b.data(), 4);
    tmp_hud_snapshot(vk_cmd(), first);
    // A second snapshot in the same present is ignored, so the image keeps the first picture.
    tmp_hud_snapshot(vk_cmd(), second);
    EXPECT_TRUE(tmp_hud_started());
    EXPECT_NE(tmp_hud_scene_view(kW, kH), VK_NULL_HANDLE);
    // The scene view is returned only when the size asked for matches the snapshot's size.
    EXPECT_EQ(tmp_hud_scene_view(kW / 2, kH / 2), VK_NULL_HANDLE);
    EXPECT_EQ(read_image(tmp_hud_image()->b, 4), a) << "the first snapshot of the present stays";
    // While a snapshot of this present exists, the colour input for that record is replaced by the
    // snapshot's view.
    EXPECT_EQ(tmp_color_input(first, color_view(first)), tmp_hud_image()->view);

    next_present();
    EXPECT_FALSE(tmp_hud_started());
    EXPECT_EQ(tmp_hud_scene_view(kW, kH), VK_NULL_HANDLE) << "taken in another present";
    // After the next present, the record's own view is returned again.
    EXPECT_EQ(tmp_color_input(first, color_view(first)), color_view(first));
    const std::vector<uint8_t> small(16 * 9 * 4, 50);
    vk_tex_backend *resized = upload(VK_FORMAT_R8G8B8A8_UNORM, 16, 9, small.data(), 4);
    // A snapshot of another size is taken, and from then on only that size is matched.
    tmp_hud_snapshot(vk_cmd(), resized);
    EXPECT_NE(tmp_hud_scene_view(16, 9), VK_NULL_HANDLE);
    EXPECT_EQ(tmp_hud_scene_view(kW, kH), VK_NULL_HANDLE);
    EXPECT_EQ(read_image(tmp_hud_image()->b, 4), small);

    // An sRGB picture is copied into its UNORM twin: the composite compares
    // the stored bytes of the final picture (viewed as UNORM) with these.
    next_present();
    vk_tex_backend *srgb = upload(VK_FORMAT_R8G8B8A8_SRGB, kW, kH, a.data(), 4);
    tmp_hud_snapshot(vk_cmd(), srgb);
    // The stored snapshot's format is UNORM even though the source was sRGB, and the bytes are
    // unchanged.
    EXPECT_EQ(tmp_hud_image()->b.format, (uint32_t)VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(read_image(tmp_hud_image()->b, 4), a);
}

// ---- the HUD composite ----

struct picture {
    uint32_t w, h;
    std::vector<uint8_t> px;
    // Bilinear, clamped to the edge, as the linear sampler reads it.
    void sample(double u, double v, double out[3]) const
    {
        // Texel centres lie at (i+0.5)/w, hence the -0.5. For example, u = 0.5 with w = 32 gives x
        // = 15.5, which averages texels 15 and 16 equally. Each index is clamped on its own.
        const double x = u * w - 0.5, y = v * h - 0.5;
        const double x0 = std::floor(x), y0 = std::floor(y), fx = x - x0, fy = y - y0;
        auto at = [&](double xi, double yi, int c) {
            const int cx = (int)std::fmin(std::fmax(xi, 0.0), w - 1.0), cy = (int)std::fmin(std::fmax(yi, 0.0), h - 1.0);
            return px[((size_t)cy * w + cx) * 4 + c] / 255.0;
        };
        for (int c = 0; c < 3; c++)
            out[c] = (at(x0, y0, c) * (1 - fx) + at(x0 + 1, y0, c) * fx) * (1 - fy) +
                     (at(x0, y0 + 1, c) * (1 - fx) + at(x0 + 1, y0 + 1, c) * fx) * fy;
    }
};

double smoothstep(double a, double b, double x)
{
    // A clamped Hermite curve. x at the midpoint of a and b gives 0.5, and anything outside the
    // range gives 0 or 1.
    const double t = std::fmin(std::fmax((x - a) / (b - a), 0.0), 1.0);
    return t * t * (3 - 2 * t);
}

// The composite of one output pixel as the shader's description says.
void composite(const picture &up, const picture &fin, const picture &scene, uint32_t ow, uint32_t oh, uint32_t x,
               uint32_t y, double out[3])
{
    // m is the largest channel difference between the final and scene pictures, taken at the
    // centre and at four neighbours one final-picture texel away. Below 1.5/255 the upscaled
    // colour is kept. Above it, the upscaled colour plus the difference is blended towards the
    // final colour by smoothstep(1.5/255, 0.03, m).
    const double u = (x + 0.5) / ow, v = (y + 0.5) / oh, tx = 1.0 / fin.w, ty = 1.0 / fin.h;
    auto diff = [&](double su, double sv, double d[3]) {
        double f[3], s[3];
        fin.sample(su, sv, f);
        scene.sample(su, sv, s);
        double m = 0;
        for (int c = 0; c < 3; c++) {
            d[c] = f[c] - s[c];
            m = std::fmax(m, std::fabs(d[c]));
        }
        return m;
    };
    double d[3], tmp[3], upc[3], finc[3];
    double m = diff(u, v, d);
    const double offs[4][2] = {{-tx, 0}, {tx, 0}, {0, -ty}, {0, ty}};
    for (const auto &o : offs) m = std::fmax(m, diff(u + o[0], v + o[1], tmp));
    up.sample(u, v, upc);
    fin.sample(u, v, finc);
    // For example, m = 4/255 gives t ≈ 0.407 and w ≈ 0.36, so about two thirds of the output comes
    // from the upscaled picture plus the difference.
    const double w = smoothstep(1.5 / 255, 0.03, m);
    for (int c = 0; c < 3; c++) {
        const double added = std::fmin(std::fmax(upc[c] + d[c], 0.0), 1.0);
        out[c] = m > 1.5 / 255 ? added * (1 - w) + finc[c] * w : upc[c];
    }
}

TEST_F(TemporalGpu, HudCompositeEqualsCpuEvaluation)
{
    // The game pictures are 32 by 18, and the output is twice that in each direction.
    const uint32_t gw = 32, gh = 18, ow = 64, oh = 36;
    picture scene{gw, gh, rgba(gw, gh, [](uint32_t x, uint32_t y, uint8_t *q) {
                      q[0] = (uint8_t)(x * 7), q[1] = (uint8_t)(y * 11), q[2] = 90, q[3] = 255;
                  })};
    picture fin = scene;
    for (uint32_t y = 3; y < 7; y++)
        for (uint32_t x = 4; x < 12; x++) {  // an opaque HUD box
            uint8_t *q = &fin.px[((size_t)y * gw + x) * 4];
            q[0] = 250, q[1] = 240, q[2] = 10;
        }
    // The blue channel goes from 90 to 94 on row 12, under the 1.5/255... no: the difference is
    // 4/255, just above the 1.5/255 threshold, so it still counts.
    for (uint32_t x = 18; x < 26; x++) fin.px[((size_t)12 * gw + x) * 4 + 2] += 4;  // a faint one
    picture up{ow, oh, rgba(ow, oh, [](uint32_t x, uint32_t y, uint8_t *q) {
                   q[0] = (uint8_t)(x * 3), q[1] = (uint8_t)(y * 6), q[2] = 95, q[3] = 255;
               })};
    vk_tex_backend *up_img = upload(VK_FORMAT_R8G8B8A8_UNORM, ow, oh, up.px.data(), 4);
    vk_tex_backend *fin_img = upload(VK_FORMAT_R8G8B8A8_UNORM, gw, gh, fin.px.data(), 4);
    vk_tex_backend *scene_img = upload(VK_FORMAT_R8G8B8A8_UNORM, gw, gh, scene.px.data(), 4);
    const VkImageView inputs[3] = {color_view(up_img), color_view(fin_img), color_view(scene_img)};
    // The first two floats carry the reciprocal output size. The rest are zero.
    const float push[8] = {1.0f / ow, 1.0f / oh, 0, 0, 0, 0, 0, 0};
    vk_tex_backend *out = vk_post_image(VK_POST_HUD_OUT, ow, oh);
    // The inputs are in the order upscaled, final, scene, matching composite's parameters.
    vk_post_pass(vk_cmd(), "tmp_hud.frag", inputs, 3, out, push, 0);
    const std::vector<uint8_t> got = read_image(*out, 4);
    int off = 0, hud = 0;
    for (uint32_t y = 0; y < oh; y++)
        for (uint32_t x = 0; x < ow; x++) {
            double want[3];
            composite(up, fin, scene, ow, oh, x, y, want);
            const uint8_t *g = &got[((size_t)y * ow + x) * 4];
            bool differs = false;
            // The target stores 8 bits: compared with the reference as stored.
            for (int c = 0; c < 3; c++) off += std::abs((int)g[c] - (int)std::lround(want[c] * 255.0)) > 1;
            // A pixel counts as HUD when the reference differs from the upscaled picture by more
            // than 2 steps in any channel.
            for (int c = 0; c < 3; c++) differs |= std::fabs(want[c] * 255.0 - up.px[((size_t)y * ow + x) * 4 + c]) > 2;
            hud += differs;
            EXPECT_EQ(g[3], 255);
        }
    EXPECT_EQ(off, 0) << "channels off by more than 1/255";
    // More than 32 pixels must show HUD, but fewer than a quarter of the 64*36 output pixels,
    // which is 576.
    EXPECT_GT(hud, 32) << "the HUD shows over the upscaled picture";
    EXPECT_LT(hud, (int)(ow * oh / 4)) << "and only there";
}

}  // namespace
