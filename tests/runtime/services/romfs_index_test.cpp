// The RomFS image index against images written by an independent Python
// writer: every file's range and path, deep and odd trees, offsets past 4 GiB
// in sparse images, and damaged tables that must give no index.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <map>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/services/romfs_index.h"
#include "tests/runtime/services/fs_test_util.h"
#include "tests/support/test_util.h"

using fs_test::RomfsFile;
using tavo_test::TempDir;

namespace {

// Indexes a whole image file, its size taken from fstat, and frees the index when the object goes
// out of scope; ok holds what the build returned.
struct Index {
    romfs_index index{};
    bool ok = false;
    explicit Index(const std::string &image)
    {
        int fd = open(image.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        struct stat st;
        fstat(fd, &st);
        ok = romfs_index_build(&index, fd, (uint64_t)st.st_size);
        close(fd);
    }
    // Called whether or not the build succeeded.
    ~Index() { romfs_index_free(&index); }
};

// Checks the index against the tool's listing: same count, rows in offset order, one row per
// listed path with its offset and size, and romfs_index_find resolving the first and last byte of
// each non-empty file to that file.
void expect_matches(const romfs_index &index, const std::vector<RomfsFile> &files)
{
    ASSERT_EQ(index.count, files.size());
    // Rows are matched by path, so the check does not depend on the order in which the tool lists
    // files.
    std::map<std::string, const romfs_index_row *> by_path;
    for (uint64_t i = 0; i < index.count; i++) {
        by_path[index.rows[i].path] = &index.rows[i];
        if (i) {
            // Not strictly increasing, since an empty file may share its offset with the next
            // file.
            EXPECT_LE(index.rows[i - 1].offset, index.rows[i].offset);
        }
    }
    for (const RomfsFile &f : files) {
        auto it = by_path.find(f.path);
        ASSERT_NE(it, by_path.end()) << f.path;
        EXPECT_EQ(it->second->offset, f.offset) << f.path;
        EXPECT_EQ(it->second->size, f.size) << f.path;
        // An empty file owns no byte, so no lookup can name it.
        if (!f.size) continue;
        const romfs_index_row *first = romfs_index_find(&index, f.offset);
        const romfs_index_row *last = romfs_index_find(&index, f.offset + f.size - 1);
        ASSERT_TRUE(first && last) << f.path;
        EXPECT_EQ(std::string(first->path), f.path);
        EXPECT_EQ(std::string(last->path), f.path);
        // The byte just past a file belongs to no file or to one starting exactly there: for a
        // file at 100 of size 5, byte 105 may only name a file at offset 105.
        const romfs_index_row *after = romfs_index_find(&index, f.offset + f.size);
        if (after) {
            EXPECT_EQ(after->offset, f.offset + f.size) << "a byte past " << f.path << " named " << after->path;
        }
    }
}

TEST(RomfsIndex, MatchesTheToolsListingForAManyFileTree)
{
    TempDir dir;
    std::string src = dir.file("src");
    // The tree mixes empty files, files at the root, a four-level path, UTF-8 names and a 200-byte
    // name.
    fs_test::Tree tree{{"top.txt", "hello"}, {"empty_root", ""}, {"a", fs_test::k_dir},
                       {"a/b", fs_test::k_dir}, {"a/b/c", fs_test::k_dir}, {"a/b/c/deep.bin", fs_test::pattern(3000, 1)},
                       {"a/empty", ""}, {"a/x.bin", fs_test::pattern(100000, 2)},
                       {"\xc3\xa9t\xc3\xa9", fs_test::k_dir}, {"\xc3\xa9t\xc3\xa9/n\xc3\xb6.txt", "utf8"},
                       {std::string(200, 'L'), "long name"}, {"many", fs_test::k_dir}};
    // More files than the index's first allocation holds.
    for (int i = 0; i < 4200; i++) tree["many/f" + std::to_string(i)] = std::to_string(i);
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    fs_test::write_tree(src, tree);
    std::string image = dir.file("romfs.bin");
    ASSERT_TRUE(fs_test::romfs_build(src, image));
    std::string report;
    // romfs_check validates the image on its own, so a failure further down points at the index
    // and not at the image.
    ASSERT_TRUE(fs_test::romfs_check(image, &report)) << report;

    Index idx(image);
    ASSERT_TRUE(idx.ok);
    std::vector<RomfsFile> files = fs_test::romfs_list(image);
    // Seven files besides the 4200 under "many": top.txt, empty_root, deep.bin, a/empty, a/x.bin,
    // the UTF-8 file and the long-named one.
    EXPECT_EQ(files.size(), 4200u + 7u);
    expect_matches(idx.index, files);

    // A file in the root folder has no "/" in its path.
    bool root_seen = false;
    for (uint64_t i = 0; i < idx.index.count; i++)
        if (std::string(idx.index.rows[i].path) == "top.txt") root_seen = true;
    EXPECT_TRUE(root_seen);
}

TEST(RomfsIndex, FilesFarIntoASparseImage)
{
    TempDir dir;
    std::string src = dir.file("src");
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    fs_test::write_tree(src, {{"a.bin", fs_test::pattern(5000, 3)},
                              {"b.bin", fs_test::pattern(7000, 4)},
                              {"c.bin", fs_test::pattern(300, 5)}});
    std::string image = dir.file("romfs.bin");
    // b lies past 2 GiB, c past 4 GiB: a 32-bit offset anywhere misplaces them.
    ASSERT_TRUE(fs_test::romfs_build(src, image, {"--gap", "b.bin=0x80000000", "--gap", "c.bin=0x80000000"}));
    Index idx(image);
    ASSERT_TRUE(idx.ok);
    std::vector<RomfsFile> files = fs_test::romfs_list(image);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_GT(files[1].offset, 0x80000000ull);
    EXPECT_GT(files[2].offset, 0x100000000ull);
    expect_matches(idx.index, files);
    // The byte before b lies in the gap, which no file covers.
    EXPECT_EQ(romfs_index_find(&idx.index, files[1].offset - 1), nullptr);
}

TEST(RomfsIndex, FolderPathsTakeTheSixteenNearestFolders)
{
    TempDir dir;
    std::string src = dir.file("src");
    std::string rel;
    fs_test::Tree tree;
    // Builds d0/d1/.../d17, 18 folders nested in one another.
    for (int i = 0; i < 18; i++) {
        rel += (rel.empty() ? "" : "/") + std::string("d") + std::to_string(i);
        tree[rel] = fs_test::k_dir;
    }
    tree[rel + "/leaf"] = "x";
    // A file two folders deep stays within the sixteen-folder limit and keeps its full path.
    tree["d0/d1/shallow"] = "y";
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    fs_test::write_tree(src, tree);
    std::string image = dir.file("romfs.bin");
    ASSERT_TRUE(fs_test::romfs_build(src, image));
    Index idx(image);
    ASSERT_TRUE(idx.ok);
    std::map<std::string, uint64_t> paths;
    for (uint64_t i = 0; i < idx.index.count; i++) paths[idx.index.rows[i].path] = i;
    EXPECT_TRUE(paths.count("d0/d1/shallow"));
    std::string cut;
    // cut is d2/ through d17/, the sixteen innermost folders, so leaf's path must drop d0 and d1.
    for (int i = 2; i < 18; i++) cut += "d" + std::to_string(i) + "/";
    EXPECT_TRUE(paths.count(cut + "leaf")) << "paths: " << idx.index.rows[0].path << ", " << idx.index.rows[1].path;
}

// A small valid image and the offsets of its tables.
struct Sample {
    std::string bytes;
    uint64_t dir_off, dir_size, file_off, file_size;
};

Sample sample_image(TempDir &dir)
{
    std::string src = dir.file("src");
    mkdir(src.c_str(), 0755);
    // One folder and three files, so an intact build gives three rows.
    fs_test::write_tree(src, {{"a", fs_test::k_dir}, {"a/one", "1111"}, {"a/two", "22"}, {"three", "333"}});
    std::string image = dir.file("sample.bin");
    EXPECT_TRUE(fs_test::romfs_build(src, image));
    Sample s;
    s.bytes = tavo_test::read_file(image);
    // The header's 64-bit fields: folder table offset and size at bytes 24 and 32, file table
    // offset and size at 56 and 64, read in host byte order.
    std::memcpy(&s.dir_off, s.bytes.data() + 24, 8);
    std::memcpy(&s.dir_size, s.bytes.data() + 32, 8);
    std::memcpy(&s.file_off, s.bytes.data() + 56, 8);
    std::memcpy(&s.file_size, s.bytes.data() + 64, 8);
    return s;
}

// Writes the bytes to a file and indexes it with the byte count as image size, returning the build
// result.
bool index_of(TempDir &dir, const std::string &bytes, romfs_index *out)
{
    std::string path = dir.file("damaged.bin");
    EXPECT_TRUE(tavo_test::write_file(path, bytes));
    int fd = open(path.c_str(), O_RDONLY);
    bool ok = romfs_index_build(out, fd, bytes.size());
    close(fd);
    return ok;
}

// Both overwrite the image in place at a byte offset, in host byte order.
void put32(std::string &b, uint64_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
void put64(std::string &b, uint64_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); }

TEST(RomfsIndex, DamagedHeaderOrTablesGiveNoIndex)
{
    TempDir dir;
    Sample s = sample_image(dir);
    {
        romfs_index idx{};
        // The undamaged sample must index first, so each failure below comes from its damage
        // alone.
        ASSERT_TRUE(index_of(dir, s.bytes, &idx));
        EXPECT_EQ(idx.count, 3u);
        romfs_index_free(&idx);
    }
    struct Case {
        const char *what;
        void (*damage)(std::string &b, const Sample &s);
    };
    // Each case breaks one bound: 79 bytes is one short of the 80-byte header, and writing the
    // image size as the folder table size at byte 32 puts the table's end past the image's end.
    const Case cases[] = {
        {"header cut short", [](std::string &b, const Sample &) { b.resize(79); }},
        {"folder table past the end", [](std::string &b, const Sample &) { put64(b, 32, b.size()); }},
        {"file table size huge", [](std::string &b, const Sample &) { put64(b, 64, 1ull << 62); }},
        {"file table offset wraps", [](std::string &b, const Sample &) { put64(b, 56, ~0ull - 8); }},
        {"file name runs past its table",
         [](std::string &b, const Sample &s) { put32(b, s.file_off + 28, 0xFFFFFFF0u); }},
        {"file name one byte past its table",
         [](std::string &b, const Sample &s) {
             // the last entry, "two" (36 bytes), ends the table: a 5-byte name
             // would run one byte past it
             put32(b, s.file_off + s.file_size - 36 + 28, 5);
         }},
        {"parent outside the folder table",
         [](std::string &b, const Sample &s) { put32(b, s.file_off, (uint32_t)s.dir_size + 64); }},
        {"parent entry's name runs past its table",
         [](std::string &b, const Sample &s) { put32(b, s.dir_off + 24 + 20, 0x7FFFFFFF); }},
        {"data offset wraps", [](std::string &b, const Sample &s) { put64(b, s.file_off + 8, ~0ull - 1); }},
    };
    for (const Case &c : cases) {
        std::string b = s.bytes;
        c.damage(b, s);
        romfs_index idx{};
        EXPECT_FALSE(index_of(dir, b, &idx)) << c.what;
        // A failed build must leave count 0 and rows null, the state romfs_index_free is then
        // called on.
        EXPECT_EQ(idx.count, 0u) << c.what;
        EXPECT_EQ(idx.rows, nullptr) << c.what;
        romfs_index_free(&idx);
    }
}

TEST(RomfsIndex, RandomDamageNeverReadsOutsideTheTables)
{
    TempDir dir;
    Sample s = sample_image(dir);
    // The fixed seed gives the same 3000 damaged images on every run.
    std::mt19937_64 rng(42);
    int built = 0;
    for (int i = 0; i < 3000; i++) {
        std::string b = s.bytes;
        // One to four bytes are overwritten per image.
        int flips = 1 + (int)(rng() % 4);
        for (int k = 0; k < flips; k++) {
            // Mostly inside the header and the tables, sometimes anywhere.
            uint64_t span = rng() % 3 == 0 ? 80 : (rng() % 2 ? s.dir_size : s.file_size);
            uint64_t base = span == 80 ? 0 : (span == s.dir_size ? s.dir_off : s.file_off);
            uint64_t at = base + rng() % span;
            // One write in three stores 0xFF, pushing lengths and offsets toward their largest
            // values.
            b[at] = (char)(rng() % 3 == 0 ? 0xFF : rng());
        }
        romfs_index idx{};
        if (index_of(dir, b, &idx)) {
            built++;
            // A path from a built index stays within 1023 + 255 characters.
            for (uint64_t r = 0; r < idx.count; r++) EXPECT_LE(std::strlen(idx.rows[r].path), 1023u + 255u);
        } else {
            EXPECT_EQ(idx.count, 0u);
        }
        romfs_index_free(&idx);
    }
    // At least one damaged image must still build, so the success branch is exercised.
    EXPECT_GT(built, 0);
}

}  // namespace
