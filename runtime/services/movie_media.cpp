/* The movie library's plain objects: movie::MediaData (a dictionary of up to
 * 32 integer and string entries, with the codec parameters of the track it
 * describes), movie::Buffer (40 bytes of guest memory the host reads and
 * writes field by field) and the library's settings calls, which the host
 * answers without doing anything. */
#include <cstdio>
#include <cstdlib>
#include <new>
#include <type_traits>

#include "runtime/services/movie_internal.h"

namespace movie {

namespace {

// Buffer::Base logs only buffers of more than 1 MiB (1 << 20 bytes), and at most 6 such lines in
// the whole process.
constexpr uint64_t k_base_log_capacity = 1ull << 20;
constexpr int k_base_log_max = 6;
// GetThreadPriority always answers this value, because SetThreadPriority stores nothing.
constexpr uint64_t k_thread_priority = 16;
// Buffer(size) allocates size + 64 zeroed bytes but reports only size: Buffer(100) callocs 164
// bytes and has capacity 100.
constexpr uint64_t k_owned_slack = 64; /* Buffer(size) gives this much more */

// Keys are compared by content, so the same text at another guest address finds the same entry.
dict_entry *find_entry(dict *d, const char *key)
{
    for (int i = 0; i < d->count; i++)
        if (d->entries[i].key == key) return &d->entries[i];
    return nullptr;
}

// The entry of the key, or a new one with only its key set; null once all 32 are taken, so a full
// dictionary still replaces old keys but drops new ones without a word.
dict_entry *entry_for(dict *d, const char *key)
{
    if (dict_entry *e = find_entry(d, key)) return e;
    if (d->count >= k_dict_entries) return nullptr;
    dict_entry *e = &d->entries[d->count++];
    e->key = key;
    return e;
}

// Guest addresses are host addresses, so guest strings are read in place.
const char *text_at(uint64_t a) { return reinterpret_cast<const char *>(a); }

/* ---- MediaData ---- */

void media_new(guest_cpu *c) { store<dict *>(c->x[0], new dict); }

// A null source or a MediaData without a dictionary gives an empty one; the copy shares the codec
// parameters through the shared_ptr.
void media_copy_new(guest_cpu *c)
{
    dict *d = new dict;
    if (const dict *from = dict_of(c->x[1])) *d = *from;
    store<dict *>(c->x[0], d);
}

// A target without a dictionary gets one first; assigning a dictionary to itself is skipped, and a
// null source empties the target. x0 returns self, as operator= returns *this.
void media_assign(guest_cpu *c)
{
    const uint64_t self = c->x[0];
    const dict *from = dict_of(c->x[1]);
    dict *d = dict_of(self);
    if (!d) {
        d = new dict;
        store<dict *>(self, d);
    }
    if (from != d) {
        if (from)
            *d = *from;
        else
            dict_clear(d);
    }
    ret(c, self);
}

// Zeroing +0 makes a later dict_of answer null instead of a freed pointer.
void media_delete(guest_cpu *c)
{
    delete dict_of(c->x[0]);
    store<dict *>(c->x[0], nullptr);
}

void media_clear(guest_cpu *c)
{
    if (dict *d = dict_of(c->x[0])) dict_clear(d);
}

// A null dictionary prints just the newline.
void log_keys(const dict *d)
{
    for (int i = 0; d && i < d->count; i++) std::fprintf(stderr, " %s", d->entries[i].key.c_str());
    std::fprintf(stderr, "\n");
}

// An entry of this key that holds text counts as absent. x0 is 1 when found, and only then is the
// value, cut to 32 bits, written to x2 (if x2 is nonzero).
void media_find_int32(guest_cpu *c)
{
    const dict *d = dict_of(c->x[0]);
    const char *key = text_at(c->x[1]);
    const dict_entry *e = d && key ? dict_find(d, key) : nullptr;
    if (e && e->kind != 0) e = nullptr;
    if (log_on()) {
        if (e) {
            std::fprintf(stderr, "[movie] FindInt32 %s = %d\n", key, (int)e->number);
        } else {
            std::fprintf(stderr, "[movie] FindInt32 %s: NOT FOUND, have:", key ? key : "(null)");
            log_keys(d);
        }
    }
    if (e) out<int32_t>(c->x[2], (int32_t)e->number);
    ret(c, e ? 1 : 0);
}

// Works like FindInt32, but only a text entry is found.
void media_find_string(guest_cpu *c)
{
    const dict *d = dict_of(c->x[0]);
    const char *key = text_at(c->x[1]);
    const dict_entry *e = d && key ? dict_find(d, key) : nullptr;
    if (e && e->kind != 1) e = nullptr;
    if (log_on()) {
        if (e)
            std::fprintf(stderr, "[movie] FindString %s = %s%c", key, e->text.c_str(), '\n');
        else
            std::fprintf(stderr, "[movie] FindString %s: NOT FOUND%c", key ? key : "(null)", '\n');
    }
    // The guest reads the host's copy: guest addresses are host addresses.
    if (e) out<uint64_t>(c->x[2], reinterpret_cast<uint64_t>(e->text.c_str()));
    ret(c, e ? 1 : 0);
}

/* ---- Buffer ---- */

void buffer_put(uint64_t at, const buffer &b) { store<buffer>(at, b); }

// Every field is zero, base included.
void buffer_zero(guest_cpu *c) { buffer_put(c->x[0], buffer{}); }

// Wraps memory the Buffer does not own; the size starts equal to the capacity (cut to 32 bits) and
// the offset at 0, so the whole range counts as filled.
void buffer_over(guest_cpu *c)
{
    buffer b{};
    b.base = c->x[1];
    b.capacity = c->x[2];
    b.size = (int32_t)c->x[2];
    buffer_put(c->x[0], b);
}

/* The game may keep such a buffer for as long as it runs, and nothing tells
 * the host when it is done with it: the memory is never freed. */
void buffer_owned(guest_cpu *c)
{
    const uint64_t size = c->x[1];
    buffer b{};
    // The guard keeps size + 64 from wrapping; a size too large or a failed calloc leaves base,
    // capacity and size all 0.
    if (size < ~0ull - k_owned_slack) b.base = reinterpret_cast<uint64_t>(std::calloc(1, size + k_owned_slack));
    b.capacity = b.base ? size : 0;
    b.size = b.base ? (int32_t)size : 0;
    buffer_put(c->x[0], b);
}

// A field-by-field copy: both Buffers then point at the same base.
void buffer_copy(guest_cpu *c) { buffer_put(c->x[0], load<buffer>(c->x[1])); }

void buffer_assign(guest_cpu *c)
{
    buffer_copy(c);
    ret(c, c->x[0]);
}

// x30 is the link register, logged as the caller.
void buffer_base(guest_cpu *c)
{
    const buffer b = load<buffer>(c->x[0]);
    static std::atomic<int> lines{0};
    if (log_on() && b.capacity > k_base_log_capacity && lines.fetch_add(1) < k_base_log_max)
        std::fprintf(stderr, "[movie] Buffer::Base obj %llx -> %llx size %d lr %llx\n", (unsigned long long)c->x[0],
                     (unsigned long long)b.base, b.size, (unsigned long long)c->x[30]);
    ret(c, b.base);
}

// Widening through the unsigned type zero-extends: a size of -1 comes back as 0xFFFFFFFF, not as
// all 64 bits set.
template <size_t Off, class T> void get_field(guest_cpu *c)
{
    using U = std::make_unsigned_t<T>;
    ret(c, (uint64_t)(U)load<T>(c->x[0] + Off));
}
// x1 is cut to the field's width.
template <size_t Off, class T> void set_field(guest_cpu *c) { store<T>(c->x[0] + Off, (T)c->x[1]); }
/* x1 and x2 into two fields side by side. */
template <size_t Off1, class T1, size_t Off2, class T2> void set_pair(guest_cpu *c)
{
    store<T1>(c->x[0] + Off1, (T1)c->x[1]);
    store<T2>(c->x[0] + Off2, (T2)c->x[2]);
}

// Gives a field's offset and declared type at once, for the two template parameters each field
// needs.
#define B_(f) offsetof(buffer, f), decltype(buffer::f)

/* ---- the library's settings ---- */

void no_effect(guest_cpu *) {}
// SetCoreMask reports 0 without applying any mask.
void answer_zero(guest_cpu *c) { ret(c, 0); }
void thread_priority(guest_cpu *c) { ret(c, k_thread_priority); }

}  // namespace

/* ---- the dictionary ---- */

dict *dict_of(uint64_t media) { return media ? load<dict *>(media) : nullptr; }

// Resetting each used entry frees its strings; the dictionary's share of the codec parameters is
// dropped too.
void dict_clear(dict *d)
{
    for (int i = 0; i < d->count; i++) d->entries[i] = dict_entry{};
    d->count = 0;
    d->params.reset();
}

// Clearing text and setting kind 0 turns a text entry into a number, so FindString no longer sees
// it.
void dict_set_int(dict *d, const char *key, int64_t value)
{
    dict_entry *e = entry_for(d, key);
    if (!e) return;
    e->text.clear();
    e->number = value;
    e->kind = 0;
}

void dict_set_text(dict *d, const char *key, const char *value)
{
    dict_entry *e = entry_for(d, key);
    if (!e) return;
    e->text = value;
    e->number = 0;
    e->kind = 1;
}

// The const_cast only reuses find_entry, which writes nothing.
const dict_entry *dict_find(const dict *d, const char *key) { return find_entry(const_cast<dict *>(d), key); }

// Null when allocation or copying fails, and the dictionary then has no parameters. The deleter
// frees the copy when the last dictionary sharing it lets go.
std::shared_ptr<const AVCodecParameters> dict_params_copy(const AVCodecParameters *p)
{
    AVCodecParameters *copy = avcodec_parameters_alloc();
    if (!copy) return nullptr;
    if (avcodec_parameters_copy(copy, p) < 0) {
        avcodec_parameters_free(&copy);
        return nullptr;
    }
    return std::shared_ptr<const AVCodecParameters>(copy, [](const AVCodecParameters *q) {
        auto *m = const_cast<AVCodecParameters *>(q);
        avcodec_parameters_free(&m);
    });
}

// Read once on first call: only the variable's presence counts, and later changes are not seen.
bool log_on(void)
{
    static const bool on = std::getenv("TAVO_LOG_MOVIE") != nullptr;
    return on;
}

bool trace_on(void)
{
    static const bool on = std::getenv("TAVO_TRACE_MOVIE") != nullptr;
    return on;
}

}  // namespace movie

using namespace movie;

// Each row ties a mangled guest symbol to its host function. The Buffer destructor does nothing,
// so memory from Buffer(size) is never freed.
MOVIE_HLE_TABLE(g_media_rows) = {
    {"_ZN5movie9MediaDataC1Ev", media_new},
    {"_ZN5movie9MediaDataC1ERKS0_", media_copy_new},
    {"_ZN5movie9MediaDataaSERKS0_", media_assign},
    {"_ZN5movie9MediaDataD1Ev", media_delete},
    {"_ZN5movie9MediaData5ClearEv", media_clear},
    {"_ZNK5movie9MediaData9FindInt32EPKcPi", media_find_int32},
    {"_ZNK5movie9MediaData10FindStringEPKcPS2_", media_find_string},

    {"_ZN5movie6BufferC1Ev", buffer_zero},
    {"_ZN5movie6BufferC1EPvm", buffer_over},
    {"_ZN5movie6BufferC1Em", buffer_owned},
    {"_ZN5movie6BufferC1ERKS0_", buffer_copy},
    {"_ZN5movie6BufferaSERKS0_", buffer_assign},
    {"_ZN5movie6BufferD1Ev", no_effect},
    {"_ZNK5movie6Buffer4BaseEv", buffer_base},
    {"_ZNK5movie6Buffer4SizeEv", get_field<B_(size)>},
    {"_ZNK5movie6Buffer6OffsetEv", get_field<B_(offset)>},
    {"_ZNK5movie6Buffer8CapacityEv", get_field<B_(capacity)>},
    {"_ZN5movie6Buffer8SetRangeEii", set_pair<B_(offset), B_(size)>},
    {"_ZN5movie6Buffer18SetDataAndCapacityEPvm", set_pair<B_(base), B_(capacity)>},
    {"_ZN5movie6Buffer12SetInt64DataEl", set_field<B_(i64_data)>},
    {"_ZNK5movie6Buffer12GetInt64DataEv", get_field<B_(i64_data)>},
    {"_ZN5movie6Buffer13SetUint32DataEj", set_field<B_(u32_data)>},
    {"_ZNK5movie6Buffer13GetUint32DataEv", get_field<B_(u32_data)>},
    {"_ZN5movie6Buffer12SetInt32DataEi", set_field<B_(i32_data)>},

    {"_ZN5movie11SetCoreMaskEm", answer_zero},
    {"_ZN5movie12SetAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_", no_effect},
    {"_ZN5movie17SetThreadPriorityEi", no_effect},
    {"_ZN5movie17GetThreadPriorityEv", thread_priority},
};

#undef B_
