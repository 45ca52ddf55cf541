// The pure parts of the host textures: the format map and its companions,
// scale classes, the two change-detection hashes, 3-byte expansion, the
// deswizzle shader's addressing against the Tegra swizzle, and the sampler
// translation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "runtime/nvn/texdata/tegra_swizzle.h"
#include "runtime/nvn/vulkan/textures/vk_sampler_internal.h"
#include "runtime/nvn/vulkan/textures/vk_tex_internal.h"

namespace {

// One expected row of the format map: an NVN format code, the Vulkan format expected in the low 32
// bits of vk_format's packed result, and the flag bits expected in the high 32 bits.
struct map_case {
    uint32_t code;
    VkFormat format;
    uint64_t flags;
};

// Codes that are not listed, such as 26, and codes outside the table, such as 0 and 5000, must
// come back as R8G8B8A8_UNORM with no flags set.
TEST(VkFormatMap, RowsOfTheTable)
{
    // E marks codes whose 3-byte texels are widened to four bytes on upload. A is the flag that
    // vk_format_alpha_one must report. Code 25 carries both, which matches vk_tex_expand3 writing
    // 255 as the fourth byte.
    const uint64_t E = VK_FORMAT_MAP_EXPAND3, A = VK_FORMAT_MAP_ALPHA_ONE;
    const map_case cases[] = {
        {1, VK_FORMAT_R8_UNORM, 0},
        {12, VK_FORMAT_R32_SINT, 0},
        {24, VK_FORMAT_R32G32_SINT, 0},
        {25, VK_FORMAT_R8G8B8A8_UNORM, E | A},
        {26, VK_FORMAT_R8G8B8A8_UNORM, 0},  // not listed: the default
        {37, VK_FORMAT_R8G8B8A8_UNORM, 0},
        {38, VK_FORMAT_R8G8B8A8_SNORM, 0},
        {48, VK_FORMAT_R32G32B32A32_SINT, 0},
        {49, VK_FORMAT_S8_UINT, 0},
        {50, VK_FORMAT_D16_UNORM, 0},
        {51, VK_FORMAT_D32_SFLOAT, 0},
        {52, VK_FORMAT_D32_SFLOAT, 0},
        {54, VK_FORMAT_D32_SFLOAT_S8_UINT, 0},
        {55, VK_FORMAT_R8G8B8A8_SRGB, A},
        {56, VK_FORMAT_R8G8B8A8_SRGB, 0},
        {57, VK_FORMAT_R4G4B4A4_UNORM_PACK16, 0},
        {58, VK_FORMAT_R5G6B5_UNORM_PACK16, 0},
        {60, VK_FORMAT_R5G6B5_UNORM_PACK16, 0},
        {59, VK_FORMAT_R5G5B5A1_UNORM_PACK16, 0},
        {150, VK_FORMAT_R5G5B5A1_UNORM_PACK16, 0},
        {64, VK_FORMAT_E5B9G9R9_UFLOAT_PACK32, 0},
        {66, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 0},
        {70, VK_FORMAT_BC1_RGBA_SRGB_BLOCK, 0},
        {76, VK_FORMAT_BC5_SNORM_BLOCK, 0},
        {79, VK_FORMAT_BC6H_SFLOAT_BLOCK, 0},
        {80, VK_FORMAT_BC6H_UFLOAT_BLOCK, 0},
        {109, VK_FORMAT_R8G8B8A8_UNORM, A},
        {113, VK_FORMAT_R16G16B16A16_SFLOAT, A},
        {118, VK_FORMAT_R32G32B32A32_SFLOAT, A},
        {121, VK_FORMAT_ASTC_4x4_UNORM_BLOCK, 0},
        {128, VK_FORMAT_ASTC_8x8_UNORM_BLOCK, 0},
        {134, VK_FORMAT_ASTC_12x12_UNORM_BLOCK, 0},
        {135, VK_FORMAT_ASTC_4x4_SRGB_BLOCK, 0},
        {142, VK_FORMAT_ASTC_8x8_SRGB_BLOCK, 0},
        {148, VK_FORMAT_ASTC_12x12_SRGB_BLOCK, 0},
        {152, VK_FORMAT_B8G8R8A8_UNORM, A},
        {153, VK_FORMAT_B8G8R8A8_UNORM, 0},
        {154, VK_FORMAT_B8G8R8A8_SRGB, A},
        {155, VK_FORMAT_B8G8R8A8_SRGB, 0},
        {0, VK_FORMAT_R8G8B8A8_UNORM, 0},
        {5000, VK_FORMAT_R8G8B8A8_UNORM, 0},
    };
    // Each row checks four things: the format half, the flag half, the alpha query, and that a
    // repeated call returns the identical packed value.
    for (const map_case &c : cases) {
        const uint64_t v = vk_format(c.code);
        // The cast through uint32_t keeps only the low half, so the flag bits cannot spoil the
        // format comparison.
        EXPECT_EQ((VkFormat)(uint32_t)v, c.format) << "code " << c.code;
        // Shifting right and then left by 32 clears the format bits and leaves the flags in place,
        // so they compare directly with the flag constants. For example, code 25 must give exactly
        // E | A.
        EXPECT_EQ(v >> 32 << 32, c.flags) << "code " << c.code;
        EXPECT_EQ(vk_format_alpha_one(c.code), (c.flags & A) != 0) << "code " << c.code;
        // The first call above fills the cache, so this second call checks the cached path against
        // the computed one.
        EXPECT_EQ(vk_format(c.code), v) << "the cached value differs, code " << c.code;
    }
}

// vk_format_map_uncached is used so that an earlier cached result cannot hide the switch. The
// variable is removed again so that later tests see the default SNORM mapping for code 76. Only
// its presence is set here.
TEST(VkFormatMap, Bc5UnormSwitch)
{
    setenv("TOLVENAR_BC5_UNORM", "", 1);
    EXPECT_EQ((VkFormat)vk_format_map_uncached(76), VK_FORMAT_BC5_UNORM_BLOCK);
    unsetenv("TOLVENAR_BC5_UNORM");
    EXPECT_EQ((VkFormat)vk_format_map_uncached(76), VK_FORMAT_BC5_SNORM_BLOCK);
}

// Across codes 40 to 59, only 49 to 54 count as depth, and only 49, 53 and 54 have stencil. Code
// 49 maps to S8_UINT in the table, yet it is still reported as depth.
TEST(VkFormatMap, DepthAndStencilCodes)
{
    for (uint32_t c = 40; c < 60; c++) {
        EXPECT_EQ(renderer_format_is_depth(c), c >= 49 && c <= 54) << c;
        EXPECT_EQ(renderer_format_has_stencil(c), c == 49 || c == 53 || c == 54) << c;
    }
}

// D24_UNORM_S8_UINT is chosen when all six features are present and the setting is absent or "1".
// "0" forces D32_SFLOAT_S8_UINT. Losing any one feature, for example BLIT_DST or SAMPLED_IMAGE,
// also falls back, and "1" cannot override that.
TEST(VkFormatMap, Depth24Stencil8Choice)
{
    // These are the six features a device must report for D24S8 before the setting is consulted at
    // all.
    const VkFormatFeatureFlags all = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT |
                                     VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_FORMAT_FEATURE_BLIT_SRC_BIT |
                                     VK_FORMAT_FEATURE_BLIT_DST_BIT | VK_FORMAT_FEATURE_TRANSFER_SRC_BIT |
                                     VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
    struct {
        VkFormatFeatureFlags f;
        const char *env;
        VkFormat want;
    } cases[] = {
        {all, nullptr, VK_FORMAT_D24_UNORM_S8_UINT},
        {all, "1", VK_FORMAT_D24_UNORM_S8_UINT},
        {all, "0", VK_FORMAT_D32_SFLOAT_S8_UINT},
        {all & ~VK_FORMAT_FEATURE_BLIT_DST_BIT, nullptr, VK_FORMAT_D32_SFLOAT_S8_UINT},
        {all & ~VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT, "1", VK_FORMAT_D32_SFLOAT_S8_UINT},
        {0, nullptr, VK_FORMAT_D32_SFLOAT_S8_UINT},
    };
    // The failure message prints the feature mask and the setting, with "-" standing for no
    // setting.
    for (const auto &c : cases) EXPECT_EQ(vk_d24s8_choice(c.f, c.env), c.want) << c.f << " " << (c.env ? c.env : "-");
}

TEST(VkFormatMap, StorageFormatsAndTwins)
{
    const VkFormat storage[][2] = {
        {VK_FORMAT_R8_UNORM, VK_FORMAT_R8_UINT},
        {VK_FORMAT_R5G6B5_UNORM_PACK16, VK_FORMAT_R16_UINT},
        {VK_FORMAT_R16_SFLOAT, VK_FORMAT_R16_UINT},
        {VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R32_UINT},
        {VK_FORMAT_B10G11R11_UFLOAT_PACK32, VK_FORMAT_R32_UINT},
        {VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R32G32_UINT},
        {VK_FORMAT_R32G32B32A32_SFLOAT, VK_FORMAT_R32G32B32A32_UINT},
        {VK_FORMAT_BC1_RGBA_UNORM_BLOCK, VK_FORMAT_UNDEFINED},
        {VK_FORMAT_D32_SFLOAT, VK_FORMAT_UNDEFINED},
    };
    // Each colour format maps to the unsigned integer format of the same texel size. For example,
    // R5G6B5 and R16_SFLOAT both become R16_UINT, and 8-byte RGBA16F becomes R32G32_UINT.
    // Block-compressed and depth formats have no storage form and give UNDEFINED.
    for (const auto &s : storage) EXPECT_EQ(vk_storage_format(s[0]), s[1]) << s[0];
    // The twin swaps UNORM and SRGB in both directions, including BGRA, BC7 and ASTC blocks.
    // Formats without an sRGB counterpart, such as BC4 and R16_UNORM, give UNDEFINED.
    EXPECT_EQ(vk_format_twin(VK_FORMAT_R8G8B8A8_UNORM), VK_FORMAT_R8G8B8A8_SRGB);
    EXPECT_EQ(vk_format_twin(VK_FORMAT_B8G8R8A8_SRGB), VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(vk_format_twin(VK_FORMAT_BC7_UNORM_BLOCK), VK_FORMAT_BC7_SRGB_BLOCK);
    EXPECT_EQ(vk_format_twin(VK_FORMAT_ASTC_10x8_SRGB_BLOCK), VK_FORMAT_ASTC_10x8_UNORM_BLOCK);
    EXPECT_EQ(vk_format_twin(VK_FORMAT_ASTC_10x8_UNORM_BLOCK), VK_FORMAT_ASTC_10x8_SRGB_BLOCK);
    EXPECT_EQ(vk_format_twin(VK_FORMAT_BC4_UNORM_BLOCK), VK_FORMAT_UNDEFINED);
    EXPECT_EQ(vk_format_twin(VK_FORMAT_R16_UNORM), VK_FORMAT_UNDEFINED);
}

// Every code of the table is either copied texel for texel, expanded, or a
// cleared stand-in; the 3-, 6- and 12-byte codes without a rule are the last.
TEST(VkFormatMap, CopyRuleForEveryCode)
{
    // The loop covers codes 1 to 155, which is the range the map table lists, so every row gets a
    // copy rule.
    for (uint32_t c = 1; c <= 155; c++) {
        // This is the size of one texel or block in the source NVN format, and it is what the
        // upload must match.
        const uint32_t bpb = nvn_format_info(c)->bytes_per_block;
        const VkFormat f = (VkFormat)(uint32_t)vk_format(c);
        const bool expand = (vk_format(c) & VK_FORMAT_MAP_EXPAND3) != 0;
        // A zero size would mean the mapped format is missing from vk_format_block_bytes, and the
        // copy rule below could not be evaluated.
        EXPECT_NE(vk_format_block_bytes(f), 0u) << "code " << c << " maps outside the size table";
        // An expanded code is copyable exactly when its source is 3 bytes wide, because it becomes
        // 4 bytes. Any other code is copyable only when the Vulkan block size equals the source
        // size.
        EXPECT_EQ(vk_format_copyable(c), expand ? bpb == 3 : vk_format_block_bytes(f) == bpb) << "code " << c;
    }
    EXPECT_TRUE(vk_format_copyable(25));
    for (uint32_t c = 26; c <= 36; c++) EXPECT_FALSE(vk_format_copyable(c)) << c;
    EXPECT_TRUE(vk_format_copyable(121));
    EXPECT_TRUE(vk_format_copyable(65));
}

TEST(VkTexScale, ClassesOfTargets)
{
    struct {
        uint32_t target, samples, flags, w, h;
        uint8_t want;
    } cases[] = {
        {1, 1, 0x8, 1280, 720, VK_SCALE_WIDE},   {1, 1, 0x8, 1280, 3640, VK_SCALE_NARROW},
        {1, 1, 0x8, 1024, 1024, VK_SCALE_NONE},  {1, 1, 0x0, 1280, 720, VK_SCALE_NONE},
        {1, 4, 0x8, 1280, 720, VK_SCALE_NONE},   {4, 1, 0x8, 1280, 720, VK_SCALE_NONE},
        {1, 1, 0x8, 28, 16, VK_SCALE_NONE},      {1, 1, 0x8, 32, 15, VK_SCALE_NONE},
        {1, 1, 0x8, 1920, 1080, VK_SCALE_WIDE},  {1, 1, 0x8, 1810, 1000, VK_SCALE_NONE},
        {1, 0, 0x18, 640, 360, VK_SCALE_WIDE},
    };
    // Each case varies one input away from the wide 1280x720 case. Clearing flag 0x8, four
    // samples, or target 4 each give NONE. The wide sizes shown are 1280x720, 1920x1080 and
    // 640x360, while 1810x1000 and square 1024x1024 give NONE. A sample count of 0 behaves like 1.
    for (const auto &c : cases)
        EXPECT_EQ(vk_scale_class_for(c.target, c.samples, c.flags, c.w, c.h), c.want) << c.w << "x" << c.h;
    // WIDE passes both factors through unchanged. NARROW gives both axes a single factor: the
    // smaller one in these cases, and the finite one when the other is NaN. NONE gives 1.0.
    float x, y;
    vk_scale_for_class(VK_SCALE_WIDE, 0.5f, 0.75f, &x, &y);
    EXPECT_EQ(x, 0.5f);
    EXPECT_EQ(y, 0.75f);
    vk_scale_for_class(VK_SCALE_NARROW, 0.5f, 0.75f, &x, &y);
    EXPECT_EQ(x, 0.5f);
    EXPECT_EQ(y, 0.5f);
    vk_scale_for_class(VK_SCALE_NARROW, 0.75f, 0.5f, &x, &y);
    EXPECT_EQ(x, 0.5f);
    vk_scale_for_class(VK_SCALE_NARROW, NAN, 0.5f, &x, &y);
    EXPECT_EQ(x, 0.5f);
    vk_scale_for_class(VK_SCALE_NONE, 0.5f, 0.5f, &x, &y);
    EXPECT_EQ(x, 1.0f);
}

// Kept wide targets are cleared once after the level changes: backends are
// hand-made, the level name is given directly.
TEST(VkTexLevels, LevelChangeFreshness)
{
    // Both switches are cleared first so that the caller's environment cannot change the answers
    // below.
    unsetenv("TOLVENAR_CLEAR_ALL_LEVELS");
    unsetenv("TOLVENAR_KEEP_TARGETS");
    // Only `wide` has a scale class set. `plain` keeps the zeroed class, and `bare` has no backend
    // at all.
    vk_tex_backend wide{}, plain{};
    wide.scale_class = VK_SCALE_WIDE;
    nvn_texture tw{}, tp{}, bare{};
    tw.backend = &wide;
    tp.backend = &plain;
    // Only names beginning with the clear prefix count as a change, unless the clear-all switch is
    // set.
    const std::string level = std::string(vk_level_clear_prefix) + "_north";
    auto fresh = [&] { return std::make_pair(renderer_texture_level_fresh(&tw), renderer_texture_level_fresh(&tp)); };
    using answers = std::pair<uint8_t, uint8_t>;

    // The change count is process-wide and survives earlier tests, so every check is made relative
    // to c0.
    const uint32_t c0 = vk_level_change_count();
    EXPECT_EQ(fresh(), answers(0, 0)) << "no change yet";
    vk_level_change_note(level.c_str());
    EXPECT_EQ(vk_level_change_count(), c0 + 1);
    // The count rose, but both backends are seeing a count for the first time. They take it as
    // their baseline rather than owing a clear.
    EXPECT_EQ(fresh(), answers(0, 0)) << "a backend that saw no count yet is new: nothing to clear";
    vk_level_change_note(level.c_str());
    // Repeating the last name adds nothing, and a name without the prefix does not count either.
    vk_level_change_note("other_level");
    EXPECT_EQ(vk_level_change_count(), c0 + 1) << "the same name again, and a level that keeps its targets";
    EXPECT_EQ(fresh(), answers(0, 0));

    // The bare prefix differs from the last noted name, so it counts as a new level.
    vk_level_change_note(vk_level_clear_prefix);
    EXPECT_EQ(vk_level_change_count(), c0 + 2);
    // The wide backend saw the previous count, so it now owes exactly one clear. The plain backend
    // never does.
    EXPECT_EQ(fresh(), answers(1, 0)) << "only a wide target is cleared";
    EXPECT_EQ(fresh(), answers(0, 0)) << "and once";
    // One character short of the prefix does not match it, so the count must stay at c0 + 2.
    std::string cut(vk_level_clear_prefix, VK_LEVEL_PREFIX_LEN - 1);
    vk_level_change_note(cut.c_str());
    EXPECT_EQ(vk_level_change_count(), c0 + 2) << "a name shorter than the prefix";

    // With the clear-all switch set, a name without the prefix also counts as a change.
    setenv("TOLVENAR_CLEAR_ALL_LEVELS", "1", 1);
    vk_level_change_note("other_level");
    EXPECT_EQ(vk_level_change_count(), c0 + 3) << "every change counts with the switch";
    unsetenv("TOLVENAR_CLEAR_ALL_LEVELS");
    // Keeping targets suppresses the answer without discharging it: after the switch is removed,
    // the wide backend still answers 1.
    setenv("TOLVENAR_KEEP_TARGETS", "1", 1);
    EXPECT_EQ(fresh(), answers(0, 0)) << "kept targets";
    unsetenv("TOLVENAR_KEEP_TARGETS");
    EXPECT_EQ(fresh(), answers(1, 0)) << "the change is still owed";
    // A texture without a backend, and a null texture, both answer 0 rather than failing.
    EXPECT_EQ(renderer_texture_level_fresh(&bare), 0);
    EXPECT_EQ(renderer_texture_level_fresh(nullptr), 0);
}

TEST(VkTexHash, SampledHashReadsOnlyItsSamples)
{
    // With no bytes the seed comes back unchanged. A single byte gives one xor-then-multiply step,
    // so 7 gives (seed ^ 7) * prime.
    EXPECT_EQ(vk_tex_sampled_hash(nullptr, 0), 0x14650FB0739D0383ull);
    const uint8_t one = 7;
    EXPECT_EQ(vk_tex_sampled_hash(&one, 1), (0x14650FB0739D0383ull ^ 7) * 0x100000001B3ull);
    // 64 KiB: every 16th byte is sampled.
    std::vector<uint8_t> d(65536);
    // The fixed seed makes the data, and therefore the hash, reproducible between runs.
    std::mt19937 rng(3);
    for (auto &v : d) v = (uint8_t)rng();
    // For 65536 bytes the step is 65536 / 4096 = 16, so bytes 0, 16, 32 and so on are read.
    // Flipping byte 17 must leave the hash alone, while flipping byte 32 must change it.
    const uint64_t h = vk_tex_sampled_hash(d.data(), d.size());
    d[17] ^= 1;
    EXPECT_EQ(vk_tex_sampled_hash(d.data(), d.size()), h) << "an unsampled byte changed the hash";
    d[32] ^= 1;
    EXPECT_NE(vk_tex_sampled_hash(d.data(), d.size()), h);
}

TEST(VkTexHash, FullHashSeesEveryByteAndTheSize)
{
    // The sizes straddle the 32-byte block boundary (31, 32, 33), so both the lane path and the
    // byte-by-byte tail path are exercised.
    for (uint64_t size : {0ull, 1ull, 31ull, 32ull, 33ull, 100ull, 4096ull}) {
        // The extra zero byte lets the same buffer be hashed one byte longer. Because the size is
        // mixed in, appending a zero must still change the hash.
        std::vector<uint8_t> d(size + 1, 0);
        const uint64_t h = vk_tex_full_hash(d.data(), size);
        EXPECT_NE(vk_tex_full_hash(d.data(), size + 1), h) << "size " << size;
        // Each byte is set to 1 and then restored in turn, so every position is shown to affect
        // the result.
        for (uint64_t i = 0; i < size; i++) {
            d[i] = 1;
            EXPECT_NE(vk_tex_full_hash(d.data(), size), h) << "size " << size << " byte " << i;
            d[i] = 0;
        }
    }
    // Lanes are distinct: the same word in two lanes differs.
    std::vector<uint8_t> a(64, 0), b(64, 0);
    // Bytes 0 and 8 are the first words of lanes 0 and 1 in the first block. With the other bytes
    // zero, only the lane combination tells them apart.
    a[0] = 1;
    b[8] = 1;
    EXPECT_NE(vk_tex_full_hash(a.data(), 64), vk_tex_full_hash(b.data(), 64));
}

// Both hashes decide whether stored contents are current, so they follow
// their definition exactly; written here lane by lane from it.
uint64_t ref_full_hash(const std::vector<uint8_t> &d)
{
    // This reference hashes whole 32-byte blocks in four lanes of 8-byte words, then hashes the
    // remaining bytes one at a time.
    const uint64_t prime = 0x100000001B3ull, size = d.size();
    // The word is read little-endian: k = 7 is shifted furthest, so d[at] ends up in the lowest
    // byte.
    auto word = [&](uint64_t at) {
        uint64_t w = 0;
        for (int k = 7; k >= 0; k--) w = (w << 8) | d[at + k];
        return w;
    };
    // Seeding with the size makes inputs of different lengths differ even when their bytes match.
    uint64_t h = size ^ 0x9E3779B97F4A7C15ull;
    uint64_t tail = 0;
    if (size >= 32) {
        // Lane 0 continues from the size-seeded h, and the other three start from fixed constants,
        // so a word hashes differently in each lane.
        uint64_t lane[4] = {h, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull, 0x27D4EB2F165667C5ull};
        for (uint64_t block = 0; block < size / 32; block++)
            for (int i = 0; i < 4; i++) {
                lane[i] = (lane[i] ^ word(block * 32 + i * 8)) * prime;
                // Folding the high bits down after each multiply spreads them into the low bits
                // before the next word is mixed in.
                lane[i] ^= lane[i] >> 29;
            }
        // Each lane is combined with its own multiplier, which is why the same word placed in two
        // lanes gives different hashes.
        h = lane[0] ^ (lane[1] * 0x9E3779B97F4A7C15ull) ^ (lane[2] * 0xC2B2AE3D27D4EB4Full) ^
            (lane[3] * 0x165667B19E3779F9ull);
        // The tail begins after the last whole block. For example, 95 bytes give two blocks of 32,
        // and bytes 64 to 94 go through the byte loop.
        tail = size / 32 * 32;
    } else {
        // Inputs shorter than 32 bytes skip the lanes, and this extra constant keeps their start
        // apart from the lane path.
        h ^= 0x0F1487655F67AC31ull;
    }
    for (uint64_t i = tail; i < size; i++) h = (h ^ d[i]) * prime;
    return h ^ (h >> 31);
}

uint64_t ref_sampled_hash(const std::vector<uint8_t> &d)
{
    // The step is max(size, 4096) / 4096. Up to 8191 bytes every byte is read (step 1), 12289
    // gives step 3, and 1 MiB gives 256. An empty input leaves the loop unrun and returns the
    // seed.
    const uint64_t step = (d.size() > 4096 ? d.size() : 4096) / 4096;
    uint64_t h = 0x14650FB0739D0383ull;
    for (uint64_t at = 0; at < d.size(); at += step) h = (h ^ d[at]) * 0x100000001B3ull;
    return h;
}

TEST(VkTexHash, BothHashesFollowTheirDefinition)
{
    std::mt19937 rng(11);
    // The sizes cover empty input, partial and whole blocks, and sampled-hash steps of 1, 3 and
    // 256.
    for (uint64_t size : {0ull, 5ull, 31ull, 32ull, 63ull, 64ull, 95ull, 4096ull, 4097ull, 12289ull, 1ull << 20}) {
        std::vector<uint8_t> d(size);
        for (auto &v : d) v = (uint8_t)rng();
        EXPECT_EQ(vk_tex_full_hash(d.data(), size), ref_full_hash(d)) << "size " << size;
        EXPECT_EQ(vk_tex_sampled_hash(d.data(), size), ref_sampled_hash(d)) << "size " << size;
    }
}

TEST(VkTexUpload, ThreeByteTexelsGetOpaqueAlpha)
{
    const uint8_t src[] = {1, 2, 3, 4, 5, 6};
    uint8_t dst[8];
    // dst must hold four bytes per texel. The three colour bytes are copied in order and 255 is
    // written as the fourth.
    vk_tex_expand3(src, dst, 2);
    const uint8_t want[] = {1, 2, 3, 255, 4, 5, 6, 255};
    EXPECT_EQ(std::memcmp(dst, want, 8), 0);
}

// The shader's addressing, evaluated on the host, finds every word where the
// Tegra swizzle put it; and its source size is the block-linear size.
TEST(VkTexDeswizzle, ShaderAddressingMatchesTheSwizzle)
{
    struct {
        // bh and bd are shift counts: a block is 8 << bh rows high, as blocks_rows below computes.
        uint32_t row_bytes, rows, depth, bh, bd;
    } cases[] = {
        {256, 64, 1, 0, 0}, {256, 64, 1, 3, 0}, {1024, 100, 1, 4, 0}, {192, 37, 1, 2, 0},
        {128, 32, 8, 1, 1}, {64, 16, 5, 0, 2},  {512, 256, 1, 5, 0}, {4, 3, 3, 0, 0},
    };
    for (const auto &c : cases) {
        // Texels are four bytes here, so wb is the row width in texels as the swizzle routine
        // expects.
        const uint32_t bpb = 4, wb = c.row_bytes / bpb;
        const uint64_t lin_size = (uint64_t)c.row_bytes * c.rows * c.depth;
        std::vector<uint32_t> lin(lin_size / 4);
        // Multiplying by an odd constant is a bijection modulo 2^32, so every word differs and a
        // word read from the wrong place is caught.
        for (size_t i = 0; i < lin.size(); i++) lin[i] = (uint32_t)i * 2654435761u + 1;
        const uint64_t bl = tegra_block_linear_size(wb, c.rows, c.depth, bpb, c.bh, c.bd);
        // ASSERT ends this case on a size mismatch, because the swizzle below writes into a buffer
        // of that size.
        ASSERT_EQ(vk_deswizzle_source_size(c.row_bytes, c.rows, c.depth, c.bh, c.bd), bl) << c.row_bytes;
        std::vector<uint8_t> swz(bl, 0);
        tegra_swizzle(lin.data(), swz.data(), wb, c.rows, c.depth, bpb, c.bh, c.bd);
        // The width is counted in 64-byte columns, rounded up: 192 bytes give 3, and 4 bytes give
        // 1.
        const uint32_t width_gobs = (c.row_bytes + 63) / 64;
        // Block rows are rounded up. For example, 37 rows with bh 2 means blocks of 32 rows, so 2
        // block rows.
        const uint32_t blocks_rows = (c.rows + (8u << c.bh) - 1) / (8u << c.bh);
        uint64_t bad = 0;
        for (uint32_t z = 0; z < c.depth; z++)
            for (uint32_t y = 0; y < c.rows; y++)
                for (uint32_t x = 0; x < c.row_bytes / 4; x++) {
                    // The shader addresses by byte within the row, so texel x sits at byte 4 * x.
                    const uint64_t off = vk_deswizzle_offset(4 * x, y, z, width_gobs, blocks_rows, c.bh, c.bd);
                    uint32_t w;
                    std::memcpy(&w, swz.data() + off, 4);
                    // Mismatches are counted rather than reported one by one, so a wrong layout
                    // gives one failure per case.
                    bad += w != lin[((uint64_t)z * c.rows + y) * (c.row_bytes / 4) + x];
                }
        EXPECT_EQ(bad, 0u) << c.row_bytes << "x" << c.rows << "x" << c.depth << " bh " << c.bh << " bd " << c.bd;
    }
}

// The device supports anisotropy, min/max reduction and custom border colours, with limits of 16
// and 15.
vk_sampler_device dev_all(void)
{
    vk_sampler_device d{};
    d.anisotropy = d.minmax = d.custom_border = 1;
    d.max_anisotropy = 16.0f;
    d.max_lod_bias = 15.0f;
    return d;
}

// These are the sampler bytes each case starts from: wrap code 1 on all axes (which the table maps
// to REPEAT), maximum LOD 1000, and anisotropy 1.
vk_sampler_bytes defaults(void)
{
    vk_sampler_bytes s{};
    s.wrap[0] = s.wrap[1] = s.wrap[2] = 1;
    s.compare_func = 4;
    s.max_lod = 1000.0f;
    s.max_aniso = 1.0f;
    return s;
}

TEST(VkSamplerTranslation, FiltersWrapsAndLevels)
{
    const vk_sampler_device dev = dev_all();
    struct {
        uint32_t min, mag, wrap;
        VkFilter want_min, want_mag;
        VkSamplerMipmapMode mip;
        VkSamplerAddressMode mode;
        float max_lod;
    } cases[] = {
        {0, 0, 0, VK_FILTER_NEAREST, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST,
         VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, 0.25f},
        {1, 1, 1, VK_FILTER_LINEAR, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_NEAREST, VK_SAMPLER_ADDRESS_MODE_REPEAT,
         0.25f},
        {3, 1, 2, VK_FILTER_LINEAR, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_NEAREST,
         VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE, 1000.0f},
        {4, 0, 5, VK_FILTER_NEAREST, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_LINEAR,
         VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER, 1000.0f},
        {5, 1, 6, VK_FILTER_LINEAR, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR,
         VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT, 1000.0f},
        {2, 0, 7, VK_FILTER_NEAREST, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST,
         VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, 1000.0f},
        {2, 0, 9, VK_FILTER_NEAREST, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST,
         VK_SAMPLER_ADDRESS_MODE_REPEAT, 1000.0f},
    };
    for (const auto &c : cases) {
        vk_sampler_bytes s = defaults();
        s.min = c.min;
        s.mag = c.mag;
        s.wrap[0] = s.wrap[1] = s.wrap[2] = c.wrap;
        vk_sampler_desc d;
        // This uses variant 0 and no upscaler bias, so only the filter, wrap and LOD translation
        // is tested.
        vk_sampler_describe(&s, 0, &dev, 0.0f, &d);
        EXPECT_EQ(d.info.minFilter, c.want_min) << c.min;
        EXPECT_EQ(d.info.magFilter, c.want_mag) << c.mag;
        EXPECT_EQ(d.info.mipmapMode, c.mip) << c.min;
        EXPECT_EQ(d.info.addressModeU, c.mode) << c.wrap;
        // Minification codes 0 and 1 have no mip filtering, and maxLod is cut to 0.25 so only
        // level 0 is sampled. Codes 2 to 5 keep 1000, with 4 and 5 blending between levels.
        EXPECT_EQ(d.info.maxLod, c.max_lod) << c.min;
    }
}

TEST(VkSamplerTranslation, AnisotropyPerVariantCompareAndBias)
{
    const vk_sampler_device dev = dev_all();
    vk_sampler_bytes s = defaults();
    s.min = 5;
    s.mag = 1;
    vk_sampler_desc d;
    // Minification code 5 is mipmapped, so the upscaler's -1 becomes the bias. Variant 0 leaves
    // anisotropy off.
    vk_sampler_describe(&s, 0, &dev, -1.0f, &d);
    EXPECT_FALSE(d.info.anisotropyEnable);
    EXPECT_EQ(d.info.mipLodBias, -1.0f) << "the upscaler's bias applies to mipmapped samplers";
    vk_sampler_describe(&s, 2, &dev, 0.0f, &d);
    EXPECT_TRUE(d.info.anisotropyEnable);
    // Variant 2 gives 4 and variant 4 gives 16 on a device that allows 16.
    EXPECT_EQ(d.info.maxAnisotropy, 4.0f);
    vk_sampler_describe(&s, 4, &dev, 0.0f, &d);
    EXPECT_EQ(d.info.maxAnisotropy, 16.0f);
    vk_sampler_device weak = dev;
    weak.max_anisotropy = 8.0f;
    vk_sampler_describe(&s, 4, &weak, 0.0f, &d);
    EXPECT_EQ(d.info.maxAnisotropy, 8.0f) << "the device limit caps the variant";
    weak.anisotropy = 0;
    vk_sampler_describe(&s, 4, &weak, 0.0f, &d);
    EXPECT_FALSE(d.info.anisotropyEnable);

    s.compare_mode = 1;
    s.compare_func = 3;  // NVN's EQUAL is one above Vulkan's
    // A compare sampler drops both the anisotropy variant and the upscaler bias, even though the
    // settings are the same as the bias case above.
    vk_sampler_describe(&s, 4, &dev, -1.0f, &d);
    EXPECT_TRUE(d.info.compareEnable);
    EXPECT_EQ(d.info.compareOp, VK_COMPARE_OP_EQUAL);
    EXPECT_FALSE(d.info.anisotropyEnable) << "no anisotropy variants for compare samplers";
    EXPECT_EQ(d.info.mipLodBias, 0.0f);
    s.compare_func = 9;
    vk_sampler_describe(&s, 0, &dev, 0.0f, &d);
    // A function code outside the table becomes ALWAYS.
    EXPECT_EQ(d.info.compareOp, VK_COMPARE_OP_ALWAYS);

    vk_sampler_bytes r = defaults();
    r.min = 5;
    r.reduction = 2;
    // Reduction code 2 asks for MAX. It reaches Vulkan only through d.reduction chained on pNext,
    // and the chain is left empty when the device lacks min/max support.
    vk_sampler_describe(&r, 0, &dev, 0.0f, &d);
    ASSERT_NE(d.info.pNext, nullptr);
    EXPECT_EQ(d.reduction.reductionMode, VK_SAMPLER_REDUCTION_MODE_MAX);
    vk_sampler_device no_minmax = dev;
    no_minmax.minmax = 0;
    vk_sampler_describe(&r, 0, &no_minmax, 0.0f, &d);
    EXPECT_EQ(d.info.pNext, nullptr);
}

// The game's bias and the upscaler's together never leave the device's
// limit, and a sum that is not a finite number becomes no bias.
TEST(VkSamplerTranslation, LodBiasIsFiniteAndWithinTheDevicesLimit)
{
    // With the limit set to 4, every sum is clamped to -4..4. For example, -3 + -1.5 = -4.5
    // becomes -4, and -1e30 becomes -4.
    vk_sampler_device dev = dev_all();
    dev.max_lod_bias = 4.0f;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const struct {
        float game, upscaler, want;
    } cases[] = {
        {0.0f, -1.5f, -1.5f}, {-3.0f, -1.5f, -4.0f}, {3.5f, 1.0f, 4.0f},   {0.0f, -1e30f, -4.0f},
        {0.0f, inf, 0.0f},    {-inf, 0.0f, 0.0f},    {0.0f, nan, 0.0f},    {nan, -1.0f, 0.0f},
        {inf, -inf, 0.0f},
    };
    for (const auto &c : cases) {
        vk_sampler_bytes s = defaults();
        s.min = 5; // mipmapped: the upscaler's bias applies
        s.lod_bias = c.game;
        vk_sampler_desc d;
        vk_sampler_describe(&s, 0, &dev, c.upscaler, &d);
        // Infinite or NaN inputs, including inf + -inf, give no bias rather than a clamped one.
        EXPECT_EQ(d.info.mipLodBias, c.want) << c.game << " + " << c.upscaler;
    }
}

TEST(VkSamplerTranslation, BorderColours)
{
    const vk_sampler_device dev = dev_all();
    struct {
        float c[4];
        bool custom;
        VkBorderColor want;
    } cases[] = {
        {{0, 0, 0, 0}, true, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK},
        {{0, 0, 0, 1}, true, VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK},
        {{1, 1, 1, 1}, true, VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE},
        {{0.5f, 0.5f, 0.5f, 1}, true, VK_BORDER_COLOR_FLOAT_CUSTOM_EXT},
        {{0.5f, 0.5f, 0.5f, 1}, false, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK},
    };
    for (const auto &c : cases) {
        vk_sampler_bytes s = defaults();
        // Only the V axis clamps to the border, which is enough for the border colour to be
        // translated.
        s.wrap[1] = 5;
        std::memcpy(s.border, c.c, 16);
        vk_sampler_device dv = dev;
        dv.custom_border = c.custom;
        vk_sampler_desc d;
        vk_sampler_describe(&s, 0, &dv, 0.0f, &d);
        // Colours equal to Vulkan's three built-in borders map to them. Any other colour needs the
        // device's custom border support and falls back to transparent black without it.
        EXPECT_EQ(d.info.borderColor, c.want) << c.c[0] << " custom " << c.custom;
        if (c.want == VK_BORDER_COLOR_FLOAT_CUSTOM_EXT) {
            EXPECT_EQ(d.custom.customBorderColor.float32[0], 0.5f);
        }
    }
    // Variant 2 keeps its own slot, while 7 gives slot 0 like variant 0.
    EXPECT_EQ(vk_sampler_variant_index(2), 2u);
    EXPECT_EQ(vk_sampler_variant_index(7), 0u);
}

}  // namespace
