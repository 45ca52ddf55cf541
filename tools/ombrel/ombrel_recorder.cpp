// Recorder: the replacement methods and what each writes to "trace.txt".
// Every replacement calls the method it replaced, so the calls behave exactly
// as without the recorder; a full table only means the object goes unrecorded.
#include "tools/ombrel/ombrel_recorder_internal.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <type_traits>
#include <unistd.h>

// The single recorder for the process. Because it has static storage, every count, saved method
// and patched slot starts at zero or null until ombrel_install runs.
ombrel_recorder g_ombrel;

namespace {

// ---- Lookups ----

int resource_index(const ombrel_resource_entry *e) { return e ? int(e - g_ombrel.resources) : -1; }
// Trace lines print -1 for a null or unregistered resource. ombrel_register sets id to the entry's
// own position, so id and index agree for every registered entry.
int resource_id(const ombrel_resource_entry *e) { return e ? int(e->id) : -1; }

// Linear search over registered buffers by GPU address, where the first match wins. Textures keep
// va 0 and never match. Example: a buffer at 0x1000 with Width 256 resolves 0x1010 to itself with
// *offset 0x10. With no match, *offset is 0 and the result is null.
ombrel_resource_entry *resource_by_address(uint64_t va, uint64_t *offset)
{
    for (int i = 0; i < g_ombrel.resource_count; i++) {
        ombrel_resource_entry &e = g_ombrel.resources[i];
        if (e.va && e.va <= va && va < e.va + e.desc.Width) {
            *offset = va - e.va;
            return &e;
        }
    }
    *offset = 0;
    return nullptr;
}

// Maps a CPU descriptor handle to its recorded slot. Example: a heap with cpu 0x5000 and inc 32
// maps handle 0x5040 to entries[2]. Heaps with inc 0 are skipped so the division cannot be by
// zero. A handle outside every recorded heap gives null, and the view it describes goes
// unrecorded.
ombrel_descriptor_entry *slot_by_cpu(uint64_t handle)
{
    for (int i = 0; i < g_ombrel.heap_count; i++) {
        ombrel_heap_entry &h = g_ombrel.heaps[i];
        if (h.inc && h.cpu <= handle && handle < h.cpu + uint64_t(h.count) * h.inc)
            return &h.entries[(handle - h.cpu) / h.inc];
    }
    return nullptr;
}

// Same search as slot_by_cpu but by GPU handle, so only shader-visible heaps (gpu nonzero) can
// match. *slot receives the descriptor index within the heap, and is 0 when no heap matches.
ombrel_heap_entry *heap_by_gpu(uint64_t handle, uint64_t *slot)
{
    for (int i = 0; i < g_ombrel.heap_count; i++) {
        ombrel_heap_entry &h = g_ombrel.heaps[i];
        if (h.gpu && h.inc && h.gpu <= handle && handle < h.gpu + uint64_t(h.count) * h.inc) {
            *slot = (handle - h.gpu) / h.inc;
            return &h;
        }
    }
    *slot = 0;
    return nullptr;
}

// Returns the shader hash recorded by rec_CreateComputePipelineState, or 0 for an unrecorded
// pipeline. When root is given and the pipeline is found, it also receives that pipeline's root
// signature.
uint64_t pipeline_hash(void *pso, void **root)
{
    for (int i = 0; i < g_ombrel.pipeline_count; i++)
        if (g_ombrel.pipelines[i].pso == pso) {
            if (root)
                *root = g_ombrel.pipelines[i].root;
            return g_ombrel.pipelines[i].cs_hash;
        }
    return 0;
}

// 0 marks a root signature that was never recorded, for example one created after the table
// filled.
uint64_t root_hash(void *root)
{
    for (int i = 0; i < g_ombrel.root_count; i++)
        if (g_ombrel.roots[i].root == root)
            return g_ombrel.roots[i].hash;
    return 0;
}

// A list not seen before takes the first free slot; with all 16 in use the
// first slot's state is shared (not taken over).
ombrel_list_state *list_state(void *list)
{
    // An existing state for this list is reused, so bindings set on a list accumulate across calls
    // until a dispatch reads them.
    for (ombrel_list_state &s : g_ombrel.lists)
        if (s.list == list)
            return &s;
    for (ombrel_list_state &s : g_ombrel.lists)
        if (!s.list) {
            s.list = list;
            return &s;
        }
    // Several lists may then write into one state and overwrite each other's bindings.
    return &g_ombrel.lists[0];
}

ombrel_trace *trace() { return &g_ombrel.trace; }

// The saved GetGPUVirtualAddress when patched, else the table's own.
uint64_t gpu_address(ID3D12Resource *res)
{
    using fn = decltype(ID3D12ResourceVtbl::GetGPUVirtualAddress);
    // Once GetGPUVirtualAddress is patched, its hook registers the resource. Calling the saved
    // method keeps ombrel_register from re-entering that hook while a registration is in progress.
    void *saved = g_ombrel.saved[OMBREL_CALL_GetGPUVirtualAddress];
    if (saved)
        return reinterpret_cast<fn>(saved)(res);
    return res->lpVtbl->GetGPUVirtualAddress(res);
}

// ---- Data dumps ----

// Appends " data=<dump>" or " data=(not CPU visible)" for length bytes at
// offset in the resource.
void data_dump(const ombrel_resource_entry *e, uint64_t offset, uint64_t length)
{
    // Buffer reads are clamped to the buffer's end. Example: Width 256, offset 200 and length 100
    // give 56 bytes.
    if (e && e->desc.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER && offset < e->desc.Width &&
        e->desc.Width < offset + length)
        length = e->desc.Width - offset;
    // Only upload and readback heaps are mapped. heap_type 0, from a failed GetHeapProperties,
    // counts as not CPU visible.
    bool cpu_heap = e && (e->heap_type == D3D12_HEAP_TYPE_UPLOAD || e->heap_type == D3D12_HEAP_TYPE_READBACK);
    void *p = nullptr;
    // Subresource 0 is mapped with a null read range. The bytes come from CPU memory at the moment
    // of recording, not from what the GPU later writes.
    if (cpu_heap && offset < e->desc.Width && SUCCEEDED(ID3D12Resource_Map(e->res, 0, nullptr, &p)) && p) {
        // The dump must be written before Unmap, because p is valid only while the resource is
        // mapped.
        std::string name = ombrel_dump(trace()->folder, "data_", ".bin", static_cast<char *>(p) + offset, length);
        ID3D12Resource_Unmap(e->res, 0, nullptr);
        ombrel_trace_put(trace(), OMBREL_DATA, name.c_str());
        return;
    }
    // Reached also when Map fails, when the offset lies past Width, or when no resource entry is
    // known.
    ombrel_trace_put(trace(), OMBREL_NOT_CPU);
}

// ---- Descriptors ----

void set_text(ombrel_descriptor_entry *d, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void set_text(ombrel_descriptor_entry *d, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // Writes at most 160 characters plus the terminator into the 176-byte text field.
    vsnprintf(d->text, 161, fmt, ap);
    va_end(ap);
}

// Mirrors a descriptor copy into the recorded slots. If either handle lies outside the recorded
// heaps, the destination keeps whatever it held before.
void copy_slot(uint64_t dst, uint64_t src)
{
    ombrel_descriptor_entry *d = slot_by_cpu(dst);
    ombrel_descriptor_entry *s = slot_by_cpu(src);
    if (d && s)
        *d = *s;
}

// ---- Record functions, one per row of the call table ----

void rec_CreateComputePipelineState(ID3D12Device *, const D3D12_COMPUTE_PIPELINE_STATE_DESC *desc, REFIID,
                                    void **out)
{
    // Only a created pipeline with a description is recorded. A full table drops the pipeline
    // silently, and its dispatches then show hash 0.
    if (!out || !*out || !desc || g_ombrel.pipeline_count >= OMBREL_MAX_PIPELINES)
        return;
    const void *code = desc->CS.pShaderBytecode;
    size_t n = code ? desc->CS.BytecodeLength : 0;
    // A null bytecode pointer is hashed, and dumped, as zero bytes.
    uint64_t h = ombrel_hash(code, n);
    ombrel_dump(trace()->folder, "cs_", ".dxil", code, n);
    // The root signature is kept beside the pipeline so pipeline_hash can hand it back to callers.
    g_ombrel.pipelines[g_ombrel.pipeline_count++] = {*out, h, desc->pRootSignature};
    // The root hash is 0 when the root signature was not recorded before this pipeline.
    ombrel_trace_put(trace(), OMBREL_PSO, *out, (unsigned long long)h,
                     (unsigned long long)root_hash(desc->pRootSignature));
    ombrel_trace_eol(trace());
}

void write_root_text(const void *blob, size_t size)
{
    ID3D12VersionedRootSignatureDeserializer *des = nullptr;
    // A blob the deserializer rejects leaves a single marker line instead of the parameter lines.
    if (FAILED(D3D12CreateVersionedRootSignatureDeserializer(blob, size, &IID_ID3D12VersionedRootSignatureDeserializer,
                                                             (void **)&des)) || !des) {
        ombrel_trace_put(trace(), OMBREL_ROOT_NO_DESER);
        ombrel_trace_eol(trace());
        return;
    }
    const D3D12_VERSIONED_ROOT_SIGNATURE_DESC *vd = nullptr;
    if (FAILED(ID3D12VersionedRootSignatureDeserializer_GetRootSignatureDescAtVersion(
            des, D3D_ROOT_SIGNATURE_VERSION_1_1, &vd)) || !vd) {
        ombrel_trace_put(trace(), OMBREL_ROOT_NO_DESC);
        ombrel_trace_eol(trace());
        // The deserializer is released on this early path as well as at the end.
        ID3D12VersionedRootSignatureDeserializer_Release(des);
        return;
    }
    // range_names follows the SRV, UAV, CBV order of the range type enumeration, while view_names
    // follows the CBV, SRV, UAV order of root parameter types.
    static const char *const range_names[] = {"SRV", "UAV", "CBV"};
    static const char *const view_names[] = {"CBV", "SRV", "UAV"};
    const D3D12_ROOT_SIGNATURE_DESC1 &d = vd->Desc_1_1;
    for (UINT p = 0; p < d.NumParameters; p++) {
        const D3D12_ROOT_PARAMETER1 &rp = d.pParameters[p];
        ombrel_trace_put(trace(), OMBREL_ROOT_PARAM, p);
        switch (rp.ParameterType) {
        case D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE:
            ombrel_trace_put(trace(), OMBREL_ROOT_TABLE);
            for (UINT r = 0; r < rp.DescriptorTable.NumDescriptorRanges; r++) {
                const D3D12_DESCRIPTOR_RANGE1 &rg = rp.DescriptorTable.pDescriptorRanges[r];
                // Any range type of 3 or more prints as SAMPLER. The offset is printed as int, so
                // the append marker 0xffffffff shows as -1.
                ombrel_trace_put(trace(), OMBREL_ROOT_RANGE, rg.RangeType < 3 ? range_names[rg.RangeType] : "SAMPLER",
                                 rg.NumDescriptors, rg.BaseShaderRegister, rg.RegisterSpace,
                                 int(rg.OffsetInDescriptorsFromTableStart));
            }
            break;
        case D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS:
            ombrel_trace_put(trace(), OMBREL_ROOT_CONSTANTS, rp.Constants.Num32BitValues, rp.Constants.ShaderRegister,
                             rp.Constants.RegisterSpace);
            break;
        case D3D12_ROOT_PARAMETER_TYPE_CBV:
        case D3D12_ROOT_PARAMETER_TYPE_SRV:
        case D3D12_ROOT_PARAMETER_TYPE_UAV:
            // CBV, SRV and UAV parameter types are consecutive, so subtracting the CBV type gives
            // 0, 1 or 2.
            ombrel_trace_put(trace(), OMBREL_ROOT_VIEW, view_names[rp.ParameterType - D3D12_ROOT_PARAMETER_TYPE_CBV],
                             rp.Descriptor.ShaderRegister, rp.Descriptor.RegisterSpace);
            break;
        }
        // Each parameter ends its own line, even a type the switch does not handle, which prints
        // only its header.
        ombrel_trace_eol(trace());
    }
    for (UINT s = 0; s < d.NumStaticSamplers; s++) {
        const D3D12_STATIC_SAMPLER_DESC &ss = d.pStaticSamplers[s];
        ombrel_trace_put(trace(), OMBREL_ROOT_SAMPLER, ss.ShaderRegister, ss.RegisterSpace, unsigned(ss.Filter),
                         int(ss.AddressU), int(ss.AddressV), int(ss.AddressW));
        ombrel_trace_eol(trace());
    }
    ID3D12VersionedRootSignatureDeserializer_Release(des);
}

// The blob is hashed and dumped first; the readable parameter lines follow the ROOTSIG line that
// names the object.
void rec_CreateRootSignature(ID3D12Device *, UINT, const void *blob, SIZE_T size, REFIID, void **out)
{
    // With the table full, nothing is written for this root signature, not even its parameter
    // text.
    if (!out || !*out || g_ombrel.root_count >= OMBREL_MAX_ROOTS)
        return;
    uint64_t h = ombrel_hash(blob, blob ? size : 0);
    ombrel_dump(trace()->folder, "root_", ".bin", blob, blob ? size : 0);
    g_ombrel.roots[g_ombrel.root_count++] = {*out, h};
    ombrel_trace_put(trace(), OMBREL_ROOTSIG, *out, (unsigned long long)h);
    ombrel_trace_eol(trace());
    write_root_text(blob, size);
}

void rec_CreateDescriptorHeap(ID3D12Device *self, const D3D12_DESCRIPTOR_HEAP_DESC *desc, REFIID, void **out)
{
    if (!out || !*out || !desc || g_ombrel.heap_count >= OMBREL_MAX_HEAPS)
        return;
    ID3D12DescriptorHeap *heap = static_cast<ID3D12DescriptorHeap *>(*out);
    ombrel_heap_entry h{};
    h.cpu = ID3D12DescriptorHeap_GetCPUDescriptorHandleForHeapStart(heap).ptr;
    // Only shader-visible heaps have a GPU start. Non-visible heaps keep gpu 0, so heap_by_gpu
    // never matches them.
    if (desc->Flags & D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE)
        h.gpu = ID3D12DescriptorHeap_GetGPUDescriptorHandleForHeapStart(heap).ptr;
    h.count = desc->NumDescriptors;
    h.inc = ID3D12Device_GetDescriptorHandleIncrementSize(self, desc->Type);
    // At least one zeroed entry is allocated, so a zero-descriptor heap still has an array. Zeroed
    // entries have kind OMBREL_DESC_EMPTY.
    h.entries = static_cast<ombrel_descriptor_entry *>(calloc(h.count ? h.count : 1, sizeof(ombrel_descriptor_entry)));
    // A failed allocation leaves the heap unrecorded, and handles into it resolve to null.
    if (!h.entries)
        return;
    g_ombrel.heaps[g_ombrel.heap_count++] = h;
    ombrel_trace_put(trace(), OMBREL_HEAP, int(desc->Type), h.count, h.gpu ? 1 : 0);
    ombrel_trace_eol(trace());
}

// Stores the buffer and offset behind the view's address so write_table can dump the constants at
// dispatch. An unknown address gives res -1 and offset 0.
void rec_CreateConstantBufferView(ID3D12Device *, const D3D12_CONSTANT_BUFFER_VIEW_DESC *desc,
                                  D3D12_CPU_DESCRIPTOR_HANDLE dst)
{
    ombrel_descriptor_entry *d = slot_by_cpu(dst.ptr);
    if (!d || !desc)
        return;
    uint64_t offset;
    ombrel_resource_entry *e = resource_by_address(desc->BufferLocation, &offset);
    *d = {};
    d->kind = OMBREL_DESC_CBV;
    d->res = resource_index(e);
    d->offset = offset;
    d->size = desc->SizeInBytes;
    set_text(d, "CBV r%d+%llu size %u", resource_id(e), (unsigned long long)offset, desc->SizeInBytes);
}

// The slot is cleared first because slots are reused and must not keep fields from an earlier
// view. A null desc records format -1 and dim -1.
void rec_CreateShaderResourceView(ID3D12Device *, ID3D12Resource *res, const D3D12_SHADER_RESOURCE_VIEW_DESC *desc,
                                  D3D12_CPU_DESCRIPTOR_HANDLE dst)
{
    ombrel_descriptor_entry *d = slot_by_cpu(dst.ptr);
    if (!d)
        return;
    ombrel_resource_entry *e = ombrel_register(res);
    *d = {};
    d->kind = OMBREL_DESC_SRV;
    d->res = resource_index(e);
    d->format = desc ? int(desc->Format) : -1;
    if (desc && desc->ViewDimension == D3D12_SRV_DIMENSION_BUFFER)
        set_text(d, "SRV r%d buffer first=%llu num=%u stride=%u format=%d flags=%d", resource_id(e),
                 (unsigned long long)desc->Buffer.FirstElement, desc->Buffer.NumElements,
                 desc->Buffer.StructureByteStride, int(desc->Format), int(desc->Buffer.Flags));
    else
        set_text(d, "SRV r%d dim=%d format=%d", resource_id(e), desc ? int(desc->ViewDimension) : -1,
                 desc ? int(desc->Format) : -1);
}

// The counter resource is not recorded. The mip slice is printed only for 2D texture views and is
// 0 otherwise.
void rec_CreateUnorderedAccessView(ID3D12Device *, ID3D12Resource *res, ID3D12Resource *,
                                   const D3D12_UNORDERED_ACCESS_VIEW_DESC *desc, D3D12_CPU_DESCRIPTOR_HANDLE dst)
{
    ombrel_descriptor_entry *d = slot_by_cpu(dst.ptr);
    if (!d)
        return;
    ombrel_resource_entry *e = ombrel_register(res);
    *d = {};
    d->kind = OMBREL_DESC_UAV;
    d->res = resource_index(e);
    d->format = desc ? int(desc->Format) : -1;
    if (desc && desc->ViewDimension == D3D12_UAV_DIMENSION_BUFFER)
        set_text(d, "UAV r%d buffer first=%llu num=%u stride=%u format=%d flags=%d", resource_id(e),
                 (unsigned long long)desc->Buffer.FirstElement, desc->Buffer.NumElements,
                 desc->Buffer.StructureByteStride, int(desc->Format), int(desc->Buffer.Flags));
    else
        set_text(d, "UAV r%d dim=%d format=%d mip=%u", resource_id(e), desc ? int(desc->ViewDimension) : -1,
                 desc ? int(desc->Format) : -1,
                 desc && desc->ViewDimension == D3D12_UAV_DIMENSION_TEXTURE2D ? desc->Texture2D.MipSlice : 0u);
}

// Samplers reference no resource, so res is -1 and no data is ever dumped for them.
void rec_CreateSampler(ID3D12Device *, const D3D12_SAMPLER_DESC *desc, D3D12_CPU_DESCRIPTOR_HANDLE dst)
{
    ombrel_descriptor_entry *d = slot_by_cpu(dst.ptr);
    if (!d || !desc)
        return;
    *d = {};
    d->kind = OMBREL_DESC_SAMPLER;
    d->res = -1;
    set_text(d, "SAMPLER filter=0x%x address=%d,%d,%d", unsigned(desc->Filter), int(desc->AddressU),
             int(desc->AddressV), int(desc->AddressW));
}

// Walks source and destination ranges in lockstep, with a null size array counting each range as
// one descriptor. Example: source sizes {3} and destination sizes {2,1} send descriptors 0 and 1
// to positions 0 and 1 of the first destination range, and descriptor 2 to the second range. The
// walk stops once destinations run out.
void rec_CopyDescriptors(ID3D12Device *self, UINT dst_count, const D3D12_CPU_DESCRIPTOR_HANDLE *dst_starts,
                         const UINT *dst_sizes, UINT src_count, const D3D12_CPU_DESCRIPTOR_HANDLE *src_starts,
                         const UINT *src_sizes, D3D12_DESCRIPTOR_HEAP_TYPE type)
{
    if (!dst_starts || !src_starts)
        return;
    // Source and destination share one increment because both ranges hold descriptors of the same
    // heap type.
    uint64_t inc = ID3D12Device_GetDescriptorHandleIncrementSize(self, type);
    UINT d = 0, dpos = 0;
    for (UINT s = 0; s < src_count && d < dst_count; s++) {
        UINT ssize = src_sizes ? src_sizes[s] : 1;
        for (UINT k = 0; k < ssize && d < dst_count; k++) {
            copy_slot(dst_starts[d].ptr + dpos * inc, src_starts[s].ptr + k * inc);
            dpos++;
            if (dpos >= (dst_sizes ? dst_sizes[d] : 1)) {
                d++;
                dpos = 0;
            }
        }
    }
}

// Copies count consecutive descriptors, each step advancing both handles by one increment.
void rec_CopyDescriptorsSimple(ID3D12Device *self, UINT count, D3D12_CPU_DESCRIPTOR_HANDLE dst,
                               D3D12_CPU_DESCRIPTOR_HANDLE src, D3D12_DESCRIPTOR_HEAP_TYPE type)
{
    uint64_t inc = ID3D12Device_GetDescriptorHandleIncrementSize(self, type);
    for (UINT k = 0; k < count; k++)
        copy_slot(dst.ptr + k * inc, src.ptr + k * inc);
}

// Taking a buffer's address registers it, so that later root views and CBVs at that address
// resolve to the buffer.
void rec_GetGPUVirtualAddress(ID3D12Resource *self) { ombrel_register(self); }

// The slot index is always printed. Then up to OMBREL_TABLE_SHOWN non-empty entries from that slot
// are listed, each on its own line, stopping at the heap's end. Example: slot 10 in a heap of 20
// shows entries 10 to 19, labelled 0 to 9.
void write_table(uint64_t handle)
{
    uint64_t slot;
    ombrel_heap_entry *h = heap_by_gpu(handle, &slot);
    ombrel_trace_put(trace(), OMBREL_PARAM_TABLE, (unsigned long long)slot);
    // An unrecorded or non-shader-visible handle prints only the slot index.
    if (!h)
        return;
    for (uint64_t k = 0; k < OMBREL_TABLE_SHOWN && slot + k < h->count; k++) {
        const ombrel_descriptor_entry &d = h->entries[slot + k];
        if (!d.kind)
            continue;
        ombrel_trace_eol(trace());
        ombrel_trace_put(trace(), OMBREL_TABLE_ENTRY, int(k), d.text);
        if (d.kind == OMBREL_DESC_CBV)
            data_dump(d.res >= 0 ? &g_ombrel.resources[d.res] : nullptr, d.offset, d.size);
    }
}

// Writes the dispatch line with a running number, the pipeline and root hashes and the group
// counts. It then writes one line for each root parameter bound on this list.
void rec_Dispatch(ID3D12GraphicsCommandList *self, UINT x, UINT y, UINT z)
{
    ombrel_list_state *s = list_state(self);
    ombrel_trace_put(trace(), OMBREL_DISPATCH, g_ombrel.dispatch_number++,
                     (unsigned long long)pipeline_hash(s->pso, nullptr), (unsigned long long)root_hash(s->root), x, y, z);
    ombrel_trace_eol(trace());
    static const char *const view_names[] = {"CBV", "SRV", "UAV"};
    for (int i = 0; i < OMBREL_MAX_PARAMS; i++) {
        const ombrel_root_param &p = s->params[i];
        if (!p.kind)
            continue;
        ombrel_trace_put(trace(), OMBREL_DISPATCH_PARAM, i);
        switch (p.kind) {
        case OMBREL_PARAM_TABLE_KIND:
            write_table(p.value);
            break;
        case OMBREL_PARAM_CONSTANTS:
            for (uint32_t k = 0; k < p.count; k++)
                ombrel_trace_put(trace(), OMBREL_PARAM_CONST, p.constants[k]);
            break;
        // Root CBV, SRV and UAV kinds are 2 to 4, so subtracting OMBREL_PARAM_CBV indexes
        // view_names.
        default: {
            uint64_t offset;
            ombrel_resource_entry *e = resource_by_address(p.value, &offset);
            ombrel_trace_put(trace(), OMBREL_PARAM_VIEW, view_names[p.kind - OMBREL_PARAM_CBV], resource_id(e),
                             (unsigned long long)offset);
            if (p.kind == OMBREL_PARAM_CBV && e) {
                // A root CBV dumps from its offset to the buffer's end, capped at
                // OMBREL_ROOT_CBV_DUMP. Example: Width 10000 and offset 8192 leave 1808 bytes.
                uint64_t left = e->desc.Width - offset;
                data_dump(e, offset, left < OMBREL_ROOT_CBV_DUMP ? left : OMBREL_ROOT_CBV_DUMP);
            }
        }
        }
        ombrel_trace_eol(trace());
    }
}

// Both buffers are registered so their ids appear in the line. The source bytes are dumped only
// when it is CPU visible.
void rec_CopyBufferRegion(ID3D12GraphicsCommandList *, ID3D12Resource *dst, UINT64 dst_offset, ID3D12Resource *src,
                          UINT64 src_offset, UINT64 bytes)
{
    ombrel_resource_entry *d = ombrel_register(dst);
    ombrel_resource_entry *s = ombrel_register(src);
    ombrel_trace_put(trace(), OMBREL_COPYBUFFER, resource_id(d), (unsigned long long)dst_offset, resource_id(s),
                     (unsigned long long)src_offset, (unsigned long long)bytes);
    data_dump(s, src_offset, bytes);
    ombrel_trace_eol(trace());
}

void rec_CopyTextureRegion(ID3D12GraphicsCommandList *, const D3D12_TEXTURE_COPY_LOCATION *dst, UINT, UINT, UINT,
                           const D3D12_TEXTURE_COPY_LOCATION *src, const D3D12_BOX *)
{
    if (!dst || !src)
        return;
    ombrel_resource_entry *d = ombrel_register(dst->pResource);
    ombrel_resource_entry *s = ombrel_register(src->pResource);
    ombrel_trace_put(trace(), OMBREL_COPYTEXTURE, resource_id(d), int(dst->Type), resource_id(s), int(src->Type));
    // Only a placed-footprint source has a layout to dump. Its length is RowPitch times Height,
    // for example 256 times 4 gives 1024 bytes from f.Offset. Depth is not counted.
    if (src->Type == D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT) {
        const D3D12_PLACED_SUBRESOURCE_FOOTPRINT &f = src->PlacedFootprint;
        ombrel_trace_put(trace(), OMBREL_FOOTPRINT, (unsigned long long)f.Offset, f.Footprint.Width,
                         f.Footprint.Height, int(f.Footprint.Format), f.Footprint.RowPitch);
        data_dump(s, f.Offset, uint64_t(f.Footprint.RowPitch) * f.Footprint.Height);
    }
    ombrel_trace_eol(trace());
}

void rec_CopyResource(ID3D12GraphicsCommandList *, ID3D12Resource *dst, ID3D12Resource *src)
{
    ombrel_resource_entry *d = ombrel_register(dst);
    ombrel_resource_entry *s = ombrel_register(src);
    ombrel_trace_put(trace(), OMBREL_COPYRESOURCE, resource_id(d), resource_id(s));
    // Whole-resource copies are dumped only for buffer sources, using the full Width.
    if (s && s->desc.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER)
        data_dump(s, 0, s->desc.Width);
    ombrel_trace_eol(trace());
}

void rec_SetPipelineState(ID3D12GraphicsCommandList *self, ID3D12PipelineState *pso) { list_state(self)->pso = pso; }

// A new root signature clears every recorded binding, so a dispatch shows only the parameters set
// after it.
void rec_SetComputeRootSignature(ID3D12GraphicsCommandList *self, ID3D12RootSignature *root)
{
    ombrel_list_state *s = list_state(self);
    s->root = root;
    memset(s->params, 0, sizeof s->params);
}

// Indexes at or above OMBREL_MAX_PARAMS are ignored. Any constants left by an earlier binding at
// this index are cleared.
void set_param(ID3D12GraphicsCommandList *self, UINT index, uint32_t kind, uint64_t value)
{
    if (index >= OMBREL_MAX_PARAMS)
        return;
    ombrel_root_param &p = list_state(self)->params[index];
    p.kind = kind;
    p.value = value;
    p.count = 0;
    memset(p.constants, 0, sizeof p.constants);
}

void rec_SetComputeRootDescriptorTable(ID3D12GraphicsCommandList *self, UINT index, D3D12_GPU_DESCRIPTOR_HANDLE h)
{
    set_param(self, index, OMBREL_PARAM_TABLE_KIND, h.ptr);
}

void set_constants(ID3D12GraphicsCommandList *self, UINT index, UINT count, const uint32_t *values, UINT offset)
{
    // The limit is checked as count > max - offset, which cannot overflow the way offset + count
    // could. Example: offset 60 accepts 4 values but rejects 5.
    if (index >= OMBREL_MAX_PARAMS || offset > OMBREL_MAX_CONSTANTS || count > OMBREL_MAX_CONSTANTS - offset ||
        (count && !values))
        return;
    ombrel_root_param &p = list_state(self)->params[index];
    p.kind = OMBREL_PARAM_CONSTANTS;
    // Only the written range changes, so partial updates accumulate and count tracks the highest
    // end.
    memcpy(p.constants + offset, values, count * sizeof(uint32_t));
    if (offset + count > p.count)
        p.count = offset + count;
}

void rec_SetComputeRoot32BitConstant(ID3D12GraphicsCommandList *self, UINT index, UINT value, UINT offset)
{
    if (offset < OMBREL_MAX_CONSTANTS)
        set_constants(self, index, 1, &value, offset);
}

// The values are read as 32-bit words.
void rec_SetComputeRoot32BitConstants(ID3D12GraphicsCommandList *self, UINT index, UINT count, const void *values,
                                      UINT offset)
{
    set_constants(self, index, count, static_cast<const uint32_t *>(values), offset);
}

// Root views keep only the GPU address. It is resolved to a buffer at dispatch time, so the buffer
// must be registered by then.
void rec_SetComputeRootConstantBufferView(ID3D12GraphicsCommandList *self, UINT index, D3D12_GPU_VIRTUAL_ADDRESS va)
{
    set_param(self, index, OMBREL_PARAM_CBV, va);
}
void rec_SetComputeRootShaderResourceView(ID3D12GraphicsCommandList *self, UINT index, D3D12_GPU_VIRTUAL_ADDRESS va)
{
    set_param(self, index, OMBREL_PARAM_SRV, va);
}
void rec_SetComputeRootUnorderedAccessView(ID3D12GraphicsCommandList *self, UINT index, D3D12_GPU_VIRTUAL_ADDRESS va)
{
    set_param(self, index, OMBREL_PARAM_UAV, va);
}

// A null values array prints zeros. The rectangles are not recorded.
void rec_ClearUnorderedAccessViewUint(ID3D12GraphicsCommandList *, D3D12_GPU_DESCRIPTOR_HANDLE,
                                      D3D12_CPU_DESCRIPTOR_HANDLE, ID3D12Resource *res, const UINT values[4], UINT,
                                      const D3D12_RECT *)
{
    ombrel_resource_entry *e = ombrel_register(res);
    static const UINT zero[4] = {};
    const UINT *v = values ? values : zero;
    ombrel_trace_put(trace(), OMBREL_CLEARUAVUINT, resource_id(e), v[0], v[1], v[2], v[3]);
    ombrel_trace_eol(trace());
}

void rec_ClearUnorderedAccessViewFloat(ID3D12GraphicsCommandList *, D3D12_GPU_DESCRIPTOR_HANDLE,
                                       D3D12_CPU_DESCRIPTOR_HANDLE, ID3D12Resource *res, const float values[4], UINT,
                                       const D3D12_RECT *)
{
    ombrel_resource_entry *e = ombrel_register(res);
    static const float zero[4] = {};
    const float *v = values ? values : zero;
    ombrel_trace_put(trace(), OMBREL_CLEARUAVFLOAT, resource_id(e), double(v[0]), double(v[1]), double(v[2]),
                     double(v[3]));
    ombrel_trace_eol(trace());
}

// ---- Replacements, generated from the call table ----

#define OMBREL_SAVED(iface, method) \
    reinterpret_cast<decltype(iface##Vtbl::method)>(g_ombrel.saved[OMBREL_CALL_##method])
// Runs the original method first and records only on success, so creation records see the created
// object in *out.
#define OMBREL_BODY_AFTER_OK(iface, method, args)   \
    HRESULT hr = OMBREL_SAVED(iface, method) args; \
    if (SUCCEEDED(hr))                             \
        rec_##method args;                         \
    return hr;
// For methods with no result: the original runs, then the call is recorded.
#define OMBREL_BODY_AFTER(iface, method, args) \
    OMBREL_SAVED(iface, method) args;          \
    rec_##method args;
// Records first, then returns whatever the original method returns.
#define OMBREL_BODY_BEFORE(iface, method, args) \
    rec_##method args;                          \
    return OMBREL_SAVED(iface, method) args;
// The static_assert ties each row's slot number to the method's offset in the C method-table
// struct, so a wrong slot fails to compile.
#define OMBREL_HOOK(iface, slot, method, ret, params, args, when)                                        \
    static_assert(offsetof(iface##Vtbl, method) == (slot) * sizeof(void *), #iface "::" #method " slot"); \
    OMBREL_MSABI ret hook_##method params { OMBREL_BODY_##when(iface, method, args) }                    \
    /* Fails to compile when the row's parameters differ from the header's. */                          \
    [[maybe_unused]] constexpr decltype(iface##Vtbl::method) check_##method = &hook_##method;
// Expands to one hook per row of the call table.
OMBREL_CALLS(OMBREL_HOOK)
#undef OMBREL_HOOK

struct call_row {
    const char *iface;
    int slot;
    const char *name;
    void *hook;
};
// Index k here must equal OMBREL_CALL_<method>, because patching stores the original in saved[k]
// while hooks read saved[OMBREL_CALL_<method>].
const call_row call_rows[OMBREL_CALL_COUNT] = {
#define OMBREL_ROW(iface, slot, method, ret, params, args, when) {#iface, slot, #method, (void *)&hook_##method},
    OMBREL_CALLS(OMBREL_ROW)
#undef OMBREL_ROW
};

// Adapter with the signature atexit needs.
void flush_at_exit() { ombrel_flush(); }

}  // namespace

// ---- Registration, patching, installation ----

ombrel_resource_entry *ombrel_register(ID3D12Resource *res)
{
    if (!res)
        return nullptr;
    // A resource already known returns its entry without writing a second RESOURCE line.
    for (int i = 0; i < g_ombrel.resource_count; i++)
        if (g_ombrel.resources[i].res == res)
            return &g_ombrel.resources[i];
    // With the table full, the resource prints as r-1 and is never dumped.
    if (g_ombrel.resource_count >= OMBREL_MAX_RESOURCES)
        return nullptr;
    ombrel_resource_entry &e = g_ombrel.resources[g_ombrel.resource_count];
    e = {};
    e.res = res;
    // The id equals the entry's position, which later lookups rely on.
    e.id = uint32_t(g_ombrel.resource_count++);
    e.desc = ID3D12Resource_GetDesc(res);
    D3D12_HEAP_PROPERTIES props{};
    D3D12_HEAP_FLAGS flags{};
    e.heap_type = SUCCEEDED(ID3D12Resource_GetHeapProperties(res, &props, &flags)) ? int(props.Type) : 0;
    // Only buffers have a GPU address to match in resource_by_address.
    e.va = e.desc.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER ? gpu_address(res) : 0;
    ombrel_trace_put(trace(), OMBREL_RESOURCE, int(e.id), int(e.desc.Dimension), (unsigned long long)e.desc.Width,
                     e.desc.Height, unsigned(e.desc.DepthOrArraySize), unsigned(e.desc.MipLevels), int(e.desc.Format),
                     unsigned(e.desc.Flags), e.heap_type, (unsigned long long)e.va);
    ombrel_trace_eol(trace());
    return &e;
}

int ombrel_page_protection(const void *addr)
{
    FILE *f = fopen("/proc/self/maps", "r");
    if (!f)
        return -1;
    char line[512];
    int prot = -1;
    uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    // Each maps line starts "lo-hi perms". The first mapping that contains addr decides the
    // result.
    while (fgets(line, sizeof line, f)) {
        unsigned long lo, hi;
        char perms[8];
        // %7s fits perms with its terminator.
        if (sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) != 3 || a < lo || a >= hi)
            continue;
        prot = (perms[0] == 'r' ? PROT_READ : 0) | (perms[1] == 'w' ? PROT_WRITE : 0) |
               (perms[2] == 'x' ? PROT_EXEC : 0);
        break;
    }
    fclose(f);
    return prot;
}

// Rounds the slot's address down to its page. Example: with 4096-byte pages, 0x7f001238 gives
// 0x7f001000.
bool ombrel_patch_slot(void **table, int slot, void *hook, void **saved)
{
    void **at = table + slot;
    long page = sysconf(_SC_PAGESIZE);
    void *start = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(at) & ~uintptr_t(page - 1));
    // A slot never straddles pages: tables are pointer-aligned.
    int prot = ombrel_page_protection(at);
    if (prot < 0)
        return false;
    // Write access is added only when missing, keeping the page's other bits.
    if (!(prot & PROT_WRITE) && mprotect(start, size_t(page), prot | PROT_READ | PROT_WRITE) != 0)
        return false;
    *saved = *at;
    *at = hook;
    // The original protection is put back; the result of that call is not checked.
    if (!(prot & PROT_WRITE))
        mprotect(start, size_t(page), prot);
    return true;
}

void ombrel_patch_interface(void **table, const char *iface)
{
    // Only rows of this interface are patched. A row already patched through an earlier table is
    // left alone, so only the first table reached gets that row.
    for (int k = 0; k < OMBREL_CALL_COUNT; k++) {
        const call_row &r = call_rows[k];
        if (strcmp(r.iface, iface) != 0 || g_ombrel.patched[k])
            continue;
        // The same table reached twice (or a table already patched) keeps the
        // first saved method: saving our own hook would make it call itself.
        if (table[r.slot] == r.hook)
            continue;
        // On success the slot's address is kept. On failure the row stays unpatched with saved
        // null, and a message goes to stderr.
        if (ombrel_patch_slot(table, r.slot, r.hook, &g_ombrel.saved[k]))
            g_ombrel.patched[k] = table + r.slot;
        else
            fprintf(stderr, "[ombrel] cannot patch %s::%s\n", r.iface, r.name);
    }
}

bool ombrel_install(ID3D12Device *device, ID3D12GraphicsCommandList *list, const std::string &folder,
                    std::string *err)
{
    // The trace must open first; on failure no table is touched.
    if (!ombrel_trace_open(&g_ombrel.trace, folder, err))
        return false;
    static bool registered = false;
    // Registers the exit flush only once, however many times install runs.
    if (!registered) {
        atexit(flush_at_exit);
        registered = true;
    }
    // A small buffer on an upload heap gives the resource method table.
    D3D12_HEAP_PROPERTIES heap{};
    heap.Type = D3D12_HEAP_TYPE_UPLOAD;
    D3D12_RESOURCE_DESC desc{};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    desc.Width = 256;
    desc.Height = 1;
    desc.DepthOrArraySize = 1;
    desc.MipLevels = 1;
    desc.SampleDesc.Count = 1;
    desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
    ID3D12Resource *probe = nullptr;
    // The probe is created before the device table is patched, so this call goes straight to the
    // device's own method.
    if (SUCCEEDED(ID3D12Device_CreateCommittedResource(device, &heap, D3D12_HEAP_FLAG_NONE, &desc,
                                                       D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                                                       &IID_ID3D12Resource, (void **)&probe)) &&
        probe) {
        g_ombrel.probe = probe;
        ombrel_patch_interface(*reinterpret_cast<void ***>(probe), "ID3D12Resource");
    }
    // The device and list tables are patched after the resource table.
    ombrel_patch_interface(*reinterpret_cast<void ***>(device), "ID3D12Device");
    ombrel_patch_interface(*reinterpret_cast<void ***>(list), "ID3D12GraphicsCommandList");
    return true;
}

void ombrel_mark(const char *text) { ombrel_trace_mark(&g_ombrel.trace, text); }

// A new resource gets its RESOURCE line before the NAME line. A null or unregistrable one is named
// r-1.
void ombrel_name(ID3D12Resource *res, const char *text)
{
    ombrel_resource_entry *e = ombrel_register(res);
    ombrel_trace_put(trace(), OMBREL_NAME, resource_id(e), text);
    ombrel_trace_eol(trace());
}

void ombrel_flush()
{
    // Does nothing before a trace is open.
    if (g_ombrel.trace.f)
        fflush(g_ombrel.trace.f);
}
