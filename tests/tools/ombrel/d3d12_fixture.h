#pragma once
// Test fixture: real Direct3D 12 work of the kind the upscaler does, made on a
// given device and list through vkd3d: a versioned root signature (table,
// constants, root views, static sampler), two compute pipelines from the same
// bytecode, shader-visible and staging heaps with every view kind, both
// descriptor copies, root arguments, a dispatch that writes a known pattern,
// buffer and texture copies and UAV clears. The recorder tests and the
// stand-in upscaler library both drive it.
#include <cstdint>
#include <string>
#include <vector>

#include "tools/ombrel/ombrel_d3d12.h"

constexpr uint32_t FIXTURE_UPLOAD_SIZE = 1u << 20;
constexpr uint32_t FIXTURE_SCRATCH_SIZE = 1u << 16;
constexpr uint32_t FIXTURE_SMALL_SIZE = 4096;
constexpr uint32_t FIXTURE_VISIBLE = 32;   // descriptors of the shader-visible heap
constexpr uint32_t FIXTURE_AUX = 16;       // the aux texture is FIXTURE_AUX square

struct fixture_d3d12 {
    ID3D12Device *device = nullptr;
    ID3D12RootSignature *root = nullptr;
    std::vector<uint8_t> root_blob;
    std::vector<uint8_t> shader;
    ID3D12PipelineState *pso[2] = {};
    ID3D12DescriptorHeap *visible = nullptr;    // CBV/SRV/UAV, shader-visible
    ID3D12DescriptorHeap *staging = nullptr;    // CBV/SRV/UAV, CPU only
    ID3D12DescriptorHeap *samplers = nullptr;   // samplers, shader-visible
    ID3D12Resource *upload = nullptr;    // FIXTURE_UPLOAD_SIZE bytes, byte k = k * 7 + k / 256
    ID3D12Resource *small = nullptr;     // FIXTURE_SMALL_SIZE upload bytes, byte k = 255 - k % 256
    ID3D12Resource *scratch = nullptr;   // FIXTURE_SCRATCH_SIZE default-heap bytes
    ID3D12Resource *copy = nullptr;      // FIXTURE_SMALL_SIZE default-heap bytes
    ID3D12Resource *aux = nullptr;       // FIXTURE_AUX square R16G16B16A16_FLOAT, UAV
    ID3D12Resource *output_seen = nullptr;   // output moved to the UAV state
    UINT inc = 0;
};

// The byte patterns of the two upload buffers.
uint8_t fixture_upload_byte(uint64_t k);
uint8_t fixture_small_byte(uint64_t k);

bool fixture_d3d12_setup(fixture_d3d12 *f, ID3D12Device *device, std::string *err);
// One frame's work. The dispatch writes (x, y, c0, c1) as half floats into
// every pixel of output (width and height multiples of 8, R16G16B16A16_FLOAT,
// unordered access allowed); output is left in the unordered-access state.
void fixture_d3d12_record(fixture_d3d12 *f, ID3D12GraphicsCommandList *list, ID3D12Resource *output, uint32_t width,
                          uint32_t height, uint32_t c0, uint32_t c1);
// The half float of a small whole number (exact below 2048).
uint16_t fixture_half_of(uint32_t n);
