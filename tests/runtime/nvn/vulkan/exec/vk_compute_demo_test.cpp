// The demo game's compute scenario through the program on lavapipe with
// validation, in a working folder of its own: a compute program fills three
// buffers of the guest heap (two 1000 bytes apart, one far away) after an
// empty 0 x 4 x 4 dispatch; the game checks every word and prints the CRC of
// the three buffers, which must equal the CRC this test computes from the
// scenario's description, through the heap import, the staging snapshot
// (TOLVENAR_VK_NO_GMEM) and without the fast buffer (TOLVENAR_VK_GMEM_FAST=0).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/runtime/nvn/vulkan/vk_demo_validation.h"
#include "tests/support/test_util.h"

namespace {

constexpr uint32_t kGroups = 4, kLocal = 64, kWords = kGroups * kLocal;

// Thread t of group g (i = 64g + t) writes A[i] = i, B[i] = 4i + g,
// C[i] = 256t + g; the CRC runs over A, B and C in that order.
std::vector<uint8_t> expected_buffers()
{
    std::vector<uint8_t> out;
    for (int k = 0; k < 3; k++)
        for (uint32_t i = 0; i < kWords; i++) {
            const uint32_t g = i / kLocal, t = i % kLocal;
            const uint32_t w = k == 0 ? i : k == 1 ? 4 * i + g : 256 * t + g;
            for (int b = 0; b < 4; b++) out.push_back((uint8_t)(w >> (8 * b)));
        }
    return out;
}

tavo_test::RunResult run_compute(const std::string &name, const std::string &value)
{
    tavo_test::TempDir cwd;
    tavo_test::RunOptions opt;
    opt.cwd = cwd.path;
    opt.set_env = {{"TAVO_DEMO_SCENARIO", "compute"},
                   {"TOLVENAR_DATA_ROOT", tavo_test::package_dir()},
                   {"TOLVENAR_VK_VALIDATION", "1"}};
    opt.unset_env = {"TOLVENAR_GAME_LIB", "TAVO_RELAUNCH", "TAVO_DETERMINISTIC", "TAVO_STRICT",
                     "TOLVENAR_VK_NO_GMEM", "TOLVENAR_VK_GMEM_FAST"};
    if (!name.empty()) opt.set_env[name] = value;
    opt.timeout_s = 240;
    return tavo_test::run({tavo_test::package_dir() + "/build/tavo", tavo_test::package_dir() + "/targets"}, opt);
}

TEST(ComputeDemo, WordsAndCrcThroughImportStagingAndDirect)
{
    char want[96];
    std::snprintf(want, sizeof want, "[demo] compute: words check passed (%u words), crc %08x\n",
                  3 * kWords + 4 * 64 + 250 + kWords, tavo_test::crc32(expected_buffers()));
    const struct {
        const char *name, *value, *line; // a line the path prints, or null
    } k_paths[] = {
        {"", "", "[vk] guest heap imported for shader global memory"},
        {"TOLVENAR_VK_NO_GMEM", "1", "[gmem] staging fallback"},
        {"TOLVENAR_VK_GMEM_FAST", "0", nullptr},
    };
    for (const auto &p : k_paths) {
        SCOPED_TRACE(std::string(p.name) + "=" + p.value);
        const auto r = run_compute(p.name, p.value);
        EXPECT_EQ(r.signal, 0) << r.err;
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.err.find(want), std::string::npos) << "want " << want << r.err;
        EXPECT_NE(r.err.find("[demo] main returned 0\n"), std::string::npos) << r.err;
        if (p.line) {
            EXPECT_NE(r.err.find(p.line), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.err.find("FATAL"), std::string::npos) << r.err;
        EXPECT_EQ(vk_demo::unexpected_validation(r.err), std::vector<std::string>{});
        EXPECT_TRUE(tavo_test::lines_with(r.err, "[vk] draw skipped").empty()) << r.err;
    }
}

}  // namespace
