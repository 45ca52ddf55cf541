/*
 * Lists the replaced Direct3D 12 methods as an X-macro and numbers them in an enum. A user defines
 * a macro of seven parameters and expands OMBREL_CALLS with it, getting one expansion per row in
 * row order, so everything built from the table agrees on which method is which. Rows of one
 * interface come in ascending slot order. The parameter and argument lists are parenthesised so
 * that their commas reach X as one argument each. The argument list repeats the parameter names,
 * self first, so a replacement can forward the call unchanged. Every row but the last ends in a
 * backslash, so a row added at the end needs one on the row before.
 */
#pragma once
// The Direct3D 12 methods the recorder replaces: one row per method, from
// which come the replacement functions, the saved-method slots, the patch
// list and the methods' names. The slot is the method's index in its
// interface's method table (IUnknown's three first); a static assertion
// checks it against the header's table, and another the parameter list.
//
// when: AFTER_OK records after a successful call (HRESULT methods), AFTER
// records after the call, BEFORE records and then calls.
// iface, slot, method, return type, (self and parameters), (arguments), when
#define OMBREL_CALLS(X)                                                                                  \
    X(ID3D12Device, 11, CreateComputePipelineState, HRESULT,                                              \
      (ID3D12Device * self, const D3D12_COMPUTE_PIPELINE_STATE_DESC *desc, REFIID iid, void **out),      \
      (self, desc, iid, out), AFTER_OK)                                                                  \
    X(ID3D12Device, 14, CreateDescriptorHeap, HRESULT,                                                    \
      (ID3D12Device * self, const D3D12_DESCRIPTOR_HEAP_DESC *desc, REFIID iid, void **out),             \
      (self, desc, iid, out), AFTER_OK)                                                                  \
    X(ID3D12Device, 16, CreateRootSignature, HRESULT,                                                     \
      (ID3D12Device * self, UINT node_mask, const void *blob, SIZE_T size, REFIID iid, void **out),      \
      (self, node_mask, blob, size, iid, out), AFTER_OK)                                                 \
    X(ID3D12Device, 17, CreateConstantBufferView, void,                                                   \
      (ID3D12Device * self, const D3D12_CONSTANT_BUFFER_VIEW_DESC *desc, D3D12_CPU_DESCRIPTOR_HANDLE dst), \
      (self, desc, dst), AFTER)                                                                          \
    X(ID3D12Device, 18, CreateShaderResourceView, void,                                                   \
      (ID3D12Device * self, ID3D12Resource *res, const D3D12_SHADER_RESOURCE_VIEW_DESC *desc,            \
       D3D12_CPU_DESCRIPTOR_HANDLE dst),                                                                 \
      (self, res, desc, dst), AFTER)                                                                     \
    X(ID3D12Device, 19, CreateUnorderedAccessView, void,                                                  \
      (ID3D12Device * self, ID3D12Resource *res, ID3D12Resource *counter,                                \
       const D3D12_UNORDERED_ACCESS_VIEW_DESC *desc, D3D12_CPU_DESCRIPTOR_HANDLE dst),                   \
      (self, res, counter, desc, dst), AFTER)                                                            \
    X(ID3D12Device, 22, CreateSampler, void,                                                              \
      (ID3D12Device * self, const D3D12_SAMPLER_DESC *desc, D3D12_CPU_DESCRIPTOR_HANDLE dst),            \
      (self, desc, dst), AFTER)                                                                          \
    X(ID3D12Device, 23, CopyDescriptors, void,                                                            \
      (ID3D12Device * self, UINT dst_count, const D3D12_CPU_DESCRIPTOR_HANDLE *dst_starts,               \
       const UINT *dst_sizes, UINT src_count, const D3D12_CPU_DESCRIPTOR_HANDLE *src_starts,             \
       const UINT *src_sizes, D3D12_DESCRIPTOR_HEAP_TYPE type),                                          \
      (self, dst_count, dst_starts, dst_sizes, src_count, src_starts, src_sizes, type), AFTER)           \
    X(ID3D12Device, 24, CopyDescriptorsSimple, void,                                                      \
      (ID3D12Device * self, UINT count, D3D12_CPU_DESCRIPTOR_HANDLE dst, D3D12_CPU_DESCRIPTOR_HANDLE src, \
       D3D12_DESCRIPTOR_HEAP_TYPE type),                                                                 \
      (self, count, dst, src, type), AFTER)                                                              \
    X(ID3D12Resource, 11, GetGPUVirtualAddress, D3D12_GPU_VIRTUAL_ADDRESS, (ID3D12Resource * self),       \
      (self), BEFORE)                                                                                    \
    X(ID3D12GraphicsCommandList, 14, Dispatch, void, (ID3D12GraphicsCommandList * self, UINT x, UINT y, UINT z), \
      (self, x, y, z), BEFORE)                                                                           \
    X(ID3D12GraphicsCommandList, 15, CopyBufferRegion, void,                                              \
      (ID3D12GraphicsCommandList * self, ID3D12Resource *dst, UINT64 dst_offset, ID3D12Resource *src,    \
       UINT64 src_offset, UINT64 bytes),                                                                 \
      (self, dst, dst_offset, src, src_offset, bytes), BEFORE)                                           \
    X(ID3D12GraphicsCommandList, 16, CopyTextureRegion, void,                                             \
      (ID3D12GraphicsCommandList * self, const D3D12_TEXTURE_COPY_LOCATION *dst, UINT x, UINT y, UINT z, \
       const D3D12_TEXTURE_COPY_LOCATION *src, const D3D12_BOX *box),                                    \
      (self, dst, x, y, z, src, box), BEFORE)                                                            \
    X(ID3D12GraphicsCommandList, 17, CopyResource, void,                                                  \
      (ID3D12GraphicsCommandList * self, ID3D12Resource *dst, ID3D12Resource *src), (self, dst, src), BEFORE) \
    X(ID3D12GraphicsCommandList, 25, SetPipelineState, void,                                              \
      (ID3D12GraphicsCommandList * self, ID3D12PipelineState *pso), (self, pso), BEFORE)                 \
    X(ID3D12GraphicsCommandList, 29, SetComputeRootSignature, void,                                       \
      (ID3D12GraphicsCommandList * self, ID3D12RootSignature *root), (self, root), BEFORE)               \
    X(ID3D12GraphicsCommandList, 31, SetComputeRootDescriptorTable, void,                                 \
      (ID3D12GraphicsCommandList * self, UINT index, D3D12_GPU_DESCRIPTOR_HANDLE handle),                \
      (self, index, handle), BEFORE)                                                                     \
    X(ID3D12GraphicsCommandList, 33, SetComputeRoot32BitConstant, void,                                   \
      (ID3D12GraphicsCommandList * self, UINT index, UINT value, UINT offset), (self, index, value, offset), BEFORE) \
    X(ID3D12GraphicsCommandList, 35, SetComputeRoot32BitConstants, void,                                  \
      (ID3D12GraphicsCommandList * self, UINT index, UINT count, const void *values, UINT offset),       \
      (self, index, count, values, offset), BEFORE)                                                      \
    X(ID3D12GraphicsCommandList, 37, SetComputeRootConstantBufferView, void,                              \
      (ID3D12GraphicsCommandList * self, UINT index, D3D12_GPU_VIRTUAL_ADDRESS va), (self, index, va), BEFORE) \
    X(ID3D12GraphicsCommandList, 39, SetComputeRootShaderResourceView, void,                              \
      (ID3D12GraphicsCommandList * self, UINT index, D3D12_GPU_VIRTUAL_ADDRESS va), (self, index, va), BEFORE) \
    X(ID3D12GraphicsCommandList, 41, SetComputeRootUnorderedAccessView, void,                             \
      (ID3D12GraphicsCommandList * self, UINT index, D3D12_GPU_VIRTUAL_ADDRESS va), (self, index, va), BEFORE) \
    X(ID3D12GraphicsCommandList, 49, ClearUnorderedAccessViewUint, void,                                  \
      (ID3D12GraphicsCommandList * self, D3D12_GPU_DESCRIPTOR_HANDLE gpu, D3D12_CPU_DESCRIPTOR_HANDLE cpu, \
       ID3D12Resource *res, const UINT values[4], UINT rect_count, const D3D12_RECT *rects),             \
      (self, gpu, cpu, res, values, rect_count, rects), BEFORE)                                          \
    X(ID3D12GraphicsCommandList, 50, ClearUnorderedAccessViewFloat, void,                                 \
      (ID3D12GraphicsCommandList * self, D3D12_GPU_DESCRIPTOR_HANDLE gpu, D3D12_CPU_DESCRIPTOR_HANDLE cpu, \
       ID3D12Resource *res, const float values[4], UINT rect_count, const D3D12_RECT *rects),            \
      (self, gpu, cpu, res, values, rect_count, rects), BEFORE)

// One constant per row, in row order: the nine device rows take 0 to 8, GetGPUVirtualAddress 9,
// Dispatch 10 and ClearUnorderedAccessViewFloat 23, so OMBREL_CALL_COUNT is 24 and can size arrays
// indexed by these constants. Inserting a row renumbers every row after it. Because a constant is
// named after the method alone, two rows may not share a method name, even on different
// interfaces.
enum ombrel_call : int {
// Takes all seven columns, as every X must, and uses only method, pasting it after OMBREL_CALL_.
#define OMBREL_CALL_ENUM(iface, slot, method, ret, params, args, when) OMBREL_CALL_##method,
    // Expands to the 24 enumerators; the helper is undefined right after so its name stays free
    // for other expansions.
    OMBREL_CALLS(OMBREL_CALL_ENUM)
#undef OMBREL_CALL_ENUM
    OMBREL_CALL_COUNT
};
