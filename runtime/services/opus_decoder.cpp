/* "hwopus" and "IHardwareOpusDecoder" on libopus. A frame in the send
 * buffer is a big-endian payload size N, 4 bytes the decoder does not
 * read, then N bytes of Opus; the samples go to the receive buffer as
 * interleaved 16-bit PCM. A decoder libopus refused still opens and
 * closes; its decodes fail. */
#include <opus/opus.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>

#include "runtime/core/diag/diag_runmode.h"
#include "runtime/services/audio.h"
#include "runtime/services/audio_internal.h"

namespace {

// The result written for every failed decode, whatever the cause decode reports.
constexpr uint32_t k_result_failed = 1647;  // 0x66F
// A frame's header: the 4-byte big-endian payload size, then 4 bytes the decoder skips.
constexpr uint64_t k_frame_header = 8;
constexpr int k_work_slack = 5119;
constexpr uint32_t k_work_align = 4096;
constexpr uint32_t k_stub_reply = 16;

struct hwopus_decoder {
    std::mutex lock;  // libopus decoders are not reentrant
    OpusDecoder *dec = nullptr;
    uint32_t rate = 0;
    uint32_t channels = 0;
};

// The libopus decoder size plus 5119, masked down to whole 4096-byte pages, which leaves at least
// 1024 spare bytes. A decoder size of 20000 gives 25119, masked to 24576.
uint32_t work_size(int channels) { return (uint32_t)(opus_decoder_get_size(channels) + k_work_slack) & ~(k_work_align - 1); }

// Decodes one frame; false when the request fails.
bool decode(hwopus_decoder *d, const ipc_request *req, uint32_t *consumed, uint32_t *samples)
{
    const ipc_buffer in = audio_send_buffer(req), out = audio_recv_buffer(req);
    // A decoder libopus refused fails here. So does a send buffer too short for the header, or an
    // empty receive buffer.
    if (!d->dec || in.size < k_frame_header || !out.size) return false;
    if (!audio_guest_ok(in, false) || !audio_guest_ok(out, true)) return false;
    const uint8_t *frame = (const uint8_t *)(uintptr_t)in.addr;
    const uint64_t n = (uint64_t)frame[0] << 24 | (uint64_t)frame[1] << 16 | (uint64_t)frame[2] << 8 | frame[3];
    // In 64 bits: a size near 2^32 must not wrap past the check.
    if (n + k_frame_header > in.size || n > INT32_MAX) return false;
    // The samples per channel the receive buffer holds at 2 bytes each: 3840 bytes with 2 channels
    // give 960. The divisor is not zero, because dec is set only for a channel count libopus
    // accepted.
    const uint64_t frame_size = std::min<uint64_t>(out.size / ((uint64_t)d->channels * 2), INT_MAX);
    const int got = opus_decode(d->dec, frame + k_frame_header, (opus_int32)n, (opus_int16 *)(uintptr_t)out.addr,
                                (int)frame_size, 0);
    // opus_decode returns samples per channel or a negative libopus error. On success the whole
    // frame, header included, counts as consumed.
    if (got < 0) {
        std::fprintf(stderr, "[hwopus] opus_decode failed: %d\n", got);
        return false;
    }
    *consumed = (uint32_t)(n + k_frame_header);
    *samples = (uint32_t)got;
    return true;
}

void decoder_handler(service *svc, ipc_request *req, ipc_response *resp)
{
    auto *d = static_cast<hwopus_decoder *>(svc->data);
    const uint32_t cmd = req->cmd;
    // Command 1 gets an empty reply and does not touch the decoder.
    if (cmd == 1) return;
    if (cmd != 0 && cmd != 4 && cmd != 6 && cmd != 8) {
        diag_unimplemented("ipc", "[hwopus] IHardwareOpusDecoder cmd %u", cmd);
        return;
    }
    // The lock covers the optional reset and the decode, so two requests on one decoder never
    // interleave inside libopus.
    std::lock_guard<std::mutex> g(d->lock);
    // Commands 6 and 8 carry a reset flag in their first argument byte. A set flag clears the
    // decoder's state before this frame is decoded.
    if ((cmd == 6 || cmd == 8) && audio_arg<uint8_t>(req, 0) && d->dec) opus_decoder_ctl(d->dec, OPUS_RESET_STATE);
    uint32_t consumed = 0, samples = 0;
    if (!decode(d, req, &consumed, &samples)) {
        resp->result = k_result_failed;
        return;
    }
    audio_reply<uint32_t>(resp, 0, consumed);
    audio_reply<uint32_t>(resp, 4, samples);
    // Commands 4, 6 and 8 reply with a 64-bit field at offset 8, always zero here.
    if (cmd != 0) audio_reply<uint64_t>(resp, 8, 0);
}

void decoder_close(service *svc)
{
    auto *d = static_cast<hwopus_decoder *>(svc->data);
    if (!d) return;
    if (d->dec) opus_decoder_destroy(d->dec);
    delete d;
    // Cleared after freeing, so a second close finds null and does nothing.
    svc->data = nullptr;
}

}  // namespace

void hwopus_handler(service *svc, ipc_request *req, ipc_response *resp)
{
    switch (req->cmd) {
    case 0: {
        auto *d = new hwopus_decoder;
        d->rate = audio_arg<uint32_t>(req, 0);
        d->channels = audio_arg<uint32_t>(req, 4);
        int err = 0;
        d->dec = opus_decoder_create((opus_int32)d->rate, (int)d->channels, &err);
        if (!d->dec) std::fprintf(stderr, "[hwopus] opus_decoder_create(%d, %d) failed: %d\n", (int)d->rate,
                                  (int)d->channels, err);
        // The object is returned even when libopus refused the rate or channel count; its decodes
        // then fail with k_result_failed.
        service *obj = service_new("IHardwareOpusDecoder", decoder_handler, d);
        obj->close = decoder_close;
        ipc_return_object(resp, obj);
        break;
    }
    // Command 1 sizes the work buffer for the channel count in its second word; command 3 always
    // sizes it for 2 channels.
    case 1: audio_reply<uint32_t>(resp, 0, work_size((int)audio_arg<uint32_t>(req, 4))); break;
    case 3: audio_reply<uint32_t>(resp, 0, work_size(2)); break;
    default: {
        diag_unimplemented("ipc", "[hwopus] cmd %u", req->cmd);
        // Unknown commands still get 16 zero bytes of reply data.
        const uint8_t zeros[k_stub_reply] = {};
        ipc_response_put(resp, 0, zeros, sizeof zeros);
        break;
    }
    }
}
