// Memory instructions on lavapipe: accesses that start inside a fast range
// and end past it, local memory wrapping at 1 KiB, atomics inside and
// outside the window, and subgroup shuffles across lavapipe's eight lanes.
#include <gtest/gtest.h>

#include "tests/runtime/nvn/maxwell/shader_harness_check.h"

using namespace shader_harness;

namespace {

class MaxwellMemoryGpu : public testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(gpu_available(&why)) << why;
    }
    void TearDown() override
    {
        maxwell_gmem_base = 0;
        maxwell_gmem_size = 0;
    }
};

constexpr uint64_t kBase = 0x7240000000ull;

TEST_F(MaxwellMemoryGpu, AccessesReachingPastAFastRangeUseTheWindow)
{
    maxwell_gmem_base = kBase;
    maxwell_gmem_size = 1024;
    program p;
    p.add(mov32i(2, (uint32_t)kBase));
    p.add(mov32i(3, (uint32_t)(kBase >> 32)));
    p.add(ldg(4, 2, 260, G_64, true));     // starts in the last word of the range, ends past it
    p.add(stg(4, 2, 0, G_64, true));
    p.add(ldg(6, 2, 256, G_64, true));     // wholly inside: from the fast buffer
    p.add(stg(6, 2, 8, G_64, true));
    p.add(mov32i(8, 0x11223344u));
    p.add(mov32i(9, 0x55667788u));
    p.add(stg(8, 2, 260, G_64, true));     // straddling store: to the window
    p.add(ldg(10, 2, 262, G_U16, true));   // a half-word inside the range
    p.add(stg(10, 2, 16, G_32, true));
    p.add(exit_());
    p.finish();
    model m;
    m.gmem.assign(256, 0);
    for (uint32_t i = 0; i < 256; i++) m.gmem[i] = 0x1000u + i;
    m.gfast = {0xAAAA0001u, 0xBBBB0002u, 0xCCCC0003u, 0xDDDD0004u};
    m.ranges.push_back({256, 8, 0});
    expect_compute_like_model(p, m, kBase);
    model want = m;
    want.words = p.words();
    want.compute = true;
    want.gmem_base = kBase;
    want.run();
    EXPECT_EQ(want.gmem[0], 0x1000u + 65);   // the window's words, not the fast buffer's
    EXPECT_EQ(want.gmem[1], 0x1000u + 66);
    EXPECT_EQ(want.gmem[2], 0xAAAA0001u);
    EXPECT_EQ(want.gmem[65], 0x11223344u);
    EXPECT_EQ(want.gfast[1], 0xBBBB0002u);   // untouched by the straddling store
    EXPECT_EQ(want.gmem[4], 0xBBBBu);
}

TEST_F(MaxwellMemoryGpu, LocalMemoryWrapsAtOneKibibyte)
{
    program p;
    p.add(mov32i(0, 0xCAFE0001u));
    p.add(mov32i(1, 0xCAFE0002u));
    p.add(stl(0, RZ, 0, G_64));
    p.add(ldl(2, RZ, 1024));                   // word 0 again
    p.add(ldl(3, RZ, 1028 + 1024));            // word 1
    p.add(mov32i(4, 0xA5));
    p.add(stl(4, RZ, 1027, G_U8));             // the top byte of word 256 = word 0
    p.add(ldl(5, RZ, 0));
    p.add(ldl(6, RZ, 3, G_S8));
    p.add(exit_());
    p.finish();
    model m;
    expect_fragment_like_model(p, 8, &m);
    EXPECT_EQ(m.reg(2), 0xCAFE0001u);
    EXPECT_EQ(m.reg(5), 0xA5FE0001u);
    EXPECT_EQ(m.reg(6), 0xFFFFFFA5u);
}

TEST_F(MaxwellMemoryGpu, AtomicsInsideAndOutsideTheWindow)
{
    maxwell_gmem_base = 0x10000;
    maxwell_gmem_size = 256;
    program p;
    p.add(mov32i(0, 0x10000));
    p.add(mov32i(1, 5));
    p.add(mov32i(2, 0xFFFFFFF0u));
    p.add(atom(4, 0, 0, 1, 0));            // add
    p.add(atom(5, 0, 4, 2, 1));            // unsigned min
    p.add(atom(6, 0, 8, 2, 2));            // unsigned max
    p.add(atom(7, 0, 12, 1, 7));           // xor
    p.add(atom(8, 0, 16, 1, 8));           // exchange
    p.add(atom(9, 0, 256, 1, 0));          // outside: 0, nothing written
    p.add(atom(10, 0, 2, 1, 0));           // unaligned: 0
    p.add(exit_());
    p.finish();
    model m;
    m.words = p.words();
    m.gmem_base = 0x10000;
    m.gmem.assign(64, 0);
    for (uint32_t i = 0; i < 8; i++) m.gmem[i] = 100 + i;
    const std::vector<uint32_t> gmem0 = m.gmem;
    m.run();
    ASSERT_EQ(m.error, "");
    maxwell_options o = uint_fragment_options();
    std::vector<uint32_t> spirv;
    result_ptr r = translate_checked(p, MAXWELL_STAGE_FRAGMENT, header().fragment(0xFFF), o, &spirv);
    ASSERT_TRUE(r->text);
    gpu_inputs in;
    in.gmem = gmem0;
    in.width = in.height = 1;              // one fragment: one atomic each
    gpu_output g = gpu_run(r.get(), spirv, in);
    ASSERT_EQ(g.error, "");
    EXPECT_TRUE(g.messages.empty()) << g.messages.front();
    EXPECT_EQ(g.gmem, m.gmem);
    for (int k = 4; k < 11; k++) EXPECT_EQ(g.at(k / 4, 0, 0, k % 4), m.reg((unsigned)k)) << k;
    EXPECT_EQ(m.gmem[0], 105u);
    EXPECT_EQ(m.reg(9), 0u);
}

TEST_F(MaxwellMemoryGpu, ShufflesAcrossEightLanes)
{
    maxwell_gmem_base = kBase;
    maxwell_gmem_size = 1024;
    program p;
    p.add(mov32i(2, (uint32_t)kBase));
    p.add(mov32i(3, (uint32_t)(kBase >> 32)));
    p.add(s2r(0, 33));                        // lane = thread x
    p.add(mov32i(6, 5));
    p.add(shl_r(1, 0, 6));                    // r1 = lane * 32 (byte offset of the lane's row)
    p.add(iadd_r(2, 2, 1));
    p.add(iadd32i(4, 0, 100));                // value = lane + 100
    const unsigned cases[5][2] = {{1, 3}, {2, 3}, {4, 3}, {1, 1}, {1, 2}};
    for (unsigned k = 0; k < 5; k++) {
        p.add(shfl_i(5, 4, cases[k][0], cases[k][1]));
        p.add(stg(5, 2, (int32_t)(4 * k), G_32, true));
    }
    p.add(exit_());
    p.finish();
    maxwell_options o = glsl_options();
    std::vector<uint32_t> spirv;
    result_ptr r = translate_checked(p, MAXWELL_STAGE_COMPUTE, header(), o, &spirv);
    ASSERT_TRUE(r->text);
    gpu_inputs in;
    in.gmem.assign(256, 0);
    in.local_size[0] = 8;
    gpu_output g = gpu_run(r.get(), spirv, in);
    ASSERT_EQ(g.error, "");
    EXPECT_TRUE(g.messages.empty()) << g.messages.front();
    for (uint32_t lane = 0; lane < 8; lane++) {
        SCOPED_TRACE(lane);
        EXPECT_EQ(g.gmem[lane * 8 + 0], 100 + (lane ^ 1));
        EXPECT_EQ(g.gmem[lane * 8 + 1], 100 + (lane ^ 2));
        EXPECT_EQ(g.gmem[lane * 8 + 2], 100 + (lane ^ 4));
        if (lane >= 1) {
            EXPECT_EQ(g.gmem[lane * 8 + 3], 100 + lane - 1);   // up 1
        }
        if (lane <= 6) {
            EXPECT_EQ(g.gmem[lane * 8 + 4], 100 + lane + 1);   // down 1
        }
    }
}

}  // namespace

namespace {

// RZ as the data register of a 64- or 128-bit access reads zeros and drops
// the loaded words for the whole group: `STL.128 [R1], RZ` clears memory.
TEST_F(MaxwellMemoryGpu, WideAccessesOfRzReadZerosAndDropLoads)
{
    program local;
    for (unsigned k = 0; k < 4; k++) local.add(mov32i(4 + k, 0xC0DE0000u + k));
    local.add(mov32i(1, 16));
    local.add(stl(4, RZ, 0, G_128));
    local.add(stl(4, 1, 0, G_128));
    local.add(stl(RZ, 1, 0, G_128));    // clears the second copy
    local.add(stl(RZ, RZ, 8, G_64));    // and the upper half of the first
    local.add(ldl(RZ, RZ, 0, G_128));   // loaded and dropped
    local.add(ldl(RZ, 1, 0, G_64));
    local.add(ldl(8, RZ, 0, G_128));
    local.add(ldl(12, 1, 0, G_128));
    local.add(exit_());
    local.finish();
    model m;
    expect_fragment_like_model(local, 16, &m);
    EXPECT_EQ(m.reg(8), 0xC0DE0000u);
    EXPECT_EQ(m.reg(9), 0xC0DE0001u);
    for (unsigned k : {10u, 11u, 12u, 13u, 14u, 15u}) EXPECT_EQ(m.reg(k), 0u) << k;

    maxwell_gmem_base = kBase;
    maxwell_gmem_size = 1024;
    program global;
    global.add(mov32i(2, (uint32_t)kBase));
    global.add(mov32i(3, (uint32_t)(kBase >> 32)));
    global.add(stg(RZ, 2, 0, G_128, true));
    global.add(stg(RZ, 2, 32, G_64, true));
    global.add(ldg(RZ, 2, 64, G_128, true));
    global.add(exit_());
    global.finish();
    model g;
    g.gmem.assign(256, 0);
    for (uint32_t i = 0; i < 256; i++) g.gmem[i] = 0x5000u + i;
    expect_compute_like_model(global, g, kBase);
}

}  // namespace
