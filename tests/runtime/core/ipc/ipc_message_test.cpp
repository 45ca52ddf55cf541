// The message format: requests assembled word by word from the layout, and
// replies checked word by word. Buffers are heap blocks of exactly 256
// bytes, so AddressSanitizer sees any access past the message area.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "runtime/core/ipc/ipc_domain.h"
#include "runtime/core/ipc/ipc_message.h"

namespace {

struct msgbuf {
    std::unique_ptr<uint8_t[]> bytes{new uint8_t[IPC_MESSAGE_SIZE]};
    msgbuf() { std::memset(bytes.get(), 0xCD, IPC_MESSAGE_SIZE); }
    uint8_t *get() { return bytes.get(); }
    void w32(uint32_t off, uint32_t v) { std::memcpy(bytes.get() + off, &v, 4); }
    void w64(uint32_t off, uint64_t v) { std::memcpy(bytes.get() + off, &v, 8); }
    uint32_t r32(uint32_t off) const
    {
        uint32_t v;
        std::memcpy(&v, bytes.get() + off, 4);
        return v;
    }
};

TEST(IpcParse, PlainRequestWithEveryKindOfItem)
{
    msgbuf m;
    m.w32(0, 4 | 1u << 16 | 1u << 20 | 1u << 24);  // type 4, one X, one A, one B
    m.w32(4, 10 | 2u << 10 | 1u << 31);             // 10 raw words, one C buffer, special header
    m.w32(8, 1 | 1u << 1 | 2u << 5);                // pid, one copy handle, two move handles
    m.w64(12, 0x1122334455667788ull);
    m.w32(20, 0x101);
    m.w32(24, 0x102);
    m.w32(28, 0x103);
    // X: address 0x7312345670 (bits 32-35 = 3 in word 0 bits 12-15, bits 36-38 = 7 in bits 6-8), size 0x40.
    m.w32(32, 0x40u << 16 | 3u << 12 | 7u << 6 | 5);
    m.w32(36, 0x12345670);
    // A: address 0x7240001000, size 0x200.
    m.w32(40, 0x200);
    m.w32(44, 0x40001000);
    m.w32(48, 2u << 28 | 7u << 2 | 1);
    // B: address 0x7090000200, size 0x100000010 (size bit 32 in word 2 bits 24-27).
    m.w32(52, 0x10);
    m.w32(56, 0x90000200);
    m.w32(60, 1u << 24 | 0u << 28 | 7u << 2);
    // Raw data at 64: "SFCI", version, command 7, a zero word, then 8 bytes.
    m.w32(64, IPC_MAGIC_SFCI);
    m.w32(68, 0);
    m.w32(72, 7);
    m.w32(76, 0);
    m.w64(80, 0xAABBCCDDEEFF0011ull);
    // C at the end of the B descriptors (64) plus the raw words (40 bytes).
    m.w32(104, 0x00002000);
    m.w32(108, 0x80u << 16 | 0x72);

    ipc_message out;
    ipc_message_parse(m.get(), false, &out);
    const ipc_request &q = out.req;
    EXPECT_EQ(q.type, 4u);
    EXPECT_EQ(q.cmd, 7u);
    EXPECT_EQ(out.magic, IPC_MAGIC_SFCI);
    EXPECT_EQ(q.pid, 0x1122334455667788ull);
    ASSERT_EQ(q.copy_count, 1u);
    EXPECT_EQ(q.copy_handles[0], 0x101u);
    ASSERT_EQ(q.move_count, 2u);
    EXPECT_EQ(q.move_handles[0], 0x102u);
    EXPECT_EQ(q.move_handles[1], 0x103u);
    ASSERT_EQ(q.x_count, 1u);
    EXPECT_EQ(q.x[0].addr, 0x7312345670ull);
    EXPECT_EQ(q.x[0].size, 0x40u);
    ASSERT_EQ(q.a_count, 1u);
    EXPECT_EQ(q.a[0].addr, 0x7240001000ull);
    EXPECT_EQ(q.a[0].size, 0x200u);
    ASSERT_EQ(q.b_count, 1u);
    EXPECT_EQ(q.b[0].addr, 0x7090000200ull);
    EXPECT_EQ(q.b[0].size, 0x100000010ull);
    ASSERT_EQ(q.c_count, 1u);
    EXPECT_EQ(q.c[0].addr, 0x7200002000ull);
    EXPECT_EQ(q.c[0].size, 0x80u);
    EXPECT_EQ(out.raw_offset, 64u);
    EXPECT_EQ(q.data, m.get() + 80);
    EXPECT_EQ(q.data_size, 8u);
    EXPECT_EQ(out.dropped, 0u);
}

TEST(IpcParse, CFlagsGiveTheCount)
{
    struct {
        uint32_t flags, count;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {10, 8}};
    for (auto &c : cases) {
        msgbuf m;
        m.w32(0, 4);
        m.w32(4, 8 | c.flags << 10);
        for (uint32_t i = 0; i < 8; i++) {
            m.w32(8 + 32 + 8 * i, 0x1000 * (i + 1));
            m.w32(8 + 32 + 8 * i + 4, (i + 1) << 16);
        }
        ipc_message out;
        ipc_message_parse(m.get(), false, &out);
        ASSERT_EQ(out.req.c_count, c.count) << "flags " << c.flags;
        for (uint32_t i = 0; i < c.count; i++) {
            EXPECT_EQ(out.req.c[i].addr, 0x1000u * (i + 1));
            EXPECT_EQ(out.req.c[i].size, i + 1);
        }
    }
}

TEST(IpcParse, RawDataSize)
{
    struct {
        uint32_t words;
        uint64_t size;
    } cases[] = {{0, 0}, {8, 0}, {9, 4}, {10, 8}, {20, 48}, {1023, 256 - 32}};
    for (auto &c : cases) {
        msgbuf m;
        m.w32(0, 4);
        m.w32(4, c.words);
        ipc_message out;
        ipc_message_parse(m.get(), false, &out);
        EXPECT_EQ(out.raw_offset, 16u);
        EXPECT_EQ(out.req.data, m.get() + 32);
        // The last case: the header claims 4092 bytes; the handler sees what the area holds.
        EXPECT_EQ(out.req.data_size, c.size) << c.words << " words";
    }
}

TEST(IpcParse, DomainRequest)
{
    msgbuf m;
    m.w32(0, 4);
    m.w32(4, 14);  // 16 alignment + 16 domain header + 16 SFCI + 8 data
    m.w32(16, IPC_DOMAIN_SEND | 0u << 8 | 24u << 16);
    m.w32(20, 3);
    m.w32(32, IPC_MAGIC_SFCI);
    m.w32(40, 5);
    m.w64(48, 42);
    ipc_message out;
    ipc_message_parse(m.get(), true, &out);
    EXPECT_TRUE(out.has_domain_header);
    EXPECT_EQ(out.domain_cmd, IPC_DOMAIN_SEND);
    EXPECT_EQ(out.domain_payload, 24u);
    EXPECT_EQ(out.domain_object, 3u);
    EXPECT_EQ(out.magic, IPC_MAGIC_SFCI);
    EXPECT_EQ(out.req.cmd, 5u);
    EXPECT_EQ(out.req.data, m.get() + 48);
    EXPECT_EQ(out.req.data_size, 8u);

    // The same bytes on a plain session: no domain header.
    ipc_message plain;
    ipc_message_parse(m.get(), false, &plain);
    EXPECT_FALSE(plain.has_domain_header);
    EXPECT_NE(plain.magic, IPC_MAGIC_SFCI);
}

TEST(IpcParse, ControlMessagesHaveNoDomainHeader)
{
    for (uint32_t type : {5u, 7u}) {
        msgbuf m;
        m.w32(0, type);
        m.w32(4, 10);
        m.w32(16, IPC_MAGIC_SFCI);
        m.w32(24, 3);
        ipc_message out;
        ipc_message_parse(m.get(), true, &out);
        EXPECT_FALSE(out.has_domain_header);
        EXPECT_EQ(out.control_cmd, 3u);
    }
}

TEST(IpcParse, ItemsBeyondEightAreSkippedWithOffsetsKept)
{
    msgbuf m;
    m.w32(0, 4 | 15u << 16);           // 15 X descriptors
    m.w32(4, 10 | 1u << 31);
    m.w32(8, 15u << 1);                // 15 copy handles
    for (uint32_t i = 0; i < 15; i++) m.w32(12 + 4 * i, 0x200 + i);
    for (uint32_t i = 0; i < 15; i++) {
        m.w32(72 + 8 * i, (i + 1) << 16);
        m.w32(76 + 8 * i, 0x1000 * i);
    }
    // 12 + 60 + 120 = 192: the raw data starts there.
    m.w32(192, IPC_MAGIC_SFCI);
    m.w32(200, 99);
    ipc_message out;
    ipc_message_parse(m.get(), false, &out);
    EXPECT_EQ(out.req.copy_count, 8u);
    EXPECT_EQ(out.req.copy_handles[7], 0x207u);
    EXPECT_EQ(out.req.x_count, 8u);
    EXPECT_EQ(out.req.x[7].size, 8u);
    EXPECT_EQ(out.req.x[7].addr, 0x7000u);
    EXPECT_EQ(out.dropped, 14u);
    EXPECT_EQ(out.raw_offset, 192u);
    EXPECT_EQ(out.req.cmd, 99u);
    EXPECT_EQ(out.req.data_size, 8u);
}

TEST(IpcParse, DescriptorsPastTheAreaAreDropped)
{
    msgbuf m;
    m.w32(0, 4 | 15u << 16 | 15u << 20 | 15u << 24);
    m.w32(4, 1023 | 15u << 10 | 1u << 31);
    m.w32(8, 1 | 15u << 1 | 15u << 5);
    ipc_message out;
    ipc_message_parse(m.get(), true, &out);
    EXPECT_LE(out.req.x_count + out.req.a_count + out.req.b_count, 24u);
    EXPECT_EQ(out.req.c_count, 0u);  // C descriptors would start far past the area
    EXPECT_GT(out.dropped, 0u);
    EXPECT_EQ(out.raw_offset, 256u);
    EXPECT_EQ(out.req.data, m.get() + 256);
    EXPECT_EQ(out.req.data_size, 0u);
    EXPECT_EQ(out.magic, 0u);
}

TEST(IpcReply, PlainReply)
{
    msgbuf m;
    ipc_response r{};
    r.result = 0x1234;
    const uint8_t bytes[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    ipc_response_put(&r, 0, bytes, sizeof bytes);
    EXPECT_EQ(ipc_message_reply(m.get(), &r, false, nullptr, 0), 12u);
    EXPECT_EQ(m.r32(0), 0u);
    EXPECT_EQ(m.r32(4), 3u + 8u);
    EXPECT_EQ(m.r32(16), IPC_MAGIC_SFCO);
    EXPECT_EQ(m.r32(20), 0u);
    EXPECT_EQ(m.r32(24), 0x1234u);
    EXPECT_EQ(m.r32(28), 0u);
    EXPECT_EQ(std::memcmp(m.get() + 32, bytes, 12), 0);
    for (uint32_t i = 44; i < 256; i++) ASSERT_EQ(m.get()[i], 0) << "byte " << i;
    for (uint32_t i = 8; i < 16; i++) ASSERT_EQ(m.get()[i], 0) << "byte " << i;
}

TEST(IpcReply, MoveAndCopyHandles)
{
    msgbuf m;
    ipc_response r{};
    r.copy_handles[0] = 0x150;
    r.copy_count = 1;
    r.move_handles[0] = 0x101;
    r.move_handles[1] = 0x102;
    r.move_count = 2;
    ipc_message_reply(m.get(), &r, false, nullptr, 0);
    EXPECT_EQ(m.r32(4), 8u | 1u << 31);
    EXPECT_EQ(m.r32(8), 1u << 1 | 2u << 5);
    EXPECT_EQ(m.r32(12), 0x150u);
    EXPECT_EQ(m.r32(16), 0x101u);
    EXPECT_EQ(m.r32(20), 0x102u);
    EXPECT_EQ(m.r32(32), IPC_MAGIC_SFCO);
}

TEST(IpcReply, DomainReplyWithObjects)
{
    msgbuf m;
    ipc_response r{};
    r.data_size = 6;
    r.data[0] = 0xAB;
    const uint32_t ids[2] = {4, 9};
    ipc_message_reply(m.get(), &r, true, ids, 2);
    EXPECT_EQ(m.r32(4), 2u + 8u + 4u + 2u);
    EXPECT_EQ(m.r32(16), 2u);  // domain header: number of output objects
    EXPECT_EQ(m.r32(20), 0u);
    EXPECT_EQ(m.r32(32), IPC_MAGIC_SFCO);
    EXPECT_EQ(m.get()[48], 0xAB);
    EXPECT_EQ(m.r32(48 + 8), 4u);  // after the data rounded up to 4
    EXPECT_EQ(m.r32(48 + 12), 9u);
}

TEST(IpcReply, OversizedDataIsCutToTheArea)
{
    msgbuf m;
    ipc_response r{};
    std::memset(r.data, 0x5A, sizeof r.data);
    r.data_size = 512;
    EXPECT_EQ(ipc_message_reply(m.get(), &r, false, nullptr, 0), 224u);
    EXPECT_EQ(m.r32(4), 224u / 4 + 8);
    EXPECT_EQ(m.get()[255], 0x5A);

    // A handler that claims more than the response holds is treated as 512.
    r.data_size = 100000;
    EXPECT_EQ(ipc_message_reply(m.get(), &r, false, nullptr, 0), 224u);

    // With every handle slot and eight domain objects the ids still fit.
    ipc_response full{};
    std::memset(full.data, 0x11, sizeof full.data);
    full.data_size = 512;
    full.copy_count = full.move_count = 8;
    const uint32_t ids[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(ipc_reply_capacity(8, 8, true, 8), 256u - 112u - 32u);
    EXPECT_EQ(ipc_message_reply(m.get(), &full, true, ids, 8), 112u);
    EXPECT_EQ(m.r32(256 - 4), 8u);
    EXPECT_EQ(m.r32(4) & 0x3FF, 112u / 4 + 8 + 4 + 8);

    // Counts above 8 in a response are cut to 8.
    full.copy_count = 15;
    EXPECT_EQ(ipc_message_reply(m.get(), &full, false, nullptr, 0), ipc_reply_capacity(8, 8, false, 0));
    EXPECT_EQ(m.r32(8), 8u << 1 | 8u << 5);
}

TEST(IpcReply, ParseOfAReplyLikeRequestRoundTrips)
{
    // A reply uses the request's own header layout: reading one back with the
    // parser finds the handles and the data where the writer put them.
    msgbuf m;
    ipc_response r{};
    r.move_handles[0] = 0x120;
    r.move_count = 1;
    const char text[] = "hello, ipc";
    ipc_response_put(&r, 0, text, sizeof text);
    ipc_message_reply(m.get(), &r, false, nullptr, 0);
    ipc_message out;
    ipc_message_parse(m.get(), false, &out);
    EXPECT_EQ(out.req.move_count, 1u);
    EXPECT_EQ(out.req.move_handles[0], 0x120u);
    EXPECT_EQ(out.magic, IPC_MAGIC_SFCO);
    EXPECT_GE(out.req.data_size, sizeof text);
    EXPECT_STREQ(reinterpret_cast<const char *>(out.req.data), text);
}

TEST(IpcDomain, Slots)
{
    service a{}, b{}, c{};
    ipc_domain *d = ipc_domain_new(&a);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(ipc_domain_get(d, 1), &a);
    EXPECT_EQ(ipc_domain_get(d, 0), nullptr);
    EXPECT_EQ(ipc_domain_get(d, 2), nullptr);
    EXPECT_EQ(ipc_domain_get(d, 256), nullptr);
    EXPECT_EQ(ipc_domain_get(d, 0xFFFFFFFFu), nullptr);
    EXPECT_EQ(ipc_domain_free_slots(d), 254u);
    EXPECT_EQ(ipc_domain_insert(d, &b), 2u);
    EXPECT_EQ(ipc_domain_insert(d, &c), 3u);
    EXPECT_EQ(ipc_domain_remove(d, 2), &b);
    EXPECT_EQ(ipc_domain_remove(d, 2), nullptr);
    EXPECT_EQ(ipc_domain_insert(d, &c), 2u);  // the lowest free slot again
    while (ipc_domain_free_slots(d)) ipc_domain_insert(d, &c);
    EXPECT_EQ(ipc_domain_insert(d, &b), 0u);
    EXPECT_EQ(ipc_domain_get(d, 255), &c);
    EXPECT_EQ(ipc_domain_remove(d, 0), nullptr);
    std::free(d);
}

}  // namespace
