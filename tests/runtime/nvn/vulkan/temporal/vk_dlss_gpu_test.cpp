// The DLSS bridge at window creation on lavapipe (no NVIDIA adapter, and no
// signature could be trusted anyway): each setting's status and "[dlss] "
// line, the automatic upscaler choice, the early probe choosing the adapter
// device bring-up chose, and an adapter refused for what Streamline would
// ask. One child process per setting, since the decision is made once.
#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "runtime/core/settings.h"
#include "runtime/nvn/vulkan/temporal/vk_dlss.h"
#include "runtime/nvn/vulkan/temporal/vk_dlss_internal.h"
#include "tests/runtime/nvn/vulkan/vk_test_support.h"

namespace {

const char kNotNvidia[] = "La GPU seleccionada no es NVIDIA RTX; DLSS desactivado";
const char kNotRequested[] = "DLSS no solicitado (elige Automático o DLSS y reinicia)";

TEST(DlssChild, BringUp)
{
    if (!vkt::is_child()) GTEST_SKIP() << "run by Dlss.EachSetting";
    const std::string up = vkt::device_up();
    const char *want = std::getenv("DLSS_WANT_STATUS");
    ASSERT_NE(want, nullptr);
    EXPECT_STREQ(dlss_status(), want);
    EXPECT_EQ(tavo_test::lines_with(up, "[dlss] "), std::vector<std::string>{std::string("[dlss] ") + want});
    EXPECT_FALSE(dlss_available());
    const bool automatic = std::getenv("DLSS_WANT_AUTO") != nullptr;
    EXPECT_EQ(tavo_test::lines_with(up, "[upscaler] "),
              automatic ? std::vector<std::string>{"[upscaler] auto selected FSR 1 spatial"} : std::vector<std::string>{});
    if (automatic) {
        EXPECT_EQ(g_settings.upscaler, (uint32_t)SETTINGS_UPSCALER_FSR1);
    }
    EXPECT_EQ(g_vk_sc.sc_create, vkCreateSwapchainKHR) << "no Streamline surface or proxies";
    // The early probe chose as device bring-up did.
    gpu_probe_state probe;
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
        std::map<std::string, std::string> env = {{"TAVO_INI", ini}, {"DLSS_WANT_STATUS", c.status}};
        if (c.automatic) env["DLSS_WANT_AUTO"] = "1";
        if (c.tmp_off) env["TAVO_TMP_OFF"] = c.tmp_off;
        const tavo_test::RunResult r = vkt::run_self("DlssChild.BringUp", env);
        EXPECT_EQ(r.exit_code, 0) << c.ini << (c.tmp_off ? " TAVO_TMP_OFF" : "") << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    }
}

}  // namespace
