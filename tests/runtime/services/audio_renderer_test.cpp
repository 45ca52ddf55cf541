// "audren:u", "IAudioRenderer" and "IAudioDevice" through real IPC
// requests, on the clock (no audio device): opening and refusing, updates
// from guest memory, the system event, the deterministic frame timer and
// the reset row.
#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/core/diag/diag_internal.h"
#include "runtime/core/kernel/kernel.h"
#include "runtime/core/kernel/kernel_internal.h"
#include "runtime/core/kernel/kernel_det.h"
#include "runtime/core/plat/plat.h"
#include "runtime/services/audio.h"
#include "tests/runtime/services/audio_test_util.h"
#include "tests/support/ipc_kit.h"

namespace {

using namespace audio_test;
using ipc_kit::reply;
using ipc_kit::request;

request open_request(const audren_params &p)
{
    std::vector<uint8_t> raw(52);
    const uint32_t words[] = {p.sample_rate, p.sample_count, p.mix_buffer_count, p.submix_count,
                              p.voice_count, p.sink_count,   p.effect_count,     p.perf_frames};
    std::memcpy(raw.data(), words, sizeof words);
    put<uint32_t>(raw, 36, p.splitter_count);
    put<uint32_t>(raw, 48, p.revision);
    request q(0);
    q.bytes(raw.data(), raw.size());
    return q;
}

class AudioRenderer : public testing::Test {
protected:
    ipc_kit::thread t{11};
    uint32_t svc = 0;
    void SetUp() override
    {
        svc = ipc_kit::get_service(t, ipc_kit::connect_sm(), "audren:u");
        ASSERT_NE(svc, 0u);
    }
    void TearDown() override
    {
        testing::internal::CaptureStderr();
        audio_reset();
        testing::internal::GetCapturedStderr();
    }
    uint32_t open(const audren_params &p, reply *out = nullptr)
    {
        testing::internal::CaptureStderr();
        const reply r = t.call(svc, open_request(p));
        testing::internal::GetCapturedStderr();
        if (out) *out = r;
        return r.move_handles.size() == 1 ? r.move_handles[0] : 0;
    }
    uint32_t u32(uint32_t h, uint32_t cmd) { return t.call(h, request(cmd)).get<uint32_t>(0); }
};

TEST_F(AudioRenderer, OpenAnswersItsParameters)
{
    const uint32_t h = open(params(32000, 160, 20, 2, 2, 1));
    ASSERT_NE(h, 0u);
    EXPECT_EQ(u32(h, 0), 32000u);
    EXPECT_EQ(u32(h, 1), 160u);
    EXPECT_EQ(u32(h, 2), 24u);
    EXPECT_EQ(u32(h, 3), 1u);  // stopped
    t.call(h, request(5));
    EXPECT_EQ(u32(h, 3), 0u);
    t.call(h, request(6));
    EXPECT_EQ(u32(h, 3), 1u);
    EXPECT_EQ(u32(h, 9), 100u);
    const reply ev = t.call(h, request(7));
    ASSERT_EQ(ev.copy_handles.size(), 1u);
    EXPECT_EQ(handle_get(ev.copy_handles[0])->type, (uint32_t)KOBJ_EVENT);
    EXPECT_EQ(t.call(svc, request(1)).get<uint64_t>(0), 0x1000000u);
}

TEST_F(AudioRenderer, RefusedParametersGiveNoObject)
{
    audren_params p = params();
    p.sample_count = 0;
    reply r;
    EXPECT_EQ(open(p, &r), 0u);
    EXPECT_EQ(r.result, AUDREN_RESULT_BAD_PARAMS);
    // A record shorter than its fields reads as zeros: refused as well.
    request q(0);
    q.arg<uint32_t>(48000);
    testing::internal::CaptureStderr();
    EXPECT_EQ(t.call(svc, q).result, AUDREN_RESULT_BAD_PARAMS);
    testing::internal::GetCapturedStderr();
}

TEST_F(AudioRenderer, UpdatesComeFromGuestMemory)
{
    const uint32_t h = open(params(48000, 240, 4));
    update_in u;
    u.pools = {2};
    voice_in v;
    v.id = 1;
    u.voices = {v};
    const std::vector<uint8_t> in = u.build();
    const size_t out_size = status_size(u, 4);
    const uint64_t in_addr = guest_copy(in), out_addr = guest_alloc(out_size);
    request q(4);
    q.a = {{in_addr, in.size()}};
    q.b = {{out_addr, out_size}};
    EXPECT_EQ(t.call(h, q).result, 0u);
    const uint8_t *out = (const uint8_t *)(uintptr_t)out_addr;
    EXPECT_EQ(out[64], 3);  // the pool's attach answered
    audren_renderer *r = static_cast<audren_renderer *>(session_data(h));
    EXPECT_TRUE(r->voices[1].in_use);

    // Command 10 with X and C buffers.
    request x(10);
    x.x = {{in_addr, in.size()}};
    x.c = {{out_addr, out_size}};
    EXPECT_EQ(t.call(h, x).result, 0u);
    EXPECT_EQ(r->updates, 2u);

    // A buffer outside guest memory (just past the window, an address a
    // descriptor can carry) never reaches the renderer.
    request bad(4);
    bad.a = {{in_addr, in.size()}};
    bad.b = {{0x7320000000ull, out_size}};
    testing::internal::CaptureStderr();
    EXPECT_EQ(t.call(h, bad).rc, KERNEL_ERR_INVALID_ADDRESS);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(r->updates, 2u);
    // No output: nothing happens.
    request none(4);
    none.a = {{in_addr, in.size()}};
    EXPECT_EQ(t.call(h, none).result, 0u);
    EXPECT_EQ(r->updates, 2u);
}

TEST_F(AudioRenderer, DeviceQueries)
{
    const reply d = t.call(svc, request(2));
    ASSERT_EQ(d.move_handles.size(), 1u);
    const uint32_t dev = d.move_handles[0];
    const uint64_t big = guest_alloc(256), small = guest_alloc(8);
    request list(0);
    list.b = {{big, 256}};
    EXPECT_EQ(t.call(dev, list).get<uint32_t>(0), 1u);
    EXPECT_STREQ((const char *)(uintptr_t)big, "AudioTvOutput");
    std::memset((void *)(uintptr_t)small, 'x', 8);
    request name(3);
    name.b = {{small, 8}};
    t.call(dev, name);
    EXPECT_EQ(std::string((const char *)(uintptr_t)small, 8), "AudioTvO");
    EXPECT_EQ(t.call(dev, request(6)).get<uint32_t>(0), 1u);  // no buffer: still 1
    EXPECT_EQ(t.call(dev, request(5)).get<uint32_t>(0), 2u);
    EXPECT_EQ(t.call(dev, request(8)).get<float>(0), 1.0f);
    const reply ev = t.call(dev, request(11));
    ASSERT_EQ(ev.copy_handles.size(), 1u);
    EXPECT_EQ(handle_get(ev.copy_handles[0])->type, (uint32_t)KOBJ_EVENT);
}

// Without a device the mixer keeps time on the clock (the deadlines are
// checked below as a pure function) and signals the event each frame.
TEST_F(AudioRenderer, WithoutADeviceFramesComeOnTheClock)
{
    const uint32_t h = open(params(48000, 480, 4));
    t.call(h, request(5));
    audren_renderer *r = static_cast<audren_renderer *>(session_data(h));
    EXPECT_EQ(r->stream, nullptr);
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> g(r->lock);
        return r->frame >= 5;
    }));
    pthread_mutex_lock(&g_klock);
    EXPECT_TRUE(r->event->hdr.signalled);
    pthread_mutex_unlock(&g_klock);
}

TEST(AudioRendererClock, FrameDeadlinesDoNotDrift)
{
    EXPECT_EQ(audren_frame_deadline(1000, 0, 240, 48000), 1000u);
    EXPECT_EQ(audren_frame_deadline(1000, 1, 240, 48000), 1000u + 5000000);
    // 441 samples at 44.1 kHz: exactly 10 ms per frame, however many frames.
    EXPECT_EQ(audren_frame_deadline(0, 360000, 441, 44100), 3600ull * 1000000000);
    // 256 samples at 48 kHz is 5333333.33 ns: the remainder is carried.
    EXPECT_EQ(audren_frame_deadline(0, 3, 256, 48000), 16000000u);
}

TEST(AudioRendererClock, QueueTarget)
{
    EXPECT_EQ(audren_queue_target(240, 48000, 0, 0), 4u * 240 * 8);
    // 1024-frame periods at 48 kHz: a frame plus two periods.
    EXPECT_EQ(audren_queue_target(240, 48000, 48000, 1024), (240u + 2048) * 8);
    // 512 at 44.1 kHz, renderer at 48 kHz.
    EXPECT_EQ(audren_queue_target(240, 48000, 44100, 512), (240u + 512 * 48000 * 2 / 44100) * 8);
    // Small periods leave four frames.
    EXPECT_EQ(audren_queue_target(240, 48000, 48000, 64), 4u * 240 * 8);
}

// In deterministic mode a virtual timer drives the frames: each firing
// mixes one frame, signals the event and arms the next one.
int deterministic_frames()
{
    setenv("TAVO_DETERMINISTIC", "1", 1);
    diag_runmode_reset();
    kernel_init();
    audren_params p = params(48000, 240, 4);
    uint32_t result = 1;
    audren_renderer *r = audren_open(&p, &result);
    bool ok = r && result == 0 && !r->mixer.joinable() && !r->stream;
    pthread_mutex_lock(&g_klock);
    const uint64_t base = kernel_vnow(0);
    ok &= g_ktimer_count == 1 && g_ktimers[0].fn == &audren_timer_fire && g_ktimers[0].object == r &&
          g_ktimers[0].deadline == base + 5000000;
    r->state = AUDREN_STARTED;
    for (int i = 0; i < 3; i++) {
        g_ktimer_count = 0;
        r->event->hdr.signalled = 0;
        audren_timer_fire(r);
        ok &= r->frame == (uint64_t)i + 1 && r->event->hdr.signalled && g_ktimer_count == 1 &&
              g_ktimers[0].deadline == base + 5000000ull * (i + 2);
    }
    pthread_mutex_unlock(&g_klock);
    audren_close(r);
    pthread_mutex_lock(&g_klock);
    ok &= g_ktimer_count == 0;  // cancelled
    pthread_mutex_unlock(&g_klock);
    return ok ? 0 : 1;
}

TEST(AudioRendererDeterministic, VirtualTimersDriveTheFrames)
{
    EXPECT_EXIT(std::exit(deterministic_frames()), ::testing::ExitedWithCode(0), "");
}

TEST(AudioReset, ClosesRenderersAndOutputsInTheRegistry)
{
    audren_params p = params();
    uint32_t result = 0;
    testing::internal::CaptureStderr();
    audren_renderer *a = audren_open(&p, &result);
    audren_renderer *b = audren_open(&p, &result);
    audout_output *o = audout_open(48000, 2);
    audio_reset();
    audio_reset();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(a && b && o);
    EXPECT_NE(err.find("[audio] reboot: 3 outputs closed\n[audio] reboot: 0 outputs closed\n"), std::string::npos)
        << err;
}

}  // namespace
