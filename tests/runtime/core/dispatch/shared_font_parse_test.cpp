// The font file parsers on buffers of exactly the file's size, so that a read
// past the end is caught by the address sanitizer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/core/dispatch/shared_font.h"
#include "tests/runtime/core/dispatch/font_fixtures.h"
#include "tests/support/test_util.h"

using namespace font_fixtures;

namespace {

// A failed read marks the test failed but still returns whatever was read.
std::string dejavu()
{
    bool ok = false;
    std::string data = tavo_test::read_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", &ok);
    EXPECT_TRUE(ok);
    return data;
}

uint8_t *convert(const std::string &file, size_t *size)
{
    // A copy of exactly the file's length, so any read past it is caught by the sanitizer. The
    // parser's result is released with free.
    std::vector<uint8_t> exact(file.begin(), file.end());
    return shared_font_collection_first(exact.data(), exact.size(), size);
}

TEST(SharedFontParse, MalformedCollectionsAreRejected)
{
    std::string ttc = make_collection({dejavu()});
    // The first font's directory offset sits at byte 12 of the collection header. n is that
    // directory's table count.
    uint32_t base = be32(ttc, 12);
    uint16_t n = be16(ttc, base + 4);

    // Keeps only half of the table records.
    std::string truncated_records = ttc.substr(0, base + 12 + 16 * (n / 2));
    std::string huge_count = ttc;
    // The count is set to 0xffff while the file ends 8 bytes past the real records.
    huge_count[base + 4] = (char)0xff;
    huge_count[base + 5] = (char)0xff;
    huge_count.resize(base + 12 + 16 * n + 8);
    std::string bad_base = ttc;
    // The directory offset points 4 bytes before the end of the file.
    put_be32(bad_base, 12, (uint32_t)ttc.size() - 4);
    std::string table_past_end = ttc;
    // Each record holds the offset at +8 and the length at +12. Here the first table's length is
    // the whole file size.
    put_be32(table_past_end, base + 12 + 12, (uint32_t)ttc.size());
    std::string length_wraps = ttc;
    // 0x20 + 0xfffffff0 wraps a 32-bit sum to 0x10, which would pass a careless bounds check.
    put_be32(length_wraps, base + 12 + 12, 0xfffffff0u);
    put_be32(length_wraps, base + 12 + 8, 0x20);
    const std::pair<const char *, std::string> cases[] = {
        {"record table cut short", truncated_records}, {"table count past the end", huge_count},
        {"directory past the end", bad_base},          {"table past the end", table_past_end},
        {"huge table length", length_wraps},           {"15 bytes", ttc.substr(0, 15)},
        {"header only", ttc.substr(0, base + 12)},
    };
    for (const auto &c : cases) {
        size_t size = 0;
        uint8_t *out = convert(c.second, &size);
        EXPECT_EQ(out, nullptr) << c.first;
        std::free(out);
    }
    size_t size = 0;
    // The unmodified collection must still convert.
    uint8_t *out = convert(ttc, &size);
    ASSERT_NE(out, nullptr);
    std::free(out);
}

TEST(SharedFontParse, ScrambledFilesOfEverySmallSize)
{
    // Payloads are cut from the first 64 bytes of the font.
    std::string font = dejavu().substr(0, 64);
    for (size_t len = 0; len <= font.size(); len++) {
        std::string file = scramble(font.substr(0, len), SHARED_FONT_KEY);
        std::vector<uint8_t> exact(file.begin(), file.end());
        // Sized to the payload, with one byte for an empty payload so that data() points to a real
        // buffer.
        std::vector<uint8_t> out(exact.size() > 8 ? exact.size() - 8 : 1);
        size_t got = shared_font_bfttf_decode(exact.data(), exact.size(), out.data());
        // The first word must be the font signature, so at least 4 bytes.
        if (len < 4) {
            EXPECT_EQ(got, 0u) << len;
        }
        else EXPECT_EQ(got, len) << len;
    }
}

}  // namespace
