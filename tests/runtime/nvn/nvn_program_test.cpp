// Programs: the shared code hash and what a bind-program record names (a
// live program only).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/nvn/nvn_host.h"
#include "runtime/nvn/nvn_program.h"
#include "runtime/nvn/nvn_texture.h"

namespace {

// FNV-1a over whole little-endian words, written from bytes: the word is
// assembled byte by byte so that a wrong word order or width shows.
uint64_t reference_hash(const std::vector<uint8_t> &code, uint64_t words)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint64_t i = 0; i < words; i++) {
        uint64_t w = 0;
        for (int b = 7; b >= 0; b--) w = (w << 8) | code[8 * i + b];
        h ^= w;
        h *= 0x100000001b3ull;
    }
    return h;
}

TEST(NvnProgramCodeHash, CoversTheSumOfBothSizesOrTwoKilobytes)
{
    std::vector<uint8_t> code(0x400000 + 64);
    uint32_t x = 12345;
    for (auto &b : code) b = (uint8_t)((x = x * 1103515245u + 12345u) >> 16);
    struct row {
        uint32_t a, b;
        uint64_t words;
    } rows[] = {
        {40, 8, 6},                 // exactly 48 bytes
        {40, 7, 256},               // 47: below the floor
        {0, 0, 256},                // no sizes at all
        {0x3ffff0, 0x10, 0x80000},  // exactly 4 MiB
        {0x3ffff0, 0x11, 256},      // one byte over
        {0xffffffffu, 0xffffffffu, 256}, // the sum does not wrap in 32 bits
        {100, 5, 13},               // 105 bytes: whole words only
    };
    for (const row &r : rows)
        EXPECT_EQ(nvn_program_code_hash(code.data(), r.a, r.b), reference_hash(code, r.words))
            << r.a << " + " << r.b;
}

TEST(NvnProgramBindTarget, FrozenCopyThenProgramThenNothing)
{
    nvn_program prog{}, frozen{};
    nvn_texture texture{};
    nvn_host_add(NVN_HOST_PROGRAM, &prog);  // as Initialize lists it
    nvn_host_add(NVN_HOST_TEXTURE, &texture);
    uint64_t game_object[4] = {};
    const uint64_t object = reinterpret_cast<uint64_t>(game_object);
    EXPECT_EQ(nvn_program_bind_target(object), 0u);
    game_object[0] = reinterpret_cast<uint64_t>(&prog);
    EXPECT_EQ(nvn_program_bind_target(object), reinterpret_cast<uint64_t>(&prog));
    prog.frozen = &frozen;
    EXPECT_EQ(nvn_program_bind_target(object), reinterpret_cast<uint64_t>(&frozen));
    EXPECT_EQ(nvn_program_bind_target(0), 0u);

    // A word naming anything but a live program names nothing: the wrong
    // kind of object, one the game wrote itself, a finalised program.
    const uint64_t words[] = {reinterpret_cast<uint64_t>(&texture), 0x4141414141414141ull, 0x10};
    for (const uint64_t word : words) {
        game_object[0] = word;
        EXPECT_EQ(nvn_program_bind_target(object), 0u) << word;
    }
    nvn_host_remove(NVN_HOST_PROGRAM, &prog);
    game_object[0] = reinterpret_cast<uint64_t>(&prog);
    EXPECT_EQ(nvn_program_bind_target(object), 0u) << "finalised";
    nvn_host_remove(NVN_HOST_TEXTURE, &texture);
}

TEST(NvnTextureTarget, ReadsTheHostTexture)
{
    nvn_texture t{};
    t.target = NVN_TARGET_CUBEMAP;
    EXPECT_EQ(nvn_texture_target(reinterpret_cast<uint64_t>(&t)), 8u);
    // The target word sits right after the 40-byte layout, where the
    // texture backend reads it.
    uint32_t raw;
    std::memcpy(&raw, reinterpret_cast<const uint8_t *>(&t) + 40, 4);
    EXPECT_EQ(raw, 8u);
}

}  // namespace
