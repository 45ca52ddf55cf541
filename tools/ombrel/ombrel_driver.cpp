// The capture driver. Everything runs on the main thread and every GPU
// submission is waited for before the next command is recorded, which is what
// lets the recorder take no locks.
#include "tools/ombrel/ombrel_driver.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/ombrel/ombrel_gpu.h"
#include "tools/ombrel/ombrel_recorder.h"

namespace {

// The upscaler and loader are opened only from the program's folder, and the log is written there
// too.
constexpr const char *UPSCALER_LIB = "amd_fidelityfx_upscaler_dx12.so";
constexpr const char *LOADER_LIB = "amd_fidelityfx_loader_dx12.so";
constexpr const char *LOG_NAME = "ombrel.log";
// Caps both the capture name and an OMBREL_SUBDIR name at 63 characters.
constexpr size_t NAME_MAX_CHARS = 63;
// Caps the versions read, so the fixed arrays in choose_version suffice.
constexpr uint64_t MAX_VERSIONS = 32;

// Reads "WxH"; a part that does not parse keeps its old value, so "1920" sets only the width and
// "abc" changes nothing.
void parse_size(const char *s, uint32_t *w, uint32_t *h)
{
    unsigned a = *w, b = *h;
    int n = sscanf(s, "%ux%u", &a, &b);
    if (n >= 1)
        *w = a;
    if (n >= 2)
        *h = b;
}

}  // namespace

// argv starts after the program name and holds the pattern, render size, output size, frame count,
// then the word noise. Absent ones keep the ombrel_args defaults, and a frame count atoi cannot
// read becomes 0, which runs no frames.
ombrel_args ombrel_parse_args(int argc, const char *const *argv)
{
    ombrel_args a;
    if (argc >= 1)
        a.pattern = argv[0];
    if (argc >= 2)
        parse_size(argv[1], &a.render_w, &a.render_h);
    if (argc >= 3)
        parse_size(argv[2], &a.output_w, &a.output_h);
    if (argc >= 4)
        a.frames = atoi(argv[3]);
    if (argc >= 5)
        a.noise = strcmp(argv[4], "noise") == 0;
    return a;
}

// Example: noise mode, 960x540 up to 1920x1080 gives noise_capture_960x540_1920x1080; the result
// is cut to 63 characters.
std::string ombrel_capture_name(const ombrel_args &a)
{
    char name[128];
    snprintf(name, sizeof name, "%scapture_%ux%u_%ux%u", a.noise ? "noise_" : "", a.render_w, a.render_h,
             a.output_w, a.output_h);
    return std::string(name).substr(0, NAME_MAX_CHARS);
}

// A linear congruential step. The value is the state shifted right by 8 and scaled by 2^-24, and
// the same starting state always yields the same sequence, so the uploaded noise can be
// regenerated.
float ombrel_noise_next(ombrel_noise *n)
{
    n->state = n->state * 1664525u + 1013904223u;
    return float(n->state >> 8) * (1.0f / 16777216.0f);
}

// Converts float to half by dropping the low 13 mantissa bits. Exponent fields at or below 112
// (values under 2^-14) become signed zero, and adding 0x4000 under the 0x7fff mask moves the
// exponent bias from 127 to 15. Example: 1.0f is 0x3F800000, shifted 0x1FC00, plus 0x4000 is
// 0x23C00, masked 0x3C00, which is half 1.0. The callers here pass values within plus or minus 2.
uint16_t ombrel_half(float f)
{
    uint32_t bits;
    memcpy(&bits, &f, 4);
    uint16_t sign = uint16_t((bits >> 16) & 0x8000);
    uint32_t exp = (bits >> 23) & 0xff;
    if (exp <= 112)
        return sign;
    return uint16_t(sign | (((bits >> 13) + 0x4000) & 0x7fff));
}

// Eight bytes per pixel, RGBA16F: three noise channels times 1.5, and alpha 0x3C00, which is half
// 1.0.
void ombrel_noise_color_row(ombrel_noise *n, uint8_t *row, uint32_t width)
{
    for (uint32_t x = 0; x < width; x++) {
        uint16_t px[4];
        for (int c = 0; c < 3; c++)
            px[c] = ombrel_half(1.5f * ombrel_noise_next(n));
        px[3] = 0x3C00;
        memcpy(row + uint64_t(x) * 8, px, 8);
    }
}

// Four bytes per pixel: two half channels of 4 * noise - 2.
void ombrel_noise_motion_row(ombrel_noise *n, uint8_t *row, uint32_t width)
{
    for (uint32_t x = 0; x < width; x++) {
        uint16_t px[2];
        for (int c = 0; c < 2; c++)
            px[c] = ombrel_half(4.0f * ombrel_noise_next(n) - 2.0f);
        memcpy(row + uint64_t(x) * 4, px, 4);
    }
}

// Four bytes per pixel: a 32-bit float of 0.1 * noise + 0.9.
void ombrel_noise_depth_row(ombrel_noise *n, uint8_t *row, uint32_t width)
{
    for (uint32_t x = 0; x < width; x++) {
        float d = 0.1f * ombrel_noise_next(n) + 0.9f;
        memcpy(row + uint64_t(x) * 4, &d, 4);
    }
}

// Rounds the row bytes up to a multiple of 256, the pitch alignment D3D12 copies need: width 1000
// at 8 bytes gives 8000, padded to 8192.
uint64_t ombrel_row_pitch(uint64_t width, uint64_t bytes_per_pixel)
{
    return (width * bytes_per_pixel + 255) / 256 * 256;
}

// Reads the text as one code point per wchar_t. A null pointer gives an empty string, and
// surrogates or values above 0x10FFFF become U+FFFD. Example: 0xE9 becomes C3 A9.
std::string ombrel_utf8(const wchar_t *text)
{
    std::string out;
    for (const wchar_t *p = text; p && *p; p++) {
        uint32_t c = uint32_t(*p);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            c = 0xFFFD;
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(char(0xE0 | (c >> 12)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (c >> 18)));
            out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Cycles -0.375, -0.125, 0.125, 0.375 every four frames.
float ombrel_jitter_x(int frame) { return float(frame % 4) * 0.25f - 0.375f; }

namespace {

// ---- The run ----

struct ffx_api {
    // The library handle stays open for the rest of the run; the five pointers come from dlsym in
    // load_ffx.
    void *lib = nullptr;
    ffx_create_context_fn create = nullptr;
    ffx_destroy_context_fn destroy = nullptr;
    ffx_configure_fn configure = nullptr;
    ffx_query_fn query = nullptr;
    ffx_dispatch_fn dispatch = nullptr;
};

// Everything a run holds, filled in the order ombrel_run calls its steps.
struct run_state {
    ombrel_args args;
    std::string dir;   // the program's folder
    ombrel_gpu gpu;
    ombrel_noise noise;
    ffx_api ffx;
    ffx_context context = nullptr;
    ID3D12Resource *color = nullptr, *depth = nullptr, *motion = nullptr, *output = nullptr;
};

int failed(const ombrel_failure &f)
{
    ombrel_failure_print(f);
    return 1;
}

std::string program_folder()
{
    char buf[PATH_MAX];
    // readlink does not terminate its result, hence the one byte kept back and the zero written at
    // n. A failure falls back to the current folder, and an executable directly under / gives "/".
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    buf[n] = 0;
    std::string p = buf;
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : p.substr(0, slash == 0 ? 1 : slash);
}

void redirect_output(const std::string &dir)
{
    std::string path = dir + "/" + LOG_NAME;
    if (!freopen(path.c_str(), "w", stdout)) {
        fprintf(stderr, "cannot open %s: %s\n", path.c_str(), strerror(errno));
        return;
    }
    // Unbuffered so the log keeps what was printed even if the process dies. stderr is duplicated
    // onto the same file, so both streams land there in order.
    setvbuf(stdout, nullptr, _IONBF, 0);
    dup2(fileno(stdout), STDERR_FILENO);
}

// The capture folder, with the OMBREL_SUBDIR folder made first. An empty
// result means the sub-folder name is unusable (message printed).
std::string capture_folder(const run_state &s)
{
    std::string base = s.dir;
    const char *sub = getenv("OMBREL_SUBDIR");
    if (sub && *sub) {
        // Cut to 63 characters before the checks, so the message shows the cut name.
        std::string name = std::string(sub).substr(0, NAME_MAX_CHARS);
        // A folder under the program's folder, not a path that leaves it.
        if (name.find('/') != std::string::npos || name == "." || name == "..") {
            fprintf(stderr, "OMBREL_SUBDIR '%s' is not a folder name\n", name.c_str());
            return "";
        }
        base += "/" + name;
        // An existing folder is reused.
        if (mkdir(base.c_str(), 0777) != 0 && errno != EEXIST) {
            fprintf(stderr, "cannot create %s: %s\n", base.c_str(), strerror(errno));
            return "";
        }
    }
    return base + "/" + ombrel_capture_name(s.args);
}

void *open_library(const std::string &dir, const char *name)
{
    std::string path = dir + "/" + name;
    // RTLD_NOW makes unresolved symbols fail here rather than at the first call; RTLD_LOCAL keeps
    // the library's symbols out of the global namespace.
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// The upscaler library, or the loader when the upscaler does not load or has
// no ffxCreateContext; only from the program's folder.
int load_ffx(run_state *s)
{
    void *lib = open_library(s->dir, UPSCALER_LIB);
    if (lib && !dlsym(lib, "ffxCreateContext")) {
        dlclose(lib);
        lib = nullptr;
    }
    if (!lib)
        lib = open_library(s->dir, LOADER_LIB);
    if (!lib) {
        fprintf(stderr, "cannot load %s (or a loader)\n", UPSCALER_LIB);
        return 1;
    }
    ffx_api &f = s->ffx;
    f.lib = lib;
    struct {
        const char *name;
        void **slot;
    } entries[] = {
        {"ffxCreateContext", (void **)&f.create}, {"ffxDestroyContext", (void **)&f.destroy},
        {"ffxConfigure", (void **)&f.configure},  {"ffxQuery", (void **)&f.query},
        {"ffxDispatch", (void **)&f.dispatch},
    };
    // All five entry points must resolve; the first missing one ends the load with status 1.
    for (auto &e : entries) {
        *e.slot = dlsym(lib, e.name);
        if (!*e.slot) {
            fprintf(stderr, "the FidelityFX library has no %s\n", e.name);
            return 1;
        }
    }
    return 0;
}

int choose_version(run_state *s, uint64_t *chosen)
{
    uint64_t count = 0;
    ffx_query_versions q{};
    q.header.type = FFX_QUERY_VERSIONS;
    q.create_desc_type = FFX_CREATE_UPSCALE;
    q.device = s->gpu.device;
    q.count = &count;
    // The first query, with ids and names still null, only asks for the count; a failing query
    // counts as no versions.
    if (s->ffx.query(nullptr, &q.header) != 0)
        count = 0;
    if (count > MAX_VERSIONS)
        count = MAX_VERSIONS;
    uint64_t ids[MAX_VERSIONS] = {};
    const char *names[MAX_VERSIONS] = {};
    if (count) {
        q.ids = ids;
        q.names = names;
        // The second query fills the arrays; the count is clamped again because the call receives
        // a pointer to it.
        if (s->ffx.query(nullptr, &q.header) != 0)
            count = 0;
        if (count > MAX_VERSIONS)
            count = MAX_VERSIONS;
    }
    *chosen = 0;
    bool found = false;
    // Every version is printed; the first with a non-zero id and a name containing the pattern is
    // chosen.
    for (uint64_t k = 0; k < count; k++) {
        const char *name = names[k] ? names[k] : "?";
        printf("version %llu: id 0x%llx %s\n", (unsigned long long)k, (unsigned long long)ids[k], name);
        if (!found && ids[k] != 0 && names[k] && strstr(names[k], s->args.pattern.c_str())) {
            *chosen = ids[k];
            found = true;
        }
    }
    if (!found) {
        fprintf(stderr, "no version matching '%s'\n", s->args.pattern.c_str());
        return 1;
    }
    return 0;
}

// "%ls" would depend on the locale (and print nothing of a text it cannot
// convert in the "C" locale): the text is written as UTF-8 instead.
void message_callback(uint32_t type, const wchar_t *text)
{
    fprintf(stderr, "FFX %s: %s\n", type == 0 ? "error" : "warning", ombrel_utf8(text).c_str());
}

// The create description chains to the version override, and that to the DX12 backend, through
// header.next; the maximum render size is set to the output size. Only the printout uses the
// provider query, and a missing name prints "?".
int create_context(run_state *s, uint64_t version)
{
    ffx_backend_dx12 backend{};
    backend.header.type = FFX_BACKEND_DX12;
    backend.device = s->gpu.device;
    ffx_override_version over{};
    over.header.type = FFX_OVERRIDE_VERSION;
    over.header.next = &backend.header;
    over.version_id = version;
    ffx_create_upscale cd{};
    cd.header.type = FFX_CREATE_UPSCALE;
    cd.header.next = &over.header;
    cd.flags = FFX_UPSCALE_FLAGS;
    cd.max_render = {s->args.output_w, s->args.output_h};
    cd.max_upscale = {s->args.output_w, s->args.output_h};
    cd.message = message_callback;
    int r = int(s->ffx.create(&s->context, &cd.header, nullptr));
    printf("create context: %d\n", r);
    if (r != 0)
        return 1;
    ffx_query_provider p{};
    p.header.type = FFX_QUERY_PROVIDER;
    s->ffx.query(&s->context, &p.header);
    printf("provider: %s (0x%llx)\n", p.name ? p.name : "?", (unsigned long long)p.id);
    return 0;
}

int create_textures(run_state *s)
{
    struct {
        ID3D12Resource **slot;
        const char *name;
        DXGI_FORMAT format;
        bool output;
    } rows[] = {
        {&s->color, "color", DXGI_FORMAT_R16G16B16A16_FLOAT, false},
        {&s->depth, "depth", DXGI_FORMAT_R32_FLOAT, false},
        {&s->motion, "motion", DXGI_FORMAT_R16G16_FLOAT, false},
        {&s->output, "output", DXGI_FORMAT_R16G16B16A16_FLOAT, true},
    };
    for (auto &r : rows) {
        ombrel_failure f;
        // Inputs get the render size; only the output gets the output size and unordered access,
        // because the upscaler writes it.
        uint32_t w = r.output ? s->args.output_w : s->args.render_w;
        uint32_t h = r.output ? s->args.output_h : s->args.render_h;
        *r.slot = ombrel_texture(&s->gpu, r.format, w, h,
                                 r.output ? D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS : D3D12_RESOURCE_FLAG_NONE, &f);
        if (!*r.slot)
            return failed(f);
        ombrel_name(*r.slot, r.name);
    }
    return 0;
}

typedef void (*row_fn)(ombrel_noise *, uint8_t *, uint32_t);

int upload(run_state *s, ID3D12Resource *tex, uint32_t width, uint32_t height, uint32_t bpp, row_fn gen)
{
    ombrel_failure f;
    // The staging rows use the padded pitch, the same pitch given in the copy footprint; padding
    // bytes past the width are not written.
    uint64_t pitch = ombrel_row_pitch(width, bpp);
    ID3D12Resource *up = ombrel_buffer(&s->gpu, D3D12_HEAP_TYPE_UPLOAD, pitch * height, &f);
    if (!up)
        return failed(f);
    uint8_t *data = nullptr;
    HRESULT hr = ID3D12Resource_Map(up, 0, nullptr, (void **)&data);
    if (FAILED(hr))
        return failed({"ID3D12Resource_Map(up, 0, NULL, (void**)&data)", long(hr), __LINE__});
    for (uint32_t y = 0; y < height; y++)
        gen(&s->noise, data + pitch * y, width);
    ID3D12Resource_Unmap(up, 0, nullptr);
    D3D12_RESOURCE_DESC td = ID3D12Resource_GetDesc(tex);
    D3D12_TEXTURE_COPY_LOCATION to{}, from{};
    to.pResource = tex;
    to.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    from.pResource = up;
    from.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    from.PlacedFootprint.Footprint = {td.Format, width, height, 1, uint32_t(pitch)};
    ID3D12GraphicsCommandList_CopyTextureRegion(s->gpu.list, &to, 0, 0, 0, &from, nullptr);
    if (!ombrel_execute_and_wait(&s->gpu, &f))
        return failed(f);
    // Released only after the wait, once the copy that reads it has finished.
    ID3D12Resource_Release(up);
    return 0;
}

ffx_resource describe(ID3D12Resource *r, uint32_t format, uint32_t usage, uint32_t state)
{
    D3D12_RESOURCE_DESC d = ID3D12Resource_GetDesc(r);
    ffx_resource e{};
    e.resource = r;
    e.type = FFX_RESOURCE_TEXTURE2D;
    e.format = format;
    // D3D12 widths are 64-bit; the FFX description takes 32.
    e.width = uint32_t(d.Width);
    e.height = d.Height;
    e.depth = 1;
    e.mip_count = 1;
    e.usage = usage;
    e.state = state;
    return e;
}

int run_frames(run_state *s)
{
    for (int i = 0; i < s->args.frames; i++) {
        char mark[32];
        snprintf(mark, sizeof mark, "frame %d", i);
        // A mark per frame ahead of its dispatch, and "end" after the last.
        ombrel_mark(mark);
        ffx_dispatch_upscale d{};
        d.header.type = FFX_DISPATCH_UPSCALE;
        d.command_list = s->gpu.list;
        d.color = describe(s->color, FFX_FORMAT_R16G16B16A16_FLOAT, 0, FFX_STATE_COMPUTE_READ);
        d.depth = describe(s->depth, FFX_FORMAT_R32_FLOAT, 0, FFX_STATE_COMPUTE_READ);
        d.motion = describe(s->motion, FFX_FORMAT_R16G16_FLOAT, 0, FFX_STATE_COMPUTE_READ);
        d.output = describe(s->output, FFX_FORMAT_R16G16B16A16_FLOAT, FFX_USAGE_UAV, FFX_STATE_UNORDERED_ACCESS);
        d.jitter_x = ombrel_jitter_x(i);
        d.jitter_y = 0.125f;
        d.motion_scale_x = d.motion_scale_y = 1.0f;
        d.render_size = {s->args.render_w, s->args.render_h};
        d.upscale_size = {s->args.output_w, s->args.output_h};
        d.sharpen = 1;
        d.sharpness = 0.5f;
        d.frame_time_ms = 10.0f;
        d.pre_exposure = 1.0f;
        // History is reset only on the first frame.
        d.reset = i == 0;
        d.camera_near = 0.05f;
        d.camera_far = 3000.0f;
        d.fov_y = 0.75f;
        d.view_to_meters = 1.0f;
        int r = int(s->ffx.dispatch(&s->context, &d.header));
        if (r != 0) {
            fprintf(stderr, "dispatch %d: %d\n", i, r);
            return 1;
        }
        ombrel_failure f;
        if (!ombrel_execute_and_wait(&s->gpu, &f))
            return failed(f);
    }
    ombrel_mark("end");
    return 0;
}

int read_back(run_state *s)
{
    const uint32_t w = s->args.output_w, h = s->args.output_h;
    uint64_t pitch = ombrel_row_pitch(w, 8);
    ombrel_failure f;
    ID3D12Resource *rb = ombrel_buffer(&s->gpu, D3D12_HEAP_TYPE_READBACK, pitch * h, &f);
    if (!rb)
        return failed(f);
    // The output was handed to dispatch in unordered-access state; it must be a copy source for
    // the copy.
    ombrel_barrier(s->gpu.list, s->output, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
    D3D12_TEXTURE_COPY_LOCATION to{}, from{};
    to.pResource = rb;
    to.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    to.PlacedFootprint.Footprint = {DXGI_FORMAT_R16G16B16A16_FLOAT, w, h, 1, uint32_t(pitch)};
    from.pResource = s->output;
    from.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    ID3D12GraphicsCommandList_CopyTextureRegion(s->gpu.list, &to, 0, 0, 0, &from, nullptr);
    if (!ombrel_execute_and_wait(&s->gpu, &f))
        return failed(f);
    uint8_t *data = nullptr;
    HRESULT hr = ID3D12Resource_Map(rb, 0, nullptr, (void **)&data);
    if (FAILED(hr))
        return failed({"ID3D12Resource_Map(rb, 0, NULL, (void**)&data)", long(hr), __LINE__});
    char name[64];
    snprintf(name, sizeof name, "output_%ux%u.raw", w, h);
    std::string path = s->dir + "/" + name;
    FILE *out = fopen(path.c_str(), "wb");
    bool ok = out != nullptr;
    // Rows are written without their padding, w * 8 bytes each: 1920 wide gives 15360 bytes a row.
    // ok stops the loop at the first short write.
    for (uint32_t y = 0; ok && y < h; y++)
        ok = fwrite(data + pitch * y, 1, uint64_t(w) * 8, out) == uint64_t(w) * 8;
    if (out && fclose(out) != 0)
        ok = false;
    // Unmapped before the result is checked, so a failed write does not leave the buffer mapped.
    ID3D12Resource_Unmap(rb, 0, nullptr);
    if (!ok) {
        // The capture is still in its folder; only the image is missing.
        fprintf(stderr, "cannot write %s: %s\n", path.c_str(), strerror(errno));
        return 1;
    }
    printf("output written to %s\n", path.c_str());
    return 0;
}

}  // namespace

int ombrel_run(int argc, char **argv)
{
    run_state s;
    s.dir = program_folder();
    // Redirected first so everything after, including failures, goes to the log.
    redirect_output(s.dir);
    s.args = ombrel_parse_args(argc - 1, argv + 1);

    ombrel_failure f;
    if (!ombrel_gpu_create(&s.gpu, &f))
        return failed(f);
    std::string folder = capture_folder(s);
    if (folder.empty())
        return 1;
    std::string err;
    // Installed right after the GPU objects exist and before the library is loaded and the context
    // created, so the replacement methods are in place before the library's first call.
    if (!ombrel_install(s.gpu.device, s.gpu.list, folder, &err)) {
        fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    if (int r = load_ffx(&s))
        return r;
    uint64_t version;
    if (int r = choose_version(&s, &version))
        return r;
    if (int r = create_context(&s, version))
        return r;
    if (int r = create_textures(&s))
        return r;
    // Without noise, the inputs are not written and no output is read back.
    if (s.args.noise) {
        // Colour, motion, depth: the generator's order.
        if (int r = upload(&s, s.color, s.args.render_w, s.args.render_h, 8, ombrel_noise_color_row))
            return r;
        if (int r = upload(&s, s.motion, s.args.render_w, s.args.render_h, 4, ombrel_noise_motion_row))
            return r;
        if (int r = upload(&s, s.depth, s.args.render_w, s.args.render_h, 4, ombrel_noise_depth_row))
            return r;
    }
    if (int r = run_frames(&s))
        return r;
    if (s.args.noise)
        if (int r = read_back(&s))
            return r;
    printf("%d frames done\n", s.args.frames);
    s.ffx.destroy(&s.context, nullptr);
    return 0;
}
