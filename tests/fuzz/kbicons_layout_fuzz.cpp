// The game's menu layout files under the keyboard icons (or a mod's in
// their place): each of the four layout names is made from the input's
// bytes (plain or in an xbc1 container), then made again, which the cache
// under cache/kbicons/ serves. A result is a layout again, and the cached
// one is the same.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/game/kbicons.h"
#include "runtime/game/kbicons_layout.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

const char *const k_names[] = {"button.wilay", "icon_button.wilay", "icon_button_hud.wilay",
                               "icon_button_deco.wilay"};

[[noreturn]] void fail(const char *what, const char *name)
{
    std::fprintf(stderr, "fuzz: kbicons: %s (%s)\n", what, name);
    std::abort();
}

std::vector<uint8_t> make(const std::string &path)
{
    uint64_t size = 0;
    void *p = kbicons_make(path.c_str(), &size);
    std::vector<uint8_t> out;
    if (p) out.assign((uint8_t *)p, (uint8_t *)p + size);
    std::free(p);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    unsetenv("TAVO_KBICONS_DUMP");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const fuzz_target::in_scratch here;
    const std::string &dir = here.path;
    const std::string bytes((const char *)data, size);
    for (const char *name : k_names) {
        const std::string path = dir + "/romfs/menu/image/" + name;
        fuzz_target::write_file(path, bytes);
        if (!kbicons_wanted(path.c_str())) fail("a layout name is not wanted", name);
        const std::vector<uint8_t> first = make(path);
        if (first.empty()) continue;
        kbicons_layout out;
        if (!kbicons_layout_open(path.c_str(), first.data(), first.size(), &out)) fail("the result is no layout", name);
        if (make(path) != first) fail("the cached result differs from the drawn one", name);
    }
    return 0;
}
