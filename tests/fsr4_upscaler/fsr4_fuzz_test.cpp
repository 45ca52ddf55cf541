// Mutated pass files through the reader and the rewrite: no crash, no read
// outside the file (ASan and UBSan run this), and every refusal one of the
// library's texts. TAVO_FSR4_FUZZ_CASES sets the number of files (10,000).
#include <stdlib.h>

#include <random>

#include <gtest/gtest.h>

#include "fsr4_upscaler/fsr4_internal.h"
#include "tests/support/fsr4_fixture.h"

namespace {

std::vector<uint32_t> mutate(const std::vector<uint32_t> &in, std::mt19937 &rng)
{
    std::vector<uint32_t> w = in;
    auto pick = [&](size_t n) { return (size_t)(rng() % n); };
    int edits = 1 + (int)pick(4);
    for (int e = 0; e < edits && !w.empty(); e++) {
        size_t at = pick(w.size());
        switch (pick(7)) {
        case 0: w[at] ^= 1u << pick(32); break;                                     // a bit
        case 1: w[at] = (w[at] & 0xFFFFu) | (uint32_t)pick(12) << 16; break;         // a word count
        case 2: w[at] = (w[at] & 0xFFFF0000u) | (uint32_t)(rng() % 2 ? 6916 : pick(80)); break;   // an opcode
        case 3: w.resize(at); break;                                                 // cut short
        case 4: w[at] = rng(); break;
        case 5: w.insert(w.begin() + (long)at, rng() % 2 ? 0x00061b04u : rng()); break;
        case 6: w.erase(w.begin() + (long)at); break;
        }
    }
    return w;
}

bool is_library_text(const std::string &err, const std::string &path)
{
    for (const char *tail : {": portable mixed-dot conversion failed", ": not SPIR-V", ": malformed SPIR-V"})
        if (err == path + tail) return true;
    return false;
}

TEST(Fsr4Fuzz, MutatedPassFiles)
{
    std::vector<std::vector<uint32_t>> seeds;
    for (const char *name : fsr4_fixture::kLitePassNames) {
        std::string err;
        seeds.push_back(fsr4_fixture::pass_module(name, &err));
        ASSERT_FALSE(seeds.back().empty()) << name << ": " << err;
    }
    const char *env = getenv("TAVO_FSR4_FUZZ_CASES");
    long cases = env && atol(env) > 0 ? atol(env) : 10000;
    std::mt19937 rng(0x5eed);
    const std::string path = "m/pass.spv";
    long accepted = 0, refused = 0;
    for (long i = 0; i < cases; i++) {
        std::vector<uint32_t> words = mutate(seeds[(size_t)i % seeds.size()], rng);
        for (bool portable : {true, false}) {
            std::vector<uint32_t> w = words;
            fsr4::PassModule m;
            std::string err = fsr4::parse_pass(path, w, portable, &m);
            if (err.empty()) {
                accepted++;
                EXPECT_TRUE(m.local[0] && m.local[1] && m.local[2]);
            } else {
                refused++;
                ASSERT_TRUE(is_library_text(err, path)) << err;
            }
        }
    }
    // Both outcomes occur: the mutations neither all break nor all miss.
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, 0);
}

}  // namespace
