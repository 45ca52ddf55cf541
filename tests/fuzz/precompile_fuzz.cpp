// What the precompile mode reads: a game file scanned for shader
// containers (in it and in its compressed chunks), the state files a dead
// run left (the in-flight keys and the skip list), and a variants file of
// any record size read against the shaders the scan found.
// Input parts: the game file, cache/precompile_inflight.bin,
// cache/precompile_skip.txt, the variants file.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include "runtime/nvn/vulkan/pipelines/vk_precompile_internal.h"
#include "shared/precompile_files.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

[[noreturn]] void fail(const char *what, size_t index)
{
    std::fprintf(stderr, "fuzz: precompile: %s (%zu)\n", what, index);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::vector<std::string> p = fuzz_target::parts(data, size, 4);
    const fuzz_target::in_scratch here;
    pc_run r;
    pc_scan_bytes(&r.t, reinterpret_cast<const uint8_t *>(p[0].data()), p[0].size(), false);
    for (size_t i = 0; i < r.t.shaders.size(); i++) {
        const pc_shader &s = *r.t.shaders[i];
        // The translator may read the first code size (0 meaning 0x10000) from the copy.
        if (s.code.size() < (s.code_size ? s.code_size : 0x10000u)) fail("a shader's copy is shorter than its code", i);
        if (s.stage != 0 && s.stage != 1) fail("a shader of another stage", i);
    }
    for (size_t i = 0; i < r.t.programs.size(); i++) {
        const pc_program &g = r.t.programs[i];
        if (g.vs < 0 || (size_t)g.vs >= r.t.shaders.size() || g.fs >= (int32_t)r.t.shaders.size() ||
            r.t.shaders[g.vs]->stage != 0 || (g.fs >= 0 && r.t.shaders[g.fs]->stage != 1))
            fail("a program names no vertex shader or a wrong fragment shader", i);
    }
    if (p.size() > 1) fuzz_target::write_file(PRECOMPILE_INFLIGHT, p[1]);
    if (p.size() > 2) fuzz_target::write_file(PRECOMPILE_SKIP, p[2]);
    std::unordered_set<uint64_t> skip;
    pc_inflight_recover(&skip);
    if (p.size() > 3) {
        fuzz_target::write_file("variants.bin", p[3]);
        pc_read_variants(&r, "variants.bin");
        for (size_t i = 0; i < r.seeds.size(); i++)
            if (r.seeds[i].vs < 0 || (size_t)r.seeds[i].vs >= r.t.shaders.size() ||
                r.seeds[i].fs >= (int32_t)r.t.shaders.size())
                fail("a seed entry names a shader the scan did not find", i);
        for (const pc_recorded &rec : r.recorded)
            if (rec.record.size() != r.record_size) fail("recorded pipelines of two record sizes", rec.record.size());
    }
    return 0;
}
