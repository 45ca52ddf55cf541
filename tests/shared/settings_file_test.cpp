/*
 * These tests check the settings-file helpers in turn. One splits a line in place into key and
 * value, another finds the key of a raw line for rewriting, and a streaming reader passes each
 * pair to a callback. settings_file_replace writes a new block and carries over old lines whose
 * keys are not the block's. On failure it must leave the old file unchanged with no leftover
 * temporary file, which list_dir checks. The file's permission bits and a symbolic link in its
 * path must survive a save.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "shared/settings_file.h"
#include "tests/support/test_util.h"

using tavo_test::TempDir;

namespace {

// Cases show the rules. Spaces, tabs, CR and LF are trimmed, and a leading UTF-8 BOM is skipped.
// The split happens at the first '=', so "a = b" stays in the value, and a value may be empty but
// a key may not. Lines starting with # or ;, even after whitespace, and [section] lines are
// rejected.
TEST(SettingsLines, SplitLine)
{
    struct Case {
        const char *line;
        bool ok;
        const char *key;
        const char *value;
    } cases[] = {
        {"fps = 60", true, "fps", "60"},
        {"  \tfps=60 \t\r\n", true, "fps", "60"},
        {"\xEF\xBB\xBF" "fps = 60", true, "fps", "60"},
        {"key = a = b", true, "key", "a = b"},
        {"empty =", true, "empty", ""},
        {"two words = x y", true, "two words", "x y"},
        {"# fps = 60", false, nullptr, nullptr},
        {"; fps = 60", false, nullptr, nullptr},
        {"[section]", false, nullptr, nullptr},
        {"  # indented comment = 1", false, nullptr, nullptr},
        {"no equals sign", false, nullptr, nullptr},
        {"= value", false, nullptr, nullptr},
        {"", false, nullptr, nullptr},
        {" \t\r", false, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        // The line is copied into a writable string because the split writes into the buffer and
        // returns key and value pointers inside it.
        std::string buf = c.line;
        char *key = nullptr, *value = nullptr;
        EXPECT_EQ(settings_split_line(buf.data(), &key, &value), c.ok) << c.line;
        if (c.ok) {
            EXPECT_STREQ(key, c.key);
            EXPECT_STREQ(value, c.value);
        }
    }
}

TEST(SettingsLines, LineKeyForRewrite)
{
    struct Case {
        const char *line;
        const char *key;   // nullptr: dropped
    } cases[] = {
        {"fps = 60", "fps"},
        {"\t fps\t= 60", "fps"},
        {"\xEF\xBB\xBF" "lang=es\r", "lang"},
        {"# fps = 60", nullptr},
        {";x=1", nullptr},
        {"[a=b]", nullptr},
        {"plain", nullptr},
        {"  = 1", nullptr},
        {"\r", nullptr},
    };
    for (const Case &c : cases) {
        const char *key;
        size_t len;
        // The key is found from a pointer and a length without needing a terminator. It is
        // returned as a pointer into the line plus its length, with the same BOM, comment and
        // section rules as the split.
        bool ok = settings_line_key(c.line, std::strlen(c.line), &key, &len);
        EXPECT_EQ(ok, c.key != nullptr) << c.line;
        if (ok && c.key) {
            EXPECT_EQ(std::string(key, len), c.key);
        }
    }
    // A key of SETTINGS_KEY_MAX + 1 characters is refused, and one character less is accepted, so
    // the limit counts the key's own length inclusively.
    std::string long_key(SETTINGS_KEY_MAX + 1, 'k');
    std::string line = long_key + " = 1";
    const char *key;
    size_t len;
    EXPECT_FALSE(settings_line_key(line.data(), line.size(), &key, &len));
    line = long_key.substr(1) + " = 1";
    EXPECT_TRUE(settings_line_key(line.data(), line.size(), &key, &len));
}

void collect(void *ctx, char *key, char *value)
{
    // ctx carries the vector. Each key and value is copied into owned strings as soon as the
    // callback sees it.
    static_cast<std::vector<std::pair<std::string, std::string>> *>(ctx)->emplace_back(key, value);
}

TEST(SettingsLines, ReadFileSkipsOverlongLinesWhole)
{
    TempDir dir;
    // The text holds a CRLF line, a 604-character line, a comment, and a last line without a line
    // end. The long line must vanish whole, with none of its tail read as a new line, while the
    // unterminated last line is still read.
    std::string text = "a = 1\r\n" + std::string("b = ") + std::string(600, 'x') + "\nc = 3\n# d = 4\nno line end = 5";
    ASSERT_TRUE(tavo_test::write_file(dir.file("x.ini"), text));
    std::vector<std::pair<std::string, std::string>> got;
    EXPECT_EQ(settings_read_file(dir.file("x.ini").c_str(), collect, &got), 1);
    std::vector<std::pair<std::string, std::string>> want = {{"a", "1"}, {"c", "3"}, {"no line end", "5"}};
    EXPECT_EQ(got, want);
    got.clear();
    // Results are 1 when the file was read, 0 when it does not exist, and -1 when it cannot be
    // read, here because the path is a folder. The callback is never called in those failure
    // cases.
    EXPECT_EQ(settings_read_file(dir.file("missing.ini").c_str(), collect, &got), 0);
    EXPECT_EQ(settings_read_file(dir.path.c_str(), collect, &got), -1);
    EXPECT_TRUE(got.empty());
}

TEST(SettingsLines, ReadFileAcrossBlockBoundaries)
{
    TempDir dir;
    std::string text;
    std::vector<std::pair<std::string, std::string>> want;
    for (int i = 0; i < 3000; i++) {
        std::string key = "key" + std::to_string(i);
        std::string value(i % 37, (char)('a' + i % 26));
        if (i % 500 == 250) {
            // An overlong line somewhere, also across a block end.
            text += key + " = " + std::string(20000, 'z') + "\n";
            continue;
        }
        text += key + " = " + value + (i % 3 ? "\n" : "\r\n");
        want.emplace_back(key, value);
    }
    ASSERT_TRUE(tavo_test::write_file(dir.file("big.ini"), text));
    std::vector<std::pair<std::string, std::string>> got;
    EXPECT_EQ(settings_read_file(dir.file("big.ini").c_str(), collect, &got), 1);
    EXPECT_EQ(got, want);
}

std::vector<std::string> list_dir(const std::string &path)
{
    // Returns every name but "." and "..", or an empty list if the folder cannot be opened. The
    // tests use it to prove that no temporary file is left behind.
    std::vector<std::string> names;
    DIR *d = opendir(path.c_str());
    if (!d) return names;
    while (dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
    closedir(d);
    return names;
}

TEST(SettingsRewrite, KeepsForeignLinesByteForByte)
{
    TempDir dir;
    std::string path = dir.file("tavo.ini");
    // The old file mixes lines without a key (BOM comment, section, blank line, "noequals"), two
    // fps lines that the block also sets, and foreign keyed lines. Those foreign lines have odd
    // spacing, a CRLF end, a duplicate key and no final line end.
    std::string old = "\xEF\xBB\xBF# comment = 1\r\n"
                      "[section]\n"
                      "fps = 30\n"
                      "  foreign_a = keep me \r\n"
                      "\n"
                      "foreign_b=2\n"
                      "fps = 144\n"
                      "noequals\n"
                      "\tforeign_b = twice\n"
                      "last_foreign = x";
    ASSERT_TRUE(tavo_test::write_file(path, old));
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    std::string block = "# header\nfps = 60\nvolume = 100\n";
    uint32_t counter = 0;
    EXPECT_EQ(settings_file_replace(path.c_str(), block.data(), block.size(), &counter), SETTINGS_WRITE_OK);
    EXPECT_EQ(counter, 1u);
    // The block comes first. Each foreign keyed line follows byte for byte, duplicates included,
    // and lines without a key are dropped. Only the unterminated last line gains a "\n".
    EXPECT_EQ(tavo_test::read_file(path), block +
                                              "  foreign_a = keep me \r\n"
                                              "foreign_b=2\n"
                                              "\tforeign_b = twice\n"
                                              "last_foreign = x\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The 0640 mode set before the save must still hold on the new file.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"tavo.ini"});

    // Without an old file the block is the whole file.
    std::string fresh = dir.file("fresh.ini");
    // With no old file there is nothing to carry over, and counter simply goes on from its earlier
    // value.
    EXPECT_EQ(settings_file_replace(fresh.c_str(), block.data(), block.size(), &counter), SETTINGS_WRITE_OK);
    EXPECT_EQ(tavo_test::read_file(fresh), block);
}

TEST(SettingsRewrite, FailuresKeepTheOldFileAndLeaveNoTemporary)
{
    TempDir dir;
    std::string path = dir.file("tavo.ini");
    std::string block = "fps = 60\n";
    uint32_t counter = 0;

    // An old line longer than the rewrite carries fails the save.
    std::string old = "fps = 30\nhuge = " + std::string(SETTINGS_KEEP_LINE_MAX, 'h') + "\n";
    ASSERT_TRUE(tavo_test::write_file(path, old));
    EXPECT_EQ(settings_file_replace(path.c_str(), block.data(), block.size(), &counter),
              SETTINGS_WRITE_LINE_TOO_LONG);
    EXPECT_EQ(tavo_test::read_file(path), old);
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"tavo.ini"});

    // A line of exactly the limit is carried.
    old = "fps = 30\nbig = " + std::string(SETTINGS_KEEP_LINE_MAX - 6, 'b') + "\n";
    ASSERT_TRUE(tavo_test::write_file(path, old));
    EXPECT_EQ(settings_file_replace(path.c_str(), block.data(), block.size(), &counter), SETTINGS_WRITE_OK);
    EXPECT_EQ(tavo_test::read_file(path), block + old.substr(9));

    // A temporary name of 1200 characters or more.
    std::string deep = dir.path + "/" + std::string(1200, 'd');
    EXPECT_EQ(settings_file_replace(deep.c_str(), block.data(), block.size(), &counter),
              SETTINGS_WRITE_PATH_TOO_LONG);

    // The settings path is a folder: the old file cannot be read.
    ASSERT_EQ(mkdir(dir.file("folder.ini").c_str(), 0755), 0);
    EXPECT_EQ(settings_file_replace(dir.file("folder.ini").c_str(), block.data(), block.size(), &counter),
              SETTINGS_WRITE_READ_FAILED);
    // Two names remain, tavo.ini and the folder itself, so the failed save created no temporary
    // file.
    EXPECT_EQ(list_dir(dir.path).size(), 2u);
}

// Runs fn in a child process without the rights that let root write anywhere.
template <typename Fn>
int as_unprivileged(Fn fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(SettingsRewrite, ReadOnlyFolder)
{
    TempDir dir;
    std::string path = dir.file("tavo.ini");
    std::string old = "fps = 30\nforeign = 1\n";
    ASSERT_TRUE(tavo_test::write_file(path, old));
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    // Mode 0555 forbids creating the temporary file next to tavo.ini. Root ignores that, which is
    // why the save runs in an unprivileged child.
    ASSERT_EQ(chmod(dir.path.c_str(), 0555), 0);
    int code = as_unprivileged([&] {
        uint32_t counter = 0;
        std::string block = "fps = 60\n";
        return (int)settings_file_replace(path.c_str(), block.data(), block.size(), &counter);
    });
    // Write permission is restored before the checks, so the folder is writable again whether or
    // not they pass.
    chmod(dir.path.c_str(), 0755);
    EXPECT_EQ(code, (int)SETTINGS_WRITE_CREATE_FAILED);
    EXPECT_EQ(tavo_test::read_file(path), old);
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"tavo.ini"});
}

TEST(SettingsRewrite, WritesThroughALink)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
    std::string target = dir.file("real/tavo.ini");
    ASSERT_TRUE(tavo_test::write_file(target, "fps = 30\nkeep = 1\n"));
    std::string link = dir.file("tavo.ini");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    uint32_t counter = 0;
    std::string block = "fps = 60\n";
    EXPECT_EQ(settings_file_replace(link.c_str(), block.data(), block.size(), &counter), SETTINGS_WRITE_OK);
    struct stat st;
    // lstat does not follow the link, so this shows tavo.ini is still a symbolic link afterwards.
    // The new text landed in the target file rather than replacing the link with a regular file.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(tavo_test::read_file(target), "fps = 60\nkeep = 1\n");
}

}  // namespace
