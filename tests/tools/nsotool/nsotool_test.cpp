// nsotool: its LZ4 compressor (checked by liblz4's decoder), the NSO
// container, the module tables it synthesises, the description language,
// the ELF conversion's refusals, and the command line.
#include <gtest/gtest.h>
#include <lz4.h>

#include <cstring>
#include <random>

#include "tests/support/test_util.h"
#include "tools/nsotool/nsotool.h"

namespace {

using bytes = std::vector<uint8_t>;

// The buffer is one byte larger than expected, so output that runs long shows up as a count
// mismatch. The result is trimmed to what was decoded, and is empty on a decode error.
bytes lz4_decode_ref(const bytes &packed, size_t size)
{
    bytes out(size + 1);
    int n = LZ4_decompress_safe((const char *)packed.data(), (char *)out.data(), (int)packed.size(), (int)out.size());
    EXPECT_EQ(n, (int)size);
    out.resize(n < 0 ? 0 : (size_t)n);
    return out;
}

// Reads a T at the offset. A read past the end fails the test and returns zero.
template <typename T> T get(const bytes &b, size_t at)
{
    T v{};
    EXPECT_LE(at + sizeof(T), b.size());
    if (at + sizeof(T) <= b.size()) std::memcpy(&v, b.data() + at, sizeof(T));
    return v;
}

TEST(NsotoolLz4, LiblzDecodesEveryBlock)
{
    // A fixed seed makes every run compress the same inputs.
    std::mt19937 rng(7);
    std::vector<bytes> inputs;
    for (size_t n = 0; n <= 40; n++) inputs.push_back(bytes(n, 'a')); // the end rules at every small size
    bytes noise(100000), text, mixed;
    for (auto &x : noise) x = (uint8_t)rng();
    while (text.size() < 200000) {
        const char *w[] = {"the ", "loader ", "places ", "modules ", "at ", "fixed ", "addresses\n"};
        const char *s = w[rng() % 7];
        text.insert(text.end(), s, s + std::strlen(s));
    }
    // About one step in three adds a run of 0 to 99 zeros; the others add a single random byte.
    for (int i = 0; i < 5000; i++) {
        if (rng() % 3 == 0) mixed.insert(mixed.end(), rng() % 100, 0);
        else mixed.push_back((uint8_t)rng());
    }
    inputs.push_back(noise);
    inputs.push_back(text);
    inputs.push_back(mixed);
    // The 1 MiB zero input is pushed last, because the ratio check below takes it with
    // inputs.back().
    inputs.push_back(bytes(1 << 20, 0));
    for (const bytes &in : inputs) {
        SCOPED_TRACE(in.size());
        bytes packed = nsotool_lz4_compress(in.data(), in.size());
        EXPECT_TRUE(lz4_decode_ref(packed, in.size()) == in);
    }
    // Not far behind liblz4's own fast compressor on text.
    bytes ref((size_t)LZ4_compressBound((int)text.size()));
    const int ref_size = LZ4_compress_default((const char *)text.data(), (char *)ref.data(), (int)text.size(),
                                              (int)ref.size());
    // The output must stay under 125% of liblz4's size on the text: a 40000-byte reference allows
    // up to 49999 bytes.
    EXPECT_LT(nsotool_lz4_compress(text.data(), text.size()).size(), (size_t)ref_size * 5 / 4);
    EXPECT_LT(nsotool_lz4_compress(inputs.back().data(), inputs.back().size()).size(), 8192u);
}

const char k_desc[] = R"(# a comment line
npdm name "Test game"
npdm priority 0x1f
npdm core 3
npdm stack 0x80000
romfs a/b.txt text "x\ty\n\x41"
module main
compress text data
function f1 0x20
function f2 0x8 local
object o1 data 16 u64 5 ptr f2+4
object o2 rodata 8 text "hi"  # trailing comment
object o3 bss 64
object o4 data 16 ptr ext ptr f1
import ext data call
import w weak data
init f1
fini_array f2
module sdk
function s 4
)";

// Symbols are indexed in declaration order: f1 0, f2 1, o1 2, o2 3, o3 4, o4 5, ext 6, w 7. So
// symbols[4] is the bss object o3 with section 3, and symbols[2] is o1 with its two values, u64 5
// and ptr f2+4.
TEST(NsotoolDescription, ParsesEveryStatement)
{
    nsotool_game g;
    std::string err;
    ASSERT_TRUE(nsotool_parse_game(k_desc, &g, &err)) << err;
    EXPECT_EQ(g.npdm.name, "Test game");
    EXPECT_EQ(g.npdm.priority, 0x1f);
    EXPECT_EQ(g.npdm.core, 3);
    EXPECT_EQ(g.npdm.stack, 0x80000u);
    ASSERT_EQ(g.romfs.size(), 1u);
    EXPECT_EQ(g.romfs[0].path, "a/b.txt");
    EXPECT_EQ(g.romfs[0].text, "x\ty\nA");
    ASSERT_EQ(g.modules.size(), 2u);
    const nsotool_module_desc &m = g.modules[0];
    EXPECT_EQ(m.compress, (unsigned)(NSOTOOL_SEG_TEXT | NSOTOOL_SEG_DATA));
    ASSERT_EQ(m.symbols.size(), 8u);
    EXPECT_TRUE(m.symbols[1].local);
    EXPECT_EQ(m.symbols[2].values.size(), 2u);
    EXPECT_EQ(m.symbols[2].values[1].kind, nsotool_value::PTR);
    EXPECT_EQ(m.symbols[2].values[1].text, "f2");
    EXPECT_EQ(m.symbols[2].values[1].addend, 4);
    EXPECT_EQ(m.symbols[4].section, 3);
    EXPECT_TRUE(m.symbols[6].call && m.symbols[6].data);
    EXPECT_TRUE(m.symbols[7].weak && m.symbols[7].data && !m.symbols[7].call);
    EXPECT_EQ(m.init, "f1");
    EXPECT_EQ(m.fini_array, std::vector<std::string>{"f2"});
}

// Each case is parsed alone, and the error must match exactly, including the line number.
TEST(NsotoolDescription, ReportsTheLineAndReason)
{
    const struct {
        const char *text;
        const char *want;
    } cases[] = {
        {"function f 4", "line 1: 'function' outside a module"},
        {"module m\nfunction f", "line 2: function <name> <size> [local] [at <offset>]"},
        {"module m\nfunction f 4 at", "line 2: at needs an offset"},
        {"module m\nfunction f 4 local near", "line 2: unknown function flag 'near'"},
        {"module m\nfunction f 0x", "line 2: '0x' is not a number"},
        {"module m\nfunction f -4", "line 2: '-4' is not a number"},
        {"module m\nobject o heap 8", "line 2: unknown section 'heap'"},
        {"module m\nobject o data 8 u32 0x100000000", "line 2: 0x100000000 is too large"},
        {"module m\nobject o data 8 ptr", "line 2: value 'ptr' needs an argument"},
        {"module m\nimport x strong", "line 2: unknown import flag 'strong'"},
        {"module m\ncompress code", "line 2: unknown segment 'code'"},
        {"module m\nmodule m", "line 2: module m is described twice"},
        {"module ../m", "line 1: a module name is a plain file name"},
        {"npdm name \"a name that is too long\"\nmodule m", "line 1: the npdm name has 1 to 15 characters"},
        {"npdm priority 64\nmodule m", "line 1: 64 is too large"},
        {"romfs a.txt text \"open", "line 1: unterminated text"},
        {"romfs a.txt text \"\\q\"", "line 1: unknown escape \\q"},
        {"module m\nteleport", "line 2: unknown statement 'teleport'"},
        {"# nothing\n", "the description has no module"},
    };
    for (const auto &c : cases) {
        nsotool_game g;
        std::string err;
        EXPECT_FALSE(nsotool_parse_game(c.text, &g, &err)) << c.text;
        EXPECT_EQ(err, c.want) << c.text;
    }
}

// The SysV hash lookup an ELF consumer does: bucket, then the chain.
uint32_t hash_lookup(const bytes &mem, const nsotool_layout &L, const std::string &name)
{
    // The table holds nbucket at +0, then the buckets from +8, then the chains right after them.
    // Chain entry i is at 8 + 4 * (nbucket + i), and index 0 ends a chain.
    const uint32_t nbucket = get<uint32_t>(mem, L.hash);
    uint32_t h = 0;
    // The SysV ELF name hash.
    for (unsigned char c : name) {
        h = (h << 4) + c;
        uint32_t g = h & 0xf0000000u;
        if (g) h ^= g >> 24;
        h &= ~g;
    }
    for (uint32_t i = get<uint32_t>(mem, L.hash + 8 + 4 * (h % nbucket)); i;
         i = get<uint32_t>(mem, L.hash + 8 + 4 * (nbucket + i))) {
        // Each dynsym entry is 24 bytes long, and its first word is the name's offset into dynstr.
        const char *s = (const char *)&mem[L.dynstr + get<uint32_t>(mem, L.dynsym + 24 * i)];
        if (name == s) return i;
    }
    return 0;
}

TEST(NsotoolModule, TablesAreWhatAnElfConsumerExpects)
{
    nsotool_game g;
    std::string err;
    ASSERT_TRUE(nsotool_parse_game(k_desc, &g, &err)) << err;
    nsotool_image img;
    nsotool_layout L;
    ASSERT_TRUE(nsotool_module_image(g.modules[0], &img, &L, &err)) << err;
    const bytes &mem = img.mem;

    // The start: a branch, the MOD0 offset, MOD0 pointing at the dynamic section.
    EXPECT_EQ(get<uint32_t>(mem, 4), L.mod0);
    EXPECT_EQ(std::string((const char *)&mem[L.mod0], 4), "MOD0");
    EXPECT_EQ(L.mod0 + get<int32_t>(mem, L.mod0 + 4), L.dynamic);
    EXPECT_EQ(img.seg_off[0], 0u);
    // Text starts at 0, and the read-only and data segments start on 4 KiB pages.
    for (int i = 1; i < 3; i++) EXPECT_EQ(img.seg_off[i] % 0x1000, 0u);
    EXPECT_EQ(img.bss_size, 64u);

    // Every dynamic symbol is found through the hash table; others are not.
    EXPECT_EQ(L.nsyms, 8u); // the null symbol, ext, w, f1, o1, o2, o3, o4 (f2 is local)
    for (const auto &[name, index] : L.dynsym_index) EXPECT_EQ(hash_lookup(mem, L, name), index) << name;
    EXPECT_EQ(hash_lookup(mem, L, "f2"), 0u);
    EXPECT_EQ(hash_lookup(mem, L, "nothing"), 0u);
    const uint32_t w = L.dynsym_index.at("w");
    // The high nibble of st_info is the binding (2 weak, 1 global) and the low nibble is the type
    // (2 function). st_shndx at +6 is 0 for undefined, and st_value is at +8.
    EXPECT_EQ(mem[L.dynsym + 24 * w + 4] >> 4, 2) << "weak binding";
    EXPECT_EQ(get<uint16_t>(mem, L.dynsym + 24 * w + 6), 0) << "undefined";
    const uint32_t f1 = L.dynsym_index.at("f1");
    EXPECT_EQ(mem[L.dynsym + 24 * f1 + 4], (1 << 4) | 2) << "global function";
    EXPECT_EQ(get<uint64_t>(mem, L.dynsym + 24 * f1 + 8), L.address.at("f1"));

    // Dynamic tags and relocations.
    std::map<uint64_t, uint64_t> tags;
    // Dynamic entries are 16 bytes each, a tag then a value, up to a zero tag.
    for (uint64_t e = L.dynamic;; e += 16) {
        uint64_t t = get<uint64_t>(mem, e);
        if (!t) break;
        tags[t] = get<uint64_t>(mem, e + 8);
    }
    EXPECT_EQ(tags.at(12), L.address.at("f1")); // DT_INIT
    EXPECT_EQ(tags.at(26), L.fini_array);      // DT_FINI_ARRAY
    EXPECT_EQ(tags.at(28), 8u);                // DT_FINI_ARRAYSZ
    EXPECT_EQ(tags.at(7), L.rela);
    EXPECT_EQ(tags.at(23), L.jmprel);
    struct rel {
        uint64_t off, info;
        int64_t addend;
    };
    std::vector<rel> rela;
    // Rela entries are 24 bytes: offset, info, addend.
    for (uint32_t e = L.rela; e < L.rela + L.rela_size; e += 24)
        rela.push_back({get<uint64_t>(mem, e), get<uint64_t>(mem, e + 8), get<int64_t>(mem, e + 16)});
    // o1: RELATIVE to the local f2 + 4; o4: ABS64 ext, ABS64 f1 (global);
    // fini_array: RELATIVE f2; the GOT: GLOB_DAT ext and w.
    ASSERT_EQ(rela.size(), 6u);
    // RELACOUNT 2 means the two RELATIVE entries come first.
    EXPECT_EQ(tags.at(0x6ffffff9), 2u) << "RELACOUNT";
    // The info word has the symbol index in its high 32 bits and the type in its low bits: 1027 is
    // RELATIVE with no symbol, 257 is ABS64 and 1026 (in jmprel) is JUMP_SLOT.
    EXPECT_EQ(rela[0].info, 1027u);
    EXPECT_EQ(rela[0].off, L.address.at("o1") + 8);
    EXPECT_EQ(rela[0].addend, (int64_t)L.address.at("f2") + 4);
    EXPECT_EQ(rela[1].info, 1027u);
    EXPECT_EQ(rela[1].off, L.fini_array);
    EXPECT_EQ(rela[2].info, (uint64_t)L.dynsym_index.at("ext") << 32 | 257);
    EXPECT_EQ(rela[2].off, L.address.at("o4"));
    EXPECT_EQ(rela[3].info, (uint64_t)f1 << 32 | 257);
    EXPECT_EQ(get<uint64_t>(mem, L.jmprel + 8), (uint64_t)L.dynsym_index.at("ext") << 32 | 1026);
    // The first jmprel entry targets the slot 24 bytes into the PLT GOT.
    EXPECT_EQ(get<uint64_t>(mem, L.jmprel), L.gotplt + 24);
    // Only o1's literal first value is stored in memory; its pointer at +8 is left to the
    // relocation.
    EXPECT_EQ(get<uint64_t>(mem, L.address.at("o1")), 5u);
    EXPECT_EQ(std::string((const char *)&mem[L.address.at("o2")]), "hi");
}

// Every case parses, so the failure comes from building the image, and each error starts with
// "module m: ".
TEST(NsotoolModule, RefusesInconsistentModules)
{
    const struct {
        const char *text;
        const char *want;
    } cases[] = {
        {"module m\nfunction f 4\nfunction f 4", "symbol f is declared twice"},
        {"module m\nobject o data 4 u64 1", "the values of o do not fit its size"},
        {"module m\nobject o bss 8 u64 1", "bss object o cannot have values"},
        {"module m\nobject o data 8 ptr nowhere", "unknown symbol nowhere"},
        {"module m\nobject o data 8\ninit o", "o is not a function of the module"},
        {"module m\ninit_array g", "g is not a function of the module"},
        {"module m\nfunction f 0x40\nfunction g 4 at 0x20", "g at 0x20 lies before 0x50, where the symbols before it end"},
        {"module m\nobject a bss 0x100 at 0x9000\nobject b bss 8 at 0x9080",
         "b at 0x9080 lies before 0x9100, where the symbols before it end"},
    };
    for (const auto &c : cases) {
        nsotool_game g;
        std::string err;
        ASSERT_TRUE(nsotool_parse_game(c.text, &g, &err)) << err;
        nsotool_image img;
        EXPECT_FALSE(nsotool_module_image(g.modules[0], &img, nullptr, &err)) << c.text;
        EXPECT_EQ(err, std::string("module m: ") + c.want);
    }
}

// A game's fixed addresses: pinned symbols land exactly there, between
// ones placed as usual, with their values.
TEST(NsotoolModule, PinnedSymbolsLandAtTheirOffsets)
{
    // f lands at 0x10. h follows g, which ends at 0x5018, and lands at 0x5020. q follows p
    // directly at 0x20ea8. d, which is not pinned, falls between r and p.
    nsotool_game g;
    std::string err;
    ASSERT_TRUE(nsotool_parse_game("module m\nfunction f 0x20\nfunction g 8 at 0x5010\nfunction h 8\n"
                                   "object r rodata 4 at 0x9dcc u32 0x3d088889\nobject d data 8 u64 7\n"
                                   "object p bss 8 at 0x20ea0\nobject q bss 8\n",
                                   &g, &err))
        << err;
    nsotool_image img;
    nsotool_layout L;
    ASSERT_TRUE(nsotool_module_image(g.modules[0], &img, &L, &err)) << err;
    EXPECT_EQ(L.address["f"], 0x10u);
    EXPECT_EQ(L.address["g"], 0x5010u);
    EXPECT_EQ(L.address["h"], 0x5020u);
    EXPECT_EQ(L.address["r"], 0x9dccu);
    EXPECT_EQ(L.address["p"], 0x20ea0u);
    EXPECT_EQ(L.address["q"], 0x20ea8u);
    EXPECT_GT(L.address["d"], 0x9dccu);
    EXPECT_LT(L.address["d"], 0x20ea0u);
    const bytes &mem = img.mem;
    // The pinned function's first word is a RET instruction.
    EXPECT_EQ(get<uint32_t>(mem, 0x5010), 0xd65f03c0u) << "a function is a ret";
    EXPECT_EQ(get<uint32_t>(mem, 0x9dcc), 0x3d088889u);
}

TEST(NsotoolNso, HeaderAndSegments)
{
    nsotool_game g;
    std::string err;
    ASSERT_TRUE(nsotool_parse_game(k_desc, &g, &err)) << err;
    nsotool_image img;
    ASSERT_TRUE(nsotool_module_image(g.modules[0], &img, nullptr, &err)) << err;
    // Bit i of the flags word at 0x0C selects compression of segment i: 0 compresses none, 2 only
    // the read-only segment, 7 all three.
    for (unsigned mask : {0u, 2u, 7u}) {
        SCOPED_TRACE(mask);
        bytes f = nsotool_nso_build(img, mask);
        EXPECT_EQ(std::string((const char *)f.data(), 4), "NSO0");
        EXPECT_EQ(get<uint32_t>(f, 0x0C), mask);
        EXPECT_EQ(get<uint32_t>(f, 0x3C), img.bss_size);
        // Segment i's header at 0x10 + 16i holds the file offset, the memory offset and the size;
        // the stored size is at 0x60 + 4i. Compressed segments are decoded before they are
        // compared with the image.
        for (int i = 0; i < 3; i++) {
            const uint32_t file_off = get<uint32_t>(f, 0x10 + 16 * i);
            const uint32_t size = get<uint32_t>(f, 0x18 + 16 * i);
            const uint32_t stored = get<uint32_t>(f, 0x60 + 4 * i);
            EXPECT_EQ(get<uint32_t>(f, 0x14 + 16 * i), img.seg_off[i]);
            EXPECT_EQ(size, img.seg_size[i]);
            ASSERT_LE((size_t)file_off + stored, f.size());
            bytes seg(f.begin() + file_off, f.begin() + file_off + stored);
            if ((mask >> i) & 1) seg = lz4_decode_ref(seg, size);
            EXPECT_TRUE(seg == bytes(img.mem.begin() + img.seg_off[i], img.mem.begin() + img.seg_off[i] + size));
        }
    }
}

// A minimal AArch64 ELF shared object: header and three PT_LOADs.
struct fake_elf {
    bytes b = bytes(0x3000, 0);
    fake_elf()
    {
        // Header fields set here: e_type 3 (shared object) at 16, e_machine 183 (AArch64) at 18,
        // e_phoff 64 at 32, e_phentsize 56 at 54, and e_phnum 3 at 56.
        std::memcpy(&b[0], "\x7f" "ELF\x02\x01\x01", 7);
        put<uint16_t>(16, 3);
        put<uint16_t>(18, 183);
        put<uint64_t>(32, 64);
        put<uint16_t>(54, 56);
        put<uint16_t>(56, 3);
        load(0, 5, 0x1000, 0x0, 0x100, 0x100);    // R E
        load(1, 4, 0x2000, 0x1000, 0x100, 0x100); // R
        // memsz 0x1080 against filesz 0x80 gives the 0x1000 bytes of bss checked below.
        load(2, 6, 0x2800, 0x2000, 0x80, 0x1080); // RW with bss
        // The MOD0 offset 0x1000 is a memory address. It falls in the read-only segment, which
        // maps file offset 0x2000 to address 0x1000, so the magic is written at file byte 0x2000.
        put<uint32_t>(0x1000 + 4, 0x1000);        // MOD0 offset
        std::memcpy(&b[0x2000], "MOD0", 4);
    }
    template <typename T> void put(size_t at, T v) { std::memcpy(&b[at], &v, sizeof v); }
    void load(int i, uint32_t flags, uint64_t off, uint64_t vaddr, uint64_t filesz, uint64_t memsz)
    {
        // Program header i is at 64 + 56i, with p_type 1 (PT_LOAD). Physical address and alignment
        // stay zero.
        size_t ph = 64 + 56 * (size_t)i;
        put<uint32_t>(ph, 1);
        put<uint32_t>(ph + 4, flags);
        put<uint64_t>(ph + 8, off);
        put<uint64_t>(ph + 16, vaddr);
        put<uint64_t>(ph + 32, filesz);
        put<uint64_t>(ph + 40, memsz);
    }
};

TEST(NsotoolElf, ConvertsAndRefuses)
{
    nsotool_image img;
    std::string err;
    fake_elf good;
    ASSERT_TRUE(nsotool_elf_to_image(good.b, &img, &err)) << err;
    EXPECT_EQ(img.seg_off[1], 0x1000u);
    EXPECT_EQ(img.seg_size[2], 0x80u);
    EXPECT_EQ(img.bss_size, 0x1000u);
    // The image ends where data ends: 0x2000 + 0x80.
    EXPECT_EQ(img.mem.size(), 0x2080u);

    const struct {
        const char *name;
        void (*damage)(fake_elf &);
        const char *want;
    } cases[] = {
        {"not elf", [](fake_elf &e) { e.b[1] = 'X'; }, "not an ELF file"},
        {"32-bit", [](fake_elf &e) { e.b[4] = 1; }, "not a 64-bit little-endian ELF file"},
        {"x86-64", [](fake_elf &e) { e.put<uint16_t>(18, 62); }, "not an AArch64 shared object"},
        {"executable", [](fake_elf &e) { e.put<uint16_t>(16, 2); }, "not an AArch64 shared object"},
        {"headers past the end", [](fake_elf &e) { e.put<uint64_t>(32, 0x2ff0); },
         "program headers run past the end of the file"},
        {"two texts", [](fake_elf &e) { e.load(1, 5, 0x2000, 0x1000, 0x100, 0x100); },
         "more than one loadable segment of the same kind"},
        {"segment past the file", [](fake_elf &e) { e.load(1, 4, 0x2f00, 0x1000, 0x200, 0x200); },
         "a loadable segment lies outside the file"},
        {"text not at 0", [](fake_elf &e) { e.load(0, 5, 0x1000, 0x800, 0x100, 0x100); },
         "the executable segment must start at address 0"},
        {"unaligned", [](fake_elf &e) { e.load(1, 4, 0x2000, 0x1100, 0x100, 0x100); },
         "loadable segments must start on 4 KiB pages"},
        {"out of order", [](fake_elf &e) { e.load(1, 4, 0x2000, 0x3000, 0x100, 0x100); },
         "segments must come in the order text, read-only, data"},
        {"bss in text", [](fake_elf &e) { e.load(0, 5, 0x1000, 0x0, 0x100, 0x200); },
         "only the writable segment may have memory beyond its file contents"},
        {"no MOD0", [](fake_elf &e) { e.b[0x2000] = 'N'; }, "no MOD0 header at the offset in text byte 4"},
    };
    // Each case damages a fresh copy, so exactly one field differs from the good file.
    for (const auto &c : cases) {
        fake_elf e;
        c.damage(e);
        EXPECT_FALSE(nsotool_elf_to_image(e.b, &img, &err)) << c.name;
        EXPECT_EQ(err, c.want) << c.name;
    }
}

// ---- writing a game and the command line ----

std::string nsotool_exe()
{
    // run uses execve, which does not search PATH, so the fallback name is resolved against the
    // working folder.
    const char *p = std::getenv("NSOTOOL");
    return p ? p : "nsotool";
}

TEST(NsotoolGame, WritesTheFolderFromTheCommandLine)
{
    tavo_test::TempDir dir;
    ASSERT_TRUE(tavo_test::write_file(dir.file("level.bin"), std::string("\0\1\2", 3)));
    ASSERT_TRUE(tavo_test::write_file(dir.file("game.txt"), std::string(k_desc) + "romfs data/level.bin from level.bin\n"));
    tavo_test::RunResult r = tavo_test::run({nsotool_exe(), "game", dir.file("game.txt"), dir.file("out")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    bool ok = false;
    std::string npdm = tavo_test::read_file(dir.file("out/exefs/main.npdm"), &ok);
    ASSERT_TRUE(ok);
    // The npdm is 0x80 bytes: priority at 0x0E, core at 0x0F, stack size at 0x1C, and the
    // nul-terminated name at 0x20.
    ASSERT_EQ(npdm.size(), 0x80u);
    EXPECT_EQ(npdm.substr(0, 4), "META");
    EXPECT_EQ((uint8_t)npdm[0x0E], 0x1f);
    EXPECT_EQ((uint8_t)npdm[0x0F], 3);
    EXPECT_EQ(get<uint32_t>(bytes(npdm.begin(), npdm.end()), 0x1C), 0x80000u);
    EXPECT_EQ(std::string(npdm.c_str() + 0x20), "Test game");
    EXPECT_EQ(tavo_test::read_file(dir.file("out/romfs/a/b.txt")), "x\ty\nA");
    EXPECT_EQ(tavo_test::read_file(dir.file("out/romfs/data/level.bin")), std::string("\0\1\2", 3));
    for (const char *m : {"main", "sdk"}) {
        std::string f = tavo_test::read_file(dir.file(std::string("out/exefs/") + m), &ok);
        EXPECT_TRUE(ok && f.substr(0, 4) == "NSO0") << m;
        // No .tmp file may be left next to a written module.
        EXPECT_FALSE(tavo_test::file_exists(dir.file(std::string("out/exefs/") + m + ".tmp")));
    }
}

TEST(NsotoolGame, RefusesBadInputWithAReason)
{
    tavo_test::TempDir dir;
    const struct {
        const char *desc;
        const char *want;
    } cases[] = {
        {"module main\nromfs ../escape text \"x\"\n", "romfs path '../escape' leaves the romfs folder"},
        {"module main\nromfs /abs text \"x\"\n", "romfs path '/abs' leaves the romfs folder"},
        {"module main\nromfs a//b text \"x\"\n", "romfs path 'a//b' leaves the romfs folder"},
        {"module main\nromfs a from missing.bin\n", "cannot read"},
        {"module main\nobject o data 8 ptr nowhere\n", "line 1: module main: unknown symbol nowhere"},
        {"module main\nfunction\n", "game.txt: line 2: function <name> <size> [local]"},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(tavo_test::write_file(dir.file("game.txt"), c.desc));
        tavo_test::RunResult r = tavo_test::run({nsotool_exe(), "game", dir.file("game.txt"), dir.file("out")});
        // Bad input exits 1, and the reason must appear somewhere in stderr.
        EXPECT_EQ(r.exit_code, 1) << c.desc;
        EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
        // The escaping romfs path must not have written a file outside the romfs folder.
        EXPECT_FALSE(tavo_test::file_exists(dir.file("out/romfs/escape")));
    }
    for (auto args : {std::vector<std::string>{nsotool_exe()}, std::vector<std::string>{nsotool_exe(), "game", "x"},
                      std::vector<std::string>{nsotool_exe(), "elf2nso", "a", "b", "--bogus"}}) {
        tavo_test::RunResult r = tavo_test::run(args);
        // Wrong argument counts and unknown options exit 2 and print the usage.
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_NE(r.err.find("usage: nsotool"), std::string::npos);
    }
    // /proc/self/exe is this host test binary, so conversion must refuse it as not an AArch64
    // shared object.
    tavo_test::RunResult r = tavo_test::run({nsotool_exe(), "elf2nso", "/proc/self/exe", dir.file("x.nso")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("not an AArch64 shared object"), std::string::npos) << r.err;
}

} // namespace
