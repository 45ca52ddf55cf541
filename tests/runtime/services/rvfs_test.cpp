// The virtual RomFS against the Python tool's image of the same tree: every
// byte through rvfs_read in random chunks, the layout's edge cases, host
// failures (files turned into FIFOs or devices), link loops and links that
// fan out, the node budget, paths past PATH_MAX, and many threads reading
// at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "runtime/core/plat/hostfile.h"
#include "runtime/services/rvfs.h"
#include "runtime/services/rvfs_internal.h"
#include "tests/runtime/services/fs_test_util.h"
#include "tests/support/test_util.h"

using fs_test::Tree;
using tavo_test::TempDir;

namespace {

std::string read_image(const std::string &path)
{
    bool ok = false;
    std::string s = tavo_test::read_file(path, &ok);
    EXPECT_TRUE(ok) << path;
    return s;
}

// The whole image through rvfs_read, in chunks of random sizes.
std::string read_virtual(uint32_t seed)
{
    std::mt19937 rng(seed);
    const uint64_t size = rvfs_size();
    std::string out(size, '\x55');
    for (uint64_t at = 0; at < size;) {
        uint64_t n = 1 + rng() % 3000;
        int64_t got = rvfs_read(&out[at], n, at);
        EXPECT_EQ((uint64_t)got, std::min(n, size - at));
        if (got <= 0) break;
        at += (uint64_t)got;
    }
    return out;
}

// The index of the first differing byte, or -1.
int64_t first_difference(const std::string &a, const std::string &b)
{
    if (a.size() != b.size()) return (int64_t)std::min(a.size(), b.size());
    auto m = std::mismatch(a.begin(), a.end(), b.begin());
    return m.first == a.end() ? -1 : (int64_t)(m.first - a.begin());
}

// The tool's image of folder next to it, and the virtual image built over it.
std::string tool_image(const TempDir &dir, const std::string &folder)
{
    const std::string image = dir.file("tool.bin");
    EXPECT_TRUE(fs_test::romfs_build(folder, image));
    std::string report;
    EXPECT_TRUE(fs_test::romfs_check(image, &report)) << report;
    return read_image(image);
}

bool init(const std::string &folder, std::string *err = nullptr)
{
    char text[256] = "";
    bool ok = rvfs_init(folder.c_str(), text, sizeof text);
    if (err) *err = text;
    return ok;
}

// A tree with depth 5, UTF-8 and case-only names, dot-files and dot-folders,
// empty folders and files, and more than 256 files.
Tree wide_tree()
{
    Tree t{{"a", fs_test::k_dir},
           {"a/b", fs_test::k_dir},
           {"a/b/c", fs_test::k_dir},
           {"a/b/c/d", fs_test::k_dir},
           {"a/b/c/d/e", fs_test::k_dir},
           {"a/b/c/d/e/deep.bin", fs_test::pattern(777, 1)},
           {"a/b/c/side", fs_test::k_dir},
           {"a/b/c/side/s.txt", "side"},
           {"a/b2", fs_test::k_dir},
           {"a/b2/x", fs_test::k_dir},
           {"a/b2/x/y.dat", fs_test::pattern(40, 2)},
           {"a/zz.bin", fs_test::pattern(17, 3)},
           {"Ab", fs_test::k_dir},
           {"Ab/UP", "upper"},
           {"aB", fs_test::k_dir},
           {"aB/up", "lower!"},
           {"Readme", "R"},
           {"readme", "r"},
           {"empty_dir", fs_test::k_dir},
           {"empty.bin", ""},
           {"\xc3\xa9t\xc3\xa9", fs_test::k_dir},
           {"\xc3\xa9t\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.txt", "utf-8 name"},
           {".hidden", "never seen"},
           {".git", fs_test::k_dir},
           {".git/config", "never seen either"},
           {"a/b/.dotted", "no"}};
    for (int i = 0; i < 300; i++) {
        const std::string folder = "many" + std::to_string(i % 7);
        t[folder] = fs_test::k_dir;
        t[folder + "/f" + std::to_string(i)] = fs_test::pattern((size_t)(i * 37 % 1500), (uint32_t)i);
    }
    return t;
}

class Rvfs : public testing::Test {
protected:
    TempDir dir;
    std::string game;
    void SetUp() override
    {
        game = dir.file("romfs");
        mkdir(game.c_str(), 0755);
        setenv("TAVO_NO_MODS", "1", 1);
    }
    void TearDown() override
    {
        rvfs_forget();
        unsetenv("TAVO_NO_MODS");
    }
};

TEST_F(Rvfs, ImageEqualsTheToolsImageByteForByte)
{
    fs_test::write_tree(game, wide_tree());
    const std::string want = tool_image(dir, game);
    ASSERT_TRUE(init(game));
    ASSERT_EQ(rvfs_size(), want.size());
    for (uint32_t seed : {1u, 2u, 3u}) EXPECT_EQ(first_difference(read_virtual(seed), want), -1) << seed;

    // Every file is named by its host path across its data, and not past it.
    for (const fs_test::RomfsFile &f : fs_test::romfs_list(dir.file("tool.bin"))) {
        if (!f.size) continue;
        const char *first = rvfs_file_at(f.offset), *last = rvfs_file_at(f.offset + f.size - 1);
        ASSERT_TRUE(first && last) << f.path;
        EXPECT_EQ(std::string(first), game + "/" + f.path);
        EXPECT_STREQ(first, last);
        const char *after = rvfs_file_at(f.offset + f.size);
        if (after) {
            EXPECT_STRNE(after, first);
        }
    }
    // Reads past the end copy nothing; a read across it is cut.
    char buf[64];
    EXPECT_EQ(rvfs_read(buf, sizeof buf, rvfs_size()), 0);
    EXPECT_EQ(rvfs_read(buf, sizeof buf, rvfs_size() - 10), 10);
}

TEST_F(Rvfs, TwoFilesLayout)
{
    const std::string a = fs_test::pattern(20, 9), b = fs_test::pattern(5, 8);
    fs_test::write_tree(game, {{"b", b}, {"a", a}});
    ASSERT_TRUE(init(game));
    // Data: a at 0, b at 32 (aligned to 16), data end 37; tables from 552.
    uint64_t header[10];
    ASSERT_EQ(rvfs_read(header, sizeof header, 0), 80);
    EXPECT_EQ(header[0], 80u);
    EXPECT_EQ(header[1], 552u);
    EXPECT_EQ(header[9], 512u);
    char buf[30];
    ASSERT_EQ(rvfs_read(buf, sizeof buf, 500), 30);
    EXPECT_EQ(std::string(buf, 12), std::string(12, '\0'));
    EXPECT_EQ(std::string(buf + 12, 18), a.substr(0, 18));
    // Padding after a reads as zeros and names no file.
    std::memset(buf, 0x77, sizeof buf);
    ASSERT_EQ(rvfs_read(buf, 12, 512 + 20), 12);
    EXPECT_EQ(std::string(buf, 12), std::string(12, '\0'));
    EXPECT_EQ(rvfs_file_at(512 + 20), nullptr);
    EXPECT_EQ(rvfs_file_at(511), nullptr);
    EXPECT_EQ(rvfs_file_at(512 + 37), nullptr);
    EXPECT_STREQ(rvfs_file_at(512 + 36), (game + "/b").c_str());
    ASSERT_EQ(rvfs_read(buf, 5, 512 + 32), 5);
    EXPECT_EQ(std::string(buf, 5), b);
}

TEST(RvfsBuckets, CountsOfTheFormat)
{
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 3}, {2, 3}, {3, 3}, {4, 5}, {18, 19}, {19, 19}, {20, 23},
                                                    {24, 29}, {300, 307}};
    for (auto [n, want] : cases) EXPECT_EQ(rvfs_bucket_count(n), want) << n;
}

TEST_F(Rvfs, ErrorsNameTheFolder)
{
    std::string err;
    EXPECT_FALSE(init(dir.file("missing"), &err));
    EXPECT_EQ(err, "cannot read " + dir.file("missing"));
    fs_test::write_tree(game, {{"only_dirs", fs_test::k_dir}, {".hidden", "x"}});
    EXPECT_FALSE(init(game, &err));
    EXPECT_EQ(err, "no files in " + game);
    EXPECT_EQ(rvfs_size(), 0u);
}

TEST_F(Rvfs, DeletedHostFileReadsAsZerosWithALine)
{
    fs_test::write_tree(game, {{"keep", "kept bytes"}, {"gone", fs_test::pattern(100, 5)}});
    ASSERT_TRUE(init(game));
    ASSERT_EQ(unlink((game + "/gone").c_str()), 0);
    // gone sorts first: data offset 0.
    std::string buf(100, '\x55');
    testing::internal::CaptureStderr();
    EXPECT_EQ(rvfs_read(&buf[0], 100, 512), 100);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(buf, std::string(100, '\0'));
    EXPECT_EQ(tavo_test::lines_with(log, "[romfs] read error").size(), 1u) << log;
    EXPECT_NE(log.find("[romfs] read error " + game + "/gone +0 (100 bytes): zero-filled"), std::string::npos) << log;
    ASSERT_EQ(rvfs_read(&buf[0], 10, 512 + 112), 10);
    EXPECT_EQ(buf.substr(0, 10), "kept bytes");
}

TEST_F(Rvfs, LinksAreFollowedButNeverBackUp)
{
    fs_test::write_tree(game, {{"real", fs_test::k_dir},
                               {"real/file.bin", fs_test::pattern(50, 4)},
                               {"real/again", "<link:..>"},
                               {"self", "<link:.>"},
                               {"self2", "<link:.>"},
                               {"alias", "<link:real>"},
                               {"file_link", "<link:real/file.bin>"},
                               {"dangling", "<link:nowhere>"}});
    const std::string want = tool_image(dir, game);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(init(game));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(first_difference(read_virtual(7), want), -1);
    // file_link is a file; alias names the real folder, which the real tree
    // took; nothing multiplied.
    std::vector<std::string> paths;
    for (const fs_test::RomfsFile &f : fs_test::romfs_list(dir.file("tool.bin"))) paths.push_back(f.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"file_link", "real/file.bin"}));
    EXPECT_EQ(tavo_test::lines_with(log, "[romfs] "),
              (std::vector<std::string>{"[romfs] " + game + "/alias leads to a folder taken already: skipped",
                                        "[romfs] " + game + "/real/again leads to a folder taken already: skipped",
                                        "[romfs] " + game + "/self leads to a folder taken already: skipped",
                                        "[romfs] " + game + "/self2 leads to a folder taken already: skipped"}))
        << log;
}

// Two links to one folder on each of 20 levels: each real folder is taken
// once, at once, and the image is that of the same tree without links.
TEST_F(Rvfs, LinksThatFanOutTakeEachRealFolderOnce)
{
    Tree shown;
    const std::string top = fs_test::fan_out(dir.file("store"), 20, &shown);
    const std::string plain = dir.file("plain");
    mkdir(plain.c_str(), 0755);
    fs_test::write_tree(plain, shown);
    const std::string want = tool_image(dir, plain);
    ASSERT_FALSE(want.empty());
    testing::internal::CaptureStderr();
    ASSERT_TRUE(init(top));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(first_difference(read_virtual(3), want), -1);
    EXPECT_EQ(tavo_test::lines_with(log, "[romfs] ").size(), 20u) << log;
}

// Past its budget of files and folders the image leaves the rest out, with
// one line.
TEST_F(Rvfs, TheImageKeepsToItsBudgetOfNodes)
{
    Tree t;
    for (int i = 0; i < 30; i++) t["f" + std::to_string(100 + i)] = fs_test::pattern(10, (uint32_t)i);
    fs_test::write_tree(game, t);
    const size_t limit = g_rvfs_node_limit;
    g_rvfs_node_limit = 12;
    testing::internal::CaptureStderr();
    const bool ok = init(game);
    const std::string log = testing::internal::GetCapturedStderr();
    g_rvfs_node_limit = limit;
    ASSERT_TRUE(ok);
    EXPECT_EQ(rvfs_current()->files.size(), 12u);
    EXPECT_EQ(tavo_test::lines_with(log, "[romfs] more than 12 files and folders: the rest is left out").size(), 1u)
        << log;
}

// A host file replaced after the scan by a FIFO nobody writes, or by a
// device, reads as zeros with the read-error line, at once; the other files
// still read.
TEST_F(Rvfs, AFileReplacedByAFifoOrADeviceReadsAsZeros)
{
    fs_test::write_tree(game, {{"a_fifo", fs_test::pattern(64, 1)}, {"b_device", fs_test::pattern(64, 2)},
                               {"c_kept", "kept bytes"}});
    ASSERT_TRUE(init(game));
    ASSERT_EQ(unlink((game + "/a_fifo").c_str()), 0);
    ASSERT_EQ(mkfifo((game + "/a_fifo").c_str(), 0600), 0);
    ASSERT_EQ(unlink((game + "/b_device").c_str()), 0);
    ASSERT_EQ(symlink("/dev/urandom", (game + "/b_device").c_str()), 0);
    std::string buf(128, '\x55');
    testing::internal::CaptureStderr();
    EXPECT_EQ(rvfs_read(&buf[0], 128, 512), 128);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(buf, std::string(128, '\0'));
    EXPECT_EQ(tavo_test::lines_with(log, "[romfs] read error").size(), 2u) << log;
    ASSERT_EQ(rvfs_read(&buf[0], 10, 512 + 128), 10);
    EXPECT_EQ(buf.substr(0, 10), "kept bytes");
}

// Folders named names, one inside the other below top, holding "deep.bin"
// with bytes; its path (made through descriptors: it may pass PATH_MAX).
std::string deep_file(const std::string &top, const std::vector<std::string> &names, const std::string &bytes)
{
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string path = top;
    for (const std::string &name : names) {
        EXPECT_EQ(mkdirat(fd, name.c_str(), 0755), 0) << name;
        const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = next;
        path += "/" + name;
    }
    const int file = openat(fd, "deep.bin", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    close(fd);
    EXPECT_GE(file, 0);
    EXPECT_EQ(write(file, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    close(file);
    return path + "/deep.bin";
}

// A file whose host path is longer than PATH_MAX is listed and read.
TEST_F(Rvfs, HostPathsLongerThanPathMaxAreRead)
{
    std::vector<std::string> names;
    for (int i = 0; i < 18; i++) names.push_back(std::string(249, 'n') + (char)('a' + i));  // 18 names of 250 bytes
    const std::string bytes = fs_test::pattern(3000, 7);
    deep_file(game, names, bytes);
    ASSERT_TRUE(init(game));
    ASSERT_NE(rvfs_file_at(512), nullptr);
    EXPECT_GT(std::strlen(rvfs_file_at(512)), (size_t)PATH_MAX);
    std::string buf(bytes.size(), '\x55');
    EXPECT_EQ(rvfs_read(&buf[0], buf.size(), 512), (int64_t)buf.size());
    EXPECT_EQ(buf, bytes);
    rvfs_forget();
    EXPECT_EQ(plat_remove_contents(open(game.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), 1), 0);
}

// A long host path with an empty component ("//") opens like the same path
// without it, also where the "//" falls on the cut between two runs of
// components (a "/" at PATH_MAX followed by another).
TEST_F(Rvfs, LongHostPathsWithAnEmptyComponentOpen)
{
    // A first name of the length that puts a "/" at PATH_MAX, then names of
    // 200 bytes (a "/" every 201).
    const size_t room = PATH_MAX - 1 - game.size();
    std::vector<std::string> names = {std::string(room % 201 ? room % 201 : 201, 'f')};
    while (names.size() < 24) names.push_back(std::string(199, 'n') + (char)('a' + names.size()));
    const std::string bytes = fs_test::pattern(500, 9);
    const std::string path = deep_file(game, names, bytes);
    ASSERT_EQ(path[PATH_MAX], '/');
    for (size_t at : {game.size(), (size_t)PATH_MAX, path.rfind('/')}) {
        const std::string doubled = path.substr(0, at) + "/" + path.substr(at);
        SCOPED_TRACE("\"//\" at " + std::to_string(at));
        const int fd = rvfs_open_path(doubled, O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        std::string buf(bytes.size(), '\x55');
        EXPECT_EQ(read(fd, &buf[0], buf.size()), (ssize_t)buf.size());
        close(fd);
        EXPECT_EQ(buf, bytes);
    }
    EXPECT_EQ(plat_remove_contents(open(game.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), 1), 0);
}

// TAVO_TRACE_FILE (set for this binary to "traced_word,other_word"): the
// first read inside a matching file prints one line, later reads none.
TEST_F(Rvfs, TracedFilesPrintTheirFirstRead)
{
    fs_test::write_tree(game, {{"a_traced_word.bin", fs_test::pattern(40, 1)},
                               {"b_plain.bin", fs_test::pattern(40, 2)},
                               {"c_other_word", fs_test::pattern(40, 3)}});
    ASSERT_TRUE(init(game));
    char buf[200];
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; i++) ASSERT_EQ(rvfs_read(buf, sizeof buf, 512 + (uint64_t)i * 7), (int64_t)sizeof buf);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(tavo_test::lines_with(log, "[file] frame "),
              (std::vector<std::string>{"[file] frame 0: " + game + "/a_traced_word.bin",
                                        "[file] frame 0: " + game + "/c_other_word"}))
        << log;
}

int open_descriptors()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) n++;
        closedir(d);
    }
    return n;
}

TEST_F(Rvfs, SixteenThreadsReadAtRandom)
{
    Tree t;
    for (int i = 0; i < 600; i++) {
        t["d" + std::to_string(i % 13)] = fs_test::k_dir;
        t["d" + std::to_string(i % 13) + "/f" + std::to_string(i)] = fs_test::pattern(1 + (size_t)(i * 131 % 9000), i);
    }
    fs_test::write_tree(game, t);
    const std::string want = tool_image(dir, game);
    ASSERT_FALSE(want.empty()) << "no image from the RomFS tool (is PYTHON3 a working python3?)";
    const int before = open_descriptors();
    ASSERT_TRUE(init(game));
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < 16; k++)
        threads.emplace_back([&, k] {
            std::mt19937_64 rng(k + 100);
            std::string buf;
            for (int i = 0; i < 1500; i++) {
                const uint64_t at = rng() % want.size(), n = 1 + rng() % 20000;
                buf.assign(n, '\x55');
                const int64_t got = rvfs_read(&buf[0], n, at);
                const uint64_t expect = std::min(n, want.size() - at);
                if ((uint64_t)got != expect || buf.compare(0, expect, want, at, expect) != 0) bad++;
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_LE(open_descriptors() - before, 256);
    EXPECT_GT(open_descriptors() - before, 64);  // the cache keeps files open
}

}  // namespace
