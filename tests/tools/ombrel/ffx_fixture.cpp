// Test fixture: a stand-in for AMD's FidelityFX upscaler library for
// Direct3D 12, which does not exist on this platform. It exports the five
// entry points, offers two versions, logs the bytes of every description it
// receives into "fixture.log" beside itself, and does real Direct3D 12 work
// on the tool's device and command list (d3d12_fixture.h), writing the pattern
// (x, y, dispatch number, render width) into the output texture.
//
// Built in variants: FIXTURE_NO_CREATE leaves out ffxCreateContext (the tool
// must fall back to the loader), FIXTURE_NO_DISPATCH leaves out ffxDispatch.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/tools/ombrel/d3d12_fixture.h"
#include "shared/ffx_api.h"

namespace {

const uint64_t version_ids[2] = {0x31400, 0x40001};
const char *const version_names[2] = {"FSR 3.1.4", "FSR4 test"};

fixture_d3d12 fx;
[[maybe_unused]] int dispatches;
[[maybe_unused]] ffx_message_fn message;

FILE *log_file()
{
    static FILE *f;
    if (f)
        return f;
    Dl_info info{};
    std::string path = "fixture.log";
    if (dladdr((void *)&log_file, &info) && info.dli_fname) {
        std::string lib = info.dli_fname;
        size_t slash = lib.rfind('/');
        if (slash != std::string::npos)
            path = lib.substr(0, slash + 1) + "fixture.log";
    }
    f = fopen(path.c_str(), "w");
    if (f)
        setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

// "<call> type=0x<type> <hex bytes>": the description as the library got it.
void log_desc(const char *call, const ffx_header *h)
{
    size_t size = 0;
    switch (h->type) {
    case FFX_QUERY_VERSIONS: size = sizeof(ffx_query_versions); break;
    case FFX_OVERRIDE_VERSION: size = sizeof(ffx_override_version); break;
    case FFX_QUERY_PROVIDER: size = sizeof(ffx_query_provider); break;
    case FFX_BACKEND_DX12: size = sizeof(ffx_backend_dx12); break;
    case FFX_CREATE_UPSCALE: size = sizeof(ffx_create_upscale); break;
    case FFX_DISPATCH_UPSCALE: size = sizeof(ffx_dispatch_upscale); break;
    default: size = sizeof(ffx_header); break;
    }
    FILE *f = log_file();
    if (!f)
        return;
    fprintf(f, "%s type=0x%llx ", call, (unsigned long long)h->type);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(h);
    for (size_t k = 0; k < size; k++)
        fprintf(f, "%02x", p[k]);
    fputc('\n', f);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) uint32_t ffxQuery(ffx_context *context, ffx_header *desc)
{
    log_desc("query", desc);
    if (desc->type == FFX_QUERY_VERSIONS) {
        ffx_query_versions *q = reinterpret_cast<ffx_query_versions *>(desc);
        if (q->ids && q->names)
            for (uint64_t k = 0; k < 2 && k < *q->count; k++) {
                q->ids[k] = version_ids[k];
                q->names[k] = version_names[k];
            }
        *q->count = 2;
        return 0;
    }
    if (desc->type == FFX_QUERY_PROVIDER) {
        ffx_query_provider *q = reinterpret_cast<ffx_query_provider *>(desc);
        q->id = version_ids[1];
        q->name = "fixture provider";
        return 0;
    }
    return 1;
}

#ifndef FIXTURE_NO_CREATE
__attribute__((visibility("default"))) uint32_t ffxCreateContext(ffx_context *context, ffx_header *desc,
                                                                 const void *)
{
    ID3D12Device *device = nullptr;
    for (ffx_header *h = desc; h; h = h->next) {
        log_desc("create", h);
        if (h->type == FFX_BACKEND_DX12)
            device = static_cast<ID3D12Device *>(reinterpret_cast<ffx_backend_dx12 *>(h)->device);
        if (h->type == FFX_CREATE_UPSCALE)
            message = reinterpret_cast<ffx_create_upscale *>(h)->message;
    }
    std::string err;
    if (!device || !fixture_d3d12_setup(&fx, device, &err)) {
        if (FILE *f = log_file())
            fprintf(f, "setup failed: %s\n", err.c_str());
        return 2;
    }
    if (message)
        message(1, L"fixture context ready \u00e9");
    *context = &fx;
    return 0;
}
#endif

__attribute__((visibility("default"))) uint32_t ffxDestroyContext(ffx_context *context, const void *)
{
    if (FILE *f = log_file())
        fprintf(f, "destroy\n");
    *context = nullptr;
    return 0;
}

__attribute__((visibility("default"))) uint32_t ffxConfigure(ffx_context *, const ffx_header *desc)
{
    log_desc("configure", desc);
    return 0;
}

#ifndef FIXTURE_NO_DISPATCH
__attribute__((visibility("default"))) uint32_t ffxDispatch(ffx_context *context, const ffx_header *desc)
{
    log_desc("dispatch", desc);
    if (desc->type != FFX_DISPATCH_UPSCALE || !context || *context != &fx)
        return 3;
    const ffx_dispatch_upscale *d = reinterpret_cast<const ffx_dispatch_upscale *>(desc);
    fixture_d3d12_record(&fx, static_cast<ID3D12GraphicsCommandList *>(d->command_list),
                         static_cast<ID3D12Resource *>(d->output.resource), d->upscale_size.width,
                         d->upscale_size.height, uint32_t(dispatches++), d->render_size.width);
    return 0;
}
#endif

}  // extern "C"
