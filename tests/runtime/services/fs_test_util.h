#pragma once
// Helpers of the file-system tests: folder trees as maps, and the Python
// RomFS tool and listings that the tests compare against.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs_test {

// A folder tree: relative path -> contents; folders hold "<dir>", links
// "<link:target>". Read without following links.
using Tree = std::map<std::string, std::string>;
constexpr const char *k_dir = "<dir>";

Tree read_tree(const std::string &root);
// Creates the tree under root (root itself must exist).
void write_tree(const std::string &root, const Tree &tree);
std::string describe(const Tree &tree);
// Equal trees, or the paths that differ (contents are not printed whole).
testing::AssertionResult same(const Tree &got, const Tree &want);

// Guest memory for test buffers: a fresh 64 KiB-aligned range for each use
// (committed on first touch), from the guest heap.
uint64_t guest_alloc(uint64_t size);

// base with the entries of set written over it and those of erase removed.
Tree changed(Tree base, const Tree &set, const std::vector<std::string> &erase);

// Deterministic bytes.
std::string pattern(size_t n, uint32_t seed);

// Links that fan out: folders d0 .. d<levels> side by side in the new folder store,
// each di holding the file fi and, but for the last, two links a and b to
// d(i+1). Returns d0; the tree the RomFS must show for it (each real folder
// once: f0, a/f1, a/a/f2, ...) into *shown.
std::string fan_out(const std::string &store, int levels, Tree *shown);

// Runs python3 with the arguments; output in *out, exit code returned.
int python(const std::vector<std::string> &args, std::string *out = nullptr, std::string *err = nullptr);

// The RomFS tool: build, check and list (offset, size, path per file).
struct RomfsFile {
    uint64_t offset;
    uint64_t size;
    std::string path;
};
bool romfs_build(const std::string &folder, const std::string &image, const std::vector<std::string> &extra = {});
bool romfs_check(const std::string &image, std::string *report = nullptr);
std::vector<RomfsFile> romfs_list(const std::string &image);

}  // namespace fs_test
