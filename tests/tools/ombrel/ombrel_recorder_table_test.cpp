// The recorder against test method tables: calls that are not valid Direct3D
// 12 (constants past 64, a table in no shader-visible heap) and full tables,
// which must never reach vkd3d, on fake device, heap, resource and list
// objects whose methods only count their calls.
#include "tools/ombrel/ombrel_recorder_internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "tests/support/test_util.h"

namespace {

using tavo_test::TempDir;

// The descriptor increment the fake device reports. A handle inside a heap is its start plus a
// multiple of this, for example 5 * 32 = 160.
constexpr UINT INC = 32;

// ---- A resource with a description, a heap and bytes to map ----

struct FakeResource {
    // The first member, so a pointer to the ID3D12Resource is also a pointer to the whole
    // FakeResource; fr and every method cast it back.
    ID3D12Resource base;
    D3D12_RESOURCE_DESC desc;
    D3D12_HEAP_TYPE heap;
    // Returned by GetGPUVirtualAddress as the buffer's start address.
    uint64_t va;
    std::vector<uint8_t> bytes;
};

FakeResource *fr(ID3D12Resource *r) { return reinterpret_cast<FakeResource *>(r); }

OMBREL_MSABI D3D12_RESOURCE_DESC *res_get_desc(ID3D12Resource *self, D3D12_RESOURCE_DESC *ret)
{
    *ret = fr(self)->desc;
    return ret;
}
// Only Type is set. The flags pointer may be null, and is then left alone.
OMBREL_MSABI HRESULT res_heap(ID3D12Resource *self, D3D12_HEAP_PROPERTIES *p, D3D12_HEAP_FLAGS *f)
{
    *p = {};
    p->Type = fr(self)->heap;
    if (f)
        *f = D3D12_HEAP_FLAG_NONE;
    return S_OK;
}
OMBREL_MSABI D3D12_GPU_VIRTUAL_ADDRESS res_va(ID3D12Resource *self) { return fr(self)->va; }
// Default-heap buffers refuse Map, so their contents cannot be read from the CPU. Other buffers
// hand out their byte vector, ignoring the subresource and range.
OMBREL_MSABI HRESULT res_map(ID3D12Resource *self, UINT, const D3D12_RANGE *, void **data)
{
    if (fr(self)->heap == D3D12_HEAP_TYPE_DEFAULT)
        return E_INVALIDARG;
    *data = fr(self)->bytes.data();
    return S_OK;
}
OMBREL_MSABI void res_unmap(ID3D12Resource *, UINT, const D3D12_RANGE *) {}

// Only these five slots are filled; every other method pointer stays null.
ID3D12ResourceVtbl resource_vtbl()
{
    ID3D12ResourceVtbl v{};
    v.GetDesc = res_get_desc;
    v.GetHeapProperties = res_heap;
    v.GetGPUVirtualAddress = res_va;
    v.Map = res_map;
    v.Unmap = res_unmap;
    return v;
}
// Global, since the recorder patches these tables in place and the patched slots must last the
// whole run.
ID3D12ResourceVtbl g_resource_vtbl = resource_vtbl();

// Byte k holds (k * 13 + 1) mod 256, so bytes 0, 1 and 2 are 1, 14 and 27, and a dumped tail can
// be checked against the buffer.
FakeResource *new_buffer(uint64_t size, D3D12_HEAP_TYPE heap, uint64_t va)
{
    FakeResource *r = new FakeResource{};
    r->base.lpVtbl = &g_resource_vtbl;
    r->desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    r->desc.Width = size;
    r->desc.Height = r->desc.DepthOrArraySize = r->desc.MipLevels = 1;
    r->heap = heap;
    r->va = va;
    r->bytes.resize(size);
    for (uint64_t k = 0; k < size; k++)
        r->bytes[k] = uint8_t(k * 13 + 1);
    return r;
}

// ---- A descriptor heap ----

struct FakeHeap {
    ID3D12DescriptorHeap base;
    // Handle starts; gpu is 0 for a heap that is not shader visible.
    uint64_t cpu, gpu;
};
OMBREL_MSABI D3D12_CPU_DESCRIPTOR_HANDLE *heap_cpu(ID3D12DescriptorHeap *self, D3D12_CPU_DESCRIPTOR_HANDLE *ret)
{
    ret->ptr = SIZE_T(reinterpret_cast<FakeHeap *>(self)->cpu);
    return ret;
}
OMBREL_MSABI D3D12_GPU_DESCRIPTOR_HANDLE *heap_gpu(ID3D12DescriptorHeap *self, D3D12_GPU_DESCRIPTOR_HANDLE *ret)
{
    ret->ptr = reinterpret_cast<FakeHeap *>(self)->gpu;
    return ret;
}
ID3D12DescriptorHeapVtbl heap_vtbl()
{
    ID3D12DescriptorHeapVtbl v{};
    v.GetCPUDescriptorHandleForHeapStart = heap_cpu;
    v.GetGPUDescriptorHandleForHeapStart = heap_gpu;
    return v;
}
ID3D12DescriptorHeapVtbl g_heap_vtbl = heap_vtbl();

// ---- Device and list: each method counts its calls ----

std::map<std::string, int> calls;
// Each heap gets the next 1 MiB of CPU handle space. A shader-visible heap's GPU start is its CPU
// start plus 0x10000000.
uint64_t next_heap_start = 0x100000;
// Returned by every pipeline creation; the fakes never dereference it.
ID3D12PipelineState *const FAKE_PSO = reinterpret_cast<ID3D12PipelineState *>(0x5000);

OMBREL_MSABI HRESULT dev_committed(ID3D12Device *, const D3D12_HEAP_PROPERTIES *, D3D12_HEAP_FLAGS,
                                   const D3D12_RESOURCE_DESC *, D3D12_RESOURCE_STATES, const D3D12_CLEAR_VALUE *,
                                   REFIID, void **)
{
    calls["CreateCommittedResource"]++;
    return E_OUTOFMEMORY;   // no probe: GetGPUVirtualAddress stays unpatched
}
OMBREL_MSABI HRESULT dev_pso(ID3D12Device *, const D3D12_COMPUTE_PIPELINE_STATE_DESC *, REFIID, void **out)
{
    calls["CreateComputePipelineState"]++;
    *out = FAKE_PSO;
    return S_OK;
}
OMBREL_MSABI HRESULT dev_heap(ID3D12Device *, const D3D12_DESCRIPTOR_HEAP_DESC *desc, REFIID, void **out)
{
    calls["CreateDescriptorHeap"]++;
    // Static storage: the recorder keeps only the heaps' handles.
    static FakeHeap heaps[8];
    static int used;
    // Eight heaps serve the whole suite; a ninth call fails without writing out.
    if (used == 8)
        return E_OUTOFMEMORY;
    FakeHeap *h = &heaps[used++];
    h->base.lpVtbl = &g_heap_vtbl;
    h->cpu = next_heap_start;
    h->gpu = (desc->Flags & D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE) ? next_heap_start + 0x10000000 : 0;
    next_heap_start += 0x100000;
    *out = h;
    return S_OK;
}
OMBREL_MSABI UINT dev_inc(ID3D12Device *, D3D12_DESCRIPTOR_HEAP_TYPE)
{
    return INC;
}
OMBREL_MSABI void dev_cbv(ID3D12Device *, const D3D12_CONSTANT_BUFFER_VIEW_DESC *, D3D12_CPU_DESCRIPTOR_HANDLE)
{
    calls["CreateConstantBufferView"]++;
}

ID3D12DeviceVtbl device_vtbl()
{
    ID3D12DeviceVtbl v{};
    v.CreateCommittedResource = dev_committed;
    v.CreateComputePipelineState = dev_pso;
    v.CreateDescriptorHeap = dev_heap;
    v.GetDescriptorHandleIncrementSize = dev_inc;
    v.CreateConstantBufferView = dev_cbv;
    return v;
}
ID3D12DeviceVtbl g_device_vtbl = device_vtbl();

// The list methods the recorder replaces, with the arguments they last got.
UINT last_index, last_count, last_offset;
OMBREL_MSABI void list_dispatch(ID3D12GraphicsCommandList *, UINT, UINT, UINT) { calls["Dispatch"]++; }
OMBREL_MSABI void list_pso(ID3D12GraphicsCommandList *, ID3D12PipelineState *) { calls["SetPipelineState"]++; }
OMBREL_MSABI void list_root(ID3D12GraphicsCommandList *, ID3D12RootSignature *) { calls["SetComputeRootSignature"]++; }
OMBREL_MSABI void list_table(ID3D12GraphicsCommandList *, UINT, D3D12_GPU_DESCRIPTOR_HANDLE)
{
    calls["SetComputeRootDescriptorTable"]++;
}
OMBREL_MSABI void list_const(ID3D12GraphicsCommandList *, UINT index, UINT, UINT offset)
{
    calls["SetComputeRoot32BitConstant"]++;
    last_index = index;
    last_offset = offset;
}
OMBREL_MSABI void list_consts(ID3D12GraphicsCommandList *, UINT index, UINT count, const void *, UINT offset)
{
    calls["SetComputeRoot32BitConstants"]++;
    last_index = index;
    last_count = count;
    last_offset = offset;
}
OMBREL_MSABI void list_cbv(ID3D12GraphicsCommandList *, UINT, D3D12_GPU_VIRTUAL_ADDRESS)
{
    calls["SetComputeRootConstantBufferView"]++;
}

ID3D12GraphicsCommandListVtbl list_vtbl()
{
    ID3D12GraphicsCommandListVtbl v{};
    v.Dispatch = list_dispatch;
    v.SetPipelineState = list_pso;
    v.SetComputeRootSignature = list_root;
    v.SetComputeRootDescriptorTable = list_table;
    v.SetComputeRoot32BitConstant = list_const;
    v.SetComputeRoot32BitConstants = list_consts;
    v.SetComputeRootConstantBufferView = list_cbv;
    return v;
}
ID3D12GraphicsCommandListVtbl g_list_vtbl = list_vtbl();

// Shared by all tests of the suite, since ombrel_install patches the global method tables once.
// The capture goes to cap in its folder.
struct Rig {
    TempDir dir;
    ID3D12Device device{&g_device_vtbl};
    ID3D12GraphicsCommandList list{&g_list_vtbl};
    bool installed = false;
};
Rig *rig;

class RecorderTable : public testing::Test {
protected:
    // Runs once before the suite's tests. A failed install is printed, and each test then stops in
    // SetUp.
    static void SetUpTestSuite()
    {
        rig = new Rig;
        std::string err;
        rig->installed = ombrel_install(&rig->device, &rig->list, rig->dir.file("cap"), &err);
        if (!rig->installed)
            fprintf(stderr, "%s\n", err.c_str());
    }
    void SetUp() override { ASSERT_TRUE(rig->installed); }

    // The lines written since the last call.
    static std::vector<std::string> new_lines()
    {
        // Kept across calls and tests: the byte length already returned. Each call therefore
        // yields only newer lines, and the first call in a test discards what earlier steps wrote.
        static size_t seen = 0;
        // Flushed first so lines still buffered by the recorder are in the file.
        ombrel_flush();
        std::string text = tavo_test::read_file(rig->dir.file("cap/trace.txt"));
        std::vector<std::string> out;
        size_t at = seen;
        while (at < text.size()) {
            size_t nl = text.find('\n', at);
            out.push_back(text.substr(at, nl - at));
            at = nl + 1;
        }
        seen = text.size();
        return out;
    }
};

TEST_F(RecorderTable, PatchesTestTablesAndSkipsTheMissingProbe)
{
    // The install's probe called CreateCommittedResource once. The fake's failure leaves no probe
    // and the GetGPUVirtualAddress slot unpatched.
    EXPECT_EQ(calls["CreateCommittedResource"], 1);
    EXPECT_EQ(g_ombrel.probe, nullptr);
    EXPECT_EQ(g_ombrel.patched[OMBREL_CALL_GetGPUVirtualAddress], nullptr);
    // The saved slot holds the fake's own method, while the table now points at the recorder's
    // replacement.
    EXPECT_EQ(g_ombrel.saved[OMBREL_CALL_Dispatch], (void *)list_dispatch);
    EXPECT_NE((void *)g_list_vtbl.Dispatch, (void *)list_dispatch);
    EXPECT_EQ(g_ombrel.saved[OMBREL_CALL_CreateDescriptorHeap], (void *)dev_heap);
    // Installing a second time over the same tables keeps the first saved methods.
    ombrel_patch_interface(reinterpret_cast<void **>(&g_list_vtbl), "ID3D12GraphicsCommandList");
    // Still the fake's method: the second patch did not save the replacement over it.
    EXPECT_EQ(g_ombrel.saved[OMBREL_CALL_Dispatch], (void *)list_dispatch);
}

TEST_F(RecorderTable, ConstantsPastSixtyFourReachOnlyTheSavedMethod)
{
    ID3D12GraphicsCommandList *l = &rig->list;
    // Drops lines left from earlier tests.
    new_lines();
    uint32_t vals[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ID3D12GraphicsCommandList_SetComputeRootSignature(l, nullptr);
    ID3D12GraphicsCommandList_SetComputeRoot32BitConstants(l, 1, 8, vals, 60);   // 68 > 64: not recorded
    // The call still reached the saved method with its arguments unchanged.
    EXPECT_EQ(calls["SetComputeRoot32BitConstants"], 1);
    EXPECT_EQ(last_offset, 60u);
    EXPECT_EQ(last_count, 8u);
    ID3D12GraphicsCommandList_SetComputeRoot32BitConstant(l, 2, 9, 64);          // offset 64: not recorded
    ID3D12GraphicsCommandList_SetComputeRoot32BitConstant(l, 40, 9, 0);          // parameter 40: not recorded
    EXPECT_EQ(calls["SetComputeRoot32BitConstant"], 2);
    EXPECT_EQ(last_index, 40u);
    ID3D12GraphicsCommandList_Dispatch(l, 1, 1, 1);
    EXPECT_EQ(calls["Dispatch"], 1);
    std::vector<std::string> lines = new_lines();
    // Only the dispatch line appears, since none of the three constant calls was recorded.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("DISPATCH #", 0), 0u);

    // Eight values at offset 56 fill slots 56 to 63, and the single constant after them sets slot
    // 2.
    ID3D12GraphicsCommandList_SetComputeRoot32BitConstants(l, 1, 8, vals, 56);   // 64: recorded
    ID3D12GraphicsCommandList_SetComputeRoot32BitConstant(l, 1, 0xabcdef01, 2);
    ID3D12GraphicsCommandList_Dispatch(l, 2, 3, 4);
    lines = new_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" groups=2,3,4"), std::string::npos);
    // A constants parameter prints all 64 slots as 8-digit hex, with zero where nothing was set;
    // only slot 2 and slots 56 to 63 hold values.
    std::string want = "  param 1:";
    for (int k = 0; k < 64; k++) {
        uint32_t v = k == 2 ? 0xabcdef01 : k >= 56 ? vals[k - 56] : 0;
        char w[16];
        snprintf(w, sizeof w, " %08x", v);
        want += w;
    }
    EXPECT_EQ(lines[1], want);
}

TEST_F(RecorderTable, TableInNoVisibleHeapAndFullPipelineTable)
{
    ID3D12Device *d = &rig->device;
    ID3D12GraphicsCommandList *l = &rig->list;
    D3D12_DESCRIPTOR_HEAP_DESC hd{};
    hd.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
    // Created without the shader-visible flag, so the fake gives it a GPU start of 0.
    hd.NumDescriptors = 30;
    ID3D12DescriptorHeap *cpu_only = nullptr;
    ID3D12Device_CreateDescriptorHeap(d, &hd, &IID_ID3D12DescriptorHeap, (void **)&cpu_only);
    new_lines();

    // Pipelines created while the table is full print as hash 0.
    int saved_count = g_ombrel.pipeline_count;
    // Pretends the pipeline table is full. The creation still goes through to the fake and returns
    // its object, but adds no entry and writes no line.
    g_ombrel.pipeline_count = OMBREL_MAX_PIPELINES;
    D3D12_COMPUTE_PIPELINE_STATE_DESC pd{};
    const char code[] = "code";
    pd.CS.pShaderBytecode = code;
    pd.CS.BytecodeLength = 4;
    ID3D12PipelineState *pso = nullptr;
    EXPECT_EQ(ID3D12Device_CreateComputePipelineState(d, &pd, &IID_ID3D12PipelineState, (void **)&pso), S_OK);
    EXPECT_EQ(pso, FAKE_PSO);
    // Restored so that later tests can record pipelines.
    g_ombrel.pipeline_count = saved_count;
    EXPECT_TRUE(new_lines().empty());

    ID3D12GraphicsCommandList_SetComputeRootSignature(l, nullptr);
    ID3D12GraphicsCommandList_SetPipelineState(l, pso);
    // The handle lies inside the CPU-only heap's range: that heap has no GPU
    // handles, so the table is found in no heap.
    D3D12_GPU_DESCRIPTOR_HANDLE nowhere{reinterpret_cast<FakeHeap *>(cpu_only)->cpu + 5 * INC};
    ID3D12GraphicsCommandList_SetComputeRootDescriptorTable(l, 0, nowhere);
    ID3D12GraphicsCommandList_Dispatch(l, 1, 1, 1);
    std::vector<std::string> lines = new_lines();
    ASSERT_EQ(lines.size(), 2u);
    // Neither the unlisted pipeline nor the null root signature has a hash, so both print as
    // sixteen zeros.
    EXPECT_NE(lines[0].find(" cs=0000000000000000 root=0000000000000000"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "  param 0: table@0");
}

TEST_F(RecorderTable, RootConstantBufferNearTheEndDumpsWhatIsLeft)
{
    ID3D12Device *d = &rig->device;
    ID3D12GraphicsCommandList *l = &rig->list;
    const uint64_t MIB = 1 << 20;
    // A 1 MiB upload buffer and a 4 KiB default buffer at distinct addresses.
    FakeResource *up = new_buffer(MIB, D3D12_HEAP_TYPE_UPLOAD, 0x40000000);
    FakeResource *def = new_buffer(4096, D3D12_HEAP_TYPE_DEFAULT, 0x50000000);
    // Resources become known when a view names them.
    D3D12_DESCRIPTOR_HEAP_DESC hd{};
    hd.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
    hd.NumDescriptors = 4;
    ID3D12DescriptorHeap *heap = nullptr;
    ID3D12Device_CreateDescriptorHeap(d, &hd, &IID_ID3D12DescriptorHeap, (void **)&heap);
    // Named in this order, so the upload buffer's id is one less than the default buffer's.
    ombrel_name(&up->base, "upload");
    ombrel_name(&def->base, "default");
    new_lines();

    ID3D12GraphicsCommandList_SetComputeRootSignature(l, nullptr);
    // 100 bytes before the upload buffer's end, so only those 100 bytes are dumped.
    ID3D12GraphicsCommandList_SetComputeRootConstantBufferView(l, 0, up->va + MIB - 100);
    // Inside the default buffer, whose Map fails, so no data is dumped.
    ID3D12GraphicsCommandList_SetComputeRootConstantBufferView(l, 1, def->va + 16);
    ID3D12GraphicsCommandList_SetComputeRootConstantBufferView(l, 2, 0x60000000);   // in no resource
    ID3D12GraphicsCommandList_Dispatch(l, 1, 1, 1);
    EXPECT_EQ(calls["SetComputeRootConstantBufferView"], 3);
    std::vector<std::string> lines = new_lines();
    // The dispatch line, then one line per root CBV.
    ASSERT_EQ(lines.size(), 4u);
    std::string tail(up->bytes.end() - 100, up->bytes.end());
    // Dumping the same 100 bytes again is expected to give the file name the recorder used; the
    // next line checks that this file holds those bytes.
    std::string name = ombrel_dump(rig->dir.file("cap"), "data_", ".bin", tail.data(), tail.size());
    EXPECT_EQ(tavo_test::read_file(rig->dir.file("cap/" + name)), tail);
    // The two buffers were the last resources added, the upload buffer first.
    int upload_id = g_ombrel.resources[g_ombrel.resource_count - 2].id;
    // A CBV prints the resource id and the byte offset into it, here 1048576 - 100 = 1048476.
    EXPECT_EQ(lines[1], "  param 0: CBV r" + std::to_string(upload_id) + "+" + std::to_string(MIB - 100) +
                            " data=" + name);
    EXPECT_EQ(lines[2], "  param 1: CBV r" + std::to_string(upload_id + 1) + "+16 data=(not CPU visible)");
    // An address in no known resource prints id -1 and offset 0.
    EXPECT_EQ(lines[3], "  param 2: CBV r-1+0");
}

}  // namespace
