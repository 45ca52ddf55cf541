// Finding and accepting the FSR 4 library and its model files. The verdict is
// made once per process, so each case runs this binary again as a child with
// its own environment (and working folder), the child calls fsr4_available
// for a list of swapchain extents; the parent compares the "[fsr4] " lines
// and answers. The stand-in libraries are the caller fixtures
// (fsr4_lib_fixture.cpp); the loading steps that read the program's folder
// are checked through their functions with a folder given.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/temporal/vk_fsr4.h"
#include "runtime/nvn/vulkan/temporal/vk_fsr4_internal.h"
#include "shared/fsr4_models.h"
#include "tests/support/test_util.h"

namespace {

// The mark of a child run: run_child sets it, Fsr4LoadChild.Answers runs only when it is present,
// and the Fixture's SetUp skips every parent case when it is, so a child runs nothing but the
// answers.
const char kChildFlag[] = "FSR4_LOAD_CHILD";

std::string fixture(const std::string &variant)
{
    // With TAVO_FSR4_FIXTURES unset the path starts at the root, e.g. "/logging/pellum_fsr4.so".
    const char *dir = std::getenv("TAVO_FSR4_FIXTURES");
    return std::string(dir ? dir : "") + "/" + variant + "/pellum_fsr4.so";
}

// Everything before the last '/': "/a/b/pellum_fsr4.so" gives "/a/b". Without a '/', rfind gives
// npos and the whole string comes back.
std::string folder_of(const std::string &path) { return path.substr(0, path.rfind('/')); }

bool make_dirs(const std::string &path)
{
    // "-p" accepts a folder that already exists and makes missing parents.
    return tavo_test::run({"/bin/mkdir", "-p", path}).exit_code == 0;
}

// Weight files under root/lite: the tiers named, each of `bytes` bytes.
void write_weights(const std::string &root, const std::vector<std::string> &tiers, size_t bytes = FSR4_LITE_WEIGHT_BYTES)
{
    // ASSERT_TRUE here returns only from this helper, not from the calling test, though the
    // failure is still recorded.
    for (const std::string &t : tiers) {
        ASSERT_TRUE(make_dirs(root + "/lite/" + t));
        // Calling again for a tier writes its file again; the WeightFiles cases rely on this to
        // give one tier a wrong size.
        ASSERT_TRUE(tavo_test::write_file(root + "/lite/" + t + "/initializer.bin", std::string(bytes, 'w')));
    }
}
// The order the tiers are checked in, as WeightFiles expects: with none present the line names
// t1080_m0, and with only t1080_m0 it names t1080_m1.
const std::vector<std::string> kAllTiers = {"t1080_m0", "t1080_m1", "t2160_m0", "t2160_m1"};

std::string self_path()
{
    char buf[4096];
    // readlink writes no terminating NUL, so one byte is kept free for it. On failure n is -1 and
    // the result is an empty string.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    buf[n > 0 ? n : 0] = '\0';
    return buf;
}

// One child's outcome. `err` holds the whole standard error, used as the failure message.
struct child_run {
    std::vector<std::string> lines;   // "[fsr4] " lines of standard error
    std::string answers;              // "available <0|1>" per extent, then "loaded <0|1>"
    int exit_code = -1;
    std::string err;
};

// The map is taken by value, so adding the child flag leaves the caller's map unchanged.
child_run run_child(std::map<std::string, std::string> env, const std::string &cwd = "")
{
    tavo_test::RunOptions opt;
    env[kChildFlag] = "1";
    opt.set_env = env;
    opt.cwd = cwd;
    // Each search variable a case does not set is removed, so the parent's own environment cannot
    // steer the child to a library or model folder.
    for (const char *name : {"PELLUM_FSR4_LIBRARY", "PELLUM_FSR4_ASSET_DIR", "TOLVENAR_DATA_ROOT", "LD_LIBRARY_PATH"})
        if (!env.count(name)) opt.unset_env.push_back(name);
    // The filter makes the child run only the answering test.
    tavo_test::RunResult r = tavo_test::run({self_path(), "--gtest_filter=Fsr4LoadChild.*"}, opt);
    child_run c;
    c.exit_code = r.exit_code;
    c.err = r.err;
    c.lines = tavo_test::lines_with(r.err, "[fsr4] ");
    // substr(7) drops "answer " (7 characters), and each answer ends with ';'. "answer available
    // 1" followed by "answer loaded 1" becomes "available 1;loaded 1;".
    for (const std::string &line : tavo_test::lines_with(r.out, "answer ")) c.answers += line.substr(7) + ";";
    return c;
}

// ---- the child -------------------------------------------------------------

TEST(Fsr4LoadChild, Answers)
{
    if (!std::getenv(kChildFlag)) GTEST_SKIP() << "run by the Fsr4Load cases";
    const char *ok = std::getenv("FSR4_TEST_DEVICE_OK");
    // The device check passes unless FSR4_TEST_DEVICE_OK says otherwise; "0" makes it fail.
    fsr4_device_ok = ok ? (uint8_t)std::atoi(ok) : 1;
    const char *extents = std::getenv("FSR4_TEST_EXTENTS");
    std::stringstream list(extents ? extents : "1280x720");
    for (std::string item; std::getline(list, item, ',');) {
        // An item that does not parse as two unsigned numbers gets no answer line. Each parsed
        // extent is stored in g_vk before fsr4_available reads it.
        if (std::sscanf(item.c_str(), "%ux%u", &g_vk.sc_width, &g_vk.sc_height) != 2) continue;
        std::printf("answer available %d\n", fsr4_available() ? 1 : 0);
    }
    // Whether a library named by FSR4_TEST_PROBE is (still) in the process.
    if (const char *probe = std::getenv("FSR4_TEST_PROBE")) {
        // RTLD_NOLOAD returns a handle only if the library is already in the process and never
        // loads it. The dlclose gives back the reference this dlopen took.
        void *h = dlopen(probe, RTLD_NOW | RTLD_NOLOAD);
        std::printf("answer loaded %d\n", h ? 1 : 0);
        if (h) dlclose(h);
    }
    std::fflush(stdout);
}

// ---- the cases ---------------------------------------------------------------

const char kReady[] = "[fsr4] native Vulkan FSR 4.1.2 Lite INT8 ready";
const char kIncompatible[] = "[fsr4] incompatible native component";

// The line for a failed library search or load; `why` is the loader's message or the reason given.
std::string unavailable(const std::string &why) { return "[fsr4] native component unavailable: " + why; }
std::string missing(const std::string &path)
{
    return "[fsr4] missing Lite weights: " + path + " (the launcher's \"Prepare FSR 4 Lite\" makes them)";
}

// `assets` is made again for each case.
struct Fixture : testing::Test {
    tavo_test::TempDir assets;   // all four tiers ready
    void SetUp() override
    {
        // GTEST_SKIP in SetUp also skips the test body, so a child spends no time making model
        // folders.
        if (std::getenv(kChildFlag)) GTEST_SKIP();
        write_weights(assets.path, kAllTiers);
    }
    // The library and the probe name the same file, so "loaded" tells whether that library stayed
    // in the child.
    std::map<std::string, std::string> with_library(const std::string &variant) const
    {
        return {{"PELLUM_FSR4_LIBRARY", fixture(variant)}, {"PELLUM_FSR4_ASSET_DIR", assets.path},
                {"FSR4_TEST_PROBE", fixture(variant)}};
    }
};
using Fsr4Load = Fixture;

TEST_F(Fsr4Load, LibraryChoiceAndTable)
{
    const std::string logging = fixture("logging");
    // The loader's message for a missing file, as it follows the path in the expected lines.
    const std::string not_found = ": cannot open shared object file: No such file or directory";
    struct Case {
        const char *what;
        std::map<std::string, std::string> env;
        std::vector<std::string> lines;
        std::string answers;
    };
    // PELLUM_FSR4_LIBRARY is left out, so run_child removes it. LD_LIBRARY_PATH lets the loader
    // find the library by its bare name.
    std::map<std::string, std::string> by_loader = {{"LD_LIBRARY_PATH", folder_of(logging)},
                                                    {"PELLUM_FSR4_ASSET_DIR", assets.path},
                                                    {"FSR4_TEST_PROBE", logging}};
    // LD_LIBRARY_PATH could still find the library, so "loaded 0" shows that a missing named file
    // is not followed by a search.
    std::map<std::string, std::string> no_second_try = by_loader;
    no_second_try["PELLUM_FSR4_LIBRARY"] = "/nonexistent/pellum_fsr4.so";
    std::map<std::string, std::string> empty = by_loader;
    // Set to an empty string rather than removed, which is reported as its own reason.
    empty["PELLUM_FSR4_LIBRARY"] = "";
    // There is no library variable and no loader path, so the search ends at this test binary's
    // folder. Without a probe the answers hold only "available 0;".
    std::map<std::string, std::string> nowhere = {{"PELLUM_FSR4_ASSET_DIR", assets.path}};
    const std::string exe_dir = folder_of(self_path());
    const std::vector<Case> cases = {
        {"named by the variable", with_library("logging"), {kReady}, "available 1;loaded 1;"},
        {"the variable names a missing file: no second try", no_second_try,
         {unavailable("/nonexistent/pellum_fsr4.so" + not_found)}, "available 0;loaded 0;"},
        {"the variable is empty", empty, {unavailable("PELLUM_FSR4_LIBRARY is empty")}, "available 0;loaded 0;"},
        {"found by the dynamic loader", by_loader, {kReady}, "available 1;loaded 1;"},
        {"nowhere: the program's folder is the last try", nowhere,
         {unavailable(exe_dir + "/pellum_fsr4.so" + not_found)}, "available 0;"},
        {"version 3", with_library("version3"), {kIncompatible}, "available 0;loaded 0;"},
        {"a null slot", with_library("null_slot"), {kIncompatible}, "available 0;loaded 0;"},
        {"no export", with_library("no_export"), {kIncompatible}, "available 0;loaded 0;"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        child_run r = run_child(c.env);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.lines, c.lines) << r.err;
        EXPECT_EQ(r.answers, c.answers);
    }
}

TEST_F(Fsr4Load, RelativeLibraryPathIsTheWorkingFolder)
{
    std::map<std::string, std::string> env = with_library("logging");
    env["PELLUM_FSR4_LIBRARY"] = "./pellum_fsr4.so";
    // The relative path is resolved against the child's working folder. It loads in the fixture's
    // folder and fails in the asset folder, where the message keeps the relative form.
    child_run r = run_child(env, folder_of(fixture("logging")));
    EXPECT_EQ(r.lines, std::vector<std::string>{kReady}) << r.err;
    r = run_child(env, assets.path);
    EXPECT_EQ(r.lines, std::vector<std::string>{unavailable(
                           "./pellum_fsr4.so: cannot open shared object file: No such file or directory")})
        << r.err;
}

TEST_F(Fsr4Load, WeightFiles)
{
    struct Case {
        const char *what;
        std::function<void(const std::string &root)> make;
        std::function<std::string(const std::string &root)> line;
    };
    const std::vector<Case> cases = {
        {"all four", [](const std::string &root) { write_weights(root, kAllTiers); },
         [](const std::string &) { return std::string(kReady); }},
        {"only t1080_m0", [](const std::string &root) { write_weights(root, {"t1080_m0"}); },
         [](const std::string &root) { return missing(root + "/lite/t1080_m1/initializer.bin"); }},
        {"t2160_m0 of 27393 bytes",
         [](const std::string &root) {
             write_weights(root, kAllTiers);
             // One byte over the expected size.
             write_weights(root, {"t2160_m0"}, FSR4_LITE_WEIGHT_BYTES + 1);
         },
         [](const std::string &root) { return "[fsr4] invalid Lite weights: " + root + "/lite/t2160_m0/initializer.bin"; }},
        {"t2160_m1 empty",
         [](const std::string &root) {
             write_weights(root, kAllTiers);
             write_weights(root, {"t2160_m1"}, 0);
         },
         [](const std::string &root) { return "[fsr4] invalid Lite weights: " + root + "/lite/t2160_m1/initializer.bin"; }},
        {"none", [](const std::string &) {},
         [](const std::string &root) { return missing(root + "/lite/t1080_m0/initializer.bin"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh root for each case, so no weights are left over from the case before.
        tavo_test::TempDir root;
        c.make(root.path);
        std::map<std::string, std::string> env = with_library("logging");
        env["PELLUM_FSR4_ASSET_DIR"] = root.path;
        // A second call answers from the verdict without a second line.
        env["FSR4_TEST_EXTENTS"] = "1280x720,1280x720";
        child_run r = run_child(env);
        EXPECT_EQ(r.lines, std::vector<std::string>{c.line(root.path)}) << r.err;
        // The answer repeats for the second call, and "loaded 1" holds whether the weights were
        // ready or not.
        const std::string a = c.line(root.path) == kReady ? "available 1;" : "available 0;";
        // A library whose table was accepted stays loaded, ready or not.
        EXPECT_EQ(r.answers, a + a + "loaded 1;");
    }
}

TEST_F(Fsr4Load, AssetFolderRules)
{
    // In the process: the rule order with a program folder given.
    tavo_test::TempDir exe, root;
    write_weights(exe.path + "/fsr4", {"t1080_m0"});
    struct Case {
        const char *env_dir;
        bool exe_has_models;
        const char *data_root;
        std::string want;
    };
    // A folder with no fsr4 subfolder stands for a program folder without models.
    const std::string empty_exe = root.path;   // no fsr4 folder there
    // Traced: a set variable wins even when the program folder has models, and an empty one gives
    // "" with no fallback. When it is unset, the program folder's fsr4 is used if it holds models,
    // else data root + "/fsr4". An empty or unset data root gives the relative "fsr4".
    const std::vector<Case> cases = {
        {"/given", true, "/data", "/given"},
        {"", true, "/data", ""},
        {nullptr, true, "/data", exe.path + "/fsr4"},
        {nullptr, false, "/data", "/data/fsr4"},
        {nullptr, false, "", "fsr4"},
        {nullptr, false, nullptr, "fsr4"},
    };
    for (const Case &c : cases) {
        // "unset" shows whether a call left `out` unwritten.
        std::string out = "unset";
        EXPECT_TRUE(fsr4_asset_folder(c.env_dir, c.exe_has_models ? exe.path.c_str() : empty_exe.c_str(), c.data_root,
                                      &out));
        EXPECT_EQ(out, c.want) << (c.env_dir ? c.env_dir : "(unset)") << " " << c.exe_has_models;
    }
    std::string out;
    // 4095 characters are accepted and 4096 are refused. The data root "/" + 4090 is 4091
    // characters, and with "/fsr4" it reaches 4096, so it is refused too.
    EXPECT_TRUE(fsr4_asset_folder(std::string(4095, 'a').c_str(), nullptr, nullptr, &out));
    EXPECT_FALSE(fsr4_asset_folder(std::string(4096, 'a').c_str(), nullptr, nullptr, &out));
    EXPECT_FALSE(fsr4_asset_folder(nullptr, nullptr, ("/" + std::string(4090, 'd')).c_str(), &out));

    // Through the program: the data root, the working folder, a path too long.
    write_weights(root.path + "/fsr4", kAllTiers);
    std::map<std::string, std::string> env = with_library("logging");
    env.erase("PELLUM_FSR4_ASSET_DIR");
    env["TOLVENAR_DATA_ROOT"] = root.path;
    EXPECT_EQ(run_child(env).lines, std::vector<std::string>{kReady});
    env["TOLVENAR_DATA_ROOT"] = "";
    // With the data root empty, the relative "fsr4" is looked up in the child's working folder,
    // which holds all four tiers.
    EXPECT_EQ(run_child(env, root.path).lines, std::vector<std::string>{kReady});
    // Here the working folder's fsr4 holds only t1080_m0, so the missing line names the next tier
    // by its relative path.
    EXPECT_EQ(run_child(env, exe.path).lines, std::vector<std::string>{missing("fsr4/lite/t1080_m1/initializer.bin")});
    // "/" plus 4095 characters makes 4096, which is too long; the only line then asks for the
    // variable to be set.
    env["PELLUM_FSR4_ASSET_DIR"] = "/" + std::string(4095, 'a');
    EXPECT_EQ(run_child(env).lines,
              std::vector<std::string>{"[fsr4] set PELLUM_FSR4_ASSET_DIR to the prepared model directory"});
}

TEST_F(Fsr4Load, TheProgramsFolderHoldsTheLibrary)
{
    const std::string logging = fixture("logging");
    std::string why;
    // With no variable, the library is looked for as folder + "/pellum_fsr4.so".
    void *h = fsr4_open_library(nullptr, folder_of(logging).c_str(), &why);
    ASSERT_NE(h, nullptr) << why;
    EXPECT_NE(fsr4_table(h), nullptr);
    // The handle is closed only after its table has been checked.
    dlclose(h);
    tavo_test::TempDir empty;
    EXPECT_EQ(fsr4_open_library(nullptr, empty.path.c_str(), &why), nullptr);
    EXPECT_EQ(why, empty.path + "/pellum_fsr4.so: cannot open shared object file: No such file or directory");
    // The variable wins over the folder, and is the only try.
    EXPECT_EQ(fsr4_open_library("/nonexistent.so", folder_of(logging).c_str(), &why), nullptr);
}

TEST_F(Fsr4Load, SizeLimitAndDeviceFeatures)
{
    std::map<std::string, std::string> env = with_library("logging");
    // Width 3841 and height 2161 are each one over. Traced against the lines: call 2 repeats call
    // 1 and adds no line, call 4 logs again after a different extent, call 5 (3840x2160) gives the
    // ready verdict, and call 6 logs nothing.
    env["FSR4_TEST_EXTENTS"] = "3841x2160,3841x2160,3840x2161,3841x2160,3840x2160,3841x2160";
    child_run r = run_child(env);
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                           "[fsr4] 3841x2160 output exceeds native model limits; using spatial FSR",
                           "[fsr4] 3840x2161 output exceeds native model limits; using spatial FSR",
                           "[fsr4] 3841x2160 output exceeds native model limits; using spatial FSR",
                           kReady,
                       }))
        << r.err;
    // The library is loaded only by the first call within the limit.
    EXPECT_EQ(r.answers, "available 0;available 0;available 0;available 0;available 1;available 0;loaded 1;");
    env["FSR4_TEST_EXTENTS"] = "3841x2160";
    r = run_child(env);
    // When every extent is over the limit, the library is never loaded.
    EXPECT_EQ(r.answers, "available 0;loaded 0;");
    env["FSR4_TEST_DEVICE_OK"] = "0";
    env["FSR4_TEST_EXTENTS"] = "1280x720";
    r = run_child(env);
    // When the device check fails, nothing is logged and the library is never loaded.
    EXPECT_EQ(r.lines, std::vector<std::string>{});
    EXPECT_EQ(r.answers, "available 0;loaded 0;");
}

}  // namespace
