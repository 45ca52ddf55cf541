/* NVN vertex formats as Vulkan vertex-buffer formats. Formats the device
 * cannot fetch (three-component 8- and 16-bit formats on some drivers) are
 * read as their four-component siblings: the shader ignores the extra
 * channel, and the stream stride keeps the layout intact. */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/draw/vk_draw_internal.h"

namespace {

// One row holds an NVN vertex format code and the VkFormat value it maps to, both stored as bytes,
// so every mapped format is below 256.
struct vfmt_row {
    uint8_t code;
    uint8_t format;
};
// Searched linearly by vk_vfmt_of. A code with no row is unknown and is read as four 32-bit
// floats.
constexpr vfmt_row kVertexFormats[] = {
    {1, 9},    {2, 10},   {3, 13},   {4, 14},   {5, 76},   {6, 70},   {7, 71},   {8, 74},   {9, 75},
    {10, 100}, {11, 98},  {12, 99},  {13, 16},  {14, 17},  {15, 20},  {16, 21},  {17, 83},  {18, 77},
    {19, 78},  {20, 81},  {21, 82},  {22, 103}, {23, 101}, {24, 102}, {25, 23},  {26, 24},  {27, 27},
    {28, 28},  {29, 90},  {30, 84},  {31, 85},  {32, 88},  {33, 89},  {34, 106}, {35, 104}, {36, 105},
    {37, 37},  {38, 38},  {39, 41},  {40, 42},  {41, 97},  {42, 91},  {43, 92},  {44, 95},  {45, 96},
    {46, 109}, {47, 107}, {48, 108}, {61, 64},  {63, 122}, {64, 123}, {81, 13},  {105, 65},
};
// Keyed by the VkFormat value the device cannot fetch; the second value is the format read in its
// place. A format with no row falls back to kFourFloats.
constexpr vfmt_row kSubstitutes[] = {{23, 37}, {24, 38}, {27, 41}, {28, 42}, {84, 91},
                                     {85, 92}, {88, 95}, {89, 96}, {90, 97}};

constexpr VkFormat kFourFloats = VK_FORMAT_R32G32B32A32_SFLOAT;
constexpr uint32_t kCodes = 256;
constexpr uint32_t kFormats = 256;

bool in_list(uint32_t v, const uint8_t *list, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (list[i] == v) return true;
    return false;
}

constexpr uint8_t kSignedAttr[] = {3, 8, 11, 15, 20, 23, 27, 32, 35, 39, 44, 47, 62};
constexpr uint8_t kUnsignedAttr[] = {4, 9, 12, 16, 21, 24, 28, 33, 36, 40, 45, 48};
constexpr uint8_t kSignedTarget[] = {3, 8, 11, 15, 20, 23, 39, 44, 47, 62};
constexpr uint8_t kUnsignedTarget[] = {4, 9, 12, 16, 21, 24, 40, 45, 48};
// Exactly the union of kSignedTarget and kUnsignedTarget.
constexpr uint8_t kIntegerTarget[] = {3, 4, 8, 9, 11, 12, 15, 16, 20, 21, 23, 24, 39, 40, 44, 45, 47, 48, 62};

/* The class lists as bit sets (every code is below 64): the draw asks for
 * each attribute and target of every draw. */
template <size_t N> constexpr uint64_t bits_of(const uint8_t (&list)[N])
{
    // Sets one bit per listed code: {3, 8} gives 0x108.
    uint64_t m = 0;
    for (uint8_t v : list) m |= 1ull << v;
    return m;
}
constexpr uint64_t kSignedAttrBits = bits_of(kSignedAttr), kUnsignedAttrBits = bits_of(kUnsignedAttr);
constexpr uint64_t kSignedTargetBits = bits_of(kSignedTarget), kUnsignedTargetBits = bits_of(kUnsignedTarget);

uint8_t class_of(uint32_t v, uint64_t signed_bits, uint64_t unsigned_bits)
{
    // Codes of 64 and above are class 0, which also keeps the shift in range.
    if (v >= 64) return 0;
    // 2 for signed, 1 for unsigned, 0 for neither; the signed set is tested first.
    return (signed_bits >> v & 1) ? 2 : (unsigned_bits >> v & 1) ? 1 : 0;
}

/* Per Vulkan format: 0 not asked yet, 1 supported, 2 not. */
std::atomic<uint8_t> g_supported[kFormats];
// For each NVN code below kCodes, whether its unknown-format message has been printed.
std::atomic<uint8_t> g_unknown_seen[kCodes];
// For each VkFormat, whether its substitution message has been printed.
std::atomic<uint8_t> g_substitute_seen[kFormats];

bool device_supports(VkFormat f)
{
    // TAVO_VFMT_SIM=amd makes the formats vk_vfmt_amd_missing names count as unsupported, whatever
    // the driver reports.
    static const bool amd = [] {
        const char *v = std::getenv("TAVO_VFMT_SIM");
        return v && std::strcmp(v, "amd") == 0;
    }();
    // Formats at or above kFormats are not cached and count as supported.
    if ((uint32_t)f >= kFormats) return true;
    uint8_t s = g_supported[f].load(std::memory_order_relaxed);
    if (s) return s == 1;
    VkFormatProperties props{};
    vkGetPhysicalDeviceFormatProperties(g_vk.phys, f, &props);
    bool ok = (props.bufferFeatures & VK_FORMAT_FEATURE_VERTEX_BUFFER_BIT) != 0;
    if (amd && vk_vfmt_amd_missing(f)) ok = false;
    uint8_t expected = 0;
    // Only the thread whose exchange stores the first answer prints. A racing thread may query the
    // driver too, but it returns its own result without logging.
    if (g_supported[f].compare_exchange_strong(expected, ok ? 1 : 2))
        std::fprintf(stderr, "[vk] vertex format %d in use%s\n", (int)f, ok ? "" : " (not supported)");
    return ok;
}

}  // namespace

extern "C" {

VkFormat vk_vfmt_of(uint32_t code, int *known)
{
    for (const vfmt_row &r : kVertexFormats) {
        if (r.code != code) continue;
        *known = 1;
        return (VkFormat)r.format;
    }
    *known = 0;
    return kFourFloats;
}

VkFormat vk_vfmt_substitute(VkFormat format)
{
    for (const vfmt_row &r : kSubstitutes)
        if (r.code == (uint32_t)format) return (VkFormat)r.format;
    return kFourFloats;
}

int vk_vfmt_amd_missing(VkFormat f) { return (f >= 23 && f <= 29) || (f >= 84 && f <= 90); }

VkFormat vk_vfmt_resolve(uint32_t code)
{
    int known = 0;
    const VkFormat f = vk_vfmt_of(code, &known);
    if (!known) {
        // Codes of kCodes and above are never recorded, so their message prints on every call.
        if (code >= kCodes || !g_unknown_seen[code].exchange(1))
            std::fprintf(stderr, "[tex-fix] unknown NVN vertex format %#x: read as R32G32B32A32_SFLOAT%c", code, '\n');
        return kFourFloats;
    }
    if (device_supports(f)) return f;
    // f came from the byte table, so it is below kFormats; each unsupported format is logged once.
    if (!g_substitute_seen[f].exchange(1))
        std::fprintf(stderr, "[vk] vertex format %d unsupported: read as 4 components\n", (int)f);
    return vk_vfmt_substitute(f);
}

uint8_t vk_vfmt_attr_class(uint32_t code)
{
    // Codes outside 3..62 are class 0 before the bit sets are consulted.
    if (code < 3 || code > 62) return 0;
    return class_of(code, kSignedAttrBits, kUnsignedAttrBits);
}

uint8_t vk_target_class(uint32_t f)
{
    if (f >= 63) return 0;
    return class_of(f, kSignedTargetBits, kUnsignedTargetBits);
}

// The bound check runs before the list search.
int vk_nvn_format_is_integer(uint32_t f) { return f < 256 && in_list(f, kIntegerTarget, sizeof kIntegerTarget); }

}  // extern "C"
