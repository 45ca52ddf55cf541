/* Translation and compile jobs of backend programs. The translator is not
 * reentrant and keeps global state, so every call runs under one lock; the
 * background translator yields it to any thread that waits for it (a draw or
 * a dispatch that needs its translation now). */
#include <SDL3/SDL_timer.h>
#include <sched.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/core/dispatch/dispatch.h"
#include "runtime/nvn/vulkan/pipelines/vk_shaders.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_fatal.h"
#include "runtime/nvn/vulkan/pipelines/vk_program.h"
#include "runtime/nvn/vulkan/pipelines/vk_program_internal.h"
#include "runtime/nvn/vulkan/pipelines/vk_workers.h"

namespace {

// The guest memory window that vk_translate_program writes into the translator's globals.
constexpr uint64_t GMEM_BASE = 0x7240000000ull;
constexpr uint64_t GMEM_SIZE = 0xd0000000ull;
// A stage whose code size is 0 is translated as this many bytes.
constexpr uint32_t CODE_SIZE_ZERO = 0x10000;
// The fingerprint hashes bytes 48 through 559 of the code.
constexpr size_t FINGERPRINT_FROM = 48, FINGERPRINT_BYTES = 512;
constexpr int VARIANT_MISS_SHOWN = 400;
// Stands in for the fragment stage of no_fs programs, so the pipeline still gets a fragment
// module, one with no outputs.
const char EMPTY_FRAGMENT[] = "#version 460\nvoid main() {}\n";

// g_translate serialises every maxwell_translate call. g_translate_waiting counts threads other
// than the translation worker that are blocked on it, and the worker yields to them.
std::mutex g_translate;
std::atomic<int> g_translate_waiting{0};
std::atomic<int> g_variant_miss_shown{0};
std::atomic<uint64_t> g_locked_ns{0};

bool env_present(const char *name) { return std::getenv(name) != nullptr; }

/* A source as the translator may read it: in place when every byte it may
 * read is there, else a zero-padded copy. */
struct source_view {
    // p points either at the caller's source or into copy, so it is valid only while the view
    // lives.
    const uint8_t *p;
    std::vector<uint8_t> copy;
    source_view(const void *src, uint32_t avail, size_t need)
    {
        p = static_cast<const uint8_t *>(src);
        // A null source passes through unchanged, and no copy is made when avail already covers
        // need. Example: avail 0x800 and need 0x10000 make a 0x10000-byte buffer whose first 0x800
        // bytes come from the source and whose remainder is zero.
        if (avail >= need || !src) return;
        copy.assign(need, 0);
        std::memcpy(copy.data(), src, avail);
        p = copy.data();
    }
};

maxwell_result *translate(const void *src, uint32_t avail, uint32_t code_size, int stage, const maxwell_options *o)
{
    const uint32_t size = code_size ? code_size : CODE_SIZE_ZERO;
    source_view v(src, avail, size);
    return maxwell_translate(v.p, size, stage, o);
}

// calloc leaves every field other than stage and text zeroed. A failed allocation is fatal.
maxwell_result *made_empty_fragment()
{
    maxwell_result *r = static_cast<maxwell_result *>(std::calloc(1, sizeof(maxwell_result)));
    if (!r) rt_fatal("FATAL: [vk] cannot allocate a translation result\n");
    r->stage = MAXWELL_STAGE_FRAGMENT;
    r->text = strdup(EMPTY_FRAGMENT);
    return r;
}

// The acquire-release exchange makes all earlier writes to p visible to a reader that loads state
// with acquire ordering before seeing the new value.
void set_state(vk_program *p, uint32_t s) { __atomic_exchange_n(&p->state, s, __ATOMIC_ACQ_REL); }

// Runs only when TAVO_DUMP_FS_HASH, parsed as hex, equals this program's fragment fingerprint. It
// writes the fragment and vertex texts under build/glsl, named by that fingerprint.
void dump_hashed_fragment(vk_program *p)
{
    const char *want = std::getenv("TAVO_DUMP_FS_HASH");
    if (!want || p->no_fs || !p->fs || !p->fs->text) return;
    const uint64_t fp = vk_fragment_fingerprint(p->fs_src, p->fs_avail);
    if (fp != std::strtoull(want, nullptr, 16)) return;
    // mkdir errors, such as an existing directory, are ignored; a file that cannot be opened is
    // skipped.
    mkdir("build", 0755);
    mkdir("build/glsl", 0755);
    const struct {
        const char *tag;
        const char *text;
    } parts[] = {{"fs", p->fs->text}, {"vs", p->vs->text}};
    for (const auto &part : parts) {
        char path[96];
        std::snprintf(path, sizeof path, "build/glsl/%016llx_%s.glsl", (unsigned long long)fp, part.tag);
        if (FILE *f = std::fopen(path, "w")) {
            std::fputs(part.text, f);
            std::fclose(f);
        }
    }
    std::fprintf(stderr, "[tex-fix] dumped GLSL of fragment shader %016llx (vs %llx fs %llx) to build/glsl/%c",
                 (unsigned long long)fp, (unsigned long long)p->vs_code, (unsigned long long)p->fs_code, '\n');
}

/* A replacement text from TAVO_GLSL_DIR, read whole, or none. */
std::string replacement(uint64_t code, const char *tag)
{
    const char *dir = std::getenv("TAVO_GLSL_DIR");
    if (!dir) return "";
    char path[4096];
    // Example: code 0x1a2b with tag "fs" reads <dir>/1a2b_fs.glsl.
    std::snprintf(path, sizeof path, "%s/%llx_%s.glsl", dir, (unsigned long long)code, tag);
    FILE *f = std::fopen(path, "rb");
    if (!f) return "";
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    const bool whole = !std::ferror(f);
    std::fclose(f);
    // A read error or an empty file yields an empty string, which callers treat as no replacement.
    if (!whole || text.empty()) return "";
    std::fprintf(stderr, "[vk] %s shader %llx replaced from %s\n", tag[0] == 'f' ? "fragment" : "vertex",
                 (unsigned long long)code, dir);
    return text;
}

// New entries go after the existing ones, and the remaining capacity caps them, so bindings never
// exceeds 96. The calling order in vk_program_compile produces the vertex, fragment, geometry
// order.
uint32_t reflect_into(vk_program *p, const uint32_t *w, size_t n)
{
    const uint32_t got =
        vk_reflect(w, n, p->bindings + p->binding_count, VK_PROGRAM_MAX_BINDINGS - p->binding_count);
    p->binding_count += got;
    return got;
}

void report_variant_miss(const vk_program *p)
{
    // The environment test comes first so that precompiling never uses up the counter. fetch_add
    // returns the old count, so calls 0 through 399 print and later ones return.
    if (env_present("TAVO_PRECOMPILING") || g_variant_miss_shown.fetch_add(1) >= VARIANT_MISS_SHOWN) return;
    uint32_t in_int = 0, in_uint = 0, rt = 0;
    for (int i = 0; i < 32; i++) {
        if (p->vs_opt.attr_types[i] == 1) in_int |= 1u << i;
        if (p->vs_opt.attr_types[i] == 2) in_uint |= 1u << i;
    }
    // Two bits per render target: target i sits at bits 2i and 2i+1, so target 1 of type 2 gives
    // rt 0x8.
    for (int i = 0; i < 8; i++) rt |= (uint32_t)(p->fs_opt.target_types[i] & 3) << (2 * i);
    std::fprintf(stderr,
                 "[variant-miss] vs %llx fs %llx | in int %x uint %x | rt %x | tex_uint %x | xfb %d gs %d atest %d "
                 "dm1 %d flip %d%d | no_fs %d | %d new\n",
                 (unsigned long long)p->vs_code, (unsigned long long)p->fs_code, in_int, in_uint, rt,
                 p->fs_opt.uint_textures, p->vs_opt.xfb_count, p->gs ? 1 : 0, p->fs_opt.alpha_func,
                 p->vs_opt.depth_remap, p->vs_opt.flip_x, p->vs_opt.flip_y, p->no_fs, (int)p->new_spirv);
}

}  // namespace

uint64_t vk_translate_locked_ns(void) { return g_locked_ns.load(); }

extern "C" {

// The translation worker spins with sched_yield while any other thread is waiting, then locks; a
// draw or dispatch blocked here therefore gets the lock ahead of background work. Other threads
// raise the waiting count before blocking and lower it only once they hold the lock.
void vk_translate_lock(void)
{
    if (vk_is_translation_worker()) {
        while (g_translate_waiting.load() > 0) sched_yield();
        g_translate.lock();
        return;
    }
    g_translate_waiting.fetch_add(1);
    g_translate.lock();
    g_translate_waiting.fetch_sub(1);
}

void vk_translate_unlock(void) { g_translate.unlock(); }

// Starts from a fixed seed and, for each byte, XORs it in and then multiplies. Bytes at or past
// avail count as 0, so a short snapshot hashes like zero-padded code. Null code gives 0.
uint64_t vk_fragment_fingerprint(const void *code, size_t avail)
{
    if (!code) return 0;
    const uint8_t *b = static_cast<const uint8_t *>(code);
    uint64_t h = 0x14650fb0739d0383ull;
    for (size_t i = FINGERPRINT_FROM; i < FINGERPRINT_FROM + FINGERPRINT_BYTES; i++)
        h = (h ^ (i < avail ? b[i] : 0)) * 0x100000001b3ull;
    return h;
}

void vk_glsl_dump(const char *text, uint64_t code, const char *tag)
{
    // Writes nothing unless TOLVENAR_SAVE_MSL is set and text is non-null.
    if (!text || !env_present("TOLVENAR_SAVE_MSL")) return;
    mkdir("build", 0755);
    mkdir("build/glsl", 0755);
    char path[96];
    std::snprintf(path, sizeof path, "build/glsl/%llx_%s.glsl", (unsigned long long)code, tag);
    if (FILE *f = std::fopen(path, "w")) {
        std::fputs(text, f);
        std::fclose(f);
    }
}

// The stages go in a fixed order. Vertex runs first because geometry takes the vertex output_mask
// as prev_outputs. Geometry runs before fragment because fragment takes the geometry mask when
// there is one. Fragment is translated only when vertex and any geometry succeeded, and a geometry
// failure leaves p->fs unset for the !p->fs test below.
void vk_translate_program(vk_program *p)
{
    p->t_job = SDL_GetTicksNS();
    // The window is written before taking the lock and again under it.
    maxwell_gmem_base = GMEM_BASE;
    maxwell_gmem_size = GMEM_SIZE;
    vk_translate_lock();
    // The translator's window is global state: set it again under the lock.
    maxwell_gmem_base = GMEM_BASE;
    maxwell_gmem_size = GMEM_SIZE;
    p->t_locked = SDL_GetTicksNS();
    const bool trace = env_present("TAVO_TRACE_TRANSLATE");
    if (trace)
        std::fprintf(stderr, "[xlat] begin vs=%llx fs=%llx%c", (unsigned long long)p->vs_code,
                     (unsigned long long)p->fs_code, '\n');
    p->vs = translate(p->vs_src, p->vs_avail, p->vs_size, MAXWELL_STAGE_VERTEX, &p->vs_opt);
    bool gs_ok = true;
    if (p->vs->text && p->gs_code) {
        p->gs_opt.prev_outputs = p->vs->output_mask;
        p->gs = translate(p->gs_src, p->gs_avail, p->gs_size, MAXWELL_STAGE_GEOMETRY, &p->gs_opt);
        gs_ok = p->gs->text != nullptr;
        if (!gs_ok)
            std::fprintf(stderr, "[shader] GS translate failed: %s (code %llx)\n", p->gs->error,
                         (unsigned long long)p->gs_code);
    }
    if (p->vs->text && gs_ok) {
        if (p->no_fs) {
            p->fs = made_empty_fragment();
        } else {
            p->fs_opt.prev_outputs = p->gs ? p->gs->output_mask : p->vs->output_mask;
            p->fs = translate(p->fs_src, p->fs_avail, p->fs_size, MAXWELL_STAGE_FRAGMENT, &p->fs_opt);
        }
    }
    if (trace)
        std::fprintf(stderr, "[xlat] end   vs=%llx fs=%llx%c", (unsigned long long)p->vs_code,
                     (unsigned long long)p->fs_code, '\n');
    vk_translate_unlock();
    p->t_translated = SDL_GetTicksNS();
    // Adds this job's lock-held time to the running total reported by vk_translate_locked_ns.
    g_locked_ns.fetch_add(p->t_translated - p->t_locked, std::memory_order_relaxed);
    // Each failure sets state 2 and returns without posting a compile job. On success the state
    // stays 0 until vk_program_compile finishes on a shader worker.
    if (!p->vs->text) {
        std::fprintf(stderr, "[shader] VS translate failed: %s (code %llx)\n", p->vs->error,
                     (unsigned long long)p->vs_code);
        set_state(p, VK_BUILD_FAILED);
        return;
    }
    if (!p->fs) {
        set_state(p, VK_BUILD_FAILED);
        return;
    }
    if (!p->fs->text) {
        std::fprintf(stderr, "[shader] FS translate failed: %s\n", p->fs->error);
        set_state(p, VK_BUILD_FAILED);
        return;
    }
    p->uses_vertex_index = std::strstr(p->vs->text, "gl_VertexIndex") != nullptr;
    vk_glsl_dump(p->vs->text, p->vs_code, "vs");
    vk_glsl_dump(p->fs->text, p->fs_code, "fs");
    if (p->gs) vk_glsl_dump(p->gs->text, p->gs_code, "gs");
    dump_hashed_fragment(p);
    // The lambda captures nothing, so it converts to a plain function pointer, and p travels as
    // the context.
    vk_shader_job_post([](void *o) { vk_program_compile(static_cast<vk_program *>(o)); }, p);
}

void vk_program_compile(vk_program *p)
{
    // Only this thread's compile count is compared before and after, so new_spirv counts only the
    // texts this job compiled rather than found in a cache.
    const uint32_t compiles_before = vk_spirv_thread_compiles();
    // The fragment text is chosen in order: a TAVO_GLSL_DIR file, then the bloom replacement
    // matched by fingerprint, then the translated text. Programs with no_fs skip both overrides.
    std::string fs_text = p->no_fs ? "" : replacement(p->fs_code, "fs");
    std::string vs_text = replacement(p->vs_code, "vs");
    const char *vs_glsl = vs_text.empty() ? p->vs->text : vs_text.c_str();
    const char *bloom = p->no_fs ? nullptr : vk_bloom_replacement(vk_fragment_fingerprint(p->fs_src, p->fs_avail));
    const char *fs_glsl = !fs_text.empty() ? fs_text.c_str() : bloom ? bloom : p->fs->text;
    size_t vn = 0, fn = 0, gn = 0;
    uint32_t *vw = vk_glsl_to_spirv(vs_glsl, VK_STAGE_VERTEX, "vs", &vn);
    // The fragment text is compiled only after the vertex text compiled.
    uint32_t *fw = vw ? vk_glsl_to_spirv(fs_glsl, VK_STAGE_FRAGMENT, "fs", &fn) : nullptr;
    uint32_t *gw = nullptr;
    bool ok = vw && fw;
    if (ok) {
        reflect_into(p, vw, vn);
        reflect_into(p, fw, fn);
        if (p->gs) {
            gw = vk_glsl_to_spirv(p->gs->text, VK_STAGE_GEOMETRY, "gs", &gn);
            ok = gw != nullptr;
            if (ok) {
                reflect_into(p, gw, gn);
                p->gs_module = vk_module(gw, gn);
            }
        }
    }
    // The vertex and fragment modules are made only when every stage compiled.
    if (ok) {
        p->vs_module = vk_module(vw, vn);
        p->fs_module = vk_module(fw, fn);
    }
    // The words are freed once the modules exist; free of a null pointer does nothing.
    std::free(vw);
    std::free(fw);
    std::free(gw);
    if (!ok) {
        set_state(p, VK_BUILD_FAILED);
        return;
    }
    // A third set, with geometry stages, exists only when the program has a geometry stage.
    vk_program_layout(p, p->gs ? 3 : 2, VK_SHADER_STAGE_VERTEX_BIT, VK_SHADER_STAGE_FRAGMENT_BIT);
    p->new_spirv = vk_spirv_thread_compiles() - compiles_before;
    p->t_compiled = SDL_GetTicksNS();
    if (p->new_spirv) report_variant_miss(p);
    // vk_module may return VK_NULL_HANDLE, so a program whose stages all compiled can still end
    // FAILED.
    const bool ready = p->vs_module && p->fs_module && (!p->gs || p->gs_module);
    set_state(p, ready ? VK_BUILD_READY : VK_BUILD_FAILED);
}

// Counts above 3 are clamped to 3, and set 2 always carries the geometry stage. Layout slots
// beyond set_count are left untouched. A failed vkCreatePipelineLayout goes to vk_fatal_call, so
// p->layout is set only on success.
void vk_program_layout(vk_program *p, int set_count, VkShaderStageFlags set0, VkShaderStageFlags set1)
{
    const VkShaderStageFlags flags[3] = {set0, set1, VK_SHADER_STAGE_GEOMETRY_BIT};
    for (int s = 0; s < set_count && s < 3; s++)
        p->set_layouts[s] = vk_set_layout(p->bindings, p->binding_count, (uint32_t)s, flags[s]);
    VkPipelineLayoutCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    ci.setLayoutCount = (uint32_t)(set_count < 3 ? set_count : 3);
    ci.pSetLayouts = p->set_layouts;
    VkPipelineLayout l = VK_NULL_HANDLE;
    const VkResult r = vkCreatePipelineLayout(g_vk.dev, &ci, NULL, &l);
    if (r != VK_SUCCESS)
        vk_fatal_call("vkCreatePipelineLayout(g_vk.dev, &ci, NULL, &l)", (int)r, "runtime/nvn/vulkan/exec", __LINE__);
    p->layout = l;
}

}  // extern "C"
