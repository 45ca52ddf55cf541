/* Draw traces and debug dumps, for finding the draw that renders wrong. They
 * read guest memory at addresses the game recorded, so every read is
 * checked against the guest window first; what lies outside prints as
 * missing instead of being read. */
#include "runtime/nvn/vulkan/draw/vk_draw_trace.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "runtime/nvn/maxwell/maxwell.h"
#include "runtime/nvn/nvn_pools.h"
#include "runtime/nvn/nvn_program.h"
#include "runtime/nvn/nvn_state.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/device/vk_transient.h"
#include "runtime/nvn/vulkan/device/vkq.h"
#include "runtime/nvn/vulkan/draw/vk_bind.h"
#include "runtime/nvn/vulkan/exec/vk_copy.h"
#include "runtime/nvn/vulkan/exec/vk_exec.h"
#include "runtime/nvn/vulkan/exec/vk_exec_hooks.h"
#include "runtime/nvn/vulkan/exec/vk_exec_records.h"
#include "runtime/nvn/vulkan/exec/vk_exec_state.h"
#include "runtime/nvn/vulkan/exec/vk_pass.h"
#include "runtime/nvn/vulkan/pipelines/vk_pipeline.h"
#include "runtime/nvn/vulkan/pipelines/vk_program.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"

namespace {

// Site numbers handed to vk_pass_finish by the stencil histogram, depth histogram, vertex buffer
// hashes and transform feedback dump.
constexpr int kStencilSite = 4021, kDepthSite = 3978, kVbSite = 6775, kXfbSite = 6825;
// Caps the distinct texture addresses vk_tex_dump_admit accepts over the whole run.
constexpr uint32_t kTexDumpsMax = 96;
// Caps the pipeline layout lines vk_pipeline_layout_dump prints over the whole run.
constexpr uint32_t kLayoutDumpsMax = 24;
// At most 1 MiB of each vertex stream is hashed.
constexpr uint64_t kVbHashMax = 1ull << 20;
// The geometry dump writes kGsBytes bytes, starting kGsBefore bytes below the geometry stage's
// code address.
constexpr uint32_t kGsBytes = 4224, kGsBefore = 128;
// The depth histogram tracks up to kDepthValuesMax distinct values and prints the kDepthTop most
// frequent.
constexpr int kDepthValuesMax = 4096, kDepthTop = 12;
constexpr VkFormat kD16 = VK_FORMAT_D16_UNORM, kD32 = VK_FORMAT_D32_SFLOAT, kD32S8 = VK_FORMAT_D32_SFLOAT_S8_UINT;

// Only whether the variable exists counts, so TAVO_DUMP_GS=0 still turns the dump on.
bool present(const char *name) { return std::getenv(name) != nullptr; }

uint64_t hex_of(const char *name)
{
    const char *v = std::getenv(name);
    // Read as hex. Unset gives 0, which the callers treat as off; text that strtoull cannot parse
    // also gives 0.
    return v ? std::strtoull(v, nullptr, 16) : 0;
}

/* A pass-number switch: -1 when unset or not a number. */
long pass_of(const char *name)
{
    const char *v = std::getenv(name);
    if (!v || !*v) return -1;
    char *end = nullptr;
    const long n = std::strtol(v, &end, 10);
    // Text with no leading digits gives -1. Text after the digits is ignored, so "12x" reads as
    // pass 12.
    return end && end != v ? n : -1;
}

// Every switch is read from the environment once, when sw() first builds its static copy.
struct switches {
    uint64_t dump_fs = hex_of("TAVO_DUMP_FS_HASH");
    uint64_t dump_tex_addr = hex_of("TAVO_DUMP_TEX_ADDR");
    long dump_tex = pass_of("TAVO_DUMP_TEX");
    long stencil_hist = pass_of("TAVO_STENCIL_HIST");
    long depth_hist = pass_of("TAVO_DEPTH_HIST");
    bool dump_gs = present("TAVO_DUMP_GS");
    bool trace_rt = present("TAVO_TRACE_RT");
    bool trace_attr = present("TAVO_TRACE_ATTR");
    bool debug_data = present("TOLVENAR_DEBUG_DATA");
    bool dump_xfb = present("TAVO_DUMP_XFB");
    // Empty when unset. vb_hashes looks for the vertex code's hex text as a substring of this
    // value.
    std::string dump_vb = std::getenv("TAVO_DUMP_VB") ? std::getenv("TAVO_DUMP_VB") : "";
};
const switches &sw()
{
    // A function static built on first use, so later changes to the environment are never seen.
    static const switches s;
    return s;
}

// Address 0 always counts as outside, whatever the size.
bool guest_ok(uint64_t address, uint64_t size) { return address && vk_exec_guest_range(address, size, 0); }

template <class T> T bytes_of(const void *p)
{
    T v;
    // memcpy reads guest or state bytes at any alignment without a typed pointer cast.
    std::memcpy(&v, p, sizeof v);
    return v;
}

/* A line built in pieces and printed whole. */
struct line {
    char buf[1600];
    size_t n = 0;
    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        // Once the buffer is full, further pieces are dropped rather than written.
        if (n >= sizeof buf - 1) return;
        va_list ap;
        va_start(ap, fmt);
        const int w = std::vsnprintf(buf + n, sizeof buf - n, fmt, ap);
        va_end(ap);
        // vsnprintf returns the length it wanted, not what fit, so n is clamped at the truncation
        // point. For example, at n 1590 a 30-character piece writes 9 characters and the
        // terminator, and n becomes 1599, so the next add returns at once.
        if (w > 0) n = std::min(sizeof buf - 1, n + (size_t)w);
    }
    // Prints the text as built; callers end it with their own "\n".
    void print() { std::fputs(buf, stderr); }
};

/* The image's aspect copied into the readback buffer after all work so
 * far; the mapped bytes, valid until the next readback. */
const uint8_t *read_aspect(VkImage image, VkImageAspectFlags aspect, uint32_t w, uint32_t h, uint32_t bpp)
{
    VkCommandBuffer cb = vk_cmd();
    // A full barrier makes the copy below see all earlier GPU writes to the image.
    vk_full_barrier(cb);
    vk_transient_alloc rb{};
    // Sized as width*height*bpp in 64 bits, so large images cannot overflow a 32-bit product.
    vk_readback(&rb, (uint64_t)w * h * bpp);
    VkBufferImageCopy c{};
    c.bufferOffset = rb.offset;
    c.imageSubresource = {aspect, 0, 0, 1};
    c.imageExtent = {w, h, 1};
    // The image is copied as if it were in GENERAL layout.
    q_vkCmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_GENERAL, rb.buffer, 1, &c);
    vk_wait_reason = "flush";
    // The flush sends the recorded copy before the mapped pointer is returned; vk_wait_reason
    // names the reason for this flush.
    renderer_flush();
    return static_cast<const uint8_t *>(rb.mapped) + rb.offset;
}

void write_pgm(const char *path, const uint8_t *px, uint32_t w, uint32_t h)
{
    // Every dump goes under build/. mkdir's result is ignored, so an existing directory is fine.
    mkdir("build", 0755);
    FILE *f = std::fopen(path, "wb");
    if (!f) return;
    // Binary greyscale PGM: one byte per pixel, maximum value 255.
    std::fprintf(f, "P5 %u %u 255\n", w, h);
    std::fwrite(px, 1, (size_t)w * h, f);
    std::fclose(f);
}

nvn_texture_view view_of(const uint8_t bytes[EXEC_VIEW_BYTES])
{
    nvn_texture_view v{};
    std::memcpy(&v, bytes, EXEC_VIEW_BYTES);
    return v;
}

// Appends size, format, guest address, texture and Vulkan image. View details are added only when
// a view was set for that target.
void target_part(line &l, const nvn_texture *t, const uint8_t *view, uint8_t view_set)
{
    const vk_tex_backend *b = t->backend;
    l.add(" %ux%u/f%#x@%llx[%p/%p]", t->width, t->height, t->format, (unsigned long long)t->address, (const void *)t,
          b ? (const void *)b->image : nullptr);
    if (!view_set) return;
    const nvn_texture_view v = view_of(view);
    l.add("{tex tgt %u d %u layers %u levels %u; vk layers %u | view m%#x lv %u+%u ly %u+%u tgt %u}", t->target,
          t->depth, t->layout.layers, t->levels, b ? b->layers : 0, v.set_mask, v.base_level, v.level_count,
          v.base_layer, v.layer_count, v.target);
}

void state_line(const vk_draw_desc *d)
{
    const exec_state &s = g_exec;
    const vk_program *p = d->p;
    line l;
    l.add("[draw] (pass %d) %s inst %llu mode %llu count %llu prog vs=%llx fs=%llx | vs cb %#x fs cb %#x | rt %d",
          vk_pass_frame_passes(), d->indexed ? "indexed" : "array", (unsigned long long)d->instances,
          (unsigned long long)d->mode, (unsigned long long)d->count, (unsigned long long)p->vs_code,
          (unsigned long long)p->fs_code, p->vs ? p->vs->cbuf_mask : 0, p->fs ? p->fs->cbuf_mask : 0, s.color_count);
    // Bounded by both color_count and EXEC_COLOR_TARGETS, so a larger count cannot read past the
    // arrays.
    for (int i = 0; i < s.color_count && i < EXEC_COLOR_TARGETS; i++)
        if (s.color_targets[i]) target_part(l, s.color_targets[i], s.color_views[i], s.color_view_set[i]);
    if (s.depth_target)
        l.add(" d%#x %p", s.depth_target->format, (const void *)(s.depth_target->backend ? (void *)s.depth_target->backend->image : nullptr));
    const auto cs = bytes_of<nvn_color_state>(s.color_state);
    const auto ds = bytes_of<nvn_depth_stencil_state>(s.depth_stencil_state);
    // Logic op and alpha test appear only when they differ from 3 and 8, which keeps most draws'
    // lines short.
    if (cs.logic_op != 3) l.add(" | logicop %u", cs.logic_op);
    if (cs.alpha_test != 8) l.add(" | atest %u ref %g", cs.alpha_test, (double)s.alpha_ref);
    l.add(" | vp %.0f %.0f %.0f %.0f | attrs %#x blend %#x ds %02x%02x%02x poly %02x%02x chmask %08x\n",
          (double)s.viewports[0][0], (double)s.viewports[0][1], (double)s.viewports[0][2], (double)s.viewports[0][3],
          p->vs ? p->vs->input_mask : 0, cs.blend_enable, ds.depth_test, ds.depth_write, ds.depth_func,
          s.polygon_state[0], s.polygon_state[1], s.channel_mask);
    l.print();
    // Stencil details get a second line only when stencil testing is on; masks and references are
    // cut to their low byte.
    if (ds.stencil_test)
        std::fprintf(stderr,
                     "[draw]   stencil ops %02x %02x %02x funcs %02x vmask %02x/%02x wmask %02x/%02x ref %02x/%02x\n",
                     ds.stencil_ops[0], ds.stencil_ops[1], ds.stencil_ops[2], ds.stencil_funcs,
                     s.stencil_values[EXEC_STENCIL_VALUE_MASK][0] & 0xff, s.stencil_values[EXEC_STENCIL_VALUE_MASK][1] & 0xff,
                     s.stencil_values[EXEC_STENCIL_WRITE_MASK][0] & 0xff, s.stencil_values[EXEC_STENCIL_WRITE_MASK][1] & 0xff,
                     s.stencil_values[EXEC_STENCIL_REF][0] & 0xff, s.stencil_values[EXEC_STENCIL_REF][1] & 0xff);
}

void geometry_note(const vk_draw_desc *d)
{
    const nvn_program *np = d->np;
    // Returns unless the program has a stage bit above the low two, which the message reports as
    // stages beyond VS/FS.
    if ((np->stage_mask & ~3u) == 0) return;
    const uint64_t gs = np->stages[NVN_STAGE_GEOMETRY].code;
    std::fprintf(stderr, "[draw] NOTE program stage mask %#x (stages beyond VS/FS: gs %llx)\n", np->stage_mask,
                 (unsigned long long)gs);
    // Requires the dump switch, a code address of at least kGsBefore so the subtraction cannot
    // wrap, and the whole window inside guest memory.
    if (!sw().dump_gs || gs < kGsBefore || !guest_ok(gs - kGsBefore, kGsBytes)) return;
    mkdir("build", 0755);
    char path[64];
    // One file per geometry code address; a later draw with the same code overwrites it.
    std::snprintf(path, sizeof path, "build/gs_%llx.bin", (unsigned long long)gs);
    if (FILE *f = std::fopen(path, "wb")) {
        std::fwrite(reinterpret_cast<const void *>(gs - kGsBefore), 1, kGsBytes, f);
        std::fclose(f);
    }
}

/* Calls fn(unit slot index, slot, texture or null) per fragment texture slot. */
template <class F> void each_fragment_slot(const vk_program *p, F fn)
{
    if (!p->fs) return;
    // Stops at tex_count or MAXWELL_MAX_TEXTURES, whichever is smaller; the texture passed to fn
    // may be null.
    for (int k = 0; k < p->fs->tex_count && k < MAXWELL_MAX_TEXTURES; k++)
        fn(k, p->fs->tex[k], vk_unit_texture(1, &p->fs->tex[k]));
}

void rt_lines(const vk_program *p)
{
    if (!sw().trace_rt) return;
    if (const nvn_texture *t = g_exec.depth_target) {
        const vk_tex_backend *b = t->backend;
        const nvn_texture_view v = view_of(g_exec.depth_view);
        std::fprintf(stderr, "[draw]   depth img %p @%llx %ux%ux%u t%u lv%u view %d/%#x L%u+%u M%u\n",
                     b ? (const void *)b->image : nullptr, (unsigned long long)t->address, t->width, t->height,
                     t->depth, t->target, t->levels, g_exec.depth_view_set, v.set_mask, v.base_layer, v.layer_count,
                     v.level_count);
    }
    each_fragment_slot(p, [](int k, const maxwell_tex_slot &, const nvn_texture *t) {
        // Flags a sampled texture that is also the bound depth target.
        const bool target = t && t == g_exec.depth_target;
        std::fprintf(stderr, "[draw]     tex%d target %u depth %u img %p\n", k, t ? t->target : 0, target ? 1u : 0u,
                     t && t->backend ? (const void *)t->backend->image : nullptr);
    });
}

void attr_lines(const vk_program *p)
{
    if (!sw().trace_attr || !p->vs) return;
    // Only attributes whose bit is set in the vertex shader's input_mask are printed.
    for (uint32_t i = 0; i < g_exec.vertex_attrib_count && i < EXEC_VERTEX_ATTRIBS; i++) {
        if (!(p->vs->input_mask >> i & 1)) continue;
        const uint32_t w = g_exec.vertex_attribs[i];
        // The attribute word packs the format in its low 8 bits, the stream in bits 8 to 12, and
        // the offset from bit 13 up.
        const uint32_t stream = w >> 8 & 0x1f, offset = w >> 13;
        // A stream index past the arrays prints as an empty buffer with stride 0 instead of being
        // indexed.
        const exec_range vb = stream < EXEC_VERTEX_BUFFERS ? g_exec.vertex_buffers[stream] : exec_range{};
        const uint32_t stride = stream < EXEC_VERTEX_STREAMS ? bytes_of<nvn_vertex_stream_state>(g_exec.vertex_streams[stream]).stride : 0;
        line l;
        l.add("[attr]   a%u fmt %#x stream %u off %u stride %u vbuf %llx+%llx :", i, w & 0xff, stream, offset, stride,
              (unsigned long long)vb.address, (unsigned long long)vb.size);
        // The 16 bytes at the attribute's offset print only when all of them lie in guest memory.
        if (guest_ok(vb.address + offset, 16))
            for (int b = 0; b < 16; b++) l.add(" %02x", reinterpret_cast<const uint8_t *>(vb.address + offset)[b]);
        else
            l.add(" (outside guest memory)");
        l.add("\n");
        l.print();
    }
}

void floats_line(const char *head, int n, uint64_t address, uint64_t size, uint32_t count, const char *fmt)
{
    line l;
    l.add(head, n, (unsigned long long)address, (unsigned long long)size);
    // Reads the smaller of the buffer size and count floats, rounded down to whole floats. Size 10
    // with count 24 gives 8 bytes, so two floats print.
    const uint64_t bytes = std::min<uint64_t>(size, (uint64_t)count * 4) & ~3ull;
    if (guest_ok(address, bytes))
        for (uint64_t i = 0; i < bytes; i += 4) l.add(fmt, (double)bytes_of<float>(reinterpret_cast<const void *>(address + i)));
    else
        l.add(" (outside guest memory)");
    l.add("\n");
    l.print();
}

void data_lines(const vk_program *p)
{
    if (!sw().debug_data) return;
    for (int b = 0; b < 2; b++)
        floats_line("[draw]   vbuf%d %llx size %llu:", b, g_exec.vertex_buffers[b].address, g_exec.vertex_buffers[b].size,
                    16, " %.4g");
    const maxwell_result *res[2] = {p->vs, p->fs};
    const char *heads[2] = {"[draw]   vcb%d %llx size %llu:", "[draw]   fcb%d %llx size %llu:"};
    const uint32_t counts[2] = {24, 96};
    // Only constant buffers 3 and up whose bit is set in the shader's cbuf_mask. The vertex stage
    // prints 24 floats per buffer and the fragment stage 96.
    for (int s = 0; s < 2; s++)
        for (int n = 3; res[s] && n < EXEC_UNIFORM_BUFFERS; n++)
            if (res[s]->cbuf_mask >> n & 1)
                floats_line(heads[s], n, g_exec.uniform_buffers[s][n].address, g_exec.uniform_buffers[s][n].size,
                            counts[s], " %.6g");
}

// Addresses recorded so far by vk_tex_dump_admit; vk_tex_dumps reports this count.
uint32_t g_tex_dumps;

void texture_dump(int pass, int unit, nvn_texture *t)
{
    // Either the address switch or the pass switch selects a texture.
    const bool by_addr = sw().dump_tex_addr && t->address == sw().dump_tex_addr;
    const bool by_pass = sw().dump_tex >= 0 && pass == sw().dump_tex;
    // vk_tex_dump_admit is tested last, so an address is recorded only when the dump really
    // happens; each address is saved at most once.
    if (!(by_addr || by_pass) || !t->backend || !vk_tex_dump_admit(t->address)) return;
    mkdir("build", 0755);
    char name[96];
    std::snprintf(name, sizeof name, "build/tex_p%03d_u%02d_%ux%u_f%x_%llx.png", pass, unit, t->width, t->height,
                  t->format, (unsigned long long)t->address);
    renderer_save_texture_tex(t->backend, name);
    // After the save, pass_restart makes the next draw begin a new pass.
    g_exec.pass_restart = 1;
}

void texture_lines(const vk_program *p)
{
    const int pass = vk_pass_frame_passes();
    each_fragment_slot(p, [pass](int k, const maxwell_tex_slot &, nvn_texture *t) {
        // An empty slot prints "none" and is skipped.
        if (!t) return (void)std::fprintf(stderr, "[draw]   tex%d: none\n", k);
        // Both scales start at 1 before renderer_texture_scale is asked.
        float sx = 1, sy = 1;
        renderer_texture_scale(t, &sx, &sy);
        const vk_tex_backend *b = t->backend;
        std::fprintf(stderr, "[draw]   tex%d: %p %ux%u f%#x lv %u -> %ux%u scale %.4f %.4f%s addr %llx stride %llu flags %#x '%s'\n",
                     k, (const void *)t, t->width, t->height, t->format, t->levels, b ? b->width : 0, b ? b->height : 0,
                     (double)sx, (double)sy, b && b->scale_class ? " scalable" : "", (unsigned long long)t->address,
                     (unsigned long long)t->stride, t->flags, t->label);
        texture_dump(pass, k, t);
    });
}

void stencil_histogram(const vk_program *p)
{
    // Runs only in the pass whose frame number equals TAVO_STENCIL_HIST.
    if (sw().stencil_hist < 0 || vk_pass_frame_passes() != sw().stencil_hist) return;
    each_fragment_slot(p, [](int, const maxwell_tex_slot &, nvn_texture *t) {
        const vk_tex_backend *b = t ? t->backend : nullptr;
        // Needs both a stencil format and a backend image with a stencil aspect.
        if (!b || !renderer_format_has_stencil(t->format) || !(b->aspect & VK_IMAGE_ASPECT_STENCIL_BIT)) return;
        // The pass ends before the readback because Vulkan allows image-to-buffer copies only
        // outside a render pass.
        vk_pass_finish(kStencilSite);
        g_exec.pass_restart = 1;
        const uint8_t *px = read_aspect(b->image, VK_IMAGE_ASPECT_STENCIL_BIT, b->width, b->height, 1);
        uint64_t bins[256] = {};
        // Counts every stencil byte over width*height; 256 bins cover every possible byte.
        for (uint64_t i = 0; i < (uint64_t)b->width * b->height; i++) bins[px[i]]++;
        line l;
        l.add("[stencil] %s %ux%u:", "sampled", b->width, b->height);
        for (int v = 0; v < 256; v++)
            if (bins[v]) l.add(" %#x:x%llu", v, (unsigned long long)bins[v]);
        l.add("\n");
        l.print();
        // Every qualifying slot writes the same path, so the last slot's picture is the one left.
        write_pgm("build/stencil.pgm", px, b->width, b->height);
    });
}

struct depth_value {
    uint32_t value;
    uint64_t count;
};

void depth_histogram()
{
    // done limits the histogram to one run per process, even when the pass number comes round
    // again on later frames.
    static bool done;
    const nvn_texture *t = g_exec.depth_target;
    if (done || sw().depth_hist < 0 || vk_pass_frame_passes() != sw().depth_hist || !t || !t->backend) return;
    // done is set before the format check, so an unhandled format also uses up the single run.
    done = true;
    const vk_tex_backend *b = t->backend;
    const VkFormat f = (VkFormat)b->format;
    const bool d16 = f == kD16;
    if (!d16 && f != kD32 && f != kD32S8)
        return (void)std::fprintf(stderr, "[depth] %s: format %d not handled\n", "light pass", (int)f);
    vk_pass_finish(kDepthSite);
    g_exec.pass_restart = 1;
    // D16 pixels are 2 bytes; both 32-bit formats give 4 bytes of depth aspect.
    const uint32_t bpp = d16 ? 2 : 4;
    const uint8_t *px = read_aspect(b->image, VK_IMAGE_ASPECT_DEPTH_BIT, b->width, b->height, bpp);
    // Static, which keeps the 4096 entries off the stack.
    static depth_value values[kDepthValuesMax];
    int distinct = 0;
    std::string pixels((size_t)b->width * b->height, '\0');
    for (uint64_t i = 0; i < (uint64_t)b->width * b->height; i++) {
        uint32_t v = 0;
        // v is zeroed first, so a 2-byte D16 pixel fills only part of it.
        std::memcpy(&v, px + i * bpp, bpp);
        pixels[i] = (char)vk_depth_hist_byte(v);
        int k = 0;
        while (k < distinct && values[k].value != v) k++;
        // Linear search. Once kDepthValuesMax values are held, new values are no longer counted,
        // but their pixels still go into the picture.
        if (k < distinct) values[k].count++;
        else if (distinct < kDepthValuesMax) values[distinct++] = {v, 1};
    }
    char path[64];
    vk_depth_hist_path(sw().depth_hist, path, sizeof path);
    write_pgm(path, reinterpret_cast<const uint8_t *>(pixels.data()), b->width, b->height);
    std::fprintf(stderr, "[depth] %s img %p %ux%u %s: %d distinct values\n", "light pass", (const void *)b->image,
                 b->width, b->height, d16 ? "D16" : "D32", distinct);
    // Sorted by count, largest first. std::sort is not stable, so equal counts come out in no set
    // order.
    std::sort(values, values + distinct, [](const depth_value &a, const depth_value &c) { return a.count > c.count; });
    for (int k = 0; k < distinct && k < kDepthTop; k++) {
        // D16 prints the raw value and the value over 65535; 32-bit values are read back as
        // floats.
        if (d16)
            std::fprintf(stderr, "[depth]   %5u (%.7f)  x%llu\n", values[k].value, values[k].value / 65535.0,
                         (unsigned long long)values[k].count);
        else
            std::fprintf(stderr, "[depth]   %.7f  x%llu\n", (double)bytes_of<float>(&values[k].value),
                         (unsigned long long)values[k].count);
    }
}

/* "[tex-fix]" state, layout and vertex lines of the TAVO_DUMP_FS_HASH shader. */
void fs_hash_dump(const vk_draw_desc *d)
{
    static uint32_t states, layouts;
    if (!sw().dump_fs || d->fingerprint != sw().dump_fs) return;
    const exec_state &s = g_exec;
    const uint32_t n = states++;
    // State lines print for the first 8 matching draws, then every 400th.
    if (n < 8 || n % 400 == 0) {
        const auto ds = bytes_of<nvn_depth_stencil_state>(s.depth_stencil_state);
        const auto cs = bytes_of<nvn_color_state>(s.color_state);
        line l;
        l.add("[tex-fix] state %s#%u: ncolor %u", vk_bind_colour_fixed() ? "BLUE" : "other", n,
              (unsigned)s.color_count);
        for (int i = 0; i < s.color_count && i < EXEC_COLOR_TARGETS; i++)
            l.add(" rt%d(fmt %d mask %x blend %d)", i, (int)g_pass.color_formats[i], s.channel_mask >> (4 * i) & 0xf,
                  cs.blend_enable >> i & 1);
        l.add(" | depth fmt %d stencil fmt %d | ds test %u write %u fn %u stencil %u ref %u | cull %u front %u fill %d"
              " | a2c %d samples %u logic %d | vp %g %g %g %g%c",
              (int)g_pass.depth_format, (int)g_pass.stencil_format, ds.depth_test, ds.depth_write, ds.depth_func,
              ds.stencil_test, s.stencil_values[EXEC_STENCIL_REF][0], s.polygon_state[0], s.polygon_state[1],
              s.polygon_state[2], s.multisample_state[1], g_pass.samples, cs.logic_op, (double)s.viewports[0][0],
              (double)s.viewports[0][1], (double)s.viewports[0][2], (double)s.viewports[0][3], '\n');
        l.print();
    }
    const uint32_t m = layouts++;
    // Layout and vertex lines print for the first 6 draws, then every 200th, and none from the
    // 20000th on.
    if (m >= 20000 || !(m < 6 || m % 200 == 0)) return;
    line l;
    l.add("[tex-fix] draw#%u layout:", m);
    for (uint32_t i = 0; i < s.vertex_attrib_count && i < EXEC_VERTEX_ATTRIBS; i++)
        l.add(" a%u:%u@%u/b%u", i, s.vertex_attribs[i] & 0xff, s.vertex_attribs[i] >> 13, s.vertex_attribs[i] >> 8 & 0x1f);
    for (uint32_t k = 0; k < s.vertex_stream_count && k < EXEC_VERTEX_STREAMS; k++) {
        const auto st = bytes_of<nvn_vertex_stream_state>(s.vertex_streams[k]);
        l.add(" s%u(stride %u div %u)", k, st.stride, st.divisor);
    }
    l.add("\n");
    l.print();
    line v;
    v.add("[tex-fix] vertex data, fs %016llx, vs %llx, count %u:", (unsigned long long)d->fingerprint,
          (unsigned long long)d->p->vs_code, d->count);
    for (uint32_t k = 0; k < s.vertex_stream_count && k < 2; k++) {
        const auto st = bytes_of<nvn_vertex_stream_state>(s.vertex_streams[k]);
        const exec_range vb = s.vertex_buffers[k];
        v.add(" s%u(stride %u):", k, st.stride);
        // Up to four strides of bytes, capped at 64 and at the buffer size; stride 0 prints
        // nothing.
        const uint64_t bytes = std::min<uint64_t>(vb.size, std::min<uint64_t>((uint64_t)st.stride * 4, 64));
        // The guest check is part of the loop condition, so a range outside guest memory prints no
        // bytes at all.
        for (uint64_t b = 0; guest_ok(vb.address, bytes) && b < bytes; b++)
            v.add("%s%02x", b ? "" : " ", reinterpret_cast<const uint8_t *>(vb.address)[b]);
    }
    v.add("\n");
    v.print();
}

void copy_trace(const vk_draw_desc *d)
{
    if (!vk_copy_trace_on()) return;
    const exec_state &s = g_exec;
    line l;
    l.add("[ct] %s fs %016llx rt", "draw", (unsigned long long)d->fingerprint);
    // A null texture or backend shows as a null image.
    auto image = [](const nvn_texture *t) { return t && t->backend ? (const void *)t->backend->image : nullptr; };
    for (int i = 0; i < s.color_count && i < EXEC_COLOR_TARGETS; i++)
        if (s.color_targets[i]) l.add(" c%d=%p/%#x", i, image(s.color_targets[i]), s.color_targets[i]->format);
    if (s.depth_target) {
        const auto ds = bytes_of<nvn_depth_stencil_state>(s.depth_stencil_state);
        // Reads "depth write" only when depth test and depth write are both on; otherwise "dst
        // bound".
        l.add(" d=%p/%#x%s", image(s.depth_target), s.depth_target->format,
              ds.depth_test && ds.depth_write ? " depth write" : " dst bound");
    }
    const VkRect2D sc = vk_scissor_rect();
    l.add(" cm %08x vp %.0f %.0f %.0f %.0f sc %d %d %d %d | tex", s.channel_mask, (double)s.viewports[0][0],
          (double)s.viewports[0][1], (double)s.viewports[0][2], (double)s.viewports[0][3], sc.offset.x, sc.offset.y,
          (int)sc.extent.width, (int)sc.extent.height);
    const maxwell_result *res[2] = {d->p->vs, d->p->fs};
    // Vertex stage textures get the "v:" prefix; fragment stage textures get none.
    for (int st = 0; st < 2; st++)
        for (int k = 0; res[st] && k < res[st]->tex_count && k < MAXWELL_MAX_TEXTURES; k++)
            if (const nvn_texture *t = vk_unit_texture(st, &res[st]->tex[k]))
                l.add(" %s%p/%#x", st == 0 ? "v:" : "", image(t), t->format);
    l.add("\n");
    l.print();
}

/* The byte hash of what a stream can hand the draw, folded to 32 bits. */
uint32_t stream_hash(const exec_range &vb)
{
    const uint64_t n = std::min(vb.size, kVbHashMax);
    // 0 also means outside guest memory, so it cannot be told apart from a real hash that folds to
    // 0.
    if (!guest_ok(vb.address, n)) return 0;
    const uint64_t h = vk_byte_hash(reinterpret_cast<const void *>(vb.address), n);
    // Folds the 64-bit hash to 32 bits by XOR-ing its two halves.
    return (uint32_t)h ^ (uint32_t)(h >> 32);
}

void vb_hashes(const vk_draw_desc *d)
{
    if (sw().dump_vb.empty()) return;
    char code[24];
    std::snprintf(code, sizeof code, "%llx", (unsigned long long)d->p->vs_code);
    // The vertex code's lowercase hex, without leading zeros, is looked for inside the switch
    // text. TAVO_DUMP_VB=12ab therefore also matches code 2a.
    if (sw().dump_vb.find(code) == std::string::npos) return;
    vk_pass_finish(kVbSite);
    vk_wait_reason = "flush";
    // The pass ends and the work is flushed before guest buffers are hashed; the draw's pass
    // restarts afterwards.
    renderer_flush();
    line l;
    l.add("[vb-hash] vs %s inst %u base %u:", code, d->instances, (unsigned)d->base_vertex);
    for (uint32_t k = 0; k < g_exec.vertex_stream_count && k < EXEC_VERTEX_STREAMS; k++) {
        const exec_range vb = g_exec.vertex_buffers[k];
        l.add(" s%u %llx+%llu=%08x", k, (unsigned long long)vb.address,
              (unsigned long long)std::min(vb.size, kVbHashMax), stream_hash(vb));
    }
    l.add("\n");
    l.print();
    g_exec.pass_restart = 1;
}

void xfb_bytes(uint64_t address, uint64_t size)
{
    // Nothing happens for a zero size or a range outside guest memory.
    if (!sw().dump_xfb || !size || !guest_ok(address, size)) return;
    vk_pass_finish(kXfbSite);
    vk_wait_reason = "flush";
    renderer_flush();
    g_exec.pass_restart = 1;
    const auto *b = reinterpret_cast<const uint8_t *>(address);
    std::string text;
    char head[96];
    std::snprintf(head, sizeof head, "[xfb-data] %llx +%llu hash %016llx :", (unsigned long long)address,
                  (unsigned long long)size, (unsigned long long)vk_byte_hash(b, size));
    text = head;
    // Every byte is printed, with no cap on size.
    for (uint64_t i = 0; i < size; i++) {
        char hx[4];
        std::snprintf(hx, sizeof hx, " %02x", b[i]);
        text += hx;
    }
    text += '\n';
    std::fputs(text.c_str(), stderr);
}

}  // namespace

extern "C" {

void vk_draw_trace_before(const vk_draw_desc *d)
{
    // Per-draw traces run only on debug frames; the copy trace has its own switch.
    if (g_debug_frame) {
        state_line(d);
        geometry_note(d);
        rt_lines(d->p);
        attr_lines(d->p);
        data_lines(d->p);
        texture_lines(d->p);
        stencil_histogram(d->p);
        depth_histogram();
    }
    copy_trace(d);
}

void vk_draw_trace_after(const vk_draw_desc *d, uint64_t xfb_address, uint64_t xfb_size)
{
    if (g_debug_frame) vb_hashes(d);
    // fs_hash_dump runs on every frame, gated only by its fingerprint switch.
    fs_hash_dump(d);
    if (g_debug_frame) xfb_bytes(xfb_address, xfb_size);
}

void vk_draw_trace_viewport_set(const VkViewport *vp)
{
    static const bool trace = present("TAVO_TRACE_VP");
    if (!trace || !g_debug_frame) return;
    std::fprintf(stderr, "[vp] set %.1f %.1f %.1f %.1f z %.2f..%.2f\n", (double)vp->x, (double)vp->y,
                 (double)vp->width, (double)vp->height, (double)vp->minDepth, (double)vp->maxDepth);
}

void vk_draw_trace_viewport(const VkViewport *vp, const VkRect2D *sc, uint64_t fs_hash)
{
    const vk_pass_vars &p = g_pass;
    const int32_t *g = g_exec.scissors[0];
    // Ratio of the pass's x scale to its y scale; 1 when the y scale is 0, to avoid dividing by
    // zero.
    const double stretch = p.scale[1] != 0.0f ? (double)p.scale[0] / (double)p.scale[1] : 1.0;
    std::fprintf(stderr,
                 "[draw]   vp %.2f %.2f %.2f %.2f (stretch %.3f, fs hash %016llx) scissor %d %d %u %u | guest sc %d "
                 "%d %d %d | pass %ux%u s %.4f %.4f\n",
                 (double)vp->x, (double)vp->y, (double)vp->width, (double)vp->height, stretch,
                 (unsigned long long)fs_hash, sc->offset.x, sc->offset.y, sc->extent.width, sc->extent.height, g[0],
                 g[1], g[2], g[3], p.width, p.height, (double)p.scale[0], (double)p.scale[1]);
}

void vk_pipeline_layout_dump(const vk_pipeline_key *k, uint64_t fingerprint)
{
    static uint32_t dumps;
    // The counter rises before printing, so at most kLayoutDumpsMax lines ever appear.
    if (dumps >= kLayoutDumpsMax) return;
    dumps++;
    // The key's program is read as a vk_program; when it is null, vs and fs print as 0.
    const vk_program *p = reinterpret_cast<const vk_program *>(k->program);
    line l;
    l.add("[tex-fix] pipeline of fragment shader %016llx: vs %llx fs %llx | ncolor %u | attrs %x streams %x |",
          (unsigned long long)fingerprint, (unsigned long long)(p ? p->vs_code : 0),
          (unsigned long long)(p ? p->fs_code : 0), k->target_count, k->attr_mask, k->stream_mask);
    // Streams come from bits 0 to 16 of stream_mask, and attributes from bits 0 to 31 of
    // attr_mask.
    for (int s = 0; s <= 16; s++)
        if (k->stream_mask >> s & 1) l.add(" s%d(stride %u div %u)", s, k->stream_strides[s], k->stream_divisors[s]);
    l.add(" | VkFormat@offset/stream:");
    for (int a = 0; a < 32; a++)
        if (k->attr_mask >> a & 1) l.add(" a%d:%u@%u/b%u", a, k->attr_formats[a], k->attr_offsets[a], k->attr_bindings[a]);
    l.add("\n");
    l.print();
}

void vk_depth_dump(VkImage image, VkFormat format, uint32_t w, uint32_t h, const char *path)
{
    // Only D32 float with stencil is handled; other formats and empty images return with no
    // output.
    if (format != kD32S8 || !image || !w || !h) return;
    const uint8_t *px = read_aspect(image, VK_IMAGE_ASPECT_DEPTH_BIT, w, h, 4);
    // lo and hi start beyond any stored depth, so the first pixel sets both.
    float lo = 1e30f, hi = -1e30f;
    for (uint64_t i = 0; i < (uint64_t)w * h; i++) {
        const float v = bytes_of<float>(px + 4 * i);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    std::string out((size_t)w * h, '\0');
    for (uint64_t i = 0; i < (uint64_t)w * h; i++)
        out[i] = hi > lo ? (char)(uint8_t)((bytes_of<float>(px + 4 * i) - lo) / (hi - lo) * 255.0f) : 0;
    write_pgm(path, reinterpret_cast<const uint8_t *>(out.data()), w, h);
    std::fprintf(stderr, "[vk] saved %s (%ux%u depth %.6f..%.6f)\n", path, w, h, (double)lo, (double)hi);
}

// Pass 12 gives build/depth_12.pgm.
void vk_depth_hist_path(long pass, char *out, uint32_t size) { std::snprintf(out, size, "build/depth_%ld.pgm", pass); }

uint8_t vk_depth_hist_byte(uint32_t value)
{
    // Zero maps to 0. Other values map to 64 plus 4 times (the low 30 bits mod 48), in the range
    // 64 to 252, so nearby values fall into distinct bands. The value 50 gives 50 % 48 = 2, then
    // 64 + 8 = 72.
    return value ? (uint8_t)((value & 0x3fffffffu) % 48u * 4u + 64u) : 0;
}

int vk_tex_dump_admit(uint64_t address)
{
    static uint64_t dumped[kTexDumpsMax];
    // Linear scan; an address already recorded is refused.
    for (uint32_t i = 0; i < g_tex_dumps; i++)
        if (dumped[i] == address) return 0;
    // Once the table is full, every new address is refused.
    if (g_tex_dumps == kTexDumpsMax) return 0;
    dumped[g_tex_dumps++] = address;
    return 1;
}

uint32_t vk_tex_dumps(void) { return g_tex_dumps; }

}  // extern "C"
