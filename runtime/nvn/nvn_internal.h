#pragma once
/* What the NVN entry points share: the calling convention (arguments from
 * x1..x7 and the low words of v0..v3; integer results in x0, 32-bit ones
 * zero-extended; a float result in v0's low word with the rest zeroed; an
 * entry point without a result leaves x0 alone), plain guest-memory access
 * (guest addresses are host addresses), the per-Part entry-point tables and
 * the command-record allocator. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <type_traits>

#include "runtime/core/dispatch/guest_cpu.h"
#include "runtime/core/dispatch/hle.h"
#include "runtime/core/plat/plat.h"
#include "runtime/nvn/nvn.h"
#include "runtime/nvn/nvn_host.h"

struct nvn_texture;
struct nvn_program;
struct nvn_sampler_state;
struct nvn_window;
struct nvn_pool;

/* One `.hle` table of a whole group of entry points: the array lands in the
 * linker-gathered section like single rows do. Write rows with NVN_ROW. */
#define NVN_HLE_TABLE(var) __attribute__((used, retain, section("hle_rows"), aligned(8))) static hle_row var[]
/* {"nvn" prefix name, host function}: NVN_ROW(CommandBuffer, BindProgram, fn). */
#define NVN_ROW(prefix, name, ...) {"nvn" #prefix #name, __VA_ARGS__}
/* The Set<name> and Get<name> rows of one field: NVN_ACCESSORS(Prefix,
 * Name, offset, type[, Base]) as the field generators take them. */
#define NVN_ACCESSORS(prefix, name, ...) \
    NVN_ROW(prefix, Set##name, nvn::set_field<__VA_ARGS__>), NVN_ROW(prefix, Get##name, nvn::get_field<__VA_ARGS__>)
/* Offset and type of a struct field, for the field generators:
 * get_field<NVN_FIELD(nvn_texture_builder, width)>. */
#define NVN_FIELD(S, f) offsetof(S, f), decltype(S::f)

namespace nvn {

inline uint64_t ld64(uint64_t a)
{
    uint64_t v;
    memcpy(&v, reinterpret_cast<const void *>(a), 8);
    return v;
}
inline uint32_t ld32(uint64_t a)
{
    uint32_t v;
    memcpy(&v, reinterpret_cast<const void *>(a), 4);
    return v;
}
inline void st64(uint64_t a, uint64_t v) { memcpy(reinterpret_cast<void *>(a), &v, 8); }
inline void st32(uint64_t a, uint32_t v) { memcpy(reinterpret_cast<void *>(a), &v, 4); }

/* The low 32 bits of v<i>. */
inline uint32_t sbits(const guest_cpu *c, int i)
{
    uint32_t v;
    memcpy(&v, c->v[i], 4);
    return v;
}
inline void ret(guest_cpu *c, uint64_t v) { c->x[0] = v; }
inline void ret32(guest_cpu *c, uint32_t v) { c->x[0] = v; }
inline void retf(guest_cpu *c, float f)
{
    memset(c->v[0], 0, 16);
    memcpy(c->v[0], &f, 4);
}

/* [address, address + size) is memory the game gave: inside the guest
 * window. A process without the window (the front end's window-less tests
 * run it over host memory) refuses only ranges that wrap. */
inline bool guest_range(uint64_t address, uint64_t size)
{
    // The window, when there is one, is reserved before any game call.
    static const bool window = plat_guest_low() != 0;
    if (window) return address >= PLAT_GUEST_LOW && address <= PLAT_GUEST_HIGH && size <= PLAT_GUEST_HIGH - address;
    return address + size >= address;
}

/* The kind of host object each host type is (pools say theirs). */
template <class T> constexpr uint32_t host_kind = 0;
template <> inline constexpr uint32_t host_kind<nvn_command_buffer> = NVN_HOST_COMMAND_BUFFER;
template <> inline constexpr uint32_t host_kind<nvn_sync> = NVN_HOST_SYNC;
template <> inline constexpr uint32_t host_kind<nvn_memory_pool> = NVN_HOST_MEMORY_POOL;
template <> inline constexpr uint32_t host_kind<nvn_texture> = NVN_HOST_TEXTURE;
template <> inline constexpr uint32_t host_kind<nvn_sampler_state> = NVN_HOST_SAMPLER;
template <> inline constexpr uint32_t host_kind<nvn_program> = NVN_HOST_PROGRAM;
template <> inline constexpr uint32_t host_kind<nvn_window> = NVN_HOST_WINDOW;

/* One line per kind, the first time a game object names no live host
 * object of that kind (or lies outside guest memory). */
void host_refused(uint32_t kind, uint64_t object, uint64_t word);

/* Counts removals from the live table (nvn_host.cpp). */
extern std::atomic<uint64_t> host_removals;

/* The first word of the game's object when it names a live host object of
 * Kind; 0 for a null object, an empty word, or a word that names anything
 * else (logged once). The last object found on this thread is taken again
 * at the cost of three compares (the same object, the same word, nothing
 * removed since): recording calls name one command buffer after another. */
template <uint32_t Kind> uint64_t host_word(uint64_t obj)
{
    struct memo {
        uint64_t obj, word, removals;
    };
    static thread_local memo last __attribute__((tls_model("initial-exec")));
    if (!obj) return 0;
    if (obj == last.obj) {
        const uint64_t w = ld64(obj);
        if (w == last.word && host_removals.load(std::memory_order_acquire) == last.removals) return w;
    }
    if (!guest_range(obj, 8)) {
        host_refused(Kind, obj, 0);
        return 0;
    }
    const uint64_t removals = host_removals.load(std::memory_order_acquire);
    const uint64_t w = ld64(obj);
    if (!w) return 0;
    if (nvn_host_live(Kind, w)) {
        last = {obj, w, removals};
        return w;
    }
    host_refused(Kind, obj, w);
    return 0;
}

/* The host object the game's object names in its first 8 bytes, when that
 * is a live host object of the kind; null otherwise. */
template <class T, uint32_t Kind = host_kind<T>> T *host(uint64_t obj)
{
    return reinterpret_cast<T *>(host_word<Kind>(obj));
}

/* Entry points of one shape, generated per field: most builder, object and
 * state entry points store x1 into one field or return one field. Off is
 * the byte offset in the object, T the field's type; 32-bit and narrower
 * results are zero-extended, floats go to v0. Base says where the object
 * is: the game's object at x0 (in_object) or the host object of type T its
 * first 8 bytes name (in_host<T>; no live host object reads as 0 and
 * ignores stores). */
struct in_object {
    static uint64_t at(const guest_cpu *c) { return c->x[0]; }
};
template <class T> struct in_host {
    static uint64_t at(const guest_cpu *c) { return reinterpret_cast<uint64_t>(host<T>(c->x[0])); }
};

template <class T> inline T load(uint64_t a)
{
    T v;
    memcpy(&v, reinterpret_cast<const void *>(a), sizeof v);
    return v;
}
template <class T> inline void store(uint64_t a, T v) { memcpy(reinterpret_cast<void *>(a), &v, sizeof v); }
/* A field value as x0 carries it: integers zero-extended from their width. */
template <class T> inline uint64_t widen(T v)
{
    if constexpr (std::is_integral_v<T>)
        return (uint64_t)(std::make_unsigned_t<T>)v;
    else
        return (uint64_t)v;
}
/* Out-parameters may be absent: a null address (or one outside guest
 * memory) is not written. */
template <class T> inline void out(uint64_t a, T v)
{
    if (a && guest_range(a, sizeof(T))) store<T>(a, v);
}

template <uint64_t Off, class T, class Base = in_object> void set_field(guest_cpu *c)
{
    if (const uint64_t b = Base::at(c)) store<T>(b + Off, (T)c->x[1]);
}
template <uint64_t Off, class T, class Base = in_object> void get_field(guest_cpu *c)
{
    const uint64_t b = Base::at(c);
    ret(c, b ? widen(load<T>(b + Off)) : 0);
}
/* x1, x2, ... into the fields at Offs (all of type T). */
template <class T, uint64_t... Offs> void set_fields(guest_cpu *c)
{
    const uint64_t b = c->x[0];
    int i = 1;
    ((store<T>(b + Offs, (T)c->x[i++])), ...);
}
/* The fields at Offs (type T) as u32 values to the addresses in x1, x2, ... */
template <class T, class Base, uint64_t... Offs> void get_outs(guest_cpu *c)
{
    const uint64_t b = Base::at(c);
    int i = 1;
    ((out<uint32_t>(c->x[i++], b ? (uint32_t)load<T>(b + Offs) : 0)), ...);
}
/* s<I> into a float field / a float field in v0 (x0 left alone). */
template <uint64_t Off, int I> void set_float(guest_cpu *c) { store<uint32_t>(c->x[0] + Off, sbits(c, I)); }
template <uint64_t Off, class Base = in_object> void get_float(guest_cpu *c)
{
    const uint64_t b = Base::at(c);
    retf(c, b ? load<float>(b + Off) : 0.0f);
}

inline void no_effect(guest_cpu *) {}
inline void return_one(guest_cpu *c) { ret(c, 1); }
inline void return_zero(guest_cpu *c) { ret(c, 0); }
inline void zero_v0(guest_cpu *c) { retf(c, 0.0f); }

/* Presence switches, read once by each caller's static. */
inline bool env_present(const char *name) { return getenv(name) != nullptr; }

/* The arguments of a recording call, read before anything can run guest
 * code (a memory callback may change the registers). */
struct call_args {
    uint64_t x[8]; /* x[1]..x[7] are the call's */
    uint32_t s[4];
};
call_args capture(const guest_cpu *c);

}  // namespace nvn

extern "C" {
/* A new record of op with payload bytes in the command buffer's memory:
 * header written, bytes 8..79 zeroed, the payload not. Null, with one line
 * for the first such call, when the record cannot be placed (no command
 * buffer, a size that does not fit 32 bits, no memory for a chunk): the
 * caller drops the call. */
nvn_command_record *nvn_cmd_alloc(guest_cpu *cpu, nvn_command_buffer *cb, uint32_t op, uint64_t payload);
}

/* The host overflow chunks (internal; tests read the counters). */
struct nvn_chunk;
namespace nvn {
struct ring_stats {
    uint64_t taken;    /* chunks allocated so far */
    uint64_t live;     /* chunks not yet released */
};
ring_stats ring_stats_get();
/* Forgets every list pin and returns the buffer's chunks (Finalize). */
void chunks_release_buffer(nvn_command_buffer *cb);
/* The game gave [base, base + size) as command memory: lists starting there
 * are dead and no longer keep chunks alive. */
void chunks_memory_reused(uint64_t base, uint64_t size);
/* The live host chunk holding addr: its bounds; false when none does. */
bool chunk_bounds(uint64_t addr, uint64_t *lo, uint64_t *hi);
/* BeginRecording / EndRecording bookkeeping of the chunks a list reaches. */
void chunks_recording_begin(nvn_command_buffer *cb);
void chunks_recording_end(nvn_command_buffer *cb, uint64_t list);
}  // namespace nvn

/* The command buffer's object and memory entry points. */
namespace nvn::cmd {
nvn_command_buffer *cb_of(const guest_cpu *c);
void cb_initialize(guest_cpu *c);
void cb_finalize(guest_cpu *c);
void cb_add_command_memory(guest_cpu *c);
void memory_size(guest_cpu *c);
void memory_used(guest_cpu *c);
void memory_free(guest_cpu *c);
void control_size(guest_cpu *c);
void control_used(guest_cpu *c);
void set_callback(guest_cpu *c);
void get_callback(guest_cpu *c);
void set_callback_data(guest_cpu *c);
void get_callback_data(guest_cpu *c);
void begin_recording(guest_cpu *c);
void end_recording(guest_cpu *c);
void is_recording(guest_cpu *c);
}  // namespace nvn::cmd
