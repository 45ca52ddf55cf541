// The renderer's update parser: statuses byte for byte, the caps and
// refusals of the parameters, the mix header of revision 7, layouts that
// do not fit, and what an update without an output leaves alone.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include "tests/runtime/services/audio_test_util.h"

namespace {

using namespace audio_test;

// Each row runs audren_params_check on a copy of the parameters. For accepted rows it also
// compares the voice count afterwards, because the check caps that count in place.
TEST(AudioParams, CapsAndRefusals)
{
    struct row {
        const char *what;
        audren_params p;
        uint32_t result;
        uint32_t voices;
    };
    // Starts from the default parameters (48000 Hz, 240 samples, 8 voices, 2 sub-mixes, 2 effects,
    // 1 sink) and applies one change, so each refused row differs from an accepted set in a single
    // field.
    auto with = [](auto change) {
        audren_params p = params();
        change(p);
        return p;
    };
    // The rows bracket the limits: 4096 samples pass and 4097 fail; 256 sub-mixes, 257 effects and
    // 65 sinks each fail; a zero rate, sample count or voice count fails.
    const row rows[] = {
        {"plain", params(), 0, 8},
        {"2000 voices become 1024", with([](audren_params &p) { p.voice_count = 2000; }), 0, 1024},
        {"4096 samples", with([](audren_params &p) { p.sample_count = 4096; }), 0, 8},
        {"rate 0", with([](audren_params &p) { p.sample_rate = 0; }), AUDREN_RESULT_BAD_PARAMS, 0},
        {"no samples", with([](audren_params &p) { p.sample_count = 0; }), AUDREN_RESULT_BAD_PARAMS, 0},
        {"4097 samples", with([](audren_params &p) { p.sample_count = 4097; }), AUDREN_RESULT_BAD_PARAMS, 0},
        {"no voices", with([](audren_params &p) { p.voice_count = 0; }), AUDREN_RESULT_BAD_PARAMS, 0},
        {"256 sub-mixes", with([](audren_params &p) { p.submix_count = 256; }), AUDREN_RESULT_BAD_PARAMS, 0},
        {"257 effects", with([](audren_params &p) { p.effect_count = 257; }), AUDREN_RESULT_BAD_PARAMS, 0},
        {"65 sinks", with([](audren_params &p) { p.sink_count = 65; }), AUDREN_RESULT_BAD_PARAMS, 0},
    };
    for (const row &r : rows) {
        audren_params p = r.p;
        EXPECT_EQ(audren_params_check(&p), r.result) << r.what;
        if (!r.result) {
            EXPECT_EQ(p.voice_count, r.voices) << r.what;
        }
    }
}

TEST(AudioParams, ReadFromTheOpenRecord)
{
    // Builds the 52-byte open record: eight words at 0 to 28 in the order of the expectations
    // below, the splitter count at 36 and the revision at 48. Bytes 32, 40 and 44 stay zero.
    std::vector<uint8_t> raw(52);
    const uint32_t words[] = {32000, 160, 24, 3, 96, 2, 5, 1};
    for (int i = 0; i < 8; i++) put<uint32_t>(raw, 4 * i, words[i]);
    put<uint32_t>(raw, 36, 7);
    put<uint32_t>(raw, 48, rev(9));
    const audren_params p = audren_params_read(raw.data());
    EXPECT_EQ(p.sample_rate, 32000u);
    EXPECT_EQ(p.sample_count, 160u);
    EXPECT_EQ(p.mix_buffer_count, 24u);
    EXPECT_EQ(p.submix_count, 3u);
    EXPECT_EQ(p.voice_count, 96u);
    EXPECT_EQ(p.sink_count, 2u);
    EXPECT_EQ(p.effect_count, 5u);
    EXPECT_EQ(p.perf_frames, 1u);
    EXPECT_EQ(p.splitter_count, 7u);
    EXPECT_EQ(p.revision, rev(9));
}

TEST(AudioUpdate, StatusIsWrittenByteForByte)
{
    // A renderer with 4 voices, 2 sub-mixes and 3 effects. The frame counter is set to a distinct
    // value so it can be found in the last 16 bytes of the status.
    renderer rd(params(48000, 240, 4, 2, 3));
    ASSERT_NE(rd.r, nullptr);
    rd.r->frame = 0x1122334455ull;
    update_in u;
    // Pool states 2 and 4 come back as 3 and 5, while 7 and 0 come back unchanged, as the expected
    // pool words below show.
    u.pools = {2, 4, 7, 0};
    voice_in a;
    a.id = 1;
    voice_in b;
    b.id = 3;
    b.is_new = true;
    voice_in off;  // a record that is not in use writes nothing
    off.id = 2;
    off.in_use = false;
    u.voices = {a, b, off};
    // Effect type 0, once enabled and once disabled, gives two distinct status bytes (3 and 4) in
    // the effect entries.
    effect_in e0;
    e0.type = 0;
    e0.enabled = true;
    effect_in e1;
    e1.type = 0;
    e1.enabled = false;
    u.effects = {e0, e1};
    // The mix adds nothing to the status size, while the two sinks add 2 * 32 bytes and perf adds
    // 16.
    u.mixes.resize(1);
    u.sinks.resize(2);
    u.perf = true;
    uint32_t rc = 1;
    const std::vector<uint8_t> got = rd.update(u, &rc);
    ASSERT_EQ(rc, 0u);

    // The status, from the output layout.
    std::vector<uint8_t> want(64 + 4 * 16 + 4 * 16 + 2 * 16 + 2 * 32 + 16 + 176 + 16);
    // Header words: revision; 176 at 4 for the fixed block; pool, voice, effect, sink and
    // performance sizes at 8, 12, 20, 28 and 32; 16 at 40 for the final block; total at 60. The
    // voice size is four renderer voices, not the three records sent.
    put<uint32_t>(want, 0, rev(8));
    put<uint32_t>(want, 4, 176);
    put<uint32_t>(want, 8, 4 * 16);
    put<uint32_t>(want, 12, 4 * 16);
    put<uint32_t>(want, 20, 2 * 16);
    put<uint32_t>(want, 28, 2 * 32);
    put<uint32_t>(want, 32, 16);
    put<uint32_t>(want, 40, 16);
    put<uint32_t>(want, 60, (uint32_t)want.size());
    const uint32_t pools[] = {3, 5, 7, 0};
    for (int i = 0; i < 4; i++) put<uint32_t>(want, 64 + 16 * i, pools[i]);
    // Voice 1 (record 0) is not new: its status (all zero so far) is
    // written; voice 3 (record 1) is new: zero.
    const size_t effects = 64 + 64 + 64;
    // Effect entries follow the header, four pool entries and four voice entries, at 64 + 64 + 64
    // = 192. The enabled effect reports 3 and the disabled one 4.
    put<uint8_t>(want, effects, 3);
    put<uint8_t>(want, effects + 16, 4);
    // The frame counter occupies the first 8 bytes of the final 16-byte block.
    put<uint64_t>(want, want.size() - 16, 0x1122334455ull);
    ASSERT_EQ(got.size(), want.size());
    // The whole vector is compared, so any byte the parser writes outside the expected fields
    // fails the test.
    EXPECT_EQ(got, want);
}

TEST(AudioUpdate, VoiceStatusComesFromTheFirstChannelsState)
{
    renderer rd(params(48000, 240, 4));
    update_in u;
    voice_in v;
    v.id = 2;
    v.res[0] = 6;  // 6 modulo 4 voices: channel state 2
    u.voices = {v};
    // The voice's status entry at 64 reports the selected state's played count as 64 bits, its
    // consumed count as 32 bits at +8, and the voice's dropped flag as a byte at +12.
    rd.r->states[2].played = 0xABCDEF;
    rd.r->states[2].consumed = 9;
    rd.r->voices[2].dropped = 1;
    const std::vector<uint8_t> got = rd.update(u);
    EXPECT_EQ(get<uint64_t>(got, 64), 0xABCDEFull);
    EXPECT_EQ(get<uint32_t>(got, 64 + 8), 9u);
    EXPECT_EQ(got[64 + 12], 1);
    // The reset-drop byte clears the dropped flag.
    u.voices[0].reset_drop = true;
    // The update that carries reset_drop already reports 0, so the flag is cleared before that
    // update's status is written.
    const std::vector<uint8_t> again = rd.update(u);
    EXPECT_EQ(again[64 + 12], 0);
}

TEST(AudioUpdate, TheVoiceCapIsReportedInTheStatus)
{
    renderer rd(params(48000, 240, 2000));
    // The constructor keeps the capped parameters, so the renderer really has 1024 voices.
    ASSERT_EQ(rd.r->p.voice_count, 1024u);
    update_in u;
    voice_in v;
    v.id = 1023;
    voice_in beyond;
    beyond.id = 1024;  // names no voice: skipped
    u.voices = {v, beyond};
    uint32_t rc = 1;
    const std::vector<uint8_t> got = rd.update(u, &rc);
    EXPECT_EQ(rc, 0u);
    // The voice status size reflects the cap, 1024 * 16, even though only two records were sent.
    // Id 1023 is the last valid index.
    EXPECT_EQ(get<uint32_t>(got, 12), 1024u * 16);
    EXPECT_TRUE(rd.r->voices[1023].in_use);
}

TEST(AudioUpdate, IdsOutsideTheTablesAreSkipped)
{
    renderer rd(params(48000, 240, 4));
    update_in u;
    std::vector<float> vol(24, 0.5f);
    // On this four-voice renderer, resource id 3 is the last one applied; 4 and 0xFFFFFFFF fall
    // outside the table.
    u.chres = {{3, vol}, {4, vol}, {0xFFFFFFFFu, vol}};
    voice_in v;
    v.id = 7;
    u.voices = {v};
    // Takes a snapshot of all four voices' bytes, so the check below also catches a partial write
    // from voice id 7.
    const std::vector<uint8_t> before(reinterpret_cast<uint8_t *>(rd.r->voices),
                                      reinterpret_cast<uint8_t *>(rd.r->voices + 4));
    rd.update(u);
    EXPECT_TRUE(rd.r->res[3].in_use);
    EXPECT_EQ(rd.r->res[3].vol[23], 0.5f);
    EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t *>(rd.r->voices),
                                   reinterpret_cast<uint8_t *>(rd.r->voices + 4)),
              before);
}

// Revision 7 and later may begin the mix section with a header naming the
// mixes it carries; those, and only those, change.
TEST(AudioUpdate, MixHeaderOfRevision7TouchesOnlyTheListedMixes)
{
    // Gives four mixes a volume of 0.25 under revision 7 without a header, so the later check can
    // tell which mixes the headered update changed.
    auto fill = [](renderer &rd) {
        update_in u;
        u.revision = rev(7);
        for (int i = 0; i < 4; i++) {
            mix_in m;
            m.volume = 0.25f;
            u.mixes.push_back(m);
        }
        rd.update(u);
    };
    for (int digit : {6, 7, 8}) {
        // Three sub-mixes plus the final mix give four mix slots, so id 2 exists and mix 3 can
        // serve as an untouched neighbour.
        renderer rd(params(48000, 240, 4, 3, 2, 1, rev(digit)));
        fill(rd);
        update_in u;
        u.revision = rev(digit);
        u.mix_header = true;
        mix_in m;
        m.id = 2;
        m.volume = 0.75f;
        m.buffers = 6;
        m.dest = 0;
        m.matrix[1][0] = 0.5f;
        u.mixes = {m};
        rd.update(u);
        // From revision 7 on, only mix 2, chosen by the record's id, takes the new volume, buffer
        // count, destination and matrix cell; mixes 0, 1 and 3 keep 0.25.
        if (digit >= 7) {
            EXPECT_EQ(rd.r->mixes[2].volume, 0.75f) << digit;
            EXPECT_EQ(rd.r->mixes[2].buffer_count, 6u);
            EXPECT_EQ(rd.r->mixes[2].dest_mix, 0);
            EXPECT_EQ(rd.r->mixes[2].matrix[1][0], 0.5f);
            for (int other : {0, 1, 3}) EXPECT_EQ(rd.r->mixes[other].volume, 0.25f) << other;
        } else {
            // Before revision 7 the header is record 0's first bytes.
            uint32_t magic = 0xCAFEBABEu;
            float as_volume;
            std::memcpy(&as_volume, &magic, 4);
            // The bytes are compared, so the check does not depend on what float value the magic
            // word's bits make.
            EXPECT_EQ(std::memcmp(&rd.r->mixes[0].volume, &as_volume, 4), 0);
            // Mix 2 keeps its volume because no record in the section is read as mix 2.
            EXPECT_EQ(rd.r->mixes[2].volume, 0.25f);
        }
    }
}

TEST(AudioUpdate, MixHeaderCountBeyondItsSectionIsBounded)
{
    // Three sub-mixes, so id 1 names an existing mix.
    renderer rd(params(48000, 240, 4, 3));
    update_in u;
    u.revision = rev(7);
    u.mix_header = true;
    mix_in m;
    m.id = 1;
    m.volume = 0.5f;
    u.mixes = {m};
    std::vector<uint8_t> in = u.build();
    // Mix is the last non-empty section here (no sinks, no performance), so it starts 32 + 2352
    // bytes before the end; +4 is the header's count word.
    const size_t mix_off = in.size() - 2352 - 32;
    put<uint32_t>(in, mix_off + 4, 1000);  // claims 1000 records
    std::vector<uint8_t> out(status_size(u, 4));
    // The call still succeeds, and the single record that fits is applied even though the count
    // points far past the section.
    EXPECT_EQ(audren_update(rd.r, in.data(), in.size(), out.data(), out.size()), 0u);
    EXPECT_EQ(rd.r->mixes[1].volume, 0.5f);
}

TEST(AudioUpdate, WithoutOutputNothingChanges)
{
    renderer rd(params(48000, 240, 4, 2));
    update_in u;
    voice_in v;
    v.id = 1;
    u.voices = {v};
    u.mixes.resize(1);
    u.pools = {2};
    const std::vector<uint8_t> in = u.build();
    std::vector<uint8_t> out(status_size(u, 4), 0xEE);
    // Each call lacks one buffer: first an output length of 0, then a null output, then an input
    // length of 0.
    EXPECT_EQ(audren_update(rd.r, in.data(), in.size(), out.data(), 0), 0u);
    EXPECT_EQ(audren_update(rd.r, in.data(), in.size(), nullptr, out.size()), 0u);
    EXPECT_EQ(audren_update(rd.r, in.data(), 0, out.data(), out.size()), 0u);
    EXPECT_FALSE(rd.r->voices[1].in_use);
    EXPECT_FALSE(rd.r->mixes[0].in_use);
    EXPECT_EQ(rd.r->updates, 0u);
    // All three calls return 0, yet none marks a voice or mix in use, counts an update or writes a
    // status byte, as the untouched 0xEE fill shows.
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0xEE));
}

TEST(AudioUpdate, LayoutsThatDoNotFitAreRefusedWhole)
{
    struct row {
        const char *what;
        size_t field;
        uint32_t value;
    };
    update_in u;
    voice_in v;
    v.id = 1;
    u.voices = {v};
    u.mixes.resize(1);
    u.sinks.resize(1);
    const std::vector<uint8_t> good = u.build();
    // In this table, field 8 marks the row that adds 1 to the size word at 16 instead of writing
    // field 8. Every other row overwrites its header word with the value given.
    const row rows[] = {
        {"voice section past the end", 12, 0x7FFFFFF0u},
        {"sum of sections one byte too long", 8, 1},
        {"total past the end", 60, (uint32_t)good.size() + 1},
        {"mix section reaching into the header", 60, 64 + 2352 + 320 - 1},
        {"total of 0", 60, 0},
        {"every size at its largest", 4, 0xFFFFFFFFu},
    };
    for (const row &r : rows) {
        // A fresh renderer for each row, so every refusal is seen to leave voice 1 unused no
        // matter what earlier rows did.
        renderer rd(params(48000, 240, 4, 2));
        std::vector<uint8_t> in = good;
        if (r.field == 8) put<uint32_t>(in, 16, get<uint32_t>(in, 16) + r.value);  // claims one more byte
        else put<uint32_t>(in, r.field, r.value);
        std::vector<uint8_t> out(status_size(u, 4), 0xEE);
        EXPECT_EQ(audren_update(rd.r, in.data(), in.size(), out.data(), out.size()), AUDREN_RESULT_BAD_UPDATE)
            << r.what;
        EXPECT_FALSE(rd.r->voices[1].in_use) << r.what;
        // A refused layout writes no status at all, not even the header.
        EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0xEE)) << r.what;
    }
    // An input shorter than its header.
    renderer rd(params());
    std::vector<uint8_t> out(512);
    // 63 bytes cannot hold the 64-byte header, so this update is refused as well.
    EXPECT_EQ(audren_update(rd.r, good.data(), 63, out.data(), out.size()), AUDREN_RESULT_BAD_UPDATE);
}

// Statuses that do not fit the output are not written, whatever the layout
// promises; the output ends at a page that cannot be written.
TEST(AudioUpdate, StatusesStopAtTheEndOfTheOutput)
{
    const long page = sysconf(_SC_PAGESIZE);
    constexpr long k_pages = 4;
    uint8_t *mem = (uint8_t *)mmap(nullptr, k_pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    // The last of four pages is made inaccessible, and each output below ends exactly where it
    // begins, so any write past size faults.
    uint8_t *guard = mem + (k_pages - 1) * page;
    ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);
    update_in u;
    // 300 pools need 4800 bytes of pool status, more than most of the sizes tried can hold.
    u.pools = std::vector<uint32_t>(300, 2);
    voice_in v;
    u.voices = {v};
    u.sinks.resize(1);
    const std::vector<uint8_t> in = u.build();
    // Sizes around the 64-byte header and around the end of the pool entries, plus one whole page.
    // Every call still returns 0.
    for (size_t size : {size_t(1), size_t(63), size_t(64), size_t(65), size_t(64 + 300 * 16 - 1), size_t(64 + 300 * 16 + 10), (size_t)page}) {
        renderer rd(params(48000, 240, 4));
        uint8_t *out = guard - size;
        EXPECT_EQ(audren_update(rd.r, in.data(), in.size(), out, size), 0u) << size;
        if (size >= 64) {
            // The header reports the full 300 * 16 pool size even when the output cuts the entries
            // short.
            EXPECT_EQ(get<uint32_t>(std::vector<uint8_t>(out, out + 64), 8), 300u * 16) << size;
        }
        if (size >= 68) {
            // The first pool's state 2 comes back as 3 as soon as its 4-byte word fits.
            EXPECT_EQ(out[64], 3) << size;
        }
    }
    munmap(mem, k_pages * page);
}

TEST(AudioUpdate, WaveBuffersAreCopiedOnceAndCheckedAgainstGuestMemory)
{
    renderer rd(params(48000, 240, 4, 2, 2, 1, rev(8)));
    update_in u;
    voice_in v;
    v.id = 0;
    v.is_new = true;
    v.wb_count = 1;
    // Start -5 and loop_start -1 test the clamping; loop count 3 and loop end 60 are kept under
    // revision 8.
    v.wb[0] = {0x1000, 0x200, -5, 100, true, false, false, 3, 0, -1, 60};
    u.voices = {v};
    rd.update(u);
    const audren_wavebuf &w = rd.r->voices[0].wb[0];
    EXPECT_EQ(w.addr, 0x1000u);
    EXPECT_EQ(w.start, 0);  // negative offsets are clamped
    EXPECT_EQ(w.end, 100);
    EXPECT_EQ(w.loop_start, 0);
    EXPECT_EQ(w.loop_end, 60);
    EXPECT_EQ(w.loop_count, 3);
    EXPECT_FALSE(w.handed_over);
    // Host memory is not guest memory: the mixer will consume it unplayed.
    EXPECT_TRUE(w.bad);

    // Sent again with its already-sent byte: not copied again.
    u.voices[0].is_new = false;
    u.voices[0].wb[0].addr = 0x2000;
    u.voices[0].wb[0].sent = true;
    rd.update(u);
    // With the sent byte set, the new address 0x2000 is ignored and 0x1000 stays. Clearing the
    // byte lets the same slot be replaced.
    EXPECT_EQ(rd.r->voices[0].wb[0].addr, 0x1000u);
    u.voices[0].wb[0].sent = false;
    rd.update(u);
    EXPECT_EQ(rd.r->voices[0].wb[0].addr, 0x2000u);
}

TEST(AudioUpdate, RevisionsUpTo7LoopEndlesslyWithoutALoopRange)
{
    for (int digit : {5, 7, 8, 9}) {
        renderer rd(params(48000, 240, 4, 2, 2, 1, rev(digit)));
        update_in u;
        u.revision = rev(digit);
        voice_in v;
        v.is_new = true;
        // A looping record in slot 1 with loop count 2 and range 10 to 60.
        v.wb[1] = {0x1000, 0x200, 0, 100, true, false, false, 2, 0, 10, 60};
        u.voices = {v};
        rd.update(u);
        const audren_wavebuf &w = rd.r->voices[0].wb[1];
        // Up to revision 7 a looping buffer gets loop count -1 and an empty range, whatever was
        // sent. From 8 on, the count and range sent are kept. Revisions 5 and 7 sit below the
        // boundary, 8 and 9 above it.
        if (digit <= 7) {
            EXPECT_EQ(w.loop_count, -1) << digit;
            EXPECT_EQ(w.loop_start, 0);
            EXPECT_EQ(w.loop_end, 0);
        } else {
            EXPECT_EQ(w.loop_count, 2) << digit;
            EXPECT_EQ(w.loop_start, 10);
            EXPECT_EQ(w.loop_end, 60);
        }
    }
}

TEST(AudioUpdate, VoiceFieldsPlayStatesAndBiquads)
{
    renderer rd(params(48000, 240, 4));
    update_in u;
    voice_in v;
    v.id = 2;
    v.is_new = true;
    v.play_state = 1;
    // 9 channels are reduced to 6, as the expectation below shows.
    v.channels = 9;
    v.format = 6;
    v.rate = 32000;
    v.pitch = 1.5f;
    v.volume = 0.5f;
    v.mix_id = 1;
    // Q14 coefficients become floats by dividing by 16384: 16384 gives 1.0, -8192 gives -0.5,
    // -16384 gives -1.0 and 8192 gives 0.5.
    v.bq[1] = {true, 16384, -8192, 4096, -16384, 8192};
    v.res[0] = 1;
    v.res[5] = 3;
    v.flush = 2;
    v.flags = 1;
    u.voices = {v};
    rd.update(u);
    const audren_voice &g = rd.r->voices[2];
    EXPECT_TRUE(g.is_new);
    EXPECT_EQ(g.play_state, AUDREN_STOPPED);  // stop on a new (stopped) voice stays stopped
    EXPECT_EQ(g.channels, 6);
    EXPECT_EQ(g.format, 6);
    EXPECT_EQ(g.sample_rate, 32000u);
    EXPECT_EQ(g.pitch, 1.5f);
    EXPECT_EQ(g.volume, 0.5f);
    EXPECT_EQ(g.mix_id, 1);
    EXPECT_EQ(g.res_ids[5], 3u);
    EXPECT_EQ(g.pending_flush, 2u);
    EXPECT_EQ(g.flags, 1u);
    EXPECT_FALSE(g.bq[0].enabled);
    EXPECT_TRUE(g.bq[1].enabled);
    // Only the filter switched on in this update has just_enabled set; bq[0] stays off.
    EXPECT_TRUE(g.bq[1].just_enabled);
    EXPECT_EQ(g.bq[1].b0, 1.0f);
    EXPECT_EQ(g.bq[1].b1, -0.5f);
    EXPECT_EQ(g.bq[1].a1, -1.0f);
    EXPECT_EQ(g.bq[1].a2, 0.5f);

    struct step {
        uint8_t sent;
        uint8_t state;
    };
    // start, pause, stop (requested while playing), start again
    const step steps[] = {{0, AUDREN_PLAYING}, {2, AUDREN_PAUSED}, {1, AUDREN_STOP_REQUESTED}, {0, AUDREN_PLAYING}};
    u.voices[0].is_new = false;
    for (const step &s : steps) {
        u.voices[0].play_state = s.sent;
        rd.update(u);
        EXPECT_EQ(rd.r->voices[2].play_state, s.state) << (int)s.sent;
    }
    // Flushes add up.
    EXPECT_EQ(rd.r->voices[2].pending_flush, 10u);
}

TEST(AudioUpdate, EffectsKeepTheirReverbUntilTheirTypeChanges)
{
    renderer rd(params(48000, 240, 4, 2, 2));
    update_in u;
    effect_in e;
    e.is_new = true;
    uint16_t ch = 2;
    // Channel count 2 at +14 and the rate word at +16 let the first effect's reverb initialise.
    std::memcpy(e.params + 14, &ch, 2);
    int32_t rate = 48 << 14;
    std::memcpy(e.params + 16, &rate, 4);
    effect_in other;
    other.type = 4;
    uint16_t three = 3;
    std::memcpy(other.params + 14, &three, 2);
    u.effects = {e, other};
    rd.update(u);
    ASSERT_TRUE(rd.r->effects[0].reverb.initialised);
    EXPECT_FALSE(rd.r->effects[1].reverb.initialised);  // 3 channels: never initialised
    // The delay line pointer is kept to show that the next update reuses the same buffer instead
    // of replacing it.
    const float *lines = rd.r->effects[0].reverb.pre.buf;

    // A changed parameter recomputes in place.
    u.effects[0].is_new = false;
    int32_t gain = 8192;
    // 8192 written at +24 of the parameters is read back as early_gain.
    std::memcpy(u.effects[0].params + 24, &gain, 4);
    rd.update(u);
    EXPECT_EQ(rd.r->effects[0].reverb.pre.buf, lines);
    EXPECT_EQ(rd.r->effects[0].reverb.prm.early_gain, 8192);

    // Another type drops the reverb.
    u.effects[0].type = 3;
    // Stderr is captured because an unimplemented type logs a line naming the slot, mix and
    // enabled state, and that line is checked verbatim.
    testing::internal::CaptureStderr();
    rd.update(u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(rd.r->effects[0].reverb.initialised);
    EXPECT_NE(err.find("[audren] effect type 3 used (not implemented): slot 0 mix 0 enabled 1\n"), std::string::npos)
        << err;
}

}  // namespace
