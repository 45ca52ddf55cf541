#pragma once
// Pieces shared by the guest-memory, binding and vertex-input GPU tests:
// the guest heap of the test process, GPU copies into and out of host
// buffers, a written-pages recorder standing in for page write tracking,
// and counting lines on standard error.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "runtime/core/kernel/kernel_internal.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/device/vk_transient.h"
#include "runtime/nvn/vulkan/device/vkq.h"
#include "tests/runtime/nvn/vulkan/vk_test_support.h"

namespace gmt {

constexpr uint64_t kHeap = VK_GUEST_HEAP_BASE;

inline void heap_size(uint64_t bytes) { kernel_set_heap_size(bytes); }

template <class T> T peek(uint64_t a)
{
    T v;
    std::memcpy(&v, reinterpret_cast<const void *>(a), sizeof v);
    return v;
}
template <class T> void poke(uint64_t a, T v) { std::memcpy(reinterpret_cast<void *>(a), &v, sizeof v); }

// The bytes [offset, offset + size) of a buffer, copied by the GPU.
inline std::vector<uint8_t> read_buffer(VkBuffer src, uint64_t offset, uint64_t size)
{
    vkt::buffer host = vkt::make_buffer(size);
    vk_full_barrier(vk_cmd());
    const VkBufferCopy c{offset, 0, size};
    q_vkCmdCopyBuffer(vk_cmd(), src, host.buf, 1, &c);
    renderer_flush();
    std::vector<uint8_t> out(size);
    std::memcpy(out.data(), host.mapped, size);
    vkt::free_buffer(host);
    return out;
}

// Writes bytes into a buffer through the GPU (recorded, not flushed).
inline vkt::buffer write_buffer(VkBuffer dst, uint64_t offset, const void *data, uint64_t size)
{
    vkt::buffer host = vkt::make_buffer(size);
    std::memcpy(host.mapped, data, size);
    const VkBufferCopy c{0, offset, size};
    q_vkCmdCopyBuffer(vk_cmd(), host.buf, dst, 1, &c);
    return host;  // freed by the caller after the flush
}

// Page write tracking as a recorder: pages the test says it wrote, handed
// out (and forgotten) by each query, at 4 KiB granularity.
struct recorder {
    static std::set<uint64_t> &pages()
    {
        static std::set<uint64_t> p;
        return p;
    }
    static int64_t query(uint64_t base, uint64_t size, uint64_t *list, int64_t max, uint64_t *gran)
    {
        if (gran) *gran = 4096;
        int64_t n = 0;
        auto &p = pages();
        for (auto it = p.lower_bound(base & ~4095ull); it != p.end() && *it < base + size;) {
            if (n < max) list[n] = *it;
            n++;
            it = p.erase(it);
        }
        return n;
    }
    static void wrote(uint64_t address, uint64_t size)
    {
        for (uint64_t a = address & ~4095ull; a < address + size; a += 4096) pages().insert(a);
    }
};

inline size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

// Runs one child test of this binary with extra environment and returns its
// standard error after checking that it passed.
inline std::string child(const std::string &filter, const std::map<std::string, std::string> &env = {})
{
    const auto r = vkt::run_self(filter, env);
    EXPECT_EQ(r.exit_code, 0) << filter << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
    return r.err;
}

}  // namespace gmt
