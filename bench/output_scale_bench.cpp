// Output scale per presented frame against a plain function call: the
// fixed modes, the dynamic controller, and an out-of-line call that only
// fills the result record.
#include <benchmark/benchmark.h>

#include "runtime/core/settings.h"
#include "runtime/nvn/vulkan/temporal/output_scale.h"
#include "runtime/nvn/vulkan/temporal/output_scale_internal.h"

namespace {

// Fills the record straight from its arguments (width and height go in twice) and returns it;
// noinline and the memory clobber keep the call and the store from being folded away, so this
// prices a bare out-of-line call.
__attribute__((noinline)) output_scale_result *plain_call(double w, double h, int wide, double now, double gpu,
                                                          output_scale_result *out)
{
    *out = output_scale_result{w, h, (double)wide, now, gpu, w, h};
    benchmark::ClobberMemory();
    return out;
}

// Each variant differs only in resolution mode, upscaler and which function runs; quality 2 and 60
// fps stay fixed.
void run(benchmark::State &state, uint32_t resolution, uint32_t upscaler, bool plain)
{
    settings_reset_defaults();
    g_settings.resolution = resolution;
    g_settings.upscaler = upscaler;
    g_settings.upscale_quality = 2;
    g_settings.fps = 60;
    // Reset after the settings change, so scaler state from an earlier run does not carry over.
    output_scale_reset();
    output_scale_result r{};
    double now = 1.0;
    for (auto _ : state) {
        // One presented frame per iteration at 60 fps: after 60 iterations now is 2.0.
        now += 1.0 / 60.0;
        benchmark::DoNotOptimize(plain ? plain_call(2560, 1440, 1, now, 12.0, &r)
                                       : output_scale(2560, 1440, 1, now, 12.0, &r));
    }
    // Restores defaults so the benchmarks that follow start from the same state.
    settings_reset_defaults();
    output_scale_reset();
}

void BM_OutputScaleMatch(benchmark::State &state) { run(state, SETTINGS_RES_MATCH, SETTINGS_UPSCALER_BILINEAR, false); }
BENCHMARK(BM_OutputScaleMatch);

void BM_OutputScaleBalancedGrid(benchmark::State &state) { run(state, SETTINGS_RES_MATCH, SETTINGS_UPSCALER_FSR3, false); }
BENCHMARK(BM_OutputScaleBalancedGrid);

void BM_OutputScaleDynamic(benchmark::State &state) { run(state, SETTINGS_RES_DYNAMIC, SETTINGS_UPSCALER_BILINEAR, false); }
BENCHMARK(BM_OutputScaleDynamic);

void BM_OutputScalePlainCall(benchmark::State &state) { run(state, SETTINGS_RES_MATCH, SETTINGS_UPSCALER_BILINEAR, true); }
BENCHMARK(BM_OutputScalePlainCall);

}  // namespace
