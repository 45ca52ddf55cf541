/*
 * Tests how the guest's system font is found, decoded and copied into guest memory. Candidates are
 * the `fonts` folder of the working directory, a TOLVENAR_FONT path, and the host's font.
 * Scrambled .bfttf files are unscrambled, and a collection is reduced to its first font. The pl
 * entry points then answer with the font's address and size. Each test runs in a new temporary
 * directory with an empty `fonts` folder, the variable unset and shared_font_reset called, so the
 * search starts over. Bytes are compared by zlib CRC32.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/plat/plat.h"
#include "runtime/core/dispatch/shared_font.h"
#include "tests/runtime/core/dispatch/font_fixtures.h"
#include "tests/support/test_util.h"

using tavo_test::TempDir;
using namespace font_fixtures;

// Bounds of the gathered HLE rows, walked to find the pl entry points by name.
extern "C" hle_row __start_hle_rows[];
extern "C" hle_row __stop_hle_rows[];

namespace {

// Host fonts the fixtures are built from. A missing file fails the test.
const char *const k_dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char *const k_dejavu_bold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
const char *const k_dejavu_mono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

std::string font_bytes(const char *path)
{
    bool ok = false;
    std::string data = tavo_test::read_file(path, &ok);
    EXPECT_TRUE(ok) << path;
    return data;
}

// The guest address lies in this process's memory, so it is read directly.
uint32_t crc_at(uint64_t addr, uint64_t size)
{
    return (uint32_t)crc32(0, reinterpret_cast<const Bytef *>(addr), (uInt)size);
}

uint32_t crc_of(const std::string &s) { return (uint32_t)crc32(0, reinterpret_cast<const Bytef *>(s.data()), (uInt)s.size()); }

class SharedFont : public testing::Test {
protected:
    void SetUp() override
    {
        // The search uses paths relative to the working directory, so each test moves into its
        // temporary directory and TearDown moves back.
        ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        ASSERT_EQ(mkdir("fonts", 0755), 0);
        unsetenv("TOLVENAR_FONT");
        shared_font_reset();
        dejavu = font_bytes(k_dejavu);
    }
    void TearDown() override
    {
        shared_font_reset();
        unsetenv("TOLVENAR_FONT");
        ASSERT_EQ(chdir(old_cwd), 0);
    }
    char old_cwd[PATH_MAX];
    TempDir dir;
    std::string dejavu;
};

TEST_F(SharedFont, ScrambledGameFontIsFoundUnscrambledAndCopied)
{
    ASSERT_TRUE(tavo_test::write_file("fonts/nintendo_udsg-r_std_003.bfttf", scramble(dejavu, SHARED_FONT_KEY)));
    testing::internal::CaptureStderr();
    // The first query runs the search and the load, which is what prints the captured line.
    uint64_t addr = shared_font_address(0);
    uint64_t size = shared_font_size(0);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(addr, 0u);
    // The size is the unscrambled font's, without the 8-byte header.
    ASSERT_EQ(size, dejavu.size());
    EXPECT_EQ(crc_at(addr, size), crc_of(dejavu));
    EXPECT_TRUE(plat_guest_contains(addr, size));
    EXPECT_EQ(err, "[pl] system font fonts/nintendo_udsg-r_std_003.bfttf (" + std::to_string(dejavu.size()) +
                       " bytes)\n");
    // Type 5 without an extension font is the standard font.
    EXPECT_EQ(shared_font_address(5), addr);
    EXPECT_EQ(shared_font_size(5), size);
}

TEST_F(SharedFont, ByteSwappedKeyAndCapitalSuffix)
{
    // A file scrambled with the byte-swapped key is also accepted, and so is an upper-case suffix.
    std::string swapped = scramble(dejavu, __builtin_bswap32(SHARED_FONT_KEY));
    ASSERT_TRUE(tavo_test::write_file("FONT.BFTTF", swapped));
    testing::internal::CaptureStderr();
    // Loads a named file straight into the standard slot, without the search.
    ASSERT_TRUE(shared_font_load_file("FONT.BFTTF", SHARED_FONT_STANDARD));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(crc_at(shared_font_address(0), shared_font_size(0)), crc_of(dejavu));

    // A payload that is not a whole number of words keeps its tail bytes.
    std::string odd = dejavu.substr(0, 1001);
    std::string file = scramble(odd, SHARED_FONT_KEY);
    // The output buffer is the payload's size.
    std::vector<uint8_t> out(file.size() - 8);
    ASSERT_EQ(shared_font_bfttf_decode(reinterpret_cast<const uint8_t *>(file.data()), file.size(), out.data()), 1001u);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 1001), odd);
}

TEST_F(SharedFont, InvalidScrambledFilesAreRejected)
{
    std::string good = scramble(dejavu, SHARED_FONT_KEY);
    std::string wrong_key = scramble(dejavu, 0x12345678);
    std::string too_big = good;
    // The declared size is good.size() - 7, one byte more than the 8-byte-header payload holds.
    put_le32(too_big, 4, (uint32_t)(good.size() - 7) ^ SHARED_FONT_KEY);
    std::string zero_size = good;
    // The size field XORed with the key gives 0, so the declared size is 0.
    put_le32(zero_size, 4, SHARED_FONT_KEY);
    // This decodes, but its payload does not start with a font signature.
    std::string not_a_font = scramble(std::string(64, 'x'), SHARED_FONT_KEY);
    const std::pair<const char *, std::string> cases[] = {
        {"short.bfttf", good.substr(0, 11)}, {"key.bfttf", wrong_key},       {"big.bfttf", too_big},
        {"zero.bfttf", zero_size},           {"plain.bfttf", not_a_font},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(tavo_test::write_file(c.first, c.second));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(shared_font_load_file(c.first, SHARED_FONT_STANDARD)) << c.first;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("[pl] ") + c.first + ": not a valid .bfttf\n");
    }
    // Unreadable files fail silently.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(shared_font_load_file("missing.ttf", SHARED_FONT_STANDARD));
    // A directory cannot be read as a file.
    EXPECT_FALSE(shared_font_load_file(dir.path.c_str(), SHARED_FONT_STANDARD));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(SharedFont, CollectionGivesItsFirstFontStandalone)
{
    std::string bold = font_bytes(k_dejavu_bold), mono = font_bytes(k_dejavu_mono);
    ASSERT_TRUE(tavo_test::write_file("three.ttc", make_collection({dejavu, bold, mono})));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(shared_font_load_file("three.ttc", SHARED_FONT_STANDARD));
    testing::internal::GetCapturedStderr();
    uint64_t addr = shared_font_address(0), size = shared_font_size(0);
    // The copy is read back at its guest address.
    std::string got(reinterpret_cast<const char *>(addr), size);

    // The offset table is the first font's; every table's bytes are the first
    // font's, placed one after the other in record order, each padded to 4.
    EXPECT_EQ(got.substr(0, 12), dejavu.substr(0, 12));
    uint16_t n = be16(dejavu, 4);
    // Table data begins right after the directory: 12 header bytes plus 16 per record.
    uint64_t at = 12 + 16ull * n;
    for (uint16_t t = 0; t < n; t++) {
        size_t rec = 12 + 16 * t;
        EXPECT_EQ(got.substr(rec, 8), dejavu.substr(rec, 8)) << t;
        EXPECT_EQ(be32(got, rec + 12), be32(dejavu, rec + 12)) << t;
        // Each offset field is rewritten to the table's new place.
        EXPECT_EQ(be32(got, rec + 8), at) << t;
        uint32_t len = be32(dejavu, rec + 12);
        EXPECT_EQ(got.substr(at, len), dejavu.substr(be32(dejavu, rec + 8), len)) << t;
        // Rounds up to a multiple of 4, so a length of 0x1235 takes 0x1238 bytes.
        uint64_t padded = (len + 3ull) & ~3ull;
        EXPECT_EQ(got.substr(at + len, padded - len), std::string(padded - len, '\0'));
        at += padded;
    }
    // No bytes follow the last padded table.
    EXPECT_EQ(at, size);
}

TEST_F(SharedFont, SearchOrderAndExtensionFont)
{
    // Only the undashed standard name exists, so the search must go past the dashed one.
    ASSERT_TRUE(tavo_test::write_file("fonts/nintendo_udsgr_std_003.ttf", dejavu));
    std::string bold = font_bytes(k_dejavu_bold);
    ASSERT_TRUE(tavo_test::write_file("fonts/nintendo_ext_003.ttf", bold));
    // A missing file named by the variable only moves the search on.
    setenv("TOLVENAR_FONT", "/nonexistent/font.ttf", 1);
    testing::internal::CaptureStderr();
    uint64_t size = shared_font_size(0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(size, dejavu.size());
    EXPECT_NE(err.find("[pl] system font fonts/nintendo_udsgr_std_003.ttf"), std::string::npos) << err;
    EXPECT_NE(err.find("[pl] system font fonts/nintendo_ext_003.ttf"), std::string::npos) << err;
    // Type 5 gets the extension font when one is found.
    EXPECT_EQ(shared_font_size(5), bold.size());
    EXPECT_EQ(crc_at(shared_font_address(5), shared_font_size(5)), crc_of(bold));
    // Type 3 answers with the standard font.
    EXPECT_EQ(shared_font_size(3), dejavu.size());

    // The variable's file comes first; a reset searches again.
    setenv("TOLVENAR_FONT", k_dejavu_mono, 1);
    // The reset drops the loaded fonts so that the next query searches again.
    shared_font_reset();
    testing::internal::CaptureStderr();
    EXPECT_EQ(shared_font_size(1), font_bytes(k_dejavu_mono).size());
    testing::internal::GetCapturedStderr();

    // Without game fonts the host's font stands in.
    unsetenv("TOLVENAR_FONT");
    unlink("fonts/nintendo_udsgr_std_003.ttf");
    unlink("fonts/nintendo_ext_003.ttf");
    shared_font_reset();
    testing::internal::CaptureStderr();
    // The host font fills the standard slot and, with no extension font, type 5 too.
    EXPECT_EQ(shared_font_size(5), dejavu.size());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[pl] system font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf (" + std::to_string(dejavu.size()) +
                  " bytes)\n");
}

TEST_F(SharedFont, EmptyOrNonFontFilesAreRefusedAndTheSearchGoesOn)
{
    // Each would fill the slot with bytes no font reader takes; the next
    // candidate must be tried instead.
    const std::pair<const char *, std::string> cases[] = {
        {"empty", ""},
        {"text", "this is not a font file at all\n"},
        {"short", dejavu.substr(0, 11)},
        {"zeros", std::string(4096, '\0')},
    };
    for (const auto &c : cases) {
        // Resets for each case so that the bad dashed file is tried first again.
        shared_font_reset();
        ASSERT_TRUE(tavo_test::write_file("fonts/nintendo_udsg-r_std_003.ttf", c.second)) << c.first;
        ASSERT_TRUE(tavo_test::write_file("fonts/nintendo_udsgr_std_003.ttf", dejavu)) << c.first;
        testing::internal::CaptureStderr();
        const uint64_t size = shared_font_size(0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(size, dejavu.size()) << c.first << "\n" << err;
        EXPECT_EQ(crc_at(shared_font_address(0), size), crc_of(dejavu)) << c.first;
        // The refused candidate is logged before the search moves on.
        EXPECT_NE(err.find("[pl] fonts/nintendo_udsg-r_std_003.ttf: not a font\n"), std::string::npos)
            << c.first << "\n" << err;
        EXPECT_NE(err.find("[pl] system font fonts/nintendo_udsgr_std_003.ttf"), std::string::npos) << c.first;
    }
    // OpenType with CFF outlines and the old Apple tag are fonts.
    for (const char *tag : {"OTTO", "true"}) {
        std::string f = dejavu;
        // Replaces the first four bytes with each other signature that is accepted.
        std::memcpy(&f[0], tag, 4);
        ASSERT_TRUE(tavo_test::write_file("tagged.ttf", f));
        testing::internal::CaptureStderr();
        EXPECT_TRUE(shared_font_load_file("tagged.ttf", SHARED_FONT_STANDARD)) << tag;
        testing::internal::GetCapturedStderr();
    }
}

TEST_F(SharedFont, GuestEntryPoints)
{
    // Finds a row by its mangled name.
    auto row = [](const char *name) -> const hle_row * {
        for (hle_row *r = __start_hle_rows; r < __stop_hle_rows; r++)
            if (r->name && !std::strcmp(r->name, name)) return r;
        return nullptr;
    };
    const hle_row *state = row("_ZN2nn2pl22GetSharedFontLoadStateENS0_14SharedFontTypeE");
    const hle_row *address = row("_ZN2nn2pl20GetSharedFontAddressENS0_14SharedFontTypeE");
    const hle_row *size = row("_ZN2nn2pl17GetSharedFontSizeENS0_14SharedFontTypeE");
    ASSERT_TRUE(state && address && size);
    alignas(16) uint64_t x[128] = {};
    auto *cpu = reinterpret_cast<guest_cpu *>(x);
    x[0] = 3;
    // The load state answers 1 before any font file is written.
    state->fn(cpu);
    EXPECT_EQ(x[0], 1u);
    ASSERT_TRUE(tavo_test::write_file("fonts/nintendo_udsg-r_std_003.ttf", dejavu));
    testing::internal::CaptureStderr();
    x[0] = 0;
    // With type 0 in x0, the address query runs the search and returns the guest address in x0.
    address->fn(cpu);
    testing::internal::GetCapturedStderr();
    uint64_t addr = x[0];
    x[0] = 0;
    // The size query also answers in x0.
    size->fn(cpu);
    EXPECT_EQ(x[0], dejavu.size());
    EXPECT_EQ(crc_at(addr, x[0]), crc_of(dejavu));
}

}  // namespace
