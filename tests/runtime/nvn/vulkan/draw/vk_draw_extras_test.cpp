// The draw's helpers that need no device: the cliff batch's scan over
// hand-written command lists (runs, what ends them, the limits, records cut
// or oversized, the command block's end) and the save-slot thumbnail repair
// on buffers in the guest heap (the blank rule, registered thumbnails, an
// entry taken over after three frames, the 17th draw of a frame, the
// 100000.0 reset, buffers reaching past the heap window, TAVO_SLOT_THUMB=0).
// The repair cases run in children: thumbnails registered by one case
// would change the rule of the next.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/plat/plat.h"
#include "runtime/nvn/nvn.h"
#include "runtime/nvn/nvn_state.h"
#include "runtime/nvn/vulkan/draw/vk_cliff.h"
#include "runtime/nvn/vulkan/draw/vk_draw_trace.h"
#include "runtime/nvn/vulkan/draw/vk_thumbs.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/exec/vk_exec_hooks.h"
#include "runtime/nvn/vulkan/exec/vk_exec_state.h"
#include "tests/runtime/nvn/vulkan/vk_exec_lists.h"
#include "tests/support/test_util.h"

namespace {

using vxt::list_writer;

constexpr uint64_t kStride = VK_CLIFF_STRIDE;

// A run as the game records it: a draw, then per further object a binding
// of stream 1 at the next record and the same draw.
struct run_list {
    // The writer's buffer is 0x20000 bytes, which is also the block end that scan() assumes when
    // it is given none.
    list_writer l{0x20000};
    uint64_t first = 0;
    // Guest array of 256 records that stream 1 walks through. Record i starts at base + i *
    // kStride.
    uint64_t base = nvt::galloc(256 * kStride);
    std::vector<uint64_t> draws;
    // scan() reports the first binding to vk_cliff_scan as {base, total * kStride}. For example,
    // like(5, 2) leaves room for only two records, so that run stops at 2 draws.
    uint32_t total = 256; // records the first binding covers
    // Raw bytes of the two stream states. Stream 0 gets {16, 0} and stream 1 gets {kStride, 1}.
    // They are passed to the scan as the state in force, and stream_state() re-records them.
    uint8_t streams[16];
    run_list()
    {
        const nvn_vertex_stream_state s[2] = {{16, 0}, {(uint32_t)kStride, 1}};
        std::memcpy(streams, s, sizeof streams);
    }
    // Returns the draw record's address. The seventh argument (index 6) is the one patch_x(first,
    // 6, 2) turns into two instances.
    uint64_t draw(uint64_t count = 6) { return l.rec(NVN_CMD_DRAW_ELEMENTS, {4, 1, count, 0x7100000000ull, 0, 0, 1}); }
    void bind(uint64_t record, uint64_t size) { bind_at(base + record * kStride, size); }
    void bind_at(uint64_t address, uint64_t size)
    {
        // The payload is one {address, size} range, placed after the record header.
        const uint64_t r[2] = {address, size};
        std::vector<uint8_t> p(sizeof r);
        std::memcpy(p.data(), r, sizeof r);
        // Arguments {1, 1} bind one range starting at stream 1.
        l.rec(NVN_CMD_BIND_VERTEX_BUFFERS, {1, 1}, p);
    }
    void stream_state(const uint8_t s[16]) { l.rec(NVN_CMD_BIND_VERTEX_STREAM_STATE, {2}, std::vector<uint8_t>(s, s + 16)); }
    // n like objects (n - 1 of them after the first draw), each binding
    // the rest of the array as the game does.
    void like(uint32_t n, uint32_t records)
    {
        // Example: like(3, 3) records draw, bind(1, 2 * kStride), draw, bind(2, kStride), draw.
        // Each binding starts at record i and reaches to the end of the array.
        total = records;
        first = draw();
        draws.push_back(first);
        for (uint32_t i = 1; i < n; i++) {
            bind(i, (uint64_t)(total - i) * kStride);
            draws.push_back(draw());
        }
    }
    vk_cliff_run scan(uint64_t block_end = 0)
    {
        vk_cliff_run r;
        // A block end of 0 means the whole writer buffer.
        const uint64_t end = block_end ? block_end : l.first() + 0x20000;
        vk_cliff_scan(&r, first, end, {base, (uint64_t)total * kStride}, streams);
        return r;
    }
    // A draw record has no payload and takes 80 bytes, so this is the address of the record that
    // follows the given draw.
    uint64_t after(size_t draw_index) const { return draws.at(draw_index) + 80; }
};

}  // namespace

TEST(VkCliffScan, ThreeLikeDrawsBecomeOneRun)
{
    run_list k;
    k.like(3, 3);
    k.l.end();
    const vk_cliff_run r = k.scan();
    EXPECT_EQ(r.count, 3u);
    EXPECT_EQ(r.next, k.after(2)) << "the interpreter resumes after the third draw";
    // The third draw's binding is record 2 with one record left: address base + 2 * kStride, size
    // kStride.
    EXPECT_EQ(r.vb1.address, k.base + 2 * kStride);
    EXPECT_EQ(r.vb1.size, kStride) << "stream 1 bound as the third draw had it";
    // The two bindings between the draws are counted; no stream state records were written.
    EXPECT_EQ(r.buffer_records, 2u);
    EXPECT_EQ(r.stream_records, 0u);
}

TEST(VkCliffScan, WhatEndsARun)
{
    struct row {
        const char *what;
        void (*build)(run_list &);
        uint32_t count;
    } rows[] = {
        {"a differing index count", [](run_list &k) {
             k.like(2, 8);
             // Binding and draw are otherwise well formed, so only the count of 12 indices against
             // 6 can end the run.
             k.bind(2, 6 * kStride);
             k.draws.push_back(k.draw(12));
         }, 2},
        {"a binding that skips a record", [](run_list &k) {
             k.like(2, 8);
             // Record 2 is skipped: the binding jumps to record 3.
             k.bind(3, 5 * kStride);
             k.draws.push_back(k.draw());
         }, 2},
        {"the first binding's size", [](run_list &k) { k.like(5, 2); }, 2},
        {"a stream state of other strides", [](run_list &k) {
             k.like(2, 8);
             uint8_t other[16];
             std::memcpy(other, k.streams, 16);
             // Changes the first field of stream 0's state, so the re-bound stream state no longer
             // matches the one in force at the first draw.
             other[0] = 32;
             k.stream_state(other);
             k.bind(2, 6 * kStride);
             k.draws.push_back(k.draw());
         }, 2},
        {"a record of another kind", [](run_list &k) {
             k.like(2, 8);
             // Only this record differs from a run that would reach 3 draws.
             k.l.rec(NVN_CMD_BIND_PROGRAM, {0});
             k.bind(2, 6 * kStride);
             k.draws.push_back(k.draw());
         }, 2},
        {"64 draws at most", [](run_list &k) { k.like(70, 256); }, 64},
        {"a first draw with two instances", [](run_list &k) {
             k.like(3, 3);
             // The first draw itself becomes unfit for a run, so the count falls to 1 and no later
             // draw is taken.
             k.l.patch_x(k.first, 6, 2);
         }, 1},
    };
    for (const row &r : rows) {
        // A fresh list and array for each row, so one row's records cannot reach another row's
        // scan.
        run_list k;
        r.build(k);
        k.l.end();
        EXPECT_EQ(k.scan().count, r.count) << r.what;
    }
}

TEST(VkCliffScan, StreamStateRecordsInTheRunAreCounted)
{
    run_list k;
    k.total = 3;
    k.first = k.draw();
    k.draws.push_back(k.first);
    for (uint32_t i = 1; i < 3; i++) {
        // Re-recording the same stream state between draws does not end the run; each such record
        // is counted in stream_records.
        k.stream_state(k.streams);
        k.bind(i, (3 - i) * kStride);
        k.draws.push_back(k.draw());
    }
    k.l.end();
    const vk_cliff_run r = k.scan();
    EXPECT_EQ(r.count, 3u);
    EXPECT_EQ(r.stream_records, 2u);
    EXPECT_EQ(r.buffer_records, 2u);
}

TEST(VkCliffScan, RecordsCutOversizedOrPastTheBlock)
{
    struct row {
        const char *what;
        uint32_t bad_size; // the size the third object's binding claims; 0 keeps it
        bool cut_block;    // the block ends inside the third draw
    } rows[] = {
        {"a record shorter than its header", 72, false},
        {"a size that is no multiple of 8", 100, false},
        {"an oversized record", 65544, false},
        {"the block ending inside the run", 0, true},
    };
    for (const row &r : rows) {
        run_list k;
        k.like(2, 8);
        // The record gets 16 zero bytes of payload. The range is copied in at the header's end
        // (binding + 80), so that patch_size can later make the record's size claim wrong while
        // the bytes stay in place.
        const uint64_t binding = k.l.rec(NVN_CMD_BIND_VERTEX_BUFFERS, {1, 1}, std::vector<uint8_t>(16));
        const uint64_t range[2] = {k.base + 2 * kStride, 6 * kStride};
        std::memcpy(reinterpret_cast<void *>(binding + 80), range, sizeof range);
        k.draws.push_back(k.draw());
        k.l.end();
        if (r.bad_size) k.l.patch_size(binding, r.bad_size);
        // Cuts the block 40 bytes into the third draw's 80-byte record.
        const uint64_t end = r.cut_block ? k.draws.back() + 40 : 0;
        // In every row the run keeps the two draws before the bad record.
        EXPECT_EQ(k.scan(end).count, 2u) << r.what;
    }
}

namespace {

constexpr uint64_t kThumb = VK_THUMB_BYTES;
constexpr const char *kChild = "TAVO_TEST_THUMB_CHILD";
// SetUp installs this value as the table's repair shader; vk_thumb_before is called with the same
// value.
constexpr uint64_t kRepairShader = 0x1234567890abcdefull;

// The frame number the repair code sees through vk_thumb_frame_source. Tests advance it by hand,
// and each child process starts at 1.
uint64_t g_frame = 1;
uint64_t frame_now() { return g_frame; }

// Thumbnail buffers in the guest heap and the marks buffer.
uint64_t heap_buffer(uint64_t bytes)
{
    // Buffers are handed out from this address upward, each rounded up to 64 KiB. Even the 8-byte
    // marks buffer takes 0x10000.
    static uint64_t next = 0x7240000000ull + 0x60000000ull;
    const uint64_t at = next;
    next += (bytes + 0xffff) & ~0xffffull;
    // The range is committed before it is zeroed. The zero-filled buffers are the ones the tests
    // treat as blank.
    plat_commit(at, bytes);
    std::memset(reinterpret_cast<void *>(at), 0, bytes);
    return at;
}

// A picture: not blank, its bytes depending on `seed`.
uint64_t picture(uint8_t seed)
{
    const uint64_t at = heap_buffer(kThumb);
    auto *p = reinterpret_cast<uint8_t *>(at);
    for (uint64_t i = 0; i < kThumb; i++) p[i] = (uint8_t)(i * 7 + seed);
    // Makes the first byte nonzero for every seed, so no picture equals a zeroed buffer.
    p[0] = 10;
    return at;
}

// Two floats read by the repair. The tests write 100000.0 into both to ask for a reset, and read
// the first float back.
struct marks {
    uint64_t at = heap_buffer(8);
    void set(float a, float b)
    {
        const float f[2] = {a, b};
        std::memcpy(reinterpret_cast<void *>(at), f, 8);
    }
    float first() const
    {
        float f;
        std::memcpy(&f, reinterpret_cast<const void *>(at), 4);
        return f;
    }
};

// One thumbnail draw of the repair shader reading `buffer`.
void repaired_draw(uint64_t buffer, const marks &m)
{
    // The thumbnail goes in storage_buffers[1][0] and the marks in [0][2]; the repair hook reads
    // them from there when the shader is drawn.
    g_exec.storage_buffers[1][0] = {buffer, kThumb};
    g_exec.storage_buffers[0][2] = {m.at, 8};
    vk_thumb_before(kRepairShader);
}

bool same(uint64_t a, uint64_t b) { return std::memcmp((const void *)a, (const void *)b, kThumb) == 0; }

class VkThumbRepair : public testing::Test {
protected:
    void SetUp() override
    {
        // Outside a child these cases only skip, because registrations and partner entries would
        // leak from one case into the next.
        if (!std::getenv(kChild)) GTEST_SKIP() << "runs in a child of VkThumbRepairRuns";
        vk_exec_defaults();
        vk_thumb_shaders_table()->repair = kRepairShader;
        vk_thumb_frame_source(frame_now);
    }
};

}  // namespace

TEST_F(VkThumbRepair, BlankBufferTakesItsRecentPartner)
{
    marks m;
    const uint64_t good = picture(3), blank = heap_buffer(kThumb);
    repaired_draw(good, m);
    g_frame = 2;
    repaired_draw(blank, m);
    EXPECT_TRUE(same(blank, good)) << "no thumbnails registered: the good partner is copied over the blank one";
    EXPECT_EQ(vk_thumb_repairs(), 1u);
}

TEST_F(VkThumbRepair, StalePartnerIsTakenOver)
{
    marks m;
    const uint64_t good = picture(5), blank = heap_buffer(kThumb);
    repaired_draw(good, m);
    // Three frames after the partner's draw, the blank buffer takes the entry over instead of
    // copying from it.
    g_frame = 4;  // three frames later
    repaired_draw(blank, m);
    EXPECT_TRUE(vk_thumb_blank(reinterpret_cast<const uint8_t *>(blank)));
    EXPECT_EQ(vk_thumb_repairs(), 0u);
}

TEST_F(VkThumbRepair, SeventeenthDrawOfAFrameIsLeftAlone)
{
    marks m;
    std::vector<uint64_t> good, blank;
    // Seventeen good and seventeen blank buffers. Only the first 16 blank draws in frame 2 are
    // repaired.
    for (int k = 0; k < 17; k++) {
        good.push_back(picture((uint8_t)k));
        blank.push_back(heap_buffer(kThumb));
    }
    for (int k = 0; k < 17; k++) repaired_draw(good[k], m);
    g_frame = 2;
    for (int k = 0; k < 17; k++) repaired_draw(blank[k], m);
    for (int k = 0; k < 16; k++) EXPECT_TRUE(same(blank[k], good[k])) << k;
    EXPECT_TRUE(vk_thumb_blank(reinterpret_cast<const uint8_t *>(blank[16])));
}

TEST_F(VkThumbRepair, ResetMarksOnlyAfterAGoodBuffer)
{
    marks m;
    const uint64_t blank = heap_buffer(kThumb), good = picture(9);
    m.set(100000.0f, 100000.0f);
    // No partner exists yet, so the blank buffer leaves the marks untouched.
    repaired_draw(blank, m);
    EXPECT_EQ(m.first(), 100000.0f) << "a blank buffer without a partner";
    const uint64_t gen = vk_gmem_generation();
    g_frame = 10;
    // A good buffer zeroes the marks. This write to guest memory must raise the generation.
    repaired_draw(good, m);
    EXPECT_EQ(m.first(), 0.0f);
    EXPECT_GT(vk_gmem_generation(), gen) << "a host write of guest memory";
    // The second float is not 100000.0, so no reset happens.
    m.set(100000.0f, 5.0f);
    g_frame = 20;
    repaired_draw(good, m);
    EXPECT_EQ(m.first(), 100000.0f) << "both floats must be 100000.0";
}

TEST_F(VkThumbRepair, RegisteredThumbnailsDecide)
{
    marks m;
    const uint64_t loaded = picture(7), stale = picture(8);
    // Once a thumbnail is registered, it decides which buffer is the good one, not the blank rule.
    tavo_thumb_loaded(loaded, kThumb);
    repaired_draw(loaded, m);
    g_frame = 2;
    // Neither buffer is blank, yet the unregistered one is overwritten by the registered one.
    repaired_draw(stale, m);
    EXPECT_TRUE(same(stale, loaded)) << "the registered image replaces the unregistered one";
    const uint64_t other = picture(11);
    g_frame = 3;
    repaired_draw(other, m);
    EXPECT_EQ(vk_thumb_repairs(), 1u) << "a second buffer of the slot takes a stale entry, copies nothing";
}

TEST_F(VkThumbRepair, BuffersPastTheHeapWindowAreIgnored)
{
    marks m;
    const uint64_t good = picture(12);
    repaired_draw(good, m);
    g_frame = 2;
    // The range starts inside the heap window and runs past its end.
    const uint64_t past = 0x7310000000ull - kThumb / 2;
    g_exec.storage_buffers[1][0] = {past, kThumb};
    g_exec.storage_buffers[0][2] = {m.at, 8};
    vk_thumb_before(kRepairShader);
    EXPECT_EQ(vk_thumb_repairs(), 0u);
}

TEST_F(VkThumbRepair, SwitchedOffCopiesNothing)
{
    // Only the parent's last child sets this variable, to 0.
    if (!std::getenv("TAVO_SLOT_THUMB")) GTEST_SKIP() << "only with TAVO_SLOT_THUMB=0";
    marks m;
    const uint64_t good = picture(3), blank = heap_buffer(kThumb);
    m.set(100000.0f, 100000.0f);
    repaired_draw(good, m);
    g_frame = 2;
    repaired_draw(blank, m);
    EXPECT_TRUE(vk_thumb_blank(reinterpret_cast<const uint8_t *>(blank)));
    EXPECT_EQ(m.first(), 100000.0f);
}

TEST(VkThumbRepairRuns, EachCaseInAFreshProcess)
{
    // The parent runs each case in its own child process with kChild set.
    if (std::getenv(kChild)) GTEST_SKIP();
    const char *cases[] = {"BlankBufferTakesItsRecentPartner", "StalePartnerIsTakenOver",
                           "SeventeenthDrawOfAFrameIsLeftAlone", "ResetMarksOnlyAfterAGoodBuffer",
                           "RegisteredThumbnailsDecide", "BuffersPastTheHeapWindowAreIgnored"};
    for (const char *c : cases) {
        tavo_test::RunOptions opt;
        opt.set_env = {{kChild, "1"}};
        const auto r = tavo_test::run({"/proc/self/exe", std::string("--gtest_filter=VkThumbRepair.") + c}, opt);
        // A skipped case also exits with 0, so the PASSED line is checked as well.
        EXPECT_EQ(r.exit_code, 0) << c << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << c << "\n" << r.out;
    }
    tavo_test::RunOptions off;
    // The switched-off case is run separately, since it needs TAVO_SLOT_THUMB=0 on top of the
    // child flag.
    off.set_env = {{kChild, "1"}, {"TAVO_SLOT_THUMB", "0"}};
    const auto r = tavo_test::run({"/proc/self/exe", "--gtest_filter=VkThumbRepair.SwitchedOffCopiesNothing"}, off);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

// Texture dumps: each address once, 96 distinct ones in a run.
TEST(VkTexDumps, NinetySixDistinctAtMost)
{
    int admitted = 0;
    // A hundred distinct addresses 0x1000 apart; only the first 96 are admitted.
    for (uint64_t i = 0; i < 100; i++) admitted += vk_tex_dump_admit(0x7100000000ull + 0x1000 * i);
    EXPECT_EQ(admitted, 96);
    // An address admitted earlier is refused, even though it is one of the 96.
    EXPECT_EQ(vk_tex_dump_admit(0x7100000000ull), 0) << "an address dumped before";
    EXPECT_EQ(vk_tex_dumps(), 96u);
}
