/* The SDK's pad functions, replaced by host versions: the pad poll composes
 * the guest's buttons and sticks from the host input words, turns mouse
 * motion into right-stick deflection, and gives the game enhancements their
 * per-poll tick. The game polls from one thread, so the mouse converter's
 * fields are plain; everything shared with other threads is atomic. */
#include "runtime/services/npad.h"

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/dispatch/guest_cpu.h"
#include "runtime/core/dispatch/hle.h"
#include "runtime/core/kernel/kernel.h"
#include "runtime/core/loader/loader.h"
#include "runtime/core/diag/diag_frame.h"
#include "runtime/core/diag/diag_watch.h"
#include "runtime/game/party.h"
#include "runtime/nvn/vulkan/frame/vk_present.h"
#include "runtime/core/settings.h"
#include "runtime/game/input_hooks.h"
#include "runtime/services/bind.h"
#include "runtime/services/input_internal.h"

extern "C" {
// Set from outside: a positive value asks the next player-one poll for a Plus press, which the
// poll then clears.
int32_t g_inject_plus;
// The left stick as published after mirroring and the d-pad override, but before the freeze,
// diag_input and the other late overrides.
int32_t g_stick_lx;
int32_t g_stick_ly;
// A present count. Until the present counter reaches it, the poll zeroes the left stick and clears
// the d-pad bits.
uint64_t g_stick_freeze_until;
}

namespace {

constexpr uint32_t k_player_one = 0;
constexpr uint32_t k_full_key_style = 1;
constexpr int k_poll_log_max = 6;
constexpr uint64_t k_poll_log_every = 600;
constexpr int k_call_log_max = 4;
// Number of presents an injected Plus press stays held.
constexpr uint64_t k_plus_presents = 10;
// A stick deflection beyond this, in either direction, also sets the stick-direction button bits
// 16 to 23.
constexpr int32_t k_stick_pressed = 16000;
// The deflection given to both axes when two d-pad directions are held together.
constexpr int32_t k_diagonal = 23170;
// The d-pad overrides the left stick only while the summed stick's squared length stays within
// this.
constexpr int64_t k_dpad_stick_radius_sq = 63999999;
constexpr int k_rx_raw_max = 8;
constexpr uint32_t k_vibration_device = 3;  // byte 3 of a vibration handle
// Cap on the length of one frame's mouse motion vector, in curve units, carry included.
constexpr float k_mouse_units_max = 10.0f;

std::atomic<uint64_t> g_polls{0};
std::atomic<int> g_poll_lines{0};
std::atomic<uint64_t> g_controller{0};  // the id argument's address - 8
// The present number until which Plus is forced on.
std::atomic<uint64_t> g_plus_until{0};
std::atomic<uint64_t> g_last_buttons{0};
std::atomic<int> g_style_lines{0}, g_init_lines{0}, g_handles_lines{0}, g_info_lines{0};

// The mouse-look converter: belongs to the polling thread.
struct mouse_converter {
    bool have_frame = false;
    uint64_t frame = 0;
    float carry_x = 0, carry_y = 0;
    int32_t out_x = 0, out_y = 0;
};
mouse_converter g_mouse;

struct rx_raw {
    uint64_t start, duration;
    int32_t value;
};
rx_raw g_rx_raw[k_rx_raw_max];
// -1 until TAVO_RX_RAW has been parsed; after that, the number of entries parsed.
std::atomic<int> g_rx_raw_count{-1};

// A test hook: when set, it replaces renderer_present_count as the present counter.
std::atomic<uint64_t (*)(void)> g_present_fn{nullptr};

uint64_t present_now(void)
{
    uint64_t (*fn)(void) = g_present_fn.load(std::memory_order_relaxed);
    return fn ? fn() : renderer_present_count();
}

// True for the first max calls; the counter keeps counting after that.
bool budget(std::atomic<int> &lines, int max) { return lines.fetch_add(1) < max; }

int32_t clamp_stick(int64_t v) { return (int32_t)(v > INPUT_STICK_MAX ? INPUT_STICK_MAX : v < -INPUT_STICK_MAX ? -INPUT_STICK_MAX : v); }

// Halves round away from zero: 2.5 gives 3, and -2.5 gives -3.
int32_t round_away(float v) { return (int32_t)std::lround(v); }

// The response curve: linear between its points, from 15 % at the smallest
// motion to full deflection at one unit.
float curve(float m)
{
    static const float k_points[][2] = {{0, 0.15f},         {0.0387f, 0.1875f}, {0.0733f, 0.25f},
                                        {0.1725f, 0.375f},  {0.2966f, 0.5f},    {0.4567f, 0.625f},
                                        {0.632f, 0.75f},    {0.798f, 0.875f},   {1, 1}};
    const int n = (int)(sizeof k_points / sizeof k_points[0]);
    for (int i = 1; i < n; i++) {
        if (m > k_points[i][0]) continue;
        const float t = (m - k_points[i - 1][0]) / (k_points[i][0] - k_points[i - 1][0]);
        return k_points[i - 1][1] + t * (k_points[i][1] - k_points[i - 1][1]);
    }
    return 1.0f;
}

// Mouse motion into right-stick deflection, once per presented frame.
void mouse_convert(uint64_t present)
{
    mouse_converter &c = g_mouse;
    // Repeated polls within one present reuse that present's output unchanged.
    if (c.have_frame && c.frame == present) return;
    c.have_frame = true;
    c.frame = present;
    if (party_camera_direct(present)) {
        // While the party code drives the camera directly, the converter is cleared, with this
        // present marked as done.
        c = mouse_converter{true, present, 0, 0, 0, 0};
        return;
    }
    float dx = 0, dy = 0;
    // With no motion queued, the carry is dropped, so a finished flick stops instead of coasting.
    if (!input_mouse_take(present, &dx, &dy)) c.carry_x = c.carry_y = 0;
    // At sensitivity 50, 27 counts of motion make one unit (27 * 16 / 432).
    const float s = (float)g_mouse_sens / 50.0f / 432.0f;
    float mx = dx * 16.0f * s + c.carry_x;
    // Vertical motion is negated, and negated once more when g_mouse_invert is set.
    float my = -(dy * 16.0f) * s * (g_mouse_invert ? -1.0f : 1.0f) + c.carry_y;
    float n = std::sqrt(mx * mx + my * my);
    if (n > k_mouse_units_max) {
        mx *= k_mouse_units_max / n;
        my *= k_mouse_units_max / n;
        n = k_mouse_units_max;
    }
    if (n <= 0.000001f) {
        c.out_x = c.out_y = 0;
        c.carry_x = c.carry_y = 0;
        return;
    }
    // One unit at most becomes deflection this frame, and the rest is carried. A motion of (2.5,
    // 0) gives out_x = 32767 and carry_x = 1.5.
    const float m = n < 1.0f ? n : 1.0f;
    const float g = curve(m) * 32767.0f;
    c.out_x = round_away(mx * g / n);
    c.out_y = round_away(my * g / n);
    c.carry_x = mx - m * mx / n;
    c.carry_y = my - m * my / n;
}

void load_rx_raw(void)
{
    if (g_rx_raw_count.load() >= 0) return;
    int count = 0;
    if (const char *v = std::getenv("TAVO_RX_RAW")) {
        const char *p = v;
        while (*p && count < k_rx_raw_max) {
            unsigned long long start, duration;
            int value, used = 0;
            // Each entry is start, value and duration, separated by any single character.
            // "100:20000:30" sets rx to 20000 for presents 100 to 129. Entries are joined by
            // commas; a malformed entry ends the parse and keeps the entries read before it.
            if (std::sscanf(p, "%llu%*c%d%*c%llu%n", &start, &value, &duration, &used) != 3) break;
            g_rx_raw[count++] = rx_raw{start, duration, value};
            p += used;
            if (*p != ',') break;
            p++;
        }
    }
    // The count is stored after the array is filled, and from then on the parse is skipped.
    g_rx_raw_count.store(count);
}

void watch_pad(uint64_t id_addr)
{
    static const char *const v = std::getenv("TOLVENAR_WATCH_PAD");
    // Sets the watch only once, while no watch range is set.
    if (!v || __atomic_load_n(&g_watch_lo, __ATOMIC_SEQ_CST) != 0) return;
    unsigned first = 0xa8, second = 0xe0;
    // The hex offsets are relative to id_addr - 160; the defaults give id_addr + 8 and id_addr +
    // 64. A value that parses only partly keeps the default for the missing part.
    std::sscanf(v, "%x,%x", &first, &second);
    __atomic_store_n(&g_watch_lo, id_addr + first - 160, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_watch_hi, id_addr + second - 160, __ATOMIC_SEQ_CST);
    std::fprintf(stderr, "[input] watching controller object %llx\n", (unsigned long long)(g_controller.load()));
}

void ticks(guest_cpu *cpu)
{
    // Runs only on player-one polls, once per poll rather than once per frame; the present count
    // is read again for each tick.
    party_game_tick(cpu, present_now());
    warp_game_tick(cpu);
    give_item_tick(cpu, present_now());
    chamber_game_tick(cpu, present_now());
    digs_game_tick(cpu, present_now());
    qol_tick();
    pets_game_tick(cpu);
}

// The d-pad as the left stick (the d-pad-stick flag of the settings).
void dpad_stick(uint64_t now, bool mirrored, int32_t *lx, int32_t *ly)
{
    if (!g_settings.dpad_stick || (int64_t)*lx * *lx + (int64_t)*ly * *ly > k_dpad_stick_radius_sq) return;
    // Reads the raw d-pad words, not the already mirrored buttons, so mirroring is applied here
    // through the flag.
    uint64_t bits = g_input.script_word.load() | g_input.key_word.load() | g_input.pad_word.load();
    if (input_zl_deferred_active(now)) bits |= g_input.zl_deferred.load();
    const int x = (int)(bits >> INPUT_BIT_DRIGHT & 1) - (int)(bits >> INPUT_BIT_DLEFT & 1);
    const int y = (int)(bits >> INPUT_BIT_DUP & 1) - (int)(bits >> INPUT_BIT_DDOWN & 1);
    // Opposite directions cancel: left and right together give x = 0.
    if (!x && !y) return;
    const int32_t magnitude = x && y ? k_diagonal : INPUT_STICK_MAX;
    *lx = x * magnitude * (mirrored ? -1 : 1);
    *ly = y * magnitude;
}

uint64_t swap_bits(uint64_t word, int a, int b)
{
    // When the two bits differ, x is 1 and both are flipped; when they match, the word is left
    // unchanged.
    const uint64_t x = (word >> a ^ word >> b) & 1;
    return word ^ (x << a | x << b);
}

}  // namespace

void npad_poll(guest_cpu *cpu, uint64_t state_addr, uint64_t id_addr)
{
    npad_state st{};
    // A null id pointer yields UINT32_MAX, which takes the other-controller path.
    const uint32_t id = id_addr ? *(const uint32_t *)id_addr : UINT32_MAX;
    // Counts every poll of every id, starting at 1.
    st.sampling = (int64_t)(g_polls.fetch_add(1) + 1);
    // Logs polls 1, 601, 1201 and so on, up to six lines.
    if ((uint64_t)st.sampling % k_poll_log_every == 1 && budget(g_poll_lines, k_poll_log_max))
        std::fprintf(stderr, "[input] GetNpadState id %#x lr %llx\n", id, (unsigned long long)cpu->x[30]);
    if (id != k_player_one) {
        // Other ids get an empty state with only the sampling number set, and no ticks run for
        // them.
        std::memcpy((void *)state_addr, &st, sizeof st);
        return;
    }
    ticks(cpu);
    uint64_t expected = 0;
    // Only the first player-one poll records the controller object; a later poll changes it only
    // after npad_reset has cleared it.
    g_controller.compare_exchange_strong(expected, id_addr - 8);
    watch_pad(id_addr);

    const uint64_t present = present_now();
    const bool captured = menu_input_captured();
    const uint64_t now = input_now_ms();
    // While a menu has captured input, only the script's buttons and sticks reach the game.
    uint64_t buttons = captured ? g_input.script_word.load() : input_buttons_at(now);
    if (__atomic_load_n(&g_inject_plus, __ATOMIC_SEQ_CST) > 0) {
        g_plus_until.store(present + k_plus_presents);
        __atomic_store_n(&g_inject_plus, 0, __ATOMIC_SEQ_CST);
    }
    if (present < g_plus_until.load()) buttons |= 1ull << INPUT_BIT_PLUS;

    mouse_convert(present);
    // A nonzero zoom presses ZL even when captured, but adds to ry only on the uncaptured path.
    const int32_t zoom = input_zoom_now(now);
    if (zoom) buttons |= 1ull << INPUT_BIT_ZL;
    int32_t lx, ly, rx, ry;
    if (captured) {
        lx = g_input.script_lx.load();
        ly = g_input.script_ly.load();
        rx = g_input.script_rx.load();
        ry = g_input.script_ry.load();
    } else {
        // The sources are summed in 64 bits and then clamped, so two full deflections saturate
        // instead of wrapping.
        lx = clamp_stick((int64_t)g_input.key_lx.load() + g_input.pad_lx.load() + g_input.script_lx.load());
        ly = clamp_stick((int64_t)g_input.script_ly.load() + g_input.key_ly.load() + g_input.pad_ly.load());
        rx = clamp_stick((int64_t)g_input.script_rx.load() + g_input.pad_rx.load() + g_mouse.out_x + g_input.key_rx.load());
        ry = clamp_stick((int64_t)g_input.key_ry.load() + g_mouse.out_y + (int64_t)zoom * INPUT_STICK_MAX +
                         g_input.pad_ry.load() + g_input.script_ry.load());
        const bool mirrored = mirror_input();
        // Mirroring negates lx and swaps the d-pad left and right bits; the right stick is left as
        // it is.
        if (mirrored) {
            lx = -lx;
            buttons = swap_bits(buttons, INPUT_BIT_DLEFT, INPUT_BIT_DRIGHT);
        }
        dpad_stick(now, mirrored, &lx, &ly);
    }
    __atomic_store_n(&g_stick_lx, lx, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_stick_ly, ly, __ATOMIC_SEQ_CST);

    if (present < __atomic_load_n(&g_stick_freeze_until, __ATOMIC_SEQ_CST)) {
        lx = ly = 0;
        // Clears the four bits starting at INPUT_BIT_DLEFT, and no left-stick bits are set while
        // frozen.
        buttons &= ~(0xFull << INPUT_BIT_DLEFT);
    } else {
        if (lx < -k_stick_pressed) buttons |= 1ull << 16;
        if (ly > k_stick_pressed) buttons |= 1ull << 17;
        if (lx > k_stick_pressed) buttons |= 1ull << 18;
        if (ly < -k_stick_pressed) buttons |= 1ull << 19;
    }
    // The right-stick bits are always derived, including while frozen or captured.
    if (rx < -k_stick_pressed) buttons |= 1ull << 20;
    if (ry > k_stick_pressed) buttons |= 1ull << 21;
    if (rx > k_stick_pressed) buttons |= 1ull << 22;
    if (ry < -k_stick_pressed) buttons |= 1ull << 23;

    buttons = pets_menu_input(buttons);
    // diag_input may rewrite buttons and sticks after the stick bits are set, so the bits can
    // disagree with the sticks it returns.
    diag_input(present, &buttons, &lx, &ly, &rx, &ry);
    static const bool mouse_test = std::getenv("TAVO_MOUSE_TEST") != nullptr;
    if (mouse_test) {
        // In mouse test mode, the mouse output is added after diag_input, even when input is
        // captured.
        rx = clamp_stick((int64_t)rx + g_mouse.out_x);
        ry = clamp_stick((int64_t)ry + g_mouse.out_y);
    }
    load_rx_raw();
    // A matching TAVO_RX_RAW window overrides rx last of all; with overlapping windows, the later
    // entry wins.
    for (int i = 0; i < g_rx_raw_count.load(); i++)
        if (g_rx_raw[i].start <= present && present < g_rx_raw[i].start + g_rx_raw[i].duration) rx = g_rx_raw[i].value;
    if (!captured) buttons |= party_macro_buttons();

    st.buttons = buttons;
    st.lx = lx;
    st.ly = ly;
    st.rx = rx;
    st.ry = ry;
    st.attributes = 1;
    std::memcpy((void *)state_addr, &st, sizeof st);
    // Receives ry after every override.
    input_note_rstick(ry);
    static const bool log_changes = std::getenv("TOLVENAR_INPUT") != nullptr;
    // The exchange records the buttons on every poll, whether or not logging is on.
    if (g_last_buttons.exchange(buttons) != buttons && log_changes)
        std::fprintf(stderr, "[input] id %#x buttons %#llx (sampling %lld, lr %llx)\n", id, (unsigned long long)buttons,
                     (long long)st.sampling, (unsigned long long)cpu->x[30]);
}

uint64_t npad_controller_object(void) { return g_controller.load(); }

void npad_reset(void)
{
    // Clearing the controller lets the next player-one poll record it again; the watch range is
    // kept.
    g_controller.store(0);
    __atomic_store_n(&g_inject_plus, 0, __ATOMIC_SEQ_CST);
}

void npad_test_present(uint64_t (*present)(void)) { g_present_fn.store(present); }

void npad_test_reset(void)
{
    npad_reset();
    g_polls.store(0);
    g_poll_lines.store(0);
    g_plus_until.store(0);
    g_last_buttons.store(0);
    g_mouse = mouse_converter{};
    g_rx_raw_count.store(-1);
    for (std::atomic<int> *c : {&g_style_lines, &g_init_lines, &g_handles_lines, &g_info_lines}) c->store(0);
}

namespace {

void get_npad_state(guest_cpu *cpu) { npad_poll(cpu, cpu->x[0], cpu->x[1]); }

void get_style_set(guest_cpu *cpu)
{
    const uint32_t id = *(const uint32_t *)cpu->x[0];
    if (budget(g_style_lines, k_call_log_max)) std::fprintf(stderr, "[input] GetNpadStyleSet id %#x\n", id);
    // Player one reports the full-key style; every other id reports no style.
    cpu->x[0] = id == k_player_one ? k_full_key_style : 0;
}

constexpr const char *k_attach_readable =
    "_ZN2nn2os33AttachReadableHandleToSystemEventEPNS0_15SystemEventTypeEjbNS0_14EventClearModeE";

void bind_style_set_event(guest_cpu *cpu)
{
    const uint64_t event = cpu->x[1];
    const uint64_t clear_mode = cpu->x[2];
    uint32_t writable = 0, readable = 0;
    kernel_event *ev = kernel_create_event_pair(&writable, &readable);
    pthread_mutex_lock(&g_klock);
    // The event is signalled at once, under the kernel lock, so the game finds an update already
    // pending.
    kernel_signal(&ev->hdr);
    pthread_mutex_unlock(&g_klock);
    // guest_sym stops on a missing name; a game without the function keeps
    // running with the event unbound.
    const uint64_t attach = loader_find_symbol(k_attach_readable) ? guest_sym(k_attach_readable) : 0;
    if (!attach) {
        std::fprintf(stderr, "[input] the game has no %s: the style set update event stays unbound\n", k_attach_readable);
        cpu->x[0] = 0;
        return;
    }
    // The guest function runs on a copy of the registers, with the readable handle, 0 for the
    // third argument and the caller's clear mode.
    guest_cpu call = *cpu;
    call.x[0] = event;
    call.x[1] = readable;
    call.x[2] = 0;
    call.x[3] = clear_mode;
    guest_call(&call, attach);
    std::fprintf(stderr, "[input] style set update event bound\n");
}

void initialize_vibration_device(guest_cpu *cpu)
{
    const uint32_t handle = *(const uint32_t *)cpu->x[0];
    if (budget(g_init_lines, k_call_log_max))
        std::fprintf(stderr, "[vib] InitializeVibrationDevice handle %#x\n", handle);
    cpu->x[0] = 0;
}

void get_vibration_device_handles(guest_cpu *cpu)
{
    const uint64_t out = cpu->x[0];
    const int32_t count = (int32_t)cpu->x[1];
    // A null id pointer counts as id 0.
    const uint32_t id = cpu->x[2] ? *(const uint32_t *)cpu->x[2] : 0;
    const uint32_t styles = (uint32_t)cpu->x[3];
    // At most two handles are written; a zero or negative count writes none.
    const int32_t n = count <= 0 ? 0 : count < 2 ? count : 2;
    for (int32_t i = 0; i < n; i++) {
        // The index sits in the low byte and the id's low byte in bits 8 to 15: id 0 and index 1
        // give 0x03000001.
        const uint32_t handle = k_vibration_device << 24 | (id & 0xFF) << 8 | (uint32_t)i;
        std::memcpy((void *)(out + 4 * (uint64_t)i), &handle, 4);
    }
    if (budget(g_handles_lines, k_call_log_max))
        std::fprintf(stderr, "[vib] GetVibrationDeviceHandles n=%d id=%#x styles=%#x\n", n, id, styles);
    cpu->x[0] = (uint64_t)n;
}

void get_vibration_device_info(guest_cpu *cpu)
{
    const uint32_t handle = *(const uint32_t *)cpu->x[1];
    // The second word is the handle's low bit, so the handles for index 0 and index 1 differ
    // there.
    const uint32_t info[2] = {1, handle & 1};
    std::memcpy((void *)cpu->x[0], info, sizeof info);
    if (budget(g_info_lines, k_call_log_max)) std::fprintf(stderr, "[vib] GetVibrationDeviceInfo handle %#x\n", handle);
    cpu->x[0] = 0;
}

}  // namespace

// The five state types share one layout and one poll.
#define NPAD_STATE_ROWS(X)                                         \
    X(_ZN2nn3hid12GetNpadStateEPNS0_16NpadFullKeyStateERKj)         \
    X(_ZN2nn3hid12GetNpadStateEPNS0_16NpadJoyDualStateERKj)         \
    X(_ZN2nn3hid12GetNpadStateEPNS0_16NpadJoyLeftStateERKj)         \
    X(_ZN2nn3hid12GetNpadStateEPNS0_17NpadHandheldStateERKj)        \
    X(_ZN2nn3hid12GetNpadStateEPNS0_17NpadJoyRightStateERKj)

#define NPAD_OTHER_ROWS(X)                                                                                      \
    X(_ZN2nn3hid15GetNpadStyleSetERKj, get_style_set)                                                            \
    X(_ZN2nn3hid27BindNpadStyleSetUpdateEventERKjPNS_2os15SystemEventTypeENS3_14EventClearModeE,               \
      bind_style_set_event)                                                                                      \
    X(_ZN2nn3hid25InitializeVibrationDeviceERKNS0_21VibrationDeviceHandleE, initialize_vibration_device)          \
    X(_ZN2nn3hid25GetVibrationDeviceHandlesEPNS0_21VibrationDeviceHandleEiRKjNS_4util10BitFlagSetILi32ENS0_12NpadStyleTagEEE, \
      get_vibration_device_handles)                                                                              \
    X(_ZN2nn3hid22GetVibrationDeviceInfoEPNS0_19VibrationDeviceInfoERKNS0_21VibrationDeviceHandleE,              \
      get_vibration_device_info)

extern "C" {
// Each mangled name gets its own extern C function, and all five state variants go to the same
// poll.
#define NPAD_STATE_FN(sym) \
    void hle_##sym(guest_cpu *cpu) { get_npad_state(cpu); }
#define NPAD_OTHER_FN(sym, fn) \
    void hle_##sym(guest_cpu *cpu) { fn(cpu); }
NPAD_STATE_ROWS(NPAD_STATE_FN)
NPAD_OTHER_ROWS(NPAD_OTHER_FN)
}

// One block of rows in the table's section (the row macro takes one line each).
#define NPAD_STATE_ROW(sym) {#sym, hle_##sym},
#define NPAD_OTHER_ROW(sym, fn) {#sym, hle_##sym},
// The rows are marked used and retain so the linker keeps them in the hle_rows section, even
// though nothing here refers to them.
__attribute__((used, retain, section("hle_rows"), aligned(8))) static hle_row g_npad_rows[] = {
    NPAD_STATE_ROWS(NPAD_STATE_ROW) NPAD_OTHER_ROWS(NPAD_OTHER_ROW)};
TAVO_RST_ROW(npad_reset);
