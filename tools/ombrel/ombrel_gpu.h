#pragma once
// The tool's own Direct3D 12 objects and the few steps it takes with them.
// Every step that fails reports the call it made, its result and the line of
// the check, as the tool prints it: "%s failed: 0x%08lx (line %d)".
#include <cstdint>

#include "tools/ombrel/ombrel_d3d12.h"

struct ombrel_failure {
    const char *call = nullptr;   // the text of the failing call
    long hr = 0;
    int line = 0;
};

struct ombrel_gpu {
    ID3D12Device *device = nullptr;
    ID3D12CommandQueue *queue = nullptr;
    ID3D12CommandAllocator *allocator = nullptr;
    ID3D12GraphicsCommandList *list = nullptr;
    ID3D12Fence *fence = nullptr;
    HANDLE fence_event = nullptr;
    uint64_t fence_value = 0;
};

// Device (default adapter, feature level 11_0: vkd3d refuses 12_0), direct
// queue, allocator, list (no initial pipeline), fence and event.
bool ombrel_gpu_create(ombrel_gpu *g, ombrel_failure *fail);
// Close, execute, signal, wait without a time limit, reset allocator and list.
bool ombrel_execute_and_wait(ombrel_gpu *g, ombrel_failure *fail);
// A row-major buffer on an upload (generic read) or readback (copy
// destination) heap, or on the default heap (common, UAV allowed).
ID3D12Resource *ombrel_buffer(ombrel_gpu *g, D3D12_HEAP_TYPE type, uint64_t size, ombrel_failure *fail);
// A 2D texture on the default heap: one mip, one sample, initial state common.
ID3D12Resource *ombrel_texture(ombrel_gpu *g, DXGI_FORMAT format, uint32_t width, uint32_t height,
                               D3D12_RESOURCE_FLAGS flags, ombrel_failure *fail);
// Records a transition barrier of subresource 0.
void ombrel_barrier(ID3D12GraphicsCommandList *list, ID3D12Resource *res, D3D12_RESOURCE_STATES from,
                    D3D12_RESOURCE_STATES to);
// Prints the failure line on standard error.
void ombrel_failure_print(const ombrel_failure &f);
