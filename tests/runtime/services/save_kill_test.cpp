// The save invariant under SIGKILL: a process that registers a save, begins
// its journal, changes it and commits (or puts back a journal) is killed
// right before its k-th changing file operation, for every k; after the next
// registration the save holds exactly the old or the new committed state.
// Runs under fs_fault_shim, which counts those operations and can also make
// reads fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/services/fs_mount.h"
#include "runtime/services/fs_ops.h"
#include "runtime/services/save_journal.h"
#include "tests/runtime/services/fs_test_util.h"
#include "tests/support/test_util.h"

using fs_test::Tree;
using tavo_test::TempDir;

namespace {

struct Shim {
    void (*arm_kill)(long);
    long (*changes)(void);
    void (*fail_read)(long, int);
    void (*no_copy_range)(int);
    void (*foreign_folder)(const char *);
    void (*disarm)(void);
};

const Shim &shim()
{
    static Shim s{(void (*)(long))dlsym(RTLD_DEFAULT, "fsfault_arm_kill"),
                  (long (*)(void))dlsym(RTLD_DEFAULT, "fsfault_changes"),
                  (void (*)(long, int))dlsym(RTLD_DEFAULT, "fsfault_fail_read"),
                  (void (*)(int))dlsym(RTLD_DEFAULT, "fsfault_no_copy_range"),
                  (void (*)(const char *))dlsym(RTLD_DEFAULT, "fsfault_foreign_folder"),
                  (void (*)(void))dlsym(RTLD_DEFAULT, "fsfault_disarm")};
    return s;
}

// The guest's bytes to write, in guest memory.
uint64_t guest_text(const std::string &s)
{
    uint64_t at = fs_test::guest_alloc(s.size());
    std::memcpy((void *)at, s.data(), s.size());
    return at;
}

const Tree k_t0{{"a.txt", "first state of a"}, {"sub", fs_test::k_dir}, {"sub/b.bin", fs_test::pattern(200000, 5)},
                {"sub/deep", fs_test::k_dir}, {"sub/deep/c", "c"}, {"sub/deep/d", fs_test::pattern(3000, 6)},
                {"z.bin", fs_test::pattern(9000, 7)}};

// A save that a stopped run left half written.
Tree half_saved()
{
    return fs_test::changed(k_t0, {{"a.txt", "SECOND sta"}, {"new.txt", "half of a save"}}, {"sub/b.bin"});
}

class SaveKill : public testing::Test {
protected:
    TempDir dir;
    std::string root, s;

    void SetUp() override
    {
        ASSERT_NE(shim().arm_kill, nullptr) << "run under fs_fault_shim (LD_PRELOAD)";
        root = dir.file("save");
        s = root + "/save_0";
        setenv("TOLVENAR_SAVE_DIR", root.c_str(), 1);
        unsetenv("TAVO_SAVE_JOURNAL_OFF");
        unsetenv("TAVO_SAVE_BACKUPS");
    }
    void TearDown() override
    {
        shim().disarm();
        unsetenv("TOLVENAR_SAVE_DIR");
        fs_reset();
    }

    void reset(const Tree &save, const Tree *journal = nullptr)
    {
        ASSERT_TRUE(tavo_test::remove_tree(root));
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(s.c_str(), 0755), 0);
        fs_test::write_tree(s, save);
        if (journal) {
            ASSERT_EQ(mkdir((s + ".journal").c_str(), 0755), 0);
            fs_test::write_tree(s + ".journal", *journal);
        }
        save_journal_forget_all();
    }

    int mount()
    {
        fs_mount m;
        EXPECT_EQ(fs_mount_open("save_0", &m), 0u);
        EXPECT_EQ(std::string(m.root), s);
        return m.journal_slot;
    }

    // What the game does through the service: every change after a begin.
    void game_saves()
    {
        int slot = mount();
        game_changes(slot);
        save_commit(slot);
    }
    void game_changes(int slot)
    {
        auto begin = [&] { save_journal_begin(slot); };
        auto p = [&](const char *rel) { return s + "/" + rel; };
        int fd, err;
        begin();
        fs_create_file(AT_FDCWD, p("new.txt").c_str(), 0);
        fs_open_file(AT_FDCWD, p("new.txt").c_str(), 1, &fd, &err);
        const std::string text = "a new file";
        fs_file_write(fd, 0, guest_text(text), text.size());
        close(fd);
        begin();
        fs_open_file(AT_FDCWD, p("a.txt").c_str(), 1, &fd, &err);
        fs_file_write(fd, 0, guest_text("SECOND"), 6);
        fs_file_set_size(fd, 10);
        close(fd);
        begin();
        fs_delete_file(AT_FDCWD, p("sub/b.bin").c_str());
        begin();
        fs_rename(AT_FDCWD, p("sub/deep/c").c_str(), AT_FDCWD, p("sub/c2").c_str());
        begin();
        fs_create_dir(AT_FDCWD, p("newdir").c_str());
        fs_create_file(AT_FDCWD, p("newdir/x").c_str(), 3);
        begin();
        fs_delete_dir_recursive(AT_FDCWD, p("sub/deep").c_str());
    }

    // Whether the state is the save's or a backup's.
    bool kept_somewhere(const Tree &state, const Tree &now)
    {
        if (now == state) return true;
        for (const Tree &t : backups())
            if (t == state) return true;
        return false;
    }
    // Every backup holds one of the states, never a partial copy.
    testing::AssertionResult backups_among(const std::vector<Tree> &states)
    {
        for (const Tree &t : backups())
            if (std::find(states.begin(), states.end(), t) == states.end())
                return testing::AssertionFailure() << "a backup holds neither state:\n" << fs_test::describe(t);
        return testing::AssertionSuccess();
    }
    // The backup folder as another file system (renames into it fail).
    void backups_elsewhere(bool on) { shim().foreign_folder(on ? (root + "/backup").c_str() : ""); }

    // The folders in the backup folder.
    std::vector<Tree> backups()
    {
        std::vector<Tree> v;
        if (DIR *d = opendir((root + "/backup").c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.') v.push_back(fs_test::read_tree(root + "/backup/" + e->d_name));
            closedir(d);
        }
        return v;
    }

    // Names in the save root other than the save and its backups.
    std::vector<std::string> leftovers()
    {
        std::vector<std::string> v;
        if (DIR *d = opendir(root.c_str())) {
            while (dirent *e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != ".." && n != "save_0" && n != "backup") v.push_back(n);
            }
            closedir(d);
        }
        return v;
    }

    // Runs fn in a child killed at its k-th change; true when it was killed.
    bool killed_at(long k, const std::function<void()> &fn)
    {
        pid_t pid = fork();
        if (pid == 0) {
            shim().arm_kill(k);
            fn();
            std::_Exit(0);
        }
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), SIGKILL);
            return true;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return false;
    }

    // Runs run in a child killed right before its k-th change, from the
    // start tree (and journal) each time, for k = 1, 2, ... until it
    // finishes. After each, the next run's registration must leave the save
    // at old_state ('0') or new_state ('1'); check sees (k, the save).
    // Returns the outcomes, in order.
    std::string kill_at_every_step(const Tree &start, const Tree *journal, const Tree &old_state,
                                   const Tree &new_state, const std::function<void()> &run,
                                   const std::function<void(long, const Tree &)> &check = {})
    {
        std::string outcomes;
        for (long k = 1; k < 5000; k++) {
            reset(start, journal);
            bool killed = killed_at(k, run);
            save_journal_forget_all();
            mount();  // the next run's registration
            Tree now = fs_test::read_tree(s);
            if (now == old_state) {
                outcomes += '0';
            } else if (now == new_state) {
                outcomes += '1';
            } else {
                ADD_FAILURE() << "killed at change " << k << ": the save is a mix:\n" << fs_test::describe(now);
                return outcomes;
            }
            if (check) check(k, now);
            EXPECT_TRUE(leftovers().empty()) << "killed at change " << k << ": " << leftovers()[0];
            if (!killed) {
                std::printf("%ld changing operations; outcomes %s\n", k - 1, outcomes.c_str());
                return outcomes;
            }
        }
        ADD_FAILURE() << "the run never finished";
        return outcomes;
    }
};

TEST_F(SaveKill, ASaveKilledAtEveryStepIsOldOrNewNeverAMix)
{
    reset(k_t0);
    game_saves();
    Tree t1 = fs_test::read_tree(s);
    ASSERT_FALSE(t1 == k_t0);
    ASSERT_TRUE(leftovers().empty());

    std::string outcomes = kill_at_every_step(k_t0, nullptr, k_t0, t1, [&] { game_saves(); });
    // Old state up to the commit's one step, the new one from there on.
    size_t first_new = outcomes.find('1');
    ASSERT_NE(first_new, std::string::npos);
    EXPECT_GT(first_new, 10u) << outcomes;
    EXPECT_EQ(outcomes.find('0', first_new), std::string::npos) << outcomes;
}

// The save a put-back replaces is kept in the backups, moved there or,
// when the backup folder is on another file system, copied.
TEST_F(SaveKill, APutBackKilledAtEveryStepStillPutsBackTheJournal)
{
    const Tree mix = half_saved();
    for (bool elsewhere : {false, true}) {
        SCOPED_TRACE(elsewhere ? "backups on another file system" : "backups beside the save");
        backups_elsewhere(elsewhere);
        std::string outcomes =
            kill_at_every_step(mix, &k_t0, k_t0, k_t0, [&] { mount(); }, [&](long k, const Tree &now) {
                EXPECT_TRUE(kept_somewhere(mix, now)) << "killed at change " << k << ": the replaced save is lost";
                EXPECT_TRUE(backups_among({mix, k_t0})) << "killed at change " << k;
            });
        EXPECT_GT(outcomes.size(), 5u);
    }
}
TEST_F(SaveKill, AFailedReadFailsTheJournalCopy)
{
    for (bool kernel_copy : {true, false}) {
        SCOPED_TRACE(kernel_copy ? "kernel copy" : "copy through a buffer");
        reset(k_t0);
        int slot = mount();
        shim().no_copy_range(!kernel_copy);
        shim().fail_read(2, EIO);  // the second piece read of the copy
        testing::internal::CaptureStderr();
        save_journal_begin(slot);
        std::string log = testing::internal::GetCapturedStderr();
        shim().disarm();
        EXPECT_NE(log.find("[save] journal of " + s + " could not be written (the save is not protected this time)"),
                  std::string::npos)
            << log;
        EXPECT_TRUE(leftovers().empty()) << leftovers()[0];
        // Begun once per save, even when the journal failed.
        save_journal_begin(slot);
        EXPECT_TRUE(leftovers().empty());
        save_commit(slot);
        EXPECT_TRUE(fs_test::same(fs_test::read_tree(s), k_t0));

        // Without a failure the buffer copy is exact too.
        shim().no_copy_range(!kernel_copy);
        save_journal_begin(slot);
        shim().disarm();
        EXPECT_TRUE(fs_test::same(fs_test::read_tree(s + ".journal"), k_t0));
        save_commit(slot);
    }
}

TEST_F(SaveKill, AFailedReadFailsABackupAndARestore)
{
    reset(k_t0);
    shim().fail_read(1, EIO);
    testing::internal::CaptureStderr();
    bool made = save_backup(s.c_str());
    std::string log = testing::internal::GetCapturedStderr();
    shim().disarm();
    EXPECT_FALSE(made);
    EXPECT_NE(log.find("[save] backup " + root + "/backup/save_0_"), std::string::npos) << log;
    EXPECT_TRUE(fs_test::same(fs_test::read_tree(root + "/backup"), Tree{}));

    Tree mix = k_t0;
    mix["a.txt"] = "changed";
    reset(mix, &k_t0);
    setenv("TAVO_SAVE_BACKUPS", "0", 1);
    shim().fail_read(1, EIO);
    testing::internal::CaptureStderr();
    int slot = mount();
    log = testing::internal::GetCapturedStderr();
    shim().disarm();
    EXPECT_NE(log.find("[save] restoring " + s + " failed: " + s + ".journal kept"), std::string::npos) << log;
    EXPECT_TRUE(fs_test::same(fs_test::read_tree(s), mix));
    EXPECT_TRUE(fs_test::same(fs_test::read_tree(s + ".journal"), k_t0));
    // The run saves: its commit retires the journal into the backups.
    save_journal_begin(slot);
    save_commit(slot);
    EXPECT_TRUE(leftovers().empty()) << leftovers()[0];
    std::vector<Tree> kept = backups();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(fs_test::same(kept[0], k_t0));
}

// A run whose put-back fails (a read error pins the slot) saves and commits.
// Killed before each of its changing operations, the next run finds the old
// or the newer state in the save, and loses neither: the old one is always
// kept, the newer one from the moment it was written whole.
TEST_F(SaveKill, APinnedRunThatCommitsKilledAtEveryStepLosesNoState)
{
    const Tree mix = half_saved();
    setenv("TAVO_SAVE_BACKUPS", "0", 1);
    auto pinned_run = [&](long *changes_before_commit) {
        shim().fail_read(1, EIO);
        int slot = mount();
        game_changes(slot);
        if (changes_before_commit) *changes_before_commit = shim().changes();
        save_commit(slot);
    };
    for (bool elsewhere : {false, true}) {
        SCOPED_TRACE(elsewhere ? "backups on another file system" : "backups beside the save");
        // The run unkilled: its newer state, and where its commit begins.
        reset(mix, &k_t0);
        long before_commit = 0;
        shim().arm_kill(LONG_MAX);
        backups_elsewhere(elsewhere);
        pinned_run(&before_commit);
        shim().disarm();
        Tree newer = fs_test::read_tree(s);
        ASSERT_FALSE(newer == k_t0 || newer == mix);
        ASSERT_GT(before_commit, 3);

        backups_elsewhere(elsewhere);
        std::string outcomes = kill_at_every_step(
            mix, &k_t0, k_t0, newer, [&] { pinned_run(nullptr); },
            [&](long k, const Tree &now) {
                EXPECT_TRUE(kept_somewhere(k_t0, now)) << "killed at change " << k << ": the old state is lost";
                // Killed before the commit, the put-back keeps the save as
                // the run's changes left it; from the commit on, the backups
                // hold whole states only.
                if (k > before_commit) {
                    EXPECT_TRUE(kept_somewhere(newer, now)) << "killed at change " << k << ": the newer state is lost";
                    EXPECT_TRUE(backups_among({k_t0, newer})) << "killed at change " << k;
                }
            });
        size_t first_new = outcomes.find('1');
        ASSERT_NE(first_new, std::string::npos) << outcomes;
        EXPECT_EQ(outcomes.find('0', first_new), std::string::npos) << outcomes;
    }
}
// A file the game grew to a gigabyte with a size change holds a few pieces
// of data: its journal, backup and put-back copies hold the same pieces and
// the same holes, never a gigabyte of zeros.
TEST_F(SaveKill, SparseFilesAreCopiedWithTheirHoles)
{
    constexpr off_t k_size = (off_t)1 << 30;
    const std::string head = fs_test::pattern(5000, 8), middle = fs_test::pattern(70000, 9), tail = "end";
    const off_t at_middle = k_size / 2 + 12345, at_tail = k_size - (off_t)tail.size();
    auto allocated = [](const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? (int64_t)st.st_blocks * 512 : (int64_t)-1;
    };
    auto read_at = [](const std::string &path, off_t at, size_t n) {
        std::string out(n, '?');
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t got = fd < 0 ? -1 : pread(fd, out.data(), n, at);
        if (fd >= 0) close(fd);
        return got == (ssize_t)n ? out : std::string("(unreadable)");
    };
    // The data, a hole between, and the size.
    auto check = [&](const std::string &path) {
        SCOPED_TRACE(path);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, k_size);
        EXPECT_LT(allocated(path), (int64_t)8 << 20);
        EXPECT_EQ(read_at(path, 0, head.size()), head);
        EXPECT_EQ(read_at(path, at_middle, middle.size()), middle);
        EXPECT_EQ(read_at(path, at_tail, tail.size()), tail);
        EXPECT_EQ(read_at(path, k_size / 4, 4096), std::string(4096, '\0'));
    };
    for (bool kernel_copy : {true, false}) {
        SCOPED_TRACE(kernel_copy ? "kernel copy" : "copy through a buffer");
        reset(k_t0);
        const std::string big = s + "/grown.bin";
        {
            int fd = open(big.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(ftruncate(fd, k_size), 0);
            ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), (ssize_t)head.size());
            ASSERT_EQ(pwrite(fd, middle.data(), middle.size(), at_middle), (ssize_t)middle.size());
            ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), at_tail), (ssize_t)tail.size());
            close(fd);
        }
        if (allocated(big) > ((int64_t)8 << 20)) GTEST_SKIP() << "this file system does not keep holes";
        shim().no_copy_range(!kernel_copy);
        // The registration's backup and the first change's journal.
        int slot = mount();
        save_journal_begin(slot);
        std::vector<std::string> b;
        DIR *d = opendir((root + "/backup").c_str());
        ASSERT_NE(d, nullptr);
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') b.push_back(e->d_name);
        closedir(d);
        ASSERT_EQ(b.size(), 1u);
        check(root + "/backup/" + b[0] + "/grown.bin");
        check(s + ".journal/grown.bin");
        // The journal put back (the run stopped before its commit).
        ASSERT_EQ(unlink(big.c_str()), 0);
        save_journal_forget_all();
        setenv("TAVO_SAVE_BACKUPS", "0", 1);
        mount();
        unsetenv("TAVO_SAVE_BACKUPS");
        shim().disarm();
        check(big);
        // A file holding only a hole, and one that is all data, stay as they were.
        Tree small{{"hole_only", std::string(3000, '\0')}, {"full", fs_test::pattern(3000, 10)}};
        reset(small);
        ASSERT_EQ(truncate((s + "/hole_only").c_str(), 0), 0);
        ASSERT_EQ(truncate((s + "/hole_only").c_str(), 3000), 0);
        shim().no_copy_range(!kernel_copy);
        save_journal_begin(mount());
        shim().disarm();
        EXPECT_TRUE(fs_test::same(fs_test::read_tree(s + ".journal"), small));
    }
}

}  // namespace
