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
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/texdata/nvn_formats.h"
#include "runtime/nvn/texdata/tegra_layout.h"

namespace {

constexpr uint32_t k_rgba8 = 37, k_bc1 = 65, k_bc3 = 68, k_two = 75;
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
    static nvn_texture upload(uint32_t format)
    {
        nvn_texture t{};
        t.layout.width = t.width = k_size;
        t.layout.height = t.height = k_size;
        t.layout.depth = t.depth = 1;
        t.layout.layers = 1;
        t.layout.levels = t.levels = 1;
        t.layout.format = nvn_format_info(format);
        tegra_layout_init(&t.layout);
        t.format = format;
        t.address = k_storage;
        return t;
    }
    // What the upload path does with level 0 of the upload: identify it and
    // patch its linear data, in a buffer of exactly the upload's rows.
    static int32_t upload_and_patch(uint32_t format, std::vector<uint8_t> *level)
    {
        nvn_texture t = upload(format);
        const int32_t index = texpatch_match(&t, tegra_total_size(&t.layout), storage_equal);
        const nvn_format_entry *f = nvn_format_info(format);
        const uint32_t pitch = (k_size + f->block_width - 1) / f->block_width * f->bytes_per_block;
        const uint32_t rows = (k_size + f->block_height - 1) / f->block_height;
        level->assign((size_t)pitch * rows, 0x5A);
        texpatch_apply(index, 0, level->data(), k_size, k_size, pitch);
        return index;
    }
};

// Each class against an upload of its own blocks: the icon is known and
// hidden, all of the upload's rows and nothing past them.
TEST_F(TexpatchMatch, AnUploadOfTheEntrysClassIsKnown)
{
    const struct {
        const char *what;
        uint8_t cls;
        uint32_t bytes, format;
    } cases[] = {
        {"RGBA8", TEXPATCH_CLASS_RGBA8, k_size * k_size * 4, k_rgba8},
        {"BC1", TEXPATCH_CLASS_BC1, (k_size / 4) * (k_size / 4) * 8, k_bc1},
        {"BC3", TEXPATCH_CLASS_BC3, (k_size / 4) * (k_size / 4) * 16, k_bc3},
        {"two channels", TEXPATCH_CLASS_TWO_CHANNEL, (k_size / 4) * (k_size / 4) * 16, k_two},
        {"ASTC 4x4", TEXPATCH_CLASS_ASTC, (k_size / 4) * (k_size / 4) * 16, k_astc4x4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        texpatch_test_reset();
        const int32_t index = add_icon(c.cls, c.bytes);
        std::vector<uint8_t> level;
        EXPECT_EQ(upload_and_patch(c.format, &level), index);
        EXPECT_EQ(level, std::vector<uint8_t>(level.size(), 0)) << "hidden";
    }
}

// The same leading bytes in another class's blocks: the entry's rows are
// longer or more than the upload holds, so its patch would run past the
// upload's buffer (the sanitizer stops there); such an upload is not known.
TEST_F(TexpatchMatch, AnUploadOfAnotherClassIsNotKnown)
{
    const struct {
        const char *what;
        uint8_t cls;
        uint32_t bytes, format;
    } cases[] = {
        {"RGBA8 entry, BC1 upload", TEXPATCH_CLASS_RGBA8, k_size * k_size * 4, k_bc1},
        {"ASTC 4x4 entry, ASTC 8x8 upload", TEXPATCH_CLASS_ASTC, (k_size / 4) * (k_size / 4) * 16, k_astc8x8},
        {"BC3 entry, BC1 upload", TEXPATCH_CLASS_BC3, (k_size / 4) * (k_size / 4) * 16, k_bc1},
        {"BC1 entry, RGBA8 upload", TEXPATCH_CLASS_BC1, (k_size / 4) * (k_size / 4) * 8, k_rgba8},
        {"BC3 entry, ASTC 4x4 upload", TEXPATCH_CLASS_BC3, (k_size / 4) * (k_size / 4) * 16, k_astc4x4},
        {"RGBA8 entry, depth upload", TEXPATCH_CLASS_RGBA8, k_size * k_size * 4, 51},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        texpatch_test_reset();
        add_icon(c.cls, c.bytes);
        std::vector<uint8_t> level;
        EXPECT_EQ(upload_and_patch(c.format, &level), -1);
        EXPECT_EQ(level, std::vector<uint8_t>(level.size(), 0x5A)) << "left as uploaded";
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
