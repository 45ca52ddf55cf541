// Writes the fuzz targets' seed corpora: a few small, well-formed inputs
// per target, made with the same writers the tests use (the audio update
// builder, the settings writer, the SPIR-V compiler, the keyboard-icon and
// texture-patch file writers) and from the demo game's files.
//   fuzz_seeds <corpus folder> <package folder>
// The corpora are committed (tests/fuzz/corpus); run this again only to
// make them anew.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/settings.h"
#include "runtime/nvn/vulkan/pipelines/spirv_internal.h"
#include "runtime/nvn/vulkan/pipelines/vk_precompile_internal.h"
#include "runtime/nvn/vulkan/pipelines/vk_variants.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/fuzz/nvn_fuzz_kit.h"
#include "tests/runtime/fuzz/fuzz_kit.h"
#include "tests/runtime/game/kbicons_kit.h"
#include "tests/runtime/services/audio_test_util.h"
#include "tests/support/test_util.h"

namespace {

// Root of the corpus tree, taken from the first argument by main before any seeding; every path
// seed() writes starts with it.
std::string g_corpus;

// Copies a writer's byte vector into a string so that it can go into fuzz_target::join with the
// other parts.
std::string str(const std::vector<uint8_t> &b) { return std::string(b.begin(), b.end()); }
// Yields the value's in-memory bytes in host byte order, sizeof v long: 8 for a uint64_t, and 8
// for a two-element uint32_t array such as the variants header.
template <class T>
std::string raw(const T &v)
{
    return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

// Writes one corpus file under <corpus>/<target>/<name> and prints its path and size; if the write
// fails, the whole run ends with exit code 1, and files already written stay.
void seed(const std::string &target, const std::string &name, const std::string &bytes)
{
    // The result is not checked because the folder already exists after a target's first seed; a
    // folder that truly cannot be made shows up as the write below failing.
    mkdir((g_corpus + "/" + target).c_str(), 0755);
    const std::string path = g_corpus + "/" + target + "/" + name;
    if (!tavo_test::write_file(path, bytes)) {
        std::fprintf(stderr, "fuzz_seeds: cannot write %s\n", path.c_str());
        std::exit(1);
    }
    std::printf("%s (%zu bytes)\n", path.c_str(), bytes.size());
}

// Reads a file from the package's romfs tree; a missing file ends the run with 1, so seeds that
// need the demo are never written from an empty string.
std::string package_file(const std::string &package, const std::string &rel)
{
    bool ok = false;
    const std::string b = tavo_test::read_file(package + "/targets/romfs/" + rel, &ok);
    if (!ok) {
        std::fprintf(stderr, "fuzz_seeds: no %s in the package (build the demo first)\n", rel.c_str());
        std::exit(1);
    }
    return b;
}

// Builds inputs in the audio_update target's layout: a head of the parameter record plus the
// 2-byte output size, then one part per update.
void audio_seeds()
{
    using namespace audio_test;
    // 54 bytes hold the 52-byte record followed by the output size at offset 52, which is where
    // the target reads it back.
    std::vector<uint8_t> head(54, 0);
    audren_params p = params(48000, 240, 8, 2, 2, 1, rev(8));
    std::memcpy(head.data(), &p, sizeof p);
    // An output buffer of 4096 bytes, stored in host byte order just as the target memcpy's it
    // out.
    const uint16_t out_size = 4096;
    std::memcpy(head.data() + 52, &out_size, 2);
    update_in u;
    u.pools = {2, 4};
    std::vector<float> vol(24, 0.5f);
    u.chres = {{0, vol}, {1, vol}};
    // The three voices differ by index: i=0 gives format 2, 1 channel and mix 0; i=1 gives format
    // 3, 2 channels and mix 1; i=2 gives format 2, 1 channel and mix 0.
    for (uint32_t i = 0; i < 3; i++) {
        voice_in v;
        v.id = i;
        v.is_new = true;
        v.format = (uint8_t)(i == 2 ? 2 : i + 2);
        v.channels = 1 + i % 2;
        v.res[0] = 0;
        v.res[1] = 1;
        v.wb_count = 1;
        v.mix_id = (int32_t)(i % 2);
        v.bq[0] = {true, 8000, 4000, 2000, -1000, 500};
        v.wb[0] = {0x7100010000ull, 4096, 0, 1000, i == 1, false, false, 2, 0x7100000040ull, 10, 500};
        u.voices.push_back(v);
    }
    // A single new effect on mix 1, the mix whose destination is mix 0.
    effect_in rv;
    rv.is_new = true;
    rv.mix_id = 1;
    u.effects = {rv};
    // Two 4-buffer mixes with a 0.5 diagonal matrix: mix 0 has destination -1, and mix 1 sends
    // into mix 0.
    for (int m = 0; m < 2; m++) {
        mix_in x;
        x.id = m;
        x.buffers = 4;
        x.dest = m == 0 ? -1 : 0;
        for (int f = 0; f < 4; f++) x.matrix[f][f] = 0.5f;
        u.mixes.push_back(x);
    }
    sink_in s;
    u.sinks = {s};
    u.perf = true;
    // The same update appears twice, so the second one is applied to the state the first one left.
    seed("audio_update", "voices_mix_reverb", fuzz_target::join({str(head), str(u.build()), str(u.build())}));
    // The second seed uses revision 7 in both the update and the parameter record, so the head is
    // copied again to carry the new revision.
    u.revision = rev(7);
    u.mix_header = true;
    p.revision = rev(7);
    std::memcpy(head.data(), &p, sizeof p);
    seed("audio_update", "rev7_mix_header", fuzz_target::join({str(head), str(u.build())}));
}

// Random IPC inputs of 600, 2000 and 6000 bytes; the generator is seeded from 0x5EED0000 plus the
// size, so each file comes out the same on every run.
void ipc_seeds()
{
    // These are u literals in a uint64_t list, so each n is widened, and std::string(n, '\0')
    // sizes the buffer from it.
    for (uint64_t n : {600u, 2000u, 6000u}) {
        fuzz::rng r(0x5EED0000 + n);
        std::string b(n, '\0');
        r.fill(&b[0], b.size());
        seed("ipc_svc", "random_" + std::to_string(n), b);
    }
}

void settings_seeds()
{
    // Points TAVO_INI at a file in a scratch folder before saving, so that the defaults seed is
    // read from the same path settings_save was told to use.
    const fuzz_target::in_scratch here;
    const std::string ini = here.path + "/tavo.ini";
    setenv("TAVO_INI", ini.c_str(), 1);
    settings_reset_defaults();
    if (!settings_save()) std::exit(1);
    seed("settings", "defaults", tavo_test::read_file(ini));
    // Hand-written values the writer never emits: a UTF-8 byte-order mark, out-of-range numbers, a
    // section line, a comment, an unknown key, and a gpu_uuid of 34 hex digits.
    seed("settings", "odd_values",
         "\xEF\xBB\xBFupscaler = auto\nfps = 90\ngpu_preset = potato\nlow_memory = 0\nwindow = 99999x12\n"
         "resolution = 1.5\nvolume = -3\nlanguage = xx\n[section]\n; comment\nmod_a = 1\nmod_icons_x = 1\n"
         "bind_key_a = F\nbind_pad_a = east\nbind_key2_b = mouse5\nunknown = kept\nupscale_sharpness = 2.5\n"
         "gpu_uuid = 00112233445566778899aabbccddeeff00\n");
}

void input_seeds()
{
    // Four parts: a v1 frame file with a header and frame lines, then three comma-separated script
    // strings in different step syntaxes.
    seed("input_replay", "frames_and_scripts",
         fuzz_target::join({"# tavo input v1: <frame> <buttons hex> <lx> <ly> <rx> <ry>\n0 0 0 0 0 0\n10 1 100 -100 0 0\n"
                            "20 8003 32767 -32767 5 5\n40 0 0 0 0 0\n",
                            "2:key:W:30,4:type:Hello{Return},6:shot:x,8:sdlpad:a:2,10:lstick:100/200,12:sdlkey:Space:3",
                            "1:A:5,3:STICK_45:4,8:RSTICK_UP,9:ZR:2", "5:key:a:F,6:pad:b:east,9:reset:key"}));
    // A millisecond-timed file whose last line carries stick values of 99999 and -99999, outside
    // the 16-bit range the other lines stay within.
    seed("input_replay", "milliseconds",
         "# tavo input v2-ms: <milliseconds> <buttons hex> <lx> <ly> <rx> <ry>\n0 0 0 0 0 0\n16 2 0 32767 0 0\n"
         "33 2 0 99999 -99999 0\n");
}

void spirv_seeds()
{
    // The compiler's cache files land in this scratch folder, and they are read back from cache/
    // under it below.
    const fuzz_target::in_scratch here;
    const std::string &dir = here.path;
    // The value packs API version 1.3 in the layout of Vulkan's version macro: major in bits 22
    // and up, minor from bit 12.
    spirv_api_override((1u << 22) | (3u << 12));
    spirv_cache_reset();
    const char *vs = "#version 450\nlayout(set = 0, binding = 0) uniform U { vec4 m; } u;\n"
                     "layout(location = 0) in vec4 p;\nvoid main() { gl_Position = p * u.m + vec4(1.0); }\n";
    const char *fs = "#version 450\nlayout(set = 1, binding = 32) uniform sampler2D t;\n"
                     "layout(location = 0) out vec4 c;\nvoid main() { c = texture(t, vec2(0.5)); }\n";
    size_t nv = 0, nf = 0;
    // Each call returns a word array and sets its word count; the byte size used below is
    // therefore count * 4.
    uint32_t *wv = vk_glsl_to_spirv(vs, VK_STAGE_VERTEX, "seed_vs", &nv);
    uint32_t *wf = vk_glsl_to_spirv(fs, VK_STAGE_FRAGMENT, "seed_fs", &nf);
    if (!wv || !wf) std::exit(1);
    // The cache is reset again after compiling and before its index and pack files are read from
    // the folder.
    spirv_cache_reset();
    const std::string idx = tavo_test::read_file(dir + "/cache/spirv.idx");
    const std::string pack = tavo_test::read_file(dir + "/cache/spirv.pack");
    // Arbitrary 64-bit keys; each module part is 8 raw key bytes followed by the module's words.
    const uint64_t k1 = 0x1111222233334444ull, k2 = 0x5555666677778888ull;
    const std::string mv = raw(k1) + std::string((const char *)wv, nv * 4);
    const std::string mf = raw(k2) + std::string((const char *)wf, nf * 4);
    // Parts in order: index, pack, an empty part, the vertex module and the fragment module.
    seed("spirv_cache", "pack_and_modules", fuzz_target::join({idx, pack, "", mv, mf}));
    uint64_t h = spirv_content_hash(wf, nf);
    // Only the first 24 bytes of the index, the name "loose", then the fragment module's bytes
    // with its 8-byte content hash appended.
    seed("spirv_cache", "loose_file", fuzz_target::join({idx.substr(0, 24), "loose", std::string((const char *)wf, nf * 4) + raw(h)}));
    // The caller owns both word arrays, and they are released with free.
    std::free(wv);
    std::free(wf);
}

// Builds one plausible pipeline record with a single RGBA8 colour target and a D24S8 depth/stencil
// format.
variant_record a_record(uint64_t vs, uint64_t fs)
{
    variant_record r;
    // Zeroed first so that padding and every unset field are zero, which keeps raw(r)
    // byte-for-byte the same on every run.
    std::memset(&r, 0, sizeof r);
    r.vs_hash = vs;
    r.fs_hash = fs;
    r.prim_class = 3;
    r.vs_opt.glsl = r.fs_opt.glsl = 1;
    r.fs_opt.alpha_func = 7;
    r.key.samples = 1;
    r.key.target_count = 1;
    r.key.color_formats[0] = VK_FORMAT_R8G8B8A8_UNORM;
    r.key.write_masks[0] = 0xf;
    r.key.depth_format = VK_FORMAT_D24_UNORM_S8_UINT;
    r.key.stencil_format = VK_FORMAT_D24_UNORM_S8_UINT;
    r.key.attr_mask = 3;
    r.key.attr_formats[0] = VK_FORMAT_R32G32B32A32_SFLOAT;
    r.key.attr_formats[1] = VK_FORMAT_R8G8B8A8_UNORM;
    // Attribute 0 is four 32-bit floats (16 bytes) at offset 0 and attribute 1 is RGBA8 at offset
    // 16, so the stream stride is 16 + 4 = 20.
    r.key.attr_offsets[1] = 16;
    r.key.stream_mask = 1;
    r.key.stream_strides[0] = 20;
    r.key.fill = 1;
    r.key.topology_class = 3;
    return r;
}

// A variants file: two uint32 header words (magic and record size), then each record cut to at
// most record_size bytes by substr.
std::string variants_file(const std::vector<variant_record> &records, uint32_t record_size = sizeof(variant_record))
{
    const uint32_t head[2] = {VARIANTS_MAGIC, record_size};
    std::string out = raw(head);
    for (const variant_record &r : records) out += raw(r).substr(0, record_size);
    return out;
}

// Record b adds a blend mask and a logic op, and record c has no colour target and a zero fragment
// hash; the three parts are two whole files and one bare record.
void variants_seeds()
{
    variant_record b = a_record(0xA1, 0xB2);
    b.key.blend_mask = 1;
    b.key.logic_op = 4;
    variant_record c = a_record(0xC3, 0);
    c.key.target_count = 0;
    seed("variants", "cache_seed_append",
         fuzz_target::join({variants_file({a_record(1, 2), b}), variants_file({b, c}), raw(a_record(7, 8))}));
}

// Takes its shader hashes from the demo's real shader container, so the variant record names
// shaders the scan actually found.
void precompile_seeds(const std::string &package)
{
    const std::string wishp = package_file(package, "shader/demo.wishp");
    pc_tables t;
    pc_scan_bytes(&t, reinterpret_cast<const uint8_t *>(wishp.data()), wishp.size(), false);
    if (t.programs.empty()) {
        std::fprintf(stderr, "fuzz_seeds: no program in demo.wishp\n");
        std::exit(1);
    }
    const pc_program &p = t.programs[0];
    // A negative fs index means the program has no fragment shader, and the record then carries
    // hash 0.
    const variant_record r = a_record(t.shaders[p.vs]->hash, p.fs >= 0 ? t.shaders[p.fs]->hash : 0);
    // Four 64-bit words, two of them zero, go in as their raw bytes.
    const uint64_t inflight[4] = {0, 0x1234, 0, 0xfeed};
    // The third part is text: a 16-digit hex line, a line that is not hex, and a short number.
    seed("precompile", "containers_and_state",
         fuzz_target::join({wishp, raw(inflight), "00000000000000ab\nzz\n12\n", variants_file({r})}));
    seed("precompile", "chunked", package_file(package, "model/demo.wismt"));
    // With a record size of 216 in the header, substr cuts each record down to at most 216 bytes;
    // the two empty parts sit between the container and the file.
    seed("precompile", "short_records", fuzz_target::join({wishp, "", "", variants_file({r, a_record(5, 6)}, 216)}));
}

// The demo's button layout and a BC7 atlas are each wrapped by kbkit::xbc1, while the 64-pixel
// RGBA8 atlas is written unwrapped.
void kbicons_seeds(const std::string &package)
{
    const std::string button = package_file(package, "menu/image/button.wilay");
    seed("kbicons_layout", "demo_button_xbc1", str(kbkit::xbc1(std::vector<uint8_t>(button.begin(), button.end()))));
    seed("kbicons_layout", "bc7_atlas_xbc1", str(kbkit::xbc1(kbkit::atlas_file(256, KBICONS_FORMAT_BC7))));
    seed("kbicons_layout", "rgba8_atlas", str(kbkit::atlas_file(64, KBICONS_FORMAT_RGBA8)));
}

void texpatch_seeds(const std::string &package)
{
    // Two parts from the demo package: an archive and a model file.
    seed("texpatch", "demo_archive_and_model",
         fuzz_target::join({package_file(package, "texpatch/ui0.sarc"), package_file(package, "texpatch/model0.bin")}));
}

void mods_seeds()
{
    // Mod trees in a one-letter-per-line text form; the replacement paths differ from romfs only
    // in letter case (A.BIN against a.bin, Dir/B.TXT against dir/b.txt).
    seed("mods", "two_mods",
         "f romfs/a.bin hello\nf romfs/dir/b.txt bbb\nd romfs/empty\nf mods/m1/romfs/A.BIN replaced\n"
         "f mods/m2/romfs/dir/new.txt new\nf mods/m2/romfs/Dir/B.TXT bigger\nf mods/icons_x/romfs/a.bin icons\n"
         "i mod_m1 = 1\ni mod_icons_x = 1\n");
    // Link entries pointing to ".", to "..", across mods and to a missing name, plus a mod folder
    // starting with a dot and a mod with no romfs folder.
    seed("mods", "links",
         "f romfs/a.bin hello\nl romfs/self .\nl romfs/up ..\nl romfs/dirlink dir\nf romfs/dir/c.bin c\n"
         "l mods/m1/romfs/other ../../m2/romfs\nf mods/m2/romfs/d.bin d\nl mods/m2/romfs/dangling nowhere\n"
         "f mods/.hidden/romfs/x.bin x\nf mods/m3/notromfs/y.bin y\ni mod_m2 = 0\n");
}


// ---- NVN: steps as a game makes its calls ----

namespace nf = nvn_fuzz;
constexpr uint32_t k_rgba8 = 37, k_d32fs8 = 54, k_astc4x4 = 121;

// Builds one step; only the first 7 words and first 4 floats are taken, extras are dropped, and
// unset ones stay zero from the {} initialisers.
nf::step st(uint8_t op, uint8_t a = 0, uint8_t b = 0, uint8_t c = 0, uint32_t d = 0, std::vector<uint64_t> x = {},
            std::vector<float> s = {})
{
    nf::step v{op, a, b, c, d, {}, {}};
    for (size_t i = 0; i < x.size() && i < 7; i++) v.x[i] = x[i];
    for (size_t i = 0; i < s.size() && i < 4; i++) v.s[i] = s[i];
    return v;
}
// A command-buffer call on command buffer 0.
nf::step cb(const char *name, std::vector<uint64_t> x = {}, std::vector<float> s = {})
{
    return st(nf::OP_CALL, 0, nf::cb_index(name), 0, 0, x, s);
}
// 72 bytes (words, then floats) into blob i at offset.
nf::step blob(uint8_t i, uint32_t offset, const void *p, size_t n)
{
    // Anything past 72 bytes is cut off; shorter data leaves the rest of the step as st() zeroed
    // it.
    nf::step v = st(nf::OP_BLOB, i, 0, 0, offset);
    std::memcpy(v.x, p, n < 72 ? n : 72);
    return v;
}
nf::step region_blob(uint8_t i, int32_t x, int32_t y, int32_t w, int32_t h)
{
    // A box of origin (x, y, 0) and extent (w, h, 1): six int32 values, 24 bytes.
    const int32_t r[6] = {x, y, 0, w, h, 1};
    return blob(i, 0, r, sizeof r);
}
nf::step colour_blob(uint8_t i, float r, float g, float b, float a)
{
    const float c[4] = {r, g, b, a};
    return blob(i, 0, c, sizeof c);
}
// Texture `slot` in pool `pool` at offset: format, size, levels, target, flags.
nf::step texture(uint8_t slot, uint8_t pool, uint64_t offset, uint32_t format, uint32_t w, uint32_t h, uint32_t d,
                 uint32_t levels, uint32_t target = 1, uint32_t flags = 0, uint64_t stride = 0, bool write = false)
{
    // Packs width and height into word 0 and depth and levels into word 1 (low and high halves),
    // target and flags into word 2, stride into word 4 and pool offset into word 6; c is 1 for a
    // written texture.
    nf::step v = st(nf::OP_TEXTURE, slot, pool, write ? 1 : 0, format,
                    {w | (uint64_t)h << 32, d | (uint64_t)levels << 32, target | (uint64_t)flags << 32, 0, stride, 0,
                     offset});
    // These four bytes overwrite the first float's storage rather than being float values.
    const uint8_t swz[4] = {2, 3, 4, 5};
    std::memcpy(&v.s[0], swz, 4);
    return v;
}
nf::step pool(uint8_t slot, uint64_t size) { return st(nf::OP_POOL, slot, 0, 0, 0, {size, 9}); }
// Command buffer 0 recording into 64 KiB of pool 1 at offset.
nf::step begin(uint8_t c = 0, uint64_t offset = 0) { return st(nf::OP_BEGIN, c, 1, 0, 1, {offset, 0x10000}); }
// Slots as the nibbles of an array argument, 15 (none) after them.
uint64_t slots(std::initializer_list<uint64_t> list)
{
    // Starts with all ones so unused nibbles read 15; each entry clears its nibble and ors itself
    // in, so slots({0, 1}) = 0xFFFFFFFFFFFFFF10, and an entry above 15 would spill into the next
    // nibble.
    uint64_t v = ~0ull;
    int i = 0;
    for (uint64_t s : list) {
        v &= ~(0xfull << (4 * i));
        v |= s << (4 * i++);
    }
    return v;
}
// The texture id takes the low 20 bits and the sampler id sits from bit 20, so handle(7, 3) =
// 0x300007.
uint64_t handle(uint32_t texture_id, uint32_t sampler_id) { return texture_id | (uint64_t)sampler_id << 20; }

// Two pools, a colour target and a depth target, a program, default
// states: what every drawing seed starts with.
std::vector<nf::step> scene(const char *vs, const char *fs)
{
    // Two 8 MiB pools; the 64x64 RGBA8 colour target needs 16 KiB and sits at 0, and the depth
    // target at 0x40000 lies well clear of it.
    return {pool(0, 8 << 20), pool(1, 8 << 20), texture(0, 0, 0, k_rgba8, 64, 64, 1, 1),
            texture(1, 0, 0x40000, k_d32fs8, 64, 64, 1, 1),
            st(nf::OP_PROGRAM, 0, nf::shader_index(vs), nf::shader_index(fs)),
            st(nf::OP_STATE, 0, 0), st(nf::OP_STATE, 1, 2), st(nf::OP_STATE, 2, 3), st(nf::OP_STATE, 3, 5),
            st(nf::OP_STATE, 4, 1), st(nf::OP_STATE, 5, 4),
            colour_blob(1, 0.25f, 0.5f, 0.75f, 1.0f), begin(),
            cb("SetRenderTargets", {1, slots({0}), ~0ull, 1, 16}), cb("SetViewport", {0, 0, 64, 64}),
            cb("SetScissor", {0, 0, 64, 64}), cb("SetDepthRange", {}, {0.0f, 1.0f}),
            cb("ClearColor", {0, nf::blob_arg(1, 0), 15}), cb("ClearDepthStencil", {1, 0, 0xff}, {1.0f})};
}

std::vector<nf::step> draw_seed()
{
    std::vector<nf::step> v = scene("vs_colour", "fs_colour");
    // The state objects scene() made, in its order.
    const char *const binds[] = {"BindBlendState",   "BindColorState",       "BindDepthStencilState",
                                 "BindPolygonState", "BindChannelMaskState", "BindMultisampleState"};
    // Index i binds the i-th OP_STATE object scene() made, so this order must follow scene()'s.
    for (uint64_t i = 0; i < 6; i++) v.push_back(cb(binds[i], {i}));
    // Three vertices of four floats, 48 bytes, which is also the size given to BindVertexBuffer.
    const float tri[12] = {-1, -1, 0, 1, 1, -1, 0, 1, 0, 1, 0, 1};
    v.push_back(blob(2, 0, tri, sizeof tri));
    const uint16_t idx[4] = {0, 1, 2, 0};
    v.push_back(blob(3, 0, idx, sizeof idx));
    for (nf::step s : {cb("BindProgram", {0, 0x1f}), cb("BindVertexBuffer", {0, nf::gpu_arg(0, 0x80000), 48}),
                       cb("BindUniformBuffer", {0, 0, nf::gpu_arg(0, 0x90000), 256}),
                       cb("SetPrimitiveRestart", {1, 0xffff}), cb("DrawArrays", {4, 0, 3}),
                       cb("DrawArraysInstanced", {4, 0, 3, 0, 2}),
                       cb("DrawElements", {4, 1, 3, nf::gpu_arg(0, 0xa0000)}),
                       cb("DrawElementsBaseVertex", {4, 1, 3, nf::gpu_arg(0, 0xa0000), 0}), cb("Barrier", {1}),
                       st(nf::OP_END, 0, 0), st(nf::OP_SYNC, 0), st(nf::OP_SUBMIT, 1, 0, 0, 0, {slots({0})}),
                       st(nf::OP_FINISH, 1, 0, 0, 0, {~0ull})})
        v.push_back(s);
    return v;
}

std::vector<nf::step> copy_seed()
{
    // Texture 3 is 128x128 with two levels, so Downsample has a level to fill; region 4 is at (0,
    // 0) and region 5 at (16, 16), both 32x32.
    std::vector<nf::step> v = {pool(0, 8 << 20), pool(1, 8 << 20), texture(0, 0, 0, k_rgba8, 64, 64, 1, 1),
                               texture(2, 0, 0x40000, k_rgba8, 64, 64, 1, 1),
                               texture(3, 0, 0x80000, k_rgba8, 128, 128, 1, 2), region_blob(4, 0, 0, 32, 32),
                               region_blob(5, 16, 16, 32, 32), colour_blob(1, 1.0f, 0.0f, 0.5f, 1.0f),
                               st(nf::OP_VIEW, 0, 0, 0, 1, {0 | 1 << 16}), begin()};
    for (nf::step s :
         {cb("ClearTexture", {0, 16, nf::blob_arg(4, 0), nf::blob_arg(1, 0), 15}),
          cb("CopyBufferToTexture", {nf::gpu_arg(1, 0x100000), 2, 16, nf::blob_arg(4, 0), 0}),
          cb("CopyTextureToBuffer", {0, 16, nf::blob_arg(5, 0), nf::gpu_arg(1, 0x200000), 0}),
          cb("CopyTextureToTexture", {0, 16, nf::blob_arg(4, 0), 2, 16, nf::blob_arg(5, 0), 0}),
          cb("CopyTextureToTexture", {3, 0, nf::blob_arg(4, 0), 0, 16, nf::blob_arg(4, 0), 0}),
          cb("SetCopyRowStride", {256}), cb("CopyTextureToBuffer", {2, 16, nf::blob_arg(4, 0), nf::gpu_arg(1, 0x300000), 0}),
          cb("SetCopyRowStride", {0}), cb("CopyBufferToBuffer", {nf::gpu_arg(1, 0x100000), nf::gpu_arg(1, 0x180000), 4096, 0}),
          cb("ClearBuffer", {nf::gpu_arg(1, 0x190000), 1024, 0x5a5a5a5a}), cb("Downsample", {3, 0}),
          cb("UpdateUniformBuffer", {nf::gpu_arg(1, 0x1a0000), 256, 16, 32, nf::blob_arg(1, 0)}),
          st(nf::OP_END, 0, 0), st(nf::OP_SUBMIT, 1, 0, 0, 0, {slots({0})}), st(nf::OP_FINISH)})
        v.push_back(s);
    return v;
}

std::vector<nf::step> textured_seed()
{
    // A second recording at offset 0x10000, just past the first one's 64 KiB, holds a compute
    // dispatch; both lists are submitted together.
    std::vector<nf::step> v = scene("vs_colour", "fs_texel");
    for (nf::step s :
         {texture(4, 0, 0x100000, k_rgba8, 32, 32, 1, 1, 1, 0, 0, true), st(nf::OP_SAMPLER, 0, 0, 0, 0x3, {1, 1, 2, 2}),
          st(nf::OP_REGISTER, 0, 0, 4, 0xff, {7}), st(nf::OP_REGISTER, 2, 0, 0, 0, {3}),
          st(nf::OP_REGISTER, 1, 1, 0, 0xff, {2}), cb("SetTexturePool", {0}), cb("SetSamplerPool", {0}),
          cb("BindProgram", {0, 0x1f}), cb("BindTexture", {1, 0, handle(7, 3)}),
          cb("BindImage", {1, 0, handle(2, 0)}), cb("DrawArrays", {4, 0, 3}), st(nf::OP_END, 0, 0),
          st(nf::OP_PROGRAM, 1, nf::shader_index("cs_fill"), 0xff), begin(0, 0x10000),
          cb("BindProgram", {1, 0x20}), cb("BindStorageBuffer", {5, 0, nf::gpu_arg(0, 0x200000), 4096}),
          cb("DispatchCompute", {2, 1, 1}), st(nf::OP_END, 0, 1),
          st(nf::OP_SUBMIT, 2, 0, 0, 0, {slots({0, 1})}), st(nf::OP_FINISH)})
        v.push_back(s);
    return v;
}

// Lists calling lists, fences and events inside, counters, a second
// command buffer that runs out of memory and goes on in more.
std::vector<nf::step> nested_seed()
{
    // The second command buffer records its twelve SetScissor calls into only 512 bytes at
    // 0x20000, and a later BEGIN gives it 64 KiB more at 0x30000.
    std::vector<nf::step> v = {pool(1, 8 << 20), st(nf::OP_SYNC, 0), st(nf::OP_SYNC, 1),
                               st(nf::OP_SYNC, 0, 1, 1, 0, {0x7f0000}), begin()};
    for (nf::step s : {cb("Barrier", {3}), cb("FenceSync", {0, 0, 0}), cb("SignalEvent", {0, 0, 1}),
                       cb("ResetCounter", {1}), cb("ReportCounter", {1, nf::gpu_arg(1, 0x400000)}),
                       st(nf::OP_END, 0, 0), begin(0, 0x10000), cb("CallCommands", {1, slots({0})}),
                       cb("WaitSync", {0}), cb("FenceSync", {1, 0, 0}), st(nf::OP_END, 0, 1),
                       st(nf::OP_BEGIN, 1, 1, 0, 1, {0x20000, 512})})
        v.push_back(s);
    for (int i = 0; i < 12; i++) v.push_back(st(nf::OP_CALL, 1, nf::cb_index("SetScissor"), 0, 0, {0, 0, 16, 16}));
    for (nf::step s : {st(nf::OP_BEGIN, 1, 1, 0, 1, {0x30000, 0x10000}), st(nf::OP_CALL, 1, nf::cb_index("Barrier"), 0, 0, {1}),
                       st(nf::OP_END, 1, 2), st(nf::OP_SUBMIT, 2, 0, 0, 0, {slots({1, 2})}),
                       st(nf::OP_FINISH, 1, 1, 0, 0, {1000000})})
        v.push_back(s);
    return v;
}

// Calls a game with a bug makes, each of which once ended the runtime (or
// was undefined behaviour): a depth texture cleared as a colour one, a
// texture of 2^31 samples used, a command buffer used before it
// was initialised, a texture builder with 2^32 - 1 levels, a texture whose
// storage runs past its pool written with WriteTexels.
std::vector<nf::step> odd_calls_seed()
{
    // A 2^31-sample texture built from the normal helper by overwriting only word 3, which
    // texture() leaves zero.
    nf::step samples = texture(2, 0, 0x100000, k_rgba8, 8, 8, 1, 1);
    samples.x[3] = 0x80000000u;  // 2^31 samples: no value of Vulkan's flag type
    // The Barrier goes to command buffer 5 before any BEGIN, and depth texture 1 is cleared with
    // ClearTexture like a colour one.
    return {pool(0, 8 << 20), pool(1, 8 << 20), texture(1, 0, 0, k_d32fs8, 64, 64, 1, 1), samples,
            region_blob(4, 0, 0, 64, 64), colour_blob(1, 1.0f, 1.0f, 1.0f, 1.0f),
            st(nf::OP_CALL, 5, nf::cb_index("Barrier"), 0, 0, {1}), begin(),
            cb("ClearTexture", {1, 16, nf::blob_arg(4, 0), nf::blob_arg(1, 0), 15}),
            cb("ClearTexture", {2, 16, nf::blob_arg(4, 0), nf::blob_arg(1, 0), 15}), st(nf::OP_END, 0, 0),
            st(nf::OP_SUBMIT, 1, 0, 0, 0, {slots({0})}), st(nf::OP_FINISH)};
}
std::vector<nf::step> odd_textures_seed()
{
    // One builder asks for 0xffffffff levels, and a written texture asks for a width of 0xffffffff
    // at offset 4096 of pool 3.
    return {pool(0, 8 << 20), pool(3, 8 << 20), texture(0, 0, 0, k_rgba8, 64, 64, 1, 0xffffffffu),
            texture(1, 3, 4096, k_rgba8, 0xffffffffu, 1, 1, 1, 1, 0, 0, true)};
}

void nvn_seeds()
{
    // nvn_calls seeds are bare step lists, while nvn_records seeds join a step list with a
    // mutation list (an empty part means none).
    seed("nvn_calls", "draw", nf::bytes(draw_seed()));
    seed("nvn_calls", "copies", nf::bytes(copy_seed()));
    seed("nvn_calls", "textured_and_compute", nf::bytes(textured_seed()));
    seed("nvn_calls", "nested_lists", nf::bytes(nested_seed()));
    // The same lists, damaged before they run: a draw count, an address.
    const std::vector<nf::mutation> draw_damage = {{20 * 80 + 24, 0, 0, 4, {}, 100000},
                                                   {40, 0, 3, 8, {}, nf::gpu_arg(0, 0x100)}};
    seed("nvn_records", "draw", fuzz_target::join({nf::bytes(draw_seed()), nf::bytes(draw_damage)}));
    seed("nvn_records", "copies", fuzz_target::join({nf::bytes(copy_seed()), nf::bytes(std::vector<nf::mutation>{
                                                                                 {120, 0, 0, 4, {}, 0x7fffffff}})}));
    seed("nvn_records", "textured_and_compute", fuzz_target::join({nf::bytes(textured_seed()), ""}));
    seed("nvn_records", "nested_lists", fuzz_target::join({nf::bytes(nested_seed()), nf::bytes(std::vector<nf::mutation>{
                                                                                        {88, 1, 0, 8, {}, 0}})}));
    seed("nvn_calls", "odd_calls", nf::bytes(odd_calls_seed()));
    // The colour-target block of the render-target record copied over the
    // next records: host pointers that name no texture.
    seed("nvn_records", "damaged_targets",
         fuzz_target::join({nf::bytes(draw_seed()), nf::bytes(std::vector<nf::mutation>{{160, 0, 4, 10, {}, 80}})}));
    seed("nvn_textures", "odd_builders", nf::bytes(odd_textures_seed()));
    // Textures of every target and kind of layout, written and read back.
    seed("nvn_textures", "targets",
         nf::bytes({pool(0, 8 << 20), pool(2, 1 << 20), st(nf::OP_BLOB, 0, 0, 0, 0, {1, 2, 3, 4, 5, 6, 7}),
                    texture(0, 0, 0, k_rgba8, 256, 256, 1, 9, 1, 0, 0, true),
                    texture(1, 0, 0x80000, k_rgba8, 32, 32, 8, 3, 2), texture(2, 0, 0x100000, k_rgba8, 64, 16, 6, 1, 4),
                    texture(3, 0, 0x180000, k_rgba8, 16, 16, 1, 5, 8), texture(4, 2, 0, k_rgba8, 100, 1, 1, 1, 10),
                    texture(5, 2, 0x10000, k_rgba8, 60, 10, 1, 1, 1, 0x10, 256, true),
                    texture(6, 0, 0x200000, k_rgba8, 128, 8, 1, 1, 3), st(nf::OP_FINALIZE, 0, 1),
                    st(nf::OP_VIEW, 0, 0, 0, 0x3f, {1 | 2 << 16, 0 | 1 << 16, k_rgba8, 0x05040302, 0, 1})}));
    // The same texture helper, with word 5 (zero by default) set to 3.
    nf::step packaged = texture(1, 0, 0x100000, k_rgba8, 512, 512, 1, 1);
    packaged.x[5] = 3;
    // Texture 7 starts 0x4000 bytes before the end of pool 3, exactly the 64 * 64 * 4 = 16384
    // bytes its one level holds; texture 3 is 33x17, and region 14 covers all of it for
    // WRITE_TEXELS.
    seed("nvn_textures", "formats",
         nf::bytes({pool(0, 8 << 20), texture(0, 0, 0, k_astc4x4, 64, 64, 1, 3, 1, 0, 0, true), packaged,
                    texture(2, 0, 0x200000, k_d32fs8, 128, 128, 1, 1), texture(3, 0, 0x300000, 25, 33, 17, 1, 2),
                    pool(3, 8 << 20), texture(7, 3, (8 << 20) - 0x4000, k_rgba8, 64, 64, 1, 1, 1, 0, 0, true),
                    region_blob(14, 0, 0, 33, 17), st(nf::OP_WRITE_TEXELS, 3, 0xff, 0, 0, {nf::blob_arg(14, 0), nf::blob_arg(0, 0)})}));
}

}  // namespace

int main(int argc, char **argv)
{
    // A wrong argument count exits with 2, which tells a usage error apart from a seeding
    // failure's 1.
    if (argc != 3) {
        std::fprintf(stderr, "usage: fuzz_seeds <corpus folder> <package folder>\n");
        return 2;
    }
    g_corpus = argv[1];
    const std::string package = argv[2];
    // Seeds not drawn from the package come first, so a missing demo file stops the run after they
    // are written; nothing writes the NVN corpora until every package seed has been found.
    audio_seeds();
    ipc_seeds();
    settings_seeds();
    input_seeds();
    spirv_seeds();
    variants_seeds();
    precompile_seeds(package);
    kbicons_seeds(package);
    texpatch_seeds(package);
    mods_seeds();
    nvn_seeds();
    return 0;
}
