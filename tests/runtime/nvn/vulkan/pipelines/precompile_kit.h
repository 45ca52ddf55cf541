#pragma once
// Shared pieces of the precompile tests: RomFS trees from precompile_ref.py
// (with the demo's graphics shaders as its code), the script's own scan of
// a tree, and a program job's key as the description gives it.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include "demo/gamelib/demo_shaders.h"
}
#include "tests/support/test_util.h"

namespace pck {

inline std::string ref_script()
{
    return tavo_test::source_dir() + "/tests/runtime/nvn/vulkan/pipelines/precompile_ref.py";
}

// The demo's graphics shaders as .bin files for the tree generator.
inline std::string shader_folder(const tavo_test::TempDir &dir)
{
    const std::string out = dir.file("shaders");
    tavo_test::run({"/bin/mkdir", "-p", out});
    size_t n = 0;
    const demo_shader *s = demo_shaders(&n);
    for (size_t i = 0; i < n; i++)
        if (s[i].stage != DEMO_STAGE_COMPUTE)
            tavo_test::write_file(out + "/" + s[i].name + ".bin", std::string((const char *)s[i].code, s[i].size));
    return out;
}

// A generated tree under dir/romfs; the romfs path.
inline std::string make_tree(const tavo_test::TempDir &dir, int seed)
{
    const auto r = tavo_test::run(
        {"/usr/bin/python3", ref_script(), "make", dir.path, std::to_string(seed), shader_folder(dir)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return dir.file("romfs");
}

// The script's scan of a tree: its lines in order.
inline std::vector<std::string> ref_scan(const std::string &romfs)
{
    const auto r = tavo_test::run({"/usr/bin/python3", ref_script(), "scan", romfs});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

inline std::set<std::string> with_prefix(const std::vector<std::string> &lines, const std::string &prefixes)
{
    std::set<std::string> out;
    for (const std::string &l : lines)
        if (prefixes.find(l[0]) != std::string::npos) out.insert(l);
    return out;
}

// A program job's key: FNV-1a from its own start over the two code hashes.
inline uint64_t program_job_key(uint64_t vs, uint64_t fs)
{
    uint64_t h = 0xcbf29ce484222324ull;
    for (uint64_t v : {vs, fs})
        for (int b = 0; b < 8; b++) h = (h ^ ((v >> (8 * b)) & 0xff)) * 0x100000001b3ull;
    return h ? h : 1;
}

}  // namespace pck
