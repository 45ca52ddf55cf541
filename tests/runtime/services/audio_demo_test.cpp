// The demo game's audio scenario through the program, on SDL's disk audio
// driver: the driver's file holds exactly the mix computed here from the
// game's RomFS data (a PCM voice through a sub-mix, an ADPCM voice into the
// final mix, volumes 1/2 to 1/8), then the output's three buffers; the
// game's CRC of each Opus packet's samples equals libopus's own decode.
#include <gtest/gtest.h>

#include <opus/opus.h>
#include <zlib.h>

#include <regex>

#include "tests/runtime/services/audio_test_util.h"
#include "tests/support/test_util.h"

namespace {

template <class T>
std::vector<T> load(const std::string &path)
{
    bool ok = false;
    const std::string s = tavo_test::read_file(path, &ok);
    EXPECT_TRUE(ok) << path;
    std::vector<T> v(s.size() / sizeof(T));
    std::memcpy(v.data(), s.data(), v.size() * sizeof(T));
    return v;
}

using frame = std::pair<float, float>;

std::vector<frame> sounding(const std::vector<float> &interleaved)
{
    std::vector<frame> out;
    for (size_t i = 0; i + 1 < interleaved.size(); i += 2)
        if (interleaved[i] != 0.0f || interleaved[i + 1] != 0.0f) out.push_back({interleaved[i], interleaved[i + 1]});
    return out;
}

TEST(AudioDemo, TheMixTheOutputAndTheOpusPacketsThroughTheProgram)
{
    const std::string audio = tavo_test::package_dir() + "/targets/romfs/audio/";
    const std::vector<int16_t> pcm = load<int16_t>(audio + "pcm.raw");
    const std::vector<uint8_t> adpcm = load<uint8_t>(audio + "adpcm.bin");
    const std::vector<int16_t> coefs = load<int16_t>(audio + "adpcm_coefs.bin");
    const std::vector<int16_t> ctx = load<int16_t>(audio + "adpcm_ctx.bin");
    const std::vector<int16_t> out = load<int16_t>(audio + "out.raw");
    const std::vector<uint8_t> packets = load<uint8_t>(audio + "packets.bin");
    ASSERT_EQ(coefs.size(), 16u);
    ASSERT_EQ(ctx.size(), 3u);

    tavo_test::TempDir dir;
    tavo_test::RunOptions opt;
    opt.cwd = tavo_test::package_dir();
    opt.set_env = {{"TAVO_DEMO_SCENARIO", "audio"},
                   {"SDL_AUDIO_DRIVER", "disk"},
                   {"SDL_AUDIO_DISK_OUTPUT_FILE", dir.file("sdl.raw")}};
    opt.unset_env = {"TOLVENAR_NO_AUDIO", "TAVO_DETERMINISTIC", "TAVO_STRICT", "TOLVENAR_AUDIO_GAIN",
                     "TOLVENAR_AUDIO_SOLO", "TOLVENAR_GAME_LIB", "TOLVENAR_DATA_ROOT"};
    const tavo_test::RunResult r = tavo_test::run({tavo_test::package_dir() + "/build/tavo", "targets"}, opt);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("[demo] audio: renderer updated, voice 0 played " + std::to_string(pcm.size()) +
                         " samples, 1 buffer consumed\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[demo] audio: output released 3 buffers: 100 101 102\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[demo] audio: 0 failures\n"), std::string::npos) << r.err;

    // The mix: both voices start in the same frame, three samples late (the
    // resampler's history); L = pcm/4 + adpcm/8, R = pcm/8 + adpcm/4.
    int h1 = ctx[1], h2 = ctx[2];
    const std::vector<int16_t> dec = audio_test::adpcm_reference(adpcm, adpcm.size() / 8 * 14, coefs.data(), h1, h2);
    std::vector<float> want_raw;
    for (size_t t = 0; t < std::max(pcm.size(), dec.size()); t++) {
        const double p = t < pcm.size() ? pcm[t] : 0, a = t < dec.size() ? dec[t] : 0;
        want_raw.push_back((float)((p / 4 + a / 8) / 32768));
        want_raw.push_back((float)((p / 8 + a / 4) / 32768));
    }
    for (int16_t s : out) want_raw.push_back((float)(s / 32768.0));
    const std::vector<frame> want = sounding(want_raw);

    const std::vector<float> file = load<float>(dir.file("sdl.raw"));
    const std::vector<frame> got = sounding(file);
    ASSERT_EQ(got.size(), want.size()) << "sounding frames in the file";
    size_t wrong = 0, first = 0;
    for (size_t i = 0; i < want.size(); i++)
        if (got[i] != want[i] && !wrong++) first = i;
    EXPECT_EQ(wrong, 0u) << "first at frame " << first;

    // Opus: the game's CRC of each packet's samples, against libopus.
    int err = 0;
    OpusDecoder *d = opus_decoder_create(48000, 2, &err);
    std::vector<int16_t> buf(5760 * 2);
    int n = 0;
    for (size_t off = 0; off + 8 <= packets.size(); n++) {
        const uint32_t size = (uint32_t)packets[off] << 24 | packets[off + 1] << 16 | packets[off + 2] << 8 |
                              packets[off + 3];
        const int samples = opus_decode(d, packets.data() + off + 8, (opus_int32)size, buf.data(), 5760, 0);
        ASSERT_GT(samples, 0);
        const uint32_t crc = (uint32_t)crc32(0, reinterpret_cast<const Bytef *>(buf.data()), (uInt)samples * 4);
        char line[128];
        std::snprintf(line, sizeof line, "[demo] audio: opus %d: %u bytes, %d samples, crc %08x\n", n, size + 8,
                      samples, crc);
        EXPECT_NE(r.err.find(line), std::string::npos) << line;
        off += size + 8;
    }
    opus_decoder_destroy(d);
    EXPECT_EQ(n, 25);
}

}  // namespace
