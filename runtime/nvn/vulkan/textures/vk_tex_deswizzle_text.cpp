/* The GPU deswizzle's compute shader: one 32-bit word per invocation (x the
 * word of the row, y the row of blocks, z the slice), read from its place in
 * the block-linear source and written to packed rows. */
#include "runtime/nvn/vulkan/textures/vk_tex_deswizzle_text.h"

extern const char vk_deswizzle_glsl[] = R"(#version 450
layout(local_size_x = 64) in;
layout(std430, set = 0, binding = 0) buffer Mem { uint w[]; } m;
layout(push_constant) uniform P {
    uint src, dst, row_words, hb, width_gobs, bh, bd, blocks_rows;
} p;
void main()
{
    uint x = gl_GlobalInvocationID.x, y = gl_GlobalInvocationID.y, z = gl_GlobalInvocationID.z;
    if (x >= p.row_words || y >= p.hb) return;
    uint xb = x * 4u;
    uint gob_x = xb >> 6, gob_y = y >> 3;
    uint block_y = gob_y >> p.bh, gy = gob_y & ((1u << p.bh) - 1u);
    uint block_z = z >> p.bd, gz = z & ((1u << p.bd) - 1u);
    uint block_size = 512u << (p.bh + p.bd);
    uint off = ((block_z * p.blocks_rows + block_y) * p.width_gobs + gob_x) * block_size + ((gz << p.bh) | gy) * 512u;
    uint xi = xb & 63u, yi = y & 7u;
    off += ((xi >> 5) << 8) | ((yi >> 1) << 6) | (((xi >> 4) & 1u) << 5) | ((yi & 1u) << 4) | (xi & 15u);
    m.w[p.dst + (z * p.hb + y) * p.row_words + x] = m.w[p.src + off / 4u];
}
)";

