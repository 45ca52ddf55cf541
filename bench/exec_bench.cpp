// The command-list interpreter's walk of a list of state records against a
// memcpy of the same bytes: the walk should cost little more than reading
// the bytes once. The list holds one million records that only copy state
// (viewports, scissors, textures, uniform buffers, pools), as a game's
// binding-heavy frame does.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_guest.h"
#include "runtime/nvn/nvn.h"
#include "runtime/nvn/vulkan/vk_exec.h"
#include "runtime/nvn/vulkan/vk_exec_state.h"

namespace {

constexpr uint64_t kListBase = 0x7100000000ull;
constexpr uint32_t kRecords = 1000000;

struct state_list {
    uint64_t bytes = 0;
};

/* Writes the list once: four record shapes in turn, then an end record. */
const state_list &make_list()
{
    static state_list l = [] {
        bench_reserve_guest();
        const uint64_t cap = (uint64_t)kRecords * 112 + 4096;
        plat_commit(kListBase, cap);
        uint64_t at = kListBase;
        auto rec = [&at](uint32_t op, std::initializer_list<uint64_t> x, uint32_t payload) {
            auto *r = reinterpret_cast<nvn_command_record *>(at);
            std::memset(r, 0, 80 + payload);
            r->op = op;
            r->size = 80 + payload;
            int i = 0;
            for (uint64_t v : x) r->x[i++] = v;
            at += r->size;
        };
        for (uint32_t i = 0; i < kRecords; i++) {
            switch (i & 3) {
            case 0: rec(NVN_CMD_SET_VIEWPORTS, {0, 1}, 16); break;
            case 1: rec(NVN_CMD_BIND_TEXTURES, {1, i & 15, 2}, 16); break;
            case 2: rec(NVN_CMD_BIND_UNIFORM_BUFFERS, {0, 1, 2}, 32); break;
            default: rec(NVN_CMD_SET_TEXTURE_POOL, {i}, 0); break;
            }
        }
        rec(NVN_CMD_END, {}, 0);
        state_list out;
        out.bytes = at - kListBase;
        return out;
    }();
    return l;
}

void BM_ExecWalkStateList(benchmark::State &state)
{
    const state_list &l = make_list();
    vk_exec_defaults();
    for (auto _ : state) {
        vk_exec_list(kListBase, 0);
        benchmark::DoNotOptimize(g_exec.texture_pool);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)l.bytes);
}

void BM_MemcpyStateListBytes(benchmark::State &state)
{
    const state_list &l = make_list();
    std::vector<uint8_t> dst(l.bytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), reinterpret_cast<const void *>(kListBase), l.bytes);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)l.bytes);
}

}  // namespace

BENCHMARK(BM_ExecWalkStateList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyStateListBytes)->Unit(benchmark::kMillisecond);
