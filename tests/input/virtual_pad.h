// Test support: SDL started on its dummy video driver with a virtual gamepad attached through
// SDL's own virtual-joystick driver (a real SDL device, seen by the GameController API), whose
// rumble requests are recorded. Each test program runs its cases in separate processes.
#pragma once

#include <SDL.h>

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

namespace inputtest {

struct RumbleCall {
    uint16_t low;  // large motor
    uint16_t high; // small motor
};

struct VirtualPad {
    int device_index = -1;
    SDL_Joystick *joystick = nullptr; // our own handle for setting buttons and axes
    std::vector<RumbleCall> rumble;

    static int on_rumble(void *user, Uint16 low, Uint16 high)
    {
        static_cast<VirtualPad *>(user)->rumble.push_back({low, high});
        return 0;
    }

    bool attach(const char *name)
    {
        SDL_VirtualJoystickDesc d;
        SDL_zero(d);
        d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        d.naxes = SDL_CONTROLLER_AXIS_MAX;
        d.nbuttons = SDL_CONTROLLER_BUTTON_DPAD_RIGHT + 1;
        d.name = name;
        d.userdata = this;
        d.Rumble = on_rumble;
        device_index = SDL_JoystickAttachVirtualEx(&d);
        if (device_index < 0)
            return false;
        joystick = SDL_JoystickOpen(device_index);
        pump();
        return joystick != nullptr;
    }
    void detach()
    {
        if (joystick)
            SDL_JoystickClose(joystick);
        joystick = nullptr;
        if (device_index >= 0)
            SDL_JoystickDetachVirtual(device_index);
        device_index = -1;
        pump();
    }
    void button(SDL_GameControllerButton b, bool down)
    {
        SDL_JoystickSetVirtualButton(joystick, b, down ? SDL_PRESSED : SDL_RELEASED);
        pump();
    }
    void axis(SDL_GameControllerAxis a, int16_t v)
    {
        SDL_JoystickSetVirtualAxis(joystick, a, v);
        pump();
    }
    static void pump() { SDL_GameControllerUpdate(); }
};

// SDL with the dummy video driver, the gamepad and haptic subsystems.
inline bool start_sdl()
{
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    return SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER | SDL_INIT_EVENTS) == 0;
}

} // namespace inputtest
