// The movie library's plain objects through their `.hle` rows: MediaData
// (entries, copies that share the codec parameters and own their strings,
// the 32-entry limit, the diagnostics of TAVO_LOG_MOVIE), Buffer (every
// field row) and the library's settings calls. The objects live in host
// memory here: the rows only read and write the bytes they are given.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "runtime/core/dispatch/guest_cpu.h"
#include "runtime/core/dispatch/hle.h"
#include "runtime/services/movie_internal.h"
#include "tests/runtime/services/movie_test_kit.h"
#include "tests/support/test_util.h"

namespace {

using movie::buffer;
using movie::dict;

// Mangled names of the movie-library rows these tests expect. The Extractor and Decoder
// constructors are only checked for presence here.
constexpr const char *k_rows[] = {
    "_ZN5movie9MediaDataC1Ev", "_ZN5movie9MediaDataC1ERKS0_", "_ZN5movie9MediaDataaSERKS0_",
    "_ZN5movie11SetCoreMaskEm", "_ZN5movie9MediaDataD1Ev", "_ZN5movie9MediaData5ClearEv",
    "_ZNK5movie9MediaData9FindInt32EPKcPi", "_ZNK5movie9MediaData10FindStringEPKcPS2_", "_ZN5movie6BufferC1Ev",
    "_ZN5movie6BufferC1EPvm", "_ZN5movie6BufferC1Em", "_ZN5movie6BufferC1ERKS0_", "_ZN5movie6BufferaSERKS0_",
    "_ZN5movie6BufferD1Ev", "_ZNK5movie6Buffer4BaseEv", "_ZNK5movie6Buffer4SizeEv", "_ZNK5movie6Buffer6OffsetEv",
    "_ZNK5movie6Buffer8CapacityEv", "_ZN5movie6Buffer8SetRangeEii", "_ZN5movie6Buffer18SetDataAndCapacityEPvm",
    "_ZN5movie6Buffer12SetInt64DataEl", "_ZNK5movie6Buffer12GetInt64DataEv", "_ZN5movie6Buffer13SetUint32DataEj",
    "_ZNK5movie6Buffer13GetUint32DataEv", "_ZN5movie6Buffer12SetInt32DataEi",
    "_ZN5movie12SetAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_", "_ZN5movie17SetThreadPriorityEi",
    "_ZN5movie17GetThreadPriorityEv", "_ZN5movie9ExtractorC1ENS_13ContainerTypeE",
    "_ZN5movie7DecoderC1ENS_11DecoderTypeENS_19DecoderOutputFormatENS_11DecoderModeEi"};

// Calls rows by name through movie_kit::call_row on a host guest_cpu, with every object in host
// memory. stderr is captured from SetUp on. log ends the capture for a test that reads it, and
// TearDown then only destroys the MediaData objects still alive.
class Media : public testing::Test {
protected:
    void SetUp() override { testing::internal::CaptureStderr(); }
    void TearDown() override
    {
        // A destroyed MediaData has its word set to 0 by the destructor row, so it is skipped here
        // rather than destroyed twice.
        for (uint64_t &m : objects)
            if (m) call("_ZN5movie9MediaDataD1Ev", at(&m));
        // If log already ended the capture, err holds its text and there is nothing left to read.
        if (!captured) err = testing::internal::GetCapturedStderr();
    }
    std::string log()
    {
        captured = true;
        err = testing::internal::GetCapturedStderr();
        return err;
    }
    uint64_t call(const char *name, uint64_t x0, uint64_t x1 = 0, uint64_t x2 = 0)
    {
        // Addresses pass unchanged as x0 to x2, because the rows work directly on host memory.
        return movie_kit::call_row(&cpu, name, x0, x1, x2);
    }
    static uint64_t at(const void *p) { return reinterpret_cast<uint64_t>(p); }
    // A MediaData object (8 bytes) holding a new dictionary.
    uint64_t media()
    {
        // objects is a deque, so each earlier 8-byte object keeps its address when later ones are
        // pushed.
        objects.push_back(0);
        const uint64_t m = at(&objects.back());
        call("_ZN5movie9MediaDataC1Ev", m);
        return m;
    }
    bool find_int(uint64_t m, const char *key, int32_t *v)
    {
        // The row answers 1 when it finds an integer entry, and leaves v untouched otherwise.
        return call("_ZNK5movie9MediaData9FindInt32EPKcPi", m, at(key), at(v)) == 1;
    }
    const char *find_text(uint64_t m, const char *key)
    {
        uint64_t p = 0;
        // On a hit this is the dictionary's own string pointer; on a miss, null.
        return call("_ZNK5movie9MediaData10FindStringEPKcPS2_", m, at(key), at(&p)) == 1
                   ? reinterpret_cast<const char *>(p)
                   : nullptr;
    }
    guest_cpu cpu{};
    std::deque<uint64_t> objects;
    std::string err;
    bool captured = false;
};

TEST_F(Media, EveryRowIsThere)
{
    // Each name must resolve through hle_lookup_impl, or the game's import of it would find no
    // row.
    for (const char *name : k_rows) EXPECT_NE(hle_lookup_impl(name), nullptr) << name;
}

TEST_F(Media, EntriesAreFoundByKeyAndKind)
{
    const uint64_t m = media();
    dict *d = movie::dict_of(m);
    ASSERT_NE(d, nullptr);
    movie::dict_set_text(d, "mime", "video/raw");
    movie::dict_set_int(d, "width", 96);
    int32_t v = 7;
    EXPECT_TRUE(find_int(m, "width", &v));
    EXPECT_EQ(v, 96);
    v = 7;
    EXPECT_FALSE(find_int(m, "mime", &v)) << "a string is not an integer";
    EXPECT_FALSE(find_int(m, "height", &v));
    EXPECT_EQ(v, 7) << "nothing written";
    EXPECT_STREQ(find_text(m, "mime"), "video/raw");
    EXPECT_EQ(find_text(m, "width"), nullptr);
    // A key set again keeps its place and takes the new kind.
    movie::dict_set_text(d, "width", "wide");
    // Replacing an entry does not add one: "width" keeps its slot.
    EXPECT_EQ(d->count, 2);
    EXPECT_FALSE(find_int(m, "width", &v));
    EXPECT_STREQ(find_text(m, "width"), "wide");
    // A miss from FindInt32 logs the keys held, in order; a miss from FindString lists none.
    const std::string text = log();
    EXPECT_NE(text.find("[movie] FindInt32 width = 96\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[movie] FindInt32 height: NOT FOUND, have: mime width\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[movie] FindString mime = video/raw\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[movie] FindString width: NOT FOUND\n"), std::string::npos) << text;
}

// Past 32 entries, new keys are dropped: k0 to k31 stay and k32 to k39 are lost. Replacing a key
// that is already there still works when the dictionary is full.
TEST_F(Media, ThirtyTwoEntriesAtMost)
{
    const uint64_t m = media();
    dict *d = movie::dict_of(m);
    for (int i = 0; i < 40; i++) movie::dict_set_int(d, ("k" + std::to_string(i)).c_str(), i);
    EXPECT_EQ(d->count, 32);
    int32_t v = -1;
    EXPECT_TRUE(find_int(m, "k31", &v));
    EXPECT_EQ(v, 31);
    EXPECT_FALSE(find_int(m, "k32", &v));
    movie::dict_set_int(d, "k3", 333); // replacing still works when full
    EXPECT_TRUE(find_int(m, "k3", &v));
    EXPECT_EQ(v, 333);
}

// Copy construction and assignment each give a new dictionary with its own strings but the same
// codec-parameters pointer. Destroying the original zeroes its word, while the copies keep the
// parameters. Self-assignment keeps the entries, and Clear empties only the copy it is called on.
TEST_F(Media, CopiesOwnTheirStringsAndShareTheCodecParameters)
{
    const uint64_t a = media();
    dict *d = movie::dict_of(a);
    movie::dict_set_text(d, "mime", "audio/vorbis");
    movie::dict_set_int(d, "sample-rate", 48000);
    AVCodecParameters *p = avcodec_parameters_alloc();
    p->codec_id = AV_CODEC_ID_VORBIS;
    // The dictionary holds its own parameters, so p can be freed right away.
    d->params = movie::dict_params_copy(p);
    avcodec_parameters_free(&p);

    // Kept in objects so that TearDown destroys b if the test stops before its own destructor
    // call.
    objects.push_back(0);
    const uint64_t b = at(&objects.back());
    call("_ZN5movie9MediaDataC1ERKS0_", b, a);
    const uint64_t c = media();
    EXPECT_EQ(call("_ZN5movie9MediaDataaSERKS0_", c, a), c) << "operator= answers this";
    for (uint64_t copy : {b, c}) {
        ASSERT_NE(movie::dict_of(copy), d);
        EXPECT_STREQ(find_text(copy, "mime"), "audio/vorbis");
        EXPECT_NE(find_text(copy, "mime"), find_text(a, "mime")) << "its own string";
        EXPECT_EQ(movie::dict_of(copy)->params.get(), d->params.get()) << "shared parameters";
    }
    // The copies outlive the original and its parameters stay with them.
    const AVCodecParameters *shared = d->params.get();
    call("_ZN5movie9MediaDataD1Ev", a);
    // objects[0] is a's word, which the destructor row has zeroed.
    EXPECT_EQ(objects[0], 0u);
    EXPECT_EQ(movie::dict_of(b)->params->codec_id, AV_CODEC_ID_VORBIS);
    EXPECT_EQ(movie::dict_of(b)->params.get(), shared);
    // Assigning to itself keeps it; Clear forgets entries and parameters.
    EXPECT_EQ(call("_ZN5movie9MediaDataaSERKS0_", b, b), b);
    EXPECT_STREQ(find_text(b, "mime"), "audio/vorbis");
    call("_ZN5movie9MediaData5ClearEv", b);
    EXPECT_EQ(movie::dict_of(b)->count, 0);
    EXPECT_EQ(movie::dict_of(b)->params, nullptr);
    EXPECT_STREQ(find_text(c, "mime"), "audio/vorbis");
    call("_ZN5movie9MediaDataD1Ev", b);
    call("_ZN5movie9MediaDataD1Ev", c);
}

// ---- Buffer ----

buffer filled()
{
    // Every field gets a distinct nonzero value, so a row that writes the wrong field shows up in
    // the whole-object comparison.
    buffer b;
    b.base = 0x1111;
    b.capacity = 0x2222;
    b.offset = 3;
    b.size = 4;
    b.i64_data = 5;
    b.u32_data = 6;
    b.i32_data = 7;
    return b;
}

// A row name, the x1 and x2 passed after the object address, the whole object expected after the
// call, and the expected answer.
struct field_row {
    const char *name;
    uint64_t x1, x2;
    buffer want;   // the object after the call
    uint64_t x0;   // ~0: x0 is not looked at
};

TEST_F(Media, BufferRowsReadAndWriteTheirFields)
{
    auto with = [](auto change) {
        buffer b = filled();
        change(b);
        return b;
    };
    // Each row runs on a fresh filled() object, and the bytes afterwards are compared whole.
    // Buffer(void*, size) with 0x9000 and 300 clears every field, then sets base to 0x9000 and
    // both capacity and size to 300. SetUint32Data keeps only the low 32 bits of 0x1FFFFFFFF.
    const field_row rows[] = {
        {"_ZN5movie6BufferC1Ev", 0, 0, buffer{}, ~0ull},
        {"_ZN5movie6BufferC1EPvm", 0x9000, 300, with([](buffer &b) { b = buffer{}; b.base = 0x9000; b.capacity = 300; b.size = 300; }), ~0ull},
        {"_ZN5movie6BufferD1Ev", 0, 0, filled(), ~0ull},
        {"_ZNK5movie6Buffer4BaseEv", 0, 0, filled(), 0x1111},
        {"_ZNK5movie6Buffer4SizeEv", 0, 0, filled(), 4},
        {"_ZNK5movie6Buffer6OffsetEv", 0, 0, filled(), 3},
        {"_ZNK5movie6Buffer8CapacityEv", 0, 0, filled(), 0x2222},
        {"_ZN5movie6Buffer8SetRangeEii", 10, 20, with([](buffer &b) { b.offset = 10; b.size = 20; }), ~0ull},
        {"_ZN5movie6Buffer18SetDataAndCapacityEPvm", 0x7777, 99, with([](buffer &b) { b.base = 0x7777; b.capacity = 99; }), ~0ull},
        {"_ZN5movie6Buffer12SetInt64DataEl", (uint64_t)-9, 0, with([](buffer &b) { b.i64_data = -9; }), ~0ull},
        {"_ZNK5movie6Buffer12GetInt64DataEv", 0, 0, filled(), 5},
        {"_ZN5movie6Buffer13SetUint32DataEj", 0x1FFFFFFFFull, 0, with([](buffer &b) { b.u32_data = 0xFFFFFFFF; }), ~0ull},
        {"_ZNK5movie6Buffer13GetUint32DataEv", 0, 0, filled(), 6},
        {"_ZN5movie6Buffer12SetInt32DataEi", 42, 0, with([](buffer &b) { b.i32_data = 42; }), ~0ull},
    };
    for (const field_row &r : rows) {
        buffer b = filled();
        const uint64_t x0 = call(r.name, at(&b), r.x1, r.x2);
        EXPECT_EQ(std::memcmp(&b, &r.want, sizeof b), 0) << r.name;
        if (r.x0 != ~0ull) {
            EXPECT_EQ(x0, r.x0) << r.name;
        }
    }
    // 32-bit fields come back zero-extended.
    buffer b = filled();
    b.size = -1;
    // A size of -1 comes back as 0xFFFFFFFF, not sign-extended to 64 bits.
    EXPECT_EQ(call("_ZNK5movie6Buffer4SizeEv", at(&b)), 0xFFFFFFFFull);
}

TEST_F(Media, BufferCopiesAndOwnedMemory)
{
    const buffer a = filled();
    buffer b{}, c{};
    // Copy construction and assignment copy every byte, and assignment answers the destination
    // address.
    call("_ZN5movie6BufferC1ERKS0_", at(&b), at(&a));
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    EXPECT_EQ(call("_ZN5movie6BufferaSERKS0_", at(&c), at(&a)), at(&c));
    EXPECT_EQ(std::memcmp(&a, &c, sizeof a), 0);
    // Buffer(size): zeroed host memory with 64 bytes to spare; never freed.
    buffer o = filled();
    // Buffer(100) replaces filled()'s values: a nonzero base, capacity and size of 100, offset and
    // data fields 0. All 164 bytes at the base read as zero.
    call("_ZN5movie6BufferC1Em", at(&o), 100);
    ASSERT_NE(o.base, 0u);
    EXPECT_EQ(o.capacity, 100u);
    EXPECT_EQ(o.size, 100);
    EXPECT_EQ(o.offset, 0);
    EXPECT_EQ(o.i64_data, 0);
    const auto *bytes = reinterpret_cast<const uint8_t *>(o.base);
    for (int i = 0; i < 164; i++) EXPECT_EQ(bytes[i], 0) << i;
    std::free(reinterpret_cast<void *>(o.base)); // the game's to keep; the test's to free
    // Sizes no allocation can meet leave an empty buffer.
    call("_ZN5movie6BufferC1Em", at(&o), ~0ull - 8);
    EXPECT_EQ(o.base, 0u);
    EXPECT_EQ(o.capacity, 0u);
}

TEST_F(Media, LargeBufferBasesAreLoggedSixTimes)
{
    buffer large = filled();
    // One byte past 1 MiB.
    large.capacity = (1u << 20) + 1;
    buffer small = filled();
    // Eight calls on each buffer leave six "Buffer::Base obj" lines in all, while Base still
    // answers the stored base every time.
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(call("_ZNK5movie6Buffer4BaseEv", at(&large)), 0x1111u);
        call("_ZNK5movie6Buffer4BaseEv", at(&small));
    }
    EXPECT_EQ(tavo_test::lines_with(log(), "[movie] Buffer::Base obj ").size(), 6u) << err;
}

TEST_F(Media, SettingsCallsChangeNothing)
{
    // SetCoreMask answers 0 and GetThreadPriority answers 16. SetThreadPriority and SetAllocator
    // answer the x0 they were given, here 5.
    EXPECT_EQ(call("_ZN5movie11SetCoreMaskEm", 5, 0xF), 0u);
    EXPECT_EQ(call("_ZN5movie17GetThreadPriorityEv", 5), 16u);
    EXPECT_EQ(call("_ZN5movie17SetThreadPriorityEi", 5, 3), 5u);
    EXPECT_EQ(call("_ZN5movie12SetAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_", 5, 1, 2), 5u);
}

}  // namespace
