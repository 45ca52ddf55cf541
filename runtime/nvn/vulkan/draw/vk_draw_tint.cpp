/* The game tint split: an instanced draw whose instances the game marks
 * gold one by one is drawn as runs of like instances, each run with its own
 * tint record. The split only asks the hooks it is given, so tests can
 * drive it with their own; the draw passes the game's. */
#include <cstring>

#include "runtime/game/pot_hooks.h"
#include "runtime/nvn/vulkan/draw/vk_draw_internal.h"

namespace {

uint32_t one_run(const vk_tint_draw *d, vk_tint_run *runs)
{
    runs[0] = {0, d->instance_count, 0};
    return 1;
}

/* The buffer holds a record for each instance from the first on. */
bool records_fit(const vk_tint_draw *d)
{
    const uint64_t need = ((uint64_t)d->first_instance + d->instance_count) * VK_TINT_INSTANCE_BYTES;
    return d->sb0_address && d->sb0_size >= need;
}

}  // namespace

extern "C" {

const vk_tint_hooks *vk_tint_game_hooks(void)
{
    static const vk_tint_hooks hooks = {pot_glow_active, pot_instance_gold, pot_gold_tint};
    return &hooks;
}

uint32_t vk_tint_split(const vk_tint_draw *d, const vk_tint_hooks *h, vk_tint_run runs[VK_TINT_RUNS_MAX])
{
    if (d->instance_count < 2 || !d->fs_reads_tint || !records_fit(d)) return one_run(d, runs);
    if (!h->glow_active || !h->glow_active() || !h->instance_gold) return one_run(d, runs);
    uint32_t n = 0;
    for (uint32_t i = 0; i < d->instance_count; i++) {
        const uint64_t at = d->sb0_address + ((uint64_t)d->first_instance + i) * VK_TINT_INSTANCE_BYTES;
        const int r = h->instance_gold(reinterpret_cast<const void *>(at));
        if (n && runs[n - 1].result == r) {
            runs[n - 1].count++;
            continue;
        }
        // A change of answer past the last run gives up the split.
        if (n == VK_TINT_RUNS_MAX) return one_run(d, runs);
        runs[n++] = {i, 1, r};
    }
    return n;
}

void vk_tint_record(const vk_tint_hooks *h, int result, uint8_t record[VK_TINT_RECORD_BYTES])
{
    std::memset(record, 0, VK_TINT_RECORD_BYTES);
    if (result == 1 && h->gold_tint) h->gold_tint(record);
}

}  // extern "C"
