/* The draw's fragment fingerprint. Hashing 512 bytes at every draw would
 * cost more than the rest of a like draw's set-up, so the last code address
 * and its fingerprint are kept: runs of draws share one program. */
#include "runtime/nvn/vulkan/draw/vk_fingerprint.h"

#include "runtime/core/plat/plat.h"
#include "runtime/nvn/nvn_program.h"
#include "runtime/nvn/vulkan/pipelines/vk_program.h"

namespace {

/* Bytes 48..559 of the code are hashed; fewer readable bytes read as zeros. */
constexpr uint64_t kHashedEnd = 48 + 512;

struct memo {
    uint64_t code;
    uint64_t fingerprint;
} g_memo;
uint64_t g_current;

/* The readable bytes of the fragment code from its start, at most the
 * hashed end: a snapshot's own size, or what lies inside the guest window. */
uint64_t readable(const nvn_program_stage &s)
{
    if (s.snapshot) return nvn_program_snapshot_size(s.snapshot);
    if (!plat_guest_contains(s.code, 1)) return 0;
    const uint64_t left = PLAT_GUEST_HIGH - s.code;
    return left < kHashedEnd ? left : kHashedEnd;
}

}  // namespace

extern "C" {

uint64_t vk_draw_fingerprint(const nvn_program *program)
{
    const nvn_program_stage *fs =
        program && (program->stage_mask >> NVN_STAGE_FRAGMENT & 1) ? &program->stages[NVN_STAGE_FRAGMENT] : nullptr;
    if (!fs || !fs->code) return g_current = 0;
    if (g_memo.code != fs->code) {
        const uint64_t avail = readable(*fs);
        const void *src = fs->snapshot ? fs->snapshot : reinterpret_cast<const void *>(fs->code);
        g_memo = {fs->code, avail ? vk_fragment_fingerprint(src, avail) : 0};
    }
    return g_current = g_memo.fingerprint;
}

uint64_t vk_draw_fingerprint_current(void) { return g_current; }

void vk_draw_fingerprint_reset(void)
{
    g_memo = {};
    g_current = 0;
}

}  // extern "C"
