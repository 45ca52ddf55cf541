// Mutated renderer updates: every one is parsed and a frame is mixed from
// what it left behind. The input and the output each end at a page that
// cannot be touched, so a read or write past either stops the test (and
// AddressSanitizer watches the renderer's own tables). 10,000 updates by
// default; TAVO_AUDIO_FUZZ_ROUNDS asks for more.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "runtime/core/settings.h"
#include "tests/runtime/services/audio_test_util.h"

namespace {

using namespace audio_test;

// A buffer of size bytes that ends where an inaccessible page begins.
struct guarded {
    explicit guarded(size_t max)
    {
        page = (size_t)sysconf(_SC_PAGESIZE);
        span = (max + page - 1) / page * page + page;
        mem = (uint8_t *)mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        mprotect(mem + span - page, page, PROT_NONE);
    }
    ~guarded() { munmap(mem, span); }
    uint8_t *end() const { return mem + span - page; }
    size_t page, span;
    uint8_t *mem;
};

update_in base_update()
{
    update_in u;
    u.revision = rev(8);
    u.pools = {2, 4, 1};
    std::vector<float> vol(24, 0.25f);
    u.chres = {{0, vol}, {1, vol}, {2, vol}, {5, vol}};
    for (uint32_t i = 0; i < 6; i++) {
        voice_in v;
        v.id = i;
        v.is_new = i % 2 == 0;
        v.format = (uint8_t)(i % 3 == 0 ? 2 : i % 3 == 1 ? 3 : 6);
        v.channels = 1 + i % 2;
        v.res[0] = i;
        v.res[1] = i + 1;
        v.wb_count = 2;
        v.mix_id = (int32_t)(i % 3);
        v.ctx = 0x7100000000ull;
        v.bq[0] = {true, 8000, 4000, 2000, -1000, 500};
        v.wb[0] = {0x7100010000ull, 4096, 0, 1000, i % 2 == 1, false, false, 2, 0x7100000040ull, 10, 500};
        v.wb[1] = {0x7100020000ull, 4096, 0, 2000};
        u.voices.push_back(v);
    }
    effect_in rv;
    rv.is_new = true;
    rv.mix_id = 1;
    const int32_t words[] = {48 << 14, 1, 11000, 20 << 14, 1, 8000, 3 << 14, 8000, 3000, 9000, 12000, 6000};
    const uint16_t ch = 2;
    for (int c = 0; c < 6; c++) rv.params[c] = rv.params[6 + c] = (uint8_t)(c % 2);
    std::memcpy(rv.params + 12, &ch, 2);
    std::memcpy(rv.params + 14, &ch, 2);
    std::memcpy(rv.params + 16, words, sizeof words);
    effect_in rv0 = rv;
    rv0.mix_id = 0;
    u.effects = {rv, rv0};
    u.splitter = {'S', 'N', 'D', 'H', 0, 0, 0, 0};
    for (int m = 0; m < 3; m++) {
        mix_in x;
        x.id = m;
        x.buffers = 6;
        x.dest = m == 0 ? -1 : m - 1;
        for (int f = 0; f < 6; f++) x.matrix[f][f] = 0.5f;
        u.mixes.push_back(x);
    }
    u.mix_header = true;
    sink_in s;
    s.inputs_count = 6;
    for (int c = 0; c < 6; c++) s.inputs[c] = (uint8_t)c;
    u.sinks = {s};
    u.perf = true;
    return u;
}

void mutate(std::vector<uint8_t> &in, std::mt19937_64 &rng)
{
    const int edits = 1 + (int)(rng() % 8);
    for (int e = 0; e < edits; e++) {
        const size_t at = rng() % in.size();
        switch (rng() % 6) {
        case 0: in[at] ^= (uint8_t)(1u << (rng() % 8)); break;
        case 1: in[at] = (uint8_t)rng(); break;
        case 2: {  // a header size or a whole word
            const size_t w = rng() % 2 ? (rng() % 16) * 4 : (at & ~size_t(3));
            if (w + 4 <= in.size()) put<uint32_t>(in, w, (uint32_t)rng() >> (rng() % 32));
            break;
        }
        case 3:
            if (at + 4 <= in.size()) put<int32_t>(in, at & ~size_t(3), -(int32_t)(rng() % 4096));
            break;
        case 4:
            if (at + 4 <= in.size()) put<uint32_t>(in, at & ~size_t(3), 0xFFFFFFFFu);
            break;
        default: in[at] = 0; break;
        }
    }
}

TEST(AudioUpdateFuzz, MutatedUpdatesStayInsideTheirBuffers)
{
    long rounds = 10000;
    if (const char *s = std::getenv("TAVO_AUDIO_FUZZ_ROUNDS")) rounds = std::max(1L, std::atol(s));
    const uint64_t seed = 0x5A1E0C0FFEEull;
    std::mt19937_64 rng(seed);
    g_settings.reverb = 1;  // the reverb runs on whatever the mutations left
    const update_in u = base_update();
    const std::vector<uint8_t> base = u.build();
    const size_t status_max = 64 * 1024;
    guarded in_mem(base.size()), out_mem(status_max);
    std::vector<float> block(2 * 64);

    testing::internal::CaptureStderr();
    renderer *rd = nullptr;
    long accepted = 0;
    for (long i = 0; i < rounds; i++) {
        if (i % 500 == 0) {
            delete rd;
            audren_params p = params(48000, 64, 8, 3, 3, 2, rev(5 + (int)(rng() % 5)));
            p.sample_rate = 8000 + (uint32_t)(rng() % 184000);
            rd = new renderer(p);
            ASSERT_NE(rd->r, nullptr);
            rd->start();
        }
        std::vector<uint8_t> in = base;
        mutate(in, rng);
        // Sometimes the guest's buffer is shorter than the layout says.
        const size_t in_size = rng() % 8 ? in.size() : rng() % in.size();
        const size_t out_size = rng() % 4 ? status_size(u, 8) : rng() % status_size(u, 8);
        uint8_t *ip = in_mem.end() - in_size;
        std::memcpy(ip, in.data(), in_size);
        uint8_t *op = out_mem.end() - out_size;
        const uint32_t rc = audren_update(rd->r, ip, in_size, op, out_size);
        ASSERT_TRUE(rc == 0 || rc == AUDREN_RESULT_BAD_UPDATE) << "round " << i << " seed " << seed;
        accepted += rc == 0;
        std::lock_guard<std::mutex> g(rd->r->lock);
        audren_mix_frame(rd->r, block.data());
        for (float s : block) ASSERT_TRUE(!(s > 1.0f) && !(s < -1.0f)) << "round " << i;
    }
    delete rd;
    testing::internal::GetCapturedStderr();
    g_settings.reverb = 0;
    // Most mutations must get past the layout check to reach the records.
    EXPECT_GT(accepted, rounds / 2);
}

}  // namespace
