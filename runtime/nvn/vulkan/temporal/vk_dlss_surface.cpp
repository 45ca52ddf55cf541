/* The presentation surface made through Streamline's instance lookup, and
 * the device commands taken through its device lookup once that surface
 * exists. There is no Win32 window here: the surface is made the way the
 * SDL window's video driver makes its own (Xlib, Wayland, or a headless
 * surface for SDL's offscreen driver), from the window's own handles. */
#include <SDL3/SDL.h>
#include <vulkan/vulkan.h>
#include <vulkan/vulkan_wayland.h>

#include <cstring>

#include "runtime/nvn/vulkan/temporal/vk_dlss_internal.h"

namespace {

const char kNoHook[] = "Falta el hook o la ventana para preparar la superficie DLSS";
const char kSurfaceFailed[] = "Falló la superficie Streamline (Vulkan %d)";
const char kCannotPresent[] = "La cola no puede presentar la superficie Streamline (Vulkan %d)";
const char kAvailable[] = "DLSS Super Resolution disponible en la GPU activa";

// VkXlibSurfaceCreateInfoKHR without Xlib's header: Display* and Window.
struct xlib_surface_info {
    VkStructureType sType;
    const void *pNext;
    VkFlags flags;
    void *dpy;
    unsigned long window;
};
typedef VkResult(VKAPI_PTR *create_xlib_fn)(VkInstance, const xlib_surface_info *, const VkAllocationCallbacks *,
                                            VkSurfaceKHR *);

// Makes the surface for the window's video driver through lookup; false
// (nothing made, *result untouched) when the function or a handle of the
// window is missing.
bool make_surface(SDL_Window *window, VkInstance instance, PFN_vkGetInstanceProcAddr lookup, VkSurfaceKHR *surface,
                  VkResult *result)
{
    const char *driver = SDL_GetCurrentVideoDriver();
    if (!window || !driver) return false;
    const SDL_PropertiesID props = SDL_GetWindowProperties(window);
    if (std::strcmp(driver, "x11") == 0) {
        auto create = reinterpret_cast<create_xlib_fn>(lookup(instance, "vkCreateXlibSurfaceKHR"));
        xlib_surface_info ci{VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR, nullptr, 0,
                             SDL_GetPointerProperty(props, SDL_PROP_WINDOW_X11_DISPLAY_POINTER, nullptr),
                             (unsigned long)SDL_GetNumberProperty(props, SDL_PROP_WINDOW_X11_WINDOW_NUMBER, 0)};
        if (!create || !ci.dpy || !ci.window) return false;
        *result = create(instance, &ci, nullptr, surface);
        return true;
    }
    if (std::strcmp(driver, "wayland") == 0) {
        auto create = reinterpret_cast<PFN_vkCreateWaylandSurfaceKHR>(lookup(instance, "vkCreateWaylandSurfaceKHR"));
        VkWaylandSurfaceCreateInfoKHR ci{VK_STRUCTURE_TYPE_WAYLAND_SURFACE_CREATE_INFO_KHR};
        ci.display = static_cast<wl_display *>(
            SDL_GetPointerProperty(props, SDL_PROP_WINDOW_WAYLAND_DISPLAY_POINTER, nullptr));
        ci.surface = static_cast<wl_surface *>(
            SDL_GetPointerProperty(props, SDL_PROP_WINDOW_WAYLAND_SURFACE_POINTER, nullptr));
        if (!create || !ci.display || !ci.surface) return false;
        *result = create(instance, &ci, nullptr, surface);
        return true;
    }
    if (std::strcmp(driver, "offscreen") == 0) {
        auto create = reinterpret_cast<PFN_vkCreateHeadlessSurfaceEXT>(lookup(instance, "vkCreateHeadlessSurfaceEXT"));
        VkHeadlessSurfaceCreateInfoEXT ci{VK_STRUCTURE_TYPE_HEADLESS_SURFACE_CREATE_INFO_EXT};
        if (!create) return false;
        *result = create(instance, &ci, nullptr, surface);
        return true;
    }
    return false;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) bool dlss_create_surface(SDL_Window *window, VkInstance instance,
                                                                VkPhysicalDevice phys, uint32_t queue_family,
                                                                VkSurfaceKHR *surface)
{
    dlss_state &g = dlss_bridge();
    if (!g.sl.get_instance_proc_addr || !g.ready || !surface) return false;
    const PFN_vkGetInstanceProcAddr lookup = g.sl.get_instance_proc_addr;
    auto destroy = reinterpret_cast<PFN_vkDestroySurfaceKHR>(lookup(instance, "vkDestroySurfaceKHR"));
    VkSurfaceKHR made = VK_NULL_HANDLE;
    VkResult r = VK_SUCCESS;
    if (!destroy || !make_surface(window, instance, lookup, &made, &r)) {
        dlss_set_status("%s", kNoHook);
        return false;
    }
    if (r != VK_SUCCESS) {
        dlss_set_status(kSurfaceFailed, (int)r);
        return false;
    }
    VkBool32 supported = VK_FALSE;
    r = vkGetPhysicalDeviceSurfaceSupportKHR(phys, queue_family, made, &supported);
    if (r != VK_SUCCESS || !supported) {
        destroy(instance, made, nullptr);
        dlss_set_status(kCannotPresent, (int)r);
        return false;
    }
    *surface = made;
    g.surface_made = true;
    dlss_set_status("%s", kAvailable);
    return true;
}

__attribute__((visibility("default"))) PFN_vkVoidFunction dlss_proxy(VkDevice device, const char *name)
{
    const dlss_state &g = dlss_bridge();
    if (!g.surface_made || !g.sl.get_device_proc_addr || !name) return nullptr;
    return g.sl.get_device_proc_addr(device, name);
}

}  // extern "C"
