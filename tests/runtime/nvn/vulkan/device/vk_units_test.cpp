// Decisions of the device layer that need no device: extension lists,
// pipeline libraries, frame-generation queues, the RDNA 3 table, the
// device-fault report, the validation callback's counting, the vertex-cache
// regions and the fatal line's source path.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "shared/vk_compat.h"
#include "runtime/nvn/vulkan/device/vk_device_plan.h"
#include "runtime/nvn/vulkan/device/vk_fatal.h"
#include "runtime/nvn/vulkan/device/vk_services.h"
#include "runtime/nvn/vulkan/device/vk_transient.h"

namespace {

// Checks the merge and the cap. In the first call, 14 SDL names fill slots 0 to 13 and validation
// adds the debug-utils name at 14. Of the extras, "VK_sdl_3" is already present, so only
// "VK_dlss_a" fits at 15. In the second call, two SDL names and no validation leave room for all
// four extras, giving 2 + 4 = 6.
TEST(VkInstanceExts, ValidationAndExtraNamesFitSixteen)
{
    std::vector<std::string> sdl_names;
    for (int i = 0; i < 14; i++) sdl_names.push_back("VK_sdl_" + std::to_string(i));
    // The pointers are taken only after sdl_names is complete, because growing that vector could
    // move the strings and leave earlier c_str() pointers dangling.
    std::vector<const char *> sdl;
    for (auto &n : sdl_names) sdl.push_back(n.c_str());
    const char *extra[] = {"VK_sdl_3", "VK_dlss_a", "VK_dlss_b", "VK_dlss_c"};
    const char *out[VK_MAX_INSTANCE_EXTS];
    uint32_t n = vk_instance_ext_list(sdl.data(), 14, 1, extra, 4, out);
    ASSERT_EQ(n, 16u);
    EXPECT_STREQ(out[14], VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    EXPECT_STREQ(out[15], "VK_dlss_a");  // the duplicate is skipped, the rest do not fit
    n = vk_instance_ext_list(sdl.data(), 2, 0, extra, 4, out);
    ASSERT_EQ(n, 6u);
    EXPECT_STREQ(out[2], "VK_sdl_3");
    EXPECT_STREQ(out[5], "VK_dlss_c");
}

// Stands in for a device's extension list. has() matches the callback form the plan takes: a
// context pointer plus a name, returning 1 if the name is listed and 0 otherwise.
struct exts {
    std::set<std::string> names;
    static int has(void *ctx, const char *name) { return static_cast<exts *>(ctx)->names.count(name) != 0; }
};

// Builds a plan input with every feature flag on and one extra name. Tests then vary only the
// route, the vendor, the device type, the library setting (-1 automatic, 0 off, 1 on) and the two
// environment strings.
vk_device_plan plan_for(uint32_t route, const exts &e, uint32_t vendor = 0x10de, uint32_t type = 2,
                        int32_t gpl = -1, const char *env_gpl = nullptr, const char *env_tavo_gpl = nullptr)
{
    vk_device_plan_in in{};
    in.route = route;
    in.vendor = vendor;
    in.type = type;
    in.listed = exts::has;
    // The const_cast is needed only because ctx is a void pointer; exts::has only reads through
    // it.
    in.ctx = const_cast<exts *>(&e);
    in.gpu_gpl = gpl;
    in.memory_budget_setting = 1;
    in.env_gpl = env_gpl;
    in.env_tavo_gpl = env_tavo_gpl;
    in.feedback_loop_feature = 1;
    in.local_read_feature = 1;
    in.mixed_dot_f16_f32 = 1;
    in.gpl_feature = in.gpl_fast_linking = 1;
    // The array is static so the extra name outlives this call, since the returned plan's names
    // are compared after plan_for returns.
    static const char *dlss[] = {"VK_NVX_binary_import"};
    in.extra = dlss;
    in.nextra = 1;
    vk_device_plan p;
    vk_device_plan_make(&in, &p);
    return p;
}

// Linear strcmp scan over the first p.count names, so it finds a name only if the plan actually
// enabled it.
bool enabled(const vk_device_plan &p, const char *name)
{
    for (uint32_t i = 0; i < p.count; i++)
        if (std::strcmp(p.names[i], name) == 0) return true;
    return false;
}

// Lists every extension the plan tests ask about, so what gets enabled depends only on the route,
// the vendor and the settings.
exts everything()
{
    exts e;
    e.names = {"VK_KHR_swapchain", "VK_KHR_dynamic_rendering", "VK_KHR_synchronization2",
               "VK_EXT_custom_border_color", "VK_EXT_vertex_attribute_divisor",
               "VK_EXT_attachment_feedback_loop_layout", "VK_EXT_external_memory_host", "VK_EXT_device_fault",
               "VK_EXT_memory_budget", "VK_EXT_robustness2", "VK_KHR_pipeline_library",
               "VK_EXT_graphics_pipeline_library", "VK_KHR_push_descriptor",
               "VK_VALVE_shader_mixed_float_dot_product", "VK_KHR_dynamic_rendering_local_read"};
    return e;
}

TEST(VkDevicePlan, TheOnePointTwoRouteHasNoPushDescriptorsNorLibraries)
{
    exts e = everything();
    vk_device_plan p12 = plan_for(12, e);
    EXPECT_TRUE(enabled(p12, "VK_KHR_dynamic_rendering"));
    EXPECT_TRUE(enabled(p12, "VK_KHR_synchronization2"));
    EXPECT_FALSE(enabled(p12, "VK_KHR_push_descriptor"));
    EXPECT_FALSE(enabled(p12, "VK_EXT_graphics_pipeline_library"));
    EXPECT_FALSE(enabled(p12, "VK_VALVE_shader_mixed_float_dot_product"));
    EXPECT_FALSE(enabled(p12, "VK_NVX_binary_import"));
    EXPECT_EQ(p12.push_descriptor, 0);
    EXPECT_EQ(p12.pipeline_libraries, 0);

    // On route 13, swapchain comes first and dynamic rendering is not enabled as an extension. The
    // library, push-descriptor and mixed-dot names are enabled instead.
    vk_device_plan p13 = plan_for(13, e);
    EXPECT_STREQ(p13.names[0], "VK_KHR_swapchain");
    EXPECT_FALSE(enabled(p13, "VK_KHR_dynamic_rendering"));
    EXPECT_TRUE(enabled(p13, "VK_KHR_push_descriptor"));
    EXPECT_TRUE(enabled(p13, "VK_VALVE_shader_mixed_float_dot_product"));
    EXPECT_TRUE(enabled(p13, "VK_EXT_graphics_pipeline_library"));
    EXPECT_TRUE(enabled(p13, "VK_KHR_dynamic_rendering_local_read"));
    EXPECT_TRUE(enabled(p13, "VK_NVX_binary_import"));  // NVIDIA on 1.3
    EXPECT_EQ(p13.device_fault, 1);
    // The same extensions with an AMD vendor id leave out the extra name, which is added only for
    // NVIDIA.
    EXPECT_FALSE(enabled(plan_for(13, e, 0x1002), "VK_NVX_binary_import"));
}

TEST(VkDevicePlan, PipelineLibraryRules)
{
    exts e = everything();
    struct row {
        const char *what;
        uint32_t vendor, type;
        int32_t gpl;
        const char *env_gpl, *env_tavo;
        int on, declined;
    };
    // The environment value overrides the setting in both directions. An AMD integrated device
    // (type 1) with the automatic setting gets no libraries and is flagged as declined. Either the
    // setting or TAVO_VK_GPL turns libraries back on for it, and a discrete AMD device (type 2)
    // gets them automatically.
    const row rows[] = {
        {"automatic", 0x10de, 2, -1, nullptr, nullptr, 1, 0},
        {"setting off", 0x10de, 2, 0, nullptr, nullptr, 0, 0},
        {"env 0 wins over setting on", 0x10de, 2, 1, "0", nullptr, 0, 0},
        {"env 1 wins over setting off", 0x10de, 2, 0, "1", nullptr, 1, 0},
        {"AMD integrated, automatic", 0x1002, 1, -1, nullptr, nullptr, 0, 1},
        {"AMD integrated, setting on", 0x1002, 1, 1, nullptr, nullptr, 1, 0},
        {"AMD integrated, TAVO_VK_GPL", 0x1002, 1, -1, nullptr, "1", 1, 0},
        {"AMD discrete", 0x1002, 2, -1, nullptr, nullptr, 1, 0},
    };
    for (const row &r : rows) {
        vk_device_plan p = plan_for(13, e, r.vendor, r.type, r.gpl, r.env_gpl, r.env_tavo);
        EXPECT_EQ(p.pipeline_libraries, r.on) << r.what;
        EXPECT_EQ(p.amd_integrated_declined, r.declined) << r.what;
    }
    // Without VK_KHR_pipeline_library, libraries stay off even when the setting asks for them.
    e.names.erase("VK_KHR_pipeline_library");
    EXPECT_EQ(plan_for(13, e, 0x10de, 2, 1).pipeline_libraries, 0);
}

// Family 0 has 4 queues, one already taken, so the first pick is family 0 at index 1 and its taken
// count rises to 2. The transfer-only family 2 is chosen before family 1, which has compute but no
// graphics.
TEST(VkFrameGenQueues, TakesTheNextFreeQueueOfTheFirstFittingFamily)
{
    const uint32_t G = VK_QUEUE_GRAPHICS_BIT, C = VK_QUEUE_COMPUTE_BIT, T = VK_QUEUE_TRANSFER_BIT;
    VkQueueFamilyProperties fams[3] = {};
    fams[0] = {G | C | T, 4, 0, {}};
    fams[1] = {C | T, 2, 0, {}};
    fams[2] = {T, 1, 0, {}};
    uint8_t present[3] = {1, 0, 0};
    // taken holds, for each family, how many queues are already in use. The function advances it
    // for each queue it claims.
    uint32_t taken[3] = {1, 0, 0};
    int32_t fam[3];
    uint32_t idx[3];
    ASSERT_EQ(vk_frame_gen_queues(fams, present, 3, taken, fam, idx), 1);
    EXPECT_EQ(fam[0], 0);
    EXPECT_EQ(idx[0], 1u);
    EXPECT_EQ(fam[1], 2);  // the transfer-only family: neither graphics nor compute
    EXPECT_EQ(fam[2], 1);  // compute without graphics
    EXPECT_EQ(taken[0], 2u);

    // One family with one queue (lavapipe): nothing free, nothing taken.
    VkQueueFamilyProperties one[1] = {{G | C | T, 1, 0, {}}};
    // With the only queue already taken, the call returns 0, reports family -1 and leaves the
    // taken count unchanged.
    uint32_t t1[1] = {1};
    EXPECT_EQ(vk_frame_gen_queues(one, present, 1, t1, fam, idx), 0);
    EXPECT_EQ(fam[0], -1);
    EXPECT_EQ(t1[0], 1u);
}

TEST(VkServices, Rdna3DeviceTable)
{
    // Only the low 16 bits of the device id are compared, so 0x1744C matches like 0x744C, and only
    // with vendor 0x1002.
    EXPECT_EQ(vk_amd_rdna3_ids(0x1002, 0x744C), 1);
    EXPECT_EQ(vk_amd_rdna3_ids(0x1002, 0x1744C), 1);  // low 16 bits
    EXPECT_EQ(vk_amd_rdna3_ids(0x1002, 0x744D), 0);
    EXPECT_EQ(vk_amd_rdna3_ids(0x10de, 0x744C), 0);
    EXPECT_EQ(vk_amd_rdna3_ids(0x1002, 0x15BF), 1);
}

// A driver's fault query standing in for a device that has the extension.
int g_fault_mode;
// Follows the two-call query pattern. With info null it reports counts larger than the reporter
// accepts: 40 addresses, 2 vendor entries and 4096 binary bytes. On the second call it checks that
// the reporter lowered the address count to at most 16 and asked for no binary data. Mode 1 fails
// outright.
VKAPI_ATTR VkResult VKAPI_CALL fake_fault_query(VkDevice, VkDeviceFaultCountsEXT *counts, VkDeviceFaultInfoEXT *info)
{
    if (g_fault_mode == 1) return VK_ERROR_DEVICE_LOST;
    if (!info) {
        counts->addressInfoCount = 40;
        counts->vendorInfoCount = 2;
        counts->vendorBinarySize = 4096;
        return VK_SUCCESS;
    }
    EXPECT_LE(counts->addressInfoCount, 16u);
    EXPECT_EQ(counts->vendorBinarySize, 0u);
    EXPECT_EQ(info->pVendorBinaryData, nullptr);
    std::snprintf(info->description, sizeof info->description, "page fault");
    for (uint32_t i = 0; i < counts->addressInfoCount; i++)
        info->pAddressInfos[i] = {(VkDeviceFaultAddressTypeEXT)(i % 8), 0x1000ull * (i + 1), 0xfff};
    for (uint32_t i = 0; i < counts->vendorInfoCount; i++) {
        std::snprintf(info->pVendorInfos[i].description, sizeof info->pVendorInfos[i].description, "v%u", i);
        info->pVendorInfos[i].vendorFaultCode = 0x10 + i;
        info->pVendorInfos[i].vendorFaultData = 0x20 + i;
    }
    return VK_SUCCESS;
}

// Traces the first call: 16 address lines are printed out of the 40 offered. Type 0 prints as
// "none", and vendor entry 1 shows code 0x11 and data 0x21.
TEST(VkServices, FaultReportPrintsAtMostSixteenAddresses)
{
    g_fault_mode = 0;
    testing::internal::CaptureStderr();
    vk_device_fault_report_run(VK_NULL_HANDLE, fake_fault_query);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.rfind("[vk] device fault: page fault\n", 0), 0u) << out;
    size_t lines = 0;
    // Counts every occurrence of the address prefix in the captured output.
    for (size_t p = out.find("[vk]   address "); p != std::string::npos; p = out.find("[vk]   address ", p + 1)) lines++;
    EXPECT_EQ(lines, 16u);
    EXPECT_NE(out.find("[vk]   address none 0x1000 (precision 0xfff)\n"), std::string::npos);
    EXPECT_NE(out.find("[vk]   address ip valid 0x7000 (precision 0xfff)\n"), std::string::npos);
    EXPECT_NE(out.find("[vk]   address ? 0x8000 (precision 0xfff)\n"), std::string::npos);
    EXPECT_NE(out.find("[vk]   vendor: v1 (code 0x11 data 0x21)\n"), std::string::npos);
    // When the second query fails, the report prints a single "no info" line.
    g_fault_mode = 1;
    testing::internal::CaptureStderr();
    vk_device_fault_report_run(VK_NULL_HANDLE, fake_fault_query);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[vk] device fault: no info\n");
    // Without the extension the device-lost path prints nothing from here.
    testing::internal::CaptureStderr();
    // With no query function set up, each call returns a count that rises by one per call and
    // prints nothing.
    EXPECT_EQ(vk_device_fault_report(), 1u);
    EXPECT_EQ(vk_device_fault_report(), 2u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(VkServices, ValidationMessagesAreCountedPerId)
{
    VkDebugUtilsMessengerCallbackDataEXT d{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT};
    d.pMessageIdName = "VUID-test";
    d.messageIdNumber = 77;
    d.pMessage = "something is wrong";
    // The unexpected-message counter is process-wide, so the test compares differences from this
    // baseline.
    uint64_t unexpected = vk_validation_unexpected();
    testing::internal::CaptureStderr();
    // The same id is sent 150 times. The first message prints as NEW, the 100th prints a "seen 100
    // times" line, and every one of the 150 is counted as unexpected.
    for (int i = 0; i < 150; i++)
        EXPECT_EQ(vk_validation_callback(VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, 2, &d, nullptr), VK_FALSE);
    // Below warning: ignored.
    vk_validation_callback(VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT, 2, &d, nullptr);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "[validation] NEW VUID-test: something is wrong\n[validation] VUID-test seen 100 times\n");
    EXPECT_EQ(vk_validation_unexpected() - unexpected, 150u);

    d.messageIdNumber = 78;
    d.pMessageIdName = nullptr;
    // This message is treated as a known gap: it still prints as NEW, with "?" for the missing id
    // name, but does not raise the unexpected count.
    d.pMessage = "unknown VkStructureType (1000232000); Allowed structures are ...";
    testing::internal::CaptureStderr();
    vk_validation_callback(VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT, 2, &d, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("[validation] NEW ?: ") + d.pMessage + "\n");
    EXPECT_EQ(vk_validation_unexpected() - unexpected, 150u);  // a known gap of the old layer
    // Only the recognised texts count as gaps; an unknown structure type with a different number
    // does not match.
    EXPECT_EQ(vk_validation_known_gap("Device Extension VK_KHR_dynamic_rendering_local_read is not supported by this layer."), 1);
    EXPECT_EQ(vk_validation_known_gap("unknown VkStructureType (1000999000)"), 0);
}

// The stamps are indexed by 4096-byte page of the absolute address. A page belongs in a region
// when its stamp is newer than the range's gen. Region offsets are relative to the range start,
// and sizes are clipped to the range.
TEST(VkVertexCache, RegionsFollowTheStamps)
{
    std::vector<uint32_t> stamps(VK_GUEST_HEAP_PAGES, 0);
    vk_vc_region out[64];
    vk_vcache_range r{0x1800, 0x1800 + 10 * 4096, 0, VK_NULL_HANDLE};  // starts mid-page
    ASSERT_EQ(vc_range_regions(&r, stamps.data(), out), 1u);          // never flushed: all of it
    EXPECT_EQ(out[0].offset, 0u);
    EXPECT_EQ(out[0].size, 10u * 4096);
    r.gen = 5;
    EXPECT_EQ(vc_range_regions(&r, stamps.data(), out), 0u);  // nothing newer
    // The range runs from 0x1800 to 0xB800, covering pages 1 to 11. Page 1 gives offset 0, size
    // 0x800. Pages 3 and 4 merge into offset 0x1800, size 0x2000, because page 2 stays unchanged
    // between them. Page 11 gives offset 0x9800, size 0x800.
    stamps[1] = 6;                                             // first page of the range (partial)
    stamps[3] = 6;
    stamps[4] = 7;
    stamps[11] = 9;  // last page, partial
    ASSERT_EQ(vc_range_regions(&r, stamps.data(), out), 3u);
    EXPECT_EQ(out[0].offset, 0u);
    EXPECT_EQ(out[0].size, 0x2000u - 0x1800u);
    EXPECT_EQ(out[1].offset, 0x3000u - 0x1800u);
    EXPECT_EQ(out[1].size, 0x2000u);
    EXPECT_EQ(out[2].offset, 0xB000u - 0x1800u);
    EXPECT_EQ(out[2].size, r.end - 0xB000u);

    // 64 separate dirty pages at 0, 2, ..., 126 exactly fill out[64]. A 65th run makes the
    // function fall back to one region covering the whole range.
    vk_vcache_range big{0, 200 * 4096, 1, VK_NULL_HANDLE};
    std::fill(stamps.begin(), stamps.end(), 0);
    for (int i = 0; i < 64; i++) stamps[2 * i] = 2;
    EXPECT_EQ(vc_range_regions(&big, stamps.data(), out), 64u);
    stamps[128] = 2;  // a 65th run
    ASSERT_EQ(vc_range_regions(&big, stamps.data(), out), 1u);
    EXPECT_EQ(out[0].offset, 0u);
    EXPECT_EQ(out[0].size, 200u * 4096);
}

TEST(VkFatal, SourcePathStartsAtTheRepositoryRoot)
{
    // The result is a suffix of the input. A "runtime/" directory higher up is passed over in
    // favour of the one leading to runtime/nvn, "shared/" also counts as a root, and a bare file
    // name comes back unchanged.
    EXPECT_STREQ(vk_source_path("/work/x/runtime/nvn/vulkan/device/device.cpp"), "runtime/nvn/vulkan/device/device.cpp");
    EXPECT_STREQ(vk_source_path("/a/runtime/b/runtime/nvn/vulkan/device/vkq.cpp"), "runtime/nvn/vulkan/device/vkq.cpp");
    EXPECT_STREQ(vk_source_path("/src/shared/vk_probe.cpp"), "shared/vk_probe.cpp");
    EXPECT_STREQ(vk_source_path("device.cpp"), "device.cpp");
}

}  // namespace
