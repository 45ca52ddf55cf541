// Index expansion of the modes Vulkan cannot draw (fans, polygons, quads),
// checked against an independent Python reference over a table of cases:
// every index type, with and without guest indices, trailing incomplete
// quads, too-short fans, and values at the top of each index width. Also
// the bytes of the resolution-scale block for a table of texture units.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/nvn/vulkan/draw/vk_bind_internal.h"
#include "runtime/nvn/vulkan/draw/vk_input.h"
#include "tests/support/test_util.h"

namespace {

struct expand_case {
    uint32_t mode;
    int type; // -1: no indices, first + i
    uint32_t first;
    uint32_t count; // used without indices
    std::vector<uint32_t> indices;
};

const std::vector<expand_case> &cases()
{
    static const std::vector<expand_case> c = {
        {7, -1, 0, 6, {}},                       // one quad; two trailing vertices dropped
        {7, -1, 100, 8, {}},                     // two quads from a first vertex
        {7, -1, 0, 3, {}},                       // nothing drawn
        {6, -1, 0, 2, {}},                       // a two-vertex fan draws nothing
        {6, -1, 7, 3, {}},                       // one triangle
        {9, -1, 1, 6, {}},                       // polygon as a fan
        {6, 0, 0, 0, {5, 255, 3, 9, 0}},         // 8-bit; 0xff is an index here
        {7, 0, 0, 0, {1, 2, 3, 4, 5, 6, 7}},     // 8-bit quads, trailing three dropped
        {6, 1, 0, 0, {65535, 1, 2, 40000}},      // 16-bit
        {7, 1, 0, 0, {10, 11, 12, 13, 20, 21, 22, 23}},
        {9, 2, 0, 0, {4000000000u, 1, 70000, 3, 9}}, // 32-bit
        {7, 2, 0, 0, {0xffffffffu, 0, 1, 2}},
        {9, 2, 0, 0, {42}},                      // one vertex: nothing
    };
    return c;
}

std::vector<uint8_t> packed(const expand_case &c)
{
    const size_t w = c.type == 0 ? 1 : c.type == 1 ? 2 : 4;
    std::vector<uint8_t> out(c.indices.size() * w + 4);
    for (size_t i = 0; i < c.indices.size(); i++) std::memcpy(out.data() + i * w, &c.indices[i], w);
    return out;
}

std::vector<std::string> reference_lines()
{
    std::ostringstream in;
    for (const expand_case &c : cases()) {
        in << c.mode << ' ' << c.type << ' ' << c.first;
        if (c.type < 0)
            in << ' ' << c.count;
        else
            for (uint32_t v : c.indices) in << ' ' << v;
        in << '\n';
    }
    tavo_test::RunOptions opt;
    opt.stdin_data = in.str();
    const std::string script = tavo_test::source_dir() + "/tests/runtime/nvn/vulkan/index_expand_ref.py";
    tavo_test::RunResult r = tavo_test::run({"/usr/bin/python3", script}, opt);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    return lines;
}

TEST(VkInputExpand, MatchesPythonReference)
{
    const std::vector<std::string> ref = reference_lines();
    ASSERT_EQ(ref.size(), cases().size());
    for (size_t i = 0; i < cases().size(); i++) {
        const expand_case &c = cases()[i];
        const std::vector<uint8_t> bytes = packed(c);
        const uint32_t count = c.type < 0 ? c.count : (uint32_t)c.indices.size();
        uint32_t n = 12345;
        const uint32_t *list =
            vk_expand_indices(c.mode, count, c.type < 0 ? nullptr : bytes.data(), c.type < 0 ? 2 : c.type, c.first, &n);
        std::string got;
        for (uint32_t k = 0; k < n; k++) got += (k ? " " : "") + std::to_string(list[k]);
        EXPECT_EQ(got, ref[i]) << "case " << i << " mode " << c.mode << " type " << c.type;
        EXPECT_EQ(list[n], 0u) << "a 0 follows the last index (case " << i << ")";
    }
}

TEST(VkInputExpand, GrowsForLongLists)
{
    // A fan of 100,000 vertices needs far more than any earlier case.
    uint32_t n = 0;
    const uint32_t *list = vk_expand_indices(6, 100000, nullptr, 2, 5, &n);
    ASSERT_EQ(n, 3u * 99998);
    EXPECT_EQ(list[0], 5u);
    EXPECT_EQ(list[n - 2], 5u + 99998);
    EXPECT_EQ(list[n - 1], 5u + 99999);
}

TEST(VkInputExpand, ExpandedModes)
{
    for (uint32_t mode = 0; mode < 12; mode++)
        EXPECT_EQ(vk_input_expanded_mode(mode), mode == 6 || mode == 7 || mode == 9) << mode;
}

// RScale: vec4 0 the resolution record, 1 + n each unit's scales and D16
// flag, 65 + n the sampling correction of unevenly scaled scene targets.
// Expected values are worked out by hand from the sizes.
TEST(VkRscale, BlockBytes)
{
    const vk_rscale_unit units[4] = {
        {1.0f, 1.0f, 0, 0, 64, 64, 64, 64},              // plain texture
        {1.5f, 1.0f, 0, 1, 1280, 720, 2048, 1024},       // scene target, m = 1
        {2.0f, 1.5f, 1, 1, 1280, 720, 1920, 1080},       // D16 scene target, m = 1.5: covers it all
        {1.5f, 1.0f, 0, 0, 1280, 720, 2048, 1024},       // uneven but not a scene target
    };
    struct row {
        int fragment, correction;
        const float *resolution;
        float want0[4];
        float want_corr[4][4];
    };
    const float res[4] = {0.5f, 0.25f, 3.0f, 4.0f};
    const row rows[] = {
        {1, 1, res, {0.5f, 0.25f, 3.0f, 4.0f},
         {{0, 0, 0, 0}, {0.625f, 0.703125f, 0.1875f, 0.1484375f}, {1.0f, 1.0f, 0.0f, 0.0f}, {0, 0, 0, 0}}},
        {1, 0, nullptr, {1, 1, 0, 0}, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
        {0, 1, nullptr, {1, 1, 0, 0}, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
    };
    for (const row &r : rows) {
        float out[516];
        std::memset(out, 0xff, sizeof out);
        vk_rscale_fill(units, 4, r.fragment, r.correction, r.resolution, out);
        for (int c = 0; c < 4; c++) EXPECT_EQ(out[c], r.want0[c]) << c;
        for (int n = 0; n < 4; n++) {
            EXPECT_EQ(out[4 * (1 + n) + 0], units[n].sx);
            EXPECT_EQ(out[4 * (1 + n) + 1], units[n].sy);
            EXPECT_EQ(out[4 * (1 + n) + 2], n == 2 ? 1.0f : 0.0f);
            EXPECT_EQ(out[4 * (1 + n) + 3], 0.0f);
            for (int c = 0; c < 4; c++)
                EXPECT_FLOAT_EQ(out[4 * (65 + n) + c], r.want_corr[n][c])
                    << "unit " << n << " component " << c << " fragment " << r.fragment;
        }
        for (int v = 5; v < 65; v++) EXPECT_EQ(out[4 * v], 0.0f) << "unused unit " << v;
        EXPECT_EQ(out[515], 0.0f);
    }
}

}  // namespace
