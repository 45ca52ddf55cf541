#pragma once
// Loader tests: games written with nsotool into a temporary exefs folder,
// loaded into the guest window of the test process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "runtime/core/dispatch/hle.h"
#include "runtime/core/loader/loader.h"
#include "runtime/core/loader/loader_internal.h"
#include "runtime/core/plat/plat.h"
#include "tests/support/test_util.h"
#include "tools/nsotool/nsotool.h"

namespace loader_test {

inline uint64_t rd64(uint64_t addr)
{
    uint64_t v;
    std::memcpy(&v, (const void *)addr, 8);
    return v;
}

// Forgets the modules and decommits their slots, so the next load starts
// from fresh (zero) pages as the program's only load does.
inline void reset_modules()
{
    loader_reset();
    ASSERT_TRUE(plat_reset_guest(LOADER_MAIN_BASE, LOADER_SDK_END));
}

struct written_module {
    nsotool_image image;
    nsotool_layout layout;
    std::vector<uint8_t> file;
};

struct game_dir {
    tavo_test::TempDir tmp;
    std::string exefs = tmp.path + "/exefs";
    std::map<std::string, written_module> modules;

    game_dir() { mkdir(exefs.c_str(), 0755); }

    // Builds every module of the description; each is stored with the
    // segments in `compress` (NSOTOOL_SEG_*), or as its description says
    // when compress is -1.
    void build(const std::string &desc, int compress = -1, nsotool_compressor c = nsotool_lz4_compress)
    {
        nsotool_game g;
        std::string err;
        ASSERT_TRUE(nsotool_parse_game(desc, &g, &err)) << err;
        for (const auto &m : g.modules) {
            written_module w;
            ASSERT_TRUE(nsotool_module_image(m, &w.image, &w.layout, &err)) << err;
            w.file = nsotool_nso_build(w.image, compress < 0 ? m.compress : (unsigned)compress, c);
            modules[m.name] = w;
        }
        write();
    }

    void write()
    {
        for (const auto &[name, w] : modules)
            ASSERT_TRUE(tavo_test::write_file(exefs + "/" + name, std::string(w.file.begin(), w.file.end())));
    }

    // The file offset of an image offset inside an uncompressed segment.
    size_t file_offset(const std::string &module, uint64_t image_off)
    {
        const written_module &w = modules.at(module);
        for (int i = 0; i < 3; i++) {
            uint32_t file_off, mem_off, size, flags;
            std::memcpy(&flags, &w.file[0x0C], 4);
            std::memcpy(&file_off, &w.file[0x10 + 16 * i], 4);
            std::memcpy(&mem_off, &w.file[0x14 + 16 * i], 4);
            std::memcpy(&size, &w.file[0x18 + 16 * i], 4);
            if (image_off >= mem_off && image_off < (uint64_t)mem_off + size) {
                EXPECT_FALSE((flags >> i) & 1) << "patching a compressed segment";
                return file_off + (size_t)(image_off - mem_off);
            }
        }
        ADD_FAILURE() << "image offset " << image_off << " is in no segment of " << module;
        return 0;
    }

    template <typename T> void patch_file(const std::string &module, size_t file_off, T v)
    {
        std::memcpy(&modules.at(module).file[file_off], &v, sizeof v);
        write();
    }

    template <typename T> void patch(const std::string &module, uint64_t image_off, T v)
    {
        patch_file(module, file_offset(module, image_off), v);
    }

    // Image offset of the first relocation entry (either table) whose
    // target is the given image offset.
    uint64_t rela_entry_for(const std::string &module, uint64_t target)
    {
        const written_module &w = modules.at(module);
        for (auto [start, size] : {std::pair{w.layout.rela, w.layout.rela_size},
                                   std::pair{w.layout.jmprel, w.layout.jmprel_size}})
            for (uint64_t e = start; e < (uint64_t)start + size; e += 24) {
                uint64_t off;
                std::memcpy(&off, &w.image.mem[e], 8);
                if (off == target) return e;
            }
        ADD_FAILURE() << "no relocation of " << module << " targets " << target;
        return 0;
    }

    uint64_t dynamic_entry(const std::string &module, uint64_t tag)
    {
        const written_module &w = modules.at(module);
        for (uint64_t e = w.layout.dynamic;; e += 16) {
            uint64_t t;
            std::memcpy(&t, &w.image.mem[e], 8);
            if (t == tag) return e;
            if (t == 0) break;
        }
        ADD_FAILURE() << "no dynamic tag " << tag << " in " << module;
        return 0;
    }
};

} // namespace loader_test
