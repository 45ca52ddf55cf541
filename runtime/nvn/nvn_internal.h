#pragma once
/* What the NVN entry points share: the calling convention (arguments from
 * x1..x7 and the low words of v0..v3; integer results in x0, 32-bit ones
 * zero-extended; a float result in v0's low word with the rest zeroed; an
 * entry point without a result leaves x0 alone), plain guest-memory access
 * (guest addresses are host addresses), the per-Part entry-point tables and
 * the command-record allocator. */
#include <stdint.h>
#include <string.h>

#include "runtime/core/dispatch/guest_cpu.h"
#include "runtime/core/dispatch/hle.h"
#include "runtime/nvn/nvn.h"

/* One `.hle` table of a whole group of entry points: the array lands in the
 * linker-gathered section like single rows do. Write rows with NVN_ROW. */
#define NVN_HLE_TABLE(var) __attribute__((used, retain, section("hle_rows"), aligned(8))) static hle_row var[]
/* {"nvn" prefix name, host function}: NVN_ROW(CommandBuffer, BindProgram, fn). */
#define NVN_ROW(prefix, name, fn) {"nvn" #prefix #name, fn}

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

/* The host object whose address the game's object holds in its first
 * 8 bytes (0 for a null object). */
template <class T> T *host(uint64_t obj) { return obj ? reinterpret_cast<T *>(ld64(obj)) : nullptr; }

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
 * header written, bytes 8..79 zeroed, the payload not. A record that cannot
 * be placed at all (its size does not fit 32 bits) is fatal. */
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
