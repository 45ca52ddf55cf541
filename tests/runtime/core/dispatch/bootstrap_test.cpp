// The NVN bootstrap: names asked by the game become HLE stubs; names with a
// host function route to it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/core/diag/diag_coverage.h"
#include "runtime/core/diag/diag_internal.h"
#include "runtime/core/dispatch/guest_cpu.h"
#include "runtime/core/dispatch/hle.h"
#include "runtime/core/plat/plat.h"
#include "tests/support/test_util.h"

namespace {

// Registered as a host row under the name the bootstrap tests resolve; the stub they get must
// point here.
void test_nvn_host_fn(guest_cpu *cpu) { cpu->x[0] = 0x4242; }
TAVO_HLE_ROW("nvnTestBootstrapHostFunction", test_nvn_host_fn);

// Names live in guest memory, as the game's do.
constexpr uint64_t k_names = 0x7100F00000;

// Each slot is 0x200 bytes from k_names and is committed before the copy, which includes the
// terminator. Slot 9 lies at 0x7100F01200; writing it again replaces its text in place.
uint64_t guest_text(uint32_t slot, const std::string &text)
{
    const uint64_t addr = k_names + 0x200ull * slot;
    plat_commit(addr, 0x200);
    std::memcpy(reinterpret_cast<void *>(addr), text.c_str(), text.size() + 1);
    return addr;
}

hle_fn row_fn(const char *name)
{
    // Rows without a name are skipped. An unknown name gives nullptr.
    for (const hle_row *r = hle_rows_begin(); r < hle_rows_end(); r++)
        if (r->name && std::strcmp(r->name, name) == 0) return r->fn;
    return nullptr;
}

uint64_t call_row(const char *row, uint64_t x0, uint64_t x1 = 0)
{
    guest_cpu cpu{};
    cpu.x[0] = x0;
    cpu.x[1] = x1;
    hle_fn fn = row_fn(row);
    // A missing row fails the test instead of crashing on a null call.
    EXPECT_NE(fn, nullptr) << row;
    if (fn) fn(&cpu);
    return cpu.x[0];
}

// For example, HLE_STUB_BASE + 3 * HLE_STUB_SIZE gives index 3.
uint32_t stub_index(uint64_t addr) { return (uint32_t)((addr - HLE_STUB_BASE) / HLE_STUB_SIZE); }

TEST(NvnBootstrap, NamesWithHostFunctionsGetTheirStubs)
{
    const uint64_t a = call_row("nvnBootstrapLoader", guest_text(0, "nvnTestBootstrapHostFunction"));
    ASSERT_GE(a, HLE_STUB_BASE);
    ASSERT_LT(a, HLE_STUB_BASE + HLE_STUB_SIZE * HLE_STUB_MAX);
    EXPECT_EQ(a % HLE_STUB_SIZE, 0u);
    EXPECT_STREQ(hle_stub_name(stub_index(a)), "nvnTestBootstrapHostFunction");
    EXPECT_EQ(hle_stub_fn(stub_index(a)), &test_nvn_host_fn);
    // Resolving twice, through either entry point, gives the same stub.
    EXPECT_EQ(call_row("nvnBootstrapLoader", guest_text(1, "nvnTestBootstrapHostFunction")), a);
    EXPECT_EQ(call_row("nvnDeviceGetProcAddress", 0x7200000000, guest_text(2, "nvnTestBootstrapHostFunction")), a);
}

TEST(NvnBootstrap, NamesWithoutHostFunctionsStillGetAStub)
{
    // Set even though empty; the expected resolve lines below appear with it set.
    setenv("TAVO_TRACE_NVN", "", 1);
    ::testing::internal::CaptureStderr();
    const uint64_t a = call_row("nvnBootstrapLoader", guest_text(3, "nvnTestNoSuchEntryPoint"));
    const uint64_t h = call_row("nvnBootstrapLoader", guest_text(4, "nvnTestBootstrapHostFunction"));
    std::string err = ::testing::internal::GetCapturedStderr();
    unsetenv("TAVO_TRACE_NVN");
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, h);
    EXPECT_EQ(hle_stub_fn(stub_index(a)), nullptr);
    EXPECT_EQ(err,
              "[nvn] resolve nvnTestNoSuchEntryPoint -> UNIMPLEMENTED\n"
              "[nvn] resolve nvnTestBootstrapHostFunction -> host\n");
}

TEST(NvnBootstrap, SkippedHostFunctionsResolveAsUnimplemented)
{
    // The skip text is part of the requested name, so its host function is left out and the stub
    // has none.
    setenv("TOLVENAR_HLE_SKIP", "SkippedHost", 1);
    const uint64_t a = call_row("nvnBootstrapLoader", guest_text(5, "nvnTestSkippedHostFunction"));
    unsetenv("TOLVENAR_HLE_SKIP");
    EXPECT_EQ(hle_stub_fn(stub_index(a)), nullptr);
}

TEST(NvnBootstrap, EmptyNullAndUnreadableNamesGiveZero)
{
    // Bad names must not use up any stubs, which the count after the calls checks.
    const uint32_t before = hle_stub_count();
    EXPECT_EQ(call_row("nvnBootstrapLoader", 0), 0u);
    EXPECT_EQ(call_row("nvnBootstrapLoader", guest_text(6, "")), 0u);
    EXPECT_EQ(call_row("nvnDeviceGetProcAddress", 0x7200000000, 0), 0u);
    EXPECT_EQ(call_row("nvnDeviceGetProcAddress", 0x7200000000, guest_text(7, "")), 0u);
    // Outside the guest window, and a name with no end inside its 256 bytes.
    EXPECT_EQ(call_row("nvnBootstrapLoader", 0x10000), 0u);
    // Three hundred bytes with no terminator inside the first 256.
    EXPECT_EQ(call_row("nvnBootstrapLoader", guest_text(8, std::string(300, 'n'))), 0u);
    EXPECT_EQ(hle_stub_count(), before);
}

TEST(NvnBootstrap, GetProcAddressRecordsUsage)
{
    tavo_test::TempDir tmp;
    setenv("TAVO_USAGE", tmp.file("usage.txt").c_str(), 1);
    diag_coverage_reset();
    call_row("nvnDeviceGetProcAddress", 0x7200000000, guest_text(9, "nvnTestUsageName"));
    call_row("nvnDeviceGetProcAddress", 0x7200000000, guest_text(9, "nvnTestUsageName"));
    call_row("nvnBootstrapLoader", guest_text(9, "nvnTestUsageName"));
    // Only the two GetProcAddress calls are counted, not the loader call. The file holds one line
    // for the name, ending in 1.
    EXPECT_EQ(diag_usage_count("nvn", "nvnTestUsageName"), 2u);
    EXPECT_EQ(tavo_test::read_file(tmp.file("usage.txt")), "nvn\tnvnTestUsageName\t1\n");
    unsetenv("TAVO_USAGE");
    diag_coverage_reset();
}

}  // namespace
