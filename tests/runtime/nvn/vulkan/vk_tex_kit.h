#pragma once
// NVN texture records for the executor's tests and benchmarks: a 2D texture
// of one level and layer as the front end leaves it (identity swizzle, the
// Tegra layout of its format, listed as a live host object) and the
// payload of SET_RENDER_TARGETS. No test
// framework here: the benchmarks use it too, with their own guest storage.
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "runtime/nvn/nvn.h"
#include "runtime/nvn/nvn_host.h"
#include "runtime/nvn/texdata/nvn_formats.h"
#include "runtime/nvn/nvn_texture.h"
#include "runtime/nvn/texdata/tegra_layout.h"

namespace vdk {

// NVN format codes the tests use.
constexpr uint32_t kRGB8 = 25, kRGBA8 = 37, kRGBA8UI = 39, kRGBA16F = 41, kRGBA32F = 46, kD32FS8 = 54;

// A host object made by hand, listed as live while the holder lives, as
// the front end lists the objects it makes: the executor takes no other.
class live_object {
public:
    live_object(uint32_t kind, const void *object) : kind_(kind), object_(object) { nvn_host_add(kind, object); }
    ~live_object() { nvn_host_remove(kind_, object_); }
    live_object(const live_object &) = delete;
    live_object &operator=(const live_object &) = delete;

private:
    uint32_t kind_;
    const void *object_;
};

// A texture record with room to spare, aligned as the front end's are, and
// live while the box lives.
struct tex_box {
    alignas(16) uint8_t bytes[256] = {};
    live_object live{NVN_HOST_TEXTURE, bytes};
    nvn_texture *t() { return reinterpret_cast<nvn_texture *>(bytes); }
};
static_assert(sizeof(nvn_texture) <= sizeof(tex_box::bytes), "a texture record fits its box");

// Fills t as a w x h texture of the format; returns the bytes of guest
// storage its layout needs (the caller places it and sets t->address).
inline uint64_t describe_2d(nvn_texture *t, uint32_t format, uint32_t w, uint32_t h)
{
    t->target = NVN_TARGET_2D;
    t->format = format;
    t->width = w;
    t->height = h;
    t->depth = 1;
    t->levels = 1;
    for (int i = 0; i < 4; i++) t->swizzle[i] = (uint8_t)(2 + i);
    tegra_layout &l = t->layout;
    l.format = nvn_format_info(format);
    l.width = w;
    l.height = h;
    l.depth = 1;
    l.layers = 1;
    l.levels = 1;
    tegra_layout_init(&l);
    return tegra_total_size(&l);
}

// The SET_RENDER_TARGETS payload binding the colour targets and depth.
inline std::vector<uint8_t> targets(std::initializer_list<nvn_texture *> colors, nvn_texture *depth)
{
    nvn_render_targets rt{};
    int i = 0;
    for (nvn_texture *c : colors) rt.color[i++] = (uint64_t)c;
    rt.depth = (uint64_t)depth;
    std::vector<uint8_t> out(sizeof rt);
    std::memcpy(out.data(), &rt, sizeof rt);
    return out;
}

}  // namespace vdk
