// The decode table and every emitter under random fields, in every stage and
// both languages (this test also runs under the sanitizers): each word
// translates or fails with a message; nothing reads or writes out of bounds.
#include <gtest/gtest.h>

#include <random>

#include "tests/runtime/nvn/maxwell/maxwell_test_util.h"

using namespace shader_harness;

namespace {

// Each row's pattern sits in the top 16 bits with the low 48 bits zero, so only those bits pick
// the family. For example, 0x5C58 becomes 0x5C58000000000000 and must decode to the row named
// "fadd". The second loop checks patterns the table leaves unclaimed, which must decode to null.
TEST(MaxwellDecode, PartsOpcodesReachTheirFamilies)
{
    struct row {
        uint64_t top16;
        const char *name;
    } rows[] = {
        {0x5C58, "fadd"},   {0x3958, "fadd"},    {0x4C58, "fadd"},   {0x0800, "fadd32i"}, {0x4980, "ffma"},
        {0x4800, "fset"},   {0x4900, "fset"},    {0x5180, "ffma"},   {0x5100, "xmad"},    {0x4E00, "xmad"},
        {0x5B00, "xmad"},   {0x3700, "xmad"},    {0x5BE0, "lop3"},   {0x3C00, "lop3"},    {0x0200, "lop3"},
        {0x5BF0, "bfi"},    {0x5BF8, "shf.l"},   {0x5CF8, "shf.r"},  {0x5D10, "hadd2"},   {0x7A80, "hadd2"},
        {0x7B00, "hadd2"},  {0x2C00, "hadd2_32i"}, {0x6080, "hfma2"}, {0x7E80, "hsetp2"},  {0x7C00, "hset2"},
        {0xC038, "tex"},    {0xDEB8, "tex.b"},   {0xD000, "texs"},   {0xD200, "tlds"},    {0xC838, "tld4"},
        {0xDF00, "tld4s"},  {0xDF48, "txq"},     {0xEB00, "suld"},   {0xEB20, "sust"},    {0xEA00, "suatom"},
        {0xE000, "ipa"},    {0xEFD8, "ald"},     {0xEFF0, "ast"},    {0xF6E0, "out"},     {0xEF90, "ldc"},
        {0xED00, "atom"},   {0xEF40, "ldl"},     {0xEF10, "shfl"},   {0xF0C8, "s2r"},     {0x5F00, "vmad"},
        // Half pairs with B negated (bit 56), HFMA2 with bits 57-58 set.
        {0x7B80, "hadd2"},  {0x7180, "hfma2"},   {0x6180, "hfma2"},  {0x7D80, "hset2"},   {0x7F80, "hsetp2"},
        {0x7680, "hfma2"},  {0x6680, "hfma2"},   {0x7600, "hfma2"},
    };
    for (const row &r : rows) {
        // Shifting by 48 moves the 16-bit pattern into bits 48 to 63 of the instruction word.
        const mx_row *m = maxwell_decode(r.top16 << 48);
        ASSERT_NE(m, nullptr) << std::hex << r.top16;
        EXPECT_STREQ(m->name, r.name) << std::hex << r.top16;
    }
    // Unclaimed patterns: double precision, LEA, shared memory, the generic load.
    for (uint64_t top : {0x5C70ull, 0x5BD0ull, 0xEF48ull, 0xEF58ull, 0x8000ull, 0xDD38ull})
        EXPECT_EQ(maxwell_decode(top << 48), nullptr) << std::hex << top;
}

// Collects every top pattern the table claims, then feeds random programs built from them through
// every stage and both languages.
TEST(MaxwellDecode, RandomWordsTranslateOrFailWithAMessage)
{
    std::vector<uint16_t> tops;
    // Scans all 65536 top patterns with the low bits zero.
    for (uint32_t t = 0; t < 65536; t++)
        if (maxwell_decode((uint64_t)t << 48)) tops.push_back((uint16_t)t);
    // Requiring more than 1000 claimed patterns keeps the random programs spread over many
    // emitters.
    ASSERT_GT(tops.size(), 1000u);
    // Global memory loads and stores need a window to translate against. The window is reset to
    // zero at the end so later tests start without one.
    maxwell_gmem_base = 0x7240000000ull;
    maxwell_gmem_size = 0x10000;
    // The fixed seed makes every run draw the same programs.
    std::mt19937_64 rng(22);
    const maxwell_options glsl = uint_fragment_options();
    int translated = 0;
    for (int i = 0; i < 1500; i++) {
        program p;
        for (int k = 0; k < 6; k++)
            p.add(((uint64_t)tops[rng() % tops.size()] << 48) | (rng() & 0x0000FFFFFFFFFFFFull));
        p.finish();
        for (int stage : {MAXWELL_STAGE_VERTEX, MAXWELL_STAGE_FRAGMENT, MAXWELL_STAGE_GEOMETRY, MAXWELL_STAGE_COMPUTE})
            for (const maxwell_options *o : {&glsl, (const maxwell_options *)nullptr}) {
                header h;
                // The low 12 bits of the geometry header's second argument carry the vertex count,
                // here 4.
                h.fragment(0xFF).geometry(7, 4);
                auto r = stage == MAXWELL_STAGE_COMPUTE ? translate_compute(p, o) : translate_graphics(p, stage, h, o);
                // A failed translation must still leave a non-empty message in the first byte of
                // the error.
                if (r->text)
                    translated++;
                else
                    EXPECT_NE(r->error[0], 0);
            }
    }
    // Out of 1500 programs times 8 translations, 12000 in all, more than 1000 must produce text.
    EXPECT_GT(translated, 1000);
    maxwell_gmem_base = 0;
    maxwell_gmem_size = 0;
}

}  // namespace
