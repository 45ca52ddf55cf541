#pragma once
// Helpers of the audio tests: renderer updates written byte by byte from
// the update layout (independently of the parser's own constants), guest
// memory for sample data, and renderers without threads.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/services/audio_internal.h"

namespace audio_test {

// Revisions "REVn": the fourth byte is the digit.
constexpr uint32_t rev(int digit) { return 'R' | 'E' << 8 | 'V' << 16 | (uint32_t)('0' + digit) << 24; }

struct wavebuf_in {
    uint64_t addr = 0, size = 0;
    int32_t start = 0, end = 0;
    bool loop = false, eos = false, sent = false;
    int32_t loop_count = 0;
    uint64_t ctx = 0;
    int32_t loop_start = 0, loop_end = 0;
};

struct biquad_in {
    bool enable = false;
    int16_t b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;  // Q14
};

struct voice_in {
    uint32_t id = 0;
    bool is_new = false, in_use = true;
    uint8_t play_state = 0;  // 0 start, 1 stop, 2 pause
    uint8_t format = 2;
    uint32_t rate = 48000;
    uint32_t channels = 1;
    float pitch = 1.0f, volume = 1.0f;
    biquad_in bq[2];
    uint32_t wb_count = 0;
    uint64_t ctx = 0;
    int32_t mix_id = 0, splitter_id = -1;
    wavebuf_in wb[4];
    uint32_t res[6] = {};
    bool reset_drop = false;
    uint8_t flush = 0;
    uint32_t flags = 0;
};

struct mix_in {
    int32_t id = 0;         // written at +16 (used under the rev-7 header)
    float volume = 1.0f;
    uint32_t buffers = 2;
    bool in_use = true;
    float matrix[24][24] = {};
    int32_t dest = -1, dest_splitter = -1;
};

struct sink_in {
    uint8_t type = 1;
    bool in_use = true;
    uint32_t inputs_count = 2;
    uint8_t inputs[6] = {0, 1, 0, 0, 0, 0};
};

struct effect_in {
    uint8_t type = 4;
    bool is_new = false, enabled = true;
    int32_t mix_id = 0, order = 0;
    uint8_t params[64] = {};  // reverb parameters (+32 of the record)
};

// An update input assembled from its sections.
struct update_in {
    uint32_t revision = rev(8);
    std::vector<uint8_t> behaviour = std::vector<uint8_t>(16);
    std::vector<uint32_t> pools;  // states
    std::vector<std::pair<uint32_t, std::vector<float>>> chres;  // id, 24 volumes (empty: not in use)
    std::vector<voice_in> voices;
    std::vector<effect_in> effects;
    std::vector<uint8_t> splitter;
    std::vector<mix_in> mixes;
    bool mix_header = false;      // the 0xCAFEBABE header
    std::vector<sink_in> sinks;
    bool perf = false;

    std::vector<uint8_t> build() const;
};

// Writes value at offset of a byte vector.
template <class T>
void put(std::vector<uint8_t> &v, size_t off, T value)
{
    std::memcpy(v.data() + off, &value, sizeof value);
}
template <class T>
T get(const std::vector<uint8_t> &v, size_t off)
{
    T x{};
    std::memcpy(&x, v.data() + off, sizeof x);
    return x;
}

// A renderer without thread, stream or event.
struct renderer {
    explicit renderer(audren_params p);
    ~renderer();
    renderer(const renderer &) = delete;
    renderer &operator=(const renderer &) = delete;
    audren_renderer *r = nullptr;
    // Sends an update (output sized for it) and returns the status.
    std::vector<uint8_t> update(const update_in &u, uint32_t *result = nullptr);
    // Mixes frames; returns interleaved stereo.
    std::vector<float> mix(uint32_t frames);
    void start() { r->state = AUDREN_STARTED; }
};

audren_params params(uint32_t rate = 48000, uint32_t samples = 240, uint32_t voices = 8, uint32_t submixes = 2,
                     uint32_t effects = 2, uint32_t sinks = 1, uint32_t revision = rev(8));

// The status size an update gets.
size_t status_size(const update_in &u, uint32_t voice_count);

// Guest memory for test data (needs the guest window): fresh 64 KiB-aligned
// ranges from an area no other component uses.
uint64_t guest_alloc(uint64_t size);
template <class T>
uint64_t guest_copy(const std::vector<T> &data)
{
    const uint64_t a = guest_alloc(data.size() * sizeof(T) + 1);
    if (!data.empty()) std::memcpy((void *)(uintptr_t)a, data.data(), data.size() * sizeof(T));
    return a;
}

// Decodes n samples of 4-bit ADPCM frames (8 bytes, 14 samples each) with
// eight coefficient pairs, from the history h1, h2 (left at the last two
// samples), as the mixing rules describe it.
std::vector<int16_t> adpcm_reference(const std::vector<uint8_t> &frames, size_t n, const int16_t *coefs, int &h1,
                                     int &h2);

// The host object of the service behind a session handle.
void *session_data(uint32_t handle);

// Waits (at most limit_ms of real time) until done() holds; its last answer.
template <class F>
bool wait_for(F done, int limit_ms = 10000);

}  // namespace audio_test

#include <chrono>
#include <thread>
template <class F>
bool audio_test::wait_for(F done, int limit_ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
