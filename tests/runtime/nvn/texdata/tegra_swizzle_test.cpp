#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "runtime/nvn/texdata/tegra_swizzle.h"
#include "runtime/nvn/texdata/tegra_swizzle_internal.h"
#include "tests/runtime/nvn/texdata/tegra_reference.h"

namespace {

using namespace tegra_ref;

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = uint8_t(rng());
    return v;
}

std::string describe(const image_dims &d)
{
    return std::to_string(d.wb) + "x" + std::to_string(d.hb) + "x" + std::to_string(d.depth) +
           " bpb " + std::to_string(d.bpb) + " bh " + std::to_string(d.bh) + " bd " + std::to_string(d.bd);
}

// ---- conversions against the reference ----

TEST(TegraSwizzle, SizeMatchesReference)
{
    for (image_dims d : {image_dims{1920, 1080, 1, 4, 4, 0}, image_dims{3, 5, 7, 3, 2, 2},
                         image_dims{100, 1, 1, 16, 5, 4}})
        EXPECT_EQ(tegra_block_linear_size(d.wb, d.hb, d.depth, d.bpb, d.bh, d.bd), ref_size(d)) << describe(d);
}

// Every bytes-per-block 1..16, block heights 0..5, block depths 0..4, odd sizes:
// deswizzle equals the reference, swizzle writes exactly the reference's bytes
// (GOB padding untouched), and swizzle then deswizzle is the identity.
TEST(TegraSwizzle, AllBlockShapesMatchReference)
{
    std::mt19937 rng(1234);
    for (uint32_t bpb = 1; bpb <= 16; bpb++) {
        for (int32_t bh = 0; bh <= 5; bh++) {
            for (int32_t bd = 0; bd <= 4; bd++) {
                image_dims d;
                d.bpb = bpb;
                d.bh = bh;
                d.bd = bd;
                // Odd widths in bytes (partial GOB columns and 16-byte parts),
                // heights that end mid-GOB and mid-block, depths that end mid-slab.
                d.wb = 1 + rng() % (150 / bpb + 2);
                d.hb = 1 + rng() % 45;
                d.depth = 1 + rng() % 5;
                const std::string what = describe(d);
                const uint64_t size = ref_size(d);
                ASSERT_EQ(tegra_block_linear_size(d.wb, d.hb, d.depth, d.bpb, d.bh, d.bd), size) << what;

                const std::vector<uint8_t> bl = random_bytes(size, rng());
                std::vector<uint8_t> lin(uint64_t(d.wb) * d.bpb * d.hb * d.depth, 0xEE);
                tegra_deswizzle(bl.data(), lin.data(), d.wb, d.hb, d.depth, d.bpb, d.bh, d.bd);
                ASSERT_EQ(lin, ref_deswizzle(d, bl)) << what;

                const std::vector<uint8_t> src = random_bytes(lin.size(), rng());
                std::vector<uint8_t> out(size, 0x5A), expect(size, 0x5A);
                tegra_swizzle(src.data(), out.data(), d.wb, d.hb, d.depth, d.bpb, d.bh, d.bd);
                ref_swizzle(d, src, expect);
                ASSERT_EQ(out, expect) << what;

                std::vector<uint8_t> back(src.size());
                tegra_deswizzle(out.data(), back.data(), d.wb, d.hb, d.depth, d.bpb, d.bh, d.bd);
                ASSERT_EQ(back, src) << what;
            }
        }
    }
}

TEST(TegraSwizzle, InvalidArgumentsConvertNothing)
{
    std::vector<uint8_t> src(4096, 1), dst(4096, 0);
    const struct { uint32_t wb, hb, depth, bpb; int32_t bh, bd; } cases[] = {
        {0, 4, 1, 4, 0, 0}, {4, 0, 1, 4, 0, 0}, {4, 4, 0, 4, 0, 0}, {4, 4, 1, 0, 0, 0},
        {4, 4, 1, 4, -1, 0}, {4, 4, 1, 4, 6, 0}, {4, 4, 1, 4, 0, -1}, {4, 4, 1, 4, 0, 6},
    };
    for (const auto &c : cases) {
        tegra_deswizzle(src.data(), dst.data(), c.wb, c.hb, c.depth, c.bpb, c.bh, c.bd);
        tegra_swizzle(src.data(), dst.data(), c.wb, c.hb, c.depth, c.bpb, c.bh, c.bd);
    }
    EXPECT_EQ(dst, std::vector<uint8_t>(4096, 0));
    tegra_deswizzle(nullptr, dst.data(), 4, 4, 1, 4, 0, 0);
    tegra_swizzle(src.data(), nullptr, 4, 4, 1, 4, 0, 0);
    EXPECT_EQ(dst, std::vector<uint8_t>(4096, 0));
}

// ---- the thread split ----

TEST(TegraSwizzleSplit, PartCountsAtThresholds)
{
    const struct { uint32_t wb, hb, depth, bpb; int parts; } cases[] = {
        {524287, 1, 1, 1, 1},     // below 512 KiB, and a single row anyway
        {1, 524287, 1, 1, 1},     // 524287 bytes: the caller alone
        {1, 524288, 1, 1, 4},     // 512 KiB: 4 parts
        {1024, 512, 1, 1, 4},
        {1, 2097151, 1, 1, 4},
        {1, 2097152, 1, 1, 8},    // 2 MiB: 8 parts
        {1024, 1024, 2, 1, 8},
        {87382, 3, 1, 4, 1},      // 3 rows, 1 MiB: fewer rows than parts
        {131072, 7, 1, 4, 1},     // 7 rows, 3.5 MiB: fewer rows than 8 parts
        {131072, 8, 1, 4, 8},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 16, 8}, // no wrap-around to a small total
    };
    for (const auto &c : cases)
        EXPECT_EQ(tegra_split_parts(c.wb, c.hb, c.depth, c.bpb), c.parts)
            << c.wb << "x" << c.hb << "x" << c.depth << " bpb " << c.bpb;
}

struct split_case {
    image_dims d;
    int parts;
};

class TegraSwizzleThreads : public testing::TestWithParam<split_case> {};

// Every way of running the parts gives the reference's bytes, in both
// directions, including parts whose thread fails to start.
TEST_P(TegraSwizzleThreads, SameBytesWhoeverRunsTheParts)
{
    const image_dims d = GetParam().d;
    const int parts = GetParam().parts;
    const std::string what = describe(d);
    const uint64_t size = ref_size(d);
    const std::vector<uint8_t> bl = random_bytes(size, 99);
    const std::vector<uint8_t> expect_lin = ref_deswizzle(d, bl);
    std::vector<uint8_t> expect_bl(size, 0x33);
    ref_swizzle(d, expect_lin, expect_bl);

    // threads: the exact count of parts run off the caller, or -1 when the
    // helpers share the parts out as they come (any count up to parts: the
    // helpers may take them all before the caller starts).
    const struct { tegra_split_mode mode; uint32_t fail; int threads; } runs[] = {
        {TEGRA_SPLIT_CALLER, 0, 0},
        {TEGRA_SPLIT_SPAWN, 0, parts - 1},
        {TEGRA_SPLIT_SPAWN, 0x2, parts - 2},  // part 1's thread fails
        {TEGRA_SPLIT_SPAWN, 0xFE, 0},         // every thread fails
        {TEGRA_SPLIT_POOL, 0, -1},
        {TEGRA_SPLIT_POOL, 0x8, -1},          // helper 2 missing
        {TEGRA_SPLIT_POOL, 0xFE, 0},          // no helper at all
        {TEGRA_SPLIT_AUTO, 0, -1},
    };
    for (const auto &r : runs) {
        SCOPED_TRACE(testing::Message() << what << " mode " << r.mode << " fail " << r.fail);
        std::vector<uint8_t> lin(expect_lin.size(), 0xEE);
        const tegra_convert_stats s = tegra_convert(true, bl.data(), lin.data(), d.wb, d.hb, d.depth,
                                                    d.bpb, d.bh, d.bd, r.mode, r.fail);
        EXPECT_EQ(s.parts, r.mode == TEGRA_SPLIT_CALLER ? 1 : parts);
        if (r.threads >= 0)
            EXPECT_EQ(s.threads, r.threads);
        else
            EXPECT_TRUE(s.threads >= 0 && s.threads <= parts) << s.threads;
        EXPECT_TRUE(lin == expect_lin);

        std::vector<uint8_t> out(size, 0x33);
        tegra_convert(false, expect_lin.data(), out.data(), d.wb, d.hb, d.depth, d.bpb, d.bh, d.bd,
                      r.mode, r.fail);
        EXPECT_TRUE(out == expect_bl);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, TegraSwizzleThreads,
    testing::Values(
        // 512 KiB exactly: 4 parts of 128 rows each.
        split_case{{256, 512, 1, 4, 4, 0}, 4},
        // Rows not divisible by 4 or 8, row bytes not a multiple of 64.
        split_case{{333, 401, 1, 4, 3, 0}, 4},
        split_case{{97, 1001, 2, 12, 5, 1}, 8},
        // 2 MiB of 3-byte blocks in a volume split per slice.
        split_case{{175, 100, 41, 3, 2, 3}, 8},
        // 1920x1080 RGBA8.
        split_case{{1920, 1080, 1, 4, 4, 0}, 8}));

// Several callers at once: one owns the helpers, the others convert alone;
// all get their own image right.
TEST(TegraSwizzleSplit, ConcurrentCallers)
{
    const image_dims d{300, 600, 1, 4, 4, 0}; // 703 KiB: 4 parts
    const uint64_t size = ref_size(d);
    std::vector<std::vector<uint8_t>> sources, expects;
    for (uint32_t i = 0; i < 4; i++) {
        sources.push_back(random_bytes(size, 500 + i));
        expects.push_back(ref_deswizzle(d, sources.back()));
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (uint32_t i = 0; i < 4; i++) {
        callers.emplace_back([&, i] {
            std::vector<uint8_t> lin(expects[i].size());
            for (int round = 0; round < 10; round++) {
                std::fill(lin.begin(), lin.end(), 0);
                tegra_deswizzle(sources[i].data(), lin.data(), d.wb, d.hb, d.depth, d.bpb, d.bh, d.bd);
                if (lin != expects[i])
                    failures++;
            }
        });
    }
    for (auto &t : callers)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

// Calls at gaps shorter and longer than the helpers watch before they sleep,
// small images (only watching helpers) and large ones (sleepers woken): every
// hand-off completes (a lost wake-up hangs here) with the right bytes.
TEST(TegraSwizzleSplit, HelpersWakeAfterIdleGaps)
{
    struct sized {
        image_dims d;
        int parts;
        std::vector<uint8_t> bl, expect, lin;
    } images[2] = {{{256, 520, 1, 4, 4, 0}, 4, {}, {}, {}},   // 520 KiB
                   {{512, 1040, 1, 4, 4, 0}, 8, {}, {}, {}}}; // 2080 KiB
    for (sized &im : images) {
        im.bl = random_bytes(ref_size(im.d), 31);
        im.expect = ref_deswizzle(im.d, im.bl);
        im.lin.resize(im.expect.size());
    }
    std::mt19937 rng(8);
    for (int i = 0; i < 200; i++) {
        // Mostly back to back (helpers still watching), now and then a pause.
        if (rng() % 4 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 600));
        sized &im = images[rng() % 2];
        std::fill(im.lin.begin(), im.lin.end(), 0);
        const tegra_convert_stats s = tegra_convert(true, im.bl.data(), im.lin.data(), im.d.wb, im.d.hb,
                                                    im.d.depth, im.d.bpb, im.d.bh, im.d.bd, TEGRA_SPLIT_POOL, 0);
        ASSERT_EQ(s.parts, im.parts);
        ASSERT_TRUE(im.lin == im.expect) << "call " << i;
    }
}

// ---- roughness ----

TEST(TegraRoughness, MatchesMeanVerticalDifference)
{
    // A linear image with known vertical steps, put in block-linear form by the
    // reference; measured with its own block height it gives the steps' mean.
    const image_dims d{40, 37, 1, 6, 2, 0};
    std::vector<uint8_t> lin(uint64_t(d.wb) * d.bpb * d.hb);
    std::mt19937 rng(7);
    for (auto &b : lin)
        b = uint8_t(rng());
    uint64_t sum = 0, count = 0;
    const uint64_t n = uint64_t(d.wb) * d.bpb;
    for (uint32_t y = 0; y + 1 < d.hb; y++)
        for (uint32_t x = 0; x < d.wb; x++)
            for (uint32_t c = 0; c < 4; c++) {
                sum += uint64_t(std::abs(int(lin[y * n + x * d.bpb + c]) - int(lin[(y + 1) * n + x * d.bpb + c])));
                count++;
            }
    std::vector<uint8_t> bl(ref_size(d));
    ref_swizzle(d, lin, bl);
    EXPECT_DOUBLE_EQ(tegra_layout_roughness(bl.data(), bl.size(), d.wb, d.hb, d.bpb, d.bh),
                     double(sum) / double(count));
}

TEST(TegraRoughness, TheRightBlockHeightIsSmoothest)
{
    // A smooth gradient: any wrong block height scrambles rows and roughens it.
    const image_dims d{128, 256, 1, 4, 3, 0};
    std::vector<uint8_t> lin(uint64_t(d.wb) * d.bpb * d.hb);
    for (uint32_t y = 0; y < d.hb; y++)
        for (uint32_t x = 0; x < d.wb * d.bpb; x++)
            lin[uint64_t(y) * d.wb * d.bpb + x] = uint8_t(y);
    std::vector<uint8_t> bl(ref_size(d) * 4); // room for the largest block height tried
    ref_swizzle(d, lin, bl);
    const double right = tegra_layout_roughness(bl.data(), bl.size(), d.wb, d.hb, d.bpb, 3);
    EXPECT_DOUBLE_EQ(right, 1.0);
    for (int32_t bh : {0, 1, 2, 4})
        EXPECT_GT(tegra_layout_roughness(bl.data(), bl.size(), d.wb, d.hb, d.bpb, bh), right * 1.5) << bh;
}

TEST(TegraRoughness, RefusesWhatCannotBeMeasured)
{
    std::vector<uint8_t> data(1 << 16, 0);
    EXPECT_EQ(tegra_layout_roughness(data.data(), data.size(), 16, 1, 4, 0), -1.0); // one row
    EXPECT_EQ(tegra_layout_roughness(data.data(), data.size(), 0, 16, 4, 0), -1.0);
    EXPECT_EQ(tegra_layout_roughness(data.data(), data.size(), 16, 16, 0, 0), -1.0);
    EXPECT_EQ(tegra_layout_roughness(nullptr, data.size(), 16, 16, 4, 0), -1.0);
    EXPECT_EQ(tegra_layout_roughness(data.data(), data.size(), 16, 16, 4, 9), -1.0);
    // 16x16 RGBA8 with block height 1 needs exactly 1 GOB column x 1 block of 1 KiB.
    EXPECT_EQ(tegra_layout_roughness(data.data(), 1023, 16, 16, 4, 1), -1.0);
    EXPECT_EQ(tegra_layout_roughness(data.data(), 1024, 16, 16, 4, 1), 0.0);
}

}  // namespace
