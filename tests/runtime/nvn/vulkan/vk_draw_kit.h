#pragma once
// Render targets for the draw and counter tests: NVN texture records in
// test memory with guest storage, bound through hand-written lists, and
// read back from their Vulkan images.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "runtime/nvn/nvn.h"
#include "runtime/nvn/nvn_formats.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/tegra_layout.h"
#include "runtime/nvn/vulkan/vk_submit.h"
#include "runtime/nvn/vulkan/vk_texture.h"
#include "runtime/nvn/vulkan/vkq.h"
#include "tests/runtime/nvn/vulkan/vk_exec_lists.h"
#include "tests/runtime/nvn/vulkan/vk_test_support.h"

namespace vdk {

constexpr uint32_t kRGBA8 = 37;

struct tex_box {
    alignas(16) uint8_t bytes[256] = {};
    nvn_texture *t() { return reinterpret_cast<nvn_texture *>(bytes); }
};

class textures {
public:
    ~textures()
    {
        renderer_flush();
        for (auto &b : boxes_) backend_texture_destroyed((uint64_t)b->t());
        renderer_flush();
        vk_collect_dead();
    }
    nvn_texture *make(uint32_t format, uint32_t w, uint32_t h)
    {
        boxes_.push_back(std::make_unique<tex_box>());
        nvn_texture *t = boxes_.back()->t();
        t->target = NVN_TARGET_2D;
        t->format = format;
        t->width = w;
        t->height = h;
        t->depth = 1;
        t->levels = 1;
        for (int i = 0; i < 4; i++) t->swizzle[i] = (uint8_t)(2 + i);
        tegra_layout &l = t->layout;
        l.format = nvn_format_info(format);
        l.width = w;
        l.height = h;
        l.depth = 1;
        l.layers = 1;
        l.levels = 1;
        tegra_layout_init(&l);
        t->address = nvt::galloc(tegra_total_size(&l));
        return t;
    }

private:
    std::vector<std::unique_ptr<tex_box>> boxes_;
};

inline std::vector<uint8_t> targets(std::initializer_list<nvn_texture *> colors, nvn_texture *depth)
{
    nvn_render_targets rt{};
    int i = 0;
    for (nvn_texture *c : colors) rt.color[i++] = (uint64_t)c;
    rt.depth = (uint64_t)depth;
    std::vector<uint8_t> out(sizeof rt);
    std::memcpy(out.data(), &rt, sizeof rt);
    return out;
}

// The texels of a colour image (4 bytes each), after everything submitted.
inline std::vector<uint8_t> read_rgba8(nvn_texture *t)
{
    renderer_flush();
    vk_tex_backend *b = t->backend;
    EXPECT_NE(b, nullptr);
    if (!b) return {};
    const uint64_t size = (uint64_t)b->width * b->height * 4;
    vkt::buffer buf = vkt::make_buffer(size);
    VkCommandBuffer cb = vk_cmd();
    vk_full_barrier(cb);
    VkBufferImageCopy c{};
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {b->width, b->height, 1};
    q_vkCmdCopyImageToBuffer(cb, b->image, VK_IMAGE_LAYOUT_GENERAL, buf.buf, 1, &c);
    vk_full_barrier(cb);
    renderer_flush();
    std::vector<uint8_t> out(size);
    std::memcpy(out.data(), buf.mapped, size);
    vkt::free_buffer(buf);
    return out;
}

}  // namespace vdk
