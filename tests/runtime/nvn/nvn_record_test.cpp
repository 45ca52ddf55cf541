// Command buffers record into command memory in guest memory; a reader
// written here (not the runtime's) walks the lists and checks every byte
// the format fixes: sizes, zeroed fields, links, payloads and overrides.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/plat/plat.h"
#include "runtime/nvn/nvn.h"
#include "runtime/nvn/nvn_host.h"
#include "tests/runtime/nvn/nvn_test_kit.h"
#include "tests/support/test_util.h"

namespace {

using nvt::callv;
using nvt::peek;
using nvt::poke;
using nvt::rec;

// Same byte as the 0xab fill of the pool storage, so a record field reads G whether it was copied
// from a register the call left unset or never written at all.
constexpr uint64_t k_garbage = 0xabababababababab;

// A command buffer with one block of command memory from a pool.
struct Recorder : testing::Test {
    guest_cpu cpu{};
    // cb is the game's command-buffer object; storage and pool are filled in by make_pool.
    uint64_t storage = 0, pool = 0, cb = nvt::galloc(64);

    void SetUp() override { make_pool(0x40000); }

    // Builds a memory pool over freshly filled storage and initialises cb. The ASSERT stops the
    // test when Initialize does not return 1, because every later call relies on the host object
    // it creates.
    void make_pool(uint64_t size)
    {
        // 0xab marks untouched bytes, so padding or fields the recorder should not write show up
        // as 0xab rather than as zero.
        storage = nvt::galloc(size, 0xab);  // game memory holds whatever was there
        pool = nvt::galloc(64);
        const uint64_t b = nvt::galloc(32);
        callv(cpu, "nvnMemoryPoolBuilderSetDefaults", {b});
        callv(cpu, "nvnMemoryPoolBuilderSetStorage", {b, storage, size});
        callv(cpu, "nvnMemoryPoolInitialize", {pool, b});
        ASSERT_EQ(callv(cpu, "nvnCommandBufferInitialize", {cb}), 1u);
    }
    void add_memory(uint64_t offset, uint64_t size) { callv(cpu, "nvnCommandBufferAddCommandMemory", {cb, pool, offset, size}); }
    void begin() { callv(cpu, "nvnCommandBufferBeginRecording", {cb}); }
    uint64_t end() { return callv(cpu, "nvnCommandBufferEndRecording", {cb}); }
    uint64_t used() { return callv(cpu, "nvnCommandBufferGetCommandMemoryUsed", {cb}); }

    // Records one call with x1..x7 = args (the rest garbage) and returns it.
    rec one(const char *entry, std::vector<uint64_t> args, std::vector<float> s = {})
    {
        // Unused argument registers hold k_garbage, so a field the recorder copies without
        // overriding reads G.
        for (int i = 1; i <= 7; i++) cpu.x[i] = k_garbage;
        for (size_t i = 0; i < args.size(); i++) cpu.x[i + 1] = args[i];
        for (size_t i = 0; i < 4; i++) nvt::set_s(cpu, (int)i, i < s.size() ? s[i] : 0.0f);
        // The game object's first word points at the host command buffer. chunk_base + write_off
        // is where the next record will start.
        const auto *host = reinterpret_cast<const nvn_command_buffer *>(peek<uint64_t>(cb));
        const uint64_t at = host->chunk_base + host->write_off;
        cpu.x[0] = cb;
        nvt::call(cpu, entry);
        // Every recording entry must hand the command buffer back in x0.
        EXPECT_EQ(cpu.x[0], cb) << entry << " leaves x0";
        return nvt::read_rec(at);
    }
};

std::vector<uint8_t> bytes_of(const void *p, size_t n)
{
    const auto *b = static_cast<const uint8_t *>(p);
    return std::vector<uint8_t>(b, b + n);
}
template <class T> std::vector<uint8_t> bytes_of(const std::vector<T> &v) { return bytes_of(v.data(), v.size() * sizeof(T)); }

// Begin writes a barrier (op 51) and End writes a terminator (op 0). Each is a bare 80-byte record
// with zeroed registers and floats, so an empty list uses 160 bytes starting at offset 0 of
// storage.
TEST_F(Recorder, EmptyListIsBarrierThenEnd)
{
    add_memory(0, 0x1000);
    begin();
    EXPECT_EQ(callv(cpu, "nvnCommandBufferIsRecording", {cb}), 1u);
    const uint64_t list = end();
    EXPECT_EQ(callv(cpu, "nvnCommandBufferIsRecording", {cb}), 0u);
    EXPECT_EQ(list, storage);
    EXPECT_EQ(used(), 160u);
    const auto recs = nvt::read_list(list);
    ASSERT_EQ(recs.size(), 2u);
    for (const rec &r : recs) {
        EXPECT_EQ(r.size, 80u);
        for (int i = 1; i <= 7; i++) EXPECT_EQ(r.x[i], 0u);
        for (float f : r.s) EXPECT_EQ(f, 0.0f);
    }
    EXPECT_EQ(recs[0].op, 51u);
    EXPECT_EQ(recs[1].op, 0u);
}

// Free is the block size minus what is used minus an 88-byte reserve. With 0x200 bytes and nothing
// recorded it is 0x200 - 88; after Begin's 80-byte barrier it is 0x200 - 168.
TEST_F(Recorder, MemoryQueries)
{
    add_memory(0x100, 0x200);
    EXPECT_EQ(callv(cpu, "nvnCommandBufferGetCommandMemorySize", {cb}), 0x200u);
    EXPECT_EQ(callv(cpu, "nvnCommandBufferGetCommandMemoryFree", {cb}), 0x200u - 88);
    begin();
    EXPECT_EQ(used(), 80u);
    EXPECT_EQ(callv(cpu, "nvnCommandBufferGetCommandMemoryFree", {cb}), 0x200u - 80 - 88);
    // Adding memory while recording moves writes to the new 168-byte block. One 80-byte barrier
    // there leaves exactly the 88-byte reserve, so Free reports 0.
    add_memory(0x1000, 80 + 88);  // exactly 88 left after one record: none free
    one("nvnCommandBufferBarrier", {1});
    EXPECT_EQ(callv(cpu, "nvnCommandBufferGetCommandMemoryFree", {cb}), 0u);
    // Control memory is reported as a fixed 0x10000 bytes, none of it used.
    EXPECT_EQ(callv(cpu, "nvnCommandBufferGetControlMemorySize", {cb}), 0x10000u);
    EXPECT_EQ(callv(cpu, "nvnCommandBufferGetControlMemoryUsed", {cb}), 0u);
    EXPECT_EQ(callv(cpu, "nvnCommandBufferGetControlMemoryFree", {cb}), 0x10000u);
    callv(cpu, "nvnCommandBufferSetMemoryCallbackData", {cb, 0x1234});
    EXPECT_EQ(callv(cpu, "nvnCommandBufferGetMemoryCallbackData", {cb}), 0x1234u);
}

// A payload is rounded up to a multiple of 8 after the 80-byte header, and the padding bytes are
// left as memory held them.
TEST_F(Recorder, PayloadSizesRoundToEight)
{
    add_memory(0, 0x1000);
    const uint64_t data = nvt::galloc(64, 0x11);
    // Payload bytes against expected record size: 0 gives 80; 1 and 8 give 88; 9 rounds to 16 and
    // gives 96.
    for (auto [bytes, size] : std::vector<std::pair<uint64_t, uint32_t>>{{0, 80}, {1, 88}, {8, 88}, {9, 96}, {16, 96}}) {
        const rec r = one("nvnCommandBufferUpdateUniformBuffer", {0x7100000000, 256, 0, bytes, data});
        EXPECT_EQ(r.op, 48u);
        EXPECT_EQ(r.size, size) << bytes;
        EXPECT_EQ(std::vector<uint8_t>(r.payload.begin(), r.payload.begin() + bytes), std::vector<uint8_t>(bytes, 0x11));
        for (size_t i = bytes; i < r.payload.size(); i++) EXPECT_EQ(r.payload[i], 0xab) << "padding is not zeroed";
    }
}

struct RecordCase {
    const char *entry;
    std::vector<uint64_t> args;
    uint32_t op;
    // The expected x1..x7 of the record; G means the register went through unchanged.
    std::vector<uint64_t> want;  // x1..x7
    std::vector<uint8_t> payload;
};

// Each case records one call and checks its opcode, size, registers and payload prefix. The cases
// show the recorder's overrides. DrawElements forces x5 and x6 to 0 and x7 to 1. The stencil
// setters share op 24 and are told apart by x7. Begin/Resume and End/Pause of transform feedback
// share an op, with x2 telling them apart. Single binds become one-entry array binds with the data
// in the payload. Viewport integers become floats, and scissor keeps only the low 32 bits.
TEST_F(Recorder, CopiedArgumentsAndOverrides)
{
    add_memory(0, 0x4000);
    const uint64_t G = k_garbage;
    const std::vector<RecordCase> cases = {
        {"nvnCommandBufferDrawElements", {4, 2, 36, 0x7100001000, 9, 8, 7}, 38, {4, 2, 36, 0x7100001000, 0, 0, 1}, {}},
        {"nvnCommandBufferDrawElementsBaseVertex", {4, 2, 36, 0x7100001000, 9, 8, 7}, 38, {4, 2, 36, 0x7100001000, 9, 0, 1}, {}},
        {"nvnCommandBufferDrawElementsInstanced", {4, 2, 36, 0x7100001000, 9, 8, 7}, 38, {4, 2, 36, 0x7100001000, 9, 8, 7}, {}},
        {"nvnCommandBufferDrawArrays", {4, 3, 30, 9, 9}, 37, {4, 3, 30, 0, 1, G, G}, {}},
        {"nvnCommandBufferDrawArraysInstanced", {4, 3, 30, 2, 5}, 37, {4, 3, 30, 2, 5, G, G}, {}},
        {"nvnCommandBufferSetStencilRef", {3, 0x80}, 24, {3, 0x80, G, G, G, G, 0}, {}},
        {"nvnCommandBufferSetStencilMask", {1, 0xff}, 24, {1, 0xff, G, G, G, G, 1}, {}},
        {"nvnCommandBufferSetStencilValueMask", {2, 0x0f}, 24, {2, 0x0f, G, G, G, G, 2}, {}},
        {"nvnCommandBufferBeginTransformFeedback", {7}, 61, {7, 0, G, G, G, G, G}, {}},
        {"nvnCommandBufferResumeTransformFeedback", {7}, 61, {7, 1, G, G, G, G, G}, {}},
        {"nvnCommandBufferEndTransformFeedback", {7}, 62, {7, 0, G, G, G, G, G}, {}},
        {"nvnCommandBufferPauseTransformFeedback", {7}, 62, {7, 1, G, G, G, G, G}, {}},
        {"nvnCommandBufferDispatchCompute", {4, 5, 6}, 41, {4, 5, 6, G, G, G, G}, {}},
        {"nvnCommandBufferCopyBufferToBuffer", {1, 2, 3, 4}, 43, {1, 2, 3, 4, G, G, G}, {}},
        {"nvnCommandBufferFenceSync", {0x7100002000}, 49, {0x7100002000, G, G, G, G, G, G}, {}},
        {"nvnCommandBufferSetRasterizerDiscard", {1}, 63, {1, G, G, G, G, G, G}, {}},
        {"nvnCommandBufferResetCounter", {2}, 64, {2, G, G, G, G, G, G}, {}},
        // A null state object leaves its payload as the memory held it.
        {"nvnCommandBufferBindBlendState", {0}, 4, {0, G, G, G, G, G, G}, std::vector<uint8_t>(8, 0xab)},
        {"nvnCommandBufferBindTextures", {1, 0, 0, 0x7100003000}, 15, {1, 0, 0, 0x7100003000, G, G, G}, {}},
        {"nvnCommandBufferBindTexture", {1, 2, 0x1234567}, 15, {1, 2, 1, G, G, G, G}, bytes_of(std::vector<uint64_t>{0x1234567})},
        {"nvnCommandBufferBindImage", {2, 3, 0x55}, 16, {2, 3, 1, G, G, G, G}, bytes_of(std::vector<uint64_t>{0x55})},
        {"nvnCommandBufferBindVertexBuffer", {3, 0x7100004000, 0x100}, 12, {3, 1, 0x100, G, G, G, G},
         bytes_of(std::vector<uint64_t>{0x7100004000, 0x100})},
        {"nvnCommandBufferBindUniformBuffer", {1, 5, 0x7100004000, 0x40}, 13, {1, 5, 1, 0x40, G, G, G},
         bytes_of(std::vector<uint64_t>{0x7100004000, 0x40})},
        {"nvnCommandBufferBindStorageBuffer", {1, 5, 0x7100004000, 0x40}, 14, {1, 5, 1, 0x40, G, G, G},
         bytes_of(std::vector<uint64_t>{0x7100004000, 0x40})},
        {"nvnCommandBufferBindTransformFeedbackBuffer", {1, 0x7100004000, 0x80}, 60, {1, 1, 0x80, G, G, G, G},
         bytes_of(std::vector<uint64_t>{0x7100004000, 0x80})},
        {"nvnCommandBufferSetViewport", {10, 20, 300, 400}, 20, {0, 1, 300, 400, G, G, G},
         bytes_of(std::vector<float>{10.0f, 20.0f, 300.0f, 400.0f})},
        {"nvnCommandBufferSetViewport", {(uint64_t)-10, 0, 1, 2}, 20, {0, 1, 1, 2, G, G, G},
         bytes_of(std::vector<float>{-10.0f, 0.0f, 1.0f, 2.0f})},
        {"nvnCommandBufferSetScissor", {0xffffffff00000005, 6, 7, 8}, 21, {0, 1, 7, 8, G, G, G},
         bytes_of(std::vector<uint32_t>{5, 6, 7, 8})},
        {"nvnCommandBufferDiscardColor", {2, 9, 9, 9, 9, 9}, 33, {2, 9, 15, 9, 9, 0, G}, std::vector<uint8_t>(16, 0)},
    };
    // Every record of the table goes into the one 0x4000-byte block, which holds them all.
    for (const RecordCase &c : cases) {
        const rec r = one(c.entry, c.args);
        EXPECT_EQ(r.op, c.op) << c.entry;
        // Size is 80 plus the payload rounded up to 8. For example, the viewport's 16 bytes of
        // floats give 96.
        EXPECT_EQ(r.size, 80 + ((c.payload.size() + 7) & ~7ull)) << c.entry;
        for (int i = 1; i <= 7; i++) EXPECT_EQ(r.x[i], c.want[i - 1]) << c.entry << " x" << i;
        // Only the expected prefix is compared, since rounding padding past it holds 0xab.
        EXPECT_EQ(std::vector<uint8_t>(r.payload.begin(), r.payload.begin() + c.payload.size()), c.payload) << c.entry;
    }
}

// Array payloads are copied in full from guest memory. Float arguments arrive in s registers, and
// the clear variants differ only by a kind word.
TEST_F(Recorder, ArrayPayloadsAndFloats)
{
    add_memory(0, 0x4000);
    std::vector<uint64_t> handles(16);
    for (size_t i = 0; i < handles.size(); i++) handles[i] = 0x1000 + i;
    const uint64_t arr = nvt::galloc(256);
    // Guest addresses are usable directly as host pointers here, so the handles are written
    // straight into guest memory.
    std::memcpy(reinterpret_cast<void *>(arr), handles.data(), 128);
    // Sixteen handles of 8 bytes give a 128-byte payload.
    rec r = one("nvnCommandBufferBindTextures", {0, 4, 16, arr});
    EXPECT_EQ(r.size, 80u + 128);
    EXPECT_EQ(r.payload, bytes_of(handles));
    r = one("nvnCommandBufferCallCommands", {2, arr});
    EXPECT_EQ(r.op, 2u);
    // CallCommands copies count handles: 2 × 8 = 16 bytes.
    EXPECT_EQ(r.payload, bytes_of(handles.data(), 16));
    // Depth range is recorded as first 0, count 1, with s0 and s1 copied into the payload.
    r = one("nvnCommandBufferSetDepthRange", {}, {0.25f, 0.75f});
    EXPECT_EQ(r.op, 22u);
    EXPECT_EQ(r.x[1], 0u);
    EXPECT_EQ(r.x[2], 1u);
    EXPECT_EQ(r.payload, bytes_of(std::vector<float>{0.25f, 0.75f}));
    r = one("nvnCommandBufferSetPolygonOffsetClamp", {}, {1.5f, -2.0f, 3.25f});
    EXPECT_EQ(r.op, 28u);
    EXPECT_EQ(r.s[0], 1.5f);
    EXPECT_EQ(r.s[1], -2.0f);
    EXPECT_EQ(r.s[2], 3.25f);
    EXPECT_EQ(r.s[3], 0.0f);
    const float colour[4] = {0.5f, 0.25f, 1.0f, 0.0f};
    const uint64_t col = nvt::galloc(16);
    std::memcpy(reinterpret_cast<void *>(col), colour, 16);
    // Float, signed and unsigned clears all use op 33, with x6 set to 0, 1 or 2. The 16-byte
    // colour is copied either way.
    for (auto [entry, kind] : std::vector<std::pair<const char *, uint64_t>>{
             {"nvnCommandBufferClearColor", 0}, {"nvnCommandBufferClearColori", 1}, {"nvnCommandBufferClearColorui", 2}}) {
        r = one(entry, {1, col, 0xf});
        EXPECT_EQ(r.op, 33u);
        EXPECT_EQ(r.x[6], kind) << entry;
        EXPECT_EQ(r.payload, bytes_of(colour, 16)) << entry;
    }
    const uint64_t state = nvt::galloc(32, 0x3c);
    r = one("nvnCommandBufferBindMultisampleState", {state});
    // A multisample state object contributes 24 bytes of payload.
    EXPECT_EQ(r.payload, std::vector<uint8_t>(24, 0x3c));
}

// Texture objects hold their host texture in their first 8 bytes; views are
// 28 bytes of the game's; regions are six i32.
// Numbers standing for host objects, listed as live ones of their kind as
// the front end lists what it makes (the recorder takes no other).
void stand_in(uint32_t kind, uint64_t address) { nvn_host_add(kind, reinterpret_cast<const void *>(address)); }

// A texture block is 64 bytes: the host texture at 0, 28 view bytes at 8, a has-view byte at 36
// and a 24-byte region at 40. A copy records a source block and a destination block, 128 bytes in
// all.
TEST_F(Recorder, TextureBlocksAndRenderTargets)
{
    add_memory(0, 0x4000);
    // Each texture object's first word is a number listed as a live host texture, which the
    // recorder copies into the block.
    const uint64_t tex[3] = {nvt::galloc(64), nvt::galloc(64), nvt::galloc(64)};
    for (int i = 0; i < 3; i++) {
        poke<uint64_t>(tex[i], 0xa000 + i);
        stand_in(NVN_HOST_TEXTURE, 0xa000 + i);
    }
    const uint64_t view = nvt::galloc(64, 0x77), region = nvt::galloc(64);
    const int32_t reg[6] = {1, 2, 3, 40, 50, 1};
    std::memcpy(reinterpret_cast<void *>(region), reg, sizeof reg);

    rec r = one("nvnCommandBufferCopyTextureToTexture", {tex[0], view, region, tex[1], 0, 0, 5});
    ASSERT_EQ(r.size, 80u + 128);
    EXPECT_EQ(peek<uint64_t>(r.addr + 80), 0xa000u);
    EXPECT_EQ(std::vector<uint8_t>(r.payload.begin() + 8, r.payload.begin() + 36), std::vector<uint8_t>(28, 0x77));
    EXPECT_EQ(r.payload[36], 1);
    EXPECT_EQ(bytes_of(r.payload.data() + 40, 24), bytes_of(reg, 24));
    EXPECT_EQ(peek<uint64_t>(r.addr + 80 + 64), 0xa001u);
    // The destination was given no view and no region, so its block after the handle is all zero.
    EXPECT_EQ(std::vector<uint8_t>(r.payload.begin() + 72, r.payload.end()), std::vector<uint8_t>(56, 0))
        << "no view, no region: zero";

    // A clear of texture 0 records 0 instead of reading address 0.
    r = one("nvnCommandBufferClearTexturei", {0, 0, 0, 0, 0xf});
    // The texture handle and colour are both null: the 64-byte block and 16-byte colour are zeros,
    // 80 bytes.
    EXPECT_EQ(r.op, 35u);
    EXPECT_EQ(r.x[7], 1u);
    EXPECT_EQ(r.payload, std::vector<uint8_t>(80, 0));

    r = one("nvnCommandBufferDownsampleTextureView", {tex[0], view, tex[2], 0});
    EXPECT_EQ(peek<uint64_t>(r.addr + 80), 0xa000u);
    EXPECT_EQ(r.payload[36], 1);
    // The destination block starts at payload offset 64 (record offset 144). Its view flag stays 0
    // because no view was passed.
    EXPECT_EQ(peek<uint64_t>(r.addr + 144), 0xa002u);
    EXPECT_EQ(r.payload[64 + 36], 0);

    // Sixteen texture pointers cycling through the three textures, with a view only at index 1.
    const uint64_t textures = nvt::galloc(128), views = nvt::galloc(128);
    for (int i = 0; i < 16; i++) poke<uint64_t>(textures + 8 * i, tex[i % 3]);
    poke<uint64_t>(views + 8, view);
    poke<uint64_t>(textures + 16, 0);  // a null entry
    // The count is clamped to at most 8 colour targets. Both 9 and -1 exercise the bounds: x1
    // records 8 for 9 but keeps -1, and -1 is treated as no targets. The payload is always 336
    // bytes, whatever the count.
    for (int64_t count : {9, 3, 0, -1}) {
        r = one("nvnCommandBufferSetRenderTargets", {(uint64_t)count, textures, views, tex[2], view});
        ASSERT_EQ(r.size, 80u + 336);
        EXPECT_EQ((int64_t)r.x[1], count > 8 ? 8 : count) << count;
        const int n = count < 0 ? 0 : count > 8 ? 8 : (int)count;
        for (int i = 0; i < 8; i++) {
            // Worked case for count 3: target 0 is 0xa000 and target 1 is 0xa001, while target 2
            // is 0 because its entry was nulled. Targets 3..7 are zero.
            const uint64_t want = i < n && i != 2 ? 0xa000u + i % 3 : 0;
            EXPECT_EQ(peek<uint64_t>(r.addr + 80 + 8 * i), want) << count << " target " << i;
            // View flags sit in one byte per target at record offset 368. Only target 1 has a
            // view, and only when it falls within the count.
            EXPECT_EQ(peek<uint8_t>(r.addr + 368 + i), i == 1 && n > 1 ? 1 : 0) << count << " view " << i;
        }
        // The depth block follows at 376 with its handle, its view bytes at 384 (0x77) and its
        // view flag at 412.
        EXPECT_EQ(peek<uint64_t>(r.addr + 376), 0xa002u);
        EXPECT_EQ(peek<uint8_t>(r.addr + 412), 1);
        EXPECT_EQ(peek<uint8_t>(r.addr + 384), 0x77);
    }
}

// The pool objects' first word is the host pool. The same number is listed as both a texture pool
// and a sampler pool so that either setter accepts it.
TEST_F(Recorder, PoolsProgramsAndStrides)
{
    add_memory(0, 0x4000);
    const uint64_t tex_pool = nvt::galloc(64);
    poke<uint64_t>(tex_pool, 0xbeef0);
    stand_in(NVN_HOST_TEXTURE_POOL, 0xbeef0);
    stand_in(NVN_HOST_SAMPLER_POOL, 0xbeef0);
    rec r = one("nvnCommandBufferSetTexturePool", {tex_pool});
    EXPECT_EQ(r.op, 17u);
    EXPECT_EQ(r.x[1], 0xbeef0u);
    r = one("nvnCommandBufferSetSamplerPool", {tex_pool});
    EXPECT_EQ(r.op, 18u);
    EXPECT_EQ(r.x[1], 0xbeef0u);
    // A null program is recorded as 0 with its stage bits kept.
    r = one("nvnCommandBufferBindProgram", {0, 3});
    EXPECT_EQ(r.x[1], 0u);
    EXPECT_EQ(r.x[2], 3u);

    r = one("nvnCommandBufferSetCopyRowStride", {256});
    EXPECT_EQ(r.op, 57u);
    EXPECT_EQ(r.x[1], 256u);
    r = one("nvnCommandBufferSetCopyImageStride", {4096});
    // The image-stride record carries the current row stride in x1 alongside the new image stride.
    EXPECT_EQ(r.x[1], 256u);
    EXPECT_EQ(r.x[2], 4096u);
    // Process-wide: another command buffer sees them.
    EXPECT_EQ(callv(cpu, "nvnCommandBufferGetCopyRowStride", {nvt::galloc(64)}), 256u);
    EXPECT_EQ(callv(cpu, "nvnCommandBufferGetCopyImageStride", {cb}), 4096u);
}

// Running out of a block: the callback is asked for need bytes with the
// game's object and data, its AddCommandMemory links the list on, and the
// caller's x0..x7 survive.
struct CallbackState {
    // What the callback saw (x0..x3) and what it should hand back: give bytes at offset in pool,
    // or nothing when give is 0.
    uint64_t cb, pool, offset, give;
    int calls;
    uint64_t x[4];
} g_cbs;

// Stands in for a game memory callback. It records its first four arguments, clobbers x4..x7, and
// when give is set adds that memory to cb itself.
void memory_callback(guest_cpu *cpu)
{
    g_cbs.calls++;
    std::memcpy(g_cbs.x, cpu->x, sizeof g_cbs.x);
    for (int i = 4; i < 8; i++) cpu->x[i] = 0xdead;  // clobbers, as guest code may
    if (!g_cbs.give) return;
    cpu->x[0] = g_cbs.cb;
    cpu->x[1] = g_cbs.pool;
    cpu->x[2] = g_cbs.offset;
    cpu->x[3] = g_cbs.give;
    nvt::call(*cpu, "nvnCommandBufferAddCommandMemory");
}

// Guest address whose calls hle_override routes to memory_callback.
constexpr uint64_t k_callback_addr = 0x7000f00000;

TEST_F(Recorder, ExactFitStaysThenTheCallbackLinksOn)
{
    // The function-local static registers the override once per process, even though two tests
    // rely on it.
    static const bool once = (hle_override(k_callback_addr, memory_callback, 0), true);
    (void)once;
    callv(cpu, "nvnCommandBufferSetMemoryCallback", {cb, k_callback_addr});
    EXPECT_EQ(callv(cpu, "nvnCommandBufferGetMemoryCallback", {cb}), k_callback_addr);
    callv(cpu, "nvnCommandBufferSetMemoryCallbackData", {cb, 0x5150});
    // The barrier (80), then a 96-byte record with its 88 spare bytes exactly.
    add_memory(0, 80 + 96 + 88);
    g_cbs = {cb, pool, 0x8000, 0x1000, 0, {}};
    begin();
    const uint64_t data = nvt::galloc(64, 0x42);
    rec r = one("nvnCommandBufferUpdateUniformBuffer", {0, 0, 0, 16, data});
    EXPECT_EQ(g_cbs.calls, 0);
    EXPECT_EQ(r.addr, storage + 80);
    // Now 88 left: the next record needs 80 + 88.
    for (int i = 1; i <= 7; i++) cpu.x[i] = 100 + i;
    cpu.x[0] = cb;
    nvt::call(cpu, "nvnCommandBufferBarrier");
    EXPECT_EQ(g_cbs.calls, 1);
    EXPECT_EQ(g_cbs.x[0], cb);
    EXPECT_EQ(g_cbs.x[1], 0u);
    // The callback is asked for the barrier's 80 bytes plus the 88-byte reserve. It gets cb in x0
    // and the callback data in x3.
    EXPECT_EQ(g_cbs.x[2], 80u + 88);
    EXPECT_EQ(g_cbs.x[3], 0x5150u);
    for (int i = 1; i <= 7; i++) EXPECT_EQ(cpu.x[i], 100u + i) << "x" << i << " restored";
    const uint64_t list = end();
    const auto recs = nvt::read_list(list);
    // Five records: barrier, uniform update, link, the barrier recorded in the new block, end.
    ASSERT_EQ(recs.size(), 5u);
    EXPECT_EQ(recs[2].op, 1u);
    EXPECT_EQ(recs[2].addr, storage + 80 + 96) << "the link sits at the old write offset";
    // The link record (op 1) points at storage + 0x8000, the memory the callback added.
    EXPECT_EQ(recs[2].x[1], storage + 0x8000);
    EXPECT_EQ(recs[2].size, 80u);
    for (int i = 2; i <= 7; i++) EXPECT_EQ(recs[2].x[i], 0u);
    EXPECT_EQ(recs[3].addr, storage + 0x8000);
    EXPECT_EQ(recs[3].op, 51u);
    // The barrier that triggered the callback lands first in the new block, with its x1 intact.
    EXPECT_EQ(recs[3].x[1], 101u);
    EXPECT_EQ(recs[4].op, 0u);
}

// The callback adds no memory. Begin asks it twice, then records into a host chunk outside guest
// memory, which later small records fit without asking again.
TEST_F(Recorder, CallbackThatGivesNothingIsAskedTwiceThenAChunk)
{
    static const bool once = (hle_override(k_callback_addr, memory_callback, 0), true);
    (void)once;
    callv(cpu, "nvnCommandBufferSetMemoryCallback", {cb, k_callback_addr});
    g_cbs = {cb, pool, 0, 0, 0, {}};
    begin();
    EXPECT_EQ(g_cbs.calls, 2);
    cpu.x[0] = cb;
    nvt::call(cpu, "nvnCommandBufferBarrier");  // fits the chunk: no further calls
    EXPECT_EQ(g_cbs.calls, 2);
    const uint64_t list = end();
    EXPECT_FALSE(plat_guest_contains(list, 1)) << "the list lives in a host chunk";
    const auto recs = nvt::read_list(list);
    // Three records: Begin's barrier, the explicit barrier, end. No link is needed because the
    // list starts in the chunk.
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].op, 51u);
    EXPECT_EQ(recs[2].op, 0u);
}

// A call whose record cannot be placed is dropped with one line, and the
// game goes on: 2^32 bytes of inline uniform data need a record whose size
// does not fit 32 bits; with no command memory and an address-space limit,
// no host chunk can be had.
TEST_F(Recorder, CallsThatCannotBePlacedAreDropped)
{
    add_memory(0, 0x1000);
    begin();
    const uint64_t before = used();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 2; i++) {
        // x4 = 2^32 bytes of data, so the record size would need more than 32 bits.
        callv(cpu, "nvnCommandBufferUpdateUniformBuffer", {cb, 0, 0, 0, 1ull << 32, storage});
        EXPECT_EQ(used(), before) << "nothing recorded";
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // Both calls are dropped, but only the first logs.
    EXPECT_EQ(nvt::count(err, "[nvn] command payload too large (4294967296 bytes): the call is dropped"), 1) << err;
    one("nvnCommandBufferDrawArrays", {4, 0, 3});
    // The draw uses exactly one bare 80-byte record after the drops.
    EXPECT_EQ(used(), before + 80) << "the next call records";
    const auto recs = nvt::read_list(end());
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[1].op, (uint32_t)NVN_CMD_DRAW_ARRAYS);
}

// Cuts the address space to what the process holds now, plus 1 MiB.
void cut_address_space()
{
    // The first field of statm is the process's total virtual size in pages.
    long pages = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    // For example, 10000 pages of 4096 bytes plus 1 MiB: about 42 MB. That leaves no room for a 4
    // MiB chunk.
    const rlim_t now = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + (1u << 20);
    struct rlimit cut;
    cut.rlim_cur = cut.rlim_max = now;
    // Soft and hard limits are both set, so the cut cannot be undone in this process.
    setrlimit(RLIMIT_AS, &cut);
}

// EXPECT_EXIT runs the body in a child process, so the permanent address-space cut never reaches
// other tests. Exit code 0 means nothing was recorded.
TEST_F(Recorder, OutOfCommandMemoryDropsTheCall)
{
    // No command memory: the record needs a 4 MiB host chunk, which the cut
    // address space cannot give.
    EXPECT_EXIT(
        {
            cut_address_space();
            cpu.x[0] = cb;
            cpu.x[1] = 4;
            nvt::call(cpu, "nvnCommandBufferDrawArrays");
            std::_Exit(used() == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "\\[nvn\\] out of command memory \\(80 bytes\\): the call is dropped");
}

// Arguments the recorder copies from guest memory must lie in it: a range
// that crosses the top of the guest window drops the call (one line for the
// first), where reading it would fault.
TEST_F(Recorder, ArgumentsCrossingTheWindowTopDropTheCall)
{
    add_memory(0, 0x4000);
    constexpr uint64_t top = PLAT_GUEST_HIGH;
    // Commits the last 64 KiB below the window top, so the bytes below top are readable and only
    // the part past top is not.
    plat_commit(top - 0x10000, 0x10000);
    struct row {
        const char *entry;
        std::vector<uint64_t> args;
    } rows[] = {
        {"nvnCommandBufferBindVertexBuffers", {0, 2, top - 16}},  // 32 bytes of ranges
        {"nvnCommandBufferBindUniformBuffers", {0, 0, 1, top - 8}},
        {"nvnCommandBufferBindTextures", {0, 0, 3, top - 16}},
        {"nvnCommandBufferUpdateUniformBuffer", {0, 0, 0, 64, top - 32}},
        {"nvnCommandBufferCallCommands", {2, top - 8}},
        {"nvnCommandBufferBindBlendState", {top - 4}},  // the state's 8 bytes
        {"nvnCommandBufferSetBlendColor", {top - 8}},
        {"nvnCommandBufferClearColor", {0, top - 8, 15}},
        {"nvnCommandBufferClearTexture", {0, 0, 0, top - 8, 15}},  // the colour
        {"nvnCommandBufferClearTexture", {0, top - 20, 0, 0, 15}}, // a view's 28 bytes
        {"nvnCommandBufferCopyBufferToTexture", {0, 0, 0, top - 16, 0}},  // a region's 24 bytes
        {"nvnCommandBufferSetRenderTargets", {2, top - 8, 0, 0, 0}},  // two texture objects
        {"nvnCommandBufferSetRenderTargets", {0, 0, 0, 0, top - 8}},  // the depth view
    };
    testing::internal::CaptureStderr();
    for (const row &r : rows) {
        const uint64_t before = used();
        // Registers not listed are zero, so the other pointer arguments are null and only the
        // listed range is read.
        for (int i = 1; i <= 7; i++) cpu.x[i] = 0;
        cpu.x[0] = cb;
        for (size_t i = 0; i < r.args.size(); i++) cpu.x[i + 1] = r.args[i];
        nvt::call(cpu, r.entry);
        EXPECT_EQ(used(), before) << r.entry << " " << r.args.back();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // Thirteen drops produce one log line.
    EXPECT_EQ(nvt::count(err, "lies outside guest memory: the call is dropped"), 1) << err;
    // A range ending exactly at top lies wholly inside the window and records normally.
    EXPECT_EQ(one("nvnCommandBufferBindBlendState", {top - 8}).op, (uint32_t)NVN_CMD_BIND_BLEND_STATE)
        << "the last 8 bytes of the window are the game's";

    // A queue submission reads its list handles the same way: an array that
    // crosses the top submits nothing.
    testing::internal::CaptureStderr();
    // Two 8-byte list handles at top - 8 cross the top by 8 bytes.
    callv(cpu, "nvnQueueSubmitCommands", {0, 2, top - 8});
    EXPECT_NE(testing::internal::GetCapturedStderr().find("lies outside guest memory: ignored"), std::string::npos);
}

// readlink does not terminate its result, so the NUL is written here. On failure the result is the
// empty string.
std::string self_exe()
{
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    buf[n > 0 ? n : 0] = '\0';
    return buf;
}

// Reruns this binary limited to the child test, with the trace count in the environment. Only
// draws whose index count matches are traced, each with its link register and frame chain. A value
// that is not a number traces count 0, so the child's count-0 draw is the one traced then.
TEST(NvnTrace, DrawCountTraceWalksFramesInTheWindowOnly)
{
    const auto r = tavo_test::run({self_exe(),
                                   "--gtest_filter=NvnTraceChild.*"},
                                  [] {
                                      tavo_test::RunOptions o;
                                      o.set_env["TOLVENAR_TRACE_COUNT"] = "36";
                                      o.set_env["NVN_TRACE_CHILD"] = "1";
                                      return o;
                                  }());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(tavo_test::lines_with(r.err, "[trace] "),
              (std::vector<std::string>{"[trace] draw count 36 lr 7000001234 chain: 7000000aaa 7000000bbb"}));
    const auto w = tavo_test::run({self_exe(),
                                   "--gtest_filter=NvnTraceChild.*"},
                                  [] {
                                      tavo_test::RunOptions o;
                                      o.set_env["TOLVENAR_TRACE_COUNT"] = "many";
                                      o.set_env["NVN_TRACE_CHILD"] = "1";
                                      return o;
                                  }());
    EXPECT_EQ(tavo_test::lines_with(w.err, "[trace] "),
              (std::vector<std::string>{"[trace] draw count 0 lr 7000001234 chain: 7000000aaa 7000000bbb"}))
        << "a value that is not a number traces index count 0";
}

// Reuses the Recorder fixture so the child can record draws.
struct NvnTraceChild : Recorder {};

TEST_F(NvnTraceChild, Draws)
{
    // Runs only when launched by NvnTrace with the marker variable set.
    if (!std::getenv("NVN_TRACE_CHILD")) GTEST_SKIP() << "run by NvnTrace";
    add_memory(0, 0x1000);
    // Two frames in the window; the second's link points past the window's
    // end, where the walk must stop without reading.
    const uint64_t f0 = nvt::galloc(64), f1 = nvt::galloc(64);
    poke<uint64_t>(f0, f1);
    poke<uint64_t>(f0 + 8, 0x7000000aaa);
    poke<uint64_t>(f1, 0x731ffffff8);
    poke<uint64_t>(f1 + 8, 0x7000000bbb);
    for (uint64_t count : {36, 0, 37}) {
        // x29 is the frame pointer and x30 the link register the trace reports.
        cpu.x[29] = f0;
        cpu.x[30] = 0x7000001234;
        // Mode 4 and index type 2, with the count varied so that exactly one of 36, 0 and 37
        // matches the traced value.
        one("nvnCommandBufferDrawElements", {4, 2, count, 0});
    }
}

}  // namespace
