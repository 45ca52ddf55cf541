// The recording queue's record format, command by command: op number, record
// size from the reserved payload, and the payload's fields in order at their
// natural alignment, with the arrays copied behind the fixed fields and the
// pointers aimed at the copies. The expectations are written from the format,
// not from the code that writes the records.
//
// The records are never replayed (their handles are made up): the first one
// calls a stored function that holds the replay thread until the child exits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/nvn/vulkan/device/vkq.h"
#include "runtime/nvn/vulkan/device/vkq_internal.h"
#include "tests/runtime/nvn/vulkan/vk_test_support.h"

namespace {

// Ops 1 to 50 have names, except 43 and 45. Ops 42, 48 and 50 are records that call stored
// functions rather than Vulkan commands.
TEST(VkqFormat, EveryOpNamesItsCommand)
{
    struct row {
        uint32_t op;
        const char *name;
    };
    const row rows[] = {
        {1, "vkBeginCommandBuffer"},       {2, "vkEndCommandBuffer"},
        {3, "vkCmdDraw"},                  {4, "vkCmdDrawIndexed"},
        {5, "vkCmdDispatch"},              {6, "vkCmdBindPipeline"},
        {7, "vkCmdBindDescriptorSets"},    {8, "vkCmdPushConstants"},
        {9, "vkCmdBindVertexBuffers"},     {10, "vkCmdBindIndexBuffer"},
        {11, "vkCmdSetViewport"},          {12, "vkCmdSetScissor"},
        {13, "vkCmdSetBlendConstants"},    {14, "vkCmdSetDepthBias"},
        {15, "vkCmdSetDepthBiasEnable"},   {16, "vkCmdSetDepthTestEnable"},
        {17, "vkCmdSetDepthWriteEnable"},  {18, "vkCmdSetDepthCompareOp"},
        {19, "vkCmdSetStencilTestEnable"}, {20, "vkCmdSetStencilOp"},
        {21, "vkCmdSetStencilCompareMask"}, {22, "vkCmdSetStencilWriteMask"},
        {23, "vkCmdSetStencilReference"},  {24, "vkCmdSetCullMode"},
        {25, "vkCmdSetFrontFace"},         {26, "vkCmdSetPrimitiveTopology"},
        {27, "vkCmdSetPrimitiveRestartEnable"}, {28, "vkCmdBeginRendering"},
        {29, "vkCmdEndRendering"},         {30, "vkCmdPipelineBarrier2"},
        {31, "vkCmdCopyBuffer"},           {32, "vkCmdCopyImage"},
        {33, "vkCmdCopyBufferToImage"},    {34, "vkCmdCopyImageToBuffer"},
        {35, "vkCmdBlitImage"},            {36, "vkCmdResolveImage"},
        {37, "vkCmdClearColorImage"},      {38, "vkCmdClearDepthStencilImage"},
        {39, "vkCmdClearAttachments"},     {40, "vkCmdResetQueryPool"},
        {41, "vkCmdWriteTimestamp2"},      {42, "set_fbl"},
        {44, "vkCmdBindVertexBuffers2"},   {46, "vkCmdBeginQuery"},
        {47, "vkCmdEndQuery"},             {48, "mark"},
        {49, "vkCmdFillBuffer"},           {50, "checkpoint"},
    };
    for (const row &r : rows) {
        ASSERT_NE(vkq_op_name(r.op), nullptr) << "op " << r.op;
        EXPECT_STREQ(vkq_op_name(r.op), r.name) << "op " << r.op;
    }
    // Gaps, zero and out-of-range ops must all give null rather than a name.
    for (uint32_t unused : {0u, 43u, 45u, 51u, 255u}) EXPECT_EQ(vkq_op_name(unused), nullptr) << "op " << unused;
}

// ---- the payload as the format lays it out ----

struct layout {
    // bytes and known grow together. known marks field bytes with 1 and padding with 0, so check()
    // compares only the fields.
    std::vector<uint8_t> bytes, known;  // expected bytes; which of them are fields, not padding
    struct pointer {
        size_t at;
        // Indexes into arrays; -1 means the pointer must be null.
        int array;  // index into arrays; -1 for null
    };
    std::vector<pointer> pointers;
    std::vector<std::string> arrays;
    // Starts at 4 and becomes 8 once any 8-byte field is added. check() rounds the fixed part up
    // to this value to find where the copied arrays begin.
    size_t max_align = 4;

    // Pads with zero bytes marked as unknown until the payload is aligned, then appends n field
    // bytes.
    layout &put(const void *p, size_t n, size_t align)
    {
        while (bytes.size() % align) {
            bytes.push_back(0);
            known.push_back(0);
        }
        const uint8_t *b = static_cast<const uint8_t *>(p);
        bytes.insert(bytes.end(), b, b + n);
        known.insert(known.end(), n, 1);
        if (align > max_align) max_align = align;
        return *this;
    }
    layout &u32(uint32_t v) { return put(&v, 4, 4); }
    layout &f32(float v) { return put(&v, 4, 4); }
    layout &u64(uint64_t v) { return put(&v, 8, 8); }
    layout &handle(const void *h) { return u64((uint64_t)(uintptr_t)h); }
    // Inline values, such as a 16-byte clear colour or an 8-byte depth-stencil value, are
    // 4-aligned rather than stored behind a pointer.
    layout &value(const void *p, size_t n) { return put(p, n, 4); }
    // A pointer field aimed at the copy of n bytes behind the fixed fields.
    layout &array(const void *p, size_t n)
    {
        // Writes 8 placeholder bytes and remembers their offset. check() then compares that field
        // against the address of the copy instead of against the zeros.
        u64(0);
        pointers.push_back({bytes.size() - 8, (int)arrays.size()});
        arrays.emplace_back(static_cast<const char *>(p), n);
        return *this;
    }
    layout &null()
    {
        // An 8-byte pointer field that the record must leave as zero.
        u64(0);
        pointers.push_back({bytes.size() - 8, -1});
        return *this;
    }
};

// h is the 16-byte header in the ring, and payload is the byte right after it.
struct recorded {
    const vkq_record_header *h;
    const uint8_t *payload;
};

vkq_debug_view view()
{
    vkq_debug_view v;
    vkq_debug_state(&v);
    return v;
}

// The record is read where the reserve cursor stood before the call. Masking with ring_size - 1
// turns the cursor into a ring offset, which holds only when ring_size is a power of two.
recorded record(const std::function<void()> &call)
{
    vkq_debug_view v = view();
    const uint64_t at = v.reserve & (v.ring_size - 1);
    call();
    auto *h = reinterpret_cast<const vkq_record_header *>(v.ring + at);
    return {h, v.ring + at + 16};
}

// One command's record: header, size from the reserved payload, payload.
void check(const char *what, const recorded &r, uint32_t op, uint64_t reserved, const void *cb, const layout &l)
{
    SCOPED_TRACE(what);
    EXPECT_EQ(r.h->op, op);
    // reserved is the payload size the test declares for the command; the header's size must match
    // vkq_record_size of it.
    EXPECT_EQ(r.h->size, vkq_record_size(reserved));
    EXPECT_EQ(r.h->cb, (uint64_t)(uintptr_t)cb);
    // The arrays follow the fixed fields, each where the one before ends.
    size_t fixed = l.bytes.size();
    while (fixed % l.max_align) fixed++;
    // For bind sets, the fixed part ends at 48: u32, padding, an 8-byte handle, three u32s,
    // padding, then two pointers. So the set copy sits at +48 and the offset copy at +72.
    std::vector<const uint8_t *> copies;
    size_t tail = fixed;
    for (const std::string &a : l.arrays) {
        copies.push_back(r.payload + tail);
        EXPECT_EQ(std::memcmp(r.payload + tail, a.data(), a.size()), 0) << "array at +" << tail;
        tail += a.size();
    }
    // Every copy must end inside the record, whose size includes the 16-byte header.
    EXPECT_LE(tail, r.h->size - 16u);
    // Compares only field bytes that are not pointers; padding bytes may hold anything.
    for (size_t i = 0; i < l.bytes.size(); i++) {
        if (!l.known[i]) continue;
        bool in_pointer = false;
        for (const auto &p : l.pointers) in_pointer |= i >= p.at && i < p.at + 8;
        if (!in_pointer) {
            EXPECT_EQ(r.payload[i], l.bytes[i]) << "payload byte " << i;
        }
    }
    // Each pointer must hold the absolute address of its copy inside the ring, or 0 for a null
    // field.
    for (const auto &p : l.pointers) {
        uint64_t got;
        std::memcpy(&got, r.payload + p.at, 8);
        uint64_t want = p.array < 0 ? 0 : (uint64_t)(uintptr_t)copies[(size_t)p.array];
        EXPECT_EQ(got, want) << "pointer at +" << p.at;
    }
}

// Set by the replay thread once it is stuck in hold_replay; the child polls it before recording.
std::atomic<int> g_replay_held{0};

// Never returns, so the replay thread stops on the first record and never reaches records that
// carry made-up handles.
void hold_replay(VkCommandBuffer, uint32_t)
{
    g_replay_held.store(1);
    for (;;) pause();
}

// The stored functions are never called; only their addresses go into the records.
void stored_mark(VkCommandBuffer, uint32_t, VkBuffer, VkDeviceSize, uint32_t) {}
void stored_checkpoint(VkCommandBuffer, const void *) {}

template <class T>
T fake(uint64_t v)
{
    return (T)(uintptr_t)v;
}

// Fills the value with seed + 13 * i per byte, wrapping at 256. Each struct then has distinct
// bytes, and a misplaced copy shows up in memcmp.
template <class T>
T pattern(uint8_t seed)
{
    T v;
    auto *b = reinterpret_cast<uint8_t *>(&v);
    for (size_t i = 0; i < sizeof v; i++) b[i] = (uint8_t)(seed + 13 * i);
    return v;
}

TEST(VkqFormatChild, Records)
{
    // Runs only inside the child that the parent case below starts with the queue enabled and a
    // batch size of 1.
    if (!vkt::is_child()) GTEST_SKIP() << "child case";
    ASSERT_EQ(vkq_enabled(), 1);
    const VkCommandBuffer cb = fake<VkCommandBuffer>(0xC0FFEE0);
    // This first record goes out as a batch on its own, so the replay thread picks it up at once
    // and stays held. The loop waits for that before anything else is recorded.
    q_set_fbl(hold_replay, cb, 0);  // a batch of one record: the replay thread takes it at once
    while (!g_replay_held.load()) usleep(1000);

    const VkBuffer b1 = fake<VkBuffer>(0xB1), b2 = fake<VkBuffer>(0xB2);
    const VkImage i1 = fake<VkImage>(0x11), i2 = fake<VkImage>(0x12);
    const VkPipelineLayout pl = fake<VkPipelineLayout>(0x1A);
    const VkQueryPool qp = fake<VkQueryPool>(0x9);

    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    // Begin carries only the 4-byte flags.
    check("begin", record([&] { EXPECT_EQ(q_vkBeginCommandBuffer(cb, &bi), VK_SUCCESS); }), 1, 4, cb,
          layout().u32(bi.flags));
    check("end", record([&] { EXPECT_EQ(q_vkEndCommandBuffer(cb), VK_SUCCESS); }), 2, 0, cb, layout());
    check("draw", record([&] { q_vkCmdDraw(cb, 1, 2, 3, 4); }), 3, 24, cb, layout().u32(1).u32(2).u32(3).u32(4));
    check("draw indexed", record([&] { q_vkCmdDrawIndexed(cb, 5, 6, 7, -8, 9); }), 4, 24, cb,
          layout().u32(5).u32(6).u32(7).u32((uint32_t)-8).u32(9));
    check("dispatch", record([&] { q_vkCmdDispatch(cb, 10, 11, 12); }), 5, 24, cb, layout().u32(10).u32(11).u32(12));
    check("bind pipeline",
          record([&] { q_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, fake<VkPipeline>(0x77)); }), 6, 16, cb,
          layout().u32(VK_PIPELINE_BIND_POINT_COMPUTE).u64(0x77));

    const VkDescriptorSet sets[3] = {fake<VkDescriptorSet>(0xD1), fake<VkDescriptorSet>(0xD2),
                                     fake<VkDescriptorSet>(0xD3)};
    const uint32_t dyn[2] = {256, 512};
    // The declared size is 64 plus 8 per set plus 4 per dynamic offset, that is 64 + 24 + 8.
    check("bind sets", record([&] { q_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pl, 1, 3, sets, 2, dyn); }),
          7, 64 + 8 * 3 + 4 * 2, cb,
          layout().u32(VK_PIPELINE_BIND_POINT_GRAPHICS).handle(pl).u32(1).u32(3).u32(2).array(sets, sizeof sets)
              .array(dyn, sizeof dyn));
    // With no dynamic offsets the pointer is null and the size counts only the one set.
    check("bind sets, no dynamic offsets",
          record([&] { q_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pl, 0, 1, sets, 0, nullptr); }),
          7, 64 + 8, cb,
          layout().u32(VK_PIPELINE_BIND_POINT_GRAPHICS).handle(pl).u32(0).u32(1).u32(0).array(sets, 8).null());
    const uint8_t values[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    // The 13 value bytes are copied as is; the size is 40 plus the byte count, with no rounding.
    check("push constants", record([&] { q_vkCmdPushConstants(cb, pl, VK_SHADER_STAGE_ALL, 16, 13, values); }), 8,
          40 + 13, cb, layout().handle(pl).u32(VK_SHADER_STAGE_ALL).u32(16).u32(13).array(values, 13));
    const VkBuffer bufs[2] = {b1, b2};
    const VkDeviceSize offs[2] = {64, 128}, sizes[2] = {32, 48}, strides[2] = {12, 16};
    // Each binding adds 16 bytes: a buffer handle and an offset.
    check("bind vertex", record([&] { q_vkCmdBindVertexBuffers(cb, 3, 2, bufs, offs); }), 9, 40 + 16 * 2, cb,
          layout().u32(3).u32(2).array(bufs, sizeof bufs).array(offs, sizeof offs));
    check("bind index", record([&] { q_vkCmdBindIndexBuffer(cb, b2, 4096, VK_INDEX_TYPE_UINT16); }), 10, 24, cb,
          layout().handle(b2).u64(4096).u32(VK_INDEX_TYPE_UINT16));
    const VkViewport vps[2] = {pattern<VkViewport>(1), pattern<VkViewport>(2)};
    check("viewport", record([&] { q_vkCmdSetViewport(cb, 0, 2, vps); }), 11, 24 + 24 * 2, cb,
          layout().u32(0).u32(2).array(vps, sizeof vps));
    const VkRect2D rects[3] = {pattern<VkRect2D>(3), pattern<VkRect2D>(4), pattern<VkRect2D>(5)};
    check("scissor", record([&] { q_vkCmdSetScissor(cb, 1, 3, rects); }), 12, 24 + 16 * 3, cb,
          layout().u32(1).u32(3).array(rects, sizeof rects));
    const float blend[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    check("blend constants", record([&] { q_vkCmdSetBlendConstants(cb, blend); }), 13, 16, cb,
          layout().f32(0.25f).f32(0.5f).f32(0.75f).f32(1.0f));
    check("depth bias", record([&] { q_vkCmdSetDepthBias(cb, 1.5f, 2.5f, 3.5f); }), 14, 16, cb,
          layout().f32(1.5f).f32(2.5f).f32(3.5f));

    struct one_value {
        const char *what;
        uint32_t op;
        std::function<void(uint32_t)> call;
    };
    const one_value singles[] = {
        {"depth bias enable", 15, [&](uint32_t v) { q_vkCmdSetDepthBiasEnable(cb, v); }},
        {"depth test enable", 16, [&](uint32_t v) { q_vkCmdSetDepthTestEnable(cb, v); }},
        {"depth write enable", 17, [&](uint32_t v) { q_vkCmdSetDepthWriteEnable(cb, v); }},
        {"depth compare op", 18, [&](uint32_t v) { q_vkCmdSetDepthCompareOp(cb, (VkCompareOp)v); }},
        {"stencil test enable", 19, [&](uint32_t v) { q_vkCmdSetStencilTestEnable(cb, v); }},
        {"cull mode", 24, [&](uint32_t v) { q_vkCmdSetCullMode(cb, v); }},
        {"front face", 25, [&](uint32_t v) { q_vkCmdSetFrontFace(cb, (VkFrontFace)v); }},
        {"topology", 26, [&](uint32_t v) { q_vkCmdSetPrimitiveTopology(cb, (VkPrimitiveTopology)v); }},
        {"restart enable", 27, [&](uint32_t v) { q_vkCmdSetPrimitiveRestartEnable(cb, v); }},
    };
    // Each setter gets op * 3 + 1 (for example, op 18 gets 55), so every record carries a
    // different value, in a 20-byte payload.
    for (const one_value &s : singles)
        check(s.what, record([&] { s.call(s.op * 3 + 1); }), s.op, 20, cb, layout().u32(s.op * 3 + 1));
    check("stencil op",
          record([&] {
              q_vkCmdSetStencilOp(cb, VK_STENCIL_FACE_BACK_BIT, VK_STENCIL_OP_ZERO, VK_STENCIL_OP_REPLACE,
                                  VK_STENCIL_OP_INVERT, VK_COMPARE_OP_GREATER);
          }),
          20, 20, cb,
          layout().u32(VK_STENCIL_FACE_BACK_BIT).u32(VK_STENCIL_OP_ZERO).u32(VK_STENCIL_OP_REPLACE)
              .u32(VK_STENCIL_OP_INVERT).u32(VK_COMPARE_OP_GREATER));
    check("compare mask", record([&] { q_vkCmdSetStencilCompareMask(cb, 1, 0xF0); }), 21, 20, cb,
          layout().u32(1).u32(0xF0));
    check("write mask", record([&] { q_vkCmdSetStencilWriteMask(cb, 2, 0x0F); }), 22, 20, cb,
          layout().u32(2).u32(0x0F));
    check("reference", record([&] { q_vkCmdSetStencilReference(cb, 3, 0x55); }), 23, 20, cb,
          layout().u32(3).u32(0x55));

    // pattern() would leave non-null bytes in pNext, so pNext is cleared; only the plain
    // attachment fields are compared.
    VkRenderingAttachmentInfo colour[2] = {pattern<VkRenderingAttachmentInfo>(6),
                                           pattern<VkRenderingAttachmentInfo>(7)};
    VkRenderingAttachmentInfo depth = pattern<VkRenderingAttachmentInfo>(8);
    for (auto *a : {&colour[0], &colour[1], &depth}) a->pNext = nullptr;
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{1, 2}, {64, 32}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 2;
    ri.pColorAttachments = colour;
    ri.pDepthAttachment = &depth;
    {
        // The copy of the info, its pointer fields aimed at the attachments behind it.
        recorded r = record([&] { q_vkCmdBeginRendering(cb, &ri); });
        SCOPED_TRACE("begin rendering");
        EXPECT_EQ(r.h->op, 28u);
        // The declared size is 240 plus 72 per colour attachment.
        EXPECT_EQ(r.h->size, vkq_record_size(240 + 72 * 2));
        // The payload starts with a copy of the info. The two colour attachments follow it, then
        // the depth attachment at +144 behind it, while the null stencil pointer stays null.
        auto *got = reinterpret_cast<const VkRenderingInfo *>(r.payload);
        const uint8_t *tail = r.payload + sizeof(VkRenderingInfo);
        EXPECT_EQ((const void *)got->pColorAttachments, (const void *)tail);
        EXPECT_EQ((const void *)got->pDepthAttachment, (const void *)(tail + 2 * 72));
        EXPECT_EQ(got->pStencilAttachment, nullptr);
        EXPECT_EQ(std::memcmp(tail, colour, sizeof colour), 0);
        EXPECT_EQ(std::memcmp(tail + 2 * 72, &depth, 72), 0);
        EXPECT_EQ(got->renderArea.extent.width, 64u);
        EXPECT_EQ(got->colorAttachmentCount, 2u);
    }
    check("end rendering", record([&] { q_vkCmdEndRendering(cb); }), 29, 0, cb, layout());
    {
        // The barrier's sType and pNext are set back after pattern() so the copy is a well-formed
        // struct.
        VkImageMemoryBarrier2 ib = pattern<VkImageMemoryBarrier2>(9);
        ib.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
        ib.pNext = nullptr;
        VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        di.imageMemoryBarrierCount = 1;
        di.pImageMemoryBarriers = &ib;
        recorded r = record([&] { q_vkCmdPipelineBarrier2(cb, &di); });
        SCOPED_TRACE("pipeline barrier");
        EXPECT_EQ(r.h->op, 30u);
        // One 96-byte image barrier is added to 88.
        EXPECT_EQ(r.h->size, vkq_record_size(88 + 96));
        auto *got = reinterpret_cast<const VkDependencyInfo *>(r.payload);
        EXPECT_EQ(got->pMemoryBarriers, nullptr);
        EXPECT_EQ(got->pBufferMemoryBarriers, nullptr);
        // The pointer field for image barriers is re-aimed at the copy right after the dependency
        // info, while the unused barrier arrays stay null.
        EXPECT_EQ((const void *)got->pImageMemoryBarriers, (const void *)(r.payload + sizeof(VkDependencyInfo)));
        EXPECT_EQ(std::memcmp(got->pImageMemoryBarriers, &ib, sizeof ib), 0);
    }

    const VkBufferCopy bcs[2] = {{1, 2, 3}, {4, 5, 6}};
    // Each region adds 24 bytes to the 48 fixed bytes.
    check("copy buffer", record([&] { q_vkCmdCopyBuffer(cb, b1, b2, 2, bcs); }), 31, 48 + 24 * 2, cb,
          layout().handle(b1).handle(b2).u32(2).array(bcs, sizeof bcs));
    const VkImageCopy ic = pattern<VkImageCopy>(10);
    check("copy image",
          record([&] { q_vkCmdCopyImage(cb, i1, VK_IMAGE_LAYOUT_GENERAL, i2, VK_IMAGE_LAYOUT_PREINITIALIZED, 1, &ic); }),
          32, 48 + 68, cb,
          layout().handle(i1).handle(i2).u32(VK_IMAGE_LAYOUT_GENERAL).u32(VK_IMAGE_LAYOUT_PREINITIALIZED).u32(1)
              .array(&ic, sizeof ic));
    const VkBufferImageCopy bic[2] = {pattern<VkBufferImageCopy>(11), pattern<VkBufferImageCopy>(12)};
    check("buffer to image",
          record([&] { q_vkCmdCopyBufferToImage(cb, b1, i2, VK_IMAGE_LAYOUT_GENERAL, 2, bic); }), 33, 48 + 56 * 2, cb,
          layout().handle(b1).handle(i2).u32(VK_IMAGE_LAYOUT_GENERAL).u32(2).array(bic, sizeof bic));
    check("image to buffer",
          record([&] { q_vkCmdCopyImageToBuffer(cb, i1, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, b2, 1, bic); }), 34,
          48 + 56, cb,
          layout().handle(i1).handle(b2).u32(VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL).u32(1).array(bic, 56));
    const VkImageBlit blit = pattern<VkImageBlit>(13);
    check("blit",
          record([&] {
              q_vkCmdBlitImage(cb, i1, VK_IMAGE_LAYOUT_GENERAL, i2, VK_IMAGE_LAYOUT_UNDEFINED, 1, &blit,
                               VK_FILTER_LINEAR);
          }),
          35, 48 + 80, cb,
          layout().handle(i1).handle(i2).u32(VK_IMAGE_LAYOUT_GENERAL).u32(VK_IMAGE_LAYOUT_UNDEFINED).u32(1)
              .u32(VK_FILTER_LINEAR).array(&blit, sizeof blit));
    const VkImageResolve res = pattern<VkImageResolve>(14);
    check("resolve",
          record([&] { q_vkCmdResolveImage(cb, i2, VK_IMAGE_LAYOUT_GENERAL, i1, VK_IMAGE_LAYOUT_GENERAL, 1, &res); }),
          36, 48 + 68, cb,
          layout().handle(i2).handle(i1).u32(VK_IMAGE_LAYOUT_GENERAL).u32(VK_IMAGE_LAYOUT_GENERAL).u32(1)
              .array(&res, sizeof res));
    const VkClearColorValue colour_value = pattern<VkClearColorValue>(15);
    const VkImageSubresourceRange ranges[2] = {pattern<VkImageSubresourceRange>(16),
                                               pattern<VkImageSubresourceRange>(17)};
    check("clear colour",
          record([&] { q_vkCmdClearColorImage(cb, i1, VK_IMAGE_LAYOUT_GENERAL, &colour_value, 2, ranges); }), 37,
          48 + 20 * 2, cb,
          layout().handle(i1).u32(VK_IMAGE_LAYOUT_GENERAL).u32(2).value(&colour_value, 16).array(ranges, sizeof ranges));
    const VkClearDepthStencilValue ds{0.5f, 77};
    check("clear depth-stencil",
          record([&] { q_vkCmdClearDepthStencilImage(cb, i2, VK_IMAGE_LAYOUT_GENERAL, &ds, 1, ranges); }), 38, 48 + 20,
          cb, layout().handle(i2).u32(VK_IMAGE_LAYOUT_GENERAL).u32(1).value(&ds, 8).array(ranges, 20));
    const VkClearAttachment atts[2] = {pattern<VkClearAttachment>(18), pattern<VkClearAttachment>(19)};
    const VkClearRect crs[3] = {pattern<VkClearRect>(20), pattern<VkClearRect>(21), pattern<VkClearRect>(22)};
    check("clear attachments", record([&] { q_vkCmdClearAttachments(cb, 2, atts, 3, crs); }), 39, 40 + 24 * 2 + 24 * 3,
          cb, layout().u32(2).u32(3).array(atts, sizeof atts).array(crs, sizeof crs));
    check("reset queries", record([&] { q_vkCmdResetQueryPool(cb, qp, 3, 4); }), 40, 24, cb,
          layout().handle(qp).u32(3).u32(4));
    // The 64-bit stage comes after the query index and padding, not in argument order.
    check("timestamp",
          record([&] { q_vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, qp, 6); }), 41, 24, cb,
          layout().handle(qp).u32(6).u64(VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT));
    // A second held-replay record is only recorded here, never run, since the replay thread is
    // still in the first one. Its field is the function's address.
    check("stored fbl", record([&] { q_set_fbl(hold_replay, cb, 0xFB1); }), 42, 16, cb,
          layout().handle((const void *)hold_replay).u32(0xFB1));
    check("bind vertex 2", record([&] { q_vkCmdBindVertexBuffers2(cb, 1, 2, bufs, offs, sizes, strides); }), 44,
          72 + 32 * 2, cb,
          layout().u32(1).u32(2).array(bufs, 16).array(offs, 16).array(sizes, 16).array(strides, 16));
    // Null sizes and strides still reserve 32 bytes per binding, but both pointers must be null.
    check("bind vertex 2 without sizes and strides",
          record([&] { q_vkCmdBindVertexBuffers2(cb, 0, 2, bufs, offs, nullptr, nullptr); }), 44, 72 + 32 * 2, cb,
          layout().u32(0).u32(2).array(bufs, 16).array(offs, 16).null().null());
    check("begin query", record([&] { q_vkCmdBeginQuery(cb, qp, 2, VK_QUERY_CONTROL_PRECISE_BIT); }), 46, 24, cb,
          layout().handle(qp).u32(2).u32(VK_QUERY_CONTROL_PRECISE_BIT));
    check("end query", record([&] { q_vkCmdEndQuery(cb, qp, 2); }), 47, 24, cb, layout().handle(qp).u32(2));
    // The 8-byte fields come first (function, buffer, offset 0x20), then the two u32 arguments
    // 0x10 and 0x30.
    check("stored mark", record([&] { q_mark(stored_mark, cb, 0x10, b2, 0x20, 0x30); }), 48, 32, cb,
          layout().handle((const void *)stored_mark).handle(b2).u64(0x20).u32(0x10).u32(0x30));
    check("fill", record([&] { q_vkCmdFillBuffer(cb, b1, 8, 16, 0xDEADBEEF); }), 49, 32, cb,
          layout().handle(b1).u64(8).u64(16).u32(0xDEADBEEF));
    const void *marker = (const void *)(uintptr_t)0x12345678;
    check("stored checkpoint", record([&] { q_checkpoint(stored_checkpoint, cb, marker); }), 50, 16, cb,
          layout().handle((const void *)stored_checkpoint).handle(marker));

    // The replay thread stays held: the made-up handles are never used.
    std::fflush(nullptr);
    // _exit ends the child without running exit handlers, so the held replay thread is never
    // waited on. The flush is needed first because _exit does not flush stdio. The exit code
    // carries the result of the checks.
    _exit(testing::Test::HasFailure() ? 1 : 0);
}

TEST(VkqFormat, EveryCommandWritesTheRecordOfTheFormat)
{
    // Runs the child case with the recording queue on and a batch size of 1; the child's output is
    // shown if it fails.
    auto r = vkt::run_self("VkqFormatChild.Records", {{"TOLVENAR_VKQ", "1"}, {"TOLVENAR_VKQ_BATCH", "1"}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

}  // namespace
