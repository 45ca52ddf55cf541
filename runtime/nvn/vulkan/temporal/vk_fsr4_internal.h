#pragma once
/* What the FSR 4 caller's two units share, and the loading steps its tests
 * call one by one. */
#include <string>

#include "fsr4_upscaler/pellum_fsr4.h"

/* The library's file name ("pellum_fsr4.so"). */
extern const char kFsr4LibraryName[];

/* The accepted table and the asset folder once the library is ready; null
 * and "" before that and after a failure. */
const Fsr4Api *fsr4_api(void);
const char *fsr4_asset_dir(void);
/* A failed pipeline build or dispatch: FSR 4 is off for the rest of the run. */
void fsr4_mark_failed(void);

/* Opens the library: the variable's value (env_library, null when unset)
 * with no second try; else kFsr4LibraryName through the dynamic loader, then
 * in exe_dir (null when unknown). Null with the loader's text in *why when
 * nothing loads. */
void *fsr4_open_library(const char *env_library, const char *exe_dir, std::string *why);

/* The table of an opened library when it is compatible (version 2 in the
 * low 32 bits, every slot filled), else null. */
const Fsr4Api *fsr4_table(void *module);

/* The model folder: env_dir when set; else "<exe_dir>/fsr4" when its
 * "lite/t1080_m0/initializer.bin" opens; else "<data_root>/fsr4" when
 * data_root is set and not empty; else "fsr4". False when the folder has
 * 4096 characters or more. */
bool fsr4_asset_folder(const char *env_dir, const char *exe_dir, const char *data_root, std::string *out);
