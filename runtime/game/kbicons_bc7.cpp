/* BC7 block decoding for the keyboard icons: all eight modes with the
 * format's partition and anchor tables. A reserved mode (first byte 0)
 * decodes to transparent black, as GPUs do. */
#include "runtime/game/kbicons_codec.h"

#include <cstring>

namespace {

// Describes a mode's block layout: its subsets (1 to 3), the bits of the partition, rotation and
// selector fields, the bits per colour and alpha endpoint value, the kind of p-bit, and the bits
// per index in the first and second index sets.
struct bc7_mode {
    uint8_t subsets;
    uint8_t partition_bits;
    uint8_t rotation_bits;
    uint8_t selector_bits;
    uint8_t colour_bits;
    uint8_t alpha_bits;
    uint8_t endpoint_pbits;  // one p-bit per endpoint
    uint8_t shared_pbits;    // one p-bit per subset
    uint8_t index_bits;
    uint8_t index2_bits;
};

// The table is indexed by mode 0 to 7. Each row sets at most one of endpoint_pbits and
// shared_pbits, so at most one low bit is added to an endpoint. Only modes 4 and 5 carry a second
// index set.
const bc7_mode k_modes[8] = {
    {3, 4, 0, 0, 4, 0, 1, 0, 3, 0}, {2, 6, 0, 0, 6, 0, 0, 1, 3, 0}, {3, 6, 0, 0, 5, 0, 0, 0, 2, 0},
    {2, 6, 0, 0, 7, 0, 1, 0, 2, 0}, {1, 0, 2, 1, 5, 6, 0, 0, 2, 3}, {1, 0, 2, 0, 7, 8, 0, 0, 2, 2},
    {1, 0, 0, 0, 7, 7, 1, 0, 4, 0}, {2, 6, 0, 0, 5, 5, 1, 0, 2, 0},
};

// Two subsets: bit k is texel k's subset.
const uint16_t k_partition2[64] = {
    0xcccc, 0x8888, 0xeeee, 0xecc8, 0xc880, 0xfeec, 0xfec8, 0xec80, 0xc800, 0xffec, 0xfe80, 0xe800, 0xffe8,
    0xff00, 0xfff0, 0xf000, 0xf710, 0x008e, 0x7100, 0x08ce, 0x008c, 0x7310, 0x3100, 0x8cce, 0x088c, 0x3110,
    0x6666, 0x366c, 0x17e8, 0x0ff0, 0x718e, 0x399c, 0xaaaa, 0xf0f0, 0x5a5a, 0x33cc, 0x3c3c, 0x55aa, 0x9696,
    0xa55a, 0x73ce, 0x13c8, 0x324c, 0x3bdc, 0x6996, 0xc33c, 0x9966, 0x0660, 0x0272, 0x04e4, 0x4e40, 0x2720,
    0xc936, 0x936c, 0x39c6, 0x639c, 0x9336, 0x9cc6, 0x817e, 0xe718, 0xccf0, 0x0fcc, 0x7744, 0xee22,
};

// Three subsets: texel k's subset, row by row.
const uint8_t k_partition3[64][16] = {
    {0, 0, 1, 1, 0, 0, 1, 1, 0, 2, 2, 1, 2, 2, 2, 2},
    {0, 0, 0, 1, 0, 0, 1, 1, 2, 2, 1, 1, 2, 2, 2, 1},
    {0, 0, 0, 0, 2, 0, 0, 1, 2, 2, 1, 1, 2, 2, 1, 1},
    {0, 2, 2, 2, 0, 0, 2, 2, 0, 0, 1, 1, 0, 1, 1, 1},
    {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 2, 1, 1, 2, 2},
    {0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 2, 2, 0, 0, 2, 2},
    {0, 0, 2, 2, 0, 0, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1},
    {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 1, 1, 2, 2, 1, 1},
    {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2},
    {0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2},
    {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2},
    {0, 0, 1, 2, 0, 0, 1, 2, 0, 0, 1, 2, 0, 0, 1, 2},
    {0, 1, 1, 2, 0, 1, 1, 2, 0, 1, 1, 2, 0, 1, 1, 2},
    {0, 1, 2, 2, 0, 1, 2, 2, 0, 1, 2, 2, 0, 1, 2, 2},
    {0, 0, 1, 1, 0, 1, 1, 2, 1, 1, 2, 2, 1, 2, 2, 2},
    {0, 0, 1, 1, 2, 0, 0, 1, 2, 2, 0, 0, 2, 2, 2, 0},
    {0, 0, 0, 1, 0, 0, 1, 1, 0, 1, 1, 2, 1, 1, 2, 2},
    {0, 1, 1, 1, 0, 0, 1, 1, 2, 0, 0, 1, 2, 2, 0, 0},
    {0, 0, 0, 0, 1, 1, 2, 2, 1, 1, 2, 2, 1, 1, 2, 2},
    {0, 0, 2, 2, 0, 0, 2, 2, 0, 0, 2, 2, 1, 1, 1, 1},
    {0, 1, 1, 1, 0, 1, 1, 1, 0, 2, 2, 2, 0, 2, 2, 2},
    {0, 0, 0, 1, 0, 0, 0, 1, 2, 2, 2, 1, 2, 2, 2, 1},
    {0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 2, 2, 0, 1, 2, 2},
    {0, 0, 0, 0, 1, 1, 0, 0, 2, 2, 1, 0, 2, 2, 1, 0},
    {0, 1, 2, 2, 0, 1, 2, 2, 0, 0, 1, 1, 0, 0, 0, 0},
    {0, 0, 1, 2, 0, 0, 1, 2, 1, 1, 2, 2, 2, 2, 2, 2},
    {0, 1, 1, 0, 1, 2, 2, 1, 1, 2, 2, 1, 0, 1, 1, 0},
    {0, 0, 0, 0, 0, 1, 1, 0, 1, 2, 2, 1, 1, 2, 2, 1},
    {0, 0, 2, 2, 1, 1, 0, 2, 1, 1, 0, 2, 0, 0, 2, 2},
    {0, 1, 1, 0, 0, 1, 1, 0, 2, 0, 0, 2, 2, 2, 2, 2},
    {0, 0, 1, 1, 0, 1, 2, 2, 0, 1, 2, 2, 0, 0, 1, 1},
    {0, 0, 0, 0, 2, 0, 0, 0, 2, 2, 1, 1, 2, 2, 2, 1},
    {0, 0, 0, 0, 0, 0, 0, 2, 1, 1, 2, 2, 1, 2, 2, 2},
    {0, 2, 2, 2, 0, 0, 2, 2, 0, 0, 1, 2, 0, 0, 1, 1},
    {0, 0, 1, 1, 0, 0, 1, 2, 0, 0, 2, 2, 0, 2, 2, 2},
    {0, 1, 2, 0, 0, 1, 2, 0, 0, 1, 2, 0, 0, 1, 2, 0},
    {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 0, 0},
    {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0},
    {0, 1, 2, 0, 2, 0, 1, 2, 1, 2, 0, 1, 0, 1, 2, 0},
    {0, 0, 1, 1, 2, 2, 0, 0, 1, 1, 2, 2, 0, 0, 1, 1},
    {0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 0, 0, 1, 1},
    {0, 1, 0, 1, 0, 1, 0, 1, 2, 2, 2, 2, 2, 2, 2, 2},
    {0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 2, 1, 2, 1, 2, 1},
    {0, 0, 2, 2, 1, 1, 2, 2, 0, 0, 2, 2, 1, 1, 2, 2},
    {0, 0, 2, 2, 0, 0, 1, 1, 0, 0, 2, 2, 0, 0, 1, 1},
    {0, 2, 2, 0, 1, 2, 2, 1, 0, 2, 2, 0, 1, 2, 2, 1},
    {0, 1, 0, 1, 2, 2, 2, 2, 2, 2, 2, 2, 0, 1, 0, 1},
    {0, 0, 0, 0, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1},
    {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 2, 2, 2, 2},
    {0, 2, 2, 2, 0, 1, 1, 1, 0, 2, 2, 2, 0, 1, 1, 1},
    {0, 0, 0, 2, 1, 1, 1, 2, 0, 0, 0, 2, 1, 1, 1, 2},
    {0, 0, 0, 0, 2, 1, 1, 2, 2, 1, 1, 2, 2, 1, 1, 2},
    {0, 2, 2, 2, 0, 1, 1, 1, 0, 1, 1, 1, 0, 2, 2, 2},
    {0, 0, 0, 2, 1, 1, 1, 2, 1, 1, 1, 2, 0, 0, 0, 2},
    {0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 2, 2, 2, 2},
    {0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 1, 2, 2, 1, 1, 2},
    {0, 1, 1, 0, 0, 1, 1, 0, 2, 2, 2, 2, 2, 2, 2, 2},
    {0, 0, 2, 2, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 2, 2},
    {0, 0, 2, 2, 1, 1, 2, 2, 1, 1, 2, 2, 0, 0, 2, 2},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 1, 2},
    {0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1},
    {0, 2, 2, 2, 1, 2, 2, 2, 0, 2, 2, 2, 1, 2, 2, 2},
    {0, 1, 0, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2},
    {0, 1, 1, 1, 2, 0, 1, 1, 2, 2, 0, 1, 2, 2, 2, 0},
};

// For each partition, the texel that anchors subset 1 in two-subset modes; is_anchor compares
// texel numbers against it.
const uint8_t k_anchor2[64] = {
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 2,  8,  2,  2,  8,
    8,  15, 2,  8,  2,  2,  8,  8,  2,  2,  15, 15, 6,  8,  2,  8,  15, 15, 2,  8,  2,  2,
    2,  15, 15, 6,  6,  2,  6,  8,  15, 15, 2,  2,  15, 15, 15, 15, 15, 2,  2,  15,
};
// The anchor texels of subsets 1 and 2 in three-subset modes, used the same way.
const uint8_t k_anchor3_second[64] = {
    3,  3,  15, 15, 8,  3,  15, 15, 8,  8,  6,  6,  6,  5,  3,  3,  3,  3,  8,  15, 3,  3,
    6,  10, 5,  8,  8,  6,  8,  5,  15, 15, 8,  15, 3,  5,  6,  10, 8,  15, 15, 3,  15, 5,
    15, 15, 15, 15, 3,  15, 5,  5,  5,  8,  5,  10, 5,  10, 8,  13, 15, 12, 3,  3,
};
const uint8_t k_anchor3_third[64] = {
    15, 8,  8,  3,  15, 15, 3,  8,  15, 15, 15, 15, 15, 15, 15, 8,  15, 8,  15, 3,  15, 8,
    15, 8,  3,  15, 6,  10, 15, 15, 10, 8,  15, 3,  15, 10, 10, 8,  9,  10, 6,  15, 8,  15,
    3,  6,  6,  8,  15, 3,  15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 3,  15, 15, 8,
};

// Interpolation weights out of 64 for 2-, 3- and 4-bit indices; mix moves index i weights[i]/64 of
// the way from the first endpoint to the second.
const uint8_t k_weights2[4] = {0, 21, 43, 64};
const uint8_t k_weights3[8] = {0, 9, 18, 27, 37, 46, 55, 64};
const uint8_t k_weights4[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};

// The block as one 128-bit little-endian number, read from bit 0 up.
struct bit_reader {
    unsigned __int128 bits;
    uint32_t at = 0;

    // Byte 15 is shifted in first and byte 0 last, so data[0] lands in bits 0 to 7 and take reads
    // the block's first bits first.
    explicit bit_reader(const uint8_t *data) : bits(0)
    {
        for (int i = 15; i >= 0; i--) bits = bits << 8 | data[i];
    }
    // count 0 returns 0 and consumes nothing, which lets modes without rotation or selector bits
    // read those fields as 0. No field is wider than 8 bits, so the mask shift stays in range.
    uint32_t take(uint32_t count)
    {
        const uint32_t v = (uint32_t)(bits >> at) & ((1u << count) - 1);
        at += count;
        return v;
    }
};

// One-subset modes put every texel in subset 0. Mode 0's 4-bit partition field reaches only the
// first 16 rows of k_partition3.
uint32_t subset_of(const bc7_mode &m, uint32_t partition, int texel)
{
    if (m.subsets == 2) return (k_partition2[partition] >> texel) & 1;
    if (m.subsets == 3) return k_partition3[partition][texel];
    return 0;
}

// Texel 0 always anchors subset 0; read_indices reads each anchor with one bit fewer.
bool is_anchor(const bc7_mode &m, uint32_t partition, int texel)
{
    if (texel == 0) return true;
    if (m.subsets == 2) return texel == k_anchor2[partition];
    if (m.subsets == 3) return texel == k_anchor3_second[partition] || texel == k_anchor3_third[partition];
    return false;
}

const uint8_t *weights_of(uint32_t bits)
{
    return bits == 2 ? k_weights2 : bits == 3 ? k_weights3 : k_weights4;
}

// Widens a value of the given bit count to 8 bits by repeating its top bits below it. Example with
// 5 bits: 0x10 becomes 0x80 | 0x04 = 0x84, and 0x1f becomes 0xff. Every caller passes 5 to 8 bits,
// so a single OR fills the low bits.
uint8_t replicate(uint32_t v, uint32_t bits)
{
    v <<= 8 - bits;
    return (uint8_t)(v | v >> bits);
}

// Rounded blend: weight 0 gives e0 and weight 64 gives e1 exactly. Example: e0 = 0, e1 = 255, w =
// 21 gives (21 × 255 + 32) >> 6 = 84.
uint8_t mix(uint32_t e0, uint32_t e1, uint32_t w) { return (uint8_t)(((64 - w) * e0 + w * e1 + 32) >> 6); }

// Endpoints of every subset as 8-bit RGBA: [subset * 2 + end][channel].
void read_endpoints(const bc7_mode &m, bit_reader *r, uint8_t ends[6][4])
{
    const int count = m.subsets * 2;
    uint32_t raw[6][4] = {};
    // The stream holds the red of every endpoint first, then green, then blue, then alpha, then
    // the p-bits.
    for (int c = 0; c < 3; c++)
        for (int e = 0; e < count; e++) raw[e][c] = r->take(m.colour_bits);
    for (int e = 0; e < count && m.alpha_bits; e++) raw[e][3] = r->take(m.alpha_bits);
    uint32_t pbit[6] = {};
    if (m.endpoint_pbits)
        for (int e = 0; e < count; e++) pbit[e] = r->take(1);
    if (m.shared_pbits)
        for (int s = 0; s < m.subsets; s++) pbit[2 * s] = pbit[2 * s + 1] = r->take(1);
    // The p-bit becomes the new low bit. Example: mode 6's 7-bit red plus its p-bit is an 8-bit
    // value that replicate returns unchanged. A shared p-bit goes to both endpoints of its subset.
    const uint32_t extra = m.endpoint_pbits | m.shared_pbits;
    for (int e = 0; e < count; e++) {
        for (int c = 0; c < 3; c++) ends[e][c] = replicate(raw[e][c] << extra | pbit[e] * extra, m.colour_bits + extra);
        ends[e][3] = m.alpha_bits ? replicate(raw[e][3] << extra | pbit[e] * extra, m.alpha_bits + extra) : 255;
    }
}

void read_indices(const bc7_mode &m, bit_reader *r, uint32_t partition, uint32_t bits, uint8_t *out)
{
    // Texels are read 0 to 15 in order, and anchors take one bit fewer. The second set is read
    // with partition 0, and only one-subset modes have one, so only its texel 0 is short.
    for (int k = 0; k < 16; k++) out[k] = (uint8_t)r->take(is_anchor(m, partition, k) ? bits - 1 : bits);
}

}  // namespace

// Decodes one 16-byte block into 16 RGBA8 texels (64 bytes), with texel k at out + 4 × k in row
// order.
extern "C" void kbicons_bc7_block(const uint8_t *block, uint8_t *out)
{
    std::memset(out, 0, 64);
    if (block[0] == 0) return;
    // The mode is the position of the lowest set bit of the first byte; 0x40 gives mode 6, and the
    // mode + 1 header bits are then skipped.
    int mode = 0;
    while (!(block[0] >> mode & 1)) mode++;
    const bc7_mode &m = k_modes[mode];
    bit_reader r(block);
    r.take((uint32_t)mode + 1);
    const uint32_t partition = r.take(m.partition_bits);
    const uint32_t rotation = r.take(m.rotation_bits);
    const uint32_t selector = r.take(m.selector_bits);
    uint8_t ends[6][4];
    read_endpoints(m, &r, ends);
    uint8_t index1[16], index2[16] = {};
    read_indices(m, &r, partition, m.index_bits, index1);
    if (m.index2_bits) read_indices(m, &r, 0, m.index2_bits, index2);
    // Colour from the first index set and alpha from the second, unless the
    // selector swaps them.
    const bool two = m.index2_bits != 0;
    // Example: mode 4 with selector 1 takes colour from the 3-bit second set and alpha from the
    // 2-bit first set, each with its own weight table.
    const uint8_t *ci = two && selector ? index2 : index1, *ai = two && !selector ? index2 : index1;
    const uint8_t *cw = weights_of(two && selector ? m.index2_bits : m.index_bits);
    const uint8_t *aw = weights_of(two && !selector ? m.index2_bits : m.index_bits);
    for (int k = 0; k < 16; k++) {
        const uint32_t s = subset_of(m, partition, k);
        const uint8_t *e0 = ends[2 * s], *e1 = ends[2 * s + 1];
        uint8_t *t = out + 4 * k;
        for (int c = 0; c < 3; c++) t[c] = mix(e0[c], e1[c], cw[ci[k]]);
        t[3] = mix(e0[3], e1[3], aw[ai[k]]);
        // Rotation 1, 2 or 3 swaps alpha with red, green or blue after blending, so the channel
        // decoded as alpha ends up in that colour channel.
        if (rotation) {
            const uint8_t swap = t[3];
            t[3] = t[rotation - 1];
            t[rotation - 1] = swap;
        }
    }
}
