// Window and device bring-up on lavapipe, checked against what vulkaninfo
// reports for the same driver, with the validation layer watching.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_services.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "shared/vk_probe.h"
#include "tests/runtime/nvn/vulkan/vk_test_support.h"

namespace {

// Runs the system vulkaninfo with DISPLAY and WAYLAND_DISPLAY removed from its environment, adding
// --summary when asked. A nonzero exit is recorded as a test failure, but the output is still
// returned so the caller's checks can run.
std::string vulkaninfo(bool summary)
{
    std::vector<std::string> argv = {"/usr/bin/vulkaninfo"};
    if (summary) argv.push_back("--summary");
    tavo_test::RunOptions opt;
    opt.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    auto r = tavo_test::run(argv, opt);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

// "name = value" of the first line that names it.
std::string info_value(const std::string &text, const std::string &name)
{
    std::smatch m;
    // Matches the name only at the start of the text or of a line, after optional whitespace.
    // Group 2 is the rest of that line, so "\tdeviceName = llvmpipe" gives "llvmpipe". A name that
    // is not found gives an empty string.
    std::regex re("(^|\\n)\\s*" + name + "\\s*=\\s*([^\\n]*)");
    if (!std::regex_search(text, m, re)) return "";
    std::string v = m[2];
    while (!v.empty() && (v.back() == ' ' || v.back() == '\r')) v.pop_back();
    return v;
}

// Returns 1 only for the exact text "true". A missing key (empty value) or any other text gives 0
// and a recorded failure, so a misspelt feature name shows up in the test output.
unsigned flag(const std::string &text, const std::string &name)
{
    std::string v = info_value(text, name);
    EXPECT_TRUE(v == "true" || v == "false") << name << " = '" << v << "'";
    return v == "true" ? 1 : 0;
}

// The name must be followed by a space and preceded by a tab or a space. That way a longer
// extension name that merely starts with this one does not count.
bool lists_extension(const std::string &text, const std::string &name)
{
    return text.find("\t" + name + " ") != std::string::npos || text.find(" " + name + " ") != std::string::npos;
}

// The device is brought up once for the whole suite. log_ keeps the text that the first
// vkt::device_up returned, and every test here checks against it.
class VkDevice : public testing::Test {
protected:
    static void SetUpTestSuite() { log_ = vkt::device_up(); }
    static std::string log_;
};
std::string VkDevice::log_;

TEST_F(VkDevice, ProbeLogsLavapipeAsVulkaninfoReportsIt)
{
    std::string info = vulkaninfo(true);
    std::string uuid = info_value(info, "deviceUUID");
    std::string name = info_value(info, "deviceName");
    std::string api = info_value(info, "apiVersion");  // "1.4.305"
    ASSERT_FALSE(uuid.empty());
    ASSERT_FALSE(name.empty());
    // Removes the dashes from vulkaninfo's UUID to match the log's format, e.g. "ab-cd" becomes
    // "abcd".
    std::string plain;
    for (char c : uuid)
        if (c != '-') plain += c;
    // Cuts at the second dot: for "1.4.305" the first dot is at 1 and the second at 3, which gives
    // "1.4".
    std::string major_minor = api.substr(0, api.find('.', api.find('.') + 1));
    // The whole line must match exactly, including the trailing newline, so any extra field in the
    // log breaks the match.
    std::string expect = "[vk] gpu 0: " + name + " uuid=" + plain + " vendor=10005 api=" + major_minor + ": Vulkan 1.3 core\n";
    EXPECT_NE(log_.find(expect), std::string::npos) << "expected: " << expect << "log:\n" << log_;
    // The system loader is 1.3, so the device's 1.4 route is not taken.
    EXPECT_NE(log_.find("[vk] active GPU: " + name + " (" + plain + "); backend Vulkan 1.3\n"), std::string::npos) << log_;
    ASSERT_EQ(g_vk_adapter_count, 1u);
    EXPECT_EQ(g_vk_adapters[0].usable, 1);
    // All three route bits are expected on the adapter, even though the active backend settles on
    // 1.3.
    EXPECT_EQ(g_vk_adapters[0].routes, (uint32_t)(VK_ROUTE_BIT_12 | VK_ROUTE_BIT_13 | VK_ROUTE_BIT_14));
    EXPECT_EQ(g_vk.api, VK_API_VERSION_1_3);
    EXPECT_EQ(g_vk.instance_api, VK_API_VERSION_1_3);
    EXPECT_EQ(g_vk.adapter_index, 0u);
}

TEST_F(VkDevice, OptionalFeatureLinesAgreeWithVulkaninfo)
{
    std::string info = vulkaninfo(false);
    // The format lists the flags in the same order the log prints them. Each flag() call also
    // reports a failure if vulkaninfo lacks that key.
    char want[512];
    std::snprintf(want, sizeof want,
                  "[vk] optional features: int8=%u 8bit-buffer=%u scalar-layout=%u float16=%u storage16=%u "
                  "demote=%u terminate=%u maintenance4=%u pipeline-cache-control=%u minmax=%u\n",
                  flag(info, "shaderInt8"), flag(info, "storageBuffer8BitAccess"), flag(info, "scalarBlockLayout"),
                  flag(info, "shaderFloat16"), flag(info, "storageBuffer16BitAccess"),
                  flag(info, "shaderDemoteToHelperInvocation"), flag(info, "shaderTerminateInvocation"),
                  flag(info, "maintenance4"), flag(info, "pipelineCreationCacheControl"),
                  flag(info, "samplerFilterMinmax"));
    EXPECT_NE(log_.find(want), std::string::npos) << "expected: " << want << "log:\n" << log_;

    // The log says "on" only when both robustness features and the VK_EXT_robustness2 extension
    // are all present.
    bool rba2 = flag(info, "robustBufferAccess") && flag(info, "robustBufferAccess2") &&
                lists_extension(info, "VK_EXT_robustness2");
    EXPECT_NE(log_.find(std::string("[vk] robustBufferAccess2: ") + (rba2 ? "on" : "not available") + "\n"),
              std::string::npos);
    bool feedback = lists_extension(info, "VK_EXT_attachment_feedback_loop_layout") &&
                    flag(info, "attachmentFeedbackLoopLayout");
    EXPECT_EQ(g_vk.attachment_feedback_loop, feedback ? 1 : 0);
    EXPECT_EQ(g_vk.custom_border_color,
              lists_extension(info, "VK_EXT_custom_border_color") && flag(info, "customBorderColors") ? 1 : 0);
    EXPECT_EQ(g_vk.sampler_minmax, flag(info, "samplerFilterMinmax"));
    EXPECT_EQ(g_vk.logic_op, flag(info, "logicOp"));
    // FSR4 support needs the push-descriptor extension plus all six shader and storage features
    // listed here. If any one is missing, the device reports it as unavailable.
    bool fsr4 = lists_extension(info, "VK_KHR_push_descriptor") && flag(info, "shaderInt16") &&
                flag(info, "shaderInt8") && flag(info, "shaderFloat16") && flag(info, "storageBuffer16BitAccess") &&
                flag(info, "storageBuffer8BitAccess") && flag(info, "shaderIntegerDotProduct");
    EXPECT_EQ(fsr4_device_ok, fsr4 ? 1 : 0);
    EXPECT_NE(log_.find(std::string("[fsr4] Lite INT8 device features: ") + (fsr4 ? "supported" : "unavailable")),
              std::string::npos);
    // lavapipe has no device-fault extension: the report stays silent.
    EXPECT_EQ(device_fault_on, 0);
}

TEST_F(VkDevice, ContextIsCompleteAndTheTimelineStartsAtZero)
{
    EXPECT_NE(g_vk.instance, VK_NULL_HANDLE);
    EXPECT_NE(g_vk.dev, VK_NULL_HANDLE);
    EXPECT_NE(g_vk.queue, VK_NULL_HANDLE);
    EXPECT_NE(g_vk.vma, VK_NULL_HANDLE);
    EXPECT_NE(g_vk.timeline, VK_NULL_HANDLE);
    EXPECT_NE(g_vk.pool, VK_NULL_HANDLE);
    EXPECT_NE(g_vk.pcache, VK_NULL_HANDLE);
    EXPECT_NE(g_vk.surface, VK_NULL_HANDLE);
    EXPECT_NE(g_vk.begin_rendering, nullptr);
    EXPECT_NE(g_vk.queue_submit2, nullptr);
    EXPECT_NE(g_vk_sc.device_wait_idle, nullptr);
    EXPECT_NE(ui_window(), nullptr);
    EXPECT_EQ(g_vk.fg_family[0], -1);
    // No submission has completed yet, so the timeline still reads zero.
    EXPECT_EQ(vk_completed_seq(), 0u);
    EXPECT_STREQ(g_vk.driver_props.driverName, "llvmpipe");
    // Vendor 0x10005 is not AMD; the helper knows its own table.
    EXPECT_EQ(vk_amd_rdna3(), 0);
    // A second call does nothing.
    ui_window_init();
    // A repeated bring-up returns an empty log, which shows that the setup work and its logging
    // happen only once.
    EXPECT_EQ(vkt::device_up(), "");
}

TEST_F(VkDevice, RefreshRateIsReadOnceAndCached)
{
    // The rate may be 0, but never negative. Later reads, cached or direct, must return that same
    // first value.
    float hz = vk_display_hz();
    EXPECT_GE(hz, 0.0f);
    EXPECT_EQ(vk_display_hz_cached(), hz);
    EXPECT_EQ(vk_display_hz(), hz);
}

TEST_F(VkDevice, LauncherProbeSeesTheSameAdapters)
{
    // The launcher's probe must list the same adapters in the same order, so it is compared index
    // by index.
    gpu_probe();
    ASSERT_EQ(g_gpu_probe.probed, 1);
    EXPECT_STREQ(g_gpu_probe.error, "");
    ASSERT_EQ(g_gpu_probe.count, g_vk_adapter_count);
    for (uint32_t i = 0; i < g_gpu_probe.count; i++) {
        EXPECT_STREQ(g_gpu_probe.list[i].uuid, g_vk_adapters[i].uuid);
        EXPECT_STREQ(g_gpu_probe.list[i].status, g_vk_adapters[i].status);
        EXPECT_EQ(g_gpu_probe.list[i].routes, g_vk_adapters[i].routes);
    }
    // Probed once until cleared.
    vk_adapter_info *first = g_gpu_probe.list;
    gpu_probe();
    // The same list pointer shows that the second call did not probe again.
    EXPECT_EQ(g_gpu_probe.list, first);
    gpu_probe_clear();
    EXPECT_EQ(g_gpu_probe.probed, 0);
    EXPECT_EQ(g_gpu_probe.list, nullptr);
}

// Checks that the validation layer reported nothing. Declared last, so under gtest's default order
// it covers the tests above it.
TEST_F(VkDevice, ValidationStayedQuiet) { vkt::expect_validation_clean(); }

}  // namespace
