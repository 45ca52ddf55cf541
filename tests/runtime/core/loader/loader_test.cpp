// The guest module loader on games written by nsotool: placement, the
// module records, relocations, the import binding rules, symbol lookups,
// and the fatal stops on damaged files.
#include <gtest/gtest.h>
#include <lz4.h>
#include <lz4hc.h>

#include <cstdlib>
#include <regex>

#include "tests/runtime/core/loader/loader_test_util.h"

using namespace loader_test;

namespace {

// A host implementation of a name that the sdk also defines.
void test_hle_impl(guest_cpu *) {}
// Pairs test_hle_impl with the name loader_test_hle_fn in the host table; the game below has the
// sdk define that same name and main import it, so the tests can see the host row win over the
// guest definition, and see it lose when TOLVENAR_HLE_SKIP matches it.
TAVO_HLE_ROW("loader_test_hle_fn", test_hle_impl);

// Two modules whose imports cover each binding rule: main imports from the sdk and the sdk imports
// main_fn back, so relocations cross both ways. dup_sym is defined twice to show search order,
// main_local is local and so absent from lookups, and weak_nobody and nobody_fn have no definition
// anywhere. init_array has two entries (16 bytes) and fini_array one (8 bytes). Each compress line
// is the default that build() uses when its mask is -1.
const char k_game[] = R"(
module main
compress text data
function main_fn 0x40
function main_local 0x20 local
function main_init 0x10
function main_fini 0x10
function dup_sym 0x10
init main_init
fini main_fini
init_array main_local main_fn
fini_array main_fn
object main_obj data 24 u64 0x1122334455667788 ptr main_local+8 ptr sdk_obj+16
object main_ro rodata 16 text "main"
object main_bss bss 0x8000
import loader_test_hle_fn call data
import sdk_fn call data
import sdk_obj data
import weak_nobody weak call data
import nobody_fn call

module sdk
compress rodata
function sdk_fn 0x40
function loader_test_hle_fn 0x40
function dup_sym 0x10
object sdk_obj data 32 u32 7
object sdk_ptr data 8 ptr main_fn
import main_fn call
)";

// Sizes the buffer to liblz4's worst case, then shrinks it to the length actually written; a
// failed compression returns 0 and leaves the vector empty.
std::vector<uint8_t> liblz4_default(const uint8_t *src, size_t n)
{
    std::vector<uint8_t> out((size_t)LZ4_compressBound((int)n));
    out.resize((size_t)LZ4_compress_default((const char *)src, (char *)out.data(), (int)n, (int)out.size()));
    return out;
}

std::vector<uint8_t> liblz4_hc(const uint8_t *src, size_t n)
{
    std::vector<uint8_t> out((size_t)LZ4_compressBound((int)n));
    // Level 12 is liblz4's highest HC level, which gives a match layout different from the default
    // compressor's output for the same input.
    out.resize((size_t)LZ4_compress_HC((const char *)src, (char *)out.data(), (int)n, (int)out.size(), 12));
    return out;
}

// The stub that a guest address stands for, or -1.
int stub_index(uint64_t addr)
{
    // Accepts addresses from the first stub up to one past the last stub; anything outside that
    // range is not a stub.
    if (addr < HLE_STUB_BASE || addr >= HLE_STUB_BASE + HLE_STUB_SIZE * hle_stub_count()) return -1;
    // Only a stub's first byte counts: HLE_STUB_BASE + 2 * HLE_STUB_SIZE gives 2, while the same
    // address plus 4 gives -1.
    if ((addr - HLE_STUB_BASE) % HLE_STUB_SIZE) return -1;
    return (int)((addr - HLE_STUB_BASE) / HLE_STUB_SIZE);
}

// Every test starts with no modules and decommitted slots, and with both environment variables
// cleared. setenv lasts for the whole process, so TearDown clears them again for whatever test
// runs next.
class Loader : public ::testing::Test {
protected:
    game_dir game;
    void SetUp() override
    {
        reset_modules();
        unsetenv("TOLVENAR_HLE_SKIP");
        unsetenv("TAVO_LIST_IMPORTS");
    }
    void TearDown() override
    {
        unsetenv("TOLVENAR_HLE_SKIP");
        unsetenv("TAVO_LIST_IMPORTS");
    }

    // Captures stderr so that tests can search the loader's log lines. The count is checked with
    // EXPECT rather than ASSERT, so a failed load still lets the test report what it finds in
    // memory.
    std::string load()
    {
        testing::internal::CaptureStderr();
        int n = loader_load(game.exefs.c_str());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(n, 2);
        return err;
    }

    // Each module loads at a fixed base; any name other than main maps to the sdk's base.
    uint64_t base(const std::string &m) { return m == "main" ? LOADER_MAIN_BASE : LOADER_SDK_BASE; }
    uint64_t addr(const std::string &m, const std::string &sym)
    {
        return base(m) + game.modules.at(m).layout.address.at(sym);
    }
    // A GOT slot is 8 bytes, counted from the layout's got offset.
    uint64_t got(const std::string &m, const std::string &sym)
    {
        const nsotool_layout &L = game.modules.at(m).layout;
        return base(m) + L.got + 8 * L.got_slot.at(sym);
    }
    // The first three .got.plt entries are reserved, so slot 0 sits at gotplt + 24, and slot 2 at
    // base + gotplt + 40.
    uint64_t gotplt(const std::string &m, const std::string &sym)
    {
        const nsotool_layout &L = game.modules.at(m).layout;
        return base(m) + L.gotplt + 8 * (3 + L.gotplt_slot.at(sym));
    }
};

TEST_F(Loader, PlacesSegmentsAndFillsTheRecords)
{
    game.build(k_game);
    std::string log = load();
    ASSERT_EQ(g_nmodules, 2);
    for (int i = 0; i < 2; i++) {
        const guest_module &m = g_modules[i];
        const std::string name = i == 0 ? "main" : "sdk";
        SCOPED_TRACE(name);
        const written_module &w = game.modules.at(name);
        const nsotool_image &img = w.image;
        EXPECT_STREQ(m.name, name.c_str());
        EXPECT_EQ(m.base, base(name));
        const uint64_t end = (uint64_t)img.seg_off[2] + img.seg_size[2] + img.bss_size;
        // The module size is the end of data plus bss rounded up to 16 KiB: an end of 0x12345
        // gives 0x14000.
        EXPECT_EQ(m.size, (end + 0x3FFF) / 0x4000 * 0x4000);
        EXPECT_EQ(m.text_off, img.seg_off[0]);
        EXPECT_EQ(m.text_size, img.seg_size[0]);
        EXPECT_EQ(m.ro_off, img.seg_off[1]);
        EXPECT_EQ(m.ro_size, img.seg_size[1]);
        EXPECT_EQ(m.data_off, img.seg_off[2]);
        // The data record counts the bss as part of the data segment.
        EXPECT_EQ(m.data_size, (uint64_t)img.seg_size[2] + img.bss_size);
        EXPECT_EQ(m.dynamic, m.base + w.layout.dynamic);
        EXPECT_EQ(m.symtab, m.base + w.layout.dynsym);
        EXPECT_EQ(m.strtab, m.base + w.layout.dynstr);
        EXPECT_EQ(m.nsyms, w.layout.nsyms);
        // Text and read-only bytes arrive unchanged; the bss is zero.
        EXPECT_EQ(0, std::memcmp((const void *)m.base, img.mem.data(), img.seg_size[0]));
        EXPECT_EQ(0, std::memcmp((const void *)(m.base + img.seg_off[1]), img.mem.data() + img.seg_off[1],
                                 img.seg_size[1]));
        // Samples every 512 bytes from the end of the file data to the end of the rounded module,
        // so the rounding tail is also checked for zeros.
        for (uint64_t a = m.base + img.seg_off[2] + img.seg_size[2]; a < m.base + m.size; a += 512)
            ASSERT_EQ(rd64(a), 0u) << "bss at " << std::hex << a;
        char line[128];
        // %-5s pads the name to five characters ("sdk" becomes "sdk  "), so both modules' lines
        // line up.
        std::snprintf(line, sizeof line, "loaded %-5s at %llx size %llx syms %llu\n", name.c_str(),
                      (unsigned long long)m.base, (unsigned long long)m.size, (unsigned long long)m.nsyms);
        EXPECT_NE(log.find(line), std::string::npos) << log;
    }
    const guest_module &mm = g_modules[0];
    EXPECT_EQ(mm.init, addr("main", "main_init"));
    EXPECT_EQ(mm.fini, addr("main", "main_fini"));
    EXPECT_EQ(mm.init_array, mm.base + game.modules.at("main").layout.init_array);
    // Two 8-byte init_array entries give 16, and one fini_array entry gives 8.
    EXPECT_EQ(mm.init_arraysz, 16u);
    EXPECT_EQ(mm.fini_array, mm.base + game.modules.at("main").layout.fini_array);
    EXPECT_EQ(mm.fini_arraysz, 8u);
    // The sdk declares no init and no init_array, so both stay 0.
    EXPECT_EQ(g_modules[1].init, 0u);
    EXPECT_EQ(g_modules[1].init_arraysz, 0u);
}

TEST_F(Loader, RelocatesAndBindsEveryKindOfImport)
{
    game.build(k_game);
    std::string log = load();

    // RELATIVE, ABS64 against the own and the other module, plain data.
    const uint64_t obj = addr("main", "main_obj");
    EXPECT_EQ(rd64(obj), 0x1122334455667788u);
    // RELATIVE relocation: main's own base plus the local function's offset plus the addend 8.
    EXPECT_EQ(rd64(obj + 8), addr("main", "main_local") + 8);
    EXPECT_EQ(rd64(obj + 16), addr("sdk", "sdk_obj") + 16);
    const uint64_t init_array = g_modules[0].init_array;
    EXPECT_EQ(rd64(init_array), addr("main", "main_local"));
    EXPECT_EQ(rd64(init_array + 8), addr("main", "main_fn"));
    // ABS64 in the other direction: the sdk's pointer resolves to a function in main.
    EXPECT_EQ(rd64(addr("sdk", "sdk_ptr")), addr("main", "main_fn"));

    // A host implementation wins over the sdk's definition.
    for (uint64_t slot : {got("main", "loader_test_hle_fn"), gotplt("main", "loader_test_hle_fn")}) {
        int s = stub_index(rd64(slot));
        ASSERT_GE(s, 0);
        EXPECT_STREQ(hle_stub_name((uint32_t)s), "loader_test_hle_fn");
        EXPECT_EQ(hle_stub_fn((uint32_t)s), &test_hle_impl);
    }
    // The other module's definition.
    EXPECT_EQ(rd64(got("main", "sdk_fn")), addr("sdk", "sdk_fn"));
    EXPECT_EQ(rd64(gotplt("main", "sdk_fn")), addr("sdk", "sdk_fn"));
    EXPECT_EQ(rd64(got("main", "sdk_obj")), addr("sdk", "sdk_obj"));
    EXPECT_EQ(rd64(gotplt("sdk", "main_fn")), addr("main", "main_fn"));
    // A weak import that nobody defines is 0.
    EXPECT_EQ(rd64(got("main", "weak_nobody")), 0u);
    EXPECT_EQ(rd64(gotplt("main", "weak_nobody")), 0u);
    // Anything else gets a stub without a host function.
    int s = stub_index(rd64(gotplt("main", "nobody_fn")));
    ASSERT_GE(s, 0);
    EXPECT_STREQ(hle_stub_name((uint32_t)s), "nobody_fn");
    EXPECT_EQ(hle_stub_fn((uint32_t)s), nullptr);

    // Bound to stubs: the host implementation twice (GOT and PLT) and the
    // unimplemented import once; the weak one does not count.
    EXPECT_NE(log.find("relocated main  (3 imports bound to host stubs)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("relocated sdk   (0 imports bound to host stubs)\n"), std::string::npos) << log;
    // Without TAVO_LIST_IMPORTS, no per-import lines are printed.
    EXPECT_EQ(log.find("[import]"), std::string::npos) << log;
}

TEST_F(Loader, HleSkipBindsToTheGuestDefinition)
{
    game.build(k_game);
    // "hle_f" is only part of the name, yet it is enough to skip the host row. Both slots then
    // take the sdk's address, and the stub count drops from 3 to 1 (only nobody_fn).
    setenv("TOLVENAR_HLE_SKIP", "hle_f", 1);
    std::string log = load();
    EXPECT_EQ(rd64(got("main", "loader_test_hle_fn")), addr("sdk", "loader_test_hle_fn"));
    EXPECT_EQ(rd64(gotplt("main", "loader_test_hle_fn")), addr("sdk", "loader_test_hle_fn"));
    EXPECT_NE(log.find("relocated main  (1 imports bound to host stubs)\n"), std::string::npos) << log;
    EXPECT_EQ(hle_lookup_impl("loader_test_hle_fn"), nullptr);
    setenv("TOLVENAR_HLE_SKIP", "", 1); // empty: skips nothing
    EXPECT_EQ(hle_lookup_impl("loader_test_hle_fn"), &test_hle_impl);
    unsetenv("TOLVENAR_HLE_SKIP");
    EXPECT_EQ(hle_lookup_impl("loader_test_hle_fn"), &test_hle_impl);
    // Lookup itself matches a whole name: a prefix of a registered name finds nothing.
    EXPECT_EQ(hle_lookup_impl("loader_test_hle"), nullptr) << "whole names only";
}

TEST_F(Loader, ListsUnimplementedImports)
{
    game.build(k_game);
    // Even an empty value turns the listing on, so the variable only has to be set.
    setenv("TAVO_LIST_IMPORTS", "", 1);
    std::string log = load();
    EXPECT_NE(log.find("[import] unimplemented main: nobody_fn\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("weak_nobody"), std::string::npos) << log;
    // Every sdk import resolves (main_fn is defined in main), so the sdk lists nothing.
    EXPECT_EQ(log.find("[import] unimplemented sdk"), std::string::npos) << log;
}

TEST_F(Loader, SymbolWithoutIndexUsesTheAddendAlone)
{
    // Mask 0 stores every segment uncompressed, which patch() needs, since it writes through
    // file_offset.
    game.build(k_game, 0);
    // Turn the ABS64 of main_obj+16 into one with symbol index 0.
    const uint64_t target = game.modules.at("main").layout.address.at("main_obj") + 16;
    const uint64_t e = game.rela_entry_for("main", target);
    // Writing only the type into r_info at e + 8 leaves its upper 32 bits, the symbol index, at 0.
    game.patch<uint64_t>("main", e + 8, LOADER_R_AARCH64_ABS64);
    game.patch<int64_t>("main", e + 16, 0x1234);
    load();
    // With no symbol, the target holds the addend 0x1234 alone, without the module base added.
    EXPECT_EQ(rd64(LOADER_MAIN_BASE + target), 0x1234u);
}

// mask selects which segments nsotool compresses (0 stores them all), and compressor produces the
// compressed bytes.
struct compression_case {
    const char *name;
    int mask;
    nsotool_compressor compressor;
};

TEST_F(Loader, CompressedAndStoredSegmentsLoadAlike)
{
    const compression_case cases[] = {
        {"stored", 0, nsotool_lz4_compress},
        {"nsotool lz4", 7, nsotool_lz4_compress},
        {"liblz4", 7, liblz4_default},
        {"liblz4 hc", 5, liblz4_hc},
    };
    // Keeps both module images from the first (stored) case; every later case must match them byte
    // for byte, bss included.
    std::vector<std::vector<uint8_t>> first;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case loads into freshly zeroed slots, so one case's bytes cannot pass for the next
        // case's.
        reset_modules();
        // A separate game_dir gives each case its own temporary exefs folder.
        game_dir g;
        g.build(k_game, c.mask, c.compressor);
        testing::internal::CaptureStderr();
        loader_load(g.exefs.c_str());
        testing::internal::GetCapturedStderr();
        for (int i = 0; i < 2; i++) {
            const guest_module &m = g_modules[i];
            std::vector<uint8_t> snap((const uint8_t *)m.base, (const uint8_t *)(m.base + m.size));
            if (first.size() < 2) first.push_back(snap);
            else EXPECT_TRUE(snap == first[(size_t)i]) << m.name;
        }
    }
}

TEST_F(Loader, FindsSymbolsByName)
{
    game.build(k_game);
    load();
    EXPECT_EQ(loader_find_symbol("main_fn"), addr("main", "main_fn"));
    EXPECT_EQ(loader_find_symbol("sdk_fn"), addr("sdk", "sdk_fn"));
    EXPECT_EQ(loader_find_symbol("sdk_obj"), addr("sdk", "sdk_obj"));
    // Both modules define dup_sym; the result must be main's address.
    EXPECT_EQ(loader_find_symbol("dup_sym"), addr("main", "dup_sym")) << "main is searched first";
    // Lookup by name returns the guest definition even though a host row exists under the same
    // name.
    EXPECT_EQ(loader_find_symbol("loader_test_hle_fn"), addr("sdk", "loader_test_hle_fn"));
    EXPECT_EQ(loader_find_symbol("nobody_fn"), 0u) << "only imported, never defined";
    EXPECT_EQ(loader_find_symbol("main_local"), 0u) << "local symbols are not dynamic";
    EXPECT_EQ(loader_find_symbol(""), 0u);
    EXPECT_EQ(loader_find_symbol(nullptr), 0u);
}

TEST_F(Loader, NamesAddressesByTheNearestFunctionBelow)
{
    game.build(k_game);
    load();
    // Starts off at 1 so the test can see the call overwrite it with 12.
    uint64_t off = 1;
    // Inside a function.
    EXPECT_STREQ(loader_symbol_at(addr("sdk", "sdk_fn") + 12, &off), "sdk_fn");
    EXPECT_EQ(off, 12u);
    // In main's data: the highest function of main (dynamic ones only).
    std::string best;
    uint64_t best_start = 0;
    // The expected name is whichever of main's dynamic functions lies highest, since nsotool
    // decides the layout order; main_local is left out because it is local.
    for (const char *f : {"main_fn", "main_init", "main_fini", "dup_sym"})
        if (addr("main", f) > best_start) best_start = addr("main", f), best = f;
    const uint64_t data = addr("main", "main_obj") + 4;
    EXPECT_EQ(loader_symbol_at(data, &off), best);
    EXPECT_EQ(off, data - best_start);
    // Below every function of the module, and outside every module.
    EXPECT_EQ(loader_symbol_at(LOADER_MAIN_BASE + 4, &off), nullptr);
    // When no symbol covers an address, off receives the address itself.
    EXPECT_EQ(off, LOADER_MAIN_BASE + 4);
    EXPECT_EQ(loader_symbol_at(0x7100000000ull, &off), nullptr);
    EXPECT_EQ(off, 0x7100000000ull);
    // The offset pointer may be null.
    EXPECT_EQ(loader_symbol_at(addr("main", "main_fn"), nullptr), std::string("main_fn"));
}

TEST_F(Loader, MainMayFillItsWholeSlot)
{
    // 0x4000000 bytes end exactly at the sdk's base.
    game.build(k_game, 0);
    const nsotool_image &img = game.modules.at("main").image;
    // Chooses the bss so that data plus bss ends exactly at 0x4000000, with no rounding left over:
    // data ending at 0x9000 gives a bss of 0x3FF7000.
    game.patch_file<uint32_t>("main", NSO_OFF_BSS_SIZE,
                              (uint32_t)(0x4000000 - img.seg_off[2] - img.seg_size[2]));
    load();
    EXPECT_EQ(g_modules[0].size, 0x4000000u);
}

// ---- damaged files: each stops with its fatal line ----

class LoaderDeath : public Loader {
protected:
    // Builds with every segment stored so patch() can reach any image offset. The patches edit
    // only files in the parent process; each loader_load runs in a forked child.
    void SetUp() override
    {
        Loader::SetUp();
        // The child runs the statement right after fork: no re-run of the
        // set-up, so nothing is left behind in the temporary folders.
        GTEST_FLAG_SET(death_test_style, "fast");
        game.build(k_game, 0);
    }
    void expect_fatal(const std::string &pattern)
    {
        // The regex is matched against the child's stderr.
        EXPECT_DEATH(loader_load(game.exefs.c_str()), pattern);
    }
    const nsotool_layout &layout(const std::string &m) { return game.modules.at(m).layout; }
};

TEST_F(LoaderDeath, MissingOrForeignFile)
{
    // main still loads fine, so the first failure names sdk.
    std::remove((game.exefs + "/sdk").c_str());
    expect_fatal("FATAL: cannot load .*/exefs/sdk\n");
    game.modules.at("main").file[0] = 'X';
    game.write();
    expect_fatal("not an NSO file.*\nFATAL: cannot load .*/exefs/main\n");
    game.modules.at("main").file.resize(0x80);
    // The first byte is set to 'N' while the file is cut to 0x80 bytes, so the error moves past
    // the "not an NSO file" check to the length check.
    game.modules.at("main").file[0] = 'N';
    game.write();
    expect_fatal("header is cut short\nFATAL: cannot load .*/exefs/main\n");
}

TEST_F(LoaderDeath, SegmentOneByteShortNamesItsIndex)
{
    // Mask 7 compresses the data segment, so its recorded size is checked against what lz4
    // actually produces.
    game.build(k_game, 7);
    const uint32_t data_size = game.modules.at("sdk").image.seg_size[2];
    // 0x38 is segment 2's size field (0x18 + 16 * 2), the same layout file_offset reads. Raising
    // it by one makes decompression fall one byte short.
    game.patch_file<uint32_t>("sdk", 0x38, data_size + 1);
    char want[128];
    std::snprintf(want, sizeof want, "FATAL: lz4 .*/exefs/sdk seg 2: %u != %u\n", data_size, data_size + 1);
    expect_fatal(want);
}

TEST_F(LoaderDeath, SegmentsOutsideTheFileOrTheImage)
{
    const uint32_t size = (uint32_t)game.modules.at("main").file.size();
    // 0x10 is the text segment's file offset; size - 8 leaves fewer bytes than the segment needs.
    game.patch_file<uint32_t>("main", 0x10, size - 8); // text's file offset
    expect_fatal("text segment .* lies outside the file .*\nFATAL: cannot load .*/main\n");
    // Rebuilding rewrites clean files, so each check sees only its own damage.
    game.build(k_game, 7);
    game.patch_file<uint32_t>("main", 0x60 + 4, size); // read-only's compressed size
    expect_fatal("read-only segment .* lies outside the file .*\nFATAL: cannot load .*/main\n");
    game.build(k_game, 0);
    // 0x14 is the text segment's memory offset.
    game.patch_file<uint32_t>("main", 0x14, 0x100000); // text's memory offset
    expect_fatal("text segment .* lies outside the image .*\nFATAL: cannot load .*/main\n");
}

TEST_F(LoaderDeath, ImageLargerThanItsSlot)
{
    const nsotool_image &img = game.modules.at("main").image;
    game.patch_file<uint32_t>("main", NSO_OFF_BSS_SIZE,
                              (uint32_t)(0x4000000 - img.seg_off[2] - img.seg_size[2] + 1));
    expect_fatal("does not fit below 7004000000\nFATAL: cannot load .*/main\n");
    game.build(k_game, 0);
    // The sdk's slot ends at the stub area.
    game.patch_file<uint32_t>("sdk", NSO_OFF_BSS_SIZE, 0xFFFFFFFFu);
    expect_fatal("does not fit below 7080000000\nFATAL: cannot load .*/sdk\n");
}

TEST_F(LoaderDeath, Mod0AndDynamicSection)
{
    game.patch<uint32_t>("main", layout("main").mod0, 0x5844'4f4d); // "MODX"
    expect_fatal("FATAL: main: no MOD0 header at image offset");
    game.build(k_game, 0);
    // Image offset 4 holds the MOD0 position, which the message echoes in hex.
    game.patch<uint32_t>("sdk", 4, 0x7fffffff);
    expect_fatal("FATAL: sdk: no MOD0 header at image offset 7fffffff\n");
    game.build(k_game, 0);
    // Point the dynamic section at the last 8 bytes of the image.
    const nsotool_image &img = game.modules.at("main").image;
    // The same 16 KiB rounding as the module size.
    const uint64_t image_end = ((uint64_t)img.seg_off[2] + img.seg_size[2] + img.bss_size + 0x3FFF) & ~0x3FFFull;
    // The dynamic offset at mod0 + 4 is relative to MOD0. It is set so the first 16-byte entry
    // starts 8 bytes before the end and runs past it.
    game.patch<int32_t>("main", layout("main").mod0 + 4, (int32_t)(image_end - 8 - layout("main").mod0));
    expect_fatal("FATAL: main: dynamic section at .* runs outside the module\n");
}

TEST_F(LoaderDeath, TablesOutsideTheModule)
{
    // The entry's value sits 8 bytes after its tag; 0x40000000 lies far past the module.
    game.patch<uint64_t>("main", game.dynamic_entry("main", LOADER_DT_HASH) + 8, 0x40000000);
    expect_fatal("FATAL: main: hash table .* lies outside the module\n");
    game.build(k_game, 0);
    game.patch<uint32_t>("main", layout("main").hash + 4, 0x100000); // symbol count
    expect_fatal("FATAL: main: symbol table .* lies outside the module\n");
    game.build(k_game, 0);
    game.patch<uint64_t>("sdk", game.dynamic_entry("sdk", LOADER_DT_STRTAB) + 8, 0x40000000);
    expect_fatal("FATAL: sdk: string table .* lies outside the module\n");
    game.build(k_game, 0);
    // Symbols are 24 bytes each, and the name offset is their first field; this one belongs to
    // symbol 2.
    game.patch<uint32_t>("main", layout("main").dynsym + 24 * 2, 0x7fffffff); // a name offset
    expect_fatal("FATAL: main: name of symbol 2 lies outside the module\n");
    game.build(k_game, 0);
    game.patch<uint64_t>("main", game.dynamic_entry("main", LOADER_DT_INIT_ARRAYSZ) + 8, 0x10000000);
    expect_fatal("FATAL: main: init array .* lies outside the module\n");
    game.build(k_game, 0);
    game.patch<uint64_t>("main", game.dynamic_entry("main", LOADER_DT_RELASZ) + 8, 0x10000000);
    expect_fatal("FATAL: main: relocation table .* lies outside the module\n");
}

TEST_F(LoaderDeath, RelocationEntries)
{
    const uint64_t first = layout("main").rela;
    // An entry begins with its target offset; the message shows the base plus this offset.
    game.patch<uint64_t>("main", first, 0x10000000); // target offset
    expect_fatal("FATAL: main: relocation target 7010000000 lies outside the module\n");
    game.build(k_game, 0);
    // A target whose 8 bytes would cross the image's end.
    const nsotool_image &img = game.modules.at("main").image;
    const uint64_t image_end = ((uint64_t)img.seg_off[2] + img.seg_size[2] + img.bss_size + 0x3FFF) & ~0x3FFFull;
    // The target's first 4 bytes lie inside the image and its last 4 outside.
    game.patch<uint64_t>("main", first, image_end - 4);
    expect_fatal("FATAL: main: relocation target .* lies outside the module\n");
    game.build(k_game, 0);
    const uint64_t e = game.rela_entry_for("main", layout("main").got + 8 * layout("main").got_slot.at("sdk_fn"));
    // The symbol index goes in r_info's upper 32 bits. nsyms is one past the last valid index.
    game.patch<uint64_t>("main", e + 8, (uint64_t)layout("main").nsyms << 32 | LOADER_R_AARCH64_GLOB_DAT);
    char want[128];
    std::snprintf(want, sizeof want, "FATAL: main: relocation symbol %u is beyond the %u symbols\n",
                  layout("main").nsyms, layout("main").nsyms);
    expect_fatal(want);
    game.build(k_game, 0);
    // The sdk's first PLT relocation, kept on symbol 1 but given type 1028, which the loader
    // rejects.
    game.patch<uint64_t>("sdk", layout("sdk").jmprel + 8, 1ull << 32 | 1028);
    expect_fatal("FATAL: sdk: reloc type 1028\n");
}

} // namespace

namespace {

// The demo game's imports, as the build wrote them: every binding rule.
struct demo_binding {
    const char *module, *symbol;
    // The way one import's slots are expected to be filled.
    enum { host_row, sdk_symbol, main_symbol, weak_zero, unimplemented } rule;
};

TEST(LoaderDemo, EveryBindingRuleOfTheDemoGame)
{
    reset_modules();
    // The demo files must be prebuilt; the assertion message names the build target.
    const std::string exefs = tavo_test::package_dir() + "/targets/exefs";
    ASSERT_TRUE(tavo_test::file_exists(exefs + "/main") && tavo_test::file_exists(exefs + "/sdk"))
        << "no demo game in " << exefs << " (target tavo_demo_files)";
    testing::internal::CaptureStderr();
    ASSERT_EQ(loader_load(exefs.c_str()), 2);
    testing::internal::GetCapturedStderr();

    // Every symbol relocation of both modules, read from the loaded tables.
    std::map<std::string, std::vector<uint64_t>> values; // "module:symbol" -> value per relocation
    for (int i = 0; i < g_nmodules; i++) {
        const guest_module &m = g_modules[i];
        // Start address and byte size of the RELA table and of the JMPREL table, left at 0 when a
        // tag is absent.
        uint64_t tables[2][2] = {};
        // 16-byte dynamic entries, read until tag 0.
        for (uint64_t p = m.dynamic; rd64(p); p += 16) {
            const uint64_t tag = rd64(p), val = rd64(p + 8);
            if (tag == LOADER_DT_RELA) tables[0][0] = m.base + val;
            if (tag == LOADER_DT_RELASZ) tables[0][1] = val;
            if (tag == LOADER_DT_JMPREL) tables[1][0] = m.base + val;
            if (tag == LOADER_DT_PLTRELSZ) tables[1][1] = val;
        }
        for (auto &t : tables)
            for (uint64_t e = t[0]; e < t[0] + t[1]; e += 24) {
                const uint64_t sym = rd64(e + 8) >> 32;
                if (!sym) continue;
                uint32_t name;
                // A symbol's first 4 bytes are its name offset into the string table.
                std::memcpy(&name, (const void *)(m.symtab + 24 * sym), 4);
                // Records the value the loader wrote at the target; an import with several
                // relocations collects one value per relocation.
                values[std::string(m.name) + ":" + (const char *)(m.strtab + name)].push_back(
                    rd64(m.base + rd64(e)));
            }
    }
    const demo_binding want[] = {
        {"main", "nvnBootstrapLoader", demo_binding::host_row},
        {"main", "_ZN2nn2os11SleepThreadENS_8TimeSpanE", demo_binding::sdk_symbol},
        {"main", "_ZN2nn2fs8MountRomEPKcPvm", demo_binding::unimplemented},
        {"main", "_ITM_registerTMCloneTable", demo_binding::weak_zero},
        {"sdk", "nnMain", demo_binding::main_symbol},
        {"sdk", "nninitStartup", demo_binding::weak_zero},
    };
    for (const auto &w : want) {
        SCOPED_TRACE(std::string(w.module) + ":" + w.symbol);
        const auto &v = values[std::string(w.module) + ":" + w.symbol];
        ASSERT_FALSE(v.empty()) << "the demo does not import it";
        for (uint64_t x : v) {
            // Computed for every value but used only by the stub rules, which first assert that x
            // is exactly a stub's start.
            const uint32_t stub = (uint32_t)((x - HLE_STUB_BASE) / HLE_STUB_SIZE);
            switch (w.rule) {
            case demo_binding::host_row:
                ASSERT_EQ(x, HLE_STUB_BASE + HLE_STUB_SIZE * stub);
                EXPECT_STREQ(hle_stub_name(stub), w.symbol);
                EXPECT_NE(hle_stub_fn(stub), nullptr);
                EXPECT_NE(loader_find_symbol(w.symbol), 0u) << "the sdk defines it too";
                break;
            case demo_binding::unimplemented:
                ASSERT_EQ(x, HLE_STUB_BASE + HLE_STUB_SIZE * stub);
                EXPECT_STREQ(hle_stub_name(stub), w.symbol);
                EXPECT_EQ(hle_stub_fn(stub), nullptr);
                break;
            case demo_binding::sdk_symbol:
                EXPECT_EQ(x, loader_find_symbol(w.symbol));
                // Addresses in the sdk lie at or above its base, and main's lie below it.
                EXPECT_GE(x, LOADER_SDK_BASE);
                break;
            case demo_binding::main_symbol:
                EXPECT_EQ(x, loader_find_symbol(w.symbol));
                EXPECT_LT(x, LOADER_SDK_BASE);
                break;
            case demo_binding::weak_zero: EXPECT_EQ(x, 0u); break;
            }
        }
    }
    // This name must also resolve to an address in one of the loaded modules.
    EXPECT_NE(loader_find_symbol("_ZN2nn4init5StartEmmPFvvES2_"), 0u);
}

} // namespace
