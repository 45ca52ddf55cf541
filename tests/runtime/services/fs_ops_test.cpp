// The host side of the file-system commands: guest paths joined to a mount
// root, every file and folder action with its result code, 64-bit offsets,
// and directory entries compared with Python's own listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/services/fs_ops.h"
#include "runtime/services/fs_path.h"
#include "tests/runtime/services/fs_test_util.h"
#include "tests/support/test_util.h"

using tavo_test::TempDir;

namespace {

// Joins into a buffer one byte larger than FS_HOST_PATH_MAX and returns it as a string; the tests
// expect that string to be empty whenever the join is refused.
std::string join(const std::string &root, const std::string &guest, uint32_t *result = nullptr)
{
    char out[FS_HOST_PATH_MAX + 1];
    uint32_t r = fs_host_path(root.c_str(), guest.data(), guest.size(), out, sizeof out);
    if (result) *result = r;
    return out;
}

TEST(FsPath, JoinsAndRefuses)
{
    struct Case {
        std::string guest;
        const char *want;  // null: refused with 514
    };
    // Any ".." component is refused, whether split by '/' or '\\', leading, trailing or climbing
    // back out after a valid name; "..." and "a..b" are plain names and "." is kept verbatim. A
    // NUL inside the given length is refused even when nothing follows it, as in "ok\0" with
    // length 3.
    const Case cases[] = {
        {"/a/b.txt", "root/a/b.txt"},
        {"a/b.txt", "root/a/b.txt"},
        {"", "root/"},
        {"/", "root/"},
        {"a..b/...", "root/a..b/..."},
        {"./a", "root/./a"},
        {"..", nullptr},
        {"/..", nullptr},
        {"../x", nullptr},
        {"a/../../x", nullptr},
        {"a/..", nullptr},
        {"a/..\\..\\x", nullptr},
        {"..\\x", nullptr},
        {"//../etc", nullptr},
        {std::string("a\0/../x", 7), nullptr},
        {std::string("ok\0", 3), nullptr},
    };
    for (const Case &c : cases) {
        // Starts non-zero so that a refusal must overwrite it with 514.
        uint32_t r = 1;
        std::string got = join("root", c.guest, &r);
        if (c.want) {
            EXPECT_EQ(r, 0u) << c.guest;
            EXPECT_EQ(got, c.want) << c.guest;
        } else {
            EXPECT_EQ(r, FS_RESULT_PATH_NOT_FOUND) << c.guest;
            EXPECT_EQ(got, "") << c.guest;
        }
    }
}

TEST(FsPath, LongPathsAreRefusedNeverShortened)
{
    std::string root(1000, 'r');
    uint32_t r;
    // root + "/" + guest: exactly 2048 characters fits, one more does not.
    std::string fits(2048 - 1001, 'g');
    // 1000 root characters, plus 1 slash, plus 1047 guest characters make 2048, the longest joined
    // path accepted.
    EXPECT_EQ(join(root, fits, &r).size(), 2048u);
    EXPECT_EQ(r, 0u);
    // Two more characters make 2050; the join is refused outright, not cut back to 2048.
    std::string over = fits + "/x";
    EXPECT_EQ(join(root, over, &r), "");
    EXPECT_EQ(r, FS_RESULT_PATH_NOT_FOUND);
    char small[16];
    // "root/" plus 16 letters needs 21 characters and a terminator, more than the 16-byte buffer
    // holds, so the join is refused and the output is still left as an empty string.
    EXPECT_EQ(fs_host_path("root", "abcdefghijklmnop", 16, small, sizeof small), FS_RESULT_PATH_NOT_FOUND);
    EXPECT_STREQ(small, "");
}

TEST(FsPath, GuestPathTextEndsAtItsTerminatorOrItsBuffer)
{
    const char buf[] = "save/data.bin\0leftover";
    // sizeof buf counts the leftover text too, but the length stops at the first NUL, giving 13.
    EXPECT_EQ(fs_guest_path_len(buf, sizeof buf), 13u);
    EXPECT_EQ(fs_guest_path_len("abcdef", 4), 4u);  // never past the buffer
    EXPECT_EQ(fs_guest_path_len(nullptr, 10), 0u);
}

TEST(FsResolve, FoldersResolveBeneathTheRootNeverThroughALink)
{
    TempDir dir;
    const std::string R = dir.path + "/root";
    ASSERT_EQ(mkdir(R.c_str(), 0755), 0);
    fs_test::write_tree(R, {{"a", fs_test::k_dir}, {"a/b", fs_test::k_dir}, {"a/b/c", fs_test::k_dir}, {"f", "file"}});
    // ln points to a, a/lnb to b, and a/up to the folder above the root, so a path that walked
    // through any of them could reach outside.
    ASSERT_EQ(symlink("a", (R + "/ln").c_str()), 0);
    ASSERT_EQ(symlink("b", (R + "/a/lnb").c_str()), 0);
    ASSERT_EQ(symlink(dir.path.c_str(), (R + "/a/up").c_str()), 0);
    const int root_fd = open(R.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root_fd, 0);
    // Each case gives the expected result and, on success, the folder holding the last name
    // relative to the root, plus that name; a null name skips the name check.
    struct Case {
        std::string guest;
        uint32_t result;
        const char *dir;   // the folder that holds the name, relative to the root
        const char *name;
    };
    // A link may appear only as the last name: "ln", "ln/" and "a/up/" resolve to the link itself,
    // while "ln/x", "a/lnb/c" and "a/up/root" pass through a link and answer 514. A file used as a
    // folder, a missing folder, any "..", a NUL, or a 256-byte name also answer 514; a 255-byte
    // name is accepted.
    const Case cases[] = {
        {"", 0, "", ""},
        {"/", 0, "", ""},
        {"///", 0, "", ""},
        {"a", 0, "", "a"},
        {"/a/b/", 0, "a", "b"},
        {"a//b/./c", 0, "a/b", "c"},
        {"a/b/c/", 0, "a/b", "c"},
        {"ln", 0, "", "ln"},  // the link itself, as a last name
        {"a/lnb", 0, "a", "lnb"},
        {"ln/x", 514, nullptr, nullptr},
        {"ln/", 0, "", "ln"},
        {"a/lnb/c", 514, nullptr, nullptr},
        {"a/up/root", 514, nullptr, nullptr},
        {"a/up/", 0, "a", "up"},
        {"f/x", 514, nullptr, nullptr},
        {"missing/x", 514, nullptr, nullptr},
        {"../x", 514, nullptr, nullptr},
        {"a/../../x", 514, nullptr, nullptr},
        {"a\\..\\..\\x", 514, nullptr, nullptr},
        {std::string("a\0b", 3), 514, nullptr, nullptr},
        {std::string(256, 'n'), 514, nullptr, nullptr},
        {"a/" + std::string(255, 'n'), 0, "a", nullptr},
    };
    // The same cases run once through the openat2 resolver and once through the component walk,
    // and both must give the same answers.
    for (int use_openat2 : {1, 0}) {
        for (const Case &c : cases) {
            SCOPED_TRACE((use_openat2 ? "openat2: " : "walk: ") + c.guest.substr(0, 40));
            fs_target t;
            ASSERT_EQ(fs_resolve_with(root_fd, c.guest.data(), c.guest.size(), use_openat2, &t), c.result);
            if (c.result) {
                // A failed resolve must leave no folder descriptor behind.
                EXPECT_EQ(t.dir, -1);
                continue;
            }
            struct stat got, want;
            ASSERT_EQ(fstat(t.dir, &got), 0);
            ASSERT_EQ(stat((R + (*c.dir ? "/" : "") + c.dir).c_str(), &want), 0);
            // Comparing inodes shows that the returned descriptor is the expected folder itself.
            EXPECT_EQ(got.st_ino, want.st_ino);
            if (c.name) {
                EXPECT_STREQ(t.name, c.name);
            }
            // The descriptor is owned, and so left to fs_target_release to handle, only when the
            // holding folder lies below the root; names directly in the root get an unowned one.
            EXPECT_EQ(t.owned != 0, *c.dir != 0);
            fs_target_release(&t);
        }
    }
    // Operations on a resolved name never follow it either.
    fs_target t;
    // "ln" resolves to the link, and each action then treats the link as a link: opening or
    // listing it fails, creating a folder of that name reports that it exists, and its type is 1,
    // a file.
    ASSERT_EQ(fs_resolve(root_fd, "ln", 2, &t), 0u);
    int fd = -1, err = 0;
    EXPECT_EQ(fs_open_file(t.dir, t.name, 0, &fd, &err), FS_RESULT_PATH_NOT_FOUND);
    EXPECT_EQ(fs_create_dir(t.dir, t.name), FS_RESULT_PATH_EXISTS);
    fs_dir *listing = nullptr;
    EXPECT_EQ(fs_dir_open(t.dir, t.name, 3, &listing), FS_RESULT_PATH_NOT_FOUND);
    EXPECT_EQ(fs_clean_dir(t.dir, t.name), FS_RESULT_PATH_NOT_FOUND);
    uint32_t type = 9;
    EXPECT_EQ(fs_entry_type(t.dir, t.name, &type), 0u);
    EXPECT_EQ(type, 1u);
    fs_target_release(&t);
    // The root itself is never deleted or renamed, only cleaned.
    ASSERT_EQ(fs_resolve(root_fd, "/", 1, &t), 0u);
    // Resolving "/" names the root itself; deleting or renaming it fails, and its entry type is
    // still 0, a folder.
    EXPECT_NE(fs_delete_dir_recursive(t.dir, t.name), 0u);
    EXPECT_NE(fs_delete_dir(t.dir, t.name), 0u);
    EXPECT_NE(fs_rename(t.dir, t.name, t.dir, "elsewhere"), 0u);
    EXPECT_EQ(fs_entry_type(t.dir, t.name, &type), 0u);
    EXPECT_EQ(type, 0u);
    // The refused deletes left the tree inside the root in place.
    EXPECT_TRUE(tavo_test::file_exists(R + "/a/b/c"));
    close(root_fd);
}

// A temporary folder with a helper that builds host paths inside it; the FsOps tests pass AT_FDCWD
// with these full paths.
struct Root {
    TempDir dir;
    std::string p(const std::string &rel) const { return dir.path + "/" + rel; }
};

TEST(FsOps, CreateAndDeleteFiles)
{
    Root r;
    EXPECT_EQ(fs_create_file(AT_FDCWD, r.p("a").c_str(), 10), 0u);
    struct stat st;
    ASSERT_EQ(stat(r.p("a").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 10);
    // umask can only be read by setting it, so it is set to 0 and restored at once.
    mode_t mask = umask(0);
    umask(mask);
    // New files get 0644 minus the process umask.
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
    // An existing file answers 1026 and keeps its contents.
    ASSERT_TRUE(tavo_test::write_file(r.p("b"), "keep me"));
    EXPECT_EQ(fs_create_file(AT_FDCWD, r.p("b").c_str(), 0), FS_RESULT_PATH_EXISTS);
    EXPECT_EQ(tavo_test::read_file(r.p("b")), "keep me");
    // 64-bit sizes: 5 GiB (sparse), not its low 32 bits.
    EXPECT_EQ(fs_create_file(AT_FDCWD, r.p("big").c_str(), 5ll << 30), 0u);
    // The low 32 bits of 5 << 30 alone would give 1 GiB, so seeing the full 5 GiB here shows that
    // the whole 64-bit size reached the host.
    ASSERT_EQ(stat(r.p("big").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5ll << 30);
    // A size that cannot be set leaves no file behind.
    EXPECT_EQ(fs_create_file(AT_FDCWD, r.p("neg").c_str(), -1), FS_RESULT_HOST_ERROR);
    EXPECT_FALSE(tavo_test::file_exists(r.p("neg")));
    EXPECT_EQ(fs_create_file(AT_FDCWD, r.p("missing/x").c_str(), 0), FS_RESULT_PATH_NOT_FOUND);

    EXPECT_EQ(fs_delete_file(AT_FDCWD, r.p("a").c_str()), 0u);
    EXPECT_FALSE(tavo_test::file_exists(r.p("a")));
    EXPECT_EQ(fs_delete_file(AT_FDCWD, r.p("a").c_str()), FS_RESULT_PATH_NOT_FOUND);
    ASSERT_EQ(mkdir(r.p("d").c_str(), 0755), 0);
    // Deleting a folder as if it were a file answers 514 and leaves the folder in place.
    EXPECT_EQ(fs_delete_file(AT_FDCWD, r.p("d").c_str()), FS_RESULT_PATH_NOT_FOUND);
    EXPECT_TRUE(tavo_test::file_exists(r.p("d")));
}

TEST(FsOps, FoldersAndTheirResults)
{
    Root r;
    EXPECT_EQ(fs_create_dir(AT_FDCWD, r.p("d").c_str()), 0u);
    EXPECT_EQ(fs_create_dir(AT_FDCWD, r.p("d").c_str()), FS_RESULT_PATH_EXISTS);
    // A missing parent folder answers 514; only the last folder in the path is created, never the
    // chain above it.
    EXPECT_EQ(fs_create_dir(AT_FDCWD, r.p("x/y").c_str()), FS_RESULT_PATH_NOT_FOUND);
    ASSERT_TRUE(tavo_test::write_file(r.p("d/f"), "1"));
    EXPECT_EQ(fs_delete_dir(AT_FDCWD, r.p("d").c_str()), FS_RESULT_DIR_NOT_EMPTY);
    EXPECT_EQ(fs_delete_dir(AT_FDCWD, r.p("nope").c_str()), FS_RESULT_PATH_NOT_FOUND);
    // Both folder deletions called on a file answer 514 and keep the file.
    EXPECT_EQ(fs_delete_dir(AT_FDCWD, r.p("d/f").c_str()), FS_RESULT_PATH_NOT_FOUND);
    EXPECT_EQ(fs_delete_dir_recursive(AT_FDCWD, r.p("d/f").c_str()), FS_RESULT_PATH_NOT_FOUND);
    EXPECT_TRUE(tavo_test::file_exists(r.p("d/f")));
    EXPECT_EQ(fs_delete_dir_recursive(AT_FDCWD, r.p("nope").c_str()), FS_RESULT_PATH_NOT_FOUND);
    EXPECT_EQ(fs_delete_dir_recursive(AT_FDCWD, r.p("d").c_str()), 0u);
    EXPECT_FALSE(tavo_test::file_exists(r.p("d")));

    uint32_t type = 9;
    ASSERT_TRUE(tavo_test::write_file(r.p("file"), "x"));
    // Type 1 is a file and type 0 a folder, the root folder included.
    EXPECT_EQ(fs_entry_type(AT_FDCWD, r.p("file").c_str(), &type), 0u);
    EXPECT_EQ(type, 1u);
    EXPECT_EQ(fs_entry_type(AT_FDCWD, r.dir.path.c_str(), &type), 0u);
    EXPECT_EQ(type, 0u);
    EXPECT_EQ(fs_entry_type(AT_FDCWD, r.p("missing").c_str(), &type), FS_RESULT_PATH_NOT_FOUND);
}

TEST(FsOps, TreeDeletesNeverFollowLinks)
{
    Root r;
    std::string outside = r.p("outside");
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_TRUE(tavo_test::write_file(outside + "/precious", "user data"));
    ASSERT_EQ(mkdir(r.p("save").c_str(), 0755), 0);
    fs_test::write_tree(r.p("save"), {{"a", fs_test::k_dir}, {"a/f", "1"}, {"top", "2"}});
    // One link leads to a folder outside the save and one to a file outside it; clearing and
    // deleting must remove only the links, never what they point to.
    ASSERT_EQ(symlink(outside.c_str(), r.p("save/a/link").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/precious").c_str(), r.p("save/flink").c_str()), 0);

    // Clearing keeps the folder and removes the links themselves.
    EXPECT_EQ(fs_clean_dir(AT_FDCWD, r.p("save").c_str()), 0u);
    EXPECT_TRUE(fs_test::read_tree(r.p("save")).empty());
    EXPECT_EQ(tavo_test::read_file(outside + "/precious"), "user data");

    fs_test::write_tree(r.p("save"), {{"a", fs_test::k_dir}, {"a/f", "1"}});
    ASSERT_EQ(symlink(outside.c_str(), r.p("save/a/link").c_str()), 0);
    EXPECT_EQ(fs_delete_dir_recursive(AT_FDCWD, r.p("save/a").c_str()), 0u);
    EXPECT_FALSE(tavo_test::file_exists(r.p("save/a")));
    EXPECT_EQ(tavo_test::read_file(outside + "/precious"), "user data");
    // A link named as the folder is not a folder.
    ASSERT_EQ(symlink(outside.c_str(), r.p("save/dirlink").c_str()), 0);
    EXPECT_EQ(fs_delete_dir_recursive(AT_FDCWD, r.p("save/dirlink").c_str()), FS_RESULT_PATH_NOT_FOUND);
    EXPECT_EQ(fs_clean_dir(AT_FDCWD, r.p("save/dirlink").c_str()), FS_RESULT_PATH_NOT_FOUND);
    EXPECT_EQ(tavo_test::read_file(outside + "/precious"), "user data");
    EXPECT_EQ(fs_clean_dir(AT_FDCWD, r.p("missing").c_str()), FS_RESULT_PATH_NOT_FOUND);
}

TEST(FsOps, RenameNeverReplaces)
{
    Root r;
    fs_test::write_tree(r.dir.path, {{"a", "A"}, {"b", "B"}, {"d1", fs_test::k_dir}, {"d2", fs_test::k_dir}});
    // A rename answers 1026 whenever the target exists, whether it is a file, an empty folder, or
    // the source itself.
    EXPECT_EQ(fs_rename(AT_FDCWD, r.p("a").c_str(), AT_FDCWD, r.p("b").c_str()), FS_RESULT_PATH_EXISTS);
    // An empty folder target would be replaced silently by a plain rename.
    EXPECT_EQ(fs_rename(AT_FDCWD, r.p("d1").c_str(), AT_FDCWD, r.p("d2").c_str()), FS_RESULT_PATH_EXISTS);
    EXPECT_EQ(fs_rename(AT_FDCWD, r.p("a").c_str(), AT_FDCWD, r.p("a").c_str()), FS_RESULT_PATH_EXISTS);
    // A missing source and a missing target folder both answer 514.
    EXPECT_EQ(fs_rename(AT_FDCWD, r.p("missing").c_str(), AT_FDCWD, r.p("c").c_str()), FS_RESULT_PATH_NOT_FOUND);
    EXPECT_EQ(fs_rename(AT_FDCWD, r.p("a").c_str(), AT_FDCWD, r.p("nodir/c").c_str()), FS_RESULT_PATH_NOT_FOUND);
    EXPECT_EQ(fs_rename(AT_FDCWD, r.p("a").c_str(), AT_FDCWD, r.p("c").c_str()), 0u);
    EXPECT_EQ(fs_rename(AT_FDCWD, r.p("d1").c_str(), AT_FDCWD, r.p("d3").c_str()), 0u);
    // After the two successful renames, a's content lives under c and d1 is now d3.
    fs_test::Tree want{{"b", "B"}, {"c", "A"}, {"d2", fs_test::k_dir}, {"d3", fs_test::k_dir}};
    EXPECT_TRUE(fs_test::same(fs_test::read_tree(r.dir.path), want));
}

// Order compares names only and is used for sorting; equality also compares type and size, so a
// mismatch in either one fails the check.
struct Entry {
    std::string name;
    int type;
    int64_t size;
    bool operator<(const Entry &o) const { return name < o.name; }
    bool operator==(const Entry &o) const { return name == o.name && type == o.type && size == o.size; }
};

std::ostream &operator<<(std::ostream &os, const Entry &e)
{
    return os << e.name << "(" << e.type << "," << e.size << ")";
}

// What Python sees in the folder: folders (links followed) and everything
// else as files with their size (0 when it cannot be read).
std::vector<Entry> python_listing(const std::string &dir)
{
    std::string out;
    EXPECT_EQ(fs_test::python({"-c",
                               "import os,sys\n"
                               "d=sys.argv[1]\n"
                               "for n in os.listdir(d):\n"
                               "  p=os.path.join(d,n)\n"
                               "  if os.path.isdir(p): print('%s\\t0\\t0'%n)\n"
                               "  else:\n"
                               "    try: s=os.path.getsize(p)\n"
                               "    except OSError: s=0\n"
                               "    print('%s\\t1\\t%d'%(n,s))\n",
                               dir},
                              &out),
              0);
    std::vector<Entry> v;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // Each output line holds name, type and size separated by tabs; the name runs up to the
        // first tab.
        size_t a = line.find('\t'), b = line.find('\t', a + 1);
        v.push_back({line.substr(0, a), std::stoi(line.substr(a + 1, b - a - 1)), std::stoll(line.substr(b + 1))});
    }
    return v;
}

// Decodes n entries of FS_DIR_ENTRY_SIZE bytes each. The name is read through at most 769 bytes;
// every byte from its end up to 772, and bytes 773 to 775, must be zero, with the type at 772 and
// a 64-bit size at 776.
std::vector<Entry> parse(const std::vector<uint8_t> &buf, uint64_t n)
{
    std::vector<Entry> v;
    for (uint64_t i = 0; i < n; i++) {
        const uint8_t *e = buf.data() + i * FS_DIR_ENTRY_SIZE;
        std::string name((const char *)e, strnlen((const char *)e, 769));
        for (size_t k = name.size(); k < 772; k++) EXPECT_EQ(e[k], 0) << name << " byte " << k;
        for (int k = 773; k < 776; k++) EXPECT_EQ(e[k], 0) << name << " byte " << k;
        int64_t size;
        std::memcpy(&size, e + 776, 8);
        v.push_back({name, e[772], size});
    }
    return v;
}

TEST(FsOps, DirectoryEntriesMatchPythonsListing)
{
    Root r;
    // Three top-level entries from this tree, 40 files f0..f39 and one 255-character name make 44;
    // the dangling link and the link to sub bring the total to 46.
    fs_test::Tree tree{{"sub", fs_test::k_dir}, {"sub/inner", "x"}, {"empty", ""}, {"other", fs_test::k_dir}};
    for (int i = 0; i < 40; i++) tree["f" + std::to_string(i)] = std::string((size_t)i * 37, 'z');
    tree[std::string(255, 'n')] = "longest name";
    fs_test::write_tree(r.dir.path, tree);
    ASSERT_EQ(symlink("missing-target", r.p("dangling").c_str()), 0);
    ASSERT_EQ(symlink("sub", r.p("dirlink").c_str()), 0);
    // f3 becomes 5 GiB, so its size field has to carry more than 32 bits.
    ASSERT_EQ(truncate(r.p("f3").c_str(), 5ll << 30), 0);  // sizes are 64-bit
    std::vector<Entry> all = python_listing(r.dir.path);
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), 46u);

    for (uint32_t filter : {1u, 2u, 3u}) {
        for (uint64_t per_call : {1u, 3u, 64u}) {
            fs_dir *d = nullptr;
            ASSERT_EQ(fs_dir_open(AT_FDCWD, r.dir.path.c_str(), filter, &d), 0u);
            EXPECT_EQ(fs_dir_count(d), all.size());
            std::vector<Entry> got;
            // The buffer holds per_call whole entries plus FS_DIR_ENTRY_SIZE - 1 spare bytes, too
            // few for one more, so a reader that counted a partial entry would return more than
            // per_call. The 0xEE fill lets parse catch padding that was not written as zeros.
            std::vector<uint8_t> buf(per_call * FS_DIR_ENTRY_SIZE + FS_DIR_ENTRY_SIZE - 1, 0xEE);
            for (int calls = 0;; calls++) {
                ASSERT_LT(calls, 100);
                // A buffer for less than one entry reads nothing and keeps the position.
                EXPECT_EQ(fs_dir_read(d, buf.data(), FS_DIR_ENTRY_SIZE - 1), 0u);
                uint64_t n = fs_dir_read(d, buf.data(), buf.size());
                ASSERT_LE(n, per_call);
                if (!n) break;
                for (const Entry &e : parse(buf, n)) got.push_back(e);
                // The count comes from the start and the position stays.
                if (calls == 1) {
                    EXPECT_EQ(fs_dir_count(d), all.size());
                }
            }
            fs_dir_close(d);
            std::vector<Entry> want;
            // The same filter bits as the IPC listing apply: 1 keeps folders, 2 keeps files.
            // Python reports the dangling link as a file of size 0 and dirlink as a folder, and
            // the reader must match both.
            for (const Entry &e : all)
                if ((e.type == 0 && (filter & 1)) || (e.type == 1 && (filter & 2))) want.push_back(e);
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, want) << "filter " << filter << ", " << per_call << " per call";
        }
    }
    fs_dir *d = nullptr;
    EXPECT_EQ(fs_dir_open(AT_FDCWD, r.p("missing").c_str(), 3, &d), FS_RESULT_PATH_NOT_FOUND);
    EXPECT_EQ(d, nullptr);
    // A file named as a folder answers 514, just like a missing path.
    EXPECT_EQ(fs_dir_open(AT_FDCWD, r.p("f1").c_str(), 3, &d), FS_RESULT_PATH_NOT_FOUND);
}

TEST(FsOps, ErrnoMapping)
{
    // ENOENT and ENOTDIR both map to 514, and EACCES and EIO both map to 2048002.
    EXPECT_EQ(fs_result_from_errno(0), 0u);
    EXPECT_EQ(fs_result_from_errno(ENOENT), 514u);
    EXPECT_EQ(fs_result_from_errno(ENOTDIR), 514u);
    EXPECT_EQ(fs_result_from_errno(EEXIST), 1026u);
    EXPECT_EQ(fs_result_from_errno(ENOTEMPTY), 4098u);
    EXPECT_EQ(fs_result_from_errno(EACCES), 2048002u);
    EXPECT_EQ(fs_result_from_errno(EIO), 2048002u);
}

}  // namespace
