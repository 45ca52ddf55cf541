/* Scripted input: environment switches that drive the game frame by frame
 * (keys and pad buttons to hold, sticks, SDL events to inject, text to type,
 * binding captures, screenshots), and the decision which real events a
 * scripted run ignores. Events pushed here carry k_synthetic so that they
 * pass that filter. */
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <SDL3/SDL.h>

#include "runtime/core/diag/diag_watch.h"
#include "runtime/nvn/vulkan/frame/vk_window.h"
#include "runtime/services/bind_internal.h"
#include "runtime/services/input_internal.h"
#include "runtime/services/npad.h"

extern "C" {
// Read with the __atomic builtins in input_frame.
int32_t g_test_lx;
int32_t g_test_ly;
uint64_t g_test_stick_until;
uint64_t g_test_buttons;
uint64_t g_test_buttons_until;
}

namespace {

// Marks the events pushed here so that input_user_blocked lets them through.
constexpr uint32_t k_synthetic = INPUT_SYNTHETIC;
// Frames an entry lasts when it gives no duration.
constexpr uint64_t k_default_duration = 10;
// Frames between the start of a binding capture and the input fed to it.
constexpr uint64_t k_capture_delay = 90;
// Characters of TOLVENAR_HOST_INPUT that are read; the rest is ignored.
constexpr size_t k_host_input_max = 2047;
constexpr size_t k_input_max = 16383;
constexpr uint64_t k_pad_dump_every = 600;

enum host_kind { HK_KEY, HK_LSTICK, HK_PAD, HK_SDLKEY, HK_SDLPAD, HK_TYPE, HK_SHOT };

// Active for frames start to start + duration - 1. arg is a key, button or stick text, a text to
// type, or a screenshot name, depending on kind.
struct host_entry {
    uint64_t start, duration;
    host_kind kind;
    std::string arg;
};

struct bind_entry {
    uint64_t frame;
    std::string kind, slot, input;
};

// loaded keeps the environment from being parsed more than once. input_script_test_reset puts
// everything back to defaults.
struct script_state {
    bool loaded = false;
    std::vector<host_entry> host;
    std::vector<bind_entry> binds;
};
script_state g_script;  // belongs to the presenting thread

// Each character has its own static buffer whose second byte stays zero. The text pointer in a
// pushed event therefore stays valid after type_text returns.
char g_text[128][2];  // one NUL-terminated text per ASCII character

// The comma-separated entries of a value (at most max characters of it).
std::vector<std::string> entries(const char *value, size_t max)
{
    std::vector<std::string> out;
    std::string text(value, strnlen(value, max));
    size_t pos = 0;
    while (pos <= text.size()) {
        const size_t comma = text.find(',', pos);
        out.push_back(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return out;
}

// The table has no word for pads. "pad" and every unknown word become HK_PAD.
host_kind kind_of(const char *kind)
{
    static const struct {
        const char *word;
        host_kind kind;
    } k_kinds[] = {{"key", HK_KEY},       {"lstick", HK_LSTICK}, {"sdlkey", HK_SDLKEY},
                   {"sdlpad", HK_SDLPAD}, {"type", HK_TYPE},     {"shot", HK_SHOT}};
    for (const auto &k : k_kinds)
        if (!std::strcmp(k.word, kind)) return k.kind;
    return HK_PAD;
}

void load_switches(void)
{
    if (g_script.loaded) return;
    g_script.loaded = true;
    // The variable switches on host mode even when none of its entries parse.
    if (const char *v = std::getenv("TOLVENAR_HOST_INPUT")) {
        g_input.host_mode.store(1);
        for (const std::string &e : entries(v, k_host_input_max)) {
            unsigned long start = 0, duration = k_default_duration;
            char kind[8] = {}, arg[400] = {};
            // The format is start:kind:arg[:duration], and entries with fewer than three fields
            // are skipped. Example: "120:key:Space:30" holds Space for frames 120 to 149.
            if (std::sscanf(e.c_str(), "%lu:%7[a-z]:%399[^:]:%lu", &start, kind, arg, &duration) < 3) continue;
            g_script.host.push_back(host_entry{start, duration, kind_of(kind), arg});
        }
    }
    if (const char *v = std::getenv("TOLVENAR_BIND_TEST")) {
        for (const std::string &e : entries(v, SIZE_MAX)) {
            unsigned long frame = 0;
            char kind[8] = {}, slot[16] = {}, input[40] = {};
            // The format is frame:kind:slot[:input]. The slot part takes only lowercase letters
            // and underscores, and a missing input stays empty.
            if (std::sscanf(e.c_str(), "%lu:%7[a-z]:%15[a-z_]:%39[^:]", &frame, kind, slot, input) < 3) continue;
            g_script.binds.push_back(bind_entry{frame, kind, slot, input});
        }
    }
}

void push(SDL_Event &e)
{
    if (!SDL_PushEvent(&e)) std::fprintf(stderr, "[input] test: event not queued: %s\n", SDL_GetError());
}

void push_key(SDL_Scancode sc, bool down, SDL_Keymod mod)
{
    SDL_Event e{};
    e.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
    e.key.which = k_synthetic;
    e.key.scancode = sc;
    e.key.key = SDL_GetKeyFromScancode(sc, mod, false);
    e.key.mod = mod;
    e.key.down = down;
    push(e);
}

void push_pad_button(int button, bool down)
{
    SDL_Event e{};
    e.type = down ? SDL_EVENT_GAMEPAD_BUTTON_DOWN : SDL_EVENT_GAMEPAD_BUTTON_UP;
    e.gbutton.which = k_synthetic;
    e.gbutton.button = (Uint8)button;
    e.gbutton.down = down;
    push(e);
}

// "{name}" presses and releases the named key; a '{' with no closing '}' is typed as itself. Bytes
// of 128 and above are skipped. An uppercase letter is sent as its lowercase key with left Shift.
// The text event sits between the key's down and up events.
void type_text(const std::string &text)
{
    std::fprintf(stderr, "[input] test: typing \"%s\"\n", text.c_str());
    for (size_t i = 0; i < text.size(); i++) {
        const unsigned char c = (unsigned char)text[i];
        if (c == '{') {
            const size_t close = text.find('}', i + 1);
            if (close != std::string::npos) {
                const std::string name = text.substr(i + 1, std::min<size_t>(close - i - 1, 31));
                const SDL_Scancode sc = SDL_GetScancodeFromName(name.c_str());
                if (sc != SDL_SCANCODE_UNKNOWN) {
                    push_key(sc, true, SDL_KMOD_NONE);
                    push_key(sc, false, SDL_KMOD_NONE);
                }
                i = close;
                continue;
            }
        }
        if (c >= 128) continue;
        const SDL_Keymod mod = std::isupper(c) ? SDL_KMOD_LSHIFT : SDL_KMOD_NONE;
        const SDL_Scancode sc = SDL_GetScancodeFromKey((SDL_Keycode)std::tolower(c), nullptr);
        push_key(sc, true, mod);
        g_text[c][0] = (char)c;
        SDL_Event t{};
        t.type = SDL_EVENT_TEXT_INPUT;
        t.text.windowID = k_synthetic;
        t.text.text = g_text[c];
        push(t);
        push_key(sc, false, mod);
    }
}

void request_shot(const std::string &name)
{
    char path[sizeof g_window_shot_request];
    const int n = std::snprintf(path, sizeof path, "build/%s.png", name.c_str());
    // The path must fit the request buffer together with its terminating NUL.
    if (n < 0 || (size_t)n >= sizeof path) {
        // A cut path would name another file.
        std::fprintf(stderr, "[input] test: screenshot name too long (%zu characters): ignored\n", name.size());
        return;
    }
    std::memcpy(g_window_shot_request, path, (size_t)n + 1);
}

// The scripted keys, pad bits and pad stick of this frame, and the events
// that start or end on it.
void host_entries(uint64_t frame)
{
    uint8_t keys[INPUT_SCANCODES] = {};
    uint32_t pad_bits = 0;
    int32_t sx = 0, sy = 0;
    for (const host_entry &e : g_script.host) {
        // Every entry is checked on every frame. A key or pad bit is held only while an entry
        // covers the frame, and it drops once the entry ends.
        const bool in = e.start <= frame && frame < e.start + e.duration;
        switch (e.kind) {
        case HK_KEY: {
            const SDL_Scancode sc = SDL_GetScancodeFromName(e.arg.c_str());
            if (in && sc > SDL_SCANCODE_UNKNOWN && sc < INPUT_SCANCODES) keys[sc] = 1;
            break;
        }
        case HK_LSTICK:
            // When several stick entries cover the frame, the last one wins.
            if (in) std::sscanf(e.arg.c_str(), "%d/%d", &sx, &sy);
            break;
        case HK_PAD: {
            const int b = bind_pad_from_name(e.arg.c_str());
            if (in && b >= 0) pad_bits |= 1u << b;
            break;
        }
        case HK_SDLKEY:
        case HK_SDLPAD: {
            // These entries push a down event on their start frame and an up event on frame start
            // + duration, nothing in between.
            if (frame != e.start && frame != e.start + e.duration) break;
            const bool down = frame == e.start;
            if (e.kind == HK_SDLKEY) {
                const SDL_Scancode sc = SDL_GetScancodeFromName(e.arg.c_str());
                if (sc != SDL_SCANCODE_UNKNOWN) push_key(sc, down, SDL_KMOD_NONE);
            } else {
                const int b = bind_pad_from_name(e.arg.c_str());
                if (b >= 0 && b < BIND_PAD_LTRIGGER) push_pad_button(b, down);
            }
            break;
        }
        case HK_TYPE:
            if (frame == e.start) type_text(e.arg);
            break;
        case HK_SHOT:
            if (frame == e.start) request_shot(e.arg);
            break;
        }
    }
    bool keys_changed = false;
    // exchange compares the old value with the new one, so a refresh runs only when the scripted
    // state changed.
    for (int i = 0; i < INPUT_SCANCODES; i++) keys_changed |= g_input.script_keys[i].exchange(keys[i]) != keys[i];
    bool pad_changed = g_input.script_pad_bits.exchange(pad_bits) != pad_bits;
    pad_changed |= g_input.script_pad_x.exchange(sx) != sx;
    pad_changed |= g_input.script_pad_y.exchange(sy) != sy;
    if (keys_changed) input_keys_refresh();
    if (pad_changed) input_pad_refresh();
}

void bind_entries(uint64_t frame)
{
    for (const bind_entry &e : g_script.binds) {
        if (e.kind == "reset") {
            // For reset entries, the slot field chooses the table: "key" against anything else.
            if (frame == e.frame) bind_reset(e.slot == "key");
            continue;
        }
        const bool keys = e.kind == "key";
        if (frame == e.frame) {
            std::fprintf(stderr, "[input] test: capture %s %s\n", e.kind.c_str(), e.slot.c_str());
            bind_capture_begin(keys ? BIND_TABLE_KEY : BIND_TABLE_PAD, bind_slot_from_name(e.slot.c_str()));
        }
        // The input follows 90 frames after the capture begins, so frame 100 feeds it on frame
        // 190. "wait" feeds nothing. The events go straight to bind_capture_event and are not
        // pushed.
        if (frame != e.frame + k_capture_delay || e.input == "wait") continue;
        SDL_Event ev{};
        const int pad = bind_pad_from_name(e.input.c_str());
        // esc, or any key capture, becomes a key press looked up by scancode name. Pad names
        // become a button press, or a trigger pushed fully for the two trigger codes.
        if (e.input == "esc" || keys) {
            ev.type = SDL_EVENT_KEY_DOWN;
            ev.key.scancode = e.input == "esc" ? SDL_SCANCODE_ESCAPE : SDL_GetScancodeFromName(e.input.c_str());
            ev.key.down = true;
        } else if (pad >= 0 && pad < BIND_PAD_LTRIGGER) {
            ev.type = SDL_EVENT_GAMEPAD_BUTTON_DOWN;
            ev.gbutton.button = (Uint8)pad;
            ev.gbutton.down = true;
        } else if (pad >= BIND_PAD_LTRIGGER) {
            ev.type = SDL_EVENT_GAMEPAD_AXIS_MOTION;
            ev.gaxis.axis = pad == BIND_PAD_LTRIGGER ? SDL_GAMEPAD_AXIS_LEFT_TRIGGER : SDL_GAMEPAD_AXIS_RIGHT_TRIGGER;
            ev.gaxis.value = INPUT_STICK_MAX;
        } else {
            continue;  // an input name outside the pad table selects nothing
        }
        bind_capture_event(&ev);
    }
}

struct scripted {
    uint64_t buttons = 0;
    int32_t lx = 0, ly = 0, rx = 0, ry = 0;
};

// TOLVENAR_INPUT, read anew every frame.
scripted input_entries(uint64_t frame)
{
    static const char *const k_buttons[16] = {"A",     "B",     "X",    "Y",  "LSTICK", "RSTICK", "L",     "R",
                                              "ZL",    "ZR",    "PLUS", "MINUS", "LEFT", "UP",     "RIGHT", "DOWN"};
    static const struct {
        const char *name;
        int axis;  // 0 lx, 1 ly, 2 rx, 3 ry
        int32_t value;
    } k_axes[] = {{"STICK_UP", 1, INPUT_STICK_MAX},    {"STICK_DOWN", 1, -INPUT_STICK_MAX},
                  {"STICK_LEFT", 0, -INPUT_STICK_MAX}, {"STICK_RIGHT", 0, INPUT_STICK_MAX},
                  {"RSTICK_UP", 3, INPUT_STICK_MAX},   {"RSTICK_DOWN", 3, -INPUT_STICK_MAX},
                  {"RSTICK_LEFT", 2, -INPUT_STICK_MAX}, {"RSTICK_RIGHT", 2, INPUT_STICK_MAX}};
    scripted s;
    const char *v = std::getenv("TOLVENAR_INPUT");
    if (!v) return s;
    int32_t *axes[4] = {&s.lx, &s.ly, &s.rx, &s.ry};
    for (const std::string &e : entries(v, k_input_max)) {
        unsigned long start = 0, duration = k_default_duration;
        char name[32] = {};
        // The format is start:NAME[:duration], and entries need the first two fields. Entries that
        // cover the frame combine: buttons are ORed, and later stick entries override earlier
        // ones.
        if (std::sscanf(e.c_str(), "%lu:%31[A-Z_0-9]:%lu", &start, name, &duration) < 2) continue;
        if (!(start <= frame && frame < start + duration)) continue;
        bool known = false;
        for (const auto &a : k_axes)
            if (!std::strcmp(a.name, name)) {
                *axes[a.axis] = a.value;
                known = true;
            }
        for (int b = 0; b < 16 && !known; b++)
            if (!std::strcmp(k_buttons[b], name)) {
                s.buttons |= 1ull << b;
                known = true;
            }
        char *end = nullptr;
        // "STICK_" followed by an angle points the left stick at it, with 0 to the right and 90
        // up. Example: STICK_45 gives lx = ly = lround(0.7071 * 32767) = 23170. The name pattern
        // allows no '-' or '.', so only whole, non-negative angles reach strtod.
        if (!known && !std::strncmp(name, "STICK_", 6) && name[6]) {
            const double deg = std::strtod(name + 6, &end);
            if (end && !*end) {
                const double a = deg * M_PI / 180.0;
                s.lx = (int32_t)std::lround(std::cos(a) * INPUT_STICK_MAX);
                s.ly = (int32_t)std::lround(std::sin(a) * INPUT_STICK_MAX);
            }
        }
    }
    return s;
}

// The game's controller manager (the remembered object - 152) and its nine
// controller records, every 600 frames. Reads game memory only.
void dump_pad(uint64_t frame)
{
    const uint64_t ctl = npad_controller_object();
    // Runs only when the controller object is known, TOLVENAR_DUMP_PAD is set and the frame is a
    // multiple of 600, including frame 0.
    if (!ctl || frame % k_pad_dump_every || !std::getenv("TOLVENAR_DUMP_PAD")) return;
    const uint64_t mgr = ctl - 152;
    auto u32 = [](uint64_t a) { return *(const uint32_t *)a; };
    auto u8 = [](uint64_t a) { return *(const uint8_t *)a; };
    std::fprintf(stderr, "[pad] mgr %llx 4e0=%u 4e4=%u 4e8=%u 548=%#x 54c..=%02x %02x %02x 56c=%02x\n",
                 (unsigned long long)mgr, u32(mgr + 0x4e0), u32(mgr + 0x4e4), u32(mgr + 0x4e8), u32(mgr + 0x548),
                 u8(mgr + 0x54c), u8(mgr + 0x54d), u8(mgr + 0x54e), u8(mgr + 0x56c));
    for (int i = 0; i < 9; i++) {
        // The nine records lie 72 bytes apart, starting at the manager's address.
        const uint64_t r = mgr + 72ull * (uint64_t)i;
        std::fprintf(stderr, "[pad]  ctl%d id %#x style %#x btn %#x conn %d %d | player %llx [8]=%u\n", i, u32(r),
                     u32(r + 4), u32(r + 8), u8(r + 12), u8(r + 13), (unsigned long long)*(const uint64_t *)(r + 16),
                     u32(r + 24));
    }
}

}  // namespace

void input_mouse_tests_load(void)
{
    if (g_input.mouse_test_count.load() >= 0) return;
    int count = 0;
    if (const char *v = std::getenv("TAVO_MOUSE_TEST")) {
        for (const std::string &e : entries(v, SIZE_MAX)) {
            unsigned long long frame;
            int dx;
            // Each entry is frame:dx. Parsing stops at the first malformed entry or after 16
            // entries.
            if (count >= INPUT_MOUSE_TESTS || std::sscanf(e.c_str(), "%llu:%d", &frame, &dx) != 2) break;
            g_input.mouse_tests[count].frame.store(frame);
            g_input.mouse_tests[count].dx.store(dx);
            count++;
        }
    }
    int32_t expected = -1;
    // The count is stored only while it is still -1. A count set first by another caller stays.
    g_input.mouse_test_count.compare_exchange_strong(expected, count);
}

void input_script_test_reset(void) { g_script = script_state{}; }

extern "C" {

void input_frame(uint64_t frame)
{
    dump_pad(frame);
    watch_arm();
    load_switches();
    // The switches are parsed before any entries are played.
    if (!g_script.host.empty()) host_entries(frame);
    if (!g_script.binds.empty()) bind_entries(frame);
    const scripted s = input_entries(frame);
    uint64_t buttons = s.buttons;
    // The test buttons are ORed in. The test stick replaces only the left stick, while the frame
    // is below its limit.
    if (frame < __atomic_load_n(&g_test_buttons_until, __ATOMIC_SEQ_CST))
        buttons |= __atomic_load_n(&g_test_buttons, __ATOMIC_SEQ_CST);
    const bool test_stick = frame < __atomic_load_n(&g_test_stick_until, __ATOMIC_SEQ_CST);
    g_input.script_word.store(buttons);
    g_input.script_lx.store(test_stick ? __atomic_load_n(&g_test_lx, __ATOMIC_SEQ_CST) : s.lx);
    g_input.script_ly.store(test_stick ? __atomic_load_n(&g_test_ly, __ATOMIC_SEQ_CST) : s.ly);
    g_input.script_rx.store(s.rx);
    g_input.script_ry.store(s.ry);
}

bool input_user_blocked(const SDL_Event *event)
{
    // Decided once. TOLVENAR_NO_USER_INPUT wins when set, and 0 leaves user input on even in a
    // scripted run. Without it, any of the five script variables turns blocking on.
    static const bool blocking = [] {
        bool on;
        if (const char *v = std::getenv("TOLVENAR_NO_USER_INPUT")) {
            on = std::atoi(v) != 0;
        } else {
            on = false;
            for (const char *name : {"TOLVENAR_INPUT", "TOLVENAR_DOORJUMP_TEST", "TOLVENAR_PLACE",
                                     "TOLVENAR_HOST_INPUT", "TOLVENAR_BIND_TEST"})
                on |= std::getenv(name) != nullptr;
        }
        if (on) std::fprintf(stderr, "[input] scripted run: keyboard, mouse and controllers ignored\n");
        return on;
    }();
    if (!blocking || !event) return false;
    switch (event->type) {
    case SDL_EVENT_KEY_DOWN:
    // Only keys, text and pad buttons can carry the synthetic mark. The mouse, joystick and pad
    // axis events, and pad arrival, are always dropped. Pad removal still passes.
    case SDL_EVENT_KEY_UP: return event->key.which != k_synthetic;
    case SDL_EVENT_TEXT_INPUT: return event->text.windowID != k_synthetic;
    case SDL_EVENT_GAMEPAD_BUTTON_DOWN:
    case SDL_EVENT_GAMEPAD_BUTTON_UP: return event->gbutton.which != k_synthetic;
    case SDL_EVENT_TEXT_EDITING:
    case SDL_EVENT_MOUSE_MOTION:
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
    case SDL_EVENT_MOUSE_BUTTON_UP:
    case SDL_EVENT_MOUSE_WHEEL:
    case SDL_EVENT_JOYSTICK_AXIS_MOTION:
    case SDL_EVENT_JOYSTICK_BUTTON_DOWN:
    case SDL_EVENT_JOYSTICK_BUTTON_UP:
    case SDL_EVENT_JOYSTICK_ADDED:
    case SDL_EVENT_GAMEPAD_AXIS_MOTION:
    case SDL_EVENT_GAMEPAD_ADDED: return true;
    default: return false;
    }
}

}  // extern "C"
