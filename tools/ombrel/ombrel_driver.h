#pragma once
// The capture driver: makes the upscaler library do a few frames of work on
// the tool's own device so the recorder can write it down. The pure steps are
// here for tests; ombrel_run is the program.
#include <cstdint>
#include <string>

#include "shared/ffx_api.h"

struct ombrel_args {
    std::string pattern = "FSR4";
    uint32_t render_w = 1280, render_h = 720;
    uint32_t output_w = 1920, output_h = 1080;
    int frames = 4;
    bool noise = false;
};

// Positional groups: 1 argument the pattern; 2 or 3 also the render and output
// sizes; 4 or more also the frames; 5 or more also the mode. argv excludes the
// program name. A size that does not parse keeps the defaults of the parts
// not read; frames that do not parse give 0.
ombrel_args ombrel_parse_args(int argc, const char *const *argv);

// "capture_%ux%u_%ux%u", with "noise_" in front in noise mode, cut to 63.
std::string ombrel_capture_name(const ombrel_args &a);

// The noise generator: one process-wide 32-bit state from 12345.
struct ombrel_noise {
    uint32_t state = 12345;
};
float ombrel_noise_next(ombrel_noise *n);   // in [0, 1)
// Single to half precision, truncating the mantissa.
uint16_t ombrel_half(float f);
// One row of each input (width pixels).
void ombrel_noise_color_row(ombrel_noise *n, uint8_t *row, uint32_t width);
void ombrel_noise_motion_row(ombrel_noise *n, uint8_t *row, uint32_t width);
void ombrel_noise_depth_row(ombrel_noise *n, uint8_t *row, uint32_t width);

// Row pitch of width x bytes per pixel, rounded up to 256 (64 bits: sizes are
// taken from the command line).
uint64_t ombrel_row_pitch(uint64_t width, uint64_t bytes_per_pixel);

// The jitter of frame i: x = (i mod 4) x 0.25 - 0.375, y = 0.125.
float ombrel_jitter_x(int frame);

// The message callback's wide text (32-bit wchar_t) as UTF-8; code points
// that are not characters become U+FFFD.
std::string ombrel_utf8(const wchar_t *text);

// Runs the tool; returns the exit code.
int ombrel_run(int argc, char **argv);
