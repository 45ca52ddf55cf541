// CPU time of the menu host's frame (menu_render, 1280x720, lavapipe)
// against bare ImGui in the same program and context: the FPS overlay alone
// against a bare frame that builds the same overlay window and records it
// with the same backend; the open options window against recording its draw
// lists alone; closed with the overlay off against an empty call; and the
// first open's hitch in ms (the window's glyphs baked and uploaded, the
// backend waiting on the queue), made again each time by discarding the
// baked glyphs and drawing one overlay frame first.
// Run with VK_DRIVER_FILES naming lavapipe and SDL_VIDEO_DRIVER=offscreen.
#include <benchmark/benchmark.h>

#include <imgui.h>
#include <imgui_impl_vulkan.h>
#include <imgui_internal.h>

#include <SDL3/SDL.h>

#include <cstdlib>

#include "runtime/core/settings.h"
#include "runtime/game/menu_internal.h"
#include "runtime/game/options_menu.h"
#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/device/vkq.h"
#include "runtime/nvn/vulkan/frame/vk_swapchain.h"

namespace {

constexpr uint32_t kW = 1280, kH = 720;
constexpr int kFramesPerReset = 256;
const float kBlack[4] = {0, 0, 0, 1};

// The device, and the window at 1280x720 (another benchmark may have resized
// it; the next frame begin makes the swapchain follow).
bool device_ready()
{
    setenv("TOLVENAR_HIDDEN", "1", 0);
    if (!g_vk.dev) ui_window_init();
    if (!g_vk.dev) return false;
    SDL_SetWindowSize(ui_window(), kW, kH);
    SDL_SyncWindow(ui_window());
    return true;
}

// A command buffer of the benchmark's own, inside dynamic rendering to an
// image of the swapchain's format, that is never submitted: the recording
// is measured, not lavapipe drawing thousands of menus. Every
// kFramesPerReset frames (untimed) it is ended and reset, so that it stays
// small; the backend's buffers are reused as in a run.
class frames {
public:
    explicit frames(benchmark::State &state) : state_(state)
    {
        VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pi.queueFamilyIndex = g_vk.queue_family;
        ok_ = vkCreateCommandPool(g_vk.dev, &pi, nullptr, &pool_) == VK_SUCCESS;
        VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        ai.commandPool = pool_;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        ok_ = ok_ && vkAllocateCommandBuffers(g_vk.dev, &ai, &cb_) == VK_SUCCESS;
        VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        ci.imageType = VK_IMAGE_TYPE_2D;
        ci.format = g_vk.sc_format;
        ci.extent = {kW, kH, 1};
        ci.mipLevels = ci.arrayLayers = 1;
        ci.samples = VK_SAMPLE_COUNT_1_BIT;
        ci.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        VmaAllocationCreateInfo mi{};
        mi.usage = VMA_MEMORY_USAGE_AUTO;
        ok_ = ok_ && vmaCreateImage(g_vk.vma, &ci, &mi, &image_, &memory_, nullptr) == VK_SUCCESS;
        VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        vi.image = image_;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = g_vk.sc_format;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        ok_ = ok_ && vkCreateImageView(g_vk.dev, &vi, nullptr, &view_) == VK_SUCCESS;
        if (ok_) begin();
    }
    ~frames()
    {
        if (ok_) end();
        vkDestroyImageView(g_vk.dev, view_, nullptr);
        if (image_) vmaDestroyImage(g_vk.vma, image_, memory_);
        vkDestroyCommandPool(g_vk.dev, pool_, nullptr);
    }
    bool ok() const { return ok_; }
    VkCommandBuffer cmd()
    {
        if (++count_ % kFramesPerReset == 0) {
            state_.PauseTiming();
            end();
            begin();
            state_.ResumeTiming();
        }
        return cb_;
    }

private:
    void begin()
    {
        vkResetCommandBuffer(cb_, 0);
        VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        vkBeginCommandBuffer(cb_, &bi);
        VkRenderingAttachmentInfo colour{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        colour.imageView = view_;
        colour.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        colour.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
        ri.renderArea = {{0, 0}, {kW, kH}};
        ri.layerCount = 1;
        ri.colorAttachmentCount = 1;
        ri.pColorAttachments = &colour;
        g_vk.begin_rendering(cb_, &ri);
    }
    void end()
    {
        g_vk.end_rendering(cb_);
        vkEndCommandBuffer(cb_);
    }
    benchmark::State &state_;
    bool ok_ = false;
    int count_ = 0;
    VkCommandPool pool_ = VK_NULL_HANDLE;
    VkCommandBuffer cb_ = VK_NULL_HANDLE;
    VkImage image_ = VK_NULL_HANDLE;
    VmaAllocation memory_ = VK_NULL_HANDLE;
    VkImageView view_ = VK_NULL_HANDLE;
};

// The menu's context with its font and backend (made by its first frame).
bool menu_ready()
{
    if (!device_ready()) return false;
    if (!menu_context()) {
        g_settings.fps_overlay = 1;
        if (!vk_frame_begin(kBlack)) return false;
        vkq_drain();
        menu_render(vk_cmd(), g_vk.sc_width, g_vk.sc_height);
        vk_frame_end(nullptr);
        renderer_sync();
    }
    return menu_context() != nullptr;
}

void skip(benchmark::State &state) { state.SkipWithError("no Vulkan device, menu context or frame"); }

void BM_MenuRenderOverlay(benchmark::State &state)
{
    if (!menu_ready()) return skip(state);
    g_settings.fps_overlay = 1;
    menu_close();
    frames f(state);
    if (!f.ok()) return skip(state);
    for (auto _ : state) menu_render(f.cmd(), kW, kH);
}
BENCHMARK(BM_MenuRenderOverlay)->Unit(benchmark::kMicrosecond);

// The peer: the same overlay window built with plain ImGui calls in the same
// context and recorded by the same backend.
void BM_BareImGuiOverlayFrame(benchmark::State &state)
{
    if (!menu_ready()) return skip(state);
    ImGui::SetCurrentContext(menu_context());
    ImGuiIO &io = ImGui::GetIO();
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                                   ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoInputs;
    frames f(state);
    if (!f.ok()) return skip(state);
    for (auto _ : state) {
        VkCommandBuffer cb = f.cmd();
        io.DisplaySize = ImVec2((float)kW, (float)kH);
        io.DeltaTime = 1.0f / 60.0f;
        ImGui_ImplVulkan_NewFrame();
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(12, 12), ImGuiCond_Always, ImVec2(0, 0));
        ImGui::SetNextWindowBgAlpha(0.65f);
        ImGui::Begin("##native-fps", nullptr, flags);
        ImGui::TextUnformatted("FPS: --");
        ImGui::End();
        ImGui::Render();
        ImGui_ImplVulkan_RenderDrawData(ImGui::GetDrawData(), cb);
    }
}
BENCHMARK(BM_BareImGuiOverlayFrame)->Unit(benchmark::kMicrosecond);

void BM_MenuRenderOpen(benchmark::State &state)
{
    if (!menu_ready()) return skip(state);
    g_settings.fps_overlay = 1;
    menu_test_open();
    frames f(state);
    if (!f.ok()) return skip(state);
    for (auto _ : state) menu_render(f.cmd(), kW, kH);
    menu_close();
}
BENCHMARK(BM_MenuRenderOpen)->Unit(benchmark::kMicrosecond);

// The peer: the open menu's draw lists recorded again by the backend alone.
void BM_RecordOpenMenuDrawLists(benchmark::State &state)
{
    if (!menu_ready()) return skip(state);
    menu_test_open();
    frames f(state);
    if (!f.ok()) return skip(state);
    menu_render(f.cmd(), kW, kH);
    menu_close();
    ImDrawData *lists = ImGui::GetDrawData();
    for (auto _ : state) ImGui_ImplVulkan_RenderDrawData(lists, f.cmd());
}
BENCHMARK(BM_RecordOpenMenuDrawLists)->Unit(benchmark::kMicrosecond);

void BM_MenuRenderClosedOverlayOff(benchmark::State &state)
{
    if (!menu_ready()) return skip(state);
    g_settings.fps_overlay = 0;
    menu_close();
    frames f(state);
    if (!f.ok()) return skip(state);
    VkCommandBuffer cb = f.cmd();
    for (auto _ : state) menu_render(cb, kW, kH);
    g_settings.fps_overlay = 1;
}
BENCHMARK(BM_MenuRenderClosedOverlayOff)->Unit(benchmark::kNanosecond);

__attribute__((noinline)) void empty_render(VkCommandBuffer cb, uint32_t w, uint32_t h)
{
    benchmark::DoNotOptimize(cb);
    benchmark::DoNotOptimize(w);
    benchmark::DoNotOptimize(h);
}

void BM_EmptyCall(benchmark::State &state)
{
    VkCommandBuffer cb = VK_NULL_HANDLE;
    for (auto _ : state) empty_render(cb, kW, kH);
}
BENCHMARK(BM_EmptyCall)->Unit(benchmark::kNanosecond);

void BM_MenuFirstOpenHitch(benchmark::State &state)
{
    if (!menu_ready()) return skip(state);
    g_settings.fps_overlay = 1;
    ImGui::SetCurrentContext(menu_context());
    ImFontAtlas *atlas = ImGui::GetIO().Fonts;
    frames f(state);
    if (!f.ok()) return skip(state);
    for (auto _ : state) {
        state.PauseTiming();
        menu_close();
        ImFontAtlasFontDiscardBakes(atlas, atlas->Fonts[0], 0);
        menu_render(f.cmd(), kW, kH); // the overlay's glyphs are there before the first open
        menu_test_open();
        state.ResumeTiming();
        menu_render(f.cmd(), kW, kH);
    }
    menu_close();
}
BENCHMARK(BM_MenuFirstOpenHitch)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace
