/* The console's display as the game sees it: placeholder objects for the
 * display, its layers and the native window in the HLE heap, and the vsync
 * event the game waits on to pace itself. Presentation happens elsewhere. */
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/dispatch/guest_cpu.h"
#include "runtime/core/dispatch/hle.h"
#include "runtime/core/plat/plat.h"
#include "runtime/core/ipc/vi_vsync.h"

extern "C" {
/* The native window every layer shares: 256 zeroed bytes of the HLE heap,
 * made on the first request. */
void *g_native_window;
}

namespace {

constexpr uint64_t k_block = 256;
constexpr const char k_attach_readable[] =
    "_ZN2nn2os33AttachReadableHandleToSystemEventEPNS0_15SystemEventTypeEjbNS0_14EventClearModeE";

constinit std::mutex g_window_lock;

/* Stores a guest address where the game asked for it; false (logged) for an
 * address outside guest memory. */
bool store_out(uint64_t out, uint64_t value, const char *what)
{
    if (!out || (plat_guest_low() && !plat_guest_contains(out, 8))) {
        std::fprintf(stderr, "[vi] %s: bad output address %llx\n", what, (unsigned long long)out);
        return false;
    }
    std::memcpy(reinterpret_cast<void *>(out), &value, 8);
    return true;
}

void vi_nothing(guest_cpu *cpu) { (void)cpu; }

void vi_ok(guest_cpu *cpu) { cpu->x[0] = 0; }

void vi_open_default_display(guest_cpu *cpu)
{
    store_out(cpu->x[0], hle_alloc(k_block), "OpenDefaultDisplay");
    cpu->x[0] = 0;
}

void vi_create_layer(guest_cpu *cpu)
{
    store_out(cpu->x[0], hle_alloc(k_block), "CreateLayer");
    cpu->x[0] = 0;
}

void vi_get_native_window(guest_cpu *cpu)
{
    uint64_t window;
    {
        std::lock_guard<std::mutex> guard(g_window_lock);
        if (!g_native_window) g_native_window = reinterpret_cast<void *>(hle_alloc(k_block));
        window = reinterpret_cast<uint64_t>(g_native_window);
    }
    store_out(cpu->x[0], window, "GetNativeWindow");
    cpu->x[0] = 0;
}

/* x0 = the guest's SystemEventType: the SDK attaches the event's readable
 * handle to it, cleared automatically on each wait. */
void vi_get_display_vsync_event(guest_cpu *cpu)
{
    const uint64_t system_event = cpu->x[0];
    const uint32_t readable = vi_vsync_open();
    cpu->x[0] = system_event;
    cpu->x[1] = readable;
    cpu->x[2] = 0;  // not shared with another process
    cpu->x[3] = 1;  // automatic clear
    guest_call(cpu, guest_sym(k_attach_readable));
    cpu->x[0] = 0;
}

/* Reset: the handles and the native window are forgotten; the event object
 * and its tick stay. */
void vi_reset()
{
    vi_vsync_forget_handles();
    std::lock_guard<std::mutex> guard(g_window_lock);
    g_native_window = nullptr;
}

}  // namespace

TAVO_RST_ROW(vi_reset);

TAVO_HLE_ROW("_ZN2nn2vi10InitializeEv", vi_nothing);
TAVO_HLE_ROW("_ZN2nn2vi8FinalizeEv", vi_nothing);
TAVO_HLE_ROW("_ZN2nn2vi12CloseDisplayEPNS0_7DisplayE", vi_nothing);
TAVO_HLE_ROW("_ZN2nn2vi12DestroyLayerEPNS0_5LayerE", vi_nothing);
TAVO_HLE_ROW("_ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE", vi_open_default_display);
TAVO_HLE_ROW("_ZN2nn2vi11CreateLayerEPPNS0_5LayerEPNS0_7DisplayE", vi_create_layer);
TAVO_HLE_ROW("_ZN2nn2vi12SetLayerCropEPNS0_5LayerEiiii", vi_ok);
TAVO_HLE_ROW("_ZN2nn2vi15GetNativeWindowEPPvPNS0_5LayerE", vi_get_native_window);
TAVO_HLE_ROW("_ZN2nn2vi20GetDisplayVsyncEventEPNS_2os15SystemEventTypeEPNS0_7DisplayE", vi_get_display_vsync_event);
TAVO_HLE_ROW("_ZN2nv18InitializeGraphicsEPvm", vi_nothing);
TAVO_HLE_ROW("_ZN2nv16FinalizeGraphicsEv", vi_nothing);
TAVO_HLE_ROW("_ZN2nv20SetGraphicsAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_", vi_nothing);
TAVO_HLE_ROW("_ZN2nv28SetGraphicsDevtoolsAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_", vi_nothing);
