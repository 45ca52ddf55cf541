/* "set" and "set:sys": language codes, region and the firmware version,
 * answered from constants and the settings. */
#include <algorithm>
#include <cstring>

#include "runtime/core/diag/diag_runmode.h"
#include "runtime/core/ipc/ipc.h"
#include "runtime/core/settings.h"
#include "runtime/services/service_reply.h"

namespace {

constexpr const char *k_languages[] = {"ja", "en-US", "fr",    "de",    "it",      "es",      "zh-CN", "ko",   "nl",
                                       "pt", "ru",    "zh-TW", "en-GB", "fr-CA",   "es-419",  "zh-Hans", "zh-Hant", "pt-BR"};
// 18 entries; commands 3 and 6 report this count, and commands 1 and 5 never write more codes than
// it.
constexpr uint32_t k_language_count = sizeof k_languages / sizeof k_languages[0];
constexpr uint32_t k_region = 1;
constexpr uint32_t k_firmware_bytes = 256;

uint64_t language_code(const char *text)
{
    uint64_t code = 0;
    // A code is the text's bytes in memory order, zero-padded and cut at 8 bytes, so "en-US" fills
    // the first five bytes and leaves three zero.
    std::memcpy(&code, text, std::min<size_t>(std::strlen(text), sizeof code));
    return code;
}

// The 256-byte record of firmware 8.1.0.
void firmware_record(uint8_t out[k_firmware_bytes])
{
    // Clearing first leaves every byte not set below at zero, which also ends both version
    // strings.
    std::memset(out, 0, k_firmware_bytes);
    out[0] = 8;
    out[1] = 1;
    out[2] = 0;
    out[4] = 8;
    out[5] = 1;
    std::memcpy(out + 104, "8.1.0", 5);
    std::memcpy(out + 128, "8.1.0-1.0", 9);
}

}  // namespace

extern "C" {

void set_handler(service *svc, ipc_request *req, ipc_response *resp)
{
    (void)svc;
    switch (req->cmd) {
    case 0: srv_reply<uint64_t>(resp, language_code(settings_language())); return;
    case 1:
    case 5: {
        const ipc_buffer *buf = srv_out_buffer(req);
        uint8_t *out = srv_guest(buf, 1);
        // As many 8-byte codes as fit, capped at the table: a 64-byte buffer takes 8 codes, a
        // 200-byte one all 18; no guest memory gives 0, and the reply is the count written.
        uint32_t n = out ? (uint32_t)std::min<uint64_t>(buf->size / sizeof(uint64_t), k_language_count) : 0;
        for (uint32_t i = 0; i < n; i++) {
            const uint64_t code = language_code(k_languages[i]);
            std::memcpy(out + i * sizeof code, &code, sizeof code);
        }
        srv_reply<uint32_t>(resp, n);
        return;
    }
    case 2: {
        const uint32_t index = srv_arg<uint32_t>(req, 0);
        // An index past the table answers a code of 0 rather than failing.
        srv_reply<uint64_t>(resp, index < k_language_count ? language_code(k_languages[index]) : 0);
        return;
    }
    case 3:
    case 6: srv_reply<uint32_t>(resp, k_language_count); return;
    case 4: srv_reply<uint32_t>(resp, k_region); return;
    case 8: srv_reply<uint8_t>(resp, 0); return;
    default: srv_unimplemented(resp, "[set] cmd %u", req->cmd); return;
    }
}

void set_sys_handler(service *svc, ipc_request *req, ipc_response *resp)
{
    (void)svc;
    switch (req->cmd) {
    case 3:
    case 4: {
        const ipc_buffer *buf = srv_out_buffer(req);
        uint8_t record[k_firmware_bytes];
        firmware_record(record);
        // At most the buffer's size is copied, so a 64-byte buffer gets the record's first 64
        // bytes; without guest memory nothing is written.
        if (uint8_t *out = srv_guest(buf, 1)) std::memcpy(out, record, std::min<uint64_t>(buf->size, sizeof record));
        return;
    }
    case 23: srv_reply<uint32_t>(resp, 1); return;
    default: srv_unimplemented(resp, "[set:sys] cmd %u", req->cmd); return;
    }
}

}  // extern "C"

TAVO_SVC_ROW("set", set_handler);
TAVO_SVC_ROW("set:sys", set_sys_handler);
