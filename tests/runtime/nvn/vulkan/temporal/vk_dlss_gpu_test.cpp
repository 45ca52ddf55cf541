// The DLSS bridge at window creation on lavapipe, in child processes (the
// decision is made once per process).
//
// On lavapipe as it is (no NVIDIA adapter): each setting's status and
// "[dlss] " line, the automatic upscaler choice, the early probe choosing
// the adapter device bring-up chose, and an adapter refused for what
// Streamline would ask.
//
// With an NVIDIA identity: this program answers the adapter queries for
// itself (it defines vkGetPhysicalDeviceProperties and ...Properties2, which
// the runtime's calls reach before the Vulkan loader's, and reports vendor
// 0x10DE when DLSS_TEST_NVIDIA is set; nothing in the runtime can be
// switched to it) and runs from a folder of its own beside the stand-in
// Streamline (dlss_sl_fixture.cpp), with the stand-in's digest pinned or
// not. Pinned, the whole road runs under validation: Streamline initialised,
// its requirements merged into the instance and the device, the surface
// (headless on SDL's offscreen driver, Xlib under an Xvfb) and the
// swapchain functions through its proxies, temporal frames evaluated
// (constants checked against dlss_ref.py, options, resources and tags
// against the temporal images), each failure the stand-in can be made to
// answer with its status, and Streamline shut down at exit. Not pinned (no
// pin file, one byte off, a pin file others may write, another file's
// digest, a loader its group may write): never loaded, the stand-in's
// constructor never runs.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/core/plat/plat.h"
#include "runtime/core/settings.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/exec/vk_pass.h"
#include "runtime/nvn/vulkan/frame/vk_swapchain.h"
#include "runtime/nvn/vulkan/temporal/vk_dlss.h"
#include "runtime/nvn/vulkan/temporal/vk_dlss_internal.h"
#include "runtime/nvn/vulkan/temporal/vk_fsr3_internal.h"
#include "runtime/nvn/vulkan/temporal/vk_temporal.h"
#include "runtime/nvn/vulkan/temporal/vk_temporal_internal.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"
#include "tests/runtime/nvn/vulkan/temporal/dlss_test_kit.h"
#include "tests/runtime/nvn/vulkan/vk_test_support.h"

namespace {

// The vendor ID the two property hooks write over the real one when the identity is on.
constexpr uint32_t kNvidia = 0x10DE;

bool nvidia_identity()
{
    // Read once per process. Only whether the variable exists counts, not its value, so the answer
    // cannot change between the many property queries of one run.
    static const bool on = std::getenv("DLSS_TEST_NVIDIA") != nullptr;
    return on;
}

// What the runtime asked of the Vulkan loader for its own instance and
// device.
struct asked {
    // Filled by the vkCreateInstance and vkCreateDevice definitions below. Frames compares it with
    // what Streamline's requirements should have added.
    std::vector<std::string> instance_exts, device_exts;
    VkBool32 buffer_device_address = 0, shader_output_layer = 0, private_data = 0;
    uint32_t queues = 0;
} g_asked;

// RTLD_NEXT finds the next definition of the name after this program in symbol lookup order. That
// is the Vulkan loader's entry point, which each hook forwards to.
template <typename F> F next_fn(const char *name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

}  // namespace

extern "C" {

// Forwards first, so every field except vendorID is still the real adapter's. The vendor is then
// overwritten only when DLSS_TEST_NVIDIA is set.
VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceProperties(VkPhysicalDevice phys, VkPhysicalDeviceProperties *p)
{
    // Static, so dlsym runs on the first call only.
    static const auto next = next_fn<PFN_vkGetPhysicalDeviceProperties>("vkGetPhysicalDeviceProperties");
    next(phys, p);
    if (nvidia_identity()) p->vendorID = kNvidia;
}

// Same as above for the chained query. The pNext chain is filled by the loader untouched, and only
// the embedded properties' vendorID changes.
VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceProperties2(VkPhysicalDevice phys, VkPhysicalDeviceProperties2 *p)
{
    static const auto next = next_fn<PFN_vkGetPhysicalDeviceProperties2>("vkGetPhysicalDeviceProperties2");
    next(phys, p);
    if (nvidia_identity()) p->properties.vendorID = kNvidia;
}

VKAPI_ATTR VkResult VKAPI_CALL vkCreateInstance(const VkInstanceCreateInfo *ci, const VkAllocationCallbacks *a,
                                                VkInstance *instance)
{
    static const auto next = next_fn<PFN_vkCreateInstance>("vkCreateInstance");
    // A null pApplicationInfo, or a null name, records nothing.
    const char *app = ci->pApplicationInfo ? ci->pApplicationInfo->pApplicationName : nullptr;
    // Only the instance created under the runtime's application name is recorded, so any other
    // instance made in the process leaves the record alone.
    if (app && std::string(app) == "Tolvenar")
        g_asked.instance_exts.assign(ci->ppEnabledExtensionNames, ci->ppEnabledExtensionNames + ci->enabledExtensionCount);
    // The call always goes on to the loader, recorded or not.
    return next(ci, a, instance);
}

VKAPI_ATTR VkResult VKAPI_CALL vkCreateDevice(VkPhysicalDevice phys, const VkDeviceCreateInfo *ci,
                                              const VkAllocationCallbacks *a, VkDevice *device)
{
    static const auto next = next_fn<PFN_vkCreateDevice>("vkCreateDevice");
    // assign replaces the previous list, so after several device creations the record describes
    // the last one.
    g_asked.device_exts.assign(ci->ppEnabledExtensionNames, ci->ppEnabledExtensionNames + ci->enabledExtensionCount);
    // Walks the pNext chain. A feature flag is written only when its Vulkan 1.2 or 1.3 feature
    // structure is present in the chain.
    for (auto *s = static_cast<const VkBaseInStructure *>(ci->pNext); s; s = s->pNext) {
        if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES) {
            const auto *f = reinterpret_cast<const VkPhysicalDeviceVulkan12Features *>(s);
            g_asked.buffer_device_address = f->bufferDeviceAddress;
            g_asked.shader_output_layer = f->shaderOutputLayer;
        }
        if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES)
            g_asked.private_data = reinterpret_cast<const VkPhysicalDeviceVulkan13Features *>(s)->privateData;
    }
    // Summed over every queue create info. For example, one family asking for one queue gives 1,
    // which Frames expects when Streamline asks for no extra queues.
    g_asked.queues = 0;
    for (uint32_t i = 0; i < ci->queueCreateInfoCount; i++) g_asked.queues += ci->pQueueCreateInfos[i].queueCount;
    return next(phys, ci, a, device);
}

}  // extern "C"

namespace {

// These must match the runtime's status texts byte for byte, because they are compared with
// EXPECT_STREQ and with whole log lines.
const char kNotNvidia[] = "La GPU seleccionada no es NVIDIA RTX; DLSS desactivado";
const char kNotRequested[] = "DLSS no solicitado (elige Automático o DLSS y reinicia)";
const char kUnsigned[] = "Falta el runtime oficial o su firma NVIDIA no es válida";
const char kAvailable[] = "DLSS Super Resolution disponible en la GPU activa";

// Splits on '\n' and keeps empty lines between newlines: "a\n\nb" gives {"a", "", "b"}. Text
// without a final newline still yields its last line, and null or empty text gives an empty
// vector.
std::vector<std::string> split_lines(const char *text)
{
    std::vector<std::string> out;
    std::string line;
    for (const char *p = text; p && *p; p++) {
        if (*p != '\n') {
            line += *p;
            continue;
        }
        out.push_back(line);
        line.clear();
    }
    if (!line.empty()) out.push_back(line);
    return out;
}

// The inverse of split_lines for lines without '\n': {"a", "b"} becomes "a\nb\n", which splits
// back to the same two lines. This is how a list of lines is passed through one environment
// variable.
std::string joined(const std::vector<std::string> &lines)
{
    std::string s;
    for (const std::string &l : lines) s += l + "\n";
    return s;
}

// ---- on lavapipe as it is ------------------------------------------------------------

TEST(DlssChild, BringUp)
{
    // Runs only inside a child started by Dlss.EachSetting, which sets DLSS_LAVAPIPE. A plain run
    // of the binary skips it.
    if (!vkt::is_child() || !std::getenv("DLSS_LAVAPIPE")) GTEST_SKIP() << "run by Dlss.EachSetting";
    // device_up brings the device up and returns the text it logged. The checks below search that
    // text by line prefix.
    const std::string up = vkt::device_up();
    const char *want = std::getenv("DLSS_WANT_STATUS");
    ASSERT_NE(want, nullptr);
    EXPECT_STREQ(dlss_status(), want);
    // Exactly one "[dlss] " line is logged, and it is the status itself.
    EXPECT_EQ(tavo_test::lines_with(up, "[dlss] "), std::vector<std::string>{std::string("[dlss] ") + want});
    EXPECT_FALSE(dlss_available());
    const bool automatic = std::getenv("DLSS_WANT_AUTO") != nullptr;
    // Where the upscaler is chosen at window creation, DLSS being unavailable leads to the FSR 1
    // spatial line and setting. Otherwise no "[upscaler] " line appears.
    EXPECT_EQ(tavo_test::lines_with(up, "[upscaler] "),
              automatic ? std::vector<std::string>{"[upscaler] auto selected FSR 1 spatial"} : std::vector<std::string>{});
    if (automatic) {
        EXPECT_EQ(g_settings.upscaler, (uint32_t)SETTINGS_UPSCALER_FSR1);
    }
    // The swapchain create pointer is still the loader's own export, meaning no Streamline proxy
    // was put in its place.
    EXPECT_EQ(g_vk_sc.sc_create, vkCreateSwapchainKHR) << "no Streamline surface or proxies";
    // The early probe chose as device bring-up did.
    gpu_probe_state probe;
    // Repeats the runtime's adapter choice with the same TOLVENAR_GPU and saved index and UUID.
    // The adapter it picks must be the one device bring-up used. probe.list is released with free.
    vk_probe_hidden(4, &probe);
    ASSERT_STREQ(probe.error, "");
    vk_gpu_request req;
    vk_gpu_request_make(std::getenv("TOLVENAR_GPU"), g_settings.gpu_index, g_settings.gpu_uuid, &req);
    int fell_back = 0;
    const int pick = vk_gpu_select(probe.list, probe.count, &req, &fell_back);
    ASSERT_GE(pick, 0);
    EXPECT_EQ(probe.list[pick].index, g_vk.adapter_index);
    free(probe.list);
    // What Streamline would ask, on this adapter: refused.
    dlss_requirements req_sl;
    // With these requirements registered, validating this adapter must log the refusal and leave
    // no known requirements behind.
    req_sl.device_exts = {"VK_KHR_push_descriptor"};
    dlss_requirements_set(&req_sl);
    testing::internal::CaptureStderr();
    dlss_validate_adapter(g_vk.phys, g_vk.api, g_vk.queue_family);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[dlss] GPU/controlador sin los requisitos DLSS de Vulkan; se usa escalado alternativo\n");
    EXPECT_EQ(dlss_known_requirements(), nullptr);
}

TEST(Dlss, EachSetting)
{
    // The parent side. Each setting needs a fresh process, because the decision is made once per
    // process.
    if (vkt::is_child()) GTEST_SKIP();
    tavo_test::TempDir dir;
    struct Case {
        const char *ini;
        const char *tmp_off;   // null: unset
        const char *status;
        bool automatic;        // the upscaler is chosen at window creation
    } cases[] = {
        {"upscaler=dlss\n", nullptr, kNotNvidia, true},
        {"upscaler=auto\n", nullptr, kNotNvidia, true},
        {"upscaler=fsr3\n", nullptr, kNotRequested, false},
        {"upscaler=fsr4lite\n", nullptr, kNotRequested, false},
        {"upscaler=dlss\n", "0", kNotRequested, true},
    };
    for (const Case &c : cases) {
        const std::string ini = dir.file("tavo.ini");
        ASSERT_TRUE(tavo_test::write_file(ini, c.ini));
        // The child reads the expected status from DLSS_WANT_STATUS. DLSS_WANT_AUTO and
        // TAVO_TMP_OFF are added only when the case sets them.
        std::map<std::string, std::string> env = {
            {"TAVO_INI", ini}, {"DLSS_LAVAPIPE", "1"}, {"DLSS_WANT_STATUS", c.status}};
        if (c.automatic) env["DLSS_WANT_AUTO"] = "1";
        if (c.tmp_off) env["TAVO_TMP_OFF"] = c.tmp_off;
        // Runs this same binary filtered to DlssChild.BringUp, with env added to the child's
        // environment.
        const tavo_test::RunResult r = vkt::run_self("DlssChild.BringUp", env);
        EXPECT_EQ(r.exit_code, 0) << c.ini << (c.tmp_off ? " TAVO_TMP_OFF" : "") << "\n" << r.out << r.err;
        // A skipped test also exits with 0. Looking for "1 test" passed confirms the child really
        // ran its checks.
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    }
}

// ---- with an NVIDIA identity and the stand-in Streamline -------------------------------

const char *const kSwapchainNames[6] = {"vkCreateSwapchainKHR", "vkDestroySwapchainKHR", "vkGetSwapchainImagesKHR",
                                        "vkAcquireNextImageKHR", "vkQueuePresentKHR",     "vkDeviceWaitIdle"};

// Refused somewhere after the early checks: the status and every "[dlss] "
// line as the parent expects them, and the ordinary swapchain functions.
TEST(DlssChild, Refused)
{
    // Started by Dlss.Streamline for every case with no frames mode, which sets DLSS_WANT_LINES.
    if (!vkt::is_child() || !std::getenv("DLSS_WANT_LINES")) GTEST_SKIP() << "run by Dlss.Streamline";
    const std::string up = vkt::device_up();
    // Compared in order. The parent passes the lines joined by newlines, and split_lines restores
    // the list.
    EXPECT_EQ(tavo_test::lines_with(up, "[dlss] "), split_lines(std::getenv("DLSS_WANT_LINES")));
    EXPECT_STREQ(dlss_status(), std::getenv("DLSS_WANT_STATUS"));
    EXPECT_FALSE(dlss_available());
    EXPECT_EQ(tavo_test::lines_with(up, "[upscaler] "), std::vector<std::string>{"[upscaler] auto selected FSR 1 spatial"});
    // A refusal leaves no proxy for any of the six names, and the three pointers kept in g_vk_sc
    // are the loader's.
    for (const char *name : kSwapchainNames) EXPECT_EQ(dlss_proxy(g_vk.dev, name), nullptr) << name;
    EXPECT_EQ(g_vk_sc.sc_create, vkCreateSwapchainKHR);
    EXPECT_EQ(g_vk_sc.sc_present, vkQueuePresentKHR);
    EXPECT_EQ(g_vk_sc.device_wait_idle, vkDeviceWaitIdle);
    vkt::expect_validation_clean();
}

// The published structure identifiers, in their registry form.
std::vector<uint8_t> guid(const char *text)
{
    // Parses "8-4-4-4-12" text into the 16-byte memory layout. The first three fields are written
    // low byte first and the last eight bytes in order. For example,
    // "00000001-0002-0003-0405-060708090A0B" gives 01 00 00 00 02 00 03 00 04 05 06 07 08 09 0A
    // 0B.
    unsigned a, b, c, d[8];
    EXPECT_EQ(std::sscanf(text, "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &a, &b, &c, &d[0], &d[1], &d[2], &d[3], &d[4],
                          &d[5], &d[6], &d[7]),
              11);
    std::vector<uint8_t> g = {(uint8_t)a, (uint8_t)(a >> 8), (uint8_t)(a >> 16), (uint8_t)(a >> 24),
                              (uint8_t)b, (uint8_t)(b >> 8), (uint8_t)c,         (uint8_t)(c >> 8)};
    for (unsigned x : d) g.push_back((uint8_t)x);
    return g;
}

// A structure's base header: its identifier and version.
void expect_header(const std::vector<uint8_t> &b, const char *type, uint64_t version, size_t size, const char *what)
{
    // Every structure checked here starts with the identifier at bytes 8–23 and a 64-bit version
    // at 24. The size must match exactly. A failing ASSERT returns only from this helper, and the
    // caller's checks go on.
    SCOPED_TRACE(what);
    ASSERT_EQ(b.size(), size);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 8, b.begin() + 24), guid(type));
    EXPECT_EQ(dkit::at<uint64_t>(b, 24), version);
}

// A call absent from the record gets record.size(), which sorts after every present call. The
// later calls(...).at(0) lookups throw, and so fail the test, when a call never happened.
size_t position(const std::vector<dkit::record_line> &record, const std::string &call)
{
    for (size_t i = 0; i < record.size(); i++)
        if (record[i].call == call) return i;
    return record.size();
}

// Window creation as the stand-in recorded it.
void expect_bring_up(const std::vector<dkit::record_line> &record, const std::string &folder)
{
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(record[0].call, "loaded");
    const std::vector<std::string> order = {"slInit",          "slGetFeatureRequirements", "slSetVulkanInfo",
                                            "slIsFeatureSupported", "slGetFeatureFunction", "surface-create",
                                            "swapchain-create", "swapchain-images"};
    // Checking each adjacent pair proves the whole sequence is in order.
    for (size_t i = 1; i < order.size(); i++)
        EXPECT_LT(position(record, order[i - 1]), position(record, order[i])) << order[i - 1] << " before " << order[i];
    // Only the first slInit is examined. Fields are strings, and bytes() gives the structure as
    // the library received it.
    const dkit::record_line init = dkit::calls(record, "slInit").at(0);
    EXPECT_EQ(init["sdk"], "2000e0001fedc");
    EXPECT_EQ(init["plugins"], folder);
    EXPECT_EQ(init["engine_version"], "tavo");
    unsigned g[5];
    // Five hex groups plus a length of exactly 36 characters checks the dashed shape. Without the
    // length check, extra characters after the last group would still scan as 5.
    EXPECT_EQ(std::sscanf(init["project"].c_str(), "%8x-%4x-%4x-%4x-%12x", &g[0], &g[1], &g[2], &g[3], &g[4]), 5);
    EXPECT_EQ(init["project"].size(), 36u);
    EXPECT_EQ(init["features"], "0");
    const std::vector<uint8_t> p = init.bytes("bytes");
    expect_header(p, "1CA10965-BF8E-432B-8DA1-6716D879FB14", 1, 144, "Preferences");
    EXPECT_EQ(p[32], 0) << "no console";
    // The word is 2 when TAVO_TMP_LOG is set in the child's environment, as in the "verbose" case,
    // and 1 otherwise.
    EXPECT_EQ(dkit::at<uint32_t>(p, 36), std::getenv("TAVO_TMP_LOG") ? 2u : 1u) << "verbose only with TAVO_TMP_LOG";
    EXPECT_EQ(dkit::at<uint32_t>(p, 48), 1u) << "one plug-in folder";
    EXPECT_EQ(dkit::at<uint64_t>(p, 56), 0u) << "no log folder";
    // The two 64-bit words are checked together through their sum.
    EXPECT_EQ(dkit::at<uint64_t>(p, 64) + dkit::at<uint64_t>(p, 72), 0u) << "no allocation callbacks";
    EXPECT_NE(dkit::at<uint64_t>(p, 80), 0u) << "a log callback";
    EXPECT_EQ(dkit::at<uint64_t>(p, 88), 0x85u);
    EXPECT_EQ(dkit::at<uint32_t>(p, 104), 1u);
    EXPECT_EQ(dkit::at<uint32_t>(p, 108), 0u) << "application id";
    EXPECT_EQ(dkit::at<uint32_t>(p, 112), 0u) << "custom engine";
    EXPECT_EQ(dkit::at<uint32_t>(p, 136), 2u) << "Vulkan";
    const dkit::record_line req = dkit::calls(record, "slGetFeatureRequirements").at(0);
    EXPECT_EQ(req["feature"], "0");
    expect_header(req.bytes("bytes"), "66714097-AC6D-4BC6-8915-1E0F55A6B61F", 2, 184, "FeatureRequirements");
    const std::vector<uint8_t> v = dkit::calls(record, "slSetVulkanInfo").at(0).bytes("bytes");
    expect_header(v, "0EED6FD5-82CD-43A9-BDB5-47A5BA2F45D6", 3, 96, "VulkanInfo");
    // The device, instance and physical device handles are stored as 64-bit words at 32, 40 and
    // 48, in that order.
    EXPECT_EQ(dkit::at<uint64_t>(v, 32), (uint64_t)g_vk.dev);
    EXPECT_EQ(dkit::at<uint64_t>(v, 40), (uint64_t)g_vk.instance);
    EXPECT_EQ(dkit::at<uint64_t>(v, 48), (uint64_t)g_vk.phys);
    // Six 32-bit words from byte 56. Words 1 and 3 carry the runtime's queue family, and the
    // others are zero.
    const uint32_t queues[6] = {0, g_vk.queue_family, 0, g_vk.queue_family, 0, 0};
    for (int i = 0; i < 6; i++) EXPECT_EQ(dkit::at<uint32_t>(v, 56 + 4 * i), queues[i]) << "queue word " << i;
    EXPECT_EQ(v[80], 0);
    for (int i = 0; i < 3; i++) EXPECT_EQ(dkit::at<uint32_t>(v, 84 + 4 * i), 0u) << "queue flags " << i;
    const dkit::record_line sup = dkit::calls(record, "slIsFeatureSupported").at(0);
    EXPECT_EQ(sup["feature"], "0");
    const std::vector<uint8_t> a = sup.bytes("bytes");
    expect_header(a, "0677315F-A746-4492-9F42-CB6142C9C3D4", 1, 56, "AdapterInfo");
    EXPECT_EQ(dkit::at<uint64_t>(a, 32), 0u);
    EXPECT_EQ(dkit::at<uint64_t>(a, 48), (uint64_t)g_vk.phys);
    EXPECT_EQ(dkit::calls(record, "slGetFeatureFunction").at(0)["name"], "slDLSSSetOptions");
    // DLSS_WANT_SURFACE is set only by the X11 case, to "xlib". Every other case expects the
    // headless surface.
    const char *surface = std::getenv("DLSS_WANT_SURFACE");
    EXPECT_EQ(dkit::calls(record, "surface-create").at(0)["kind"], surface ? surface : "headless");
    const dkit::record_line sc = dkit::calls(record, "swapchain-create").at(0);
    // The swapchain made through the proxy has the runtime's swapchain extent.
    EXPECT_EQ(sc["width"], std::to_string(g_vk.sc_width));
    EXPECT_EQ(sc["height"], std::to_string(g_vk.sc_height));
}

// ---- temporal frames ----

constexpr uint32_t kRenderW = 32, kRenderH = 18, kOutW = 64, kOutH = 36;
// All zeros, each component mapped as VK_COMPONENT_SWIZZLE_IDENTITY. These are the arguments the
// runtime's views are asked for with, so expect_tag gets the same cached view back.
constexpr uint32_t kIdentitySwizzle[4] = {};

// P[1][1] = 2, P[2][3] = -0.25: an infinite reversed-depth perspective.
const float kProjection[16] = {1.125f, 0, 0, 0, 0, 2.0f, 0, 0, 0, 0, 0, -0.25f, 0, 0, -1, 0};

// t goes into the last column of the 3x4 view as the camera translation. singular zeroes the
// projection's third row, floats 8 to 11.
struct frame_in {
    float t[3];
    float jitter[2];
    bool singular;     // the projection's third row is zero
};
// Frame 3 is refused before anything is recorded, so frame 4 starts without history. Frames 1 and
// 2 each follow an upscaled frame.
const frame_in kFrames[] = {
    {{0, 0, 0}, {0.25f, -0.125f}, false},        // the first: no history
    {{0.1f, 0, 0}, {-0.25f, 0.375f}, false},
    {{0.2f, 0.05f, -0.1f}, {0.125f, 0.125f}, false},
    {{0.2f, 0.05f, -0.1f}, {0, 0}, true},         // refused before anything is recorded
    {{0.3f, 0.05f, -0.1f}, {0, -0.25f}, false},   // the previous camera was forgotten: no history
};
// Five frames, four of them non-singular.
constexpr size_t kFrameCount = sizeof kFrames / sizeof *kFrames;

// For frame 1 (t.x = 0.1), row 0 of viewproj is 1.125 times view row 0: (1.125, 0, 0, 0.1125). Row
// 3 is minus view row 2: (0, 0, -1, -t.z).
tmp_camera camera_of(const frame_in &f)
{
    tmp_camera c{};
    const float view[12] = {1, 0, 0, f.t[0], 0, 1, 0, f.t[1], 0, 0, 1, f.t[2]};
    std::memcpy(c.view, view, sizeof view);
    std::memcpy(c.proj, kProjection, sizeof c.proj);
    // The zeroed row is the one that builds clip z, so that frame is refused as singular.
    if (f.singular) std::memset(c.proj + 8, 0, 4 * sizeof(float));
    // C = P x the view completed by (0 0 0 1), in the record's f32.
    for (int r = 0; r < 4; r++)
        for (int k = 0; k < 4; k++) {
            float sum = 0;
            // The view's implied fourth row (0 0 0 1) is supplied inline. Summing in float matches
            // the f32 the runtime computes from.
            for (int j = 0; j < 4; j++) sum += c.proj[r * 4 + j] * (j < 3 ? view[j * 4 + k] : (k == 3 ? 1.0f : 0.0f));
            c.viewproj[r * 4 + k] = sum;
        }
    c.valid = 1;
    return c;
}

// A backend record over a test image of the frame's render size.
vk_tex_backend *image_record(VkFormat format, VkImageUsageFlags usage, VkImageAspectFlags aspect)
{
    // The records are allocated with new and kept for the process, because the runtime holds their
    // pointers after this returns.
    static std::vector<vk_tex_backend *> kept;
    const vkt::image im = vkt::make_image(kRenderW, kRenderH, 1, 1, format, usage);
    vk_tex_backend *b = new vk_tex_backend{};
    kept.push_back(b);
    b->image = im.img;
    b->mem = im.mem;
    b->format = format;
    b->image_type = VK_IMAGE_TYPE_2D;
    b->view_type = VK_IMAGE_VIEW_TYPE_2D;
    b->width = kRenderW;
    b->height = kRenderH;
    b->depth = b->layers = b->levels = b->samples = 1;
    b->aspect = aspect;
    // The layout change is recorded into the current command buffer and takes effect when that
    // buffer is flushed with the first frame.
    vk_image_init_layout(vk_cmd(), b->image, aspect);
    return b;
}

std::vector<float> floats(const std::vector<uint8_t> &b, size_t offset, size_t n)
{
    std::vector<float> v(n);
    // Reads n consecutive floats, 4 bytes apart, starting at offset.
    for (size_t i = 0; i < n; i++) v[i] = dkit::at<float>(b, offset + 4 * i);
    return v;
}

// The fields that depend on the camera are compared to the reference within expect_close's
// tolerance. Every other word must be exact.
void expect_constants(const std::vector<uint8_t> &c, const dkit::ref_result &ref, const frame_in &f, bool reset)
{
    expect_header(c, "DCD35AD7-4E4A-4BAD-A90C-E0C49EB23AFE", 2, 456, "Constants");
    const struct {
        const char *name;
        size_t offset;
    } fields[] = {{"camera_view_to_clip", 32}, {"clip_to_camera_view", 96}, {"clip_to_prev_clip", 224},
                  {"prev_clip_to_clip", 288},   {"camera_up", 388},          {"camera_right", 400},
                  {"camera_fwd", 412},          {"camera_near", 424},        {"camera_fov", 432},
                  {"camera_aspect", 436}};
    for (const auto &fd : fields) {
        const std::vector<double> &want = ref.field.at(fd.name);
        dkit::expect_close(floats(c, fd.offset, want.size()).data(), want, fd.name);
    }
    const std::vector<float> lens = floats(c, 160, 16);
    // i % 5 == 0 selects 0, 5, 10 and 15, the diagonal of a 4x4 matrix, so an identity is expected
    // at byte 160.
    for (int i = 0; i < 16; i++) EXPECT_EQ(lens[i], i % 5 == 0 ? 1.0f : 0.0f) << "clip to lens clip " << i;
    // Eight floats from byte 352: the frame's jitter, then 1 and 1, then four zeros.
    EXPECT_EQ(floats(c, 352, 8), (std::vector<float>{f.jitter[0], f.jitter[1], 1, 1, 0, 0, 0, 0}))
        << "jitter, motion-vector scale, pinhole offset, camera position x";
    EXPECT_EQ(floats(c, 384, 1)[0], 0.0f);
    EXPECT_EQ(dkit::at<float>(c, 428), 100000.0f) << "far";
    EXPECT_EQ(dkit::at<float>(c, 440), FLT_MAX) << "invalid motion";
    // Seven flag bytes from 444. Only the second byte and the reset byte at 447 may be 1. reset is
    // true for frame 0, after the singular frame, and in every failing mode.
    EXPECT_EQ(std::vector<uint8_t>(c.begin() + 444, c.begin() + 451),
              (std::vector<uint8_t>{0, 1, 0, (uint8_t)(reset ? 1 : 0), 0, 0, 0}))
        << "depth inverted, camera motion included, 3D vectors, reset, orthographic, dilated, jittered";
    EXPECT_EQ(dkit::at<float>(c, 452), 40.0f);
}

void expect_viewport(const std::vector<uint8_t> &v)
{
    // Every viewport handle passed with constants, options, tags and evaluation is viewport 0.
    expect_header(v, "171B6435-9B3C-4FC8-9994-FBE52569AAA4", 1, 40, "ViewportHandle");
    EXPECT_EQ(dkit::at<uint32_t>(v, 32), 0u);
}

void expect_options(const std::vector<uint8_t> &o)
{
    expect_header(o, "6AC826E4-4C61-4101-A92D-638D421057B8", 3, 88, "DLSSOptions");
    // The quality comes from "upscale_quality = performance" in the ini written by package::run.
    // The output size is the requested 64x36.
    EXPECT_EQ(dkit::at<uint32_t>(o, 32), 1u) << "max performance for \"performance\"";
    EXPECT_EQ(dkit::at<uint32_t>(o, 36), kOutW);
    EXPECT_EQ(dkit::at<uint32_t>(o, 40), kOutH);
    EXPECT_EQ(floats(o, 44, 3), (std::vector<float>{0, 1, 1})) << "sharpness, pre-exposure, exposure scale";
    EXPECT_EQ(std::vector<uint8_t>(o.begin() + 56, o.begin() + 59), (std::vector<uint8_t>{0, 0, 0}));
    for (int i = 0; i < 6; i++) EXPECT_EQ(dkit::at<uint32_t>(o, 60 + 4 * i), 0u) << "preset " << i;
    EXPECT_EQ(o[84], 1) << "automatic exposure";
    EXPECT_EQ(o[85], 0) << "alpha upscaling";
}

// One tag and its resource: the temporal image, its view, the general
// layout, its size and format, one level and layer, the usage.
void expect_tag(const dkit::record_line &l, size_t i, uint32_t type, tmp_image *image, uint32_t usage)
{
    SCOPED_TRACE("tag " + std::to_string(i));
    const std::vector<uint8_t> t = l.bytes("tag", i), r = l.bytes("resource", i);
    expect_header(t, "4C6A5AAD-B445-496C-87FF-1AF3845BE653", 1, 64, "ResourceTag");
    const uint32_t w = type == 4 ? kOutW : kRenderW, h = type == 4 ? kOutH : kRenderH;
    EXPECT_EQ(dkit::at<uint32_t>(t, 40), type);
    EXPECT_EQ(dkit::at<uint32_t>(t, 44), 0u) << "valid only now";
    const uint32_t extent[4] = {0, 0, w, h};
    for (int k = 0; k < 4; k++) EXPECT_EQ(dkit::at<uint32_t>(t, 48 + 4 * k), extent[k]) << "extent word " << k;
    expect_header(r, "3A9D70CF-2418-4B72-8391-13F8721C7261", 1, 112, "Resource");
    vk_tex_backend *b = &image->b;
    // The view is asked for again with the runtime's arguments. Views are cached per record, so it
    // must be the very handle the library was given.
    const VkImageView view =
        vk_image_view(b, VK_IMAGE_VIEW_TYPE_2D, b->format, 0, 1, 0, 1, kIdentitySwizzle, VK_IMAGE_ASPECT_COLOR_BIT);
    EXPECT_EQ(r[32], 0) << "2D texture";
    EXPECT_EQ(dkit::at<uint64_t>(r, 40), (uint64_t)b->image);
    EXPECT_EQ(dkit::at<uint64_t>(r, 48), 0u) << "no memory";
    EXPECT_EQ(dkit::at<uint64_t>(r, 56), (uint64_t)view);
    // Six words from 64: general layout, width, height, format, one mip level and one layer.
    const uint32_t words[6] = {VK_IMAGE_LAYOUT_GENERAL, w, h, (uint32_t)b->format, 1, 1};
    for (int k = 0; k < 6; k++) EXPECT_EQ(dkit::at<uint32_t>(r, 64 + 4 * k), words[k]) << "resource word " << k;
    EXPECT_EQ(dkit::at<uint64_t>(r, 88), 0u);
    EXPECT_EQ(dkit::at<uint32_t>(r, 96), 0u) << "creation flags";
    EXPECT_EQ(dkit::at<uint32_t>(r, 100), usage);
}

TEST(DlssChild, Frames)
{
    // Started by Dlss.Streamline with one of "five-tags", "no-reactive", "tags-fail" or
    // "dispatch-fails".
    if (!vkt::is_child() || !std::getenv("DLSS_FRAMES")) GTEST_SKIP() << "run by Dlss.Streamline";
    const std::string mode = std::getenv("DLSS_FRAMES");
    const bool dispatch_fails = mode == "dispatch-fails", tags_fail = mode == "tags-fail";
    // Only "no-reactive" leaves out the fifth tag. That case also sets TAVO_TMP_NO_REACTIVE for
    // the runtime.
    const bool fails = dispatch_fails || tags_fail, reactive = mode != "no-reactive";
    const std::string up = vkt::device_up();
    // The two fixture lines come before the load summary, and the status line comes last.
    EXPECT_EQ(tavo_test::lines_with(up, "[dlss] "),
              (std::vector<std::string>{"[dlss] fixture warning", "[dlss] fixture error",
                                        "[dlss] Streamline loaded: 1 instance / 2 device extensions, 0 + 0 extra queues",
                                        std::string("[dlss] ") + kAvailable}));
    EXPECT_STREQ(dlss_status(), kAvailable);
    ASSERT_TRUE(dlss_available());
    EXPECT_EQ(tavo_test::lines_with(up, "[upscaler] "), std::vector<std::string>{"[upscaler] auto selected DLSS SR"});
    EXPECT_EQ(g_settings.upscaler, (uint32_t)SETTINGS_UPSCALER_DLSS);
    // Every swapchain function is Streamline's.
    const void *table[6] = {(void *)g_vk_sc.sc_create,  (void *)g_vk_sc.sc_destroy, (void *)g_vk_sc.sc_get_images,
                            (void *)g_vk_sc.sc_acquire, (void *)g_vk_sc.sc_present, (void *)g_vk_sc.device_wait_idle};
    // Each of the six table entries is non-null, equals Streamline's proxy for its name, and is
    // what frame generation's lookup returns.
    for (int i = 0; i < 6; i++) {
        EXPECT_NE(table[i], nullptr);
        EXPECT_EQ(table[i], (void *)dlss_proxy(g_vk.dev, kSwapchainNames[i])) << kSwapchainNames[i];
        // Frame generation's swapchain would take Streamline's too.
        EXPECT_EQ((void *)ffx_swapchain_lookup(g_vk.dev, kSwapchainNames[i]), table[i]) << kSwapchainNames[i];
    }
    // Streamline's needs merged into the instance and the device, once each.
    auto count = [](const std::vector<std::string> &list, const char *name) {
        return std::count(list.begin(), list.end(), std::string(name));
    };
    EXPECT_EQ(count(g_asked.instance_exts, "VK_KHR_get_surface_capabilities2"), 1);
    EXPECT_EQ(count(g_asked.device_exts, "VK_KHR_shader_clock"), 1);
    EXPECT_EQ(count(g_asked.device_exts, "VK_KHR_swapchain"), 1);
    EXPECT_TRUE(g_asked.buffer_device_address && g_asked.shader_output_layer && g_asked.private_data);
    // A total of one queue across all families, matching "0 + 0 extra queues" in the load line.
    EXPECT_EQ(g_asked.queues, 1u);
    // Set by package::run to the record file inside the case's folder.
    const std::string record_path = std::getenv("SL_FIXTURE_RECORD");
    char dir[4096];
    // The plug-in folder passed to slInit must be the directory of the running executable, which
    // is the case's own folder holding the loader.
    ASSERT_TRUE(plat_exe_dir(dir, sizeof dir));
    expect_bring_up(dkit::read_record(record_path), dir);

    // Presents go through the proxies.
    const float clear[4] = {0, 0, 0, 1};
    // Two ordinary frames. Each acquire and present goes through the proxies, which the record
    // shows as two "acquire" and two "present" entries.
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(vk_frame_begin(clear), 1);
        vk_frame_end(nullptr);
    }

    // Temporal frames through the temporal path.
    vk_tex_backend *color = image_record(VK_FORMAT_R8G8B8A8_UNORM,
                                         VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                                         VK_IMAGE_ASPECT_COLOR_BIT);
    vk_tex_backend *depth = image_record(VK_FORMAT_D32_SFLOAT, VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_DEPTH_BIT);
    const VkImageView color_view = vk_image_view(color, VK_IMAGE_VIEW_TYPE_2D, color->format, 0, 1, 0, 1,
                                                 kIdentitySwizzle, VK_IMAGE_ASPECT_COLOR_BIT);
    ASSERT_NE(color_view, VK_NULL_HANDLE);
    // The buffer in use during each frame is kept, because the tag and evaluation records name the
    // buffer they were recorded into.
    std::vector<uint64_t> cbs;
    testing::internal::CaptureStderr();
    for (const frame_in &f : kFrames) {
        const tmp_camera cam = camera_of(f);
        cbs.push_back((uint64_t)vk_cmd());
        const VkImageView out = tmp_upscale(vk_cmd(), color, color_view, depth, &cam, f.jitter, 0, kOutW, kOutH);
        // A view comes back only for a non-singular frame in a mode where nothing fails.
        EXPECT_EQ(out != VK_NULL_HANDLE, !f.singular && !fails);
        if (out) {
            EXPECT_EQ(out, tmp_images_get()->output.view);
        }
        renderer_flush();
    }
    const std::string frames_log = testing::internal::GetCapturedStderr();
    // In "dispatch-fails" mode each of the four non-singular frames logs one failure line. Other
    // modes log none.
    const std::vector<std::string> failed(dispatch_fails ? 4 : 0,
                                          "[dlss] DLSS dispatch falló (SDK 9); frame con escalado alternativo");
    EXPECT_EQ(tavo_test::lines_with(frames_log, "[dlss] "), failed);

    // What the stand-in received, frame by frame, against the reference.
    std::vector<dkit::ref_case> cases;
    // One reference case per frame, including the singular one, so that ref lines up with kFrames
    // by index.
    for (size_t i = 0; i < kFrameCount; i++) {
        const tmp_camera cam = camera_of(kFrames[i]);
        dkit::ref_case c{std::vector<float>(cam.view, cam.view + 12), std::vector<float>(cam.proj, cam.proj + 16),
                         {}, {}, {}};
        // A frame that was not upscaled leaves the next without history.
        const bool history = i > 0 && !kFrames[i - 1].singular && !fails;
        if (history) {
            const tmp_camera prev = camera_of(kFrames[i - 1]);
            c.c_prev.assign(prev.viewproj, prev.viewproj + 16);
            c.c.assign(cam.viewproj, cam.viewproj + 16);
        }
        cases.push_back(c);
    }
    // One result per case comes back, each carrying the expected field values and whether the
    // projection is singular.
    const std::vector<dkit::ref_result> ref = dkit::reference(cases);
    ASSERT_EQ(ref.size(), kFrameCount);
    const std::vector<dkit::record_line> record = dkit::read_record(record_path);
    const std::vector<dkit::record_line> tokens = dkit::calls(record, "slGetNewFrameToken"),
                                         constants = dkit::calls(record, "slSetConstants"),
                                         options = dkit::calls(record, "slDLSSSetOptions"),
                                         tags = dkit::calls(record, "slSetTagForFrame"),
                                         evaluations = dkit::calls(record, "slEvaluateFeature");
    // Every frame takes a frame token, even the singular one. Constants, options and tags stop at
    // the singular frame.
    ASSERT_EQ(tokens.size(), kFrameCount);
    ASSERT_EQ(constants.size(), kFrameCount - 1) << "none for the singular projection";
    ASSERT_EQ(options.size(), kFrameCount - 1);
    ASSERT_EQ(tags.size(), kFrameCount - 1);
    // When tags are refused, no evaluation is attempted.
    ASSERT_EQ(evaluations.size(), tags_fail ? 0 : kFrameCount - 1);
    tmp_images *t = tmp_images_get();
    // i walks all frames, and k walks the records, which skip the singular frame. For example,
    // frame 4 is compared with record 3.
    for (size_t i = 0, k = 0; i < kFrameCount; i++) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(tokens[i]["index"], std::to_string(i));
        EXPECT_EQ(ref[i].singular, kFrames[i].singular);
        if (kFrames[i].singular) continue;
        const std::string frame = std::to_string(i);
        const bool reset = i == 0 || kFrames[i - 1].singular || fails;
        EXPECT_EQ(constants[k]["frame"], frame);
        expect_viewport(constants[k].bytes("viewport"));
        expect_constants(constants[k].bytes("bytes"), ref[i], kFrames[i], reset);
        expect_viewport(options[k].bytes("viewport"));
        expect_options(options[k].bytes("options"));
        const dkit::record_line &tg = tags[k];
        EXPECT_EQ(tg["frame"], frame);
        expect_viewport(tg.bytes("viewport"));
        // The recorded buffer is a hex handle and must be the one in use during frame i.
        EXPECT_EQ(std::strtoull(tg["cb"].c_str(), nullptr, 16), cbs[i]);
        // With fewer tags than expected the ASSERT ends the frame loop, because indexing tag 4
        // would be out of range.
        ASSERT_EQ(tg["count"], reactive ? "5" : "4");
        expect_tag(tg, 0, 3, &t->color, 20);
        expect_tag(tg, 1, 0, &t->depth, 20);
        expect_tag(tg, 2, 1, &t->motion, 20);
        expect_tag(tg, 3, 4, &t->output, 12);
        if (reactive) expect_tag(tg, 4, 29, &t->reactive, 20);
        if (!tags_fail) {
            const dkit::record_line &ev = evaluations[k];
            EXPECT_EQ(ev["feature"], "0");
            EXPECT_EQ(ev["frame"], frame);
            EXPECT_EQ(ev["count"], "1");
            expect_viewport(ev.bytes("input"));
            EXPECT_EQ(std::strtoull(ev["cb"].c_str(), nullptr, 16), cbs[i]);
        }
        k++;
    }
    // The temporal frames present nothing, so only the two ordinary frames appear here.
    EXPECT_EQ(dkit::calls(record, "acquire").size(), 2u);
    EXPECT_EQ(dkit::calls(record, "present").size(), 2u);
    // Two more failing frames. Evaluations then total 4 + 2 = 6, which is kFrameCount + 1.
    if (dispatch_fails) {
        // Two failures more: only the fifth is still logged.
        testing::internal::CaptureStderr();
        for (int i = 0; i < 2; i++) {
            const tmp_camera cam = camera_of(kFrames[4]);
            EXPECT_EQ(tmp_upscale(vk_cmd(), color, color_view, depth, &cam, kFrames[4].jitter, 0, kOutW, kOutH),
                      VK_NULL_HANDLE);
            renderer_flush();
        }
        EXPECT_EQ(tavo_test::lines_with(testing::internal::GetCapturedStderr(), "[dlss] "),
                  std::vector<std::string>{failed[0]});
        EXPECT_EQ(dkit::calls(dkit::read_record(record_path), "slEvaluateFeature").size(), kFrameCount + 1);
    }
    // Streamline recorded behind the executor's back, tags refused or not:
    // the executor forgets the pipeline it bound.
    const tmp_camera cam = camera_of(kFrames[0]);
    const double no_history[16] = {};
    VkCommandBuffer cb = vk_cmd();   // a fresh buffer starts with nothing bound
    g_exec_bound_pipeline = reinterpret_cast<VkPipeline>(uintptr_t{1});
    // The all-zero matrix is passed as the previous clip matrix with reset true. The call succeeds
    // unless the mode makes tags or evaluation fail.
    EXPECT_EQ(dlss_evaluate(cb, &t->color.b, &t->motion.b, &t->depth.b, &t->output.b, nullptr, kFrames[0].jitter,
                            true, &cam, no_history),
              !fails);
    EXPECT_EQ(g_exec_bound_pipeline, VK_NULL_HANDLE);
    renderer_flush();
    vkt::expect_validation_clean();
}

// ---- the cases, each in a folder of its own --------------------------------------------

enum class loader_form { as_built, one_byte_more, group_writable, not_a_library };
// none writes no pin file. right pins the loader's digest. others_may_write is mode 0646.
// another_file pins the digest of this program.
enum class pin_form { none, right, others_may_write, another_file };

// A link of this program beside a stand-in loader and, maybe, its pin file.
struct package {
    // program is the copy of this binary run as the child, and record is where the fixture writes
    // its calls.
    tavo_test::TempDir dir;
    std::string program, record;
    package(const char *variant, loader_form loader, pin_form pins)
    {
        char self[4096];
        // readlink does not add a terminator, so one is written at n. A failure gives an empty
        // path.
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        self[n > 0 ? n : 0] = '\0';
        program = dir.file("vk_dlss_gpu_test");
        record = dir.file("record.txt");
        // A hard link is tried first and a copy used when linking fails, as it does across
        // filesystems. Either way the child's executable folder is the case's folder.
        if (link(self, program.c_str()) != 0) {
            EXPECT_TRUE(tavo_test::copy_file(self, program));
        }
        // TAVO_DLSS_FIXTURES holds one subfolder per fixture variant, such as "full" or "no_tags".
        const std::string fixture = std::string(std::getenv("TAVO_DLSS_FIXTURES")) + "/" + variant + "/sl.interposer.so";
        const std::string lib = dir.file("sl.interposer.so");
        if (loader == loader_form::not_a_library)
            EXPECT_TRUE(tavo_test::write_file(lib, "not a library\n"));
        else
            EXPECT_TRUE(tavo_test::copy_file(fixture, lib));
        // Mode 0775 gives the group write permission. Every other form uses 0755.
        chmod(lib.c_str(), loader == loader_form::group_writable ? 0775 : 0755);
        // The digest is taken before the extra byte is appended, so in the one_byte_more case the
        // pin describes the file as it was.
        const std::string digest = sha256sum(pins == pin_form::another_file ? program : lib);
        if (loader == loader_form::one_byte_more) {
            std::string bytes = tavo_test::read_file(lib);
            EXPECT_TRUE(tavo_test::write_file(lib, bytes + '\0'));
        }
        if (pins == pin_form::none) return;
        const std::string pin_file = dir.file("sl.interposer.pins");
        // The pin file has a comment line and then one digest per line.
        EXPECT_TRUE(tavo_test::write_file(pin_file, "# the stand-in, pinned by the test\n" + digest + "\n"));
        chmod(pin_file.c_str(), pins == pin_form::others_may_write ? 0646 : 0644);
    }
    static std::string sha256sum(const std::string &path)
    {
        // sha256sum prints 64 hex digits before the file name, and only those are kept.
        const tavo_test::RunResult r = tavo_test::run({"/usr/bin/sha256sum", path});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out.substr(0, 64);
    }
    tavo_test::RunResult run(const std::string &child, std::map<std::string, std::string> env)
    {
        const std::string ini = dir.file("tavo.ini");
        // Written before every run: DLSS asked for, with the "performance" quality that
        // expect_options checks.
        EXPECT_TRUE(tavo_test::write_file(ini, "upscaler = dlss\nupscale_quality = performance\n"));
        tavo_test::RunOptions opt;
        // The four fixed variables are set after the caller's, so they override any variable of
        // the same name in env.
        opt.set_env = env;
        opt.set_env["VKT_CHILD"] = "1";
        opt.set_env["DLSS_TEST_NVIDIA"] = "1";
        opt.set_env["SL_FIXTURE_RECORD"] = record;
        opt.set_env["TAVO_INI"] = ini;
        // Each child runs in its own folder, so cases cannot see one another's pins or records.
        opt.cwd = dir.path;
        opt.timeout_s = 240;
        // The filter picks one DlssChild test. The child runs under the parent's test binary copy,
        // not a separate program.
        return tavo_test::run({program, "--gtest_filter=DlssChild." + child}, opt);
    }
};

std::string dlss(const std::string &line) { return "[dlss] " + line; }

TEST(Dlss, Streamline)
{
    if (vkt::is_child()) GTEST_SKIP();
    const std::vector<std::string> fixture_log = {dlss("fixture warning"), dlss("fixture error")};
    // Prepends the two fixture log lines, which appear only in cases where slInit was reached.
    auto after_init = [&](std::vector<std::string> more) {
        std::vector<std::string> all = fixture_log;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const std::string loaded = dlss("Streamline loaded: 1 instance / 2 device extensions, 0 + 0 extra queues");
    const std::string runtime_loaded = "Runtime oficial cargado; comprobando GPU/controlador RTX";
    struct Case {
        const char *what;
        const char *variant;
        loader_form loader;
        pin_form pins;
        std::map<std::string, std::string> env;
        const char *frames;                 // the Frames child's mode, or null: refused
        std::string status;
        std::vector<std::string> lines;     // every "[dlss] " line of window creation
        std::vector<std::string> record;    // the stand-in's calls, in order (empty: never loaded)
        bool shut_down;                     // Streamline shut down at exit, after a device wait
        bool x11 = false;                   // under an Xvfb of its own
    };
    // A case with a frames mode runs the Frames child, and any other runs Refused. shut_down is
    // false where Streamline never initialised.
    const std::vector<Case> cases = {
        {"pinned, five tags", "full", loader_form::as_built, pin_form::right, {}, "five-tags", kAvailable, {}, {"loaded"}, true},
        {"pinned, no reactive mask, verbose", "full", loader_form::as_built, pin_form::right,
         {{"TAVO_TMP_NO_REACTIVE", "1"}, {"TAVO_TMP_LOG", "1"}},
         "no-reactive", kAvailable, {}, {"loaded"}, true},
        {"pinned, under X11", "full", loader_form::as_built, pin_form::right, {{"DLSS_WANT_SURFACE", "xlib"}},
         "five-tags", kAvailable, {}, {"loaded"}, true, true},
        {"pinned, tags refused", "full", loader_form::as_built, pin_form::right, {{"SL_FIXTURE_FAIL", "slSetTagForFrame"}},
         "tags-fail", kAvailable, {}, {"loaded"}, true},
        {"pinned, evaluations failing", "full", loader_form::as_built, pin_form::right,
         {{"SL_FIXTURE_FAIL", "slEvaluateFeature"}}, "dispatch-fails", kAvailable, {}, {"loaded"}, true},
        {"no pin file", "full", loader_form::as_built, pin_form::none, {}, nullptr, kUnsigned, {dlss(kUnsigned)}, {}, false},
        {"loader one byte off the pin", "full", loader_form::one_byte_more, pin_form::right, {}, nullptr, kUnsigned,
         {dlss(kUnsigned)}, {}, false},
        {"pin file others may write", "full", loader_form::as_built, pin_form::others_may_write, {}, nullptr, kUnsigned,
         {dlss(kUnsigned)}, {}, false},
        {"pin naming another file", "full", loader_form::as_built, pin_form::another_file, {}, nullptr, kUnsigned,
         {dlss(kUnsigned)}, {}, false},
        {"loader its group may write", "full", loader_form::group_writable, pin_form::right, {}, nullptr, kUnsigned,
         {dlss(kUnsigned)}, {}, false},
        {"pinned bytes that are no library", "full", loader_form::not_a_library, pin_form::right, {}, nullptr,
         "No se pudo cargar DLSS (Win32 0). Comprueba DLL y Visual C++ x64",
         {dlss("No se pudo cargar DLSS (Win32 0). Comprueba DLL y Visual C++ x64")}, {}, false},
        {"an entry point missing", "no_tags", loader_form::as_built, pin_form::right, {}, nullptr,
         "El runtime Streamline no contiene todas las funciones requeridas",
         {dlss("El runtime Streamline no contiene todas las funciones requeridas")}, {"loaded"}, false},
        {"slInit failing", "full", loader_form::as_built, pin_form::right, {{"SL_FIXTURE_FAIL", "slInit"}}, nullptr,
         "Streamline no pudo iniciarse (SDK 9)", after_init({dlss("Streamline no pudo iniciarse (SDK 9)")}),
         {"loaded", "slInit"}, false},
        {"no DLSS plug-in", "full", loader_form::as_built, pin_form::right,
         {{"SL_FIXTURE_FAIL", "slGetFeatureRequirements:15"}}, nullptr, "No se pudo cargar el plugin DLSS (SDK 15)",
         after_init({dlss("No se pudo cargar el plugin DLSS (SDK 15)")}),
         {"loaded", "slInit", "slGetFeatureRequirements"}, true},
        {"extra queues lavapipe has not", "full", loader_form::as_built, pin_form::right,
         {{"SL_FIXTURE_QUEUES", "1,1"}}, nullptr,
         "GPU/controlador sin los requisitos DLSS de Vulkan; se usa escalado alternativo",
         after_init({dlss("Streamline loaded: 1 instance / 2 device extensions, 1 + 1 extra queues"),
                     dlss("GPU/controlador sin los requisitos DLSS de Vulkan; se usa escalado alternativo")}),
         {"loaded", "slInit", "slGetFeatureRequirements"}, true},
        {"the device refused", "full", loader_form::as_built, pin_form::right, {{"SL_FIXTURE_FAIL", "slSetVulkanInfo"}},
         nullptr, "No se pudo preparar DLSS en Vulkan (SDK 9)",
         after_init({loaded, dlss("No se pudo preparar DLSS en Vulkan (SDK 9)")}),
         {"loaded", "slInit", "slGetFeatureRequirements", "slSetVulkanInfo"}, true},
        {"the adapter refused", "full", loader_form::as_built, pin_form::right,
         {{"SL_FIXTURE_FAIL", "slIsFeatureSupported:7"}}, nullptr, "DLSS no compatible con esta GPU/controlador (SDK 7)",
         after_init({loaded, dlss("DLSS no compatible con esta GPU/controlador (SDK 7)")}),
         {"loaded", "slInit", "slGetFeatureRequirements", "slSetVulkanInfo", "slIsFeatureSupported"}, true},
        {"no options function", "full", loader_form::as_built, pin_form::right, {{"SL_FIXTURE_NO_OPTIONS", "1"}}, nullptr,
         runtime_loaded, after_init({loaded, dlss("slDLSSSetOptions missing")}),
         {"loaded", "slInit", "slGetFeatureRequirements", "slSetVulkanInfo", "slIsFeatureSupported",
          "slGetFeatureFunction"},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        package pkg(c.variant, c.loader, c.pins);
        std::map<std::string, std::string> env = c.env;
        std::unique_ptr<vkt::xvfb> x;
        // The X11 case gets a private Xvfb display and tells SDL to use it.
        if (c.x11) {
            x.reset(new vkt::xvfb);
            ASSERT_FALSE(x->display.empty()) << "Xvfb did not start";
            env["DISPLAY"] = x->display;
            env["SDL_VIDEO_DRIVER"] = "x11";
        }
        if (c.frames) {
            env["DLSS_FRAMES"] = c.frames;
        } else {
            env["DLSS_WANT_STATUS"] = c.status;
            env["DLSS_WANT_LINES"] = joined(c.lines);
        }
        const tavo_test::RunResult r = pkg.run(c.frames ? "Frames" : "Refused", env);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
        bool exists = false;
        // exists is false when the record file was never written. The fixture's "loaded" entry
        // shows that it was loaded at all.
        const std::vector<dkit::record_line> record = dkit::read_record(pkg.record, &exists);
        EXPECT_EQ(exists, !c.record.empty()) << "the stand-in's constructor ran";
        std::vector<std::string> sl_calls;
        for (const dkit::record_line &l : record)
            if (l.call == "loaded" || l.call.rfind("sl", 0) == 0) sl_calls.push_back(l.call);
        // Frames cases check their calls in the child, so the full sequence is compared only for
        // refused cases.
        if (!c.frames) {
            std::vector<std::string> want = c.record;
            if (c.shut_down) want.push_back("slShutdown");
            EXPECT_EQ(sl_calls, want);
        }
        // slShutdown must be the last entry. With frames, a device wait comes just before it.
        if (c.shut_down) {
            ASSERT_GE(record.size(), 2u);
            EXPECT_EQ(record.back().call, "slShutdown") << "at exit, last";
            if (c.frames) {
                EXPECT_EQ(record[record.size() - 2].call, "device-wait-idle") << "the device idle first";
            }
        }
    }
}

}  // namespace
