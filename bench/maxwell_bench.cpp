// Maxwell translator speed: translation time per 1,000 instructions, and the
// share it takes next to shaderc compiling the text it produces (the aim is
// at most 10 %): a branchy integer program, and a 4,000-instruction program
// mixing every instruction family in every operand form.
#include <benchmark/benchmark.h>
#include <shaderc/shaderc.h>

#include <chrono>
#include <vector>

#include <random>

#include "runtime/nvn/maxwell/maxwell.h"
#include "runtime/nvn/maxwell/maxwell_internal.h"
#include "tests/runtime/nvn/maxwell/shader_harness_encode.h"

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

maxwell_options options();

// About `count` instructions drawn from every decodable opcode pattern with
// random fields, keeping those that translate in a fragment shader.
std::vector<uint8_t> make_mixed_program(int count)
{
    std::vector<uint16_t> tops;
    for (uint32_t t = 0; t < 65536; t++) {
        uint64_t w = (uint64_t)t << 48;
        if (!mx_in_cf_range(w) && !mx_is_sync(w) && !mx_is_bar(w) && maxwell_decode(w)) tops.push_back((uint16_t)t);
    }
    std::mt19937_64 rng(4000);
    maxwell_options o = options();
    header h;
    h.fragment(0xFFFF);
    auto code_of = [&](const std::vector<uint64_t> &insns) {
        program p;
        for (uint64_t w : insns) p.add(w);
        p.add(exit_());
        p.finish();
        return p.graphics_code(h.bytes);
    };
    auto translates = [&](const std::vector<uint64_t> &insns) {
        std::vector<uint8_t> code = code_of(insns);
        maxwell_result *r = maxwell_translate(code.data(), (uint32_t)code.size(), MAXWELL_STAGE_FRAGMENT, &o);
        bool ok = r->text != nullptr;
        maxwell_free(r);
        return ok;
    };
    std::vector<uint64_t> insns, batch;
    while ((int)insns.size() < count) {
        uint64_t w = ((uint64_t)tops[rng() % tops.size()] << 48) | (rng() & 0x0000FFFFFFFFFFFFull);
        // Few texture handles, so that the slots suffice.
        if (maxwell_decode(w)->name[0] == 't') w &= ~(0x1FF0ull << 36);
        if (!translates({w})) continue;
        batch.push_back(w);
        if (batch.size() < 32) continue;
        // The whole program must still translate: one handle used with two
        // types, or constant buffer 17 beside guest memory, fail it; a batch
        // that breaks it is dropped.
        std::vector<uint64_t> next = insns;
        next.insert(next.end(), batch.begin(), batch.end());
        if (translates(next)) insns = next;
        batch.clear();
    }
    return code_of(insns);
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
    static const std::vector<uint8_t> mixed = make_mixed_program(4000);
    std::vector<uint8_t> code = state.range(1) ? mixed : make_program(1000);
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
        if (!r->text) {
            state.SkipWithError(r->error);
            maxwell_free(r);
            break;
        }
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
BENCHMARK(BM_MaxwellTranslateVsCompile)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->ArgNames({"optimized", "mixed4000"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
