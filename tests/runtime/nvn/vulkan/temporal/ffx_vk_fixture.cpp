// Test fixture: a stand-in for AMD's FidelityFX library for Vulkan, which
// does not exist on this platform; never part of the package. It exports
// the five entry points, logs every description it receives on standard
// error as "[ffx-fixture] <call> type=0x<type> <hex bytes>", and does the
// little real work the runtime's use needs: the frame-generation swapchain
// context makes a real swapchain in place of the one it is given (through
// the lookup of the back end chained behind it) and hands out replacement
// swapchain functions that forward to the real ones, logging the context
// they are given. Contexts are numbered from 1 ("ctx=<n>").
//
// Switches: FFX_FIXTURE_FAIL=<type> makes the creation of that description
// type fail with 7; FFX_FIXTURE_DISPATCH_FAIL makes every dispatch fail with
// 5; FFX_FIXTURE_NO_DESTROY leaves the destroy function out of the
// replacement functions. Built without ffxConfigure under
// FIXTURE_NO_CONFIGURE.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared/ffx_api.h"

namespace {

struct fixture_ctx {
    int id;
    uint64_t type;
    VkDevice device;
    VkSwapchainKHR swapchain;   // the frame-generation swapchain context's own
};

int g_next_id;
uint64_t g_presents;
PFN_vkCreateSwapchainKHR g_create;
PFN_vkDestroySwapchainKHR g_destroy;
PFN_vkGetSwapchainImagesKHR g_get_images;
PFN_vkAcquireNextImageKHR g_acquire;
PFN_vkQueuePresentKHR g_present;

size_t size_of(uint64_t type)
{
    switch (type) {
    case FFX_BACKEND_VK: return sizeof(ffx_backend_vk);
    case FFX_CREATE_UPSCALE: return sizeof(ffx_create_upscale);
    case FFX_DISPATCH_UPSCALE: return sizeof(ffx_dispatch_upscale);
    case FFX_QUERY_PROVIDER: return sizeof(ffx_query_provider);
    case FFX_CREATE_FRAMEGEN: return sizeof(ffx_create_framegen);
    case FFX_CONFIGURE_FRAMEGEN: return sizeof(ffx_configure_framegen);
    case FFX_DISPATCH_FRAMEGEN_PREPARE: return sizeof(ffx_dispatch_framegen_prepare);
    case FFX_CREATE_SWAPCHAIN_FRAMEGEN_VK: return sizeof(ffx_create_swapchain_vk);
    case FFX_QUERY_SWAPCHAIN_FUNCTIONS_VK: return sizeof(ffx_query_swapchain_functions_vk);
    default: return sizeof(ffx_header);
    }
}

int id_of(const ffx_context *context)
{
    return context && *context ? static_cast<fixture_ctx *>(*context)->id : 0;
}

void log_desc(const char *call, const ffx_context *context, const ffx_header *h)
{
    std::fprintf(stderr, "[ffx-fixture] %s ctx=%d type=0x%llx ", call, id_of(context), (unsigned long long)h->type);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(h);
    for (size_t k = 0; k < size_of(h->type); k++) std::fprintf(stderr, "%02x", p[k]);
    std::fputc('\n', stderr);
}

bool fails(uint64_t type)
{
    const char *v = std::getenv("FFX_FIXTURE_FAIL");
    return v && std::strtoull(v, nullptr, 0) == type;
}

// The real swapchain in place of the one given, made through the back end's
// lookup.
uint32_t take_swapchain(fixture_ctx *c, const ffx_create_swapchain_vk *d, const ffx_backend_vk *backend)
{
    if (!backend || !backend->get_device_proc_addr) return 3;
    auto look = [&](const char *name) { return backend->get_device_proc_addr(d->device, name); };
    g_create = (PFN_vkCreateSwapchainKHR)look("vkCreateSwapchainKHR");
    g_destroy = (PFN_vkDestroySwapchainKHR)look("vkDestroySwapchainKHR");
    g_get_images = (PFN_vkGetSwapchainImagesKHR)look("vkGetSwapchainImagesKHR");
    g_acquire = (PFN_vkAcquireNextImageKHR)look("vkAcquireNextImageKHR");
    g_present = (PFN_vkQueuePresentKHR)look("vkQueuePresentKHR");
    if (!g_create || !g_destroy || !g_get_images || !g_acquire || !g_present) return 4;
    VkSwapchainCreateInfoKHR ci = d->create_info;
    ci.oldSwapchain = *d->swapchain;
    if (g_create(d->device, &ci, nullptr, &c->swapchain) != VK_SUCCESS) return 6;
    g_destroy(d->device, *d->swapchain, nullptr);
    c->device = d->device;
    *d->swapchain = c->swapchain;
    return 0;
}

VkResult fixture_create_swapchain(VkDevice device, const VkSwapchainCreateInfoKHR *ci,
                                  const VkAllocationCallbacks *allocator, VkSwapchainKHR *swapchain, ffx_context *context)
{
    std::fprintf(stderr, "[ffx-fixture] swapchain create ctx=%d\n", id_of(context));
    const VkResult r = g_create(device, ci, allocator, swapchain);
    if (r == VK_SUCCESS && context && *context) static_cast<fixture_ctx *>(*context)->swapchain = *swapchain;
    return r;
}

void fixture_destroy_swapchain(VkDevice device, VkSwapchainKHR swapchain, const VkAllocationCallbacks *allocator,
                               ffx_context *context)
{
    std::fprintf(stderr, "[ffx-fixture] swapchain destroy ctx=%d\n", id_of(context));
    g_destroy(device, swapchain, allocator);
}

VKAPI_ATTR VkResult VKAPI_CALL fixture_present(VkQueue queue, const VkPresentInfoKHR *info)
{
    g_presents++;
    return g_present(queue, info);
}

uint64_t fixture_last_present_count(VkSwapchainKHR) { return g_presents; }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) uint32_t ffxCreateContext(ffx_context *context, ffx_header *desc, const void *)
{
    const ffx_backend_vk *backend = nullptr;
    for (ffx_header *h = desc; h; h = h->next) {
        log_desc("create", context, h);
        if (h->type == FFX_BACKEND_VK) backend = reinterpret_cast<const ffx_backend_vk *>(h);
    }
    if (fails(desc->type)) return 7;
    fixture_ctx *c = new fixture_ctx{++g_next_id, desc->type, VK_NULL_HANDLE, VK_NULL_HANDLE};
    if (desc->type == FFX_CREATE_SWAPCHAIN_FRAMEGEN_VK) {
        if (uint32_t r = take_swapchain(c, reinterpret_cast<ffx_create_swapchain_vk *>(desc), backend)) {
            delete c;
            return r;
        }
    }
    if (desc->type == FFX_CREATE_UPSCALE) {
        ffx_message_fn message = reinterpret_cast<ffx_create_upscale *>(desc)->message;
        if (message) {
            message(1, L"fixture context ready \u00e9");
            message(0, L"fixture error");
        }
    }
    *context = c;
    return 0;
}

__attribute__((visibility("default"))) uint32_t ffxDestroyContext(ffx_context *context, const void *)
{
    std::fprintf(stderr, "[ffx-fixture] destroy ctx=%d\n", id_of(context));
    fixture_ctx *c = static_cast<fixture_ctx *>(*context);
    if (c && c->swapchain && c->type == FFX_CREATE_SWAPCHAIN_FRAMEGEN_VK) g_destroy(c->device, c->swapchain, nullptr);
    delete c;
    *context = nullptr;
    return 0;
}

__attribute__((visibility("default"))) uint32_t ffxQuery(ffx_context *context, ffx_header *desc)
{
    log_desc("query", context, desc);
    if (desc->type == FFX_QUERY_PROVIDER) {
        reinterpret_cast<ffx_query_provider *>(desc)->id = 0x31000;
        reinterpret_cast<ffx_query_provider *>(desc)->name = "fixture provider";
        return 0;
    }
    if (desc->type == FFX_QUERY_SWAPCHAIN_FUNCTIONS_VK) {
        auto *q = reinterpret_cast<ffx_query_swapchain_functions_vk *>(desc);
        q->create_swapchain = fixture_create_swapchain;
        q->destroy_swapchain = std::getenv("FFX_FIXTURE_NO_DESTROY") ? nullptr : fixture_destroy_swapchain;
        q->get_swapchain_images = g_get_images;
        q->acquire_next_image = g_acquire;
        q->queue_present = fixture_present;
        q->get_last_present_count = fixture_last_present_count;
        return 0;
    }
    return 1;
}

#ifndef FIXTURE_NO_CONFIGURE
__attribute__((visibility("default"))) uint32_t ffxConfigure(ffx_context *context, const ffx_header *desc)
{
    log_desc("configure", context, desc);
    // An enabled frame generation asks for its dispatch through the callback.
    if (desc->type == FFX_CONFIGURE_FRAMEGEN) {
        const auto *c = reinterpret_cast<const ffx_configure_framegen *>(desc);
        if (c->enabled && c->framegen_callback) {
            ffx_header dispatch{0x20003, nullptr};
            return c->framegen_callback(&dispatch, c->framegen_user);
        }
    }
    return 0;
}
#endif

__attribute__((visibility("default"))) uint32_t ffxDispatch(ffx_context *context, const ffx_header *desc)
{
    log_desc("dispatch", context, desc);
    return std::getenv("FFX_FIXTURE_DISPATCH_FAIL") ? 5 : 0;
}

}  // extern "C"
