// The recorder on vkd3d over lavapipe: the fixture's real Direct3D 12 work
// goes through the patched method tables, still does what it should (the
// shader's pattern reads back), and "trace.txt" says what the test asked for.
#include "tools/ombrel/ombrel_recorder_internal.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <map>

#include "tests/support/test_util.h"
#include "tests/tools/ombrel/d3d12_fixture.h"
#include "tools/ombrel/ombrel_gpu.h"

namespace {

using tavo_test::TempDir;

// Runs a real Direct3D 12 compute frame through a device and command list whose method tables the
// recorder has patched, then checks that the GPU result is right and that the capture folder
// describes the work exactly. SetUpTestSuite builds one shared Rig (device, temporary folder,
// capture path, fixture) before any test runs, and each test's SetUp stops at once unless that
// setup reached ready. The later tests reuse the pipelines and root signature that
// FixtureFrameRecordsWhatWasAsked creates, so they check fx.root and depend on running after it.
// Each test writes a MARK first and then reads only its own trace lines through since().
struct Rig {
    ombrel_gpu g;
    TempDir dir;
    std::string cap;
    fixture_d3d12 fx;
    // Set only once both the GPU and the recorder install succeed, so a failed suite setup fails
    // every test through SetUp instead of crashing on a null device.
    bool ready = false;
};
// Allocated once by SetUpTestSuite and shared by every test in the suite.
Rig *rig;

class Recorder : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The Rig exists before any step that can fail, so SetUp can always read rig->ready even
        // when no device could be created.
        rig = new Rig;
        ombrel_failure fail;
        if (!ombrel_gpu_create(&rig->g, &fail)) {
            ombrel_failure_print(fail);
            return;
        }
        // The capture folder sits inside the temporary directory, and ombrel_install patches the
        // tables of this device and list to write there.
        rig->cap = rig->dir.file("cap");
        std::string err;
        if (!ombrel_install(rig->g.device, rig->g.list, rig->cap, &err)) {
            fprintf(stderr, "%s\n", err.c_str());
            return;
        }
        rig->ready = true;
    }
    void SetUp() override { ASSERT_TRUE(rig->ready) << "no device or recorder"; }

    static std::string dump(const std::string &name) { return tavo_test::read_file(rig->cap + "/" + name); }
    static std::string upload_bytes(uint64_t from, uint64_t n)
    {
        std::string s;
        for (uint64_t k = from; k < from + n; k++)
            s.push_back(char(fixture_upload_byte(k)));
        return s;
    }
    // The trace's lines from the last "MARK <mark>" on.
    static std::vector<ombrel_trace_line> since(const char *mark, std::vector<std::string> *raw)
    {
        // Flushing first puts lines the recorder still holds into trace.txt before the file is
        // read twice.
        ombrel_flush();
        std::vector<ombrel_trace_line> all;
        std::string err;
        EXPECT_TRUE(ombrel_trace_read(rig->cap, &all, &err)) << err;
        // The same file is also split into raw text lines so tests can compare exact strings;
        // callers check that both vectors have equal length, which holds only if each parsed
        // record is one physical line.
        std::string text = tavo_test::read_file(rig->cap + "/trace.txt");
        std::vector<std::string> lines;
        size_t at = 0;
        while (at < text.size()) {
            size_t nl = text.find('\n', at);
            lines.push_back(text.substr(at, nl - at));
            at = nl + 1;
        }
        // The last matching MARK wins, so only the newest lines come back; with no match, from
        // stays 0 and the whole trace is returned.
        size_t from = 0;
        for (size_t k = 0; k < all.size(); k++)
            if (all[k].piece == OMBREL_MARK && all[k].text(0) == mark)
                from = k;
        // Both vectors start at the MARK line itself, so index 0 is the mark and callers' offsets
        // count from there.
        raw->assign(lines.begin() + long(from), lines.end());
        return std::vector<ombrel_trace_line>(all.begin() + long(from), all.end());
    }
};

TEST_F(Recorder, MethodTablesPatchedAndReadOnlyAgain)
{
    // For every hooked call, the recorded slot must point into a method table, the entry there
    // must differ from the saved original pointer, and the page holding it must no longer be
    // writable.
    for (int k = 0; k < OMBREL_CALL_COUNT; k++) {
        ASSERT_NE(g_ombrel.patched[k], nullptr) << "row " << k;
        EXPECT_NE(*g_ombrel.patched[k], g_ombrel.saved[k]) << "row " << k;
        int prot = ombrel_page_protection(g_ombrel.patched[k]);
        // A negative protection means the page lookup failed, which also fails the check.
        EXPECT_TRUE(prot >= 0 && !(prot & PROT_WRITE)) << "row " << k << " prot " << prot;
    }
    // The probe resource shares the table of every committed resource.
    EXPECT_NE(g_ombrel.probe, nullptr);
}

TEST_F(Recorder, FixtureFrameRecordsWhatWasAsked)
{
    // Marking before the fixture's setup means since() later returns this frame's creations as
    // well as its commands.
    ombrel_mark("fixture frame");
    std::string err;
    ASSERT_TRUE(fixture_d3d12_setup(&rig->fx, rig->g.device, &err)) << err;
    fixture_d3d12 &fx = rig->fx;
    const uint32_t W = 64, H = 32;
    ombrel_failure fail;
    ID3D12Resource *out = ombrel_texture(&rig->g, DXGI_FORMAT_R16G16B16A16_FLOAT, W, H,
                                         D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS, &fail);
    ASSERT_NE(out, nullptr);
    ID3D12Resource *named[] = {fx.upload, fx.small, fx.scratch, fx.copy, fx.aux, out};
    const char *names[] = {"upload", "small", "scratch", "copy", "aux", "output"};
    // Each name becomes a NAME record pairing the resource's number with the string; the trace
    // checks below look resources up by these names instead of by number.
    for (int k = 0; k < 6; k++)
        ombrel_name(named[k], names[k]);

    // The 5 and 9 come back as the third and fourth channel of every pixel and as the root
    // constants line 'param 1: 00000005 00000009'.
    fixture_d3d12_record(&fx, rig->g.list, out, W, H, 5, 9);
    ASSERT_TRUE(ombrel_execute_and_wait(&rig->g, &fail)) << fail.call;

    // Read the output back through the (patched) list.
    const uint32_t pitch = 512;
    ID3D12Resource *rb = ombrel_buffer(&rig->g, D3D12_HEAP_TYPE_READBACK, uint64_t(pitch) * H, &fail);
    ASSERT_NE(rb, nullptr);
    // The copy after this barrier also goes through the patched list, so it appears as the last
    // COPYTEXTURE line checked below.
    ombrel_barrier(rig->g.list, out, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
    D3D12_TEXTURE_COPY_LOCATION to{}, from{};
    to.pResource = rb;
    to.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    to.PlacedFootprint.Footprint = {DXGI_FORMAT_R16G16B16A16_FLOAT, W, H, 1, pitch};
    from.pResource = out;
    from.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    ID3D12GraphicsCommandList_CopyTextureRegion(rig->g.list, &to, 0, 0, 0, &from, nullptr);
    ASSERT_TRUE(ombrel_execute_and_wait(&rig->g, &fail)) << fail.call;
    uint16_t *px = nullptr;
    ASSERT_TRUE(SUCCEEDED(ID3D12Resource_Map(rb, 0, nullptr, (void **)&px)));
    int bad = 0;
    for (uint32_t y = 0; y < H; y++)
        for (uint32_t x = 0; x < W; x++) {
            // px counts 16-bit values, so the row offset of y*pitch bytes becomes y*pitch/2 values
            // and each pixel takes 4; pixel (3,2) starts at 2*512/2 + 3*4 = 524.
            const uint16_t *p = px + (y * pitch) / 2 + x * 4;
            uint16_t want[4] = {fixture_half_of(x), fixture_half_of(y), fixture_half_of(5), fixture_half_of(9)};
            // bad counts every wrong pixel, but only the first three are reported, to keep the
            // output short.
            if (memcmp(p, want, 8) != 0 && bad++ < 3)
                ADD_FAILURE() << "pixel " << x << "," << y << ": " << p[0] << " " << p[1] << " " << p[2] << " " << p[3];
        }
    ID3D12Resource_Unmap(rb, 0, nullptr);
    EXPECT_EQ(bad, 0);

    std::vector<std::string> raw;
    std::vector<ombrel_trace_line> lines = since("fixture frame", &raw);
    // Equal sizes confirm one raw line per parsed record, which the indexing into raw below relies
    // on.
    ASSERT_EQ(lines.size(), raw.size());
    std::map<std::string, int> id;
    for (const ombrel_trace_line &l : lines)
        if (l.piece == OMBREL_NAME)
            id[l.text(1)] = int(l.num(0));
    // map::operator[] would insert 0 for an unknown name, so r() is only used once all six names
    // are known to be present.
    ASSERT_EQ(id.size(), 6u);
    auto r = [&](const char *n) { return "r" + std::to_string(id[n]); };

    // Root signature: its dump holds the blob, its text says what was asked.
    uint64_t rh = ombrel_hash(fx.root_blob.data(), fx.root_blob.size());
    char buf[256];
    // The ROOTSIG line ends with the blob's hash as 16 lowercase hex digits, the same digits that
    // name its root_ dump.
    snprintf(buf, sizeof buf, "%016llx", (unsigned long long)rh);
    std::string root_hex = buf;
    size_t rs = 0;
    while (rs < raw.size() && raw[rs].rfind("ROOTSIG ", 0) != 0)
        rs++;
    // Six description lines must follow the ROOTSIG line.
    ASSERT_LT(rs + 6, raw.size());
    EXPECT_EQ(raw[rs].substr(raw[rs].size() - 16), root_hex);
    EXPECT_EQ(dump("root_" + root_hex + ".bin"), std::string(fx.root_blob.begin(), fx.root_blob.end()));
    const char *root_text[] = {
        "  param 0: table [SRV x2 reg 0 space 0 offset 0] [UAV x1 reg 0 space 0 offset 2]",
        "  param 1: constants x2 reg b0 space 0",
        "  param 2: CBV reg 1 space 0",
        "  param 3: SRV reg 4 space 1",
        "  param 4: UAV reg 1 space 0",
        "  static sampler s0 space 0 filter 0x15 address 3,3,1",
    };
    for (int k = 0; k < 6; k++)
        EXPECT_EQ(raw[rs + 1 + k], root_text[k]);

    // Two pipelines of the same bytecode: two PSO lines, one shader dump.
    uint64_t ch = ombrel_hash(fx.shader.data(), fx.shader.size());
    snprintf(buf, sizeof buf, "%016llx", (unsigned long long)ch);
    std::string cs_hex = buf;
    // Both pipelines name the same shader and root hashes; only one cs_ dump exists because dumps
    // are named by content hash and a file already present is kept.
    int psos = 0;
    for (const ombrel_trace_line &l : lines)
        if (l.piece == OMBREL_PSO) {
            psos++;
            EXPECT_EQ(l.unum(1), ch);
            EXPECT_EQ(l.unum(2), rh);
        }
    EXPECT_EQ(psos, 2);
    EXPECT_EQ(dump("cs_" + cs_hex + ".dxil"), std::string(fx.shader.begin(), fx.shader.end()));

    std::vector<std::string> heaps;
    for (const std::string &s : raw)
        if (s.rfind("HEAP ", 0) == 0)
            heaps.push_back(s);
    EXPECT_EQ(heaps, (std::vector<std::string>{"HEAP type=0 count=32 visible=1", "HEAP type=0 count=8 visible=0",
                                               "HEAP type=1 count=4 visible=1"}));

    // The dispatch with its root arguments and the table's first 24 entries.
    size_t ds = 0;
    while (ds < raw.size() && raw[ds].rfind("DISPATCH ", 0) != 0)
        ds++;
    ASSERT_LT(ds, raw.size());
    EXPECT_EQ(raw[ds], "DISPATCH #0 cs=" + cs_hex + " root=" + root_hex + " groups=8,4,1");
    // The SRV and UAV on scratch describe the same buffer range, so they share this suffix.
    std::string sbuf = " buffer first=0 num=16384 stride=0 format=42 flags=0";
    std::vector<std::string> want = {
        "  param 0: table@0",
        "    [0] SRV " + r("scratch") + sbuf,
        "    [1] SRV " + r("output") + " dim=4 format=10",
        "    [2] UAV " + r("output") + " dim=4 format=10 mip=0",
        "    [3] UAV " + r("scratch") + sbuf,
    };
    // Entries 4 to 23 are CBVs at 256-byte steps into upload, each naming the dump of its 256
    // bytes; k=5 covers bytes 1280 to 1535. The dump already exists from recording, so this call
    // just yields its hash name.
    for (int k = 4; k < 24; k++) {
        std::string data = ombrel_dump(rig->cap, "data_", ".bin", upload_bytes(256ull * k, 256).data(), 256);
        want.push_back("    [" + std::to_string(k) + "] CBV " + r("upload") + "+" + std::to_string(256 * k) +
                       " size 256 data=" + data);
    }
    // The root CBV points at the last 256 bytes of upload, so its dump is built from that range.
    std::string cbv_data = ombrel_dump(rig->cap, "data_", ".bin",
                                       upload_bytes(FIXTURE_UPLOAD_SIZE - 256, 256).data(), 256);
    want.push_back("  param 1: 00000005 00000009");
    want.push_back("  param 2: CBV " + r("upload") + "+" + std::to_string(FIXTURE_UPLOAD_SIZE - 256) +
                   " data=" + cbv_data);
    want.push_back("  param 3: SRV " + r("scratch") + "+0");
    want.push_back("  param 4: UAV " + r("scratch") + "+64");
    ASSERT_LT(ds + want.size(), raw.size());
    for (size_t k = 0; k < want.size(); k++)
        EXPECT_EQ(raw[ds + 1 + k], want[k]);

    // RESOURCE lines are skipped because resource creations, such as the readback buffer's, fall
    // among the commands; everything else must be exactly these commands in order.
    std::string rest;
    for (size_t k = ds + 1 + want.size(); k < raw.size(); k++)
        if (raw[k].rfind("RESOURCE ", 0) != 0)
            rest += raw[k] + "\n";
    std::string copy_data = ombrel_dump(rig->cap, "data_", ".bin", upload_bytes(512, 1024).data(), 1024);
    std::string small;
    for (uint32_t k = 0; k < FIXTURE_SMALL_SIZE; k++)
        small.push_back(char(fixture_small_byte(k)));
    std::string small_data = ombrel_dump(rig->cap, "data_", ".bin", small.data(), small.size());
    std::string tex_data = ombrel_dump(rig->cap, "data_", ".bin", upload_bytes(0, 256 * 16).data(), 256 * 16);
    // The final copy goes to the readback buffer, which got the resource number right after
    // output, and copying out of a texture records no data.
    EXPECT_EQ(rest, "CLEARUAVUINT " + r("scratch") + " 1 2 3 4\n" +
                        "CLEARUAVFLOAT " + r("aux") + " 0.5 0.25 0 1\n" +
                        "COPYBUFFER " + r("scratch") + "+0 <- " + r("upload") + "+512 size 1024 data=" + copy_data + "\n" +
                        "COPYRESOURCE " + r("copy") + " <- " + r("small") + " data=" + small_data + "\n" +
                        "COPYTEXTURE " + r("aux") + " (type 0) <- " + r("upload") +
                        " (type 1) footprint offset 0 16x16 format 10 pitch 256 data=" + tex_data + "\n" +
                        "COPYTEXTURE r" + std::to_string(id["output"] + 1) + " (type 1) <- " + r("output") + " (type 0)\n");
}

// Root views that fall outside CPU-visible memory, and an empty copy.
TEST_F(Recorder, RootViewsOutsideUploadMemoryAndEmptyCopy)
{
    fixture_d3d12 &fx = rig->fx;
    ASSERT_NE(fx.root, nullptr) << "needs the fixture frame";
    // Everything below is recorded after this mark, which lets since() isolate it from the fixture
    // frame.
    ombrel_mark("edges");
    ID3D12GraphicsCommandList *list = rig->g.list;
    ID3D12GraphicsCommandList_SetComputeRootSignature(list, fx.root);
    ID3D12GraphicsCommandList_SetPipelineState(list, fx.pso[0]);
    uint64_t scratch_va = ID3D12Resource_GetGPUVirtualAddress(fx.scratch);
    // A root CBV into scratch, which must be described as not CPU visible rather than dumped.
    ID3D12GraphicsCommandList_SetComputeRootConstantBufferView(list, 2, scratch_va + 256);
    ID3D12GraphicsCommandList_Dispatch(list, 1, 1, 1);
    // A zero-size copy still names a dump: the empty file whose name is the hash of no bytes,
    // checked below.
    ID3D12GraphicsCommandList_CopyBufferRegion(list, fx.copy, 0, fx.small, 16, 0);
    // Recorded only: the list is reset without running it.
    ID3D12GraphicsCommandList_Close(list);
    // Resetting without executing shows the lines are written while commands are recorded, not
    // when they run.
    ID3D12CommandAllocator_Reset(rig->g.allocator);
    ID3D12GraphicsCommandList_Reset(list, rig->g.allocator, nullptr);

    std::vector<std::string> raw;
    since("edges", &raw);
    ASSERT_GE(raw.size(), 4u);
    // The dispatch counter continues from the fixture frame's #0.
    EXPECT_EQ(raw[1].rfind("DISPATCH #1 cs=", 0), 0u) << raw[1];
    EXPECT_NE(raw[2].find("  param 2: CBV r"), std::string::npos) << raw[2];
    EXPECT_NE(raw[2].find("+256 data=(not CPU visible)"), std::string::npos) << raw[2];
    // Exactly four lines, the mark, the dispatch, its one root parameter and the copy, since only
    // parameter 2 was set.
    EXPECT_EQ(raw.size(), 4u);
    EXPECT_NE(raw[3].find(" size 0 data=data_14650fb0739d0383.bin"), std::string::npos) << raw[3];
    bool ok = false;
    EXPECT_EQ(tavo_test::read_file(rig->cap + "/data_14650fb0739d0383.bin", &ok), "");
    EXPECT_TRUE(ok);
}

// A 17th command list shares the first list's state without taking it over.
TEST_F(Recorder, SeventeenthListSharesTheFirstState)
{
    fixture_d3d12 &fx = rig->fx;
    ASSERT_NE(fx.root, nullptr) << "needs the fixture frame";
    // used counts state slots already taken by lists from earlier tests, including the rig's own
    // list.
    int used = 0;
    for (const ombrel_list_state &s : g_ombrel.lists)
        used += s.list != nullptr;
    std::vector<ID3D12CommandAllocator *> allocs;
    std::vector<ID3D12GraphicsCommandList *> lists;
    // Running k from used to OMBREL_MAX_LISTS inclusive creates OMBREL_MAX_LISTS - used + 1 lists:
    // enough to fill every free slot plus one that finds none.
    for (int k = used; k <= OMBREL_MAX_LISTS; k++) {
        ID3D12CommandAllocator *a = nullptr;
        ID3D12GraphicsCommandList *l = nullptr;
        ASSERT_TRUE(SUCCEEDED(ID3D12Device_CreateCommandAllocator(rig->g.device, D3D12_COMMAND_LIST_TYPE_DIRECT,
                                                                  &IID_ID3D12CommandAllocator, (void **)&a)));
        ASSERT_TRUE(SUCCEEDED(ID3D12Device_CreateCommandList(rig->g.device, 0, D3D12_COMMAND_LIST_TYPE_DIRECT, a,
                                                             nullptr, &IID_ID3D12GraphicsCommandList, (void **)&l)));
        // Setting a pipeline writes each list's state slot; for the list without a slot, that
        // write lands in slot 0.
        ID3D12GraphicsCommandList_SetPipelineState(l, fx.pso[1]);
        allocs.push_back(a);
        lists.push_back(l);
    }
    void *first_list = g_ombrel.lists[0].list;
    EXPECT_EQ(first_list, (void *)rig->g.list);
    EXPECT_EQ(g_ombrel.lists[0].pso, (void *)fx.pso[1]);   // the last list wrote the first slot
    // The overflowing list must not have been given a slot of its own.
    for (const ombrel_list_state &s : g_ombrel.lists)
        EXPECT_NE(s.list, (void *)lists.back());
    // The second-to-last list took the last free slot.
    EXPECT_EQ(g_ombrel.lists[OMBREL_MAX_LISTS - 1].list, (void *)lists[lists.size() - 2]);
    for (size_t k = 0; k < lists.size(); k++) {
        ID3D12GraphicsCommandList_Close(lists[k]);
        ID3D12GraphicsCommandList_Release(lists[k]);
        ID3D12CommandAllocator_Release(allocs[k]);
    }
}

}  // namespace

namespace {

// vkd3d checks the container sum: the fixture's shader is only accepted
// because its sum is right, and a failed creation is not recorded.
TEST_F(Recorder, ShaderWithWrongChecksumIsRefusedAndNotRecorded)
{
    fixture_d3d12 &fx = rig->fx;
    ASSERT_NE(fx.root, nullptr) << "needs the fixture frame";
    int before = g_ombrel.pipeline_count;
    std::vector<uint8_t> code = fx.shader;
    // Byte 4 lies in the container's checksum, so flipping one bit there must make vkd3d refuse
    // the shader.
    code[4] ^= 1;
    D3D12_COMPUTE_PIPELINE_STATE_DESC pd{};
    pd.pRootSignature = fx.root;
    pd.CS.pShaderBytecode = code.data();
    pd.CS.BytecodeLength = code.size();
    ID3D12PipelineState *pso = nullptr;
    EXPECT_TRUE(FAILED(ID3D12Device_CreateComputePipelineState(rig->g.device, &pd, &IID_ID3D12PipelineState,
                                                               (void **)&pso)));
    // An unchanged pipeline count and no cs_ dump under the altered bytes' hash show the failed
    // call left nothing behind.
    EXPECT_EQ(g_ombrel.pipeline_count, before);
    char name[64];
    snprintf(name, sizeof name, "/cs_%016llx.dxil", (unsigned long long)ombrel_hash(code.data(), code.size()));
    EXPECT_FALSE(tavo_test::file_exists(rig->cap + name));
}

}  // namespace
