/* The binding's trace lines: "[tex-fix]" and "[glitch]" lines of textures
 * that sample black, "[wsamp]" of scene targets sampled at two scales, the
 * constant-buffer traces of debug frames and the buffer-4 dump of
 * TAVO_DUMP_FS_HASH's shader. Each is a developer's view; none changes what
 * is bound. Executor thread. */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/nvn/nvn_pools.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/vulkan/draw/vk_bind.h"
#include "runtime/nvn/vulkan/draw/vk_bind_internal.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/exec/vk_exec_records.h"
#include "runtime/nvn/vulkan/exec/vk_exec_state.h"
#include "runtime/nvn/vulkan/exec/vk_pass.h"
#include "runtime/nvn/vulkan/frame/vk_present.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"

namespace {

// Caps on the lines: the mismatch line stops after 2000, the empty-slot "[glitch]" line after 400,
// and vk_bind_tex_fix remembers at most 128 keys. Once its table is full, a key it has not seen is
// not stored, so that key's line prints on every call.
constexpr uint32_t kGlitchLines = 2000, kEmptySlotLines = 400, kTexFixKept = 128;
// The cb4 dump prints matching draws 0 to 5, then every draw whose number divides by 200 (200,
// 400, ...), stops after 100 lines, and shows at most 12 floats per line.
constexpr uint32_t kCb4First = 6, kCb4Every = 200, kCb4Lines = 100, kCb4Floats = 12;
// Stage numbers as the callers pass them: 0 is the vertex stage and 1 the fragment stage.
constexpr int kStageVertex = 0, kStageFragment = 1;

}  // namespace

// Zero until the first program is named, so a line printed before then shows shader 0.
vk_bind_program_names g_vk_bind_names;

/* "[tex-fix]" once per (shader, stage, unit, pool slot, type), 128 kept. */
void vk_bind_tex_fix(const char *why, int stage, int unit, uint32_t pool_slot, int type, const nvn_texture *t)
{
    // One uint64_t and four 4-byte fields pack into 24 bytes with no padding, so the memcmp over
    // the whole struct compares exactly these fields.
    struct key {
        uint64_t shader;
        int stage, unit;
        uint32_t slot;
        int type;
    };
    static key seen[kTexFixKept];
    static uint32_t count;
    // The shader is the fragment fingerprint when it is non-zero, otherwise the fragment code. The
    // same shader seen with and without a fingerprint therefore makes two keys and two lines.
    const key k{g_vk_bind_names.fp ? g_vk_bind_names.fp : g_vk_bind_names.fs, stage, unit, pool_slot, type};
    // A linear scan over the at most 128 stored keys, once per call.
    for (uint32_t i = 0; i < count; i++)
        if (std::memcmp(&seen[i], &k, sizeof k) == 0) return;
    if (count < kTexFixKept) seen[count++] = k;
    std::fprintf(stderr, "[tex-fix] %s: stage %d unit %d pool slot %u, shader type %d, texture target %u fmt %#x %ux%u, fs %llx%c",
                 why, stage, unit, pool_slot, type, t ? t->target : 0u, t ? t->format : 0u, t ? t->width : 0u,
                 t ? t->height : 0u, (unsigned long long)g_vk_bind_names.fs, '\n');
}

/* TAVO_GLITCH_WATCH (a non-zero number): units that sample an empty pool
 * entry. */
void vk_bind_empty_slot_lines(int stage, int unit, uint32_t pool_slot, int type)
{
    // Read once, on the first call. Any non-zero number turns these lines on, so
    // TAVO_GLITCH_WATCH=0 leaves them off while still turning on vk_bind_mismatch_line, which only
    // asks whether the variable is present.
    static const bool watch = vkx::env_number("TAVO_GLITCH_WATCH", 0) != 0;
    if (!watch) return;
    static uint32_t lines;
    if (lines < kEmptySlotLines) {
        lines++;
        std::fprintf(stderr, "[glitch] frame %llu: stage %d unit %d samples empty pool slot %u (vs %llx fs %llx)\n",
                     (unsigned long long)vk_frame_counter(), stage, unit, pool_slot, (unsigned long long)g_vk_bind_names.vs,
                     (unsigned long long)g_vk_bind_names.fs);
    }
    // Reached only while the watch is on. The null texture makes the line's target, format and
    // size print as 0.
    vk_bind_tex_fix("ranura vacia (textura dummy)", stage, unit, pool_slot, type, nullptr);
}

/* TAVO_GLITCH_WATCH (present): a texture whose view cannot take the
 * shader's type samples black. */
void vk_bind_mismatch_line(int stage, int unit, uint32_t pool_slot, int type, const nvn_texture *t,
                   const nvn_texture_pool_entry *e)
{
    static const bool watch = std::getenv("TAVO_GLITCH_WATCH") != nullptr;
    static uint32_t lines;
    // The equality test holds the count at exactly kGlitchLines. `t` and `e` are dereferenced
    // without checks, so both must be non-null.
    if (!watch || lines == kGlitchLines) return;
    lines++;
    std::fprintf(stderr,
                 "[glitch] frame %llu present %llu: stage %d unit %d pool slot %u: shader type %d, texture %llx target "
                 "%u fmt %#x %ux%ux%u (vs %llx fs %llx) - black; slot registered in frame %u, held target %u "
                 "before%c",
                 (unsigned long long)vk_frame_counter(), (unsigned long long)renderer_present_count(), stage, unit,
                 pool_slot, type, (unsigned long long)t->address, t->target, t->format, t->width, t->height, t->depth,
                 (unsigned long long)g_vk_bind_names.vs, (unsigned long long)g_vk_bind_names.fs, e->present_count, e->previous_target,
                 '\n');
}

/* TAVO_TRACE_WIDE on a debug frame: a scene target sampled outside the
 * vertex stage with two different scales. */
void vk_bind_wide_sample_line(int stage, int unit, const nvn_texture *t, const float scale[2])
{
    static const bool trace = std::getenv("TAVO_TRACE_WIDE") != nullptr;
    const vk_tex_backend *b = t->backend;
    // `t->backend` is read before any check, so `t` must be non-null even when tracing is off. A
    // line prints only when the two scale components differ, for example 1.5 and 1.0.
    if (!trace || g_debug_frame != 1 || stage == kStageVertex || scale[0] == scale[1] || !b || !b->scene_target)
        return;
    // Render target 0's size prints as 0x0 when no colour target is bound. Viewport 0 is always
    // read.
    const nvn_texture *rt = g_exec.color_count > 0 ? g_exec.color_targets[0] : nullptr;
    const float *vp = g_exec.viewports[0];
    std::fprintf(stderr,
                 "[wsamp] stage %d fs %llx slot %d tex %ux%u alloc %ux%u sc %.3f,%.3f lvl %u rt %ux%u vp %.0f %.0f "
                 "%.0f %.0f\n",
                 stage, (unsigned long long)g_vk_bind_names.fs, unit, t->width, t->height, b->width, b->height, (double)scale[0],
                 (double)scale[1], t->levels, rt ? rt->width : 0u, rt ? rt->height : 0u, (double)vp[0], (double)vp[1],
                 (double)vp[2], (double)vp[3]);
}


/* TAVO_TRACE_CB: absent 0, "2" 2, anything else 1; only on debug frames. */
int vk_bind_cb_trace(void)
{
    // The environment is read once. For example "2" gives 2, while "1", "0" or "" each give 1.
    static const int level = [] {
        const char *v = std::getenv("TAVO_TRACE_CB");
        return !v ? 0 : std::strcmp(v, "2") == 0 ? 2 : 1;
    }();
    // The debug frame is checked on every call, so the level applies only while g_debug_frame is
    // set.
    return g_debug_frame ? level : 0;
}

// No trace level is checked here: every call prints one line per bound storage buffer.
void vk_bind_trace_storage(int stage)
{
    for (int k = 0; k < EXEC_STORAGE_BUFFERS; k++) {
        const exec_range r = g_exec.storage_buffers[stage][k];
        // A slot whose address is 0 counts as unbound and prints nothing.
        if (!r.address) continue;
        std::fprintf(stderr, "[sbuf] pass %d stage %d s%d addr %llx size %llu :", g_pass.frame_passes, stage, k,
                     (unsigned long long)r.address, (unsigned long long)r.size);
        // Up to 12 words are printed, stopping at the first word whose 4*(i+1)-byte prefix
        // vk_exec_guest_range refuses. If only the first 20 bytes pass, 5 words print.
        for (uint64_t i = 0; i < 12 && vk_exec_guest_range(r.address, 4 * (i + 1), 0); i++) {
            uint32_t w;
            // The guest address is used directly as a host pointer. The range check above is what
            // guards the read.
            std::memcpy(&w, reinterpret_cast<const void *>(r.address + 4 * i), 4);
            std::fprintf(stderr, " %08x", w);
        }
        std::fputc('\n', stderr);
    }
}

void vk_bind_trace_cbuf(int stage, uint32_t n, uint64_t address, uint64_t size, const void *bytes)
{
    const int level = vk_bind_cb_trace();
    if (!level) return;
    // Zero-filled, so a buffer shorter than 16 bytes shows zeros after its own bytes. A size of 8
    // fills only f[0] and f[1].
    float f[4] = {};
    std::memcpy(f, bytes, std::min<uint64_t>(size, sizeof f));
    std::fprintf(stderr, "[cb] stage %d k %d addr %llx size %llu : %g %g %g %g\n", stage, (int)n,
                 (unsigned long long)address, (unsigned long long)size, f[0], f[1], f[2], f[3]);
    // The full dump needs level 2, the fragment stage and at least 16 bytes.
    if (level != 2 || stage != kStageFragment || size <= 15) return;
    std::fprintf(stderr, "[cbfull] k %d size %llu (pass %d)\n", (int)n, (unsigned long long)size, g_pass.frame_passes);
    const auto *v = static_cast<const float *>(bytes);
    // Whole 16-byte rows only, at most 64 of them (1024 bytes). A size of 40 prints rows 0 and 1,
    // and its last 8 bytes are not shown.
    for (uint64_t row = 0; row < 64 && 16 * (row + 1) <= size; row++)
        std::fprintf(stderr, "[cbfull]  %2llu: %10.5g %10.5g %10.5g %10.5g\n", (unsigned long long)row, v[4 * row],
                     v[4 * row + 1], v[4 * row + 2], v[4 * row + 3]);
}


uint64_t vk_bind_dump_hash(void)
{
    // Parsed as hexadecimal once. A value with no hex digits gives 0, which the callers treat as
    // unset.
    static const uint64_t v = [] {
        const char *e = std::getenv("TAVO_DUMP_FS_HASH");
        return e ? std::strtoull(e, nullptr, 16) : 0ull;
    }();
    return v;
}

/* TAVO_DUMP_FS_HASH's shader: its fragment buffer 4, the first 6 draws and
 * every 200th after (100 lines at most). */
void vk_bind_cb4_line(const vk_bind_request *q, uint64_t address, uint64_t bound, uint64_t used)
{
    static uint32_t draws, lines;
    // A fingerprint of 0 never matches. The line cap is tested before the draw is counted, so once
    // 100 lines are out, draws stop being counted.
    if (!q->fs_fingerprint || q->fs_fingerprint != vk_bind_dump_hash() || lines == kCb4Lines) return;
    const uint32_t n = draws++;
    // n counts matching draws from 0. Draws 0 to 5 print, 6 to 199 do not, and then 200, 400 and
    // so on print.
    if (n >= kCb4First && n % kCb4Every) return;
    lines++;
    // A bound of 0 means the used size alone limits the read. For example, bound 32 and used 100
    // give 8 floats, while bound 0 and used 100 give 12.
    const uint32_t floats = (uint32_t)std::min<uint64_t>(kCb4Floats, std::min(bound ? bound : used, used) / 4);
    std::string text;
    // snprintf truncates any piece longer than 95 characters.
    char part[96];
    std::snprintf(part, sizeof part, "[tex-fix] cb4 draw#%u addr %llx bound %llu used %llu, first %u floats:", n,
                  (unsigned long long)address, (unsigned long long)bound, (unsigned long long)used, floats);
    text = part;
    // One check covers every float to be printed. When it refuses, the header still prints, with
    // no values.
    const bool readable = vk_exec_guest_range(address, (uint64_t)floats * 4, 0);
    for (uint32_t i = 0; readable && i < floats; i++) {
        float f;
        std::memcpy(&f, reinterpret_cast<const void *>(address + 4ull * i), sizeof f);
        std::snprintf(part, sizeof part, " %g", (double)f);
        text += part;
    }
    // The line is built whole and written with a single fputs, so it reaches stderr in one call.
    text += '\n';
    std::fputs(text.c_str(), stderr);
}
