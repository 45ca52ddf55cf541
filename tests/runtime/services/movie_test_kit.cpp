/*
 * Builds test movies with the system ffmpeg into a RomFS folder shared by the whole process, and
 * uses ffprobe and ffmpeg output as the expected results. It also drives the library's MediaData,
 * Extractor and Decoder objects from a fixture that plays the guest. Guest memory is a bump
 * allocator that starts at a fixed address and is reset by every SetUp. row() calls a named `.hle`
 * entry directly with x0..x2, while vcall() reads a slot address from the object's table and runs
 * it through rt_dispatch. extractor() and decoder() record their objects so TearDown can destroy
 * them, decoders first. play() feeds every sample into the decoders and collects their outputs
 * until each decoder reports end of stream.
 */
#include "tests/runtime/services/movie_test_kit.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "runtime/core/boot.h"
#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/dispatch/hle.h"
#include "tests/support/test_util.h"

namespace movie_kit {

const char *const k_media_new = "_ZN5movie9MediaDataC1Ev";
const char *const k_media_delete = "_ZN5movie9MediaDataD1Ev";
const char *const k_find_int32 = "_ZNK5movie9MediaData9FindInt32EPKcPi";
const char *const k_find_string = "_ZNK5movie9MediaData10FindStringEPKcPS2_";
const char *const k_buffer_new = "_ZN5movie6BufferC1Ev";
const char *const k_buffer_over = "_ZN5movie6BufferC1EPvm";
const char *const k_extractor_new = "_ZN5movie9ExtractorC1ENS_13ContainerTypeE";
const char *const k_decoder_new = "_ZN5movie7DecoderC1ENS_11DecoderTypeENS_19DecoderOutputFormatENS_11DecoderModeEi";

namespace {

constexpr uint64_t k_mem = 0x72c0000000ull; // guest memory of these tests
// Size of the test's guest memory window (16 MiB); mem() fails the test once its bump pointer
// passes k_mem + k_mem_size.
constexpr uint64_t k_mem_size = 0x1000000ull;
// Put in x30 by every vcall, so the dispatched slot returns to this fixed address.
constexpr uint64_t k_site = 0x7000000100ull;

// A function-local static, so the temporary directory is made on first use and lives for the whole
// process; romfs() and ffmpeg_output() both write inside it.
tavo_test::TempDir &folder()
{
    static tavo_test::TempDir d;
    return d;
}

// Splits each line on '|' and each field at its first '=', so "stream_index=0|pts_time=0.033000"
// becomes {stream_index: "0", pts_time: "0.033000"}; fields without '=' are dropped and lines with
// none add no row.
std::vector<std::map<std::string, std::string>> compact(const std::string &text)
{
    std::vector<std::map<std::string, std::string>> rows;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::map<std::string, std::string> row;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '|')) {
            const size_t eq = field.find('=');
            if (eq != std::string::npos) row[field.substr(0, eq)] = field.substr(eq + 1);
        }
        if (!row.empty()) rows.push_back(row);
    }
    return rows;
}

// "0.033000" seconds as microseconds, exactly.
int64_t micros(const std::string &t)
{
    // Works on the digits to avoid floating-point rounding; "0.033000" gives 0*1000000 + 33000,
    // "1.5" pads its fraction to "500000" for 1500000, and "-0.5" gives -500000; digits past six
    // are cut off, and std::stoll throws when the integer part is empty or not a number (such as
    // "N/A").
    const bool neg = !t.empty() && t[0] == '-';
    const std::string s = neg ? t.substr(1) : t;
    const size_t dot = s.find('.');
    std::string frac = dot == std::string::npos ? "" : s.substr(dot + 1);
    frac.resize(6, '0');
    const int64_t us = std::stoll(s.substr(0, dot)) * 1000000 + std::stoll(frac.substr(0, 6));
    return neg ? -us : us;
}

tavo_test::RunResult tool(const std::vector<std::string> &argv)
{
    tavo_test::RunOptions opt;
    // Each ffmpeg and ffprobe run in this kit gets up to 300 seconds.
    opt.timeout_s = 300;
    return tavo_test::run(argv, opt);
}

}  // namespace

const std::string &romfs()
{
    // The lambda runs once per process: it creates romfs/movie and points g_romfs_dir at a strdup
    // copy, which keeps the path valid after the local strings are gone.
    static const std::string dir = [] {
        const std::string d = folder().file("romfs");
        tavo_test::run({"/bin/mkdir", "-p", d + "/movie"});
        g_romfs_dir = strdup(d.c_str());
        return d;
    }();
    return dir;
}

std::string make(const std::string &name, const std::vector<std::string> &args)
{
    // The cache is keyed on the name alone, so a second call with the same name but other args
    // returns the first path without running ffmpeg.
    static std::map<std::string, std::string> made;
    const auto it = made.find(name);
    if (it != made.end()) return it->second;
    const std::string path = romfs() + "/" + name;
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-threads", "2"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(path);
    const tavo_test::RunResult r = tool(argv);
    // A failure is not stored in `made`, so a later call with the same name runs ffmpeg again.
    if (r.exit_code != 0) {
        ADD_FAILURE() << "ffmpeg could not make " << name << ": " << r.err;
        return "";
    }
    return made[name] = path;
}

std::string make_av(const std::string &name, const std::string &vcodec, int w, int h, const std::string &pf,
                    double seconds, int gop, int channels)
{
    // std::to_string prints six decimals, so 2.0 seconds becomes "2.000000" in both lavfi source
    // durations.
    const std::string d = std::to_string(seconds);
    // testsrc (RGB) keeps odd sizes that testsrc2 would round.
    return make(name, {"-f", "lavfi", "-i",
                       "testsrc=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=30:duration=" + d,
                       "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + d, "-vf",
                       "format=" + pf, "-c:v", vcodec, "-g", std::to_string(gop), "-deadline", "realtime",
                       "-cpu-used", "8", "-c:a", "libvorbis", "-ac", std::to_string(channels), "-shortest"});
}

std::vector<probe_packet> probe_packets(const std::string &path, const std::string &read_intervals)
{
    std::vector<std::string> argv = {"/usr/bin/ffprobe", "-v", "error", "-show_data_hash", "adler32",
                                     "-show_entries", "packet=stream_index,pts_time,dts_time,size,data_hash",
                                     "-of", "compact=p=0:nk=0"};
    // -read_intervals is passed only when the caller gives one, so the default probes every
    // packet.
    if (!read_intervals.empty()) argv.insert(argv.end(), {"-read_intervals", read_intervals});
    argv.push_back(path);
    const tavo_test::RunResult r = tool(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<probe_packet> out;
    for (auto &row : compact(r.out)) {
        probe_packet p;
        p.stream = std::stoi(row["stream_index"]);
        // Packets whose pts is "N/A" take their dts instead; if both are "N/A", micros throws.
        p.time_us = micros(row["pts_time"] != "N/A" ? row["pts_time"] : row["dts_time"]);
        p.size = std::stoll(row["size"]);
        const std::string &h = row["data_hash"];
        // data_hash reads "adler32:xxxxxxxx" and only the part after the colon is kept; without a
        // colon, npos + 1 wraps to 0 and the whole string is kept.
        p.adler32 = h.substr(h.find(':') + 1);
        out.push_back(p);
    }
    return out;
}

std::vector<std::map<std::string, std::string>> probe_streams(const std::string &path)
{
    const tavo_test::RunResult r = tool(
        {"/usr/bin/ffprobe", "-v", "error", "-show_entries",
         "stream=index,codec_type,codec_name,width,height,sample_rate,channels,avg_frame_rate:format=duration", "-of",
         "compact=p=0:nk=0", path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The last map holds only the format's duration, after one map per stream.
    return compact(r.out);
}

std::string ffmpeg_output(const std::string &path, const std::vector<std::string> &args)
{
    // Every call writes to the same file, so each result replaces the last; because the name has
    // no media extension, args must choose the format (for example with -f).
    const std::string out = folder().file("ffmpeg.out");
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-i", path};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(out);
    const tavo_test::RunResult r = tool(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return tavo_test::read_file(out);
}

std::string adler32(const uint8_t *p, size_t n)
{
    char hex[9];
    // adler32(0, nullptr, 0) yields zlib's starting value, and %08lx pads to eight lowercase hex
    // digits so the result compares equal to probe_packet::adler32.
    std::snprintf(hex, sizeof hex, "%08lx", ::adler32(::adler32(0, nullptr, 0), p, (uInt)n));
    return hex;
}

/* ---- the guest fixture ---- */

void Guest::SetUp()
{
    // Makes sure the folder exists and g_romfs_dir is set before the library opens any rom:/ path.
    romfs();
    // Every test hands out the same addresses again, starting at k_mem.
    next_ = k_mem;
    // Only the first 64 KiB is cleared here; mem() zeroes each block as it hands it out.
    std::memset(reinterpret_cast<void *>(k_mem), 0, 0x10000);
    cpu = guest_cpu{};
    // Captured here and read back into err in TearDown.
    testing::internal::CaptureStderr();
}

void Guest::TearDown()
{
    // Only objects whose second word is non-zero are destroyed; decoders sit at the front of
    // made_, so they go before the extractors.
    for (uint64_t obj : made_)
        if (get<uint64_t>(obj + 8)) vcall(obj, 0); // both classes destroy in slot 0
    made_.clear();
    err = testing::internal::GetCapturedStderr();
}

uint64_t Guest::mem(uint64_t size)
{
    const uint64_t a = next_;
    // Blocks are rounded up to 64 bytes: 8 takes 64, 65 takes 128, and 0 takes nothing, so the
    // next call returns the same address.
    next_ += (size + 63) & ~63ull;
    // Running past the window only fails the test; the address is still returned and written.
    EXPECT_LE(next_, k_mem + k_mem_size);
    std::memset(reinterpret_cast<void *>(a), 0, size);
    return a;
}

uint64_t Guest::text(const std::string &s)
{
    const uint64_t a = mem(s.size() + 1);
    std::memcpy(reinterpret_cast<void *>(a), s.c_str(), s.size() + 1);
    return a;
}

uint64_t call_row(guest_cpu *cpu, const char *name, uint64_t x0, uint64_t x1, uint64_t x2)
{
    // A missing row fails the test and returns ~0 without touching the registers.
    hle_fn fn = hle_lookup_impl(name);
    EXPECT_NE(fn, nullptr) << name;
    if (!fn) return ~0ull;
    cpu->x[0] = x0;
    cpu->x[1] = x1;
    cpu->x[2] = x2;
    fn(cpu);
    return cpu->x[0];
}

uint64_t Guest::row(const char *name, uint64_t x0, uint64_t x1, uint64_t x2) { return call_row(&cpu, name, x0, x1, x2); }

uint64_t Guest::vcall(uint64_t obj, int slot, uint64_t x1, uint64_t x2, uint64_t x3, uint64_t x4, uint64_t x5)
{
    const uint64_t args[6] = {obj, x1, x2, x3, x4, x5};
    std::memcpy(cpu.x, args, sizeof args);
    cpu.x[30] = k_site;
    // The object's first word is its table address, and the slot's entry sits at table + 8*slot
    // (slot 15 reads table+120); rt_dispatch runs from there and leaves the result in x0.
    cpu.pc = get<uint64_t>(get<uint64_t>(obj) + 8ull * (uint64_t)slot);
    rt_dispatch(&cpu);
    return cpu.x[0];
}

uint64_t Guest::media()
{
    // MediaData objects are not recorded in made_, so TearDown never destroys them.
    const uint64_t m = mem(8);
    row(k_media_new, m);
    return m;
}

int Guest::find_int(uint64_t m, const char *key)
{
    const uint64_t v = mem(8);
    // FindInt32 counts as found only when it returns 1; a stored value of -1 looks the same as an
    // absent key.
    return row(k_find_int32, m, text(key), v) == 1 ? get<int32_t>(v) : -1;
}

std::string Guest::find_text(uint64_t m, const char *key)
{
    const uint64_t v = mem(8);
    // When found, the out slot holds a pointer to a NUL-terminated guest string, which is copied
    // out.
    return row(k_find_string, m, text(key), v) == 1 ? std::string(reinterpret_cast<const char *>(get<uint64_t>(v)))
                                                     : std::string();
}

uint64_t Guest::extractor(const std::string &relative, uint64_t *rc)
{
    const uint64_t ex = mem(16);
    row(k_extractor_new, ex);
    // Recorded before the source call, so the extractor is destroyed in TearDown even if opening
    // the file fails.
    made_.push_back(ex);
    const uint64_t r = vcall(ex, EX_SOURCE, 0, text("rom:/" + relative));
    if (rc) *rc = r;
    return ex;
}

uint64_t Guest::decoder(uint64_t ex, int track, uint64_t events)
{
    const uint64_t m = media();
    // The track's format is read into a fresh MediaData, which later configures the decoder.
    EXPECT_EQ(vcall(ex, EX_TRACK_FORMAT, (uint64_t)track, m), 0u);
    EXPECT_EQ(vcall(ex, EX_SELECT, (uint64_t)track), 0u);
    const uint64_t d = mem(16);
    row(k_decoder_new, d);
    made_.insert(made_.begin(), d); // before the extractors
    EXPECT_EQ(vcall(d, DEC_CONFIGURE, m), 0u);
    if (events) vcall(d, DEC_EVENTS, events);
    vcall(d, DEC_START);
    return d;
}

namespace {

// The NV12 picture of an output buffer, rows packed as ffmpeg writes them.
std::string packed_nv12(uint64_t base, int w, int h, int stride, int uv)
{
    // Y rows keep w of their stride bytes; UV rows start uv bytes past base, cover (h+1)/2 rows
    // and keep w rounded up to even. For w=5 and h=3 that is 3*5 + 2*6 = 27 bytes.
    std::string s;
    const char *p = reinterpret_cast<const char *>(base);
    for (int r = 0; r < h; r++) s.append(p + (size_t)r * stride, (size_t)w);
    for (int r = 0; r < (h + 1) / 2; r++) s.append(p + uv + (size_t)r * stride, (size_t)(w + 1) / 2 * 2);
    return s;
}

}  // namespace

std::vector<std::vector<output>> Guest::play(uint64_t ex, const std::vector<uint64_t> &decoders, std::vector<int> tracks)
{
    const size_t n = decoders.size();
    // Decoders without a given track take their own index as the track.
    for (int i = (int)tracks.size(); i < (int)n; i++) tracks.push_back(i);
    struct geometry {
        bool video;
        int w, h, stride, uv;
    };
    std::vector<geometry> geo(n);
    for (size_t i = 0; i < n; i++) {
        const uint64_t m = media();
        vcall(decoders[i], DEC_OUTPUT_FORMAT, m);
        // Outputs are treated as video only when the mime is "video/raw"; audio gets -1 for the
        // four fields it does not have.
        geo[i] = {find_text(m, "mime") == "video/raw", find_int(m, "width"), find_int(m, "height"),
                  find_int(m, "nv12-y-stride"), find_int(m, "nv12-uv-offset")};
    }
    // o is shared scratch: +0 the sample's track, +8 the input slot, +16 the sample time,
    // +24/+32/+40 the output slot, time and flags.
    const uint64_t in = mem(40), outb = mem(40), o = mem(64);
    std::vector<std::vector<output>> result(n);
    std::vector<int64_t> last(n, 0);
    std::vector<bool> eos_sent(n, false), ended(n, false);
    bool input_done = false;
    // The loop is capped, so a decoder that never signals end of stream ends the call with what
    // was collected so far.
    for (int loop = 0; loop < 1000000; loop++) {
        bool all = true;
        for (size_t i = 0; i < n; i++) all = all && ended[i];
        if (all) break;
        if (!input_done && vcall(ex, EX_SAMPLE_TRACK, o) != 0) input_done = true;
        const auto which = std::find(tracks.begin(), tracks.end(), get<int32_t>(o));
        const size_t t = (size_t)(which - tracks.begin());
        // If the decoder has no free input slot, the sample is not read or advanced; it is tried
        // again on the next pass, after the outputs below have been drained.
        if (!input_done && t < n && vcall(decoders[t], DEC_ACQUIRE_INPUT, o + 8) == 0) {
            const int32_t idx = get<int32_t>(o + 8);
            vcall(decoders[t], DEC_INPUT_BUFFER, (uint64_t)idx, in);
            EXPECT_EQ(vcall(ex, EX_READ, in), 0u);
            vcall(ex, EX_SAMPLE_TIME, o + 16);
            last[t] = get<int64_t>(o + 16);
            // The input buffer's size comes from offset 20, the same field that gives an output
            // Buffer's size.
            EXPECT_EQ(vcall(decoders[t], DEC_SEND, (uint64_t)idx, 0, (uint64_t)get<int32_t>(in + 20), (uint64_t)last[t]),
                      0u);
            vcall(ex, EX_ADVANCE);
        }
        for (size_t i = 0; i < n; i++) {
            if (input_done && !eos_sent[i] && vcall(decoders[i], DEC_ACQUIRE_INPUT, o + 8) == 0) {
                // The end of stream is an empty buffer carrying the track's last sample time; it
                // is sent once per decoder and retried on each pass until an input slot is free.
                vcall(decoders[i], DEC_SEND, (uint64_t)get<int32_t>(o + 8), 0, 0, (uint64_t)last[i], k_end_of_stream);
                eos_sent[i] = true;
            }
            while (!ended[i] && vcall(decoders[i], DEC_ACQUIRE_OUTPUT, o + 24, o + 32, o + 40) == 0) {
                output e;
                e.slot = get<int32_t>(o + 24);
                e.time = get<int64_t>(o + 32);
                e.flags = get<uint32_t>(o + 40);
                // A new Buffer is constructed in outb for every output before the decoder fills
                // it; its data pointer is at +0 and its size at +20.
                row(k_buffer_new, outb);
                vcall(decoders[i], DEC_OUTPUT_BUFFER, (uint64_t)e.slot, outb);
                const uint64_t base = get<uint64_t>(outb);
                const int32_t size = e.size = get<int32_t>(outb + 20);
                if (e.flags & k_end_of_stream) {
                    ended[i] = true;
                    EXPECT_EQ(size, 0);
                } else if (geo[i].video) {
                    e.bytes = packed_nv12(base, geo[i].w, geo[i].h, geo[i].stride, geo[i].uv);
                } else {
                    e.bytes.assign(reinterpret_cast<const char *>(base), (size_t)size);
                }
                // Each slot is released right after its bytes are copied, so the decoder can reuse
                // it.
                vcall(decoders[i], DEC_RELEASE, (uint64_t)e.slot);
                result[i].push_back(e);
            }
        }
    }
    return result;
}

}  // namespace movie_kit
