// The settings file as a user may have edited it: whatever it holds loads
// without a fault, saves, and what was saved loads to the same settings
// and saves to the same text again.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/settings.h"
#include "runtime/services/bind.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/support/test_util.h"

namespace {

struct bindings {
    uint16_t pad[BIND_PAD_SLOT_COUNT], key[BIND_SLOT_COUNT], key2[BIND_SLOT_COUNT];
    static bindings now()
    {
        bindings b;
        std::memcpy(b.pad, g_bind_pad, sizeof b.pad);
        std::memcpy(b.key, g_bind_key, sizeof b.key);
        std::memcpy(b.key2, g_bind_key2, sizeof b.key2);
        return b;
    }
    void restore() const
    {
        std::memcpy(g_bind_pad, pad, sizeof pad);
        std::memcpy(g_bind_key, key, sizeof key);
        std::memcpy(g_bind_key2, key2, sizeof key2);
    }
    bool operator==(const bindings &o) const { return std::memcmp(this, &o, sizeof o) == 0; }
};

bindings g_default_bindings;
std::string g_ini;

struct loaded {
    settings_block block;
    uint8_t party;
    std::string mods;
    bindings binds;
    static loaded now()
    {
        loaded l{g_settings, g_party_switch, "", bindings::now()};
        // The file holds the volume in whole percent and the sharpness with
        // three decimals: finer values are what the writer rounds them to.
        settings_block &b = l.block;
        b.volume = std::isfinite(b.volume) ? (float)(std::lround(b.volume * 100.0) / 100.0) : 1.0f;
        if (std::isfinite(b.upscale_sharpness) && b.upscale_sharpness >= 0) {
            char text[64];
            double d = 0;
            settings_format_decimal(text, sizeof text, b.upscale_sharpness, 3);
            if (settings_parse_decimal(text, &d)) b.upscale_sharpness = (float)d;
        }
        // The text fields are C strings: bytes after the end of a shorter
        // value loaded over a longer one are no part of the settings.
        for (char *text : {l.block.gpu_uuid, l.block.button_icons}) {
            const size_t cap = text == l.block.gpu_uuid ? sizeof l.block.gpu_uuid : sizeof l.block.button_icons;
            const size_t n = strnlen(text, cap);
            std::memset(text + n, 0, cap - n);
        }
        // A mod whose name the writer refuses keeps its line as a foreign
        // one, which a save puts at the end: the switches count, not their order.
        std::vector<std::string> mods;
        for (int i = 0; i < settings_mod_count(); i++)
            mods.push_back(std::string(settings_mod_at(i)->name) + "=" + std::to_string(settings_mod_at(i)->enabled));
        std::sort(mods.begin(), mods.end());
        for (const std::string &m : mods) l.mods += m + "\n";
        return l;
    }
    bool operator==(const loaded &o) const
    {
        return std::memcmp(&block, &o.block, sizeof block) == 0 && party == o.party && mods == o.mods &&
               binds == o.binds;
    }
    // Where two differ: the block's byte offsets, the party switch, the
    // binding tables, the mods.
    std::string difference(const loaded &o) const
    {
        std::string d;
        const auto *a = reinterpret_cast<const uint8_t *>(&block), *b = reinterpret_cast<const uint8_t *>(&o.block);
        for (size_t i = 0; i < sizeof block; i++)
            if (a[i] != b[i]) d += "block byte " + std::to_string(i) + ": " + std::to_string(a[i]) + " then " +
                                   std::to_string(b[i]) + "\n";
        if (party != o.party) d += "party switch\n";
        const uint16_t *x = binds.pad, *y = o.binds.pad;
        for (size_t i = 0; i < sizeof binds / 2; i++)
            if (x[i] != y[i]) d += "binding word " + std::to_string(i) + ": " + std::to_string(x[i]) + " then " +
                                   std::to_string(y[i]) + "\n";
        if (mods != o.mods) d += "mods:\n" + mods + "then\n" + o.mods;
        return d;
    }
};

void load_fresh()
{
    settings_reset_defaults();
    g_default_bindings.restore();
    settings_load();
}

[[noreturn]] void fail(const char *what, const std::string &detail)
{
    std::fprintf(stderr, "fuzz: settings: %s\n%s\n", what, detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    for (const char *v : {"TOLVENAR_HIDDEN", "TAVO_DETERMINISTIC", "TAVO_INPUT_REPLAY"}) unsetenv(v);
    g_ini = fuzz_target::scratch_path() + "/tavo.ini";
    setenv("TAVO_INI", g_ini.c_str(), 1);
    g_default_bindings = bindings::now();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const fuzz_target::in_scratch here;
    if (!fuzz_target::write_file(g_ini, std::string((const char *)data, size))) std::abort();
    load_fresh();
    const loaded first = loaded::now();
    if (!settings_save()) fail("the first save failed", "");
    const std::string saved = tavo_test::read_file(g_ini);
    load_fresh();
    const loaded second = loaded::now();
    if (!(first == second)) fail("what was saved loads to other settings", first.difference(second));
    if (!settings_save()) fail("the second save failed", "");
    const std::string again = tavo_test::read_file(g_ini);
    if (again != saved) fail("saving what was loaded changed the text", "--- first\n" + saved + "--- second\n" + again);
    return 0;
}
