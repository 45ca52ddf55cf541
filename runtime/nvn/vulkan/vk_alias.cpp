/* The copy-alias table. */
#include <cstdio>
#include <cstdlib>

#include "runtime/nvn/vulkan/vk_alias.h"

namespace {

// Capacity of the entries array; count is the number of live entries that vk_alias_stats reports.
constexpr int kAliases = 8;

struct alias {
    nvn_texture *src, *dst;
    uint64_t src_image, dst_image;
};

struct alias_table {
    alias entries[kAliases];
    int count;
    // Running totals that vk_alias_stats prints. Each call prints the current values and does not
    // reset them.
    uint64_t made, renamed, stencil_only, copied_later;
} g_alias;

}  // namespace

extern "C" {

int vk_alias_count(void) { return g_alias.count; }

void vk_alias_resolve(nvn_texture *texture, uint32_t covered, const char *reason)
{
    (void)covered;
    (void)reason;
    // With no live entries there is nothing to resolve, so a null texture and an empty table take
    // the same early return.
    if (!texture || g_alias.count == 0) return;
}

nvn_texture *vk_alias_follow(nvn_texture *texture) { return texture; }

void vk_alias_stats(void)
{
    std::fprintf(stderr, "[vk] copy alias: %llu made, %llu renamed, %llu stencil-only, %llu copied later (live %d)\n",
                 (unsigned long long)g_alias.made, (unsigned long long)g_alias.renamed,
                 (unsigned long long)g_alias.stencil_only, (unsigned long long)g_alias.copied_later, g_alias.count);
}

// Reads TOLVENAR_VK_COPY_OPT once. The function-local static is initialised on the first call
// only, and later calls return the stored value. An unset or empty variable gives 1, "2" gives 2,
// and text with no leading digits gives 0 through atoi.
int vk_copy_opt(void)
{
    static const int opt = [] {
        const char *v = std::getenv("TOLVENAR_VK_COPY_OPT");
        return v && *v ? std::atoi(v) : 1;
    }();
    return opt;
}

}  // extern "C"
