#pragma once
// stb_image compiled into the test program that includes this, its
// functions file-local (a test program is one source file), the ones the
// test does not call left unwarned.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb_image.h>
#pragma GCC diagnostic pop

#include <stdint.h>

#include <string>
#include <vector>

// The pixels of a PNG file, `channels` bytes each, row by row, with its
// size in *w and *h; empty when the file does not load.
[[maybe_unused]] static std::vector<uint8_t> stb_load_pixels(const std::string &path, int channels, int *w, int *h)
{
    int n = 0;
    unsigned char *px = stbi_load(path.c_str(), w, h, &n, channels);
    std::vector<uint8_t> out;
    if (px) out.assign(px, px + (size_t)*w * *h * channels);
    stbi_image_free(px);
    return out;
}
