// Button atlases served rebuilt: the new file's layout, the BC3 it carries,
// and the shape labels against a drawing of our own; the cache and its
// names; and layouts the icons must leave as they are.
#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>

#include "runtime/game/kbicons_codec.h"
#include "tests/runtime/game/kbicons_fixture.h"

namespace {

using kbkit::get32;

// Adds two dump helpers to the shared fixture. dump_on runs before make, so the file that
// drawing() later reads is already in the folder.
class KbiconsAtlas : public KbiconsTest {
protected:
    // The dump folder's raw drawing of the atlas.
    std::vector<uint8_t> drawing(const std::string &name, int w, int h)
    {
        bool ok = false;
        const std::string raw = tavo_test::read_file(
            dir.path + "/dump/" + name + "_" + std::to_string(w) + "x" + std::to_string(h) + ".rgba", &ok);
        // A missing dump fails the test through EXPECT_TRUE but does not stop it. The returned
        // vector then holds whatever read_file gave back.
        EXPECT_TRUE(ok);
        return std::vector<uint8_t>(raw.begin(), raw.end());
    }
    void dump_on()
    {
        // The mkdir result is ignored, so calling dump_on again when the folder already exists
        // does no harm.
        mkdir((dir.path + "/dump").c_str(), 0755);
        setenv("TAVO_KBICONS_DUMP", (dir.path + "/dump").c_str(), 1);
    }
};

// One atlas variant: its width (the height is always half of it), its source format, and whether
// the file is wrapped in xbc1.
struct atlas_case {
    const char *what;
    int width;
    uint32_t format;
    bool packed;
};

TEST_F(KbiconsAtlas, ServedRebuiltAroundTheEncodersBc3)
{
    const atlas_case cases[] = {
        {"RGBA8", 256, KBICONS_FORMAT_RGBA8, false}, {"BC3", 256, KBICONS_FORMAT_BC3, false},
        {"BC7", 256, KBICONS_FORMAT_BC7, false},     {"RGBA8 in xbc1", 256, KBICONS_FORMAT_RGBA8, true},
        {"BC7 in xbc1", 512, KBICONS_FORMAT_BC7, true},
    };
    dump_on();
    for (const atlas_case &c : cases) {
        const std::vector<uint8_t> raw = kbkit::atlas_file(c.width, c.format);
        // The packed and plain cases share every later check, and all of those checks are made
        // against the unpacked raw bytes.
        const std::string path = put("icon_button.wilay", c.packed ? kbkit::xbc1(raw) : raw);
        const made m = make(path);
        ASSERT_TRUE(m.served) << c.what << "\n" << m.log;
        const int w = c.width, h = w / 2;
        // p is where the texture data starts: the section offset plus the data offset stored four
        // bytes into the entry. Everything before p must come back unchanged except the entry's
        // size word.
        const uint32_t p = kbkit::kSection + get32(&raw[kbkit::kSection + kbkit::kEntries + 4]);
        const std::vector<uint8_t> rgba = drawing("icon_button.wilay", w, h);
        size_t bc3_size = 0;
        uint8_t *bc3 = kbicons_encode_bc3(rgba.data(), w, h, &bc3_size);
        // The BC3 is padded to a multiple of 4096. A 32768-byte encoding stays 32768, while a
        // 32769-byte one would take 36864.
        const uint32_t s = (uint32_t)((bc3_size + 4095) / 4096 * 4096);
        // The served file is the old header, then the padded BC3, then 4096 more bytes that end in
        // the 40-byte footer.
        ASSERT_EQ(m.bytes.size(), p + s + 4096u) << c.what;
        // The served data must be exactly what the encoder gives for the dumped drawing, which
        // ties the served texels to the picture drawing() returns.
        EXPECT_EQ(std::memcmp(&m.bytes[p], bc3, bc3_size), 0) << c.what << ": the encoder's BC3 of the drawing";
        std::free(bc3);
        std::vector<uint8_t> head(raw.begin(), raw.begin() + p);
        // The entry's size word, eight bytes into the entry, is set to the new data length s +
        // 4096, so the whole header can be compared in one go.
        kbkit::put32(&head[kbkit::kSection + kbkit::kEntries + 8], s + 4096);
        EXPECT_TRUE(std::equal(head.begin(), head.end(), m.bytes.begin())) << c.what << ": the header and entry";
        const uint8_t *end = m.bytes.data() + m.bytes.size();
        // The footer words are the padded data size, the 4096 tail, the width and height, then
        // fixed words with 68 among them, and the kit's kOldWord. The four bytes LBIM close the
        // file.
        const uint32_t footer[9] = {s, 4096, (uint32_t)w, (uint32_t)h, 1, 1, 68, 1, kbkit::kOldWord};
        for (int k = 0; k < 9; k++) EXPECT_EQ(get32(end - 40 + 4 * k), footer[k]) << c.what << " footer word " << k;
        EXPECT_EQ(std::memcmp(end - 4, "LBIM", 4), 0);
        // The log line carries the file, the size and the source format number, so it also tells
        // the five cases apart.
        const std::string line = "[kbicons] " + path + ": " + std::to_string(w) + "x" + std::to_string(h) +
                                 " keys drawn (format " + std::to_string(c.format) + " -> BC3)\n";
        EXPECT_NE(m.log.find(line), std::string::npos) << m.log;
    }
}

// The label coverage of a shape-only text or the mouse icon, drawn here
// from the shapes' definitions over a template of w x h texels.
struct reference {
    int w, h;
    std::vector<int> cov;

    reference(int w_, int h_) : w(w_), h(h_), cov((size_t)w_ * h_, 0) {}
    // Sums coverage where glyphs overlap and clamps it at 255. Texels outside the grid are
    // dropped, so a shape near the cell edge needs no clipping.
    void add(int x, int y, int v)
    {
        if (x >= 0 && y >= 0 && x < w && y < h) cov[(size_t)y * w + x] = std::min(255, cov[(size_t)y * w + x] + v);
    }
    static bool inside(const std::string &c, float u, float v)
    {
        // u and v are in glyph units, with +v pointing down. An arrow is one triangle along a, its
        // pointing axis, with half-width (0.9 - a) * 0.6 across p. The up arrow uses a = -v, and
        // any character not named below falls through to it.
        const float a = c == "→" ? u : c == "←" ? -u : c == "↓" ? v : -v;
        const float p = (c == "→" || c == "←") ? v : u;
        // The other shapes are unions of boxes and triangles: ⇧ is a head above a stem, ⌫ a head
        // left of a bar, ↵ a right stem with a crossbar and a left head, and ␣ a bottom bar with
        // two uprights.
        if (c == "⇧") return (v >= -0.9f && v <= 0.05f && std::fabs(u) <= (v + 0.9f) * 0.95f) || (v > 0.05f && v <= 0.85f && std::fabs(u) <= 0.38f);
        if (c == "⌫") return (u >= -0.9f && u <= -0.05f && std::fabs(v) <= (u + 0.9f) * 0.95f) || (u > -0.05f && u <= 0.9f && std::fabs(v) <= 0.38f);
        if (c == "↵")
            return (u >= 0.5f && u <= 0.85f && v >= -0.85f && v <= 0.45f) || (u >= -0.45f && u <= 0.85f && v >= 0.1f && v <= 0.45f) ||
                   (u >= -0.95f && u < -0.45f && std::fabs(v - 0.275f) <= (u + 0.95f) * 1.3f);
        if (c == "␣") return (std::fabs(u) <= 0.95f && v >= 0.35f && v <= 0.7f) || (std::fabs(u) >= 0.65f && std::fabs(u) <= 0.95f && v >= -0.2f && v <= 0.7f);
        return a >= -0.8f && a <= 0.9f && std::fabs(p) <= (0.9f - a) * 0.6f;
    }
    static bool arrow(const std::string &c) { return c == "←" || c == "↑" || c == "→" || c == "↓"; }
    static float advance(const std::string &c) { return c == "↵" || c == "␣" ? 0.9f : 0.62f; }

    void shapes(const std::vector<std::string> &chars, float left, float top, float bw, float bh)
    {
        // Glyphs start at 92% of the box height. If their summed advances pass 92% of the box
        // width, the height shrinks so the row fits exactly. For example, four arrows in the 20.64
        // x 19.2 box give width 43.8 against 18.99 at hp 17.664, so hp drops to about 7.66.
        float hp = 0.92f * bh, width = 0;
        for (const std::string &c : chars) width += advance(c) * hp;
        if (width > 0.92f * bw) {
            hp *= 0.92f * bw / width;
            width = 0;
            for (const std::string &c : chars) width += advance(c) * hp;
        }
        float pen = left + (bw - width) / 2;
        const float cy = top + bh / 2;
        for (const std::string &c : chars) {
            // r is the glyph's radius, smaller for arrows. inside() sees coordinates divided by
            // r/2, so the scanned square of ±r spans ±2 in u and v.
            const float cx = pen + advance(c) * hp / 2, r = (arrow(c) ? 0.52f : 0.8f) * hp;
            for (int y = (int)(cy - r); y <= (int)(cy + r); y++)
                for (int x = (int)(cx - r); x <= (int)(cx + r); x++) {
                    int n = 0;
                    // Each texel takes sixteen subsamples and each hit adds 255/16, so n = 16
                    // gives 255 and n = 8 gives 127.
                    for (int j = 0; j < 4; j++)
                        for (int i = 0; i < 4; i++)
                            n += inside(c, (x + (i + 0.5f) / 4 - cx) / (r / 2), (y + (j + 0.5f) / 4 - cy) / (r / 2));
                    add(x, y, n * 255 / 16);
                }
            pen += advance(c) * hp;
        }
    }
    void mouse(float left, float top, float bw, float bh)
    {
        // The mouse is an ellipse 0.44 by 0.66 box heights, centred in the box. Only three parts
        // are filled: its outline ring, a band just above the middle, and a thin line running up
        // from the centre.
        const float hh = bh, cx = left + bw / 2, cy = top + bh / 2, rx = 0.22f * hh, ry = 0.33f * hh;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                float sum = 0;
                // Each subsample adds a quarter of 255, so 1, 2, 3 or 4 hits give 63, 127, 191 or
                // 255.
                for (float oy : {0.25f, 0.75f})
                    for (float ox : {0.25f, 0.75f}) {
                        const float dx = x + ox - cx, dy = y + oy - cy;
                        const float e = std::sqrt(dx * dx / (rx * rx) + dy * dy / (ry * ry));
                        const bool part = e >= 1 - 0.07f * hh / rx || (-(0.12f * ry + 0.07f * hh) < dy && dy < -0.05f * ry) ||
                                          (dy < 0 && std::fabs(dx) < 0.035f * hh);
                        if (e <= 1 && part) sum += 0.25f;
                    }
                add(x, y, (int)(sum * 255));
            }
    }
};

TEST_F(KbiconsAtlas, ShapeLabelsMatchADrawingOfTheirOwn)
{
    // The atlas is an 8 x 4 grid of 32-texel cells, and cell n sits at column n % 8, row n / 8;
    // cell 12, for example, starts at 128, 32.
    const int w = 256, h = 128, cell = 32;
    const std::string path = put("button.wilay", kbkit::atlas_file(w, KBICONS_FORMAT_RGBA8));
    g_bind_key[0] = 225;                                              // A: shift
    g_bind_key[1] = 44;                                               // B: space
    g_bind_key[2] = 42;                                               // X: backspace
    g_bind_key2[3] = 40;                                              // Y: return
    for (auto b : {std::pair<int, int>{13, 82}, {15, 81}, {12, 80}, {14, 79}}) g_bind_key[b.first] = (uint16_t)b.second;
    g_mouse_look = 2;
    dump_on();
    const made m = make(path);
    ASSERT_TRUE(m.served) << m.log;
    const std::vector<uint8_t> got = drawing("button.wilay", w, h);
    // Guards the indexing below against a missing or short dump.
    ASSERT_EQ(got.size(), (size_t)w * h * 4);

    // The expected label for a cell is its glyphs, the mouse, or neither. Cells with neither keep
    // an all-zero reference, so only the erased label area is expected to change.
    struct cell_label {
        int cell;
        std::vector<std::string> chars;
        bool mouse;
    };
    const cell_label drawn[] = {
        {7, {"⇧"}, false}, {8, {"␣"}, false},  {5, {"⌫"}, false}, {6, {"↵"}, false},
        {0, {"←", "↑", "↓", "→"}, false}, {28, {"↑", "↓"}, false}, {29, {"←", "→"}, false},
        {12, {}, true}, {3, {}, false}, {4, {}, false}, {9, {}, false}, {10, {}, false}, {13, {}, false},
        {14, {}, false}, {15, {}, false}, {16, {}, false}, {19, {}, false}, {20, {}, false},
    };
    // The key the test drew: box [4, 28) in each cell, old label erased to the face.
    const std::vector<uint8_t> original = kbkit::key_atlas(w);
    // The label box inside the 24-texel key that starts at 4 is 20.64 x 19.2 at 5.68, 6.4. The log
    // prints it rounded, as 6,6 21x19.
    const float bw = 0.86f * 24, bh = 0.8f * 24, left = 4 + 0.07f * 24, top = 4 + 0.1f * 24;
    for (const cell_label &c : drawn) {
        reference ref(cell, cell);
        if (c.mouse) ref.mouse(left, top, bw, bh);
        else ref.shapes(c.chars, left, top, bw, bh);
        const int ox = c.cell % 8 * cell, oy = c.cell / 8 * cell;
        long sum = 0;
        int wrong = 0;
        for (int y = 0; y < cell; y++)
            for (int x = 0; x < cell; x++) {
                const uint8_t *o = &original[((size_t)(oy + y) * w + ox + x) * 4];
                // The 8 x 8 middle, where the original key has its old label, is expected to start
                // from the plain face colour.
                const bool label_area = x >= 12 && x < 20 && y >= 12 && y < 20;
                const uint8_t *t = label_area ? kbkit::kFace : o;
                const int v = ref.cov[(size_t)y * cell + x];
                sum += v;
                // The new label blends only over face-coloured texels, so the key's border and the
                // background keep their texels wherever coverage is set.
                const float a = std::memcmp(t, kbkit::kFace, 4) == 0 ? v / 255.0f : 0.0f;
                for (int ch = 0; ch < 4; ch++) {
                    // A rounded blend toward the label colour: coverage 255 gives exactly
                    // kOldLabel, and 0 keeps the base texel.
                    const int want = (int)(t[ch] * (1 - a) + kbkit::kOldLabel[ch] * a + 0.5f);
                    wrong += got[((size_t)(oy + y) * w + ox + x) * 4 + ch] != want;
                }
            }
        EXPECT_EQ(wrong, 0) << "cell " << c.cell;
        std::string text;
        for (const std::string &s : c.chars) text += s;
        char line[256];
        std::snprintf(line, sizeof line,
                      "[kbicons] key at %d,%d \"%s\" box %.0f,%.0f %.0fx%.0f coverage %ld face c9c9d1ff label 191919ff\n",
                      ox, oy, text.c_str(), left, top, bw, bh, sum);
        EXPECT_NE(m.log.find(line), std::string::npos) << line << m.log;
    }
    // Cells without a field keep the game's key, old label and all.
    for (int cell_n : {1, 2, 17, 18, 21, 31})
        for (int y = 0; y < cell; y++) {
            const size_t at = ((size_t)(cell_n / 8 * cell + y) * w + cell_n % 8 * cell) * 4;
            ASSERT_EQ(std::memcmp(&got[at], &original[at], cell * 4), 0) << "cell " << cell_n;
        }
}

TEST_F(KbiconsAtlas, CacheIsWrittenWholeServedAgainAndRenamedOnChanges)
{
    const std::vector<uint8_t> raw = kbkit::atlas_file(256, KBICONS_FORMAT_BC3);
    const std::string path = put("icon_button_hud.wilay", raw);
    const made first = make(path);
    ASSERT_TRUE(first.served) << first.log;
    EXPECT_NE(first.log.find("[kbicons] icon_button_hud.wilay drawn in "), std::string::npos) << first.log;
    std::vector<std::string> files = cache_files();
    ASSERT_EQ(files.size(), 1u) << "no .tmp is left";
    const std::string name = files[0];
    EXPECT_EQ(name.rfind("icon_button_hud.wilay_", 0), 0u) << name;
    // The name is the atlas file name, an underscore, and 16 more characters.
    EXPECT_EQ(name.size(), std::string("icon_button_hud.wilay_").size() + 16);
    const std::string cached = tavo_test::read_file("cache/kbicons/" + name);
    EXPECT_TRUE(cached == std::string(first.bytes.begin(), first.bytes.end()));

    // The next start: no font, no drawing, the same bytes.
    static const char *const none[] = {"/nonexistent/font.ttf"};
    // With no usable font no drawing can be made, so identical bytes and an empty log show the
    // result came from the cache.
    kbicons_font_candidates(none, 1);
    const made second = make(path);
    EXPECT_TRUE(second.served);
    EXPECT_EQ(second.bytes, first.bytes);
    EXPECT_EQ(second.log, "");

    // A change of either table or of mouse look: a new name, the old file gone.
    kbicons_font_candidates(nullptr, 0);
    std::string last = name;
    struct change {
        const char *what;
        uint16_t *table;
        int32_t look;
    };
    for (const change &c : {change{"first table", g_bind_key, 0}, change{"second table", g_bind_key2, 0},
                            change{"mouse look", nullptr, 1}}) {
        // Entry 5 is set and stays set, so each step differs from the one before. The mouse-look
        // step has no table and only sets look to 1.
        if (c.table) c.table[5] = 4;
        g_mouse_look = c.look;
        const made m = make(path);
        ASSERT_TRUE(m.served) << c.what;
        files = cache_files();
        // Each change leaves one file under a new name, so the old cache file is removed.
        ASSERT_EQ(files.size(), 1u) << c.what;
        EXPECT_NE(files[0], last) << c.what;
        last = files[0];
    }

    // A mod's atlas of the same name and size but other bytes gets its own drawing.
    std::vector<uint8_t> other = raw;
    // Flips one byte eight bytes into the texture data. The name and size stay the same, so only
    // the content can change the cache name.
    other[kbkit::kSection + get32(&raw[kbkit::kSection + kbkit::kEntries + 4]) + 8] ^= 0xff;
    const made mod = make(put("icon_button_hud.wilay", other));
    ASSERT_TRUE(mod.served);
    EXPECT_NE(cache_files()[0], last);
    EXPECT_NE(mod.log.find("drawn in"), std::string::npos) << "not served from the other file's cache";

    // The dump switch always draws, even over a good cache file.
    setenv("TAVO_KBICONS_DUMP", "", 1);
    const made dumped = make(put("icon_button_hud.wilay", other));
    EXPECT_NE(dumped.log.find("[kbicons] " + path + ": draw\n"), std::string::npos) << dumped.log;
}

TEST_F(KbiconsAtlas, AFailedCacheWriteStillServesTheDrawing)
{
    const std::string path = put("icon_button.wilay", kbkit::atlas_file(256, KBICONS_FORMAT_BC3));
    const made first = make(path);
    ASSERT_TRUE(first.served);
    const std::string cache = "cache/kbicons/" + cache_files()[0];
    // The cache file is removed first, so the next make cannot serve from it and must draw and
    // then try to write.
    ASSERT_EQ(unlink(cache.c_str()), 0);
    // The write goes to "<cache file>.tmp": a folder there makes it fail.
    ASSERT_EQ(mkdir((cache + ".tmp").c_str(), 0755), 0);
    const made again = make(path);
    EXPECT_TRUE(again.served);
    EXPECT_EQ(again.bytes, first.bytes);
    // The write fails and leaves no cache file, yet the bytes served still equal the first run's.
    EXPECT_FALSE(tavo_test::file_exists(cache));
    rmdir((cache + ".tmp").c_str());
}

TEST_F(KbiconsAtlas, RejectedCacheFilesAreDrawnAgain)
{
    const std::string path = put("button.wilay", kbkit::atlas_file(256, KBICONS_FORMAT_RGBA8));
    const made first = make(path);
    ASSERT_TRUE(first.served);
    const std::string cache = "cache/kbicons/" + cache_files()[0];
    // Three malformed files: 4096 'L' bytes, a four-byte tag followed by zeros, and an 8004-byte
    // file under another tag. Each must be rejected and drawn again.
    for (const std::string &bad : {std::string(4096, 'L'), "LAGP" + std::string(4092, 0), "XXXX" + std::string(8000, 0)}) {
        ASSERT_TRUE(tavo_test::write_file(cache, bad));
        const made m = make(path);
        EXPECT_EQ(m.bytes, first.bytes);
        EXPECT_NE(m.log.find("drawn in"), std::string::npos);
        // Each rejected file is replaced by the fresh drawing, so every pass overwrites a good
        // cache file with a bad one.
        EXPECT_TRUE(tavo_test::read_file(cache) == std::string(first.bytes.begin(), first.bytes.end()));
    }
}

}  // namespace
