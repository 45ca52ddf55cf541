// Identification of uploads against the known textures and the patch it
// leads to, without the guest window, so that the sanitizer sees every row
// the patches read and write in a buffer sized as the upload path sizes it
// (by the upload's own format): an entry stands only for uploads stored in
// its class's blocks, never for one of another class whose leading bytes
// are the same, and an entry of no bytes stands for nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/game/texpatch_internal.h"
#include "tests/runtime/game/texpatch_kit.h"

namespace {

constexpr uint32_t k_rgba8 = 37, k_bc1 = 65, k_bc3 = 68, k_two = 75, k_depth32 = 51;
constexpr uint32_t k_astc4x4 = NVN_FORMAT_ASTC_FIRST, k_astc8x8 = NVN_FORMAT_ASTC_FIRST + 7;
constexpr uint32_t k_size = 16; // texels across and down
constexpr uint64_t k_storage = 0x10000; // where the uploads' storage is said to lie

// The uploads' storage as the comparison reads it: the entry's own bytes.
std::vector<uint8_t> g_storage;
bool storage_equal(const nvn_texture *, const uint8_t *data, uint64_t n)
{
    return n <= g_storage.size() && std::memcmp(g_storage.data(), data, n) == 0;
}

struct TexpatchMatch : testing::Test {
    void SetUp() override
    {
        texpatch_test_reset();
        setenv("TOLVENAR_HIDE_HERO", "1", 1); // the hidden icon's patch zeroes its rows
        testing::internal::CaptureStderr();
    }
    void TearDown() override
    {
        testing::internal::GetCapturedStderr();
        unsetenv("TOLVENAR_HIDE_HERO");
        texpatch_test_reset();
    }
    // A hideable icon of the class holding `bytes` bytes, all 0x5A.
    static int32_t add_icon(uint8_t cls, uint32_t bytes)
    {
        texpatch_entry &e = g_texpatch_known[g_texpatch_known_count];
        e = texpatch_entry{};
        e.kind = TEXPATCH_KIND_HIDDEN;
        e.format_class = cls;
        e.width = e.height = k_size;
        e.size = bytes;
        e.data = static_cast<uint8_t *>(std::malloc(bytes ? bytes : 1));
        std::memset(e.data, 0x5A, bytes);
        std::snprintf(e.name, sizeof e.name, "icon%d", g_texpatch_known_count);
        g_storage.assign(e.data, e.data + bytes);
        return g_texpatch_known_count++;
    }
    // What the upload path does with level 0 of the upload: identify it and
    // patch its linear data, in a buffer of exactly the upload's rows.
    static int32_t upload_and_patch(uint32_t format, std::vector<uint8_t> *level)
    {
        nvn_texture t = texpatch_kit::texture_record(format, k_size, k_size, 1);
        t.address = k_storage;
        const int32_t index = texpatch_match(&t, tegra_total_size(&t.layout), storage_equal);
        const nvn_format_entry *f = nvn_format_info(format);
        const uint32_t pitch = (k_size + f->block_width - 1) / f->block_width * f->bytes_per_block;
        const uint32_t rows = (k_size + f->block_height - 1) / f->block_height;
        level->assign((size_t)pitch * rows, 0x5A);
        texpatch_apply(index, 0, level->data(), k_size, k_size, pitch);
        return index;
    }
};

// Against an upload of its own class's blocks an icon is known and hidden:
// all of the upload's rows and nothing past them. The same leading bytes in
// another class's blocks are not known: the entry's rows are longer, or
// more, than the upload holds, so its patch would run past the upload's
// buffer (the sanitizer stops there) or patch the wrong texels.
TEST_F(TexpatchMatch, AnEntryStandsOnlyForUploadsOfItsClass)
{
    constexpr uint32_t rgba8 = k_size * k_size * 4, blocks8 = (k_size / 4) * (k_size / 4) * 8,
                       blocks16 = (k_size / 4) * (k_size / 4) * 16;
    const struct {
        const char *what;
        uint8_t cls;
        uint32_t bytes, format;
        bool known;
    } cases[] = {
        {"RGBA8", TEXPATCH_CLASS_RGBA8, rgba8, k_rgba8, true},
        {"BC1", TEXPATCH_CLASS_BC1, blocks8, k_bc1, true},
        {"BC3", TEXPATCH_CLASS_BC3, blocks16, k_bc3, true},
        {"two channels", TEXPATCH_CLASS_TWO_CHANNEL, blocks16, k_two, true},
        {"ASTC 4x4", TEXPATCH_CLASS_ASTC, blocks16, k_astc4x4, true},
        {"RGBA8 entry, BC1 upload", TEXPATCH_CLASS_RGBA8, rgba8, k_bc1, false},
        {"ASTC 4x4 entry, ASTC 8x8 upload", TEXPATCH_CLASS_ASTC, blocks16, k_astc8x8, false},
        {"BC3 entry, BC1 upload", TEXPATCH_CLASS_BC3, blocks16, k_bc1, false},
        {"BC1 entry, RGBA8 upload", TEXPATCH_CLASS_BC1, blocks8, k_rgba8, false},
        {"BC3 entry, ASTC 4x4 upload", TEXPATCH_CLASS_BC3, blocks16, k_astc4x4, false},
        {"RGBA8 entry, depth upload", TEXPATCH_CLASS_RGBA8, rgba8, k_depth32, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        texpatch_test_reset();
        const int32_t index = add_icon(c.cls, c.bytes);
        std::vector<uint8_t> level;
        EXPECT_EQ(upload_and_patch(c.format, &level), c.known ? index : -1);
        EXPECT_EQ(level, std::vector<uint8_t>(level.size(), c.known ? 0 : 0x5A)) << "hidden, or left as uploaded";
    }
}

// An entry of no bytes compares nothing: it stands for no upload.
TEST_F(TexpatchMatch, AnEntryOfNoBytesIsNothing)
{
    add_icon(TEXPATCH_CLASS_RGBA8, 0);
    g_storage.assign(k_size * k_size * 4, 0x11);
    std::vector<uint8_t> level;
    EXPECT_EQ(upload_and_patch(k_rgba8, &level), -1);
    EXPECT_EQ(level, std::vector<uint8_t>(level.size(), 0x5A)) << "not zeroed";
}

}  // namespace
