// Audio renderer updates as a game sends them: a renderer opened with the
// game's parameter record, then each update applied with an output of the
// size the game names, and a frame mixed after each (reverb on, so that it
// runs on whatever the updates left). Input parts: the 52-byte parameter
// record followed by the output size (2 bytes), then the updates.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/core/settings.h"
#include "runtime/services/audio_internal.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

constexpr size_t k_params_bytes = 52;
constexpr size_t k_most_updates = 16;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_settings.reverb = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::vector<std::string> p = fuzz_target::parts(data, size, k_most_updates + 1);
    std::string head = p[0];
    head.resize(k_params_bytes + 2, '\0');
    audren_params params = audren_params_read(reinterpret_cast<const uint8_t *>(head.data()));
    if (audren_params_check(&params) != 0) return 0;
    audren_renderer *r = audren_state_new(&params);
    if (!r) return 0;
    r->state = AUDREN_STARTED;
    uint16_t out_size;
    std::memcpy(&out_size, head.data() + k_params_bytes, 2);
    // Exactly as large as named: the sanitizer sees a byte written past it.
    std::vector<uint8_t> out(out_size ? out_size : 1);
    std::vector<float> frame(2 * (size_t)params.sample_count);
    for (size_t i = 1; i < p.size(); i++) {
        std::vector<uint8_t> in(p[i].begin(), p[i].end());
        audren_update(r, in.empty() ? nullptr : in.data(), in.size(), out.data(), out_size);
        std::lock_guard<std::mutex> g(r->lock);
        audren_mix_frame(r, frame.data());
    }
    audren_state_free(r);
    return 0;
}
