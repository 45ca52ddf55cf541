// The demo game-code library on the demo game's modules, in this process:
// found in the package by the loader's search, its tables behind every
// function of both modules, and nn::init::Start run on the test thread with
// the two initialiser stubs, through each scenario of the game's main.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <string>

#include "runtime/core/boot.h"
#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/loader/gamelib.h"
#include "runtime/core/dispatch/hle.h"
#include "runtime/core/loader/loader.h"
#include "runtime/core/plat/plat.h"
#include "tavo_build_config.h"
#include "tests/support/demo_description.h"
#include "tests/support/test_util.h"

namespace {

const char k_start[] = "_ZN2nn4init5StartEmmPFvvES2_";

std::string hex(uint64_t v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", (unsigned long long)v);
    return buf;
}

class DemoLibrary : public testing::Test {
protected:
    static inline std::string s_gamelib_line;

    static void SetUpTestSuite()
    {
        // The clock names its source on first use; the demo's SDK sleeps
        // through the kernel, which reads it, and that line would fall into
        // a captured scenario's output.
        plat_now_ns();
        const std::string pkg = tavo_test::package_dir();
        setenv("TOLVENAR_DATA_ROOT", pkg.c_str(), 1);
        unsetenv("TOLVENAR_GAME_LIB");
        testing::internal::CaptureStderr();
        loader_load((pkg + "/targets/exefs").c_str());
        testing::internal::GetCapturedStderr();
        char err[256];
        testing::internal::CaptureStderr();
        const bool ok = gamelib_load((pkg + "/targets").c_str(), err, sizeof err);
        s_gamelib_line = testing::internal::GetCapturedStderr();
        if (!ok) s_gamelib_line = std::string("not loaded: ") + err;
        dispatch_init();
    }

    // nn::init::Start as the kernel starts it on the main thread: its own
    // handle in x0, 0 in x1, the two initialiser stubs in x2 and x3.
    static std::string run_start(const char *scenario, guest_cpu *cpu_out = nullptr, bool capture = true)
    {
        if (scenario)
            setenv("TAVO_DEMO_SCENARIO", scenario, 1);
        else
            unsetenv("TAVO_DEMO_SCENARIO");
        guest_cpu cpu{};
        cpu.x[0] = 0x101;
        cpu.x[2] = hle_register("<rtld_init_sdk>", rtld_init_sdk);
        cpu.x[3] = hle_register("<rtld_init_main>", rtld_init_main);
        if (capture) testing::internal::CaptureStderr();
        guest_call(&cpu, loader_find_symbol(k_start));
        if (cpu_out) *cpu_out = cpu;
        return capture ? testing::internal::GetCapturedStderr() : "";
    }

    // For death tests: the output must reach the real standard error.
    static void run_start_uncaptured(const char *scenario) { run_start(scenario, nullptr, false); }

    static std::string frame_line(int n) { return "[demo] frame " + std::to_string(n) + ": tavo demo\n"; }

    // What Start prints before the game's main function runs.
    static std::string start_lines()
    {
        return "[demo] nn::init::Start (thread handle 101)\n"
               "init sdk (DT_INIT " + hex(g_modules[1].init) + ", 0 init_array entries)\n"
               "[demo] sdk initialiser (demo-sdk 1.0)\n"
               "init main (DT_INIT 0, 1 init_array entries)\n"
               "[demo] main static initialiser\n";
    }
};

using DemoLibraryDeath = DemoLibrary;

TEST_F(DemoLibrary, FoundInThePackageAndAccepted)
{
    const std::string path = tavo_test::package_dir() + "/gamebuild/kestrum.so";
    EXPECT_EQ(s_gamelib_line, "[gamelib] " + path + " (" + std::to_string(tavo_test::demo_module("main").functions) +
                                  " + " + std::to_string(tavo_test::demo_module("sdk").functions) + " functions)\n");
    const GameLibTables *t = gamelib_tables();
    ASSERT_NE(t, nullptr);
    // The record and the identity file carry the project's build id.
    EXPECT_STREQ(t->build_id, TAVO_BUILD_ID);
    EXPECT_EQ(tavo_test::read_file(path + ".id"), std::string(TAVO_BUILD_ID) + "\n");
}

TEST_F(DemoLibrary, EveryFunctionOfBothModulesHasItsHostFunction)
{
    // Every defined function symbol of the modules' symbol tables, plus the
    // local initialiser the init array names, and nothing else.
    std::set<uint64_t> functions;
    for (int m = 0; m < g_nmodules; m++) {
        const guest_module &mod = g_modules[m];
        for (uint64_t i = 1; i < mod.nsyms; i++) {
            const uint8_t *sym = (const uint8_t *)(uintptr_t)(mod.symtab + 24 * i);
            uint16_t shndx;
            uint64_t value;
            std::memcpy(&shndx, sym + 6, 2);
            std::memcpy(&value, sym + 8, 8);
            if ((sym[4] & 0xF) == 2 && shndx != 0) functions.insert(mod.base + value);
        }
    }
    ASSERT_EQ(g_modules[0].init_arraysz, 8u);
    uint64_t static_init;
    std::memcpy(&static_init, (const void *)(uintptr_t)g_modules[0].init_array, 8);
    functions.insert(static_init);
    // The local initialiser is the only local function with a symbol of its own.
    EXPECT_EQ(functions.size(), (size_t)(tavo_test::demo_module("main").global_functions +
                                         tavo_test::demo_module("sdk").global_functions + 1));

    const GameLibTables *t = gamelib_tables();
    ASSERT_NE(t, nullptr);
    std::set<uint64_t> table;
    for (uint64_t i = 0; i < *t->count1; i++) table.insert(t->addr1[i]);
    for (uint64_t i = 0; i < *t->count2; i++) table.insert(t->addr2[i]);
    // The tables hold these and the one local callback (the memory callback
    // of the nvn-queue scenario), which has no dynamic symbol.
    EXPECT_EQ(table.size(), functions.size() + 1);
    EXPECT_TRUE(std::includes(table.begin(), table.end(), functions.begin(), functions.end()));
    for (uint64_t a : table) EXPECT_NE(dispatch_lookup(a), nullptr) << std::hex << a;
    // Table 1 is the main module, table 2 the sdk.
    for (uint64_t i = 0; i < *t->count1; i++) EXPECT_LT(t->addr1[i], LOADER_SDK_BASE);
    for (uint64_t i = 0; i < *t->count2; i++) EXPECT_GE(t->addr2[i], LOADER_SDK_BASE);
}

TEST_F(DemoLibrary, StartRunsTheInitialisersThenTheDefaultScenario)
{
    guest_cpu cpu{};
    const std::string out = run_start(nullptr, &cpu);
    EXPECT_EQ(out, start_lines() +
                       "[demo] scenario boot: three frames through the hook table\n" + frame_line(1) + frame_line(2) +
                       frame_line(3) + "[demo] boot: 3 frames\n[demo] main returned 0\n");
    EXPECT_EQ(cpu.x[0], 0u);
    EXPECT_EQ(cpu.x[30], 0u); // guest_call's own link register, restored
}

TEST_F(DemoLibrary, ImportsScenario)
{
    const std::string out = run_start("imports");
    const uint64_t title = loader_find_symbol("g_demo_title");
    const uint64_t lr = loader_find_symbol("nnMain") + 0x58;
    std::string unimplemented;
    for (int i = 0; i < 3; i++)
        unimplemented += "[hle] UNIMPLEMENTED _ZN2nn2fs8MountRomEPKcPvm (x0=" + hex(title) + " x1=100" +
                         std::to_string(i) + " lr=" + hex(lr) + ") -> returning 0\n";
    // The NVN loader's answer is the entry point's stub.
    const uint64_t proc = hle_register("nvnDeviceGetProcAddress", nullptr);
    EXPECT_EQ(out, start_lines() +
                       "[demo] scenario imports: a host import, an unimplemented import, a call into the sdk\n" +
                       "[demo] imports: nvnBootstrapLoader(nvnDeviceGetProcAddress) = " + hex(proc) + "\n" +
                       unimplemented + "[demo] imports: MountRom answered 0 4 of 4 times\n[demo] main returned 0\n");
    EXPECT_GE(proc, HLE_STUB_BASE);
}

TEST_F(DemoLibrary, UnknownScenario)
{
    guest_cpu cpu{};
    const std::string out = run_start("no-such-scenario", &cpu);
    EXPECT_TRUE(std::regex_search(out, std::regex("\n\\[demo\\] unknown scenario no-such-scenario; scenarios:"
                                                  "( [a-z-]+)+\n\\[demo\\] main returned 1\n$")))
        << out;
    for (const char *name : {" boot", " imports", " brk", " udf", " bad-branch"})
        EXPECT_NE(out.find(name), std::string::npos) << name;
}

TEST_F(DemoLibraryDeath, FaultScenariosStop)
{
    const uint64_t main_fn = loader_find_symbol("nnMain");
    EXPECT_DEATH(run_start_uncaptured("brk"), "FATAL: brk #1000 at " + hex(main_fn + 0x60) + "\nhost backtrace");
    EXPECT_DEATH(run_start_uncaptured("udf"), "FATAL: undefined instruction / trap at " + hex(main_fn + 0x64) + "\n");
    EXPECT_DEATH(run_start_uncaptured("bad-branch"), "FATAL: no function at " + hex(loader_find_symbol("demo_frame") + 8) +
                                              " \\(lr=" + hex(main_fn + 0x6c) + " nnMain\\+6c\\)\n");
}

TEST_F(DemoLibraryDeath, StrictModeStopsAtTheUnimplementedImport)
{
    setenv("TAVO_STRICT", "1", 1);
    EXPECT_DEATH(run_start_uncaptured("imports"), "STRICT MODE: guest called the unimplemented import _ZN2nn2fs8MountRomEPKcPvm\n");
    unsetenv("TAVO_STRICT");
}

} // namespace
