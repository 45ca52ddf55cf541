/* movie::Extractor on libavformat: a movie file of the RomFS folder opened
 * through the Matroska/WebM and MP4 demuxers and the file protocol only,
 * its usable streams as tracks, and its packets read on the calling guest
 * thread, one pending packet at a time. The opening movie can be skipped:
 * a new press of A, B or Plus injects Plus, and half a second later the
 * movie jumps to half a second before its end.
 *
 * Out-parameters: counts and track indexes are 32-bit, times 64-bit
 * microseconds. x0 = 0 for success, 1 for failure or end of input. */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/core/boot.h"
#include "runtime/core/settings.h"
#include "runtime/services/input.h"
#include "runtime/services/movie_internal.h"
#include "runtime/services/npad.h"

namespace movie {

namespace {

/* Only these demuxers may read a movie: anything else (a playlist, a list
 * of other files) could reach files outside the RomFS. */
constexpr char k_demuxers[] = "matroska,webm,mov,mp4";
constexpr char k_protocols[] = "file";
constexpr char k_opening[] = "movie/opening.webm";
constexpr uint64_t k_button_a = 1ull << 0, k_button_b = 1ull << 1, k_button_plus = 1ull << 10;
constexpr uint64_t k_skip_buttons = k_button_a | k_button_b | k_button_plus;
constexpr uint64_t k_skip_after_ns = 500000000;
constexpr int64_t k_skip_min_us = 1000000;
constexpr int64_t k_skip_before_end_us = 500000;
constexpr uint64_t k_no_duration = 0x1FFFFFFFFFFFFFFFull;
constexpr int k_default_frame_rate = 30;

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

/* The opening skip, under g_lock. */
struct opening_skip {
    uint64_t held = 0; /* buttons at the last look */
    uint64_t since_ns = 0;
    bool running = false;
};
opening_skip g_skip;

/* ---- opening the input ---- */

/* The part of a guest path after its mount name ("rom:/a.webm" -> "a.webm"). */
std::string romfs_relative(const char *guest)
{
    const char *mount = std::strstr(guest, ":/");
    return mount ? std::string(mount + 2) : std::string(guest);
}

bool has_parent_component(const std::string &path)
{
    size_t at = 0;
    while (at <= path.size()) {
        const size_t end = std::min(path.find('/', at), path.size());
        if (path.compare(at, end - at, "..") == 0 && end - at == 2) return true;
        at = end + 1;
    }
    return false;
}

AVFormatContext *open_input(const std::string &host)
{
    AVFormatContext *fmt = avformat_alloc_context();
    if (!fmt) return nullptr;
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", k_protocols, 0);
    av_dict_set(&opts, "format_whitelist", k_demuxers, 0);
    const std::string url = "file:" + host;
    const int r = avformat_open_input(&fmt, url.c_str(), nullptr, &opts);
    av_dict_free(&opts);
    if (r < 0) return nullptr; // the context is freed on failure
    if (avformat_find_stream_info(fmt, nullptr) < 0) {
        avformat_close_input(&fmt);
        return nullptr;
    }
    return fmt;
}

bool audio_wanted() { return g_settings.movie_audio && !std::getenv("TOLVENAR_NO_MOVIE_AUDIO"); }

/* Every video stream and, when wanted, every audio stream, in stream order;
 * the selection mask has no bit for stream indexes of 64 and above. */
void list_tracks(extractor *e)
{
    const bool audio = audio_wanted();
    e->track_count = 0;
    for (unsigned i = 0; i < e->fmt->nb_streams && i < (unsigned)k_stream_bits && e->track_count < k_tracks_max;
         i++) {
        const AVMediaType type = e->fmt->streams[i]->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO || (audio && type == AVMEDIA_TYPE_AUDIO)) e->tracks[e->track_count++] = (int)i;
    }
}

void close_input(extractor *e)
{
    av_packet_free(&e->pkt);
    avformat_close_input(&e->fmt);
    e->track_count = 0;
    e->selected = 0;
    e->pending = false;
    e->end_of_input = false;
    e->opening = false;
    e->last_pos = e->floor_pos = -1;
}

void drop_pending(extractor *e)
{
    if (e->pending) av_packet_unref(e->pkt);
    e->pending = false;
}

/* ---- reading ---- */

int64_t duration_us(const extractor *e) { return e->fmt && e->fmt->duration > 0 ? e->fmt->duration : 0; }

void opening_step(extractor *e)
{
    const uint64_t buttons = input_buttons_now();
    const uint64_t pressed = buttons & ~g_skip.held & k_skip_buttons;
    g_skip.held = buttons;
    const uint64_t now = input_now_ns();
    if (pressed) {
        std::fprintf(stderr, "[movie] opening: A/B/+ -> Plus (skip)\n");
        if (pressed & (k_button_a | k_button_b)) __atomic_store_n(&g_inject_plus, 1, __ATOMIC_SEQ_CST);
        if (!g_skip.running) {
            g_skip.running = true;
            g_skip.since_ns = now;
        }
    }
    if (!g_skip.running || now - g_skip.since_ns <= k_skip_after_ns || duration_us(e) <= k_skip_min_us) return;
    // The duration is the header's: in a cut file, or one whose last key
    // frame lies before the packet being played, the seek lands behind it.
    // What lies before that packet was played already and is passed over.
    e->floor_pos = e->pending ? e->pkt->pos : e->last_pos >= 0 ? e->last_pos + 1 : -1;
    drop_pending(e);
    if (av_seek_frame(e->fmt, -1, duration_us(e) - k_skip_before_end_us, AVSEEK_FLAG_BACKWARD) >= 0)
        std::fprintf(stderr, "[movie] opening: still playing -> seek to the end\n");
    e->opening = false;
    g_skip.running = false;
}

/* A pending packet of a selected stream; false at end of input. */
bool fetch(extractor *e)
{
    if (!e->fmt) return false;
    if (e->opening && !e->end_of_input) opening_step(e);
    if (e->pending) return true;
    if (e->end_of_input) return false;
    for (;;) {
        if (av_read_frame(e->fmt, e->pkt) < 0) {
            e->end_of_input = true;
            return false;
        }
        const int s = e->pkt->stream_index;
        const bool played = e->floor_pos >= 0 && e->pkt->pos >= 0 && e->pkt->pos < e->floor_pos;
        if (s < k_stream_bits && (e->selected >> s) & 1 && !played) {
            e->pending = true;
            e->last_pos = e->pkt->pos;
            e->floor_pos = -1;
            return true;
        }
        av_packet_unref(e->pkt);
    }
}

/* ---- the track format ---- */

const char *video_mime(AVCodecID id)
{
    if (id == AV_CODEC_ID_VP9) return "video/x-vnd.on2.vp9";
    if (id == AV_CODEC_ID_VP8) return "video/x-vnd.on2.vp8";
    return "video/avc";
}

int frame_rate(const AVStream *s)
{
    const AVRational r = s->avg_frame_rate;
    const int fps = r.den ? r.num / r.den : 0;
    return fps ? fps : k_default_frame_rate;
}

void describe(dict *d, const extractor *e, int track)
{
    dict_clear(d);
    const AVStream *s = e->fmt->streams[e->tracks[track]];
    const AVCodecParameters *p = s->codecpar;
    if (p->codec_type == AVMEDIA_TYPE_AUDIO) {
        dict_set_text(d, "mime", p->codec_id == AV_CODEC_ID_VORBIS ? "audio/vorbis" : "audio/mp4a-latm");
        dict_set_int(d, "sample-rate", p->sample_rate);
        dict_set_int(d, "channel-count", p->ch_layout.nb_channels);
    } else {
        dict_set_text(d, "mime", video_mime(p->codec_id));
        dict_set_int(d, "width", p->width);
        dict_set_int(d, "height", p->height);
        dict_set_int(d, "frame-rate", frame_rate(s));
    }
    if (duration_us(e) > 0) dict_set_int(d, "durationUs", duration_us(e));
    d->params = dict_params_copy(p);
}

/* ---- slots ---- */

bool track_ok(const extractor *e, uint64_t index) { return e->fmt && index < (uint64_t)e->track_count; }

void track_count(guest_cpu *c, extractor *e)
{
    out<int32_t>(c->x[1], e->fmt ? e->track_count : 0);
    ok(c);
}

void track_format(guest_cpu *c, extractor *e)
{
    dict *d = dict_of(c->x[2]);
    if (!track_ok(e, c->x[1]) || !d) return fail(c);
    describe(d, e, (int)c->x[1]);
    ok(c);
}

void select_track(guest_cpu *c, extractor *e)
{
    if (!track_ok(e, c->x[1])) return fail(c);
    e->selected |= 1ull << e->tracks[c->x[1]];
    ok(c);
}

void seek(guest_cpu *c, extractor *e)
{
    if (!e->fmt) return fail(c);
    drop_pending(e);
    e->end_of_input = false;
    e->floor_pos = -1;
    ret(c, av_seek_frame(e->fmt, -1, (int64_t)c->x[1], AVSEEK_FLAG_BACKWARD) >= 0 ? 0 : 1);
}

void sample_track(guest_cpu *c, extractor *e)
{
    if (!fetch(e)) return fail(c);
    int32_t index = 0;
    for (int i = 0; i < e->track_count; i++)
        if (e->tracks[i] == e->pkt->stream_index) index = i;
    out<int32_t>(c->x[1], index);
    ok(c);
}

void read_sample(guest_cpu *c, extractor *e)
{
    if (!fetch(e)) return fail(c);
    const uint64_t at = c->x[1];
    const buffer b = load<buffer>(at);
    const uint64_t size = (uint64_t)e->pkt->size;
    if (size > b.capacity)
        std::fprintf(stderr, "[movie] packet %u > buffer %llu\n", (unsigned)size, (unsigned long long)b.capacity);
    const uint64_t n = b.base ? std::min(size, b.capacity) : 0;
    if (n) std::memcpy(reinterpret_cast<void *>(b.base), e->pkt->data, n);
    store<int32_t>(at + offsetof(buffer, offset), 0);
    store<int32_t>(at + offsetof(buffer, size), (int32_t)n);
    ok(c);
}

void advance(guest_cpu *c, extractor *e)
{
    drop_pending(e);
    ok(c);
}

void sample_time(guest_cpu *c, extractor *e)
{
    if (!fetch(e)) return fail(c);
    const AVPacket *p = e->pkt;
    const int64_t ts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
    const AVRational tb = e->fmt->streams[p->stream_index]->time_base;
    out<int64_t>(c->x[1], ts == AV_NOPTS_VALUE ? 0 : av_rescale_q(ts, tb, AV_TIME_BASE_Q));
    ok(c);
}

void cached_duration(guest_cpu *c, extractor *e)
{
    out<int32_t>(c->x[1], 1);
    out<uint64_t>(c->x[2], duration_us(e) > 0 ? (uint64_t)duration_us(e) : k_no_duration);
    ok(c);
}

void set_source(guest_cpu *c, extractor *e)
{
    const char *guest = reinterpret_cast<const char *>(c->x[2]);
    if (!guest) return fail(c);
    close_input(e);
    const std::string relative = romfs_relative(guest);
    const std::string host = std::string(g_romfs_dir ? g_romfs_dir : "") + "/" + relative;
    std::fprintf(stderr, "[movie] open %s -> %s\n", guest, host.c_str());
    if (!g_romfs_dir || has_parent_component(relative) || !(e->fmt = open_input(host))) {
        std::fprintf(stderr, "[movie] cannot open %s\n", host.c_str());
        return fail(c);
    }
    e->pkt = av_packet_alloc();
    list_tracks(e);
    if (std::strstr(guest, k_opening)) {
        e->opening = true;
        g_skip.running = false;
    }
    ok(c);
}

void destroy(guest_cpu *c)
{
    extractor *e = state_of<extractor>(c->x[0]);
    if (e) {
        objects_remove(e);
        extractor_free(e);
        store<extractor *>(c->x[0] + 8, nullptr);
    }
    ok(c);
}

template <void (*Op)(guest_cpu *, extractor *)> void locked(guest_cpu *c)
{
    extractor *e = state_of<extractor>(c->x[0]);
    if (!e) return fail(c);
    guard g(&g_lock);
    Op(c, e);
}

}  // namespace

const hle_fn k_extractor_table[k_extractor_slots] = {
    destroy,                   /* 0 */
    destroy,                   /* 1 */
    unimplemented_virtual,     /* 2 */
    unimplemented_virtual,     /* 3 */
    locked<track_count>,       /* 4 */
    locked<track_format>,      /* 5 */
    locked<select_track>,      /* 6 */
    unimplemented_virtual,     /* 7 */
    locked<seek>,              /* 8 */
    locked<sample_track>,      /* 9 */
    locked<read_sample>,       /* 10 */
    locked<advance>,           /* 11 */
    locked<sample_time>,       /* 12 */
    unimplemented_virtual,     /* 13 */
    locked<cached_duration>,   /* 14 */
    locked<set_source>,        /* 15 */
};

void extractor_free(extractor *e)
{
    {
        guard g(&g_lock);
        close_input(e);
    }
    delete e;
}

void extractor_reset(void)
{
    guard g(&g_lock);
    g_skip = opening_skip{};
}

}  // namespace movie
