#pragma once
// The NVN fuzz targets' game: an input is a run of fixed-size steps, each
// one NVN call or a few that a game makes together (a pool, a texture from
// its builder, a program of demo shaders, a recorded command, a submit),
// made through the entry points' stubs as translated code calls them. Its
// objects live in guest memory; one of its pools ends at the window's end,
// so that ranges from it run over the edge. Three targets share it:
//   calls     every step as the input has it; lists are submitted and run
//             on lavapipe when the input says so, and at its end;
//   records   the lists are recorded, then their bytes mutated (plain
//             bytes, host objects of any kind, guest addresses) before they
//             are submitted and run;
//   textures  pools, texture builders, views and texel writes without a
//             device; every texture made is checked against its layout.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nvn_fuzz {

enum class mode { calls, records, textures };

// One step (80 bytes): op picks what it does (below), a to d and x its
// arguments, s the float registers of a command-buffer call.
struct step {
    uint8_t op, a, b, c;
    uint32_t d;
    uint64_t x[7];
    float s[4];
};
static_assert(sizeof(step) == 80, "a step is 80 bytes");

enum op : uint8_t {
    OP_BLOB,          // blob a & 15 at offset d & 0xffff: the 72 bytes of x and s
    OP_POOL,          // memory pool a & 3 (3: at the window's end): size x0, flags x1
    OP_TEXTURE,       // texture a & 15 from a builder (fields: texture_fields)
    OP_VIEW,          // view a & 15: the setters of the mask d, values from x
    OP_REGISTER,      // in texture or sampler pool b & 1: id x0 gets texture (a % 3 == 0), image (1) or sampler (2) c, view d
    OP_SAMPLER,       // sampler a & 15: each setter of the sampler builder with x as its arguments
    OP_PROGRAM,       // program a & 15 of demo shaders b and c (c 0xff: compute b alone), d code bytes flipped at x
    OP_STATE,         // state object a & 15 of family b: SetDefaults, then setter c with x0..x4
    OP_BEGIN,         // command buffer a & 7: initialised, memory of pool b at x0 of size x1 (d bit 0), recording
    OP_CALL,          // command buffer a & 7: entry b of the command-buffer table, registers x (how: d)
    OP_END,           // command buffer a & 7 ends its recording into list slot b & 15
    OP_SUBMIT,        // submits a & 15 lists of the slots in the nibbles of x0 (d bit 0: x1 % 64 of them)
    OP_FINISH,        // queue finish; with a bit 0 a queue fence on sync b and a wait with timeout x0
    OP_WRITE_TEXELS,  // texture a & 15, view b, region at blob address x0, data at blob address x1
    OP_FINALIZE,      // finalises object b & 15 of kind a % 4 (texture, command buffer, sampler, program)
    OP_SYNC,          // sync a & 15 initialised (b: event on pool c at x0 instead)
    OP_COUNT
};

// How OP_CALL takes register i (the nibble i of d): as the entry's table
// says, as the raw value, as object x & 15 of kind (x >> 8) % kinds, or as
// a blob address.
enum arg_how : uint8_t { HOW_TYPED = 0, HOW_RAW = 1, HOW_OBJECT = 2, HOW_BLOB = 3 };

// The fields of OP_TEXTURE: x0 width | height << 32, x1 depth | levels << 32,
// x2 target | flags << 32, x3 samples | depth-stencil mode << 32, x4 row
// stride, x5 packaged layout (0: none), x6 pool b's offset; d the format; s0
// the four swizzle bytes; c bit 0: WriteTexels of the whole texture from
// blob 0 after it is made.

// Blob address arguments: blob x & 15 at offset (x >> 4) & 0xffff.
constexpr uint64_t blob_arg(uint64_t blob, uint64_t offset) { return (blob & 15) | (offset & 0xffff) << 4; }
// GPU address arguments: pool x & 3 at offset x >> 2.
constexpr uint64_t gpu_arg(uint64_t pool, uint64_t offset) { return (pool & 3) | offset << 2; }

// The command-buffer entry points OP_CALL reaches (without the prefix),
// each with the kinds of its registers x1...: n raw value, T texture, V
// view, Y sync, E event, G program, S state object, X texture pool, Z
// sampler pool, a blob address, g GPU address, L array of textures (slots
// in the nibbles of the value, 15 none), W array of views, l array of
// command lists (list slots).
struct cb_entry {
    const char *name;
    const char *kinds;
};
const std::vector<cb_entry> &cb_table();
// The index of a command-buffer entry point in the table (for seeds).
uint8_t cb_index(const char *name);
// The demo shaders a program step can name, and the index of one by name.
uint8_t shader_index(const char *name);

// Record mutations of the records target (16 bytes each), at byte offset
// (off & 0xffff) of list slot `list`: how 0 writes the low len bytes of
// value, 1 the host object of object value & 15 of kind value >> 8 (the
// kinds of the call arguments), 2 the guest address of that object, 3 a
// GPU address (gpu_arg), 4 a copy of len * 8 bytes from offset value of the
// same list.
struct mutation {
    uint16_t off;
    uint8_t list, how, len, pad[3];
    uint64_t value;
};
static_assert(sizeof(mutation) == 16, "a mutation is 16 bytes");

// The process set-up of a target (call from LLVMFuzzerInitialize) and one
// input. The records target's input is the steps, the separator line of
// fuzz_target and the mutations.
void initialize(mode m);
void run(mode m, const uint8_t *data, size_t size);

// Seeds: steps as bytes.
std::string bytes(const std::vector<step> &steps);
std::string bytes(const std::vector<mutation> &mutations);

}  // namespace nvn_fuzz
