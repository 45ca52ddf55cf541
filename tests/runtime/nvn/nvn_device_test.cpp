// The NVN device, memory pools, buffers and events through their stubs and
// rt_dispatch with a real guest_cpu: the integer table, handles, timestamps,
// the two modes, the calling convention, and the object layouts.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "runtime/nvn/nvn.h"
#include "tests/runtime/nvn/nvn_test_kit.h"

// The linker bounds the rst_rows section with these two symbols. Every rst_row placed there lies
// between them, so stepping from start to stop and calling each row runs the module's resets.
extern "C" rst_row __start_rst_rows[];
extern "C" rst_row __stop_rst_rows[];

namespace {

using nvt::callv;

// A pattern no entry point returns by chance. When it is passed in x0, it shows afterwards whether
// a call left x0 as it came in.
constexpr uint64_t k_untouched = 0x5a5a5a5a5a5a5a5aull;

// The integer table is keyed by the low 32 bits of the code. 0x100000000 answers 53 like code 0,
// and 0x100000001 answers 207 like code 1. A code with no entry, such as 0xFFFFFFFF, writes 0.
TEST(NvnDevice, IntegerQueries)
{
    struct Case {
        uint64_t code;
        uint32_t want;
    } cases[] = {
        {0, 53},         {1, 207},         {3, 0x10000},     {5, 8},     {10, 16},    {15, 32},
        {20, 8},         {21, 0x10000},    {25, 0x1000},     {28, 1536}, {30, 64},    {32, 0x7fffffff},
        {35, 8},         {36, 0x100000},   {40, 1},          {43, 0x40000}, {45, 2048}, {47, 5},
        {50, 256},       {52, 0},          {55, 256},        {57, 0x1000}, {60, 1},   {64, 1},
        {65, 0},         {0xFFFFFFFF, 0},  {0x100000000, 53}, {0x100000001, 207},
    };
    const uint64_t out = nvt::galloc(16);
    for (const Case &c : cases) {
        // The out word is poisoned before each query, so a code that writes 0 can be told from a
        // call that writes nothing.
        nvt::poke<uint32_t>(out, 0xdeadbeef);
        guest_cpu cpu{};
        // x0 is the device, x1 the query code and x2 the guest address of the u32 answer.
        callv(cpu, "nvnDeviceGetInteger", {0x7200000000, c.code, out});
        EXPECT_EQ(nvt::peek<uint32_t>(out), c.want) << "code " << std::hex << c.code;
        EXPECT_EQ(cpu.x[0], 0x7200000000u) << "a getter with an out-parameter leaves x0";
    }
}

// Nanoseconds are ticks * 625 / 384, using a 128-bit intermediate and truncating the quotient. 384
// ticks give 625 ns. 12 ticks give 7500 / 384 = 19.53, so 19.
TEST(NvnDevice, TimestampsConvertIn128Bits)
{
    struct Case {
        uint64_t ticks, ns;
    } cases[] = {
        {384, 625},
        {12, 19},
        {0, 0},
        {1ull << 62, 7505999378950826666ull},  // 2^62 * 625 overflows 64 bits
        {1000000, 1627604},                   // 1627604.1666... truncated
    };
    const uint64_t report = nvt::galloc(16);
    for (const Case &c : cases) {
        // The report's first word is set to an arbitrary 77, so only the tick count at offset 8
        // can explain the result.
        nvt::poke<uint64_t>(report, 77);
        nvt::poke<uint64_t>(report + 8, c.ticks);
        guest_cpu cpu{};
        EXPECT_EQ(callv(cpu, "nvnDeviceGetTimestampInNanoseconds", {0x7200000000, report}), c.ns) << c.ticks;
    }
}

// The result must fall between two host clock readings taken around the call. It is therefore the
// host clock in nanoseconds, with no tick conversion.
TEST(NvnDevice, CurrentTimestampIsTheHostClock)
{
    guest_cpu cpu{};
    const uint64_t before = plat_now_ns();
    const uint64_t t = callv(cpu, "nvnDeviceGetCurrentTimestampInNanoseconds", {0x7200000000});
    EXPECT_GE(t, before);
    EXPECT_LE(t, plat_now_ns());
}

// A texture handle is the texture id ORed with the sampler id shifted left by 20, kept to 32 bits.
// For example, 1 with sampler 0x1001 gives 1 | 0x100100000, whose low 32 bits are 0x100001.
// Separate sampler handles shift by 20 the same way, so 3 gives 0x300000. Texel fetch, image and
// separate texture handles keep only the low 20 bits: 0x123456789 gives 0x56789, and 0x100000
// gives 0.
TEST(NvnDevice, HandlePacking)
{
    struct Case {
        const char *entry;
        uint64_t x1, x2, want;
    } cases[] = {
        {"nvnDeviceGetTextureHandle", 5, 7, 5 | (7u << 20)},
        // Bit 20 of the texture id is not cut off: it ORs into the sampler.
        {"nvnDeviceGetTextureHandle", 0x100001, 2, 0x300001},
        {"nvnDeviceGetTextureHandle", 1, 0x1001, 0x100001},
        {"nvnDeviceGetSeparateSamplerHandle", 0x1001, 0, 0x100000},
        {"nvnDeviceGetSeparateSamplerHandle", 3, 0, 0x300000},
        {"nvnDeviceGetTexelFetchHandle", 0x123456789, 0, 0x56789},
        {"nvnDeviceGetImageHandle", 0xfffff, 0, 0xfffff},
        {"nvnDeviceGetSeparateTextureHandle", 0x100000, 0, 0},
    };
    for (const Case &c : cases) {
        guest_cpu cpu{};
        EXPECT_EQ(callv(cpu, c.entry, {0x7200000000, c.x1, c.x2}), c.want) << c.entry << " " << c.x1;
    }
}

// Each entry gets x0 = k_untouched and 9 in x1 and x2. The register entries answer 1 and the
// debugger query answers 0. The no-effect entries return without writing x0.
TEST(NvnDevice, ConstantAnswersAndNoEffectCalls)
{
    struct Case {
        const char *entry;
        uint64_t want;  // k_untouched: x0 stays
    } cases[] = {
        {"nvnDeviceGenerateDebugDomainId", 1},
        {"nvnDeviceIsExternalDebuggerAttached", 0},
        {"nvnDeviceRegisterFastClearColor", 1},
        {"nvnDeviceRegisterFastClearColori", 1},
        {"nvnDeviceRegisterFastClearColorui", 1},
        {"nvnDeviceRegisterFastClearDepth", 1},
        {"nvnDeviceFinalize", k_untouched},
        {"nvnDeviceSetDebugLabel", k_untouched},
        {"nvnDeviceSetIntermediateShaderCache", k_untouched},
        {"nvnDeviceInstallDebugCallback", k_untouched},
        {"nvnDeviceApplyDeferredFinalizes", k_untouched},
        {"nvnDeviceFinalizeCommandHandle", k_untouched},
        {"nvnDeviceWalkDebugDatabase", k_untouched},
    };
    for (const Case &c : cases) {
        guest_cpu cpu{};
        EXPECT_EQ(callv(cpu, c.entry, {k_untouched, 9, 9}), c.want) << c.entry;
    }
}

// The builder starts as 0xcc bytes, so the 0 that SetDefaults writes into its first u32 is
// visible. SetFlags keeps only the low 32 bits of x1, so 0x1234500000007 reads back as 7.
TEST(NvnDevice, BuilderFlags)
{
    const uint64_t b = nvt::galloc(16, 0xcc);
    guest_cpu cpu{};
    callv(cpu, "nvnDeviceBuilderSetDefaults", {b});
    EXPECT_EQ(nvt::peek<uint32_t>(b), 0u);
    EXPECT_EQ(cpu.x[0], b) << "void entry points leave x0";
    callv(cpu, "nvnDeviceBuilderSetFlags", {b, 0x1234500000007});
    EXPECT_EQ(callv(cpu, "nvnDeviceBuilderGetFlags", {b}), 7u);
}

// Setting a mode stores the low 32 bits, so 0x500000001 becomes 1, and prints one stderr line per
// call. The mode then reads back through both the guest getters and the module accessors. Running
// every rst_rows reset returns both modes to 0.
TEST(NvnDevice, ModesPrintAndReset)
{
    guest_cpu cpu{};
    testing::internal::CaptureStderr();
    callv(cpu, "nvnDeviceSetWindowOriginMode", {0x7200000000, 0x500000001});
    callv(cpu, "nvnDeviceSetDepthMode", {0x7200000000, 1});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[nvn] window origin mode 1\n[nvn] depth mode 1\n");
    EXPECT_EQ(cpu.x[0], 0x7200000000u);
    EXPECT_EQ(callv(cpu, "nvnDeviceGetWindowOriginMode", {0x7200000000}), 1u);
    EXPECT_EQ(callv(cpu, "nvnDeviceGetDepthMode", {0x7200000000}), 1u);
    EXPECT_EQ(nvn_window_origin(), 1u);
    EXPECT_EQ(nvn_depth_mode(), 1u);
    // Rows in the section may be null, so only non-null ones are called.
    for (rst_row *r = __start_rst_rows; r < __stop_rst_rows; r++)
        if (*r) (*r)();
    EXPECT_EQ(nvn_window_origin(), 0u);
    EXPECT_EQ(nvn_depth_mode(), 0u);
}

// Every NVN row has a unique name (a second row of a name is never reached)
// and resolves to host through the bootstrap.
TEST(NvnDevice, RowsAreUniqueAndResolve)
{
    std::set<std::string> names;
    size_t nvn_rows = 0;
    // Only rows whose name begins with "nvn" count. A row with no name is skipped before the
    // prefix test, so strncmp never sees null.
    for (const hle_row *r = hle_rows_begin(); r < hle_rows_end(); r++) {
        if (!r->name || std::strncmp(r->name, "nvn", 3) != 0) continue;
        nvn_rows++;
        // insert reports false for a name already in the set, which marks a duplicate row.
        EXPECT_TRUE(names.insert(r->name).second) << "duplicate row " << r->name;
        EXPECT_NE(r->fn, nullptr) << r->name;
    }
    // Spot checks across device, command buffer, queue, sync, memory pool, buffer, event and
    // debug-group entries. Each must be present exactly once.
    for (const char *name : {"nvnDeviceInitialize", "nvnCommandBufferDrawElements", "nvnQueueSubmitCommands",
                             "nvnSyncWait", "nvnMemoryPoolInitialize", "nvnBufferGetAddress", "nvnEventSignal",
                             "nvnQueueBuilderGetMemorySize", "nvnCommandBufferPopDebugGroupId"})
        EXPECT_EQ(names.count(name), 1u) << name;
    // A floor on the table's size, so a large loss of rows fails here even if every spot-checked
    // name survives.
    EXPECT_GE(nvn_rows, 250u);
}

// Pools, buffers and events in guest memory.
struct NvnMemory : testing::Test {
    guest_cpu cpu{};
    // 64 KiB of guest memory backs the pool. pool is the game's 64-byte pool object, whose first
    // word receives the host object's address.
    uint64_t storage = nvt::galloc(0x10000);
    uint64_t pool = nvt::galloc(64);

    // The builder is filled with 0xee so SetDefaults' writes show: flags 9 at offset 8 and a zero
    // word at 16. After SetStorage the getters return the storage and its size. Initialize
    // returning 1 gives every test in this fixture a live pool.
    void SetUp() override
    {
        const uint64_t b = nvt::galloc(32, 0xee);
        callv(cpu, "nvnMemoryPoolBuilderSetDefaults", {b});
        EXPECT_EQ(nvt::peek<uint32_t>(b + 8), 9u);
        EXPECT_EQ(nvt::peek<uint64_t>(b + 16), 0u);
        callv(cpu, "nvnMemoryPoolBuilderSetStorage", {b, storage, 0x10000});
        EXPECT_EQ(callv(cpu, "nvnMemoryPoolBuilderGetMemory", {b}), storage);
        EXPECT_EQ(callv(cpu, "nvnMemoryPoolBuilderGetSize", {b}), 0x10000u);
        EXPECT_EQ(callv(cpu, "nvnMemoryPoolInitialize", {pool, b}), 1u);
    }
};

// The pool's getters answer from its host object. GetBufferAddress and Map both give the storage
// base, flags keep the builder default 9, MapVirtual answers 1, and Finalize clears the game's
// first word.
TEST_F(NvnMemory, PoolAnswersFromItsHostObject)
{
    EXPECT_NE(nvt::peek<uint64_t>(pool), 0u);
    EXPECT_EQ(callv(cpu, "nvnMemoryPoolGetBufferAddress", {pool}), storage);
    EXPECT_EQ(callv(cpu, "nvnMemoryPoolMap", {pool}), storage);
    EXPECT_EQ(callv(cpu, "nvnMemoryPoolGetSize", {pool}), 0x10000u);
    EXPECT_EQ(callv(cpu, "nvnMemoryPoolGetFlags", {pool}), 9u);
    EXPECT_EQ(callv(cpu, "nvnMemoryPoolMapVirtual", {pool}), 1u);
    callv(cpu, "nvnMemoryPoolFinalize", {pool});
    EXPECT_EQ(nvt::peek<uint64_t>(pool), 0u);
}

// A buffer placed at offset 0x400 for 0x100 bytes resolves its address as the pool storage plus
// the offset. Map returns that same address, and the builder's defaults zero the words at 8 and
// 24.
TEST_F(NvnMemory, BuffersTakeDebugIdsSharedWithTextures)
{
    const uint64_t b = nvt::galloc(32, 0xee);
    callv(cpu, "nvnBufferBuilderSetDefaults", {b});
    EXPECT_EQ(nvt::peek<uint64_t>(b + 8), 0u);
    EXPECT_EQ(nvt::peek<uint64_t>(b + 24), 0u);
    callv(cpu, "nvnBufferBuilderSetStorage", {b, pool, 0x400, 0x100});
    const uint64_t buf = nvt::galloc(40), buf2 = nvt::galloc(40);
    EXPECT_EQ(callv(cpu, "nvnBufferInitialize", {buf, b}), 1u);
    EXPECT_EQ(callv(cpu, "nvnBufferGetAddress", {buf}), storage + 0x400);
    EXPECT_EQ(callv(cpu, "nvnBufferMap", {buf}), storage + 0x400);
    EXPECT_EQ(callv(cpu, "nvnBufferGetMemoryPool", {buf}), pool);
    EXPECT_EQ(callv(cpu, "nvnBufferGetMemoryOffset", {buf}), 0x400u);
    EXPECT_EQ(callv(cpu, "nvnBufferGetSize", {buf}), 0x100u);
    const uint64_t id = callv(cpu, "nvnBufferGetDebugID", {buf});
    // Debug ids start at 1, so 0 never names an object.
    EXPECT_GE(id, 1u);
    // The next object of either kind (a texture takes nvn_next_debug_id) follows on.
    EXPECT_EQ(nvn_next_debug_id(), id + 1);
    callv(cpu, "nvnBufferInitialize", {buf2, b});
    // The nvn_next_debug_id call above took id + 1, so buf2 receives id + 2. Buffers and that
    // counter draw from one sequence.
    EXPECT_EQ(callv(cpu, "nvnBufferGetDebugID", {buf2}), id + 2);
}

// An initialised event's first word is the host address of its value word, storage + 0x20. Signal
// with (1 << 32) + 5 in x2 stores only the low 32 bits, 5, at that address.
TEST_F(NvnMemory, EventsSignalTheLow32Bits)
{
    const uint64_t b = nvt::galloc(16, 0xee);
    callv(cpu, "nvnEventBuilderSetDefaults", {b});
    EXPECT_EQ(nvt::peek<uint64_t>(b), 0u);
    callv(cpu, "nvnEventBuilderSetStorage", {b, pool, 0x20});
    EXPECT_EQ(callv(cpu, "nvnEventBuilderGetStorage", {b}), pool);
    EXPECT_EQ(callv(cpu, "nvnEventBuilderGetMemoryOffset", {b}), 0x20u);
    const uint64_t ev = nvt::galloc(24);
    EXPECT_EQ(callv(cpu, "nvnEventInitialize", {ev, b}), 1u);
    EXPECT_EQ(nvt::peek<uint64_t>(ev), storage + 0x20);
    // A marker in the following word, which a 64-bit store would overwrite.
    nvt::poke<uint32_t>(storage + 0x24, 0x77777777);
    callv(cpu, "nvnEventSignal", {ev, 3, (1ull << 32) + 5});
    EXPECT_EQ(nvt::peek<uint32_t>(storage + 0x20), 5u);
    EXPECT_EQ(nvt::peek<uint32_t>(storage + 0x24), 0x77777777u) << "only the value word is written";
    EXPECT_EQ(callv(cpu, "nvnEventGetValue", {ev}), 5u);
    EXPECT_EQ(callv(cpu, "nvnEventGetMemoryPool", {ev}), pool);
    EXPECT_EQ(callv(cpu, "nvnEventGetMemoryOffset", {ev}), 0x20u);

    // An event over a pool with no live host object has its word at the
    // bare offset, outside guest memory: it reads 0 and takes no signal.
    const uint64_t loose = nvt::galloc(24);
    // A freshly allocated pool object that was never initialised. Its first word names no live
    // host pool, so the event keeps the bare offset 0x20 as its word.
    callv(cpu, "nvnEventBuilderSetStorage", {b, nvt::galloc(8), 0x20});
    EXPECT_EQ(callv(cpu, "nvnEventInitialize", {loose, b}), 1u);
    EXPECT_EQ(nvt::peek<uint64_t>(loose), 0x20u);
    EXPECT_EQ(callv(cpu, "nvnEventGetValue", {loose}), 0u);
    // This call must return without writing to address 0x20.
    callv(cpu, "nvnEventSignal", {loose, 0, 9});
}

}  // namespace
