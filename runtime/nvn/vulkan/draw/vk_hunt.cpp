/* Hunt mode: the developer steps through the distinct fragment shaders of
 * the previous frame one at a time (F6, F7; Shift for tens), the draws of
 * the chosen one skipped, until the culprit of a broken picture is found;
 * F8 saves it to skip_fs.txt for good, F5 ends the stepping. The hotkey
 * words are set by the input thread; a request is taken whole here. */
#include <algorithm>
#include <cstdio>

#include "runtime/nvn/vulkan/draw/vk_draw_internal.h"
#include "runtime/services/input.h"

namespace {

/* A step request is taken only when there is something to step through;
 * the input thread may have added to it meanwhile, so only the part read
 * is taken away. */
int32_t take_step(int count)
{
    const int32_t d = __atomic_load_n(&g_hunt_step, __ATOMIC_ACQUIRE);
    if (!d || count == 0) return 0;
    __atomic_fetch_sub(&g_hunt_step, d, __ATOMIC_ACQ_REL);
    return d;
}

bool take(int32_t *word) { return __atomic_exchange_n(word, 0, __ATOMIC_ACQ_REL) != 0; }

void new_candidates(vk_hunt *h)
{
    std::copy(h->seen, h->seen + h->seen_count, h->candidates);
    h->candidate_count = h->seen_count;
    std::sort(h->candidates, h->candidates + h->candidate_count);
    h->seen_count = 0;
    h->last_seen = 0;
}

void step(vk_hunt *h, int32_t d)
{
    const int count = h->candidate_count;
    long s = h->step >= 0 ? (long)h->step + d : d < 1 ? (long)d + count : (long)d - 1;
    s = std::clamp(s, 0L, (long)count - 1);
    h->step = (int)s;
    h->current = h->candidates[s];
    std::fprintf(stderr, "[hunt] %d/%d: se salta el fragment shader %016llx%c", h->step + 1, count,
                 (unsigned long long)h->current, '\n');
}

void save(vk_hunt *h, vk_fs_list *skip, const char *path)
{
    if (!h->current || skip->n >= VK_FS_LIST_MAX) return;
    // A failed append loses only the file's line: this run skips it anyway.
    if (FILE *f = std::fopen(path, "a")) {
        std::fprintf(f, "%016llx\n", (unsigned long long)h->current);
        std::fclose(f);
    }
    vk_fs_list_add(skip, h->current);
    std::fprintf(stderr, "[hunt] GUARDADO en skip_fs.txt: fragment shader %016llx%c", (unsigned long long)h->current,
                 '\n');
    h->step = -1;
    h->current = 0;
}

}  // namespace

extern "C" {

void vk_hunt_frame(vk_hunt *h, uint64_t frame, vk_fs_list *skip, const char *path)
{
    if (h->started && h->frame == frame) return;
    if (!h->started) h->step = -1;
    h->started = 1;
    h->frame = frame;
    new_candidates(h);
    if (take(&g_hunt_reset)) {
        h->step = -1;
        h->current = 0;
        std::fprintf(stderr, "[hunt] saltos desactivados%c", '\n');
    }
    if (const int32_t d = take_step(h->candidate_count)) step(h, d);
    if (take(&g_hunt_save)) save(h, skip, path);
}

void vk_hunt_note(vk_hunt *h, uint64_t fp)
{
    if (!fp || fp == h->last_seen) return;
    h->last_seen = fp;
    if (h->seen_count >= VK_HUNT_MAX || std::find(h->seen, h->seen + h->seen_count, fp) != h->seen + h->seen_count)
        return;
    h->seen[h->seen_count++] = fp;
}

}  // extern "C"
