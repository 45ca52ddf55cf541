// BC7 decoding against lavapipe's: random blocks of every mode (any bit
// pattern after the mode bits is a valid block) uploaded as a BC7 image,
// blitted texel for texel to RGBA8 and read back.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "runtime/game/kbicons_codec.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/device/vkq.h"
#include "tests/runtime/nvn/vulkan/vk_test_support.h"

namespace {

// Random blocks are made for each of the eight modes and laid out 64 blocks to a row of the image.
constexpr uint32_t kBlocksPerMode = 256;
constexpr uint32_t kBlocksAcross = 64;

TEST(KbiconsBc7Gpu, EveryModeDecodesAsTheGpuDoes)
{
    vkt::device_up();
    VkFormatProperties fp{};
    vkGetPhysicalDeviceFormatProperties(g_vk.phys, VK_FORMAT_BC7_UNORM_BLOCK, &fp);
    // The readback relies on a blit from a BC7 image, so a device without blit-source support
    // stops here.
    ASSERT_TRUE(fp.optimalTilingFeatures & VK_FORMAT_FEATURE_BLIT_SRC_BIT) << "lavapipe blits from BC7";

    // The 2048 mode blocks plus 8 reserved ones make 2056. 2056 / 64 + 1 gives 33 rows, so the
    // image is 256 x 132 and its unused tail blocks stay zero.
    const uint32_t blocks = 8 * kBlocksPerMode + 8, rows = blocks / kBlocksAcross + 1;
    const uint32_t w = kBlocksAcross * 4, h = rows * 4;
    std::vector<uint8_t> data((size_t)kBlocksAcross * rows * 16, 0);
    // A fixed seed gives the same blocks on every run.
    std::mt19937 rng(0xbc7);
    for (uint32_t b = 0; b < blocks; b++) {
        uint8_t *block = &data[(size_t)b * 16];
        for (int i = 0; i < 16; i++) block[i] = (uint8_t)rng();
        const uint32_t mode = b % 8;
        if (b >= 8 * kBlocksPerMode) {
            block[0] = 0;  // the reserved mode, one block each for a few neighbours
            continue;
        }
        // BC7 mode m is marked by m zero bits and then a one in the low bits of byte 0. For mode 3
        // the mask 0xf is cleared and 0x8 is set.
        block[0] = (uint8_t)((block[0] & ~((2u << mode) - 1)) | (1u << mode));
    }

    vkt::buffer up = vkt::make_buffer(data.size());
    std::memcpy(up.mapped, data.data(), data.size());
    vkt::buffer down = vkt::make_buffer((uint64_t)w * h * 4);
    vkt::image bc7 = vkt::make_image(w, h, 1, 1, VK_FORMAT_BC7_UNORM_BLOCK);
    vkt::image rgba = vkt::make_image(w, h, 1, 1, VK_FORMAT_R8G8B8A8_UNORM);
    VkCommandBuffer cb = vk_cmd();
    vkt::image_to_general(cb, bc7);
    vkt::image_to_general(cb, rgba);
    const VkImageSubresourceLayers layer{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    VkBufferImageCopy copy{0, 0, 0, layer, {0, 0, 0}, {w, h, 1}};
    q_vkCmdCopyBufferToImage(cb, up.buf, bc7.img, VK_IMAGE_LAYOUT_GENERAL, 1, &copy);
    vk_full_barrier(cb);
    VkImageBlit blit{layer, {{0, 0, 0}, {(int32_t)w, (int32_t)h, 1}}, layer, {{0, 0, 0}, {(int32_t)w, (int32_t)h, 1}}};
    // Nearest filtering between equal regions copies each texel unchanged, so the RGBA8 image
    // holds the GPU's decode.
    q_vkCmdBlitImage(cb, bc7.img, VK_IMAGE_LAYOUT_GENERAL, rgba.img, VK_IMAGE_LAYOUT_GENERAL, 1, &blit, VK_FILTER_NEAREST);
    vk_full_barrier(cb);
    q_vkCmdCopyImageToBuffer(cb, rgba.img, VK_IMAGE_LAYOUT_GENERAL, down.buf, 1, &copy);
    vk_full_barrier(cb);
    // The recorded commands must run before down.mapped is read below.
    renderer_flush();

    const uint8_t *gpu = (const uint8_t *)down.mapped;
    int wrong[9] = {};
    for (uint32_t b = 0; b < blocks; b++) {
        uint8_t texels[64];
        kbicons_bc7_block(&data[(size_t)b * 16], texels);
        const uint32_t bx = b % kBlocksAcross * 4, by = b / kBlocksAcross * 4;
        // Reserved-mode blocks are counted in slot 8 of wrong.
        const int mode = b >= 8 * kBlocksPerMode ? 8 : (int)(b % 8);
        for (int k = 0; k < 16; k++)
            wrong[mode] += std::memcmp(texels + 4 * k, gpu + ((size_t)(by + k / 4) * w + bx + k % 4) * 4, 4) != 0;
    }
    for (int mode = 0; mode < 9; mode++) EXPECT_EQ(wrong[mode], 0) << "texels of mode " << mode << " that differ";
    vkt::free_image(bc7);
    vkt::free_image(rgba);
    vkt::free_buffer(up);
    vkt::free_buffer(down);
    vkt::expect_validation_clean();
}

}  // namespace
