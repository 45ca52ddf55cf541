/*
 * Sets up, once per process, a Vulkan 1.3 instance with the validation layer and synchronization
 * validation, the first physical device, one compute queue, a command pool and the FSR 4 library's
 * entry table loaded with dlopen. Each failing step leaves its reason in Gpu::why and ends
 * bring-up there. The messenger callback collects warnings and errors under g_lock until
 * take_messages empties them. The image, buffer and submit helpers all go through gpu() for the
 * device, queue and memory table, so they rely on bring-up having got past device creation.
 */
#include "tests/fsr4_upscaler/fsr4_gpu_kit.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "shared/vk_compat.h"
#include "tests/support/test_util.h"

namespace fsr4_kit {

namespace {

// Guards g_messages: the debug callback can run on driver threads while a test takes the messages.
std::mutex g_lock;
std::vector<std::string> g_messages;

// Always returns VK_FALSE, so the call that raised the message is not aborted; only its text is
// kept.
VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                          VkDebugUtilsMessageTypeFlagsEXT, const VkDebugUtilsMessengerCallbackDataEXT *d,
                                          void *)
{
    // Info and verbose messages are dropped here too, since the messenger asks only for warnings
    // and errors.
    if (severity < VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) return VK_FALSE;
    std::string text = d->pMessage ? d->pMessage : "(no message)";
    // Messages that contain any text in VK_COMPAT_NEWER_THAN_LAYER are left out of the collected
    // list.
    static const char *const newer[] = VK_COMPAT_NEWER_THAN_LAYER;
    for (const char *n : newer)
        if (text.find(n) != std::string::npos) return VK_FALSE;
    std::lock_guard<std::mutex> g(g_lock);
    g_messages.push_back(text);
    return VK_FALSE;
}

VkDevice create_device(Gpu &g, bool push)
{
    // shaderFloat16 is enabled through the chained 1.2 feature block, which reaches vkCreateDevice
    // through f2 in di.pNext.
    VkPhysicalDeviceVulkan12Features f12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    f12.shaderFloat16 = VK_TRUE;
    VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    f2.pNext = &f12;
    f2.features.shaderStorageImageWriteWithoutFormat = VK_TRUE;
    float prio = 1.0f;
    VkDeviceQueueCreateInfo qi{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    qi.queueFamilyIndex = g.family;
    qi.queueCount = 1;
    qi.pQueuePriorities = &prio;
    const char *ext = VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME;
    VkDeviceCreateInfo di{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    di.pNext = &f2;
    di.queueCreateInfoCount = 1;
    di.pQueueCreateInfos = &qi;
    // With push false the name pointer is still set, but a count of 0 means no extension is
    // enabled; make_device relies on this for its device without push descriptors.
    di.enabledExtensionCount = push ? 1 : 0;
    di.ppEnabledExtensionNames = &ext;
    VkDevice dev = VK_NULL_HANDLE;
    if (vkCreateDevice(g.phys, &di, nullptr, &dev) != VK_SUCCESS) return VK_NULL_HANDLE;
    return dev;
}

void bring_up(Gpu &g)
{
    const char *layer = "VK_LAYER_KHRONOS_validation";
    const char *ext = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "fsr4_gpu_test";
    app.apiVersion = VK_API_VERSION_1_3;
    VkDebugUtilsMessengerCreateInfoEXT mi{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    mi.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
    mi.pfnUserCallback = on_message;
    VkValidationFeatureEnableEXT enables[] = {VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT};
    VkValidationFeaturesEXT vf{VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT};
    vf.pNext = &mi;
    vf.enabledValidationFeatureCount = 1;
    vf.pEnabledValidationFeatures = enables;
    VkInstanceCreateInfo ii{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ii.pNext = &vf;
    ii.pApplicationInfo = &app;
    ii.enabledLayerCount = 1;
    ii.ppEnabledLayerNames = &layer;
    ii.enabledExtensionCount = 1;
    ii.ppEnabledExtensionNames = &ext;
    // The same messenger info is chained in vf.pNext, so validation during vkCreateInstance itself
    // is reported too.
    if (vkCreateInstance(&ii, nullptr, &g.instance) != VK_SUCCESS) return void(g.why = "vkCreateInstance failed");
    // The chained messenger covers instance creation only; this one the rest.
    auto create_messenger =
        (PFN_vkCreateDebugUtilsMessengerEXT)vkGetInstanceProcAddr(g.instance, "vkCreateDebugUtilsMessengerEXT");
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    if (!create_messenger || create_messenger(g.instance, &mi, nullptr, &messenger) != VK_SUCCESS)
        return void(g.why = "cannot create the debug messenger");
    uint32_t n = 1;
    // n starts at 1, so only the first device is taken. VK_INCOMPLETE is positive and passes the <
    // 0 check.
    if (vkEnumeratePhysicalDevices(g.instance, &n, &g.phys) < 0 || n == 0) return void(g.why = "no Vulkan device");
    vkGetPhysicalDeviceMemoryProperties(g.phys, &g.mem);
    uint32_t nq = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(g.phys, &nq, nullptr);
    std::vector<VkQueueFamilyProperties> qf(nq);
    vkGetPhysicalDeviceQueueFamilyProperties(g.phys, &nq, qf.data());
    // Walks the families from the highest index down, so the lowest family with compute wins. With
    // no compute family, family stays 0.
    for (uint32_t i = nq; i-- > 0;)
        if (qf[i].queueFlags & VK_QUEUE_COMPUTE_BIT) g.family = i;
    g.dev = create_device(g, true);
    if (!g.dev) return void(g.why = "vkCreateDevice failed");
    vkGetDeviceQueue(g.dev, g.family, 0, &g.queue);
    VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pi.queueFamilyIndex = g.family;
    pi.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    if (vkCreateCommandPool(g.dev, &pi, nullptr, &g.pool) != VK_SUCCESS) return void(g.why = "no command pool");

    std::string lib = tavo_test::package_dir() + "/build/" + PELLUM_FSR4_LIBRARY_NAME;
    void *h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) return void(g.why = std::string("dlopen: ") + dlerror());
    // The library path is the package's build folder, the same one the export test inspects with
    // nm.
    auto get = (PFN_pellum_fsr4_get_api)dlsym(h, PELLUM_FSR4_GET_API_NAME);
    if (!get) return void(g.why = "no pellum_fsr4_get_api");
    g.api = get(PELLUM_FSR4_API_VERSION);
    if (!g.api) g.why = "get_api(2) returned null";
}

// Returns the first type allowed by bits that has every wanted flag, and falls back to 0 when none
// matches.
uint32_t memory_type(uint32_t bits, VkMemoryPropertyFlags want)
{
    const Gpu &g = gpu();
    for (uint32_t i = 0; i < g.mem.memoryTypeCount; i++)
        if ((bits >> i & 1u) && (g.mem.memoryTypes[i].propertyFlags & want) == want) return i;
    return 0;
}

VkDeviceMemory allocate(const VkMemoryRequirements &req, VkMemoryPropertyFlags want)
{
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = memory_type(req.memoryTypeBits, want);
    VkDeviceMemory mem = VK_NULL_HANDLE;
    // The result is not checked; on failure mem stays VK_NULL_HANDLE.
    vkAllocateMemory(gpu().dev, &ai, nullptr, &mem);
    return mem;
}

std::string capture_fd(int fd, FILE *stream, const std::function<void()> &fn)
{
    // Flushing before the redirect keeps earlier buffered output out of the capture. The flush
    // after fn moves its buffered output into the file before the descriptor is restored.
    fflush(stream);
    FILE *tmp = tmpfile();
    // The saved duplicate lets dup2 put the original target back afterwards.
    int saved = dup(fd);
    dup2(fileno(tmp), fd);
    fn();
    fflush(stream);
    dup2(saved, fd);
    close(saved);
    std::string out;
    rewind(tmp);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
    fclose(tmp);
    return out;
}

}  // namespace

Gpu &gpu()
{
    static Gpu g;
    static std::once_flag once;
    // call_once makes concurrent first calls wait for one bring-up. A failed bring-up is not
    // retried; its reason stays in why.
    std::call_once(once, [] { bring_up(g); });
    return g;
}

VkDevice make_device(bool push_descriptor) { return create_device(gpu(), push_descriptor); }

std::vector<std::string> take_messages()
{
    std::lock_guard<std::mutex> g(g_lock);
    std::vector<std::string> out;
    // Swapping leaves the store empty, so each call returns only the messages since the previous
    // call.
    out.swap(g_messages);
    return out;
}

Image make_image(uint32_t w, uint32_t h, VkFormat format, VkImageUsageFlags usage)
{
    Gpu &g = gpu();
    Image i;
    i.w = w, i.h = h, i.format = format;
    VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = format;
    ii.extent = {w, h, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = usage;
    // sharingMode and initialLayout stay zero, which means exclusive and undefined; run_frame's
    // first submission moves the images to GENERAL.
    vkCreateImage(g.dev, &ii, nullptr, &i.image);
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(g.dev, i.image, &req);
    i.memory = allocate(req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    vkBindImageMemory(g.dev, i.image, i.memory, 0);
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = i.image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = format;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCreateImageView(g.dev, &vi, nullptr, &i.view);
    return i;
}

void free_image(Image &i)
{
    Gpu &g = gpu();
    vkDestroyImageView(g.dev, i.view, nullptr);
    vkDestroyImage(g.dev, i.image, nullptr);
    vkFreeMemory(g.dev, i.memory, nullptr);
    // Resetting to defaults leaves null handles, so a second free passes only null handles to
    // Vulkan.
    i = Image{};
}

Buffer make_buffer(VkDeviceSize size, VkBufferUsageFlags usage)
{
    Gpu &g = gpu();
    Buffer b;
    b.size = size;
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = size;
    bi.usage = usage;
    vkCreateBuffer(g.dev, &bi, nullptr, &b.buffer);
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(g.dev, b.buffer, &req);
    // Host-visible, coherent memory that stays mapped, so tests read and write b.map without
    // flushes; freeing the memory ends the mapping.
    b.memory = allocate(req, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    vkBindBufferMemory(g.dev, b.buffer, b.memory, 0);
    vkMapMemory(g.dev, b.memory, 0, VK_WHOLE_SIZE, 0, &b.map);
    return b;
}

void free_buffer(Buffer &b)
{
    Gpu &g = gpu();
    vkDestroyBuffer(g.dev, b.buffer, nullptr);
    vkFreeMemory(g.dev, b.memory, nullptr);
    b = Buffer{};
}

void submit(const std::function<void(VkCommandBuffer)> &fn)
{
    Gpu &g = gpu();
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = g.pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkCommandBuffer cb;
    vkAllocateCommandBuffers(g.dev, &ai, &cb);
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &bi);
    fn(cb);
    vkEndCommandBuffer(cb);
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    // No fence: vkQueueWaitIdle blocks until the work is done, so the command buffer can be freed
    // and the host can read results right after.
    vkQueueSubmit(g.queue, 1, &si, VK_NULL_HANDLE);
    vkQueueWaitIdle(g.queue);
    vkFreeCommandBuffers(g.dev, g.pool, 1, &cb);
}

std::string capture_stderr(const std::function<void()> &fn) { return capture_fd(2, stderr, fn); }
std::string capture_stdout(const std::function<void()> &fn) { return capture_fd(1, stdout, fn); }

}  // namespace fsr4_kit
