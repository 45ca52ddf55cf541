#pragma once
// Shared pieces of the upscaler bridges' GPU tests: images in the formats and
// sizes of the temporal path (colour RGBA8, depth R32F, motion RG16F,
// reactive R8 at render size, output RGBA8 at output size; transfer usage
// added so that a test can fill and read them), kept for the process because
// their views are cached by record.
#include <stdint.h>

#include <string>
#include <vector>

#include "runtime/nvn/vulkan/textures/vk_texture.h"

namespace tkit {

struct timage {
    vk_tex_backend b{};
    VkImageView view = VK_NULL_HANDLE;
    bool fresh = true;   // not yet moved to the general layout
};

struct scene {
    uint32_t rw = 0, rh = 0, ow = 0, oh = 0;
    timage *color = nullptr, *depth = nullptr, *motion = nullptr, *reactive = nullptr, *output = nullptr;
};

// The scene of these sizes, made on first use.
scene &scene_for(uint32_t rw, uint32_t rh, uint32_t ow, uint32_t oh);
// Records the first-use layout change of the scene's images not yet moved.
void init_layouts(VkCommandBuffer cb, scene &s);

// A camera record (180 bytes): identity view, the projection p (row-major),
// valid.
std::vector<uint8_t> camera_record(const float p[16]);

// "0a1b..." to bytes.
std::vector<uint8_t> hex_bytes(const std::string &hex);

}  // namespace tkit
