// Per-frame diagnostics on real guest memory: screenshot frames, the
// frame-hash file, memory dumps, searches, pokes, watches and hashes (with
// ranges outside the guest window refused), the digest line, the end after
// the last screenshot, input record and replay, and the flicker check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "runtime/core/diag/diag_frame.h"
#include "runtime/core/diag/diag_frame_internal.h"
#include "runtime/core/diag/diag_internal.h"
#include "runtime/core/diag/diag_runmode.h"
#include "runtime/core/kernel/kernel_det.h"
#include "runtime/core/kernel/kernel_internal.h"
#include "runtime/core/kernel/svc.h"
#include "runtime/core/plat/plat.h"
#include "tests/support/test_util.h"

// The page watch's hook; this stands in where no watch is built in.
extern "C" {
// A weak definition, so a strong one linked in from the runtime takes its place; otherwise it
// starts null. Tests set it to capture-less lambdas to see what a watch reports, and TearDown sets
// it back to null.
__attribute__((weak)) void (*diag_watch_hook)(uint64_t low, uint64_t high) = nullptr;
}

namespace {

using tavo_test::TempDir;

// Every switch the diagnostics read. SetUp and TearDown unset all of them, so each test sees only
// the switches it sets itself, and nothing leaks into the next test or into a forked death-test
// child.
const char *const kSwitches[] = {
    "TAVO_DUMP_MEM",    "TAVO_DUMP_MEM_EACH",  "TAVO_FIND",        "TAVO_DUMP_HEAP",      "TAVO_POKE",
    "TAVO_WATCH",       "TAVO_HASH_MEM",       "TAVO_HASH_MEM_FROM", "TAVO_SHOTS",        "TAVO_SHOT_EVERY",
    "TAVO_SHOT_FROM",   "TAVO_EXIT_AFTER_SHOTS", "TAVO_FRAME_HASH", "TAVO_INPUT_RECORD",  "TAVO_INPUT_REPLAY",
    "TAVO_INPUT_TIME",  "TAVO_FLICKER_CHECK",  "TAVO_DET_DIGEST",  "TAVO_TEST_HANG_AT",   "TAVO_TEST_CRASH_AT",
    "TAVO_HLE_COVERAGE", "TAVO_USAGE",
};

// Guest memory the tests write, in the heap area that heap dumps cover.
constexpr uint64_t kArea = 0x7240100000ull;
// 64 KiB are committed, but the tests touch only offsets below 0x850.
constexpr uint64_t kAreaSize = 0x10000ull;

class DiagFrame : public testing::Test {
protected:
    void SetUp() override
    {
        // Unsetting before the resets means nothing parsed afterwards comes from a previous test's
        // switches. The tests rely on the reset making the next query read the environment again.
        for (const char *v : kSwitches) unsetenv(v);
        diag_frame_reset();
        diag_runmode_reset();
        plat_now_ns();  // its one-time report stays out of the captured output
        // The area is zeroed after it is committed because earlier tests poke and fill it. Several
        // checks below expect untouched bytes to read 0.
        plat_commit(kArea, kAreaSize);
        std::memset(reinterpret_cast<void *>(kArea), 0, kAreaSize);
    }
    void TearDown() override
    {
        for (const char *v : kSwitches) unsetenv(v);
        diag_frame_reset();
        diag_runmode_reset();
        diag_watch_hook = nullptr;
        // Turns off the deterministic kernel mode that the millisecond replay test enables. This
        // also runs when that test fails before it clears the mode itself.
        g_kdet = 0;
    }
    TempDir dir;
};

// Lowercase hex with no prefix, zero-padded to width; a width of 0 means no padding. For example,
// hex(0xab, 4) gives "00ab" and hex(0xab) gives "ab", the form the diagnostics print addresses and
// hashes in.
std::string hex(uint64_t v, int width = 0)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llx", width, (unsigned long long)v);
    return buf;
}

// FNV-1a 64 over bytes, as the memory hashes use it.
uint64_t fnv_bytes(const uint8_t *p, size_t n)
{
    // The standard FNV-1a 64 offset basis; each byte is XORed in and then multiplied by the FNV
    // prime.
    uint64_t h = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < n; i++) {
        h ^= p[i];
        h *= 0x100000001B3ull;
    }
    return h;
}

// The frame hash: FNV-1a 64 over whole pixel words R | G << 8 | B << 16 | A << 24.
uint64_t fnv_pixels(const std::vector<uint8_t> &rgba)
{
    uint64_t h = 0xCBF29CE484222325ull;
    // The i + 3 bound drops a trailing partial pixel. A 7x3 image is 84 bytes, which gives 21
    // words.
    for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
        // R is the low byte, so the pixel bytes 01 02 03 04 form the word 0x04030201.
        const uint32_t word = rgba[i] | (uint32_t)rgba[i + 1] << 8 | (uint32_t)rgba[i + 2] << 16 |
                              (uint32_t)rgba[i + 3] << 24;
        h ^= word;
        h *= 0x100000001B3ull;
    }
    return h;
}

// Ticks the frames in the given order and returns all stderr output produced meanwhile. An empty
// string means none of those frames did anything visible.
std::string tick_output(std::initializer_list<uint64_t> frames)
{
    testing::internal::CaptureStderr();
    for (uint64_t f : frames) diag_frame_tick(f);
    return testing::internal::GetCapturedStderr();
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// ---- screenshots ----

TEST_F(DiagFrame, PeriodicShotsFromTheirFirstFrameFor401Shots)
{
    // The folder and its parent do not exist yet: the shots would all fail.
    tavo_test::TempDir dir;
    const std::string out = dir.file("play/out");
    // The value is "<period>:<folder>", and TAVO_SHOT_FROM sets the first frame of the grid.
    setenv("TAVO_SHOT_EVERY", ("10:" + out).c_str(), 1);
    setenv("TAVO_SHOT_FROM", "5", 1);
    // Frames 5, 15, and so on up to 4005 give (4005 - 5) / 10 + 1 = 401 shots. Frame 4015 would be
    // the 402nd, so it gets none. Frames 4 and 6 are off the grid.
    const struct {
        uint64_t frame;
        const char *path;
    } cases[] = {{4, nullptr},
                 {5, "/shot_000005.png"},
                 {6, nullptr},
                 {15, "/shot_000015.png"},
                 {4005, "/shot_004005.png"},
                 {4015, nullptr}};
    for (const auto &c : cases) {
        const char *p = diag_shot_path(c.frame);
        if (c.path)
            EXPECT_EQ(p ? std::string(p) : "", out + c.path) << c.frame;
        else
            EXPECT_EQ(p, nullptr) << c.frame;
    }
    struct stat st;
    // Asking for a path creates the missing folder, including its parent.
    EXPECT_TRUE(stat(out.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << out;
    // Periodic shots leave the last listed shot frame at 0; only TAVO_SHOTS entries set it.
    EXPECT_EQ(g_last_shot_frame_pub(), 0u);
}

TEST_F(DiagFrame, ListedShotsWinAndMalformedItemsAreSkipped)
{
    // Items are "frame:path". A non-numeric frame (x), an empty frame (:n), an empty path (9:) and
    // trailing junk after the number (12c) are each skipped, which keeps only frames 3 and 7.
    setenv("TAVO_SHOTS", "3:a.png,x:y.png,:n.png,9:,7:b.png,12c:c.png", 1);
    // Listed frames take precedence, and the period of 5 still covers 10. Frames 9 and 12 are
    // neither listed nor multiples of 5.
    setenv("TAVO_SHOT_EVERY", "5", 1);  // no folder: the default one
    // Captured only to keep whatever the parser prints about skipped items out of the test log.
    testing::internal::CaptureStderr();
    EXPECT_STREQ(diag_shot_path(3), "a.png");
    EXPECT_STREQ(diag_shot_path(7), "b.png");
    EXPECT_STREQ(diag_shot_path(10), "build/play/shot_000010.png");
    EXPECT_EQ(diag_shot_path(9), nullptr);
    EXPECT_EQ(diag_shot_path(12), nullptr);
    // The highest frame among the kept listed items, 7, even though periodic shots continue past
    // it.
    EXPECT_EQ(g_last_shot_frame_pub(), 7u);
    testing::internal::GetCapturedStderr();

    // A non-numeric, negative, zero or junk-suffixed period turns periodic shots off entirely, so
    // even frame 0 gets no shot. Each value is parsed anew after the reset.
    for (const char *bad : {"abc", "-3", "0", "4x:out"}) {
        diag_frame_reset();
        setenv("TAVO_SHOT_EVERY", bad, 1);
        EXPECT_EQ(diag_shot_path(0), nullptr) << bad;
        EXPECT_EQ(diag_shot_path(4), nullptr) << bad;
    }
}

TEST_F(DiagFrame, AtMost32ShotsAndShortPaths)
{
    std::string list;
    // Forty items, then a 160-character path at frame 50. Only the first 32 items are kept, so the
    // last listed frame is 32, frame 33 has no shot and a warning is printed.
    for (int i = 1; i <= 40; i++) list += std::to_string(i) + ":s" + std::to_string(i) + ".png,";
    list += "50:" + std::string(160, 'p');
    setenv("TAVO_SHOTS", list.c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(g_last_shot_frame_pub(), 32u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(err, "more than 32 shots")) << err;
    EXPECT_STREQ(diag_shot_path(32), "s32.png");
    EXPECT_EQ(diag_shot_path(33), nullptr);

    diag_frame_reset();
    // A 159-character path is accepted and a 160-character one is refused.
    setenv("TAVO_SHOTS", ("1:" + std::string(159, 'p') + ",2:" + std::string(160, 'q')).c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_STREQ(diag_shot_path(1), std::string(159, 'p').c_str());
    EXPECT_EQ(diag_shot_path(2), nullptr);
    testing::internal::GetCapturedStderr();
}

// ---- the frame-hash file ----

TEST_F(DiagFrame, FrameHashesArePixelWordHashesFlushedEvery64Frames)
{
    const std::string path = dir.file("hashes.txt");
    setenv("TAVO_FRAME_HASH", path.c_str(), 1);
    testing::internal::CaptureStderr();
    // Asking whether hashes are wanted opens the file and prints its name once.
    ASSERT_TRUE(diag_hash_wanted());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[diag] frame hashes -> " + path + "\n");

    std::string want = "# tavo frame hashes v1: <frame> <fnv1a-64 of the RGBA window image>\n";
    const uint32_t w = 7, h = 3;
    for (uint64_t f = 1; f <= 64; f++) {
        // A 7x3 image whose bytes change with the frame number, so each line differs.
        std::vector<uint8_t> px(w * h * 4);
        for (size_t i = 0; i < px.size(); i++) px[i] = (uint8_t)(i * 31 + f * 7);
        diag_frame_hash(f, px.data(), w, h);
        want += std::to_string(f) + " " + hex(fnv_pixels(px), 16) + "\n";
        // Byte-wise and word-wise hashes differ: the file must hold words.
        if (f == 1) {
            // Checks that the two hashes differ at all, so the file comparison really
            // distinguishes word hashing from byte hashing.
            EXPECT_NE(fnv_pixels(px), fnv_bytes(px.data(), px.size()));
        }
    }
    // Frame 64 flushed everything without a close.
    EXPECT_EQ(tavo_test::read_file(path), want);

    // A 65th line is past the 64-frame flush point, so the file is read only after an explicit
    // flush.
    std::vector<uint8_t> px(w * h * 4, 9);
    diag_frame_hash(65, px.data(), w, h);
    diag_frame_flush();
    EXPECT_EQ(tavo_test::read_file(path), want + "65 " + hex(fnv_pixels(px), 16) + "\n");
}

TEST_F(DiagFrame, NoHashFileWithoutAValueOrWhenItCannotBeCreated)
{
    // Three ways to get no file: the switch unset, set to empty, or naming a folder that does not
    // exist. The reset between them makes each value be evaluated again, and the failure message
    // is captured.
    EXPECT_FALSE(diag_hash_wanted());
    diag_frame_reset();
    setenv("TAVO_FRAME_HASH", "", 1);
    EXPECT_FALSE(diag_hash_wanted());
    diag_frame_reset();
    setenv("TAVO_FRAME_HASH", dir.file("no/such/folder/h.txt").c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(diag_hash_wanted());
    testing::internal::GetCapturedStderr();
}

// ---- guest memory switches ----

uint8_t *area(uint64_t off = 0) { return reinterpret_cast<uint8_t *>(kArea + off); }

void fill_area()
{
    // Fills 0x400 bytes with (i * 13 + 5) mod 256; byte 1, for example, is 18. This way a dump at
    // the wrong offset does not match.
    for (uint64_t i = 0; i < 0x400; i++) area()[i] = (uint8_t)(i * 13 + 5);
}

TEST_F(DiagFrame, DumpsOnceAndEachFrameOfTheirRanges)
{
    fill_area();
    const std::string once = dir.file("once.bin"), each = dir.file("each");
    // TAVO_DUMP_MEM is "frame:address:length:file" with a hex length, so 20 means 0x20 bytes.
    // TAVO_DUMP_MEM_EACH is "first:last:address:length:prefix" and writes prefix_<frame>.bin for
    // frames 2 and 3.
    setenv("TAVO_DUMP_MEM", ("2:" + hex(kArea + 0x10) + ":20:" + once).c_str(), 1);
    setenv("TAVO_DUMP_MEM_EACH", ("2:3:" + hex(kArea) + ":8:" + each).c_str(), 1);
    EXPECT_EQ(tick_output({1}), "");
    EXPECT_FALSE(tavo_test::file_exists(once));
    EXPECT_FALSE(tavo_test::file_exists(each + "_1.bin"));
    // The byte is changed after frame 1 and before frame 2. The one-time dump must show 0xEE,
    // which proves it reads memory at its own frame.
    area()[0x10] = 0xEE;
    const std::string err2 = tick_output({2, 3, 4});
    EXPECT_EQ(tavo_test::read_file(once), std::string(reinterpret_cast<const char *>(area(0x10)), 0x20));
    EXPECT_TRUE(has(err2, "[diag] dumped " + hex(kArea + 0x10) + "+20 to " + once + "\n")) << err2;
    for (int f : {2, 3})
        EXPECT_EQ(tavo_test::read_file(each + "_" + std::to_string(f) + ".bin"),
                  std::string(reinterpret_cast<const char *>(area()), 8));
    // Frame 4 is past the last frame of the range, so no file is written for it.
    EXPECT_FALSE(tavo_test::file_exists(each + "_4.bin"));
}

TEST_F(DiagFrame, RangesOutsideTheGuestWindowAreRefused)
{
    std::vector<uint8_t> host(64, 0x5A);
    // A host heap address, which lies outside the guest window.
    const std::string host_addr = hex((uint64_t)(uintptr_t)host.data());
    const std::string file = dir.file("host.bin");
    setenv("TAVO_DUMP_MEM", ("1:" + host_addr + ":40:" + file).c_str(), 1);
    setenv("TAVO_DUMP_MEM_EACH", ("1:1:" + host_addr + ":40:" + dir.file("e")).c_str(), 1);
    // The second poke starts in the window but its two bytes end one past PLAT_GUEST_HIGH.
    setenv("TAVO_POKE", ("1:" + host_addr + ":0102;1:" + hex(PLAT_GUEST_HIGH - 1) + ":0102").c_str(), 1);
    setenv("TAVO_HASH_MEM", (host_addr + ":40").c_str(), 1);
    setenv("TAVO_WATCH", ("1:" + host_addr + ":" + hex((uint64_t)(uintptr_t)host.data() + 64)).c_str(), 1);
    // Static, because only a capture-less lambda converts to the hook's function pointer.
    static int watch_calls;
    watch_calls = 0;
    diag_watch_hook = [](uint64_t, uint64_t) { watch_calls++; };
    const std::string err = tick_output({1});
    EXPECT_FALSE(tavo_test::file_exists(file));
    EXPECT_FALSE(tavo_test::file_exists(dir.file("e_1.bin")));
    // The host bytes are unchanged, so no refused poke wrote anything.
    EXPECT_EQ(host, std::vector<uint8_t>(64, 0x5A));
    EXPECT_EQ(watch_calls, 0);
    for (const char *sw : {"TAVO_DUMP_MEM:", "TAVO_DUMP_MEM_EACH:", "TAVO_POKE:", "TAVO_HASH_MEM:", "TAVO_WATCH:"})
        EXPECT_TRUE(has(err, std::string("[diag] ") + sw)) << sw << "\n" << err;
    // The poke that ends past the window is refused too.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 6) << err;
    // The absence of these prefixes shows that no refused poke or hash ran at all.
    EXPECT_FALSE(has(err, "[poke]")) << err;
    EXPECT_FALSE(has(err, "[hashmem]")) << err;
}

TEST_F(DiagFrame, HashMemFromItsFirstFrame)
{
    fill_area();
    // Items are "address:length" with hex lengths, so 100 hashes 256 bytes and 3 hashes 3 bytes.
    // The malformed zz is skipped, and TAVO_HASH_MEM_FROM keeps frame 1 silent.
    setenv("TAVO_HASH_MEM", (hex(kArea) + ":100,zz," + hex(kArea + 0x200) + ":3").c_str(), 1);
    setenv("TAVO_HASH_MEM_FROM", "2", 1);
    EXPECT_EQ(tick_output({1}), "");
    const std::string err = tick_output({2});
    EXPECT_EQ(err, "[hashmem] f2 frame " + hex(kArea) + " " + hex(fnv_bytes(area(), 0x100), 16) + "\n" +
                       "[hashmem] f2 frame " + hex(kArea + 0x200) + " " + hex(fnv_bytes(area(0x200), 3), 16) + "\n");
    // Other labels, as the NVN queue passes them, at the current frame.
    testing::internal::CaptureStderr();
    // The label is free text, and the frame printed is the last one ticked, which is 2.
    diag_hash_mem("submit");
    EXPECT_TRUE(has(testing::internal::GetCapturedStderr(), "[hashmem] f2 submit " + hex(kArea) + " "));
}

TEST_F(DiagFrame, PokesWriteWholeBytePairsAtTheirFrames)
{
    // Items are "frame:address:hexbytes" separated by ';'. a1B2c mixes case and has an odd digit,
    // so only a1 and B2 are written. The item "bad" is skipped, and frame 3's poke waits for its
    // frame.
    setenv("TAVO_POKE",
           ("2:" + hex(kArea + 0x100) + ":a1B2c;3:" + hex(kArea + 0x200) + ":ff00;bad;2:" + hex(kArea + 0x300) + ":10")
               .c_str(),
           1);
    // A sentinel byte just past the two written ones, to catch any write from the odd digit.
    area()[0x102] = 0x77;
    EXPECT_EQ(tick_output({1}), "");
    EXPECT_EQ(area()[0x100], 0);
    const std::string err = tick_output({2});
    EXPECT_EQ(area()[0x100], 0xA1);
    EXPECT_EQ(area()[0x101], 0xB2);
    EXPECT_EQ(area()[0x102], 0x77) << "the odd digit writes nothing";
    EXPECT_EQ(area()[0x300], 0x10);
    EXPECT_EQ(area()[0x200], 0);
    // The log repeats the digits as given, including the unused trailing c.
    EXPECT_EQ(err, "[poke] f2 " + hex(kArea + 0x100) + " <- a1B2c\n[poke] f2 " + hex(kArea + 0x300) + " <- 10\n");
    tick_output({3});
    EXPECT_EQ(area()[0x200], 0xFF);
    EXPECT_EQ(area()[0x201], 0x00);

    diag_frame_reset();
    std::string many;
    // Nine one-byte pokes at frame 5, writing i + 1 at 0x400 + i. Only the first eight are
    // applied, and a warning is printed for the rest.
    for (int i = 0; i < 9; i++) many += "5:" + hex(kArea + 0x400 + i) + ":0" + std::to_string(i + 1) + ";";
    setenv("TAVO_POKE", many.c_str(), 1);
    const std::string err2 = tick_output({5});
    EXPECT_TRUE(has(err2, "more than 8 items")) << err2;
    for (int i = 0; i < 8; i++) EXPECT_EQ(area()[0x400 + i], i + 1);
    EXPECT_EQ(area()[0x408], 0);
}

TEST_F(DiagFrame, FindReportsEveryHitOfEachPattern)
{
    const uint8_t pat[] = {0xC3, 0x5A, 0x99, 0x17, 0x42, 0xE8, 0x0B, 0x6D};
    std::memcpy(area(0x40), pat, sizeof pat);
    std::memcpy(area(0x840), pat, sizeof pat);
    // "frame:pattern,pattern,...". The third pattern differs from the placed bytes in its last
    // byte, so it gets 0 hits. The odd-length c35 gets a line of its own naming it.
    setenv("TAVO_FIND", "3:c35a991742e80b6d,c35,c35a991742e80b6e", 1);
    // Frame 2 is before the search frame, so nothing runs.
    EXPECT_EQ(tick_output({2}), "");
    const std::string err = tick_output({3});
    EXPECT_TRUE(has(err, "[find] 8-byte pattern: 2 hit(s): " + hex(kArea + 0x40) + " " + hex(kArea + 0x840) + "\n"))
        << err;
    EXPECT_TRUE(has(err, "[find] 8-byte pattern: 0 hit(s)\n")) << err;
    EXPECT_TRUE(has(err, "[find] c35: ")) << err;
}

TEST_F(DiagFrame, HeapDumpAndWatchAtTheirFrames)
{
    fill_area();
    const std::string heap = dir.file("heap.bin");
    // TAVO_DUMP_HEAP is "frame:file" and TAVO_WATCH is "frame:low:high". Both take effect only at
    // frame 4.
    setenv("TAVO_DUMP_HEAP", ("4:" + heap).c_str(), 1);
    setenv("TAVO_WATCH", ("4:" + hex(kArea + 0x20) + ":" + hex(kArea + 0x60)).c_str(), 1);
    // Static, so the capture-less lambda can store into them through the function pointer.
    static uint64_t lo, hi;
    lo = hi = 0;
    diag_watch_hook = [](uint64_t l, uint64_t h) {
        lo = l;
        hi = h;
    };
    EXPECT_EQ(tick_output({3}), "");
    EXPECT_EQ(lo, 0u);
    const std::string err = tick_output({4});
    EXPECT_EQ(lo, kArea + 0x20);
    EXPECT_EQ(hi, kArea + 0x60);
    EXPECT_TRUE(has(err, "[diag] watching " + hex(kArea + 0x20) + ".." + hex(kArea + 0x60) + " from frame 4\n")) << err;
    // The dump size is reported in MB, followed by the file name.
    EXPECT_TRUE(has(err, "MB to " + heap + "\n")) << err;
    // The dump holds runs of {base, length, bytes}; ours is among them.
    const std::string dump = tavo_test::read_file(heap);
    EXPECT_NE(dump.find(std::string(reinterpret_cast<const char *>(area()), 0x400)), std::string::npos);
}

TEST_F(DiagFrame, DigestLineCarriesTheKernelDigestAndClock)
{
    // An empty value is enough to turn the digest line on, unlike TAVO_FRAME_HASH, where an empty
    // value means off.
    setenv("TAVO_DET_DIGEST", "", 1);
    const std::string err = tick_output({5});
    EXPECT_EQ(err, "[digest] f5 " + hex(kernel_det_digest(), 16) + " vnow " + std::to_string(kernel_vnow(0)) + "\n");
    // The ticked frame is remembered as the current frame.
    EXPECT_EQ(diag_frame(), 5u);
}

// Hashes frames 1 to 8 with the last shot at 7; returns only when the run
// did not end.
void run_past_last_shot(const std::string &hashes)
{
    // The capture at frame 7 is the last listed one, so the exit comes at the tick of frame 8.
    // That is before frame 8's hash line is added.
    setenv("TAVO_SHOTS", "2:a.png,7:b.png", 1);
    setenv("TAVO_EXIT_AFTER_SHOTS", "1", 1);
    setenv("TAVO_FRAME_HASH", hashes.c_str(), 1);
    // Opens the hash file before the loop, as a renderer would.
    diag_hash_wanted();
    const uint8_t px[4] = {1, 2, 3, 4};
    for (uint64_t f = 1; f <= 8; f++) {
        diag_frame_tick(f);
        diag_frame_hash(f, px, 1, 1);
    }
    // Reached only if the run never exited, and exit code 3 fails the ExitedWithCode(0) check.
    std::fprintf(stderr, "still running\n");
    std::exit(3);
}

TEST_F(DiagFrame, ExitAfterTheLastShotFlushesTheHashFile)
{
    // The death test runs this body again in a fresh process, which inherits
    // the environment: the file's name is passed on that way.
    if (!std::getenv("DIAG_FRAME_TEST_HASHES")) setenv("DIAG_FRAME_TEST_HASHES", dir.file("h.txt").c_str(), 1);
    const std::string hashes = std::getenv("DIAG_FRAME_TEST_HASHES");
    // The child must end with code 0 after announcing the exit.
    EXPECT_EXIT(run_past_last_shot(hashes), testing::ExitedWithCode(0), "last capture \\(frame 7\\) written: exiting");
    const std::string text = tavo_test::read_file(hashes);
    // Unset here because TearDown's list does not include this variable.
    unsetenv("DIAG_FRAME_TEST_HASHES");
    // Eight lines are expected. Fewer than 64 frames were hashed, so they reached the file only
    // through a flush done on exit.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8) << text;  // header and frames 1 to 7
}

// Runs frames 1 and 2 with a test crash at frame 2; ends normally without it.
void crash_at_frame_2()
{
    // The crash is set up inside the child, so the parent process never arms it.
    setenv("TAVO_TEST_CRASH_AT", "2", 1);
    for (uint64_t f = 1; f <= 2; f++) {
        diag_frame_tick(f);
        std::fprintf(stderr, "after frame %llu\n", (unsigned long long)f);
    }
    std::exit(0);
}

TEST_F(DiagFrame, TestCrashFaultsAtItsFrame)
{
    // Killed by the fault (or stopped by a sanitizer's report of it), never
    // past frame 2.
    EXPECT_EXIT(crash_at_frame_2(), [](int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 0; },
                "after frame 1\n(.|\n)*$");
}

// ---- input record and replay ----

struct pad {
    // The four sticks follow the record format's order: lx, ly, rx, ry.
    uint64_t buttons;
    int32_t s[4];
};

// diag_input rewrites the values in place. Taking the pad by value leaves the caller's live pad
// unchanged for the next poll.
pad poll(uint64_t key, pad in)
{
    diag_input(key, &in.buttons, &in.s[0], &in.s[1], &in.s[2], &in.s[3]);
    return in;
}

TEST_F(DiagFrame, ReplayOverridesFromEachEventAndRecordingWritesTheChanges)
{
    const std::string replay = dir.file("replay.txt"), record = dir.file("record.txt");
    // A blank line, the header comment and the short line are not events, which leaves 3.
    tavo_test::write_file(replay, "# tavo input v1: <frame> <buttons hex> <lx> <ly> <rx> <ry>\n"
                                  "\n"
                                  "100 1 0 0 0 0\n"
                                  "150 1 0 0 0 0\n"
                                  "short 1 2\n"
                                  "200 a3 -32767 32767 5 -6\n");
    setenv("TAVO_INPUT_REPLAY", replay.c_str(), 1);
    setenv("TAVO_INPUT_RECORD", record.c_str(), 1);
    const pad live = {0x800, {100, 200, 300, 400}};
    testing::internal::CaptureStderr();
    // Before the first event at frame 100, replay already replaces the live 0x800 input with all
    // zeros.
    const pad p50 = poll(50, live);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[diag] input replay: 3 events from " + replay + "\n");
    EXPECT_EQ(p50.buttons, 0u);
    for (int32_t v : p50.s) EXPECT_EQ(v, 0);
    EXPECT_EQ(poll(100, live).buttons, 1u);
    // The event at 150 repeats the same state, so 199 still reads 1.
    EXPECT_EQ(poll(199, live).buttons, 1u);
    const pad p = poll(200, live);
    EXPECT_EQ(p.buttons, 0xA3u);
    EXPECT_EQ(p.s[0], -32767);
    EXPECT_EQ(p.s[1], 32767);
    EXPECT_EQ(p.s[2], 5);
    EXPECT_EQ(p.s[3], -6);
    // The last event stays in force after the file ends.
    EXPECT_EQ(poll(5000, live).buttons, 0xA3u);
    // The record holds what the game was given, not the live pad, and only changes. The all-zero
    // start and the unchanged event at 150 are left out.
    EXPECT_EQ(tavo_test::read_file(record), "# tavo input v1: <frame> <buttons hex> <lx> <ly> <rx> <ry>\n"
                                            "100 1 0 0 0 0\n"
                                            "200 a3 -32767 32767 5 -6\n");
}

TEST_F(DiagFrame, RecordingAloneWritesLiveChanges)
{
    const std::string record = dir.file("record.txt");
    setenv("TAVO_INPUT_RECORD", record.c_str(), 1);
    // The all-zero first poll is no change and is not written. Frame 3 repeats frame 2, and only
    // frame 4's stick change is written.
    poll(1, {0, {0, 0, 0, 0}});
    const pad a = poll(2, {4, {0, 0, 0, 0}});
    EXPECT_EQ(a.buttons, 4u);
    poll(3, {4, {0, 0, 0, 0}});
    poll(4, {4, {0, -9, 0, 0}});
    EXPECT_EQ(tavo_test::read_file(record), "# tavo input v1: <frame> <buttons hex> <lx> <ly> <rx> <ry>\n"
                                            "2 4 0 0 0 0\n"
                                            "4 4 0 -9 0 0\n");
}

TEST_F(DiagFrame, MillisecondReplayOnTheVirtualClock)
{
    const std::string replay = dir.file("replay.txt"), record = dir.file("record.txt");
    // The v2-ms header makes the event key milliseconds on the virtual clock rather than frames.
    tavo_test::write_file(replay, "# tavo input v2-ms: <milliseconds> <buttons hex> <lx> <ly> <rx> <ry>\n"
                                  "2 8 0 0 0 0\n");
    setenv("TAVO_INPUT_REPLAY", replay.c_str(), 1);
    setenv("TAVO_INPUT_RECORD", record.c_str(), 1);
    // Turns on the deterministic kernel, whose virtual clock the millisecond key reads.
    g_kdet = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(poll(900, {1, {}}).buttons, 0u);  // 0 ms: the key is the clock, not the frame
    testing::internal::GetCapturedStderr();
    // The test relies on these calls moving the virtual clock at least 2 ms forward, past the
    // event. The frame key 1 passed next plays no part.
    for (int i = 0; i < 2000; i++) kernel_vnow(1);
    EXPECT_EQ(poll(1, {1, {}}).buttons, 8u);
    g_kdet = 0;
    // The record keeps the millisecond header and keys, not frame numbers.
    EXPECT_EQ(tavo_test::read_file(record), "# tavo input v2-ms: <milliseconds> <buttons hex> <lx> <ly> <rx> <ry>\n"
                                            "2 8 0 0 0 0\n");
}

TEST_F(DiagFrame, MissingReplayLeavesInputAlone)
{
    setenv("TAVO_INPUT_REPLAY", dir.file("none.txt").c_str(), 1);
    testing::internal::CaptureStderr();
    // With no replay file, the live values pass through unchanged.
    const pad p = poll(10, {6, {1, 2, 3, 4}});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[diag] cannot open input replay " + dir.file("none.txt") + "\n");
    EXPECT_EQ(p.buttons, 6u);
    EXPECT_EQ(p.s[3], 4);
}

// Sticks reach the pad within its range; a comment longer than any buffer
// stays one comment; a replay that is not a regular file (the endless
// /dev/zero, a FIFO nobody writes) is refused instead of read for ever.
TEST_F(DiagFrame, ReplaySticksClampedLinesWholeAndOnlyRegularFiles)
{
    const std::string replay = dir.file("replay.txt");
    // Out-of-range sticks clamp symmetrically to plus or minus 32767, including -2147483648 to
    // -32767. A comment 600 characters long is still a single line, so its tail is no event. The
    // 700 spaces inside the third line still leave it one event.
    tavo_test::write_file(replay, "10 1 99999 -99999 2147483647 -2147483648\n"
                                  "#" + std::string(600, ' ') + "40 ff 1 1 1 1\n"
                                  "50 2 " + std::string(700, ' ') + "-40000 40000 7 -7\n");
    setenv("TAVO_INPUT_REPLAY", replay.c_str(), 1);
    testing::internal::CaptureStderr();
    const pad a = poll(10, {});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[diag] input replay: 2 events from " + replay + "\n");
    EXPECT_EQ(a.buttons, 1u);
    const int32_t clamped[4] = {32767, -32767, 32767, -32767};
    for (int i = 0; i < 4; i++) EXPECT_EQ(a.s[i], clamped[i]) << i;
    EXPECT_EQ(poll(45, {}).buttons, 1u) << "the comment's tail is no event";
    const pad b = poll(50, {});
    EXPECT_EQ(b.buttons, 2u);
    EXPECT_EQ(b.s[0], -32767);
    EXPECT_EQ(b.s[1], 32767);
    EXPECT_EQ(b.s[3], -7);

    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Neither path is a regular file, so each is refused and live input stays as given.
    for (const std::string &path : {std::string("/dev/zero"), fifo}) {
        // A child, so that a reader that never returns ends by the alarm.
        EXPECT_EXIT(
            {
                alarm(20);
                diag_frame_reset();
                setenv("TAVO_INPUT_REPLAY", path.c_str(), 1);
                const pad p = poll(1, {5, {1, 2, 3, 4}});
                std::fflush(stderr);
                _exit(p.buttons == 5 && p.s[3] == 4 ? 0 : 1);
            },
            testing::ExitedWithCode(0), "\\[diag\\] cannot open input replay .*: not a regular file\n")
            << path;
    }
}

TEST_F(DiagFrame, UnsortedReplayIsFatal)
{
    const std::string replay = dir.file("replay.txt");
    // Frame 9 after frame 10 makes the replay fatal when it is loaded.
    tavo_test::write_file(replay, "10 1 0 0 0 0\n9 2 0 0 0 0\n");
    EXPECT_DEATH(
        {
            setenv("TAVO_INPUT_REPLAY", replay.c_str(), 1);
            poll(1, {});
        },
        "FATAL: \\[diag\\] unsorted input replay: .*/replay.txt");
}

// ---- flicker ----

// A width x height image whose first `dark` pixels (in 320x180 sampling
// order) are black and the rest grey.
std::vector<uint8_t> image(int dark)
{
    // Grey 200 everywhere, with the first dark pixels set to 10, 10, 24 and alpha left at 200.
    std::vector<uint8_t> px(320 * 180 * 4, 200);
    for (int i = 0; i < dark; i++) {
        px[i * 4] = 10;
        px[i * 4 + 1] = 10;
        px[i * 4 + 2] = 24;  // 44: still near-black
    }
    return px;
}

// Each call to the PNG writer adds "path WxH" here instead of writing a file.
std::vector<std::string> g_written;
int record_png(const char *path, const uint8_t *, uint32_t w, uint32_t h)
{
    g_written.push_back(std::string(path) + " " + std::to_string(w) + "x" + std::to_string(h));
    return 0;
}

TEST_F(DiagFrame, FlickerReportsADarkMiddleFrame)
{
    const struct {
        int a, b, c;
        bool reported;
    } cases[] = {{100, 400, 110, true}, {100, 240, 110, false}, {400, 100, 110, false}, {0, 151, 0, true}};
    // A folder value makes a report also write a thumbnail for each of the three frames.
    setenv("TAVO_FLICKER_CHECK", dir.path.c_str(), 1);
    ASSERT_TRUE(diag_flicker_wanted());
    for (const auto &c : cases) {
        // The reset empties the frame history between cases, so each triple is judged alone.
        diag_frame_reset();
        g_written.clear();
        testing::internal::CaptureStderr();
        // Frames 10, 11 and 12 are checked, so any report names the middle frame, 11.
        uint64_t f = 10;
        for (int dark : {c.a, c.b, c.c}) diag_flicker_check(f++, image(dark).data(), 320, 180, record_png);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string line = "[flicker] frame 11: " + std::to_string(c.b) + " near-black px vs " +
                                 std::to_string(c.a) + " / " + std::to_string(c.c) + " around (320x180)\n";
        EXPECT_EQ(err, c.reported ? line : "") << c.a << "/" << c.b << "/" << c.c;
        if (c.reported) {
            // Files a, b and c hold the three frames at the sampled 320x180 size, each named after
            // the middle frame.
            EXPECT_EQ(g_written, (std::vector<std::string>{dir.path + "/flk_000011_a.png 320x180",
                                                           dir.path + "/flk_000011_b.png 320x180",
                                                           dir.path + "/flk_000011_c.png 320x180"}));
        }
    }
}

TEST_F(DiagFrame, FlickerThumbnailsSampleTheNearestPixels)
{
    // 640x360: only even rows and columns are sampled, so dark odd pixels
    // do not count.
    auto big = [](bool dark_even) {
        // Either only the pixels with even x and even y are dark, or all the others are.
        std::vector<uint8_t> px(640 * 360 * 4, 200);
        for (int y = 0; y < 360; y++)
            for (int x = 0; x < 640; x++)
                if ((x % 2 == 0 && y % 2 == 0) == dark_even) std::memset(&px[(y * 640 + x) * 4], 0, 3);
        return px;
    };
    // An empty value turns the check on without a folder.
    setenv("TAVO_FLICKER_CHECK", "", 1);
    g_written.clear();
    testing::internal::CaptureStderr();
    diag_flicker_check(1, big(false).data(), 640, 360, record_png);
    diag_flicker_check(2, big(true).data(), 640, 360, record_png);
    diag_flicker_check(3, big(false).data(), 640, 360, record_png);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[flicker] frame 2: 57600 near-black px vs 0 / 0 around (320x180)\n");
    EXPECT_TRUE(g_written.empty()) << "no folder, no thumbnails";
}

}  // namespace
