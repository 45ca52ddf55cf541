// Host overflow chunks, without the guest window (so AddressSanitizer sees
// every chunk): the first-chunk and power-of-two lines, chunk sizes for
// large records, the 64-slot ring, and a list linking into a chunk that is
// resubmitted long after its ring slot was reused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/nvn/nvn_internal.h"
#include "tests/runtime/nvn/nvn_test_kit.h"
#include "tests/support/test_util.h"

namespace {

using nvt::call_row;

struct HostBuffer {
    guest_cpu cpu{};
    std::vector<uint64_t> cb_obj = std::vector<uint64_t>(8, 0);
    uint64_t cb = reinterpret_cast<uint64_t>(cb_obj.data());

    HostBuffer()
    {
        cpu.x[0] = cb;
        call_row(cpu, "nvnCommandBufferInitialize");
    }
    uint64_t go(const char *entry, std::initializer_list<uint64_t> args = {})
    {
        cpu.x[0] = cb;
        int i = 1;
        for (uint64_t a : args) cpu.x[i++] = a;
        call_row(cpu, entry);
        return cpu.x[0];
    }
    nvn_command_buffer *host() { return reinterpret_cast<nvn_command_buffer *>(cb_obj[0]); }
};

// Game memory and a pool over it, in host memory.
struct HostPool {
    std::vector<uint8_t> mem;
    std::vector<uint64_t> builder = std::vector<uint64_t>(4, 0), obj = std::vector<uint64_t>(4, 0);
    uint64_t pool = reinterpret_cast<uint64_t>(obj.data());

    explicit HostPool(size_t size) : mem(size, 0xab)
    {
        guest_cpu cpu{};
        cpu.x[0] = reinterpret_cast<uint64_t>(builder.data());
        call_row(cpu, "nvnMemoryPoolBuilderSetDefaults");
        cpu.x[1] = reinterpret_cast<uint64_t>(mem.data());
        cpu.x[2] = size;
        call_row(cpu, "nvnMemoryPoolBuilderSetStorage");
        cpu.x[0] = pool;
        cpu.x[1] = reinterpret_cast<uint64_t>(builder.data());
        call_row(cpu, "nvnMemoryPoolInitialize");
    }
    ~HostPool()
    {
        guest_cpu cpu{};
        cpu.x[0] = pool;
        call_row(cpu, "nvnMemoryPoolFinalize");
    }
    uint64_t base() const { return reinterpret_cast<uint64_t>(mem.data()); }
};

// A payload that leaves too little of a 4 MiB chunk for a second one, so
// each such record takes a chunk of its own.
constexpr uint64_t k_big = 0x210000;

// One test: the message counter is process-wide.
TEST(NvnChunks, RingMessagesSizesAndLifetimes)
{
    std::vector<uint8_t> src(0x900000, 0x5c);
    const uint64_t data = reinterpret_cast<uint64_t>(src.data());

    // With no callback and no memory, the first record takes a 4 MiB chunk.
    HostBuffer a;
    testing::internal::CaptureStderr();
    a.go("nvnCommandBufferBarrier", {1});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[nvn] command memory ran out (game callback missing): recording into host overflow chunks (1 so far, 4 MB "
              "each)\n");
    EXPECT_EQ(a.host()->chunk_cap, 0x400000u);

    // Chunks 2 to 9: lines at 2, 4 and 8 only.
    testing::internal::CaptureStderr();
    for (int i = 0; i < 8; i++) a.go("nvnCommandBufferUpdateUniformBuffer", {0, 0, 0, k_big, data});
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(tavo_test::lines_with(err, "[nvn] command memory ran out"),
              (std::vector<std::string>{
                  "[nvn] command memory ran out (game callback missing): recording into host overflow chunks (2 so far, "
                  "4 MB each)",
                  "[nvn] command memory ran out (game callback missing): recording into host overflow chunks (4 so far, "
                  "4 MB each)",
                  "[nvn] command memory ran out (game callback missing): recording into host overflow chunks (8 so far, "
                  "4 MB each)"}));

    // A payload over 4 MiB - 168 bytes gets a chunk of 8 MiB or more.
    testing::internal::CaptureStderr();
    a.go("nvnCommandBufferUpdateUniformBuffer", {0, 0, 0, 0x400000 - 168 + 1, data});
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.host()->chunk_cap, 0x800000u);
    {
        HostBuffer d;
        testing::internal::CaptureStderr();
        d.go("nvnCommandBufferUpdateUniformBuffer", {0, 0, 0, 0x400000 - 168, data});
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(d.host()->chunk_cap, 0x400000u) << "exactly 4 MiB with the spare bytes still fits";
        d.go("nvnCommandBufferFinalize");
    }

    // A list recorded in game memory that links into a chunk.
    HostPool game(0x1000);
    HostBuffer b;
    b.go("nvnCommandBufferAddCommandMemory", {game.pool, 0, 0x180});
    b.go("nvnCommandBufferBeginRecording");
    testing::internal::CaptureStderr();
    b.go("nvnCommandBufferUpdateUniformBuffer", {0, 0, 0, 0x100, data});
    b.go("nvnCommandBufferDrawArrays", {4, 0, 3});
    testing::internal::GetCapturedStderr();
    const uint64_t list = b.go("nvnCommandBufferEndRecording");
    EXPECT_EQ(list, game.base());
    auto recs = nvt::read_list(list);
    ASSERT_EQ(recs.size(), 5u);
    EXPECT_EQ(recs[1].op, 1u);
    EXPECT_EQ(recs[1].addr, game.base() + 80) << "the link sits where the record did not fit";
    const uint64_t chunk = recs[1].x[1];

    // 70 more chunks: the list's chunk leaves its ring slot but must stay.
    testing::internal::CaptureStderr();
    for (int i = 0; i < 70; i++) a.go("nvnCommandBufferUpdateUniformBuffer", {0, 0, 0, k_big, data});
    testing::internal::GetCapturedStderr();
    const nvn::ring_stats st = nvn::ring_stats_get();
    EXPECT_GE(st.taken, 80u);
    EXPECT_LE(st.live, 64u + 1) << "chunks nothing reaches are released with their slot";
    recs = nvt::read_list(list);  // reads the chunk: AddressSanitizer reports a freed one
    ASSERT_EQ(recs.size(), 5u);
    EXPECT_EQ(recs[2].addr, chunk);
    EXPECT_EQ(recs[2].op, 48u);
    EXPECT_EQ(recs[2].payload, std::vector<uint8_t>(0x100, 0x5c));
    EXPECT_EQ(recs[3].op, 37u);
    EXPECT_EQ(recs[4].op, 0u);

    // The game hands the list's memory back: the list is dead, and so is the
    // chunk once nothing else holds it (the buffer still writes into it).
    b.go("nvnCommandBufferFinalize");
    const uint64_t live_pinned = nvn::ring_stats_get().live;
    HostBuffer c;
    c.go("nvnCommandBufferAddCommandMemory", {game.pool, 0, 0x1000});
    EXPECT_EQ(nvn::ring_stats_get().live, live_pinned - 1);
    a.go("nvnCommandBufferFinalize");
    c.go("nvnCommandBufferFinalize");
}

}  // namespace
