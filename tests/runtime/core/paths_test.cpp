/*
 * Tests the runtime's data-root setup and its guarded deletion of extracted game files, each test
 * in a fresh temporary folder. The fixture points the data-root environment variable at a folder
 * whose name holds a space, runs rt_paths_init, which creates the root and changes the working
 * folder into it, and then creates the extracted folder inside it. TearDown unsets the variable,
 * calls rt_paths_reset and restores the saved working folder, so no test inherits another's state.
 * The removal tests check that only known names are deleted, and only inside exactly <data
 * root>/extracted. They also check that links are never followed and that sizes count only those
 * same names.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/core/paths.h"
#include "tests/support/test_util.h"

using tavo_test::TempDir;

namespace {

class Paths : public testing::Test {
protected:
    void SetUp() override
    {
        // Saved because rt_paths_init enters the data root; TearDown returns here so later tests
        // resolve relative paths as before.
        ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
        // The space in the name means every path the runtime builds from the root contains one.
        root = dir.file("data root");
        extracted = root + "/extracted";
        setenv("TOLVENAR_DATA_ROOT", root.c_str(), 1);
        // The single line init prints is kept in init_log for the first test to compare exactly.
        testing::internal::CaptureStderr();
        rt_paths_init();
        init_log = testing::internal::GetCapturedStderr();
        // This only succeeds because init has already created the root folder.
        ASSERT_EQ(mkdir(extracted.c_str(), 0755), 0);
    }
    void TearDown() override
    {
        unsetenv("TOLVENAR_DATA_ROOT");
        // Clears the stored root, so the next SetUp's init starts from nothing.
        rt_paths_reset();
        ASSERT_EQ(chdir(old_cwd), 0);
    }
    // Sizes used later: romfs/sub/data.bin is 1000 bytes, kestrum.so 50 and kestrum.so.id 17,
    // which is 16 hex digits plus a newline. user_notes.txt, at 7 bytes, is a file the runtime did
    // not create.
    void fill_extracted()
    {
        ASSERT_EQ(mkdir((extracted + "/romfs").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((extracted + "/romfs/sub").c_str(), 0755), 0);
        ASSERT_TRUE(tavo_test::write_file(extracted + "/romfs/sub/data.bin", std::string(1000, 'r')));
        ASSERT_TRUE(tavo_test::write_file(extracted + "/kestrum.so", std::string(50, 'k')));
        ASSERT_TRUE(tavo_test::write_file(extracted + "/kestrum.so.id", "0123456789abcdef\n"));
        ASSERT_TRUE(tavo_test::write_file(extracted + "/user_notes.txt", std::string(7, 'u')));
    }
    char old_cwd[PATH_MAX];
    TempDir dir;
    std::string root, extracted, init_log;
};

TEST_F(Paths, InitCreatesAndEntersTheDataRoot)
{
    char real[PATH_MAX];
    // The stored root is the canonical path, so the expected value goes through realpath too.
    ASSERT_NE(realpath(root.c_str(), real), nullptr);
    EXPECT_STREQ(rt_data_root(), real);
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_STREQ(cwd, real);
    EXPECT_EQ(rt_dev_mode(), 0);
    EXPECT_EQ(init_log, std::string("[paths] data: ") + real + "\n");
    // Checking writability must leave no probe file behind.
    EXPECT_FALSE(tavo_test::file_exists(root + "/.write_test"));

    // An empty variable counts as unset; a working folder with "extracted" is the root.
    setenv("TOLVENAR_DATA_ROOT", "", 1);
    testing::internal::CaptureStderr();
    // The working folder is now the root, which holds "extracted", so the same root is found and
    // dev mode becomes 1.
    rt_paths_init();
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(rt_data_root(), real);
    EXPECT_EQ(rt_dev_mode(), 1);
}

TEST_F(Paths, InitFailureExitsWithTheMessage)
{
    ASSERT_TRUE(tavo_test::write_file(dir.file("a file"), "x"));
    std::string bad = dir.file("a file") + "/sub";
    // Flushed before fork so text still buffered in stdio is not written twice, once by each
    // process.
    fflush(stderr);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Init failure ends the process, so it runs in a child whose stderr goes into the pipe.
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 2);
        setenv("TOLVENAR_DATA_ROOT", bad.c_str(), 1);
        // The path lies under a regular file, so it can never be created.
        rt_paths_init();
        // Reached only if init returned, which would give status 0 instead of the expected 1.
        _exit(0);
    }
    // The write end is closed here so read sees end of file once the child exits.
    close(fds[1]);
    std::string err;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) err.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(err, "Tolvenar can't write to its folder:\n" + bad +
                       "\n\nIt keeps game files, saves and seeds next to the program. Move the \"Tolvenar\" folder "
                       "somewhere you can write to (e.g. Documents or Desktop, not Program Files) and start it "
                       "again.\n");
}

TEST_F(Paths, RemoveOneGameFile)
{
    fill_extracted();
    EXPECT_TRUE(rt_remove_game_file(extracted.c_str(), "romfs"));
    EXPECT_FALSE(tavo_test::file_exists(extracted + "/romfs"));
    EXPECT_TRUE(rt_remove_game_file(extracted.c_str(), "kestrum.so"));
    EXPECT_FALSE(tavo_test::file_exists(extracted + "/kestrum.so"));
    // Not there: nothing to do.
    EXPECT_TRUE(rt_remove_game_file(extracted.c_str(), "xci_secure"));

    testing::internal::CaptureStderr();
    EXPECT_FALSE(rt_remove_game_file(extracted.c_str(), "user_notes.txt"));
    // A name that climbs out of the folder is refused like any unknown name.
    EXPECT_FALSE(rt_remove_game_file(extracted.c_str(), "../extracted"));
    std::string err = testing::internal::GetCapturedStderr();
    // Searched rather than compared, because both refusals above write to stderr.
    EXPECT_NE(err.find("[paths] refusing to delete " + extracted +
                       "/user_notes.txt (not app-created game files in the data root)\n"),
              std::string::npos);
    EXPECT_TRUE(tavo_test::file_exists(extracted + "/user_notes.txt"));
}

TEST_F(Paths, GuardComparesRealPathsExactly)
{
    fill_extracted();
    std::string outside = dir.file("outside");
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_TRUE(tavo_test::write_file(outside + "/romfs", "not ours"));

    struct Case {
        std::string folder;
        const char *why;
    } refused[] = {
        {root + "/EXTRACTED", "a different folder on a case-sensitive file system"},
        {dir.file("link_to_extracted"), "a link to the folder"},
        {outside, "a folder outside the data root"},
        {root, "the data root itself"},
        {"", "no folder"},
    };
    // Created only after the array, since dir.file just builds a path.
    ASSERT_EQ(mkdir((root + "/EXTRACTED").c_str(), 0755), 0);
    ASSERT_TRUE(tavo_test::write_file(root + "/EXTRACTED/romfs", "other"));
    ASSERT_EQ(symlink(extracted.c_str(), dir.file("link_to_extracted").c_str()), 0);
    for (const Case &c : refused) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(rt_remove_game_file(c.folder.c_str(), "romfs")) << c.why;
        EXPECT_FALSE(rt_remove_game_files(c.folder.c_str())) << c.why;
        std::string err = testing::internal::GetCapturedStderr();
        // Every refused folder, including the empty one, gets this reason in its message.
        EXPECT_NE(err.find("(not <data root>/extracted)"), std::string::npos) << c.why;
    }
    EXPECT_TRUE(tavo_test::file_exists(root + "/EXTRACTED/romfs"));
    EXPECT_TRUE(tavo_test::file_exists(outside + "/romfs"));
    EXPECT_TRUE(tavo_test::file_exists(extracted + "/romfs/sub/data.bin"));

    // A different spelling of the same folder passes.
    std::string dotted = root + "/./extracted/";
    // realpath turns "/./" and the trailing slash into the extracted folder itself, so the guard
    // accepts it.
    EXPECT_TRUE(rt_remove_game_file(dotted.c_str(), "kestrum.so.id"));
}

TEST_F(Paths, LinksInsideAreNeverFollowed)
{
    std::string outside = dir.file("outside");
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_TRUE(tavo_test::write_file(outside + "/keep", "precious"));
    // romfs is a known name, but here it is a link to a folder outside the root.
    ASSERT_EQ(symlink(outside.c_str(), (extracted + "/romfs").c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rt_remove_game_file(extracted.c_str(), "romfs"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[paths] refusing to delete " + extracted + "/romfs (a link)\n");
    EXPECT_EQ(tavo_test::read_file(outside + "/keep"), "precious");
    // A link inside a removed folder goes, its target stays.
    ASSERT_EQ(mkdir((extracted + "/exefs").c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside.c_str(), (extracted + "/exefs/escape").c_str()), 0);
    // The folder goes with the link inside it; the link is removed, not its target.
    EXPECT_TRUE(rt_remove_game_file(extracted.c_str(), "exefs"));
    EXPECT_EQ(tavo_test::read_file(outside + "/keep"), "precious");
    EXPECT_EQ(rt_game_files_size(extracted.c_str()), 0u);
}

TEST_F(Paths, RemoveAllAndSizes)
{
    EXPECT_EQ(rt_game_files_size(extracted.c_str()), 0u);
    ASSERT_TRUE(tavo_test::write_file(extracted + "/user_notes.txt", "1234567"));
    EXPECT_EQ(rt_game_files_size(extracted.c_str()), 0u);
    fill_extracted();
    ASSERT_EQ(symlink("/usr", (extracted + "/nso_raw").c_str()), 0);
    // 1067 = 1000 + 50 + 17. user_notes.txt and the nso_raw link to /usr add nothing.
    EXPECT_EQ(rt_game_files_size(extracted.c_str()), 1000u + 50u + 17u);

    testing::internal::CaptureStderr();
    // One refused entry makes the whole call report failure.
    EXPECT_FALSE(rt_remove_game_files(extracted.c_str()));   // the link is refused
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(unlink((extracted + "/nso_raw").c_str()), 0);
    EXPECT_TRUE(rt_remove_game_files(extracted.c_str()));
    // The unrelated file keeps the folder.
    EXPECT_TRUE(tavo_test::file_exists(extracted + "/user_notes.txt"));
    EXPECT_FALSE(tavo_test::file_exists(extracted + "/romfs"));
    ASSERT_EQ(unlink((extracted + "/user_notes.txt").c_str()), 0);
    fill_extracted();
    ASSERT_EQ(unlink((extracted + "/user_notes.txt").c_str()), 0);
    // With no unrelated file left, the extracted folder itself is removed.
    EXPECT_TRUE(rt_remove_game_files(extracted.c_str()));
    EXPECT_FALSE(tavo_test::file_exists(extracted));
}

TEST_F(Paths, NothingIsRemovedBeforeInit)
{
    fill_extracted();
    // After reset the stored root is empty, and every guarded call must refuse.
    rt_paths_reset();
    EXPECT_STREQ(rt_data_root(), "");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rt_remove_game_file(extracted.c_str(), "romfs"));
    EXPECT_FALSE(rt_remove_game_files(extracted.c_str()));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(tavo_test::file_exists(extracted + "/romfs/sub/data.bin"));
    char out[PATH_MAX];
    EXPECT_FALSE(rt_resource("tavo", "extracted", out, sizeof out));
}

TEST_F(Paths, Resources)
{
    // The working folder is the one the process had when the paths were set up.
    std::string work = dir.file("work");
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    ASSERT_TRUE(tavo_test::write_file(work + "/second.txt", "2"));
    ASSERT_EQ(chdir(work.c_str()), 0);
    testing::internal::CaptureStderr();
    // Init runs again after chdir, so work is the recorded working folder, and init then moves
    // into the data root. Finding second.txt below therefore shows the recorded folder is
    // searched, not the current one.
    rt_paths_init();
    testing::internal::GetCapturedStderr();

    char out[PATH_MAX];
    char real[PATH_MAX];
    ASSERT_NE(realpath(work.c_str(), real), nullptr);
    // The first name is found nowhere, so the second name is looked up in the working folder.
    ASSERT_TRUE(rt_resource("no-such-resource.bin", "second.txt", out, sizeof out));
    EXPECT_EQ(std::string(out), std::string(real) + "/second.txt");
    char tiny[8];
    EXPECT_FALSE(rt_resource(nullptr, "second.txt", tiny, sizeof tiny));
    // When neither name is found, the call fails.
    EXPECT_FALSE(rt_resource("no-such-resource.bin", "no-such-either", out, sizeof out));
    // The program's own folder holds the test binary.
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    std::string name = std::string(exe).substr(std::string(exe).rfind('/') + 1);
    // The first name is found beside the executable, and the result is its full path.
    ASSERT_TRUE(rt_resource(name.c_str(), "second.txt", out, sizeof out));
    EXPECT_STREQ(out, exe);
    EXPECT_FALSE(rt_window_icon(nullptr));
}

}  // namespace
