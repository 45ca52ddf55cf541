// Backend programs on lavapipe with the demo game's shaders: program keys
// against a Python reference, which lookups share a program, the geometry
// rule, programs without a fragment stage, code that does not translate,
// and snapshots shorter than the code size.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <random>
#include <set>
#include <tuple>
#include <sstream>

extern "C" {
#include "demo/gamelib/demo_shaders.h"
}
#include "runtime/nvn/nvn_program.h"
#include "runtime/nvn/vulkan/pipelines/vk_program_internal.h"
#include "runtime/nvn/vulkan/pipelines/vk_workers.h"
#include "tests/runtime/nvn/vulkan/pipelines/shaders_kit.h"
#include "tests/runtime/nvn/vulkan/vk_test_support.h"

namespace {

// Uses the demo shader's host address as the guest code address. An unknown name fails the test
// and gives 0.
uint64_t code_of(const char *name)
{
    const demo_shader *s = demo_shader_find(name);
    EXPECT_NE(s, nullptr) << name;
    return s ? (uint64_t)(uintptr_t)s->code : 0;
}

// Slots 0, 1 and 2 hold the vertex, fragment and geometry stages. A zero code leaves its slot
// empty and its mask bit clear. For example, code 0x10000 gets code_hash 0x1000 + 0x70000 =
// 0x71000.
nvn_program make_program(uint64_t vs, uint64_t fs, uint64_t gs = 0)
{
    nvn_program p{};
    const uint64_t codes[3] = {vs, fs, gs};
    for (int s = 0; s < 3; s++) {
        if (!codes[s]) continue;
        p.stages[s].stage = (uint32_t)s;
        p.stages[s].code = codes[s];
        p.stages[s].code_size = 0x1000;
        p.stages[s].code_hash = 0x1000 + codes[s] * 7;
        p.stage_mask |= 1u << s;
    }
    return p;
}

maxwell_options options()
{
    maxwell_options o;
    // Zeroing the whole record, padding included, makes its bytes deterministic for callers that
    // hash or compare them.
    std::memset(&o, 0, sizeof o);
    o.glsl = 1;
    return o;
}

// Writes two lowercase hex digits per byte, the form Python's bytes.fromhex reads back.
std::string hex(const void *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(b, sizeof b, "%02x", static_cast<const unsigned char *>(p)[i]);
        s += b;
    }
    return s;
}

TEST(ProgramKey, EqualsTheReference)
{
    // The reference computes the key from the rules, one line per case.
    const char *py = R"(import sys
P = 0x100000001b3
M = (1 << 64) - 1
def fnv(h, bs):
    for b in bs:
        h = ((h ^ b) * P) & M
    return h
for line in sys.stdin:
    f = line.split()
    mask, vc, fc, gc, vh, fh, gh, prim, gsm = [int(x, 16) for x in f[:9]]
    vs, fs = bytes.fromhex(f[9]), bytes.fromhex(f[10])
    h = fnv(0xcbf29ce484222325, [1 if vc else 0])
    h = ((h ^ (1 if fc else 0)) * P) & M
    for x in (vh, fh, gh):
        h = ((h ^ x) * P) & M
    h = fnv(h, vs)
    h = fnv(h, fs[32:40])
    h = fnv(h, fs[52:56])
    if fs[43]:
        h = ((h ^ ((int.from_bytes(fs[50:52], 'little') << 8) | fs[43])) * P) & M
    if mask & 4 and gc:
        h = ((h ^ prim) * P) & M
        h = fnv(h, gsm.to_bytes(4, 'little'))
    print('%016x' % (h or 1))
)";
    // The fixed seed makes all 40 cases repeatable.
    std::mt19937_64 rng(7);
    std::ostringstream in;
    std::vector<uint64_t> ours;
    for (int i = 0; i < 40; i++) {
        // A vertex stage is left out when i % 5 == 0, a fragment stage when i % 3 == 0, and a
        // geometry stage is added when i % 4 == 0. For example, i = 0 has only geometry code.
        nvn_program p = make_program(i % 5 ? 0x10000 + i : 0, i % 3 ? 0x20000 + i : 0, i % 4 == 0 ? 0x30000 + i : 0);
        // Leaves the geometry code in place with its mask bit cleared. The reference then sees
        // geometry code 0 through sc and skips the geometry terms.
        if (i % 7 == 0) p.stage_mask &= ~4u; // geometry code without its bit
        // Every slot gets a random hash, including absent stages. sh zeroes the hashes of stages
        // whose mask bit is clear before they reach the reference.
        for (int s = 0; s < 3; s++) p.stages[s].code_hash = rng();
        maxwell_options vs = options(), fs = options();
        // Every byte is random, padding included, so the key and the reference must agree on the
        // raw bytes of both records.
        for (size_t b = 0; b < sizeof vs; b++) reinterpret_cast<uint8_t *>(&vs)[b] = (uint8_t)rng();
        for (size_t b = 0; b < sizeof fs; b++) reinterpret_cast<uint8_t *>(&fs)[b] = (uint8_t)rng();
        // Odd cases have alpha_func zero and even cases a random value, so both values reach the
        // key.
        if (i % 2) fs.alpha_func = 0;
        const uint8_t prim = (uint8_t)(1 + i % 3);
        const uint32_t gsm = (uint32_t)rng();
        // vk_program_key sees the whole program. The reference sees only the codes and hashes that
        // pass the mask.
        ours.push_back(vk_program_key(&p, &vs, &fs, prim, gsm));
        auto sc = [&](int s) { return (p.stage_mask >> s & 1) ? p.stages[s].code : 0; };
        auto sh = [&](int s) { return (p.stage_mask >> s & 1) ? p.stages[s].code_hash : 0; };
        char line[160];
        // The nine hex fields, then the two byte strings, match the nine integers and the f[9] and
        // f[10] fields the script splits out.
        std::snprintf(line, sizeof line, "%x %llx %llx %llx %llx %llx %llx %x %x ", p.stage_mask,
                      (unsigned long long)sc(0), (unsigned long long)sc(1), (unsigned long long)sc(2),
                      (unsigned long long)sh(0), (unsigned long long)sh(1), (unsigned long long)sh(2), prim, gsm);
        in << line << hex(&vs, sizeof vs) << " " << hex(&fs, sizeof fs) << "\n";
    }
    tavo_test::RunOptions opt;
    opt.stdin_data = in.str();
    // The script prints one key per input line in the same order, as 16 hex digits, with a zero
    // hash printed as 1.
    tavo_test::RunResult r = tavo_test::run({"/usr/bin/python3", "-c", py}, opt);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::istringstream out(r.out);
    for (uint64_t k : ours) {
        std::string want;
        out >> want;
        char got[17];
        // Formats the key exactly as the script does, so the strings can be compared directly.
        std::snprintf(got, sizeof got, "%016llx", (unsigned long long)k);
        EXPECT_EQ(got, want);
    }
}

TEST(ProgramKey, PrimitiveClassOfDrawModes)
{
    const uint8_t want[] = {1, 2, 2, 2, 3, 3, 3, 3, 3, 3, 2, 2, 3, 3};
    // Modes 0 to 13 are checked against the table. A mode beyond it, such as 0xffffffff, must give
    // class 3.
    for (uint32_t mode = 0; mode < sizeof want; mode++) EXPECT_EQ(vk_prim_class_of_mode(mode), want[mode]) << mode;
    EXPECT_EQ(vk_prim_class_of_mode(0xffffffffu), 3);
}

struct Programs : testing::Test {
    shk::work_dir wd;
    void SetUp() override { vkt::device_up(); }
    // Waits for the build so the returned program's state is final. A null lookup is returned
    // unchanged.
    vk_program *ready(const nvn_program &p, const maxwell_options &vs, const maxwell_options &fs)
    {
        vk_program *v = vk_program_lookup(&p, &vs, &fs);
        if (v) vk_build_wait(&v->state, v);
        return v;
    }
};

TEST_F(Programs, LookupsShareByTheKeyAndTheMemo)
{
    nvn_program p = make_program(code_of("vs_colour"), code_of("fs_colour"));
    maxwell_options vs = options(), fs = options();
    vk_program *a = ready(p, vs, fs);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->state, (uint32_t)VK_BUILD_READY);
    EXPECT_NE(a->vs_module, VK_NULL_HANDLE);
    EXPECT_NE(a->fs_module, VK_NULL_HANDLE);
    EXPECT_NE(a->layout, VK_NULL_HANDLE);
    EXPECT_FALSE(a->no_fs);
    EXPECT_GT(a->binding_count, 0u);
    // Lookups that share an existing program must not add table entries.
    const uint32_t count = g_program_table.count;
    // The memo answers the same inputs; fragment bytes outside the key share.
    EXPECT_EQ(vk_program_lookup(&p, &vs, &fs), a);
    maxwell_options fs2 = fs;
    // These fragment fields are outside the key, so the lookup returns a and the count stays
    // unchanged.
    fs2.depth_remap = 1;
    fs2.flip_y = 1;
    fs2.xfb_count = 3;
    EXPECT_EQ(ready(p, vs, fs2), a);
    EXPECT_EQ(g_program_table.count, count);
    // Key bytes make new programs.
    struct tcase {
        const char *what;
        void (*change)(maxwell_options &vs, maxwell_options &fs);
    } cases[] = {
        {"target type", [](maxwell_options &, maxwell_options &f) { f.target_types[2] = 1; }},
        {"integer textures", [](maxwell_options &, maxwell_options &f) { f.uint_textures = 4; }},
        {"alpha test", [](maxwell_options &, maxwell_options &f) { f.alpha_func = 5, f.alpha_ref = 0x3800; }},
        {"vertex byte", [](maxwell_options &v, maxwell_options &) { v.depth_remap = 1; }},
    };
    // Each case changes bytes that the key covers. It must yield a new program, and a second
    // lookup with the same inputs must return that new program.
    for (const tcase &c : cases) {
        maxwell_options v2 = vs, f2 = fs;
        c.change(v2, f2);
        vk_program *b = ready(p, v2, f2);
        EXPECT_NE(b, a) << c.what;
        EXPECT_EQ(b->state, (uint32_t)VK_BUILD_READY) << c.what;
        EXPECT_EQ(ready(p, v2, f2), b) << c.what;
    }
    // The first lookup's fragment record is the one translated.
    EXPECT_EQ(a->fs_opt.depth_remap, 0);
    // A new epoch forgets the table: the same program is made afresh.
    vk_program_table_reset();
    vk_program *c = ready(p, vs, fs);
    EXPECT_NE(c, a);
    EXPECT_EQ(c->state, (uint32_t)VK_BUILD_READY);
    vkt::expect_validation_clean();
}

TEST_F(Programs, NoVertexStageGivesNothing)
{
    nvn_program p = make_program(0, code_of("fs_colour"));
    maxwell_options o = options();
    const uint32_t count = g_program_table.count;
    // With no vertex stage the lookup gives null. Repeating it adds no entry either.
    EXPECT_EQ(vk_program_lookup(&p, &o, &o), nullptr);
    EXPECT_EQ(vk_program_lookup(&p, &o, &o), nullptr);
    EXPECT_EQ(g_program_table.count, count);
}

TEST_F(Programs, WithoutFragmentStageTheEmptyShaderIsUsed)
{
    for (int variant = 0; variant < 2; variant++) {
        nvn_program p = make_program(code_of("vs_colour"), variant ? code_of("fs_colour") : 0);
        // Variant 1 keeps the fragment mask bit but has no code, with hash 99. Like variant 0, it
        // must fall back to the empty fragment shader.
        if (variant) p.stages[NVN_STAGE_FRAGMENT].code = 0, p.stages[NVN_STAGE_FRAGMENT].code_hash = 99;
        maxwell_options o = options();
        vk_program *v = ready(p, o, o);
        ASSERT_NE(v, nullptr);
        EXPECT_TRUE(v->no_fs);
        EXPECT_STREQ(v->fs->text, "#version 460\nvoid main() {}\n");
        EXPECT_EQ(v->state, (uint32_t)VK_BUILD_READY);
    }
}

TEST_F(Programs, GeometryStageTakesThePositionTransforms)
{
    // Geometry code that does not translate: the rule and the failure path.
    static uint8_t garbage[0x1000];
    // A fixed byte pattern stands in for geometry code that the translator rejects.
    for (size_t i = 0; i < sizeof garbage; i++) garbage[i] = (uint8_t)(i * 37 + 11);
    nvn_program p = make_program(code_of("vs_colour"), code_of("fs_colour"), (uint64_t)(uintptr_t)garbage);
    maxwell_options vs = options(), fs = options();
    vs.depth_remap = 1;
    vs.flip_y = 1;
    // The global primitive class is set to 2 for this test and set back to 3 at the end.
    g_vk_prim_class = 2;
    testing::internal::CaptureStderr();
    vk_program *v = ready(p, vs, fs);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(v, nullptr);
    // When a geometry stage exists, the vertex record's depth_remap and flip_y move to the
    // geometry record. The geometry record also gets glsl and the global primitive class.
    EXPECT_EQ(v->vs_opt.depth_remap, 0);
    EXPECT_EQ(v->vs_opt.flip_y, 0);
    EXPECT_EQ(v->gs_opt.depth_remap, 1);
    EXPECT_EQ(v->gs_opt.flip_y, 1);
    EXPECT_EQ(v->gs_opt.glsl, 1);
    EXPECT_EQ(v->gs_opt.prim_class, 2);
    // The key still hashes the vertex record as given.
    const uint64_t key = vk_program_key(&p, &vs, &fs, 2, 0);
    bool found = false;
    // Scans every slot for the entry that pairs this key with this program.
    for (uint32_t i = 0; i < g_program_table.cap; i++) found |= g_program_table.slots[i].key == key && g_program_table.slots[i].obj == v;
    EXPECT_TRUE(found);
    EXPECT_EQ(v->state, (uint32_t)VK_BUILD_FAILED);
    EXPECT_NE(err.find("[shader] GS translate failed: "), std::string::npos) << err;
    EXPECT_EQ(err.find("VS translate failed"), std::string::npos) << err;
    EXPECT_EQ(err.find("FS translate failed"), std::string::npos) << err;
    // The geometry failure stops translation, so only GS is reported and fs stays null.
    EXPECT_EQ(v->fs, nullptr) << "the fragment stage is not translated after a failed geometry stage";
    g_vk_prim_class = 3;
}

TEST_F(Programs, CodeThatDoesNotTranslateFailsOnce)
{
    static uint8_t garbage[0x1000];
    // Another fixed pattern, this time for vertex code that the translator rejects.
    for (size_t i = 0; i < sizeof garbage; i++) garbage[i] = (uint8_t)(i * 131 + 7);
    nvn_program p = make_program((uint64_t)(uintptr_t)garbage, code_of("fs_colour"));
    maxwell_options o = options();
    testing::internal::CaptureStderr();
    vk_program *v = ready(p, o, o);
    // A second lookup returns the same failed program instead of trying again.
    EXPECT_EQ(ready(p, o, o), v);
    EXPECT_NE(v, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(v->state, (uint32_t)VK_BUILD_FAILED);
    char line[96];
    // The report must name the code address in hex.
    std::snprintf(line, sizeof line, "(code %llx)\n", (unsigned long long)(uintptr_t)garbage);
    const size_t at = err.find("[shader] VS translate failed: ");
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_NE(err.find(line, at), std::string::npos) << err;
    // Searching again past the first report must find no second one.
    EXPECT_EQ(err.find("VS translate failed", at + 20), std::string::npos) << "reported twice:\n" << err;
}

// A snapshot of `size` bytes that ends at a page nobody may read, with the
// size and mark registration writes in the 16 bytes before it.
struct guarded_snapshot {
    // Base of the two-page mapping, kept so that the destructor can unmap it.
    uint8_t *page = nullptr;
    // Start of the copied bytes, placed so that the last byte sits just before the protected page.
    const uint8_t *bytes = nullptr;
    // size must leave room for the 16-byte header below the copy, so at most 4080 bytes fit. Any
    // read past size faults on the PROT_NONE page.
    guarded_snapshot(const demo_shader *from, uint64_t size)
    {
        page = static_cast<uint8_t *>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(page + 4096, 4096, PROT_NONE);
        uint8_t *at = page + 4096 - size;
        const uint64_t header[2] = {size, 0x746f687370616e73ull};
        std::memcpy(at - sizeof header, header, sizeof header);
        // Copies at most the shader's own size. Anything left over stays zero from the anonymous
        // mapping.
        std::memcpy(at, from->code, size < from->size ? size : from->size);
        bytes = at;
    }
    // Unmaps both pages, including the protected one.
    ~guarded_snapshot() { munmap(page, 8192); }
};

TEST_F(Programs, ShortSnapshotsAreNeverReadPast)
{
    // Snapshots cut below the code size (at the heap's end when they were
    // taken; the heap may have grown since): the recorded size holds, wherever
    // the code lies and whatever its size says.
    const demo_shader *fs = demo_shader_find("fs_colour");
    const demo_shader *vs = demo_shader_find("vs_colour");
    struct row {
        uint64_t code;
        uint32_t code_size;
        uint64_t snap;
    } rows[] = {{0x7240000000ull, 0x1000, 128}, {0x10000, 0x1000, 256}, {0x7250000000ull, 0, 200}};
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.code << " size " << r.code_size);
        guarded_snapshot vsnap(vs, r.snap);
        // The header the fixture writes must be what nvn_program_snapshot_size reads back.
        ASSERT_EQ(nvn_program_snapshot_size(vsnap.bytes), r.snap) << "the fixture writes what registration writes";
        nvn_program p = make_program(r.code, r.code);
        p.stages[0].code_size = r.code_size;
        p.stages[0].snapshot = vsnap.bytes;
        // With a snapshot attached, the source length is the snapshot size, whatever code_size
        // says.
        EXPECT_EQ(vk_stage_source_bytes(&p.stages[0]), r.snap);
        p.stages[0].snapshot = nullptr;
        // Without a snapshot, code_size is used, and 0x10000 when it is 0. The third row therefore
        // expects 0x10000.
        EXPECT_EQ(vk_stage_source_bytes(&p.stages[0]), r.code_size ? r.code_size : 0x10000u) << "read in place";
    }

    // The fingerprint and the translation see zeros past the snapshot.
    guarded_snapshot vsnap(vs, 128), fsnap(fs, 128);
    nvn_program p = make_program(0x7240000000ull, 0x7240000000ull);
    p.stages[0].snapshot = vsnap.bytes;
    p.stages[1].snapshot = fsnap.bytes;
    p.stages[1].code_hash = 5;
    // The padded copy holds the same first 128 bytes followed by zeros, out to 560 bytes.
    std::vector<uint8_t> padded(560, 0);
    std::memcpy(padded.data(), fs->code, 128);
    // Equal fingerprints show that the 128-byte snapshot is read as if zeros followed it, without
    // touching the guard page.
    EXPECT_EQ(vk_fragment_fingerprint(fsnap.bytes, 128), vk_fragment_fingerprint(padded.data(), padded.size()));
    maxwell_options o = options();
    vk_program *v = ready(p, o, o);
    ASSERT_NE(v, nullptr);
    // The build must reach a final state without faulting. The vertex source must point at the
    // snapshot itself.
    EXPECT_NE(v->state, (uint32_t)VK_BUILD_PENDING);
    EXPECT_EQ(v->vs_src, vsnap.bytes);
}

TEST(BloomReplacements, TextsCompileWithTheGameBindingsAndAreChosenByFingerprint)
{
    shk::work_dir wd;
    spirv_api_override(shk::API_1_3);
    struct tcase {
        const char *text;
        std::set<std::tuple<uint32_t, uint32_t, uint32_t>> bindings;
    } cases[] = {
        {vk_bloom_text(0, true), {{1, 1, 6}, {1, 3, 6}, {1, 19, 6}, {1, 32, 1}, {1, 33, 1}}},
        {vk_bloom_text(0, false), {{1, 1, 6}, {1, 3, 6}, {1, 19, 6}, {1, 32, 1}, {1, 33, 1}}},
        {vk_bloom_text(1, false), {{1, 1, 6}, {1, 3, 6}, {1, 19, 6}, {1, 32, 1}}},
    };
    for (const tcase &c : cases) {
        std::vector<uint32_t> w = shk::compile(c.text, VK_STAGE_FRAGMENT, "bloom.frag");
        ASSERT_FALSE(w.empty()) << c.text;
        EXPECT_EQ(shk::spirv_val(w), "");
        vk_binding_entry e[16];
        const uint32_t n = vk_reflect(w.data(), w.size(), e, 16);
        std::set<std::tuple<uint32_t, uint32_t, uint32_t>> got;
        for (uint32_t i = 0; i < n; i++) got.insert({e[i].set, e[i].binding, e[i].type});
        EXPECT_EQ(got, c.bindings);
    }
    // Only the first text, the one built with true, contains the weighting expression.
    EXPECT_NE(std::string(vk_bloom_text(0, true)).find("1.0 / (1.0 + dot("), std::string::npos);
    EXPECT_EQ(std::string(vk_bloom_text(0, false)).find("1.0 / (1.0 + dot("), std::string::npos);
    testing::internal::CaptureStderr();
    // The same fingerprint is looked up twice, yet stderr shows its message once, so each enabling
    // message is printed only on the first lookup.
    EXPECT_STREQ(vk_bloom_replacement(0x2aa23b65117ab1a5ull), vk_bloom_text(0, true));
    EXPECT_STREQ(vk_bloom_replacement(0x2aa23b65117ab1a5ull), vk_bloom_text(0, true));
    EXPECT_STREQ(vk_bloom_replacement(0x887965a4681061dull), vk_bloom_text(1, false));
    // A fingerprint outside the known ones gives null and prints nothing.
    EXPECT_EQ(vk_bloom_replacement(0x887965a4681061eull), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[bloom] full-footprint prefilter enabled (firefly weighting)\n"
                   "[bloom] normalized tent reconstruction enabled\n");
    // Clears the API override so that later tests use the default route.
    spirv_api_override(0);
}

TEST(ProgramRegistration, CopiesProgramsWithAVertexStage)
{
    const nvn_program *const *list = nullptr;
    const size_t before = vk_registered_programs(&list);
    nvn_program p = make_program(0x10000, 0x20000);
    p.link = 0xdead;
    // The program is registered with the dummy link value set. The next one, which has no vertex
    // stage, must not be added.
    vk_program_registered(&p);
    nvn_program q = make_program(0, 0x20000);
    vk_program_registered(&q);
    ASSERT_EQ(vk_registered_programs(&list), before + 1);
    // The list holds a copy rather than p itself. In that copy link is 0 and the stages are
    // byte-equal.
    EXPECT_NE(list[before], &p);
    EXPECT_EQ(list[before]->link, 0u);
    EXPECT_EQ(std::memcmp(list[before]->stages, p.stages, sizeof p.stages), 0);
}

}  // namespace
