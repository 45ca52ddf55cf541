// "audout:u" through real IPC requests, on the clock (no audio device):
// appending, releasing, the WAV dump, closing while a buffer plays, the
// descriptor rules, and the deterministic release by virtual timers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>

#include "runtime/core/diag/diag_internal.h"
#include "runtime/core/kernel/kernel.h"
#include "runtime/core/kernel/kernel_internal.h"
#include "runtime/core/kernel/kernel_det.h"
#include "tests/runtime/services/audio_test_util.h"
#include "tests/support/ipc_kit.h"
#include "tests/support/test_util.h"

namespace {

using audio_test::guest_alloc;
using audio_test::guest_copy;
using ipc_kit::reply;
using ipc_kit::request;

// A 40-byte buffer descriptor in guest memory.
uint64_t descriptor(uint64_t data, uint64_t capacity, uint64_t size, uint64_t offset = 0)
{
    // Five uint64 words (next, data, capacity, size, offset) make 40 bytes; the return value is
    // the descriptor's guest address, which is what append sends.
    const std::vector<uint64_t> d = {0, data, capacity, size, offset};
    return guest_copy(d);
}

class AudioOut : public testing::Test {
protected:
    ipc_kit::thread t{9};
    uint32_t svc = 0;
    void SetUp() override
    {
        // The session to "audout:u" comes from the service manager; each test opens its outputs on
        // it.
        svc = ipc_kit::get_service(t, ipc_kit::connect_sm(), "audout:u");
        ASSERT_NE(svc, 0u);
    }
    // Command 1 takes rate and channel count and writes the device name into a 16-byte receive
    // buffer; stderr is captured to keep the open quiet; the return is the moved output handle, or
    // 0 when none came back.
    uint32_t open(uint32_t rate, uint16_t channels, reply *out = nullptr)
    {
        request q(1);
        q.arg(rate).arg(channels);
        const uint64_t name = guest_alloc(16);
        q.b = {{name, 16}};
        testing::internal::CaptureStderr();
        const reply r = t.call(svc, q);
        testing::internal::GetCapturedStderr();
        if (out) *out = r;
        EXPECT_STREQ((const char *)(uintptr_t)name, "DeviceOut");
        return r.move_handles.size() == 1 ? r.move_handles[0] : 0;
    }
    reply append(uint32_t out, uint64_t tag, uint64_t desc)
    {
        // Command 3: the tag as an argument, the descriptor as a 40-byte send buffer.
        request q(3);
        q.arg(tag);
        q.a = {{desc, 40}};
        return t.call(out, q);
    }
    reply cmd(uint32_t out, uint32_t id) { return t.call(out, request(id)); }
    // The released tags, asking with a receive buffer of `bytes`.
    std::vector<uint64_t> released(uint32_t out, uint64_t bytes)
    {
        const uint64_t buf = guest_alloc(bytes);
        request q(5);
        q.b = {{buf, bytes}};
        const reply r = t.call(out, q);
        const uint32_t n = r.get<uint32_t>(0);
        const uint64_t *p = (const uint64_t *)(uintptr_t)buf;
        return std::vector<uint64_t>(p, p + n);
    }
    void close(uint32_t out)
    {
        testing::internal::CaptureStderr();
        // The close message goes first, then the handle; the output must report that it closed.
        ipc_kit::close_message(t, out);
        ipc_kit::close_handle(t, out);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("[audout] closed\n"), std::string::npos) << err;
    }
};

TEST_F(AudioOut, OpenAnswersItsFormat)
{
    struct row {
        uint32_t rate;
        uint16_t channels;
        uint32_t want_rate, want_channels;
    };
    // A rate of 0 and 0 channels get 48000 and 2; 3 channels are answered as 2; 1 and 6 are kept.
    for (const row &w : {row{0, 0, 48000, 2}, row{32000, 1, 32000, 1}, row{48000, 6, 48000, 6},
                         row{44100, 3, 44100, 2}}) {
        reply r;
        const uint32_t out = open(w.rate, w.channels, &r);
        ASSERT_NE(out, 0u);
        EXPECT_EQ(r.get<uint32_t>(0), w.want_rate);
        EXPECT_EQ(r.get<uint32_t>(4), w.want_channels);
        EXPECT_EQ(r.get<uint32_t>(8), 2u);
        EXPECT_EQ(r.get<uint32_t>(12), 1u);
        EXPECT_EQ(cmd(out, 0).get<uint32_t>(0), 1u);
        EXPECT_EQ(cmd(out, 13).get<float>(0), 1.0f);
        EXPECT_EQ(cmd(out, 11).get<uint8_t>(0), 1);
        close(out);
    }
    // Listing: "DeviceOut" into a buffer of at least 256 bytes.
    const uint64_t list = guest_alloc(256);
    request q(0);
    q.b = {{list, 256}};
    EXPECT_EQ(t.call(svc, q).get<uint32_t>(0), 1u);
    EXPECT_STREQ((const char *)(uintptr_t)list, "DeviceOut");
}

// 64 buffers queue; the 65th is dropped and its tag never comes back. The
// tags come back in order, one per call with an 8-byte receive buffer.
TEST_F(AudioOut, The65thAppendIsNeverReleased)
{
    const uint32_t out = open(48000, 2);
    // 96 stereo frames are 2 ms at 48 kHz, so all 64 buffers play out in about 128 ms.
    const std::vector<int16_t> pcm(2 * 96, 100);  // 2 ms each
    const uint64_t data = guest_copy(pcm);
    for (uint64_t tag = 1; tag <= 65; tag++) append(out, tag, descriptor(data, pcm.size() * 2, pcm.size() * 2));
    // Command 9 answers the queued count: 64, with the 65th not queued.
    EXPECT_EQ(cmd(out, 9).get<uint32_t>(0), 64u);
    cmd(out, 1);
    audout_output *o = static_cast<audout_output *>(audio_test::session_data(out));
    // released_count is read under the output's lock because another thread advances it.
    ASSERT_TRUE(audio_test::wait_for([&] {
        std::lock_guard<std::mutex> g(o->lock);
        return o->released_count == 64;
    }));
    std::vector<uint64_t> got;
    for (int i = 0; i < 64; i++) {
        const std::vector<uint64_t> one = released(out, 8);
        ASSERT_EQ(one.size(), 1u);
        got.push_back(one[0]);
    }
    std::vector<uint64_t> want(64);
    std::iota(want.begin(), want.end(), 1);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(released(out, 512).empty());
    // Command 10 answers the frames played: 64 × 96 = 6144.
    EXPECT_EQ(cmd(out, 10).get<uint64_t>(0), 64u * 96);
    EXPECT_EQ(cmd(out, 9).get<uint32_t>(0), 0u);
    close(out);
}

TEST_F(AudioOut, ALargeReceiveBufferTakesAllAndIsCleared)
{
    const uint32_t out = open(48000, 1);
    const std::vector<int16_t> pcm(48, 7);
    const uint64_t data = guest_copy(pcm);
    for (uint64_t tag = 10; tag < 13; tag++) append(out, tag, descriptor(data, 96, 96));
    cmd(out, 1);
    audout_output *o = static_cast<audout_output *>(audio_test::session_data(out));
    ASSERT_TRUE(audio_test::wait_for([&] {
        std::lock_guard<std::mutex> g(o->lock);
        return o->released_count == 3;
    }));
    const uint64_t buf = guest_alloc(64);
    // The 0xAB fill shows which of the eight 8-byte slots command 8 writes: three tags, then zeros
    // over all the rest.
    std::memset((void *)(uintptr_t)buf, 0xAB, 64);
    request q(8);
    q.b = {{buf, 64}};
    EXPECT_EQ(t.call(out, q).get<uint32_t>(0), 3u);
    const uint64_t *p = (const uint64_t *)(uintptr_t)buf;
    EXPECT_EQ(std::vector<uint64_t>(p, p + 8), (std::vector<uint64_t>{10, 11, 12, 0, 0, 0, 0, 0}));
    close(out);
}

TEST_F(AudioOut, StoppedOutputsKeepTheirQueue)
{
    const uint32_t out = open(48000, 2);
    const std::vector<int16_t> pcm(2 * 48, 1);
    append(out, 5, descriptor(guest_copy(pcm), 192, 192));
    // No start command was sent: after 30 ms the buffer is still queued and no tag has come back.
    audio_test::wait_for([] { return false; }, 30);
    EXPECT_EQ(cmd(out, 9).get<uint32_t>(0), 1u);
    EXPECT_TRUE(released(out, 8).empty());
    close(out);
}

TEST_F(AudioOut, TheWavDumpHoldsWhatWasAppended)
{
    tavo_test::TempDir dir;
    const std::string path = dir.file("out.wav");
    setenv("TOLVENAR_AUDOUT_WAV", path.c_str(), 1);
    const uint32_t out = open(32000, 2);
    // The dump path is read at open, so unsetting it at once keeps it from reaching later outputs.
    unsetenv("TOLVENAR_AUDOUT_WAV");
    std::vector<int16_t> all;
    for (int b = 0; b < 5; b++) {
        std::vector<int16_t> pcm(2 * (100 + 10 * b));
        for (size_t i = 0; i < pcm.size(); i++) pcm[i] = (int16_t)(b * 1000 + i);
        // The data lies at an offset inside a larger buffer.
        std::vector<int16_t> room(pcm.size() + 64, -1);
        std::copy(pcm.begin(), pcm.end(), room.begin() + 32);
        // The samples sit 32 int16s, that is 64 bytes, into a buffer padded with -1, so a wrong
        // offset would put -1 into the dump.
        append(out, b, descriptor(guest_copy(room), room.size() * 2, pcm.size() * 2, 64));
        all.insert(all.end(), pcm.begin(), pcm.end());
    }
    cmd(out, 1);
    audout_output *o = static_cast<audout_output *>(audio_test::session_data(out));
    ASSERT_TRUE(audio_test::wait_for([&] {
        std::lock_guard<std::mutex> g(o->lock);
        return o->released_count == 5;
    }));
    close(out);
    const std::string wav = tavo_test::read_file(path);
    // 100 + 110 + 120 + 130 + 140 = 600 stereo frames, 2400 bytes of data after the 44-byte
    // header; the RIFF size is 36 + 2400.
    ASSERT_EQ(wav.size(), 44 + all.size() * 2);
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, wav.data() + at, 4);
        return v;
    };
    auto u16 = [&](size_t at) {
        uint16_t v;
        std::memcpy(&v, wav.data() + at, 2);
        return v;
    };
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(u32(4), 36 + all.size() * 2);
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u16(20), 1);  // PCM
    EXPECT_EQ(u16(22), 2);
    EXPECT_EQ(u32(24), 32000u);
    // Byte rate 32000 × 4 for 16-bit stereo, block align 4, 16 bits per sample.
    EXPECT_EQ(u32(28), 32000u * 4);
    EXPECT_EQ(u16(32), 4);
    EXPECT_EQ(u16(34), 16);
    EXPECT_EQ(u32(40), all.size() * 2);
    EXPECT_EQ(std::memcmp(wav.data() + 44, all.data(), all.size() * 2), 0);
}

// An hour-long buffer is playing; closing must not wait for it (a close
// that did would run into the test's time-out).
TEST_F(AudioOut, CloseWhilePlayingJoinsTheFeeder)
{
    const uint32_t out = open(48000, 2);
    // 48000 frames × 3600 s × 4 bytes is 691,200,000 bytes, and the buffer is still queued 20 ms
    // after start.
    const uint64_t hour = 48000ull * 3600 * 4;
    append(out, 1, descriptor(guest_alloc(hour), hour, hour));
    cmd(out, 1);
    audio_test::wait_for([] { return false; }, 20);
    EXPECT_EQ(cmd(out, 9).get<uint32_t>(0), 1u);
    close(out);
}

// The descriptor: its size never beyond the capacity, the offset only when
// the data fits after it, ranges outside guest memory played as silence.
TEST(AudioOutAppend, DescriptorRules)
{
    // With no audio device, appending only fills the queue, so every row can be read back at once.
    setenv("TOLVENAR_NO_AUDIO", "1", 1);
    audout_output *o = audout_open(48000, 2);
    const uint64_t base = guest_alloc(0x10000);
    struct row {
        const char *what;
        std::vector<uint64_t> desc;  // next, data, capacity, size, offset
        uint64_t size, addr;
    };
    const row rows[] = {
        {"plain", {0, base, 0x1000, 0x800, 0}, 0x800, base},
        {"at an offset", {0, base, 0x1000, 0x800, 0x400}, 0x800, base + 0x400},
        {"size above the capacity is cut to it", {0, base, 0x1000, 0x5000, 0}, 0x1000, base},
        {"data that does not fit after the offset", {0, base, 0x1000, 0x800, 0xC00}, 0x800, base},
        {"offset past the capacity", {0, base, 0x1000, 0x800, 0x2000}, 0x800, base},
        {"size 0 plays 4096 bytes of silence", {0, base, 0x1000, 0, 0}, 4096, 0},
        {"outside guest memory", {0, 0x1000, 0x1000, 0x800, 0}, 0x800, 0},
        {"wrapping offset", {0, base, ~0ull, 0x800, ~0ull - 0x10}, 0x800, base},
    };
    testing::internal::CaptureStderr();
    for (const row &r : rows) {
        std::vector<uint8_t> d(40);
        std::memcpy(d.data(), r.desc.data(), 40);
        ASSERT_TRUE(audout_append(o, 1, d.data(), d.size())) << r.what;
        // The newest entry in the ring is at head + queued - 1, modulo the queue length.
        const uint32_t at = (o->head + o->queued - 1) % AUDOUT_QUEUE;
        EXPECT_EQ(o->sizes[at], r.size) << r.what;
        EXPECT_EQ(o->addrs[at], r.addr) << r.what;
    }
    // A descriptor shorter than 40 bytes: a buffer without data.
    ASSERT_TRUE(audout_append(o, 2, nullptr, 0));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(o->sizes[(o->head + o->queued - 1) % AUDOUT_QUEUE], 4096u);
    audout_close(o);
    unsetenv("TOLVENAR_NO_AUDIO");
}

TEST(AudioOutPacing, PlayingTime)
{
    // 19200 bytes of 16-bit stereo are 4800 frames, 100 ms; 4096 bytes are 1024 frames, 21,333,333
    // ns after truncation; six channels use 12 bytes per frame.
    EXPECT_EQ(audout_play_ns(4800 * 4, 2, 48000), 100000000u);
    EXPECT_EQ(audout_play_ns(4096, 2, 48000), 1024ull * 1000000000 / 48000);
    EXPECT_EQ(audout_play_ns(4800 * 12, 6, 48000), 100000000u);
    EXPECT_EQ(audout_play_ns(~0ull, 1, 1), AUDOUT_MAX_PLAY_NS);  // never wraps a deadline
}

// In deterministic mode nothing plays on a host thread: a virtual timer
// releases the head buffer after its playing time.
int deterministic_release()
{
    // This runs in a child process (see EXPECT_EXIT below), so the environment and kernel_init do
    // not reach other tests.
    setenv("TAVO_DETERMINISTIC", "1", 1);
    diag_runmode_reset();
    kernel_init();
    audout_output *o = audout_open(48000, 2);
    // Deterministic mode opens with no feeder thread and no host stream.
    bool ok = o && !o->feeder.joinable() && !o->stream;
    std::vector<uint8_t> d(40);
    // 19200 bytes are 100 ms at 48 kHz stereo, which gives the first deadline below.
    const uint64_t desc[5] = {0, guest_alloc(19200), 19200, 19200, 0};
    std::memcpy(d.data(), desc, 40);
    audout_append(o, 7, d.data(), 40);
    audout_append(o, 8, nullptr, 0);
    audout_arm(o);  // stopped: nothing armed
    ok &= g_ktimer_count == 0;
    o->state = AUDOUT_STARTED;
    audout_arm(o);
    audout_arm(o);  // armed once only
    // The timer table and kernel_vnow are read, and the timer fired, with g_klock held.
    pthread_mutex_lock(&g_klock);
    const uint64_t now = kernel_vnow(0);
    ok &= g_ktimer_count == 1 && g_ktimers[0].fn == &audout_timer_fire && g_ktimers[0].object == o &&
          g_ktimers[0].deadline == now + 100000000ull;
    // The scheduler fires it: the 4800 frames are released, the next buffer
    // (4096 bytes of silence) is armed.
    g_ktimer_count = 0;
    audout_timer_fire(o);
    ok &= o->released_count == 1 && o->released[0] == 7 && o->played == 4800 && o->event->hdr.signalled;
    // The second deadline again counts from `now`: 21,333,333 ns for the 1024 frames of silence.
    ok &= g_ktimer_count == 1 && g_ktimers[0].deadline == now + 1024ull * 1000000000 / 48000;
    g_ktimer_count = 0;
    audout_timer_fire(o);
    // With the queue empty, the second firing releases tag 8 and arms nothing.
    ok &= o->released_count == 2 && o->timer_armed == 0 && g_ktimer_count == 0;
    pthread_mutex_unlock(&g_klock);
    audout_close(o);
    return ok ? 0 : 1;
}

TEST(AudioOutDeterministic, VirtualTimersReleaseBuffers)
{
    // EXPECT_EXIT forks so that deterministic mode and the kernel's global timers stay out of the
    // rest of the test run.
    EXPECT_EXIT(std::exit(deterministic_release()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
