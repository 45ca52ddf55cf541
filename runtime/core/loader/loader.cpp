/*
 * Loads the guest modules from NSO files in an exefs folder into fixed ranges of guest memory,
 * then links them. For each module, load_module checks the header, decompresses or reads the three
 * segments, finds the dynamic section through MOD0 and builds a hash index of its defined symbols.
 * Only after every module is loaded does relocate_module apply the RELA and PLT tables, so imports
 * can resolve against another module's index. The tables g_modules, g_nmodules and g_index are
 * shared by position. Malformed input ends the process through rt_fatal, and loader_reset returns
 * everything to empty.
 */
#include "runtime/core/loader/loader.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "runtime/core/dispatch/hle.h"
#include "runtime/core/loader/loader_internal.h"
#include "runtime/core/loader/lz4.h"
#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/plat/plat.h"

extern "C" {
// Indexed like k_slots and g_index. The static_asserts below pin its layout because the game-code
// library reads these records.
guest_module g_modules[LOADER_MAX_MODULES];
// load_module raises this before it reads the file, so it counts the slots whose loading has
// begun.
int32_t g_nmodules;
}

namespace {

// A module's fixed load address and the limit its rounded image must stay within.
struct module_slot {
    const char *name;
    uint64_t base;
    uint64_t end; /* the image must end at or below this */
};

// Slot order is also lookup order: loader_find_symbol searches main before sdk, so main's
// definition of a shared name wins.
const module_slot k_slots[LOADER_MAX_MODULES] = {
    {"main", LOADER_MAIN_BASE, LOADER_MAIN_END},
    {"sdk", LOADER_SDK_BASE, LOADER_SDK_END},
};

// Indexed by NSO segment number, which is also the bit of that segment's compression flag.
const char *const k_segment_names[3] = {"text", "read-only", "data"};

/* Elf64_Sym and Elf64_Rela as they lie in guest memory. */
struct elf_sym {
    // Offset of the name in the string table.
    uint32_t name;
    // High nibble is the ELF binding (2 is weak, as resolve tests); low nibble is the type (2 is a
    // function, as loader_symbol_at tests).
    uint8_t info;
    uint8_t other;
    // 0 marks an undefined symbol, which is an import to resolve.
    uint16_t shndx;
    uint64_t value;
    uint64_t size;
};
static_assert(sizeof(elf_sym) == 24, "Elf64_Sym is 24 bytes");

struct elf_rela {
    uint64_t offset;
    // Low 32 bits hold the relocation type, high 32 bits the symbol index.
    uint64_t info;
    int64_t addend;
};
static_assert(sizeof(elf_rela) == 24, "Elf64_Rela is 24 bytes");

static_assert(sizeof(guest_module) == 152, "guest_module is read by the game-code library");
static_assert(offsetof(guest_module, dynamic) == 72 && offsetof(guest_module, nsyms) == 144,
              "guest_module layout is fixed");

/* Host-side index from a symbol name to the first defined symbol of that
 * name in one module (open addressing; slots hold symbol index + 1). The
 * names live in guest memory and were checked when the module was loaded. */
struct symbol_index {
    // Power-of-two size of at least 16 and at least twice the defined count, so a probe always
    // reaches an empty 0 slot.
    std::vector<uint32_t> slots;
};
symbol_index g_index[LOADER_MAX_MODULES];

// Guest addresses are used directly as host pointers; memcpy allows unaligned reads.
uint64_t rd64(uint64_t addr)
{
    uint64_t v;
    std::memcpy(&v, (const void *)addr, 8);
    return v;
}

uint32_t rd32(uint64_t addr)
{
    uint32_t v;
    std::memcpy(&v, (const void *)addr, 4);
    return v;
}

void wr64(uint64_t addr, uint64_t v) { std::memcpy((void *)addr, &v, 8); }

uint32_t le32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

/* [addr, addr + len) lies inside the module's image. */
bool inside(const guest_module &m, uint64_t addr, uint64_t len)
{
    // Written with subtractions so addr + len is never formed and cannot wrap. With base 0x1000
    // and size 0x100, addr 0x10F8 passes for len 8, since 0xF8 <= 0xF8, but fails for len 9.
    return addr >= m.base && len <= m.size && addr - m.base <= m.size - len;
}

// Does no bounds check of its own; callers keep index below nsyms, which check_tables proved lies
// inside the image.
elf_sym sym_at(const guest_module &m, uint64_t index)
{
    elf_sym s;
    std::memcpy(&s, (const void *)(m.symtab + index * sizeof(elf_sym)), sizeof s);
    return s;
}

/* Names were checked at load time; relocations may have rewritten the symbol
 * table since, so a name that no longer starts inside the image reads as "". */
const char *sym_name(const guest_module &m, const elf_sym &s)
{
    uint64_t p = m.strtab + s.name;
    return inside(m, p, 1) ? (const char *)p : "";
}

// 32-bit FNV-1a over the name's bytes.
uint32_t name_hash(const char *s)
{
    uint32_t h = 2166136261u;
    for (; *s; s++) h = (h ^ (uint8_t)*s) * 16777619u;
    return h;
}

/* A file that is not a usable NSO: say why, then the fatal line. */
[[noreturn]] void cannot_load(const char *path, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// With fmt null only the fatal line is printed.
void cannot_load(const char *path, const char *fmt, ...)
{
    if (fmt) {
        std::fprintf(stderr, "[loader] %s: ", path);
        va_list ap;
        va_start(ap, fmt);
        std::vfprintf(stderr, fmt, ap);
        va_end(ap);
        std::fputc('\n', stderr);
    }
    rt_fatal("FATAL: cannot load %s\n", path);
}

// Retries on EINTR and loops over short reads; end of file before size bytes counts as failure.
bool read_all(int fd, void *buf, size_t size, uint64_t offset)
{
    uint8_t *p = (uint8_t *)buf;
    while (size > 0) {
        ssize_t n = pread(fd, p, size, (off_t)offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= (size_t)n;
        offset += (uint64_t)n;
    }
    return true;
}

bool read_all_guest(int fd, uint64_t addr, uint64_t size, uint64_t offset)
{
    while (size > 0) {
        // Caps each call at 1 GiB, so a large segment is read in several calls.
        size_t chunk = size > (1u << 30) ? (1u << 30) : (size_t)size;
        ssize_t n = plat_guest_pread(fd, addr, chunk, (int64_t)offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        addr += (uint64_t)n;
        size -= (uint64_t)n;
        offset += (uint64_t)n;
    }
    return true;
}

/* Checks what the rest of the runtime will read through the record: the
 * symbol table with every name, and the init and fini arrays. */
void check_tables(const guest_module &m)
{
    // With no symbols nothing else here is read, so nothing is checked.
    if (m.nsyms == 0) return;
    // The count is bounded first, so nsyms * 24 cannot overflow in the inside() test.
    if (m.nsyms > m.size / sizeof(elf_sym) || !inside(m, m.symtab, m.nsyms * sizeof(elf_sym)))
        rt_fatal("FATAL: %s: symbol table %llx with %llu symbols lies outside the module\n", m.name,
                 (unsigned long long)m.symtab, (unsigned long long)m.nsyms);
    if (!inside(m, m.strtab, 1))
        rt_fatal("FATAL: %s: string table %llx lies outside the module\n", m.name, (unsigned long long)m.strtab);
    const uint64_t end = m.base + m.size;
    for (uint64_t i = 0; i < m.nsyms; i++) {
        elf_sym s = sym_at(m, i);
        uint64_t name = m.strtab + s.name;
        // memchr is limited to the image's end, so each name's NUL terminator must lie inside the
        // module.
        if (!inside(m, name, 1) || !std::memchr((const void *)name, 0, end - name))
            rt_fatal("FATAL: %s: name of symbol %llu lies outside the module\n", m.name, (unsigned long long)i);
    }
}

void check_array(const guest_module &m, const char *what, uint64_t addr, uint64_t bytes)
{
    if (bytes && !inside(m, addr, bytes))
        rt_fatal("FATAL: %s: %s %llx+%llx lies outside the module\n", m.name, what, (unsigned long long)addr,
                 (unsigned long long)bytes);
}

/* Finds the dynamic section through the MOD0 header and stores what it says. */
void read_dynamic(guest_module &m)
{
    // The word at image offset 4 holds MOD0's offset, so at least 8 bytes are needed.
    if (m.size < 8) rt_fatal("FATAL: %s: no MOD0 header (the image is empty)\n", m.name);
    uint64_t mod0 = rd32(m.base + 4);
    if (!inside(m, m.base + mod0, 8) || std::memcmp((const void *)(m.base + mod0), "MOD0", 4) != 0)
        rt_fatal("FATAL: %s: no MOD0 header at image offset %llx\n", m.name, (unsigned long long)mod0);
    int32_t rel;
    std::memcpy(&rel, (const void *)(m.base + mod0 + 4), 4);
    // The dynamic section's offset is signed and relative to MOD0 itself, so it may lie before the
    // header.
    m.dynamic = m.base + mod0 + (uint64_t)(int64_t)rel;
    // Entries are 16-byte tag and value pairs ending at DT_NULL; an entry that runs past the image
    // is fatal.
    for (uint64_t p = m.dynamic;; p += 16) {
        if (!inside(m, p, 16))
            rt_fatal("FATAL: %s: dynamic section at %llx runs outside the module\n", m.name,
                     (unsigned long long)m.dynamic);
        uint64_t tag = rd64(p), val = rd64(p + 8);
        if (tag == LOADER_DT_NULL) break;
        switch (tag) {
        case LOADER_DT_HASH:
            if (!inside(m, m.base + val, 8))
                rt_fatal("FATAL: %s: hash table %llx lies outside the module\n", m.name,
                         (unsigned long long)(m.base + val));
            // The hash table's second word (nchain) equals the symbol count.
            m.nsyms = rd32(m.base + val + 4);
            break;
        case LOADER_DT_STRTAB: m.strtab = m.base + val; break;
        case LOADER_DT_SYMTAB: m.symtab = m.base + val; break;
        case LOADER_DT_INIT: m.init = m.base + val; break;
        case LOADER_DT_FINI: m.fini = m.base + val; break;
        case LOADER_DT_INIT_ARRAY: m.init_array = m.base + val; break;
        case LOADER_DT_FINI_ARRAY: m.fini_array = m.base + val; break;
        case LOADER_DT_INIT_ARRAYSZ: m.init_arraysz = val; break;
        case LOADER_DT_FINI_ARRAYSZ: m.fini_arraysz = val; break;
        default: break;
        }
    }
    // Checked only after the loop, since STRTAB, SYMTAB and HASH may appear in any order.
    check_tables(m);
    check_array(m, "init array", m.init_array, m.init_arraysz);
    check_array(m, "fini array", m.fini_array, m.fini_arraysz);
}

// Entry 0 is the null symbol and is skipped. For 20 defined symbols, n grows 16 → 32 → 64, the
// first size at least 40.
void build_index(int mi)
{
    const guest_module &m = g_modules[mi];
    symbol_index &ix = g_index[mi];
    ix.slots.clear();
    uint64_t defined = 0;
    for (uint64_t i = 1; i < m.nsyms; i++)
        if (sym_at(m, i).shndx != 0) defined++;
    if (defined == 0) return;
    size_t n = 16;
    while (n < defined * 2) n *= 2;
    ix.slots.assign(n, 0);
    for (uint64_t i = 1; i < m.nsyms; i++) {
        elf_sym s = sym_at(m, i);
        if (s.shndx == 0) continue;
        const char *name = sym_name(m, s);
        size_t slot = name_hash(name) & (n - 1);
        bool seen = false;
        while (ix.slots[slot]) {
            if (std::strcmp(sym_name(m, sym_at(m, ix.slots[slot] - 1)), name) == 0) {
                seen = true; /* the first definition wins */
                break;
            }
            slot = (slot + 1) & (n - 1);
        }
        // Stores i + 1 so that 0 still means an empty slot.
        if (!seen) ix.slots[slot] = (uint32_t)(i + 1);
    }
}

/* The defined symbol of that name in module mi; 0 when none. */
uint64_t find_in(int mi, const char *name)
{
    const symbol_index &ix = g_index[mi];
    if (ix.slots.empty()) return 0;
    const guest_module &m = g_modules[mi];
    size_t mask = ix.slots.size() - 1;
    // Linear probing stops at the first empty slot. The result is the symbol's value plus the
    // module base.
    for (size_t slot = name_hash(name) & mask; ix.slots[slot]; slot = (slot + 1) & mask) {
        elf_sym s = sym_at(m, ix.slots[slot] - 1);
        if (std::strcmp(sym_name(m, s), name) == 0) return m.base + s.value;
    }
    return 0;
}

void load_module(int mi, const char *exefs)
{
    const module_slot &slot = k_slots[mi];
    guest_module &m = g_modules[mi];
    // Clears anything left by an earlier load into this slot.
    std::memset(&m, 0, sizeof m);
    g_nmodules = mi + 1;
    m.name = slot.name;
    m.base = slot.base;

    char path[1100];
    if ((size_t)std::snprintf(path, sizeof path, "%s/%s", exefs, slot.name) >= sizeof path)
        cannot_load(exefs, "the path is too long");
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) cannot_load(path, "%s", std::strerror(errno));
    struct stat st;
    uint8_t h[NSO_HEADER_SIZE];
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) cannot_load(path, "not a regular file");
    const uint64_t file_size = (uint64_t)st.st_size;
    // The magic is read on its own first, so a short non-NSO file gets the "no magic" message
    // rather than "cut short".
    if (file_size < 4 || !read_all(fd, h, 4, 0) || std::memcmp(h, "NSO0", 4) != 0)
        cannot_load(path, "not an NSO file (no \"NSO0\" magic)");
    if (file_size < NSO_HEADER_SIZE || !read_all(fd, h, NSO_HEADER_SIZE, 0))
        cannot_load(path, "the header is cut short");

    const uint32_t flags = le32(h + NSO_OFF_FLAGS);
    uint32_t file_off[3], mem_off[3], size[3], csize[3];
    for (int i = 0; i < 3; i++) {
        const uint8_t *s = h + NSO_OFF_SEGMENTS + 16 * i;
        file_off[i] = le32(s);
        mem_off[i] = le32(s + 4);
        size[i] = le32(s + 8);
        csize[i] = le32(h + NSO_OFF_COMPRESSED_SIZES + 4 * i);
    }
    const uint32_t bss = le32(h + NSO_OFF_BSS_SIZE);
    // The image runs from the base to the end of data plus bss, rounded up to 16 KiB. With data at
    // 0x5000, size 0x1200 and bss 0x800, the end is 0x6A00, which rounds to 0x8000.
    const uint64_t image = ((uint64_t)mem_off[2] + size[2] + bss + 0x3FFF) & ~0x3FFFull;
    for (int i = 0; i < 3; i++) {
        // The sums are 64-bit, so 32-bit header fields cannot wrap past the test.
        if ((uint64_t)mem_off[i] + size[i] > image)
            cannot_load(path, "the %s segment (%x+%x) lies outside the image of %llx bytes", k_segment_names[i],
                        mem_off[i], size[i], (unsigned long long)image);
        // When a segment's flag bit is set, the file holds csize bytes of LZ4 data instead of size
        // raw bytes.
        uint64_t stored = (flags >> i) & 1 ? csize[i] : size[i];
        if ((uint64_t)file_off[i] + stored > file_size)
            cannot_load(path, "the %s segment (%x+%llx) lies outside the file of %llu bytes", k_segment_names[i],
                        file_off[i], (unsigned long long)stored, (unsigned long long)file_size);
    }
    if (image > slot.end - slot.base)
        cannot_load(path, "the image of %llx bytes does not fit below %llx", (unsigned long long)image,
                    (unsigned long long)slot.end);

    m.size = image;
    // The image's memory is committed before any segment is written into it.
    plat_commit(m.base, image);

    std::vector<uint8_t> packed;
    for (int i = 0; i < 3; i++) {
        if (size[i] == 0) continue;
        const uint64_t dst = m.base + mem_off[i];
        if ((flags >> i) & 1) {
            packed.resize(csize[i]);
            if (!read_all(fd, packed.data(), csize[i], file_off[i]))
                cannot_load(path, "reading the %s segment failed: %s", k_segment_names[i], std::strerror(errno));
            size_t got = lz4_decode_block(packed.data(), csize[i], (uint8_t *)dst, size[i]);
            // The block must decode to exactly the segment's size; any other length is fatal.
            if (got != size[i]) rt_fatal("FATAL: lz4 %s seg %d: %zu != %u\n", path, i, got, size[i]);
        } else if (!read_all_guest(fd, dst, size[i], file_off[i])) {
            cannot_load(path, "reading the %s segment failed: %s", k_segment_names[i], std::strerror(errno));
        }
    }
    close(fd);

    m.text_off = mem_off[0];
    m.text_size = size[0];
    m.ro_off = mem_off[1];
    m.ro_size = size[1];
    m.data_off = mem_off[2];
    // The data range covers bss as well as the file's data.
    m.data_size = (uint64_t)size[2] + bss;
    read_dynamic(m);
    build_index(mi);
    std::fprintf(stderr, "loaded %-5s at %llx size %llx syms %llu\n", m.name, (unsigned long long)m.base,
                 (unsigned long long)m.size, (unsigned long long)m.nsyms);
}

// Per-symbol cache within one module's relocation, so each import is looked up once.
enum sym_state : uint8_t { k_unresolved, k_resolved, k_weak_zero, k_unimplemented };

struct resolver {
    const guest_module &m;
    // Both vectors are indexed by symbol index and sized nsyms.
    std::vector<uint64_t> value;
    std::vector<uint8_t> state;
    bool list_imports;
};

/* S for symbol index si of the module being relocated; false when the
 * target is to become 0 (a weak symbol that nothing defines). */
bool resolve(resolver &r, uint64_t si, uint64_t *out)
{
    const guest_module &m = r.m;
    if (si == 0) { /* no symbol: the value is the addend alone */
        *out = 0;
        return true;
    }
    if (r.state[si] == k_unresolved) {
        elf_sym s = sym_at(m, si);
        const char *name = sym_name(m, s);
        if (s.shndx != 0) {
            r.value[si] = m.base + s.value;
            r.state[si] = k_resolved;
        } else if (hle_fn fn = hle_lookup_impl(name)) {
            r.value[si] = hle_register(name, fn);
            r.state[si] = k_resolved;
        } else if (uint64_t a = loader_find_symbol(name)) {
            r.value[si] = a;
            r.state[si] = k_resolved;
        } else if ((s.info >> 4) == 2) {
            r.state[si] = k_weak_zero;
        } else {
            r.value[si] = hle_register(name, nullptr);
            r.state[si] = k_unimplemented;
        }
    }
    if (r.state[si] == k_weak_zero) return false;
    // The unimplemented line is printed on every use of the symbol, not only the first.
    if (r.state[si] == k_unimplemented && r.list_imports)
        std::fprintf(stderr, "[import] unimplemented %s: %s%c", m.name, sym_name(m, sym_at(m, si)), '\n');
    *out = r.value[si];
    return true;
}

void relocate_table(resolver &r, uint64_t table, uint64_t bytes, int *bound)
{
    const guest_module &m = r.m;
    // Covers an absent table (bytes 0) and one too small for a single entry.
    if (bytes < sizeof(elf_rela)) return;
    if (!inside(m, table, bytes))
        rt_fatal("FATAL: %s: relocation table %llx+%llx lies outside the module\n", m.name, (unsigned long long)table,
                 (unsigned long long)bytes);
    // Trailing bytes short of a full entry are ignored.
    const uint64_t count = bytes / sizeof(elf_rela);
    for (uint64_t i = 0; i < count; i++) {
        elf_rela e;
        std::memcpy(&e, (const void *)(table + i * sizeof e), sizeof e);
        const uint32_t type = (uint32_t)e.info;
        const uint64_t si = e.info >> 32;
        // Every target must have 8 writable bytes inside the image.
        if (m.size < 8 || e.offset > m.size - 8)
            rt_fatal("FATAL: %s: relocation target %llx lies outside the module\n", m.name,
                     (unsigned long long)(m.base + e.offset));
        const uint64_t target = m.base + e.offset;
        switch (type) {
        case LOADER_R_AARCH64_RELATIVE:
            // RELATIVE ignores the symbol: the value is base plus addend.
            wr64(target, m.base + (uint64_t)e.addend);
            break;
        case LOADER_R_AARCH64_ABS64:
        case LOADER_R_AARCH64_GLOB_DAT:
        case LOADER_R_AARCH64_JUMP_SLOT: {
            if (si >= m.nsyms)
                rt_fatal("FATAL: %s: relocation symbol %llu is beyond the %llu symbols\n", m.name,
                         (unsigned long long)si, (unsigned long long)m.nsyms);
            uint64_t s;
            if (!resolve(r, si, &s)) {
                wr64(target, 0);
                break;
            }
            wr64(target, s + (uint64_t)e.addend);
            // Unsigned subtraction makes an address below HLE_STUB_BASE wrap large, so only values
            // in the stub range are counted.
            if (s - HLE_STUB_BASE < HLE_STUB_RANGE) (*bound)++;
            break;
        }
        default:
            rt_fatal("FATAL: %s: reloc type %u\n", m.name, type);
        }
    }
}

void relocate_module(int mi)
{
    const guest_module &m = g_modules[mi];
    uint64_t rela = 0, relasz = 0, jmprel = 0, pltrelsz = 0;
    // The tables are read from the dynamic section again because read_dynamic keeps no relocation
    // tags.
    for (uint64_t p = m.dynamic;; p += 16) { /* bounds checked by read_dynamic */
        uint64_t tag = rd64(p), val = rd64(p + 8);
        if (tag == LOADER_DT_NULL) break;
        if (tag == LOADER_DT_RELA) rela = m.base + val;
        else if (tag == LOADER_DT_RELASZ) relasz = val;
        else if (tag == LOADER_DT_JMPREL) jmprel = m.base + val;
        else if (tag == LOADER_DT_PLTRELSZ) pltrelsz = val;
    }
    resolver r{m, std::vector<uint64_t>(m.nsyms), std::vector<uint8_t>(m.nsyms, k_unresolved),
               std::getenv("TAVO_LIST_IMPORTS") != nullptr};
    int bound = 0;
    // Both tables share one resolver, so a symbol resolved while applying RELA is reused for the
    // PLT.
    relocate_table(r, rela, relasz, &bound);
    relocate_table(r, jmprel, pltrelsz, &bound);
    std::fprintf(stderr, "relocated %-5s (%d imports bound to host stubs)\n", m.name, bound);
}

}  // namespace

extern "C" {

int loader_load(const char *exefs_dir)
{
    // Every module is loaded and indexed before any is relocated, so a module's imports can bind
    // to symbols of a later slot.
    for (int i = 0; i < LOADER_MAX_MODULES; i++) load_module(i, exefs_dir);
    for (int i = 0; i < g_nmodules; i++) relocate_module(i);
    return g_nmodules;
}

uint64_t loader_find_symbol(const char *name)
{
    if (!name) return 0;
    for (int i = 0; i < g_nmodules && i < LOADER_MAX_MODULES; i++)
        if (uint64_t a = find_in(i, name)) return a;
    return 0;
}

const char *loader_symbol_at(uint64_t addr, uint64_t *offset_out)
{
    for (int mi = 0; mi < g_nmodules && mi < LOADER_MAX_MODULES; mi++) {
        const guest_module &m = g_modules[mi];
        if (addr < m.base || addr - m.base >= m.size) continue;
        const char *best = nullptr;
        uint64_t best_start = 0;
        for (uint64_t i = 1; i < m.nsyms; i++) {
            elf_sym s = sym_at(m, i);
            // Only defined function symbols are considered.
            if (s.shndx == 0 || (s.info & 0xF) != 2) continue;
            uint64_t start = m.base + s.value;
            // Keeps the closest start at or below addr; among equal starts the first one found
            // stays. There is no size test, so any address past a function's start maps to it.
            if (start > addr || (best && start <= best_start)) continue;
            best = sym_name(m, s);
            best_start = start;
        }
        if (best) {
            if (offset_out) *offset_out = addr - best_start;
            return best;
        }
    }
    // With no symbol found, the offset is the whole address.
    if (offset_out) *offset_out = addr;
    return nullptr;
}

void loader_reset(void)
{
    std::memset(g_modules, 0, sizeof g_modules);
    g_nmodules = 0;
    // Each index is replaced by an empty vector rather than cleared, which releases its storage.
    for (auto &ix : g_index) ix.slots = std::vector<uint32_t>();
}

}  // extern "C"
