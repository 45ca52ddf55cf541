// The five model variants with their pass lists, and which one a context
// runs. Only "INT8 Lite" is accepted through the exported table; the other
// rows stay so that a folder prepared for them is recognised and refused.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fsr4_upscaler/fsr4_internal.h"

namespace fsr4 {

// The Lite row's name, kept as one named array so that the table row below uses exactly these
// characters.
const char kLiteName[] = "INT8 Lite";

namespace {

// Lists A, B and C share names, kinds and levels and differ only in the
// tiles of prepass, pass1 to pass12 and postpass (a to n, x by y).
#define FSR4_FULL_LIST(ax, ay, bx, by, cx, cy, dx, dy, ex, ey, fx, fy, gx, gy, hx, hy, ix, iy, jx, jy, kx, ky, lx, ly, mx, my, nx, ny) \
    {{"spd", kSpd, 0, 0, 0},            {"prepass", kPrepass, 0, ax, ay},  {"pass0_post", kPost, 1, 0, 0},  \
     {"pass1", kNumbered, 1, bx, by},     {"pass1_post", kPost, 1, 0, 0},    {"pass2", kNumbered, 1, cx, cy},   \
     {"pass2_post", kPost, 1, 0, 0},      {"pass3", kNumbered, 2, dx, dy},   {"pass3_post", kPost, 2, 0, 0},  \
     {"pass4", kNumbered, 2, ex, ey},     {"pass4_post", kPost, 2, 0, 0},    {"pass5", kNumbered, 2, fx, fy},   \
     {"pass5_post", kPost, 2, 0, 0},      {"pass6", kNumbered, 3, gx, gy},   {"pass6_post", kPost, 3, 0, 0},  \
     {"pass7", kNumbered, 3, hx, hy},     {"pass7_post", kPost, 3, 0, 0},    {"pass8", kNumbered, 3, ix, iy},   \
     {"pass8_post", kPost, 3, 0, 0},      {"pass9", kNumbered, 3, jx, jy},   {"pass9_post", kPost, 2, 0, 0},  \
     {"pass10", kNumbered, 2, kx, ky},    {"pass10_post", kPost, 2, 0, 0},   {"pass11", kNumbered, 2, lx, ly},  \
     {"pass11_post", kPost, 1, 0, 0},     {"pass12", kNumbered, 1, mx, my},  {"pass12_post", kPost, 1, 0, 0}, \
     {"postpass", kPostpass, 0, nx, ny},  {"rcas", kRcas, 0, 0, 0}}

// The pairs go in order to prepass, pass1 to pass12 and postpass, so this list gives prepass 64 by
// 2, pass1 16 by 8, pass3 32 by 1 and postpass 64 by 2.
#define FSR4_LIST_A FSR4_FULL_LIST(64, 2, 16, 8, 16, 8, 32, 1, 16, 4, 16, 4, 32, 1, 16, 2, 16, 2, 16, 1, 16, 4, 16, 1, 16, 8, 64, 2)
// Prepass is 16 by 16, every numbered pass from pass1 to pass12 is 64 by 1, and postpass is 32 by
// 32.
#define FSR4_LIST_B FSR4_FULL_LIST(16, 16, 64, 1, 64, 1, 64, 1, 64, 1, 64, 1, 64, 1, 64, 1, 64, 1, 64, 1, 64, 1, 64, 1, 64, 1, 32, 32)
// The same as list B except for the eleventh pair, so only pass11 changes, from 64 by 1 to 8 by 4.
#define FSR4_LIST_C FSR4_FULL_LIST(16, 16, 64, 1, 64, 1, 64, 1, 64, 1, 64, 1, 64, 1, 64, 1, 64, 1, 64, 1, 64, 1, 8, 4, 64, 1, 32, 32)

// Seventeen entries, all filled by the full variants; the Lite row fills only its first nine and
// sets the other eight to kLevelUnused.
#define FSR4_FULL_LEVELS {1, 0, 1, 1, 2, 2, 2, 3, 3, 3, 2, 2, 1, 1, 0, 0, 0}
// One macro expands to two initializers, a braced pair and a single value, so it fills two fields
// of a row.
#define FSR4_FULL_SIZES {20880256u, 83232256u}, 131072u

}  // namespace

// Rows are reached by index through kFp8, kFp8Emulated, kInt8, kInt8Rdna2 and kInt8Lite, so the
// row order must match those constants. The count after each pass list equals its entry count: 29
// for a full list and 12 for Lite. INT8's empty folder makes it probe directly under the asset
// directory.
const ModelVariant kVariants[kVariantCount] = {
    {"FP8", "fp8/", FSR4_LIST_A, 29, 32, FSR4_FULL_LEVELS, FSR4_FULL_SIZES},
    {"FP8 (emulated)", "fp8emu/", FSR4_LIST_A, 29, 32, FSR4_FULL_LEVELS, FSR4_FULL_SIZES},
    {"INT8", "", FSR4_LIST_B, 29, 4, FSR4_FULL_LEVELS, FSR4_FULL_SIZES},
    {"INT8 (RDNA2)", "navi2/", FSR4_LIST_C, 29, 4, FSR4_FULL_LEVELS, FSR4_FULL_SIZES},
    {kLiteName, "lite/",
     {{"spd", kSpd, 0, 0, 0},
      {"prepass", kPrepass, 0, 16, 16},
      {"pass0_post", kPost, 1, 0, 0},
      {"pass1", kNumbered, 1, 32, 4},
      {"pass1_post", kPost, 1, 0, 0},
      {"pass1_postb", kPost, 2, 0, 0},
      {"pass2", kNumbered, 2, 64, 1},
      {"pass2_post", kPost, 2, 0, 0},
      {"pass3", kNumbered, 2, 64, 1},
      {"pass3_post", kPost, 1, 0, 0},
      {"postpass", kPostpass, 0, 32, 32},
      {"rcas", kRcas, 0, 0, 0}},
     12, 4,
     {1, 0, 1, 2, 2, 1, 0, 0, 0, kLevelUnused, kLevelUnused, kLevelUnused, kLevelUnused, kLevelUnused, kLevelUnused,
      kLevelUnused, kLevelUnused},
     {25027392u, 99820992u}, 27392u},
};

// Bit r is set when the row's probe file opens for reading; only t1080_m0/initializer.bin is
// checked. For example, a folder holding only lite/t1080_m0/initializer.bin yields just the
// kInt8Lite bit.
unsigned variants_on_disk(const std::string &asset_dir)
{
    unsigned mask = 0;
    for (int r = 0; r < kVariantCount; r++) {
        std::string path = asset_dir + "/" + kVariants[r].folder + "t1080_m0/initializer.bin";
        if (FILE *f = fopen(path.c_str(), "rb")) {
            fclose(f);
            mask |= 1u << r;
        }
    }
    return mask;
}

// A request is honoured only if its files are present and, for FP8, the matching option is on.
// Otherwise the order is FP8 hardware, then the first present of INT8, RDNA2 and Lite. With
// nothing present the INT8 row is returned anyway, so the caller must not take the result as proof
// of files.
const ModelVariant *choose_variant(unsigned on_disk, const ContextOptions &opt, const char *requested)
{
    // A null request becomes empty, matches no name and falls through to the defaults.
    std::string r = requested ? requested : "";
    if (r == "int8_rdna2") r = "navi2";
    if (r == "int8_lite") r = "lite";
    auto present = [on_disk](int row) { return (on_disk >> row & 1u) != 0; };
    bool fp8_ok = opt.fp8_hardware && present(kFp8);
    bool fp8emu_ok = opt.fp8_emulation && present(kFp8Emulated);

    if (r == "fp8emu" && fp8emu_ok) return &kVariants[kFp8Emulated];
    if (r == "navi2" && present(kInt8Rdna2)) return &kVariants[kInt8Rdna2];
    // "fp8" prefers hardware; with only emulation allowed and present it gives the emulated row.
    if (r == "fp8" && (fp8_ok || fp8emu_ok)) return &kVariants[fp8_ok ? kFp8 : kFp8Emulated];
    if (r == "lite" && present(kInt8Lite)) return &kVariants[kInt8Lite];
    if (r == "int8" && present(kInt8)) return &kVariants[kInt8];
    if (fp8_ok) return &kVariants[kFp8];
    for (int row : {kInt8, kInt8Rdna2, kInt8Lite})
        if (present(row)) return &kVariants[row];
    return &kVariants[kInt8];
}

EnvSwitches read_env_switches()
{
    EnvSwitches e;
    if (const char *v = getenv("QZ_FSR411_VARIANT")) e.variant = v;
    const char *post = getenv("QZ_FSR411_POSTPASS");
    // Any non-empty value other than "orig" selects the plain postpass.
    e.plain_postpass = post && *post && strcmp(post, "orig") != 0;
    const char *prof = getenv("QZ_FSR4_PROFILE");
    // A value starting with '0', or an empty one, leaves profiling off.
    e.profile = prof && *prof && *prof != '0';
    return e;
}

}  // namespace fsr4
