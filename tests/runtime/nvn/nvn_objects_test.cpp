// NVN resources through their entry points, the way the game calls them:
// the byte layouts that builders, views and state objects leave after
// SetDefaults and scripted setters (written here from the format's byte
// offsets, not from the runtime's structs), textures and their texel
// writes against the per-byte GOB reference, pools and their entries,
// program registration with its hashes, snapshots and frozen copies, and
// windows without a renderer. The render worker is off in this binary.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/kernel/kernel.h"
#include "runtime/core/plat/plat.h"
#include "runtime/nvn/nvn.h"
#include "runtime/nvn/nvn_pools.h"
#include "runtime/nvn/nvn_program.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/nvn_window.h"
#include "tests/runtime/nvn/nvn_test_kit.h"
#include "tests/runtime/nvn/texdata/tegra_reference.h"

// Bounds of the rst_rows section. The last test walks every row between them to reset the pool
// registries.
extern "C" rst_row __start_rst_rows[];
extern "C" rst_row __stop_rst_rows[];

namespace {

// The binary works in a folder of its own (control dumps land under it),
// removed at exit.
struct work_folder {
    // Path of the mkdtemp folder, kept so the destructor can remove it.
    std::string path;
    work_folder()
    {
        // mkdtemp replaces the X's in place, so the template must be a writable array rather than
        // a pointer to a literal.
        char dir[] = "/tmp/nvn_objects_XXXXXX";
        // Without the folder or the chdir, dumps written by relative path would land in the
        // launching directory, so the binary aborts instead.
        if (!mkdtemp(dir) || chdir(dir) != 0) std::abort();
        path = dir;
    }
    // g_work_folder has static storage, so this runs at program exit and deletes any control dumps
    // along with the folder.
    ~work_folder() { std::filesystem::remove_all(path); }
} g_work_folder;

using nvt::callv;
using nvt::galloc;
using nvt::peek;
using nvt::poke;

// ---- byte images written from offsets ----

struct put {
    uint32_t offset, width;  // width in bytes: 1, 2, 4 or 8
    uint64_t value;
};
// Builds an expected object: size bytes of fill, then each put written little-endian, width bytes
// from its offset. For example, {0, 3, 0x080300} gives 00 03 08 at bytes 0 to 2 and leaves byte 3
// as fill.
std::vector<uint8_t> image(size_t size, uint8_t fill, std::initializer_list<put> puts)
{
    std::vector<uint8_t> v(size, fill);
    for (const put &p : puts)
        for (uint32_t i = 0; i < p.width; i++) v[p.offset + i] = uint8_t(p.value >> (8 * i));
    return v;
}
// Guest addresses are directly readable in this process, so the bytes are copied straight from the
// address.
std::vector<uint8_t> bytes_at(uint64_t a, size_t n)
{
    const auto *p = reinterpret_cast<const uint8_t *>(a);
    return std::vector<uint8_t>(p, p + n);
}
// memcpy gives the float's bit pattern without breaking aliasing rules. Layouts hold floats as
// these bits.
uint32_t fbits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// One call in a script: the entry name, its integer arguments from x1 up, and its float arguments
// from s0 up.
struct step {
    const char *fn;
    std::vector<uint64_t> args;  // x1..
    std::vector<float> s;        // s0..
};
// kind labels failures, size is how many leading bytes are compared, and want is the expected
// image of those bytes.
struct dump_case {
    const char *kind;
    size_t size;
    std::vector<step> steps;
    std::vector<uint8_t> want;
};

constexpr uint8_t F = 0xAA;  // what the game's memory held before

// Only x0 and the registers a step names are written. Higher x and s registers keep whatever
// earlier steps left there.
void run_steps(guest_cpu &cpu, uint64_t obj, const std::vector<step> &steps)
{
    for (const step &s : steps) {
        cpu.x[0] = obj;
        for (size_t i = 0; i < s.args.size(); i++) cpu.x[1 + i] = s.args[i];
        for (size_t i = 0; i < s.s.size(); i++) nvt::set_s(cpu, int(i), s.s[i]);
        nvt::call(cpu, s.fn);
    }
}

// Each case runs on a fresh object of size + 16 bytes of F. Bytes no step writes stay 0xAA, and
// the 8 bytes after the object reveal any write past its end. The texture, sampler and window
// builder defaults leave bytes 0 to 7 as F, keeping the device word.
TEST(NvnObjectLayouts, BytesAfterDefaultsAndSetters)
{
    guest_cpu cpu{};
    const uint64_t border = galloc(16);
    for (int i = 0; i < 16; i++) poke<uint8_t>(border + i, uint8_t(i + 1));
    const uint64_t packaged = galloc(16);
    poke<uint64_t>(packaged, 0x0102030405060708ull);
    const uint64_t pool_obj = 0x7100abcd00ull, tex_array = 0x7100123400ull;

    // In the channel-mask case, a nonzero channel sets its bit. Target 2 with 1, 0, 5, 0 puts
    // nibble 5 at bits 8 to 11. Target 7 with alpha 1 << 40 puts 8 at bits 28 to 31, giving
    // 0x8ffff5ff. Targets 8 and 1 << 32 are ignored whole. In the texture builder, SetSwizzle
    // keeps one byte per component, so 0x105 lands as 05. SetSize1D resets height and depth to 1,
    // and SetPackagedTextureLayout stores the 8 bytes its pointer names.
    const std::vector<dump_case> cases = {
        {"blend defaults", 8, {{"nvnBlendStateSetDefaults", {}}}, image(8, F, {{0, 8, 0x0001010102010200ull}})},
        {"blend setters",
         8,
         {{"nvnBlendStateSetDefaults", {}},
          {"nvnBlendStateSetBlendTarget", {3}},
          {"nvnBlendStateSetBlendFunc", {4, 5, 6, 7}},
          {"nvnBlendStateSetBlendEquation", {0x102, 3}},
          {"nvnBlendStateSetAdvancedMode", {1}},
          {"nvnBlendStateSetAdvancedOverlap", {9}}},
         image(8, F, {{0, 8, 0x0103020706050403ull}})},
        {"channel mask defaults", 4, {{"nvnChannelMaskStateSetDefaults", {}}}, image(4, F, {{0, 4, 0xffffffff}})},
        {"channel mask targets 2 and 7; 8 and 2^32 change nothing",
         4,
         {{"nvnChannelMaskStateSetDefaults", {}},
          {"nvnChannelMaskStateSetChannelMask", {2, 1, 0, 5, 0}},
          {"nvnChannelMaskStateSetChannelMask", {7, 0, 0, 0, 1ull << 40}},
          {"nvnChannelMaskStateSetChannelMask", {8, 0, 0, 0, 0}},
          {"nvnChannelMaskStateSetChannelMask", {1ull << 32, 0, 0, 0, 0}}},
         image(4, F, {{0, 4, 0x8ffff5ff}})},
        {"colour defaults leave byte 3", 4, {{"nvnColorStateSetDefaults", {}}}, image(4, F, {{0, 3, 0x080300}})},
        {"colour setters; target 9 changes nothing",
         4,
         {{"nvnColorStateSetDefaults", {}},
          {"nvnColorStateSetBlendEnable", {3, 1}},
          {"nvnColorStateSetBlendEnable", {9, 1}},
          {"nvnColorStateSetBlendEnable", {5, 1}},
          {"nvnColorStateSetBlendEnable", {5, 0}},
          {"nvnColorStateSetLogicOp", {0x1ff}},
          {"nvnColorStateSetAlphaTest", {5}}},
         image(4, F, {{0, 3, 0x05ff08}})},
        {"depth-stencil defaults",
         8,
         {{"nvnDepthStencilStateSetDefaults", {}}},
         image(8, F, {{0, 8, 0x1111118800020100ull}})},
        {"depth-stencil: both faces' function, back then front operations",
         8,
         {{"nvnDepthStencilStateSetDefaults", {}},
          {"nvnDepthStencilStateSetStencilFunc", {3, 7}},
          {"nvnDepthStencilStateSetStencilOp", {2, 1, 2, 3}},
          {"nvnDepthStencilStateSetDepthTestEnable", {1}},
          {"nvnDepthStencilStateSetDepthFunc", {0x107}},
          {"nvnDepthStencilStateSetStencilOp", {1, 0xf, 0, 0x1a}},
          {"nvnDepthStencilStateSetStencilFunc", {1, 0x13}}},
         image(8, F, {{0, 8, 0x321a0f7300070101ull}})},
        {"depth-stencil: back operations only leave the front group",
         8,
         {{"nvnDepthStencilStateSetDefaults", {}}, {"nvnDepthStencilStateSetStencilOp", {2, 1, 2, 3}}},
         image(8, F, {{0, 8, 0x3211118800020100ull}})},
        {"multisample defaults",
         24,
         {{"nvnMultisampleStateSetDefaults", {}}},
         image(24, 0, {{0, 1, 1}, {13, 1, 1}})},
        {"multisample setters",
         24,
         {{"nvnMultisampleStateSetDefaults", {}},
          {"nvnMultisampleStateSetSamples", {4}},
          {"nvnMultisampleStateSetRasterSamples", {0x100000008ull}},
          {"nvnMultisampleStateSetAlphaToCoverageEnable", {1}},
          {"nvnMultisampleStateSetCoverageToColorOutput", {6}},
          {"nvnMultisampleStateSetCoverageModulationMode", {3}},
          {"nvnMultisampleStateSetMultisampleEnable", {0}},
          {"nvnMultisampleStateSetSampleLocations", {1, 2, 3}}},
         image(24, 0, {{4, 4, 4}, {8, 4, 8}, {12, 1, 1}, {13, 1, 1}, {15, 1, 6}, {16, 1, 3}})},
        {"polygon", 4,
         {{"nvnPolygonStateSetDefaults", {}},
          {"nvnPolygonStateSetCullFace", {2}},
          {"nvnPolygonStateSetPolygonOffsetEnables", {7}}},
         image(4, F, {{0, 4, 0x07020102}})},
        {"vertex attribute word", 4,
         {{"nvnVertexAttribStateSetDefaults", {}},
          {"nvnVertexAttribStateSetFormat", {0x2c, 12}},
          {"nvnVertexAttribStateSetStreamIndex", {5}}},
         image(4, F, {{0, 4, 0x0001852c}})},
        {"vertex attribute: wide values stay in their bits and in the word", 4,
         {{"nvnVertexAttribStateSetDefaults", {}},
          {"nvnVertexAttribStateSetStreamIndex", {0x25}},
          {"nvnVertexAttribStateSetFormat", {0x1ff, 0xfffff}}},
         image(4, F, {{0, 4, 0xffffe5ff}})},
        {"vertex stream", 8,
         {{"nvnVertexStreamStateSetDefaults", {}},
          {"nvnVertexStreamStateSetStride", {16}},
          {"nvnVertexStreamStateSetDivisor", {0x100000002ull}}},
         image(8, F, {{0, 4, 16}, {4, 4, 2}})},
        {"texture builder defaults keep the device", 96,
         {{"nvnTextureBuilderSetDefaults", {}}},
         image(96, F, {{8, 8, 0x0000000100000000ull}, {16, 8, 0x0000000100000001ull}, {24, 8, 0x0000000100000001ull},
                       {32, 8, 0}, {40, 4, 0x05040302}, {44, 4, 0}, {48, 8, 0}, {56, 8, 0}, {64, 8, 0}, {72, 8, 0},
                       {80, 8, 0}, {88, 8, 0}})},
        {"texture builder setters", 96,
         {{"nvnTextureBuilderSetDefaults", {}},
          {"nvnTextureBuilderSetDevice", {0x7100001000}},
          {"nvnTextureBuilderSetFlags", {0x18}},
          {"nvnTextureBuilderSetTarget", {4}},
          {"nvnTextureBuilderSetSize3D", {640, 360, 6}},
          {"nvnTextureBuilderSetSize2D", {320, 180}},
          {"nvnTextureBuilderSetDepth", {3}},
          {"nvnTextureBuilderSetLevels", {5}},
          {"nvnTextureBuilderSetFormat", {0x25}},
          {"nvnTextureBuilderSetSamples", {2}},
          {"nvnTextureBuilderSetSwizzle", {0x105, 4, 3, 2}},
          {"nvnTextureBuilderSetDepthStencilMode", {1}},
          {"nvnTextureBuilderSetStride", {0x1000}},
          {"nvnTextureBuilderSetStorage", {pool_obj, 0x200}},
          {"nvnTextureBuilderSetPackagedTextureData", {0x7100002000}},
          {"nvnTextureBuilderSetPackagedTextureLayout", {packaged}},
          {"nvnTextureBuilderSetGLTextureName", {77}}},
         image(96, F, {{0, 8, 0x7100001000}, {8, 4, 0x18}, {12, 4, 4}, {16, 4, 320}, {20, 4, 180}, {24, 4, 3},
                       {28, 4, 5}, {32, 4, 0x25}, {36, 4, 2}, {40, 4, 0x02030405}, {44, 4, 1}, {48, 8, 0x1000},
                       {56, 8, pool_obj}, {64, 8, 0x200}, {72, 8, 0x7100002000}, {80, 8, 0x0102030405060708ull},
                       {88, 4, 77}, {92, 4, 0}})},
        {"texture builder 1D size; a null packaged layout is 0", 96,
         {{"nvnTextureBuilderSetDefaults", {}},
          {"nvnTextureBuilderSetSize3D", {8, 9, 10}},
          {"nvnTextureBuilderSetSize1D", {64}},
          {"nvnTextureBuilderSetPackagedTextureLayout", {packaged}},
          {"nvnTextureBuilderSetPackagedTextureLayout", {0}}},
         image(96, F, {{8, 8, 0x0000000100000000ull}, {16, 8, 0x0000000100000040ull}, {24, 8, 0x0000000100000001ull},
                       {32, 8, 0}, {40, 4, 0x05040302}, {44, 4, 0}, {48, 8, 0}, {56, 8, 0}, {64, 8, 0}, {72, 8, 0},
                       {80, 8, 0}, {88, 8, 0}})},
        {"texture view", 40,
         {{"nvnTextureViewSetDefaults", {}},
          {"nvnTextureViewSetLevels", {2, 0x10003}},
          {"nvnTextureViewSetFormat", {0x25}},
          {"nvnTextureViewSetSwizzle", {5, 4, 3, 2}},
          {"nvnTextureViewSetTarget", {4}}},
         image(40, 0, {{0, 4, 0x2d}, {4, 2, 2}, {6, 2, 3}, {12, 4, 0x25}, {16, 4, 4}, {24, 4, 0x02030405}})},
        {"texture view layers and depth-stencil mode", 40,
         {{"nvnTextureViewSetDefaults", {}},
          {"nvnTextureViewSetLayers", {1, 6}},
          {"nvnTextureViewSetDepthStencilMode", {1}}},
         image(40, 0, {{0, 4, 0x12}, {8, 2, 1}, {10, 2, 6}, {20, 4, 1}})},
        {"sampler builder defaults keep the device", 80,
         {{"nvnSamplerBuilderSetDefaults", {}}},
         image(80, 0, {{0, 8, 0xAAAAAAAAAAAAAAAAull}, {16, 4, 1}, {20, 4, 1}, {24, 4, 1}, {32, 4, 4},
                       {44, 4, fbits(1000.0f)}, {52, 4, fbits(1.0f)}})},
        {"sampler builder setters", 80,
         {{"nvnSamplerBuilderSetDefaults", {}},
          {"nvnSamplerBuilderSetMinMagFilter", {2, 1}},
          {"nvnSamplerBuilderSetWrapMode", {3, 4, 5}},
          {"nvnSamplerBuilderSetLodClamp", {}, {0.5f, 8.0f}},
          {"nvnSamplerBuilderSetLodBias", {}, {-1.0f}},
          {"nvnSamplerBuilderSetCompare", {1, 7}},
          {"nvnSamplerBuilderSetBorderColor", {border}},
          {"nvnSamplerBuilderSetMaxAnisotropy", {}, {16.0f}},
          {"nvnSamplerBuilderSetReductionFilter", {2}},
          {"nvnSamplerBuilderSetLodSnap", {}, {3.0f}}},
         image(80, 0, {{0, 8, 0xAAAAAAAAAAAAAAAAull}, {8, 4, 2}, {12, 4, 1}, {16, 4, 3}, {20, 4, 4}, {24, 4, 5},
                       {28, 4, 1}, {32, 4, 7}, {36, 4, 2}, {40, 4, fbits(0.5f)}, {44, 4, fbits(8.0f)},
                       {48, 4, fbits(-1.0f)}, {52, 4, fbits(16.0f)}, {56, 8, 0x0807060504030201ull},
                       {64, 8, 0x100f0e0d0c0b0a09ull}})},
        {"window builder defaults keep the device", 40,
         {{"nvnWindowBuilderSetDefaults", {}}},
         image(40, 0, {{0, 8, 0xAAAAAAAAAAAAAAAAull}, {32, 4, 1}})},
        {"window builder setters", 40,
         {{"nvnWindowBuilderSetDefaults", {}},
          {"nvnWindowBuilderSetDevice", {0x7100001000}},
          {"nvnWindowBuilderSetNativeWindow", {0x1234}},
          {"nvnWindowBuilderSetTextures", {3, tex_array}},
          {"nvnWindowBuilderSetNumActiveTextures", {2}},
          {"nvnWindowBuilderSetPresentInterval", {2}}},
         image(40, 0, {{0, 8, 0x7100001000}, {8, 8, 0x1234}, {16, 4, 3}, {24, 8, tex_array}, {32, 4, 2}, {36, 4, 2}})},
    };
    for (const dump_case &c : cases) {
        // 16 extra bytes of F, of which the 8 after the object are checked for stray writes.
        const uint64_t obj = galloc(c.size + 16, F);
        run_steps(cpu, obj, c.steps);
        EXPECT_EQ(bytes_at(obj, c.size), c.want) << c.kind;
        EXPECT_EQ(peek<uint64_t>(obj + c.size), 0xAAAAAAAAAAAAAAAAull) << c.kind << ": wrote past the object";
    }
}

// Getters read back what the setters stored, in their own forms: x0,
// u32 out-parameters, bytes, a float in v0 with x0 untouched.
TEST(NvnObjectLayouts, Getters)
{
    guest_cpu cpu{};
    const uint64_t outs = galloc(64);
    // Out slots sit 8 bytes apart, and out32 reads the u32 at slot i.
    auto out32 = [&](int i) { return peek<uint32_t>(outs + 8 * i); };
    // Filling with 0xEE lets a check tell a written 0 from a slot the getter never touched.
    auto clear_outs = [&] { std::memset(reinterpret_cast<void *>(outs), 0xEE, 64); };

    // Depth-stencil: face selection for functions and operations.
    const uint64_t ds = galloc(8);
    callv(cpu, "nvnDepthStencilStateSetDefaults", {ds});
    // Function 5 and operations 1, 2, 3 are set for face 2 only.
    run_steps(cpu, ds, {{"nvnDepthStencilStateSetStencilFunc", {2, 5}}, {"nvnDepthStencilStateSetStencilOp", {2, 1, 2, 3}}});
    EXPECT_EQ(callv(cpu, "nvnDepthStencilStateGetStencilFunc", {ds, 2}), 5u);
    // Face 1 still holds the default function 8.
    EXPECT_EQ(callv(cpu, "nvnDepthStencilStateGetStencilFunc", {ds, 1}), 8u);
    clear_outs();
    // Face 3 reads back the operations written for face 2.
    callv(cpu, "nvnDepthStencilStateGetStencilOp", {ds, 3, outs, outs + 8, outs + 16});
    EXPECT_EQ(out32(0), 1u);
    EXPECT_EQ(out32(1), 2u);
    EXPECT_EQ(out32(2), 3u);
    callv(cpu, "nvnDepthStencilStateGetStencilOp", {ds, 1, outs, outs + 8, outs + 16});
    // Face 1 keeps its default operations 1, 1, 1, which read as 111 when the outputs are weighted
    // 100, 10 and 1.
    EXPECT_EQ(out32(0) * 100 + out32(1) * 10 + out32(2), 111u);
    EXPECT_EQ(callv(cpu, "nvnDepthStencilStateGetDepthWriteEnable", {ds}), 1u);

    // Channel mask and colour: per-target bits; targets 8 and above read off.
    const uint64_t cm = galloc(4);
    callv(cpu, "nvnChannelMaskStateSetDefaults", {cm});
    callv(cpu, "nvnChannelMaskStateSetChannelMask", {cm, 2, 1, 0, 1, 0});
    clear_outs();
    // This getter writes one byte per channel, so its outputs are consecutive bytes. Mask 1, 0, 1,
    // 0 reads as the u32 0x00010001.
    callv(cpu, "nvnChannelMaskStateGetChannelMask", {cm, 2, outs, outs + 1, outs + 2, outs + 3});
    EXPECT_EQ(peek<uint32_t>(outs), 0x00010001u);
    // Target 8 is outside the eight targets, so all four channel bytes are written as 0.
    callv(cpu, "nvnChannelMaskStateGetChannelMask", {cm, 8, outs, outs + 1, outs + 2, outs + 3});
    EXPECT_EQ(peek<uint32_t>(outs), 0u);
    const uint64_t cs = galloc(4);
    callv(cpu, "nvnColorStateSetDefaults", {cs});
    callv(cpu, "nvnColorStateSetBlendEnable", {cs, 3, 1});
    EXPECT_EQ(callv(cpu, "nvnColorStateGetBlendEnable", {cs, 3}), 1u);
    EXPECT_EQ(callv(cpu, "nvnColorStateGetBlendEnable", {cs, 2}), 0u);
    // A target past the last reads as disabled rather than as some other target's bit.
    EXPECT_EQ(callv(cpu, "nvnColorStateGetBlendEnable", {cs, 11}), 0u);
    // 3 is the logic op that SetDefaults leaves.
    EXPECT_EQ(callv(cpu, "nvnColorStateGetLogicOp", {cs}), 3u);

    // Blend: out-parameters and the constant answers.
    const uint64_t bs = galloc(8);
    callv(cpu, "nvnBlendStateSetDefaults", {bs});
    clear_outs();
    callv(cpu, "nvnBlendStateGetBlendFunc", {bs, outs, outs + 8, outs + 16, outs + 24});
    // The default blend factors, in out-parameter order, are 2, 1, 2, 1.
    EXPECT_EQ(std::vector<uint32_t>({out32(0), out32(1), out32(2), out32(3)}), std::vector<uint32_t>({2, 1, 2, 1}));
    EXPECT_EQ(callv(cpu, "nvnBlendStateGetAdvancedOverlap", {bs}), 0u);
    EXPECT_EQ(callv(cpu, "nvnBlendStateGetAdvancedNormalizedDst", {bs}), 1u);

    // Vertex attribute: format as u32, offset as u64.
    const uint64_t va = galloc(4);
    callv(cpu, "nvnVertexAttribStateSetDefaults", {va});
    callv(cpu, "nvnVertexAttribStateSetFormat", {va, 0x2c, 12});
    callv(cpu, "nvnVertexAttribStateSetStreamIndex", {va, 5});
    clear_outs();
    // The format comes back through a u32 out-parameter and the offset through a u64 one.
    callv(cpu, "nvnVertexAttribStateGetFormat", {va, outs, outs + 8});
    EXPECT_EQ(out32(0), 0x2cu);
    EXPECT_EQ(peek<uint64_t>(outs + 8), 12u);
    EXPECT_EQ(callv(cpu, "nvnVertexAttribStateGetStreamIndex", {va}), 5u);

    // Views: values whether set or not; the result is the set bit.
    const uint64_t v = galloc(40);
    callv(cpu, "nvnTextureViewSetDefaults", {v});
    callv(cpu, "nvnTextureViewSetLevels", {v, 2, 3});
    clear_outs();
    // GetLevels returns 1 because levels were set. Its outputs 2 and 3 read as 23.
    EXPECT_EQ(callv(cpu, "nvnTextureViewGetLevels", {v, outs, outs + 8}), 1u);
    EXPECT_EQ(out32(0) * 10 + out32(1), 23u);
    // The format was never set, so the result is 0, yet the out-parameter is still written.
    EXPECT_EQ(callv(cpu, "nvnTextureViewGetFormat", {v, outs}), 0u);
    EXPECT_EQ(out32(0), 0u) << "written although not set";
    // v2 starts as 0x55 bytes and takes only the first 28 bytes of v. Compare still finds them
    // equal, so the last 12 bytes are ignored.
    const uint64_t v2 = galloc(40, 0x55);
    std::memcpy(reinterpret_cast<void *>(v2), reinterpret_cast<const void *>(v), 28);
    EXPECT_EQ(callv(cpu, "nvnTextureViewCompare", {v, v2}), 1u) << "bytes 28-39 do not count";
    // The target lies within the first 28 bytes, so changing it in v2 makes the views differ.
    callv(cpu, "nvnTextureViewSetTarget", {v2, 1});
    EXPECT_EQ(callv(cpu, "nvnTextureViewCompare", {v, v2}), 0u);

    // Sampler builder floats: v0 only, x0 left alone.
    const uint64_t sb = galloc(80);
    callv(cpu, "nvnSamplerBuilderSetDefaults", {sb});
    cpu.x[0] = sb;
    // v0 is filled with 0x77, so the getter's write of all 16 bytes shows.
    std::memset(cpu.v[0], 0x77, 16);
    nvt::call(cpu, "nvnSamplerBuilderGetLodBias");
    EXPECT_EQ(cpu.x[0], sb);
    uint8_t v0[16];
    std::memcpy(v0, cpu.v[0], 16);
    // The default bias 0.0 comes back as a zeroed v0, upper lanes included.
    EXPECT_EQ(std::vector<uint8_t>(v0, v0 + 16), std::vector<uint8_t>(16, 0));
    nvt::call(cpu, "nvnSamplerBuilderGetMaxAnisotropy");
    float f;
    std::memcpy(&f, cpu.v[0], 4);
    EXPECT_EQ(f, 1.0f);
    // The float return also clears the upper 8 bytes of v0.
    EXPECT_EQ(peek<uint64_t>(reinterpret_cast<uint64_t>(cpu.v[0]) + 8), 0u);
    clear_outs();
    callv(cpu, "nvnSamplerBuilderGetLodClamp", {sb, outs, outs + 8});
    EXPECT_EQ(out32(0), fbits(0.0f));
    EXPECT_EQ(out32(1), fbits(1000.0f));
    callv(cpu, "nvnSamplerBuilderGetWrapMode", {sb, outs, outs + 8, outs + 16});
    // Three wrap modes, each defaulting to 1, sum to 3.
    EXPECT_EQ(out32(0) + out32(1) + out32(2), 3u);
    EXPECT_EQ(callv(cpu, "nvnSamplerBuilderGetReductionFilter", {sb}), 0u);

    // Samplers copy the builder's state; Compare is byte equality.
    const uint64_t s1 = galloc(8), s2 = galloc(8);
    // Initialize copies the 72 bytes from offset 8 of the builder into a host sampler and stores
    // that sampler's address in the game's first word. Two samplers from one builder compare equal
    // byte for byte.
    EXPECT_EQ(callv(cpu, "nvnSamplerInitialize", {s1, sb}), 1u);
    EXPECT_EQ(callv(cpu, "nvnSamplerInitialize", {s2, sb}), 1u);
    EXPECT_EQ(bytes_at(peek<uint64_t>(s1), 72), bytes_at(sb + 8, 72));
    EXPECT_EQ(callv(cpu, "nvnSamplerCompare", {s1, s2}), 1u);
    // Changing the compare setting after s1 and s2 were made affects only s3, which is made
    // afterwards.
    callv(cpu, "nvnSamplerBuilderSetCompare", {sb, 1, 2});
    const uint64_t s3 = galloc(8);
    callv(cpu, "nvnSamplerInitialize", {s3, sb});
    EXPECT_EQ(callv(cpu, "nvnSamplerCompare", {s1, s3}), 0u);
    clear_outs();
    callv(cpu, "nvnSamplerGetCompare", {s3, outs, outs + 8});
    // Compare mode 1 and function 2 read as 12.
    EXPECT_EQ(out32(0) * 10 + out32(1), 12u);
    callv(cpu, "nvnSamplerFinalize", {s3});
    // Finalize clears the game's first word.
    EXPECT_EQ(peek<uint64_t>(s3), 0u);

    // Window builder: GetTexture only inside [0, count).
    const uint64_t arr = galloc(32), wb = galloc(40);
    // Three placeholder texture addresses, 0x7100000100 + i.
    for (int i = 0; i < 3; i++) poke<uint64_t>(arr + 8 * i, 0x7100000100ull + i);
    callv(cpu, "nvnWindowBuilderSetDefaults", {wb});
    callv(cpu, "nvnWindowBuilderSetTextures", {wb, 3, arr});
    EXPECT_EQ(callv(cpu, "nvnWindowBuilderGetTexture", {wb, 1}), 0x7100000101u);
    EXPECT_EQ(callv(cpu, "nvnWindowBuilderGetTexture", {wb, 3}), 0u);
    // ~0 is not taken as -1. As an unsigned index it lies past the count, so the getter answers 0
    // without reading.
    EXPECT_EQ(callv(cpu, "nvnWindowBuilderGetTexture", {wb, ~0ull}), 0u) << "no read before the array";
    EXPECT_EQ(callv(cpu, "nvnWindowBuilderGetNumTextures", {wb}), 3u);
}

// ---- textures ----

// A memory pool over fresh guest memory, and texture objects made from a
// builder the test scripts.
struct Textures {
    guest_cpu cpu{};
    uint64_t storage, pool = galloc(64);
    // The pool covers bytes of fresh guest memory filled with fill. Tests that look for untouched
    // bytes pick a nonzero fill such as 0xC3.
    explicit Textures(uint64_t bytes = 0x40000, uint8_t fill = 0)
    {
        storage = galloc(bytes, fill);
        const uint64_t b = galloc(32);
        callv(cpu, "nvnMemoryPoolBuilderSetDefaults", {b});
        callv(cpu, "nvnMemoryPoolBuilderSetStorage", {b, storage, bytes});
        callv(cpu, "nvnMemoryPoolInitialize", {pool, b});
    }
    // Builders start as F bytes, then get SetDefaults and then the script. The returned address
    // lets several textures share one builder.
    uint64_t builder(std::initializer_list<step> steps)
    {
        const uint64_t b = galloc(96, F);
        run_steps(cpu, b, {{"nvnTextureBuilderSetDefaults", {}}});
        run_steps(cpu, b, steps);
        return b;
    }
    // Initialize must answer 1. The 16-byte object receives the host texture's address in its
    // first word.
    uint64_t texture(uint64_t b)
    {
        const uint64_t t = galloc(16);
        EXPECT_EQ(callv(cpu, "nvnTextureInitialize", {t, b}), 1u);
        return t;
    }
    // Reads the game object's first word as the host nvn_texture.
    static const nvn_texture *host(uint64_t t) { return reinterpret_cast<const nvn_texture *>(peek<uint64_t>(t)); }
};

// Defaults give width, height and depth 1 (checked together as 111), one level, target 1, and
// swizzle 2, 3, 4, 5 (checked as 2345). With no pool the texture address is 0.
TEST(NvnTexture, InitializeFromBuilder)
{
    Textures g;
    guest_cpu &cpu = g.cpu;
    const uint64_t plain = g.texture(g.builder({}));
    EXPECT_EQ(callv(cpu, "nvnTextureGetWidth", {plain}) * 100 + callv(cpu, "nvnTextureGetHeight", {plain}) * 10 +
                  callv(cpu, "nvnTextureGetDepth", {plain}),
              111u);
    EXPECT_EQ(callv(cpu, "nvnTextureGetLevels", {plain}), 1u);
    EXPECT_EQ(callv(cpu, "nvnTextureGetTarget", {plain}), 1u);
    EXPECT_EQ(callv(cpu, "nvnTextureGetTextureAddress", {plain}), 0u) << "no pool, no address";
    const uint64_t outs = galloc(32);
    callv(cpu, "nvnTextureGetSwizzle", {plain, outs, outs + 8, outs + 16, outs + 24});
    EXPECT_EQ(peek<uint32_t>(outs) * 1000 + peek<uint32_t>(outs + 8) * 100 + peek<uint32_t>(outs + 16) * 10 +
                  peek<uint32_t>(outs + 24),
              2345u);

    const uint64_t placed = g.texture(g.builder({{"nvnTextureBuilderSetStorage", {g.pool, 0x300}},
                                                 {"nvnTextureBuilderSetLevels", {0}}}));
    EXPECT_EQ(callv(cpu, "nvnTextureGetTextureAddress", {placed}), g.storage + 0x300);
    EXPECT_EQ(callv(cpu, "nvnTextureGetMemoryOffset", {placed}), 0x300u);
    // A level count of 0 is taken as 1.
    EXPECT_EQ(callv(cpu, "nvnTextureGetLevels", {placed}), 1u) << "0 levels taken as 1";
    // The host texture keeps the pool's host object, yet GetMemoryPool below still answers 0.
    EXPECT_EQ(Textures::host(placed)->memory_pool, peek<uint64_t>(g.pool));
    const uint64_t id1 = callv(cpu, "nvnTextureGetDebugID", {plain}), id2 = callv(cpu, "nvnTextureGetDebugID", {placed});
    // Debug ids come from one increasing counter, so the later texture has the larger id.
    EXPECT_GT(id2, id1) << "one counter, counting up";
    EXPECT_EQ(callv(cpu, "nvnTextureGetMemoryPool", {placed}), 0u);

    // The temporary string lives until the end of the full expression, so it outlives the call.
    // The stored label is cut to 63 characters.
    callv(cpu, "nvnTextureSetDebugLabel", {placed, reinterpret_cast<uint64_t>(std::string(100, 'x').c_str())});
    EXPECT_EQ(std::string(Textures::host(placed)->label), std::string(63, 'x'));
    callv(cpu, "nvnTextureFinalize", {placed});
    EXPECT_EQ(peek<uint64_t>(placed), 0u);
}

// The target decides how the builder's width, height and depth map onto the layout. Cubes get six
// layers, a 1D array counts layers in its height and a 2D array in its depth. An array asking for
// 0 layers gets one.
TEST(NvnTexture, LayoutRulesAndStorage)
{
    Textures g;
    guest_cpu &cpu = g.cpu;
    struct row {
        const char *what;
        std::vector<step> steps;
        uint32_t width, height, depth, layers;
    } rows[] = {
        {"cube: six layers", {{"nvnTextureBuilderSetTarget", {8}}, {"nvnTextureBuilderSetSize2D", {256, 256}}}, 256, 256, 1, 6},
        {"1D array: the height counts layers",
         {{"nvnTextureBuilderSetTarget", {3}}, {"nvnTextureBuilderSetSize2D", {64, 16}}}, 64, 1, 1, 16},
        {"2D array: the depth counts layers",
         {{"nvnTextureBuilderSetTarget", {4}}, {"nvnTextureBuilderSetSize3D", {32, 32, 5}}}, 32, 32, 1, 5},
        {"3D: a volume", {{"nvnTextureBuilderSetTarget", {2}}, {"nvnTextureBuilderSetSize3D", {16, 8, 4}}}, 16, 8, 4, 1},
        {"1D: height 1", {{"nvnTextureBuilderSetTarget", {0}}, {"nvnTextureBuilderSetSize2D", {64, 9}}}, 64, 1, 1, 1},
        {"array of 0 layers has one", {{"nvnTextureBuilderSetTarget", {9}}, {"nvnTextureBuilderSetSize3D", {8, 8, 0}}}, 8, 8, 1, 1},
        {"2D ignores the depth", {{"nvnTextureBuilderSetSize3D", {8, 8, 7}}}, 8, 8, 1, 1},
    };
    for (const row &r : rows) {
        std::vector<step> steps = r.steps;
        const uint64_t b = galloc(96);
        run_steps(cpu, b, {{"nvnTextureBuilderSetDefaults", {}}});
        run_steps(cpu, b, steps);
        const nvn_texture *t = Textures::host(g.texture(b));
        EXPECT_EQ(t->layout.width, r.width) << r.what;
        EXPECT_EQ(t->layout.height, r.height) << r.what;
        EXPECT_EQ(t->layout.depth, r.depth) << r.what;
        EXPECT_EQ(t->layout.layers, r.layers) << r.what;
    }

    // Storage: buffer textures by texel, linear ones by row, the rest by
    // layout (64x64 of 4 bytes fills whole GOBs: no padding).
    const uint64_t buffer = g.builder({{"nvnTextureBuilderSetTarget", {10}}, {"nvnTextureBuilderSetWidth", {100}}});
    // Target 10 sizes by texel: 100 texels of 4 bytes are 400 bytes, aligned to 32.
    EXPECT_EQ(callv(cpu, "nvnTextureBuilderGetStorageSize", {buffer}), 400u);
    EXPECT_EQ(callv(cpu, "nvnTextureBuilderGetStorageAlignment", {buffer}), 32u);
    const uint64_t linear = g.builder({{"nvnTextureBuilderSetFlags", {0x10}},
                                       {"nvnTextureBuilderSetSize2D", {200, 10}},
                                       {"nvnTextureBuilderSetStride", {1024}}});
    // Flag 0x10 sizes by rows: 10 rows of stride 1024 are 10240 bytes, whatever the 200-texel
    // width.
    EXPECT_EQ(callv(cpu, "nvnTextureBuilderGetStorageSize", {linear}), 10240u);
    EXPECT_EQ(callv(cpu, "nvnTextureBuilderGetStorageAlignment", {linear}), 32u);
    const uint64_t tiled = g.builder({{"nvnTextureBuilderSetSize2D", {64, 64}}});
    // A tiled 64 x 64 image of 4-byte texels is 16384 bytes, aligned to 512.
    EXPECT_EQ(callv(cpu, "nvnTextureBuilderGetStorageSize", {tiled}), 16384u);
    EXPECT_EQ(callv(cpu, "nvnTextureBuilderGetStorageAlignment", {tiled}), 512u);
    // A texture made from the builder reports the same size as the builder.
    EXPECT_EQ(callv(cpu, "nvnTextureGetStorageSize", {g.texture(tiled)}), 16384u);
}

TEST(NvnTexture, PackagedLayoutOverride)
{
    Textures g;
    const uint64_t value = galloc(8);
    // Writes v into the packaged layout word, builds a 256 x 256 texture from it, and returns the
    // block height log2 that the host layout chose.
    auto block_height = [&](uint64_t v) {
        poke<uint64_t>(value, v);
        const uint64_t b = g.builder({{"nvnTextureBuilderSetSize2D", {256, 256}},
                                      {"nvnTextureBuilderSetPackagedTextureLayout", {value}}});
        return Textures::host(g.texture(b))->layout.block_height_log2;
    };
    const int32_t natural = block_height(0);
    // If the computed value were 3, the override of 3 below could not be told apart from it.
    ASSERT_NE(natural, 3) << "the override must differ from the computed value to show";
    EXPECT_EQ(block_height(3), 3);
    EXPECT_EQ(block_height(0x500000000ull), 0) << "the low 32 bits count";
    testing::internal::CaptureStderr();
    // A value of 6 or more keeps the computed height. It prints the rejected value as 16 hex
    // digits, with format, size and level count.
    EXPECT_EQ(block_height(9), natural) << "6 and above keep the computed value";
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[nvn] packaged layout 0000000000000009 fmt 0 256x256 lv 1 -> default bh " +
                       std::to_string(natural) + "\n"),
              std::string::npos)
        << err;
}

TEST(NvnTexture, Compare)
{
    Textures g;
    guest_cpu &cpu = g.cpu;
    const uint64_t b = g.builder({{"nvnTextureBuilderSetSize2D", {64, 32}}, {"nvnTextureBuilderSetStorage", {g.pool, 0x1000}}});
    // Two textures from one builder compare equal. Moving the storage from 0x1000 to 0x2000 makes
    // them differ.
    const uint64_t a = g.texture(b), same = g.texture(b);
    const uint64_t other = g.texture(g.builder({{"nvnTextureBuilderSetSize2D", {64, 32}},
                                                {"nvnTextureBuilderSetStorage", {g.pool, 0x2000}}}));
    // Objects that were never initialised: each compares equal to itself, but two of them are
    // unequal, and neither equals a real texture.
    const uint64_t empty1 = galloc(8), empty2 = galloc(8);
    struct row {
        uint64_t x, y;
        uint64_t want;
    } rows[] = {{a, same, 1}, {a, a, 1}, {a, other, 0}, {empty1, empty1, 1}, {empty1, empty2, 0}, {a, empty1, 0}};
    for (const row &r : rows) EXPECT_EQ(callv(cpu, "nvnTextureCompare", {r.x, r.y}), r.want) << r.x << " " << r.y;
}

// WriteTexels swizzles the whole image into the pool memory; read back
// through the per-byte GOB reference it is the image again.
TEST(NvnTexture, WriteTexelsThroughTheReference)
{
    // Pool bytes start as 0xC3, so any change outside the texture shows.
    Textures g(0x40000, 0xC3);
    guest_cpu &cpu = g.cpu;
    const uint64_t bh = galloc(8);
    // A packaged layout value of 2 fixes the block height, which the reference dims below repeat.
    poke<uint64_t>(bh, 2);
    const uint32_t w = 40, h = 20;
    const uint64_t t = g.texture(g.builder({{"nvnTextureBuilderSetSize2D", {w, h}},
                                           {"nvnTextureBuilderSetStorage", {g.pool, 0x800}},
                                           {"nvnTextureBuilderSetPackagedTextureLayout", {bh}}}));
    std::vector<uint8_t> img(w * h * 4);
    std::mt19937 rng(7);
    for (auto &b : img) b = uint8_t(rng());
    const uint64_t data = galloc(img.size());
    std::memcpy(reinterpret_cast<void *>(data), img.data(), img.size());
    const uint64_t region = galloc(24);
    // The region is six i32: x, y and z offsets, then width, height and depth. Only the whole 40 x
    // 20 x 1 image counts as full.
    const int32_t full[6] = {0, 0, 0, int32_t(w), int32_t(h), 1};
    std::memcpy(reinterpret_cast<void *>(region), full, 24);
    callv(cpu, "nvnTextureWriteTexels", {t, 0, region, data});

    // Dims for the per-byte reference: 40 x 20, one slice, 4-byte texels and the block height
    // value 2. The reference de-swizzles the pool bytes back into rows.
    const tegra_ref::image_dims d{w, h, 1, 4, 2, 0};
    const uint64_t size = tegra_ref::ref_size(d);
    EXPECT_EQ(tegra_ref::ref_deswizzle(d, bytes_at(g.storage + 0x800, size)), img);
    EXPECT_EQ(peek<uint8_t>(g.storage + 0x7ff), 0xC3) << "nothing before the texture";

    // A region that is not the whole image only prints.
    const std::vector<uint8_t> before = bytes_at(g.storage + 0x800, size);
    // The data is zeroed, so any partial write would change the storage compared at the end.
    std::memset(reinterpret_cast<void *>(data), 0, img.size());
    // Each bad case changes one field: x offset 1, width one short, or height one over. All three
    // print the same line and write nothing.
    for (const int32_t bad : {0, 1, 3}) {
        int32_t r[6] = {0, 0, 0, int32_t(w), int32_t(h), 1};
        if (bad == 0) r[0] = 1;
        if (bad == 1) r[3] = int32_t(w) - 1;
        if (bad == 3) r[4] = int32_t(h) + 1;
        std::memcpy(reinterpret_cast<void *>(region), r, 24);
        testing::internal::CaptureStderr();
        callv(cpu, "nvnTextureWriteTexels", {t, 0, region, data});
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[nvn] partial WriteTexels not implemented\n");
    }
    testing::internal::CaptureStderr();
    // A null region is treated like a partial one.
    callv(cpu, "nvnTextureWriteTexels", {t, 0, 0, data});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[nvn] partial WriteTexels not implemented\n");
    EXPECT_EQ(bytes_at(g.storage + 0x800, size), before);
}

TEST(NvnTexture, WriteTexelsStaysInsideTheTexture)
{
    Textures g(0x40000, 0xC3);
    guest_cpu &cpu = g.cpu;
    // A volume of 2 slices written with a region 5 deep: only 2 slices land.
    const uint64_t t = g.texture(g.builder({{"nvnTextureBuilderSetTarget", {2}},
                                           {"nvnTextureBuilderSetSize3D", {16, 8, 2}},
                                           {"nvnTextureBuilderSetStorage", {g.pool, 0}}}));
    // total is the storage size of both slices. Bytes from total up to total + 4 KiB must stay
    // 0xC3.
    const uint64_t total = callv(cpu, "nvnTextureGetStorageSize", {t});
    ASSERT_GT(total, 0u);
    // 16 x 8 x 4 bytes per slice for five slices, so the data itself holds more than the texture
    // takes.
    const uint64_t data = galloc(16 * 8 * 4 * 5, 0x5A);
    const uint64_t region = galloc(24);
    const int32_t r[6] = {0, 0, 0, 16, 8, 5};
    std::memcpy(reinterpret_cast<void *>(region), r, 24);
    callv(cpu, "nvnTextureWriteTexels", {t, 0, region, data});
    // The first slice did land at the start of the storage.
    EXPECT_EQ(peek<uint8_t>(g.storage), 0x5A);
    for (uint64_t i = total; i < total + 4096; i++) ASSERT_EQ(peek<uint8_t>(g.storage + i), 0xC3) << "byte " << i;

    // Without a pool there is nowhere to write: guest address 0 is never touched.
    const uint64_t loose = g.texture(g.builder({{"nvnTextureBuilderSetSize2D", {16, 8}}}));
    const int32_t r2[6] = {0, 0, 0, 16, 8, 1};
    std::memcpy(reinterpret_cast<void *>(region), r2, 24);
    testing::internal::CaptureStderr();
    // A texture without a pool has no storage address, so WriteTexels prints a line instead of
    // writing at guest address 0.
    callv(cpu, "nvnTextureWriteTexels", {loose, 0, region, data});
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[nvn] WriteTexels to a texture without storage"),
              std::string::npos);
}

// A texture's storage lies within its pool, or Initialize fails with a
// line and leaves the game's object empty; the texels of a texture that
// was refused are never written.
TEST(NvnTexture, StorageMustLieInItsPool)
{
    // An 8 MiB pool: 1024 x 2048 texels of 4 bytes fill it exactly, so the same texture one
    // 512-byte GOB further runs past its end. 2^32 - 1 x 1 at 4 KiB and an offset of 9 MiB also
    // fall outside. With no pool there is no range to check, and Initialize succeeds.
    Textures g(8ull << 20, 0xC3);
    guest_cpu &cpu = g.cpu;
    struct row {
        const char *what;
        uint64_t width, height, offset;
        bool pooled, ok;
    } rows[] = {
        {"2^32-1 x 1 at 4 KiB", 0xFFFFFFFFu, 1, 0x1000, true, false},
        {"1024 x 2048 fills the pool", 1024, 2048, 0, true, true},
        {"the same one GOB further", 1024, 2048, 512, true, false},
        {"an offset past the pool", 16, 16, 9ull << 20, true, false},
        {"no pool at all", 0xFFFFFFFFu, 1, 0, false, true},
    };
    for (const row &r : rows) {
        std::vector<step> steps = {{"nvnTextureBuilderSetSize2D", {r.width, r.height}}};
        if (r.pooled) steps.push_back({"nvnTextureBuilderSetStorage", {g.pool, r.offset}});
        const uint64_t b = galloc(96, F);
        run_steps(cpu, b, {{"nvnTextureBuilderSetDefaults", {}}});
        run_steps(cpu, b, steps);
        // The object is filled with F, so the 0 a refused Initialize leaves is visible.
        const uint64_t t = galloc(16, F);
        testing::internal::CaptureStderr();
        EXPECT_EQ(callv(cpu, "nvnTextureInitialize", {t, b}), r.ok ? 1u : 0u) << r.what;
        const std::string err = testing::internal::GetCapturedStderr();
        // Exactly the refused rows print a "not initialised" line.
        EXPECT_EQ(err.find("not initialised") != std::string::npos, !r.ok) << r.what << ": " << err;
        if (!r.ok) {
            EXPECT_EQ(peek<uint64_t>(t), 0u) << r.what;
            // WriteTexels of the whole image finds no texture and writes nothing.
            const uint64_t region = galloc(24);
            const int32_t whole[6] = {0, 0, 0, (int32_t)r.width, (int32_t)r.height, 1};
            std::memcpy(reinterpret_cast<void *>(region), whole, 24);
            // The data is the pool's own storage. Since the object names no texture, nothing is
            // written anywhere.
            callv(cpu, "nvnTextureWriteTexels", {t, 0, region, g.storage});
        }
    }
    // The pool's last byte is unchanged, so no refused texture wrote into the pool.
    EXPECT_EQ(peek<uint8_t>(g.storage + (8ull << 20) - 1), 0xC3);
}

// WriteTexels reads the whole image from the game's data: data that runs
// past the top of the guest window is refused with a line.
TEST(NvnTexture, WriteTexelsDataMustLieInGuestMemory)
{
    Textures g(0x40000, 0xC3);
    guest_cpu &cpu = g.cpu;
    const uint64_t t = g.texture(g.builder({{"nvnTextureBuilderSetSize2D", {16, 8}},
                                           {"nvnTextureBuilderSetStorage", {g.pool, 0}}}));
    // Commits the top 64 KiB of the guest window, so data near PLAT_GUEST_HIGH is mapped.
    plat_commit(PLAT_GUEST_HIGH - 0x10000, 0x10000);
    const uint64_t region = galloc(24);
    const int32_t whole[6] = {0, 0, 0, 16, 8, 1};
    std::memcpy(reinterpret_cast<void *>(region), whole, 24);
    testing::internal::CaptureStderr();
    // 16 x 8 x 4 = 512 bytes starting 256 below the top would run 256 bytes past it.
    callv(cpu, "nvnTextureWriteTexels", {t, 0, region, PLAT_GUEST_HIGH - 256});  // 512 bytes wanted
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("WriteTexels outside the texture's storage or guest memory"), std::string::npos) << err;
    EXPECT_EQ(peek<uint8_t>(g.storage), 0xC3);
    // 512 bytes starting 512 below the top end exactly at the top, so they are accepted and
    // written.
    callv(cpu, "nvnTextureWriteTexels", {t, 0, region, PLAT_GUEST_HIGH - 512});
    EXPECT_NE(peek<uint8_t>(g.storage), 0xC3) << "the last 512 bytes of the window are the game's";
}

// Levels past the one where the image is a single texel add nothing: a
// builder asking for 2^32 - 1 levels sizes (promptly) like one asking for
// all the levels its size has.
TEST(NvnTexture, LevelsBeyondTheSizeAddNothing)
{
    Textures g;
    guest_cpu &cpu = g.cpu;
    // Sizes a 64 x 32 builder with the given level count.
    auto storage = [&](uint64_t levels) {
        const uint64_t b =
            g.builder({{"nvnTextureBuilderSetSize2D", {64, 32}}, {"nvnTextureBuilderSetLevels", {levels}}});
        return callv(cpu, "nvnTextureBuilderGetStorageSize", {b});
    };
    const uint64_t all = storage(7);  // 64, 32, 16, 8, 4, 2, 1
    EXPECT_GT(all, storage(6));
    // Counts past 7, up to 2^32 - 1, size exactly as 7 does.
    for (const uint64_t levels : {8ull, 33ull, 0xFFFFFFFFull}) EXPECT_EQ(storage(levels), all) << levels;
}

// ---- pools ----

struct Pools : Textures {
    // The game's pool object starts as F bytes. x1 is the memory pool, x2 the offset into it, and
    // x3 the count as its 64-bit pattern, so -5 arrives as 0xfffffffffffffffb.
    uint64_t texture_pool(int64_t count, uint64_t offset = 0)
    {
        const uint64_t p = galloc(32, F);
        EXPECT_EQ(callv(cpu, "nvnTexturePoolInitialize", {p, pool, offset, uint64_t(count)}), 1u);
        return p;
    }
    uint64_t sampler_pool(int64_t count)
    {
        const uint64_t p = galloc(32, F);
        EXPECT_EQ(callv(cpu, "nvnSamplerPoolInitialize", {p, pool, 0, uint64_t(count)}), 1u);
        return p;
    }
    // Reads the game pool object's first word as the host nvn_pool.
    static const nvn_pool *host_pool(uint64_t p) { return reinterpret_cast<const nvn_pool *>(peek<uint64_t>(p)); }
    // Entry i of a texture pool as bytes.
    static std::vector<uint8_t> entry(uint64_t p, int i)
    {
        // Texture pool entries are 48 bytes each, so entry i starts at 48 * i in the host array.
        return bytes_at(reinterpret_cast<uint64_t>(host_pool(p)->entries) + 48ull * i, 48);
    }
    // An entry's first 8 bytes hold the host texture it names, or 0.
    static uint64_t entry_texture(uint64_t p, int i) { return peek<uint64_t>(reinterpret_cast<uint64_t>(host_pool(p)->entries) + 48ull * i); }
    static bool registered(nvn_pool *const *registry, const nvn_pool *p)
    {
        // The scan stops at the first null slot, taking registered pools to fill the registry from
        // slot 0 upwards.
        for (int i = 0; i < NVN_POOL_REGISTRY_SLOTS && registry[i]; i++)
            if (registry[i] == p) return true;
        return false;
    }
};

TEST(NvnPools, TexturePoolEntries)
{
    Pools g;
    guest_cpu &cpu = g.cpu;
    const uint64_t p = g.texture_pool(4, 0x100);
    const nvn_pool *hp = Pools::host_pool(p);
    ASSERT_NE(hp, nullptr);
    // The entries begin at the pool storage plus the offset 0x100.
    EXPECT_EQ(hp->base, g.storage + 0x100);
    EXPECT_EQ(hp->count, 4);
    // The game's object holds the memory pool at 8, the offset at 16 and the count at 24. Bytes 28
    // to 31 are left as F.
    EXPECT_EQ(bytes_at(p + 8, 24), image(24, 0, {{0, 8, g.pool}, {8, 8, 0x100}, {16, 4, 4}, {20, 4, 0xAAAAAAAA}}));
    EXPECT_EQ(callv(cpu, "nvnTexturePoolGetSize", {p}), 4u);
    EXPECT_EQ(callv(cpu, "nvnTexturePoolGetMemoryOffset", {p}), 0x100u);
    EXPECT_EQ(callv(cpu, "nvnTexturePoolGetMemoryPool", {p}), g.pool);
    EXPECT_TRUE(Pools::registered(g_texture_pools, hp));
    // nvn_find_pool maps the game's pool object to its host pool. A null object gives 0.
    EXPECT_EQ(nvn_find_pool(0, p), reinterpret_cast<uint64_t>(hp));
    EXPECT_EQ(nvn_find_pool(0, 0), 0u);

    const uint64_t t1 = g.texture(g.builder({{"nvnTextureBuilderSetTarget", {4}}}));
    const uint64_t t2 = g.texture(g.builder({}));
    const uint64_t view = galloc(40, 0x11);
    for (int i = 0; i < 40; i++) poke<uint8_t>(view + i, uint8_t(0x40 + i));
    callv(cpu, "nvnTexturePoolRegisterTexture", {p, 1, t1, view});
    // The entry holds the host texture at 0, view bytes 0 to 27 at offsets 8 to 35, and a 1 at
    // byte 36. Byte 44 holds 255 because the entry named no texture before.
    std::vector<uint8_t> want = image(48, 0, {{0, 8, peek<uint64_t>(t1)}, {36, 1, 1}, {44, 4, 255}});
    for (int i = 0; i < 28; i++) want[8 + i] = uint8_t(0x40 + i);
    EXPECT_EQ(Pools::entry(p, 1), want) << "view bytes 0-27, no previous texture";

    // Over an entry: the previous texture's target is kept at byte 44.
    callv(cpu, "nvnTexturePoolRegisterImage", {p, 1, t2, 0});
    // A null view leaves the view bytes zero. Byte 44 holds 4, the target of t1, which had the
    // slot before.
    EXPECT_EQ(Pools::entry(p, 1), image(48, 0, {{0, 8, peek<uint64_t>(t2)}, {44, 4, 4}}));

    // Outside the pool, nothing; a null texture writes an empty entry.
    const std::vector<uint8_t> all = bytes_at(reinterpret_cast<uint64_t>(hp->entries), 4 * 48);
    // Index 4 equals the count, and the other indices are far out of range. None of them may write
    // any entry.
    for (uint64_t bad : {~0ull, 4ull, 0x80000001ull, 0xffffffff00000000ull | 5})
        callv(cpu, "nvnTexturePoolRegisterTexture", {p, bad, t1, view});
    EXPECT_EQ(bytes_at(reinterpret_cast<uint64_t>(hp->entries), 4 * 48), all);
    callv(cpu, "nvnTexturePoolRegisterTexture", {p, 3, 0, 0});
    // A null texture leaves an entry that is zero apart from 255 at byte 44.
    EXPECT_EQ(Pools::entry(p, 3), image(48, 0, {{44, 4, 255}}));
}

TEST(NvnPools, BadCountsAndTheSixtyFifthPool)
{
    Pools g;
    guest_cpu &cpu = g.cpu;
    const uint64_t negative = g.texture_pool(-5);
    // Count -5 becomes 0 on the host, so no index is in range for this pool.
    EXPECT_EQ(Pools::host_pool(negative)->count, 0);
    EXPECT_EQ(callv(cpu, "nvnTexturePoolGetSize", {negative}), 0xfffffffbu) << "the game's object keeps its word";
    const uint64_t t = g.texture(g.builder({}));
    // Registering into the zero-count pool must not write anywhere.
    callv(cpu, "nvnTexturePoolRegisterTexture", {negative, 0, t, 0});

    // Fill the registry, then one more: usable, not registered, and still
    // cleared when its texture goes.
    uint64_t last = 0;
    while (!g_texture_pools[NVN_POOL_REGISTRY_SLOTS - 1]) last = g.texture_pool(2);
    // The last pool made took the registry's final slot.
    EXPECT_TRUE(Pools::registered(g_texture_pools, Pools::host_pool(last)));
    const uint64_t extra = g.texture_pool(2);
    // One pool past a full registry is created and usable, but not listed.
    EXPECT_FALSE(Pools::registered(g_texture_pools, Pools::host_pool(extra)));
    callv(cpu, "nvnTexturePoolRegisterTexture", {extra, 1, t, 0});
    EXPECT_EQ(Pools::entry_texture(extra, 1), peek<uint64_t>(t));
    callv(cpu, "nvnTexturePoolRegisterTexture", {last, 0, t, 0});
    const uint64_t keep = g.texture(g.builder({}));
    // keep occupies entry 0 of extra. Finalising t must clear only the entries naming t.
    callv(cpu, "nvnTexturePoolRegisterTexture", {extra, 0, keep, 0});
    callv(cpu, "nvnTextureFinalize", {t});
    EXPECT_EQ(Pools::entry_texture(extra, 1), 0u) << "a pool beyond the registry is cleared too";
    EXPECT_EQ(Pools::entry_texture(last, 0), 0u);
    EXPECT_EQ(Pools::entry_texture(extra, 0), peek<uint64_t>(keep)) << "other textures stay";

    // Sampler pools share the rule.
    while (!g_sampler_pools[NVN_POOL_REGISTRY_SLOTS - 1]) g.sampler_pool(1);
    // Sampler pools also stop registering once their registry is full.
    EXPECT_FALSE(Pools::registered(g_sampler_pools, Pools::host_pool(g.sampler_pool(1))));
}

TEST(NvnPools, SamplerEntries)
{
    Pools g;
    guest_cpu &cpu = g.cpu;
    // Sampler pool entries are 72 bytes, the size of a host sampler.
    const uint64_t p = g.sampler_pool(3);
    const uint64_t b = galloc(80);
    callv(cpu, "nvnSamplerBuilderSetDefaults", {b});
    callv(cpu, "nvnSamplerBuilderSetWrapMode", {b, 5, 6, 7});
    const uint64_t s = galloc(8);
    callv(cpu, "nvnSamplerInitialize", {s, b});
    // Entry 0 copies the sampler's host bytes.
    callv(cpu, "nvnSamplerPoolRegisterSampler", {p, 0, s});
    callv(cpu, "nvnSamplerBuilderSetMinMagFilter", {b, 9, 9});
    // After SetMinMagFilter 9, 9, the builder's bytes from offset 8 fill entry 2. Entry 1, never
    // registered, stays zero.
    callv(cpu, "nvnSamplerPoolRegisterSamplerBuilder", {p, 2, b});
    // Index 3 equals the count.
    callv(cpu, "nvnSamplerPoolRegisterSamplerBuilder", {p, 3, b});
    const uint64_t entries = reinterpret_cast<uint64_t>(Pools::host_pool(p)->entries);
    EXPECT_EQ(bytes_at(entries, 72), bytes_at(peek<uint64_t>(s), 72));
    EXPECT_EQ(bytes_at(entries + 72, 72), std::vector<uint8_t>(72, 0));
    EXPECT_EQ(bytes_at(entries + 144, 72), bytes_at(b + 8, 72));
    // The min filter 9 is the first word of the builder-registered entry.
    EXPECT_EQ(peek<uint32_t>(entries + 144), 9u);
}

// Registration of one entry against the clearing of a dying texture on
// another thread: every entry ends as a whole registration or empty.
TEST(NvnPools, RegistrationAgainstForgetStress)
{
    Pools g;
    guest_cpu &cpu = g.cpu;
    const uint64_t p = g.texture_pool(1);
    const uint64_t a = g.texture(g.builder({{"nvnTextureBuilderSetTarget", {2}}}));
    const uint64_t b = g.texture(g.builder({{"nvnTextureBuilderSetTarget", {4}}}));
    const uint64_t ha = peek<uint64_t>(a), hb = peek<uint64_t>(b);
    std::atomic<bool> stop{false};
    // Forgetting ha clears any entry naming a's host texture, racing with the registrations below.
    std::thread forget([&] {
        while (!stop.load()) nvn_pools_forget_texture(ha);
    });
    guest_cpu c2{};
    // A second guest_cpu does the registrations on this thread. Odd i registers b, so the last, i
    // = 19999, leaves b.
    for (int i = 0; i < 20000; i++) callv(c2, "nvnTexturePoolRegisterTexture", {p, 0, (i & 1) ? b : a, 0});
    stop.store(true);
    forget.join();
    const uint64_t last = Pools::entry_texture(p, 0);
    EXPECT_EQ(last, hb) << "the last registration names b, which nobody clears";
    // Forgetting b now clears the entry that names it.
    nvn_pools_forget_texture(hb);
    EXPECT_EQ(Pools::entry_texture(p, 0), 0u);
    (void)cpu;
}

// ---- programs ----

// Code and control images in guest memory, as the game's shader packages
// hold them.
struct Programs {
    guest_cpu cpu{};
    // Graphics code with the magic and shader type `type` (or compute code
    // without the magic when type < 0), `bytes` long, filled from seed.
    static uint64_t code(int type, uint64_t bytes, uint32_t seed)
    {
        // At least 256 bytes are allocated, so the word at offset 48 always lies inside. Only the
        // first bytes are filled from the seed.
        const uint64_t c = galloc(bytes < 256 ? 256 : bytes);
        std::mt19937 rng(seed);
        for (uint64_t i = 0; i < bytes; i += 4) poke<uint32_t>(c + i, uint32_t(rng()));
        if (type >= 0) {
            poke<uint32_t>(c, NVN_PROGRAM_CODE_MAGIC);
            // The shader type sits from bit 10 of the word at offset 48, with 0x3f in the bits
            // below.
            poke<uint32_t>(c + 48, (uint32_t(type) << 10) | 0x3f);
        } else {
            poke<uint32_t>(c, 0x11111111);
        }
        return c;
    }
    // 4 KiB of 0x3c. The word at 1792 becomes the stage's code size and the word at 1788 its
    // constant size, as the program tests read them back.
    static uint64_t control(uint32_t a, uint32_t b)
    {
        const uint64_t ctl = galloc(4096, 0x3c);
        poke<uint32_t>(ctl + 1792, a);
        poke<uint32_t>(ctl + 1788, b);
        return ctl;
    }
    uint64_t program()
    {
        const uint64_t p = galloc(16);
        // Initialize is called with no device in x1.
        EXPECT_EQ(callv(cpu, "nvnProgramInitialize", {p, 0}), 1u);
        return p;
    }
    // SetShaders with {code, control} pairs (stride 16) or Ext (24).
    void set(uint64_t p, std::vector<std::pair<uint64_t, uint64_t>> stages, bool ext = false, int64_t count = -1)
    {
        const uint64_t stride = ext ? 24 : 16;
        // One extra 0x99 entry past the used ones shows the count is honoured. With stride 24,
        // each entry's third word also stays 0x99.
        const uint64_t arr = galloc(stride * (stages.size() + 1), 0x99);
        for (size_t i = 0; i < stages.size(); i++) {
            poke<uint64_t>(arr + stride * i, stages[i].first);
            poke<uint64_t>(arr + stride * i + 8, stages[i].second);
        }
        // count defaults to the number of stages. Any given count is passed as its 64-bit pattern.
        EXPECT_EQ(callv(cpu, ext ? "nvnProgramSetShadersExt" : "nvnProgramSetShaders",
                        {p, uint64_t(count < 0 ? int64_t(stages.size()) : count), arr}),
                  1u);
    }
    static nvn_program *host(uint64_t p) { return reinterpret_cast<nvn_program *>(peek<uint64_t>(p)); }
};

// FNV-1a over 64-bit words: each word is XORed in whole before multiplying by the 64-bit FNV
// prime.
uint64_t ref_fnv_words(uint64_t at, uint64_t words, uint64_t h)
{
    for (uint64_t i = 0; i < words; i++) {
        h ^= peek<uint64_t>(at + 8 * i);
        h *= 0x100000001b3ull;
    }
    return h;
}

TEST(NvnProgram, SlotsHashesAndSnapshots)
{
    Programs g;
    struct row {
        int type;
        uint32_t slot;
    } rows[] = {{1, 0}, {2, 3}, {3, 4}, {4, 2}, {5, 1}, {0, 5}, {6, 5}, {15, 5}, {-1, 5}};
    // Type 1 goes to slot 0, 5 to slot 1, 4 to slot 2, 2 to slot 3 and 3 to slot 4. Type 0, types
    // above 5, and code without the magic go to slot 5.
    for (const row &r : rows) {
        const uint64_t p = g.program();
        const uint64_t code = Programs::code(r.type, 0x400, 1), ctl = Programs::control(0x300, 0x80);
        g.set(p, {{code, ctl}});
        const nvn_program *h = Programs::host(p);
        EXPECT_EQ(h->stage_mask, 1u << r.slot) << "type " << r.type;
        const nvn_program_stage &st = h->stages[r.slot];
        EXPECT_EQ(st.stage, r.slot);
        EXPECT_EQ(st.code, code);
        EXPECT_EQ(st.control, ctl);
        EXPECT_EQ(st.code_size, 0x300u);
        EXPECT_EQ(st.const_size, 0x80u);
        // The hash covers code size plus constant size: 0x300 + 0x80 = 0x380 bytes, or 112 words,
        // starting from the FNV offset basis.
        EXPECT_EQ(st.code_hash, ref_fnv_words(code, 0x380 / 8, 0xcbf29ce484222325ull));
        EXPECT_EQ(nvn_program_snapshot_size(st.snapshot), 0x300u) << "the first code size";
    }

    // Snapshots: the first code size bytes (64 KiB for 0), none below 128.
    const uint64_t big = Programs::code(1, 0x10000, 2);
    const uint64_t p = g.program();
    // Registered through the Ext form. The first stage has code size 0, which snapshots 64 KiB.
    // The second, at 64 bytes, falls below the 128-byte floor.
    g.set(p, {{big, Programs::control(0, 0)}, {Programs::code(5, 0x100, 3), Programs::control(64, 0)}}, true);
    nvn_program_stage v = Programs::host(p)->stages[0], f = Programs::host(p)->stages[1];
    ASSERT_NE(v.snapshot, nullptr);
    EXPECT_EQ(std::memcmp(v.snapshot, reinterpret_cast<const void *>(big), 0x10000), 0);
    EXPECT_EQ(f.snapshot, nullptr) << "64 bytes is below the snapshot floor";
    EXPECT_EQ(nvn_program_snapshot_size(v.snapshot), 0x10000u);
    EXPECT_EQ(nvn_program_snapshot_size(nullptr), 0u);
    EXPECT_EQ(v.code_hash, ref_fnv_words(big, 256, 0xcbf29ce484222325ull)) << "sizes under 48 hash 2 KiB";

    // The game rewrites the code: the snapshot keeps what was registered;
    // the same bytes registered again share the copy.
    std::vector<uint8_t> registered = bytes_at(big, 0x10000);
    // The game overwrites 1000 bytes after registration, and the snapshot must still match the
    // saved copy.
    std::memset(reinterpret_cast<void *>(big + 200), 0, 1000);
    EXPECT_EQ(std::memcmp(v.snapshot, registered.data(), registered.size()), 0);
    const uint64_t again = Programs::code(1, 0x10000, 2);
    const uint64_t p2 = g.program();
    g.set(p2, {{again, Programs::control(0, 0)}});
    // Identical bytes registered again reuse the first snapshot.
    EXPECT_EQ(Programs::host(p2)->stages[0].snapshot, v.snapshot);

    // Code in the guest heap is cut at the heap's end: with no heap, none.
    const uint64_t heap_code = KERNEL_HEAP_BASE + 0x10000;
    plat_commit(heap_code, 0x10000);
    // A zero first word lacks the magic, so the stage lands in slot 5, which is read below.
    poke<uint32_t>(heap_code, 0);
    const uint64_t p3 = g.program();
    g.set(p3, {{heap_code, Programs::control(0x1000, 0)}});
    // With a heap size of 0, the code lies past the heap's end and no snapshot is taken.
    ASSERT_EQ(kernel_heap_size(), 0u) << "no kernel in this binary";
    EXPECT_EQ(Programs::host(p3)->stages[5].snapshot, nullptr);
}

TEST(NvnProgram, FrozenCopies)
{
    Programs g;
    const uint64_t vs = Programs::code(1, 0x200, 4), fs = Programs::code(5, 0x200, 5);
    const uint64_t vc = Programs::control(0x180, 0), fc = Programs::control(0x180, 0x40);
    const uint64_t a = g.program(), b = g.program();
    // Whatever the host objects held, equal stages freeze to one copy.
    std::memset(Programs::host(a), 0xCD, sizeof(nvn_program));
    std::memset(Programs::host(b), 0x5E, sizeof(nvn_program));
    // a registers vertex then fragment with SetShaders. b registers them in reverse with
    // SetShadersExt. Both freeze to fa.
    g.set(a, {{vs, vc}, {fs, fc}});
    g.set(b, {{fs, fc}, {vs, vc}}, true);
    const nvn_program *fa = Programs::host(a)->frozen;
    ASSERT_NE(fa, nullptr);
    EXPECT_EQ(Programs::host(b)->frozen, fa);
    EXPECT_EQ(fa->frozen, fa) << "the copy points at itself";
    EXPECT_EQ(Programs::host(a)->link, 0u);
    // Binding b targets its frozen copy.
    EXPECT_EQ(nvn_program_bind_target(b), reinterpret_cast<uint64_t>(fa));

    // The image as the format gives it, and its byte-wise FNV-1a.
    std::vector<uint8_t> img(360, 0);
    // Each stage slot is 56 bytes. The stage number is at 0, code at 8, control at 16, the two
    // control words at 24 and 28, the hash at 40 and the snapshot pointer at 48. Six slots end at
    // 336.
    auto put_slot = [&](int s, uint64_t code, uint64_t ctl, uint32_t A, uint32_t B) {
        const nvn_program_stage &st = Programs::host(a)->stages[s];
        const std::vector<uint8_t> slot = image(56, 0, {{0, 4, uint64_t(s)}, {8, 8, code}, {16, 8, ctl}, {24, 4, A},
                                                        {28, 4, B}, {40, 8, st.code_hash},
                                                        {48, 8, reinterpret_cast<uint64_t>(st.snapshot)}});
        std::copy(slot.begin(), slot.end(), img.begin() + 56 * s);
    };
    put_slot(0, vs, vc, 0x180, 0);
    put_slot(1, fs, fc, 0x180, 0x40);
    // Byte 336 is the stage mask, slots 0 and 1.
    img[336] = 3;
    std::vector<uint8_t> frozen_bytes = bytes_at(reinterpret_cast<uint64_t>(fa), 360);
    std::vector<uint8_t> want = img;
    // Bytes 352 to 359 of the copy hold its own address. The image hashed below keeps them zero.
    for (int i = 0; i < 8; i++) want[352 + i] = uint8_t(reinterpret_cast<uint64_t>(fa) >> (8 * i));
    EXPECT_EQ(frozen_bytes, want);
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t byte : img) h = (h ^ byte) * 0x100000001b3ull;
    nvn_program as_image;
    std::memcpy(&as_image, img.data(), 360);
    // FNV-1a over all 360 bytes, one byte at a time. A hash of 0 is returned as 1.
    EXPECT_EQ(nvn::freeze_hash(&as_image), h ? h : 1);

    // A different stage set is a different copy; a count of 0 still freezes.
    const uint64_t c = g.program();
    g.set(c, {{vs, vc}});
    // A single-stage program freezes to a different copy.
    EXPECT_NE(Programs::host(c)->frozen, fa);
    const uint64_t e1 = g.program(), e2 = g.program();
    g.set(e1, {{vs, vc}}, false, 0);
    // 0x80000000 is negative as a signed 32-bit count. It registers nothing and freezes to the
    // same empty copy as count 0.
    g.set(e2, {{vs, vc}}, false, 0x80000000ll);
    ASSERT_NE(Programs::host(e1)->frozen, nullptr);
    EXPECT_EQ(Programs::host(e1)->frozen->stage_mask, 0u);
    EXPECT_EQ(Programs::host(e2)->frozen, Programs::host(e1)->frozen) << "a negative count registers nothing";

    // Re-registration starts from empty slots.
    g.set(a, {{fs, fc}});
    // Only slot 1 remains, giving mask 2.
    EXPECT_EQ(Programs::host(a)->stage_mask, 2u);
    EXPECT_EQ(Programs::host(a)->stages[0].code, 0u);
    g.cpu.x[0] = a;
    // Finalize is called with x0 = a and no other arguments.
    nvt::call(g.cpu, "nvnProgramFinalize");
    EXPECT_EQ(peek<uint64_t>(a), 0u);
    EXPECT_EQ(fa->stage_mask, 3u) << "interned copies outlive their programs";
}

// TAVO_DUMP_CONTROL is on in this binary: control sections go to
// build/ctrl under the working folder, once per slot and code address.
TEST(NvnProgram, ControlDumps)
{
    Programs g;
    const uint64_t code = Programs::code(5, 0x200, 8), ctl = Programs::control(0x100, 0);
    poke<uint32_t>(ctl + 4092, 0xfeedf00d);
    // The first registration dumps the control section to build/ctrl/<slot>_<code address in
    // hex>.bin. Type 5 sits in slot 1.
    g.set(g.program(), {{code, ctl}});
    // The tail changes before a second registration of the same slot and code, which must not
    // rewrite the file.
    poke<uint32_t>(ctl + 4092, 0x0badcafe);
    g.set(g.program(), {{code, ctl}});
    char name[64];
    std::snprintf(name, sizeof name, "build/ctrl/1_%llx.bin", (unsigned long long)code);
    std::ifstream in(name, std::ios::binary);
    std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(got.size(), 4096u) << name;
    uint32_t tail;
    std::memcpy(&tail, got.data() + 4092, 4);
    EXPECT_EQ(tail, 0xfeedf00du) << "written once, at the first registration";
    // Only the first 1792 bytes are compared with guest memory, because the word at 4092 has
    // changed since the dump.
    EXPECT_EQ(std::memcmp(got.data(), reinterpret_cast<const void *>(ctl), 1792), 0);
}

// ---- windows without presents ----

// Eight 320x180 textures of 4 bytes a texel (0x50000 bytes each), side by
// side in one pool that holds them all.
constexpr uint64_t k_window_texture = 0x50000;

struct Windows : Textures {
    // The game's texture objects, one per 0x50000-byte slice of the pool.
    uint64_t textures[8] = {};
    // Guest array of the eight texture object addresses, as SetTextures expects.
    uint64_t array = galloc(64);
    // The pool is sized for all eight textures, each at k_window_texture * i.
    Windows() : Textures(8 * k_window_texture)
    {
        for (int i = 0; i < 8; i++) {
            textures[i] = texture(builder({{"nvnTextureBuilderSetSize2D", {320, 180}},
                                           {"nvnTextureBuilderSetStorage", {pool, k_window_texture * i}}}));
            poke<uint64_t>(array + 8 * i, textures[i]);
        }
    }
    // arr = ~0 stands for the fixture's own array. count and active are passed as 64-bit patterns.
    uint64_t window(int64_t count, int64_t active, uint64_t arr = ~0ull)
    {
        const uint64_t b = galloc(40), w = galloc(16, F);
        callv(cpu, "nvnWindowBuilderSetDefaults", {b});
        callv(cpu, "nvnWindowBuilderSetTextures", {b, uint64_t(count), arr == ~0ull ? array : arr});
        callv(cpu, "nvnWindowBuilderSetNumActiveTextures", {b, uint64_t(active)});
        // Kept so callers can check refusals, where the window object stays as F.
        last_result = callv(cpu, "nvnWindowInitialize", {w, b});
        return w;
    }
    uint64_t last_result = 0;
    int32_t acquire(uint64_t w)
    {
        // The index word starts as 0xEE, so an acquire that writes nothing shows. The queue
        // argument is 0.
        const uint64_t idx = galloc(8, 0xEE);
        EXPECT_EQ(callv(cpu, "nvnQueueAcquireTexture", {0, w, idx}), 0u);
        return peek<int32_t>(idx);
    }
    static const nvn_window *host_window(uint64_t w) { return reinterpret_cast<const nvn_window *>(peek<uint64_t>(w)); }
};

TEST(NvnWindow, ActiveCountsAndAcquireOrder)
{
    Windows g;
    guest_cpu &cpu = g.cpu;
    struct row {
        int64_t count, active;
        int32_t want_count, want_active;
    } rows[] = {{3, 0, 3, 3}, {3, 5, 3, 3}, {3, 2, 3, 2}, {3, -1, 3, 3}, {9, 0, 8, 8}, {-1, 4, 8, 4}};
    // An active count of 0, a negative one, or one above the texture count means all textures are
    // active. A count above 8 is capped at 8, and -1 is also taken as 8.
    for (const row &r : rows) {
        testing::internal::CaptureStderr();
        const uint64_t w = g.window(r.count, r.active);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(g.last_result, 1u);
        EXPECT_EQ(callv(cpu, "nvnWindowGetNumTextures", {w}), uint64_t(r.want_count)) << r.count;
        EXPECT_EQ(callv(cpu, "nvnWindowGetNumActiveTextures", {w}), uint64_t(r.want_active)) << r.count << " " << r.active;
        EXPECT_NE(err.find("[nvn] window with " + std::to_string(r.want_count) + " textures\n"), std::string::npos) << err;
    }

    // Builders without textures give no window and leave the object.
    for (auto [count, arr] : {std::pair<int64_t, uint64_t>{0, g.array}, {3, 0}}) {
        // A count of 0 or a null array makes Initialize answer 0 and leaves the object's F bytes.
        const uint64_t w = g.window(count, 0, arr);
        EXPECT_EQ(g.last_result, 0u);
        EXPECT_EQ(peek<uint64_t>(w), 0xAAAAAAAAAAAAAAAAull);
    }

    // Two active: 0, 1, 0, 1; down to one active at index 1: 0 next.
    const uint64_t w = g.window(3, 2);
    std::vector<int32_t> got;
    // With two of three textures active, the cycle is 0, 1, 0, 1, 0.
    for (int i = 0; i < 5; i++) got.push_back(g.acquire(w));
    EXPECT_EQ(got, std::vector<int32_t>({0, 1, 0, 1, 0}));
    // With one texture active, index 1 is out of range, so 0 comes next and stays.
    callv(cpu, "nvnWindowSetNumActiveTextures", {w, 1});
    EXPECT_EQ(g.acquire(w), 0);
    EXPECT_EQ(g.acquire(w), 0);
    // An active count of 0 restores all three, giving the order 0, 1, 2, 0.
    callv(cpu, "nvnWindowSetNumActiveTextures", {w, 0});
    EXPECT_EQ(callv(cpu, "nvnWindowGetNumActiveTextures", {w}), 3u);
    got.clear();
    for (int i = 0; i < 4; i++) got.push_back(g.acquire(w));
    EXPECT_EQ(got, std::vector<int32_t>({0, 1, 2, 0}));

    // The window form marks its sync; crop round trip; interval lines.
    const uint64_t sync = galloc(16), idx = galloc(8);
    // The window form marks the sync with state 1 and continues the cycle at index 1.
    EXPECT_EQ(callv(cpu, "nvnWindowAcquireTexture", {w, sync, idx}), 0u);
    EXPECT_EQ(reinterpret_cast<const nvn_sync *>(peek<uint64_t>(sync))->state, 1u);
    EXPECT_EQ(peek<int32_t>(idx), 1);
    // The crop is stored as four u32, so 0xfffffffe reads back unchanged.
    callv(cpu, "nvnWindowSetCrop", {w, 1, 2, 300, 0xfffffffe});
    const uint64_t crop = galloc(16);
    callv(cpu, "nvnWindowGetCrop", {w, crop});
    EXPECT_EQ(bytes_at(crop, 16), image(16, 0, {{0, 4, 1}, {4, 4, 2}, {8, 4, 300}, {12, 4, 0xfffffffe}}));
    testing::internal::CaptureStderr();
    callv(cpu, "nvnWindowSetPresentInterval", {w, 2});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[nvn] window present interval 2\n");
    EXPECT_EQ(callv(cpu, "nvnWindowGetPresentInterval", {w}), 2u);
    // No native window was set, so it reads 0.
    EXPECT_EQ(callv(cpu, "nvnWindowGetNativeWindow", {w}), 0u);
}

// A window's textures are known as presented ones from its initialisation
// on; another texture is not, also one made where a finalised window
// texture lay.
TEST(NvnWindow, ItsTexturesAreKnownBeforeTheirFirstPresent)
{
    Windows g;
    testing::internal::CaptureStderr();
    // stderr is captured only to drop the window line.
    g.window(2, 0);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(nvn_window_texture(Windows::host(g.textures[0])));
    EXPECT_TRUE(nvn_window_texture(Windows::host(g.textures[1])));
    // Texture 2 is not in a two-texture window.
    EXPECT_FALSE(nvn_window_texture(Windows::host(g.textures[2])));
    EXPECT_FALSE(nvn_window_texture(nullptr));
    // A texture made at a finalised one's address has a debug id of its own.
    nvn_texture *reused = const_cast<nvn_texture *>(Windows::host(g.textures[1]));
    const uint64_t id = reused->debug_id;
    // With a different debug id, the same address is no longer taken as a window texture.
    reused->debug_id = id + 1000;
    EXPECT_FALSE(nvn_window_texture(reused));
    reused->debug_id = id;
}

// Last in this binary: the module reset empties both registries, and
// pools made afterwards fill them from the first slot again.
// ---- host objects named by the game's objects ----

// The game's object holds a host object's address in its first word; a
// word that names no live host object of the entry point's kind (the game
// wrote over its object, or passed an object of another kind) reads as no
// host object: getters answer 0, setters and finalizers leave everything
// alone, and one line per kind says so.
TEST(NvnHostObjects, WordsNamingNoLiveHostObjectReadAsNone)
{
    Textures g;
    guest_cpu &cpu = g.cpu;
    const uint64_t tex = g.texture(g.builder({{"nvnTextureBuilderSetSize2D", {64, 32}},
                                             {"nvnTextureBuilderSetStorage", {g.pool, 0}}}));
    const uint64_t sampler = galloc(16), sb = galloc(80);
    callv(cpu, "nvnSamplerBuilderSetDefaults", {sb});
    ASSERT_EQ(callv(cpu, "nvnSamplerInitialize", {sampler, sb}), 1u);
    const uint64_t tpool = galloc(32);
    ASSERT_EQ(callv(cpu, "nvnTexturePoolInitialize", {tpool, g.pool, 0, 4}), 1u);
    const uint64_t garbage = 0x4141414141414141ull;

    // The game's copy of one object over another: the copy of a texture
    // names that texture; a copy of garbage or of a sampler names none.
    const uint64_t copy = galloc(16);
    // A copy of tex's first word names the same host texture, so the getter answers.
    poke<uint64_t>(copy, peek<uint64_t>(tex));
    EXPECT_EQ(callv(cpu, "nvnTextureGetWidth", {copy}), 64u);
    testing::internal::CaptureStderr();
    // The three words are garbage, the sampler's host object (the wrong kind), and 0x10. Each must
    // read as no object.
    for (const uint64_t word : {garbage, peek<uint64_t>(sampler), (uint64_t)0x10}) {
        poke<uint64_t>(copy, word);
        struct row {
            const char *entry;
            std::vector<uint64_t> args;
        } rows[] = {
            {"nvnTextureGetWidth", {copy}},
            {"nvnTextureGetTextureAddress", {copy}},
            {"nvnTextureGetStorageSize", {copy}},
            {"nvnSamplerGetReductionFilter", {copy}},
            {"nvnMemoryPoolGetSize", {copy}},
            {"nvnMemoryPoolGetBufferAddress", {copy}},
            {"nvnWindowGetNumTextures", {copy}},
            {"nvnCommandBufferGetCommandMemorySize", {copy}},
            {"nvnTexturePoolGetSize", {tpool}},  // the pool itself stays
        };
        for (const row &r : rows) {
            // The texture pool object itself is still valid and answers its count of 4.
            const uint64_t want = r.args[0] == tpool ? 4 : 0;
            cpu.x[0] = r.args[0];
            nvt::call(cpu, r.entry);
            // The getters return their result in x0, so 0 means no host object was found.
            EXPECT_EQ(cpu.x[0], want) << r.entry << " over " << word;
        }
        // Calls that would write through the word or free it change nothing.
        for (const char *entry : {"nvnTextureFinalize", "nvnSamplerFinalize", "nvnMemoryPoolFinalize",
                                  "nvnProgramFinalize", "nvnSyncFinalize", "nvnCommandBufferFinalize"}) {
            // The word is restored before each finaliser, so each one sees the bad value.
            poke<uint64_t>(copy, word);
            callv(cpu, entry, {copy});
        }
        poke<uint64_t>(copy, word);
        callv(cpu, "nvnCommandBufferBeginRecording", {copy});
        callv(cpu, "nvnProgramSetShaders", {copy, 0, 0});
        // SyncWait on no sync answers 0.
        EXPECT_EQ(callv(cpu, "nvnSyncWait", {copy, 0}), 0u);
        callv(cpu, "nvnQueueFenceSync", {0, copy, 0, 0});
        EXPECT_EQ(peek<uint64_t>(copy), word) << "the game's word is left alone";
        // A pool entry registered from it names no texture.
        callv(cpu, "nvnTexturePoolRegisterTexture", {tpool, 1, copy, 0});
        // The entry registered from the bad object names no texture.
        EXPECT_EQ(Pools::entry_texture(tpool, 1), 0u) << word;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // One line per kind across all three words and all the calls.
    EXPECT_EQ(nvt::count(err, "which is no live texture: taken as none"), 1) << err;
    EXPECT_EQ(nvt::count(err, "which is no live sync: taken as none"), 1) << err;
    // The real texture still answers, so nothing done through the bad copies reached it.
    EXPECT_EQ(callv(cpu, "nvnTextureGetWidth", {tex}), 64u) << "the real texture is untouched";
    EXPECT_EQ(callv(cpu, "nvnSamplerGetReductionFilter", {sampler}), 0u);
}

TEST(NvnPoolsZ, ModuleResetClearsTheRegistries)
{
    Pools g;
    g.texture_pool(1);
    g.sampler_pool(1);
    ASSERT_NE(g_texture_pools[0], nullptr);
    // Runs every reset row in the section.
    for (rst_row *r = __start_rst_rows; r < __stop_rst_rows; r++) (*r)();
    for (int i = 0; i < NVN_POOL_REGISTRY_SLOTS; i++) {
        EXPECT_EQ(g_texture_pools[i], nullptr) << i;
        EXPECT_EQ(g_sampler_pools[i], nullptr) << i;
    }
    const uint64_t p = g.texture_pool(2);
    // The first pool made after the reset takes slot 0 again, and slot 1 stays empty.
    EXPECT_EQ(g_texture_pools[0], Pools::host_pool(p));
    EXPECT_EQ(g_texture_pools[1], nullptr);
}

}  // namespace
