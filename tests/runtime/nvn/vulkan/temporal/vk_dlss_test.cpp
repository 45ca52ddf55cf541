// The DLSS bridge without a device: the early decision chain on adapter
// records made here (an NVIDIA record stops at the trust check), the
// Streamline requirements against an adapter and a device's extension list,
// the mode table, and the camera constants against a Python computation
// with exact rational inverses (dlss_ref.py).
#include <cfloat>
#include <cmath>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/nvn/vulkan/temporal/vk_dlss.h"
#include "runtime/nvn/vulkan/temporal/vk_dlss_internal.h"
#include "tests/runtime/nvn/vulkan/temporal/dlss_test_kit.h"
#include "tests/support/test_util.h"

namespace {

const char kUnsigned[] = "Falta el runtime oficial o su firma NVIDIA no es válida";

// Builds an adapter record whose UUID is index + 1 as 32 zero-padded hex digits (index 1 gives 31
// zeros then "2"), so each adapter in a list has its own UUID and a request by UUID can pick
// exactly one of them.
vk_adapter_info adapter(uint32_t index, uint32_t vendor, uint32_t type, uint32_t routes, bool usable = true)
{
    vk_adapter_info a{};
    a.index = index;
    a.vendor = vendor;
    a.type = type;
    a.routes = routes;
    a.usable = usable;
    std::snprintf(a.uuid, sizeof a.uuid, "%032x", index + 1);
    std::snprintf(a.name, sizeof a.name, "test adapter %u", index);
    return a;
}

// First: the later tests change the status.
TEST(DlssBridge, StartsUninitialised) { EXPECT_STREQ(dlss_status(), "No inicializado; se comprueba al iniciar"); }

// Each case expects the status at which dlss_early_verdict stops. Read top to bottom, the cases
// give the order of the checks: request, probe, adapter choice and vendor, route, program folder,
// and last the trust check. A case only reaches a later check when it passes every earlier one.
TEST(DlssEarly, EachStepStopsTheChain)
{
    // All three route bits are set so that routes stop the chain only in the only12 case.
    const uint32_t all = VK_ROUTE_BIT_12 | VK_ROUTE_BIT_13 | VK_ROUTE_BIT_14;
    // 0x10DE is the vendor the chain treats as NVIDIA here; 0x1002 in mixed is an adapter it turns
    // away.
    vk_adapter_info nvidia[] = {adapter(0, 0x10DE, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, all)};
    vk_adapter_info mixed[] = {adapter(0, 0x1002, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, all),
                               adapter(1, 0x10DE, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, all)};
    vk_adapter_info only12[] = {adapter(0, 0x10DE, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, VK_ROUTE_BIT_12)};
    vk_adapter_info unusable[] = {adapter(0, 0x10DE, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, all, false)};
    // A probe that has already run, with the instance API at 1.minor. The default minor of 3
    // passes the route check; p_loader12 passes 2 to stand for a 1.2 loader.
    auto probe_of = [](vk_adapter_info *list, uint32_t n, uint32_t minor = 3) {
        gpu_probe_state p{};
        p.list = list;
        p.count = n;
        p.probed = 1;
        p.instance_api = VK_MAKE_API_VERSION(0, 1, minor, 0);
        return p;
    };
    // p_failed has the same usable NVIDIA list as p_nvidia, so only the error text set next can
    // make its case fail.
    gpu_probe_state p_nvidia = probe_of(nvidia, 1), p_mixed = probe_of(mixed, 2), p_12 = probe_of(only12, 1),
                    p_unusable = probe_of(unusable, 1), p_empty = probe_of(nullptr, 0), p_loader12 = probe_of(nvidia, 1, 2),
                    p_failed = probe_of(nvidia, 1);
    std::snprintf(p_failed.error, sizeof p_failed.error, "No Vulkan adapters found");
    // automatic makes no choice; second passes "1", which picks index 1, the NVIDIA entry in
    // mixed; by_uuid picks the same entry by its UUID instead of its index.
    vk_gpu_request automatic{}, second{}, by_uuid{};
    vk_gpu_request_make(nullptr, -1, "", &automatic);
    vk_gpu_request_make("1", -1, "", &second);
    vk_gpu_request_make(nullptr, -1, mixed[1].uuid, &by_uuid);
    // vulkan_api is the route asked for: 0 asks for none, 12 asks for 1.2 and so fails, and 13
    // asks for 1.3 and passes.
    struct Case {
        const char *what;
        bool requested, tmp_off;
        const gpu_probe_state *probe;
        vk_gpu_request request;
        uint32_t vulkan_api;
        const char *exe_dir;
        const char *status;
    } cases[] = {
        {"not requested", false, false, &p_nvidia, automatic, 0, "/pkg", "DLSS no solicitado (elige Automático o DLSS y reinicia)"},
        {"TAVO_TMP_OFF present", true, true, &p_nvidia, automatic, 0, "/pkg", "DLSS no solicitado (elige Automático o DLSS y reinicia)"},
        {"no probe", true, false, nullptr, automatic, 0, "/pkg", "No se pudo comprobar el adaptador Vulkan"},
        {"probe failed", true, false, &p_failed, automatic, 0, "/pkg", "No se pudo comprobar el adaptador Vulkan"},
        {"no adapter", true, false, &p_empty, automatic, 0, "/pkg", "No se pudo comprobar el adaptador Vulkan"},
        {"none usable", true, false, &p_unusable, automatic, 0, "/pkg", "La GPU seleccionada no es NVIDIA RTX; DLSS desactivado"},
        {"AMD chosen automatically", true, false, &p_mixed, automatic, 0, "/pkg", "La GPU seleccionada no es NVIDIA RTX; DLSS desactivado"},
        {"NVIDIA by TOLVENAR_GPU", true, false, &p_mixed, second, 0, "/pkg", kUnsigned},
        {"NVIDIA by the settings' UUID", true, false, &p_mixed, by_uuid, 0, "/pkg", kUnsigned},
        {"route 1.2 only", true, false, &p_12, automatic, 0, "/pkg", "DLSS requiere la ruta Vulkan 1.3 o 1.4"},
        {"route 1.2 asked for", true, false, &p_nvidia, automatic, 12, "/pkg", "DLSS requiere la ruta Vulkan 1.3 o 1.4"},
        {"a 1.2 loader", true, false, &p_loader12, automatic, 0, "/pkg", "DLSS requiere la ruta Vulkan 1.3 o 1.4"},
        {"program folder unknown", true, false, &p_nvidia, automatic, 0, nullptr, "Ruta del ejecutable no disponible"},
        {"NVIDIA: no loader to trust", true, false, &p_nvidia, automatic, 13, "/pkg", kUnsigned},
    };
    for (const Case &c : cases) {
        // A fresh facts value for each case, so no field carries over from the case before.
        dlss_early_facts f;
        f.requested = c.requested;
        f.tmp_off = c.tmp_off;
        f.probe = c.probe;
        f.request = c.request;
        f.vulkan_api = c.vulkan_api;
        f.exe_dir = c.exe_dir;
        std::string loader;
        // A null image pointer: this test checks only the status and the loader path, not the
        // bytes read.
        const char *status = dlss_early_verdict(f, &loader, nullptr);
        ASSERT_NE(status, nullptr) << c.what;
        EXPECT_STREQ(status, c.status) << c.what;
        // The loader path is filled in only when the chain reaches the trust check, and it joins
        // exe_dir and the loader name, so "/pkg" gives "/pkg/sl.interposer.so". Every earlier stop
        // leaves it empty.
        EXPECT_EQ(loader, std::string(status) == kUnsigned ? "/pkg/sl.interposer.so" : "") << c.what;
    }
}

// The last early step: the loader in the program's folder passes only with
// its digest pinned beside it, and then the bytes checked are handed on.
TEST(DlssEarly, TheTrustCheckIsTheLastStep)
{
    // One usable NVIDIA adapter with a 1.3 instance, so every earlier check passes and only the
    // pin file decides the result.
    const uint32_t all = VK_ROUTE_BIT_12 | VK_ROUTE_BIT_13 | VK_ROUTE_BIT_14;
    vk_adapter_info nvidia[] = {adapter(0, 0x10DE, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, all)};
    gpu_probe_state p{};
    p.list = nvidia;
    p.count = 1;
    p.probed = 1;
    p.instance_api = VK_API_VERSION_1_3;
    tavo_test::TempDir dir;
    dlss_early_facts f;
    f.requested = true;
    f.probe = &p;
    vk_gpu_request_make(nullptr, -1, "", &f.request);
    f.exe_dir = dir.path.c_str();
    // The bytes begin with the ELF magic. The test then checks that exactly these bytes come back
    // in the image.
    const std::string loader = "\x7f" "ELF a loader's bytes";
    ASSERT_TRUE(tavo_test::write_file(dir.file("sl.interposer.so"), loader));
    // The system sha256sum gives the digest a pin must match. The first 64 characters of its
    // output are that hex digest.
    const tavo_test::RunResult sum = tavo_test::run({"/usr/bin/sha256sum", dir.file("sl.interposer.so")});
    ASSERT_EQ(sum.exit_code, 0);
    struct Case {
        const char *what;
        // "another file pinned" holds a well-formed 64-digit digest that does not match the
        // loader. The "pinned" case shows that a line starting with '#' may come before the
        // digest.
        std::string pins;   // empty: no pin file
        bool trusted;
    } cases[] = {
        {"no pin file", "", false},
        {"another file pinned", "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee\n", false},
        {"pinned", "# the packager's pin\n" + sum.out.substr(0, 64) + "\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the pin file that the case before may have written, so the "no pin file" case
        // and each later case start from the file they write. The unlink simply fails when there
        // is nothing to remove.
        unlink(dir.file("sl.interposer.pins").c_str());
        if (!c.pins.empty()) {
            ASSERT_TRUE(tavo_test::write_file(dir.file("sl.interposer.pins"), c.pins));
        }
        std::string path;
        dlss_loader_image image;
        // The path is expected even when trust fails, because the chain names the loader before it
        // checks it.
        const char *stop = dlss_early_verdict(f, &path, &image);
        EXPECT_EQ(path, dir.file("sl.interposer.so"));
        if (c.trusted) {
            EXPECT_EQ(stop, nullptr);
            // A trusted result returns no status and hands on the checked bytes, the same bytes
            // that were written.
            EXPECT_EQ(std::string(reinterpret_cast<char *>(image.bytes), image.size), loader);
        } else {
            EXPECT_STREQ(stop, kUnsigned);
            // An untrusted result leaves the image empty, so nothing is passed on from a loader
            // that failed the check.
            EXPECT_EQ(image.bytes, nullptr);
        }
    }
}

// ---- Streamline's requirements ------------------------------------------------

VkPhysicalDeviceVulkan12Features f12_with(std::initializer_list<const char *> names)
{
    // Sets the named features through dlss_feature_set. The 1.3 struct only receives any 1.3 names
    // and is then dropped; only the 1.2 struct is returned.
    VkPhysicalDeviceVulkan12Features f12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    for (const char *n : names) dlss_feature_set(&f12, &f13, n);
    return f12;
}

// A name is looked up in either struct: 1.2 names set f12, 1.3 names set f13, and an unknown name
// changes nothing. sType and pNext must stay as they were and unnamed flags stay false.
TEST(DlssRequirements, FeaturesByName)
{
    VkPhysicalDeviceVulkan12Features f12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    dlss_feature_set(&f12, &f13, "timelineSemaphore");
    dlss_feature_set(&f12, &f13, "subgroupBroadcastDynamicId");
    dlss_feature_set(&f12, &f13, "maintenance4");
    dlss_feature_set(&f12, &f13, "robustImageAccess");
    dlss_feature_set(&f12, &f13, "noSuchFeature");
    EXPECT_EQ(f12.timelineSemaphore, VK_TRUE);
    EXPECT_EQ(f12.subgroupBroadcastDynamicId, VK_TRUE);
    EXPECT_EQ(f13.maintenance4, VK_TRUE);
    EXPECT_EQ(f13.robustImageAccess, VK_TRUE);
    EXPECT_EQ(f12.shaderInt8, VK_FALSE);
    EXPECT_EQ(f12.sType, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
    EXPECT_EQ(f12.pNext, nullptr);
    bool known = false;
    // dlss_feature_get returns the flag and sets known. dynamicRendering is known but off, and
    // only a name outside both structs reports known as false.
    EXPECT_TRUE(dlss_feature_get(f12, f13, "maintenance4", &known) && known);
    EXPECT_FALSE(dlss_feature_get(f12, f13, "dynamicRendering", &known));
    EXPECT_TRUE(known);
    EXPECT_FALSE(dlss_feature_get(f12, f13, "noSuchFeature", &known));
    EXPECT_FALSE(known);
}

// The requirements list "notAFeature", yet the first case fits, so an unknown feature name does
// not block an adapter. The queue cases show the family must hold graphics + compute + 1: 1 + 2 +
// 1 = 4 fits and 3 does not, and 1 + 14 + 1 = 16 fits. With 15 compute queues the adapter is
// refused even with 64 queues in the family.
TEST(DlssRequirements, AdapterFits)
{
    dlss_requirements req;
    req.graphics_queues = 1;
    req.compute_queues = 2;
    req.device_exts = {"VK_NVX_binary_import", "VK_KHR_push_descriptor"};
    req.features12 = {"timelineSemaphore", "notAFeature"};
    req.features13 = {"synchronization2"};
    const std::vector<std::string> exts = {"VK_KHR_swapchain", "VK_KHR_push_descriptor", "VK_NVX_binary_import"};
    VkPhysicalDeviceVulkan12Features f12 = f12_with({"timelineSemaphore"});
    VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    f13.synchronization2 = VK_TRUE;
    // A 1.2 struct with every flag off, so timelineSemaphore is missing.
    const VkPhysicalDeviceVulkan12Features no_timeline{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    struct Case {
        const char *what;
        uint32_t vendor, api;
        std::vector<std::string> exts;
        const VkPhysicalDeviceVulkan12Features *f12;
        uint32_t queues;
        uint32_t extra_compute;
        bool fits;
    } cases[] = {
        {"everything there", 0x10DE, VK_API_VERSION_1_3, exts, &f12, 4, 2, true},
        {"AMD", 0x1002, VK_API_VERSION_1_3, exts, &f12, 4, 2, false},
        {"Vulkan 1.2", 0x10DE, VK_API_VERSION_1_2, exts, &f12, 4, 2, false},
        {"an extension missing", 0x10DE, VK_MAKE_API_VERSION(0, 1, 4, 0), {"VK_KHR_push_descriptor"}, &f12, 4, 2, false},
        {"a feature missing", 0x10DE, VK_API_VERSION_1_3, exts, &no_timeline, 4, 2, false},
        {"one queue short", 0x10DE, VK_API_VERSION_1_3, exts, &f12, 3, 2, false},
        {"no such family", 0x10DE, VK_API_VERSION_1_3, exts, &f12, 0, 2, false},
        {"sixteen extra queues", 0x10DE, VK_API_VERSION_1_3, exts, &f12, 64, 15, false},
        {"fifteen extra queues", 0x10DE, VK_API_VERSION_1_3, exts, &f12, 16, 14, true},
    };
    for (const Case &c : cases) {
        // req is shared by all cases; only the compute count changes from case to case.
        req.compute_queues = c.extra_compute;
        EXPECT_EQ(dlss_requirements_met(req, c.vendor, c.api, c.exts, *c.f12, f13, c.queues), c.fits) << c.what;
    }
}

TEST(DlssRequirements, MergingDeviceExtensions)
{
    // VK_A is already in the list and VK_B appears twice. A merge appends only the names that are
    // new, in the order they first appear: VK_B, then VK_C.
    const std::vector<std::string> add = {"VK_B", "VK_A", "VK_C", "VK_B"};
    struct Case {
        const char *what;
        uint32_t have, capacity;
        bool fits;
        uint32_t after;
    } cases[] = {
        {"room for all", 3, 48, true, 5},        // VK_A is already listed; VK_B once
        {"exactly room", 3, 5, true, 5},
        {"one short", 3, 4, false, 3},
        {"already 48", 48, 48, false, 48},
        {"more than the capacity", 49, 48, false, 49},
    };
    for (const Case &c : cases) {
        std::vector<std::string> names = {"VK_X", "VK_A", "VK_Y"};
        while (names.size() < c.have) names.push_back("VK_F" + std::to_string(names.size()));
        // The array has 64 slots, so even the 49-entry case sits inside the storage the call is
        // given.
        std::vector<const char *> list(64, nullptr);
        for (size_t i = 0; i < names.size(); i++) list[i] = names[i].c_str();
        uint32_t count = c.have;
        EXPECT_EQ(dlss_merge_extensions(list.data(), &count, c.capacity, add), c.fits) << c.what;
        EXPECT_EQ(count, c.after) << c.what;
        if (c.fits) {
            EXPECT_STREQ(list[3], "VK_B") << c.what;
            EXPECT_STREQ(list[4], "VK_C") << c.what;
        }
    }
}

TEST(DlssRequirements, DeviceRequirementsWithAndWithoutThem)
{
    const char *list[48] = {"VK_KHR_swapchain"};
    // graphics and compute start at 9 so the test can see the call set them to 0.
    uint32_t count = 1, graphics = 9, compute = 9;
    VkPhysicalDeviceVulkan12Features f12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    const char *inst[8];
    // Never known here: nothing is asked of the device.
    EXPECT_EQ(dlss_device_requirements(list, &count, 48, &f12, &f13, &graphics, &compute), 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(graphics + compute, 0u);
    EXPECT_EQ(dlss_instance_exts(inst, 8), 0u);
    // What Streamline would have asked.
    dlss_requirements req;
    req.graphics_queues = 1;
    req.compute_queues = 1;
    req.device_exts = {"VK_NVX_binary_import", "VK_KHR_swapchain"};
    req.instance_exts = {"VK_KHR_get_surface_capabilities2", "VK_KHR_surface", "VK_EXT_debug_utils"};
    req.features12 = {"timelineSemaphore"};
    req.features13 = {"dynamicRendering"};
    dlss_requirements_set(&req);
    // With room for two, it returns two names in the order given: the first two of the three
    // recorded.
    EXPECT_EQ(dlss_instance_exts(inst, 2), 2u);
    EXPECT_STREQ(inst[1], "VK_KHR_surface");
    // The return value is the number of extensions added. VK_KHR_swapchain is already listed, so
    // only VK_NVX_binary_import is appended, and the features named in the requirements are
    // switched on in f12 and f13.
    EXPECT_EQ(dlss_device_requirements(list, &count, 48, &f12, &f13, &graphics, &compute), 1u);
    EXPECT_EQ(count, 2u);
    EXPECT_STREQ(list[1], "VK_NVX_binary_import");
    EXPECT_EQ(graphics, 1u);
    EXPECT_EQ(f12.timelineSemaphore, VK_TRUE);
    EXPECT_EQ(f13.dynamicRendering, VK_TRUE);
    // A full list drops them, with the status.
    for (uint32_t i = 0; i < 48; i++) list[i] = "VK_FULL";
    count = 48;
    testing::internal::CaptureStderr();
    EXPECT_EQ(dlss_device_requirements(list, &count, 48, &f12, &f13, &graphics, &compute), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[dlss] Demasiadas extensiones opcionales DLSS; se usa escalado alternativo\n");
    EXPECT_STREQ(dlss_status(), "Demasiadas extensiones opcionales DLSS; se usa escalado alternativo");
    EXPECT_EQ(count, 48u);
    EXPECT_EQ(graphics + compute, 0u);
    EXPECT_EQ(dlss_instance_exts(inst, 8), 0u);
    EXPECT_FALSE(dlss_available());
}

// ---- the evaluation's numbers ------------------------------------------------------

TEST(DlssMaths, ModeForQuality)
{
    // Expected mode for each quality value: 0 gives 6, 1 gives 3, 2 gives 2, 3 gives 1, 4 gives 4,
    // 5 gives 3. An out-of-range value such as 0xFFFFFFFF also gives 3.
    const uint32_t want[] = {6, 3, 2, 1, 4, 3, 3};
    const uint32_t quality[] = {0, 1, 2, 3, 4, 5, 0xFFFFFFFFu};
    for (int i = 0; i < 7; i++) EXPECT_EQ(dlss_mode_for_quality(quality[i]), want[i]) << quality[i];
}

// A camera case: 12 floats of view data and the 16-float P go into the record, and the double M is
// passed on its own.
struct camera_case {
    float view[12];
    float p[16];
    double m[16];
};

// The record is 180 bytes. The view floats take bytes 0 to 47 (12 × 4), P takes bytes 48 to 111
// (16 × 4), byte 176 is set to 1, and every other byte is zero.
std::vector<uint8_t> record_of(const camera_case &c)
{
    std::vector<uint8_t> rec(180, 0);
    std::memcpy(rec.data(), c.view, sizeof c.view);
    std::memcpy(rec.data() + 48, c.p, sizeof c.p);
    rec[176] = 1;
    return rec;
}

// Seeded cases: perspective projections with noise, a general M, and the
// edges (singular M, P[0][0] = 0, P[1][1] = 0, a near plane below 0.001, a
// singular P).
std::vector<camera_case> cases()
{
    // A fixed seed makes the cases the same on every run, so the same inputs go to the Python
    // reference and to the code under test.
    uint32_t state = 12345;
    auto rnd = [&] {
        state = state * 1664525u + 1013904223u;
        // Takes the top 24 bits of the 32-bit state and divides by 2^24, which gives [0, 1).
        // Subtracting 0.5 gives [-0.5, 0.5).
        return (double)(state >> 8) / 16777216.0 - 0.5;
    };
    std::vector<camera_case> out;
    for (int n = 0; n < 40; n++) {
        camera_case c{};
        for (float &v : c.view) v = (float)rnd() * 4;
        // rnd() + 0.5 lies in [0, 1), so f lies in [1, 3).
        const float f = 1.0f + (float)(rnd() + 0.5) * 2;
        // Element 11 is -(rnd() + 0.6) × 0.4. rnd() + 0.6 lies in [0.1, 1.1), so the element lies
        // in (-0.44, -0.04]. Element 14 is -1.
        const float p[16] = {f / 1.7f, (float)rnd() * 0.01f, (float)rnd() * 0.1f, 0, 0, f, (float)rnd() * 0.1f, 0,
                             0, 0, (float)rnd() * 0.001f, -(float)(rnd() + 0.6) * 0.4f, 0, 0, -1, 0};
        std::memcpy(c.p, p, sizeof p);
        // Indices with i % 5 == 0 are 0, 5, 10 and 15, the diagonal. M is the identity plus noise
        // of up to ±0.15 in each element.
        for (int i = 0; i < 16; i++) c.m[i] = (i % 5 == 0 ? 1.0 : 0.0) + rnd() * 0.3;
        out.push_back(c);
    }
    out[1].m[0] = out[1].m[1] = out[1].m[2] = out[1].m[3] = 0.0;   // singular M
    out[2].p[0] = 0.0f;                                            // no aspect
    out[3].p[5] = 0.0f;                                            // no field of view
    out[4].p[11] = -0.001f;                                        // near below 0.001
    // Setting elements 8 to 11 to zero gives P a zero row, so it cannot be inverted.
    std::memset(out[5].p + 8, 0, 4 * sizeof(float));               // singular P
    return out;
}

TEST(DlssMaths, ConstantsAgainstPython)
{
    const std::vector<camera_case> cs = cases();
    std::vector<dkit::ref_case> in;
    for (const camera_case &c : cs)
        in.push_back({std::vector<float>(c.view, c.view + 12), std::vector<float>(c.p, c.p + 16),
                      std::vector<double>(c.m, c.m + 16), {}, {}});
    // All cases go to the reference in one batch, and the results come back in the same order. The
    // size check guards that pairing.
    const std::vector<dkit::ref_result> ref = dkit::reference(in);
    ASSERT_EQ(ref.size(), cs.size());
    const float jitter[2] = {0.25f, -0.125f};
    for (size_t i = 0; i < cs.size(); i++) {
        SCOPED_TRACE("case " + std::to_string(i));
        const std::vector<uint8_t> rec = record_of(cs[i]);
        dlss_constants k;
        // reset alternates with the case's parity, so both values are checked against the expected
        // reset flag.
        const bool ok = dlss_constants_make(rec.data(), cs[i].m, jitter, i % 2 == 0, &k);
        // When the reference finds P singular, the constants must be refused, and nothing else is
        // compared for that case.
        if (ref[i].singular) {
            EXPECT_FALSE(ok) << "the reference finds P singular";
            continue;
        }
        ASSERT_TRUE(ok);
        const auto &f = ref[i].field;
        dkit::expect_close(k.camera_view_to_clip, f.at("camera_view_to_clip"), "P^T");
        dkit::expect_close(k.clip_to_camera_view, f.at("clip_to_camera_view"), "(P^-1)^T");
        dkit::expect_close(k.clip_to_prev_clip, f.at("clip_to_prev_clip"), "M^T");
        dkit::expect_close(k.prev_clip_to_clip, f.at("prev_clip_to_clip"), "(M^-1)^T");
        dkit::expect_close(k.camera_up, f.at("camera_up"), "up");
        dkit::expect_close(k.camera_right, f.at("camera_right"), "right");
        dkit::expect_close(k.camera_fwd, f.at("camera_fwd"), "forward");
        dkit::expect_close(&k.camera_near, f.at("camera_near"), "near");
        dkit::expect_close(&k.camera_fov, f.at("camera_fov"), "fov");
        dkit::expect_close(&k.camera_aspect, f.at("camera_aspect"), "aspect");
        // The fixed values.
        for (int e = 0; e < 16; e++) EXPECT_EQ(k.clip_to_lens_clip[e], e % 5 == 0 ? 1.0f : 0.0f);
        EXPECT_EQ(k.jitter[0], 0.25f);
        EXPECT_EQ(k.jitter[1], -0.125f);
        EXPECT_EQ(k.mvec_scale[0], 1.0f);
        EXPECT_EQ(k.mvec_scale[1], 1.0f);
        EXPECT_EQ(k.camera_far, 100000.0f);
        EXPECT_EQ(k.mvec_invalid, FLT_MAX);
        EXPECT_EQ(k.min_relative_depth_separation, 40.0f);
        EXPECT_EQ(k.reset, i % 2 == 0 ? 1 : 0);
        EXPECT_EQ(k.camera_motion_included, 1);
        // The five flags are checked as one sum, which must be 0.
        EXPECT_EQ(k.depth_inverted + k.motion_vectors_3d + k.orthographic + k.mvec_dilated + k.mvec_jittered, 0);
    }
}

TEST(DlssMaths, InverseRefusesSmallPivots)
{
    // A pivot of 1e-13 is refused and 1e-11 is accepted, so the cut-off lies between them. out
    // starts as 7 followed by zeros, which shows a refused inverse writes nothing.
    double a[16] = {1e-13, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, out[16] = {7};
    EXPECT_FALSE(dlss_invert4(a, out));
    EXPECT_EQ(out[0], 7.0) << "untouched";
    a[0] = 1e-11;
    ASSERT_TRUE(dlss_invert4(a, out));
    // The inverse of diag(1e-11, 1, 1, 1) has 1e11 in its first element.
    EXPECT_DOUBLE_EQ(out[0], 1e11);
    // A row swap is needed: the first pivot is zero.
    const double swap[16] = {0, 2, 0, 0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    ASSERT_TRUE(dlss_invert4(swap, out));
    EXPECT_EQ(out[1], 0.25);
    EXPECT_EQ(out[4], 0.5);
}

TEST(DlssBridge, NothingIsEvaluatedWithoutStreamline)
{
    // With no Streamline set up, evaluation, the proxy lookup and surface creation all return
    // their failure values, even with a well-formed record.
    const camera_case c = cases()[0];
    const std::vector<uint8_t> rec = record_of(c);
    const float jitter[2] = {0, 0};
    EXPECT_FALSE(dlss_evaluate(VK_NULL_HANDLE, nullptr, nullptr, nullptr, nullptr, nullptr, jitter, false, rec.data(), c.m));
    EXPECT_FALSE(dlss_available());
    EXPECT_EQ(dlss_proxy(VK_NULL_HANDLE, "vkQueuePresentKHR"), nullptr);
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    EXPECT_FALSE(dlss_create_surface(nullptr, VK_NULL_HANDLE, VK_NULL_HANDLE, 0, &surface));
}

}  // namespace
