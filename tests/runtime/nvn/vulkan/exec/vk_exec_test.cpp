// The command-list interpreter on hand-built lists in guest memory, without
// a device: every state opcode lands in its exec_state field, tables are cut
// at their ends and at the record's payload, CALL stops at depth 8, a LINK
// loop ends after exactly 10,000,000 records (one count per submission, the
// lists it calls included), bad records end or are
// skipped with one line, fences, write labels, feedback slots, the inline
// update and the transform-feedback pause table.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/nvn/nvn.h"
#include "runtime/nvn/nvn_host.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/exec/vk_exec_state.h"
#include "runtime/nvn/vulkan/exec/vk_pass.h"
#include "tests/runtime/nvn/nvn_test_kit.h"
#include "tests/runtime/nvn/vulkan/vk_exec_lists.h"

namespace {

using vxt::list_writer;

// The second argument of vk_exec_list is the call depth the walk starts at, so run always starts a
// list at depth 0; CallDepthStopsAtEight passes 7 and 8 to show how that depth limits CALL.
void run(const list_writer &l) { vk_exec_list(l.first(), 0); }

// The textures, pools and programs these lists bind are plain numbers
// standing for host objects: listed as live ones, as the front end lists
// what it makes, so that the executor takes them.
const bool g_stand_ins_live = [] {
    // nvn_host_add takes a pointer, so each plain number is cast to one and listed under the given
    // kind; the executor then accepts it as a live object of that kind only.
    auto add = [](uint32_t kind, uint64_t v) { nvn_host_add(kind, reinterpret_cast<const void *>(v)); };
    // Texture pools 1 to 12 cover the small numbers that CallDepthStopsAtEight and BadRecords set
    // as the texture pool.
    for (uint64_t v = 1; v <= 12; v++) add(NVN_HOST_TEXTURE_POOL, v);
    // 0xcc is the pool in ArraysStopAtThePayload and the wrong-kind sampler pool in
    // HostObjectsThatAreNotLiveReadAsNone; the other value is the one the texture pool case binds.
    for (uint64_t v : {0xccull, 0x7100000040ull}) add(NVN_HOST_TEXTURE_POOL, v);
    // Sampler pool 2 is set in BadRecords and 5 in CallCountsStopAtThePayload.
    for (uint64_t v : {2ull, 5ull, 0x7100000080ull}) add(NVN_HOST_SAMPLER_POOL, v);
    // This is the program that the bind program case and the reset test bind.
    add(NVN_HOST_PROGRAM, 0x7100001230);
    // These are the eight colour targets of RenderTargets, 0x100 apart; the first also serves as
    // the live texture that must not pass as a program or sampler pool.
    for (uint64_t i = 0; i < 8; i++) add(NVN_HOST_TEXTURE, 0x7100010000ull + 0x100 * i);
    // This is the depth target of RenderTargets.
    add(NVN_HOST_TEXTURE, 0x7100020000);
    // The lambda's result is kept in a namespace-scope constant so that the listing runs when the
    // test binary is initialized, before any test walks a list.
    return true;
}();

TEST(VkExecState, Defaults)
{
    // Filling the state with 0x5a first means each default checked below must have been written by
    // vk_exec_defaults, not left at zero from static storage.
    std::memset(&g_exec, 0x5a, sizeof g_exec);
    vk_exec_defaults();
    const exec_state &s = g_exec;
    // Each viewport slot gets a 1280x720 viewport, a scissor of 16384 by 16384 from the origin and
    // a depth range of 0 to 1.
    for (int i = 0; i < EXEC_VIEWPORTS; i++) {
        EXPECT_EQ(s.viewports[i][0], 0.0f);
        EXPECT_EQ(s.viewports[i][2], 1280.0f);
        EXPECT_EQ(s.viewports[i][3], 720.0f);
        EXPECT_EQ(s.scissors[i][0], 0);
        EXPECT_EQ(s.scissors[i][2], 16384);
        EXPECT_EQ(s.scissors[i][3], 16384);
        EXPECT_EQ(s.depth_ranges[i][0], 0.0f);
        EXPECT_EQ(s.depth_ranges[i][1], 1.0f);
    }
    EXPECT_EQ(s.channel_mask, 0xffffffffu);
    // Both faces start with stencil reference 0 and both masks at 0xff.
    for (int face = 0; face < 2; face++) {
        EXPECT_EQ(s.stencil_values[EXEC_STENCIL_REF][face], 0u);
        EXPECT_EQ(s.stencil_values[EXEC_STENCIL_WRITE_MASK][face], 0xffu);
        EXPECT_EQ(s.stencil_values[EXEC_STENCIL_VALUE_MASK][face], 0xffu);
    }
    const uint8_t ds[8] = {0, 1, 2, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(s.depth_stencil_state, ds, 8), 0);
    const uint8_t poly[4] = {0, 1, 2, 0};
    EXPECT_EQ(std::memcmp(s.polygon_state, poly, 4), 0);
    const uint8_t blend[8] = {0, 2, 1, 2, 1, 1, 1, 0};
    // All blend slots hold the same eight default bytes; the blend case below relies on byte 1
    // being 2 in an untouched slot.
    for (auto &b : s.blend_states) EXPECT_EQ(std::memcmp(b, blend, 8), 0);
    EXPECT_EQ(s.color_count, 0);
    EXPECT_EQ(s.depth_target, nullptr);
    // The last texture unit of stage 5 is checked, so the whole unit table must have been cleared,
    // not just its start.
    EXPECT_EQ(s.texture_units[5][31], 0u);
    EXPECT_EQ(s.xfb_offset, 0u);
}

// One state record and what it must leave in exec_state.
struct state_case {
    // The name labels failures through SCOPED_TRACE.
    const char *name;
    uint32_t op;
    // These are the record's integer arguments in order (x0, x1, ...), as list_writer::rec takes
    // them.
    std::vector<uint64_t> x;
    // These are the bytes carried after the record; several cases carry more entries than fit so
    // that the cut at the table's end is tested.
    std::vector<uint8_t> payload;
    // These are the float arguments, used only by alpha reference and polygon offset.
    std::vector<float> s;
    // The check runs against g_exec after the single record has been walked.
    std::function<void(const exec_state &)> check;
};

// The values are copied raw, in host byte order; for example, bytes_of<uint32_t>({0x12345678})
// gives four bytes and bytes_of<uint64_t>({7, 9}) gives sixteen.
template <class T> std::vector<uint8_t> bytes_of(std::initializer_list<T> v)
{
    std::vector<uint8_t> out(v.size() * sizeof(T));
    std::memcpy(out.data(), v.begin(), out.size());
    return out;
}

std::vector<state_case> state_cases()
{
    // There is one case per state opcode; the last one passes x0 = 3 to rasterizer discard and
    // expects 1, so only bit 0 of the word is read.
    return {
        {"bind program", NVN_CMD_BIND_PROGRAM, {0x7100001230}, {}, {},
         [](const exec_state &s) { EXPECT_EQ((uint64_t)s.bound_program, 0x7100001230u); }},
        {"blend state into slot 5", NVN_CMD_BIND_BLEND_STATE, {}, {0x0d, 3, 4, 5, 6, 2, 3, 0}, {},
         [](const exec_state &s) {
             const uint8_t want[8] = {0x0d, 3, 4, 5, 6, 2, 3, 0};
             EXPECT_EQ(std::memcmp(s.blend_states[5], want, 8), 0);
             // Slot 0 still holds the default second byte 2, so the record wrote only its own
             // slot.
             EXPECT_EQ(s.blend_states[0][1], 2) << "other slots keep their defaults";
         }},
        {"channel mask", NVN_CMD_BIND_CHANNEL_MASK_STATE, {}, bytes_of<uint32_t>({0x12345678}), {},
         [](const exec_state &s) { EXPECT_EQ(s.channel_mask, 0x12345678u); }},
        {"colour state", NVN_CMD_BIND_COLOR_STATE, {}, {1, 2, 3, 4}, {},
         [](const exec_state &s) { EXPECT_EQ(s.color_state[3], 4); }},
        {"depth-stencil state", NVN_CMD_BIND_DEPTH_STENCIL_STATE, {}, {9, 8, 7, 6, 5, 4, 3, 2}, {},
         [](const exec_state &s) { EXPECT_EQ(s.depth_stencil_state[7], 2); }},
        {"multisample state", NVN_CMD_BIND_MULTISAMPLE_STATE, {}, std::vector<uint8_t>(24, 0x33), {},
         [](const exec_state &s) { EXPECT_EQ(s.multisample_state[23], 0x33); }},
        {"polygon state", NVN_CMD_BIND_POLYGON_STATE, {}, {2, 0, 1, 3}, {},
         [](const exec_state &s) { EXPECT_EQ(s.polygon_state[3], 3); }},
        {"vertex attribs capped at 16", NVN_CMD_BIND_VERTEX_ATTRIB_STATE, {20}, std::vector<uint8_t>(20 * 4, 0x11), {},
         [](const exec_state &s) {
             // Twenty attributes are claimed and carried (80 bytes), but only 16 are taken; index
             // 15, the last one kept, holds four 0x11 bytes.
             EXPECT_EQ(s.vertex_attrib_count, 16u);
             EXPECT_EQ(s.vertex_attribs[15], 0x11111111u);
         }},
        {"vertex streams", NVN_CMD_BIND_VERTEX_STREAM_STATE, {2}, bytes_of<uint64_t>({7, 9}), {},
         [](const exec_state &s) {
             // x0 gives the stream count of 2; the payload's second word, 9, becomes the second
             // stream's first element.
             EXPECT_EQ(s.vertex_stream_count, 2u);
             EXPECT_EQ(s.vertex_streams[1][0], 9);
         }},
        {"vertex buffers from 14, last index 15", NVN_CMD_BIND_VERTEX_BUFFERS, {14, 3},
         bytes_of<uint64_t>({0xa0, 1, 0xb0, 2, 0xc0, 3}), {},
         [](const exec_state &s) {
             // Pairs are address and size from slot 14: slots 14 and 15 take (0xa0,1) and
             // (0xb0,2), the third pair is dropped, and slot 0 keeps its zero.
             EXPECT_EQ(s.vertex_buffers[14].address, 0xa0u);
             EXPECT_EQ(s.vertex_buffers[15].size, 2u);
             EXPECT_EQ(s.vertex_buffers[0].address, 0u);
         }},
        {"uniform buffers first 16 count 4", NVN_CMD_BIND_UNIFORM_BUFFERS, {1, 16, 4},
         bytes_of<uint64_t>({0x10, 1, 0x20, 2, 0x30, 3, 0x40, 4}), {},
         [](const exec_state &s) {
             // Stage 1 from slot 16: the first two buffers fill slots 16 and 17, and whatever does
             // not fit the stage's row never reaches stage 2's slot 0.
             EXPECT_EQ(s.uniform_buffers[1][16].address, 0x10u);
             EXPECT_EQ(s.uniform_buffers[1][17].address, 0x20u);
             EXPECT_EQ(s.uniform_buffers[2][0].address, 0u) << "the rest is dropped, not spilled";
         }},
        {"uniform buffers stage 6", NVN_CMD_BIND_UNIFORM_BUFFERS, {6, 0, 1}, bytes_of<uint64_t>({0x10, 1}), {},
         [](const exec_state &s) {
             // Stage 6 is past the table, so no stage gets the buffer.
             for (auto &stage : s.uniform_buffers) EXPECT_EQ(stage[0].address, 0u);
         }},
        {"storage buffers", NVN_CMD_BIND_STORAGE_BUFFERS, {5, 15, 1}, bytes_of<uint64_t>({0x77, 8}), {},
         [](const exec_state &s) { EXPECT_EQ(s.storage_buffers[5][15].address, 0x77u); }},
        {"textures", NVN_CMD_BIND_TEXTURES, {0, 30, 3}, bytes_of<uint64_t>({1, 2, 3}), {},
         [](const exec_state &s) {
             // From unit 30, three handles: units 30 and 31 are filled and the third, which would
             // be unit 32, is dropped instead of landing in stage 1.
             EXPECT_EQ(s.texture_units[0][30], 1u);
             EXPECT_EQ(s.texture_units[0][31], 2u);
             EXPECT_EQ(s.texture_units[1][0], 0u);
         }},
        {"images", NVN_CMD_BIND_IMAGES, {2, 7, 1}, bytes_of<uint64_t>({0x99}), {},
         [](const exec_state &s) { EXPECT_EQ(s.image_units[2][7], 0x99u); }},
        {"texture pool", NVN_CMD_SET_TEXTURE_POOL, {0x7100000040}, {}, {},
         [](const exec_state &s) { EXPECT_EQ(s.texture_pool, 0x7100000040u); }},
        {"sampler pool", NVN_CMD_SET_SAMPLER_POOL, {0x7100000080}, {}, {},
         [](const exec_state &s) { EXPECT_EQ(s.sampler_pool, 0x7100000080u); }},
        {"viewports", NVN_CMD_SET_VIEWPORTS, {15, 2}, bytes_of<float>({1, 2, 3, 4, 5, 6, 7, 8}), {},
         [](const exec_state &s) {
             // Each viewport takes four floats; from slot 15 only the first set (1 to 4) fits, and
             // slot 0 keeps its 1280 width.
             EXPECT_EQ(s.viewports[15][3], 4.0f);
             EXPECT_EQ(s.viewports[0][2], 1280.0f);
         }},
        {"scissors", NVN_CMD_SET_SCISSORS, {0, 1}, bytes_of<int32_t>({-5, 6, 70, 80}), {},
         [](const exec_state &s) {
             // The scissor origin is kept signed: -5 is stored as given.
             EXPECT_EQ(s.scissors[0][0], -5);
             EXPECT_EQ(s.scissors[0][3], 80);
         }},
        {"scissors from 14, last index 15", NVN_CMD_SET_SCISSORS, {14, 3},
         bytes_of<int32_t>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}), {},
         [](const exec_state &s) {
             // Slot 14 takes 1 to 4 and slot 15 takes 5 to 8; the third scissor, 9 to 12, is not
             // written anywhere.
             EXPECT_EQ(s.scissors[14][0], 1);
             EXPECT_EQ(s.scissors[15][3], 8);
             EXPECT_EQ(s.depth_ranges[0][0], 0.0f) << "the third is dropped, not spilled";
         }},
        {"depth ranges", NVN_CMD_SET_DEPTH_RANGES, {3, 1}, bytes_of<float>({0.25f, 0.5f}), {},
         [](const exec_state &s) { EXPECT_EQ(s.depth_ranges[3][1], 0.5f); }},
        {"depth ranges from 15", NVN_CMD_SET_DEPTH_RANGES, {15, 2}, bytes_of<float>({0.25f, 0.5f, 0.75f, 1}), {},
         [](const exec_state &s) {
             // From slot 15 only the first range (0.25, 0.5) fits; the blend colour stays at zero.
             EXPECT_EQ(s.depth_ranges[15][0], 0.25f);
             EXPECT_EQ(s.blend_color[0], 0.0f) << "the second is dropped, not spilled";
         }},
        {"blend colour", NVN_CMD_SET_BLEND_COLOR, {}, bytes_of<float>({0.1f, 0.2f, 0.3f, 0.4f}), {},
         [](const exec_state &s) { EXPECT_EQ(s.blend_color[3], 0.4f); }},
        {"stencil write mask, back face", NVN_CMD_SET_STENCIL, {2, 0x0f, 0, 0, 0, 0, 1}, {}, {},
         [](const exec_state &s) {
             // x0 picks the value (1 value mask, 2 write mask, 3 reference), x1 is the value and
             // x6 the face: 1 writes only the back face, so the front keeps 0xff.
             EXPECT_EQ(s.stencil_values[EXEC_STENCIL_WRITE_MASK][1], 0x0fu);
             EXPECT_EQ(s.stencil_values[EXEC_STENCIL_WRITE_MASK][0], 0xffu);
         }},
        {"stencil reference, both faces", NVN_CMD_SET_STENCIL, {3, 0x42, 0, 0, 0, 0, 0}, {}, {},
         [](const exec_state &s) {
             // With x6 = 0, both faces take the reference.
             EXPECT_EQ(s.stencil_values[EXEC_STENCIL_REF][0], 0x42u);
             EXPECT_EQ(s.stencil_values[EXEC_STENCIL_REF][1], 0x42u);
         }},
        {"stencil value mask for kind 9", NVN_CMD_SET_STENCIL, {1, 0x3c, 0, 0, 0, 0, 9}, {}, {},
         [](const exec_state &s) { EXPECT_EQ(s.stencil_values[EXEC_STENCIL_VALUE_MASK][0], 0x3cu); }},
        {"primitive restart", NVN_CMD_SET_PRIMITIVE_RESTART, {5, 0x1ffffffffull}, {}, {},
         [](const exec_state &s) {
             // x0 = 5 turns restart on, and the 33-bit x1 keeps only its low 32 bits, 0xffffffff.
             EXPECT_EQ(s.primitive_restart, 1);
             EXPECT_EQ(s.primitive_restart_index, 0xffffffffu);
         }},
        {"alpha reference", NVN_CMD_SET_ALPHA_REF, {}, {}, {0.75f},
         [](const exec_state &s) { EXPECT_EQ(s.alpha_ref, 0.75f); }},
        {"polygon offset", NVN_CMD_SET_POLYGON_OFFSET_CLAMP, {}, {}, {1.5f, 2.5f, 3.5f},
         [](const exec_state &s) {
             // The three floats come from the record's float arguments in order.
             EXPECT_EQ(s.polygon_offset[0], 1.5f);
             EXPECT_EQ(s.polygon_offset[2], 3.5f);
         }},
        {"copy strides", NVN_CMD_SET_COPY_STRIDES, {256, 4096}, {}, {},
         [](const exec_state &s) {
             EXPECT_EQ(s.copy_strides[0], 256u);
             EXPECT_EQ(s.copy_strides[1], 4096u);
         }},
        {"transform-feedback buffers", NVN_CMD_BIND_TRANSFORM_FEEDBACK_BUFFERS, {3, 2},
         bytes_of<uint64_t>({0x5000, 64, 0x6000, 64}), {},
         [](const exec_state &s) {
             // The two buffers land in slots 3 and 4 from first slot 3; slot 0 is untouched.
             EXPECT_EQ(s.xfb_buffers[3].address, 0x5000u);
             EXPECT_EQ(s.xfb_buffers[0].address, 0u);
         }},
        {"rasterizer discard bit 0", NVN_CMD_SET_RASTERIZER_DISCARD, {3}, {}, {},
         [](const exec_state &s) { EXPECT_EQ(s.rasterizer_discard, 1); }},
    };
}

TEST(VkExecState, EveryStateOpcode)
{
    for (const state_case &c : state_cases()) {
        SCOPED_TRACE(c.name);
        // Defaults are restored before every case so that one case's writes cannot satisfy
        // another's check.
        vk_exec_defaults();
        list_writer l;
        l.rec(c.op, c.x, c.payload, c.s);
        l.end();
        // The per-opcode counts add up over the whole process, so the count is read before the run
        // and each run must add exactly one.
        const uint64_t before = vk_exec_command_count(c.op);
        run(l);
        c.check(g_exec);
        EXPECT_EQ(vk_exec_command_count(c.op), before + 1);
    }
}

TEST(VkExecState, ArraysStopAtThePayload)
{
    vk_exec_defaults();
    list_writer l;
    // 32 handles claimed, two carried: the record's own bytes bound the copy,
    // not what follows it in memory.
    l.rec(NVN_CMD_BIND_TEXTURES, {1, 0, 32}, bytes_of<uint64_t>({0xaa, 0xbb}));
    // This record follows the short table in memory; a copy of 32 handles would read its bytes as
    // texture handles, and the walk must still reach it as a record.
    l.rec(NVN_CMD_SET_TEXTURE_POOL, {0xcc});
    l.end();
    run(l);
    // Unit 1 takes 0xbb from the second carried word; unit 2, the first unit the record did not
    // carry, stays zero.
    EXPECT_EQ(g_exec.texture_units[1][1], 0xbbu);
    EXPECT_EQ(g_exec.texture_units[1][2], 0u);
    EXPECT_EQ(g_exec.texture_pool, 0xccu) << "the walk goes on";
}

TEST(VkExecState, RenderTargets)
{
    vk_exec_defaults();
    nvn_render_targets rt{};
    for (int i = 0; i < 8; i++) {
        // The addresses match the eight textures listed as live above; odd slots have a view (i &
        // 1), and view byte 0 is i + 1, so slot 6 reads 7.
        rt.color[i] = 0x7100010000ull + 0x100 * i;
        rt.color_has_view[i] = (uint8_t)(i & 1);
        rt.color_view[i][0] = (uint8_t)(i + 1);
    }
    rt.depth = 0x7100020000;
    rt.depth_has_view = 1;
    rt.depth_view[4] = 3;
    // The payload is the raw bytes of nvn_render_targets.
    std::vector<uint8_t> p(sizeof rt);
    std::memcpy(p.data(), &rt, sizeof rt);

    list_writer a;
    // x0 = 12 claims more colour targets than there are, and the count comes out as 8.
    a.rec(NVN_CMD_SET_RENDER_TARGETS, {12}, p);
    a.end();
    run(a);
    EXPECT_EQ(g_exec.color_count, 8);
    EXPECT_EQ((uint64_t)g_exec.color_targets[7], 0x7100010700u);
    EXPECT_EQ(g_exec.color_view_set[7], 1);
    EXPECT_EQ(g_exec.color_views[6][0], 7);
    EXPECT_EQ((uint64_t)g_exec.depth_target, 0x7100020000u);
    EXPECT_EQ(g_exec.depth_view[4], 3);
    // The first binding of these targets asks for the pass to restart.
    EXPECT_EQ(g_exec.pass_restart, 1);

    // pass_restart is cleared by hand, so the rerun shows that binding identical targets does not
    // ask for a restart.
    g_exec.pass_restart = 0;
    run(a);
    EXPECT_EQ(g_exec.pass_restart, 0) << "the same targets again";

    list_writer b;
    // The same payload with count 2 keeps only two colour targets; slots 2 to 7 are zeroed and,
    // since the targets changed, the restart is asked for again.
    b.rec(NVN_CMD_SET_RENDER_TARGETS, {2}, p);
    b.end();
    run(b);
    EXPECT_EQ(g_exec.color_count, 2);
    EXPECT_EQ(g_exec.color_targets[2], nullptr) << "slots past the count are zero";
    EXPECT_EQ(g_exec.color_view_set[3], 0);
    EXPECT_EQ(g_exec.pass_restart, 1);
}

TEST(VkExecWalk, CallDepthStopsAtEight)
{
    // List i sets the texture pool to i, then calls list i + 1.
    std::vector<list_writer> lists(12);
    for (size_t i = 0; i < lists.size(); i++) {
        lists[i].rec(NVN_CMD_SET_TEXTURE_POOL, {i});
        // Each CALL carries one address word of zero, which is replaced below once the next list's
        // address is known.
        if (i + 1 < lists.size()) lists[i].rec(NVN_CMD_CALL, {1}, bytes_of<uint64_t>({0}));
        lists[i].end();
    }
    // Word 0 of the payload of record 1, the CALL, is pointed at the next list's first record.
    for (size_t i = 0; i + 1 < lists.size(); i++) lists[i].patch_payload_word(1, 0, lists[i + 1].first());
    vk_exec_defaults();
    // From depth 0, lists 0 to 8 run, and list 8, at depth 8, sets the pool to 8 without following
    // its CALL.
    vk_exec_list(lists[0].first(), 0);
    EXPECT_EQ(g_exec.texture_pool, 8u) << "depth 8 runs; its own CALL does nothing";
    // From depth 7, list 0 calls list 1 at depth 8, which is the last to run, so the pool ends at
    // 1.
    vk_exec_list(lists[0].first(), 7);
    EXPECT_EQ(g_exec.texture_pool, 1u);
    // From depth 8, only list 0 runs, so the pool ends at 0.
    vk_exec_list(lists[0].first(), 8);
    EXPECT_EQ(g_exec.texture_pool, 0u);
}

TEST(VkExecWalk, CallCountsStopAtThePayload)
{
    list_writer callee;
    callee.rec(NVN_CMD_SET_SAMPLER_POOL, {0x5});
    callee.end();
    list_writer caller;
    // 1000 lists claimed, one carried; x1 = 0 calls nothing.
    caller.rec(NVN_CMD_CALL, {1000}, bytes_of<uint64_t>({callee.first()}));
    caller.rec(NVN_CMD_CALL, {0}, bytes_of<uint64_t>({callee.first()}));
    caller.end();
    vk_exec_defaults();
    // The callee runs exactly once: 1000 claimed is cut to the one carried address, and x1 = 0
    // calls nothing, so the sampler pool count rises by one.
    const uint64_t before = vk_exec_command_count(NVN_CMD_SET_SAMPLER_POOL);
    run(caller);
    EXPECT_EQ(vk_exec_command_count(NVN_CMD_SET_SAMPLER_POOL), before + 1);
    EXPECT_EQ(g_exec.sampler_pool, 5u);
}

TEST(VkExecWalk, LinkLoopEndsAfterTenMillionRecords)
{
    list_writer l;
    // The list is two records with no end record: this one and a LINK that leads back to it.
    l.rec(NVN_CMD_SET_ALPHA_REF, {}, {}, {1.0f});
    // rec returns the record's handle, which patch_x takes to rewrite an argument later.
    const uint64_t link = l.rec(NVN_CMD_LINK, {0});
    // LINK's x0 is set to the list's own first record, which closes an endless loop.
    l.patch_x(link, 0, l.first());
    const uint64_t links = vk_exec_command_count(NVN_CMD_LINK);
    const uint64_t sets = vk_exec_command_count(NVN_CMD_SET_ALPHA_REF);
    run(l);
    // The 10,000,000 records allowed per submission are split evenly between the two records,
    // 5,000,000 each.
    EXPECT_EQ(vk_exec_command_count(NVN_CMD_LINK) - links, 5000000u);
    EXPECT_EQ(vk_exec_command_count(NVN_CMD_SET_ALPHA_REF) - sets, 5000000u);
}

// A list that calls itself twice on every level and loops back: the lists
// it calls share the submission's one count of records instead of each
// level multiplying it.
TEST(VkExecWalk, TheRecordCountIsOnePerSubmission)
{
    list_writer l;
    // The CALL carries two address words, and both are patched below to point at this same list.
    l.rec(NVN_CMD_CALL, {2}, bytes_of<uint64_t>({0, 0}));
    const uint64_t link = l.rec(NVN_CMD_LINK, {0});
    l.patch_payload_word(0, 0, l.first());
    l.patch_payload_word(0, 1, l.first());
    l.patch_x(link, 0, l.first());
    const uint64_t calls = vk_exec_command_count(NVN_CMD_CALL), links = vk_exec_command_count(NVN_CMD_LINK);
    run(l);
    // Every record walked is either a CALL or a LINK, so their two counts together equal the
    // records of the whole submission, called lists included, which must equal
    // VK_EXEC_RECORDS_MAX.
    EXPECT_EQ(vk_exec_command_count(NVN_CMD_CALL) - calls + vk_exec_command_count(NVN_CMD_LINK) - links,
              (uint64_t)VK_EXEC_RECORDS_MAX);
}

TEST(VkExecWalk, BadRecords)
{
    struct size_case {
        uint32_t size;
        bool ends;
    };
    // For each size written into the middle record: 72, 84 and 0 end the list after the first pool
    // record with one line, while 88 lets the walk go past it to the pool 3 record.
    for (const size_case c : {size_case{72, true}, size_case{84, true}, size_case{0, true}, size_case{88, false}}) {
        SCOPED_TRACE(c.size);
        vk_exec_defaults();
        list_writer l;
        l.rec(NVN_CMD_SET_TEXTURE_POOL, {1});
        const uint64_t bad = l.rec(NVN_CMD_SET_SAMPLER_POOL, {2}, std::vector<uint8_t>(8));
        l.rec(NVN_CMD_SET_TEXTURE_POOL, {3});
        l.end();
        // The size is patched after end(), so the writer lays the list out with the record's true
        // size and only the header changes.
        l.patch_size(bad, c.size);
        testing::internal::CaptureStderr();
        run(l);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(g_exec.texture_pool, c.ends ? 1u : 3u);
        EXPECT_EQ(vxt::count(err, "[vk] command list ended at"), c.ends ? 1 : 0) << err;
    }

    // Unknown opcodes are skipped; the first of each prints one line,
    // opcodes of 128 and above print nothing.
    vk_exec_defaults();
    list_writer u;
    // Each record carries one of the opcodes 50, 50, 65, 200 and 127, and the list is then run
    // twice; only one line each for 50, 65 and 127 across both runs is allowed, none for 200, and
    // pool 9 shows that the walk skipped them all.
    for (uint32_t op : {50u, 50u, 65u, 200u, 127u}) u.rec(op, {});
    u.rec(NVN_CMD_SET_TEXTURE_POOL, {9});
    u.end();
    testing::internal::CaptureStderr();
    run(u);
    run(u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_exec.texture_pool, 9u);
    EXPECT_EQ(vxt::count(err, "[vk] UNIMPLEMENTED command 50 (first seen; counted below)\n"), 1) << err;
    EXPECT_EQ(vxt::count(err, "[vk] UNIMPLEMENTED command 65 "), 1) << err;
    EXPECT_EQ(vxt::count(err, "[vk] UNIMPLEMENTED command 127 "), 1) << err;
    EXPECT_EQ(vxt::count(err, "UNIMPLEMENTED command 200"), 0) << err;

    // A list that does not start in guest memory or a chunk runs nothing.
    vk_exec_list(0x1000, 0);
    vk_exec_list(0, 0);
}

TEST(VkExecWalk, FenceSync)
{
    // nvt::galloc gives 16 bytes of guest memory for the sync object.
    const uint64_t sync = nvt::galloc(16);
    list_writer l;
    l.rec(NVN_CMD_FENCE_SYNC, {0});
    // A fence naming address 0 is also skipped; only the third fence reaches memory.
    l.rec(NVN_CMD_FENCE_SYNC, {0x1000}); // outside guest memory: skipped
    l.rec(NVN_CMD_FENCE_SYNC, {sync});
    l.end();
    run(l);
    // After the fence, the sync's first guest word holds a host pointer to an nvn_sync whose state
    // is 1.
    const auto *h = reinterpret_cast<const nvn_sync *>(nvt::peek<uint64_t>(sync));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->state, 1u);
}

// Records lie in memory the game can write: a host pointer a record names
// is taken only when it is a live host object of its kind. A damaged
// record (a random word, another kind's object) reads as naming none, with
// one line per kind, and nothing reads through it; the walk goes on.
TEST(VkExecWalk, HostObjectsThatAreNotLiveReadAsNone)
{
    // garbage is a repeated-byte word that was never listed, while texture and pool are listed,
    // but as kinds other than the ones these records ask for.
    const uint64_t garbage = 0x4141414141414141ull, texture = 0x7100010000ull, pool = 0xccull;
    vk_exec_defaults();
    testing::internal::CaptureStderr();
    list_writer l(0x8000);
    l.rec(NVN_CMD_BIND_PROGRAM, {texture});  // a live texture, not a program
    l.rec(NVN_CMD_SET_TEXTURE_POOL, {garbage});
    l.rec(NVN_CMD_SET_SAMPLER_POOL, {pool});  // a live texture pool, not a sampler pool
    nvn_render_targets rt{};
    rt.color[0] = garbage;
    rt.color[1] = texture;
    rt.depth = pool;
    std::vector<uint8_t> p(sizeof rt);
    std::memcpy(p.data(), &rt, sizeof rt);
    l.rec(NVN_CMD_SET_RENDER_TARGETS, {2}, p);
    // Texture blocks naming no live texture: clears and copies of nothing.
    std::vector<uint8_t> block(2 * sizeof(nvn_texture_block) + 16);
    // The first texture block names garbage and the second names the texture pool.
    std::memcpy(block.data(), &garbage, 8);
    std::memcpy(block.data() + sizeof(nvn_texture_block), &pool, 8);
    for (uint32_t op : {NVN_CMD_CLEAR_TEXTURE, NVN_CMD_COPY_BUFFER_TO_TEXTURE, NVN_CMD_COPY_TEXTURE_TO_BUFFER,
                        NVN_CMD_COPY_TEXTURE_TO_TEXTURE, NVN_CMD_DOWNSAMPLE})
        l.rec(op, {0x7100000000ull, 0, 0, 0x7300000000ull}, block);
    // A fence whose sync object holds a word that is no live sync.
    const uint64_t sync = nvt::galloc(16);
    // The sync's first word is set to garbage beforehand, so the fence must not take it as an
    // nvn_sync to write through.
    nvt::poke<uint64_t>(sync, garbage);
    l.rec(NVN_CMD_FENCE_SYNC, {sync});
    l.rec(NVN_CMD_SET_ALPHA_REF, {}, {}, {0.5f});
    l.end();
    run(l);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_exec.bound_program, nullptr);
    EXPECT_EQ(g_exec.texture_pool, 0u);
    EXPECT_EQ(g_exec.sampler_pool, 0u);
    EXPECT_EQ(g_exec.color_targets[0], nullptr);
    // color[1] names a listed texture and is kept, even though color[0] before it was refused.
    EXPECT_EQ((uint64_t)g_exec.color_targets[1], texture) << "a live texture stays";
    EXPECT_EQ(g_exec.depth_target, nullptr);
    EXPECT_EQ(nvt::peek<uint64_t>(sync), garbage) << "nothing written through the word";
    EXPECT_EQ(g_exec.alpha_ref, 0.5f) << "the walk goes on";
    // Each kind prints one line although several records name a bad texture (color[0] and the
    // texture blocks).
    for (const char *kind : {"program", "texture pool", "sampler pool", "texture"})
        EXPECT_EQ(vxt::count(err, std::string("which is no live ") + kind + ": taken as none"), 1)
            << kind << "\n"
            << err;
    EXPECT_EQ(vxt::count(err, "which is no live sync: taken as none"), 1) << err;
    // A second run prints no "taken as none" line at all, so each kind's line appears once, not
    // once per run.
    testing::internal::CaptureStderr();
    run(l);
    EXPECT_EQ(vxt::count(testing::internal::GetCapturedStderr(), "taken as none"), 0) << "one line per kind";
}

// A dying texture counts as written for the armed slots that watch it, and
// every slot holding it lets it go; other textures' slots stay as they are.
TEST(VkExecWalk, TextureGoneClearsItsFeedbackSlots)
{
    exec_vars &v = g_exec_vars;
    auto *a = reinterpret_cast<nvn_texture *>(0x7100000300), *b = reinterpret_cast<nvn_texture *>(0x7100000400);
    for (auto &f : v.feedback_slots) f = {};
    // Each slot holds a texture, an armed flag and a label: slots 1 and 3 watch a, and slot 4
    // watches b.
    v.feedback_slots[1] = {a, 1, nullptr};
    v.feedback_slots[3] = {a, 0, "x"};
    v.feedback_slots[4] = {b, 1, nullptr};
    // The current write label is what an armed slot takes when its texture goes: slot 1 takes
    // "buf2tex" and disarms, unarmed slot 3 keeps "x", and slot 4 stays as it was.
    v.write_label = "buf2tex";
    vk_texture_gone(a);
    EXPECT_EQ(v.feedback_slots[1].texture, nullptr);
    EXPECT_EQ(v.feedback_slots[1].armed, 0);
    EXPECT_STREQ(v.feedback_slots[1].label, "buf2tex");
    EXPECT_EQ(v.feedback_slots[3].texture, nullptr);
    EXPECT_STREQ(v.feedback_slots[3].label, "x");
    EXPECT_EQ(v.feedback_slots[4].texture, b);
    EXPECT_EQ(v.feedback_slots[4].armed, 1);
    EXPECT_EQ(v.feedback_slots[4].label, nullptr);
    // The slots are cleared again so that later tests start with none.
    for (auto &f : v.feedback_slots) f = {};
}

TEST(VkExecWalk, WriteLabelsAndFeedbackSlots)
{
    vk_exec_defaults();
    exec_vars &v = g_exec_vars;
    v.feedback_slots[2] = {reinterpret_cast<nvn_texture *>(0x7100000100), 1, nullptr};
    v.feedback_slots[5] = {reinterpret_cast<nvn_texture *>(0x7100000200), 0, "old"};
    const uint64_t epoch = v.feedback_epoch;
    list_writer l;
    // A clear counts as a write: the feedback epoch grows by one, and armed slot 2 takes the
    // "clear-color" label and disarms.
    l.rec(NVN_CMD_CLEAR_COLOR, {0, 0, 0xf}, std::vector<uint8_t>(16));
    l.end();
    run(l);
    EXPECT_EQ(v.feedback_epoch, epoch + 1);
    EXPECT_STREQ(v.write_label, "clear-color");
    EXPECT_STREQ(v.feedback_slots[2].label, "clear-color");
    EXPECT_EQ(v.feedback_slots[2].armed, 0);
    EXPECT_STREQ(v.feedback_slots[5].label, "old") << "a slot that is not armed keeps its label";

    struct label_case {
        uint32_t op;
        std::vector<uint8_t> payload;
        const char *label; // null: no write label
    };
    std::vector<uint8_t> tex_block(sizeof(nvn_texture_block) + 16);
    std::vector<uint8_t> named_block = tex_block;
    const uint64_t fake = 0x7100000300;
    std::memcpy(named_block.data(), &fake, 8);
    // Each case runs one record from a fresh "?" label; depth-stencil clears and buffer-to-texture
    // copies label and bump the epoch, while a texture clear whose zeroed block names no texture
    // does neither.
    const label_case cases[] = {
        {NVN_CMD_CLEAR_DEPTH_STENCIL, {}, "clear-depth"},
        {NVN_CMD_CLEAR_TEXTURE, tex_block, nullptr}, // no texture: nothing
        {NVN_CMD_COPY_BUFFER_TO_TEXTURE, std::vector<uint8_t>(sizeof(nvn_texture_block)), "buf2tex"},
    };
    for (const label_case &c : cases) {
        SCOPED_TRACE(c.op);
        // "?" is a marker, so a record that writes no label leaves it in place.
        v.write_label = "?";
        const uint64_t e = v.feedback_epoch;
        list_writer w;
        w.rec(c.op, {}, c.payload);
        w.end();
        run(w);
        if (c.label) {
            EXPECT_STREQ(v.write_label, c.label);
            EXPECT_EQ(v.feedback_epoch, e + 1);
        } else {
            EXPECT_STREQ(v.write_label, "?");
            EXPECT_EQ(v.feedback_epoch, e);
        }
    }

    // A barrier with bits grows the epoch; without bits it does nothing.
    const uint64_t e = v.feedback_epoch;
    list_writer b;
    // x0 = 0 has no bits and changes nothing; x0 = 4 has bits and grows the epoch, one in all.
    b.rec(NVN_CMD_BARRIER, {0});
    b.rec(NVN_CMD_BARRIER, {4});
    b.end();
    run(b);
    EXPECT_EQ(v.feedback_epoch, e + 1);
}

TEST(VkExecWalk, InlineUniformUpdate)
{
    // The 256-byte guest buffer is filled with 0xee, so any byte written past the update shows.
    const uint64_t buf = nvt::galloc(256, 0xee);
    list_writer l;
    // The arguments are destination, 0, offset 16 and size 8: exactly eight bytes go to buf + 16,
    // and the guest memory generation rises by one.
    l.rec(NVN_CMD_UPDATE_UNIFORM_BUFFER, {buf, 0, 16, 8}, bytes_of<uint64_t>({0x1122334455667788ull}));
    l.end();
    const uint64_t gen = vk_gmem_generation();
    run(l);
    EXPECT_EQ(nvt::peek<uint64_t>(buf + 16), 0x1122334455667788ull);
    EXPECT_EQ(nvt::peek<uint8_t>(buf + 24), 0xee) << "only the given bytes";
    EXPECT_EQ(vk_gmem_generation(), gen + 1);

    // A size beyond the payload is cut at it; a destination outside guest
    // memory (or one whose sum wraps) is skipped with one line.
    list_writer big;
    // A size of 1 << 20 with an 8-byte payload is cut to 8: buf + 64 takes 0x99 and buf + 72 keeps
    // 0xee.
    big.rec(NVN_CMD_UPDATE_UNIFORM_BUFFER, {buf, 0, 64, 1 << 20}, bytes_of<uint64_t>({0x99}));
    big.end();
    run(big);
    EXPECT_EQ(nvt::peek<uint64_t>(buf + 64), 0x99u);
    EXPECT_EQ(nvt::peek<uint8_t>(buf + 72), 0xee);
    list_writer bad;
    // The first destination, 0x1000, is outside guest memory; in the second, ~0 - 4 plus offset 8
    // wraps past zero.
    bad.rec(NVN_CMD_UPDATE_UNIFORM_BUFFER, {0x1000, 0, 0, 8}, bytes_of<uint64_t>({1}));
    bad.rec(NVN_CMD_UPDATE_UNIFORM_BUFFER, {~0ull - 4, 0, 8, 8}, bytes_of<uint64_t>({1}));
    bad.end();
    const uint64_t g2 = vk_gmem_generation();
    testing::internal::CaptureStderr();
    run(bad);
    const std::string err = testing::internal::GetCapturedStderr();
    // Neither bad update bumps the generation, and both together print at most one line.
    EXPECT_EQ(vk_gmem_generation(), g2);
    EXPECT_LE(vxt::count(err, "inline uniform update outside guest memory"), 1) << err;
}

TEST(VkExecWalk, TransformFeedbackPauseTable)
{
    vk_exec_defaults();
    exec_vars &v = g_exec_vars;
    // The pause table state is set to zero by hand so that the counts below start from nothing.
    v.xfb_pause_count = 0;
    v.xfb_pause_rotate = 0;
    // Each step runs a single record with the control in x0 and the mode in x1.
    auto step = [](uint32_t op, uint64_t ctrl, uint64_t mode) {
        list_writer l;
        l.rec(op, {ctrl, mode});
        l.end();
        run(l);
    };
    g_exec.xfb_offset = 500;
    // A resume (mode 1) of 0xc0, which was never paused, keeps the offset of 500 and turns capture
    // on.
    step(NVN_CMD_BEGIN_TRANSFORM_FEEDBACK, 0xc0, 1);
    EXPECT_EQ(g_exec.xfb_offset, 500u) << "resume of a control never paused keeps the offset";
    EXPECT_EQ(g_exec.xfb_active, 1);
    // A begin with mode 0 starts over at offset 0.
    step(NVN_CMD_BEGIN_TRANSFORM_FEEDBACK, 0xc0, 0);
    EXPECT_EQ(g_exec.xfb_offset, 0u);
    g_exec.xfb_offset = 96;
    // An end with mode 1 saves (0xc0, 96) in the table and turns capture off.
    step(NVN_CMD_END_TRANSFORM_FEEDBACK, 0xc0, 1);
    EXPECT_EQ(g_exec.xfb_active, 0);
    g_exec.xfb_offset = 7;
    // Resuming 0xc0 brings back the saved 96 over the 7 set by hand.
    step(NVN_CMD_BEGIN_TRANSFORM_FEEDBACK, 0xc0, 1);
    EXPECT_EQ(g_exec.xfb_offset, 96u);
    // 16 entries, then the rotating counter overwrites entry 0.
    for (uint64_t c = 1; c < 17; c++) {
        // Controls 0x101 to 0x110 pause at offsets 1001 to 1016; 0xc0 holds entry 0, so 0x101 to
        // 0x10f fill entries 1 to 15, and 0x110 rotates back onto entry 0 while the count stays at
        // 16.
        g_exec.xfb_offset = 1000 + c;
        step(NVN_CMD_END_TRANSFORM_FEEDBACK, 0x100 + c, 1);
    }
    EXPECT_EQ(v.xfb_pause_count, 16u);
    EXPECT_EQ(v.xfb_pause_table[0].control, 0x110u);
    EXPECT_EQ(v.xfb_pause_table[0].offset, 1016u);
    step(NVN_CMD_BEGIN_TRANSFORM_FEEDBACK, 0xc0, 1);
    // 0xc0 is no longer in the table, so the offset keeps its last value, 1016.
    EXPECT_EQ(g_exec.xfb_offset, 1016u) << "0xc0 was overwritten: the offset stays";
    g_exec.xfb_offset = 0;
    // 0x105 still sits in entry 5, so resuming it gives 1005.
    step(NVN_CMD_BEGIN_TRANSFORM_FEEDBACK, 0x105, 1);
    EXPECT_EQ(g_exec.xfb_offset, 1005u);
}

TEST(VkExecWalk, CommandCountsLine)
{
    testing::internal::CaptureStderr();
    vk_exec_print_command_counts();
    const std::string err = testing::internal::GetCapturedStderr();
    // The line must begin with the "[vk] command counts:" prefix, and each entry follows as "
    // opcode:count".
    EXPECT_EQ(err.rfind("[vk] command counts:", 0), 0u) << err;
    // The texture pool opcode has run in earlier tests, so its entry must show its current count.
    const std::string own = " 17:" + std::to_string(vk_exec_command_count(NVN_CMD_SET_TEXTURE_POOL));
    EXPECT_NE(err.find(own), std::string::npos) << err;
    EXPECT_EQ(err.find(" 63:0"), std::string::npos) << "zero counts are left out";
}

// A device reset puts every state field back to its defaults (nothing a
// list set survives) and bumps the guest memory generation, so cached copies
// of guest data are taken again.
TEST(VkExecReset, StateBackToDefaultsAndGenerationBumped)
{
    vk_exec_defaults();
    // The snapshot is taken right after the defaults; memcmp compares every byte, padding
    // included, so the check below needs an exact byte match.
    std::vector<uint8_t> defaults(sizeof(exec_state));
    std::memcpy(defaults.data(), &g_exec, sizeof(exec_state));
    list_writer l;
    l.rec(NVN_CMD_BIND_PROGRAM, {0x7100001230});
    l.rec(NVN_CMD_SET_SCISSORS, {3, 1}, bytes_of<int32_t>({1, 2, 3, 4}));
    l.rec(NVN_CMD_BIND_TEXTURES, {5, 31, 1}, bytes_of<uint64_t>({0x1234}));
    l.rec(NVN_CMD_SET_STENCIL, {3, 0x7f, 0, 0, 0, 0, 1});
    l.rec(NVN_CMD_SET_COPY_STRIDES, {256, 4096});
    l.end();
    run(l);
    // The records must really change the state, or the equality after the reset would prove
    // nothing.
    ASSERT_NE(std::memcmp(defaults.data(), &g_exec, sizeof(exec_state)), 0);
    const uint64_t gen = vk_gmem_generation();
    vk_exec_reset();
    EXPECT_EQ(std::memcmp(defaults.data(), &g_exec, sizeof(exec_state)), 0) << "every field back to its default";
    EXPECT_GT(vk_gmem_generation(), gen);
}

// The NaN/Inf texel count: an all-ones exponent in any component counts,
// the largest finite values do not; the first bad texel is reported by index.
struct nan_case {
    const char *name;
    VkFormat format;
    std::vector<uint8_t> texels; /* 4 texels */
    // This is the expected return: the count of bad texels, or -1 for a format that is not read.
    int64_t bad;
    // This is the expected index of the first bad texel, checked only when there is one.
    uint64_t first;
};

TEST(VkPassChecks, NanCountTable)
{
    // For IEEE half precision, 0x7c00 is +inf, 0x7e01 a NaN, 0x7bff the largest finite value and
    // 0xfc00 -inf; the float constants are +inf, a NaN and the largest finite float.
    const uint16_t hinf = 0x7c00, hnan = 0x7e01, hmax = 0x7bff, hneg_inf = 0xfc00;
    const uint32_t finf = 0x7f800000u, fnan = 0x7fc00000u, fmax = 0x7f7fffffu;
    const std::vector<nan_case> cases = {
        {"R16F", VK_FORMAT_R16_SFLOAT, bytes_of<uint16_t>({hmax, hinf, 0, hnan}), 2, 1},
        {"RG16F, green", VK_FORMAT_R16G16_SFLOAT, bytes_of<uint16_t>({0, 0, 0, hneg_inf, hmax, hmax, 0, 0}), 1, 1},
        {"RGBA16F, alpha", VK_FORMAT_R16G16B16A16_SFLOAT,
         bytes_of<uint16_t>({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, hnan}), 1, 3},
        {"R32F", VK_FORMAT_R32_SFLOAT, bytes_of<uint32_t>({fnan, fmax, finf, 0}), 2, 0},
        {"RG32F", VK_FORMAT_R32G32_SFLOAT, bytes_of<uint32_t>({0, 0, fmax, 0, 0, finf, 0, 0}), 1, 2},
        {"RGBA32F", VK_FORMAT_R32G32B32A32_SFLOAT,
         bytes_of<uint32_t>({0, 0, 0, 0, 0, 0, fnan, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 1, 1},
        // Red exponent bits 6..10, green 17..21, blue 27..31; 0x1e is finite.
        {"B10G11R11", VK_FORMAT_B10G11R11_UFLOAT_PACK32,
         bytes_of<uint32_t>({0x1eu << 6 | 0x1eu << 17 | 0x1eu << 27, 0x1fu << 17, 0x1fu << 6, 0x1fu << 27}), 3, 1},
        {"RGBA8 is not read", VK_FORMAT_R8G8B8A8_UNORM, bytes_of<uint32_t>({~0u, ~0u, ~0u, ~0u}), -1, 0},
    };
    for (const nan_case &c : cases) {
        SCOPED_TRACE(c.name);
        // 99 is preset so that a result that did not write the index is caught.
        uint64_t first = 99;
        // A 2 by 2 image is four texels; for example, R16F {max, inf, 0, NaN} has 2 bad, the first
        // at index 1.
        EXPECT_EQ(vk_nan_count(c.texels.data(), 2, 2, c.format, &first), c.bad);
        if (c.bad > 0) {
            EXPECT_EQ(first, c.first);
        }
        if (c.bad >= 0) {
            // The per-texel size times four must equal the case's bytes, for example 16 bytes
            // times 4 = 64 for RGBA32F.
            EXPECT_EQ(vk_nan_texel_bytes(c.format) * 4, c.texels.size());
        }
    }
}

// The pass-begin barrier: the cheapest kind the inputs allow, and the
// first matching reason of a full barrier in the fixed order.
struct bar_case {
    const char *name;
    vk_bar_inputs in;
    vk_bar_kind kind;
    // The reason is compared only when the choice is a full barrier.
    int why;
    // This is the expected with_att flag; only pending storage writes together with a rewritten
    // target set it.
    uint8_t with_att;
};

TEST(VkPassBarrier, ChoiceTable)
{
    // Each case starts from a valid, open pass with graphics on and mem_bits 7, which includes the
    // value 4, and changes only what it names.
    auto in = [](std::function<void(vk_bar_inputs &)> f) {
        vk_bar_inputs v{};
        v.valid = 1;
        v.was_open = 1;
        v.gfx_on = 1;
        v.mem_bits = 7;
        f(v);
        return v;
    };
    // The order shows in the pairs: with valid 0 and aliases set, the reason is BAR_WHY_DIRTY, and
    // with pass_ended as well, BAR_WHY_ENDED wins over dirty.
    const std::vector<bar_case> cases = {
        {"nothing", in([](vk_bar_inputs &) {}), VK_BAR_NONE, -1, 0},
        {"rewritten only", in([](vk_bar_inputs &v) { v.rewritten = 1; }), VK_BAR_ATT, -1, 0},
        {"storage writes pending", in([](vk_bar_inputs &v) { v.pending_src = 8; }), VK_BAR_MEM, -1, 0},
        {"storage writes and rewritten", in([](vk_bar_inputs &v) { v.pending_src = 8, v.rewritten = 1; }), VK_BAR_MEM,
         -1, 1},
        {"reads pending, bit 4 set", in([](vk_bar_inputs &v) { v.pending_read = 8; }), VK_BAR_MEM, -1, 0},
        {"reads pending, bit 4 clear", in([](vk_bar_inputs &v) { v.pending_read = 8, v.mem_bits = 3; }), VK_BAR_FULL,
         BAR_WHY_FORCED, 0},
        {"target read, graphics on", in([](vk_bar_inputs &v) { v.read = 1, v.rewritten = 1; }), VK_BAR_GFX, -1, 0},
        {"target read, graphics off", in([](vk_bar_inputs &v) { v.read = 1, v.gfx_on = 0; }), VK_BAR_FULL,
         BAR_WHY_WAR, 0},
        {"hazard, graphics on", in([](vk_bar_inputs &v) { v.hazard = 1; }), VK_BAR_GFX, -1, 0},
        {"hazard, graphics off", in([](vk_bar_inputs &v) { v.hazard = 1, v.gfx_on = 0; }), VK_BAR_FULL,
         BAR_WHY_HAZARD, 0},
        {"aliases", in([](vk_bar_inputs &v) { v.aliases = 1, v.read = 1; }), VK_BAR_FULL, BAR_WHY_ALIAS, 0},
        {"forced", in([](vk_bar_inputs &v) { v.forced = 1; }), VK_BAR_FULL, BAR_WHY_FORCED, 0},
        {"not valid", in([](vk_bar_inputs &v) { v.valid = 0, v.aliases = 1; }), VK_BAR_FULL, BAR_WHY_DIRTY, 0},
        {"ended comes first", in([](vk_bar_inputs &v) { v.was_open = 0, v.pass_ended = 1, v.valid = 0; }),
         VK_BAR_FULL, BAR_WHY_ENDED, 0},
        {"no pass open, not ended", in([](vk_bar_inputs &v) { v.was_open = 0; }), VK_BAR_NONE, -1, 0},
    };
    for (const bar_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The inputs are passed by pointer, and the result gives the kind, the reason and with_att
        // together.
        const vk_bar_choice got = vk_pass_barrier_choice(&c.in);
        EXPECT_EQ(got.kind, c.kind);
        if (c.kind == VK_BAR_FULL) {
            EXPECT_EQ(got.why, c.why);
        }
        EXPECT_EQ(got.with_att, c.with_att);
    }
}

// The scissor in attachment pixels: scaled with floor/ceil, an unbounded
// extent reaching the edge, clamped to the limit, computed wide.
struct scissor_case {
    const char *name;
    // The scissor is x, y, width and height in guest pixels; sx and sy scale it, ox and oy shift
    // it, and lw and lh are the attachment's limit.
    int32_t sc[4];
    float sx, sy, ox, oy;
    uint32_t lw, lh;
    VkRect2D want;
};

TEST(VkPassScissor, MapTable)
{
    // Worked cases: x -3 with width 10 gives 0 to 7, width 7; x 1 with width 3 at 1.5 gives
    // floor(1.5) = 1 and ceil(6) = 6, width 5; 16383 at 0.1 gives ceil(1638.3) = 1639; and x 2e9
    // at scale 2 lies past the limit, which gives an empty rectangle.
    const std::vector<scissor_case> cases = {
        {"unscaled inside", {2, 3, 4, 5}, 1, 1, 0, 0, 100, 100, {{2, 3}, {4, 5}}},
        {"negative origin shrinks", {-3, -1, 10, 4}, 1, 1, 0, 0, 100, 100, {{0, 0}, {7, 3}}},
        {"cut at the limit", {90, 0, 50, 50}, 1, 1, 0, 0, 100, 40, {{90, 0}, {10, 40}}},
        {"origin at the limit", {100, 0, 5, 5}, 1, 1, 0, 0, 100, 100, {{0, 0}, {0, 0}}},
        {"16384 at 1.5 reaches the edge", {0, 0, 16384, 16384}, 1.5f, 1.5f, 0, 0, 1920, 1080, {{0, 0}, {1920, 1080}}},
        {"16384 counts as unbounded", {0, 0, 16384, 16384}, 0.1f, 0.1f, 0, 0, 1920, 1080, {{0, 0}, {1920, 1080}}},
        {"16383 does not", {0, 0, 16383, 16383}, 0.1f, 0.1f, 0, 0, 1920, 1080, {{0, 0}, {1639, 1080}}},
        {"scaled floor and ceil", {1, 1, 3, 3}, 1.5f, 1.5f, 0, 0, 100, 100, {{1, 1}, {5, 5}}},
        {"offset", {0, 0, 10, 10}, 1, 2, 0.5f, 0, 100, 100, {{0, 0}, {11, 20}}},
        {"huge values do not wrap", {2000000000, 0, 2000000000, 10}, 2, 1, 0, 0.5f, 100, 100, {{0, 0}, {0, 0}}},
        {"huge extent clamps", {10, 10, 2147483647, 2147483647}, 2, 2, 0, 0, 100, 100, {{20, 20}, {80, 80}}},
    };
    for (const scissor_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The limit cuts both the origin and the end: an origin at 100 of 100 gives an empty
        // rectangle at 0,0.
        const VkRect2D r = vk_scissor_map(c.sc, c.sx, c.sy, c.ox, c.oy, c.lw, c.lh);
        EXPECT_EQ(r.offset.x, c.want.offset.x);
        EXPECT_EQ(r.offset.y, c.want.offset.y);
        EXPECT_EQ(r.extent.width, c.want.extent.width);
        EXPECT_EQ(r.extent.height, c.want.extent.height);
    }
}

}  // namespace
