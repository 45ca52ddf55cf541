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
