/* Textures and texture views. */
#include "runtime/nvn/nvn_internal.h"
#include "runtime/nvn/nvn_texture.h"

extern "C" {

uint32_t nvn_texture_target(uint64_t texture)
{
    return texture ? reinterpret_cast<const nvn_texture *>(texture)->target : 0;
}

}
