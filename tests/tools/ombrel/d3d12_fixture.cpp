// The fixture's Direct3D 12 work. What it asks for is spelled out here so the
// tests can compare the trace against it.
#include "tests/tools/ombrel/d3d12_fixture.h"

#include <cstring>

#include "tests/tools/ombrel/dxbc_fixture.h"

// Builds a fixed set of Direct3D 12 objects on a caller's device, then records one frame of
// compute, clear and copy commands that use root arguments, descriptor copies and resource copies.
// fixture_d3d12_setup must run first: it creates the root signature, two pipelines from the same
// bytecode, three descriptor heaps, four buffers and an aux texture, fills the two upload buffers
// from the byte functions, and writes the fixed descriptors. fixture_d3d12_record reuses that
// state on each call: it rewrites staging descriptors for the given output, copies them into the
// shader-visible heap, binds everything, dispatches, clears and copies. Its barrier on the output
// depends on output_seen, which holds the output of the previous call.
uint8_t fixture_upload_byte(uint64_t k) { return uint8_t(k * 7 + k / 256); }
// Counts down from 255 and repeats every 256 bytes, so k = 0 gives 255 and k = 257 gives 254.
uint8_t fixture_small_byte(uint64_t k) { return uint8_t(255 - k % 256); }

// Builds the half-float bit pattern directly: the exponent is the index of the highest set bit
// plus the bias 15, and the mantissa is the bits below it. For n = 5: e = 2, (5 << 8) & 0x3ff =
// 0x100, and (17 << 10) | 0x100 = 0x4500, which is half 5.0.
uint16_t fixture_half_of(uint32_t n)
{
    // Zero has no set bit for __builtin_clz to find, and half zero is all zero bits.
    if (n == 0)
        return 0;
    int e = 31 - __builtin_clz(n);
    // Shifting left by 10 - e moves the bits below the leading one into the 10 mantissa bits, and
    // the mask drops the leading one, which the format leaves implicit.
    uint32_t mant = (n << (10 - e)) & 0x3ff;   // exact for n < 2048
    return uint16_t(((e + 15) << 10) | mant);
}

namespace {

// Creates a committed buffer of size bytes, or returns nullptr if creation fails. Upload-heap
// buffers start in GENERIC_READ and all other buffers in COMMON.
ID3D12Resource *buffer(ID3D12Device *d, D3D12_HEAP_TYPE type, uint64_t size)
{
    D3D12_HEAP_PROPERTIES heap{};
    heap.Type = type;
    D3D12_RESOURCE_DESC desc{};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    desc.Width = size;
    desc.Height = 1;
    desc.DepthOrArraySize = 1;
    desc.MipLevels = 1;
    desc.SampleDesc.Count = 1;
    desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
    // Only default-heap buffers get the unordered-access flag; scratch and copy are the
    // default-heap buffers, and scratch takes UAVs and a UAV clear.
    if (type == D3D12_HEAP_TYPE_DEFAULT)
        desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
    ID3D12Resource *r = nullptr;
    ID3D12Device_CreateCommittedResource(d, &heap, D3D12_HEAP_FLAG_NONE, &desc,
                                         type == D3D12_HEAP_TYPE_UPLOAD ? D3D12_RESOURCE_STATE_GENERIC_READ
                                                                        : D3D12_RESOURCE_STATE_COMMON,
                                         nullptr, &IID_ID3D12Resource, (void **)&r);
    return r;
}

// Maps subresource 0, writes byte(k) into every byte from 0 to size - 1, and unmaps. Returns false
// if the map fails or returns no pointer.
bool fill(ID3D12Resource *r, uint64_t size, uint8_t (*byte)(uint64_t))
{
    uint8_t *p = nullptr;
    if (FAILED(ID3D12Resource_Map(r, 0, nullptr, (void **)&p)) || !p)
        return false;
    for (uint64_t k = 0; k < size; k++)
        p[k] = byte(k);
    ID3D12Resource_Unmap(r, 0, nullptr);
    return true;
}

// Returns the CPU handle k slots past the start of the heap; inc is the device's descriptor
// increment for the heap type.
D3D12_CPU_DESCRIPTOR_HANDLE cpu(ID3D12DescriptorHeap *h, UINT inc, UINT k)
{
    D3D12_CPU_DESCRIPTOR_HANDLE c = ID3D12DescriptorHeap_GetCPUDescriptorHandleForHeapStart(h);
    // The slot index is widened before the multiply, so the offset is computed at pointer width.
    c.ptr += SIZE_T(k) * inc;
    return c;
}

// Returns the GPU handle for slot k, the same way as cpu; it is only valid for shader-visible
// heaps.
D3D12_GPU_DESCRIPTOR_HANDLE gpu(ID3D12DescriptorHeap *h, UINT inc, UINT k)
{
    D3D12_GPU_DESCRIPTOR_HANDLE g = ID3D12DescriptorHeap_GetGPUDescriptorHandleForHeapStart(h);
    g.ptr += uint64_t(k) * inc;
    return g;
}

// Returns nullptr on failure, and setup checks every result together.
ID3D12DescriptorHeap *heap(ID3D12Device *d, D3D12_DESCRIPTOR_HEAP_TYPE type, UINT count, bool visible)
{
    D3D12_DESCRIPTOR_HEAP_DESC hd{};
    hd.Type = type;
    hd.NumDescriptors = count;
    hd.Flags = visible ? D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE : D3D12_DESCRIPTOR_HEAP_FLAG_NONE;
    ID3D12DescriptorHeap *h = nullptr;
    ID3D12Device_CreateDescriptorHeap(d, &hd, &IID_ID3D12DescriptorHeap, (void **)&h);
    return h;
}

// Parameter 0 is a table with t0 and t1 at slots 0 and 1 and u0 at slot 2 (registers start at 0).
// Parameter 1 holds two 32-bit constants at b0. Parameters 2 to 4 are root views at b1, t4 in
// space 1, and u1. One static linear sampler sits at s0.
bool make_root(fixture_d3d12 *f, std::string *err)
{
    D3D12_DESCRIPTOR_RANGE1 ranges[2] = {};
    ranges[0].RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
    ranges[0].NumDescriptors = 2;
    ranges[0].OffsetInDescriptorsFromTableStart = 0;
    ranges[1].RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_UAV;
    ranges[1].NumDescriptors = 1;
    ranges[1].OffsetInDescriptorsFromTableStart = 2;
    D3D12_ROOT_PARAMETER1 params[5] = {};
    params[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
    params[0].DescriptorTable.NumDescriptorRanges = 2;
    params[0].DescriptorTable.pDescriptorRanges = ranges;
    params[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
    params[1].Constants.Num32BitValues = 2;
    params[1].Constants.ShaderRegister = 0;
    params[2].ParameterType = D3D12_ROOT_PARAMETER_TYPE_CBV;
    params[2].Descriptor.ShaderRegister = 1;
    params[3].ParameterType = D3D12_ROOT_PARAMETER_TYPE_SRV;
    params[3].Descriptor.ShaderRegister = 4;
    params[3].Descriptor.RegisterSpace = 1;
    params[4].ParameterType = D3D12_ROOT_PARAMETER_TYPE_UAV;
    params[4].Descriptor.ShaderRegister = 1;
    D3D12_STATIC_SAMPLER_DESC sampler{};
    sampler.Filter = D3D12_FILTER_MIN_MAG_MIP_LINEAR;
    sampler.AddressU = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
    sampler.AddressV = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
    sampler.AddressW = D3D12_TEXTURE_ADDRESS_MODE_WRAP;
    sampler.MaxLOD = 1000.0f;
    sampler.ShaderRegister = 0;
    D3D12_VERSIONED_ROOT_SIGNATURE_DESC vd{};
    vd.Version = D3D_ROOT_SIGNATURE_VERSION_1_1;
    vd.Desc_1_1.NumParameters = 5;
    vd.Desc_1_1.pParameters = params;
    vd.Desc_1_1.NumStaticSamplers = 1;
    vd.Desc_1_1.pStaticSamplers = &sampler;
    ID3DBlob *blob = nullptr;
    ID3DBlob *msg = nullptr;
    if (FAILED(D3D12SerializeVersionedRootSignature(&vd, &blob, &msg)) || !blob) {
        *err = "cannot serialize the root signature";
        return false;
    }
    const uint8_t *p = static_cast<const uint8_t *>(ID3D10Blob_GetBufferPointer(blob));
    // Keeps a copy of the serialized bytes in root_blob, and the root signature is created from
    // that copy.
    f->root_blob.assign(p, p + ID3D10Blob_GetBufferSize(blob));
    ID3D10Blob_Release(blob);
    if (FAILED(ID3D12Device_CreateRootSignature(f->device, 0, f->root_blob.data(), f->root_blob.size(),
                                                &IID_ID3D12RootSignature, (void **)&f->root))) {
        *err = "CreateRootSignature failed";
        return false;
    }
    return true;
}

}  // namespace

// The root signature must exist before the pipelines, because their description points at f->root.
bool fixture_d3d12_setup(fixture_d3d12 *f, ID3D12Device *device, std::string *err)
{
    f->device = device;
    if (!make_root(f, err))
        return false;
    f->shader = fixture_dxbc_pattern_shader();
    D3D12_COMPUTE_PIPELINE_STATE_DESC pd{};
    pd.pRootSignature = f->root;
    pd.CS.pShaderBytecode = f->shader.data();
    pd.CS.BytecodeLength = f->shader.size();
    // Both pipelines come from the same description; the first failure stops setup.
    for (ID3D12PipelineState *&p : f->pso)
        if (FAILED(ID3D12Device_CreateComputePipelineState(device, &pd, &IID_ID3D12PipelineState, (void **)&p))) {
            *err = "CreateComputePipelineState failed";
            return false;
        }
    // The visible heap holds FIXTURE_VISIBLE slots, the staging heap 8 and the sampler heap 4.
    f->visible = heap(device, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, FIXTURE_VISIBLE, true);
    f->staging = heap(device, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 8, false);
    f->samplers = heap(device, D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER, 4, true);
    f->upload = buffer(device, D3D12_HEAP_TYPE_UPLOAD, FIXTURE_UPLOAD_SIZE);
    f->small = buffer(device, D3D12_HEAP_TYPE_UPLOAD, FIXTURE_SMALL_SIZE);
    f->scratch = buffer(device, D3D12_HEAP_TYPE_DEFAULT, FIXTURE_SCRATCH_SIZE);
    f->copy = buffer(device, D3D12_HEAP_TYPE_DEFAULT, FIXTURE_SMALL_SIZE);
    D3D12_HEAP_PROPERTIES hp{};
    hp.Type = D3D12_HEAP_TYPE_DEFAULT;
    D3D12_RESOURCE_DESC td{};
    td.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    td.Width = td.Height = FIXTURE_AUX;
    td.DepthOrArraySize = td.MipLevels = 1;
    td.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
    td.SampleDesc.Count = 1;
    td.Flags = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
    ID3D12Device_CreateCommittedResource(device, &hp, D3D12_HEAP_FLAG_NONE, &td, D3D12_RESOURCE_STATE_COMMON, nullptr,
                                         &IID_ID3D12Resource, (void **)&f->aux);
    // Each create leaves nullptr on failure, so this one check covers the heaps, the buffers and
    // the aux texture.
    if (!f->visible || !f->staging || !f->samplers || !f->upload || !f->small || !f->scratch || !f->copy || !f->aux) {
        *err = "cannot create the fixture's heaps or resources";
        return false;
    }
    if (!fill(f->upload, FIXTURE_UPLOAD_SIZE, fixture_upload_byte) || !fill(f->small, FIXTURE_SMALL_SIZE, fixture_small_byte)) {
        *err = "cannot map the fixture's upload buffers";
        return false;
    }
    // cpu and gpu need this increment, so every descriptor write comes after it.
    f->inc = ID3D12Device_GetDescriptorHandleIncrementSize(device, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);

    // visible[0]: a typed buffer SRV of the scratch buffer.
    D3D12_SHADER_RESOURCE_VIEW_DESC srv{};
    srv.Format = DXGI_FORMAT_R32_UINT;
    srv.ViewDimension = D3D12_SRV_DIMENSION_BUFFER;
    srv.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    // FIXTURE_SCRATCH_SIZE / 4 = 16384 32-bit elements, which covers the whole scratch buffer.
    srv.Buffer.NumElements = FIXTURE_SCRATCH_SIZE / 4;
    ID3D12Device_CreateShaderResourceView(device, f->scratch, &srv, cpu(f->visible, f->inc, 0));
    // visible[4..29]: CBVs of 256 bytes over the upload buffer, one per 256 bytes.
    for (UINT k = 4; k < 30; k++) {
        D3D12_CONSTANT_BUFFER_VIEW_DESC cbv{};
        // Slot k views bytes 256k to 256k + 255 of the upload buffer, so slot 4 starts at 1024 and
        // slot 29 at 7424. Each offset is a multiple of 256, which CBV addresses require.
        cbv.BufferLocation = ID3D12Resource_GetGPUVirtualAddress(f->upload) + 256ull * k;
        cbv.SizeInBytes = 256;
        ID3D12Device_CreateConstantBufferView(device, &cbv, cpu(f->visible, f->inc, k));
    }
    // staging[2]: a UAV of the scratch buffer, for the copy into visible[4].
    D3D12_UNORDERED_ACCESS_VIEW_DESC uav{};
    uav.Format = DXGI_FORMAT_R32_UINT;
    uav.ViewDimension = D3D12_UAV_DIMENSION_BUFFER;
    uav.Buffer.NumElements = FIXTURE_SCRATCH_SIZE / 4;
    ID3D12Device_CreateUnorderedAccessView(device, f->scratch, nullptr, &uav, cpu(f->staging, f->inc, 2));
    // staging[3]: the aux texture's UAV (its clear needs a CPU handle too).
    D3D12_UNORDERED_ACCESS_VIEW_DESC tuav{};
    tuav.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
    tuav.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
    ID3D12Device_CreateUnorderedAccessView(device, f->aux, nullptr, &tuav, cpu(f->staging, f->inc, 3));
    // The aux UAV goes into visible[31], the last slot of the 32-slot heap, where the clear in
    // record reads it.
    ID3D12Device_CopyDescriptorsSimple(device, 1, cpu(f->visible, f->inc, 31), cpu(f->staging, f->inc, 3),
                                       D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    D3D12_SAMPLER_DESC sd{};
    sd.Filter = D3D12_FILTER_MIN_MAG_MIP_POINT;
    sd.AddressU = D3D12_TEXTURE_ADDRESS_MODE_WRAP;
    sd.AddressV = D3D12_TEXTURE_ADDRESS_MODE_MIRROR;
    sd.AddressW = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
    sd.MaxLOD = 1000.0f;
    // The point sampler fills slot 0 of the sampler heap; the other three slots stay unwritten.
    ID3D12Device_CreateSampler(device, &sd, ID3D12DescriptorHeap_GetCPUDescriptorHandleForHeapStart(f->samplers));
    return true;
}

// Calls must come after a successful setup; every call overwrites staging[0], staging[1] and
// visible[1] to visible[3].
void fixture_d3d12_record(fixture_d3d12 *f, ID3D12GraphicsCommandList *list, ID3D12Resource *output, uint32_t width,
                          uint32_t height, uint32_t c0, uint32_t c1)
{
    ID3D12Device *d = f->device;
    // The barrier assumes output is in COMMON. It is issued only when output differs from the
    // previous call's output, so the same output on consecutive calls gets no second transition.
    if (f->output_seen != output) {
        D3D12_RESOURCE_BARRIER b{};
        b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
        b.Transition.pResource = output;
        b.Transition.StateBefore = D3D12_RESOURCE_STATE_COMMON;
        b.Transition.StateAfter = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
        ID3D12GraphicsCommandList_ResourceBarrier(list, 1, &b);
        f->output_seen = output;
    }
    // staging[0]: the output's UAV; staging[1]: its SRV. visible[2] gets the
    // UAV by the simple copy, visible[1] and visible[3] the SRV and the
    // scratch UAV by the ranged copy.
    D3D12_UNORDERED_ACCESS_VIEW_DESC uav{};
    uav.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
    uav.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
    // The output's views are rebuilt each call, because output can change between calls.
    ID3D12Device_CreateUnorderedAccessView(d, output, nullptr, &uav, cpu(f->staging, f->inc, 0));
    D3D12_SHADER_RESOURCE_VIEW_DESC srv{};
    srv.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
    srv.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
    srv.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    srv.Texture2D.MipLevels = 1;
    ID3D12Device_CreateShaderResourceView(d, output, &srv, cpu(f->staging, f->inc, 1));
    ID3D12Device_CopyDescriptorsSimple(d, 1, cpu(f->visible, f->inc, 2), cpu(f->staging, f->inc, 0),
                                       D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    // Two one-descriptor ranges on each side: staging[1] goes to visible[1] and staging[2] goes to
    // visible[3].
    D3D12_CPU_DESCRIPTOR_HANDLE dst[] = {cpu(f->visible, f->inc, 1), cpu(f->visible, f->inc, 3)};
    UINT dst_sizes[] = {1, 1};
    D3D12_CPU_DESCRIPTOR_HANDLE src[] = {cpu(f->staging, f->inc, 1), cpu(f->staging, f->inc, 2)};
    UINT src_sizes[] = {1, 1};
    ID3D12Device_CopyDescriptors(d, 2, dst, dst_sizes, 2, src, src_sizes, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);

    ID3D12DescriptorHeap *heaps[] = {f->visible, f->samplers};
    // The heaps are set before the table is bound, because the table's GPU handle points into the
    // visible heap.
    ID3D12GraphicsCommandList_SetDescriptorHeaps(list, 2, heaps);
    ID3D12GraphicsCommandList_SetComputeRootSignature(list, f->root);
    // Even c0 selects pso[0] and odd c0 selects pso[1]; for example, c0 = 7 selects pso[1].
    ID3D12GraphicsCommandList_SetPipelineState(list, f->pso[c0 % 2]);
    // The table starts at visible[0], so t0 is the scratch SRV, t1 the output SRV, and u0 the
    // output UAV copied to visible[2].
    ID3D12GraphicsCommandList_SetComputeRootDescriptorTable(list, 0, gpu(f->visible, f->inc, 0));
    // c0 goes to constant 0 through the array call, and c1 goes to constant 1 through the
    // single-value call.
    ID3D12GraphicsCommandList_SetComputeRoot32BitConstants(list, 1, 1, &c0, 0);
    ID3D12GraphicsCommandList_SetComputeRoot32BitConstant(list, 1, c1, 1);
    uint64_t upload_va = ID3D12Resource_GetGPUVirtualAddress(f->upload);
    uint64_t scratch_va = ID3D12Resource_GetGPUVirtualAddress(f->scratch);
    // The root CBV covers the last 256 bytes of the upload buffer, starting at byte 1048576 - 256
    // = 1048320.
    ID3D12GraphicsCommandList_SetComputeRootConstantBufferView(list, 2, upload_va + FIXTURE_UPLOAD_SIZE - 256);
    ID3D12GraphicsCommandList_SetComputeRootShaderResourceView(list, 3, scratch_va);
    // The root SRV starts at scratch byte 0 and the root UAV at byte 64.
    ID3D12GraphicsCommandList_SetComputeRootUnorderedAccessView(list, 4, scratch_va + 64);
    // Groups cover 8 by 8 pixels and round up: width 1920 gives 240 groups and width 100 gives 13.
    ID3D12GraphicsCommandList_Dispatch(list, (width + 7) / 8, (height + 7) / 8, 1);

    // Clears through the copied UAVs: the scratch buffer (visible[3]) and the
    // aux texture (visible[31]).
    const UINT uvals[4] = {1, 2, 3, 4};
    // The clear takes both a GPU handle (visible[3]) and a CPU handle (staging[2]) that describe
    // the same scratch UAV; this is why staging[2] was copied into visible[3].
    ID3D12GraphicsCommandList_ClearUnorderedAccessViewUint(list, gpu(f->visible, f->inc, 3), cpu(f->staging, f->inc, 2),
                                                           f->scratch, uvals, 0, nullptr);
    const float fvals[4] = {0.5f, 0.25f, 0.0f, 1.0f};
    // visible[31] and staging[3] both hold the aux UAV, written in setup.
    ID3D12GraphicsCommandList_ClearUnorderedAccessViewFloat(list, gpu(f->visible, f->inc, 31),
                                                            cpu(f->staging, f->inc, 3), f->aux, fvals, 0, nullptr);
    // Copies 1024 bytes from upload offset 512 into scratch offset 0.
    ID3D12GraphicsCommandList_CopyBufferRegion(list, f->scratch, 0, f->upload, 512, 1024);
    // Copies the whole small buffer into copy; both are FIXTURE_SMALL_SIZE bytes.
    ID3D12GraphicsCommandList_CopyResource(list, f->copy, f->small);
    D3D12_TEXTURE_COPY_LOCATION to{};
    to.pResource = f->aux;
    to.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    D3D12_TEXTURE_COPY_LOCATION from{};
    from.pResource = f->upload;
    // 16 texels of 8 bytes each make 128 bytes per row, padded here to a 256-byte row pitch, the
    // row alignment Direct3D 12 requires. The footprint starts at upload offset 0.
    from.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    from.PlacedFootprint.Offset = 0;
    from.PlacedFootprint.Footprint.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
    from.PlacedFootprint.Footprint.Width = FIXTURE_AUX;
    from.PlacedFootprint.Footprint.Height = FIXTURE_AUX;
    from.PlacedFootprint.Footprint.Depth = 1;
    from.PlacedFootprint.Footprint.RowPitch = 256;
    // Copies into subresource 0 at (0, 0, 0); the null box takes the whole 16 by 16 footprint.
    ID3D12GraphicsCommandList_CopyTextureRegion(list, &to, 0, 0, 0, &from, nullptr);
}
