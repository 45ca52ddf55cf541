// Test-only program: compiles GLSL files through the real compiler service
// (with its caches under cache/ of the working directory) and prints per
// file "hit", "miss" or "fail", the file and a hash of the words.
//
// usage: shaders_compile_tool [--api 1.2|1.3] FILE...
// The stage comes from the extension: .vert .frag .geom, anything else compute.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/nvn/vulkan/pipelines/spirv_internal.h"

namespace {

int stage_of(const std::string &f)
{
    auto ends = [&](const char *x) { return f.size() >= std::strlen(x) && f.compare(f.size() - std::strlen(x), std::string::npos, x) == 0; };
    return ends(".vert") ? VK_STAGE_VERTEX : ends(".frag") ? VK_STAGE_FRAGMENT : ends(".geom") ? VK_STAGE_GEOMETRY : VK_STAGE_COMPUTE;
}

bool slurp(const char *path, std::string *out)
{
    FILE *f = std::fopen(path, "rb");
    if (!f) return false;
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out->append(buf, n);
    std::fclose(f);
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    uint32_t api = (1u << 22) | (3u << 12);
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--api") == 0) {
        api = std::strcmp(argv[2], "1.2") == 0 ? (1u << 22) | (2u << 12) : api;
        first = 3;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: shaders_compile_tool [--api 1.2|1.3] FILE...\n");
        return 2;
    }
    spirv_api_override(api);
    int failed = 0;
    for (int i = first; i < argc; i++) {
        std::string text;
        if (!slurp(argv[i], &text)) {
            std::printf("fail %s 0\n", argv[i]);
            failed++;
            continue;
        }
        const uint64_t hits = g_spirv_hits.load();
        size_t n = 0;
        uint32_t *w = vk_glsl_to_spirv(text.c_str(), stage_of(argv[i]), argv[i], &n);
        uint64_t h = 0xcbf29ce484222325ull;
        for (size_t b = 0; w && b < n * 4; b++) h = (h ^ reinterpret_cast<const unsigned char *>(w)[b]) * 0x100000001b3ull;
        std::printf("%s %s %016llx\n", !w ? "fail" : g_spirv_hits.load() != hits ? "hit" : "miss", argv[i],
                    (unsigned long long)h);
        std::fflush(stdout);
        failed += !w;
        std::free(w);
    }
    return failed ? 1 : 0;
}
