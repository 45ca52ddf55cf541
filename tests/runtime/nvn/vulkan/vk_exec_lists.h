#pragma once
// Command lists written by hand in guest memory for the executor tests,
// from the byte offsets of the record format (op, size, x1..x7, s0..s3,
// payload from byte 80), not through the front end's recorder.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/runtime/nvn/nvn_test_kit.h"

namespace vxt {

class list_writer {
public:
    explicit list_writer(uint64_t capacity = 0x4000) : base_(nvt::galloc(capacity)), at_(base_), cap_(capacity) {}
    uint64_t first() const { return base_; }
    // Appends one record; returns its address.
    uint64_t rec(uint32_t op, const std::vector<uint64_t> &x, const std::vector<uint8_t> &payload = {},
                 const std::vector<float> &s = {})
    {
        const uint32_t size = 80 + (uint32_t)((payload.size() + 7) & ~size_t{7});
        if (at_ + size > base_ + cap_) ADD_FAILURE() << "list full";
        const uint64_t r = at_;
        std::memset(reinterpret_cast<void *>(r), 0, size);
        nvt::poke<uint32_t>(r, op);
        nvt::poke<uint32_t>(r + 4, size);
        for (size_t i = 0; i < x.size() && i < 7; i++) nvt::poke<uint64_t>(r + 8 + 8 * i, x[i]);
        for (size_t i = 0; i < s.size() && i < 4; i++) nvt::poke<float>(r + 64 + 4 * i, s[i]);
        if (!payload.empty()) std::memcpy(reinterpret_cast<void *>(r + 80), payload.data(), payload.size());
        at_ += size;
        records_.push_back(r);
        return r;
    }
    void end() { rec(0, {}); }
    void patch_x(uint64_t rec_addr, int i, uint64_t v) { nvt::poke<uint64_t>(rec_addr + 8 + 8 * i, v); }
    void patch_size(uint64_t rec_addr, uint32_t size) { nvt::poke<uint32_t>(rec_addr + 4, size); }
    // Payload word `word` of the n-th record written.
    void patch_payload_word(size_t n, size_t word, uint64_t v) { nvt::poke<uint64_t>(records_.at(n) + 80 + 8 * word, v); }

private:
    uint64_t base_, at_, cap_;
    std::vector<uint64_t> records_;
};

using nvt::count;

}  // namespace vxt
