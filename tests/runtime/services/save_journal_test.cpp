// Saves with a journal and backups: begin and commit, putting back a save
// the last run did not commit, leftovers of stopped runs, a restore that
// fails, backups and their pruning, the switches, and concurrent saves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "runtime/services/save_journal.h"
#include "runtime/services/save_tree.h"
#include "tests/runtime/services/fs_test_util.h"
#include "tests/support/test_util.h"

using fs_test::Tree;
using tavo_test::TempDir;

namespace {

const Tree k_t0{{"a.txt", "first state"}, {"sub", fs_test::k_dir}, {"sub/b.bin", fs_test::pattern(70000, 1)},
                {"sub/deep", fs_test::k_dir}, {"sub/deep/c", "c"}, {"empty_dir", fs_test::k_dir}};

std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> v;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") v.push_back(e->d_name);
        closedir(d);
    }
    std::sort(v.begin(), v.end());
    return v;
}

class Saves : public testing::Test {
protected:
    TempDir dir;
    std::string root, s;
    void SetUp() override
    {
        save_journal_forget_all();
        unsetenv("TAVO_SAVE_JOURNAL_OFF");
        unsetenv("TAVO_SAVE_BACKUPS");
        root = dir.file("save");
        s = root + "/save_0";
        mkdir(root.c_str(), 0755);
        mkdir(s.c_str(), 0755);
    }
    void TearDown() override
    {
        unsetenv("TAVO_SAVE_JOURNAL_OFF");
        unsetenv("TAVO_SAVE_BACKUPS");
    }
    // The next run: the table is new.
    void new_run() { save_journal_forget_all(); }
    void change_save()
    {
        ASSERT_TRUE(tavo_test::write_file(s + "/a.txt", "second state"));
        ASSERT_EQ(unlink((s + "/sub/b.bin").c_str()), 0);
        ASSERT_TRUE(tavo_test::write_file(s + "/new.txt", "new"));
    }
    Tree t1() { return fs_test::changed(k_t0, {{"a.txt", "second state"}, {"new.txt", "new"}}, {"sub/b.bin"}); }
    std::vector<std::string> backups() { return names_in(root + "/backup"); }
    // The timestamped backups alone, and the states kept for "why".
    std::vector<std::string> regular_backups() { return matching(std::regex("save_0_[0-9]{8}_[0-9]{6}(_[0-9]+)?")); }
    std::vector<std::string> kept(const std::string &why)
    {
        return matching(std::regex("save_0_[0-9]{8}_[0-9]{6}_" + why + "(_[0-9]+)?"));
    }
    std::vector<std::string> matching(const std::regex &re)
    {
        std::vector<std::string> v;
        for (const std::string &n : backups())
            if (std::regex_match(n, re)) v.push_back(n);
        return v;
    }
    Tree backup(const std::string &name) { return fs_test::read_tree(root + "/backup/" + name); }
    // Names beside the save other than itself and the backup folder.
    std::vector<std::string> leftovers()
    {
        std::vector<std::string> v;
        for (const std::string &n : names_in(root))
            if (n != "save_0" && n != "backup") v.push_back(n);
        return v;
    }
};

TEST_F(Saves, FirstSaveIntoAnEmptyFolderMakesNoBackupTheNextRunDoes)
{
    int slot = save_register(s.c_str());
    ASSERT_EQ(slot, 0);
    EXPECT_TRUE(backups().empty());
    save_journal_begin(slot);
    fs_test::write_tree(s, k_t0);
    save_commit(slot);
    new_run();
    ASSERT_EQ(save_register(s.c_str()), 0);
    std::vector<std::string> b = backups();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_TRUE(std::regex_match(b[0], std::regex("save_0_[0-9]{8}_[0-9]{6}"))) << b[0];
    EXPECT_TRUE(fs_test::same(fs_test::read_tree(root + "/backup/" + b[0]), k_t0));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Saves, JournalHoldsTheLastCommittedStateUntilTheCommit)
{
    fs_test::write_tree(s, k_t0);
    int slot = save_register(s.c_str());
    EXPECT_FALSE(tavo_test::file_exists(s + ".journal"));
    save_journal_begin(slot);
    EXPECT_TRUE(fs_test::same(fs_test::read_tree(s + ".journal"), k_t0));
    change_save();
    // Begun once per save: later changes do not rewrite the journal.
    save_journal_begin(slot);
    EXPECT_TRUE(fs_test::same(fs_test::read_tree(s + ".journal"), k_t0));
    save_commit(slot);
    EXPECT_FALSE(tavo_test::file_exists(s + ".journal"));
    EXPECT_TRUE(fs_test::same(fs_test::read_tree(s), t1()));
    // The next save journals the new state.
    save_journal_begin(slot);
    EXPECT_TRUE(fs_test::same(fs_test::read_tree(s + ".journal"), t1()));
    save_commit(slot);
    save_commit(slot);
    EXPECT_TRUE(leftovers().empty()) << leftovers()[0];
    // Slot -1 does nothing.
    save_journal_begin(-1);
    save_commit(-1);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Saves, ARunThatStoppedMidSaveGetsTheCommittedStateBack)
{
    fs_test::write_tree(s, k_t0);
    int slot = save_register(s.c_str());
    save_journal_begin(slot);
    change_save();
    new_run();  // no commit: the run stopped
    testing::internal::CaptureStderr();
    EXPECT_EQ(save_register(s.c_str()), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[save] " + s +
                       ": a save was not committed (the game stopped mid-save) - the last committed one is put back\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(fs_test::same(fs_test::read_tree(s), k_t0));
    EXPECT_TRUE(leftovers().empty());
    // Both runs' backups hold the committed state: the second was made after
    // the state was put back.
    ASSERT_EQ(regular_backups().size(), 2u);
    for (const std::string &b : regular_backups()) EXPECT_TRUE(fs_test::same(backup(b), k_t0));
    // The uncommitted state the put-back replaced is kept beside them.
    ASSERT_EQ(kept("replaced").size(), 1u);
    EXPECT_TRUE(fs_test::same(backup(kept("replaced")[0]), t1()));
    EXPECT_EQ(backups().size(), 3u);
}

TEST_F(Saves, LeftoversOfStoppedRunsAreRemovedAndTheSaveKept)
{
    fs_test::write_tree(s, k_t0);
    for (const char *suffix : {".journal.tmp", ".journal.old", ".restore.tmp", ".replaced"}) {
        std::string p = s + suffix;
        ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
        fs_test::write_tree(p, {{"partial", "half"}});
    }
    ASSERT_EQ(mkdir((root + "/backup").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/backup/.save_0_20240101_000000.tmp").c_str(), 0755), 0);
    ASSERT_EQ(save_register(s.c_str()), 0);
    EXPECT_TRUE(fs_test::same(fs_test::read_tree(s), k_t0));
    EXPECT_TRUE(leftovers().empty()) << leftovers()[0];
    EXPECT_EQ(regular_backups().size(), 1u);
    // A save that a put-back replaced is never deleted: it is kept.
    ASSERT_EQ(kept("replaced").size(), 1u);
    EXPECT_TRUE(fs_test::same(backup(kept("replaced")[0]), Tree{{"partial", "half"}}));
    EXPECT_EQ(backups().size(), 2u);
}

// A restore that fails pins the slot; a commit of that run then holds a
// newer state than the journal, which must not come back over it.
TEST_F(Saves, AFailedRestoreKeepsTheJournalUntilThisRunCommits)
{
    Tree mix = t1();
    fs_test::write_tree(s, mix);
    std::string journal = s + ".journal";
    ASSERT_EQ(mkdir(journal.c_str(), 0755), 0);
    fs_test::write_tree(journal, k_t0);
    // A tree deeper than the copy goes makes the restore fail.
    std::string deep = journal + "/deep";
    for (int i = 0; i < 210; i++) {
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
        deep += "/d";
    }
    Tree journal_before = fs_test::read_tree(journal);
    testing::internal::CaptureStderr();
    int slot = save_register(s.c_str());
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_GE(slot, 0);
    EXPECT_NE(log.find("[save] restoring " + s + " failed: " + journal + " kept\n"), std::string::npos) << log;
    // Nothing half restored: the save is as the stopped run left it.
    EXPECT_TRUE(fs_test::same(fs_test::read_tree(s), mix));
    EXPECT_TRUE(fs_test::same(fs_test::read_tree(journal), journal_before));
    // A commit without a change commits nothing: the journal stays.
    save_commit(slot);
    EXPECT_TRUE(fs_test::same(fs_test::read_tree(journal), journal_before));
    // This run saves: the journal is never written over, and the commit
    // retires it into the backups.
    save_journal_begin(slot);
    ASSERT_TRUE(tavo_test::write_file(s + "/later.txt", "later"));
    Tree newer = fs_test::read_tree(s);
    EXPECT_TRUE(fs_test::same(fs_test::read_tree(journal), journal_before));
    testing::internal::CaptureStderr();
    save_commit(slot);
    log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(leftovers().empty()) << leftovers()[0];
    ASSERT_EQ(kept("journal").size(), 1u) << log;
    EXPECT_TRUE(fs_test::same(backup(kept("journal")[0]), journal_before));
    EXPECT_NE(log.find("[save] " + s + ": the state in " + journal + " is kept as " + root + "/backup/" +
                       kept("journal")[0] + "\n"),
              std::string::npos)
        << log;
    // The slot is an ordinary one again: the next save journals this state.
    save_journal_begin(slot);
    EXPECT_TRUE(fs_test::same(fs_test::read_tree(journal), newer));
    save_commit(slot);

    // The next run keeps the newer save, and pruning keeps the old state.
    new_run();
    for (int i = 0; i < 7; i++) ASSERT_TRUE(save_backup(s.c_str()));
    ASSERT_EQ(save_register(s.c_str()), 0);
    EXPECT_TRUE(fs_test::same(fs_test::read_tree(s), newer));
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(regular_backups().size(), 5u);
    EXPECT_EQ(kept("journal").size(), 1u);
}

// A run without journals that commits while an earlier run's journal lies
// beside the save: the run is told, and the next run with journals puts the
// journal back but keeps the newer save.
TEST_F(Saves, AStaleJournalIsReportedWithJournalsOffAndNeverLosesTheNewerSave)
{
    fs_test::write_tree(s, k_t0);
    ASSERT_EQ(mkdir((s + ".journal").c_str(), 0755), 0);
    fs_test::write_tree(s + ".journal", {{"old", "journal"}});
    setenv("TAVO_SAVE_JOURNAL_OFF", "1", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(save_register(s.c_str()), -1);
    EXPECT_EQ(save_register(s.c_str()), -1);
    std::string log = testing::internal::GetCapturedStderr();
    const std::string line = "[save] " + s + ": " + s +
                             ".journal, the last committed state of a save that was not committed, lies beside it and "
                             "journals are off: it is left alone; the next run with journals puts it back and keeps "
                             "the save as it is then in " +
                             root + "/backup\n";
    size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "said once per run:\n" << log;
    // Without a journal beside it nothing is said.
    ASSERT_EQ(mkdir((root + "/save_1").c_str(), 0755), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(save_register((root + "/save_1").c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(rmdir((root + "/save_1").c_str()), 0);
    // The game saves without a journal.
    change_save();
    EXPECT_TRUE(fs_test::same(fs_test::read_tree(s + ".journal"), Tree{{"old", "journal"}}));

    new_run();
    unsetenv("TAVO_SAVE_JOURNAL_OFF");
    ASSERT_EQ(save_register(s.c_str()), 0);
    EXPECT_TRUE(fs_test::same(fs_test::read_tree(s), Tree{{"old", "journal"}}));
    ASSERT_EQ(kept("replaced").size(), 1u);
    EXPECT_TRUE(fs_test::same(backup(kept("replaced")[0]), t1()));
    EXPECT_TRUE(leftovers().empty());
}

// The save folder itself may be a link (the user keeps the save elsewhere):
// its target is journalled, backed up and put back, and the link stays.
TEST_F(Saves, ASaveFolderThatIsALinkIsJournalledInItsTarget)
{
    std::string elsewhere = dir.file("elsewhere"), target = elsewhere + "/my_save";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    ASSERT_EQ(rmdir(s.c_str()), 0);
    // A relative link, as a user makes one.
    ASSERT_EQ(symlink("../elsewhere/my_save", s.c_str()), 0);
    fs_test::write_tree(target, k_t0);
    auto still_link = [&] {
        char buf[256];
        ssize_t n = readlink(s.c_str(), buf, sizeof buf);
        return n > 0 && std::string(buf, (size_t)n) == "../elsewhere/my_save";
    };

    testing::internal::CaptureStderr();
    int slot = save_register(s.c_str());
    ASSERT_GE(slot, 0);
    ASSERT_EQ(regular_backups().size(), 1u);
    EXPECT_TRUE(fs_test::same(backup(regular_backups()[0]), k_t0));
    save_journal_begin(slot);
    EXPECT_TRUE(fs_test::same(fs_test::read_tree(target + ".journal"), k_t0));
    ASSERT_TRUE(tavo_test::write_file(s + "/a.txt", "second state"));
    save_commit(slot);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("could not"), std::string::npos) << log;
    EXPECT_FALSE(tavo_test::file_exists(target + ".journal"));
    EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{"my_save"});

    // A run stops mid-save: the next run puts the journal back into the
    // target and the link stays.
    Tree committed = fs_test::read_tree(target);
    save_journal_begin(slot);
    change_save();
    new_run();
    ASSERT_EQ(save_register(s.c_str()), 0);
    EXPECT_TRUE(still_link());
    EXPECT_TRUE(fs_test::same(fs_test::read_tree(target), committed));
    EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{"my_save"});
    EXPECT_TRUE(leftovers().empty()) << leftovers()[0];
    ASSERT_EQ(kept("replaced").size(), 1u);

    // A link to no folder gets no journal and is left alone.
    new_run();
    ASSERT_EQ(symlink("missing", (root + "/save_2").c_str()), 0);
    EXPECT_EQ(save_register((root + "/save_2").c_str()), -1);
    EXPECT_FALSE(save_backup((root + "/save_2").c_str()));
}

TEST_F(Saves, LinksInASaveAreJournalledAsLinks)
{
    std::string outside = dir.file("outside");
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_TRUE(tavo_test::write_file(outside + "/user.txt", "user's own file"));
    fs_test::write_tree(s, k_t0);
    ASSERT_EQ(symlink(outside.c_str(), (s + "/shared").c_str()), 0);
    Tree before = fs_test::read_tree(s);
    int slot = save_register(s.c_str());
    save_journal_begin(slot);
    EXPECT_TRUE(fs_test::same(fs_test::read_tree(s + ".journal"), before));
    ASSERT_EQ(unlink((s + "/shared").c_str()), 0);
    new_run();
    ASSERT_EQ(save_register(s.c_str()), 0);  // puts the journal back
    EXPECT_TRUE(fs_test::same(fs_test::read_tree(s), before));
    EXPECT_TRUE(fs_test::same(fs_test::read_tree(outside), (Tree{{"user.txt", "user's own file"}})));
}

TEST_F(Saves, TheFiveNewestBackupsAreKept)
{
    fs_test::write_tree(s, k_t0);
    std::string b = root + "/backup";
    ASSERT_EQ(mkdir(b.c_str(), 0755), 0);
    std::vector<std::string> old = {"save_0_20200101_000000", "save_0_20200101_000001", "save_0_20200101_000001_1",
                                    "save_0_20210101_000000", "save_0_20220101_000000", "save_0_20230101_000000"};
    for (const std::string &n : old) ASSERT_EQ(mkdir((b + "/" + n).c_str(), 0755), 0);
    // Not backups of this save: another save's, and the user's own folders.
    for (const char *n : {"save_1_20200101_000000", "save_0_mine", "save_0_2020", "mine"})
        ASSERT_EQ(mkdir((b + "/" + n).c_str(), 0755), 0);
    ASSERT_EQ(save_register(s.c_str()), 0);
    std::vector<std::string> left = backups();
    std::vector<std::string> ours;
    for (const std::string &n : left)
        if (std::regex_match(n, std::regex("save_0_[0-9]{8}_[0-9]{6}(_[0-9]+)?"))) ours.push_back(n);
    ASSERT_EQ(ours.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(ours.begin(), ours.begin() + 4),
              std::vector<std::string>(old.begin() + 2, old.end()));
    EXPECT_TRUE(fs_test::same(fs_test::read_tree(b + "/" + ours[4]), k_t0));  // the new one is the newest by name
    for (const char *n : {"save_1_20200101_000000", "save_0_mine", "save_0_2020", "mine"})
        EXPECT_TRUE(tavo_test::file_exists(b + "/" + n)) << n;
}

TEST_F(Saves, TwoBackupsInOneSecondAreTwoFolders)
{
    fs_test::write_tree(s, k_t0);
    ASSERT_TRUE(save_backup(s.c_str()));
    ASSERT_TRUE(tavo_test::write_file(s + "/a.txt", "changed"));
    ASSERT_TRUE(save_backup(s.c_str()));
    std::vector<std::string> b = backups();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_TRUE(fs_test::same(fs_test::read_tree(root + "/backup/" + b[0]), k_t0));
    Tree changed = k_t0;
    changed["a.txt"] = "changed";
    EXPECT_TRUE(fs_test::same(fs_test::read_tree(root + "/backup/" + b[1]), changed));
    // An empty save makes none.
    ASSERT_EQ(mkdir((root + "/save_7").c_str(), 0755), 0);
    EXPECT_FALSE(save_backup((root + "/save_7").c_str()));
}

TEST_F(Saves, Switches)
{
    struct Case {
        const char *journal_off;
        const char *backups;
        bool slot, backup;
    };
    const Case cases[] = {
        {nullptr, nullptr, true, true}, {nullptr, "1", true, true},   {nullptr, "0", true, false},
        {nullptr, "00", true, false},   {nullptr, "abc", true, true}, {nullptr, "", true, true},
        {"", nullptr, false, false},    {"0", "1", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("TAVO_SAVE_JOURNAL_OFF=") + (c.journal_off ? c.journal_off : "(unset)") +
                     " TAVO_SAVE_BACKUPS=" + (c.backups ? c.backups : "(unset)"));
        new_run();
        tavo_test::remove_tree(root);
        mkdir(root.c_str(), 0755);
        mkdir(s.c_str(), 0755);
        fs_test::write_tree(s, k_t0);
        // A journal of a stopped run: put back only when journals are on.
        mkdir((s + ".journal").c_str(), 0755);
        fs_test::write_tree(s + ".journal", {{"old", "journal"}});
        if (c.journal_off) setenv("TAVO_SAVE_JOURNAL_OFF", c.journal_off, 1);
        else unsetenv("TAVO_SAVE_JOURNAL_OFF");
        if (c.backups) setenv("TAVO_SAVE_BACKUPS", c.backups, 1);
        else unsetenv("TAVO_SAVE_BACKUPS");
        testing::internal::CaptureStderr();
        int slot = save_register(s.c_str());
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(slot >= 0, c.slot);
        Tree put_back{{"old", "journal"}};
        EXPECT_TRUE(fs_test::same(fs_test::read_tree(s), c.slot ? put_back : k_t0));
        EXPECT_EQ(regular_backups().size(), c.backup ? 1u : 0u);
        // The save the put-back replaced is kept whether backups are on or not.
        EXPECT_EQ(kept("replaced").size(), c.slot ? 1u : 0u);
        EXPECT_EQ(log.find("journals are off") != std::string::npos, !c.slot) << log;
        // With journals on, begin journals the save as it is now; off, the
        // stopped run's journal lies untouched.
        ASSERT_TRUE(tavo_test::write_file(s + "/marker", "m"));
        save_journal_begin(slot);
        Tree want = c.slot ? fs_test::read_tree(s) : Tree{{"old", "journal"}};
        EXPECT_TRUE(fs_test::same(fs_test::read_tree(s + ".journal"), want));
    }
}

TEST_F(Saves, ANinthSaveGetsNoJournal)
{
    std::vector<std::string> folders;
    for (int i = 0; i < 9; i++) {
        folders.push_back(root + "/save_" + std::to_string(i + 1));
        mkdir(folders.back().c_str(), 0755);
    }
    for (int i = 0; i < 8; i++) EXPECT_EQ(save_register(folders[i].c_str()), i);
    EXPECT_EQ(save_register(folders[8].c_str()), -1);
    EXPECT_EQ(save_register(folders[3].c_str()), 3);  // the same folder keeps its slot
    EXPECT_STREQ(save_slot_path(3), folders[3].c_str());
    EXPECT_STREQ(save_slot_path(8), "");
    EXPECT_STREQ(save_slot_path(-1), "");
}

TEST_F(Saves, BackupFolderIsBesideTheSave)
{
    char out[64];
    save_backup_dir("save/save_0", out, sizeof out);
    EXPECT_STREQ(out, "save/backup");
    save_backup_dir("save_0", out, sizeof out);
    EXPECT_STREQ(out, "backup");
    save_backup_dir("/x/y/save_3", out, sizeof out);
    EXPECT_STREQ(out, "/x/y/backup");
}

TEST_F(Saves, ThreadsSavingAtOnce)
{
    // Four saves changed by four threads, two of them also sharing one slot.
    std::vector<std::string> folders;
    std::vector<int> slots;
    for (int i = 0; i < 4; i++) {
        folders.push_back(root + "/save_" + std::to_string(10 + i));
        mkdir(folders.back().c_str(), 0755);
        fs_test::write_tree(folders.back(), {{"f", "0"}});
        slots.push_back(save_register(folders.back().c_str()));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 5; t++) {
        threads.emplace_back([&, t] {
            int i = t % 4;
            for (int round = 0; round < 20; round++) {
                save_journal_begin(slots[i]);
                tavo_test::write_file(folders[i] + "/t" + std::to_string(t), std::to_string(round));
                save_commit(slots[i]);
            }
        });
    }
    for (std::thread &th : threads) th.join();
    for (int i = 0; i < 4; i++) {
        EXPECT_FALSE(tavo_test::file_exists(folders[i] + ".journal")) << folders[i];
        EXPECT_EQ(tavo_test::read_file(folders[i] + "/t" + std::to_string(i)), "19");
    }
}

}  // namespace
