#pragma once
// What the game patches' tests share: guest memory to build the game's
// objects in, a guest thread context with a stack, the presented frame
// count they set, environment switches that last one test, and the lines
// a test printed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/dispatch/guest_cpu.h"
#include "runtime/core/plat/plat.h"
#include "runtime/game/game_guest.h"
#include "tests/support/test_util.h"

namespace game_kit {

// Fresh committed guest heap memory for each caller (64 KiB blocks).
inline uint64_t heap_area(uint64_t bytes)
{
    static uint64_t next = GAME_HEAP_LOW + 0x20000000ull;
    const uint64_t blocks = (bytes + PLAT_COMMIT_BLOCK - 1) / PLAT_COMMIT_BLOCK + 1;
    const uint64_t at = next;
    next += blocks * PLAT_COMMIT_BLOCK;
    plat_commit(at, (blocks - 1) * PLAT_COMMIT_BLOCK);
    std::memset((void *)at, 0, (blocks - 1) * PLAT_COMMIT_BLOCK);
    return at;
}

inline uint64_t committed_bytes()
{
    uint64_t c = 0;
    plat_mem_info(nullptr, nullptr, &c);
    return c;
}

template <typename T>
inline void put(uint64_t addr, T v)
{
    std::memcpy((void *)(uintptr_t)addr, &v, sizeof v);
}
template <typename T>
inline T get(uint64_t addr)
{
    T v;
    std::memcpy(&v, (const void *)(uintptr_t)addr, sizeof v);
    return v;
}

// A guest thread's context whose stack lies in guest memory.
struct guest_thread {
    guest_cpu cpu{};
    uint64_t stack = 0;
    guest_thread()
    {
        stack = heap_area(0x40000);
        cpu.sp = stack + 0x40000 - 0x100;
        for (int i = 0; i < 31; i++) cpu.x[i] = 0x1111111111111111ull * (uint64_t)(i % 15 + 1);
        cpu.pc = 0x7000001234;
        cpu.tpidrro_el0 = 0x7000005678;
    }
};

// The presented frame count the game units read.
inline uint64_t g_present = 0;
inline uint64_t present() { return g_present; }

// Environment variables set for one scope, restored after it.
class env_scope {
public:
    void set(const char *name, const char *value)
    {
        remember(name);
        setenv(name, value, 1);
    }
    void unset(const char *name)
    {
        remember(name);
        unsetenv(name);
    }
    ~env_scope()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->had)
                setenv(it->name.c_str(), it->value.c_str(), 1);
            else
                unsetenv(it->name.c_str());
        }
    }

private:
    struct saved {
        std::string name, value;
        bool had;
    };
    void remember(const char *name)
    {
        const char *v = std::getenv(name);
        saved_.push_back({name, v ? v : "", v != nullptr});
    }
    std::vector<saved> saved_;
};

// The lines of captured text that begin with prefix.
inline std::vector<std::string> lines(const std::string &text, const std::string &prefix)
{
    return tavo_test::lines_with(text, prefix);
}

}  // namespace game_kit
