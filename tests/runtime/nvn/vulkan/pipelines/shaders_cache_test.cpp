// The SPIR-V caches in one process: pack and index written as records,
// found again by a fresh reader (the in-memory state forgotten as a new
// process would), damaged or foreign files compiled again and mended, loose
// files moved into the pack.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "tests/runtime/nvn/vulkan/pipelines/shaders_kit.h"

namespace {

const char TEXT_A[] = "#version 450\nlayout(location=0) in vec4 p;\nvoid main() { gl_Position = p * 2.0; }\n";
const char TEXT_B[] = "#version 450\nlayout(location=0) in vec4 p;\nvoid main() { gl_Position = p + 1.0; }\n";

struct SpirvCache : testing::Test {
    shk::work_dir wd;
    void SetUp() override
    {
        spirv_api_override(shk::API_1_3);
        unsetenv("TAVO_SPIRV_LOOSE");
    }
    void TearDown() override
    {
        spirv_api_override(0);
        unsetenv("TAVO_SPIRV_LOOSE");
    }
    // Compiles and tells whether the words came from a cache.
    std::vector<uint32_t> get(const char *text, int stage, bool *hit)
    {
        const uint64_t before = g_spirv_hits.load();
        std::vector<uint32_t> w = shk::compile(text, stage);
        *hit = g_spirv_hits.load() != before;
        return w;
    }
    std::string pack() { return tavo_test::read_file("cache/spirv.pack"); }
    std::string index() { return tavo_test::read_file("cache/spirv.idx"); }
};

uint64_t key_of(const char *text, int stage, uint32_t api = shk::API_1_3) { return spirv_key(text, stage, api, false); }

TEST_F(SpirvCache, RecordsAreWrittenAndFoundByAFreshReader)
{
    bool hit = true;
    const std::vector<uint32_t> a = get(TEXT_A, VK_STAGE_VERTEX, &hit);
    ASSERT_FALSE(a.empty());
    EXPECT_FALSE(hit);
    // One record: magic, length, key, the words and their content hash; one
    // entry pointing at the words.
    const std::string p = pack(), x = index();
    ASSERT_EQ(p.size(), 16 + a.size() * 4 + 8);
    ASSERT_EQ(x.size(), 24u);
    uint32_t head[4];
    std::memcpy(head, p.data(), 16);
    EXPECT_EQ(head[0], 0x56505354u);
    EXPECT_EQ(head[1], a.size() * 4);
    EXPECT_EQ(head[2] | (uint64_t)head[3] << 32, key_of(TEXT_A, 0));
    EXPECT_EQ(std::memcmp(p.data() + 16, a.data(), a.size() * 4), 0);
    uint64_t hash;
    std::memcpy(&hash, p.data() + 16 + a.size() * 4, 8);
    EXPECT_EQ(hash, spirv_content_hash(a.data(), a.size()));
    spirv_index_entry e;
    std::memcpy(&e, x.data(), 24);
    EXPECT_EQ(e.key, key_of(TEXT_A, 0));
    EXPECT_EQ(e.offset, 16u);
    EXPECT_EQ(e.length, a.size() * 4);
    EXPECT_EQ(e.check, e.length ^ (uint32_t)e.key ^ (uint32_t)(e.offset / 8) ^ 0x5453u);
    EXPECT_TRUE(vk_spirv_cached(TEXT_A, VK_STAGE_VERTEX));
    EXPECT_FALSE(vk_spirv_cached(TEXT_A, VK_STAGE_FRAGMENT));

    spirv_cache_reset();
    EXPECT_EQ(get(TEXT_A, VK_STAGE_VERTEX, &hit), a);
    EXPECT_TRUE(hit);
    EXPECT_EQ(pack().size(), p.size()) << "a hit appends nothing";

    // The same text for another stage, or another route: other keys, other records.
    const char both[] = "#version 450\nlayout(location=0) out vec4 o;\nvoid main() { o = vec4(0.25); }\n";
    const std::vector<uint32_t> bv = get(both, VK_STAGE_VERTEX, &hit);
    const std::vector<uint32_t> bf = get(both, VK_STAGE_FRAGMENT, &hit);
    EXPECT_FALSE(hit);
    EXPECT_NE(bv, bf);
    spirv_api_override(shk::API_1_2);
    const std::vector<uint32_t> a12 = get(TEXT_A, VK_STAGE_VERTEX, &hit);
    EXPECT_FALSE(hit);
    EXPECT_EQ(a12[1], 0x10500u);
    EXPECT_EQ(index().size(), 4 * 24u);
    EXPECT_EQ(spirv_cache_entries(), 4u);
}

// Damage done to the files after TEXT_A was stored; every case must give
// the fresh compile's words, mend the cache so that the next reader hits,
// and leave a text stored afterwards readable.
TEST_F(SpirvCache, DamagedFilesAreCompiledAgainAndMended)
{
    std::vector<uint32_t> ref, ref_b;
    {
        shk::work_dir clean;
        setenv("TAVO_SPIRV_LOOSE", "1", 1);
        bool hit;
        ref = get(TEXT_A, VK_STAGE_VERTEX, &hit);
        ref_b = get(TEXT_B, VK_STAGE_VERTEX, &hit);
        unsetenv("TAVO_SPIRV_LOOSE");
    }
    ASSERT_FALSE(ref.empty());
    auto spoil_file = [](const char *path, size_t at, const std::string &bytes) {
        const int fd = open(path, O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), (off_t)at), (ssize_t)bytes.size());
        close(fd);
    };
    auto entry_bytes = [](uint64_t key, uint64_t off, uint32_t len, bool good_check) {
        spirv_index_entry e{key, off, len, spirv_entry_check(key, off, len) ^ (good_check ? 0u : 1u)};
        return std::string(reinterpret_cast<const char *>(&e), 24);
    };
    const uint32_t len = (uint32_t)ref.size() * 4;
    struct tcase {
        const char *what;
        std::function<void()> spoil;
        bool first_hits; // whether the damaged files still give TEXT_A at once
    } cases[] = {
        {"record magic", [&] { spoil_file("cache/spirv.pack", 0, "XSPV"); }, false},
        {"record key", [&] { spoil_file("cache/spirv.pack", 9, "\x7f"); }, false},
        {"torn module (word count 0)", [&] { spoil_file("cache/spirv.pack", 16 + 20 + 2, std::string("\0\0", 2)); }, false},
        {"index check word", [&] { spoil_file("cache/spirv.idx", 20, "\x01"); }, false},
        {"entry past the pack end",
         [&] { spoil_file("cache/spirv.idx", 0, entry_bytes(key_of(TEXT_A, 0), 4096, len, true)); }, false},
        {"pack truncated", [&] { ASSERT_EQ(truncate("cache/spirv.pack", 16 + len / 2), 0); }, false},
        {"index truncated to 10 bytes", [&] { ASSERT_EQ(truncate("cache/spirv.idx", 10), 0); }, false},
        {"partial record left at the pack end",
         [&] { spoil_file("cache/spirv.pack", 16 + len + 8, std::string("TSPV\xff\x00\x00\x00garbage", 15)); }, true},
        {"content hash", [&] { spoil_file("cache/spirv.pack", 16 + len, "\x01"); }, false},
        {"10-byte index tail", [&] { spoil_file("cache/spirv.idx", 24, std::string(10, '\x5a')); }, true},
        {"bad entry at the index end",
         [&] { spoil_file("cache/spirv.idx", 24, entry_bytes(key_of(TEXT_B, 0), 16, len, false)); }, true},
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.what);
        shk::work_dir each;
        bool hit = true;
        ASSERT_EQ(get(TEXT_A, VK_STAGE_VERTEX, &hit), ref);
        c.spoil();
        spirv_cache_reset();
        EXPECT_EQ(get(TEXT_A, VK_STAGE_VERTEX, &hit), ref);
        EXPECT_EQ(hit, c.first_hits);
        spirv_cache_reset();
        EXPECT_EQ(get(TEXT_A, VK_STAGE_VERTEX, &hit), ref);
        EXPECT_TRUE(hit) << "the cache was not mended";
        // A text stored now is found by the next reader.
        EXPECT_EQ(get(TEXT_B, VK_STAGE_VERTEX, &hit), ref_b);
        EXPECT_FALSE(hit);
        spirv_cache_reset();
        EXPECT_EQ(get(TEXT_B, VK_STAGE_VERTEX, &hit), ref_b);
        EXPECT_TRUE(hit);
        EXPECT_EQ(get(TEXT_A, VK_STAGE_VERTEX, &hit), ref);
        EXPECT_TRUE(hit);
    }
}

TEST_F(SpirvCache, LooseFilesAreUsedAndMovedIntoThePack)
{
    setenv("TAVO_SPIRV_LOOSE", "1", 1);
    bool hit = true;
    const std::vector<uint32_t> a = get(TEXT_A, VK_STAGE_VERTEX, &hit);
    EXPECT_FALSE(hit);
    char loose[64];
    std::snprintf(loose, sizeof loose, "cache/spirv/%016llx.spv", (unsigned long long)key_of(TEXT_A, 0));
    const uint64_t hash = spirv_content_hash(a.data(), a.size());
    EXPECT_EQ(tavo_test::read_file(loose), std::string(reinterpret_cast<const char *>(a.data()), a.size() * 4) +
                                               std::string(reinterpret_cast<const char *>(&hash), 8));
    EXPECT_FALSE(tavo_test::file_exists("cache/spirv.pack"));
    EXPECT_FALSE(tavo_test::file_exists("cache/spirv.idx"));
    EXPECT_TRUE(vk_spirv_cached(TEXT_A, VK_STAGE_VERTEX));

    unsetenv("TAVO_SPIRV_LOOSE");
    spirv_cache_reset();
    EXPECT_EQ(get(TEXT_A, VK_STAGE_VERTEX, &hit), a);
    EXPECT_TRUE(hit);
    EXPECT_EQ(pack().size(), 16 + a.size() * 4 + 8) << "the loose file was not appended";
    ASSERT_EQ(unlink(loose), 0);
    spirv_cache_reset();
    EXPECT_EQ(get(TEXT_A, VK_STAGE_VERTEX, &hit), a);
    EXPECT_TRUE(hit);
}

TEST_F(SpirvCache, LooseFileNewerThanTheRouteIsCompiledAgain)
{
    // A SPIR-V 1.6 module under the key of the 1.2 route.
    bool hit;
    std::vector<uint32_t> newer;
    {
        shk::work_dir other;
        newer = get(TEXT_A, VK_STAGE_VERTEX, &hit);
    }
    ASSERT_EQ(newer[1], 0x10600u);
    ASSERT_EQ(mkdir("cache", 0755), 0);
    ASSERT_EQ(mkdir("cache/spirv", 0755), 0);
    char loose[64];
    std::snprintf(loose, sizeof loose, "cache/spirv/%016llx.spv",
                  (unsigned long long)key_of(TEXT_A, 0, shk::API_1_2));
    const uint64_t hash = spirv_content_hash(newer.data(), newer.size());
    std::vector<uint32_t> file = newer;
    file.push_back((uint32_t)hash);
    file.push_back((uint32_t)(hash >> 32));
    shk::write_words(loose, file);
    spirv_api_override(shk::API_1_2);
    const std::vector<uint32_t> w = get(TEXT_A, VK_STAGE_VERTEX, &hit);
    EXPECT_FALSE(hit);
    EXPECT_EQ(w[1], 0x10500u);
}

}  // namespace

namespace {

// The first word of the first OpConstant's value in the module: changing it
// keeps the module's structure intact.
size_t constant_word(const std::vector<uint32_t> &w)
{
    for (size_t i = 5; i < w.size(); i += w[i] >> 16)
        if ((w[i] & 0xffff) == 43 && (w[i] >> 16) >= 4) return i + 3;
    return 0;
}

// One changed word of a cached module, its structure intact, in the pack and
// in a loose file: the words are compiled again, the entry rewritten, and
// the next reader takes the new one.
TEST_F(SpirvCache, AChangedWordOfACachedModuleIsCompiledAgainAndRewritten)
{
    for (bool loose_files : {false, true}) {
        SCOPED_TRACE(loose_files ? "loose file" : "pack");
        shk::work_dir each;
        if (loose_files) setenv("TAVO_SPIRV_LOOSE", "1", 1);
        bool hit = true;
        const std::vector<uint32_t> a = get(TEXT_A, VK_STAGE_VERTEX, &hit);
        const size_t at = constant_word(a);
        ASSERT_NE(at, 0u);
        char loose[64];
        std::snprintf(loose, sizeof loose, "cache/spirv/%016llx.spv", (unsigned long long)key_of(TEXT_A, 0));
        const char *file = loose_files ? loose : "cache/spirv.pack";
        const size_t file_at = (loose_files ? 0 : 16) + 4 * at;
        std::string bytes = tavo_test::read_file(file);
        ASSERT_GT(bytes.size(), file_at);
        bytes[file_at] ^= 0x01;
        ASSERT_TRUE(tavo_test::write_file(file, bytes));
        std::vector<uint32_t> changed = a;
        changed[at] ^= 0x01;
        ASSERT_TRUE(spirv_accept(changed.data(), changed.size() * 4, spirv_max_version(shk::API_1_3)));

        spirv_cache_reset();
        EXPECT_EQ(get(TEXT_A, VK_STAGE_VERTEX, &hit), a);
        EXPECT_FALSE(hit) << "the changed words were taken";
        spirv_cache_reset();
        EXPECT_EQ(get(TEXT_A, VK_STAGE_VERTEX, &hit), a);
        EXPECT_TRUE(hit) << "the entry was not rewritten";
        unsetenv("TAVO_SPIRV_LOOSE");
    }
}

// Dropped words (a module or pipeline made of them failed): the text is
// compiled again in this run, the new words replace the entry, and the next
// reader takes them.
TEST_F(SpirvCache, DroppedWordsAreCompiledAgainAndReplaced)
{
    bool hit = true;
    const std::vector<uint32_t> a = get(TEXT_A, VK_STAGE_VERTEX, &hit);
    spirv_cache_reset();
    EXPECT_EQ(get(TEXT_A, VK_STAGE_VERTEX, &hit), a);
    EXPECT_TRUE(hit);
    spirv_cache_drop(key_of(TEXT_A, 0));
    EXPECT_FALSE(vk_spirv_cached(TEXT_A, VK_STAGE_VERTEX));
    EXPECT_EQ(get(TEXT_A, VK_STAGE_VERTEX, &hit), a);
    EXPECT_FALSE(hit);
    EXPECT_EQ(index().size(), 2 * 24u) << "the new words were not stored";
    EXPECT_EQ(get(TEXT_A, VK_STAGE_VERTEX, &hit), a);
    EXPECT_TRUE(hit) << "the stored words replace the dropped entry in this run";
    spirv_cache_reset();
    EXPECT_EQ(get(TEXT_A, VK_STAGE_VERTEX, &hit), a);
    EXPECT_TRUE(hit);
}

}  // namespace
