// Maxwell translator speed: translation time per 1,000 instructions, and the
// share it takes next to shaderc compiling the text it produces (the aim is
// at most 10 %).
#include <benchmark/benchmark.h>
#include <shaderc/shaderc.h>

#include <chrono>
#include <vector>

#include "runtime/nvn/maxwell.h"
#include "tests/runtime/nvn/shader_harness_encode.h"

using namespace shader_harness;

namespace {

// A branchy fragment program of about `count` instructions: straight-line
// integer work, predicated blocks inside reconvergence regions, and loops
// with break and continue.
std::vector<uint8_t> make_program(int count)
{
    program p;
    unsigned r = 0;
    while ((int)(p.words().size() * 3 / 4) < count - 24) {
        p.add(mov32i(r % 32, 0x1000u + r));
        p.add(iadd_r((r + 1) % 32, r % 32, (r + 2) % 32));
        p.add(isetp_i(CMP_LT, r % 32, 100, {r % 6, PT}));
        uint32_t s = p.add_forward(ssy(0));
        uint32_t b = p.add_forward(guard(bra(0), r % 6));
        p.add(iadd32i((r + 3) % 32, (r + 3) % 32, 7));
        p.add(sync_());
        p.set_target(b, p.add(iadd32i((r + 4) % 32, (r + 4) % 32, 9)));
        p.add(sync_());
        p.set_target(s, p.add(mov_r((r + 5) % 32, (r + 1) % 32)));
        uint32_t k = p.add_forward(pbk(0));
        uint32_t head = p.add(iadd32i(40, 40, 1));
        p.add(isetp_i(CMP_GT, 40, 3, {6, PT}));
        p.add(guard(brk(), 6));
        p.add_to(bra(0), head);
        p.set_target(k, p.add(mov32i(40, 0)));
        r += 3;
    }
    p.add(exit_());
    p.finish();
    header h;
    h.fragment(0xFFFF);
    return p.graphics_code(h.bytes);
}

maxwell_options options()
{
    maxwell_options o{};
    o.glsl = 1;
    for (auto &t : o.target_types) t = 2;
    return o;
}

void BM_MaxwellTranslate(benchmark::State &state)
{
    std::vector<uint8_t> code = make_program((int)state.range(0));
    maxwell_options o = options();
    int insts = 0;
    for (auto _ : state) {
        maxwell_result *r = maxwell_translate(code.data(), (uint32_t)code.size(), MAXWELL_STAGE_FRAGMENT, &o);
        insts = r->inst_count;
        benchmark::DoNotOptimize(r->text);
        maxwell_free(r);
    }
    state.SetItemsProcessed(state.iterations() * insts);
    state.counters["insts"] = insts;
}
BENCHMARK(BM_MaxwellTranslate)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Both steps on the same program; "translate_share" is translation time over
// shaderc compile time.
void BM_MaxwellTranslateVsCompile(benchmark::State &state)
{
    std::vector<uint8_t> code = make_program(1000);
    maxwell_options o = options();
    shaderc_compiler_t compiler = shaderc_compiler_initialize();
    shaderc_compile_options_t copts = shaderc_compile_options_initialize();
    shaderc_compile_options_set_target_env(copts, shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_2);
    shaderc_compile_options_set_optimization_level(
        copts, state.range(0) ? shaderc_optimization_level_performance : shaderc_optimization_level_zero);
    double translate_s = 0, compile_s = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        maxwell_result *r = maxwell_translate(code.data(), (uint32_t)code.size(), MAXWELL_STAGE_FRAGMENT, &o);
        auto t1 = std::chrono::steady_clock::now();
        shaderc_compilation_result_t cr = shaderc_compile_into_spv(compiler, r->text, strlen(r->text),
                                                                   shaderc_fragment_shader, "bench", "main", copts);
        auto t2 = std::chrono::steady_clock::now();
        if (shaderc_result_get_compilation_status(cr) != shaderc_compilation_status_success)
            state.SkipWithError(shaderc_result_get_error_message(cr));
        shaderc_result_release(cr);
        maxwell_free(r);
        translate_s += std::chrono::duration<double>(t1 - t0).count();
        compile_s += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["translate_us"] = benchmark::Counter(translate_s * 1e6 / (double)state.iterations());
    state.counters["compile_us"] = benchmark::Counter(compile_s * 1e6 / (double)state.iterations());
    state.counters["translate_share"] = compile_s > 0 ? translate_s / compile_s : 0;
    shaderc_compile_options_release(copts);
    shaderc_compiler_release(compiler);
}
BENCHMARK(BM_MaxwellTranslateVsCompile)->Arg(0)->Arg(1)->ArgName("optimized")->Unit(benchmark::kMillisecond);

}  // namespace
