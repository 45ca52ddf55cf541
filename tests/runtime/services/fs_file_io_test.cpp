// File reads and writes between host files and guest memory: 64-bit offsets,
// short reads at the end, and buffers that are not guest memory refused
// without a byte moved.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/core/plat/plat.h"
#include "runtime/services/fs_ops.h"
#include "tests/runtime/services/fs_test_util.h"
#include "tests/support/test_util.h"

using fs_test::guest_alloc;
using tavo_test::TempDir;

namespace {

struct Root {
    TempDir dir;
    std::string p(const std::string &rel) const { return dir.path + "/" + rel; }
};

std::string guest_string(uint64_t at, size_t n) { return std::string((const char *)at, n); }

uint64_t guest_copy(const std::string &s)
{
    uint64_t at = guest_alloc(s.size());
    std::memcpy((void *)at, s.data(), s.size());
    return at;
}

TEST(FsFileIo, ReadsAndWritesUse64BitOffsets)
{
    Root r;
    int fd, err;
    ASSERT_TRUE(tavo_test::write_file(r.p("f"), "0123456789"));
    EXPECT_EQ(fs_open_file(AT_FDCWD, r.p("missing").c_str(), 0, &fd, &err), FS_RESULT_PATH_NOT_FOUND);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(fs_open_file(AT_FDCWD, r.dir.path.c_str(), 0, &fd, &err), FS_RESULT_PATH_NOT_FOUND);
    EXPECT_EQ(fs_open_file(AT_FDCWD, r.dir.path.c_str(), 1, &fd, &err), FS_RESULT_PATH_NOT_FOUND);
    ASSERT_EQ(fs_open_file(AT_FDCWD, r.p("f").c_str(), 1, &fd, &err), 0u);

    const uint64_t buf = guest_alloc(16);
    uint64_t done = 99;
    EXPECT_EQ(fs_file_read(fd, 3, buf, 4, &done, &err), 0u);
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(guest_string(buf, 4), "3456");
    EXPECT_EQ(fs_file_read(fd, 8, buf, 16, &done, &err), 0u);
    EXPECT_EQ(done, 2u);
    // Past the end: nothing read, success.
    EXPECT_EQ(fs_file_read(fd, 100, buf, 16, &done, &err), 0u);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(fs_file_read(fd, -1, buf, 16, &done, &err), FS_RESULT_HOST_ERROR);

    // Beyond 4 GiB: a 32-bit offset would land at the start of the file.
    const int64_t far = (4ll << 30) + 5;
    const uint64_t msg = guest_copy("far away");
    EXPECT_EQ(fs_file_write(fd, far, msg, 8), 0u);
    int64_t size = 0;
    EXPECT_EQ(fs_file_size(fd, &size), 0u);
    EXPECT_EQ(size, far + 8);
    const uint64_t back = guest_alloc(8);
    EXPECT_EQ(fs_file_read(fd, far, back, 8, &done, &err), 0u);
    EXPECT_EQ(guest_string(back, 8), "far away");
    EXPECT_EQ(fs_file_read(fd, 0, buf, 10, &done, &err), 0u);
    EXPECT_EQ(guest_string(buf, 10), "0123456789");
    EXPECT_EQ(fs_file_write(fd, -4, msg, 8), FS_RESULT_HOST_ERROR);
    EXPECT_EQ(fs_file_flush(fd), 0u);

    EXPECT_EQ(fs_file_set_size(fd, (3ll << 30) + 1), 0u);
    EXPECT_EQ(fs_file_size(fd, &size), 0u);
    EXPECT_EQ(size, (3ll << 30) + 1);
    EXPECT_EQ(fs_file_set_size(fd, -1), FS_RESULT_HOST_ERROR);
    EXPECT_EQ(fs_file_set_size(fd, 4), 0u);
    EXPECT_EQ(tavo_test::read_file(r.p("f")), "0123");
    close(fd);

    // Read-only files refuse writes.
    ASSERT_EQ(fs_open_file(AT_FDCWD, r.p("f").c_str(), 0, &fd, &err), 0u);
    EXPECT_EQ(fs_file_write(fd, 0, msg, 2), FS_RESULT_HOST_ERROR);
    EXPECT_EQ(tavo_test::read_file(r.p("f")), "0123");
    close(fd);
}

TEST(FsFileIo, BuffersThatAreNotGuestMemoryMoveNothing)
{
    // A guest address is the guest's word: one naming host memory, or a
    // range running out of the window, must neither receive a file's bytes
    // nor give its own bytes to a file.
    Root r;
    ASSERT_TRUE(tavo_test::write_file(r.p("f"), std::string(64, 'F')));
    int fd, err;
    ASSERT_EQ(fs_open_file(AT_FDCWD, r.p("f").c_str(), 1, &fd, &err), 0u);
    static char host[64];
    std::memset(host, 'h', sizeof host);
    struct Case {
        const char *what;
        uint64_t addr, size;
    };
    const Case cases[] = {
        {"host memory", (uint64_t)(uintptr_t)host, sizeof host},
        {"below the window", 0x1000, 16},
        {"across the window's end", PLAT_GUEST_HIGH - 8, 16},
    };
    for (const Case &c : cases) {
        uint64_t done = 7;
        EXPECT_NE(fs_file_read(fd, 0, c.addr, c.size, &done, &err), 0u) << c.what;
        EXPECT_EQ(done, 0u) << c.what;
        EXPECT_NE(fs_file_write(fd, 0, c.addr, c.size), 0u) << c.what;
    }
    EXPECT_EQ(std::string(host, sizeof host), std::string(64, 'h'));
    EXPECT_EQ(tavo_test::read_file(r.p("f")), std::string(64, 'F'));
    // The last bytes of the window are guest memory.
    uint64_t done = 0;
    EXPECT_EQ(fs_file_read(fd, 0, PLAT_GUEST_HIGH - 8, 8, &done, &err), 0u);
    EXPECT_EQ(done, 8u);
    close(fd);
}

}  // namespace
