// The capture tool as a child process: a copy of ombrel beside the stand-in
// FidelityFX library in a temporary folder, on vkd3d over lavapipe. What the
// library received, what the trace says and what the output holds are
// compared with what the command line asked for.
#include "tools/ombrel/ombrel_driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <map>

#include "tests/support/test_util.h"
#include "tests/tools/ombrel/d3d12_fixture.h"
#include "tools/ombrel/ombrel_trace.h"

namespace {

using tavo_test::TempDir;

// ---- Pure steps ----

struct ArgsCase {
    // The positional arguments alone: argc is the vector's size and argv[0] is already the
    // pattern, so the empty case yields every default.
    std::vector<const char *> argv;
    const char *pattern;
    // Expected render width and height, then output width and height, each compared with the
    // parsed ombrel_args field of the same meaning.
    uint32_t rw, rh, ow, oh;
    int frames;
    bool noise;
};

TEST(OmbrelArgs, PositionalGroups)
{
    // Each row adds one argument to the defaults of the first row (FSR4, 1280x720, 1920x1080, 4
    // frames, no noise). Only the exact lowercase word "noise" turns noise on, so "Noise" leaves
    // it off. A size keeps each number that parses: "800" sets width 800 and keeps height 720, and
    // "640xtall" sets width 640 and keeps height 1080.
    const ArgsCase cases[] = {
        {{}, "FSR4", 1280, 720, 1920, 1080, 4, false},
        {{"X"}, "X", 1280, 720, 1920, 1080, 4, false},
        {{"X", "800x600"}, "X", 800, 600, 1920, 1080, 4, false},
        {{"X", "800x600", "1000x500"}, "X", 800, 600, 1000, 500, 4, false},
        {{"X", "800x600", "1000x500", "2"}, "X", 800, 600, 1000, 500, 2, false},
        {{"X", "800x600", "1000x500", "2", "noise"}, "X", 800, 600, 1000, 500, 2, true},
        {{"X", "800x600", "1000x500", "2", "Noise"}, "X", 800, 600, 1000, 500, 2, false},
        // Sizes read as far as they parse; frames that do not parse are 0.
        {{"X", "800"}, "X", 800, 720, 1920, 1080, 4, false},
        {{"X", "big", "640xtall"}, "X", 1280, 720, 640, 1080, 4, false},
        {{"X", "8x8", "8x8", "many"}, "X", 8, 8, 8, 8, 0, false},
        {{"X", "8x8", "8x8", "0"}, "X", 8, 8, 8, 8, 0, false},
    };
    for (const ArgsCase &c : cases) {
        ombrel_args a = ombrel_parse_args(int(c.argv.size()), c.argv.data());
        std::string what = std::to_string(c.argv.size()) + " args";
        EXPECT_EQ(a.pattern, c.pattern) << what;
        EXPECT_EQ(a.render_w, c.rw) << what;
        EXPECT_EQ(a.render_h, c.rh) << what;
        EXPECT_EQ(a.output_w, c.ow) << what;
        EXPECT_EQ(a.output_h, c.oh) << what;
        EXPECT_EQ(a.frames, c.frames) << what;
        EXPECT_EQ(a.noise, c.noise) << what;
    }
    // Only noise and the render size are set, so the name shows the noise_ prefix, the render size
    // 960x540 and the default output size 1920x1080.
    ombrel_args n;
    n.noise = true;
    n.render_w = 960;
    n.render_h = 540;
    EXPECT_EQ(ombrel_capture_name(n), "noise_capture_960x540_1920x1080");
}

TEST(OmbrelNoise, HalfTruncatesAndGeneratorSequence)
{
    // Pairs of a float and the half-precision bits ombrel_half must return. The mantissa is cut,
    // not rounded, so 1 + 1/1024 + 3/4096 still gives 0x3C01 rather than 0x3C02. 65504, the
    // largest finite half, gives 0x7BFF.
    struct {
        float f;
        uint16_t h;
    } halves[] = {
        {1.0f, 0x3C00}, {1.5f, 0x3E00}, {-2.0f, 0xC000}, {0.0f, 0x0000}, {-0.0f, 0x8000},
        {1e-6f, 0x0000},                                // exponent at most 112: zero
        {-1e-6f, 0x8000},                               // with its sign
        {1.0f + 1.0f / 1024 + 1.0f / 4096, 0x3C01},      // truncated, not rounded up
        {1.0f + 1.0f / 1024 + 3.0f / 4096, 0x3C01},      // still truncated
        {65504.0f, 0x7BFF},
    };
    for (auto &c : halves)
        EXPECT_EQ(ombrel_half(c.f), c.h) << c.f;
    // The first states from 12345 are 0x05391c44, 0x043c7ad3, 0x8b0c4216.
    ombrel_noise n;
    // Each call returns the top 24 bits of the new state over 2^24, a value in [0, 1). For
    // example, 0x05391c44 >> 8 is 342300, which gives about 0.0204.
    EXPECT_FLOAT_EQ(ombrel_noise_next(&n), float(0x05391c44u >> 8) / 16777216.0f);
    EXPECT_FLOAT_EQ(ombrel_noise_next(&n), float(0x043c7ad3u >> 8) / 16777216.0f);
    EXPECT_FLOAT_EQ(ombrel_noise_next(&n), float(0x8b0c4216u >> 8) / 16777216.0f);
    // A colour pixel takes three values and has alpha 1.
    ombrel_noise m;
    uint16_t px[4];
    // One pixel is four halves, 8 bytes. Red is the first draw scaled by 1.5 and alpha is the
    // constant 0x3C00 (1.0). The state afterwards equals the third state, so each pixel uses
    // exactly three draws.
    ombrel_noise_color_row(&m, reinterpret_cast<uint8_t *>(px), 1);
    EXPECT_EQ(px[0], ombrel_half(1.5f * (float(0x05391c44u >> 8) / 16777216.0f)));
    EXPECT_EQ(px[3], 0x3C00);
    EXPECT_EQ(m.state, 0x8b0c4216u);

    // The x jitter steps by 0.25 through four positions and then repeats, so frame 4 gets frame
    // 0's -0.375.
    const float jitter[] = {-0.375f, -0.125f, 0.125f, 0.375f, -0.375f};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(ombrel_jitter_x(i), jitter[i]) << i;
    // The pitch is width times bytes per pixel, rounded up. 1920 * 8 = 15360 is kept and 100 * 8 =
    // 800 becomes 1024. 2^31 * 8 needs 64 bits.
    EXPECT_EQ(ombrel_row_pitch(1920, 8), 15360u);
    EXPECT_EQ(ombrel_row_pitch(100, 8), 1024u);
    EXPECT_EQ(ombrel_row_pitch(0x80000000ull, 8), 0x400000000ull);   // no 32-bit wrap

    // Wide strings become UTF-8: é takes two bytes, the euro sign three and the emoji four. A lone
    // surrogate and a value above 0x10FFFF each become U+FFFD (EF BF BD), and null gives an empty
    // string.
    EXPECT_EQ(ombrel_utf8(L"plain"), "plain");
    EXPECT_EQ(ombrel_utf8(L"\u00e9\u20ac\U0001F600"), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    const wchar_t bad[] = {wchar_t(0xD800), wchar_t(0x110000), 0};
    EXPECT_EQ(ombrel_utf8(bad), "\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(ombrel_utf8(nullptr), "");
}

// ---- The tool as a child process ----

std::string env(const char *name)
{
    // An unset variable reads as an empty string rather than null, so the copies that use it then
    // fail under EXPECT_TRUE.
    const char *v = getenv(name);
    return v ? v : "";
}

using Libs = std::map<std::string, std::string>;

struct Tool {
    TempDir dir;
    // libs: fixture variant -> the name it gets beside the tool.
    explicit Tool(const std::map<std::string, std::string> &libs)
    {
        // This is EXPECT, not ASSERT: a failed copy marks the test failed but the constructor
        // still finishes.
        EXPECT_TRUE(tavo_test::copy_file(env("OMBREL"), dir.file("ombrel")));
        // Each variant names a build of the fixture, ffx_fixture_<variant>.so under
        // OMBREL_FIXTURES (full, no_create or no_dispatch), which is copied under the upscaler or
        // loader name.
        for (const auto &[variant, name] : libs)
            EXPECT_TRUE(tavo_test::copy_file(env("OMBREL_FIXTURES") + "/ffx_fixture_" + variant + ".so",
                                             dir.file(name)));
    }
    tavo_test::RunResult run(std::vector<std::string> args, tavo_test::RunOptions opt = {})
    {
        // The tool's own path goes first as argv[0]. args is taken by value, so the caller's
        // vector is left as it was.
        args.insert(args.begin(), dir.file("ombrel"));
        // A timeout of 240 seconds replaces any the caller set.
        opt.timeout_s = 240;
        // Unless the test sets OMBREL_SUBDIR, it is removed from the child's environment, so a
        // value in the runner's environment cannot move the capture folder.
        if (!opt.set_env.count("OMBREL_SUBDIR"))
            opt.unset_env.push_back("OMBREL_SUBDIR");
        tavo_test::RunResult r = tavo_test::run(args, opt);
        // ombrel.log is read after every run and replaces the previous text, so log holds the
        // latest run's log.
        log = tavo_test::read_file(dir.file("ombrel.log"));
        return r;
    }
    std::string log;
};

// The file names the tool looks for beside itself; a fixture variant copied under one of them
// plays that library.
const char *const UPSCALER = "amd_fidelityfx_upscaler_dx12.so";
const char *const LOADER = "amd_fidelityfx_loader_dx12.so";

bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

// The text of each MARK line in trace order, from "frame 0" up to "end".
std::vector<std::string> marks(const std::vector<ombrel_trace_line> &lines)
{
    std::vector<std::string> m;
    for (const ombrel_trace_line &l : lines)
        if (l.piece == OMBREL_MARK)
            m.push_back(l.text(0));
    return m;
}

// Descriptions the fixture logged: "<call> type=0x.. <hex>".
struct Logged {
    // The first word of the line: query, create, configure or dispatch.
    std::string call;
    uint64_t type;
    // The description's bytes as the fixture received them, one byte per pair of hex digits.
    std::vector<uint8_t> bytes;
    // Reads a T at byte offset off. An offset past the end of the dump gives a zero T, so a short
    // dump fails the comparison instead of reading past the vector.
    template <typename T> T at(size_t off) const
    {
        T v{};
        if (off + sizeof(T) <= bytes.size())
            memcpy(&v, bytes.data() + off, sizeof(T));
        return v;
    }
};

std::vector<Logged> fixture_log(const std::string &text)
{
    std::vector<Logged> out;
    size_t at = 0;
    while (at < text.size()) {
        // Reads line by line. A last line without a newline still counts, since substr up to npos
        // takes the rest and at then ends the loop.
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        char call[32];
        unsigned long long type;
        int used = 0;
        // %n stores how many characters were read, through the space after the type. Lines without
        // a type, such as "destroy" or "setup failed: ...", are skipped.
        if (sscanf(line.c_str(), "%31s type=0x%llx %n", call, &type, &used) < 2 || !used)
            continue;
        Logged l{call, type, {}};
        // Takes two hex digits per byte from where the scan stopped; k + 1 < size leaves out a
        // trailing lone digit.
        for (size_t k = size_t(used); k + 1 < line.size(); k += 2)
            l.bytes.push_back(uint8_t(std::stoi(line.substr(k, 2), nullptr, 16)));
        out.push_back(l);
    }
    return out;
}

// Every ROOTSIG's dump deserializes through vkd3d into what its lines say.
void expect_roots_match(const std::string &folder, const std::vector<ombrel_trace_line> &lines)
{
    // Counted so the check fails if the trace has no ROOTSIG line at all.
    int roots = 0;
    for (size_t k = 0; k < lines.size(); k++) {
        if (lines[k].piece != OMBREL_ROOTSIG)
            continue;
        roots++;
        char name[64];
        // The dump's file name is the line's field 1 written as 16 hex digits.
        snprintf(name, sizeof name, "/root_%016llx.bin", (unsigned long long)lines[k].unum(1));
        std::string blob = tavo_test::read_file(folder + name);
        ID3D12VersionedRootSignatureDeserializer *des = nullptr;
        // An ASSERT inside a void helper returns from the helper only; the calling test carries
        // on.
        ASSERT_TRUE(SUCCEEDED(D3D12CreateVersionedRootSignatureDeserializer(
            blob.data(), blob.size(), &IID_ID3D12VersionedRootSignatureDeserializer, (void **)&des)));
        const D3D12_VERSIONED_ROOT_SIGNATURE_DESC *vd = nullptr;
        // The description is requested at version 1.1, so blobs serialized at 1.0 are converted
        // and compared the same way.
        ASSERT_TRUE(SUCCEEDED(ID3D12VersionedRootSignatureDeserializer_GetRootSignatureDescAtVersion(
            des, D3D_ROOT_SIGNATURE_VERSION_1_1, &vd)));
        const D3D12_ROOT_SIGNATURE_DESC1 &d = vd->Desc_1_1;
        std::vector<const ombrel_trace_line *> params, samplers;
        // The root signature's children are the lines right after it whose parent is its index.
        // Parameters go to params and every other child goes to samplers. The scan stops at the
        // first line with another parent.
        for (size_t j = k + 1; j < lines.size() && lines[j].parent == int(k); j++)
            (lines[j].piece == OMBREL_ROOT_PARAM ? params : samplers).push_back(&lines[j]);
        // The counts must match before params[p] and samplers[s] are indexed.
        ASSERT_EQ(params.size(), d.NumParameters);
        ASSERT_EQ(samplers.size(), d.NumStaticSamplers);
        for (UINT p = 0; p < d.NumParameters; p++) {
            const D3D12_ROOT_PARAMETER1 &rp = d.pParameters[p];
            const ombrel_trace_line &l = *params[p];
            EXPECT_EQ(l.unum(0), p);
            ASSERT_FALSE(l.parts.empty());
            if (rp.ParameterType == D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE) {
                EXPECT_EQ(l.parts[0].piece, OMBREL_ROOT_TABLE);
                // A table line has one part for its kind, then one part per descriptor range, in
                // order.
                ASSERT_EQ(l.parts.size(), 1 + rp.DescriptorTable.NumDescriptorRanges);
                for (UINT r = 0; r < rp.DescriptorTable.NumDescriptorRanges; r++) {
                    const D3D12_DESCRIPTOR_RANGE1 &rg = rp.DescriptorTable.pDescriptorRanges[r];
                    const std::vector<ombrel_field> &f = l.parts[1 + r].fields;
                    // Range fields 1, 2 and 4 hold the descriptor count, the base register and the
                    // offset from the table start; the offset is read from the signed field.
                    EXPECT_EQ(f[1].u, rg.NumDescriptors);
                    EXPECT_EQ(f[2].u, rg.BaseShaderRegister);
                    EXPECT_EQ(f[4].i, int64_t(rg.OffsetInDescriptorsFromTableStart));
                }
            } else if (rp.ParameterType == D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS) {
                EXPECT_EQ(l.parts[0].piece, OMBREL_ROOT_CONSTANTS);
                EXPECT_EQ(l.parts[0].fields[0].u, rp.Constants.Num32BitValues);
            } else {
                EXPECT_EQ(l.parts[0].piece, OMBREL_ROOT_VIEW);
                EXPECT_EQ(l.parts[0].fields[1].u, rp.Descriptor.ShaderRegister);
            }
        }
        // Field 2 of a static sampler line is its filter, as a number.
        for (UINT s = 0; s < d.NumStaticSamplers; s++)
            EXPECT_EQ(samplers[s]->unum(2), unsigned(d.pStaticSamplers[s].Filter));
        ID3D12VersionedRootSignatureDeserializer_Release(des);
    }
    // Fails if the trace has no root signature at all.
    EXPECT_GT(roots, 0);
}

TEST(OmbrelTool, DefaultRunRecordsFourFrames)
{
    // With no arguments, pattern FSR4 matches version 1, "FSR4 test" (0x40001), and the sizes and
    // frame count take their defaults.
    Tool t(Libs{{"full", UPSCALER}});
    tavo_test::RunResult r = t.run({});
    ASSERT_EQ(r.exit_code, 0) << t.log;
    EXPECT_TRUE(has(t.log, "version 0: id 0x31400 FSR 3.1.4\nversion 1: id 0x40001 FSR4 test\n")) << t.log;
    EXPECT_TRUE(has(t.log, "create context: 0\n")) << t.log;
    EXPECT_TRUE(has(t.log, "provider: fixture provider (0x40001)\n")) << t.log;
    // The fixture's level-1 message shows as a warning, with its é written as the UTF-8 bytes c3
    // a9.
    EXPECT_TRUE(has(t.log, "FFX warning: fixture context ready \xc3\xa9\n")) << t.log;
    EXPECT_TRUE(has(t.log, "4 frames done\n")) << t.log;
    // Without noise, no output file is written.
    EXPECT_FALSE(tavo_test::file_exists(t.dir.file("output_1920x1080.raw")));

    std::string folder = t.dir.file("capture_1280x720_1920x1080");
    std::vector<ombrel_trace_line> lines;
    std::string err;
    ASSERT_TRUE(ombrel_trace_read(folder, &lines, &err)) << err;
    EXPECT_EQ(marks(lines), (std::vector<std::string>{"frame 0", "frame 1", "frame 2", "frame 3", "end"}));
    // Every line kind of a capture appears.
    std::vector<bool> seen(OMBREL_PIECE_COUNT);
    std::map<std::string, int> named;
    for (const ombrel_trace_line &l : lines) {
        seen[size_t(l.piece)] = true;
        if (l.piece == OMBREL_NAME)
            named[l.text(1)] = int(l.num(0));
    }
    // Every piece kind listed here must appear at least once over the four frames.
    for (int k : {OMBREL_MARK, OMBREL_NAME, OMBREL_RESOURCE, OMBREL_PSO, OMBREL_ROOTSIG, OMBREL_HEAP,
                  OMBREL_DISPATCH, OMBREL_COPYBUFFER, OMBREL_COPYRESOURCE, OMBREL_COPYTEXTURE, OMBREL_CLEARUAVFLOAT,
                  OMBREL_CLEARUAVUINT, OMBREL_ROOT_PARAM, OMBREL_ROOT_SAMPLER, OMBREL_DISPATCH_PARAM,
                  OMBREL_TABLE_ENTRY})
        EXPECT_TRUE(seen[size_t(k)]) << ombrel_pieces[k].name;
    EXPECT_EQ(named.size(), 4u);
    EXPECT_TRUE(named.count("color") && named.count("depth") && named.count("motion") && named.count("output"));
    expect_roots_match(folder, lines);

    // What the library received.
    std::vector<Logged> got = fixture_log(tavo_test::read_file(t.dir.file("fixture.log")));
    std::vector<Logged> create, dispatch;
    for (const Logged &l : got) {
        if (l.call == "create")
            create.push_back(l);
        if (l.call == "dispatch")
            dispatch.push_back(l);
        // The tool never calls ffxConfigure.
        EXPECT_NE(l.call, "configure");
    }
    // The create chain holds three descriptions in the order the fixture walked it. Type 0x10000
    // carries the sizes and the message callback, type 5 carries the chosen version id, and type 2
    // carries a non-null pointer. Offsets are bytes into each logged description.
    ASSERT_EQ(create.size(), 3u);
    EXPECT_EQ(create[0].type, 0x10000u);
    EXPECT_EQ(create[0].at<uint32_t>(16), 33u);
    EXPECT_EQ(create[0].at<uint32_t>(20), 1920u);   // maximum render size = output size
    EXPECT_EQ(create[0].at<uint32_t>(24), 1080u);
    EXPECT_EQ(create[0].at<uint32_t>(28), 1920u);
    EXPECT_EQ(create[0].at<uint32_t>(32), 1080u);
    EXPECT_NE(create[0].at<uint64_t>(40), 0u);       // message callback
    EXPECT_EQ(create[1].type, 5u);
    EXPECT_EQ(create[1].at<uint64_t>(16), 0x40001u);
    EXPECT_EQ(create[2].type, 2u);
    EXPECT_NE(create[2].at<uint64_t>(16), 0u);
    // One dispatch per frame, and each dump is 432 bytes long.
    ASSERT_EQ(dispatch.size(), 4u);
    const float jitter[] = {-0.375f, -0.125f, 0.125f, 0.375f};
    for (int i = 0; i < 4; i++) {
        const Logged &d = dispatch[size_t(i)];
        EXPECT_EQ(d.type, 0x10001u);
        ASSERT_EQ(d.bytes.size(), 432u);
        EXPECT_NE(d.at<uint64_t>(16), 0u);
        // Four resource entries: three at the render size, and one at the output size with usage 2
        // and state 2. Each has a non-null pointer at off, with its fields at fixed distances
        // after it.
        struct {
            size_t off;
            uint32_t format, width, height, usage, state;
        } entries[] = {
            {24, 4, 1280, 720, 0, 1}, {72, 28, 1280, 720, 0, 1}, {120, 18, 1280, 720, 0, 1}, {312, 4, 1920, 1080, 2, 2},
        };
        for (auto &e : entries) {
            EXPECT_NE(d.at<uint64_t>(e.off), 0u) << e.off;
            EXPECT_EQ(d.at<uint32_t>(e.off + 8), 2u) << e.off;
            EXPECT_EQ(d.at<uint32_t>(e.off + 12), e.format) << e.off;
            EXPECT_EQ(d.at<uint32_t>(e.off + 16), e.width) << e.off;
            EXPECT_EQ(d.at<uint32_t>(e.off + 20), e.height) << e.off;
            EXPECT_EQ(d.at<uint32_t>(e.off + 24), 1u) << e.off;
            EXPECT_EQ(d.at<uint32_t>(e.off + 28), 1u) << e.off;
            EXPECT_EQ(d.at<uint32_t>(e.off + 36), e.usage) << e.off;
            EXPECT_EQ(d.at<uint32_t>(e.off + 40), e.state) << e.off;
        }
        // Three more resource slots stay null.
        for (size_t off : {168, 216, 264})
            EXPECT_EQ(d.at<uint64_t>(off), 0u);
        // Only the x jitter follows the frame; y stays 0.125.
        EXPECT_EQ(d.at<float>(360), jitter[i]);
        EXPECT_EQ(d.at<float>(364), 0.125f);
        EXPECT_EQ(d.at<uint32_t>(376), 1280u);
        EXPECT_EQ(d.at<uint32_t>(388), 1080u);
        EXPECT_EQ(d.bytes[392], 1);
        EXPECT_EQ(d.at<float>(396), 0.5f);
        EXPECT_EQ(d.at<float>(400), 10.0f);
        // This byte is 1 on the first dispatch only.
        EXPECT_EQ(d.bytes[408], i == 0 ? 1 : 0);
        EXPECT_EQ(d.at<float>(416), 3000.0f);
    }
    // The tool destroyed the context before exiting.
    EXPECT_TRUE(has(tavo_test::read_file(t.dir.file("fixture.log")), "destroy\n"));
}

TEST(OmbrelTool, NoiseRunWritesTheOutput)
{
    Tool t(Libs{{"full", UPSCALER}});
    // Render at 960x540 and output at 1920x1080 for two frames with noise, so the output goes to
    // output_1920x1080.raw beside the tool.
    tavo_test::RunResult r = t.run({"FSR4", "960x540", "1920x1080", "2", "noise"});
    ASSERT_EQ(r.exit_code, 0) << t.log;
    std::string folder = t.dir.file("noise_capture_960x540_1920x1080");
    std::vector<ombrel_trace_line> lines;
    std::string err;
    ASSERT_TRUE(ombrel_trace_read(folder, &lines, &err)) << err;
    EXPECT_EQ(marks(lines), (std::vector<std::string>{"frame 0", "frame 1", "end"}));
    std::string path = t.dir.file("output_1920x1080.raw");
    EXPECT_TRUE(has(t.log, "output written to " + path + "\n2 frames done\n")) << t.log;

    bool ok = false;
    std::string raw = tavo_test::read_file(path, &ok);
    ASSERT_TRUE(ok);
    // Eight bytes per pixel (four halves), with rows packed and no padding.
    ASSERT_EQ(raw.size(), 1920u * 1080 * 8);
    // The fixture's last dispatch (number 1) wrote (x, y, 1, render width).
    int bad = 0;
    for (uint32_t y = 0; y < 1080; y++)
        for (uint32_t x = 0; x < 1920; x++) {
            // The fixture writes x, y, the dispatch number and the render width. The last dispatch
            // is number 1, because the counter starts at 0 and there are two frames.
            uint16_t want[4] = {fixture_half_of(x), fixture_half_of(y), fixture_half_of(1), fixture_half_of(960)};
            if (memcmp(raw.data() + (uint64_t(y) * 1920 + x) * 8, want, 8) != 0 && bad++ < 3)
                ADD_FAILURE() << "pixel " << x << "," << y;
        }
    EXPECT_EQ(bad, 0);

    // The dumps and the colour upload, checked by a separate program.
    tavo_test::RunResult py = tavo_test::run({"/usr/bin/python3", env("OMBREL_CHECK_PY"), folder, "960", "540"});
    EXPECT_EQ(py.exit_code, 0) << py.out << py.err;
    EXPECT_TRUE(has(py.out, "checked ")) << py.out;
}

TEST(OmbrelTool, ZeroFramesAndSubFolder)
{
    Tool t(Libs{{"full", UPSCALER}});
    tavo_test::RunOptions opt;
    // With "caps", the capture lands in caps/ under the tool's folder.
    opt.set_env["OMBREL_SUBDIR"] = "caps";
    tavo_test::RunResult r = t.run({"FSR4", "64x64", "128x64", "0"}, opt);
    ASSERT_EQ(r.exit_code, 0) << t.log;
    EXPECT_TRUE(has(t.log, "0 frames done\n")) << t.log;
    std::vector<ombrel_trace_line> lines;
    std::string err;
    ASSERT_TRUE(ombrel_trace_read(t.dir.file("caps/capture_64x64_128x64"), &lines, &err)) << err;
    // Zero frames leaves only the end mark.
    EXPECT_EQ(marks(lines), (std::vector<std::string>{"end"}));
    EXPECT_TRUE(tavo_test::file_exists(t.dir.file("ombrel.log")));   // the log stays in the tool's folder

    // A value that is not a single folder name stops the tool with exit code 1.
    opt.set_env["OMBREL_SUBDIR"] = "../out";
    r = t.run({"FSR4", "64x64", "128x64", "0"}, opt);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has(t.log, "OMBREL_SUBDIR '../out' is not a folder name")) << t.log;
}

struct FailCase {
    const char *what;
    std::map<std::string, std::string> libs;
    std::vector<std::string> args;
    const char *message;
};

TEST(OmbrelTool, FailuresStopWithAMessage)
{
    // An upscaler without ffxCreateContext is refused as if it were absent; with no loader, it
    // gives the same message as no library. A loader without ffxDispatch fails with its own
    // message.
    const FailCase cases[] = {
        {"no version matches", {{"full", UPSCALER}}, {"XYZ", "64x64", "64x64", "1"}, "no version matching 'XYZ'\n"},
        {"no library", {}, {"FSR4", "64x64", "64x64", "1"}, "cannot load amd_fidelityfx_upscaler_dx12.so (or a loader)\n"},
        {"upscaler without create and no loader", {{"no_create", UPSCALER}}, {"FSR4", "64x64", "64x64", "1"},
         "cannot load amd_fidelityfx_upscaler_dx12.so (or a loader)\n"},
        {"loader without dispatch", {{"no_dispatch", LOADER}}, {"FSR4", "64x64", "64x64", "1"},
         "the FidelityFX library has no ffxDispatch\n"},
    };
    for (const FailCase &c : cases) {
        Tool t(c.libs);
        tavo_test::RunResult r = t.run(c.args);
        EXPECT_EQ(r.exit_code, 1) << c.what << "\n" << t.log;
        EXPECT_TRUE(has(t.log, c.message)) << c.what << "\n" << t.log;
    }
    // The version lines come before the refusal, and the trace so far stays.
    Tool t(Libs{{"full", UPSCALER}});
    // A fresh folder and run. The version list is logged before the refusal, and trace.txt already
    // exists by then.
    t.run({"XYZ", "64x64", "64x64", "1"});
    EXPECT_TRUE(has(t.log, "version 1: id 0x40001 FSR4 test\nno version matching 'XYZ'\n")) << t.log;
    EXPECT_TRUE(tavo_test::file_exists(t.dir.file("capture_64x64_64x64/trace.txt")));
}

TEST(OmbrelTool, LoaderStandsInForAnUpscalerWithoutCreate)
{
    // The upscaler lacks ffxCreateContext, so the full fixture, copied as the loader, provides it
    // and the run succeeds.
    Tool t(Libs{{"no_create", UPSCALER}, {"full", LOADER}});
    tavo_test::RunResult r = t.run({"FSR4", "64x64", "64x64", "1"});
    EXPECT_EQ(r.exit_code, 0) << t.log;
    EXPECT_TRUE(has(t.log, "1 frames done\n")) << t.log;
}

TEST(OmbrelTool, UnwritableTraceOrOutputIsAnError)
{
    {
        // A file where the capture folder should be: stop before loading the library.
        Tool t(Libs{{"full", UPSCALER}});
        // A plain file sits at the capture folder's path, so trace.txt cannot be created. The tool
        // stops before any version is listed or the fixture writes its log.
        tavo_test::write_file(t.dir.file("capture_64x64_64x64"), "in the way");
        tavo_test::RunResult r = t.run({"FSR4", "64x64", "64x64", "1"});
        EXPECT_EQ(r.exit_code, 1) << t.log;
        EXPECT_TRUE(has(t.log, "trace.txt")) << t.log;
        EXPECT_FALSE(has(t.log, "version 0")) << t.log;
        EXPECT_FALSE(tavo_test::file_exists(t.dir.file("fixture.log")));
    }
    {
        // An output file that cannot be opened is an error, not "output written".
        Tool t(Libs{{"full", UPSCALER}});
        ::mkdir(t.dir.file("output_64x64.raw").c_str(), 0777);
        // A folder at the output path makes opening the output file fail, so the tool exits with 1
        // and never reports the output as written.
        tavo_test::RunResult r = t.run({"FSR4", "64x64", "64x64", "1", "noise"});
        EXPECT_EQ(r.exit_code, 1) << t.log;
        EXPECT_TRUE(has(t.log, "cannot write " + t.dir.file("output_64x64.raw"))) << t.log;
        EXPECT_FALSE(has(t.log, "output written")) << t.log;
    }
}

}  // namespace
