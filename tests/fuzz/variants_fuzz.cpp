// The shader variants files as a user's cache folder and the package hold
// them: cache/variants.bin and the seed, merged at the first load, then a
// record appended. Every record kept passes the buildable check, none is
// kept twice, each key goes through the canonical form and the device's
// depth-format change, and the file the load wrote reads back to the same
// records.
// Input parts: cache/variants.bin, data/variants_seed.bin, a record to append.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "runtime/nvn/vulkan/pipelines/vk_prewarm_internal.h"
#include "runtime/nvn/vulkan/pipelines/vk_variants.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

[[noreturn]] void fail(const char *what, size_t index)
{
    std::fprintf(stderr, "fuzz: variants: %s (record %zu)\n", what, index);
    std::abort();
}

std::vector<variant_record> known()
{
    const variant_record *list = nullptr;
    const size_t n = vk_variants_known(&list);
    return std::vector<variant_record>(list, list + n);
}

bool same(const std::vector<variant_record> &a, const std::vector<variant_record> &b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::vector<std::string> p = fuzz_target::parts(data, size, 3);
    const fuzz_target::in_scratch here;
    vk_variants_reset();
    fuzz_target::write_file(VARIANTS_FILE, p[0]);
    if (p.size() > 1) fuzz_target::write_file(VARIANTS_SEED_FILE, p[1]);
    vk_variants_load();
    std::vector<variant_record> list = known();
    std::set<uint64_t> hashes;
    for (size_t i = 0; i < list.size(); i++) {
        const variant_record &r = list[i];
        if (!vk_variant_record_ok(&r)) fail("a record kept fails the buildable check", i);
        if (!hashes.insert(vk_variant_hash(&r)).second) fail("a record is kept twice", i);
        vk_pipeline_key k = r.key, on_device;
        vk_pipeline_canon(&k);
        vk_pipeline_hash(&k);
        vk_variant_key_for_device(&r.key, VK_FORMAT_D32_SFLOAT_S8_UINT, &on_device);
        if (!vk_variant_record_ok(&r)) fail("the key's forms changed the record", i);
    }
    if (p.size() > 2) {
        variant_record r;
        std::memset(&r, 0, sizeof r);
        std::memcpy(&r, p[2].data(), std::min(p[2].size(), sizeof r));
        if (vk_variant_append(&r)) list.push_back(r);
    }
    // The file now holds what is known: a second process reads the same.
    std::remove(VARIANTS_SEED_FILE);
    vk_variants_reset();
    vk_variants_load();
    if (!same(known(), list)) fail("the written file reads back to other records", list.size());
    vk_variants_reset();
    return 0;
}
