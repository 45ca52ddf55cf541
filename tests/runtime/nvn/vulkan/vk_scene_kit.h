#pragma once
// Scenes for the draw's GPU tests: programs of two demo shaders in guest
// memory (a target code hash reached through one solved word of constants
// after the code) and command lists of targets, clears, textures, constant
// buffers and rectangles of two triangles {position, colour}, run through
// the executor as the game's lists are. The tests that use it build
// demo/gamelib/demo_shaders.c.
#include <cstring>
#include <initializer_list>
#include <vector>

extern "C" {
#include "demo/gamelib/demo_shaders.h"
}
#include "runtime/nvn/nvn_pools.h"
#include "runtime/nvn/nvn_program.h"
#include "runtime/nvn/nvn_state.h"
#include "runtime/nvn/vulkan/device/vk_render_worker.h"
#include "tests/runtime/nvn/vulkan/vk_draw_kit.h"

namespace vsk {

// A program of two demo shaders in guest memory; a nonzero target hash
// is reached through one solved word of constants after the code.
struct program {
    nvn_program p{};
    vdk::live_object live{NVN_HOST_PROGRAM, &p};
    program(const char *vs, const char *fs, uint64_t vs_hash = 0, uint64_t fs_hash = 0)
    {
        const char *names[2] = {vs, fs};
        const uint64_t hashes[2] = {vs_hash, fs_hash};
        for (int s = 0; s < 2; s++) {
            const demo_shader *sh = demo_shader_find(names[s]);
            const uint64_t code = nvt::galloc(sh->size + 256);
            std::memcpy(reinterpret_cast<void *>(code), sh->code, sh->size);
            uint32_t consts = 0;
            if (hashes[s]) {
                const uint64_t w = demo_shader_hash_word(sh->code, sh->size, hashes[s]);
                std::memcpy(reinterpret_cast<void *>(code + sh->size), &w, 8);
                consts = 8;
            }
            p.stages[s].stage = (uint32_t)s;
            p.stages[s].code = code;
            p.stages[s].code_size = sh->size;
            p.stages[s].const_size = consts;
            p.stages[s].code_hash = nvn_program_code_hash(reinterpret_cast<const void *>(code), sh->size, consts);
        }
        p.stage_mask = 3;
    }
};

// A compute program over a copy of a demo shader (or of the given code) in
// guest memory, with a control section giving the local size (x; y and z
// 1).
struct compute_program {
    nvn_program p{};
    vdk::live_object live{NVN_HOST_PROGRAM, &p};
    explicit compute_program(const char *name, uint32_t tag = 0, uint32_t local_x = 64)
    {
        const demo_shader *sh = demo_shader_find(name);
        std::vector<uint8_t> code(sh->code, sh->code + sh->size);
        // A distinct tail word per tag makes a distinct shader code.
        code.resize(sh->size + 8);
        std::memcpy(&code[sh->size], &tag, sizeof tag);
        place(code, local_x);
    }
    compute_program(const std::vector<uint8_t> &code, uint32_t local_x) { place(code, local_x); }

private:
    void place(const std::vector<uint8_t> &bytes, uint32_t local_x)
    {
        const uint64_t code = nvt::galloc(bytes.size() + 256), control = nvt::galloc(4096);
        std::memcpy(reinterpret_cast<void *>(code), bytes.data(), bytes.size());
        const uint32_t local[3] = {local_x, 1, 1};
        std::memcpy(reinterpret_cast<void *>(control + 1864), local, sizeof local);
        nvn_program_stage &st = p.stages[NVN_STAGE_COMPUTE];
        st.stage = NVN_STAGE_COMPUTE;
        st.code = code;
        st.control = control;
        st.code_size = (uint32_t)bytes.size();
        st.code_hash = nvn_program_code_hash(bytes.data(), (uint32_t)bytes.size(), 0);
        p.stage_mask = 1u << NVN_STAGE_COMPUTE;
    }
};

struct rect {
    int x0, y0, x1, y1;
    float rgba[4];
};

// Command lists of the tests' scenes.
struct scene {
    vxt::list_writer l{0x40000};
    nvn_pool pool{};
    vdk::live_object live{NVN_HOST_TEXTURE_POOL, &pool};
    nvn_texture_pool_entry entries[128] = {};
    uint32_t w = 64, h = 64;

    float ndc_x(int x) const { return 2.0f * (float)x / (float)w - 1.0f; }
    float ndc_y(int y) const { return 2.0f * (float)y / (float)h - 1.0f; }

    void targets(std::initializer_list<nvn_texture *> colors, nvn_texture *depth)
    {
        l.rec(NVN_CMD_SET_RENDER_TARGETS, {colors.size()}, vdk::targets(colors, depth));
        const float vp[4] = {0, 0, (float)w, (float)h};
        l.rec(NVN_CMD_SET_VIEWPORTS, {0, 1}, vdk::bytes(vp, 16));
        const nvn_color_state cs{0, 3, 0, 0};
        l.rec(NVN_CMD_BIND_COLOR_STATE, {}, vdk::bytes(&cs, 4));
    }
    void clear(uint32_t index, const float c[4]) { l.rec(NVN_CMD_CLEAR_COLOR, {index, 0, 15}, vdk::bytes(c, 16)); }
    void program_of(const program &p) { l.rec(NVN_CMD_BIND_PROGRAM, {(uint64_t)&p.p}); }
    // Fragment texture unit 0 samples `t` (pool entry `slot`, optional view).
    void sample(nvn_texture *t, uint32_t slot, const nvn_texture_view *view = nullptr)
    {
        entries[slot] = {};
        entries[slot].texture = (uint64_t)t;
        if (view) {
            std::memcpy(entries[slot].view, view, sizeof entries[slot].view);
            entries[slot].has_view = 1;
        }
        pool = {0, 128, entries};
        l.rec(NVN_CMD_SET_TEXTURE_POOL, {(uint64_t)&pool});
        const uint64_t handle = slot;
        l.rec(NVN_CMD_BIND_TEXTURES, {1, 0, 1}, vdk::bytes(&handle, 8));
    }
    void constant(const float k[4])
    {
        const uint64_t cb = nvt::galloc(256);
        std::memcpy(reinterpret_cast<void *>(cb), k, 16);
        const uint64_t range[2] = {cb, 256};
        l.rec(NVN_CMD_BIND_UNIFORM_BUFFERS, {1, 3, 1}, vdk::bytes(range, 16));
    }
    // Binds stream 0 to the vertices {position, colour} of two triangles
    // over each rectangle in turn (six vertices a rectangle).
    void bind_rects(std::initializer_list<rect> rects, float z = 0.0f)
    {
        std::vector<float> v;
        for (const rect &r : rects) {
            const float X0 = ndc_x(r.x0), X1 = ndc_x(r.x1), Y0 = ndc_y(r.y0), Y1 = ndc_y(r.y1);
            const float c[4][2] = {{X0, Y0}, {X1, Y0}, {X1, Y1}, {X0, Y1}};
            static const int k[6] = {0, 1, 2, 0, 2, 3};
            for (int i : k) {
                const float vx[8] = {c[i][0], c[i][1], z, 1, r.rgba[0], r.rgba[1], r.rgba[2], r.rgba[3]};
                v.insert(v.end(), vx, vx + 8);
            }
        }
        const uint64_t vb = nvt::galloc(v.size() * 4);
        std::memcpy(reinterpret_cast<void *>(vb), v.data(), v.size() * 4);
        const uint32_t attribs[2] = {vdk::kRGBA32F, vdk::kRGBA32F | (16u << 13)};
        l.rec(NVN_CMD_BIND_VERTEX_ATTRIB_STATE, {2}, vdk::bytes(attribs, sizeof attribs));
        const nvn_vertex_stream_state stream{32, 0};
        l.rec(NVN_CMD_BIND_VERTEX_STREAM_STATE, {1}, vdk::bytes(&stream, sizeof stream));
        const uint64_t range[2] = {vb, v.size() * 4};
        l.rec(NVN_CMD_BIND_VERTEX_BUFFERS, {0, 1}, vdk::bytes(range, sizeof range));
    }
    // Two triangles {position, colour} over the rectangle.
    void rect_draw(const rect &r, float z = 0.0f)
    {
        bind_rects({r}, z);
        l.rec(NVN_CMD_DRAW_ARRAYS, {4, 0, 6});
    }
    void run()
    {
        l.end();
        backend_execute(l.first());
        renderer_flush();
    }
};

}  // namespace vsk
