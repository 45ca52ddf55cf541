// The SPIR-V caches as a damaged or foreign cache folder leaves them: the
// pack's index and records and a loose file, looked up by every key the
// index names; and modules as a compile stores them (after the vertex-stage
// patch, as a compile's words get it), which must come back unchanged when
// they are fit for the device. Words taken from the cache go where cached
// words go: the walk that accepts them and the binding reflection.
// Input parts: cache/spirv.idx, cache/spirv.pack (the word "loose" instead
// runs the loose-file cache alone), the loose file of the index's first
// key, then modules to store (an 8-byte key, then the words).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/nvn/vulkan/pipelines/spirv_internal.h"
#include "runtime/nvn/vulkan/pipelines/vk_program.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

constexpr uint32_t k_api_1_3 = (1u << 22) | (3u << 12);
constexpr size_t k_max_lookups = 64;

[[noreturn]] void fail(const char *what, uint64_t key)
{
    std::fprintf(stderr, "fuzz: spirv cache: %s (key %016llx)\n", what, (unsigned long long)key);
    std::abort();
}

// What a program build does with cached words.
void use_words(const uint32_t *words, size_t count, uint32_t max_version, uint64_t key)
{
    if (!spirv_accept(words, count * 4, max_version)) fail("words taken from the cache fail the walk", key);
    vk_binding_entry bindings[VK_PROGRAM_MAX_BINDINGS];
    vk_reflect(words, count, bindings, VK_PROGRAM_MAX_BINDINGS);
}

// The vertex-stage patch of a compile's words. A compiler numbers its ids
// densely: a module whose id bound lies past what any module of the cache
// may hold is none it makes.
std::vector<uint32_t> patched(const std::vector<uint32_t> &words, uint32_t max_version, uint64_t key)
{
    if (words.size() < 5 || words[3] > SPIRV_MAX_WORDS) return words;
    size_t n = 0;
    uint32_t *p = spirv_no_contraction(words.data(), words.size(), &n);
    if (!p) return words;
    std::vector<uint32_t> out(p, p + n);
    std::free(p);
    if (spirv_accept(words.data(), words.size() * 4, max_version) &&
        !spirv_accept(out.data(), out.size() * 4, max_version))
        fail("the vertex patch broke the module", key);
    return out;
}

// A lookup; the damaged entry's offset it reports, for a store.
uint64_t look(uint64_t key, uint32_t max_version, std::vector<uint32_t> *got)
{
    size_t n = 0;
    uint64_t damaged = 0;
    uint32_t *w = spirv_cache_lookup(key, max_version, &n, &damaged);
    if (w) {
        use_words(w, n, max_version, key);
        if (got) got->assign(w, w + n);
        std::free(w);
    }
    return damaged;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    unsetenv("TAVO_SPIRV_LOOSE");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::vector<std::string> p = fuzz_target::parts(data, size, 8);
    const fuzz_target::in_scratch here;
    spirv_cache_reset();
    const bool loose = p.size() > 1 && p[1] == "loose";
    if (loose)
        setenv("TAVO_SPIRV_LOOSE", "1", 1);
    else
        unsetenv("TAVO_SPIRV_LOOSE");
    fuzz_target::write_file("cache/spirv.idx", p[0]);
    if (p.size() > 1 && !loose) fuzz_target::write_file("cache/spirv.pack", p[1]);

    std::vector<uint64_t> keys;
    for (size_t at = 0; at + sizeof(spirv_index_entry) <= p[0].size() && keys.size() < k_max_lookups;
         at += sizeof(spirv_index_entry)) {
        spirv_index_entry e;
        std::memcpy(&e, p[0].data() + at, sizeof e);
        keys.push_back(e.key);
    }
    keys.push_back(1);
    if (p.size() > 2) {
        char path[64];
        std::snprintf(path, sizeof path, "cache/spirv/%016llx.spv", (unsigned long long)keys[0]);
        fuzz_target::write_file(path, p[2]);
    }
    for (uint32_t max_version : {spirv_max_version(k_api_1_3), 0x10500u})
        for (uint64_t key : keys) look(key, max_version, nullptr);

    const uint32_t max_version = spirv_max_version(k_api_1_3);
    for (size_t i = 3; i < p.size(); i++) {
        if (p[i].size() < 8) continue;
        uint64_t key;
        std::memcpy(&key, p[i].data(), 8);
        std::vector<uint32_t> words((p[i].size() - 8) / 4);
        if (!words.empty()) std::memcpy(words.data(), p[i].data() + 8, words.size() * 4);
        words = patched(words, max_version, key);
        const bool fit = spirv_accept(words.data(), words.size() * 4, max_version);
        if (fit) use_words(words.data(), words.size(), max_version, key);
        std::vector<uint32_t> before;
        const uint64_t damaged = look(key, max_version, &before);
        if (!before.empty() && !damaged) continue;  // the cache holds this key already
        spirv_cache_store(key, words.data(), words.size(), damaged);
        std::vector<uint32_t> after;
        look(key, max_version, &after);
        if (fit && after != words) fail("a module fit for the device did not come back as stored", key);
    }
    spirv_cache_reset();
    return 0;
}
