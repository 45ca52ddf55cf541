// RomFS storage reads straight into guest memory from an image written by the
// Python tool: byte-exact at any offset (past 2 and 4 GiB in a sparse image),
// the read counters, file naming and the missing-image stop.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <memory>
#include <random>
#include <thread>
#include <atomic>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/core/boot.h"
#include "runtime/core/plat/plat.h"
#include "runtime/services/romfs_index.h"
#include "runtime/services/romfs_storage.h"
#include "tests/runtime/services/fs_test_util.h"
#include "tests/support/test_util.h"

using fs_test::RomfsFile;
using tavo_test::TempDir;

namespace {

// Guest memory that nothing has touched yet: each use takes a fresh range.
uint64_t fresh_guest(uint64_t size)
{
    static uint64_t next = 0x7250000000ull;
    uint64_t at = next;
    next += (size + 0xFFFFF) & ~0xFFFFFull;
    return at;
}

constexpr uint64_t k_big = 5ull << 30;  // a sparse 5 GiB source file
const uint64_t k_marks[] = {0, (1ull << 31) - 7, (1ull << 32) - 5, (9ull << 29) + 3, k_big - 16};

struct Image {
    TempDir dir;
    std::string image;
    std::vector<RomfsFile> files;
    std::map<std::string, std::string> data;  // small files' contents

    Image()
    {
        std::string src = dir.file("src");
        mkdir(src.c_str(), 0755);
        fs_test::Tree tree{{"top.txt", "top of the tree"},
                           {"a", fs_test::k_dir},
                           {"a/one.bin", fs_test::pattern(70000, 7)},
                           {"a/empty", ""},
                           {"a/two.bin", fs_test::pattern(12345, 8)},
                           {"z", fs_test::k_dir},
                           {"z/far.bin", fs_test::pattern(4096 + 17, 9)}};
        fs_test::write_tree(src, tree);
        for (auto &[k, v] : tree)
            if (v != fs_test::k_dir) data[k] = v;
        // A sparse source file with marks around the 2 GiB and 4 GiB lines.
        int fd = open((src + "/big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
        EXPECT_EQ(ftruncate(fd, (off_t)k_big), 0);
        for (uint64_t m : k_marks) {
            std::string p = mark(m);
            EXPECT_EQ(pwrite(fd, p.data(), p.size(), (off_t)m), (ssize_t)p.size());
        }
        close(fd);
        image = dir.file("romfs.bin");
        EXPECT_TRUE(fs_test::romfs_build(src, image, {"--gap", "z/far.bin=0x90000000"}));
        std::string report;
        EXPECT_TRUE(fs_test::romfs_check(image, &report)) << report;
        files = fs_test::romfs_list(image);
        g_romfs_dir = strdup(dir.file("romfs").c_str());  // no folder: the image beside it
    }

    static std::string mark(uint64_t at) { return fs_test::pattern(16, (uint32_t)(at * 31 + 1)); }

    const RomfsFile &file(const std::string &path) const
    {
        for (const RomfsFile &f : files)
            if (f.path == path) return f;
        ADD_FAILURE() << "no " << path;
        return files[0];
    }

    // The expected byte at image offset `at`, from the source tree.
    int expected(uint64_t at) const
    {
        for (const RomfsFile &f : files) {
            if (at < f.offset || at >= f.offset + f.size) continue;
            uint64_t rel = at - f.offset;
            if (f.path != "big.bin") return (unsigned char)data.at(f.path)[rel];
            for (uint64_t m : k_marks)
                if (rel >= m && rel < m + 16) return (unsigned char)mark(m)[rel - m];
            return 0;
        }
        return -1;  // outside file data: compared with the image itself
    }
};

Image &image()
{
    static std::unique_ptr<Image> img(new Image);
    return *img;
}

// A folder that a death test's fresh child process finds under the same
// name (it runs the test body again before its death statement); the parent
// removes it.
struct FixedDir {
    std::string path;
    explicit FixedDir(const char *name) : path(tavo_test::binary_dir() + "/tests/runtime/services/" + name)
    {
        mkdir(path.c_str(), 0755);
    }
    ~FixedDir() { tavo_test::remove_tree(path); }
};

// A small image at <dir>/romfs.bin with g_romfs_dir naming <dir>/romfs.
void small_image(const std::string &dir)
{
    std::string src = dir + "/src";
    tavo_test::remove_tree(src);
    mkdir(src.c_str(), 0755);
    fs_test::write_tree(src, {{"top.txt", fs_test::pattern(8000, 12)}});
    fs_test::romfs_build(src, dir + "/romfs.bin");
    g_romfs_dir = strdup((dir + "/romfs").c_str());
}

romfs_storage open_storage()
{
    romfs_storage st = romfs_storage_open();
    EXPECT_EQ(st.virt, 0);
    EXPECT_GE(st.fd, 0);
    return st;
}

TEST(RomfsStorage, ServesEveryFileByteExactlyIntoUntouchedGuestMemory)
{
    Image &img = image();
    romfs_storage st = open_storage();
    struct stat sb;
    ASSERT_EQ(stat(img.image.c_str(), &sb), 0);
    EXPECT_EQ(st.size, (int64_t)sb.st_size);
    EXPECT_GT(st.size, (int64_t)(7ull << 30));
    for (const auto &[path, bytes] : img.data) {
        const RomfsFile &f = img.file(path);
        uint64_t g = fresh_guest(bytes.size() + 1);
        EXPECT_EQ(romfs_storage_read(&st, f.offset, g, f.size), f.size) << path;
        EXPECT_EQ(std::memcmp((const void *)g, bytes.data(), bytes.size()), 0) << path;
    }
    const RomfsFile &big = img.file("big.bin");
    EXPECT_EQ(big.size, k_big);
    for (uint64_t m : k_marks) {
        // Each read straddles its mark and, near the lines, a 2 or 4 GiB boundary.
        uint64_t from = m >= 64 ? m - 64 : 0, n = 64 + 16 + 64;
        if (from + n > k_big) n = k_big - from;
        uint64_t g = fresh_guest(n);
        ASSERT_EQ(romfs_storage_read(&st, big.offset + from, g, n), n);
        for (uint64_t i = 0; i < n; i++)
            ASSERT_EQ(((const unsigned char *)g)[i], img.expected(big.offset + from + i)) << "big.bin+" << from + i;
    }
}

TEST(RomfsStorage, RandomOffsetsMatchTheImage)
{
    Image &img = image();
    romfs_storage st = open_storage();
    int fd = open(img.image.c_str(), O_RDONLY);
    std::mt19937_64 rng(7);
    std::vector<unsigned char> want(1 << 16);
    for (int i = 0; i < 400; i++) {
        // Offsets everywhere, and near the file starts, 2 GiB and 4 GiB.
        uint64_t at;
        switch (i % 4) {
        case 0: at = rng() % (uint64_t)st.size; break;
        case 1: at = img.files[rng() % img.files.size()].offset + rng() % 64 - 32; break;
        case 2: at = (1ull << 31) + rng() % 128 - 64; break;
        default: at = (1ull << 32) + rng() % 128 - 64; break;
        }
        uint64_t n = 1 + rng() % want.size();
        uint64_t g = fresh_guest(n);
        uint64_t got = romfs_storage_read(&st, at, g, n);
        ssize_t ref = pread(fd, want.data(), n, (off_t)at);
        ASSERT_EQ((ssize_t)got, ref) << "at " << at;
        ASSERT_EQ(std::memcmp((const void *)g, want.data(), got), 0) << "at " << at;
        for (uint64_t k = 0; k < got; k += 997) {
            int e = img.expected(at + k);
            if (e >= 0) {
                ASSERT_EQ(want[k], e) << "the image itself differs from the source at " << at + k;
            }
        }
    }
    close(fd);
}

TEST(RomfsStorage, ReadsPastTheEndLeaveTheBufferAlone)
{
    romfs_storage st = open_storage();
    const uint64_t g = fresh_guest(64);
    unsigned char *buf = (unsigned char *)g;
    std::memset(buf, 0xAB, 64);
    EXPECT_EQ(romfs_storage_read(&st, (uint64_t)st.size, g, 64), 0u);
    EXPECT_EQ(romfs_storage_read(&st, ~0ull - 4, g, 64), 0u);
    for (int i = 0; i < 64; i++) ASSERT_EQ(buf[i], 0xAB);
    EXPECT_EQ(romfs_storage_read(&st, (uint64_t)st.size - 10, g, 64), 10u);
    // Host memory is not the guest's: nothing lands there.
    std::vector<unsigned char> host(64, 0xCD);
    EXPECT_EQ(romfs_storage_read(&st, 0, (uint64_t)host.data(), host.size()), 0u);
    for (unsigned char c : host) ASSERT_EQ(c, 0xCD);
    romfs_storage_close(&st);
}

TEST(RomfsStorage, CountLinesAtPowersOfTwoAndFileNamesOnChange)
{
    Image &img = image();
    romfs_storage st = open_storage();
    const RomfsFile &one = img.file("a/one.bin"), &two = img.file("a/two.bin");
    const uint64_t buf = fresh_guest(4096);
    uint64_t reads0, bytes0;
    romfs_read_counters(&reads0, &bytes0);
    testing::internal::CaptureStderr();
    // Two reads inside one file, one that starts in it and runs into the next
    // file, then one in the next file.
    uint64_t plan[][2] = {{one.offset, 100}, {one.offset + 1000, 200}, {two.offset - 50, 100}, {two.offset, 10}};
    std::string expect;
    uint64_t bytes = bytes0;
    for (uint64_t i = 0; i < 4; i++) {
        romfs_storage_read(&st, plan[i][0], buf, plan[i][1]);
        bytes += plan[i][1];
        uint64_t count = reads0 + i + 1;
        if ((count & (count - 1)) == 0)
            expect += "[fs] romfs reads: " + std::to_string(count) + " (" + std::to_string(bytes / 1024) + " KB)\n";
    }
    std::string out = testing::internal::GetCapturedStderr();
    // The third read is named by its first byte: still one.bin.
    size_t n_one = 0, n_two = 0;
    for (size_t p = 0; (p = out.find("[fs] read a/one.bin\n", p)) != std::string::npos; p++) n_one++;
    for (size_t p = 0; (p = out.find("[fs] read a/two.bin\n", p)) != std::string::npos; p++) n_two++;
    EXPECT_LE(n_one, 1u) << out;
    EXPECT_EQ(n_two, 1u) << out;
    if (n_one) {
        EXPECT_LT(out.find("a/one.bin"), out.find("a/two.bin")) << out;
    }
    std::string counts;
    for (size_t p = 0; (p = out.find("[fs] romfs reads:", p)) != std::string::npos;) {
        size_t e = out.find('\n', p);
        counts += out.substr(p, e + 1 - p);
        p = e;
    }
    EXPECT_EQ(counts, expect) << out;
}

TEST(RomfsStorageDeathTest, CountLinesOfAFreshProcess)
{
    // The first, second and fourth reads of a run print the line, the third
    // does not. The child is a fresh process: its count starts at 0.
    FixedDir dir("romfs_counts");
    small_image(dir.path);
    EXPECT_EXIT(
        {
            romfs_storage st = open_storage();
            const uint64_t buf = fresh_guest(2048);
            for (int i = 0; i < 4; i++) romfs_storage_read(&st, 0, buf, 1024);
            std::fflush(stderr);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0),
        "\\[fs\\] romfs reads: 1 \\(1 KB\\)\n\\[fs\\] romfs reads: 2 \\(2 KB\\)\n\\[fs\\] romfs reads: 4 \\(4 KB\\)\n");
}

TEST(RomfsStorage, ADamagedImageIsStillServed)
{
    TempDir dir;
    std::string src = dir.file("src");
    mkdir(src.c_str(), 0755);
    std::string content = fs_test::pattern(5000, 11);
    fs_test::write_tree(src, {{"f.bin", content}});
    std::string path = dir.file("damaged.bin");
    ASSERT_TRUE(fs_test::romfs_build(src, path));
    std::vector<RomfsFile> files = fs_test::romfs_list(path);
    // Make the file table claim more than the image holds.
    int fd = open(path.c_str(), O_RDWR);
    uint64_t huge = 1ull << 40;
    ASSERT_EQ(pwrite(fd, &huge, 8, 64), 8);
    close(fd);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(romfs_image_open(path.c_str()));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("damaged RomFS header or tables"), std::string::npos) << log;
    EXPECT_EQ(romfs_file_at(files[0].offset), nullptr);
    romfs_storage st = open_storage();
    uint64_t g = fresh_guest(content.size());
    EXPECT_EQ(romfs_storage_read(&st, files[0].offset, g, content.size()), content.size());
    EXPECT_EQ(std::memcmp((const void *)g, content.data(), content.size()), 0);

    // Back to the good image for the other tests.
    romfs_image_reset();
    EXPECT_EQ(romfs_file_at(files[0].offset), nullptr);
    ASSERT_TRUE(romfs_image_open(image().image.c_str()));
    EXPECT_STREQ(romfs_file_at(image().file("a/one.bin").offset), "a/one.bin");
}

// A storage keeps reading its image when the shared descriptor goes away
// (a reset while the session lives) and its number is handed to another
// file; and several first opens at once give every storage the image.
TEST(RomfsStorage, AStorageOutlivesAResetAndAnotherFileTakingItsNumber)
{
    Image &img = image();
    romfs_image_reset();
    romfs_storage st = open_storage();
    const RomfsFile &one = img.file("a/one.bin");
    romfs_image_reset();
    TempDir other;
    ASSERT_TRUE(tavo_test::write_file(other.file("decoy"), std::string(1 << 17, 'D')));
    std::vector<int> decoys;  // take the freed numbers, whichever they are
    for (int i = 0; i < 4; i++) decoys.push_back(open(other.file("decoy").c_str(), O_RDONLY));
    uint64_t g = fresh_guest(one.size);
    EXPECT_EQ(romfs_storage_read(&st, one.offset, g, one.size), one.size);
    EXPECT_EQ(std::memcmp((const void *)g, img.data.at("a/one.bin").data(), one.size), 0)
        << "the storage read another file";
    romfs_storage_close(&st);
    for (int fd : decoys) close(fd);

    for (int round = 0; round < 10; round++) {
        romfs_image_reset();
        constexpr int k_threads = 6;
        romfs_storage got[k_threads];
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        testing::internal::CaptureStderr();
        for (int i = 0; i < k_threads; i++)
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < k_threads) {
                }
                got[i] = romfs_storage_open();
            });
        for (std::thread &t : threads) t.join();
        std::string log = testing::internal::GetCapturedStderr();
        size_t indexes = 0;
        for (size_t p = 0; (p = log.find("[fs] romfs index:", p)) != std::string::npos; p++) indexes++;
        EXPECT_EQ(indexes, 1u) << "one first open builds the index: " << log;
        for (int i = 0; i < k_threads; i++) {
            uint64_t b = fresh_guest(one.size);
            ASSERT_EQ(romfs_storage_read(&got[i], one.offset, b, one.size), one.size) << "round " << round;
            EXPECT_EQ(std::memcmp((const void *)b, img.data.at("a/one.bin").data(), one.size), 0);
            romfs_storage_close(&got[i]);
        }
    }
}

TEST(RomfsStorageDeathTest, NoFolderAndNoImageStops)
{
    const char *folder = "/nonexistent-tavo-test/romfs";
    g_romfs_dir = strdup(folder);
    EXPECT_DEATH(romfs_storage_open(), "no romfs folder at /nonexistent-tavo-test/romfs\n(.|\n)*FATAL: cannot open "
                                       "/nonexistent-tavo-test/romfs.bin \\(set up the game files on the start "
                                       "screen\\)");
}

TEST(RomfsStorageDeathTest, AFolderWithoutAVirtualImageFallsBackToTheImage)
{
    FixedDir dir("romfs_fallback");
    small_image(dir.path);
    mkdir((dir.path + "/romfs").c_str(), 0755);
    EXPECT_EXIT(
        {
            romfs_storage st = romfs_storage_open();
            std::_Exit(st.virt == 0 && st.fd >= 0 && st.size > 8000 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "no romfs folder at " + dir.path + "/romfs\n\\[fs\\] romfs index: 1 files\n");
}

}  // namespace
