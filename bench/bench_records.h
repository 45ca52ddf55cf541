#pragma once
// Command records written by hand for the executor's benchmarks: one
// record at `at` (op, size, x1.., s0, payload from byte 80), `at` moved past
// it; returns where it went.
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "runtime/nvn/nvn.h"

inline uint64_t bench_rec(uint64_t &at, uint32_t op, std::initializer_list<uint64_t> x, const void *payload = nullptr,
                          uint32_t bytes = 0, float s0 = 0.0f)
{
    auto *r = reinterpret_cast<nvn_command_record *>(at);
    const uint32_t size = 80 + ((bytes + 7) & ~7u);
    std::memset(r, 0, size);
    r->op = op;
    r->size = size;
    r->s[0] = s0;
    int i = 0;
    for (uint64_t v : x) r->x[i++] = v;
    if (bytes) std::memcpy(reinterpret_cast<uint8_t *>(r) + 80, payload, bytes);
    const uint64_t here = at;
    at += size;
    return here;
}
