// Guest-memory loads and stores. Every access is rebased on the guest-memory
// window and bounds-tested against it; compute shaders look the address up
// in the fast ranges first.
#include "runtime/nvn/maxwell_internal.h"

namespace {

struct gmem_access {
    bool store;
    uint32_t size;     // 0 u8, 1 s8, 2 u16, 3 s16, 4 one word, 5 two, 6 and 7 four
    uint32_t data;     // first data register
    // Word count of the word sizes: 1 for size 4, 2 for size 5 and 4 for sizes 6 and 7. It is not
    // used by byte or half-word accesses.
    uint32_t words;    // words moved by the word sizes
};

std::string address(maxwell_state *st, uint64_t w)
{
    uint32_t a = mx_bits(w, 8, 8);
    // The 24-bit offset is sign-extended. With an RZ base the offset alone is the address.
    long long off = mx_sext(mx_bits(w, 20, 24), 24);
    if (a == MX_RZ) return mx_fmt("ulong(%lld)", off);
    // With bit 45 set the address is 64 bits wide, with register a as the low half and a + 1 as
    // the high half.
    if (mx_bit(w, 45)) {
        std::string lo = mx_src(st, a);
        std::string hi = mx_src(st, a + 1);
        return mx_fmt("((ulong(%s) << 32 | ulong(%s)) + ulong(%lld))", hi.c_str(), lo.c_str(), off);
    }
    return mx_fmt("(ulong(%s) + ulong(%lld))", mx_src(st, a).c_str(), off);
}

// Byte and half-word extraction from a word expression.
std::string extract(uint32_t size, const char *word)
{
    switch (size) {
    // ga & 3 selects the byte lane, and ga & 2 selects the lower or upper half-word. sx8 and sx16
    // sign-extend the signed sizes.
    case 0: return mx_fmt("(%s >> (uint(ga & 3ul) * 8u)) & 0xFFu", word);
    case 1: return mx_fmt("uint(sx8(%s >> (uint(ga & 3ul) * 8u)))", word);
    case 2: return mx_fmt("(%s >> (uint(ga & 2ul) * 8u)) & 0xFFFFu", word);
    default: return mx_fmt("uint(sx16(%s >> (uint(ga & 2ul) * 8u)))", word);
    }
}

void glsl_graphics(maxwell_state *st, const gmem_access &m)
{
    maxwell_text *b = &st->body;
    if (m.size >= 4) {
        for (uint32_t k = 0; k < m.words; k++) {
            if (m.store) {
                std::string v = mx_src(st, m.data + k);
                text_append(b, "      if (ok) gmem_.w[uint(ga >> 2) + %uu] = %s;\n", k, v.c_str());
            } else if (mx_dst(st, m.data + k)) {
                // A load outside the window writes 0 into the register instead of leaving its old
                // value.
                text_append(b, "      if (ok) r%u = gmem_.w[uint(ga >> 2) + %uu]; else r%u = 0u;\n", m.data + k, k,
                            m.data + k);
            }
        }
        return;
    }
    bool byte = m.size < 2;
    if (m.store) {
        std::string v = mx_src(st, m.data);
        // The atomicAnd clears only this lane and the atomicOr inserts only this lane's bits.
        // Writes by other invocations to the other lanes of the same word are therefore not
        // overwritten by a read-modify-write.
        text_append(b,
                    "      if (ok) { uint wi = uint(ga >> 2); uint sh = uint(ga & %s) * 8u; atomicAnd(gmem_.w[wi], "
                    "~(0x%xu << sh)); atomicOr(gmem_.w[wi], (%s & 0x%xu) << sh); }\n",
                    byte ? "3ul" : "2ul", byte ? 0xffu : 0xffffu, v.c_str(), byte ? 0xffu : 0xffffu);
    } else if (mx_dst(st, m.data)) {
        std::string e = extract(m.size, "gmem_.w[uint(ga >> 2)]");
        text_append(b, "      if (ok) r%u = %s; else r%u = 0u;\n", m.data, e.c_str(), m.data);
    }
}

void glsl_compute(maxwell_state *st, const gmem_access &m)
{
    maxwell_text *b = &st->body;
    st->res->uses_gfast = 1;
    // Only in-window addresses are looked up. 0xFFFFFFFF means no fast range holds the address,
    // and the access then falls back to the window. An address in neither place loads 0.
    text_append_str(b, "      uint fw = ok ? gfind(uint(ga)) : 0xFFFFFFFFu;\n");
    if (m.size >= 4) {
        for (uint32_t k = 0; k < m.words; k++) {
            if (m.store) {
                std::string v = mx_src(st, m.data + k);
                text_append(b,
                            "      if (fw != 0xFFFFFFFFu) gfast_.w[fw + %uu] = %s; else if (ok) gmem_.w[uint(ga >> "
                            "2) + %uu] = %s;\n",
                            k, v.c_str(), k, v.c_str());
            } else if (mx_dst(st, m.data + k)) {
                text_append(b,
                            "      r%u = fw != 0xFFFFFFFFu ? gfast_.w[fw + %uu] : ok ? gmem_.w[uint(ga >> 2) + %uu] "
                            ": 0u;\n",
                            m.data + k, k, k);
            }
        }
        return;
    }
    bool byte = m.size < 2;
    uint32_t mask = byte ? 0xffu : 0xffffu;
    if (m.store) {
        std::string v = mx_src(st, m.data);
        text_append(b, "      if (ok) { uint sh = uint(ga & %s) * 8u; uint v = (%s & 0x%xu) << sh;\n",
                    byte ? "3ul" : "2ul", v.c_str(), mask);
        text_append(b, "        if (fw != 0xFFFFFFFFu) { atomicAnd(gfast_.w[fw], ~(0x%xu << sh)); "
                       "atomicOr(gfast_.w[fw], v); }\n", mask);
        text_append(b, "        else { atomicAnd(gmem_.w[uint(ga >> 2)], ~(0x%xu << sh)); "
                       "atomicOr(gmem_.w[uint(ga >> 2)], v); } }\n", mask);
    } else if (mx_dst(st, m.data)) {
        std::string f = extract(m.size, "gfast_.w[fw]");
        std::string g = extract(m.size, "gmem_.w[uint(ga >> 2)]");
        text_append(b, "      r%u = fw != 0xFFFFFFFFu ? %s : ok ? %s : 0u;\n", m.data, f.c_str(), g.c_str());
    }
}

void metal(maxwell_state *st, const gmem_access &m)
{
    maxwell_text *b = &st->body;
    if (m.size >= 4) {
        for (uint32_t k = 0; k < m.words; k++) {
            if (m.store) {
                std::string v = mx_src(st, m.data + k);
                // Metal addresses bytes, so word k sits at ga + 4k; the GLSL paths index words at
                // (ga >> 2) + k.
                text_append(b, "      if (ok) *(device uint *)(gmem + ga + %uu) = %s;\n", 4u * k, v.c_str());
            } else if (mx_dst(st, m.data + k)) {
                text_append(b, "      r%u = ok ? *(device uint *)(gmem + ga + %uu) : 0u;\n", m.data + k, 4u * k);
            }
        }
        return;
    }
    if (m.store) {
        std::string v = mx_src(st, m.data);
        if (m.size < 2)
            text_append(b, "      if (ok) gmem[ga] = uchar(%s);\n", v.c_str());
        else
            text_append(b, "      if (ok) *(device ushort *)(gmem + ga) = ushort(%s);\n", v.c_str());
        return;
    }
    // Indexed by size 0 to 3, which is only reached for sizes below 4.
    static const char *const kLoads[4] = {"uint(gmem[ga])", "uint(int(char(gmem[ga])))",
                                          "uint(*(device ushort *)(gmem + ga))",
                                          "uint(int(*(device short *)(gmem + ga)))"};
    if (mx_dst(st, m.data)) text_append(b, "      r%u = ok ? %s : 0u;\n", m.data, kLoads[m.size]);
}

}  // namespace

bool maxwell_emit_memory(maxwell_state *st, uint64_t w, uint32_t pc)
{
    bool ldg = mx_op(w, 0xEED0, 13), stg = mx_op(w, 0xEED8, 13);
    if (!ldg && !stg) return false;
    (void)pc;
    gmem_access m;
    m.store = stg;
    m.size = mx_bits(w, 48, 3);
    m.data = mx_bits(w, 0, 8);
    // Sizes 6 and 7 both move four words.
    m.words = m.size == 4 ? 1 : m.size == 5 ? 2 : 4;
    st->res->uses_gmem = 1;
    std::string addr = address(st, w);
    // A multi-word access near the end of the window must not reach past it.
    uint64_t limit = maxwell_gmem_size & ~3ull;
    uint64_t span = m.size >= 4 ? 4ull * (m.words - 1) : 0;
    // A window smaller than the span gives a limit of 0, so every such access fails the test.
    limit = limit > span ? limit - span : 0;
    text_append(&st->body, "    { ulong ga = %s - 0x%llxul; bool ok = ga < 0x%llxul;\n", addr.c_str(),
                (unsigned long long)maxwell_gmem_base, (unsigned long long)limit);
    if (!st->glsl)
        metal(st, m);
    else if (st->stage == MAXWELL_STAGE_COMPUTE)
        glsl_compute(st, m);
    else
        glsl_graphics(st, m);
    // The written flags are set only for GLSL stores.
    if (stg && st->glsl) {
        st->gmem_written = 1;
        st->res->writes_gmem = 1;
    }
    text_append_str(&st->body, "    }\n");
    return true;
}
