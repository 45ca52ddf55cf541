/*
 * Gathers device-side helpers that share no state with each other. They cover a device-id match, a
 * one-shot device-fault dump, a display refresh rate cached for two seconds, and a validation
 * callback that counts messages per id to cut repeats. They also cover a depth-stencil format
 * decided once, PNG saving through stb_image_write, and a small stack of exit callbacks. Each
 * keeps its own globals. The fault report and the depth format read g_vk, so before the device
 * exists one reports nothing and the other answers D32.
 */
#include "runtime/nvn/vulkan/device/vk_services.h"

#include <SDL3/SDL.h>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb_image_write.h>
#pragma GCC diagnostic pop

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/core/plat/plat.h"
#include "runtime/nvn/vulkan/device/vk_context.h"

namespace {

std::once_flag g_d24_once;
// Stays at the D32 fallback until vk_depth24_stencil8 decides.
VkFormat g_d24 = VK_FORMAT_D32_SFLOAT_S8_UINT;

constexpr int kExitWorkMax = 8;
// Filled from index 0 upward and run from the top down.
void (*g_exit_work[kExitWorkMax])(void);
std::atomic<int> g_exit_work_count{0};

constexpr uint16_t kRdna3Ids[] = {0x15BF, 0x15C8, 0x73F0, 0x7448, 0x7449, 0x744A, 0x744B,
                                  0x744C, 0x745E, 0x7460, 0x7461, 0x7470, 0x747E, 0x7480,
                                  0x7481, 0x7483, 0x7487, 0x7489, 0x748B, 0x7499, 0x749F};

std::atomic<uint32_t> g_fault_calls{0};

// Read by the presenting thread and by callers of vk_display_hz without a
// lock; a race costs at most one extra read of the display mode.
std::atomic<float> g_hz_rate{-1.0f};
// Time of the last display read; a read older than 2 s is refreshed.
std::atomic<uint64_t> g_hz_read_ns{0};
// Last rate read, for callers that must not query the display.
std::atomic<float> g_hz_last{0.0f};

constexpr int kValidationIds = 512;
// One slot per message id, in first-seen order; at most kValidationIds ids are tracked.
struct validation_entry {
    int32_t id;
    uint64_t count;
};
std::mutex g_val_mu;
validation_entry g_val[kValidationIds];
int g_val_used;
std::atomic<uint64_t> g_val_unexpected{0};

// How many occurrences of an id print in full; an unset, zero or negative value gives 0.
int validation_all()
{
    static const int value = [] {
        const char *v = std::getenv("TAVO_VALIDATION_ALL");
        int n = v ? std::atoi(v) : 0;
        return n > 0 ? n : 0;
    }();
    return value;
}

// The index follows the values of VkDeviceFaultAddressTypeEXT; anything past the last gives "?".
const char *fault_address_type(uint32_t t)
{
    static const char *const names[] = {"none",       "read invalid", "write invalid", "execute invalid",
                                        "ip unknown", "ip invalid",   "ip valid"};
    return t < 7 ? names[t] : "?";
}

}  // namespace

extern "C" {

int vk_amd_rdna3_ids(uint32_t vendor, uint32_t device_id)
{
    // The vendor must match, and the low 16 bits of the device id must be in the list.
    if (vendor != 0x1002) return 0;
    for (uint16_t id : kRdna3Ids)
        if ((device_id & 0xFFFF) == id) return 1;
    return 0;
}

int vk_amd_rdna3(void) { return vk_amd_rdna3_ids(g_vk.props.vendorID, g_vk.props.deviceID); }

void vk_device_fault_report_run(VkDevice dev, PFN_vkGetDeviceFaultInfoEXT query)
{
    VkDeviceFaultCountsEXT counts{};
    counts.sType = VK_STRUCTURE_TYPE_DEVICE_FAULT_COUNTS_EXT;
    // The first query passes no info struct and only fills the counts.
    if (query(dev, &counts, nullptr) != VK_SUCCESS) {
        std::fprintf(stderr, "[vk] device fault: no info\n");
        return;
    }
    VkDeviceFaultAddressInfoEXT addrs[16];
    VkDeviceFaultVendorInfoEXT vendors[16];
    std::memset(addrs, 0, sizeof addrs);
    std::memset(vendors, 0, sizeof vendors);
    // The counts are clamped to the local arrays. The vendor binary size is zeroed so no binary
    // dump is requested.
    if (counts.addressInfoCount > 16) counts.addressInfoCount = 16;
    if (counts.vendorInfoCount > 16) counts.vendorInfoCount = 16;
    counts.vendorBinarySize = 0;
    VkDeviceFaultInfoEXT info{};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_FAULT_INFO_EXT;
    info.pAddressInfos = addrs;
    info.pVendorInfos = vendors;
    VkResult r = query(dev, &counts, &info);
    // VK_INCOMPLETE still carries the entries that fit, so it is printed too.
    if (r != VK_SUCCESS && r != VK_INCOMPLETE) {
        std::fprintf(stderr, "[vk] device fault: detail query failed\n");
        return;
    }
    // The driver may lower the counts; it never raises them past ours.
    uint32_t na = counts.addressInfoCount > 16 ? 16 : counts.addressInfoCount;
    uint32_t nv = counts.vendorInfoCount > 16 ? 16 : counts.vendorInfoCount;
    // The strings filled by the driver are terminated by force before printing.
    info.description[VK_MAX_DESCRIPTION_SIZE - 1] = '\0';
    std::fprintf(stderr, "[vk] device fault: %s\n", info.description);
    for (uint32_t i = 0; i < na; i++)
        std::fprintf(stderr, "[vk]   address %s %#llx (precision %#llx)\n", fault_address_type(addrs[i].addressType),
                     (unsigned long long)addrs[i].reportedAddress, (unsigned long long)addrs[i].addressPrecision);
    for (uint32_t i = 0; i < nv; i++) {
        vendors[i].description[VK_MAX_DESCRIPTION_SIZE - 1] = '\0';
        std::fprintf(stderr, "[vk]   vendor: %s (code %#llx data %#llx)\n", vendors[i].description,
                     (unsigned long long)vendors[i].vendorFaultCode, (unsigned long long)vendors[i].vendorFaultData);
    }
    std::fflush(stderr);
}

uint32_t vk_device_fault_report(void)
{
    // Every call is counted, but only the first can print. Later calls, and calls made without a
    // device or with device_fault_on at 0, just return the count.
    uint32_t n = g_fault_calls.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n != 1 || !device_fault_on || !g_vk.dev) return n;
    auto query = (PFN_vkGetDeviceFaultInfoEXT)vkGetDeviceProcAddr(g_vk.dev, "vkGetDeviceFaultInfoEXT");
    if (query) vk_device_fault_report_run(g_vk.dev, query);
    return n;
}

float vk_display_hz(void)
{
    SDL_Window *win = ui_window();
    // No window gives 0 and leaves the cache alone.
    if (!win) return 0.0f;
    uint64_t now = plat_now_ns();
    float rate = g_hz_rate.load(std::memory_order_relaxed);
    // A negative rate means the display was never read; otherwise a read from the last 2 s is
    // reused.
    if (rate >= 0.0f && now - g_hz_read_ns.load(std::memory_order_relaxed) <= 2000000000ull) return rate;
    g_hz_read_ns.store(now, std::memory_order_relaxed);
    const SDL_DisplayMode *mode = SDL_GetCurrentDisplayMode(SDL_GetDisplayForWindow(win));
    // A missing display mode caches 0 for the next 2 s.
    rate = mode ? mode->refresh_rate : 0.0f;
    g_hz_rate.store(rate, std::memory_order_relaxed);
    g_hz_last.store(rate, std::memory_order_relaxed);
    return rate;
}

float vk_display_hz_cached(void) { return g_hz_last.load(std::memory_order_relaxed); }

int vk_validation_known_gap(const char *message)
{
    // A message containing any entry of VK_COMPAT_NEWER_THAN_LAYER counts as a known gap.
    static const char *const gaps[] = VK_COMPAT_NEWER_THAN_LAYER;
    if (!message) return 0;
    for (const char *gap : gaps)
        if (std::strstr(message, gap)) return 1;
    return 0;
}

uint64_t vk_validation_unexpected(void) { return g_val_unexpected.load(std::memory_order_relaxed); }

VKAPI_ATTR VkBool32 VKAPI_CALL vk_validation_callback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                      VkDebugUtilsMessageTypeFlagsEXT types,
                                                      const VkDebugUtilsMessengerCallbackDataEXT *data, void *user)
{
    (void)user;
    // Drops messages below warning severity and calls without data. The callback returns VK_FALSE
    // on every path, so the call that raised the message goes on.
    if ((uint32_t)severity <= 0xFF || !data) return VK_FALSE;
    const char *name = data->pMessageIdName ? data->pMessageIdName : "?";
    const char *msg = data->pMessage ? data->pMessage : "";
    // Performance hints (e.g. for the general layout every image keeps) are
    // printed but are no misuse of the API.
    if ((types & VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT) && !vk_validation_known_gap(msg))
        g_val_unexpected.fetch_add(1, std::memory_order_relaxed);
    uint64_t count = 0;
    {
        std::lock_guard<std::mutex> lock(g_val_mu);
        int i = 0;
        while (i < g_val_used && g_val[i].id != data->messageIdNumber) i++;
        // A new id gets a slot while the table has room. Once 512 ids are tracked, an unseen id
        // keeps count 0 and lands in the last branch, printed each time as #0.
        if (i == g_val_used && g_val_used < kValidationIds) g_val[g_val_used++] = {data->messageIdNumber, 0};
        if (i < g_val_used) count = ++g_val[i].count;
    }
    // Example with a repeat limit of 3: counts 1 to 3 print the whole message. From count 4
    // nothing prints except a summary at 100 and at 10000.
    if (count == 1)
        std::fprintf(stderr, "[validation] NEW %s: %s\n", name, msg);
    else if (count > (uint64_t)validation_all()) {
        if (count == 100 || count == 10000)
            std::fprintf(stderr, "[validation] %s seen %llu times\n", name, (unsigned long long)count);
    } else
        std::fprintf(stderr, "[validation] #%llu %s: %s\n", (unsigned long long)count, name, msg);
    return VK_FALSE;
}

// D24 is used only when optimal tiling offers all six features below. Then a set environment value
// picks D24 unless it parses to 0, and leaving it unset means D24.
VkFormat vk_d24s8_choice(VkFormatFeatureFlags f, const char *env)
{
    const VkFormatFeatureFlags need = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT |
                                      VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT |
                                      VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT |
                                      VK_FORMAT_FEATURE_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
    if ((f & need) != need) return VK_FORMAT_D32_SFLOAT_S8_UINT;
    if (env) return std::atoi(env) != 0 ? VK_FORMAT_D24_UNORM_S8_UINT : VK_FORMAT_D32_SFLOAT_S8_UINT;
    return VK_FORMAT_D24_UNORM_S8_UINT;
}

extern "C" VkFormat vk_depth24_stencil8(void)
{
    // Asked before the device exists (a guest thread mapping formats early):
    // answer without deciding.
    if (!g_vk.phys) return VK_FORMAT_D32_SFLOAT_S8_UINT;
    // Decided once per process from the optimal-tiling features of D24_UNORM_S8_UINT; every later
    // call returns the stored choice.
    std::call_once(g_d24_once, [] {
        VkFormatProperties p{};
        vkGetPhysicalDeviceFormatProperties(g_vk.phys, VK_FORMAT_D24_UNORM_S8_UINT, &p);
        g_d24 = vk_d24s8_choice(p.optimalTilingFeatures, std::getenv("TOLVENAR_VK_D24"));
        std::fprintf(stderr, "[vk] depth24 stencil8: %s\n",
                     g_d24 == VK_FORMAT_D24_UNORM_S8_UINT ? "D24_UNORM_S8_UINT" : "D32_SFLOAT_S8_UINT");
    });
    return g_d24;
}

int vk_save_png(const char *path, const uint8_t *pixels, uint32_t width, uint32_t height)
{
    int len = 0;
    // Stride is width * 4 bytes. The image is encoded in memory before any file is opened, so an
    // encoding failure leaves no file behind.
    unsigned char *png = stbi_write_png_to_mem(pixels, (int)width * 4, (int)width, (int)height, 4, &len);
    if (!png) {
        std::fprintf(stderr, "[vk] saving %s failed: %s\n", path, "cannot encode the image");
        return 0;
    }
    FILE *f = std::fopen(path, "wb");
    int err = f ? 0 : errno;
    if (f) {
        // A failed write or close with errno unset reports EIO.
        if (std::fwrite(png, 1, (size_t)len, f) != (size_t)len) err = errno ? errno : EIO;
        if (std::fclose(f) != 0 && !err) err = errno ? errno : EIO;
    }
    STBIW_FREE(png);
    if (err) {
        // A partly written file is removed; when fopen failed there is nothing to remove.
        if (f) std::remove(path);
        std::fprintf(stderr, "[vk] saving %s failed: %s\n", path, std::strerror(err));
        return 0;
    }
    std::fprintf(stderr, "[vk] saved %s (%ux%u)\n", path, width, height);
    return 1;
}

// Null work and any function past the eighth are dropped without notice.
void ui_exit_work_add(void (*work)(void))
{
    const int i = g_exit_work_count.load();
    if (!work || i >= kExitWorkMax) return;
    g_exit_work[i] = work;
    g_exit_work_count.store(i + 1);
}

void ui_exit_work_run(void)
{
    // Runs the newest first: if a, b and c were added, it runs c, b, a.
    for (int i = g_exit_work_count.load(); i-- > 0;) g_exit_work[i]();
}

}  // extern "C"
