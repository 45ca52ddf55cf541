#pragma once
// The movie tests' kit. Movies are made by Debian's ffmpeg into a RomFS
// folder of the test process (g_romfs_dir names it), and ffprobe and ffmpeg
// are the oracle for what the library must hand over. A small guest fixture
// calls the library's `.hle` rows and its objects' virtual slots the way the
// game does: x0 the object, arguments from x1, through rt_dispatch for the
// slots.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "runtime/core/dispatch/guest_cpu.h"

namespace movie_kit {

// The process's RomFS folder (made on first use; g_romfs_dir points at it).
const std::string &romfs();
// romfs/<name>, made once per process by `ffmpeg <args> <path>`; "" (and a
// test failure) when ffmpeg fails.
std::string make(const std::string &name, const std::vector<std::string> &args);
// The usual movies: VP9 or VP8 video and Vorbis sound of `seconds` at
// 30 fps with a key frame every `gop` frames, size w x h, pixel format pf.
std::string make_av(const std::string &name, const std::string &vcodec, int w, int h, const std::string &pf,
                    double seconds, int gop, int channels = 2);

// ffprobe's view of a file.
struct probe_packet {
    int stream = -1;
    int64_t time_us = 0;   // pts, else dts
    int64_t size = 0;
    std::string adler32;   // 8 hexadecimal digits
};
std::vector<probe_packet> probe_packets(const std::string &path, const std::string &read_intervals = "");
// One map per stream (index, codec_type, codec_name, width, height,
// sample_rate, channels, avg_frame_rate), then the format's (duration).
std::vector<std::map<std::string, std::string>> probe_streams(const std::string &path);
// The bytes `ffmpeg -i path <args> <out file>` writes.
std::string ffmpeg_output(const std::string &path, const std::vector<std::string> &args);
// Adler-32 of bytes as ffprobe prints it.
std::string adler32(const uint8_t *p, size_t n);

// The library's symbols the tests call by name.
extern const char *const k_media_new, *const k_media_delete, *const k_find_int32, *const k_find_string;
extern const char *const k_buffer_new, *const k_buffer_over, *const k_extractor_new, *const k_decoder_new;

// Calls the `.hle` row `name` on cpu with x0..x2; its x0 (~0 and a test
// failure when there is no such row).
uint64_t call_row(guest_cpu *cpu, const char *name, uint64_t x0, uint64_t x1 = 0, uint64_t x2 = 0);

// Extractor and decoder slots.
enum {
    EX_DESTROY = 0, EX_TRACK_COUNT = 4, EX_TRACK_FORMAT = 5, EX_SELECT = 6, EX_SEEK = 8, EX_SAMPLE_TRACK = 9,
    EX_READ = 10, EX_ADVANCE = 11, EX_SAMPLE_TIME = 12, EX_DURATION = 14, EX_SOURCE = 15,
    DEC_DESTROY = 0, DEC_CONFIGURE = 2, DEC_EVENTS = 3, DEC_OUTPUT_FORMAT = 4, DEC_START = 5, DEC_STOP = 6,
    DEC_ACQUIRE_INPUT = 9, DEC_INPUT_BUFFER = 10, DEC_SEND = 11, DEC_ACQUIRE_OUTPUT = 12, DEC_OUTPUT_BUFFER = 13,
    DEC_RELEASE = 15,
};
constexpr uint32_t k_end_of_stream = 4;

// One output entry as the game takes it.
struct output {
    int32_t slot = -1;
    int64_t time = 0;
    uint32_t flags = 0;
    int32_t size = 0;  // the Buffer's size
    std::string bytes; // NV12 packed (rows of the picture only) or PCM
};

class Guest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Guest memory for the test: zeroed, 64-byte aligned.
    uint64_t mem(uint64_t size);
    uint64_t text(const std::string &s);
    // A row of the `.hle` table by name; its x0.
    uint64_t row(const char *name, uint64_t x0 = 0, uint64_t x1 = 0, uint64_t x2 = 0);
    // Virtual slot `slot` of obj, through its table's stub and rt_dispatch.
    uint64_t vcall(uint64_t obj, int slot, uint64_t x1 = 0, uint64_t x2 = 0, uint64_t x3 = 0, uint64_t x4 = 0,
                   uint64_t x5 = 0);
    template <class T> static T get(uint64_t a)
    {
        T v;
        std::memcpy(&v, reinterpret_cast<const void *>(a), sizeof v);
        return v;
    }
    template <class T> static void put(uint64_t a, T v) { std::memcpy(reinterpret_cast<void *>(a), &v, sizeof v); }

    uint64_t media();
    int find_int(uint64_t media, const char *key);        // -1 when absent
    std::string find_text(uint64_t media, const char *key); // "" when absent
    // An extractor over romfs/<relative> (x0 of the source slot in *rc).
    uint64_t extractor(const std::string &relative, uint64_t *rc = nullptr);
    // A configured, started decoder for track `track` of ex (selected).
    uint64_t decoder(uint64_t ex, int track, uint64_t events = 0);
    // Every sample of ex through the decoders (decoders[i] takes track
    // tracks[i], by default track i), outputs taken and released as they
    // come; the end of stream sent after the last sample.
    std::vector<std::vector<output>> play(uint64_t ex, const std::vector<uint64_t> &decoders,
                                          std::vector<int> tracks = {});

    // Objects made by extractor() and decoder() are destroyed in TearDown
    // (their guest buffers back to the pool); forget() drops them when
    // something else (the reset row) already closed them.
    void forget() { made_.clear(); }

    guest_cpu cpu{};
    std::string err; // standard error of the test, after TearDown
private:
    uint64_t next_ = 0;
    std::vector<uint64_t> made_;
};

}  // namespace movie_kit
