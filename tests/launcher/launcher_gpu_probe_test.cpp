// The Graphics page's view of this machine's Vulkan: the probe finds
// lavapipe, the loader's instance version bounds the routes, and without a
// driver the probe's error stands alone with "Automatic".
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "launcher/launcher_graphics.h"
#include "tests/launcher/launcher_test_util.h"

namespace {

struct GpuProbeTest : ::testing::Test {
    LauncherRoot root;
    void TearDown() override { gpu_probe_clear(); }
};

TEST_F(GpuProbeTest, FindsLavapipeAndItsRoutes)
{
    gpu_probe();
    ASSERT_STREQ(g_gpu_probe.error, "");
    ASSERT_GE(g_gpu_probe.count, 1u);
    launcher_settings &s = g_launcher.settings;
    const vk_adapter_info *a = effective_adapter(g_gpu_probe, s);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->type, (uint32_t)VK_PHYSICAL_DEVICE_TYPE_CPU);
    EXPECT_NE(strstr(a->name, "llvmpipe"), nullptr) << a->name;
    EXPECT_EQ(graphics_adapter_label(*a), std::string(a->name) + " (Vulkan)");
    // The loader here is 1.3: the 1.4 route cannot be chosen, and asking for it gives 1.3.
    const uint32_t instance = vulkan_instance_version();
    ASSERT_EQ(VK_API_VERSION_MINOR(instance), 3u);
    EXPECT_TRUE(graphics_route_allowed(instance, a, 13));
    EXPECT_FALSE(graphics_route_allowed(instance, a, 14));
    EXPECT_EQ(effective_route(instance, a, 14), 13u);
    EXPECT_EQ(effective_route(instance, a, 0), 13u);
    // A second call keeps the first list; a refresh probes again.
    vk_adapter_info *first = g_gpu_probe.list;
    gpu_probe();
    EXPECT_EQ(g_gpu_probe.list, first);
    graphics_refresh_adapters();
    EXPECT_EQ(g_gpu_probe.probed, 0);
    gpu_probe();
    EXPECT_EQ(g_gpu_probe.probed, 1);
    EXPECT_GE(g_gpu_probe.count, 1u);
}

// Without a Vulkan driver (in a child, before its loader has looked for one).
TEST_F(GpuProbeTest, NoDriverGivesTheErrorAndOnlyAutomatic)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        setenv("VK_DRIVER_FILES", "/nonexistent/none.json", 1);
        setenv("VK_ICD_FILENAMES", "/nonexistent/none.json", 1);
        gpu_probe();
        const std::string out = std::to_string(g_gpu_probe.count) + "|" + g_gpu_probe.error + "|" +
                                graphics_adapter_preview(g_gpu_probe, g_launcher.settings) + "|" +
                                (effective_adapter(g_gpu_probe, g_launcher.settings) ? "adapter" : "none");
        ssize_t w = write(fds[1], out.data(), out.size());
        _exit(w == (ssize_t)out.size() ? 0 : 1);
    }
    close(fds[1]);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << got;
    const size_t a = got.find('|'), b = got.find('|', a + 1), c = got.find('|', b + 1);
    ASSERT_NE(c, std::string::npos) << got;
    EXPECT_EQ(got.substr(0, a), "0");
    EXPECT_FALSE(got.substr(a + 1, b - a - 1).empty()) << got;
    EXPECT_EQ(got.substr(b + 1, c - b - 1), "Automatic");
    EXPECT_EQ(got.substr(c + 1), "none");
}

} // namespace
