#pragma once
// Shared pieces of the shader-service tests: a private working folder (the
// caches live under cache/ of the working directory), the SPIR-V tools run
// on words, and compiling without the device (the route's API version set
// through the seam).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/nvn/vulkan/pipelines/spirv_internal.h"
#include "tests/support/test_util.h"

namespace shk {

constexpr uint32_t API_1_3 = (1u << 22) | (3u << 12);
constexpr uint32_t API_1_2 = (1u << 22) | (2u << 12);

// Moves into a fresh folder with no caches for one test, and back after it.
struct work_dir {
    tavo_test::TempDir dir;
    std::string old;
    work_dir()
    {
        char buf[4096];
        old = getcwd(buf, sizeof buf) ? buf : ".";
        EXPECT_EQ(chdir(dir.path.c_str()), 0);
        spirv_cache_reset();
    }
    ~work_dir()
    {
        spirv_cache_reset();
        EXPECT_EQ(chdir(old.c_str()), 0);
    }
};

inline std::vector<uint32_t> compile(const char *glsl, int stage, const char *name = "test")
{
    size_t n = 0;
    uint32_t *w = vk_glsl_to_spirv(glsl, stage, name, &n);
    std::vector<uint32_t> out;
    if (w) out.assign(w, w + n);
    std::free(w);
    return out;
}

inline std::string write_words(const std::string &path, const std::vector<uint32_t> &w)
{
    tavo_test::write_file(path, std::string(reinterpret_cast<const char *>(w.data()), w.size() * 4));
    return path;
}

// spirv-val for the route's environment; "" when valid, else its output.
inline std::string spirv_val(const std::vector<uint32_t> &w, const std::string &env = "vulkan1.3")
{
    tavo_test::TempDir d;
    tavo_test::RunResult r = tavo_test::run({"/usr/bin/spirv-val", "--target-env", env, write_words(d.file("m.spv"), w)});
    return r.exit_code == 0 ? "" : r.out + r.err + " (exit " + std::to_string(r.exit_code) + ")";
}

inline std::string spirv_dis(const std::vector<uint32_t> &w)
{
    tavo_test::TempDir d;
    return tavo_test::run({"/usr/bin/spirv-dis", "--raw-id", write_words(d.file("m.spv"), w)}).out;
}

}  // namespace shk
