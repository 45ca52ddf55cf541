/* Synthesises a module image from its description: functions in the text
 * segment, the MOD0 header and the dynamic tables in the read-only segment,
 * the dynamic section, GOT and objects in the data segment, then the bss.
 * The tables follow ELF64 for AArch64 as a linker would write them. */
#include <cstdio>
#include <cstring>
#include <set>

#include "tools/nsotool/nsotool.h"

namespace {

constexpr uint32_t k_page = 0x1000;
constexpr uint32_t k_insn_ret = 0xd65f03c0;      /* ret */
constexpr uint32_t k_insn_branch8 = 0x14000002;  /* b .+8 */

/* Section numbers of defined dynamic symbols; any value but 0 means "defined". */
constexpr uint16_t k_shndx[4] = {1, 2, 3, 4}; /* text, rodata, data, bss */

enum : uint64_t {
    DT_NULL = 0, DT_PLTRELSZ = 2, DT_PLTGOT = 3, DT_HASH = 4, DT_STRTAB = 5, DT_SYMTAB = 6, DT_RELA = 7,
    DT_RELASZ = 8, DT_RELAENT = 9, DT_STRSZ = 10, DT_SYMENT = 11, DT_INIT = 12, DT_FINI = 13, DT_PLTREL = 20,
    DT_JMPREL = 23, DT_INIT_ARRAY = 25, DT_FINI_ARRAY = 26, DT_INIT_ARRAYSZ = 27, DT_FINI_ARRAYSZ = 28,
    DT_RELACOUNT = 0x6ffffff9,
};
enum : uint32_t { R_ABS64 = 257, R_GLOB_DAT = 1025, R_JUMP_SLOT = 1026, R_RELATIVE = 1027 };

// Rounds v up to a multiple of a: align_up(0x1234, 0x1000) is 0x2000. The result is cut to 32
// bits.
uint32_t align_up(uint64_t v, uint64_t a) { return (uint32_t)((v + a - 1) / a * a); }

// The SysV ELF symbol hash, used to pick each symbol's bucket in the hash table.
uint32_t elf_hash(const char *s)
{
    uint32_t h = 0;
    for (; *s; s++) {
        h = (h << 4) + (uint8_t)*s;
        uint32_t g = h & 0xf0000000u;
        if (g) h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

// One 24-byte ELF64 Rela entry. info holds the dynamic symbol index in its high 32 bits and the
// relocation type in its low 32 bits.
struct rela {
    uint64_t offset;
    uint64_t info;
    int64_t addend;
};

// Writes 32- and 64-bit values at image offsets in host byte order; the offset must lie inside
// mem.
struct writer {
    std::vector<uint8_t> &mem;
    void w32(uint64_t at, uint32_t v) { std::memcpy(&mem[at], &v, 4); }
    void w64(uint64_t at, uint64_t v) { std::memcpy(&mem[at], &v, 8); }
};

// Returns the first symbol with this name, or null. Names are unique once the image builder has
// checked them.
const nsotool_symbol *find(const nsotool_module_desc &d, const std::string &name)
{
    for (const auto &s : d.symbols)
        if (s.name == name) return &s;
    return nullptr;
}

/* Where the next symbol goes: its fixed offset, which must not lie before
 * what precedes it, or the next aligned one. */
bool place(const nsotool_symbol &s, uint64_t align, uint64_t *at, std::string *why)
{
    if (!s.fixed) {
        *at = align_up(*at, align);
        return true;
    }
    // For example, a symbol fixed at 0x30 after others end at 0x40 fails, while one fixed at 0x40
    // succeeds. A fixed offset is used as is, without alignment.
    if (s.offset < *at) {
        char b[64];
        std::snprintf(b, sizeof b, " at %#llx lies before %#llx", (unsigned long long)s.offset,
                      (unsigned long long)*at);
        *why = s.name + b + ", where the symbols before it end";
        return false;
    }
    *at = s.offset;
    return true;
}

}  // namespace

// Lays out and fills one module image: text, read-only data, data, then bss, with each later
// segment starting on a 4 KiB page. Offsets are first computed from counts known up front, then
// the contents are written. Values that depend on later steps (the relocation count, the PLT GOT,
// the init and fini addresses) are patched into the dynamic section last. On success, out gets the
// memory up to the end of data plus segment offsets and sizes, and layout, when not null, gets the
// offsets and symbol maps.
bool nsotool_module_image(const nsotool_module_desc &d, nsotool_image *out, nsotool_layout *layout, std::string *err)
{
    nsotool_layout L;
    // Prefixes every error with the module name and returns false, so "return fail(...)" both
    // reports and stops.
    auto fail = [&](const std::string &w) {
        *err = "module " + d.name + ": " + w;
        return false;
    };

    /* Dynamic symbols: the null symbol, the imports, then the global definitions. */
    std::set<std::string> names;
    // Index 0 is the null symbol ELF requires, so dyn[0] is never dereferenced.
    std::vector<const nsotool_symbol *> dyn{nullptr};
    for (const auto &s : d.symbols) {
        if (s.name.empty()) return fail("a symbol without a name");
        // Names must be unique across all kinds, since every later lookup goes by name.
        if (!names.insert(s.name).second) return fail("symbol " + s.name + " is declared twice");
        if (s.kind == nsotool_symbol::IMPORT) dyn.push_back(&s);
    }
    for (const auto &s : d.symbols)
        if (s.kind != nsotool_symbol::IMPORT && !s.local) dyn.push_back(&s);
    for (size_t i = 1; i < dyn.size(); i++) L.dynsym_index[dyn[i]->name] = (uint32_t)i;
    L.nsyms = (uint32_t)dyn.size();

    /* Text: a branch over the MOD0 offset word, then the functions. */
    uint64_t at = 0x10;
    std::string why;
    for (const auto &s : d.symbols) {
        if (s.kind != nsotool_symbol::FUNCTION) continue;
        if (!place(s, 16, &at, &why)) return fail(why);
        L.address[s.name] = at;
        // A function gets at least 4 bytes so its ret fits, and the next one starts 16-aligned:
        // size 0 at 0x10 puts the next at 0x20, and size 0x24 puts it at 0x40.
        at = align_up(at + (s.size < 4 ? 4 : s.size), 16);
    }
    const uint32_t text_size = align_up(at, 16);

    /* Count the relocations. */
    uint32_t n_got = 0, n_plt = 0, n_relocs = 0;
    for (const auto &s : d.symbols) {
        if (s.kind == nsotool_symbol::IMPORT) {
            // An import flagged both data and call takes one GOT slot and one PLT slot.
            if (s.data) L.got_slot[s.name] = n_got++;
            if (s.call) L.gotplt_slot[s.name] = n_plt++;
        }
        for (const auto &v : s.values)
            if (v.kind == nsotool_value::PTR) n_relocs++;
    }
    // This count must match the entries pushed below: one per ptr value, one per data import and
    // one per init_array or fini_array entry. rela_size and the layout after it depend on it.
    n_relocs += n_got + (uint32_t)(d.init_array.size() + d.fini_array.size());

    /* Read-only: MOD0, dynsym, dynstr, hash, rela.dyn, rela.plt, objects. */
    std::string dynstr(1, '\0');
    std::vector<uint32_t> name_off(dyn.size(), 0);
    // Offset 0 of dynstr is the empty name of the null symbol, so real names start at 1.
    for (size_t i = 1; i < dyn.size(); i++) {
        name_off[i] = (uint32_t)dynstr.size();
        dynstr += dyn[i]->name;
        dynstr.push_back('\0');
    }
    // Fewer than 4 symbols get 1 bucket; otherwise half the count is made odd, so 10 symbols give
    // 5 buckets and 8 also give 5.
    const uint32_t nbucket = L.nsyms < 4 ? 1 : (L.nsyms / 2) | 1;
    const uint32_t ro_start = align_up(text_size, k_page);
    L.mod0 = ro_start;
    // The MOD0 header is given 28 bytes; with a text size of 0x30, it sits at 0x1000 and dynsym at
    // 0x1020.
    L.dynsym = align_up(L.mod0 + 28, 8);
    L.dynstr = L.dynsym + 24 * L.nsyms;
    L.hash = align_up(L.dynstr + dynstr.size(), 4);
    // The hash table holds the nbucket and nchain words, then the buckets, then one chain word per
    // symbol.
    L.rela = align_up(L.hash + 4 * (2 + nbucket + L.nsyms), 8);
    L.rela_size = 24 * n_relocs;
    // The PLT relocations follow the others directly, with no gap.
    L.jmprel = L.rela + L.rela_size;
    L.jmprel_size = 24 * n_plt;
    at = L.jmprel + L.jmprel_size;
    // Read-only objects are section 1 and are placed 8-aligned unless fixed.
    for (const auto &s : d.symbols) {
        if (s.kind != nsotool_symbol::OBJECT || s.section != 1) continue;
        if (!place(s, 8, &at, &why)) return fail(why);
        L.address[s.name] = at;
        at += s.size;
    }
    const uint32_t ro_size = (uint32_t)at - ro_start;

    /* Data: dynamic, GOT, GOT for PLT calls, init/fini arrays, objects. */
    std::vector<std::pair<uint64_t, uint64_t>> dynamic;
    auto tag = [&](uint64_t t, uint64_t v) { dynamic.push_back({t, v}); };
    // The data segment starts on the page after the read-only objects.
    const uint32_t data_start = align_up(at, k_page);
    tag(DT_HASH, L.hash);
    tag(DT_STRTAB, L.dynstr);
    tag(DT_SYMTAB, L.dynsym);
    tag(DT_STRSZ, dynstr.size());
    tag(DT_SYMENT, 24);
    if (n_relocs) {
        tag(DT_RELA, L.rela);
        tag(DT_RELASZ, L.rela_size);
        tag(DT_RELAENT, 24);
    }
    // The RELACOUNT slot is recorded here and filled once the RELATIVE relocations are counted.
    const size_t relacount_at = dynamic.size();
    if (n_relocs) tag(DT_RELACOUNT, 0);
    if (n_plt) {
        tag(DT_JMPREL, L.jmprel);
        tag(DT_PLTRELSZ, L.jmprel_size);
        tag(DT_PLTREL, DT_RELA);
        tag(DT_PLTGOT, 0);
    }
    // This is the index of DT_PLTGOT; it is used only when n_plt is nonzero.
    const size_t pltgot_at = dynamic.size() - 1;
    if (!d.init.empty()) tag(DT_INIT, 0);
    if (!d.fini.empty()) tag(DT_FINI, 0);
    if (!d.init_array.empty()) {
        tag(DT_INIT_ARRAY, 0);
        tag(DT_INIT_ARRAYSZ, 8 * d.init_array.size());
    }
    if (!d.fini_array.empty()) {
        tag(DT_FINI_ARRAY, 0);
        tag(DT_FINI_ARRAYSZ, 8 * d.fini_array.size());
    }
    // DT_NULL ends the table. Its size is now final, so the GOT can be placed right after it.
    tag(DT_NULL, 0);
    L.dynamic = data_start;
    L.got = L.dynamic + 16 * (uint32_t)dynamic.size();
    L.gotplt = L.got + 8 * n_got;
    // The PLT GOT keeps 3 reserved words before its slots, so two call imports take 40 bytes;
    // without call imports it takes none.
    L.init_array = L.gotplt + (n_plt ? 8 * (3 + n_plt) : 0);
    L.fini_array = L.init_array + 8 * (uint32_t)d.init_array.size();
    at = L.fini_array + 8 * d.fini_array.size();
    for (const auto &s : d.symbols) {
        if (s.kind != nsotool_symbol::OBJECT || s.section != 2) continue;
        if (!place(s, 8, &at, &why)) return fail(why);
        L.address[s.name] = at;
        at += s.size;
    }
    const uint32_t data_size = (uint32_t)at - data_start;
    // The stored image ends here; bss objects are placed beyond it and only counted in bss_size.
    const uint64_t data_end = at;
    for (const auto &s : d.symbols) {
        if (s.kind != nsotool_symbol::OBJECT || s.section != 3) continue;
        if (!place(s, 8, &at, &why)) return fail(why);
        L.address[s.name] = at;
        at += s.size;
    }
    const uint64_t bss_end = align_up(at, 8);
    // The limit is checked on the end of bss, which lies past every other offset.
    if (bss_end > 0xFFFFFFFFull) return fail("the image is larger than 4 GiB");

    // mem covers text through data; every unwritten byte, including the gaps between segments,
    // stays zero.
    std::vector<uint8_t> mem(data_end, 0);
    writer b{mem};

    /* Text contents. */
    b.w32(0, k_insn_branch8);
    // This word holds MOD0's offset from the image start; the branch at 0 skips it and lands on
    // the ret at 8.
    b.w32(4, L.mod0);
    b.w32(8, k_insn_ret);
    for (const auto &s : d.symbols)
        if (s.kind == nsotool_symbol::FUNCTION) b.w32(L.address[s.name], k_insn_ret);

    /* MOD0: offsets relative to the header itself. */
    std::memcpy(&mem[L.mod0], "MOD0", 4);
    // For example, the dynamic section at 0x2000 with MOD0 at 0x1000 gives 0x1000.
    b.w32(L.mod0 + 4, L.dynamic - L.mod0);
    b.w32(L.mod0 + 8, (uint32_t)(data_end - L.mod0));
    b.w32(L.mod0 + 12, (uint32_t)(bss_end - L.mod0));

    /* Symbols. */
    for (size_t i = 1; i < dyn.size(); i++) {
        const nsotool_symbol &s = *dyn[i];
        // Entry 0 stays all zero as the null symbol.
        const uint64_t e = L.dynsym + 24 * i;
        b.w32(e, name_off[i]);
        // Bind 2 is weak and 1 is global. Type 2 is a function, 1 an object, and 0 an import,
        // whose section index 0 marks it undefined.
        uint8_t bind = s.weak ? 2 : 1, type = 0;
        uint16_t shndx = 0;
        uint64_t value = 0;
        if (s.kind == nsotool_symbol::FUNCTION) {
            type = 2;
            shndx = k_shndx[0];
        } else if (s.kind == nsotool_symbol::OBJECT) {
            type = 1;
            // Sections 1 to 3 (rodata, data, bss) index k_shndx directly.
            shndx = k_shndx[s.section];
        }
        if (s.kind != nsotool_symbol::IMPORT) value = L.address[s.name];
        // st_other, the byte at e+5, stays zero.
        mem[e + 4] = (uint8_t)(bind << 4 | type);
        std::memcpy(&mem[e + 6], &shndx, 2);
        b.w64(e + 8, value);
        b.w64(e + 16, s.kind == nsotool_symbol::IMPORT ? 0 : s.size);
    }
    std::memcpy(&mem[L.dynstr], dynstr.data(), dynstr.size());

    /* SysV hash table. */
    b.w32(L.hash, nbucket);
    b.w32(L.hash + 4, L.nsyms);
    std::vector<uint32_t> bucket(nbucket, 0), chain(L.nsyms, 0);
    // Each symbol is prepended to its bucket's chain, so a bucket holds the highest index hashing
    // to it and each chain word links to the previous one. 0 ends a chain, since index 0 is the
    // null symbol.
    for (uint32_t i = 1; i < L.nsyms; i++) {
        uint32_t h = elf_hash(dyn[i]->name.c_str()) % nbucket;
        chain[i] = bucket[h];
        bucket[h] = i;
    }
    for (uint32_t i = 0; i < nbucket; i++) b.w32(L.hash + 8 + 4 * i, bucket[i]);
    for (uint32_t i = 0; i < L.nsyms; i++) b.w32(L.hash + 8 + 4 * (nbucket + i), chain[i]);

    /* Relocations: RELATIVE ones first, as linkers sort them. */
    std::vector<rela> relative, other, plt;
    // Adds one relocation for an 8-byte pointer at where. A local definition gets RELATIVE with
    // its address plus the addend; anything else gets ABS64 against its dynamic symbol, with the
    // addend. An unknown target fails the build.
    auto pointer = [&](uint64_t where, const std::string &target, int64_t addend) {
        const nsotool_symbol *s = find(d, target);
        if (!s) return fail("unknown symbol " + target);
        if (s->kind != nsotool_symbol::IMPORT && s->local)
            relative.push_back({where, R_RELATIVE, (int64_t)L.address[target] + addend});
        else
            other.push_back({where, (uint64_t)L.dynsym_index[target] << 32 | R_ABS64, addend});
        return true;
    };
    for (const auto &s : d.symbols) {
        if (s.kind == nsotool_symbol::IMPORT) {
            if (s.data)
                other.push_back({L.got + 8ull * L.got_slot[s.name],
                                 (uint64_t)L.dynsym_index[s.name] << 32 | R_GLOB_DAT, 0});
            if (s.call)
                plt.push_back({L.gotplt + 8ull * (3 + L.gotplt_slot[s.name]),
                               (uint64_t)L.dynsym_index[s.name] << 32 | R_JUMP_SLOT, 0});
            continue;
        }
        if (s.kind != nsotool_symbol::OBJECT) continue;
        uint64_t pos = L.address[s.name], end = pos + s.size;
        for (const auto &v : s.values) {
            // A u32 takes 4 bytes, a text its length with no terminating zero, and u64 and ptr 8
            // each. Values are packed one after another with no alignment.
            uint64_t len = v.kind == nsotool_value::U32 ? 4 : v.kind == nsotool_value::TEXT ? v.text.size() : 8;
            // Checked before writing, so no value lands past the object's size.
            if (len > end - pos) return fail("the values of " + s.name + " do not fit its size");
            if (s.section == 3) return fail("bss object " + s.name + " cannot have values");
            if (v.kind == nsotool_value::U64) b.w64(pos, v.number);
            else if (v.kind == nsotool_value::U32) b.w32(pos, (uint32_t)v.number);
            else if (v.kind == nsotool_value::TEXT) std::memcpy(&mem[pos], v.text.data(), len);
            else if (!pointer(pos, v.text, v.addend)) return false;
            pos += len;
        }
    }
    auto fill_array = [&](const std::vector<std::string> &list, uint32_t base) {
        for (size_t i = 0; i < list.size(); i++) {
            const nsotool_symbol *s = find(d, list[i]);
            // Array entries must be functions of this module, not imports or objects.
            if (!s || s->kind != nsotool_symbol::FUNCTION) return fail(list[i] + " is not a function of the module");
            if (!pointer(base + 8 * i, list[i], 0)) return false;
        }
        return true;
    };
    if (!fill_array(d.init_array, L.init_array) || !fill_array(d.fini_array, L.fini_array)) return false;
    auto function_at = [&](const std::string &name, uint64_t *v) {
        const nsotool_symbol *s = find(d, name);
        if (!s || s->kind != nsotool_symbol::FUNCTION) return fail(name + " is not a function of the module");
        *v = L.address[name];
        return true;
    };
    uint64_t init = 0, fini = 0;
    if (!d.init.empty() && !function_at(d.init, &init)) return false;
    if (!d.fini.empty() && !function_at(d.fini, &fini)) return false;

    size_t r = 0;
    // RELATIVE entries go first, so DT_RELACOUNT can tell the loader how many leading entries are
    // relative.
    for (const auto *list : {&relative, &other})
        for (const rela &e : *list) {
            b.w64(L.rela + 24 * r, e.offset);
            b.w64(L.rela + 24 * r + 8, e.info);
            b.w64(L.rela + 24 * r + 16, (uint64_t)e.addend);
            r++;
        }
    for (size_t i = 0; i < plt.size(); i++) {
        b.w64(L.jmprel + 24 * i, plt[i].offset);
        b.w64(L.jmprel + 24 * i + 8, plt[i].info);
        b.w64(L.jmprel + 24 * i + 16, 0);
    }

    /* The dynamic section, with the values known only now. */
    if (n_relocs) dynamic[relacount_at].second = relative.size();
    if (n_plt) dynamic[pltgot_at].second = L.gotplt;
    for (auto &e : dynamic) {
        if (e.first == DT_INIT) e.second = init;
        if (e.first == DT_FINI) e.second = fini;
        if (e.first == DT_INIT_ARRAY) e.second = L.init_array;
        if (e.first == DT_FINI_ARRAY) e.second = L.fini_array;
    }
    for (size_t i = 0; i < dynamic.size(); i++) {
        b.w64(L.dynamic + 16 * i, dynamic[i].first);
        b.w64(L.dynamic + 16 * i + 8, dynamic[i].second);
    }

    out->mem = std::move(mem);
    out->seg_off[0] = 0;
    out->seg_size[0] = text_size;
    out->seg_off[1] = ro_start;
    out->seg_size[1] = ro_size;
    out->seg_off[2] = data_start;
    out->seg_size[2] = data_size;
    // bss_size runs from the end of data to the 8-aligned end of bss.
    out->bss_size = (uint32_t)(bss_end - data_end);
    // layout is filled only on success.
    if (layout) *layout = std::move(L);
    return true;
}
