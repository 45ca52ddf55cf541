// The exported table. Nothing thrown inside the library crosses it: create
// reports a standard exception on standard error and returns null; prepare
// and dispatch return 0.
#include <stdio.h>
#include <string.h>

#include <exception>

#include "fsr4_upscaler/fsr4_internal.h"

// Wraps the internal context so the exported table can hand out an opaque pointer. The handle owns
// ctx, and api_destroy frees both.
struct Fsr4ContextHandle {
    fsr4::Context *ctx;
};

namespace {

Fsr4ContextHandle *api_create(VkPhysicalDevice phys, VkDevice dev, const char *asset_dir)
{
    if (!asset_dir) {
        fputs("[fsr4] no asset folder given\n", stderr);
        return nullptr;
    }
    if (!phys || !dev) {
        fputs("[fsr4] no Vulkan device given\n", stderr);
        return nullptr;
    }
    // Starts as null so that, when context_create itself throws, the shared cleanup below calls
    // context_destroy on null, which returns at once.
    fsr4::Context *c = nullptr;
    try {
        c = fsr4::context_create(phys, dev, asset_dir, fsr4::ContextOptions{});
        // A context whose chosen variant is not the Lite one is destroyed here instead of being
        // handed out.
        if (strcmp(c->variant->name, fsr4::kLiteName) != 0) {
            fputs("[fsr4] Lite assets unavailable; refusing another model\n", stderr);
            fsr4::context_destroy(c);
            return nullptr;
        }
        return new Fsr4ContextHandle{c};
    } catch (const std::exception &e) {
        fprintf(stderr, "[fsr4] %s\n", e.what());
    } catch (...) {
    }
    fsr4::context_destroy(c);
    return nullptr;
}

void api_destroy(Fsr4ContextHandle *h)
{
    if (!h) return;
    fsr4::context_destroy(h->ctx);
    delete h;
}

// Yields 1 only when context_prepare succeeds; a null handle, a false result or any exception all
// give 0.
int32_t api_prepare(Fsr4ContextHandle *h, uint32_t width, uint32_t height, int32_t model)
{
    if (!h) return 0;
    try {
        return fsr4::context_prepare(h->ctx, width, height, model) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int32_t api_dispatch(Fsr4ContextHandle *h, const DispatchDesc *desc)
{
    if (!h || !desc) return 0;
    try {
        return fsr4::context_dispatch(h->ctx, *desc) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// The text of the last failure recorded by the context, or an empty string for a null handle.
const char *api_last_error(Fsr4ContextHandle *h)
{
    return h ? h->ctx->error.c_str() : "";
}

const Fsr4Api kApi = {PELLUM_FSR4_API_VERSION, api_create, api_destroy, api_prepare, api_dispatch, api_last_error};

}  // namespace

// The version must match exactly: a caller asking for any other PELLUM_FSR4_API_VERSION gets null,
// not a table.
extern "C" __attribute__((visibility("default"))) const Fsr4Api *pellum_fsr4_get_api(int version)
{
    return version == PELLUM_FSR4_API_VERSION ? &kApi : nullptr;
}
