// Input latency: the pad poll through its HLE stub and rt_dispatch against
// rt_dispatch of an empty host function behind a stub; and input_handle_event
// of a gamepad axis event against the bare SDL gamepad reads it makes.
#include <benchmark/benchmark.h>

#include <SDL3/SDL.h>

#include "bench/bench_guest.h"
#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/dispatch/hle.h"
#include "runtime/services/input_internal.h"
#include "runtime/services/npad.h"

namespace {

// Registered under this name with its own implementation, so the poll benchmark runs the same host
// function the poll stub reaches.
constexpr const char *k_poll = "_ZN2nn3hid12GetNpadStateEPNS0_16NpadFullKeyStateERKj";
// Guest addresses, usable only after bench_reserve_guest; the id word lies 0x100 bytes past the
// start of the state buffer.
constexpr uint64_t k_state = 0x72e0000000ull;
constexpr uint64_t k_id = k_state + 0x100;

__attribute__((noinline)) void empty(guest_cpu *cpu) { benchmark::DoNotOptimize(cpu); }

void BM_DispatchEmptyHost(benchmark::State &state)
{
    guest_cpu cpu{};
    // hle_register gives the stub's guest address, so setting pc to it makes rt_dispatch run the
    // empty host function and the loop measures dispatch alone.
    const uint64_t stub = hle_register("input_bench_empty", empty);
    for (auto _ : state) {
        cpu.pc = stub;
        rt_dispatch(&cpu);
    }
}
BENCHMARK(BM_DispatchEmptyHost);

void BM_PadPoll(benchmark::State &state)
{
    bench_reserve_guest();
    guest_cpu cpu{};
    const uint64_t stub = hle_register(k_poll, hle_lookup_impl(k_poll));
    *(volatile uint32_t *)k_id = 0;
    for (auto _ : state) {
        // Both argument registers and pc are set again on every pass, since the call may leave its
        // result in x[0] or move pc.
        cpu.x[0] = k_state;
        cpu.x[1] = k_id;
        cpu.pc = stub;
        rt_dispatch(&cpu);
    }
    npad_test_reset();
}
BENCHMARK(BM_PadPoll);

// One virtual gamepad, opened by the input layer's first event.
struct pad_fixture {
    SDL_JoystickID id = 0;
    SDL_Gamepad *pad = nullptr;
    pad_fixture()
    {
        SDL_Init(SDL_INIT_GAMEPAD);
        SDL_VirtualJoystickDesc desc;
        SDL_INIT_INTERFACE(&desc);
        desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
        desc.naxes = SDL_GAMEPAD_AXIS_COUNT;
        desc.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
        desc.vendor_id = 0x045e;
        desc.product_id = 0x028e;
        desc.name = "input bench pad";
        id = SDL_AttachVirtualJoystick(&desc);
        SDL_Event e{};
        e.type = SDL_EVENT_USER;
        // A user event carries no pad data; it is passed only so the input layer opens the
        // attached pad, which is then read back from g_input.
        input_handle_event(&e);
        pad = g_input.pad.load();
    }
    ~pad_fixture()
    {
        // The input layer is reset before the virtual device is detached and SDL shut down, the
        // reverse of setup.
        input_test_reset();
        SDL_DetachVirtualJoystick(id);
        SDL_Quit();
    }
};

// What one pad refresh asks SDL.
void BM_SdlGamepadReads(benchmark::State &state)
{
    pad_fixture f;
    int sum = 0;
    for (auto _ : state) {
        for (int b = 0; b < SDL_GAMEPAD_BUTTON_COUNT; b++) sum += SDL_GetGamepadButton(f.pad, (SDL_GamepadButton)b);
        for (int a = 0; a < SDL_GAMEPAD_AXIS_COUNT; a++) sum += SDL_GetGamepadAxis(f.pad, (SDL_GamepadAxis)a);
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_SdlGamepadReads);

void BM_HandleAxisEvent(benchmark::State &state)
{
    pad_fixture f;
    SDL_Event e{};
    e.type = SDL_EVENT_GAMEPAD_AXIS_MOTION;
    e.gaxis.which = f.id;
    e.gaxis.axis = SDL_GAMEPAD_AXIS_LEFTX;
    for (auto _ : state) {
        // The value differs on every event, wrapping from 32767 to -32768 through the Sint16 cast;
        // which routes the event to the fixture's pad.
        e.gaxis.value = (Sint16)(e.gaxis.value + 1);
        input_handle_event(&e);
    }
}
BENCHMARK(BM_HandleAxisEvent);

}  // namespace
