// The game tint split through the draw on lavapipe with validation: with
// hooks of the test's own (glow on, an instance gold when the first word of
// its 64-byte record in vertex storage buffer 0 is 1, a gold tint that keeps
// the luminance in red and green), four instances of one grey quad are
// added up in the target (blend ONE, ONE), each run with its own fragment
// set. Blue counts the instances drawn untinted, red and green all of them;
// with the runtime's own hooks every instance is plain.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/nvn/nvn_state.h"
#include "runtime/nvn/vulkan/draw/vk_draw_internal.h"
#include "runtime/nvn/vulkan/draw/vk_draw_stats.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/exec/vk_exec_state.h"
#include "runtime/nvn/vulkan/frame/vk_render_worker.h"
#include "tests/runtime/nvn/vulkan/vk_draw_kit.h"

namespace {

using vxt::list_writer;

using vdk::kRGBA32F;
constexpr float kGrey = 0.2f; // 51 of 255, and its own luminance

int glow_on() { return 1; }
int gold_when_one(const void *record)
{
    uint32_t w;
    std::memcpy(&w, record, 4);
    return w == 1;
}
// Full strength, exponent 1: the colour becomes (1, 1, 0) x luminance.
void yellow(void *record)
{
    const float t[8] = {1, 1, 0, 1, 0, 0, 0, 1};
    std::memcpy(record, t, sizeof t);
}
const vk_tint_hooks kHooks = {glow_on, gold_when_one, yellow};

class VkTintGpu : public vdk::exec_test {
protected:
    void TearDown() override
    {
        vk_draw_tint_hooks(nullptr);
        exec_test::TearDown();
    }

    // Draws `count` instances from `first` of a full-target grey quad, the
    // answers in the instance records; returns the target's middle texel.
    std::vector<int> draw(const std::vector<uint32_t> &answers, uint32_t first, uint32_t count)
    {
        vdk::textures tx;
        nvn_texture *t = tx.make(vdk::kRGBA8, 16, 16);
        list_writer l(0x8000);
        l.rec(NVN_CMD_SET_RENDER_TARGETS, {1}, vdk::targets({t}, nullptr));
        const float black[4] = {0, 0, 0, 0};
        l.rec(NVN_CMD_CLEAR_COLOR, {0, 0, 15}, vdk::bytes(black, 16));
        const float vp[4] = {0, 0, 16, 16};
        l.rec(NVN_CMD_SET_VIEWPORTS, {0, 1}, vdk::bytes(vp, 16));
        l.rec(NVN_CMD_BIND_PROGRAM, {(uint64_t)&prog.p});
        const nvn_blend_state add{0, 2, 2, 2, 2, 1, 1, 0}; // ONE, ONE, ADD
        l.rec(NVN_CMD_BIND_BLEND_STATE, {}, vdk::bytes(&add, 8));
        const nvn_color_state cs{1, 3, 0, 0};
        l.rec(NVN_CMD_BIND_COLOR_STATE, {}, vdk::bytes(&cs, 4));
        const uint32_t attribs[2] = {kRGBA32F, kRGBA32F | (16u << 13)};
        l.rec(NVN_CMD_BIND_VERTEX_ATTRIB_STATE, {2}, vdk::bytes(attribs, sizeof attribs));
        const nvn_vertex_stream_state stream{32, 0};
        l.rec(NVN_CMD_BIND_VERTEX_STREAM_STATE, {1}, vdk::bytes(&stream, sizeof stream));
        const float g = kGrey;
        const float quad[6][8] = {{-1, -1, 0, 1, g, g, g, 1}, {1, -1, 0, 1, g, g, g, 1}, {1, 1, 0, 1, g, g, g, 1},
                                  {-1, -1, 0, 1, g, g, g, 1}, {1, 1, 0, 1, g, g, g, 1}, {-1, 1, 0, 1, g, g, g, 1}};
        const uint64_t vb = nvt::galloc(sizeof quad);
        std::memcpy(reinterpret_cast<void *>(vb), quad, sizeof quad);
        const uint64_t vrange[2] = {vb, sizeof quad};
        l.rec(NVN_CMD_BIND_VERTEX_BUFFERS, {0, 1}, vdk::bytes(vrange, 16));
        const uint64_t records = nvt::galloc(64 * answers.size());
        for (size_t i = 0; i < answers.size(); i++) nvt::poke<uint32_t>(records + 64 * i, answers[i]);
        const uint64_t srange[2] = {records, 64 * answers.size()};
        l.rec(NVN_CMD_BIND_STORAGE_BUFFERS, {NVN_STAGE_VERTEX, 0, 1}, vdk::bytes(srange, 16));
        l.rec(NVN_CMD_DRAW_ARRAYS, {4, 0, 6, first, count});
        l.end();
        const uint64_t draws = vk_draws_total();
        backend_execute(l.first());
        renderer_flush();
        EXPECT_EQ(vk_draws_total(), draws + 1) << "one draw, however many runs";
        const std::vector<uint8_t> px = vdk::read_rgba8(t);
        const uint8_t *m = &px[4 * (8 * 16 + 8)];
        return {m[0], m[1], m[2]};
    }

    vdk::demo_program prog{"vs_colour", "fs_colour"};
};

// Within 2 of n x 51: each instance adds 51 in 8 bits.
void expect_sum(int got, int n, const char *what)
{
    EXPECT_LE(std::abs(got - 51 * n), 2) << what << ": " << got << " for " << n << " instances";
}

TEST_F(VkTintGpu, EachRunDrawsWithItsTint)
{
    const struct {
        std::vector<uint32_t> answers;
        uint32_t first, count;
        int plain; // instances drawn untinted
    } cases[] = {
        {{0, 1, 1, 0}, 0, 4, 2},
        {{1, 0, 1, 0}, 0, 4, 2},
        {{1, 1, 1, 1}, 0, 4, 0}, // one run, all gold: tinted too
        {{0, 0, 0, 0}, 0, 4, 4},
        {{1, 1, 0, 0, 0}, 1, 4, 3}, // records from the first instance on
    };
    vk_draw_tint_hooks(&kHooks);
    for (const auto &c : cases) {
        const std::vector<int> px = draw(c.answers, c.first, c.count);
        const std::string what = "answers from " + std::to_string(c.first);
        expect_sum(px[0], (int)c.count, what.c_str());
        expect_sum(px[1], (int)c.count, what.c_str());
        expect_sum(px[2], c.plain, what.c_str());
    }
}

TEST_F(VkTintGpu, TheGameHooksDrawEveryInstancePlain)
{
    const std::vector<int> px = draw({1, 1, 1, 1}, 0, 4);
    for (int c = 0; c < 3; c++) expect_sum(px[c], 4, "the runtime's hooks");
}

}  // namespace
