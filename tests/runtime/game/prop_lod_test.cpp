// Model level of detail on resources a script writes together with the
// distances each must have afterwards; malformed resources, each in a
// buffer of its exact size (so AddressSanitizer sees any read past it),
// stay as they are; and random damage never reads out of bounds or
// writes outside the level table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/game/prop_lod.h"
#include "tests/support/test_util.h"

namespace {

using bytes = std::vector<uint8_t>;

// Checks prop_lod_apply, which rewrites the distances in a model resource's level table for a
// chosen level. A Python script run once per suite writes the models, their expected .out results
// and cases.txt lines of name, level and expected return. Each resource is applied in an
// exact-size heap copy so that reads past the end are caught. The key passed to prop_lod_apply
// marks a resource as handled: a repeat with the same key returns 0. The other tests cover the
// original and unknown levels, the test people word, poked fields that must leave a resource
// untouched, and random damage that may change only the level distances.
bytes read_bytes(const std::string &path)
{
    bool ok = false;
    const std::string s = tavo_test::read_file(path, &ok);
    EXPECT_TRUE(ok) << path;
    return bytes(s.begin(), s.end());
}

uint32_t rd32(const bytes &b, uint64_t at)
{
    // memcpy reads a word at any byte offset, aligned or not; callers keep at + 4 inside b.
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
void wr32(bytes &b, uint64_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// A copy in a heap block of exactly its size.
struct exact {
    std::unique_ptr<uint8_t[]> p;
    size_t n;
    explicit exact(const bytes &b) : p(new uint8_t[b.size()]), n(b.size()) { std::memcpy(p.get(), b.data(), n); }
    bytes get() const { return bytes(p.get(), p.get() + n); }
};

// The single word given to prop_lod_test_people in SetUp; WithoutThePeoplesWordTheirTreeIsATree
// removes it.
const char *const k_test_people[] = {"zzfolk"};

class PropLod : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new tavo_test::TempDir;
        const char *python = std::getenv("PYTHON");
        // Uses $PYTHON when set, else python3; the script writes everything into the suite's temp
        // dir, and a nonzero exit fails the suite with the script's stderr.
        const tavo_test::RunResult r = tavo_test::run(
            {python ? python : "python3", tavo_test::source_dir() + "/tests/runtime/game/prop_lod_models.py", dir_->path});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        prop_lod_test_reset();
        prop_lod_test_people(k_test_people, 1);
    }
    void TearDown() override
    {
        prop_lod_test_people(nullptr, 0);
        prop_lod_test_reset();
    }
    static bytes model(const std::string &name, const char *ext = ".bin") { return read_bytes(dir_->file(name + ext)); }
    static tavo_test::TempDir *dir_;
    // Each apply uses ++key_, so no resource counts as already handled by an earlier call.
    uint64_t key_ = 0x1000;
};
tavo_test::TempDir *PropLod::dir_ = nullptr;

TEST_F(PropLod, ScriptedModels)
{
    std::ifstream cases(dir_->file("cases.txt"));
    std::string line;
    int n = 0;
    while (std::getline(cases, line)) {
        std::istringstream in(line);
        std::string name;
        uint32_t level = 0;
        // Starts at -2 so that a line missing its count fails the read instead of passing as 0.
        int changes = -2;
        ASSERT_TRUE(in >> name >> level >> changes) << line;
        n++;
        exact res(model(name));
        EXPECT_EQ(prop_lod_apply(++key_, res.p.get(), res.n, level), changes) << name;
        EXPECT_EQ(res.get(), model(name, ".out")) << name;
        // Handled: the same resource at the same place is not spread again.
        EXPECT_EQ(prop_lod_apply(key_, res.p.get(), res.n, level), 0) << name;
        EXPECT_EQ(res.get(), model(name, ".out")) << name;
    }
    EXPECT_GE(n, 10);
}

TEST_F(PropLod, LoadedAgainFromTheFileSpreadsFromTheOriginal)
{
    exact first(model("tree_high"));
    // Key 7 again, but on bytes fresh from the file: the 2 changes happen again and match the same
    // .out.
    ASSERT_EQ(prop_lod_apply(7, first.p.get(), first.n, 2), 2);
    exact again(model("tree_high"));
    EXPECT_EQ(prop_lod_apply(7, again.p.get(), again.n, 2), 2);
    EXPECT_EQ(again.get(), model("tree_high", ".out"));
}

TEST_F(PropLod, TheOriginalSettingAndAnUnknownLevelChangeNothing)
{
    for (uint32_t level : {0u, 4u, 7u}) {
        exact res(model("tree_high"));
        // Levels 0, 4 and 7 return -1 and leave every byte as it was.
        EXPECT_EQ(prop_lod_apply(++key_, res.p.get(), res.n, level), -1) << level;
        EXPECT_EQ(res.get(), model("tree_high")) << level;
    }
}

TEST_F(PropLod, WithoutThePeoplesWordTheirTreeIsATree)
{
    prop_lod_test_people(nullptr, 0);
    exact res(model("a_peoples_tree_unchanged"));
    EXPECT_EQ(prop_lod_apply(++key_, res.p.get(), res.n, 2), 1);
}

// Offsets of the sections of a resource the script wrote.
struct sections {
    uint32_t a, b, l;
    // Section offsets from the header words at 12, 16 and 24; the tables below are relative to
    // their section, e.g. levels = l + the word at l + 16.
    explicit sections(const bytes &r) : a(rd32(r, 12)), b(rd32(r, 16)), l(rd32(r, 24)) {}
};

TEST_F(PropLod, MalformedResourcesStayAsTheyAre)
{
    const bytes good = model("tree_and_wall");
    const sections s(good);
    // Absolute offsets of the level records and groups (through l + 16 and l + 8), the mesh table
    // (a + 28) and the materials (the word at b).
    const uint32_t levels = s.l + rd32(good, s.l + 16), groups = s.l + rd32(good, s.l + 8);
    const uint32_t mesh_table = s.a + rd32(good, s.a + 28), materials = s.b + rd32(good, s.b);
    const struct Case {
        const char *what;
        uint64_t at;
        uint32_t value;
        size_t size;  // 0: the whole resource
    } cases[] = {
        {"version", 0, 0x40000, 0},
        {"mesh section before the header's end", 12, 64, 0},
        {"mesh section after the materials", 12, s.b + 4, 0},
        {"material section after the levels", 16, s.l + 4, 0},
        {"level section beyond the end", 24, (uint32_t)good.size(), 0},
        {"level section without its 32 bytes", 24, (uint32_t)good.size() - 16, 0},
        {"no meshes", s.a + 32, 0, 0},
        {"too many meshes", s.a + 32, 65537, 0},
        {"mesh table past the materials", s.a + 28, s.b - s.a - 60, 0},
        {"mesh table offset wraps", s.a + 28, 0xFFFFFFF0u, 0},
        {"no materials", s.b + 4, 0, 0},
        {"material table past the levels", s.b, s.l - s.b - 100, 0},
        {"no groups", s.l + 4, 0, 0},
        {"too many groups", s.l + 4, 8193, 0},
        {"group table inside the header", s.l + 8, 100, 0},
        {"group table over the levels", s.l + 4, 3, 0},
        {"no levels", s.l + 12, 0, 0},
        {"levels past the end", s.l + 12, 6, 0},
        {"level table offset beyond the end", s.l + 16, 0x7FFFFFFF, 0},
        {"a further table over the levels", s.l + 20, 1, 0},
        {"a group starting past the levels", groups, 6, 0},
        {"a group running past the levels", groups + 4, 6, 0},
        {"a mesh index past the meshes", levels + 8, 4, 0},
        {"no parts", mesh_table + 4, 0, 0},
        {"too many parts", mesh_table + 4, 1025, 0},
        {"parts past the materials", mesh_table, s.b - s.a - 40, 0},
        {"a material index past the materials", s.a + rd32(good, mesh_table) + 12, 0x00050000, 0},
        {"a name in the level section", materials, s.l - s.b, 0},
        {"an unprintable name", s.b + rd32(good, materials), 0x01656572, 0},
        {"an empty name", s.b + rd32(good, materials), 0, 0},
        {"a negative distance", levels + 4, 0xC1A00000u, 0},
        {"a distance that is not a number", levels + 16, 0x7FC00000u, 0},
        {"a last distance of infinity", levels + 28, 0x7F800000u, 0},
        {"cut short", 0, 0x50000, 111},
        {"cut inside the levels", 0, 0x50000, 0xFFFF},  // the size ends inside the level table
    };
    for (const Case &c : cases) {
        bytes bad = good;
        wr32(bad, c.at, c.value);
        // The 0xFFFF marker cuts the resource at levels + 20, inside the level table; any other
        // nonzero size cuts it to that size.
        if (c.size == 0xFFFF) bad.resize(levels + 20);
        else if (c.size) bad.resize(c.size);
        exact res(bad);
        const int r = prop_lod_apply(++key_, res.p.get(), res.n, 3);
        // Every case must return 0 or less and leave the damaged bytes exactly as they were.
        EXPECT_LE(r, 0) << c.what;
        EXPECT_EQ(res.get(), bad) << c.what;
    }
    // The good one changes, so the cases above break what they say.
    exact res(good);
    // The unbroken resource gives 2 changes at level 3, so each case's failure comes from its one
    // change.
    EXPECT_EQ(prop_lod_apply(++key_, res.p.get(), res.n, 3), 2);
}

TEST_F(PropLod, DamagedResourcesOnlyEverChangeTheirDistances)
{
    const bytes good = model("tree_and_wall");
    // A fixed seed gives the same 3000 rounds on each run.
    std::mt19937 rng(48);
    int changed = 0;
    for (int i = 0; i < 3000; i++) {
        bytes bad = good;
        const int flips = 1 + (int)(rng() % 4);
        // One to four bit flips anywhere, and one round in eight also truncated to a random
        // shorter length.
        for (int f = 0; f < flips; f++) bad[rng() % bad.size()] ^= (uint8_t)(1u << (rng() % 8));
        if (rng() % 8 == 0) bad.resize(rng() % bad.size());
        exact res(bad);
        const int r = prop_lod_apply(++key_, res.p.get(), res.n, 1 + (uint32_t)(rng() % 3));
        const bytes after = res.get();
        // Only the distance word of a level record, as the damaged resource places them.
        prop_lod_layout l{};
        // Parses the damaged bytes to find where their own level table lies.
        const bool parsed = prop_lod_parse(bad.data(), bad.size(), &l);
        for (size_t k = 0; k < after.size(); k++) {
            if (after[k] == bad[k]) continue;
            // A changed byte must come from a positive result and lie at bytes 4 to 7 of a 12-byte
            // level record, e.g. level_table + 16 passes since 16 % 12 = 4.
            ASSERT_TRUE(r > 0 && parsed && k >= l.level_table && k < l.level_table + 12 * l.level_count &&
                        (k - l.level_table) % 12 >= 4 && (k - l.level_table) % 12 < 8)
                << "round " << i << " byte " << k;
        }
        changed += r > 0;
    }
    // At least one damaged round must still be applied, so the check above did run on changed
    // bytes.
    EXPECT_GT(changed, 0) << "some damage leaves a model the hook still spreads";
}

}  // namespace
