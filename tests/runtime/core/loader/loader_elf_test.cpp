// The loader on modules that a real toolchain made: two AArch64 shared
// objects compiled and linked by clang and lld, converted to NSOs by
// nsotool. Every expectation comes from readelf's view of the same files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "runtime/core/dispatch/hle.h"
#include "runtime/core/loader/loader.h"
#include "runtime/core/loader/loader_internal.h"
#include "runtime/core/plat/plat.h"
#include "tests/support/test_util.h"

namespace {

// Does nothing; the row registered under "loader_elf_hle_fn" makes the loader bind that import to
// a host stub, and the relocation test checks that the stub's function is this address.
void elf_hle_impl(guest_cpu *) {}
TAVO_HLE_ROW("loader_elf_hle_fn", elf_hle_impl);

// One row of readelf's .dynsym listing: value is the module-relative address, defined is false
// when the section index is UND, and weak and function come from the binding and type columns.
struct elf_sym {
    uint64_t value;
    bool defined;
    bool weak;
    bool function;
};

// offset is the module-relative address of the 64-bit word the relocation writes; addend is
// signed.
struct elf_rela {
    uint64_t offset;
    std::string type;
    std::string sym; // "" for RELATIVE
    int64_t addend;
};

// flags joins the flag tokens, so "R E" becomes "RE"; only the presence of 'W' is tested.
struct elf_load {
    uint64_t offset, vaddr, filesz, memsz;
    std::string flags;
};

// dynsym_count is the entry count from the table's header line, compared as-is with the loader's
// nsyms; dynsym keeps every row, the nameless first entry included with an empty name.
struct elf_view {
    std::vector<std::pair<std::string, elf_sym>> dynsym; // in table order
    std::vector<elf_rela> relocs;
    std::vector<elf_load> loads;
    size_t dynsym_count = 0;
};

std::string fixture_dir()
{
    const char *d = std::getenv("LOADER_ELF_DIR");
    return d ? d : "";
}

std::string readelf(const std::vector<std::string> &args)
{
    // READELF overrides the tool; a failing run is only an EXPECT, so parsing goes on over
    // whatever output came back.
    const char *tool = std::getenv("READELF");
    std::vector<std::string> argv{tool ? tool : "/usr/bin/readelf"};
    argv.insert(argv.end(), args.begin(), args.end());
    tavo_test::RunResult r = tavo_test::run(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

// Base 16 also accepts a 0x prefix; text that does not parse gives 0.
uint64_t hex(const std::string &s) { return std::strtoull(s.c_str(), nullptr, 16); }

// Reads `readelf -W --dyn-syms -r -l` of a shared object.
elf_view view_of(const std::string &so)
{
    elf_view v;
    std::istringstream in(readelf({"-W", "--dyn-syms", "-r", "-l", so}));
    std::string line;
    enum { none, syms, relocs } mode = none;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::vector<std::string> t;
        for (std::string w; ls >> w;) t.push_back(w);
        if (t.empty()) continue;
        if (line.rfind("Symbol table '.dynsym' contains", 0) == 0) {
            mode = syms;
            // Header "Symbol table '.dynsym' contains N entries:" puts N in token 4.
            v.dynsym_count = std::strtoull(t[4].c_str(), nullptr, 10);
            continue;
        }
        if (line.rfind("Relocation section", 0) == 0) {
            mode = relocs;
            continue;
        }
        // Tokens: LOAD, Offset, VirtAddr, PhysAddr, FileSiz, MemSiz, flag tokens, Align; the loop
        // stops before the last token so the alignment is not taken as a flag. This is checked in
        // any mode.
        if (t[0] == "LOAD" && t.size() >= 8) {
            elf_load l{hex(t[1]), hex(t[2]), hex(t[4]), hex(t[5]), ""};
            for (size_t i = 6; i + 1 < t.size(); i++) l.flags += t[i];
            v.loads.push_back(l);
            continue;
        }
        // Rows start "N:"; the "Num:" column header is excluded. Tokens are Value, Size, Type,
        // Bind, Vis, Ndx, Name, and a missing name gives "".
        if (mode == syms && t.size() >= 7 && t[0].back() == ':' && t[0] != "Num:") {
            elf_sym s{hex(t[1]), t[6] != "UND", t[4] == "WEAK", t[3] == "FUNC"};
            v.dynsym.push_back({t.size() >= 8 ? t[7] : "", s});
        } else if (mode == relocs && t.size() >= 4 && t[2].rfind("R_AARCH64_", 0) == 0) {
            elf_rela r{hex(t[0]), t[2], "", 0};
            if (t[2] == "R_AARCH64_RELATIVE") {
                r.addend = (int64_t)hex(t[3]);
            } else {
                if (t.size() < 7) {
                    ADD_FAILURE() << "unexpected readelf line: " << line;
                    continue;
                }
                r.sym = t[4];
                r.addend = (int64_t)hex(t[6]) * (t[5] == "-" ? -1 : 1);
            }
            v.relocs.push_back(r);
        }
    }
    return v;
}

uint64_t rd64(uint64_t a)
{
    uint64_t v;
    // Guest addresses are read as host addresses; memcpy reads the word without relying on its
    // alignment.
    std::memcpy(&v, (const void *)a, 8);
    return v;
}

class LoaderElf : public ::testing::Test {
protected:
    std::map<std::string, elf_view> views;
    std::string log;

    void SetUp() override
    {
        ASSERT_FALSE(fixture_dir().empty()) << "LOADER_ELF_DIR is not set";
        // Both resets come before loading so no earlier test's modules or memory remain; the
        // mapped range runs from main's base to the sdk's end.
        loader_reset();
        ASSERT_TRUE(plat_reset_guest(LOADER_MAIN_BASE, LOADER_SDK_END));
        for (const char *m : {"main", "sdk"}) views[m] = view_of(fixture_dir() + "/" + m + ".so");
        // Only loader_load's output is captured, so log holds the loader's lines, such as the
        // "relocated" lines checked later.
        testing::internal::CaptureStderr();
        loader_load((fixture_dir() + "/exefs").c_str());
        log = testing::internal::GetCapturedStderr();
    }

    // Any name other than "main" maps to the sdk's base.
    static uint64_t base(const std::string &m) { return m == "main" ? LOADER_MAIN_BASE : LOADER_SDK_BASE; }

    // defined returns the first defined entry with the name; any returns the first entry with the
    // name, defined or not.
    const elf_sym *defined(const std::string &m, const std::string &name)
    {
        for (const auto &[n, s] : views[m].dynsym)
            if (n == name && s.defined) return &s;
        return nullptr;
    }
    const elf_sym *any(const std::string &m, const std::string &name)
    {
        for (const auto &[n, s] : views[m].dynsym)
            if (n == name) return &s;
        return nullptr;
    }
};

TEST_F(LoaderElf, SegmentsArriveAsTheLinkerLaidThemOut)
{
    // The relocation test pairs index 0 with "sdk" as the other module, so index 0 is taken to be
    // main.
    for (int i = 0; i < 2; i++) {
        const std::string m = g_modules[i].name;
        SCOPED_TRACE(m);
        bool ok = false;
        const std::string so = tavo_test::read_file(fixture_dir() + "/" + m + ".so", &ok);
        ASSERT_TRUE(ok);
        const elf_view &v = views[m];
        ASSERT_EQ(v.loads.size(), 3u);
        EXPECT_EQ(g_modules[i].nsyms, v.dynsym_count);
        for (const elf_load &l : v.loads) {
            // Text and read-only bytes: untouched by relocation.
            if (l.flags.find('W') != std::string::npos) {
                EXPECT_EQ(g_modules[i].data_off, l.vaddr);
                EXPECT_EQ(g_modules[i].data_size, l.memsz);
                // Bytes past the file size up to the memory size must be zero, read 8 at a time; a
                // tail shorter than 8 bytes is not checked. The writable segment is never compared
                // with the file, since relocations change it.
                for (uint64_t a = l.vaddr + l.filesz; a + 8 <= l.vaddr + l.memsz; a += 8)
                    ASSERT_EQ(rd64(base(m) + a), 0u) << "bss at " << a;
                continue;
            }
            EXPECT_EQ(0, std::memcmp((const void *)(base(m) + l.vaddr), so.data() + l.offset, l.filesz));
        }
    }
}

TEST_F(LoaderElf, EveryRelocationHasTheValueReadelfImplies)
{
    std::map<std::string, int> types, rules;
    for (int i = 0; i < 2; i++) {
        const std::string m = g_modules[i].name, other = i == 0 ? "sdk" : "main";
        SCOPED_TRACE(m);
        int to_stubs = 0;
        // The rules are tried in order, so each relocation counts under one rule. For example,
        // main_sdk_table_2 is ABS64 against sdk_table with addend 8: main does not define
        // sdk_table, so the word must be base(sdk) plus its value plus 8.
        for (const elf_rela &r : views[m].relocs) {
            SCOPED_TRACE(r.type + " at " + std::to_string(r.offset) + " " + r.sym);
            types[r.type]++;
            const uint64_t got = rd64(base(m) + r.offset);
            if (r.type == "R_AARCH64_RELATIVE") {
                EXPECT_EQ(got, base(m) + (uint64_t)r.addend);
                continue;
            }
            const elf_sym *s = any(m, r.sym);
            ASSERT_NE(s, nullptr);
            if (s->defined) {
                rules["own"]++;
                EXPECT_EQ(got, base(m) + s->value + (uint64_t)r.addend);
            } else if (r.sym == "loader_elf_hle_fn") {
                // The host row wins, though the sdk defines the name too.
                rules["host"]++;
                ASSERT_NE(defined(other, r.sym), nullptr);
                // The addend is removed before the stub slot index is derived from the offset past
                // HLE_STUB_BASE.
                const uint64_t stub = got - (uint64_t)r.addend;
                ASSERT_GE(stub, HLE_STUB_BASE);
                const uint32_t idx = (uint32_t)((stub - HLE_STUB_BASE) / HLE_STUB_SIZE);
                EXPECT_STREQ(hle_stub_name(idx), "loader_elf_hle_fn");
                EXPECT_EQ(hle_stub_fn(idx), &elf_hle_impl);
                to_stubs++;
            } else if (const elf_sym *o = defined(other, r.sym)) {
                rules["other module"]++;
                EXPECT_EQ(got, base(other) + o->value + (uint64_t)r.addend);
            } else if (s->weak) {
                rules["weak"]++;
                EXPECT_EQ(got, 0u);
            } else {
                rules["unimplemented"]++;
                const uint64_t stub = got - (uint64_t)r.addend;
                ASSERT_GE(stub, HLE_STUB_BASE);
                const uint32_t idx = (uint32_t)((stub - HLE_STUB_BASE) / HLE_STUB_SIZE);
                // The address must fall on the start of a slot, not inside one.
                EXPECT_EQ(stub, HLE_STUB_BASE + HLE_STUB_SIZE * idx);
                EXPECT_STREQ(hle_stub_name(idx), r.sym.c_str());
                EXPECT_EQ(hle_stub_fn(idx), nullptr);
                to_stubs++;
            }
        }
        char line[96];
        // %-5s pads to five characters, giving "main " and "sdk  "; to_stubs counts both host and
        // unimplemented bindings.
        std::snprintf(line, sizeof line, "relocated %-5s (%d imports bound to host stubs)\n", m.c_str(), to_stubs);
        EXPECT_NE(log.find(line), std::string::npos) << log;
    }
    // The fixture must exercise every relocation type and binding rule.
    for (const char *t : {"R_AARCH64_RELATIVE", "R_AARCH64_ABS64", "R_AARCH64_GLOB_DAT", "R_AARCH64_JUMP_SLOT"})
        EXPECT_GT(types[t], 0) << t;
    for (const char *r : {"own", "host", "other module", "weak", "unimplemented"}) EXPECT_GT(rules[r], 0) << r;
}

TEST_F(LoaderElf, LooksUpEveryDynamicSymbol)
{
    for (const char *m : {"sdk", "main"}) {
        for (const auto &[name, s] : views[m].dynsym) {
            // Nameless entries and undefined imports are skipped.
            if (!s.defined || name.empty()) continue;
            // "main" is searched first: a name both define resolves there.
            const elf_sym *in_main = defined("main", name);
            const uint64_t want = in_main ? base("main") + in_main->value : base(m) + s.value;
            EXPECT_EQ(loader_find_symbol(name.c_str()), want) << name;
            // The reverse lookup is checked only for functions that main does not shadow, since a
            // shadowed name resolves to main's address.
            if (s.function && !in_main) {
                uint64_t off = 0;
                const char *at = loader_symbol_at(base(m) + s.value, &off);
                ASSERT_NE(at, nullptr) << name;
                // Functions that share a start (none here) would name the first.
                EXPECT_STREQ(at, name.c_str());
                EXPECT_EQ(off, 0u);
            }
        }
    }
    // Undefined in both modules gives 0; the sdk's mangled start is still found.
    EXPECT_EQ(loader_find_symbol("loader_elf_nobody"), 0u);
    EXPECT_NE(loader_find_symbol("_ZN2nn4init5StartEmmPFvvES2_"), 0u);
}

} // namespace
