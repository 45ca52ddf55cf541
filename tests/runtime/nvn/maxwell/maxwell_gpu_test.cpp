// Translated shaders on lavapipe: loops, breaks, continues, nested
// reconvergence, indirect branches and the iteration guard, with static
// stack resolution on and off, compared bit for bit with the CPU model.
#include <gtest/gtest.h>

#include "tests/runtime/nvn/maxwell/shader_harness_check.h"

using namespace shader_harness;

namespace {

// Every test in this fixture needs a GPU. A fatal failure in SetUp stops the test body from
// running, and the reason is reported.
class MaxwellGpu : public testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(gpu_available(&why)) << why;
    }
};

TEST_F(MaxwellGpu, LoopWithBreakAndContinue)
{
    program p;
    p.add(mov32i(0, 0));                          // sum
    p.add(mov32i(1, 0));                          // i
    p.add(mov32i(2, 0));                          // continues taken
    // add_forward returns the index of a placeholder branch target, which set_target fills in once
    // the target word exists.
    uint32_t brk_push = p.add_forward(pbk(0));
    uint32_t cont_push = p.add_forward(pcnt(0));
    uint32_t head = p.add(iadd32i(1, 1, 1));      // i += 1
    p.set_target(cont_push, head);
    p.add(isetp_i(CMP_GT, 1, 10, {0, PT}));       // p0 = i > 10
    p.add(guard(brk(), 0));
    p.add(isetp_i(CMP_EQ, 1, 5, {1, PT}));        // p1 = i == 5
    p.add(guard(iadd32i(2, 2, 1), 1));
    p.add(guard(cont(), 1));
    p.add(iadd_r(0, 0, 1));                       // sum += i
    // add_to places a branch whose target is an earlier word: here the loop head.
    p.add_to(bra(0), head);
    uint32_t end = p.add(mov32i(3, 0x1234));
    // The break target is the word after the loop, so r3 is set only by leaving through BRK.
    p.set_target(brk_push, end);
    p.add(exit_());
    // This word follows the exit, so r4 must stay 0.
    p.add(mov32i(4, 0xBAD));                      // after the exit
    p.finish();
    model m;
    expect_fragment_like_model(p, 8, &m);
    // i runs 1 to 10 before i = 11 breaks, and i = 5 continues before the add. So the sum is 55 -
    // 5 = 50, with one continue.
    EXPECT_EQ(m.reg(0), 50u);
    EXPECT_EQ(m.reg(1), 11u);
    EXPECT_EQ(m.reg(2), 1u);
    EXPECT_EQ(m.reg(3), 0x1234u);
    EXPECT_EQ(m.reg(4), 0u);
}

TEST_F(MaxwellGpu, NestedReconvergence)
{
    // Starts 3, 4 and 7 fall on both sides of the comparisons with 5 and 3, so each of the two
    // conditional branches is taken in some run and not taken in another.
    for (uint32_t start : {3u, 4u, 7u}) {
        SCOPED_TRACE(start);
        program p;
        p.add(mov32i(0, start));
        uint32_t outer = p.add_forward(ssy(0));
        p.add(isetp_i(CMP_LT, 0, 5, {0, PT}));
        uint32_t to_else = p.add_forward(guard(bra(0), 0, true));
        p.add(mov32i(1, 100));
        uint32_t inner = p.add_forward(ssy(0));
        p.add(isetp_i(CMP_EQ, 0, 3, {1, PT}));
        uint32_t to_inner_else = p.add_forward(guard(bra(0), 1));
        p.add(mov32i(2, 1));
        p.add(sync_());
        p.set_target(to_inner_else, p.add(mov32i(2, 2)));
        p.add(sync_());
        p.set_target(inner, p.add(iadd_r(4, 1, 2)));
        p.add(sync_());
        p.set_target(to_else, p.add(mov32i(1, 200)));
        p.add(sync_());
        p.set_target(outer, p.add(iadd32i(5, 4, 1)));
        p.add(exit_());
        p.finish();
        expect_fragment_like_model(p, 8);
    }
}

TEST_F(MaxwellGpu, IndirectBranch)
{
    // By the addresses noted below, offset 16 lands on the r2 move, 24 on the r3 move, and 0 on
    // address 32.
    for (uint32_t offset : {0u, 16u, 24u}) {
        SCOPED_TRACE(offset);
        program p;
        p.add(mov32i(0, offset));
        uint32_t s = p.add_forward(ssy(0));   // the run-time stacks stay in use beside BRX
        p.add(brx(0, 0));                     // to 32 + r0; 32 itself is a scheduling word
        p.add(mov32i(1, 10));                 // 5  (40)
        p.add(mov32i(2, 20));                 // 6  (48)
        p.add(mov32i(3, 30));                 // 7  (56)
        p.add(sync_());                       // 9  (72)
        p.set_target(s, p.add(iadd_r(4, 1, 2)));
        p.add(exit_());
        p.finish();
        expect_fragment_like_model(p, 8);
    }
}

TEST_F(MaxwellGpu, NeverExitingShaderStopsAtTheGuard)
{
    program p;
    p.add(mov32i(1, 0x77));
    uint32_t head = p.add(iadd32i(0, 0, 1));
    // No exit is added, so only the iteration guard stops the loop.
    p.add_to(bra(0), head);
    model m;
    expect_fragment_like_model(p, 4, &m);
    EXPECT_TRUE(m.guard_hit);
    // r0 counts passes, so the guard stopped the model after exactly 100000 of them.
    EXPECT_EQ(m.reg(0), 100000u);
}

TEST_F(MaxwellGpu, RunTimeStacksDeeperThanSixteenStayInBounds)
{
    // A reconvergence address is pushed on every pass of the loop and never
    // popped: the analysis gives up and the run-time stack wraps.
    program p;
    p.add(mov32i(0, 0));
    uint32_t head = p.add_forward(ssy(0));
    p.add(iadd32i(0, 0, 1));
    p.add(isetp_i(CMP_LT, 0, 40, {0, PT}));
    // The branch goes back to the SSY itself, so every pass pushes again.
    p.add_to(guard(bra(0), 0), head);
    p.add(sync_());
    p.set_target(head, p.add(iadd32i(1, 1, 1)));
    p.add(exit_());
    p.finish();
    model m;
    expect_fragment_like_model(p, 4, &m);
    EXPECT_EQ(m.reg(0), 40u);
    EXPECT_EQ(m.reg(1), 1u);
    // The SSY was pushed on each of the 40 passes, and the SYNC popped one, leaving 39. The target
    // after the SYNC runs once, so r1 = 1.
    EXPECT_EQ(m.ssy.size(), 39u);
}

TEST_F(MaxwellGpu, KillLeavesTheTargetsAlone)
{
    program p;
    p.add(mov32i(0, 5));
    // r0 is 5, so p0 is true and the kill is taken. The move to r1 never runs.
    p.add(isetp_i(CMP_EQ, 0, 5, {0, PT}));
    p.add(guard(kil(), 0));
    p.add(mov32i(1, 6));
    expect_fragment_like_model(p, 2);
}

// Compute: guest memory through the window and the fast ranges.
TEST_F(MaxwellGpu, ComputeGuestMemoryWindow)
{
    const uint64_t base = 0x7240000000ull;
    maxwell_gmem_base = base;
    // 4096 bytes are 1024 words, matching the model's gmem below.
    maxwell_gmem_size = 4096;
    program p;
    p.add(mov32i(2, (uint32_t)base));             // 64-bit address in r2:r3
    p.add(mov32i(3, (uint32_t)(base >> 32)));
    p.add(ldg(4, 2, 0, G_32, true));              // window word 0
    p.add(iadd32i(4, 4, 0x100));
    p.add(stg(4, 2, 16, G_32, true));
    // Byte 4 is the low byte of word 1, 0xF0. Sign-extended, it stores 0xFFFFFFF0 at word 5.
    p.add(ldg(5, 2, 4, G_S8, true));              // signed byte at 4
    p.add(stg(5, 2, 20, G_32, true));
    p.add(mov32i(6, 0xA1B2C3D4));
    // The low byte of r6, 0xD4, goes to byte 1 of word 6: 0xFFFFFFFF becomes 0xFFFFD4FF.
    p.add(stg(6, 2, 25, G_U8, true));             // one byte into word 6
    p.add(stg(6, 2, 30, G_U16, true));            // the high half of word 7
    p.add(mov32i(8, 1));
    p.add(mov32i(9, 2));
    p.add(mov32i(10, 3));
    p.add(mov32i(11, 4));
    p.add(stg(8, 2, 64, G_128, true));
    // 4088 + 16 = 4104 exceeds the 4096-byte window, so none of the four words is written and word
    // 1022 stays 0.
    p.add(stg(8, 2, 4088, G_128, true));          // would reach past the window: dropped
    p.add(stg(8, 2, 4096, G_32, true));           // outside: dropped
    p.add(ldg(12, 2, 8192, G_32, true));          // outside: 0
    p.add(stg(12, 2, 8, G_32, true));
    p.add(stg(6, 2, 260, G_32, true));            // a fast range: into the fast buffer
    // This reads gfast words 0 and 1 through the fast range; the store at 260 has already put r6
    // in word 1. The store at 96 copies them to gmem words 24 and 25.
    p.add(ldg(13, 2, 256, G_64, true));
    p.add(stg(13, 2, 96, G_64, true));
    // A loop with a barrier, so that the compute stage runs the loop form.
    p.add(mov32i(7, 0));
    uint32_t head = p.add(iadd32i(7, 7, 1));
    p.add(bar());
    p.add(isetp_i(CMP_LT, 7, 3, {0, PT}));
    p.add_to(guard(bra(0), 0), head);
    p.add(stg(7, 2, 12, G_32, true));
    p.add(exit_());
    p.finish();

    model m;
    m.words = p.words();
    m.compute = true;
    m.gmem_base = base;
    m.gmem.assign(1024, 0);
    m.gmem[0] = 0x11111111u;
    // In the model's gmem, little-endian byte 4 is the low byte of word 1.
    m.gmem[1] = 0x000080F0u;   // byte 4 = 0xF0: negative as a signed byte
    m.gmem[6] = 0xFFFFFFFFu;
    m.gmem[7] = 0x12345678u;
    m.gfast.assign(16, 0);
    m.gfast[0] = 0xAAAAAAAAu;
    m.gfast[1] = 0xBBBBBBBBu;
    // One fast range. The accesses at window bytes 256 and 260 reach gfast instead of gmem.
    m.ranges.push_back({256, 64, 0});
    const std::vector<uint32_t> gmem0 = m.gmem, gfast0 = m.gfast;
    m.run();
    ASSERT_EQ(m.error, "");
    ASSERT_TRUE(m.exited);

    maxwell_options o = glsl_options();
    for (int mode = 0; mode < 2; mode++) {
        SCOPED_TRACE(mode == 0 ? "static stacks" : "run-time stacks");
        // Mode 0 runs with the variable unset and mode 1 with "0", so both stack forms are
        // compared against the same model result.
        scoped_env e("TAVO_STATIC_STACKS", mode == 0 ? nullptr : "0");
        std::vector<uint32_t> spirv;
        result_ptr r = translate_checked(p, MAXWELL_STAGE_COMPUTE, header(), o, &spirv);
        ASSERT_TRUE(r->text);
        EXPECT_EQ(r->uses_gmem, 1);
        EXPECT_EQ(r->uses_gfast, 1);
        EXPECT_EQ(r->writes_gmem, 1);
        gpu_inputs in;
        in.gmem = gmem0;
        in.gfast = gfast0;
        in.ranges = m.ranges;
        gpu_output g = gpu_run(r.get(), spirv, in);
        ASSERT_EQ(g.error, "");
        // The streamed message is evaluated only when the check fails, so front() is read only
        // from a non-empty list.
        EXPECT_TRUE(g.messages.empty()) << g.messages.front();
        EXPECT_EQ(g.gmem, m.gmem);
        EXPECT_EQ(g.gfast, m.gfast);
    }
    EXPECT_EQ(m.gmem[4], 0x11111211u);
    EXPECT_EQ(m.gmem[5], 0xFFFFFFF0u);
    EXPECT_EQ(m.gmem[6], 0xFFFFD4FFu);
    EXPECT_EQ(m.gmem[7], 0xC3D45678u);
    // The loop runs until r7 reaches 3, and that value is stored at byte 12.
    EXPECT_EQ(m.gmem[3], 3u);
    EXPECT_EQ(m.gmem[1022], 0u);
    EXPECT_EQ(m.gfast[1], 0xA1B2C3D4u);
    EXPECT_EQ(m.gmem[24], 0xAAAAAAAAu);
    EXPECT_EQ(m.gmem[25], 0xA1B2C3D4u);
    // This fixture has no TearDown, so the test zeroes the window globals itself.
    maxwell_gmem_base = 0;
    maxwell_gmem_size = 0;
}

TEST_F(MaxwellGpu, FragmentGuestMemoryStores)
{
    const uint64_t base = 0x10000;
    maxwell_gmem_base = base;
    maxwell_gmem_size = 256;
    program p;
    p.add(mov32i(0, (uint32_t)base));
    p.add(ldg(1, 0, 0));
    p.add(iadd32i(1, 1, 5));
    p.add(stg(1, 0, 8));
    p.add(mov32i(2, 0x5566));
    // The store writes the high half of word 3, 0x8000FFFF, making it 0x5566FFFF. The signed-byte
    // load at 15 after it sees 0x55, positive, so r3 = 0x55.
    p.add(stg(2, 0, 14, G_U16));
    p.add(ldg(3, 0, 15, G_S8));
    model m;
    m.words = p.words();
    m.gmem_base = base;
    m.gmem.assign(64, 0);
    m.gmem[0] = 40;
    m.gmem[3] = 0x8000FFFFu;
    const std::vector<uint32_t> gmem0 = m.gmem;
    m.run();
    ASSERT_EQ(m.error, "");
    maxwell_options o = uint_fragment_options();
    std::vector<uint32_t> spirv;
    result_ptr r = translate_checked(p, MAXWELL_STAGE_FRAGMENT, header().fragment(0xF), o, &spirv);
    ASSERT_TRUE(r->text);
    gpu_inputs in;
    in.gmem = gmem0;
    gpu_output g = gpu_run(r.get(), spirv, in);
    ASSERT_EQ(g.error, "");
    EXPECT_TRUE(g.messages.empty()) << g.messages.front();
    EXPECT_EQ(g.gmem, m.gmem);
    for (int k = 0; k < 4; k++) EXPECT_EQ(g.at(0, 1, 1, k), m.reg((unsigned)k));
    // Word 0 holds 40, plus 5 gives 45, stored at byte 8 (word 2).
    EXPECT_EQ(m.gmem[2], 45u);
    EXPECT_EQ(m.gmem[3], 0x5566FFFFu);
    EXPECT_EQ(m.reg(3), 0x55u);
    maxwell_gmem_base = 0;
    maxwell_gmem_size = 0;
}

// Constant-buffer operands reach the shader through the declared binding.
TEST_F(MaxwellGpu, ConstantBufferOperands)
{
    program p;
    p.add(mov_c(0, 3, 0));
    // Buffer 3 has 1024 words, so byte 4092 is its last word, 0xBEEF.
    p.add(mov_c(1, 3, 4092));
    // Byte 20 of buffer 0 is word 5, which holds 1000. Added to r0 (0xCAFE), this gives r2.
    p.add(iadd_c(2, 0, 0, 20));
    p.add(mov_i(3, -5));
    maxwell_options o = uint_fragment_options();
    std::vector<uint32_t> spirv;
    result_ptr r = translate_checked(p, MAXWELL_STAGE_FRAGMENT, header().fragment(0xF), o, &spirv);
    ASSERT_TRUE(r->text);
    gpu_inputs in;
    in.cbuf.resize(4);
    in.cbuf[0].assign(64, 0);
    in.cbuf[0][5] = 1000;
    in.cbuf[3].assign(1024, 0);
    in.cbuf[3][0] = 0xCAFE;
    in.cbuf[3][1023] = 0xBEEF;
    model m;
    m.words = p.words();
    // The model and the GPU run read the same buffer contents.
    m.cbuf = in.cbuf;
    m.run();
    gpu_output g = gpu_run(r.get(), spirv, in);
    ASSERT_EQ(g.error, "");
    EXPECT_TRUE(g.messages.empty()) << g.messages.front();
    for (int k = 0; k < 4; k++) EXPECT_EQ(g.at(0, 0, 0, k), m.reg((unsigned)k)) << k;
    EXPECT_EQ(m.reg(1), 0xBEEFu);
    EXPECT_EQ(m.reg(2), 0xCAFEu + 1000u);
    // The immediate -5 arrives as 0xFFFFFFFB.
    EXPECT_EQ(m.reg(3), 0xFFFFFFFBu);
}

}  // namespace
