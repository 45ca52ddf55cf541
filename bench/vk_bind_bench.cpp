// Descriptor binding and vertex input on lavapipe, each beside its plain
// peer in the same program: a warm vk_bind_stage (identical bindings in one
// submission: the set cache answers) against one bare vkUpdateDescriptorSets
// of the same six writes, and vk_input_prepare of an 8-bit indexed draw
// (widening plus one copied vertex stream) against memcpy of the same bytes
// into transient memory, with the transient ring touched once beforehand.
// Run with VK_DRIVER_FILES naming lavapipe and SDL_VIDEO_DRIVER=offscreen.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench_guest.h"
#include "runtime/core/kernel/kernel_internal.h"
#include "runtime/nvn/vulkan/draw/vk_bind.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/exec/vk_exec_state.h"
#include "runtime/nvn/vulkan/draw/vk_input.h"
#include "runtime/nvn/vulkan/pipelines/vk_shaders.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"
#include "runtime/nvn/vulkan/device/vk_transient.h"

namespace {

constexpr uint64_t kGuest = 0x71b0000000ull;

struct bind_rig {
    std::vector<vk_binding_entry> bindings = {
        {0, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER},  {0, 1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER},
        {0, 3, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER},  {0, 4, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER},
        {0, 17, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER}, {0, 32, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER},
    };
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    maxwell_result res{};
    vk_bind_request q{};

    bind_rig()
    {
        bench_reserve_guest();
        setenv("TOLVENAR_HIDDEN", "1", 0);
        if (!g_vk.dev) ui_window_init();
        kernel_set_heap_size(1 << 20);
        plat_commit(kGuest, 1 << 20);
        layout = vk_set_layout(bindings.data(), (uint32_t)bindings.size(), 0, VK_SHADER_STAGE_ALL_GRAPHICS);
        res.cbuf_size[0] = 512;
        res.cbuf_size[3] = 256;
        res.cbuf_size[4] = 1024;
        res.tex_count = 1;
        res.tex[0].handle_offset = 32;
        res.tex[0].type = 1;
        vk_exec_defaults();
        g_exec.uniform_buffers[0][3] = {kGuest, 256};
        g_exec.uniform_buffers[0][4] = {kGuest + 0x1000, 1024};
        q.bindings = bindings.data();
        q.binding_count = (uint32_t)bindings.size();
        q.layout = layout;
        q.stage = 0;
        q.result = &res;
    }
};

bind_rig &rig()
{
    static bind_rig r;
    return r;
}

void BM_BindStageWarm(benchmark::State &state)
{
    bind_rig &r = rig();
    for (auto _ : state) benchmark::DoNotOptimize(vk_bind_stage(&r.q));
}
BENCHMARK(BM_BindStageWarm);

void BM_BareDescriptorUpdate(benchmark::State &state)
{
    bind_rig &r = rig();
    VkDescriptorSet set = vk_bind_stage(&r.q);  // a set of the layout, written once
    vk_transient_alloc t;
    vk_transient(&t, 4096, 256);
    VkDescriptorBufferInfo bufs[5];
    for (auto &b : bufs) b = {t.buffer, t.offset, 256};
    VkDescriptorImageInfo img{vk_default_sampler(1), vk_dummy_view(1), VK_IMAGE_LAYOUT_GENERAL};
    VkWriteDescriptorSet w[6]{};
    for (int i = 0; i < 6; i++) {
        w[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w[i].dstSet = set;
        w[i].dstBinding = r.bindings[i].binding;
        w[i].descriptorCount = 1;
        w[i].descriptorType = (VkDescriptorType)r.bindings[i].type;
        if (i < 5)
            w[i].pBufferInfo = &bufs[i];
        else
            w[i].pImageInfo = &img;
    }
    for (auto _ : state) vkUpdateDescriptorSets(g_vk.dev, 6, w, 0, nullptr);
}
BENCHMARK(BM_BareDescriptorUpdate);

struct input_rig {
    uint64_t idx = kGuest + 0x20000, vb = kGuest + 0x30000;
    uint32_t strides[17] = {16};
    uint32_t divisors[17] = {};
    vk_input_draw d{};
    input_rig()
    {
        rig();
        // Touch the transient ring's chunks once, so that neither benchmark
        // pays for first-touch page faults the other did not.
        for (int i = 0; i < 160; i++) {
            vk_transient_alloc t;
            vk_transient(&t, 1 << 20, 256);
            std::memset(t.mapped, 0, 1 << 20);
            if (i % 16 == 15) {
                vk_full_barrier(vk_cmd());
                renderer_flush();
            }
        }
        for (uint32_t i = 0; i < 300; i++) reinterpret_cast<uint8_t *>(idx)[i] = (uint8_t)(i % 200);
        g_exec.vertex_buffers[0] = {vb, 4096};
        d.mode = 4;
        d.indexed = 1;
        d.index_type = 0;
        d.count = 300;
        d.index_address = idx;
        d.instance_count = 1;
        d.stream_mask = 1;
        d.stream_strides = strides;
        d.stream_divisors = divisors;
    }
};

// Transient memory lives for one submission: submit now and then.
void submit_every(benchmark::State &state, uint64_t &n)
{
    if (++n % 20000) return;
    state.PauseTiming();
    vk_full_barrier(vk_cmd());
    renderer_flush();
    state.ResumeTiming();
}

void BM_InputPrepare8Bit(benchmark::State &state)
{
    static input_rig r;
    vk_input_plan p;
    uint64_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(vk_input_prepare(&r.d, &p));
        submit_every(state, n);
    }
}
BENCHMARK(BM_InputPrepare8Bit);

void BM_InputPeerMemcpy(benchmark::State &state)
{
    static input_rig r;
    uint64_t n = 0;
    for (auto _ : state) {
        // The same bytes into the same kind of memory: transient allocations.
        vk_transient_alloc a, b;
        vk_transient(&a, 300 * 2 + 4, 4);
        vk_transient(&b, 16 * 200 + 256, 256);
        std::memcpy(a.mapped, reinterpret_cast<const void *>(r.idx), 300);
        std::memcpy(b.mapped, reinterpret_cast<const void *>(r.vb), 16 * 200 + 256);
        benchmark::DoNotOptimize(a.mapped);
        submit_every(state, n);
    }
}
BENCHMARK(BM_InputPeerMemcpy);

}  // namespace
