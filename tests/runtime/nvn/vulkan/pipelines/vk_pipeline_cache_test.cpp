// The pipeline-cache file on lavapipe: every way a file can be unusable
// gives its one line and an empty cache, a valid file (also exactly
// 128 MiB) is taken, and a saved file's header is what vulkaninfo says of
// the device.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "runtime/nvn/vulkan/pipelines/vk_pipeline_cache.h"
#include "tests/runtime/nvn/vulkan/vk_test_support.h"

namespace {

class VkPipelineCache : public testing::Test {
protected:
    static void SetUpTestSuite() { vkt::device_up(); }
    void SetUp() override
    {
        ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
        ASSERT_EQ(chdir(dir_.path.c_str()), 0);
        ASSERT_EQ(mkdir("cache", 0777), 0);
    }
    void TearDown() override
    {
        unsetenv("TAVO_SAVE_CACHE");
        ASSERT_EQ(chdir(old_cwd_), 0);
    }
    // Loads the file again into a fresh cache; what it printed.
    static std::string reload()
    {
        vkDestroyPipelineCache(g_vk.dev, g_vk.pcache, nullptr);
        g_vk.pcache = VK_NULL_HANDLE;
        testing::internal::CaptureStderr();
        vk_pipeline_cache_load();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(g_vk.pcache, VK_NULL_HANDLE);
        return err;
    }
    static std::string cache_data()
    {
        size_t n = 0;
        EXPECT_EQ(vkGetPipelineCacheData(g_vk.dev, g_vk.pcache, &n, nullptr), VK_SUCCESS);
        std::string d(n, '\0');
        EXPECT_EQ(vkGetPipelineCacheData(g_vk.dev, g_vk.pcache, &n, d.data()), VK_SUCCESS);
        d.resize(n);
        return d;
    }
    static std::vector<std::string> leftovers()
    {
        std::vector<std::string> out;
        DIR *d = opendir("cache");
        while (dirent *e = d ? readdir(d) : nullptr)
            if (std::string(e->d_name).find(".tmp") != std::string::npos) out.push_back(e->d_name);
        if (d) closedir(d);
        return out;
    }
    tavo_test::TempDir dir_;
    char old_cwd_[4096];
};

const char kFile[] = "cache/vk_pipelines.bin";
const char kStale[] = "[vk] pipeline cache ignored: stale driver/GPU UUID or malformed header\n";

TEST_F(VkPipelineCache, UnusableFilesGiveOneLineAndAnEmptyCache)
{
    const std::string valid = cache_data();
    ASSERT_GE(valid.size(), 32u);
    std::string other_uuid = valid;
    other_uuid[16] ^= 0x5a;
    std::string past_end = valid;
    const uint32_t too_big = (uint32_t)valid.size() + 1;
    std::memcpy(past_end.data(), &too_big, 4);
    std::string version2 = valid;
    version2[4] = 2;
    const struct {
        const char *what;
        std::string bytes;
        std::string line;
    } cases[] = {
        {"zero bytes", "", "[vk] pipeline cache ignored: invalid size (0 bytes)\n"},
        {"other UUID", other_uuid, kStale},
        {"header size past the end", past_end, kStale},
        {"header version 2", version2, kStale},
        {"shorter than a header", valid.substr(0, 20), kStale},
        {"valid", valid, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(tavo_test::write_file(kFile, c.bytes));
        EXPECT_EQ(reload(), c.line);
    }
    unlink(kFile);
    EXPECT_EQ(reload(), "") << "a missing file says nothing";
    ASSERT_EQ(mkdir(kFile, 0777), 0);  // a folder in its place cannot be read
    const std::string folder = reload();
    EXPECT_TRUE(folder == "[vk] pipeline cache ignored: allocation/read failed\n" ||
                folder.find("[vk] pipeline cache ignored: invalid size") == 0)
        << folder;
    rmdir(kFile);
}

TEST_F(VkPipelineCache, ExactlyTheLimitIsLoadedOneByteMoreIsNot)
{
    std::string big = cache_data();
    big.resize(VK_PIPELINE_CACHE_MAX, '\0');
    ASSERT_TRUE(tavo_test::write_file(kFile, big));
    EXPECT_EQ(reload(), "");
    big.push_back('\0');
    ASSERT_TRUE(tavo_test::write_file(kFile, big));
    EXPECT_EQ(reload(), "[vk] pipeline cache ignored: invalid size (134217729 bytes)\n");
    unlink(kFile);
}

std::string vulkaninfo()
{
    tavo_test::RunOptions opt;
    opt.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    const auto r = tavo_test::run({"/usr/bin/vulkaninfo"}, opt);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

std::string value_of(const std::string &text, const std::string &name)
{
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("\\n\\s*" + name + "\\s*=\\s*([^\\s]+)"))) return "";
    return m[1];
}

TEST_F(VkPipelineCache, HiddenRunsSaveOnlyWhenAsked)
{
    vk_pipeline_cache_save();  // the test environment is a hidden run
    EXPECT_FALSE(tavo_test::file_exists(kFile));
    setenv("TAVO_SAVE_CACHE", "1", 1);
    // An asynchronous save and a synchronous one at once: each writes its
    // own temporary file, the result is whole and nothing is left behind.
    ASSERT_EQ(vk_pipeline_cache_save_async(), 0);
    vk_pipeline_cache_save();
    while (vk_pipeline_cache_saving()) usleep(1000);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    ASSERT_TRUE(tavo_test::file_exists(kFile));

    // Python reads the header the way any tool would and it agrees with
    // vulkaninfo about the device.
    const char *script =
        "import struct,sys,uuid\n"
        "d=open(sys.argv[1],'rb').read()\n"
        "size,ver,vendor,device=struct.unpack_from('<IIII',d,0)\n"
        "print(size,ver,'0x%x'%vendor,'0x%04x'%device,str(uuid.UUID(bytes=d[16:32])),len(d))\n";
    const auto py = tavo_test::run({"/usr/bin/python3", "-c", script, dir_.file(kFile)});
    ASSERT_EQ(py.exit_code, 0) << py.err;
    const std::string info = vulkaninfo();
    const std::string want = "32 1 " + value_of(info, "vendorID") + " " + value_of(info, "deviceID") + " " +
                             value_of(info, "pipelineCacheUUID") + " " +
                             std::to_string(tavo_test::read_file(kFile).size()) + "\n";
    EXPECT_EQ(py.out, want);
    EXPECT_EQ(reload(), "") << "the saved file loads again";
}

TEST_F(VkPipelineCache, ValidationStayedQuiet) { vkt::expect_validation_clean(); }

}  // namespace
