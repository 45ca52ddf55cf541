#pragma once
/* What the movie library's units share: the guest objects' layouts, the
 * media-data dictionary, the extractor and decoder states, the open-object
 * table, the decoder buffer pool and the locks. Guest objects hold host
 * pointers (a MediaData's dictionary, an Extractor's or Decoder's state at
 * +8); guest addresses are host addresses.
 *
 * Locks: every extractor operation holds the one extractor lock, every
 * decoder operation its decoder's own lock; the open-object table and the
 * buffer pool have one each. All of them are taken through
 * kernel_det_mutex_lock, so a deterministic run yields instead of blocking. */
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "runtime/core/dispatch/guest_cpu.h"
#include "runtime/core/dispatch/hle.h"
#include "runtime/core/kernel/kernel_det.h"

struct SwsContext;

/* A whole table of `.hle` rows at once: MOVIE_HLE_TABLE(g_rows) = {...}; */
#define MOVIE_HLE_TABLE(var) __attribute__((used, retain, section("hle_rows"), aligned(8))) static hle_row var[]

namespace movie {

constexpr int k_slots = 64;             /* stubs of each class's host virtual table */
constexpr int k_extractor_slots = 16;   /* slots 0..15 have host functions */
constexpr int k_decoder_slots = 19;     /* slots 0..18 */
constexpr int k_open_objects = 32;      /* per class */
constexpr int k_dict_entries = 32;
constexpr int k_tracks_max = 16;
constexpr int k_stream_bits = 64;       /* stream indexes the selection mask holds */
constexpr int k_inputs = 4;
constexpr int k_outputs = 6;
constexpr int k_pending_max = 16;
constexpr int k_pool_max = 64;
constexpr uint32_t k_flag_end_of_stream = 4;
constexpr uint64_t k_texture_capacity = 8; /* a Buffer of this capacity names a texture */

/* ---- guest memory ---- */

template <class T> inline T load(uint64_t a)
{
    T v;
    memcpy(&v, reinterpret_cast<const void *>(a), sizeof v);
    return v;
}
template <class T> inline void store(uint64_t a, T v) { memcpy(reinterpret_cast<void *>(a), &v, sizeof v); }
/* Out-parameters may be absent: a null address is not written. */
template <class T> inline void out(uint64_t a, T v)
{
    if (a) store<T>(a, v);
}
inline void ret(guest_cpu *c, uint64_t v) { c->x[0] = v; }
inline void ok(guest_cpu *c) { c->x[0] = 0; }
inline void fail(guest_cpu *c) { c->x[0] = 1; }

/* movie::Buffer, 40 bytes of guest memory. */
struct buffer {
    uint64_t base;
    uint64_t capacity;
    int32_t offset;
    int32_t size;
    int64_t i64_data;
    uint32_t u32_data;
    int32_t i32_data;
};
static_assert(sizeof(buffer) == 40, "movie::Buffer is 40 bytes");
static_assert(offsetof(buffer, offset) == 16 && offsetof(buffer, size) == 20, "range");
static_assert(offsetof(buffer, i64_data) == 24 && offsetof(buffer, u32_data) == 32, "data");
static_assert(offsetof(buffer, i32_data) == 36, "data");

/* ---- media data ---- */

struct dict_entry {
    std::string key;
    std::string text;   /* kind 1 */
    int64_t number = 0; /* kind 0 */
    uint8_t kind = 0;
};

/* The host dictionary behind one movie::MediaData (its +0). The codec
 * parameters are a copy owned jointly by every dictionary copied from this
 * one, so they outlive the extractor that described the track. */
struct dict {
    dict_entry entries[k_dict_entries];
    int count = 0;
    std::shared_ptr<const AVCodecParameters> params;
};

/* The dictionary of the MediaData at `media` (null when it has none). */
dict *dict_of(uint64_t media);
void dict_clear(dict *d);
/* Replaces the entry of that key or appends one while fewer than 32 exist. */
void dict_set_int(dict *d, const char *key, int64_t value);
void dict_set_text(dict *d, const char *key, const char *value);
const dict_entry *dict_find(const dict *d, const char *key);
/* A shared copy of the stream's parameters. */
std::shared_ptr<const AVCodecParameters> dict_params_copy(const AVCodecParameters *p);

/* ---- extractor ---- */

struct extractor {
    AVFormatContext *fmt = nullptr;
    int tracks[k_tracks_max] = {};  /* stream indexes, below k_stream_bits */
    int track_count = 0;
    uint64_t selected = 0;          /* one bit per stream index */
    AVPacket *pkt = nullptr;
    bool pending = false;
    bool end_of_input = false;
    bool opening = false;
    int64_t last_pos = -1;  /* file position of the last packet handed out */
    int64_t floor_pos = -1; /* after the opening skip: packets before it were played already */
};

extern const hle_fn k_extractor_table[k_extractor_slots];
/* Closes the input and frees the state (destroy slot and reset row). */
void extractor_free(extractor *e);
/* Forgets the opening-skip state (reset row). */
void extractor_reset(void);

/* ---- decoder ---- */

struct ready_entry {
    int32_t slot;
    int64_t time;
    uint32_t flags;
};

struct pending_frame {
    AVFrame *frame;
    int64_t time;
};

struct decoder {
    pthread_mutex_t lock;
    AVCodecContext *ctx = nullptr;
    AVFrame *frame = nullptr;
    AVPacket *pkt = nullptr;
    bool video = false;
    bool vorbis = false;
    int width = 0, height = 0, stride = 0;
    int rate = 0, channels = 0;
    uint64_t block = 0, block_size = 0; /* the pool's block under every input and output */
    uint64_t in[k_inputs] = {};
    uint8_t in_busy[k_inputs] = {};
    uint32_t in_size = 0;
    uint64_t out[k_outputs] = {};
    uint8_t out_busy[k_outputs] = {};
    uint32_t out_data[k_outputs] = {};
    uint32_t out_size = 0;
    uint64_t events[4] = {};
    ready_entry ready[k_outputs] = {};
    int ready_count = 0;
    uint64_t queued = 0; /* ready entries ever queued */
    pending_frame pending[k_pending_max] = {};
    int pending_count = 0;
    bool eos_pending = false, eos_delivered = false;
    int64_t eos_time = 0;
    bool stopped = true; /* until the start slot */
    SwsContext *nv12_sws = nullptr; /* frames that are not 8-bit 4:2:0 at the configured size */
    SwsContext *rgba_sws = nullptr; /* texture output */
    uint8_t *staging = nullptr;     /* width x height x 4 */
};

extern const hle_fn k_decoder_table[k_decoder_slots];
/* Stops nothing, signals nothing: frees the codec, the frames, the scalers
 * and staging, and gives the guest buffers to the pool (destroy slot and
 * reset row). The state itself is freed too. */
void decoder_free(decoder *d);

/* NV12 geometry of a configured video decoder. */
inline uint32_t align_up(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }
inline uint32_t uv_offset(const decoder *d) { return (uint32_t)d->stride * align_up((uint32_t)d->height, 16); }

/* Queues a ready entry (each holds a busy slot, so there is always room). */
inline void push_ready(decoder *d, const ready_entry &e)
{
    if (d->ready_count < k_outputs) d->ready[d->ready_count++] = e;
    d->queued++;
}

/* Frame placement (movie_place.cpp): the first free output slot receives
 * the frame (NV12 at the stride, or interleaved 16-bit PCM) and a ready
 * entry {slot, time, 0}; false when no slot is free. A frame that cannot be
 * converted is dropped with a line (true: it is consumed). */
bool place_frame(decoder *d, const AVFrame *f, int64_t time);
/* The first free output slot, or -1. */
int free_output(const decoder *d);
/* Converts output slot `slot` (NV12) to RGBA in the staging buffer; false
 * (with a line) when the scaler cannot. */
bool slot_to_rgba(decoder *d, int slot);
/* The 6-channel Vorbis order: output channel j takes decoded channel map[j]. */
extern const int k_vorbis6_map[6];

/* ---- objects ---- */

/* The guest address of the class's host virtual table, built on first use. */
uint64_t vtable_extractor(void);
uint64_t vtable_decoder(void);
/* The open-object table: false when its 32 slots of that class are taken. */
bool objects_add(extractor *e);
bool objects_add(decoder *d);
void objects_remove(const extractor *e);
void objects_remove(const decoder *d);
/* The host state at +8 of a guest Extractor or Decoder (null after destroy). */
template <class T> inline T *state_of(uint64_t object) { return object ? load<T *>(object + 8) : nullptr; }

/* The shared "unimplemented virtual" line (first 20 of the process), x0 = 0. */
void unimplemented_virtual(guest_cpu *c);

/* The decoder buffer pool: free ranges of guest memory that released
 * blocks leave, joined with their neighbours. A block comes from the
 * smallest range that holds it, else new from the HLE heap; 0 when neither
 * can give `size` bytes (nothing taken). */
uint64_t pool_take(uint64_t size);
/* Keeps the block for reuse; a range that then ends where the HLE heap's
 * pointer stands goes back to the heap. A block that joins no range while
 * 64 ranges are kept is lost. */
void pool_give(uint64_t address, uint64_t size);
/* Ranges kept (tests). */
int pool_count(void);
/* The reset row: closes every registered extractor and decoder, forgets
 * both virtual tables, empties the pool and the opening skip. */
void reset(void);

/* Operation counters of every decoder. */
struct counters {
    std::atomic<uint64_t> acq_in{0}, send{0}, frames{0}, acq_out{0}, get_out{0}, rel_out{0};
};
extern counters g_counters;

/* kernel_det_mutex_lock for the scope; unlock/relock around guest calls. */
class guard {
public:
    explicit guard(pthread_mutex_t *m) : m_(m) { kernel_det_mutex_lock(m_); }
    ~guard() { pthread_mutex_unlock(m_); }
    guard(const guard &) = delete;
    guard &operator=(const guard &) = delete;
    void unlock() { pthread_mutex_unlock(m_); }
    void relock() { kernel_det_mutex_lock(m_); }

private:
    pthread_mutex_t *m_;
};

/* Switches, read once. */
bool log_on(void);   /* TAVO_LOG_MOVIE */
bool trace_on(void); /* TAVO_TRACE_MOVIE */

}  // namespace movie
