// The demo game's shader files, written at build time into its RomFS from
// the demo's own shaders (demo/gamelib/demo_shaders.c), in the layout of the
// game's shader containers that the precompile mode reads:
//   shader/demo.wishp    vs_colour + fs_colour, vs_instanced + fs_colour
//                        (its attribute 2 named "nOffset": an integer input)
//   grauvel/engine.wishp vs_instanced alone (a vertex shader followed by
//                        another), then vs_colour + fs_cb3
//   model/demo.wismt     an xbc1 zlib chunk holding vs_colour + fs_texel (its
//                        sampler named "gDepthStencil": a stencil read)
//   shader/.backup.wishp and shader/demo.wibin: vs_colour_b + fs_colour in
//                        a dot-file and under a foreign extension, which the
//                        scan passes over
// Each control section carries the code size the game registers (its
// programs have no constant data), so the code hashes match.
// usage: demo_shader_files <romfs folder>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include "demo/gamelib/demo_shaders.h"
}

namespace {

constexpr uint32_t kControlMagic = 0x98761234u;
constexpr size_t kControlBytes = 2048;   // one control section
constexpr size_t kCodeAlign = 256;
constexpr size_t kHead = 48, kSlct = 48, kRecordHead = 88, kEntry = 20;

using bytes = std::vector<uint8_t>;

void put32(bytes &b, size_t at, uint32_t v)
{
    if (b.size() < at + 4) b.resize(at + 4);
    std::memcpy(&b[at], &v, 4);
}
void put16(bytes &b, size_t at, uint16_t v)
{
    if (b.size() < at + 2) b.resize(at + 2);
    std::memcpy(&b[at], &v, 2);
}
size_t align(size_t v, size_t a) { return (v + a - 1) / a * a; }

// Names of one program: attributes {name, location}, samplers {name, unit}.
struct named {
    const char *name;
    uint32_t slot;
};
struct program {
    const char *vs, *fs; // fs may be null
    std::vector<named> attributes, samplers;
};

// A program record: one 20-byte entry with the two control-section sizes,
// the sampler and attribute tables and their names.
bytes record(const program &p)
{
    bytes r(kRecordHead, 0);
    put32(r, 24, (uint32_t)r.size());
    put32(r, 28, 1);
    const size_t entry = r.size();
    r.resize(entry + kEntry);
    put32(r, entry + 12, (uint32_t)kControlBytes);
    put32(r, entry + 16, p.fs ? (uint32_t)kControlBytes : 0);
    const size_t samplers = r.size(), attributes = samplers + 12 * p.samplers.size();
    r.resize(attributes + 8 * p.attributes.size());
    put16(r, 56, (uint16_t)p.samplers.size());
    put32(r, 60, (uint32_t)samplers);
    put32(r, 80, (uint32_t)p.attributes.size());
    put32(r, 84, (uint32_t)attributes);
    auto name = [&r](const char *s) {
        const size_t at = r.size();
        r.insert(r.end(), s, s + std::strlen(s) + 1);
        return (uint32_t)at;
    };
    for (size_t i = 0; i < p.samplers.size(); i++) {
        put32(r, samplers + 12 * i, name(p.samplers[i].name));
        r[samplers + 12 * i + 8] = (uint8_t)p.samplers[i].slot;
        r[samplers + 12 * i + 9] = 1;
    }
    for (size_t i = 0; i < p.attributes.size(); i++) {
        put32(r, attributes + 8 * i, name(p.attributes[i].name));
        put32(r, attributes + 8 * i + 4, p.attributes[i].slot);
    }
    return r;
}

// One container: a program table of one SLCT descriptor per named program,
// then the control and code data of every shader in order (a program
// without a fragment shader is one vertex shader).
bytes container(const std::vector<const char *> &shaders, const std::vector<program> &names)
{
    bytes c(kHead, 0);
    std::memcpy(c.data(), "HCPS", 4);
    const size_t table = c.size();
    c.resize(table + 8 * names.size());
    put32(c, 8, (uint32_t)table);
    put32(c, 12, (uint32_t)names.size());
    put32(c, 24, 0);
    uint32_t control_at = 0;
    for (size_t i = 0; i < names.size(); i++) {
        const size_t d = align(c.size(), 8);
        put32(c, table + 8 * i, (uint32_t)d);
        c.resize(d + kSlct, 0);
        std::memcpy(&c[d], "SLCT", 4);
        put32(c, d + 16, 1);
        put32(c, d + 20, (uint32_t)kSlct);
        put32(c, d + 40, control_at);
        const bytes r = record(names[i]);
        c.resize(d + kSlct + 8, 0);
        put32(c, d + kSlct, (uint32_t)(kSlct + 8));
        put32(c, d + kSlct + 4, (uint32_t)r.size());
        c.insert(c.end(), r.begin(), r.end());
        control_at += (uint32_t)kControlBytes * (names[i].fs ? 2 : 1);
    }
    bytes control, code;
    for (const char *n : shaders) {
        const demo_shader *s = demo_shader_find(n);
        const size_t at = control.size();
        control.resize(at + kControlBytes, 0);
        put32(control, at, kControlMagic);
        put32(control, at + 1792, s->size);
        put32(control, at + 1796, s->size);
        code.resize(align(code.size(), kCodeAlign));
        code.insert(code.end(), s->code, s->code + s->size);
    }
    const size_t control_off = align(c.size(), 16);
    c.resize(control_off);
    c.insert(c.end(), control.begin(), control.end());
    const size_t code_off = align(c.size(), kCodeAlign);
    c.resize(code_off);
    c.insert(c.end(), code.begin(), code.end());
    put32(c, 32, (uint32_t)code_off);
    put32(c, 36, (uint32_t)code.size());
    put32(c, 40, (uint32_t)control_off);
    put32(c, 44, (uint32_t)control.size());
    return c;
}

// An xbc1 chunk: its head (uncompressed and compressed sizes) and the zlib
// stream from byte 48.
bytes chunk(const bytes &inner)
{
    uLongf n = compressBound((uLong)inner.size());
    bytes z(n);
    if (compress2(z.data(), &n, inner.data(), (uLong)inner.size(), 9) != Z_OK) return {};
    bytes c(48, 0);
    std::memcpy(c.data(), "xbc1", 4);
    put32(c, 8, (uint32_t)inner.size());
    put32(c, 12, (uint32_t)n);
    c.insert(c.end(), z.begin(), z.begin() + n);
    return c;
}

bool write(const std::string &path, const bytes &b)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: demo_shader_files <romfs folder>\n");
        return 2;
    }
    const std::string root = argv[1];
    for (const char *dir : {"shader", "grauvel", "model"}) mkdir((root + "/" + dir).c_str(), 0755);
    const program colour{"vs_colour", "fs_colour", {{"vPosition", 0}, {"vColor", 1}}, {}};
    const program instanced{"vs_instanced", "fs_colour", {{"vPosition", 0}, {"vColor", 1}, {"nOffset", 2}}, {}};
    const program texel{"vs_colour", "fs_texel", {{"vPosition", 0}, {"vColor", 1}}, {{"gDepthStencil", 0}}};
    const bytes demo = container({"vs_colour", "fs_colour", "vs_instanced", "fs_colour"}, {colour, instanced});
    const bytes engine = container({"vs_instanced", "vs_colour", "fs_cb3"}, {});
    bytes model(16, 0xa5);  // a model file's own head before its chunk
    const bytes packed = chunk(container({"vs_colour", "fs_texel"}, {texel}));
    model.insert(model.end(), packed.begin(), packed.end());
    const bytes aside = container({"vs_colour_b", "fs_colour"}, {});
    const bool ok = !packed.empty() && write(root + "/shader/demo.wishp", demo) &&
                    write(root + "/grauvel/engine.wishp", engine) && write(root + "/model/demo.wismt", model) &&
                    write(root + "/shader/.backup.wishp", aside) && write(root + "/shader/demo.wibin", aside);
    if (!ok) std::fprintf(stderr, "demo_shader_files: cannot write under %s\n", root.c_str());
    return ok ? 0 : 1;
}
