/* Compute dispatch: the bound program's compute shader, translated once
 * per code address, compiled on a shader worker and dispatched with its
 * descriptor set. Shaders that reach guest memory through the memory map
 * get exactly the heap ranges their storage buffers name copied into the
 * fast device buffer and back, instead of reading host memory through the
 * import. */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "runtime/core/plat/plat.h"
#include "runtime/nvn/maxwell/maxwell.h"
#include "runtime/nvn/nvn.h"
#include "runtime/nvn/nvn_pools.h"
#include "runtime/nvn/nvn_program.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/vulkan/draw/vk_bind.h"
#include "runtime/nvn/vulkan/draw/vk_feedback.h"
#include "runtime/nvn/vulkan/exec/vk_compute_internal.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/exec/vk_exec_records.h"
#include "runtime/nvn/vulkan/draw/vk_gmem.h"
#include "runtime/nvn/vulkan/exec/vk_alias.h"
#include "runtime/nvn/vulkan/exec/vk_copy.h"
#include "runtime/nvn/vulkan/exec/vk_pass.h"
#include "runtime/nvn/vulkan/frame/vk_timing.h"
#include "runtime/nvn/vulkan/pipelines/vk_program.h"
#include "runtime/nvn/vulkan/pipelines/vk_shaders.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"
#include "runtime/nvn/vulkan/device/vk_transient.h"
#include "runtime/nvn/vulkan/pipelines/vk_workers.h"
#include "runtime/nvn/vulkan/device/vkq.h"

namespace {

// Guest address that storage-buffer addresses are measured from: the translator gets it as the
// gmem base, and fast_ranges and mark_writes subtract it to get offsets into the imported heap
// buffer. Addresses below it are ignored by both.
constexpr uint64_t kHeapBase = 0x7240000000ull;
// Handed to the translator as the gmem size; the fast path itself bounds offsets by
// vk_gmem_imported_size() instead.
constexpr uint64_t kHeapWindow = 0xd0000000ull;
constexpr uint32_t kLocalSizeAt = 1864; /* x, y, z in the control section */
// Site numbers passed to vk_draw_skip and vk_pass_finish, so skipped dispatches and ended passes
// are tallied by where they came from.
constexpr int kNotReadySite = 5678, kSkipShaderSite = 5682, kPassEndSite = 5697;
constexpr int kLimitLines = 20;
constexpr int kTracedShaders = 64, kSkipLines = 20;
constexpr int kSbufShaders = 15, kSbufLinesEach = 24;
constexpr int kGfastLines = 40;
// Printed by skip_not_ready in place of a build state when no program object exists, so it stays
// apart from the real states.
constexpr int kNoProgramState = -9;

// One per shader code address. result comes from translation on the dispatching thread. bindings,
// the layouts and pipeline are filled by make_pipeline on a shader worker. state is published
// last, so a reader that sees a ready state also sees those fields.
struct compute_program {
    maxwell_result *result;
    vk_binding_entry bindings[VK_PROGRAM_MAX_BINDINGS];
    uint32_t binding_count;
    VkDescriptorSetLayout set_layout;
    VkPipelineLayout layout;
    VkPipeline pipeline;
    uint32_t state;
    // Workgroup size read from the control section, fed to the pipeline as specialization
    // constants 0, 1 and 2.
    uint32_t local[3];
    uint64_t code;
};

/* Every compute shader the game dispatched, by code address: the table
 * grows (a fixed 256 would leave the 257th shader without a program). */
std::unordered_map<uint64_t, compute_program *> g_programs;
// g_dispatches is only bumped by vk_dispatch; g_compiles is added to atomically, because shader
// workers bump it.
uint64_t g_dispatches, g_compiles;

// A release store: a reader that loads state with acquire, as skip_not_ready does, also sees every
// pipeline field written before it.
void set_state(compute_program *cp, uint32_t s) { __atomic_store_n(&cp->state, s, __ATOMIC_RELEASE); }

// Group counts the game recorded that the device cannot dispatch: the
// dispatch is left out (the first ones with a line).
bool past_group_limit(uint32_t x, uint32_t y, uint32_t z)
{
    // Each axis is checked against the device limit separately; e.g. with a limit of 65535 on x, a
    // dispatch of 70000x1x1 is skipped even though its total group count is small.
    const uint32_t *max = g_vk.props.limits.maxComputeWorkGroupCount;
    if (x <= max[0] && y <= max[1] && z <= max[2]) return false;
    static int lines;
    if (lines < kLimitLines) {
        lines++;
        std::fprintf(stderr, "[compute] dispatch %ux%ux%u past the device's %ux%ux%u groups: skipped\n", x, y, z,
                     max[0], max[1], max[2]);
    }
    return true;
}

// Set layout, pipeline layout and pipeline of the words; on failure what
// was made is destroyed again, so that fresh words can be tried.
int make_pipeline(void *object, const uint32_t *words, size_t n)
{
    compute_program *cp = static_cast<compute_program *>(object);
    // Reflection runs before the module is made, because binding_count and bindings feed the set
    // layout here and the bind request in vk_dispatch.
    cp->binding_count = vk_reflect(words, n, cp->bindings, VK_PROGRAM_MAX_BINDINGS);
    VkShaderModule module = vk_module(words, n);
    // No module means nothing else was created yet, so there is nothing to destroy on this path.
    if (!module) return 0;
    cp->set_layout = vk_set_layout(cp->bindings, cp->binding_count, 0, VK_SHADER_STAGE_COMPUTE_BIT);
    VkPipelineLayoutCreateInfo lci{};
    lci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    lci.setLayoutCount = 1;
    lci.pSetLayouts = &cp->set_layout;
    VkResult r = vkCreatePipelineLayout(g_vk.dev, &lci, nullptr, &cp->layout);
    if (r == VK_SUCCESS) {
        // Maps constant ids 0, 1, 2 to byte offsets 0, 4, 8 of cp->local, so the shader's local
        // size x, y, z comes from the control section's values.
        const VkSpecializationMapEntry entries[3] = {{0, 0, 4}, {1, 4, 4}, {2, 8, 4}};
        VkSpecializationInfo local_size{3, entries, sizeof cp->local, cp->local};
        r = vk_compute_pipeline(module, cp->layout, &local_size, &cp->pipeline);
    }
    // The module is destroyed on success and on failure alike; the pipeline does not need it once
    // it has been created.
    vkDestroyShaderModule(g_vk.dev, module, nullptr);
    if (r == VK_SUCCESS) return 1;
    std::fprintf(stderr, "[compute] pipeline failed: %d\n", (int)r);
    // Both layouts are destroyed and reset to null handles so that another call with fresh words
    // starts from an empty program.
    vkDestroyPipelineLayout(g_vk.dev, cp->layout, nullptr);
    vkDestroyDescriptorSetLayout(g_vk.dev, cp->set_layout, nullptr);
    cp->layout = VK_NULL_HANDLE;
    cp->set_layout = VK_NULL_HANDLE;
    return 0;
}

// Runs on a shader worker, posted by program_of. vk_with_spirv turns the GLSL text into SPIR-V and
// hands the words to make_pipeline. The compile is counted whether it worked or not, and the state
// is stored last.
void pipeline_job(void *object)
{
    compute_program *cp = static_cast<compute_program *>(object);
    int cached = 0;
    const int made = vk_with_spirv(cp->result->text, VK_STAGE_COMPUTE, "cs", make_pipeline, cp, &cached);
    __atomic_fetch_add(&g_compiles, 1, __ATOMIC_RELAXED);
    set_state(cp, made ? VK_BUILD_READY : VK_BUILD_FAILED);
}

void local_size(const nvn_program_stage &st, uint32_t out[3])
{
    // Defaults to 1x1x1 when there is no control section or its 12 bytes are not a readable guest
    // range.
    out[0] = out[1] = out[2] = 1;
    if (!st.control || !vk_exec_guest_range(st.control + kLocalSizeAt, 12, 0)) return;
    std::memcpy(out, reinterpret_cast<const void *>(st.control + kLocalSizeAt), 12);
    // A zero axis is raised to 1; e.g. 64,0,0 becomes 64,1,1.
    for (int i = 0; i < 3; i++)
        if (!out[i]) out[i] = 1;
}

// Looks the shader up by code address and, on a miss, translates it and queues its pipeline build.
// The object's state starts at zero from value-initialization until pipeline_job or a failed
// translation sets it.
compute_program *program_of(const nvn_program_stage &st)
{
    auto it = g_programs.find(st.code);
    if (it != g_programs.end()) return it->second;
    compute_program *cp = new (std::nothrow) compute_program();
    // On allocation failure nothing is inserted, so the next dispatch of this shader tries again.
    if (!cp) return nullptr;
    cp->code = st.code;
    // Inserted before translating, so a failed translation is not repeated: later dispatches find
    // the entry in the failed state.
    g_programs[st.code] = cp;
    maxwell_options opt;
    std::memset(&opt, 0, sizeof opt);
    opt.glsl = 1;
    // A snapshot of the code is preferred over the live guest code; without a known size, 65536
    // bytes are handed to the translator.
    const void *src = st.snapshot ? st.snapshot : reinterpret_cast<const void *>(st.code);
    const uint32_t size = st.code_size ? st.code_size : 65536;
    // The lock spans the two gmem globals too, since maxwell_translate reads them and other
    // translations may set them differently.
    vk_translate_lock();
    maxwell_gmem_base = kHeapBase;
    maxwell_gmem_size = kHeapWindow;
    cp->result = maxwell_translate(src, size, NVN_STAGE_COMPUTE, &opt);
    vk_translate_unlock();
    if (!cp->result || !cp->result->text) {
        std::fprintf(stderr, "[compute] translate failed: %s (code %llx)\n", cp->result ? cp->result->error : "?",
                     (unsigned long long)st.code);
        set_state(cp, VK_BUILD_FAILED);
        return cp;
    }
    // The local size must be in place before the job is posted, because make_pipeline reads it on
    // the worker.
    local_size(st, cp->local);
    vk_glsl_dump(cp->result->text, st.code, "cs");
    vk_shader_job_post(pipeline_job, cp);
    return cp;
}

/* The texture behind a slot: a texture unit's, or an image unit's (its
 * handle lies among the image units', not the texture units'), following a
 * valid copy alias as the image's descriptor does. */
nvn_texture *slot_texture(const maxwell_tex_slot &slot)
{
    const nvn_texture_pool_entry *e = vk_slot_entry(NVN_STAGE_COMPUTE, &slot);
    nvn_texture *t = e ? reinterpret_cast<nvn_texture *>(e->texture) : nullptr;
    // Only image slots follow a copy alias; texture slots use the pool entry's texture as it is.
    return t && slot.image ? vk_alias_follow(t) : t;
}

/* Image slots are written through storage views: their textures get
 * storage usage before the dispatch. */
void storage_images(const compute_program *cp, VkCommandBuffer cb)
{
    for (int i = 0; i < cp->result->tex_count && i < MAXWELL_MAX_TEXTURES; i++) {
        if (!cp->result->tex[i].image) continue;
        // Storage usage is added through the dispatch's command buffer, before the full barrier
        // that vk_dispatch records next.
        if (nvn_texture *t = slot_texture(cp->result->tex[i])) vk_tex_add_storage(t, cb);
    }
}

/* TOLVENAR_LOG_GFAST names one shader: its fast ranges, 40 times at most. */
void log_fast_ranges(uint64_t code, const vk_gmap_plan &plan)
{
    // Parsed once as hex; unset or 0 turns the log off.
    static const uint64_t watched = [] {
        const char *e = std::getenv("TOLVENAR_LOG_GFAST");
        return e ? std::strtoull(e, nullptr, 16) : 0ull;
    }();
    static int lines;
    if (!watched || code != watched || lines == kGfastLines) return;
    lines++;
    uint64_t bytes = 0;
    // The sum is printed in KB rounded down; e.g. ranges of 0x300 and 0x500 bytes print as 2 KB.
    for (uint32_t i = 0; i < plan.count; i++) bytes += plan.range[i].size;
    std::string text;
    char part[64];
    std::snprintf(part, sizeof part, "[gfast] cs %llx: %d ranges, %llu KB:", (unsigned long long)code,
                  (int)plan.count, (unsigned long long)(bytes / 1024));
    text = part;
    for (uint32_t i = 0; i < plan.count; i++) {
        std::snprintf(part, sizeof part, " %llx+%llx", (unsigned long long)plan.range[i].offset,
                      (unsigned long long)plan.range[i].size);
        text += part;
    }
    text += '\n';
    std::fputs(text.c_str(), stderr);
}

/* The fast path: heap ranges of the storage buffers into GFast. Returns
 * the number of ranges copied (0: the shader reads the heap directly). */
uint32_t fast_ranges(uint64_t code, VkCommandBuffer cb, uint8_t gmap[VK_BIND_GMAP_BYTES],
                     VkBufferCopy regions[VK_GMAP_RANGES])
{
    // Read once with a default of 1; setting it to 0 turns the fast path off for every shader.
    static const long fast = vkx::env_number("TOLVENAR_VK_GMEM_FAST", 1);
    // Zeroed first, so every early return leaves a range count of 0 in the table the shader
    // receives, which sends it to the heap directly.
    std::memset(gmap, 0, VK_BIND_GMAP_BYTES);
    const vk_buffer_range gfast = vk_gfast_buffer();
    (void)vk_gmem_buffer();
    VkBuffer import = vk_gmem_import_buffer();
    if (!fast || !import) return 0;
    vk_gmap_range in[EXEC_STORAGE_BUFFERS];
    uint32_t n = 0;
    const uint64_t imported = vk_gmem_imported_size();
    for (const exec_range &b : g_exec.storage_buffers[NVN_STAGE_COMPUTE]) {
        if (b.address < kHeapBase || !b.size) continue;
        const uint64_t off = b.address - kHeapBase;
        // Written as size against the room left rather than off + size, which cannot overflow;
        // e.g. imported 0x1000, off 0xF00, size 0x200: 0x200 > 0x100, skipped.
        if (off > imported || b.size > imported - off) continue;
        in[n++] = {off, b.size};
    }
    vk_gmap_plan plan;
    // Too many separate ranges, or more than GFast holds, and nothing is copied.
    if (!vk_gmap_merge(in, n, imported, &plan)) return 0;
    for (uint32_t i = 0; i < plan.count; i++) {
        // Each range takes a 16-byte record holding its heap offset, size and GFast word index;
        // the range count goes at byte 256.
        const uint32_t rec[3] = {(uint32_t)plan.range[i].offset, (uint32_t)plan.range[i].size, plan.word[i]};
        std::memcpy(gmap + 16 * i, rec, sizeof rec);
        // The copy reads at the heap offset in the import and writes at word * 4 bytes in GFast;
        // copy_back reverses these same regions.
        regions[i] = {plan.range[i].offset, (uint64_t)plan.word[i] * 4, plan.range[i].size};
    }
    std::memcpy(gmap + 256, &plan.count, 4);
    if (!plan.count) return 0;
    log_fast_ranges(code, plan);
    q_vkCmdCopyBuffer(cb, import, gfast.buffer, plan.count, regions);
    // The barrier makes the copied ranges visible to the dispatch that follows.
    vk_full_barrier(cb);
    return plan.count;
}

void copy_back(VkCommandBuffer cb, VkBufferCopy *regions, uint32_t n)
{
    const vk_buffer_range gfast = vk_gfast_buffer();
    // Swapping source and destination turns the upload regions into the copy back from GFast to
    // the import.
    for (uint32_t i = 0; i < n; i++) std::swap(regions[i].srcOffset, regions[i].dstOffset);
    // The first barrier waits for the dispatch's writes; the second makes the heap current for the
    // work that follows.
    vk_full_barrier(cb);
    q_vkCmdCopyBuffer(cb, gfast.buffer, vk_gmem_import_buffer(), n, regions);
    vk_full_barrier(cb);
}

void mark_writes()
{
    // Only heap buffers that pass the guest-range check with the write flag are marked, as offsets
    // from the heap base.
    for (const exec_range &b : g_exec.storage_buffers[NVN_STAGE_COMPUTE])
        if (b.address >= kHeapBase && b.size && vk_exec_guest_range(b.address, b.size, 1))
            vk_gpu_writes_mark(b.address - kHeapBase, b.address - kHeapBase + b.size);
    vk_mirror_stores(NVN_STAGE_COMPUTE);
    vk_readback_request();
}

bool trace_cs()
{
    static const bool on = std::getenv("TAVO_TRACE_CS") != nullptr;
    return on;
}

/* TAVO_TRACE_CS: the first dispatch of each shader (64 shaders at most). */
void trace_first_dispatch(const nvn_program *np, uint32_t x, uint32_t y, uint32_t z)
{
    // Up to 64 traced code addresses, searched linearly; once full, no further shader is traced.
    static uint64_t seen[kTracedShaders];
    static int count;
    if (!trace_cs() || !np || !(np->stage_mask >> NVN_STAGE_COMPUTE & 1)) return;
    const uint64_t code = np->stages[NVN_STAGE_COMPUTE].code;
    if (!code || count == kTracedShaders || std::count(seen, seen + count, code)) return;
    seen[count++] = code;
    std::fprintf(stderr, "[cs] game dispatch cs %llx %ux%ux%u program %p\n", (unsigned long long)code, x, y, z,
                 (const void *)np);
}

/* A dispatch that cannot run: counted like a skipped draw, and with
 * TAVO_TRACE_CS the first 20 named. */
void skip_not_ready(const compute_program *cp)
{
    static int lines;
    if (trace_cs() && lines < kSkipLines) {
        lines++;
        const int state = cp ? (int)__atomic_load_n(&cp->state, __ATOMIC_ACQUIRE) : kNoProgramState;
        std::fprintf(stderr, "[cs] dispatch skipped: cp %p state %d\n", (const void *)cp, state);
    }
    vk_draw_skip(kNotReadySite);
}

/* TOLVENAR_LOG_CS_SBUF: the storage buffers of shaders that reach guest
 * memory, 24 dispatches of each of 15 shaders at most. */
void log_storage_buffers(const compute_program *cp, uint32_t x, uint32_t y, uint32_t z)
{
    static const bool on = std::getenv("TOLVENAR_LOG_CS_SBUF") != nullptr;
    static uint64_t shader[kSbufShaders];
    static int lines[kSbufShaders], count;
    if (!on || !cp->result->uses_gmem) return;
    // The shader's slot, or a new one appended; with 15 shaders already tracked, other shaders are
    // not logged.
    int i = (int)(std::find(shader, shader + count, cp->code) - shader);
    if (i == count) {
        if (count == kSbufShaders) return;
        shader[count++] = cp->code;
    }
    if (lines[i] == kSbufLinesEach) return;
    lines[i]++;
    std::string text;
    char part[64];
    std::snprintf(part, sizeof part, "[cs] %llx %ux%ux%u:", (unsigned long long)cp->code, x, y, z);
    text = part;
    for (int k = 0; k < EXEC_STORAGE_BUFFERS; k++) {
        const exec_range &b = g_exec.storage_buffers[NVN_STAGE_COMPUTE][k];
        // Storage-buffer slots with a zero address are left out of the line.
        if (!b.address) continue;
        std::snprintf(part, sizeof part, " sb%d %llx+%llx", k, (unsigned long long)b.address,
                      (unsigned long long)b.size);
        text += part;
    }
    text += '\n';
    std::fputs(text.c_str(), stderr);
}

/* The copy trace's line of a dispatch: its textures and images. */
void copy_trace(const compute_program *cp, uint32_t x, uint32_t y, uint32_t z)
{
    if (!vk_copy_trace_on()) return;
    std::string text;
    char part[64];
    std::snprintf(part, sizeof part, "[ct] dispatch cs %llx %ux%ux%u | tex", (unsigned long long)cp->code, x, y, z);
    text = part;
    for (int i = 0; i < cp->result->tex_count && i < MAXWELL_MAX_TEXTURES; i++) {
        const maxwell_tex_slot &slot = cp->result->tex[i];
        const nvn_texture *t = slot_texture(slot);
        // Image slots are prefixed with I:. A slot with no texture or no backend prints a null
        // image, and format 0 when there is no texture.
        std::snprintf(part, sizeof part, " %s%p/%#x", slot.image ? "I:" : "",
                      t && t->backend ? (const void *)t->backend->image : nullptr, t ? t->format : 0u);
        text += part;
    }
    text += '\n';
    std::fputs(text.c_str(), stderr);
}

uint64_t skip_shader()
{
    // A hex code address read once; unset or 0 skips no shader.
    static const uint64_t v = [] {
        const char *e = std::getenv("TOLVENAR_SKIP_CS");
        return e ? std::strtoull(e, nullptr, 16) : 0ull;
    }();
    return v;
}

}  // namespace

extern "C" {

// Widens each range to 256-byte bounds, clamps it to limit, sorts the ranges, merges near
// neighbours and gives each merged range a 256-aligned word offset in GFast. Returns 0 when the
// ranges do not fit.
int vk_gmap_merge(const vk_gmap_range *in, uint32_t n, uint64_t limit, vk_gmap_plan *out)
{
    std::memset(out, 0, sizeof *out);
    vk_gmap_range r[32];
    uint32_t m = 0;
    // Only the first 32 input ranges are taken; any further ones are dropped.
    for (uint32_t i = 0; i < n && m < 32; i++) {
        const uint64_t lo = in[i].offset & ~255ull;
        // e.g. offset 0x1234 with size 0x10 widens to 0x1200..0x1300.
        uint64_t hi = (in[i].offset + in[i].size + 255) & ~255ull;
        if (hi > limit) hi = limit;
        // A range lying wholly at or beyond limit clamps to empty and is dropped.
        if (hi > lo) r[m++] = {lo, hi - lo};
    }
    std::sort(r, r + m, [](const vk_gmap_range &a, const vk_gmap_range &b) { return a.offset < b.offset; });
    uint32_t k = 0;
    for (uint32_t i = 0; i < m; i++) {
        if (k) {
            vk_gmap_range &prev = out->range[k - 1];
            const uint64_t prev_end = prev.offset + prev.size;
            // A gap of up to 4096 bytes is absorbed: e.g. 0x0..0x100 and 0x1000..0x1100 merge into
            // 0x0..0x1100, and the gap is copied too.
            if (r[i].offset <= prev_end + 4096) {
                const uint64_t end = std::max(prev_end, r[i].offset + r[i].size);
                prev.size = end - prev.offset;
                continue;
            }
        }
        // More separate ranges than VK_GMAP_RANGES fail the whole plan.
        if (k == VK_GMAP_RANGES) return 0;
        out->range[k++] = r[i];
    }
    uint64_t total = 0;
    for (uint32_t i = 0; i < k; i++) {
        // Word offsets advance by each size rounded up to 256 bytes; e.g. sizes 0x300 and 0x100
        // get words 0 and 0xC0, 0x400 bytes in all.
        out->word[i] = (uint32_t)(total / 4);
        total += (out->range[i].size + 255) & ~255ull;
    }
    if (total > VK_GFAST_SIZE) return 0;
    out->count = k;
    return 1;
}

void vk_dispatch(uint32_t x, uint32_t y, uint32_t z)
{
    vk_exec_write_label("compute");
    const nvn_program *np = g_exec.bound_program;
    trace_first_dispatch(np, x, y, z);
    // Zero group counts, no bound program, or no compute stage return without counting a skip.
    if (!x || !y || !z || !np || !(np->stage_mask >> NVN_STAGE_COMPUTE & 1)) return;
    if (past_group_limit(x, y, z)) return;
    const nvn_program_stage &st = np->stages[NVN_STAGE_COMPUTE];
    if (!st.code) return;
    if (skip_shader() && st.code == skip_shader()) return vk_draw_skip(kSkipShaderSite);
    compute_program *cp = program_of(st);
    if (!cp) return skip_not_ready(nullptr);
    // A dispatch waits for its pipeline as a draw does: the game reads
    // what it wrote.
    if (!vk_build_wait(&cp->state, cp)) return skip_not_ready(cp);
    const maxwell_result *res = cp->result;
    log_storage_buffers(cp, x, y, z);
    // The render pass is ended first, since Vulkan records dispatches only outside a render pass.
    vk_pass_finish(kPassEndSite);
    VkCommandBuffer cb = vk_cmd();
    storage_images(cp, cb);
    // The barrier orders the storage-usage work and earlier commands before the heap copies and
    // the dispatch.
    vk_full_barrier(cb);
    if (g_gpuprof_frame == 1)
        vk_gpuprof_mark(cb, "dispatch %ux%ux%u (local %ux%ux%u) cs %llx gmem %d", x, y, z, cp->local[0],
                        cp->local[1], cp->local[2], (unsigned long long)cp->code, res->uses_gmem);
    vk_devlost_note("dispatch %ux%ux%u cs %llx gmem %d", x, y, z, (unsigned long long)cp->code, res->uses_gmem);
    vk_feedback_table_clear();
    copy_trace(cp, x, y, z);

    uint8_t gmap[VK_BIND_GMAP_BYTES];
    VkBufferCopy regions[VK_GMAP_RANGES];
    // regions is filled only on the fast path; copy_back reuses it after the dispatch.
    const uint32_t ranges = res->uses_gfast ? fast_ranges(cp->code, cb, gmap, regions) : 0;
    const uint32_t groups[3] = {x, y, z};
    vk_bind_request rq{};
    rq.bindings = cp->bindings;
    rq.binding_count = cp->binding_count;
    rq.layout = cp->set_layout;
    rq.set = 0;
    rq.stage = NVN_STAGE_COMPUTE;
    rq.result = res;
    rq.code = &st;
    rq.groups = groups;
    rq.gmap = res->uses_gfast ? gmap : nullptr;
    VkDescriptorSet set = vk_bind_stage(&rq);
    // When no descriptor set is available, nothing is dispatched and the skip is counted at the
    // not-ready site.
    if (!set) return vk_draw_skip(kNotReadySite);
    q_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, cp->pipeline);
    q_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, cp->layout, 0, 1, &set, 0, nullptr);
    q_vkCmdDispatch(cb, x, y, z);
    // The copy back happens only when ranges were copied in and the shader writes global memory.
    if (res->writes_gmem && ranges) copy_back(cb, regions, ranges);
    // Writes are marked whether or not the fast path ran.
    if (res->writes_gmem) mark_writes();
    vk_gmem_writeback(res->writes_gmem);
    g_dispatches++;
}

uint64_t vk_dispatches_total(void) { return g_dispatches; }
uint64_t vk_compute_compiles(void) { return __atomic_load_n(&g_compiles, __ATOMIC_RELAXED); }
// Counts every program made, failed translations and builds included.
uint32_t vk_compute_programs(void) { return (uint32_t)g_programs.size(); }

}  // extern "C"

extern "C" {

/* Device reset: the programs are forgotten (their objects live on, as a
 * pipeline in flight may still use them). */
void vk_compute_table_reset(void) { g_programs.clear(); }

}  // extern "C"
