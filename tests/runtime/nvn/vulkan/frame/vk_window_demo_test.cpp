// The window loop and the exit handler through the program, on lavapipe
// with SDL's offscreen driver, each run in a working folder of its own: a
// SIGTERM closes the window ("window closed", status 0), a game that calls
// exit(3) ends with 3, and both leave a pipeline-cache file whose header
// names this device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_util.h"

namespace {

std::string tavo() { return tavo_test::package_dir() + "/build/tavo"; }

// The environment of a demo run in the given folder: the game files and the
// game-code library are the package's.
tavo_test::RunOptions demo_options(const std::string &scenario, const std::string &cwd)
{
    tavo_test::RunOptions opt;
    opt.cwd = cwd;
    opt.set_env = {{"TAVO_DEMO_SCENARIO", scenario}, {"TOLVENAR_DATA_ROOT", tavo_test::package_dir()}};
    opt.unset_env = {"TOLVENAR_GAME_LIB", "TAVO_RELAUNCH", "TAVO_DETERMINISTIC", "TAVO_STRICT", "TOLVENAR_HIDDEN",
                     "TOLVENAR_VK_TRACE"};
    return opt;
}

std::string value_of(const std::string &text, const std::string &name)
{
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("\\n\\s*" + name + "\\s*=\\s*([^\\s]+)"))) return "";
    return m[1];
}

// vendor, device and pipeline-cache UUID as vulkaninfo gives them.
std::string device_line()
{
    tavo_test::RunOptions opt;
    opt.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    const auto r = tavo_test::run({"/usr/bin/vulkaninfo"}, opt);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return value_of(r.out, "vendorID") + " " + value_of(r.out, "deviceID") + " " +
           value_of(r.out, "pipelineCacheUUID") + "\n";
}

// The same three read from the saved file's header by Python.
std::string header_line(const std::string &path)
{
    const char *script =
        "import struct,sys,uuid\n"
        "d=open(sys.argv[1],'rb').read()\n"
        "size,ver,vendor,device=struct.unpack_from('<IIII',d,0)\n"
        "assert size>=32 and size<=len(d) and ver==1\n"
        "print('0x%x'%vendor,'0x%04x'%device,str(uuid.UUID(bytes=d[16:32])))\n";
    const auto py = tavo_test::run({"/usr/bin/python3", "-c", script, path});
    EXPECT_EQ(py.exit_code, 0) << py.err;
    return py.out;
}

TEST(WindowDemo, ExitStatusSurvivesTheExitHandler)
{
    tavo_test::TempDir dir;
    const auto r = tavo_test::run({tavo(), tavo_test::package_dir() + "/targets"}, demo_options("exit-code", dir.path));
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_NE(r.err.find("[demo] exit-code: exit(3)\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("FATAL"), std::string::npos) << r.err;
    ASSERT_TRUE(tavo_test::file_exists(dir.file("cache/vk_pipelines.bin"))) << r.err;
    EXPECT_EQ(header_line(dir.file("cache/vk_pipelines.bin")), device_line());
}

TEST(WindowDemo, SigtermClosesTheWindowWithStatusZero)
{
    tavo_test::TempDir dir;
    const std::string log = dir.file("log.txt");
    const pid_t pid =
        tavo_test::start({tavo(), tavo_test::package_dir() + "/targets"}, demo_options("window", dir.path), log);
    ASSERT_GT(pid, 0);
    // Waits for the game's line (bounded: a run that never gets there fails).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool ready = false;
    int status = 0;
    while (!ready && std::chrono::steady_clock::now() < until) {
        ready = tavo_test::read_file(log).find("[demo] window: the renderer is ready") != std::string::npos;
        if (!ready) {
            if (waitpid(pid, &status, WNOHANG) == pid) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (!ready) kill(pid, SIGKILL);
    if (ready) {
        kill(pid, SIGTERM);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
    }
    const std::string err = tavo_test::read_file(log);
    ASSERT_TRUE(ready) << err;
    ASSERT_TRUE(WIFEXITED(status)) << err;
    EXPECT_EQ(WEXITSTATUS(status), 0) << err;
    EXPECT_NE(err.find("window closed\n"), std::string::npos) << err;
    ASSERT_TRUE(tavo_test::file_exists(dir.file("cache/vk_pipelines.bin"))) << err;
    EXPECT_EQ(header_line(dir.file("cache/vk_pipelines.bin")), device_line());
}

}  // namespace
