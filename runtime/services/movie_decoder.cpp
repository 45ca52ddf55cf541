/* movie::Decoder on libavcodec: the game hands compressed samples over in
 * four guest input buffers and takes decoded frames from six guest output
 * buffers through a queue of ready entries; frames that find no free output
 * wait (at most 16). The guest's own nn::os events tell it when inputs free
 * up (event 0) and outputs are ready (event 1); they are called on the
 * calling thread with the decoder's lock released, and a stopped decoder
 * signals nothing.
 *
 * Out-parameters: buffer indexes, slots and counts are 32-bit, times 64-bit
 * microseconds, flags 32-bit (4 = end of stream). x0 = 0 for success, 1 for
 * failure. */
extern "C" {
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "runtime/core/diag/diag_runmode.h"
#include "runtime/core/dispatch/dispatch.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/vulkan/frame/vk_present.h"
#include "runtime/nvn/vulkan/textures/vk_texture.h"
#include "runtime/services/movie_internal.h"

namespace movie {

namespace {

// Each audio input is 256 KiB, each video input 4 MiB and each audio output 64 KiB; video outputs
// are sized from the frame in take_buffers instead.
constexpr uint32_t k_audio_input = 256u << 10;
constexpr uint32_t k_video_input = 4u << 20;
constexpr uint32_t k_audio_output = 64u << 10;
// Set on each codec context in open_codec before it is opened.
constexpr int k_codec_threads = 4;
// count_acquire_input prints a counter line each time the sum of four counters crosses a multiple
// of this.
constexpr uint64_t k_counter_line_every = 200;
// Caps on how many lines each log prints, checked against the atomic counts below, which only
// grow.
constexpr int k_texture_log_max = 8;
constexpr int k_get_output_log_max = 4;
constexpr int k_skip_log_max = 8;
// Guest symbols resolved through guest_sym and called by event_call with the event address in x0.
constexpr char k_signal_event[] = "_ZN2nn2os11SignalEventEPNS0_9EventTypeE";
constexpr char k_clear_event[] = "_ZN2nn2os10ClearEventEPNS0_9EventTypeE";

std::atomic<uint64_t> g_counted_sum{0};
std::atomic<int> g_texture_lines{0}, g_skip_lines{0};
// One cap per kind, indexed by d->video: 0 for audio, 1 for video.
std::atomic<int> g_get_output_lines[2] = {};

const char *kind(const decoder *d) { return d->video ? "video" : "audio"; }

/* ---- guest events ---- */

/* The guest's event function on `event`, on the calling thread; the
 * caller's x0..x7 survive it. */
void event_call(guest_cpu *c, const char *fn, uint64_t event)
{
    // Only x0..x7 are saved and restored; other registers stay as the guest function leaves them.
    uint64_t saved[8];
    std::memcpy(saved, c->x, sizeof saved);
    c->x[0] = event;
    guest_call(c, guest_sym(fn));
    std::memcpy(c->x, saved, sizeof saved);
}

void signal(guest_cpu *c, decoder *d, guard &g, int which)
{
    const uint64_t event = d->events[which];
    // A zero entry means no event was given for that index, so it is skipped.
    if (d->stopped || !event) return;
    // Another thread can take the lock during the guest call, so decoder state read before this
    // call may have changed when it returns.
    g.unlock();
    event_call(c, k_signal_event, event);
    g.relock();
}

void stop(guest_cpu *c, decoder *d, guard &g)
{
    // A second stop, as from destroy after stop_slot, clears nothing again.
    if (d->stopped) return;
    // Set before the clears, so a signal from another thread while the lock is dropped below sees
    // stopped and does nothing.
    d->stopped = true;
    std::fprintf(stderr, "[movie] decoder %s stopped\n", kind(d));
    for (uint64_t event : d->events) {
        if (!event) continue;
        g.unlock();
        event_call(c, k_clear_event, event);
        g.relock();
    }
}

/* ---- the codec and the buffers ---- */

void free_pending(decoder *d)
{
    // Each waiting frame is a clone owned by the queue; av_frame_free also nulls the pointer.
    for (int i = 0; i < d->pending_count; i++) av_frame_free(&d->pending[i].frame);
    d->pending_count = 0;
}

/* Everything Configure made; the guest buffers go to the pool. */
void release(decoder *d)
{
    // The FFmpeg free calls and sws_freeContext accept null, so release works on a decoder never
    // configured or half configured by configure.
    avcodec_free_context(&d->ctx);
    av_frame_free(&d->frame);
    av_packet_free(&d->pkt);
    free_pending(d);
    sws_freeContext(d->nv12_sws);
    sws_freeContext(d->rgba_sws);
    d->nv12_sws = d->rgba_sws = nullptr;
    std::free(d->staging);
    d->staging = nullptr;
    // std::exchange passes the old block and size to pool_give and leaves both fields zero.
    pool_give(std::exchange(d->block, 0), std::exchange(d->block_size, 0));
    // Addresses and busy flags are cleared with the block, so free_outputs counts zero until
    // Configure runs again.
    std::memset(d->in, 0, sizeof d->in);
    std::memset(d->out, 0, sizeof d->out);
    std::memset(d->in_busy, 0, sizeof d->in_busy);
    std::memset(d->out_busy, 0, sizeof d->out_busy);
    d->ready_count = 0;
    d->eos_pending = d->eos_delivered = false;
}

AVCodecContext *open_codec(const AVCodecParameters *p)
{
    const AVCodec *codec = avcodec_find_decoder(p->codec_id);
    AVCodecContext *ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!ctx) return nullptr;
    if (avcodec_parameters_to_context(ctx, p) < 0) {
        avcodec_free_context(&ctx);
        return nullptr;
    }
    // Thread settings must be in place before avcodec_open2, which reads them.
    ctx->thread_count = k_codec_threads;
    // The guest's times are microseconds, so packet and frame pts pass through unscaled.
    ctx->pkt_timebase = AVRational{1, 1000000};
    // On open failure the context is freed and ctx becomes null, which is what the caller
    // receives.
    if (avcodec_open2(ctx, codec, nullptr) < 0) avcodec_free_context(&ctx);
    return ctx;
}

/* The four inputs and six outputs as one block of the pool, so that a
 * decoder's memory goes back whole; false (nothing taken) when it does not
 * fit what the HLE heap has left. */
bool take_buffers(decoder *d)
{
    if (d->video) {
        // Rows are padded to 256 bytes: width 1920 gives stride 2048, while width 1280 stays 1280.
        d->stride = (int)align_up((uint32_t)d->width, 256);
        d->in_size = k_video_input;
        // An NV12 frame: luma up to uv_offset, then a chroma plane half that size, so out_size is
        // one and a half times uv_offset.
        d->out_size = uv_offset(d) + uv_offset(d) / 2;
    } else {
        d->in_size = k_audio_input;
        d->out_size = k_audio_output;
    }
    // Each buffer is rounded up to HLE_HEAP_ALIGN so every buffer start in the block stays
    // aligned; the mask requires that alignment to be a power of two.
    const auto aligned = [](uint64_t n) { return (n + HLE_HEAP_ALIGN - 1) & ~(HLE_HEAP_ALIGN - 1); };
    const uint64_t in = aligned(d->in_size), out = aligned(d->out_size);
    // For audio, if both sizes are already aligned: 4 × 256 KiB + 6 × 64 KiB = 1408 KiB in one
    // block.
    const uint64_t total = in * k_inputs + out * k_outputs;
    if (!(d->block = pool_take(total))) {
        std::fprintf(stderr, "[movie] decoder %s %dx%d: its buffers (%llu MiB) do not fit the HLE heap, not configured\n",
                     d->ctx->codec->name, d->width, d->height, (unsigned long long)(total >> 20));
        return false;
    }
    d->block_size = total;
    // The inputs come first, then the outputs, each at a fixed aligned step from block.
    for (int i = 0; i < k_inputs; i++) d->in[i] = d->block + in * (uint64_t)i;
    for (int i = 0; i < k_outputs; i++) d->out[i] = d->block + in * k_inputs + out * (uint64_t)i;
    return true;
}

/* ---- frames ---- */

void take_frame(decoder *d, AVFrame *f, int64_t time)
{
    // A frame goes straight to an output only when none waits, so frames keep decode order;
    // otherwise it joins the back of the queue.
    if (d->pending_count == 0 && place_frame(d, f, time)) return;
    if (d->pending_count >= k_pending_max) {
        std::fprintf(stderr, "[movie] output queue full, dropping frame\n");
        return;
    }
    // The caller unrefs the frame right after, so a clone is kept; a failed clone drops the frame
    // without a message.
    if (AVFrame *clone = av_frame_clone(f)) d->pending[d->pending_count++] = pending_frame{clone, time};
}

/* Every frame the codec has ready; true when one came. */
bool receive(decoder *d, int64_t sent_time)
{
    bool got = false;
    // Any nonzero return, whether the codec needs more input or has reached the end, ends the
    // loop.
    while (avcodec_receive_frame(d->ctx, d->frame) == 0) {
        got = true;
        g_counters.frames++;
        // Without a decoded pts the frame takes the time of the packet just sent.
        take_frame(d, d->frame, d->frame->pts != AV_NOPTS_VALUE ? d->frame->pts : sent_time);
        av_frame_unref(d->frame);
    }
    return got;
}

/* The bytes go into a packet of FFmpeg's own, padded as its readers need. */
bool decode(decoder *d, uint64_t at, int size, int64_t time)
{
    if (av_new_packet(d->pkt, size) < 0) return false;
    // `at` is the host address of the guest input bytes; size is always positive here, since send
    // only decodes when size > 0.
    std::memcpy(d->pkt->data, reinterpret_cast<const void *>(at), (size_t)size);
    d->pkt->pts = time;
    // A packet after the end of stream begins a new one.
    if (avcodec_send_packet(d->ctx, d->pkt) == AVERROR_EOF) {
        avcodec_flush_buffers(d->ctx);
        avcodec_send_packet(d->ctx, d->pkt);
    }
    av_packet_unref(d->pkt);
    return receive(d, time);
}

bool drain(decoder *d, int64_t time)
{
    // A null packet puts the codec into draining so buffered frames come out; the next real packet
    // then gets AVERROR_EOF and decode flushes.
    avcodec_send_packet(d->ctx, nullptr);
    return receive(d, time);
}

/* Waiting frames into free outputs, oldest first; then a pending end of
 * stream, once no frame waits. True when anything was queued. */
bool move_pending(decoder *d)
{
    bool moved = false;
    // Stops at the first frame place_frame cannot fit, leaving it at the head for a later release.
    while (d->pending_count && place_frame(d, d->pending[0].frame, d->pending[0].time)) {
        av_frame_free(&d->pending[0].frame);
        // The count is decremented first, so with 3 waiting frames the 2 behind the head move down
        // one place.
        std::memmove(d->pending, d->pending + 1, sizeof d->pending[0] * (size_t)--d->pending_count);
        moved = true;
    }
    const int slot = free_output(d);
    // End of stream takes an output of its own, with zero data and flag 4, only after every
    // waiting frame is out, so the guest receives it last.
    if (d->eos_pending && !d->pending_count && slot >= 0) {
        d->out_busy[slot] = 1;
        d->out_data[slot] = 0;
        push_ready(d, ready_entry{slot, d->eos_time, k_flag_end_of_stream});
        d->eos_pending = false;
        d->eos_delivered = true;
        moved = true;
    }
    return moved;
}

int free_outputs(const decoder *d)
{
    int n = 0;
    // Counts outputs that exist and are not held; this is zero before Configure because out[] is
    // cleared.
    for (int i = 0; i < k_outputs; i++) n += d->out[i] && !d->out_busy[i];
    return n;
}

void count_acquire_input()
{
    g_counters.acq_in++;
    const counters &k = g_counters;
    // frames and get_out are left out of the sum; if the last sum was 199 and this call makes 200,
    // 199/200 = 0 and 200/200 = 1 differ, so a line prints.
    const uint64_t sum = k.acq_in + k.send + k.acq_out + k.rel_out;
    const uint64_t last = g_counted_sum.exchange(sum);
    if (sum / k_counter_line_every != last / k_counter_line_every)
        std::fprintf(stderr, "[movie] acq_in %llu send %llu frames %llu acq_out %llu get_out %llu rel_out %llu\n",
                     (unsigned long long)k.acq_in.load(), (unsigned long long)k.send.load(),
                     (unsigned long long)k.frames.load(), (unsigned long long)k.acq_out.load(),
                     (unsigned long long)k.get_out.load(), (unsigned long long)k.rel_out.load());
}

/* ---- texture output ---- */

struct upload_job {
    decoder *d;
    int slot;
    nvn_texture *texture;
};

void upload(nvn_texture *texture, void *ctx)
{
    auto *job = static_cast<upload_job *>(ctx);
    // Records the texture nvn_texture_with_live handed over, for texture_output's log lines.
    job->texture = texture;
    decoder *d = job->d;
    // Uploads d->staging, rows of width × 4 bytes, only when slot_to_rgba reports success.
    if (slot_to_rgba(d, job->slot))
        renderer_upload_rgba(texture, d->staging, (uint32_t)d->width, (uint32_t)d->height, (uint32_t)d->width * 4);
}

/* The Buffer's 8 bytes at `at` name the game's texture object. */
bool texture_output(guest_cpu *c, decoder *d, int slot, uint64_t at)
{
    const uint64_t object = load<uint64_t>(at);
    upload_job job{d, slot, nullptr};
    // upload runs only when the object names a live texture; a false return makes get_output skip
    // the frame while still answering success.
    if (!nvn_texture_with_live(object, upload, &job)) {
        if (g_skip_lines.fetch_add(1) < k_skip_log_max)
            std::fprintf(stderr, "[movie] texture output: %llx names no live NVN texture, frame skipped\n",
                         (unsigned long long)object);
        return false;
    }
    if (log_on() && g_texture_lines.fetch_add(1) < k_texture_log_max)
        std::fprintf(stderr, "[movie] texture output: slot %d buffer %llx -> NVNtexture %p\n", slot,
                     (unsigned long long)c->x[2], (void *)job.texture);
    if (trace_on())
        std::fprintf(stderr, "[mtrace] p%llu v texture slot %d -> %p\n", (unsigned long long)renderer_present_count(),
                     slot, (void *)job.texture);
    return true;
}

bool inside_outputs(const decoder *d, uint64_t a)
{
    // Testing a - o < out_size checks the range [o, o + out_size) without computing o + out_size.
    for (uint64_t o : d->out)
        if (o && a >= o && a - o < d->out_size) return true;
    return false;
}

/* ---- slots ---- */

void configure(guest_cpu *c, decoder *d, guard &)
{
    const dict *media = dict_of(c->x[1]);
    if (!media || !media->params) {
        std::fprintf(stderr, "[movie] Configure without codec parameters\n");
        return fail(c);
    }
    // The old codec, frames and buffers are dropped first, so every Configure starts from nothing.
    release(d);
    d->ctx = open_codec(media->params.get());
    const bool video = d->ctx && d->ctx->codec_type == AVMEDIA_TYPE_VIDEO;
    // A video codec must report its size now, because take_buffers sizes the outputs from it.
    if (!d->ctx || (video && (d->ctx->width <= 0 || d->ctx->height <= 0))) {
        avcodec_free_context(&d->ctx);
        std::fprintf(stderr, "[movie] cannot open decoder\n");
        return fail(c);
    }
    d->video = video;
    d->vorbis = d->ctx->codec_id == AV_CODEC_ID_VORBIS;
    d->width = d->ctx->width;
    d->height = d->ctx->height;
    d->rate = d->ctx->sample_rate;
    d->channels = d->ctx->ch_layout.nb_channels;
    d->frame = av_frame_alloc();
    d->pkt = av_packet_alloc();
    if (!take_buffers(d)) {
        release(d);
        return fail(c);
    }
    std::fprintf(stderr, "[movie] decoder %s configured: %dx%d %d Hz %d ch\n", d->ctx->codec->name, d->width,
                 d->height, d->rate, d->channels);
    for (int i = 0; log_on() && i < k_outputs; i++)
        std::fprintf(stderr, "[movie]   out[%d] %p size %#x\n", i, reinterpret_cast<void *>(d->out[i]), d->out_size);
    ok(c);
}

void set_events(guest_cpu *c, decoder *d, guard &)
{
    // x1 points to the guest's array of event addresses, which is copied whole.
    if (!c->x[1]) return fail(c);
    std::memcpy(d->events, reinterpret_cast<const void *>(c->x[1]), sizeof d->events);
    ok(c);
}

void describe_output(guest_cpu *c, const decoder *d, uint64_t media)
{
    dict *m = dict_of(media);
    if (!m) return fail(c);
    dict_clear(m);
    if (d->video) {
        dict_set_text(m, "mime", "video/raw");
        dict_set_int(m, "width", d->width);
        dict_set_int(m, "height", d->height);
        dict_set_int(m, "nv12-y-stride", d->stride);
        dict_set_int(m, "nv12-y-offset", 0);
        dict_set_int(m, "nv12-uv-offset", uv_offset(d));
        dict_set_int(m, "nv12-colorspace", 0);
    } else {
        dict_set_text(m, "mime", "audio/raw");
        dict_set_int(m, "sample-rate", d->rate);
        dict_set_int(m, "channel-count", d->channels);
    }
    ok(c);
}

// The media dict arrives in x1 for one slot and in x2 for the other.
void output_format(guest_cpu *c, decoder *d, guard &) { describe_output(c, d, c->x[1]); }
void output_format_x2(guest_cpu *c, decoder *d, guard &) { describe_output(c, d, c->x[2]); }

void start(guest_cpu *c, decoder *d, guard &g)
{
    // Clearing eos_delivered lets a later end-of-stream flag be taken again, then inputs are
    // reported free.
    d->stopped = false;
    d->eos_delivered = false;
    signal(c, d, g, 0);
    ok(c);
}

void stop_slot(guest_cpu *c, decoder *d, guard &g)
{
    stop(c, d, g);
    ok(c);
}

void acquire_input(guest_cpu *c, decoder *d, guard &)
{
    count_acquire_input();
    // Refuses while fewer than two outputs are free or any frame waits, so the guest has to
    // release outputs before sending more.
    if (!d->ctx || free_outputs(d) < 2 || d->pending_count) return fail(c);
    // left counts free inputs after the chosen one: with inputs 1 and 3 free, index is 1 and left
    // is 1.
    int index = -1, left = 0;
    for (int i = 0; i < k_inputs; i++) {
        if (d->in_busy[i]) continue;
        if (index < 0)
            index = i;
        else
            left++;
    }
    if (index < 0) return fail(c);
    d->in_busy[index] = 1;
    out<int32_t>(c->x[1], index);
    out<int32_t>(c->x[2], left);
    ok(c);
}

void input_buffer(guest_cpu *c, decoder *d, guard &)
{
    const uint64_t index = c->x[1], at = c->x[2];
    // x1 is the input index and x2 the guest Buffer to fill with that input's base and capacity.
    if (index >= (uint64_t)k_inputs || !d->in[index] || !at) return fail(c);
    buffer b{};
    b.base = d->in[index];
    b.capacity = d->in_size;
    store<buffer>(at, b);
    ok(c);
}

void send(guest_cpu *c, decoder *d, guard &g)
{
    g_counters.send++;
    const uint64_t index = c->x[1];
    // Offset and size are read as signed 32-bit values, so 0xFFFFFFFF becomes -1 and is refused
    // below.
    const int64_t offset = (int32_t)c->x[2], size = (int32_t)c->x[3], time = (int64_t)c->x[4];
    const uint32_t flags = (uint32_t)c->x[5];
    // offset + size is summed in 64 bits, so it cannot wrap past the check; for video, offset 4
    // MiB - 8 with size 16 is refused.
    if (!d->ctx || index >= (uint64_t)k_inputs || offset < 0 || size < 0 || offset + size > (int64_t)d->in_size) {
        std::fprintf(stderr, "[movie] send refused: input %llu offset %lld size %lld\n", (unsigned long long)index,
                     (long long)offset, (long long)size);
        return fail(c);
    }
    // Snapshot of the ready queue, compared below to tell whether this send queued anything.
    const uint64_t queued = d->queued;
    bool got = size > 0 && decode(d, d->in[index] + (uint64_t)offset, (int)size, time);
    if (flags & k_flag_end_of_stream) {
        // drain is called before the or, so it runs even when decode already gave frames.
        got = drain(d, time) || got;
        // Only the first end-of-stream flag counts until Start clears eos_delivered; repeats keep
        // the first time.
        if (!d->eos_pending && !d->eos_delivered) {
            d->eos_pending = true;
            d->eos_time = time;
        }
    }
    move_pending(d);
    // The bytes were copied into the packet, so the input is free again once decoding returns.
    d->in_busy[index] = 0;
    const bool ready = got || d->queued != queued;
    // Inputs-free is signalled on every send; outputs-ready only when a frame came or the ready
    // queue grew.
    signal(c, d, g, 0);
    if (ready) signal(c, d, g, 1);
    ok(c);
}

void acquire_output(guest_cpu *c, decoder *d, guard &)
{
    g_counters.acq_out++;
    if (!d->ready_count) return fail(c);
    // Entries leave in queue order, and x4 reports how many remain.
    const ready_entry e = d->ready[0];
    std::memmove(d->ready, d->ready + 1, sizeof d->ready[0] * (size_t)--d->ready_count);
    out<int32_t>(c->x[1], e.slot);
    out<int64_t>(c->x[2], e.time);
    out<uint32_t>(c->x[3], e.flags);
    out<int32_t>(c->x[4], d->ready_count);
    if (trace_on())
        std::fprintf(stderr, "[mtrace] f%llu p%llu %s %p out slot %d t %lld flags %x left %d\n",
                     (unsigned long long)diag_frame(), (unsigned long long)renderer_present_count(),
                     d->video ? "v" : "a", (void *)d, e.slot, (long long)e.time, e.flags, d->ready_count);
    ok(c);
}

void get_output(guest_cpu *c, decoder *d, guard &)
{
    g_counters.get_out++;
    const uint64_t slot = c->x[1], at = c->x[2];
    if (slot >= (uint64_t)k_outputs || !d->out[slot] || !at) return fail(c);
    buffer b = load<buffer>(at);
    if (log_on() && g_get_output_lines[d->video].fetch_add(1) < k_get_output_log_max)
        std::fprintf(stderr, "[movie] GetOutputBuffer(%s) slot %d buffer obj %llx lr %llx\n", kind(d), (int)slot,
                     (unsigned long long)at, (unsigned long long)c->x[30]);
    const uint32_t data = d->out_data[slot];
    // A video Buffer whose capacity equals k_texture_capacity names a texture; the frame is drawn
    // into it instead of copied.
    if (d->video && b.base && b.capacity == k_texture_capacity) {
        // A skipped frame still answers success, and the guest Buffer is left unwritten.
        if (!texture_output(c, d, (int)slot, b.base)) return ok(c);
    } else if (!b.base || inside_outputs(d, b.base) || b.capacity < data) {
        b = buffer{};
        b.base = d->out[slot];
        b.capacity = d->out_size;
    } else {
        std::memcpy(reinterpret_cast<void *>(b.base), reinterpret_cast<const void *>(d->out[slot]), data);
        b.offset = 0;
    }
    // size is the slot's decoded byte count, which is zero for an end-of-stream entry.
    b.size = (int32_t)data;
    store<buffer>(at, b);
    ok(c);
}

void release_output(guest_cpu *c, decoder *d, guard &g)
{
    g_counters.rel_out++;
    const uint64_t slot = c->x[1];
    if (slot >= (uint64_t)k_outputs) return fail(c);
    // Inputs-free is signalled before the slot is freed, and outputs-ready only if a waiting frame
    // or end of stream then took an output.
    signal(c, d, g, 0);
    d->out_busy[slot] = 0;
    if (move_pending(d)) signal(c, d, g, 1);
    ok(c);
}

void zero_pair(guest_cpu *c, decoder *, guard &)
{
    out<int32_t>(c->x[1], 0);
    out<int32_t>(c->x[2], 0);
    ok(c);
}

void answer_ok(guest_cpu *c) { ok(c); }

void destroy(guest_cpu *c)
{
    decoder *d = state_of<decoder>(c->x[0]);
    if (d) {
        {
            // stop runs under the lock in its own scope, so the lock is released before
            // decoder_free destroys the mutex.
            guard g(&d->lock);
            stop(c, d, g);
        }
        objects_remove(d);
        // The guest object's field at offset 8 is cleared once the decoder leaves the object list.
        store<decoder *>(c->x[0] + 8, nullptr);
        decoder_free(d);
    }
    ok(c);
}

// Each locked slot holds the decoder's lock for its whole call, and fails with x0 = 1 when the
// object has no decoder.
template <void (*Op)(guest_cpu *, decoder *, guard &)> void locked(guest_cpu *c)
{
    decoder *d = state_of<decoder>(c->x[0]);
    if (!d) return fail(c);
    guard g(&d->lock);
    Op(c, d, g);
}

}  // namespace

// Indexed by the guest's slot number: 0 and 1 both destroy, and 7, 8 and 16 only answer success.
const hle_fn k_decoder_table[k_decoder_slots] = {
    destroy,                    /* 0 */
    destroy,                    /* 1 */
    locked<configure>,          /* 2 */
    locked<set_events>,         /* 3 */
    locked<output_format>,      /* 4 */
    locked<start>,              /* 5 */
    locked<stop_slot>,          /* 6 */
    answer_ok,                  /* 7 */
    answer_ok,                  /* 8 */
    locked<acquire_input>,      /* 9 */
    locked<input_buffer>,       /* 10 */
    locked<send>,               /* 11 */
    locked<acquire_output>,     /* 12 */
    locked<get_output>,         /* 13 */
    locked<zero_pair>,          /* 14 */
    locked<release_output>,     /* 15 */
    answer_ok,                  /* 16 */
    unimplemented_virtual,      /* 17 */
    locked<output_format_x2>,   /* 18 */
};

void decoder_free(decoder *d)
{
    // release returns the guest block to the pool before the mutex and the decoder itself are
    // destroyed.
    release(d);
    pthread_mutex_destroy(&d->lock);
    delete d;
}

}  // namespace movie
