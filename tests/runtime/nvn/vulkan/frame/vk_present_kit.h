#pragma once
// Textures of the host's own for the present path's tests: GPU-owned from
// their first present, so their texels come from host frames (or nowhere),
// never from guest memory.
#include <cstdint>
#include <vector>

#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/vulkan/frame/vk_present.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"

namespace vpk {

// A 2D RGBA8 (format 37) texture object.
inline nvn_texture host_texture(uint32_t w, uint32_t h)
{
    nvn_texture t{};
    t.target = 1;
    t.format = 37;
    t.width = w;
    t.height = h;
    t.depth = t.levels = 1;
    for (int i = 0; i < 4; i++) t.swizzle[i] = (uint8_t)(2 + i);
    return t;
}

inline void present(nvn_texture &t) { backend_present(reinterpret_cast<uint64_t>(&t)); }

// Hands the pixels to the texture and presents it. A host frame needs the
// texture's image: the first one is made here.
inline void present_pixels(nvn_texture &t, const std::vector<uint8_t> &rgba)
{
    if (!t.backend) vk_tex(&t, 1);
    renderer_upload_rgba(&t, rgba.data(), t.width, t.height, t.width * 4);
    present(t);
}

}  // namespace vpk
