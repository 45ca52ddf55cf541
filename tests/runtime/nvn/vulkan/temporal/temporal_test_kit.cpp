/*
 * Creates and keeps the GPU images that temporal-upscaler tests hand to the runtime. scene_for
 * keys a static map by the four sizes and, on a scene's first use, fills it with five 2D
 * single-level images. Each image is wrapped in a backend record with one colour view. The records
 * live in a deque, so every pointer a scene holds stays valid as later scenes are added. Record
 * init_layouts before a scene's images are first used.
 */
#include "tests/runtime/nvn/vulkan/temporal/temporal_test_kit.h"

#include <cstring>
#include <deque>
#include <map>

#include "tests/runtime/nvn/vulkan/vk_test_support.h"

namespace tkit {

namespace {

constexpr uint32_t kIdentity[4] = {0, 0, 0, 0};
constexpr VkImageUsageFlags kInputUsage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT |
                                          VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
constexpr VkImageUsageFlags kOutputUsage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                           VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;

std::deque<timage> g_images;

// Appends the record to g_images. Adding to the end of a deque keeps earlier elements in place,
// which is why callers may keep the returned pointer for the whole process.
timage *make_timage(uint32_t w, uint32_t h, VkFormat format, VkImageUsageFlags usage)
{
    vkt::image im = vkt::make_image(w, h, 1, 1, format, usage);
    timage &t = g_images.emplace_back();
    t.b.image = im.img;
    t.b.mem = im.mem;
    t.b.format = format;
    t.b.image_type = VK_IMAGE_TYPE_2D;
    t.b.view_type = VK_IMAGE_VIEW_TYPE_2D;
    t.b.width = w;
    t.b.height = h;
    t.b.depth = t.b.layers = t.b.levels = t.b.samples = 1;
    t.b.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    t.view = vk_image_view(&t.b, VK_IMAGE_VIEW_TYPE_2D, format, 0, 1, 0, 1, kIdentity, VK_IMAGE_ASPECT_COLOR_BIT);
    return &t;
}

}  // namespace

scene &scene_for(uint32_t rw, uint32_t rh, uint32_t ow, uint32_t oh)
{
    static std::map<std::vector<uint32_t>, scene> scenes;
    // operator[] default-constructs a missing entry, so a null color means the sizes were never
    // seen and all five images are made now. A key of {32, 18, 64, 36} asked for twice gives the
    // same scene.
    scene &s = scenes[{rw, rh, ow, oh}];
    if (!s.color) {
        s.rw = rw, s.rh = rh, s.ow = ow, s.oh = oh;
        s.color = make_timage(rw, rh, VK_FORMAT_R8G8B8A8_UNORM, kInputUsage);
        s.depth = make_timage(rw, rh, VK_FORMAT_R32_SFLOAT, kInputUsage);
        s.motion = make_timage(rw, rh, VK_FORMAT_R16G16_SFLOAT, kInputUsage);
        s.reactive = make_timage(rw, rh, VK_FORMAT_R8_UNORM, kInputUsage);
        s.output = make_timage(ow, oh, VK_FORMAT_R8G8B8A8_UNORM, kOutputUsage);
    }
    return s;
}

void init_layouts(VkCommandBuffer cb, scene &s)
{
    for (timage *t : {s.color, s.depth, s.motion, s.reactive, s.output})
        if (t->fresh) vk_image_init_layout(cb, t->b.image, t->b.aspect), t->fresh = false;
}

std::vector<uint8_t> camera_record(const float p[16])
{
    // The layout is 12 view floats in bytes 0–47, the 64-byte projection in bytes 48–111, and zero
    // up to byte 176. Byte 176 is set to 1.
    std::vector<uint8_t> rec(180, 0);
    const float view[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    std::memcpy(rec.data(), view, sizeof view);
    std::memcpy(rec.data() + 48, p, 64);
    rec[176] = 1;
    return rec;
}

std::vector<uint8_t> hex_bytes(const std::string &hex)
{
    std::vector<uint8_t> out;
    // Reads two characters at a time, so a trailing odd character is dropped: "0a1b" gives {0x0a,
    // 0x1b}, and "abc" gives {0xab}. std::stoul throws on a pair with no hex digit.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace tkit
