// Constant-buffer loads, guest-memory loads, stores and atomics, thread-local
// memory and subgroup shuffles. Every guest-memory access is rebased on the
// guest-memory window and bounds-tested against it; compute shaders look the
// address up in the fast ranges first, and a fast range serves an access
// only when the whole access lies inside it.
#include "runtime/nvn/maxwell/maxwell_internal.h"

namespace {

// One decoded guest-memory load or store, handed to the back-end emitters below. The data
// registers form a consecutive group from `data`, and a group that starts at RZ stays RZ
// throughout. `words` is 1 for size 4, 2 for size 5 and 4 for sizes 6 and 7, as emit_gmem sets it.
struct gmem_access {
    bool store;
    uint32_t size;     // 0 u8, 1 s8, 2 u16, 3 s16, 4 one word, 5 two, 6 and 7 four
    uint32_t data;     // first data register
    uint32_t words;    // words moved by the word sizes
};

// Builds the guest byte address as a ulong expression: the register at bits 8-15 plus the signed
// 24-bit offset at bits 20-43 (field 0xFFFFFC gives -4). With RZ the offset alone is the address.
// Bit 45 joins registers a (low) and a+1 (high) into a 64-bit base.
std::string address(maxwell_state *st, uint64_t w)
{
    uint32_t a = mx_bits(w, 8, 8);
    long long off = mx_sext(mx_bits(w, 20, 24), 24);
    if (a == MX_RZ) return mx_fmt("ulong(%lld)", off);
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
    // The generated text depends on the variable `ga` that emit_gmem declares in the enclosing
    // block. Half-words mask the address with 2, so ga = 6 shifts by 16 and ga = 5 also reads the
    // upper half. Sizes 1 and 3 sign-extend the result.
    switch (size) {
    case 0: return mx_fmt("(%s >> (uint(ga & 3ul) * 8u)) & 0xFFu", word);
    case 1: return mx_fmt("uint(sx8(%s >> (uint(ga & 3ul) * 8u)))", word);
    case 2: return mx_fmt("(%s >> (uint(ga & 2ul) * 8u)) & 0xFFFFu", word);
    default: return mx_fmt("uint(sx16(%s >> (uint(ga & 2ul) * 8u)))", word);
    }
}

// Bytes one access covers.
uint32_t access_bytes(const gmem_access &m)
{
    // Gives the length passed to gfind; for example size 5 moves two words, so 8 bytes.
    return m.size < 2 ? 1u : m.size < 4 ? 2u : 4u * m.words;
}

// gmem_ is a word array, so a sub-word store replaces its byte or half-word with atomicAnd
// followed by atomicOr. This leaves the neighbouring bytes of the same word intact. A load outside
// the window writes 0 to its register.
void glsl_graphics(maxwell_state *st, const gmem_access &m)
{
    maxwell_text *b = &st->body;
    if (m.size >= 4) {
        // The word index is ga >> 2, so the low two address bits do not move word accesses.
        for (uint32_t k = 0; k < m.words; k++) {
            if (m.store) {
                std::string v = mx_src(st, mx_group_reg(m.data, k));
                text_append(b, "      if (ok) gmem_.w[uint(ga >> 2) + %uu] = %s;\n", k, v.c_str());
            } else if (mx_dst(st, mx_group_reg(m.data, k))) {
                // mx_dst is false for RZ, so a group starting at RZ never reaches this line, and
                // m.data + k names the same register as mx_group_reg.
                text_append(b, "      if (ok) r%u = gmem_.w[uint(ga >> 2) + %uu]; else r%u = 0u;\n", m.data + k, k,
                            m.data + k);
            }
        }
        return;
    }
    bool byte = m.size < 2;
    if (m.store) {
        std::string v = mx_src(st, m.data);
        text_append(b,
                    "      if (ok) { uint wi = uint(ga >> 2); uint sh = uint(ga & %s) * 8u; atomicAnd(gmem_.w[wi], "
                    "~(0x%xu << sh)); atomicOr(gmem_.w[wi], (%s & 0x%xu) << sh); }\n",
                    byte ? "3ul" : "2ul", byte ? 0xffu : 0xffffu, v.c_str(), byte ? 0xffu : 0xffffu);
    } else if (mx_dst(st, m.data)) {
        std::string e = extract(m.size, "gmem_.w[uint(ga >> 2)]");
        text_append(b, "      if (ok) r%u = %s; else r%u = 0u;\n", m.data, e.c_str(), m.data);
    }
}

// Marks the result as using the fast ranges. In the generated code, fw holds the gfast_ word index
// when gfind finds one range holding all access_bytes bytes, else 0xFFFFFFFF. gmem_ serves only as
// the fallback and only when ok; a load that neither serves yields 0.
void glsl_compute(maxwell_state *st, const gmem_access &m)
{
    maxwell_text *b = &st->body;
    st->res->uses_gfast = 1;
    text_append(b, "      uint fw = ok ? gfind(uint(ga), %uu) : 0xFFFFFFFFu;\n", access_bytes(m));
    if (m.size >= 4) {
        for (uint32_t k = 0; k < m.words; k++) {
            if (m.store) {
                std::string v = mx_src(st, mx_group_reg(m.data, k));
                text_append(b,
                            "      if (fw != 0xFFFFFFFFu) gfast_.w[fw + %uu] = %s; else if (ok) gmem_.w[uint(ga >> "
                            "2) + %uu] = %s;\n",
                            k, v.c_str(), k, v.c_str());
            } else if (mx_dst(st, mx_group_reg(m.data, k))) {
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

// Here gmem is a byte pointer, so ga indexes bytes directly. Sub-word stores write a uchar or
// ushort in place, with no masking and no atomics.
void metal(maxwell_state *st, const gmem_access &m)
{
    maxwell_text *b = &st->body;
    if (m.size >= 4) {
        for (uint32_t k = 0; k < m.words; k++) {
            if (m.store) {
                std::string v = mx_src(st, mx_group_reg(m.data, k));
                text_append(b, "      if (ok) *(device uint *)(gmem + ga + %uu) = %s;\n", 4u * k, v.c_str());
            } else if (mx_dst(st, mx_group_reg(m.data, k))) {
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
    // Indexed by the size codes 0-3: u8, s8, u16, s16.
    static const char *const kLoads[4] = {"uint(gmem[ga])", "uint(int(char(gmem[ga])))",
                                          "uint(*(device ushort *)(gmem + ga))",
                                          "uint(int(*(device short *)(gmem + ga)))"};
    if (mx_dst(st, m.data)) text_append(b, "      r%u = ok ? %s : 0u;\n", m.data, kLoads[m.size]);
}

void emit_gmem(maxwell_state *st, uint64_t w, uint32_t, const mx_row &row)
{
    // Kind 1 is the STG row; kind 0 is LDG.
    bool stg = row.kind == 1;
    gmem_access m;
    m.store = stg;
    m.size = mx_bits(w, 48, 3);
    m.data = mx_bits(w, 0, 8);
    m.words = m.size == 4 ? 1 : m.size == 5 ? 2 : 4;
    st->res->uses_gmem = 1;
    std::string addr = address(st, w);
    // A multi-word access near the end of the window must not reach past it.
    uint64_t limit = maxwell_gmem_size & ~3ull;
    // Shrinks the window so that the last word of the access still fits. Example: a window size of
    // 0x1000 and size 6 (four words) give span 12 and limit 0xFF4, so ga + 12 stays below 0x1000.
    // A span at or above the window gives limit 0, which rejects every address.
    uint64_t span = m.size >= 4 ? 4ull * (m.words - 1) : 0;
    limit = limit > span ? limit - span : 0;
    // ga is unsigned, so an address below the base wraps to a large value and fails the ok test.
    text_append(&st->body, "    { ulong ga = %s - 0x%llxul; bool ok = ga < 0x%llxul;\n", addr.c_str(),
                (unsigned long long)maxwell_gmem_base, (unsigned long long)limit);
    if (!st->glsl)
        metal(st, m);
    else if (st->stage == MAXWELL_STAGE_COMPUTE)
        glsl_compute(st, m);
    else
        glsl_graphics(st, m);
    // Only the GLSL path records that guest memory was written.
    if (stg && st->glsl) {
        st->gmem_written = 1;
        st->res->writes_gmem = 1;
    }
    text_append_str(&st->body, "    }\n");
}

// LDC: a word (or two) of a constant buffer at a static byte offset or at a
// register plus an offset.
void emit_ldc(maxwell_state *st, uint64_t w, uint32_t, const mx_row &)
{
    // The buffer index is at bits 36-40 and the signed 16-bit byte offset at bits 20-35. Size code
    // 5 loads two consecutive words; any other code loads one.
    uint32_t buf = mx_bits(w, 36, 5), d = mx_bits(w, 0, 8), a = mx_bits(w, 8, 8);
    int32_t off = mx_sext(mx_bits(w, 20, 16), 16);
    uint32_t n = mx_bits(w, 48, 3) == 5 ? 2u : 1u;
    // With no index register, each word is a static read that mx_cbuf_word records.
    if (a == MX_RZ) {
        for (uint32_t k = 0; k < n; k++) {
            int32_t o = off + 4 * (int32_t)k;
            // A negative static offset lies before the buffer.
            mx_assign(st, mx_group_reg(d, k), o < 0 ? std::string("0u") : mx_cbuf_word(st, buf, (uint32_t)o));
        }
        return;
    }
    // Once an index register is involved, the offset is unknown at translation time, so the whole
    // 64 KiB buffer counts as used. The mask bits are set only below 32, which keeps the shift in
    // range.
    if (buf < 32) {
        st->res->cbuf_mask |= 1u << buf;
        st->res->cbuf_indexed_mask |= 1u << buf;
    }
    if (buf < MAXWELL_CBUF_COUNT) st->res->cbuf_size[buf] = 65536u;
    // If a destination is also the index register, an earlier assignment would change the index
    // before later words read it. Example: d = a = 4 with two words writes r4 first, and r5 would
    // then read the new r4; copying the index into ldc_a avoids this.
    bool overlap = d != MX_RZ && (d == a || (n == 2 && d + 1 == a));
    std::string idx = mx_src(st, a);
    if (overlap) {
        text_append(&st->body, "    { uint ldc_a = %s;\n", idx.c_str());
        idx = "ldc_a";
    }
    for (uint32_t k = 0; k < n; k++) {
        long long o = (long long)off + 4 * (long long)k;
        // A negative offset is written as a subtraction of an unsigned literal, so -8 becomes
        // "(idx) - 8u".
        std::string e = o < 0 ? mx_fmt("cbr(cb%u, (%s) - %lldu)", buf, idx.c_str(), -o)
                              : mx_fmt("cbr(cb%u, (%s) + %lldu)", buf, idx.c_str(), o);
        mx_assign(st, mx_group_reg(d, k), e);
    }
    if (overlap) text_append_str(&st->body, "    }\n");
}

void emit_atom(maxwell_state *st, uint64_t w, uint32_t, const mx_row &)
{
    // Atomics are translated only for GLSL graphics stages; MSL and compute stop with an error.
    if (!st->glsl) return maxwell_error(st, "atom (%s)", "msl");
    if (st->stage == MAXWELL_STAGE_COMPUTE) return maxwell_error(st, "atom (%s)", "compute");
    static const char *const kOps[9] = {"atomicAdd", "atomicMin", "atomicMax", nullptr,         nullptr,
                                        "atomicAnd", "atomicOr",  "atomicXor", "atomicExchange"};
    uint32_t type = mx_bits(w, 49, 3), op = mx_bits(w, 52, 4);
    // Only types 0 and 1 are accepted. The op must name a non-null kOps entry, and type 1 has no
    // min or max.
    if (type > 1 || op > 8 || !kOps[op] || (type == 1 && (op == 1 || op == 2)))
        return maxwell_error(st, "atom op %d type %d", (int)op, (int)type);
    uint32_t a = mx_bits(w, 8, 8);
    // The offset is a signed 20-bit field at bits 28-47, and bit 48 selects the 64-bit register
    // pair. This differs from LDG and STG, which use bits 20-43 and bit 45.
    long long off = mx_sext(mx_bits(w, 28, 20), 20);
    std::string addr;
    if (a == MX_RZ)
        addr = mx_fmt("ulong(%lld)", off);
    else if (mx_bit(w, 48))
        addr = mx_fmt("((ulong(%s) << 32 | ulong(%s)) + ulong(%lld))", mx_src(st, a + 1).c_str(), mx_src(st, a).c_str(),
                      off);
    else
        addr = mx_fmt("(ulong(%s) + ulong(%lld))", mx_src(st, a).c_str(), off);
    std::string v = mx_src(st, mx_bits(w, 20, 8));
    st->res->uses_gmem = 1;
    st->res->writes_gmem = 1;
    st->gmem_written = 1;
    maxwell_text *t = &st->body;
    // Atomics also require a word-aligned address inside the window.
    text_append(t, "    { ulong ga = %s - 0x%llxul; bool ok = ga < 0x%llxul && (ga & 3ul) == 0ul;\n", addr.c_str(),
                (unsigned long long)maxwell_gmem_base, (unsigned long long)(maxwell_gmem_size & ~3ull));
    // The GLSL atomic functions return the value held before the operation; out of range, no
    // memory is touched and the result is 0.
    text_append(t, "      uint av = ok ? %s(gmem_.w[uint(ga >> 2)], %s) : 0u;\n", kOps[op], v.c_str());
    if (mx_dst(st, mx_bits(w, 0, 8))) text_append(t, "      r%u = av;\n", mx_bits(w, 0, 8));
    text_append_str(t, "    }\n");
}

// LDL and STL: 256 words of thread-local memory, the word index taken
// modulo 256.
void emit_local(maxwell_state *st, uint64_t w, uint32_t, const mx_row &row)
{
    // Kind 1 is STL. Size codes follow LDG: 0-3 are sub-word, and 4, 5 and 6-7 move one, two and
    // four words.
    bool store = row.kind == 1;
    uint32_t a = mx_bits(w, 8, 8), d = mx_bits(w, 0, 8), size = mx_bits(w, 48, 3);
    uint32_t off = (uint32_t)mx_sext(mx_bits(w, 20, 24), 24);
    st->lmem_used = 1;
    maxwell_text *t = &st->body;
    std::string la = a == MX_RZ ? mx_fmt("%uu", off) : mx_fmt("(%s + %uu)", mx_src(st, a).c_str(), off);
    text_append(t, "    { uint la = %s;\n", la.c_str());
    // Masking with 255 wraps each word index, so an access of any size stays inside the 256-word
    // array.
    if (size >= 4) {
        uint32_t n = size == 4 ? 1u : size == 5 ? 2u : 4u;
        for (uint32_t k = 0; k < n; k++) {
            if (store)
                text_append(t, "      lmem[((la >> 2) + %uu) & %uu] = %s;\n", k, 255u,
                            mx_src(st, mx_group_reg(d, k)).c_str());
            else if (mx_dst(st, mx_group_reg(d, k)))
                text_append(t, "      r%u = lmem[((la >> 2) + %uu) & %uu];\n", d + k, k, 255u);
        }
    } else {
        uint32_t mask = size < 2 ? 0xFFu : 0xFFFFu;
        if (store) {
            // A sub-word store is a plain read-modify-write of one word that replaces only the
            // addressed byte or half-word.
            text_append(t,
                        "      uint sh = (la & 3u) * 8u; uint i = (la >> 2) & %uu; lmem[i] = (lmem[i] & ~(0x%xu << sh)) | "
                        "((%s & 0x%xu) << sh);\n",
                        255u, mask, mx_src(st, d).c_str(), mask);
        } else if (mx_dst(st, d)) {
            // Indexed by size 0-3; codes 1 and 3 sign-extend through char and short.
            static const char *const kExt[4] = {"(v >> sh) & 0xFFu", "uint(int(char((v >> sh) & 0xFFu)))",
                                                "(v >> sh) & 0xFFFFu", "uint(int(short((v >> sh) & 0xFFFFu)))"};
            text_append(t, "      uint v = lmem[(la >> 2) & %uu]; uint sh = (la & 3u) * 8u; r%u = %s;\n", 255u, d,
                        kExt[size]);
        }
    }
    text_append_str(t, "    }\n");
}

void emit_shfl(maxwell_state *st, uint64_t w, uint32_t, const mx_row &)
{
    std::string a = mx_src(st, mx_bits(w, 8, 8));
    // Bit 28 selects a 5-bit immediate lane at bits 20-24; otherwise the lane comes from the
    // register at bits 20-27. Bits 30-31 select index, up, down or xor.
    bool imm = mx_bit(w, 28);
    std::string lane = imm ? mx_fmt("%uu", mx_bits(w, 20, 5)) : mx_src(st, mx_bits(w, 20, 8));
    uint32_t mode = mx_bits(w, 30, 2);
    std::string e;
    // The vertex stage copies the value unshuffled.
    if (st->stage == MAXWELL_STAGE_VERTEX) {
        e = a;
    } else if (st->glsl) {
        static const char *const kFn[4] = {"subgroupShuffle", "subgroupShuffleUp", "subgroupShuffleDown",
                                           "subgroupShuffleXor"};
        e = mx_fmt("%s(%s, uint(%s))", kFn[mode], a.c_str(), lane.c_str());
    } else {
        static const char *const kFn[4] = {"simd_shuffle", "simd_shuffle_up", "simd_shuffle_down", "simd_shuffle_xor"};
        // An xor with an immediate lane below 4 stays within a quad, so the quad form is used
        // there.
        const char *fn = mode == 3 && imm && mx_bits(w, 20, 5) < 4 ? "quad_shuffle_xor" : kFn[mode];
        e = mx_fmt("%s(%s, ushort(%s))", fn, a.c_str(), lane.c_str());
    }
    mx_assign(st, mx_bits(w, 0, 8), e);
    // The predicate at bits 48-50 is set to true unless it is PT.
    uint32_t pd = mx_bits(w, 48, 3);
    if (pd != MX_PT) {
        mx_mark_pred(st, pd);
        text_append(&st->body, "    p%u = true;\n", pd);
    }
}

// Each row uses MX_NONE because these emitters decode their own fields; kind 1 marks the store
// rows.
const mx_row kRows[] = {
    MX_ROW(0xEED0, 13, MX_NONE, 0, emit_gmem, "ldg"),
    MX_ROW(0xEED8, 13, MX_NONE, 1, emit_gmem, "stg"),
    MX_ROW(0xEF90, 13, MX_NONE, 0, emit_ldc, "ldc"),
    MX_ROW(0xED00, 8, MX_NONE, 0, emit_atom, "atom"),
    MX_ROW(0xEF40, 13, MX_NONE, 0, emit_local, "ldl"),
    MX_ROW(0xEF50, 13, MX_NONE, 1, emit_local, "stl"),
    MX_ROW(0xEF10, 13, MX_NONE, 0, emit_shfl, "shfl"),
};

}  // namespace

mx_rows maxwell_rows_memory() { return {kRows, sizeof kRows / sizeof kRows[0]}; }
