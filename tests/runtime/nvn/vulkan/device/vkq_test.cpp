// The deferred recording queue. Its switch is read once per process, so each
// case runs in a child of this binary with its own environment; the parent
// compares what the children report.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/device/vk_transient.h"
#include "runtime/nvn/vulkan/device/vkq.h"
#include "runtime/nvn/vulkan/device/vkq_internal.h"
#include "tests/runtime/nvn/vulkan/vk_test_support.h"

namespace {

// Skips a test unless vkt::is_child() reports that this process was started as a child, so the
// child cases do nothing in a plain run of the binary; the do-while wrapper makes the macro act as
// one statement.
#define CHILD_ONLY()                                        \
    do {                                                    \
        if (!vkt::is_child()) GTEST_SKIP() << "child case"; \
    } while (0)

// ---- a stream of mixed commands with a CPU model of its effect ----

constexpr uint32_t kBufWords = 64 * 1024;  // 256 KiB per buffer
// The image is 64x64 with 2 layers and 3 mip levels, so level l is (64 >> l) pixels square: 64, 32
// and 16.
constexpr uint32_t kImg = 64, kLayers = 2, kLevels = 3;

// The CPU mirror of both buffers and every level and layer of the image, one uint32_t per word or
// texel. It starts at all zeros to match the memset of the mapped buffers and the clear that opens
// the stream.
struct model {
    std::vector<uint32_t> buf[2];
    std::vector<uint32_t> img[kLevels][kLayers];
    model()
    {
        for (auto &b : buf) b.assign(kBufWords, 0);
        for (uint32_t l = 0; l < kLevels; l++)
            for (uint32_t a = 0; a < kLayers; a++) img[l][a].assign((kImg >> l) * (kImg >> l), 0);
    }
};

// Builds a seeded random stream of transfer commands through the q_vkCmd* entry points and applies
// each one to the model as well. It checks the GPU result against the model, then writes the
// buffer bytes followed by the image readback to out_path, so two children can be compared byte
// for byte.
void run_stream(const std::string &out_path, int commands)
{
    vkt::device_up();
    renderer_flush();
    vkt::buffer bufs[2] = {vkt::make_buffer(kBufWords * 4), vkt::make_buffer(kBufWords * 4)};
    for (auto &b : bufs) std::memset(b.mapped, 0, kBufWords * 4);
    vkt::image img = vkt::make_image(kImg, kImg, kLayers, kLevels, VK_FORMAT_R32_UINT);
    model m;
    VkCommandBuffer cb = vk_cmd();
    // The image is moved to GENERAL and cleared to zero before any random command, so the GPU
    // image starts equal to the zeroed model.
    vkt::image_to_general(cb, img);
    VkClearColorValue zero{};
    VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, kLevels, 0, kLayers};
    q_vkCmdClearColorImage(cb, img.img, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &all);
    vk_full_barrier(cb);

    // A fixed seed gives the queue-on and queue-off children the same command stream. Without it,
    // their output files could not be compared.
    std::mt19937 rng(12345);
    auto pick = [&](uint32_t n) { return (uint32_t)(rng() % n); };
    std::vector<VkBufferMemoryBarrier2> many;
    for (int i = 0; i < commands; i++) {
        // After commands 299, 599 and so on, the work so far is submitted and a new command buffer
        // is taken. The old cb must not be recorded into after renderer_submit, so 3000 commands
        // span ten submissions.
        if (i % 300 == 299) {
            renderer_submit();
            cb = vk_cmd();
        }
        // Values 0 to 5 pick a transfer command, and cases 4 and 5 share one branch. Value 6 falls
        // to default, which only adds a barrier and leaves the model unchanged.
        switch (pick(7)) {
        case 0: {  // fill
            // off is at most kBufWords - 2 and n is at most the words left after off, capped at
            // 512. The fill therefore stays inside the buffer and covers at least one word.
            uint32_t b = pick(2), off = pick(kBufWords - 1), n = 1 + pick(std::min<uint32_t>(kBufWords - off, 512) );
            uint32_t v = rng();
            q_vkCmdFillBuffer(cb, bufs[b].buf, off * 4ull, n * 4ull, v);
            for (uint32_t k = 0; k < n; k++) m.buf[b].data()[off + k] = v;
            break;
        }
        case 1: {  // copy between the buffers, a few regions
            uint32_t s = pick(2), d = 1 - s, nreg = 1 + pick(4);
            VkBufferCopy regs[4];
            for (uint32_t r = 0; r < nreg; r++) {
                // Region r writes only inside destination quarter r (16384 words each), and len is
                // at most 256, so the destination ranges never overlap. This keeps the copy valid
                // and the order of the model's memcpy calls irrelevant. Source ranges may overlap,
                // since they are only read.
                uint32_t len = 1 + pick(256), so = pick(kBufWords - len), d0 = (kBufWords / 4) * r,
                         dof = d0 + pick(kBufWords / 4 - len);
                regs[r] = {so * 4ull, dof * 4ull, len * 4ull};
            }
            q_vkCmdCopyBuffer(cb, bufs[s].buf, bufs[d].buf, nreg, regs);
            // The source words are copied before any region is applied to the model.
            std::vector<uint32_t> src = m.buf[s];
            for (uint32_t r = 0; r < nreg; r++)
                std::memcpy(&m.buf[d][regs[r].dstOffset / 4], &src[regs[r].srcOffset / 4], regs[r].size);
            break;
        }
        case 2: {  // upload through the transient ring
            uint32_t b = pick(2), len = 1 + pick(1024), off = pick(kBufWords - len);
            std::vector<uint32_t> data(len);
            for (auto &w : data) w = rng();
            vk_transient_alloc t;
            // The random words are staged in the transient ring, and the copy reads them from
            // t.buffer at t.offset, so this command depends on the ring data staying valid until
            // replay.
            vk_transient_copy(&t, data.data(), len * 4ull, 4);
            VkBufferCopy reg{t.offset, off * 4ull, len * 4ull};
            q_vkCmdCopyBuffer(cb, t.buffer, bufs[b].buf, 1, &reg);
            std::memcpy(&m.buf[b][off], data.data(), len * 4ull);
            break;
        }
        case 3: {  // clear some levels and layers
            VkClearColorValue c{};
            c.uint32[0] = rng();
            // l0 + nl never exceeds kLevels and a0 + na never exceeds kLayers. For example, l0 = 1
            // gives nl of 1 or 2.
            uint32_t l0 = pick(kLevels), nl = 1 + pick(kLevels - l0), a0 = pick(kLayers), na = 1 + pick(kLayers - a0);
            VkImageSubresourceRange r{VK_IMAGE_ASPECT_COLOR_BIT, l0, nl, a0, na};
            q_vkCmdClearColorImage(cb, img.img, VK_IMAGE_LAYOUT_GENERAL, &c, 1, &r);
            for (uint32_t l = l0; l < l0 + nl; l++)
                for (uint32_t a = a0; a < a0 + na; a++)
                    for (auto &p : m.img[l][a]) p = c.uint32[0];
            break;
        }
        case 4:    // buffer to image
        case 5: {  // image to buffer
            // Cases 4 and 5 both land here, and a separate coin flip chooses the direction.
            bool to_image = pick(2) == 0;
            uint32_t b = pick(2), l = pick(kLevels), a = pick(kLayers), dim = kImg >> l;
            // The rectangle is w by h at (x, y) and lies fully inside level l. With dim = 16, w =
            // 16 forces x = 0.
            uint32_t w = 1 + pick(dim), h = 1 + pick(dim), x = pick(dim - w + 1), y = pick(dim - h + 1);
            // bufferRowLength is left at 0, so buffer rows are packed tightly and row j starts at
            // word off + j * w, which is the indexing the model uses. off leaves room for all w *
            // h words.
            uint32_t off = pick(kBufWords - w * h);
            VkBufferImageCopy reg{};
            reg.bufferOffset = off * 4ull;
            reg.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, l, a, 1};
            reg.imageOffset = {(int32_t)x, (int32_t)y, 0};
            reg.imageExtent = {w, h, 1};
            if (to_image) {
                q_vkCmdCopyBufferToImage(cb, bufs[b].buf, img.img, VK_IMAGE_LAYOUT_GENERAL, 1, &reg);
                for (uint32_t j = 0; j < h; j++)
                    for (uint32_t i2 = 0; i2 < w; i2++) m.img[l][a][(y + j) * dim + x + i2] = m.buf[b][off + j * w + i2];
            } else {
                q_vkCmdCopyImageToBuffer(cb, img.img, VK_IMAGE_LAYOUT_GENERAL, bufs[b].buf, 1, &reg);
                for (uint32_t j = 0; j < h; j++)
                    for (uint32_t i2 = 0; i2 < w; i2++) m.buf[b][off + j * w + i2] = m.img[l][a][(y + j) * dim + x + i2];
            }
            break;
        }
        // Up to 600 buffer barriers in one call make records large enough to wrap the ring. The
        // model is untouched because barriers change no data.
        default: {  // a barrier with many buffer barriers: large records that wrap the ring
            uint32_t n = 1 + pick(600);
            VkBufferMemoryBarrier2 bb{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2};
            bb.srcStageMask = bb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
            bb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
            bb.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
            bb.srcQueueFamilyIndex = bb.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            bb.buffer = bufs[pick(2)].buf;
            bb.size = VK_WHOLE_SIZE;
            // many lives outside the loop and is refilled here, so its storage is reused across
            // barrier commands.
            many.assign(n, bb);
            VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
            di.bufferMemoryBarrierCount = n;
            di.pBufferMemoryBarriers = many.data();
            q_vkCmdPipelineBarrier2(cb, &di);
            break;
        }
        }
        // A full barrier after every command makes the GPU apply the commands in order, one after
        // another, matching the model, which applies them sequentially.
        vk_full_barrier(cb);
    }
    // Every level and layer of the image through the readback buffer.
    uint64_t img_bytes = 0;
    // 64*64*4*2 + 32*32*4*2 + 16*16*4*2 = 32768 + 8192 + 2048 = 43008 bytes in total.
    for (uint32_t l = 0; l < kLevels; l++) img_bytes += (uint64_t)(kImg >> l) * (kImg >> l) * 4 * kLayers;
    vk_transient_alloc rb;
    vk_readback(&rb, img_bytes);
    uint64_t at = 0;
    for (uint32_t l = 0; l < kLevels; l++) {
        VkBufferImageCopy reg{};
        reg.bufferOffset = at;
        // Each region copies every layer of one level. The layers are packed one after another, so
        // level l starts at the running total `at`: 0, 32768 and then 40960.
        reg.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, l, 0, kLayers};
        reg.imageExtent = {kImg >> l, kImg >> l, 1};
        q_vkCmdCopyImageToBuffer(cb, img.img, VK_IMAGE_LAYOUT_GENERAL, rb.buffer, 1, &reg);
        at += (uint64_t)(kImg >> l) * (kImg >> l) * 4 * kLayers;
    }
    // Flushing runs all queued work and waits for it, so the mapped memory read below holds the
    // final results.
    renderer_flush();
    // The buffers are invalidated before their mapped bytes are compared, so data written by the
    // GPU is visible to the CPU on non-coherent memory.
    for (auto &b : bufs) vmaInvalidateAllocation(g_vk.vma, b.mem, 0, VK_WHOLE_SIZE);

    std::string bytes;
    for (int b = 0; b < 2; b++) {
        EXPECT_EQ(std::memcmp(bufs[b].mapped, m.buf[b].data(), kBufWords * 4), 0) << "buffer " << b;
        bytes.append((const char *)bufs[b].mapped, kBufWords * 4);
    }
    at = 0;
    // The readback is walked level by level and layer by layer, the same order in which the copies
    // packed it.
    for (uint32_t l = 0; l < kLevels; l++)
        for (uint32_t a = 0; a < kLayers; a++) {
            uint64_t n = (uint64_t)(kImg >> l) * (kImg >> l) * 4;
            EXPECT_EQ(std::memcmp((const uint8_t *)rb.mapped + at, m.img[l][a].data(), n), 0)
                << "level " << l << " layer " << a;
            at += n;
        }
    bytes.append((const char *)rb.mapped, img_bytes);
    // The file holds both buffers (2 x 256 KiB) followed by the 43008 image bytes. The parent test
    // compares these files.
    ASSERT_TRUE(tavo_test::write_file(out_path, bytes));
    vkt::free_buffer(bufs[0]);
    vkt::free_buffer(bufs[1]);
    vkt::free_image(img);
    vkt::expect_validation_clean();
}

// Runs 3000 commands and writes to the path in VKT_OUT. It only runs in a child started by
// run_self.
TEST(VkqChild, Stream)
{
    CHILD_ONLY();
    run_stream(std::getenv("VKT_OUT"), 3000);
}

// The stream runs once with the queue off and once with a 1 MiB ring. The small ring makes the
// large barrier records wrap, and both runs must produce identical bytes.
TEST(Vkq, StreamReadsBackTheSameBytesWithTheQueueOnAndOff)
{
    tavo_test::TempDir tmp;
    auto off = vkt::run_self("VkqChild.Stream", {{"TOLVENAR_VKQ", "0"}, {"VKT_OUT", tmp.file("off")}});
    ASSERT_EQ(off.exit_code, 0) << off.out << off.err;
    // The off run must never print the banner that reports the queue as on.
    EXPECT_EQ(off.err.find("[vkq] deferred command recording on"), std::string::npos);
    auto on = vkt::run_self("VkqChild.Stream",
                            {{"TOLVENAR_VKQ", "1"}, {"TOLVENAR_VKQ_RING_MB", "1"}, {"VKT_OUT", tmp.file("on")}});
    ASSERT_EQ(on.exit_code, 0) << on.out << on.err;
    EXPECT_NE(on.err.find("[vkq] deferred command recording on (record thread, ring 1 MB)\n"), std::string::npos);
    std::string a = tavo_test::read_file(tmp.file("off")), b = tavo_test::read_file(tmp.file("on"));
    // Two empty files would compare equal, so a missing output must fail here first.
    ASSERT_FALSE(a.empty());
    EXPECT_TRUE(a == b) << "the readbacks differ";
}

// ---- switches ----

TEST(VkqChild, Switches)
{
    CHILD_ONLY();
    // The parent's table always sets VKT_EXPECT_ON and VKT_EXPECT_MB for this child.
    const bool expect_on = std::atoi(std::getenv("VKT_EXPECT_ON")) != 0;
    testing::internal::CaptureStderr();
    // The banner is printed on the first vkq_enabled() call, so stderr is captured around that
    // call alone. The second call must return the same value without printing again.
    int on = vkq_enabled();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(on, expect_on ? 1 : 0);
    EXPECT_EQ(vkq_enabled(), on);
    char buf[256] = "x";
    if (expect_on) {
        std::string want = std::string("[vkq] deferred command recording on (record thread, ring ") +
                           std::getenv("VKT_EXPECT_MB") + " MB)\n";
        EXPECT_EQ(err, want);
        // Every counter is zero because no command has been recorded in this child.
        EXPECT_GT(vkq_stats(buf, sizeof buf), 0);
        EXPECT_STREQ(buf, " | vkq 0 recs, 0 wakes, 0 drains 0 ms, full 0 ms, rec busy 0 ms");
        vkq_debug_view v;
        vkq_debug_state(&v);
        // v.ring_size is in bytes, and shifting by 20 gives MiB for comparison with VKT_EXPECT_MB.
        EXPECT_EQ(v.ring_size >> 20, (uint64_t)std::atoi(std::getenv("VKT_EXPECT_MB")));
    } else {
        EXPECT_EQ(err, "");
        EXPECT_EQ(vkq_stats(buf, sizeof buf), 0);
        EXPECT_STREQ(buf, "");
        vkq_debug_view v;
        vkq_debug_state(&v);
        EXPECT_EQ(v.ring, nullptr);
    }
    vkq_drain();  // returns at once either way
}

// Each row runs the switch child with the given TOLVENAR_VKQ and TOLVENAR_VKQ_RING_MB values, or
// leaves them unset for nullptr. The row also gives the expected on flag and ring size in MiB.
TEST(Vkq, SwitchAndRingSize)
{
    struct row {
        const char *vkq, *ring_mb, *on, *mb;
    };
    // From the rows: only "1" and "10" turn the queue on, and "yes" does not. The ring size is
    // ignored while the queue is off. Unset, 0, negative and non-numeric sizes give 4, 3 rounds up
    // to 4, 100 caps at 64, and 1 is kept.
    const row rows[] = {
        {nullptr, nullptr, "0", "0"}, {"0", nullptr, "0", "0"}, {"yes", "8", "0", "0"}, {"1", nullptr, "1", "4"},
        {"10", nullptr, "1", "4"},    {"1", "3", "1", "4"},     {"1", "100", "1", "64"}, {"1", "1", "1", "1"},
        {"1", "0", "1", "4"},         {"1", "-5", "1", "4"},    {"1", "abc", "1", "4"},
    };
    for (const row &r : rows) {
        std::map<std::string, std::string> env{{"VKT_EXPECT_ON", r.on}, {"VKT_EXPECT_MB", r.mb}};
        if (r.vkq) env["TOLVENAR_VKQ"] = r.vkq;
        if (r.ring_mb) env["TOLVENAR_VKQ_RING_MB"] = r.ring_mb;
        auto res = vkt::run_self("VkqChild.Switches", env, 60);
        EXPECT_EQ(res.exit_code, 0) << "TOLVENAR_VKQ=" << (r.vkq ? r.vkq : "(unset)") << " RING_MB="
                                    << (r.ring_mb ? r.ring_mb : "(unset)") << "\n"
                                    << res.out << res.err;
    }
}

TEST(Vkq, EnvironmentValueParsing)
{
    // A null value gives the 4 MiB default. "5" becomes 8 MiB, so sizes that are not powers of two
    // round up.
    EXPECT_EQ(vkq_ring_bytes(nullptr), 4ull << 20);
    EXPECT_EQ(vkq_ring_bytes("2"), 2ull << 20);
    EXPECT_EQ(vkq_ring_bytes("5"), 8ull << 20);
    EXPECT_EQ(vkq_ring_bytes("64"), 64ull << 20);
    // The batch size defaults to 512 for unset or non-positive values and is capped at 4096.
    EXPECT_EQ(vkq_batch_records(nullptr), 512);
    EXPECT_EQ(vkq_batch_records("0"), 512);
    EXPECT_EQ(vkq_batch_records("-3"), 512);
    EXPECT_EQ(vkq_batch_records("100"), 100);
    EXPECT_EQ(vkq_batch_records("99999"), 4096);
    // "10" counts as on but "01" does not, so the value is not simply read as a number.
    EXPECT_EQ(vkq_switch_on("1"), 1);
    EXPECT_EQ(vkq_switch_on("10"), 1);
    EXPECT_EQ(vkq_switch_on("01"), 0);
    EXPECT_EQ(vkq_switch_on(""), 0);
    // Record sizes step in multiples of 16: a payload of 0 gives 16 bytes, 4 or 16 gives 32, and
    // 24 gives 48.
    EXPECT_EQ(vkq_record_size(0), 16u);
    EXPECT_EQ(vkq_record_size(4), 32u);
    EXPECT_EQ(vkq_record_size(24), 48u);
    EXPECT_EQ(vkq_record_size(16), 32u);
}

// ---- ring mechanics: padding at the end of the block ----

TEST(VkqChild, RecordsWrapWithPaddingAndEndExactlyAtTheEnd)
{
    CHILD_ONLY();
    vkt::device_up();
    ASSERT_EQ(vkq_enabled(), 1);
    vkt::buffer b = vkt::make_buffer(4096);
    VkPushConstantRange pr{VK_SHADER_STAGE_ALL, 0, 128};
    VkPipelineLayoutCreateInfo li{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    li.pushConstantRangeCount = 1;
    li.pPushConstantRanges = &pr;
    VkPipelineLayout layout;
    ASSERT_EQ(vkCreatePipelineLayout(g_vk.dev, &li, nullptr, &layout), VK_SUCCESS);
    VkCommandBuffer cb = vk_cmd();
    vkq_debug_view v;
    vkq_debug_state(&v);
    const uint64_t ring = v.ring_size;
    auto offset = [&] {
        vkq_debug_state(&v);
        // reserve is a running position, and masking with ring - 1 gives the offset inside the
        // block. This needs ring_size to be a power of two, which vkq_ring_bytes produces.
        return v.reserve & (ring - 1);
    };
    auto fill = [&] { q_vkCmdFillBuffer(cb, b.buf, 0, 4, 7); };  // 48-byte records
    const uint32_t pc[32] = {};

    // Land a record exactly on the end of the block: no padding, next at 0.
    while (ring - offset() > 176) fill();
    uint64_t rest = ring - offset();
    ASSERT_GE(rest, 64u);
    uint64_t at = offset();
    // The test relies on a push-constant record with an n-byte payload taking n + 56 bytes, so
    // rest - 56 fills the block exactly. rest - 56 is at most 120, within the 128-byte range of
    // the layout.
    q_vkCmdPushConstants(cb, layout, VK_SHADER_STAGE_ALL, 0, (uint32_t)(rest - 56), pc);
    EXPECT_EQ(offset(), 0u);
    // The record header is read from the ring copy at the offset where the push-constant record
    // began. Its size must equal the whole remainder, with no padding record after it.
    auto *h = (const vkq_record_header *)(v.ring + at);
    EXPECT_EQ(h->op, 8u);
    EXPECT_EQ(h->size, rest);

    // Leave 32 bytes before the end; the next 48-byte record pads and wraps.
    while (ring - offset() > 176) fill();
    rest = ring - offset();
    // The payload shrinks by 32 bytes, so 32 bytes stay free at the end of the block. That is too
    // few for the next 48-byte fill.
    q_vkCmdPushConstants(cb, layout, VK_SHADER_STAGE_ALL, 0, (uint32_t)(rest - 32 - 56), pc);
    ASSERT_EQ(ring - offset(), 32u);
    at = offset();
    fill();
    // The 48-byte fill cannot fit in the last 32 bytes. Those bytes become a padding record with
    // op 0 and size 32, and the fill is written at offset 0, leaving the offset at 48.
    EXPECT_EQ(offset(), 48u);
    h = (const vkq_record_header *)(v.ring + at);
    EXPECT_EQ(h->op, 0u);
    EXPECT_EQ(h->size, 32u);
    h = (const vkq_record_header *)v.ring;
    EXPECT_EQ(h->op, 49u);
    EXPECT_EQ(h->size, 48u);

    // Everything replays (padding skipped) and the drain is counted once.
    char stats[256];
    // This call is made for its effect on the counts. The checks below expect vkq_stats to report
    // counts since its previous call: one drain shows as 1, and the idle drain after it shows as
    // 0.
    vkq_stats(stats, sizeof stats);
    vkq_drain();
    vkq_debug_state(&v);
    // Every published record, padding included, must have been consumed by the replay.
    EXPECT_EQ(v.replayed, v.published);
    vkq_stats(stats, sizeof stats);
    EXPECT_NE(std::string(stats).find(" 1 drains"), std::string::npos) << stats;
    vkq_drain();  // nothing pending: no drain counted
    vkq_stats(stats, sizeof stats);
    EXPECT_NE(std::string(stats).find(" 0 drains"), std::string::npos) << stats;
    renderer_flush();
    vkDestroyPipelineLayout(g_vk.dev, layout, nullptr);
    vkt::free_buffer(b);
    vkt::expect_validation_clean();
}

// A 1 MiB ring keeps the fill loops short, at roughly 21,800 48-byte records per pass.
TEST(Vkq, RingWrapsWithPadding)
{
    auto r = vkt::run_self("VkqChild.RecordsWrapWithPaddingAndEndExactlyAtTheEnd",
                           {{"TOLVENAR_VKQ", "1"}, {"TOLVENAR_VKQ_RING_MB", "1"}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// ---- the direct path: records too large for the ring, extension chains ----

TEST(VkqChild, DirectPathKeepsTheOrder)
{
    CHILD_ONLY();
    vkt::device_up();
    ASSERT_EQ(vkq_enabled(), 1);
    vkt::buffer b = vkt::make_buffer(4096);
    VkCommandBuffer cb = vk_cmd();
    char stats[256];
    vkq_stats(stats, sizeof stats);

    // A barrier with 14000 buffer barriers does not fit a 1 MiB ring.
    VkBufferMemoryBarrier2 bb{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2};
    bb.srcStageMask = bb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    bb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    bb.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    bb.srcQueueFamilyIndex = bb.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    bb.buffer = b.buf;
    bb.size = VK_WHOLE_SIZE;
    // The three fills are small and go through the ring, while both barriers are larger than the
    // ring and must be recorded directly between them, in call order.
    std::vector<VkBufferMemoryBarrier2> many(14000, bb);
    VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    di.bufferMemoryBarrierCount = (uint32_t)many.size();
    di.pBufferMemoryBarriers = many.data();

    testing::internal::CaptureStderr();
    q_vkCmdFillBuffer(cb, b.buf, 0, 4096, 1);
    q_vkCmdPipelineBarrier2(cb, &di);
    q_vkCmdFillBuffer(cb, b.buf, 0, 2048, 2);
    q_vkCmdPipelineBarrier2(cb, &di);
    q_vkCmdFillBuffer(cb, b.buf, 0, 1024, 3);
    std::string err = testing::internal::GetCapturedStderr();
    size_t first = err.find("recorded directly");
    EXPECT_NE(first, std::string::npos) << err;
    // The message about direct recording is printed for the first oversized record only, not for
    // the second.
    EXPECT_EQ(err.find("recorded directly", first + 1), std::string::npos) << "logged more than once";
    vkq_stats(stats, sizeof stats);
    // Only the three fills count as queued records.
    EXPECT_NE(std::string(stats).find(" 3 recs"), std::string::npos) << stats;

    renderer_flush();
    vmaInvalidateAllocation(g_vk.vma, b.mem, 0, VK_WHOLE_SIZE);
    const uint32_t *w = (const uint32_t *)b.mapped;
    // The fills cover 1024, 2048 and 4096 bytes. Word 0 (byte 0) sees all three, so the last
    // value, 3, wins. Word 300 (byte 1200) lies beyond the third fill, so it keeps 2. Word 700
    // (byte 2800) lies beyond the second, so it keeps 1. Any other order of replay would change
    // these values.
    EXPECT_EQ(w[0], 3u);
    EXPECT_EQ(w[300], 2u);
    EXPECT_EQ(w[700], 1u);
    vkt::free_buffer(b);
    vkt::expect_validation_clean();
}

TEST(Vkq, RecordLargerThanTheRingTakesTheDirectPath)
{
    auto r = vkt::run_self("VkqChild.DirectPathKeepsTheOrder", {{"TOLVENAR_VKQ", "1"}, {"TOLVENAR_VKQ_RING_MB", "1"}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// A VkRenderingInfo with an extension chain is not copied into a record:
// the commands queued before it are replayed first, then it is recorded
// directly, and what follows is queued again, all in the order of the calls.
TEST(VkqChild, ChainedRenderingInfoIsRecordedDirectlyInOrder)
{
    CHILD_ONLY();
    vkt::device_up();
    ASSERT_EQ(vkq_enabled(), 1);
    constexpr uint32_t kSize = 16;
    VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = VK_FORMAT_R8G8B8A8_UNORM;
    ci.extent = {kSize, kSize, 1};
    ci.mipLevels = ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    vkt::image img;
    img.w = img.h = kSize;
    img.layers = img.levels = 1;
    img.format = ci.format;
    ASSERT_EQ(vmaCreateImage(g_vk.vma, &ci, &ai, &img.img, &img.mem, nullptr), VK_SUCCESS);
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = img.img;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = ci.format;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view;
    ASSERT_EQ(vkCreateImageView(g_vk.dev, &vi, nullptr, &view), VK_SUCCESS);
    vkt::buffer out = vkt::make_buffer(kSize * kSize * 4);

    VkCommandBuffer cb = vk_cmd();
    vkt::image_to_general(cb, img);
    // Queued: the whole image red.
    VkClearColorValue red{};
    red.float32[0] = red.float32[3] = 1.0f;
    VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    q_vkCmdClearColorImage(cb, img.img, VK_IMAGE_LAYOUT_GENERAL, &red, 1, &all);
    vk_full_barrier(cb);
    // Direct: a pass whose load clears the left half green.
    VkRenderingAttachmentInfo ca{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    ca.imageView = view;
    ca.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    ca.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    ca.clearValue.color.float32[1] = ca.clearValue.color.float32[3] = 1.0f;
    VkDeviceGroupRenderPassBeginInfo group{VK_STRUCTURE_TYPE_DEVICE_GROUP_RENDER_PASS_BEGIN_INFO};
    group.deviceMask = 1;
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.pNext = &group;
    ri.renderArea = {{0, 0}, {kSize / 2, kSize}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &ca;
    char stats[256];
    vkq_stats(stats, sizeof stats);
    // Before recording the chained info directly, the queue replays the clear and barrier already
    // queued in front of it.
    q_vkCmdBeginRendering(cb, &ri);
    vkq_stats(stats, sizeof stats);
    // The clear and barrier were queued before the stats reset at the previous vkq_stats call, so
    // 0 recs shows that the begin-rendering call itself was not queued.
    EXPECT_NE(std::string(stats).find(" 0 recs"), std::string::npos) << "the chained info was queued: " << stats;
    EXPECT_NE(std::string(stats).find(" 1 drains"), std::string::npos) << "nothing drained before it: " << stats;
    // Queued again: the end of the pass, then the copy out.
    q_vkCmdEndRendering(cb);
    vk_full_barrier(cb);
    VkBufferImageCopy whole{};
    whole.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    whole.imageExtent = {kSize, kSize, 1};
    q_vkCmdCopyImageToBuffer(cb, img.img, VK_IMAGE_LAYOUT_GENERAL, out.buf, 1, &whole);
    renderer_flush();
    vmaInvalidateAllocation(g_vk.vma, out.mem, 0, VK_WHOLE_SIZE);
    const uint32_t *px = (const uint32_t *)out.mapped;
    const uint32_t green_px = 0xFF00FF00u, red_px = 0xFF0000FFu;  // R8G8B8A8 read as a little-endian word
    int wrong = 0;
    for (uint32_t y = 0; y < kSize; y++)
        for (uint32_t x = 0; x < kSize; x++) wrong += px[y * kSize + x] != (x < kSize / 2 ? green_px : red_px);
    EXPECT_EQ(wrong, 0) << "first pixels " << std::hex << px[0] << " " << px[kSize - 1];
    vkDestroyImageView(g_vk.dev, view, nullptr);
    vkt::free_image(img);
    vkt::free_buffer(out);
    vkt::expect_validation_clean();
}

TEST(Vkq, ChainedStructuresTakeTheDirectPathInOrder)
{
    // The default ring size is used here, since no record in this child is too large for it.
    auto r = vkt::run_self("VkqChild.ChainedRenderingInfoIsRecordedDirectlyInOrder", {{"TOLVENAR_VKQ", "1"}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

}  // namespace
