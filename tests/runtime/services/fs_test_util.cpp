/*
 * Keeps folder trees as maps from relative path to contents, so the file-system tests can snapshot
 * a host folder, act, and compare snapshots; it also drives the Python RomFS tool. read_tree and
 * write_tree convert between disk and Tree, storing links as markers rather than following them.
 * same, describe and changed compare, print and derive trees. romfs_build, romfs_check and
 * romfs_list all go through python. guest_alloc hands out addresses from one static counter shared
 * by every caller.
 */
#include "tests/runtime/services/fs_test_util.h"

#include <cstdlib>
#include <dirent.h>
#include <limits.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/test_util.h"

namespace fs_test {

// rel is the path below root and is empty at the top. lstat keeps links from being followed, so a
// link to a folder is stored as its marker and never descended into. Folders that cannot be
// opened, and entries that lstat fails on, are skipped silently.
static void read_into(const std::string &root, const std::string &rel, Tree &tree)
{
    std::string dir = rel.empty() ? root : root + "/" + rel;
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string r = rel.empty() ? name : rel + "/" + name;
        std::string full = root + "/" + r;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            tree[r] = k_dir;
            read_into(root, r, tree);
        } else if (S_ISLNK(st.st_mode)) {
            char buf[PATH_MAX];
            // readlink does not NUL-terminate, so only the n bytes it returned are used; a failure
            // gives the marker "<link:>".
            ssize_t n = readlink(full.c_str(), buf, sizeof buf);
            tree[r] = "<link:" + std::string(buf, n > 0 ? (size_t)n : 0) + ">";
        } else {
            tree[r] = tavo_test::read_file(full);
        }
    }
    closedir(d);
}

Tree read_tree(const std::string &root)
{
    Tree tree;
    read_into(root, "", tree);
    return tree;
}

void write_tree(const std::string &root, const Tree &tree)
{
    for (const auto &[rel, data] : tree) {  // parents sort before children
        std::string full = root + "/" + rel;
        // A link's target is the text between the 6-character "<link:" and the final ">":
        // "<link:/x>" has size 9, and substr(6, 2) gives "/x". An ASSERT failure returns at once
        // and leaves later entries unmade.
        if (data == k_dir)
            ASSERT_EQ(mkdir(full.c_str(), 0755), 0) << full;
        else if (data.rfind("<link:", 0) == 0)
            ASSERT_EQ(symlink(data.substr(6, data.size() - 7).c_str(), full.c_str()), 0) << full;
        else
            ASSERT_TRUE(tavo_test::write_file(full, data)) << full;
    }
}

// With levels 2, *shown gets f0, a, a/f1, a/a and a/a/f2, so only the a links appear in it. shown
// must not be null, and store must not exist yet because it is made here.
std::string fan_out(const std::string &store, int levels, Tree *shown)
{
    Tree t;
    std::string under;
    for (int i = 0; i <= levels; i++) {
        const std::string d = "d" + std::to_string(i), file = "f" + std::to_string(i);
        t[d] = k_dir;
        t[d + "/" + file] = pattern(100 + (size_t)i, (uint32_t)i);
        (*shown)[under + file] = t[d + "/" + file];
        if (i == levels) break;
        for (const char *link : {"a", "b"}) t[d + "/" + link] = "<link:" + store + "/d" + std::to_string(i + 1) + ">";
        under += "a/";
        (*shown)[under.substr(0, under.size() - 1)] = k_dir;
    }
    EXPECT_EQ(mkdir(store.c_str(), 0755), 0) << store;
    write_tree(store, t);
    return store + "/d0";
}

std::string describe(const Tree &tree)
{
    std::ostringstream s;
    for (const auto &[rel, data] : tree)
        s << "  " << rel << ": " << (data == k_dir ? data : std::to_string(data.size()) + " bytes") << "\n";
    return s.str();
}

testing::AssertionResult same(const Tree &got, const Tree &want)
{
    if (got == want) return testing::AssertionSuccess();
    testing::AssertionResult r = testing::AssertionFailure();
    // Differing contents are reported by size only, so two different files of equal size print the
    // same numbers.
    for (const auto &[rel, data] : want) {
        auto it = got.find(rel);
        if (it == got.end())
            r << "\n  missing: " << rel;
        else if (it->second != data)
            r << "\n  differs: " << rel << " (" << it->second.size() << " bytes, want " << data.size() << ")";
    }
    for (const auto &[rel, data] : got)
        if (!want.count(rel)) r << "\n  extra: " << rel;
    return r;
}

Tree changed(Tree base, const Tree &set, const std::vector<std::string> &erase)
{
    // Erase runs after set, so a path named in both ends up absent.
    for (const auto &[path, data] : set) base[path] = data;
    for (const std::string &path : erase) base.erase(path);
    return base;
}

std::string pattern(size_t n, uint32_t seed)
{
    std::string s(n, 0);
    // Each byte is the top 8 bits of a 32-bit xorshift step. Equal seeds therefore give equal
    // bytes, and a shorter string is a prefix of a longer one with the same seed.
    uint32_t x = seed * 2654435761u + 12345;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = (char)(x >> 24);
    }
    return s;
}

int python(const std::vector<std::string> &args, std::string *out, std::string *err)
{
    const char *py = std::getenv("PYTHON3");
    // PYTHON3 overrides the interpreter, and each run may take up to 600 seconds.
    std::vector<std::string> argv{py ? py : "/usr/bin/python3"};
    argv.insert(argv.end(), args.begin(), args.end());
    tavo_test::RunOptions opt;
    opt.timeout_s = 600;
    tavo_test::RunResult r = tavo_test::run(argv, opt);
    if (out) *out = r.out;
    if (err) *err = r.err;
    return r.exit_code;
}

static std::string tool() { return std::getenv("ROMFS_TOOL") ? std::getenv("ROMFS_TOOL") : ""; }

bool romfs_build(const std::string &folder, const std::string &image, const std::vector<std::string> &extra)
{
    std::vector<std::string> args{tool(), "build", folder, image};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string err;
    int rc = python(args, nullptr, &err);
    EXPECT_EQ(rc, 0) << err;
    return rc == 0;
}

bool romfs_check(const std::string &image, std::string *report)
{
    std::string out, err;
    int rc = python({tool(), "check", image}, &out, &err);
    if (report) *report = out + err;
    return rc == 0;
}

std::vector<RomfsFile> romfs_list(const std::string &image)
{
    std::string out, err;
    EXPECT_EQ(python({tool(), "list", image}, &out, &err), 0) << err;
    std::vector<RomfsFile> files;
    std::istringstream in(out);
    std::string line;
    // Each line is offset, size and path separated by tabs; the path keeps everything after the
    // second tab.
    while (std::getline(in, line)) {
        size_t a = line.find('\t'), b = line.find('\t', a + 1);
        files.push_back({std::stoull(line.substr(0, a)), std::stoull(line.substr(a + 1, b - a - 1)), line.substr(b + 1)});
    }
    return files;
}

uint64_t guest_alloc(uint64_t size)
{
    // Each call advances the counter by size rounded up to 64 KiB, so 100 bytes and 0x10000 bytes
    // both take one 0x10000 step. A size of 0 does not advance it, so the next call gets the same
    // address.
    static uint64_t next = 0x7280000000ull;
    uint64_t at = next;
    next += (size + 0xFFFF) & ~0xFFFFull;
    return at;
}

}  // namespace fs_test
