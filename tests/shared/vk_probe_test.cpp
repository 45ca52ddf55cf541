// The adapter verdict, the GPU request and choice, and the route choice,
// on devices described by hand (this machine has one CPU device).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "shared/vk_probe.h"

namespace {

// Packed versions with variant 0 and patch 0. Tests add small numbers to set the patch, as in V14
// + 305 for 1.4.305, because the patch sits in the low bits.
constexpr uint32_t V12 = VK_MAKE_API_VERSION(0, 1, 2, 0);
constexpr uint32_t V13 = VK_MAKE_API_VERSION(0, 1, 3, 0);
constexpr uint32_t V14 = VK_MAKE_API_VERSION(0, 1, 4, 0);
// The family flags a queue family needs before present support is also checked.
constexpr uint32_t GC = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;

// A device that passes every check, on one graphics+compute+present family.
vk_adapter_facts good(uint32_t index, uint32_t type, uint32_t api = V13, const char *name = "gpu")
{
    // Zeroing first makes every field not set below read as 0, including all families after the
    // first.
    vk_adapter_facts f;
    std::memset(&f, 0, sizeof f);
    f.index = index;
    std::snprintf(f.name, sizeof f.name, "%s", name);
    // Bytes index*16+i make each device's uuid distinct and predictable: device 1 gets 0x10 to
    // 0x1f.
    for (int i = 0; i < 16; i++) f.uuid[i] = (uint8_t)(index * 16 + i);
    f.vendor = 0x10de;
    f.type = type;
    f.api = api;
    f.ext_enumerated = f.ext_listed = 1;
    f.has_swapchain = f.has_dynamic_rendering = f.has_synchronization2 = 1;
    f.feat_dynamic_rendering = f.feat_synchronization2 = f.feat_timeline_semaphore = 1;
    f.feat_shader_int64 = f.feat_geometry_shader = 1;
    f.queues_enumerated = 1;
    f.family_count = 1;
    f.family_flags[0] = GC;
    f.family_queues[0] = 1;
    f.family_present[0] = 1;
    return f;
}

// Returns vk_probe_judge's verdict by value for one set of facts.
vk_adapter_info judge(const vk_adapter_facts &f)
{
    vk_adapter_info a;
    vk_probe_judge(&f, &a);
    return a;
}

// Each row spoils one fact of an otherwise passing device. The verdict must carry that check's own
// message, be unusable and name no queue family.
TEST(VkProbeJudge, EachFailedCheckGivesItsReasonAndNoQueue)
{
    struct row {
        const char *what;
        void (*spoil)(vk_adapter_facts &);
        const char *status;
    };
    const row rows[] = {
        {"1.1 device", [](vk_adapter_facts &f) { f.api = VK_MAKE_API_VERSION(0, 1, 1, 0); },
         "Vulkan 1.2 or newer required"},
        {"extensions fail", [](vk_adapter_facts &f) { f.ext_enumerated = 0; }, "Cannot enumerate device extensions"},
        {"no extensions", [](vk_adapter_facts &f) { f.ext_listed = 0; }, "Cannot allocate device extension list"},
        {"no swapchain", [](vk_adapter_facts &f) { f.has_swapchain = 0; }, "VK_KHR_swapchain unavailable"},
        {"1.2 without synchronization2",
         [](vk_adapter_facts &f) {
             f.api = V12;
             f.has_synchronization2 = 0;
             f.feat_synchronization2 = 0;
         },
         "Vulkan 1.2 requires VK_KHR_dynamic_rendering and VK_KHR_synchronization2"},
        {"no timeline", [](vk_adapter_facts &f) { f.feat_timeline_semaphore = 0; },
         "dynamicRendering, synchronization2 and timelineSemaphore required"},
        {"no int64", [](vk_adapter_facts &f) { f.feat_shader_int64 = 0; },
         "shaderInt64 required by translated address arithmetic"},
        {"no geometry", [](vk_adapter_facts &f) { f.feat_geometry_shader = 0; }, "geometryShader required by point sprites"},
        {"no queues", [](vk_adapter_facts &f) { f.queues_enumerated = 0; }, "Cannot enumerate queues"},
        {"no present", [](vk_adapter_facts &f) { f.family_present[0] = 0; }, "No graphics+compute+present queue"},
        {"compute only", [](vk_adapter_facts &f) { f.family_flags[0] = VK_QUEUE_COMPUTE_BIT; },
         "No graphics+compute+present queue"},
        {"empty family", [](vk_adapter_facts &f) { f.family_queues[0] = 0; }, "No graphics+compute+present queue"},
        {"only family beyond 16",
         [](vk_adapter_facts &f) {
             // The family count is raised to 20 while family 0 loses graphics and compute, so no
             // family qualifies.
             f.family_count = 20;
             f.family_flags[0] = VK_QUEUE_TRANSFER_BIT;
         },
         "No graphics+compute+present queue"},
    };
    for (const row &r : rows) {
        vk_adapter_facts f = good(0, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
        r.spoil(f);
        vk_adapter_info a = judge(f);
        EXPECT_STREQ(a.status, r.status) << r.what;
        EXPECT_EQ(a.usable, 0) << r.what;
        EXPECT_EQ(a.queue_family, -1) << r.what;
    }
}

TEST(VkProbeJudge, UsableDevicesGetRoutesRouteTextAndTheirFirstQualifyingFamily)
{
    // V14 + 305 is a 1.4.305 device. Family 0 has present support but only transfer, family 1 has
    // graphics and compute without present, and family 2 has both, so the first qualifying family
    // is 2.
    vk_adapter_facts f = good(3, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, V14 + 305);
    f.family_count = 3;
    f.family_flags[0] = VK_QUEUE_TRANSFER_BIT;
    f.family_queues[0] = 2;
    f.family_present[0] = 1;
    f.family_flags[1] = GC;
    f.family_queues[1] = 1;
    f.family_present[1] = 0;
    f.family_flags[2] = GC | VK_QUEUE_TRANSFER_BIT;
    f.family_queues[2] = 4;
    f.family_present[2] = 1;
    f.uuid[0] = 0xAB;
    vk_adapter_info a = judge(f);
    EXPECT_EQ(a.usable, 1);
    EXPECT_EQ(a.queue_family, 2);
    // The status reads "Vulkan 1.3 core" for this 1.4 device, and with the KHR extensions it gets
    // all three route bits.
    EXPECT_STREQ(a.status, "Vulkan 1.3 core");
    EXPECT_EQ(a.routes, (uint32_t)(VK_ROUTE_BIT_12 | VK_ROUTE_BIT_13 | VK_ROUTE_BIT_14));
    // The uuid is lowercase hex, 32 chars: 0xAB set above, then 3*16+1 = 0x31.
    EXPECT_EQ(std::string(a.uuid).substr(0, 4), "ab31");
    EXPECT_EQ(std::strlen(a.uuid), 32u);
    EXPECT_EQ(a.index, 3u);

    vk_adapter_facts g = good(0, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, V12);
    vk_adapter_info b = judge(g);
    // A 1.2 device with both KHR extensions is usable through the 1.2 route alone.
    EXPECT_STREQ(b.status, "Vulkan 1.2 + KHR");
    EXPECT_EQ(b.routes, (uint32_t)VK_ROUTE_BIT_12);

    // A 1.3 device without the KHR extensions still has the 1.3 route.
    vk_adapter_facts h = good(0, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, V13);
    h.has_dynamic_rendering = h.has_synchronization2 = 0;
    EXPECT_EQ(judge(h).routes, (uint32_t)VK_ROUTE_BIT_13);
    // Route bits come with the feature check, even when a later check fails.
    h.feat_geometry_shader = 0;
    EXPECT_EQ(judge(h).routes, (uint32_t)VK_ROUTE_BIT_13);
    EXPECT_EQ(judge(h).usable, 0);
}

TEST(VkProbeLine, FormatsIndexNameUuidVendorApiAndStatus)
{
    vk_adapter_info a = judge(good(1, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, V13 + 250, "Big GPU"));
    char line[512];
    vk_probe_format_line(&a, line, sizeof line);
    // The uuid is bytes 0x10 to 0x1f of device 1, the vendor is hex, and the api shows major.minor
    // with the patch (250) dropped.
    EXPECT_STREQ(line, "[vk] gpu 1: Big GPU uuid=101112131415161718191a1b1c1d1e1f vendor=10de api=1.3: Vulkan 1.3 core\n");
}

// A numeric env value sets the index and ignores the settings: "-1" is the automatic -1, and lower
// numbers or non-numeric text become -2. An empty or unset env falls to the settings, where a
// non-empty uuid gives by_uuid with index -1.
TEST(VkGpuRequest, EnvironmentNumbersLettersAndSettings)
{
    struct row {
        const char *env;
        int32_t setting_index;
        const char *uuid;
        int32_t index;
        int by_uuid;
    };
    const row rows[] = {
        {"1", 5, "abc", 1, 0},   {"0", -1, "", 0, 0},     {"-1", 3, "", -1, 0},   {"-2", 3, "", -2, 0},
        {"-7", 3, "", -2, 0},    {"gpu", 3, "", -2, 0},   {"2x", 3, "", -2, 0},   {"", 4, "", 4, 0},
        {nullptr, 4, "", 4, 0},  {nullptr, 4, "abc", -1, 1}, {"", -1, "abc", -1, 1},
    };
    for (const row &r : rows) {
        vk_gpu_request q;
        vk_gpu_request_make(r.env, r.setting_index, r.uuid, &q);
        EXPECT_EQ(q.index, r.index) << (r.env ? r.env : "(unset)");
        EXPECT_EQ(q.by_uuid, r.by_uuid) << (r.env ? r.env : "(unset)");
        if (r.by_uuid) {
            EXPECT_STREQ(q.uuid, r.uuid);
        }
    }
}

struct SelectCase {
    const char *what;
    const char *env;
    int32_t setting_index;
    const char *uuid;
    // fell_back is 1 when the request could not be honoured and the automatic choice was used.
    int expect;    // position in the list, -1 none
    int fell_back;
};

// Requests that cannot be honoured fall back to the automatic choice, device 1, with fell set.
// Such requests include an unusable device, an unknown uuid, an index past the list and env -2.
// Env "-1" is automatic without fallback, and the automatic choice prefers the first discrete
// device over the integrated one.
TEST(VkGpuSelect, RequestsAndTheAutomaticChoice)
{
    // 0 integrated, 1 discrete, 2 discrete, 3 unusable discrete, 4 cpu.
    std::vector<vk_adapter_info> list;
    list.push_back(judge(good(0, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU)));
    list.push_back(judge(good(1, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU)));
    list.push_back(judge(good(2, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU)));
    vk_adapter_facts old = good(3, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, V12);
    old.has_synchronization2 = old.feat_synchronization2 = 0;  // 1.2-only, no synchronization2
    list.push_back(judge(old));
    list.push_back(judge(good(4, VK_PHYSICAL_DEVICE_TYPE_CPU)));
    ASSERT_EQ(list[3].usable, 0);
    const std::string uuid2 = list[2].uuid, uuid3 = list[3].uuid;

    const SelectCase cases[] = {
        {"automatic: first of two discrete", nullptr, -1, "", 1, 0},
        {"settings index", nullptr, 4, "", 4, 0},
        {"settings uuid", nullptr, -1, uuid2.c_str(), 2, 0},
        {"uuid wins over index", nullptr, 0, uuid2.c_str(), 2, 0},
        {"uuid of the unusable device", nullptr, -1, uuid3.c_str(), 1, 1},
        {"unknown uuid", nullptr, 2, "00000000000000000000000000000000", 1, 1},
        {"index of the unusable device", nullptr, 3, "", 1, 1},
        {"index beyond the list", nullptr, 9, "", 1, 1},
        {"env number", "2", 0, uuid2.c_str(), 2, 0},
        {"env ignores uuid", "0", -1, uuid2.c_str(), 0, 0},
        {"env letters", "abc", 0, "", 1, 1},
        {"env -1", "-1", 0, "", 1, 0},
        {"env -2", "-2", 0, "", 1, 1},
        {"env below -1", "-5", 0, "", 1, 1},
        {"env empty falls to settings", "", 4, "", 4, 0},
    };
    for (const SelectCase &c : cases) {
        vk_gpu_request q;
        vk_gpu_request_make(c.env, c.setting_index, c.uuid, &q);
        int fell = -1;
        EXPECT_EQ(vk_gpu_select(list.data(), (uint32_t)list.size(), &q, &fell), c.expect) << c.what;
        EXPECT_EQ(fell, c.fell_back) << c.what;
    }
}

TEST(VkGpuSelect, RanksIntegratedOverOthersAndNeverPicksUnusable)
{
    std::vector<vk_adapter_info> list;
    list.push_back(judge(good(0, VK_PHYSICAL_DEVICE_TYPE_CPU)));
    list.push_back(judge(good(1, VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU)));
    list.push_back(judge(good(2, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU)));
    vk_gpu_request auto_req;
    vk_gpu_request_make(nullptr, -1, "", &auto_req);
    int fell;
    EXPECT_EQ(vk_gpu_select(list.data(), 3, &auto_req, &fell), 2);
    // Between a CPU and a virtual device the ranks tie, and the earlier in the list wins.
    EXPECT_EQ(vk_gpu_select(list.data(), 2, &auto_req, &fell), 0);  // a tie: the first

    // No usable adapter at all: nothing is chosen (the caller stops the run).
    for (auto &a : list) a.usable = 0;
    // With no usable devices or an empty list the result is -1; fell is not checked here.
    EXPECT_EQ(vk_gpu_select(list.data(), 3, &auto_req, &fell), -1);
    EXPECT_EQ(vk_gpu_select(list.data(), 0, &auto_req, &fell), -1);
}

// A requested route of 0 means the highest route allowed by both the loader minor and the device
// bits. A request that is unavailable or unknown, such as 11 or 14 on a 1.3 loader, gives that
// same result with fell set. No common route gives 0.
TEST(VkRouteSelect, RequestedRouteOrTheBestTheLoaderAllows)
{
    struct row {
        uint32_t minor, requested, routes, expect;
        int fell_back;
    };
    const uint32_t all = VK_ROUTE_BIT_12 | VK_ROUTE_BIT_13 | VK_ROUTE_BIT_14;
    const row rows[] = {
        {3, 14, all, 13, 1},                      // 1.4 asked on a 1.3 loader
        {3, 0, all, 13, 0},                       // automatic on a 1.3 loader
        {4, 0, all, 14, 0},                       // automatic on a 1.4 loader
        {4, 12, all, 12, 0},                      // asked and available
        {4, 14, VK_ROUTE_BIT_13 | VK_ROUTE_BIT_12, 13, 1},
        {3, 13, VK_ROUTE_BIT_12, 12, 1},          // a 1.2 device
        {2, 13, all, 12, 1},                      // a 1.2 loader
        {2, 0, VK_ROUTE_BIT_13, 0, 0},            // 1.3 device without the KHR extensions on a 1.2 loader
        {3, 0, 0, 0, 0},
        {3, 11, all, 13, 1},                      // nonsense request
    };
    for (const row &r : rows) {
        int fell = -1;
        EXPECT_EQ(vk_route_select(r.minor, r.requested, r.routes, &fell), r.expect)
            << "minor " << r.minor << " requested " << r.requested << " routes " << r.routes;
        EXPECT_EQ(fell, r.fell_back) << "minor " << r.minor << " requested " << r.requested;
    }
}

// A loader below 1.2 gives 0. Otherwise the patch is dropped and the minor is capped at 4 and at
// the second argument, so 1.7 gives 1.4, and 1.4 with cap 3 gives 1.3.
TEST(VkInstanceApi, LoaderVersionsRoundDownAndCap)
{
    EXPECT_EQ(vk_instance_api_for_loader(VK_MAKE_API_VERSION(0, 1, 1, 100), 4), 0u);
    EXPECT_EQ(vk_instance_api_for_loader(VK_MAKE_API_VERSION(0, 1, 2, 5), 4), V12);
    EXPECT_EQ(vk_instance_api_for_loader(VK_MAKE_API_VERSION(0, 1, 3, 239), 4), V13);
    EXPECT_EQ(vk_instance_api_for_loader(VK_MAKE_API_VERSION(0, 1, 4, 0), 4), V14);
    EXPECT_EQ(vk_instance_api_for_loader(VK_MAKE_API_VERSION(0, 1, 7, 0), 4), V14);
    EXPECT_EQ(vk_instance_api_for_loader(VK_MAKE_API_VERSION(0, 1, 4, 0), 3), V13);  // the launcher's cap
}

}  // namespace
