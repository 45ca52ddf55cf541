/* The NVN-to-Vulkan format map with its per-code cache, the depth24-stencil8
 * choice, storage-view formats and the lean-format twins. The cache is read
 * by guest threads as well as the executing thread: each code's value is one
 * atomic word whose top bit says it is known. */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_services.h"
#include "runtime/nvn/vulkan/textures/vk_tex_internal.h"

namespace {

// Short names for the map flags. Each k_map row ORs them into the same 64-bit value as its
// VkFormat.
constexpr uint64_t EXP3 = VK_FORMAT_MAP_EXPAND3;
constexpr uint64_t A1 = VK_FORMAT_MAP_ALPHA_ONE;

// An inclusive code range [first, last] mapped to one format plus flags. vk_format_map_uncached
// returns the first row whose range contains the code.
struct map_row {
    uint16_t first, last;
    VkFormat format;
    uint64_t flags;
};

// Codes not listed map to R8G8B8A8_UNORM; 53 (the D24S8 choice), 76 (the
// BC5 switch) and the ASTC codes are decided in code.
constexpr map_row k_map[] = {
    {1, 1, VK_FORMAT_R8_UNORM, 0},
    {2, 2, VK_FORMAT_R8_SNORM, 0},
    {3, 3, VK_FORMAT_R8_UINT, 0},
    {4, 4, VK_FORMAT_R8_SINT, 0},
    {5, 5, VK_FORMAT_R16_SFLOAT, 0},
    {6, 6, VK_FORMAT_R16_UNORM, 0},
    {7, 7, VK_FORMAT_R16_SNORM, 0},
    {8, 8, VK_FORMAT_R16_UINT, 0},
    {9, 9, VK_FORMAT_R16_SINT, 0},
    {10, 10, VK_FORMAT_R32_SFLOAT, 0},
    {11, 11, VK_FORMAT_R32_UINT, 0},
    {12, 12, VK_FORMAT_R32_SINT, 0},
    {13, 13, VK_FORMAT_R8G8_UNORM, 0},
    {14, 14, VK_FORMAT_R8G8_SNORM, 0},
    {15, 15, VK_FORMAT_R8G8_UINT, 0},
    {16, 16, VK_FORMAT_R8G8_SINT, 0},
    {17, 17, VK_FORMAT_R16G16_SFLOAT, 0},
    {18, 18, VK_FORMAT_R16G16_UNORM, 0},
    {19, 19, VK_FORMAT_R16G16_SNORM, 0},
    {20, 20, VK_FORMAT_R16G16_UINT, 0},
    {21, 21, VK_FORMAT_R16G16_SINT, 0},
    {22, 22, VK_FORMAT_R32G32_SFLOAT, 0},
    {23, 23, VK_FORMAT_R32G32_UINT, 0},
    {24, 24, VK_FORMAT_R32G32_SINT, 0},
    {25, 25, VK_FORMAT_R8G8B8A8_UNORM, EXP3 | A1},
    {38, 38, VK_FORMAT_R8G8B8A8_SNORM, 0},
    {39, 39, VK_FORMAT_R8G8B8A8_UINT, 0},
    {40, 40, VK_FORMAT_R8G8B8A8_SINT, 0},
    {41, 41, VK_FORMAT_R16G16B16A16_SFLOAT, 0},
    {42, 42, VK_FORMAT_R16G16B16A16_UNORM, 0},
    {43, 43, VK_FORMAT_R16G16B16A16_SNORM, 0},
    {44, 44, VK_FORMAT_R16G16B16A16_UINT, 0},
    {45, 45, VK_FORMAT_R16G16B16A16_SINT, 0},
    {46, 46, VK_FORMAT_R32G32B32A32_SFLOAT, 0},
    {47, 47, VK_FORMAT_R32G32B32A32_UINT, 0},
    {48, 48, VK_FORMAT_R32G32B32A32_SINT, 0},
    {49, 49, VK_FORMAT_S8_UINT, 0},
    {50, 50, VK_FORMAT_D16_UNORM, 0},
    {51, 52, VK_FORMAT_D32_SFLOAT, 0},
    {54, 54, VK_FORMAT_D32_SFLOAT_S8_UINT, 0},
    {55, 55, VK_FORMAT_R8G8B8A8_SRGB, A1},
    {56, 56, VK_FORMAT_R8G8B8A8_SRGB, 0},
    {57, 57, VK_FORMAT_R4G4B4A4_UNORM_PACK16, 0},
    {58, 58, VK_FORMAT_R5G6B5_UNORM_PACK16, 0},
    {59, 59, VK_FORMAT_R5G5B5A1_UNORM_PACK16, 0},
    {60, 60, VK_FORMAT_R5G6B5_UNORM_PACK16, 0},
    {61, 61, VK_FORMAT_A2B10G10R10_UNORM_PACK32, 0},
    {62, 62, VK_FORMAT_A2B10G10R10_UINT_PACK32, 0},
    {63, 63, VK_FORMAT_B10G11R11_UFLOAT_PACK32, 0},
    {64, 64, VK_FORMAT_E5B9G9R9_UFLOAT_PACK32, 0},
    {65, 66, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 0},
    {67, 67, VK_FORMAT_BC2_UNORM_BLOCK, 0},
    {68, 68, VK_FORMAT_BC3_UNORM_BLOCK, 0},
    {69, 70, VK_FORMAT_BC1_RGBA_SRGB_BLOCK, 0},
    {71, 71, VK_FORMAT_BC2_SRGB_BLOCK, 0},
    {72, 72, VK_FORMAT_BC3_SRGB_BLOCK, 0},
    {73, 73, VK_FORMAT_BC4_UNORM_BLOCK, 0},
    {74, 74, VK_FORMAT_BC4_SNORM_BLOCK, 0},
    {75, 75, VK_FORMAT_BC5_UNORM_BLOCK, 0},
    {77, 77, VK_FORMAT_BC7_UNORM_BLOCK, 0},
    {78, 78, VK_FORMAT_BC7_SRGB_BLOCK, 0},
    {79, 79, VK_FORMAT_BC6H_SFLOAT_BLOCK, 0},
    {80, 80, VK_FORMAT_BC6H_UFLOAT_BLOCK, 0},
    {109, 109, VK_FORMAT_R8G8B8A8_UNORM, A1},
    {113, 113, VK_FORMAT_R16G16B16A16_SFLOAT, A1},
    {118, 118, VK_FORMAT_R32G32B32A32_SFLOAT, A1},
    {149, 151, VK_FORMAT_R5G5B5A1_UNORM_PACK16, 0},
    {152, 152, VK_FORMAT_B8G8R8A8_UNORM, A1},
    {153, 153, VK_FORMAT_B8G8R8A8_UNORM, 0},
    {154, 154, VK_FORMAT_B8G8R8A8_SRGB, A1},
    {155, 155, VK_FORMAT_B8G8R8A8_SRGB, 0},
};

// Codes from 1024 up skip the cache and are mapped again on every call.
constexpr uint32_t CACHE_CODES = 1024;
// Marks a filled slot, so a slot still at zero means not yet known. This lets any mapped value,
// zero included, be cached.
constexpr uint64_t KNOWN = 1ull << 63;
// Has static storage, so every slot starts at zero, meaning unknown.
std::atomic<uint64_t> g_cache[CACHE_CODES];

// Selects the codes whose first cached mapping prints an in-use line: 50, 57 to 60, and 149 to
// 151.
bool in_use_line(uint32_t code)
{
    return code == 50 || (code >= 57 && code <= 60) || (code >= 149 && code <= 151);
}

// Block bytes by Vulkan format, as ranges of the enum where they run on.
struct size_row {
    // Each row depends on the enum values from first to last being contiguous.
    VkFormat first, last;
    uint8_t bytes;
};
// The bytes per texel, or per compressed block. The first row containing the format wins, and a
// format in no row gives 0. For example, BC7_SRGB falls in the BC5 to BC7 row and gives 16, and
// every ASTC footprint gives 16.
constexpr size_row k_sizes[] = {
    {VK_FORMAT_R4G4B4A4_UNORM_PACK16, VK_FORMAT_A1R5G5B5_UNORM_PACK16, 2},
    {VK_FORMAT_R8_UNORM, VK_FORMAT_R8_SRGB, 1},
    {VK_FORMAT_R8G8_UNORM, VK_FORMAT_R8G8_SRGB, 2},
    {VK_FORMAT_R8G8B8_UNORM, VK_FORMAT_B8G8R8_SRGB, 3},
    {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_A2B10G10R10_SINT_PACK32, 4},
    {VK_FORMAT_R16_UNORM, VK_FORMAT_R16_SFLOAT, 2},
    {VK_FORMAT_R16G16_UNORM, VK_FORMAT_R16G16_SFLOAT, 4},
    {VK_FORMAT_R16G16B16_UNORM, VK_FORMAT_R16G16B16_SFLOAT, 6},
    {VK_FORMAT_R16G16B16A16_UNORM, VK_FORMAT_R16G16B16A16_SFLOAT, 8},
    {VK_FORMAT_R32_UINT, VK_FORMAT_R32_SFLOAT, 4},
    {VK_FORMAT_R32G32_UINT, VK_FORMAT_R32G32_SFLOAT, 8},
    {VK_FORMAT_R32G32B32_UINT, VK_FORMAT_R32G32B32_SFLOAT, 12},
    {VK_FORMAT_R32G32B32A32_UINT, VK_FORMAT_R32G32B32A32_SFLOAT, 16},
    {VK_FORMAT_B10G11R11_UFLOAT_PACK32, VK_FORMAT_E5B9G9R9_UFLOAT_PACK32, 4},
    {VK_FORMAT_D16_UNORM, VK_FORMAT_D16_UNORM, 2},
    {VK_FORMAT_D32_SFLOAT, VK_FORMAT_D32_SFLOAT, 4},
    {VK_FORMAT_S8_UINT, VK_FORMAT_S8_UINT, 1},
    {VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_D24_UNORM_S8_UINT, 4},
    {VK_FORMAT_D32_SFLOAT_S8_UINT, VK_FORMAT_D32_SFLOAT_S8_UINT, 8},
    {VK_FORMAT_BC1_RGB_UNORM_BLOCK, VK_FORMAT_BC1_RGBA_SRGB_BLOCK, 8},
    {VK_FORMAT_BC2_UNORM_BLOCK, VK_FORMAT_BC3_SRGB_BLOCK, 16},
    {VK_FORMAT_BC4_UNORM_BLOCK, VK_FORMAT_BC4_SNORM_BLOCK, 8},
    {VK_FORMAT_BC5_UNORM_BLOCK, VK_FORMAT_BC7_SRGB_BLOCK, 16},
    {VK_FORMAT_ASTC_4x4_UNORM_BLOCK, VK_FORMAT_ASTC_12x12_SRGB_BLOCK, 16},
};

// Pairs a format with an unsigned integer format of the same texel size, used for storage views.
// For example, R8G8B8A8_UNORM pairs with R32_UINT (4 bytes) and R16G16B16A16_SFLOAT with
// R32G32_UINT (8 bytes).
struct storage_row {
    VkFormat format, storage;
};
constexpr storage_row k_storage[] = {
    {VK_FORMAT_R4G4B4A4_UNORM_PACK16, VK_FORMAT_R16_UINT},
    {VK_FORMAT_R5G6B5_UNORM_PACK16, VK_FORMAT_R16_UINT},
    {VK_FORMAT_B5G6R5_UNORM_PACK16, VK_FORMAT_R16_UINT},
    {VK_FORMAT_A1R5G5B5_UNORM_PACK16, VK_FORMAT_R16_UINT},
    {VK_FORMAT_R8G8_UNORM, VK_FORMAT_R16_UINT},
    {VK_FORMAT_R8G8_SNORM, VK_FORMAT_R16_UINT},
    {VK_FORMAT_R8G8_UINT, VK_FORMAT_R16_UINT},
    {VK_FORMAT_R8G8_SINT, VK_FORMAT_R16_UINT},
    {VK_FORMAT_R16_UNORM, VK_FORMAT_R16_UINT},
    {VK_FORMAT_R16_SNORM, VK_FORMAT_R16_UINT},
    {VK_FORMAT_R16_UINT, VK_FORMAT_R16_UINT},
    {VK_FORMAT_R16_SINT, VK_FORMAT_R16_UINT},
    {VK_FORMAT_R16_SFLOAT, VK_FORMAT_R16_UINT},
    {VK_FORMAT_R8_UNORM, VK_FORMAT_R8_UINT},
    {VK_FORMAT_R8_SNORM, VK_FORMAT_R8_UINT},
    {VK_FORMAT_R8_UINT, VK_FORMAT_R8_UINT},
    {VK_FORMAT_R8_SINT, VK_FORMAT_R8_UINT},
    {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R32_UINT},
    {VK_FORMAT_R8G8B8A8_SNORM, VK_FORMAT_R32_UINT},
    {VK_FORMAT_R8G8B8A8_UINT, VK_FORMAT_R32_UINT},
    {VK_FORMAT_R8G8B8A8_SINT, VK_FORMAT_R32_UINT},
    {VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R32_UINT},
    {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R32_UINT},
    {VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_R32_UINT},
    {VK_FORMAT_A2R10G10B10_UNORM_PACK32, VK_FORMAT_R32_UINT},
    {VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_FORMAT_R32_UINT},
    {VK_FORMAT_A2B10G10R10_UINT_PACK32, VK_FORMAT_R32_UINT},
    {VK_FORMAT_R16G16_UNORM, VK_FORMAT_R32_UINT},
    {VK_FORMAT_R16G16_SNORM, VK_FORMAT_R32_UINT},
    {VK_FORMAT_R16G16_UINT, VK_FORMAT_R32_UINT},
    {VK_FORMAT_R16G16_SINT, VK_FORMAT_R32_UINT},
    {VK_FORMAT_R16G16_SFLOAT, VK_FORMAT_R32_UINT},
    {VK_FORMAT_R32_UINT, VK_FORMAT_R32_UINT},
    {VK_FORMAT_R32_SINT, VK_FORMAT_R32_UINT},
    {VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32_UINT},
    {VK_FORMAT_B10G11R11_UFLOAT_PACK32, VK_FORMAT_R32_UINT},
    {VK_FORMAT_E5B9G9R9_UFLOAT_PACK32, VK_FORMAT_R32_UINT},
    {VK_FORMAT_R16G16B16A16_UNORM, VK_FORMAT_R32G32_UINT},
    {VK_FORMAT_R16G16B16A16_SNORM, VK_FORMAT_R32G32_UINT},
    {VK_FORMAT_R16G16B16A16_UINT, VK_FORMAT_R32G32_UINT},
    {VK_FORMAT_R16G16B16A16_SINT, VK_FORMAT_R32G32_UINT},
    {VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R32G32_UINT},
    {VK_FORMAT_R32G32_UINT, VK_FORMAT_R32G32_UINT},
    {VK_FORMAT_R32G32_SINT, VK_FORMAT_R32G32_UINT},
    {VK_FORMAT_R32G32_SFLOAT, VK_FORMAT_R32G32_UINT},
    {VK_FORMAT_R32G32B32A32_UINT, VK_FORMAT_R32G32B32A32_UINT},
    {VK_FORMAT_R32G32B32A32_SINT, VK_FORMAT_R32G32B32A32_UINT},
    {VK_FORMAT_R32G32B32A32_SFLOAT, VK_FORMAT_R32G32B32A32_UINT},
};

// UNORM / sRGB pairs that lean formats may view either way.
constexpr VkFormat k_twins[][2] = {
    {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SRGB},
    {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB},
    {VK_FORMAT_A8B8G8R8_UNORM_PACK32, VK_FORMAT_A8B8G8R8_SRGB_PACK32},
    {VK_FORMAT_BC1_RGB_UNORM_BLOCK, VK_FORMAT_BC1_RGB_SRGB_BLOCK},
    {VK_FORMAT_BC1_RGBA_UNORM_BLOCK, VK_FORMAT_BC1_RGBA_SRGB_BLOCK},
    {VK_FORMAT_BC2_UNORM_BLOCK, VK_FORMAT_BC2_SRGB_BLOCK},
    {VK_FORMAT_BC3_UNORM_BLOCK, VK_FORMAT_BC3_SRGB_BLOCK},
    {VK_FORMAT_BC7_UNORM_BLOCK, VK_FORMAT_BC7_SRGB_BLOCK},
};


}  // namespace

// Codes 53, 76 and the ASTC range are decided here first. Any other code takes the first k_map row
// containing it, and unlisted codes fall back to R8G8B8A8_UNORM with no flags.
uint64_t vk_format_map_uncached(uint32_t code)
{
    if (code == 53) return (uint64_t)vk_depth24_stencil8();
    if (code == 76) {
        // With the variable set the result is UNORM, otherwise SNORM. Once vk_format has cached
        // code 76, later changes to the variable are not seen.
        return (uint64_t)(std::getenv("TOLVENAR_BC5_UNORM") ? VK_FORMAT_BC5_UNORM_BLOCK : VK_FORMAT_BC5_SNORM_BLOCK);
    }
    if (code >= NVN_FORMAT_ASTC_FIRST && code <= NVN_FORMAT_ASTC_LAST) {
        // Vulkan lists each footprint as UNORM then SRGB.
        const uint32_t srgb = code >= NVN_FORMAT_ASTC_SRGB_FIRST;
        const uint32_t i = code - (srgb ? NVN_FORMAT_ASTC_SRGB_FIRST : NVN_FORMAT_ASTC_FIRST);
        // i is the footprint's index within its UNORM or SRGB run. For example, the second SRGB
        // code has i = 1 and srgb = 1, giving ASTC_4x4_UNORM + 3, which is ASTC_5x4_SRGB.
        return (uint64_t)(VK_FORMAT_ASTC_4x4_UNORM_BLOCK + 2 * i + srgb);
    }
    for (const map_row &r : k_map) {
        if (code >= r.first && code <= r.last) return (uint64_t)r.format | r.flags;
    }
    return (uint64_t)VK_FORMAT_R8G8B8A8_UNORM;
}

// Lock-free lookup. Threads that race on an unknown code each compute the value, and the
// compare-exchange from zero lets only the first one store it. Every thread returns its own
// result, which matches the stored one because the mapping is fixed once the device exists.
extern "C" uint64_t vk_format(uint32_t code)
{
    // The D24S8 choice needs the device: not cached before it exists.
    if (code >= CACHE_CODES || (code == 53 && !g_vk.phys)) return vk_format_map_uncached(code);
    // The acquire load pairs with the compare-exchange store, so a slot seen as known carries its
    // full value.
    const uint64_t cached = g_cache[code].load(std::memory_order_acquire);
    if (cached & KNOWN) return cached & ~KNOWN;
    const uint64_t v = vk_format_map_uncached(code);
    uint64_t expected = 0;
    // Only the thread that fills the slot prints the line.
    if (g_cache[code].compare_exchange_strong(expected, v | KNOWN) && in_use_line(code)) {
        std::fprintf(stderr, "[vk] format %#x in use (16-bit packed or D16)\n", code);
    }
    return v;
}

// These code lists follow k_map: 49 is S8, 50 D16, 51 and 52 D32, 54 D32S8, and 53 the D24S8
// choice.
extern "C" uint8_t renderer_format_is_depth(uint32_t code) { return code >= 49 && code <= 54; }
extern "C" uint8_t renderer_format_has_stencil(uint32_t code) { return code == 49 || code == 53 || code == 54; }
// Goes through the cached mapping and tests the alpha-one flag carried beside the format.
extern "C" uint8_t vk_format_alpha_one(uint32_t code) { return (vk_format(code) & VK_FORMAT_MAP_ALPHA_ONE) != 0; }
extern "C" uint8_t renderer_format_alpha_one(uint32_t code) { return vk_format_alpha_one(code); }


// Returns 0 for formats in no k_sizes row.
uint32_t vk_format_block_bytes(VkFormat f)
{
    for (const size_row &r : k_sizes) {
        if (f >= r.first && f <= r.last) return r.bytes;
    }
    return 0;
}

// Returns VK_FORMAT_UNDEFINED for formats with no storage pair, such as compressed, depth and
// 3-byte formats.
VkFormat vk_storage_format(VkFormat f)
{
    for (const storage_row &r : k_storage) {
        if (r.format == f) return r.storage;
    }
    return VK_FORMAT_UNDEFINED;
}

// Vulkan numbers the ASTC formats contiguously from 4x4 UNORM to 12x12 SRGB.
bool vk_format_is_astc(VkFormat f) { return f >= VK_FORMAT_ASTC_4x4_UNORM_BLOCK && f <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK; }

VkFormat vk_format_twin(VkFormat f)
{
    if (vk_format_is_astc(f)) {
        // Within the ASTC run, an even offset is UNORM and an odd one is SRGB. For example,
        // 4x4_SRGB (offset 1) maps to 4x4_UNORM, and 4x4_UNORM maps to 4x4_SRGB.
        const int off = (f - VK_FORMAT_ASTC_4x4_UNORM_BLOCK) & 1;
        return (VkFormat)(off ? f - 1 : f + 1);
    }
    // Matches either column of a pair, so the lookup works in both directions. Formats with no
    // twin give VK_FORMAT_UNDEFINED.
    for (const auto &t : k_twins) {
        if (t[0] == f) return t[1];
        if (t[1] == f) return t[0];
    }
    return VK_FORMAT_UNDEFINED;
}

// Needs g_vk.phys. It is true only when every requested feature is present for optimal tiling.
bool vk_format_has(VkFormat f, VkFormatFeatureFlags features)
{
    VkFormatProperties p{};
    vkGetPhysicalDeviceFormatProperties(g_vk.phys, f, &p);
    return (p.optimalTilingFeatures & features) == features;
}

// Copyable means the Vulkan texel size equals NVN's block size. The one exception is EXPAND3
// formats whose NVN block is 3 bytes: code 25 has 3-byte texels but maps to 4-byte R8G8B8A8 and is
// still counted copyable.
bool vk_format_copyable(uint32_t code)
{
    const nvn_format_entry *e = nvn_format_info(code);
    const uint64_t v = vk_format(code);
    if ((v & VK_FORMAT_MAP_EXPAND3) && e->bytes_per_block == 3) return true;
    return vk_format_block_bytes((VkFormat)(uint32_t)v) == e->bytes_per_block;
}
