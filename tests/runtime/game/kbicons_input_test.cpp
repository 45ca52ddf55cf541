// Layout files the keyboard icons must serve as they are: each bad input
// gives no result, at most one line, no crash and nothing written outside
// the cache folder; key layouts of injected rows; a short seeded fuzz of
// the parser; and the switch in the virtual RomFS.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <random>
#include <sys/stat.h>

#include "runtime/core/settings.h"
#include "runtime/services/rvfs.h"
#include "tests/runtime/game/kbicons_fixture.h"

namespace {

using kbkit::put32;

// No members of its own: the input tests use KbiconsTest as it stands.
class KbiconsInput : public KbiconsTest {};

// A 256x128 key atlas in RGBA8 in a one-texture layout, the valid file that most rows below
// damage.
std::vector<uint8_t> atlas() { return kbkit::atlas_file(256, KBICONS_FORMAT_RGBA8); }

// Takes the file by value and writes a little-endian 32-bit word at byte offset at; at plus four
// must stay within the file.
std::vector<uint8_t> changed(std::vector<uint8_t> file, uint32_t at, uint32_t value)
{
    put32(&file[at], value);
    return file;
}

// Shortens the copy to size bytes, or pads it with zeros if size is larger.
std::vector<uint8_t> cut(std::vector<uint8_t> file, size_t size)
{
    file.resize(size);
    return file;
}

// A w x h texture of opaque white texels, for sizes the parser must refuse, such as a height that
// is not half the width.
std::vector<uint8_t> atlas_of(int w, int h, uint32_t format = KBICONS_FORMAT_RGBA8)
{
    std::vector<uint8_t> img((size_t)w * h * 4, 0xff);
    const std::vector<uint8_t> texels = kbkit::gob_texels(img, w, h, format);
    return kbkit::layout({{texels, w, h, format}});
}

TEST_F(KbiconsInput, BadLayoutsAreServedAsTheyAre)
{
    // The first entry of the table, at 0x80 + 0x10 = 0x90: its word at +4 is the data offset from
    // the section and its word at +8 is the data size.
    const uint32_t entry = kbkit::kSection + kbkit::kEntries;
    // The xbc1 copy: a 48-byte header with the unpacked length at offset 8 and the packed length
    // at 12, then the zlib stream.
    std::vector<uint8_t> packed = kbkit::xbc1(atlas());
    struct row {
        const char *what;
        std::vector<uint8_t> file;
    };
    // 64 bytes of 0x33 follow the texture, so the last texture's data no longer ends the file.
    std::vector<uint8_t> trailing = atlas();
    trailing.resize(trailing.size() + 64, 0x33);
    // Each row damages one thing. For the cut stream, 200 bytes are removed and the packed length
    // becomes size - 248: the size - 200 bytes left, minus the 48-byte header. Only the stream
    // itself is short. The footer's format word sits at size - 16, and LBIM at size - 4.
    const row rows[] = {
        {"xbc1 claiming 4 GiB", changed(packed, 8, 0xffffffffu)},
        {"xbc1 claiming more than zlib can give", changed(packed, 8, 2000u * kbkit::get32(&packed[12]))},
        {"a cut zlib stream", changed(cut(packed, packed.size() - 200), 12, (uint32_t)packed.size() - 248)},
        {"xbc1 stream past the end", changed(packed, 12, (uint32_t)packed.size())},
        {"wrong magic", changed(atlas(), 0, 0x44484158)},
        {"short plain file", cut(atlas(), 4095)},
        {"section past the end", changed(atlas(), 36, (uint32_t)atlas().size() - 4)},
        {"section wrapping 32 bits", changed(atlas(), 36, 0xfffffffcu)},
        {"entries past the end", changed(atlas(), kbkit::kSection, 0x7ffffff0u)},
        {"entries wrapping 32 bits", changed(atlas(), kbkit::kSection, 0xfffffff8u)},
        {"data past the end", changed(atlas(), entry + 4, (uint32_t)atlas().size())},
        {"data wrapping 32 bits", changed(atlas(), entry + 4, 0xffffff00u)},
        {"size wrapping 32 bits", changed(atlas(), entry + 8, 0xfffffff0u)},
        {"size under a footer", changed(atlas(), entry + 8, 39)},
        {"no LBIM", changed(atlas(), (uint32_t)atlas().size() - 4, 0)},
        {"two textures", changed(atlas(), kbkit::kSection + 4, 2)},
        {"no texture", changed(atlas(), kbkit::kSection + 4, 0)},
        {"520x260", atlas_of(520, 260)},
        {"height not half the width", atlas_of(256, 64)},
        {"width not a multiple of 8", atlas_of(252, 126)},
        {"unknown format", changed(atlas(), (uint32_t)atlas().size() - 16, 38)},
        {"bytes after the texture data", trailing},
        {"entry table after the texture data", changed(atlas(), kbkit::kSection, (uint32_t)atlas().size() - 12 - kbkit::kSection)},
    };
    // Every row is written to the same button.wilay, replacing the previous one.
    for (const row &r : rows) {
        const std::string path = put("button.wilay", r.file);
        const made m = make(path);
        EXPECT_FALSE(m.served) << r.what;
        // A refused file may log at most one line.
        EXPECT_LE(std::count(m.log.begin(), m.log.end(), '\n'), 1) << r.what << "\n" << m.log;
        // A refused file leaves nothing in the cache.
        EXPECT_TRUE(cache_files().empty()) << r.what;
        // The input on disk stays byte for byte as written.
        EXPECT_TRUE(tavo_test::read_file(path) == std::string(r.file.begin(), r.file.end())) << r.what;
    }
}

TEST_F(KbiconsInput, OnlyRegularFilesUpToTheCap)
{
    // The fifo lives in the fixture's folder, and button.wilay links to it by absolute path.
    ASSERT_EQ(mkfifo("fifo", 0644), 0);
    ASSERT_EQ(symlink((dir.path + "/fifo").c_str(), (images + "button.wilay").c_str()), 0);
    ASSERT_EQ(symlink("/dev/zero", (images + "icon_button.wilay").c_str()), 0);
    const int fd = open((images + "icon_button_hud.wilay").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> good = atlas();
    ASSERT_EQ(write(fd, good.data(), good.size()), (ssize_t)good.size());
    ASSERT_EQ(ftruncate(fd, (off_t)KBICONS_FILE_MAX + 1), 0);  // sparse: no disk used
    close(fd);
    // The last name was never created, so a missing file is covered too; none of the four may give
    // a result or a log line.
    for (const char *name : {"button.wilay", "icon_button.wilay", "icon_button_hud.wilay", "icon_button_deco.wilay"}) {
        const made m = make(images + name);
        EXPECT_FALSE(m.served) << name;
        EXPECT_EQ(m.log, "") << name;
    }
    EXPECT_TRUE(cache_files().empty());
}

TEST_F(KbiconsInput, NoFontNoDrawing)
{
    // One path does not exist and the other is a file that is not a font. The list then holds no
    // usable font while the layout itself is valid, so the single line must name the font.
    static const char *const fonts[] = {"/nonexistent.ttf", "/etc/hostname"};
    kbicons_font_candidates(fonts, 2);
    const made m = make(put("button.wilay", atlas()));
    EXPECT_FALSE(m.served);
    EXPECT_EQ(m.log, "[kbicons] no system font\n");
}

TEST_F(KbiconsInput, KeyLayoutsOfInjectedRows)
{
    // Texture 0 a key of 32x32, 1 one of 132x132, 2 one of 6x6.
    std::vector<uint8_t> key((size_t)32 * 32 * 4, 0), big((size_t)132 * 132 * 4, 0);
    // A 32-cell key fills texture 0; a 128-cell key sits in the corner of the 132x132 texture 1.
    kbkit::draw_key(key, 32, 0, 0, 32);
    kbkit::draw_key(big, 132, 0, 0, 128);
    const std::vector<uint8_t> file = kbkit::layout({
        {kbkit::gob_texels(key, 32, 32, KBICONS_FORMAT_RGBA8), 32, 32, KBICONS_FORMAT_RGBA8},
        {kbkit::gob_texels(big, 132, 132, KBICONS_FORMAT_RGBA8), 132, 132, KBICONS_FORMAT_RGBA8},
        {std::vector<uint8_t>(512, 0), 6, 6, KBICONS_FORMAT_RGBA8},
    });
    // The file has three textures, so texture 7 does not exist, and the log below reports it as no
    // texture.
    const kbicons_key_row rows[] = {{"keys.wilay", 0, 1}, {"keys.wilay", 1, 1}, {"keys.wilay", 2, 1},
                                    {"keys.wilay", 7, 1}, {"other.wilay", 0, 1}};
    kbicons_set_key_rows(rows, 5);
    // Slot 1 is bound to key code 44, which the label table turns into ␣.
    g_bind_key[1] = 44;
    const std::string path = put("keys.wilay", file);
    EXPECT_TRUE(kbicons_wanted(path.c_str()));
    const made m = make(path);
    ASSERT_TRUE(m.served) << m.log;
    // Texture 0 is rewritten in place, so the file keeps its length.
    ASSERT_EQ(m.bytes.size(), file.size()) << "a key layout keeps its length";
    EXPECT_NE(m.log.find("[kbicons] " + path + " #0: 32x32 key drawn (format 37 -> BC3)\n"), std::string::npos) << m.log;
    EXPECT_EQ(m.log.find("#1"), std::string::npos) << "a key wider than 128 is passed over quietly";
    EXPECT_NE(m.log.find("[kbicons] " + path + " #2: 6x6 format 37 not decoded\n"), std::string::npos) << m.log;
    EXPECT_NE(m.log.find("[kbicons] " + path + " #7: no texture\n"), std::string::npos) << m.log;
    // Texture 0 now holds BC3 with the new footer; the 132 one is unchanged.
    const uint8_t *data = m.bytes.data() + kbkit::kDataAt;
    // Texture 0's data size, read from the input's first entry; the rewritten footer is its last
    // 40 bytes.
    const uint32_t size0 = kbkit::get32(&file[kbkit::kSection + kbkit::kEntries + 8]);
    const uint8_t *end0 = data + size0;
    // The new texel size: a 32x32 BC3 texture has 8 blocks of 16 bytes per row, so 128 bytes,
    // times 8 block rows, in the GOB layout.
    EXPECT_EQ(kbkit::get32(end0 - 40), (uint32_t)kbicons_gob_size(16 * 8, 8));
    // The words at end - 36 and end - 8 must be kept. The width 32 sits at end - 32 and the BC3
    // format code 68 at end - 16.
    EXPECT_EQ(kbkit::get32(end0 - 36), kbkit::kKeptWord);
    EXPECT_EQ(kbkit::get32(end0 - 32), 32u);
    EXPECT_EQ(kbkit::get32(end0 - 16), 68u);
    EXPECT_EQ(kbkit::get32(end0 - 8), kbkit::kOldWord);
    // Texture 1's data offset, read from the second entry 12 bytes further on, relative to the
    // section start.
    const uint32_t at1 = kbkit::kSection + kbkit::get32(&file[kbkit::kSection + kbkit::kEntries + 12 + 4]);
    // Texture 1 must match the input over its whole data size.
    EXPECT_EQ(std::memcmp(&m.bytes[at1], &file[at1], kbkit::get32(&file[kbkit::kSection + kbkit::kEntries + 12 + 8])), 0);
    kbicons_set_key_rows(nullptr, 0);
    EXPECT_FALSE(kbicons_wanted(path.c_str())) << "the built-in rows name no file";
}

TEST_F(KbiconsInput, ShortFuzzOfTheParser)
{
    const std::vector<uint8_t> plain = kbkit::atlas_file(256, KBICONS_FORMAT_BC7);
    const std::vector<uint8_t> packed = kbkit::xbc1(plain);
    // The seed is fixed, so every run builds the same 150 files.
    std::mt19937 rng(0x6b62);
    // The header words the parser reads first: the xbc1 lengths at 8 and 12, the section offset at
    // 36, the entry table offset, the texture count, and the first entry's data offset and size.
    const uint32_t hot[] = {8, 12, 36, kbkit::kSection, kbkit::kSection + 4, kbkit::kSection + kbkit::kEntries + 4,
                            kbkit::kSection + kbkit::kEntries + 8};
    for (int i = 0; i < 150; i++) {
        // One file in three starts from the xbc1 copy.
        std::vector<uint8_t> f = i % 3 == 0 ? packed : plain;
        const int edits = 1 + (int)(rng() % 4);
        for (int e = 0; e < edits; e++) {
            if (rng() % 2) {
                // Taking the offset modulo size - 4 keeps the word inside the file. Two writes in
                // three use a fully random word; the rest use a value up to size + 64, close to
                // real lengths.
                put32(&f[hot[rng() % 7] % (f.size() - 4)], rng() % 3 ? rng() : (uint32_t)(rng() % (f.size() + 64)));
            } else {
                // tail is one of 40, 36, ..., 4, so the edit hits one footer word, with a value
                // under 600.
                const uint32_t tail = 40 - 4 * (rng() % 10);
                if (f.size() > tail + 4) put32(&f[f.size() - tail], rng() % 600);
            }
        }
        // One file in five is cut to a random shorter length.
        if (rng() % 5 == 0) f.resize(rng() % f.size());
        // The result is not checked; the loop only has to finish without a crash.
        make(put("icon_button_deco.wilay", f));
    }
    // rfind at position 0 tests for a prefix: any cached file must be named after the fuzzed
    // layout.
    for (const std::string &name : cache_files()) EXPECT_EQ(name.rfind("icon_button_deco.wilay_", 0), 0u) << name;
}

TEST_F(KbiconsInput, TheSwitchDecidesInTheVirtualRomfs)
{
    const std::vector<uint8_t> file = atlas();
    put("button.wilay", file);
    const std::string ini = dir.path + "/tavo.ini";
    // The settings file and a mods folder that does not exist, both under the fixture's folder.
    setenv("TAVO_INI", ini.c_str(), 1);
    setenv("TAVO_MODS_DIR", (dir.path + "/no_mods").c_str(), 1);
    const std::string original(file.begin(), file.end());
    // The off case runs first, because a cache file written by the on run would remain and break
    // the off run's count of 0.
    for (const char *text : {"mod_icons_keyboard = 0\n", "mod_icons_keyboard = 1\n"}) {
        ASSERT_TRUE(tavo_test::write_file(ini, text));
        settings_reset_defaults();
        settings_load();
        char err[256] = "";
        testing::internal::CaptureStderr();
        ASSERT_TRUE(rvfs_init((dir.path + "/romfs").c_str(), err, sizeof err)) << err;
        // The init's output is captured and discarded.
        testing::internal::GetCapturedStderr();
        std::string image(rvfs_size(), 0);
        ASSERT_EQ((uint64_t)rvfs_read(&image[0], image.size(), 0), image.size());
        // The character before the newline, either 0 or 1.
        const bool on = text[std::strlen(text) - 2] == '1';
        // With the switch off, the original bytes appear in the image; with it on, they are
        // replaced and one cache file is written.
        EXPECT_EQ(image.find(original) != std::string::npos, !on) << text;
        EXPECT_EQ(cache_files().size(), on ? 1u : 0u) << text;
    }
    unsetenv("TAVO_INI");
    unsetenv("TAVO_MODS_DIR");
    // Defaults are restored so the loaded switch does not reach later tests.
    settings_reset_defaults();
}

}  // namespace
