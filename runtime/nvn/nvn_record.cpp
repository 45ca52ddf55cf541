/* The command-buffer entry points: each recording call becomes one record
 * holding the call's raw arguments (x1..x7, s0..s3), the opcode's overrides
 * and its payload. Nothing is interpreted here; host pointers of game
 * objects are resolved now, so a record names the host object that existed
 * when it was recorded. The families of calls that differ only in opcode,
 * registers and sizes are templates; the table at the end is every entry
 * point of command buffers. */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/plat/plat.h"
#include "runtime/nvn/nvn_internal.h"
#include "runtime/nvn/nvn_program.h"

namespace {

using namespace nvn;
using nvn::cmd::cb_of;

/* A register override of a record: field x<reg> = val. */
struct ovr {
    int reg;
    uint64_t val;
};

uint8_t *payload_of(nvn_command_record *r) { return reinterpret_cast<uint8_t *>(r) + NVN_RECORD_HEADER; }

/* A record of op with payload bytes, holding the call's arguments; null
 * when the call is dropped (no live command buffer, no room). */
nvn_command_record *record(guest_cpu *c, const call_args &a, uint32_t op, uint64_t payload)
{
    nvn_command_record *r = nvn_cmd_alloc(c, host<nvn_command_buffer>(a.x[0]), op, payload);
    if (!r) return nullptr;
    std::memcpy(r->x, &a.x[1], sizeof r->x);
    std::memcpy(r->s, a.s, sizeof r->s);
    return r;
}

/* Bytes a call copies from the game: nothing to copy (null or empty), or a
 * range inside guest memory. Anything else drops the call, as a command
 * list reaching outside its block is refused. */
bool readable(uint64_t src, uint64_t bytes)
{
    if (!src || !bytes || guest_range(src, bytes)) return true;
    static std::atomic<uint8_t> logged{0};
    if (!logged.exchange(1))
        std::fprintf(stderr, "[nvn] command argument %llx+%llx lies outside guest memory: the call is dropped\n",
                     (unsigned long long)src, (unsigned long long)bytes);
    return false;
}

void copy_in(uint8_t *dst, uint64_t src, uint64_t bytes)
{
    if (src && bytes) std::memcpy(dst, reinterpret_cast<const void *>(src), bytes);
}

/* Copied arguments with overrides, no payload. */
template <uint32_t Op, ovr... O> void rec_plain(guest_cpu *c)
{
    nvn_command_record *r = record(c, capture(c), Op, 0);
    if (!r) return;
    ((r->x[O.reg - 1] = O.val), ...);
}

/* The first Bytes of the game's state object at x1 (none for a null one). */
template <uint32_t Op, uint32_t Bytes> void rec_state(guest_cpu *c)
{
    const call_args a = capture(c);
    if (!readable(a.x[1], Bytes)) return;
    nvn_command_record *r = record(c, a, Op, Bytes);
    if (r) copy_in(payload_of(r), a.x[1], Bytes);
}

/* count entries of Entry bytes from the array at x<AddrReg>; the count is
 * the low 32 bits of x<CountReg> (all 64 for byte counts). */
template <uint32_t Op, int CountReg, int AddrReg, uint32_t Entry> void rec_array(guest_cpu *c)
{
    const call_args a = capture(c);
    const uint64_t count = Entry == 1 ? a.x[CountReg] : (uint32_t)a.x[CountReg];
    const uint64_t bytes = count * Entry;  // at most 2^32 * 16: the allocator refuses what cannot fit
    if (!readable(a.x[AddrReg], bytes)) return;
    nvn_command_record *r = record(c, a, Op, bytes);
    if (r) copy_in(payload_of(r), a.x[AddrReg], bytes);
}

/* The singular bind: x<OneReg> = 1, payload = the listed registers. */
template <uint32_t Op, int OneReg, int... Regs> void rec_single(guest_cpu *c)
{
    const call_args a = capture(c);
    nvn_command_record *r = record(c, a, Op, 8 * sizeof...(Regs));
    if (!r) return;
    const uint64_t values[] = {a.x[Regs]...};
    std::memcpy(payload_of(r), values, sizeof values);
    r->x[OneReg - 1] = 1;
}

/* x1 = 0, x2 = 1: one viewport, scissor or depth range from registers. */
nvn_command_record *rec_first_one(guest_cpu *c, const call_args &a, uint32_t op, uint64_t payload)
{
    nvn_command_record *r = record(c, a, op, payload);
    if (!r) return nullptr;
    r->x[0] = 0;
    r->x[1] = 1;
    return r;
}

void set_viewport(guest_cpu *c)
{
    const call_args a = capture(c);
    nvn_command_record *r = rec_first_one(c, a, NVN_CMD_SET_VIEWPORTS, 16);
    if (!r) return;
    const float v[4] = {(float)(int32_t)a.x[1], (float)(int32_t)a.x[2], (float)(int32_t)a.x[3], (float)(int32_t)a.x[4]};
    std::memcpy(payload_of(r), v, sizeof v);
}

void set_scissor(guest_cpu *c)
{
    const call_args a = capture(c);
    nvn_command_record *r = rec_first_one(c, a, NVN_CMD_SET_SCISSORS, 16);
    if (!r) return;
    const uint32_t v[4] = {(uint32_t)a.x[1], (uint32_t)a.x[2], (uint32_t)a.x[3], (uint32_t)a.x[4]};
    std::memcpy(payload_of(r), v, sizeof v);
}

void set_depth_range(guest_cpu *c)
{
    const call_args a = capture(c);
    nvn_command_record *r = rec_first_one(c, a, NVN_CMD_SET_DEPTH_RANGES, 8);
    if (!r) return;
    std::memcpy(payload_of(r), a.s, 8);
}

void bind_program(guest_cpu *c)
{
    const call_args a = capture(c);
    const uint64_t target = a.x[1] ? nvn_program_bind_target(a.x[1]) : 0;
    if (nvn_command_record *r = record(c, a, NVN_CMD_BIND_PROGRAM, 0)) r->x[0] = target;
}

/* Texture and sampler pools: the record names the host pool object. */
template <uint32_t Op> void set_pool(guest_cpu *c)
{
    constexpr uint32_t kind = Op == NVN_CMD_SET_TEXTURE_POOL ? NVN_HOST_TEXTURE_POOL : NVN_HOST_SAMPLER_POOL;
    const call_args a = capture(c);
    const uint64_t pool = host_word<kind>(a.x[1]);
    if (nvn_command_record *r = record(c, a, Op, 0)) r->x[0] = pool;
}

/* The NVN_VIEW_BYTES of a view object into out; false (call dropped) when
 * they do not lie in guest memory. A null view copies nothing. */
bool view_bytes(uint8_t *out, uint8_t *has_view, uint64_t view)
{
    if (!view) return true;
    if (!readable(view, NVN_VIEW_BYTES)) return false;
    std::memcpy(out, reinterpret_cast<const void *>(view), NVN_VIEW_BYTES);
    *has_view = 1;
    return true;
}

/* One texture block: texture pointer, view bytes, copy region; false when
 * the view or the region lies outside guest memory. */
bool texture_block(nvn_texture_block *b, uint64_t texture, uint64_t view, uint64_t region)
{
    *b = nvn_texture_block{};
    b->texture = reinterpret_cast<uint64_t>(host<nvn_texture>(texture));
    if (!view_bytes(b->view, &b->has_view, view) || !readable(region, sizeof b->region)) return false;
    if (region) std::memcpy(b->region, reinterpret_cast<const void *>(region), sizeof b->region);
    return true;
}

constexpr int k_none = 0;  // register 0 in a block template: no argument
uint64_t reg_or_none(const call_args &a, int reg) { return reg == k_none ? 0 : a.x[reg]; }

/* Copies and downsamples: one or two texture blocks from the given
 * registers (texture, view, region). */
template <uint32_t Op, int T0, int V0, int R0, int T1 = -1, int V1 = k_none, int R1 = k_none> void rec_blocks(guest_cpu *c)
{
    const call_args a = capture(c);
    constexpr uint32_t count = T1 < 0 ? 1 : 2;
    nvn_texture_block b[2];
    if (!texture_block(&b[0], a.x[T0], reg_or_none(a, V0), reg_or_none(a, R0))) return;
    if constexpr (T1 >= 0)
        if (!texture_block(&b[1], a.x[T1], reg_or_none(a, V1), reg_or_none(a, R1))) return;
    if (nvn_command_record *r = record(c, a, Op, count * sizeof(nvn_texture_block)))
        std::memcpy(payload_of(r), b, count * sizeof(nvn_texture_block));
}

/* ClearTexture(i/ui): block, then the 16 colour bytes; x7 = value kind. */
template <uint64_t Kind> void clear_texture(guest_cpu *c)
{
    const call_args a = capture(c);
    // A null texture records 0 instead of reading the object at address 0.
    nvn_texture_block b;
    if (!texture_block(&b, a.x[1], a.x[2], a.x[3]) || !readable(a.x[4], 16)) return;
    nvn_command_record *r = record(c, a, NVN_CMD_CLEAR_TEXTURE, sizeof(nvn_texture_block) + 16);
    if (!r) return;
    std::memcpy(payload_of(r), &b, sizeof b);
    uint8_t *colour = payload_of(r) + sizeof(nvn_texture_block);
    std::memset(colour, 0, 16);
    copy_in(colour, a.x[4], 16);
    r->x[6] = Kind;
}

/* ClearColor(i/ui): x6 = value kind, payload = the colour at x2. */
template <uint64_t Kind> void clear_color(guest_cpu *c)
{
    const call_args a = capture(c);
    if (!readable(a.x[2], 16)) return;
    nvn_command_record *r = record(c, a, NVN_CMD_CLEAR_COLOR, 16);
    if (!r) return;
    copy_in(payload_of(r), a.x[2], 16);
    r->x[5] = Kind;
}

void discard_color(guest_cpu *c)
{
    static const bool keep = std::getenv("TOLVENAR_KEEP_DISCARD") != nullptr;
    static std::atomic<int> logged{0};
    const call_args a = capture(c);
    if (logged.fetch_add(1) < 5)
        std::fprintf(stderr, "[nvn] DiscardColor index %llu%s\n", (unsigned long long)a.x[1],
                     keep ? " (kept)" : " -> clear");
    if (keep) return;
    nvn_command_record *r = record(c, a, NVN_CMD_CLEAR_COLOR, 16);
    if (!r) return;
    std::memset(payload_of(r), 0, 16);
    r->x[2] = 15;
    r->x[5] = 0;
}

/* The render-target payload from the call's arrays; false when an array
 * or a view lies outside guest memory. */
bool render_targets(const call_args &a, int count, nvn_render_targets *t)
{
    *t = nvn_render_targets{};
    const uint64_t textures = a.x[2], views = a.x[3], depth = a.x[4], depth_view = a.x[5];
    if (!readable(textures, 8ull * count) || !readable(views, 8ull * count)) return false;
    for (int i = 0; i < count; i++) {
        const uint64_t tex = textures ? ld64(textures + 8ull * i) : 0;
        t->color[i] = reinterpret_cast<uint64_t>(host<nvn_texture>(tex));
        const uint64_t view = views ? ld64(views + 8ull * i) : 0;
        if (!view_bytes(t->color_view[i], &t->color_has_view[i], view)) return false;
    }
    t->depth = reinterpret_cast<uint64_t>(host<nvn_texture>(depth));
    return view_bytes(t->depth_view, &t->depth_has_view, depth_view);
}

void set_render_targets(guest_cpu *c)
{
    const call_args a = capture(c);
    const int32_t asked = (int32_t)a.x[1];
    const int count = asked < 0 ? 0 : asked > NVN_MAX_COLOR_TARGETS ? NVN_MAX_COLOR_TARGETS : asked;
    nvn_render_targets t;
    if (!render_targets(a, count, &t)) return;
    nvn_command_record *r = record(c, a, NVN_CMD_SET_RENDER_TARGETS, sizeof(nvn_render_targets));
    if (!r) return;
    r->x[0] = (uint64_t)(int64_t)(asked > NVN_MAX_COLOR_TARGETS ? NVN_MAX_COLOR_TARGETS : asked);
    std::memcpy(payload_of(r), &t, sizeof t);
}

/* Copy strides are process-wide, not per command buffer. */
std::atomic<uint64_t> g_row_stride{0}, g_image_stride{0};

template <std::atomic<uint64_t> *Stride> void set_copy_stride(guest_cpu *c)
{
    const call_args a = capture(c);
    Stride->store(a.x[1]);
    nvn_command_record *r = record(c, a, NVN_CMD_SET_COPY_STRIDES, 0);
    if (!r) return;
    r->x[0] = g_row_stride.load();
    r->x[1] = g_image_stride.load();
}
template <std::atomic<uint64_t> *Stride> void get_copy_stride(guest_cpu *c) { ret(c, Stride->load()); }

void strides_reset()
{
    g_row_stride.store(0);
    g_image_stride.store(0);
}

/* The draw-count trace: draws of one index count print their guest call
 * chain (at most 41 of them). */
constexpr uint64_t k_trace_max = 41;
constexpr int k_trace_frames = 14;

int64_t trace_count()
{
    static const int64_t v = [] {
        const char *e = std::getenv("TOLVENAR_TRACE_COUNT");
        return e ? (int64_t)std::atoi(e) : -1;  // a non-number reads as 0
    }();
    return v;
}

void trace_draw(const guest_cpu *c)
{
    static std::atomic<uint64_t> hits{0};
    const int64_t want = trace_count();
    if (want < 0 || (uint64_t)want != (uint32_t)c->x[3]) return;
    if (hits.fetch_add(1) >= k_trace_max) return;
    std::fprintf(stderr, "[trace] draw count %llu lr %llx chain:", (unsigned long long)(uint32_t)c->x[3],
                 (unsigned long long)c->x[30]);
    // Frames are read only inside the guest window: a frame pointer the
    // game left anywhere else stops the walk.
    uint64_t fp = c->x[29];
    for (int i = 0; i < k_trace_frames; i++) {
        if ((fp & 7) || fp < PLAT_GUEST_LOW || fp > PLAT_GUEST_HIGH - 16) break;
        std::fprintf(stderr, " %llx", (unsigned long long)ld64(fp + 8));
        const uint64_t next = ld64(fp);
        if (next <= fp) break;
        fp = next;
    }
    std::fputc('\n', stderr);
}

template <ovr... O> void draw_elements(guest_cpu *c)
{
    trace_draw(c);
    rec_plain<NVN_CMD_DRAW_ELEMENTS, O...>(c);
}

void set_depth_clamp(guest_cpu *c)
{
    static std::atomic<uint8_t> seen[2];
    const int bit = (int)(c->x[1] & 1);
    if (!seen[bit].exchange(1)) std::fprintf(stderr, "[nvn] SetDepthClamp(%d) called (not applied)\n", bit);
}

void draw_transform_feedback(guest_cpu *)
{
    static std::atomic<uint8_t> seen{0};
    if (!seen.exchange(1)) std::fprintf(stderr, "[xfb] nvnCommandBufferDrawTransformFeedback called (not emulated)\n");
}


using namespace nvn::cmd;

#define CB(name, fn) NVN_ROW(CommandBuffer, name, fn)

}  // namespace

NVN_HLE_TABLE(g_command_buffer_rows) = {
    CB(Initialize, cb_initialize),
    CB(Finalize, cb_finalize),
    CB(AddCommandMemory, cb_add_command_memory),
    CB(GetCommandMemorySize, memory_size),
    CB(GetCommandMemoryUsed, memory_used),
    CB(GetCommandMemoryFree, memory_free),
    CB(GetControlMemorySize, control_size),
    CB(GetControlMemoryUsed, control_used),
    CB(GetControlMemoryFree, control_size),
    CB(SetMemoryCallback, set_callback),
    CB(GetMemoryCallback, get_callback),
    CB(SetMemoryCallbackData, set_callback_data),
    CB(GetMemoryCallbackData, get_callback_data),
    CB(BeginRecording, begin_recording),
    CB(EndRecording, end_recording),
    CB(IsRecording, is_recording),
    CB(GetCopyRowStride, get_copy_stride<&g_row_stride>),
    CB(GetCopyImageStride, get_copy_stride<&g_image_stride>),
    CB(SetCopyRowStride, set_copy_stride<&g_row_stride>),
    CB(SetCopyImageStride, set_copy_stride<&g_image_stride>),

    CB(CallCommands, (rec_array<NVN_CMD_CALL, 1, 2, 8>)),
    CB(CopyCommands, (rec_array<NVN_CMD_CALL, 1, 2, 8>)),
    CB(BindProgram, bind_program),
    CB(BindBlendState, (rec_state<NVN_CMD_BIND_BLEND_STATE, 8>)),
    CB(BindChannelMaskState, (rec_state<NVN_CMD_BIND_CHANNEL_MASK_STATE, 4>)),
    CB(BindColorState, (rec_state<NVN_CMD_BIND_COLOR_STATE, 4>)),
    CB(BindDepthStencilState, (rec_state<NVN_CMD_BIND_DEPTH_STENCIL_STATE, 8>)),
    CB(BindMultisampleState, (rec_state<NVN_CMD_BIND_MULTISAMPLE_STATE, 24>)),
    CB(BindPolygonState, (rec_state<NVN_CMD_BIND_POLYGON_STATE, 4>)),
    CB(BindVertexAttribState, (rec_array<NVN_CMD_BIND_VERTEX_ATTRIB_STATE, 1, 2, 4>)),
    CB(BindVertexStreamState, (rec_array<NVN_CMD_BIND_VERTEX_STREAM_STATE, 1, 2, 8>)),
    CB(BindVertexBuffers, (rec_array<NVN_CMD_BIND_VERTEX_BUFFERS, 2, 3, 16>)),
    CB(BindVertexBuffer, (rec_single<NVN_CMD_BIND_VERTEX_BUFFERS, 2, 2, 3>)),
    CB(BindUniformBuffers, (rec_array<NVN_CMD_BIND_UNIFORM_BUFFERS, 3, 4, 16>)),
    CB(BindUniformBuffer, (rec_single<NVN_CMD_BIND_UNIFORM_BUFFERS, 3, 3, 4>)),
    CB(BindStorageBuffers, (rec_array<NVN_CMD_BIND_STORAGE_BUFFERS, 3, 4, 16>)),
    CB(BindStorageBuffer, (rec_single<NVN_CMD_BIND_STORAGE_BUFFERS, 3, 3, 4>)),
    CB(BindTextures, (rec_array<NVN_CMD_BIND_TEXTURES, 3, 4, 8>)),
    CB(BindSeparateTextures, (rec_array<NVN_CMD_BIND_TEXTURES, 3, 4, 8>)),
    CB(BindTexture, (rec_single<NVN_CMD_BIND_TEXTURES, 3, 3>)),
    CB(BindSeparateTexture, (rec_single<NVN_CMD_BIND_TEXTURES, 3, 3>)),
    CB(BindImages, (rec_array<NVN_CMD_BIND_IMAGES, 3, 4, 8>)),
    CB(BindImage, (rec_single<NVN_CMD_BIND_IMAGES, 3, 3>)),
    CB(SetTexturePool, set_pool<NVN_CMD_SET_TEXTURE_POOL>),
    CB(SetSamplerPool, set_pool<NVN_CMD_SET_SAMPLER_POOL>),
    CB(SetRenderTargets, set_render_targets),
    CB(SetViewports, (rec_array<NVN_CMD_SET_VIEWPORTS, 2, 3, 16>)),
    CB(SetViewport, set_viewport),
    CB(SetScissors, (rec_array<NVN_CMD_SET_SCISSORS, 2, 3, 16>)),
    CB(SetScissor, set_scissor),
    CB(SetDepthRanges, (rec_array<NVN_CMD_SET_DEPTH_RANGES, 2, 3, 8>)),
    CB(SetDepthRange, set_depth_range),
    CB(SetBlendColor, (rec_state<NVN_CMD_SET_BLEND_COLOR, 16>)),
    CB(SetStencilRef, (rec_plain<NVN_CMD_SET_STENCIL, ovr{7, 0}>)),
    CB(SetStencilMask, (rec_plain<NVN_CMD_SET_STENCIL, ovr{7, 1}>)),
    CB(SetStencilValueMask, (rec_plain<NVN_CMD_SET_STENCIL, ovr{7, 2}>)),
    CB(SetPrimitiveRestart, rec_plain<NVN_CMD_SET_PRIMITIVE_RESTART>),
    CB(SetAlphaRef, rec_plain<NVN_CMD_SET_ALPHA_REF>),
    CB(SetDepthBounds, rec_plain<NVN_CMD_SET_DEPTH_BOUNDS>),
    CB(SetPolygonOffsetClamp, rec_plain<NVN_CMD_SET_POLYGON_OFFSET_CLAMP>),
    CB(SetLineWidth, rec_plain<NVN_CMD_SET_LINE_WIDTH>),
    CB(SetPointSize, rec_plain<NVN_CMD_SET_POINT_SIZE>),
    CB(SetSampleMask, rec_plain<NVN_CMD_SET_SAMPLE_MASK>),
    CB(SetRenderEnable, rec_plain<NVN_CMD_SET_RENDER_ENABLE>),
    CB(ClearColor, clear_color<0>),
    CB(ClearColori, clear_color<1>),
    CB(ClearColorui, clear_color<2>),
    CB(DiscardColor, discard_color),
    CB(ClearDepthStencil, rec_plain<NVN_CMD_CLEAR_DEPTH_STENCIL>),
    CB(ClearTexture, clear_texture<0>),
    CB(ClearTexturei, clear_texture<1>),
    CB(ClearTextureui, clear_texture<2>),
    CB(ClearBuffer, rec_plain<NVN_CMD_CLEAR_BUFFER>),
    CB(DrawArrays, (rec_plain<NVN_CMD_DRAW_ARRAYS, ovr{4, 0}, ovr{5, 1}>)),
    CB(DrawArraysInstanced, rec_plain<NVN_CMD_DRAW_ARRAYS>),
    CB(DrawElements, (draw_elements<ovr{5, 0}, ovr{6, 0}, ovr{7, 1}>)),
    CB(DrawElementsBaseVertex, (draw_elements<ovr{6, 0}, ovr{7, 1}>)),
    CB(DrawElementsInstanced, draw_elements<>),
    CB(DrawArraysIndirect, rec_plain<NVN_CMD_DRAW_ARRAYS_INDIRECT>),
    CB(DrawElementsIndirect, rec_plain<NVN_CMD_DRAW_ELEMENTS_INDIRECT>),
    CB(DispatchCompute, rec_plain<NVN_CMD_DISPATCH>),
    CB(DispatchComputeIndirect, rec_plain<NVN_CMD_DISPATCH_INDIRECT>),
    CB(CopyBufferToBuffer, rec_plain<NVN_CMD_COPY_BUFFER_TO_BUFFER>),
    CB(CopyBufferToTexture, (rec_blocks<NVN_CMD_COPY_BUFFER_TO_TEXTURE, 2, 3, 4>)),
    CB(CopyTextureToBuffer, (rec_blocks<NVN_CMD_COPY_TEXTURE_TO_BUFFER, 1, 2, 3>)),
    CB(CopyTextureToTexture, (rec_blocks<NVN_CMD_COPY_TEXTURE_TO_TEXTURE, 1, 2, 3, 4, 5, 6>)),
    CB(Downsample, (rec_blocks<NVN_CMD_DOWNSAMPLE, 1, k_none, k_none, 2>)),
    CB(DownsampleTextureView, (rec_blocks<NVN_CMD_DOWNSAMPLE, 1, 2, k_none, 3, 4, k_none>)),
    CB(UpdateUniformBuffer, (rec_array<NVN_CMD_UPDATE_UNIFORM_BUFFER, 4, 5, 1>)),
    CB(FenceSync, rec_plain<NVN_CMD_FENCE_SYNC>),
    CB(WaitSync, rec_plain<NVN_CMD_WAIT_SYNC>),
    CB(Barrier, rec_plain<NVN_CMD_BARRIER>),
    CB(SignalEvent, rec_plain<NVN_CMD_SIGNAL_EVENT>),
    CB(WaitEvent, rec_plain<NVN_CMD_WAIT_EVENT>),
    CB(ReportCounter, rec_plain<NVN_CMD_REPORT_COUNTER>),
    CB(ResetCounter, rec_plain<NVN_CMD_RESET_COUNTER>),
    CB(BindTransformFeedbackBuffers, (rec_array<NVN_CMD_BIND_TRANSFORM_FEEDBACK_BUFFERS, 2, 3, 16>)),
    CB(BindTransformFeedbackBuffer, (rec_single<NVN_CMD_BIND_TRANSFORM_FEEDBACK_BUFFERS, 2, 2, 3>)),
    CB(BeginTransformFeedback, (rec_plain<NVN_CMD_BEGIN_TRANSFORM_FEEDBACK, ovr{2, 0}>)),
    CB(ResumeTransformFeedback, (rec_plain<NVN_CMD_BEGIN_TRANSFORM_FEEDBACK, ovr{2, 1}>)),
    CB(EndTransformFeedback, (rec_plain<NVN_CMD_END_TRANSFORM_FEEDBACK, ovr{2, 0}>)),
    CB(PauseTransformFeedback, (rec_plain<NVN_CMD_END_TRANSFORM_FEEDBACK, ovr{2, 1}>)),
    CB(SetRasterizerDiscard, rec_plain<NVN_CMD_SET_RASTERIZER_DISCARD>),
    CB(SetDepthClamp, set_depth_clamp),
    CB(DrawTransformFeedback, draw_transform_feedback),

    CB(SetDebugLabel, no_effect),
    CB(AddControlMemory, no_effect),
    CB(SetCommandMemoryCallbackEnabled, no_effect),
    CB(BindSeparateSamplers, no_effect),
    CB(BindSeparateSampler, no_effect),
    CB(BindCoverageModulationTable, no_effect),
    CB(SetRenderEnableConditional, no_effect),
    CB(SetConservativeRasterEnable, no_effect),
    CB(SetConservativeRasterDilate, no_effect),
    CB(SetSubpixelPrecisionBias, no_effect),
    CB(SetViewportSwizzles, no_effect),
    CB(SetStencilCullCriteria, no_effect),
    CB(SetColorReductionEnable, no_effect),
    CB(SetColorReductionThresholds, no_effect),
    CB(SetTiledCacheAction, no_effect),
    CB(SetTiledCacheTileSize, no_effect),
    CB(SetShaderScratchMemory, no_effect),
    CB(SetPatchSize, no_effect),
    CB(SetInnerTessellationLevels, no_effect),
    CB(SetOuterTessellationLevels, no_effect),
    CB(SetProgramSubroutines, no_effect),
    CB(SaveZCullData, no_effect),
    CB(RestoreZCullData, no_effect),
    CB(DiscardDepthStencil, no_effect),
    CB(MultiDrawArraysIndirectCount, no_effect),
    CB(MultiDrawElementsIndirectCount, no_effect),
    CB(DrawTexture, no_effect),
    CB(TiledDownsample, no_effect),
    CB(TiledDownsampleTextureView, no_effect),
    CB(ResolveDepthBuffer, no_effect),
    CB(ReportValue, no_effect),
    CB(InsertDebugMarker, no_effect),
    CB(InsertDebugMarkerDynamic, no_effect),
    CB(InsertDebugMarkerStatic, no_effect),
    CB(PushDebugGroup, no_effect),
    CB(PushDebugGroupDynamic, no_effect),
    CB(PushDebugGroupStatic, no_effect),
    CB(PopDebugGroup, no_effect),
    CB(PopDebugGroupId, no_effect),
};
TAVO_RST_ROW(strides_reset);
