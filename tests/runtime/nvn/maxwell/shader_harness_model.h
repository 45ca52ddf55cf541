#pragma once
// A CPU model of the Maxwell instructions the harness encodes: what one
// thread computes, written from the instruction semantics, against which the
// GPU results of translated shaders are compared bit for bit.
#include <stdint.h>

#include <array>
#include <string>
#include <vector>

namespace shader_harness {

struct fast_range {
    uint32_t offset;      // first byte offset in the window
    uint32_t length;      // bytes
    uint32_t first_word;  // first word in the fast buffer
};

struct model {
    // Inputs.
    std::vector<uint64_t> words;           // the program (index 0 a scheduling word)
    std::vector<std::vector<uint32_t>> cbuf;
    uint64_t gmem_base = 0;
    std::vector<uint32_t> gmem;            // the guest-memory window, as words
    std::vector<uint32_t> gfast;           // compute stages only
    std::vector<fast_range> ranges;        // compute stages only
    bool compute = false;

    // State.
    uint32_t r[256] = {};
    bool p[8] = {false, false, false, false, false, false, false, true};
    uint32_t cc = 0;
    std::vector<uint32_t> ssy, pbk, pcnt;  // byte addresses
    uint32_t lmem[256] = {};                // thread-local memory
    bool exited = false;
    bool killed = false;
    bool guard_hit = false;                 // stopped by the iteration guard
    uint64_t jumps = 0;
    std::string error;                      // an instruction the model does not know

    // Runs from pc 8 until exit, discard, a jump to an address without an
    // instruction, the end of the program, or the translator's iteration
    // guard (100,000 loop dispatches).
    void run();
    uint32_t reg(unsigned n) const { return n == 255 ? 0u : r[n]; }
    // Register k of a consecutive group: every register of a group that
    // starts at RZ is RZ.
    static unsigned group_reg(unsigned first, unsigned k) { return first == 255 ? 255 : first + k; }
    // The arithmetic, conversion and half-precision families; false when
    // the word is not one of them.
    bool alu(uint64_t w);
};

// Half-float conversions of the model (round to nearest even).
float half_to_float(uint16_t h);
uint16_t float_to_half(float x);

}  // namespace shader_harness
