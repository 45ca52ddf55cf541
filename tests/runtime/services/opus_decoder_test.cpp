// "hwopus" through real IPC requests: packets encoded here with libopus,
// framed as the console frames them (big-endian size, 4 unread bytes,
// payload), decoded through the service and compared with libopus's own
// decode of the same packets.
#include <gtest/gtest.h>

#include <opus/opus.h>

#include <cmath>
#include <vector>

#include "tests/runtime/services/audio_test_util.h"
#include "tests/support/ipc_kit.h"

namespace {

using ipc_kit::reply;
using ipc_kit::request;

constexpr int k_rate = 48000;
// At 48000 Hz, 960 samples per channel make 20 ms; a stereo frame of them is 960 * 2 * 2 = 3840
// bytes of 16-bit PCM, the 4 * k_frame receive size used below.
constexpr int k_frame = 960;  // 20 ms
// Result code the tests expect from the service on each failed decode or failed frame check.
constexpr uint32_t k_failed = 1647;

// Returns `packets` consecutive Opus packets of a two-tone signal from one libopus encoder that
// keeps state between packets, so decoding them in order gives one continuous stream.
std::vector<std::vector<uint8_t>> encode(int channels, int packets, int bitrate = 64000)
{
    int err = 0;
    OpusEncoder *enc = opus_encoder_create(k_rate, channels, OPUS_APPLICATION_AUDIO, &err);
    EXPECT_EQ(err, OPUS_OK);
    // The bitrate argument is per channel, so the default asks for 128000 bit/s in stereo.
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitrate * channels));
    std::vector<std::vector<uint8_t>> out;
    std::vector<int16_t> pcm(k_frame * channels);
    for (int p = 0; p < packets; p++) {
        for (int i = 0; i < k_frame; i++)
            for (int c = 0; c < channels; c++) {
                // Time runs on across packets, so frames join without a jump: packet 2, sample 0
                // sits at 1920 / 48000 = 0.04 s.
                const double t = (p * k_frame + i) / (double)k_rate;
                // Each channel gets its own pair of tones (330 and 2500 Hz on channel 0, 440 and
                // 5000 Hz on channel 1), so swapped or mixed channels change the output; peaks
                // stay at 9000 + 3000 = 12000, inside int16.
                pcm[i * channels + c] = (int16_t)(9000 * std::sin(2 * M_PI * (330 + 110 * c) * t) +
                                                  3000 * std::sin(2 * M_PI * 2500 * t * (1 + c)));
            }
        // 1500 bytes is room for one packet; the buffer is then cut to the n bytes opus_encode
        // wrote.
        std::vector<uint8_t> pkt(1500);
        const int n = opus_encode(enc, pcm.data(), k_frame, pkt.data(), (opus_int32)pkt.size());
        EXPECT_GT(n, 0);
        pkt.resize(n);
        out.push_back(pkt);
    }
    opus_encoder_destroy(enc);
    return out;
}

// The console's framing of one packet.
std::vector<uint8_t> frame(const std::vector<uint8_t> &pkt, uint32_t size_field)
{
    // Bytes 0-3 carry size_field big-endian (0x100 gives 00 00 01 00), bytes 4-7 fixed filler,
    // then the payload; size_field is a parameter apart from pkt.size() so tests can frame a
    // packet with a false size.
    std::vector<uint8_t> f(8 + pkt.size());
    const uint8_t head[8] = {(uint8_t)(size_field >> 24), (uint8_t)(size_field >> 16), (uint8_t)(size_field >> 8),
                             (uint8_t)size_field, 0xDE, 0xAD, 0xBE, 0xEF};
    std::memcpy(f.data(), head, 8);
    if (!pkt.empty()) std::memcpy(f.data() + 8, pkt.data(), pkt.size());
    return f;
}

// One decode's reply plus the PCM read back from the receive buffer; pcm stays empty when the
// result is nonzero.
struct decoded {
    reply r;
    std::vector<int16_t> pcm;
};

class Hwopus : public testing::Test {
protected:
    ipc_kit::thread t{7};
    uint32_t hw = 0;
    // 0x10000 bytes of guest memory, more than the largest receive buffer used here, 5760 * 2 * 2
    // = 23040 bytes.
    uint64_t out_addr = audio_test::guest_alloc(0x10000);

    void SetUp() override
    {
        hw = ipc_kit::get_service(t, ipc_kit::connect_sm(), "hwopus");
        ASSERT_NE(hw, 0u);
    }
    // Sends command 0 with rate and channels and returns the decoder handle moved in the reply, or
    // 0 when the reply moves anything but exactly one handle.
    uint32_t open(uint32_t rate, uint32_t channels)
    {
        request q(0);
        q.arg(rate).arg(channels);
        const reply r = t.call(hw, q);
        EXPECT_EQ(r.result, 0u);
        return r.move_handles.size() == 1 ? r.move_handles[0] : 0;
    }
    // Decodes one framed packet with the command (and the reset flag of 6
    // and 8) into a receive buffer of out_size bytes.
    decoded decode(uint32_t dec, uint32_t cmd, const std::vector<uint8_t> &framed, uint64_t out_size,
                   uint8_t reset = 0, uint64_t send_size = 0)
    {
        // The framed bytes are copied into guest memory so the service reads them through the send
        // buffer.
        const uint64_t in = audio_test::guest_copy(framed);
        request q(cmd);
        // Commands 6 and 8 take the reset flag as a byte argument ahead of the buffers; 0 and 4
        // take none.
        if (cmd == 6 || cmd == 8) q.arg(reset);
        // A send_size of 0 means the whole framed buffer; a nonzero value declares a shorter send
        // buffer than the bytes present.
        q.a = {{in, send_size ? send_size : framed.size()}};
        q.b = {{out_addr, out_size}};
        // The 0x55 fill marks bytes the service did not write, so output left from an earlier call
        // cannot pass for this one.
        std::memset((void *)(uintptr_t)out_addr, 0x55, out_size);
        decoded d;
        d.r = t.call(dec, q);
        // Word 4 of the reply data is the sample count per channel; word 0 is the number of bytes
        // consumed.
        const uint32_t samples = d.r.get<uint32_t>(4);
        const int16_t *p = (const int16_t *)(uintptr_t)out_addr;
        if (d.r.result == 0) d.pcm.assign(p, p + std::min<uint64_t>(samples * 2 * 2, out_size / 2));
        return d;
    }
};

TEST_F(Hwopus, MonoAndStereoEqualLibopus)
{
    for (int channels : {1, 2}) {
        const auto packets = encode(channels, 12);
        const uint32_t dec = open(k_rate, (uint32_t)channels);
        ASSERT_NE(dec, 0u);
        int err = 0;
        OpusDecoder *ref = opus_decoder_create(k_rate, channels, &err);
        const uint64_t out_size = 5760 * 2 * channels;  // the largest frame
        for (size_t i = 0; i < packets.size(); i++) {
            // Odd packets go through command 4 and even ones through 0 on the same decoder, so
            // both commands must carry one decoder state to keep matching the reference.
            const uint32_t cmd = i % 2 ? 4 : 0;
            const decoded d = decode(dec, cmd, frame(packets[i], (uint32_t)packets[i].size()), out_size);
            ASSERT_EQ(d.r.result, 0u) << i;
            std::vector<int16_t> want(out_size / 2);
            // The reference decoder sees the same packets in the same order; out_size / (2 *
            // channels) = 5760 samples lets it accept the largest frame too.
            const int n = opus_decode(ref, packets[i].data(), (opus_int32)packets[i].size(), want.data(),
                                      (int)(out_size / (2 * channels)), 0);
            ASSERT_EQ(n, k_frame);
            // Consumed bytes are the payload plus the 8-byte header.
            EXPECT_EQ(d.r.get<uint32_t>(0), packets[i].size() + 8) << i;
            EXPECT_EQ(d.r.get<uint32_t>(4), (uint32_t)n) << i;
            // Command 4 answers with 16 bytes of data, command 0 with 8.
            EXPECT_EQ(d.r.data.size(), cmd == 4 ? 16u : 8u);
            want.resize((size_t)n * channels);
            ASSERT_EQ(std::vector<int16_t>(d.pcm.begin(), d.pcm.begin() + n * channels), want)
                << channels << " channels, packet " << i;
        }
        opus_decoder_destroy(ref);
        ipc_kit::close_handle(t, dec);
    }
}

TEST_F(Hwopus, ASizeFieldOf0x100Consumes264Bytes)
{
    // At 24000 bit/s per channel the fourth stereo packet is below 256 bytes, which leaves room to
    // pad it.
    auto pkt = encode(2, 4, 24000)[3];
    ASSERT_LT(pkt.size(), 256u);
    const opus_int32 len = (opus_int32)pkt.size();
    pkt.resize(256);
    // opus_packet_pad grows the packet to exactly 256 valid bytes, so the size field 0x100 names a
    // real packet and 0x100 + 8 = 264 bytes are consumed.
    ASSERT_EQ(opus_packet_pad(pkt.data(), len, 256), OPUS_OK);
    const uint32_t dec = open(k_rate, 2);
    std::vector<uint8_t> f = frame(pkt, 0x100);
    // With 100 extra bytes after the frame, the consumed count can only match 264 if it comes from
    // the size field and not the buffer size.
    f.resize(f.size() + 100, 0x77);  // more in the buffer than the frame
    const decoded d = decode(dec, 0, f, 4 * k_frame);
    ASSERT_EQ(d.r.result, 0u);
    EXPECT_EQ(d.r.get<uint32_t>(0), 264u);
    EXPECT_EQ(d.r.get<uint32_t>(4), (uint32_t)k_frame);
}

TEST_F(Hwopus, ResetEqualsAFreshDecoder)
{
    const auto packets = encode(1, 8);
    const uint32_t dec = open(k_rate, 1), fresh = open(k_rate, 1);
    // Five packets give dec a history that fresh lacks.
    for (int i = 0; i < 5; i++) decode(dec, 0, frame(packets[i], (uint32_t)packets[i].size()), 2 * k_frame);
    const auto framed = frame(packets[5], (uint32_t)packets[5].size());
    const decoded want = decode(fresh, 0, framed, 2 * k_frame);
    const decoded kept = decode(dec, 8, framed, 2 * k_frame, 0);   // flag 0: the state goes on
    EXPECT_NE(kept.pcm, want.pcm);
    // Two more packets build up state again before the reset is checked.
    for (int i = 0; i < 2; i++) decode(dec, 0, frame(packets[i], (uint32_t)packets[i].size()), 2 * k_frame);
    // Flag 1 clears the state before decoding, so the output must equal the fresh decoder's.
    const decoded reset = decode(dec, 8, framed, 2 * k_frame, 1);
    ASSERT_EQ(reset.r.result, 0u);
    EXPECT_EQ(reset.pcm, want.pcm);
    EXPECT_EQ(reset.r.data.size(), 16u);
}

TEST_F(Hwopus, ThreeChannelsOpensButEveryDecodeFails)
{
    // The service prints the failed libopus create on stderr; capturing it lets the message be
    // checked.
    testing::internal::CaptureStderr();
    const uint32_t dec = open(k_rate, 3);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(dec, 0u);
    // libopus returns -1, OPUS_BAD_ARG, for 3 channels, yet the service still hands out a decoder
    // handle.
    EXPECT_NE(err.find("[hwopus] opus_decoder_create(48000, 3) failed: -1\n"), std::string::npos) << err;
    const auto pkt = encode(2, 1)[0];
    const decoded d = decode(dec, 0, frame(pkt, (uint32_t)pkt.size()), 4 * k_frame);
    EXPECT_EQ(d.r.result, k_failed);
    // A failed decode replies with no data words at all.
    EXPECT_TRUE(d.r.data.empty());
    ipc_kit::close_handle(t, dec);
}

TEST_F(Hwopus, BadFramesFail)
{
    const auto pkt = encode(2, 1)[0];
    const uint32_t dec = open(k_rate, 2);
    struct row {
        const char *what;
        std::vector<uint8_t> framed;
        uint64_t out_size, send_size;
    };
    // Each row keeps the packet intact and breaks one size: 7 send bytes cannot hold the 8-byte
    // header, and 100 receive bytes are below the 3840 a stereo 20 ms frame needs.
    const row rows[] = {
        {"a size field near 2^32 (N + 8 wraps in 32 bits)", frame(pkt, 0xFFFFFFF8u), 4 * k_frame, 0},
        {"a size one past the buffer", frame(pkt, (uint32_t)pkt.size() + 1), 4 * k_frame, 0},
        {"a send buffer under 8 bytes", frame(pkt, (uint32_t)pkt.size()), 4 * k_frame, 7},
        {"a receive buffer too small for the frame", frame(pkt, (uint32_t)pkt.size()), 100, 0},
    };
    for (const row &r : rows) {
        // Failures are printed; capturing stderr keeps them out of the test output.
        testing::internal::CaptureStderr();
        const decoded d = decode(dec, 4, r.framed, r.out_size, 0, r.send_size);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(d.r.result, k_failed) << r.what;
    }
    // No receive buffer at all.
    request q(0);
    // Command 0 with a send buffer but no receive buffer.
    q.a = {{audio_test::guest_copy(frame(pkt, (uint32_t)pkt.size())), pkt.size() + 8}};
    EXPECT_EQ(t.call(dec, q).result, k_failed);
    // The same decoder still works.
    EXPECT_EQ(decode(dec, 0, frame(pkt, (uint32_t)pkt.size()), 4 * k_frame).r.result, 0u);
}

TEST_F(Hwopus, WorkBufferSizes)
{
    for (uint32_t channels : {1u, 2u}) {
        request q(1);
        q.arg<uint32_t>(k_rate).arg(channels);
        // The expected size is the libopus decoder size plus 1024, rounded up to a multiple of
        // 4096: a size of 18000 gives (18000 + 5119) & ~4095 = 20480.
        EXPECT_EQ(t.call(hw, q).get<uint32_t>(0), (uint32_t)(opus_decoder_get_size((int)channels) + 5119) & ~4095u);
    }
    // Command 3 answers with the stereo size even when asked for one channel.
    request q(3);
    q.arg<uint32_t>(k_rate).arg<uint32_t>(1);
    EXPECT_EQ(t.call(hw, q).get<uint32_t>(0), (uint32_t)(opus_decoder_get_size(2) + 5119) & ~4095u);
}

}  // namespace
