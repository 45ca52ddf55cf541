/* The movie library's objects: the host virtual tables of movie::Extractor
 * and movie::Decoder (512 bytes of guest memory each, 64 guest addresses of
 * HLE stubs named "<Extractor slot %d>" / "<Decoder slot %d>"; slots past
 * the host's reach the unimplemented-import handler), the two constructors,
 * the open-object table that the reset row closes and `tavo_movie_playing`
 * reads, and the decoder buffer pool, which gives memory back to the HLE
 * heap where it can: that heap never takes any other back, and movies of
 * several sizes would use it up block by block. */
#include <cstdio>
#include <cstring>

#include "runtime/core/dispatch/dispatch.h"
#include "runtime/services/movie.h"
#include "runtime/services/movie_internal.h"

namespace movie {

counters g_counters;

namespace {

constexpr int k_unimplemented_lines = 20;
constexpr int k_name_bytes = 32;

struct class_table {
    const char *name;
    const hle_fn *fns;
    int fn_count;
    uint64_t address; /* 0 until built */
};

/* Free guest memory, in steps of the HLE heap's alignment. */
struct pool_range {
    uint64_t address;
    uint64_t size;
};

struct objects {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    extractor *extractors[k_open_objects] = {};
    decoder *decoders[k_open_objects] = {};
    class_table tables[2] = {{"Extractor", k_extractor_table, k_extractor_slots, 0},
                             {"Decoder", k_decoder_table, k_decoder_slots, 0}};
    pthread_mutex_t pool_lock = PTHREAD_MUTEX_INITIALIZER;
    pool_range pool[k_pool_max] = {}; /* by address, never touching each other */
    int pool_count = 0;
};

objects g_objects;
std::atomic<int> g_decoders_open{0};
std::atomic<int> g_unimplemented{0};

uint64_t round_up(uint64_t size) { return (size + HLE_HEAP_ALIGN - 1) & ~(HLE_HEAP_ALIGN - 1); }

/* Callers hold the pool lock. */
void pool_erase(int i)
{
    pool_range *pool = g_objects.pool;
    std::memmove(pool + i, pool + i + 1, sizeof *pool * (size_t)(g_objects.pool_count - i - 1));
    g_objects.pool_count--;
}

/* Callers hold the table lock. */
uint64_t build_table(class_table &t)
{
    if (t.address) return t.address;
    const uint64_t table = hle_alloc(8ull * k_slots);
    for (int i = 0; i < k_slots; i++) {
        char name[k_name_bytes];
        std::snprintf(name, sizeof name, "<%s slot %d>", t.name, i);
        store<uint64_t>(table + 8ull * (uint64_t)i, hle_register(name, i < t.fn_count ? t.fns[i] : nullptr));
    }
    t.address = table;
    return table;
}

uint64_t table_of(int which)
{
    guard g(&g_objects.lock);
    return build_table(g_objects.tables[which]);
}

template <class T> bool add_to(T *(&slots)[k_open_objects], T *state)
{
    guard g(&g_objects.lock);
    for (T *&s : slots)
        if (!s) {
            s = state;
            return true;
        }
    return false;
}

template <class T> bool remove_from(T *(&slots)[k_open_objects], const T *state)
{
    guard g(&g_objects.lock);
    for (T *&s : slots)
        if (s == state) {
            s = nullptr;
            return true;
        }
    return false;
}

/* The object's +0 gets the class's table, +8 the new state. */
template <class T> void construct(guest_cpu *c, uint64_t table, T *state)
{
    store<uint64_t>(c->x[0], table);
    store<T *>(c->x[0] + 8, state);
    if (!objects_add(state))
        std::fprintf(stderr, "[movie] open-object table full: %p is not registered\n", (void *)state);
}

void extractor_construct(guest_cpu *c) { construct(c, vtable_extractor(), new extractor); }

void decoder_construct(guest_cpu *c)
{
    auto *d = new decoder;
    pthread_mutex_init(&d->lock, nullptr);
    construct(c, vtable_decoder(), d);
}

}  // namespace

/* The tables' memory itself comes back with the HLE heap's own reset row. */
void reset(void)
{
    extractor *ex[k_open_objects];
    decoder *dec[k_open_objects];
    {
        guard g(&g_objects.lock);
        std::copy(std::begin(g_objects.extractors), std::end(g_objects.extractors), ex);
        std::copy(std::begin(g_objects.decoders), std::end(g_objects.decoders), dec);
        for (auto &s : g_objects.extractors) s = nullptr;
        for (auto &s : g_objects.decoders) s = nullptr;
        for (auto &t : g_objects.tables) t.address = 0;
        g_decoders_open.store(0);
    }
    for (extractor *e : ex)
        if (e) extractor_free(e);
    for (decoder *d : dec)
        if (d) decoder_free(d);
    {
        guard g(&g_objects.pool_lock);
        g_objects.pool_count = 0;
    }
    extractor_reset();
}

uint64_t vtable_extractor(void) { return table_of(0); }
uint64_t vtable_decoder(void) { return table_of(1); }

bool objects_add(extractor *e) { return add_to(g_objects.extractors, e); }
bool objects_add(decoder *d)
{
    if (!add_to(g_objects.decoders, d)) return false;
    g_decoders_open.fetch_add(1);
    return true;
}
void objects_remove(const extractor *e) { remove_from(g_objects.extractors, e); }
void objects_remove(const decoder *d)
{
    if (remove_from(g_objects.decoders, d)) g_decoders_open.fetch_sub(1);
}

void unimplemented_virtual(guest_cpu *c)
{
    if (g_unimplemented.fetch_add(1) < k_unimplemented_lines)
        std::fprintf(stderr, "[movie] unimplemented virtual (lr=%llx)\n", (unsigned long long)c->x[30]);
    ok(c);
}

uint64_t pool_take(uint64_t size)
{
    const uint64_t want = round_up(size);
    if (want < size) return 0;
    guard g(&g_objects.pool_lock);
    pool_range *pool = g_objects.pool;
    int best = -1;
    for (int i = 0; i < g_objects.pool_count; i++)
        if (pool[i].size >= want && (best < 0 || pool[i].size < pool[best].size)) best = i;
    if (best < 0) return hle_try_alloc(want);
    const uint64_t a = pool[best].address;
    pool[best].address += want;
    pool[best].size -= want;
    if (pool[best].size == 0) pool_erase(best);
    return a;
}

void pool_give(uint64_t address, uint64_t size)
{
    const uint64_t n = round_up(size);
    if (!address || !n) return;
    guard g(&g_objects.pool_lock);
    pool_range *pool = g_objects.pool;
    int i = 0;
    while (i < g_objects.pool_count && pool[i].address < address) i++;
    const bool before = i > 0 && pool[i - 1].address + pool[i - 1].size == address;
    const bool after = i < g_objects.pool_count && address + n == pool[i].address;
    int at = i;
    if (before && after) {
        pool[i - 1].size += n + pool[i].size;
        pool_erase(i);
        at = i - 1;
    } else if (before) {
        pool[i - 1].size += n;
        at = i - 1;
    } else if (after) {
        pool[i].address = address;
        pool[i].size += n;
    } else if (g_objects.pool_count < k_pool_max) {
        std::memmove(pool + i + 1, pool + i, sizeof *pool * (size_t)(g_objects.pool_count - i));
        pool[i] = pool_range{address, n};
        g_objects.pool_count++;
    } else {
        hle_give_back(address, n);
        return;
    }
    // Only the highest range can end where the heap's pointer stands.
    if (at == g_objects.pool_count - 1 && hle_give_back(pool[at].address, pool[at].size)) pool_erase(at);
}

int pool_count(void)
{
    guard g(&g_objects.pool_lock);
    return g_objects.pool_count;
}

}  // namespace movie

using namespace movie;

MOVIE_HLE_TABLE(g_object_rows) = {
    {"_ZN5movie9ExtractorC1ENS_13ContainerTypeE", extractor_construct},
    {"_ZN5movie7DecoderC1ENS_11DecoderTypeENS_19DecoderOutputFormatENS_11DecoderModeEi", decoder_construct},
};
TAVO_RST_ROW(movie::reset);

extern "C" bool tavo_movie_playing(void) { return g_decoders_open.load(std::memory_order_relaxed) > 0; }
