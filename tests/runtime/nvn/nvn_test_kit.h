#pragma once
// Shared pieces of the NVN front-end tests: entry points called the way the
// game calls them (through their HLE stubs and rt_dispatch, or straight
// from their row where no dispatcher is wanted), game objects in guest
// memory, and an independent reader of command lists.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/dispatch/guest_cpu.h"
#include "runtime/core/dispatch/hle.h"
#include "runtime/core/plat/plat.h"

namespace nvt {

// The host function of an NVN entry point, from the `.hle` rows.
inline hle_fn row(const char *name)
{
    hle_fn fn = hle_lookup_impl(name);
    EXPECT_NE(fn, nullptr) << name;
    return fn;
}

// Calls the entry point through its stub, as translated code does.
inline void call(guest_cpu &cpu, const char *name)
{
    cpu.pc = hle_register(name, row(name));
    rt_dispatch(&cpu);
}

// Calls the row directly (binaries without the guest window).
inline void call_row(guest_cpu &cpu, const char *name)
{
    if (hle_fn fn = row(name)) fn(&cpu);
}

// x0 = object, x1.. = args; returns x0 after the call.
inline uint64_t callv(guest_cpu &cpu, const char *name, std::initializer_list<uint64_t> args)
{
    int i = 0;
    for (uint64_t a : args) cpu.x[i++] = a;
    call(cpu, name);
    return cpu.x[0];
}

inline void set_s(guest_cpu &cpu, int i, float f)
{
    std::memset(cpu.v[i], 0, 16);
    std::memcpy(cpu.v[i], &f, 4);
}

// Zeroed guest memory from a bump pointer in the alias region (the tests
// of one binary share it; nothing is given back).
inline uint64_t galloc(uint64_t size, uint8_t fill = 0)
{
    static uint64_t next = 0x7100000000ull;
    const uint64_t at = next;
    next += (size + 0xffff) & ~0xffffull;
    plat_commit(at, size);
    std::memset(reinterpret_cast<void *>(at), fill, size);
    return at;
}

// How many times needle occurs in text (log lines caught from stderr).
inline int count(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) n++;
    return n;
}

template <class T> T peek(uint64_t a)
{
    T v;
    std::memcpy(&v, reinterpret_cast<const void *>(a), sizeof v);
    return v;
}
template <class T> void poke(uint64_t a, T v) { std::memcpy(reinterpret_cast<void *>(a), &v, sizeof v); }

// One record as the test reads it: written independently of the runtime's
// own layout structs, from the byte offsets of the format.
struct rec {
    uint64_t addr;
    uint32_t op, size;
    uint64_t x[8];  // x[1]..x[7]
    float s[4];
    std::vector<uint8_t> payload;
};

inline rec read_rec(uint64_t a)
{
    rec r{};
    r.addr = a;
    r.op = peek<uint32_t>(a);
    r.size = peek<uint32_t>(a + 4);
    for (int i = 1; i <= 7; i++) r.x[i] = peek<uint64_t>(a + 8ull * i);
    for (int i = 0; i < 4; i++) r.s[i] = peek<float>(a + 64 + 4ull * i);
    if (r.size > 80) r.payload.assign(reinterpret_cast<const uint8_t *>(a + 80), reinterpret_cast<const uint8_t *>(a + r.size));
    return r;
}

// The records of a list: links followed (and kept, so that tests can check
// them), ending with the end record; at most `limit` records.
inline std::vector<rec> read_list(uint64_t handle, size_t limit = 100000)
{
    std::vector<rec> out;
    uint64_t a = handle;
    while (out.size() < limit) {
        rec r = read_rec(a);
        out.push_back(r);
        if (r.op == 0) break;
        if (r.op == 1) {
            a = r.x[1];
            continue;
        }
        if (r.size < 80) break;
        a += r.size;
    }
    return out;
}

// The records other than links.
inline std::vector<rec> without_links(const std::vector<rec> &v)
{
    std::vector<rec> out;
    for (const rec &r : v)
        if (r.op != 1) out.push_back(r);
    return out;
}

// A memory pool object over `size` bytes of guest storage, made through the
// entry points as the game makes one.
inline uint64_t make_pool(guest_cpu &cpu, uint64_t storage, uint64_t size)
{
    const uint64_t pool = galloc(64), b = galloc(32);
    callv(cpu, "nvnMemoryPoolBuilderSetDefaults", {b});
    callv(cpu, "nvnMemoryPoolBuilderSetStorage", {b, storage, size});
    callv(cpu, "nvnMemoryPoolInitialize", {pool, b});
    return pool;
}

// A command buffer object recording into [offset, offset + size) of the pool.
inline uint64_t make_command_buffer(guest_cpu &cpu, uint64_t pool, uint64_t offset, uint64_t size)
{
    const uint64_t cb = galloc(64);
    callv(cpu, "nvnCommandBufferInitialize", {cb});
    callv(cpu, "nvnCommandBufferAddCommandMemory", {cb, pool, offset, size});
    return cb;
}

}  // namespace nvt
