/*
 * Builders that each return one zero-initialised SDL_Event with only the type and the fields the
 * menu reads filled in. They cover key presses, mouse motion, left-button presses, the wheel,
 * gamepad buttons and text input, and of_type covers any other event type. The functions share no
 * state, so they can be called in any order.
 */
#pragma once
// SDL events as the window loop hands them to the menu (window id 0: none).
#include <SDL3/SDL.h>

namespace menukit {

inline SDL_Event key(SDL_Scancode code, bool down, bool repeat = false)
{
    SDL_Event e{};
    e.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
    e.key.scancode = code;
    e.key.down = down;
    e.key.repeat = repeat;
    return e;
}

inline SDL_Event motion(float x, float y, SDL_WindowID window = 0)
{
    SDL_Event e{};
    e.type = SDL_EVENT_MOUSE_MOTION;
    e.motion.windowID = window;
    e.motion.x = x;
    e.motion.y = y;
    return e;
}

inline SDL_Event button(float x, float y, bool down, SDL_WindowID window = 0)
{
    SDL_Event e{};
    e.type = down ? SDL_EVENT_MOUSE_BUTTON_DOWN : SDL_EVENT_MOUSE_BUTTON_UP;
    e.button.windowID = window;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.down = down;
    // One click marks a single press rather than a double click.
    e.button.clicks = 1;
    e.button.x = x;
    e.button.y = y;
    return e;
}

inline SDL_Event wheel(float y)
{
    SDL_Event e{};
    e.type = SDL_EVENT_MOUSE_WHEEL;
    e.wheel.y = y;
    return e;
}

inline SDL_Event pad(SDL_GamepadButton b, bool down)
{
    SDL_Event e{};
    e.type = down ? SDL_EVENT_GAMEPAD_BUTTON_DOWN : SDL_EVENT_GAMEPAD_BUTTON_UP;
    // The event field is a byte, so the enum value is narrowed with a cast.
    e.gbutton.button = (Uint8)b;
    e.gbutton.down = down;
    return e;
}

inline SDL_Event text(const char *utf8)
{
    SDL_Event e{};
    e.type = SDL_EVENT_TEXT_INPUT;
    // Only the pointer is stored, so the caller's string must outlive the event.
    e.text.text = utf8;
    return e;
}

// Any other kind, its fields zero (a text event's text "a").
inline SDL_Event of_type(SDL_EventType type)
{
    SDL_Event e{};
    e.type = type;
    // A string literal has static lifetime, so the event stays usable after this function returns.
    if (type == SDL_EVENT_TEXT_INPUT) e.text.text = "a";
    return e;
}

} // namespace menukit
