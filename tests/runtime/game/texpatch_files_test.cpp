// The game files behind the known textures: archives and bundles read into
// the table (kinds, classes, duplicates, the cap, the pictogram sheet,
// textures of no bytes), and
// every malformed or unsafe input adding nothing without a crash.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "runtime/core/boot.h"
#include "runtime/game/texpatch_internal.h"
#include "tests/runtime/game/texpatch_kit.h"
#include "tests/support/test_util.h"

namespace {

using namespace texpatch_kit;

// A w x h texture of 4 bytes per texel, all set to fill; info 0x1234 checks that the record's info
// reaches the entry.
texture tex(const std::string &name, uint32_t format, uint32_t w, uint32_t h, uint8_t fill)
{
    return {name, format, w, h, bytes((size_t)w * h * 4, fill), 0x1234};
}

struct TexpatchFiles : testing::Test {
    // The known table is global; resetting on both sides keeps each test from seeing another's
    // entries.
    void SetUp() override { texpatch_test_reset(); }
    void TearDown() override { texpatch_test_reset(); }
    static bytes bundle_archive(const std::vector<texture> &t)
    {
        // The bundle is the archive's second file, after an unrelated one whose bytes must not add
        // anything.
        return sarc({{"other/file.bin", bytes(40, 1)}, {"timg/__Combined.bntx", bntx(t)}});
    }
};

TEST_F(TexpatchFiles, ArchiveBundleFillsEntriesByNameAndFormat)
{
    const bytes a = bundle_archive({tex("btn_a_icon", k_rgba8, 8, 8, 1), tex("btn_zr", k_bc3, 8, 8, 2),
                                    tex("outfit_var2", k_bc1, 8, 4, 3), tex("outfit_sleeve", 0x2D06, 8, 8, 4),
                                    tex("unrelated", k_rgba8, 8, 8, 5), tex("heart_2x", k_two, 4, 4, 6)});
    texpatch_read_archive(a.data(), a.size());
    // Six textures give five entries: "unrelated" matches no known kind and is dropped.
    ASSERT_EQ(g_texpatch_known_count, 5);
    struct want {
        const char *name;
        int kind, cls, srgb;
    } rows[] = {{"btn_a_icon", 1, 3, 0}, {"btn_zr", 8, 1, 0}, {"outfit_var2", 19, 4, 0}, {"outfit_sleeve", 21, 2, 1},
                {"heart_2x", 20, 0, 0}};
    for (int i = 0; i < 5; i++) {
        const texpatch_entry &e = g_texpatch_known[i];
        EXPECT_STREQ(e.name, rows[i].name);
        EXPECT_EQ(e.kind, rows[i].kind) << rows[i].name;
        EXPECT_EQ(e.format_class, rows[i].cls) << rows[i].name;
        EXPECT_EQ(e.srgb, rows[i].srgb) << rows[i].name;
        EXPECT_EQ(e.info, 0x1234);
    }
    // 8x4 texels at 4 bytes each, and the entry's bytes begin with the fill value 3.
    EXPECT_EQ(g_texpatch_known[2].size, 8u * 4 * 4);
    EXPECT_EQ(g_texpatch_known[2].data[0], 3);
}

TEST_F(TexpatchFiles, DuplicatesAndTexturesPastTheCapAreNotAdded)
{
    std::vector<texture> many;
    // 98 textures in all; the count must stop at TEXPATCH_MAX_KNOWN rather than grow past it.
    for (int i = 0; i < 97; i++) many.push_back(tex("btn_b" + std::to_string(i), k_rgba8, 4, 4, (uint8_t)i));
    many.push_back(tex("btn_b_again", k_rgba8, 4, 4, 0));
    const bytes b = bntx(many);
    texpatch_read_bntx(b.data(), b.size(), false);
    EXPECT_EQ(g_texpatch_known_count, TEXPATCH_MAX_KNOWN);
    texpatch_test_reset();
    // btn_x matches btn_y in format, size and bytes, differing only in name; only the first is
    // added.
    const bytes d = bntx({tex("btn_y", k_rgba8, 4, 4, 9), tex("btn_x", k_rgba8, 4, 4, 9)});
    texpatch_read_bntx(d.data(), d.size(), false);
    ASSERT_EQ(g_texpatch_known_count, 1);
    EXPECT_STREQ(g_texpatch_known[0].name, "btn_y");
}

// A damaged bundle may give a texture no bytes: such an entry would compare
// nothing and stand for every texture of its size.
TEST_F(TexpatchFiles, TexturesOfNoBytesAreNotAdded)
{
    bytes b = bntx({tex("hidden_icon", k_rgba8, 8, 8, 1), tex("btn_a", k_rgba8, 8, 8, 2)});
    size_t info = 0;
    std::memcpy(&info, &b[64], 8); // the first texture's info record
    std::memset(&b[info + 80], 0, 4); // its data size
    texpatch_read_bntx(b.data(), b.size(), false);
    ASSERT_EQ(g_texpatch_known_count, 1);
    EXPECT_STREQ(g_texpatch_known[0].name, "btn_a");
    EXPECT_EQ(g_texpatch_known[0].size, 8u * 8 * 4);
}

TEST_F(TexpatchFiles, PictogramSheetKeepsRgba8Only)
{
    const bytes b = model(bntx({tex("sheet0", k_rgba8, 8, 8, 1), tex("sheet1", k_bc3, 8, 8, 2)}));
    // The true flag marks the pictogram sheet: of its two textures, only the RGBA8 one is kept.
    texpatch_scan_bntx(b.data(), b.size(), true);
    ASSERT_EQ(g_texpatch_known_count, 1);
    EXPECT_EQ(g_texpatch_known[0].kind, TEXPATCH_KIND_PICTOGRAM);
}

// Malformed inputs by the field they break.
struct bad_case {
    const char *what;
    size_t at; /* offset inside the first texture's bundle, or SIZE_MAX: the archive */
    uint64_t value;
    int width;
};

TEST_F(TexpatchFiles, MalformedBundlesAndArchivesAddNothing)
{
    const bytes good = bntx({tex("btn_a", k_rgba8, 4, 4, 1)});
    const size_t info = 72;  // the first info record (after the 8-byte table)
    // Each case writes value as width bytes at offset at in a copy of the good bundle; offsets
    // inside the info record count from 72. The wrapping values lie near 2^64, so offset plus
    // length overflows, and they must be rejected like those past the end.
    const bad_case bundle_cases[] = {
        {"magic", 0, 0x58544E41, 4},
        {"platform", 32, 0x20205857, 4},
        {"table past the end", 40, 0xFFFFFF00, 8},
        {"table wrapping", 40, ~0ull - 3, 8},
        {"info past the end", 64, good.size() - 100, 8},
        {"info wrapping", 64, ~0ull - 7, 8},
        {"name past the end", info + 96, good.size(), 8},
        {"name wrapping", info + 96, ~0ull - 1, 8},
        {"name length outside", info + 144, 0xFFFF, 2},
        {"levels wrapping", info + 112, ~0ull - 4, 8},
        {"data size past the end", info + 80, 0xFFFFFFF0, 4},
        {"format below", info + 28, 0x0A01, 4},
        {"format above", info + 28, 0x2E01, 4},
        {"format without class", info + 28, 0x1B01, 4},
        {"record magic", info, 0x49545242 ^ 1, 4},
        {"count past the table", 36, 0xFFFFFFFF, 4},
    };
    for (const bad_case &c : bundle_cases) {
        bytes b = good;
        put(b, c.at, c.value, c.width);
        // A count past the table may still read the first texture, so up to one entry is allowed,
        // and the table is cleared for the next case.
        if (std::string(c.what) == "count past the table") {
            texpatch_read_bntx(b.data(), b.size(), false);
            EXPECT_LE(g_texpatch_known_count, 1) << c.what;
            texpatch_test_reset();
            continue;
        }
        texpatch_read_bntx(b.data(), b.size(), false);
        EXPECT_EQ(g_texpatch_known_count, 0) << c.what;
    }
    // Every truncation of the good bundle, from 0 bytes to one byte short, must add nothing.
    for (size_t n = 0; n < good.size(); n++) texpatch_read_bntx(good.data(), n, false);
    EXPECT_EQ(g_texpatch_known_count, 0) << "bundle cut short";

    const bytes arc = bundle_archive({tex("btn_a", k_rgba8, 4, 4, 1)});
    // Entries are 16 bytes and start at 32, so the second entry begins at 48.
    const size_t second = 32 + 16;  // the bundle's entry
    const bad_case archive_cases[] = {
        {"start above end", second + 8, 0x7FFFFFF0, 4},
        {"end past the archive", second + 12, 0x7FFFFFF0, 4},
        {"data offset past the archive", 12, 0xFFFFFFF0, 4},
        {"name outside", second + 4, 0x01FFFFFF, 4},
        {"no name", second + 4, 0x00000004, 4},
        {"file count beyond the entries", 26, 0xFFFF, 2},
    };
    for (const bad_case &c : archive_cases) {
        bytes b = arc;
        put(b, c.at, c.value, c.width);
        texpatch_read_archive(b.data(), b.size());
        EXPECT_EQ(g_texpatch_known_count, 0) << c.what;
    }
    for (size_t n = 0; n < arc.size(); n++) texpatch_read_archive(arc.data(), n);
    EXPECT_EQ(g_texpatch_known_count, 0) << "archive cut short";
    // The unbroken archive still yields its entry, so the zero counts above came from the damage.
    texpatch_read_archive(arc.data(), arc.size());
    EXPECT_EQ(g_texpatch_known_count, 1) << "the unbroken archive";
}

TEST_F(TexpatchFiles, ShortFuzzOfTheReaders)
{
    const bytes arc = bundle_archive({tex("btn_a", k_rgba8, 8, 8, 1), tex("hidden_icon", k_bc1, 8, 8, 2)});
    std::mt19937 rng(5);
    for (int round = 0; round < 3000; round++) {
        bytes b = arc;
        const int flips = 1 + (int)(rng() % 8);
        // One to eight random bytes are overwritten, then up to 63 bytes are cut from the end.
        for (int k = 0; k < flips; k++) b[rng() % b.size()] = (uint8_t)rng();
        b.resize(b.size() - rng() % 64);
        texpatch_read_archive(b.data(), b.size());
        // The same damaged bytes also go straight to the bundle scanner, with the pictogram flag
        // alternating between rounds.
        texpatch_scan_bntx(b.data(), b.size(), round % 2);
        ASSERT_LE(g_texpatch_known_count, TEXPATCH_MAX_KNOWN);
        // Clearing the table before it nears the cap keeps later rounds able to add entries.
        if (g_texpatch_known_count > 80) texpatch_test_reset();
    }
}

TEST_F(TexpatchFiles, OnlyRegularFilesUpToTheCapAreRead)
{
    tavo_test::TempDir dir;
    ASSERT_TRUE(tavo_test::write_file(dir.file("plain"), "0123456789"));
    ASSERT_TRUE(tavo_test::write_file(dir.file("empty"), ""));
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // Links to a device and to a FIFO: neither target is a regular file, so following either link
    // must still be refused.
    ASSERT_EQ(symlink("/dev/zero", dir.file("device").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("fifo").c_str(), dir.file("fifo_link").c_str()), 0);
    // Preset to 99 so the checks below show that size is overwritten.
    uint64_t size = 99;
    uint8_t *p = texpatch_read_file(dir.file("plain").c_str(), 10, &size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(std::memcmp(p, "0123456789", 10), 0);
    std::free(p);
    p = texpatch_read_file(dir.file("empty").c_str(), 10, &size);
    // An empty file still gives a non-null buffer with size 0, unlike the failures below.
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(size, 0u);
    std::free(p);
    for (const char *name : {"fifo", "fifo_link", "device", "missing"}) {
        EXPECT_EQ(texpatch_read_file(dir.file(name).c_str(), 1 << 20, &size), nullptr) << name;
        // Each refusal also sets size to 0.
        EXPECT_EQ(size, 0u);
    }
    // A 10-byte file with a cap of 9: files larger than the cap are refused.
    EXPECT_EQ(texpatch_read_file(dir.file("plain").c_str(), 9, &size), nullptr) << "above the cap";
}

TEST_F(TexpatchFiles, TableComesFromTheRomfsFilesAndLeavesThemAlone)
{
    tavo_test::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("texpatch").c_str(), 0700), 0);
    const bytes ui = bundle_archive({tex("btn_a", k_rgba8, 8, 8, 1), tex("hidden_icon", k_rgba8, 8, 8, 2)});
    const bytes mdl = model(bntx({tex("outfit_base", k_bc1, 8, 8, 3), tex("outfit_var1", k_bc1, 8, 8, 4)}));
    const bytes pict = model(bntx({tex("sheet", k_rgba8, 8, 8, 5)}));
    auto write = [&](const char *name, const bytes &b) {
        ASSERT_TRUE(tavo_test::write_file(dir.file(name), std::string(b.begin(), b.end())));
    };
    write("texpatch/ui2.sarc", ui);
    write("texpatch/model0.bin", mdl);
    write("texpatch/pictogram.bffnt", pict);
    // ui0.sarc is a FIFO here; loading must skip it and leave it a FIFO.
    ASSERT_EQ(mkfifo(dir.file("texpatch/ui0.sarc").c_str(), 0600), 0);
    // g_romfs_dir is pointed at the temp directory and restored before any assertion can end the
    // test early.
    char *saved = g_romfs_dir;
    std::string root = dir.path;
    g_romfs_dir = root.data();
    testing::internal::CaptureStderr();
    texpatch_load_known();
    const std::string log = testing::internal::GetCapturedStderr();
    g_romfs_dir = saved;
    // Five entries: btn_a and hidden_icon from ui2.sarc, outfit_base and outfit_var1 from
    // model0.bin, and the sheet from pictogram.bffnt.
    EXPECT_EQ(log, "[texpatch] 5 known textures (button glyphs, pictogram sheet, hideable icon, outfit)\n");
    EXPECT_EQ(tavo_test::read_file(dir.file("texpatch/ui2.sarc")), std::string(ui.begin(), ui.end()));
    struct stat st;
    ASSERT_EQ(stat(dir.file("texpatch/ui0.sarc").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
