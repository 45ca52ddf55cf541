// The tool's device objects. The call texts are those of the calls made here,
// so a failure line names exactly what failed.
#include "tools/ombrel/ombrel_gpu.h"

#include <cstdio>

// Evaluates the call once and, on failure, stores the text, the result and the line of this check
// in *fail and returns false from the enclosing function. It therefore needs a `fail` pointer in
// scope and a bool return. The do/while(0) makes it act as a single statement, and __LINE__
// expands at the use site, so the reported line is the check's own.
#define OMBREL_CHECK(call_expr, text)                    \
    do {                                                 \
        HRESULT hr_ = (call_expr);                       \
        if (FAILED(hr_)) {                               \
            *fail = {text, long(hr_), __LINE__};         \
            return false;                                \
        }                                                \
    } while (0)

// The objects are made in dependency order: the queue, allocator, list and fence need the device,
// and the list needs the allocator. On the first failure it returns false, and whatever was
// already created stays in g.
bool ombrel_gpu_create(ombrel_gpu *g, ombrel_failure *fail)
{
    OMBREL_CHECK(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, &IID_ID3D12Device, (void **)&g->device),
                 "D3D12CreateDevice(NULL, D3D_FEATURE_LEVEL_11_0, &IID_ID3D12Device, (void**)&device)");
    // Only the type is set; priority, flags and node mask stay zero.
    D3D12_COMMAND_QUEUE_DESC qd{};
    qd.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
    OMBREL_CHECK(ID3D12Device_CreateCommandQueue(g->device, &qd, &IID_ID3D12CommandQueue, (void **)&g->queue),
                 "ID3D12Device_CreateCommandQueue(device, &qd, &IID_ID3D12CommandQueue, (void**)&queue)");
    OMBREL_CHECK(ID3D12Device_CreateCommandAllocator(g->device, D3D12_COMMAND_LIST_TYPE_DIRECT,
                                                     &IID_ID3D12CommandAllocator, (void **)&g->allocator),
                 "ID3D12Device_CreateCommandAllocator(device, D3D12_COMMAND_LIST_TYPE_DIRECT, "
                 "&IID_ID3D12CommandAllocator, (void**)&allocator)");
    // A new command list starts open for recording, so the caller can record at once;
    // ombrel_execute_and_wait closes it before submitting.
    OMBREL_CHECK(ID3D12Device_CreateCommandList(g->device, 0, D3D12_COMMAND_LIST_TYPE_DIRECT, g->allocator, nullptr,
                                                &IID_ID3D12GraphicsCommandList, (void **)&g->list),
                 "ID3D12Device_CreateCommandList(device, 0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator, NULL, "
                 "&IID_ID3D12GraphicsCommandList, (void**)&list)");
    OMBREL_CHECK(ID3D12Device_CreateFence(g->device, 0, D3D12_FENCE_FLAG_NONE, &IID_ID3D12Fence, (void **)&g->fence),
                 "ID3D12Device_CreateFence(device, 0, D3D12_FENCE_FLAG_NONE, &IID_ID3D12Fence, (void**)&fence)");
    // The event call returns no HRESULT, so a null handle is turned into E_FAIL for the macro to
    // report it.
    g->fence_event = vkd3d_create_event();
    OMBREL_CHECK(g->fence_event ? S_OK : E_FAIL, "vkd3d_create_event()");
    return true;
}

// Each call raises fence_value by one: the fence starts at 0, so the first call signals and waits
// for 1, the second for 2. The allocator may only be reset after the GPU has finished the list,
// which is why both resets follow the wait. Afterwards the list is open again for the next frame's
// recording.
bool ombrel_execute_and_wait(ombrel_gpu *g, ombrel_failure *fail)
{
    OMBREL_CHECK(ID3D12GraphicsCommandList_Close(g->list), "ID3D12GraphicsCommandList_Close(list)");
    ID3D12CommandList *lists[] = {(ID3D12CommandList *)g->list};
    ID3D12CommandQueue_ExecuteCommandLists(g->queue, 1, lists);
    // The increment comes before the signal so that the awaited value is always above the fence's
    // current one.
    OMBREL_CHECK(ID3D12CommandQueue_Signal(g->queue, g->fence, ++g->fence_value),
                 "ID3D12CommandQueue_Signal(queue, fence, ++fence_value)");
    OMBREL_CHECK(ID3D12Fence_SetEventOnCompletion(g->fence, g->fence_value, g->fence_event),
                 "ID3D12Fence_SetEventOnCompletion(fence, fence_value, fence_event)");
    // Any wait result other than the object being signalled counts as failure.
    OMBREL_CHECK(vkd3d_wait_event(g->fence_event, VKD3D_INFINITE) == VKD3D_WAIT_OBJECT_0 ? S_OK : E_FAIL,
                 "vkd3d_wait_event(fence_event, VKD3D_INFINITE)");
    OMBREL_CHECK(ID3D12CommandAllocator_Reset(g->allocator), "ID3D12CommandAllocator_Reset(allocator)");
    OMBREL_CHECK(ID3D12GraphicsCommandList_Reset(g->list, g->allocator, nullptr),
                 "ID3D12GraphicsCommandList_Reset(list, allocator, NULL)");
    return true;
}

namespace {

// This helper is shared by ombrel_buffer and ombrel_texture. It passes no optimized clear value
// and uses the caller's text for a failure, but the line recorded is the one in this helper. It
// returns null on failure.
ID3D12Resource *committed(ombrel_gpu *g, D3D12_HEAP_TYPE type, const D3D12_RESOURCE_DESC &desc,
                          D3D12_RESOURCE_STATES state, const char *text, ombrel_failure *fail)
{
    D3D12_HEAP_PROPERTIES heap{};
    heap.Type = type;
    ID3D12Resource *r = nullptr;
    HRESULT hr = ID3D12Device_CreateCommittedResource(g->device, &heap, D3D12_HEAP_FLAG_NONE, &desc, state, nullptr,
                                                      &IID_ID3D12Resource, (void **)&r);
    if (FAILED(hr)) {
        *fail = {text, long(hr), __LINE__};
        return nullptr;
    }
    return r;
}

}  // namespace

ID3D12Resource *ombrel_buffer(ombrel_gpu *g, D3D12_HEAP_TYPE type, uint64_t size, ombrel_failure *fail)
{
    D3D12_RESOURCE_DESC desc{};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    desc.Width = size;
    desc.Height = 1;
    desc.DepthOrArraySize = 1;
    desc.MipLevels = 1;
    desc.SampleDesc.Count = 1;
    desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
    // Upload heaps must start in generic read and readback heaps in copy destination. For example,
    // a readback buffer gets COPY_DEST, and a default-heap buffer gets COMMON.
    D3D12_RESOURCE_STATES state = type == D3D12_HEAP_TYPE_UPLOAD     ? D3D12_RESOURCE_STATE_GENERIC_READ
                                  : type == D3D12_HEAP_TYPE_READBACK ? D3D12_RESOURCE_STATE_COPY_DEST
                                                                     : D3D12_RESOURCE_STATE_COMMON;
    // Only default-heap buffers may allow unordered access; upload and readback heaps keep no
    // flags.
    if (type == D3D12_HEAP_TYPE_DEFAULT)
        desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
    return committed(g, type, desc, state,
                     "ID3D12Device_CreateCommittedResource(device, &heap, D3D12_HEAP_FLAG_NONE, &desc, type == "
                     "D3D12_HEAP_TYPE_UPLOAD ? D3D12_RESOURCE_STATE_GENERIC_READ : D3D12_RESOURCE_STATE_COPY_DEST, "
                     "NULL, &IID_ID3D12Resource, (void**)&r)",
                     fail);
}

ID3D12Resource *ombrel_texture(ombrel_gpu *g, DXGI_FORMAT format, uint32_t width, uint32_t height,
                               D3D12_RESOURCE_FLAGS flags, ombrel_failure *fail)
{
    D3D12_RESOURCE_DESC desc{};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    desc.Width = width;
    desc.Height = height;
    desc.DepthOrArraySize = 1;
    desc.MipLevels = 1;
    desc.Format = format;
    desc.SampleDesc.Count = 1;
    // An unknown layout lets the driver choose the texture's tiling, unlike the row-major layout
    // of buffers.
    desc.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
    desc.Flags = flags;
    return committed(g, D3D12_HEAP_TYPE_DEFAULT, desc, D3D12_RESOURCE_STATE_COMMON,
                     "ID3D12Device_CreateCommittedResource(device, &heap, D3D12_HEAP_FLAG_NONE, &desc, "
                     "D3D12_RESOURCE_STATE_COMMON, NULL, &IID_ID3D12Resource, (void**)&r)",
                     fail);
}

// Subresource 0 covers every resource made here, since each has one mip and one array slice.
void ombrel_barrier(ID3D12GraphicsCommandList *list, ID3D12Resource *res, D3D12_RESOURCE_STATES from,
                    D3D12_RESOURCE_STATES to)
{
    D3D12_RESOURCE_BARRIER b{};
    b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    b.Transition.pResource = res;
    b.Transition.Subresource = 0;
    b.Transition.StateBefore = from;
    b.Transition.StateAfter = to;
    ID3D12GraphicsCommandList_ResourceBarrier(list, 1, &b);
}

void ombrel_failure_print(const ombrel_failure &f)
{
    // A failure without call text prints "?" in its place.
    fprintf(stderr, "%s failed: 0x%08lx (line %d)\n", f.call ? f.call : "?", (unsigned long)f.hr, f.line);
}
