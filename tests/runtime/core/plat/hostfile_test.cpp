/*
 * Tests plat_remove_tree and plat_tree_size against a small directory tree built in a temporary
 * folder. The tests check that symbolic links are removed themselves and never followed, and that
 * empty, null and missing paths fail. They also check that a partly removable tree is emptied as
 * far as permissions allow, with the failure reported.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/core/plat/hostfile.h"
#include "tests/support/test_util.h"

using tavo_test::TempDir;

namespace {

// The file bytes add up to 100 + 20 + 3 + 300 * 1 = 423, the size the first test expects.
void make_tree(const std::string &root)
{
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/a/b").c_str(), 0755), 0);
    ASSERT_TRUE(tavo_test::write_file(root + "/top.bin", std::string(100, 't')));
    ASSERT_TRUE(tavo_test::write_file(root + "/a/mid.bin", std::string(20, 'm')));
    ASSERT_TRUE(tavo_test::write_file(root + "/a/b/deep.bin", std::string(3, 'd')));
    for (int i = 0; i < 300; i++) ASSERT_TRUE(tavo_test::write_file(root + "/a/f" + std::to_string(i), "x"));
}

TEST(HostFiles, RemoveTreeRemovesEverythingButNeverFollowsLinks)
{
    TempDir dir;
    std::string outside = dir.file("outside");
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_TRUE(tavo_test::write_file(outside + "/keep.txt", "precious"));
    std::string root = dir.file("tree");
    make_tree(root);
    ASSERT_EQ(symlink(outside.c_str(), (root + "/a/link_to_outside").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep.txt").c_str(), (root + "/file_link").c_str()), 0);

    // The two links add nothing to the total, so only the 423 bytes of regular files count.
    EXPECT_EQ(plat_tree_size(AT_FDCWD, root.c_str()), 100u + 20u + 3u + 300u);
    EXPECT_TRUE(plat_remove_tree(root.c_str()));
    EXPECT_FALSE(tavo_test::file_exists(root));
    // The target folder and file both survive, so removal unlinked the links rather than
    // descending through them.
    EXPECT_EQ(tavo_test::read_file(outside + "/keep.txt"), "precious");

    // A link given as the path is removed itself.
    std::string link = dir.file("link");
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    EXPECT_TRUE(plat_remove_tree(link.c_str()));
    EXPECT_FALSE(tavo_test::file_exists(link));
    EXPECT_EQ(tavo_test::read_file(outside + "/keep.txt"), "precious");

    // A plain file.
    EXPECT_TRUE(plat_remove_tree((outside + "/keep.txt").c_str()));
    EXPECT_FALSE(tavo_test::file_exists(outside + "/keep.txt"));
}

TEST(HostFiles, RemoveTreeEdgeCases)
{
    TempDir dir;
    EXPECT_FALSE(plat_remove_tree(""));
    EXPECT_FALSE(plat_remove_tree(nullptr));
    // A missing path is a failure, and the enclosing temporary folder must stay in place.
    EXPECT_FALSE(plat_remove_tree(dir.file("missing").c_str()));
    EXPECT_TRUE(tavo_test::file_exists(dir.path));
    EXPECT_EQ(plat_tree_size(AT_FDCWD, ""), 0u);
    EXPECT_EQ(plat_tree_size(AT_FDCWD, dir.file("missing").c_str()), 0u);
}

TEST(HostFiles, RemoveTreeReportsWhatItCouldNotRemove)
{
    TempDir dir;
    std::string root = dir.file("tree");
    make_tree(root);
    // Everything writable for the unprivileged user below except one folder.
    for (const std::string &d : {dir.path, root, root + "/a"}) ASSERT_EQ(chmod(d.c_str(), 0777), 0);
    ASSERT_EQ(chmod((root + "/a/b").c_str(), 0555), 0);
    // Root ignores the 0555 mode, so the child drops to uid/gid 65534 to make a/b truly
    // unwritable; it exits 0 only if removal reports failure, and 90 if dropping privileges
    // failed.
    pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(90);
        _exit(plat_remove_tree(root.c_str()) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(tavo_test::file_exists(root + "/a/b/deep.bin"));
    EXPECT_FALSE(tavo_test::file_exists(root + "/top.bin"));
    EXPECT_FALSE(tavo_test::file_exists(root + "/a/f7"));
    // This gives a/b write permission back so the leftover tree can be deleted afterwards.
    chmod((root + "/a/b").c_str(), 0755);
}

}  // namespace
