/* The draw's fragment fingerprint: the program table's byte hash of the
 * bound fragment stage, kept for the last code address seen, so that a run
 * of draws with one fragment shader hashes its 512 bytes once. */
#include "runtime/nvn/nvn_program.h"
#include "runtime/nvn/vulkan/draw/vk_draw_internal.h"
#include "runtime/nvn/vulkan/pipelines/vk_program.h"

namespace {

constexpr uint32_t kCodeSizeZero = 0x10000; /* a code size of 0 reads as this */

struct fingerprint_memo {
    uint64_t code;
    uint64_t fingerprint;
} g_memo;

/* The stage's bytes as the translator reads them: its snapshot when it has
 * one (the game may reuse the code's memory), else the code in place. */
uint64_t fingerprint_of(const nvn_program_stage &s)
{
    if (s.snapshot) return vk_fragment_fingerprint(s.snapshot, nvn_program_snapshot_size(s.snapshot));
    return vk_fragment_fingerprint(reinterpret_cast<const void *>(s.code), s.code_size ? s.code_size : kCodeSizeZero);
}

}  // namespace

extern "C" uint64_t vk_draw_fingerprint(const nvn_program *np)
{
    if (!np || !(np->stage_mask >> NVN_STAGE_FRAGMENT & 1)) return 0;
    const nvn_program_stage &s = np->stages[NVN_STAGE_FRAGMENT];
    if (!s.code) return 0;
    if (s.code != g_memo.code) g_memo = {s.code, fingerprint_of(s)};
    return g_memo.fingerprint;
}
