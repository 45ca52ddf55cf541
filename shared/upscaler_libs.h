#pragma once
/* Where the outside upscaler libraries are looked for, and whether the one
 * that must be vouched for is. The runtime loads exactly what these answer
 * and the launcher offers an upscaler only where they find its library, so
 * neither program offers what the other would refuse.
 *
 * NVIDIA Streamline's loader stands in for a library Windows would accept
 * only with its publisher's signature. Nothing here can check such a
 * signature, so a loader is trusted only when its SHA-256 is listed in a pin
 * file beside it: "sl.interposer.pins" in the program's folder, one
 * lower-case hexadecimal digest a line ("#" starts a comment). Both must be
 * regular files (not links), writable by neither group nor others. The
 * package ships no pin file: whoever vouches for a loader pins it. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DLSS_LOADER_FILE "sl.interposer.so"
#define DLSS_PIN_FILE "sl.interposer.pins"
#define FFX_VK_LIBRARY_FILE "amd_fidelityfx_vk.so"

typedef enum pin_verdict {
    PIN_TRUSTED = 0,
    PIN_NO_LIBRARY = 1,       /* the library is missing or cannot be read */
    PIN_LIBRARY_UNSAFE = 2,   /* not a regular file, or writable by group or others */
    PIN_NO_PIN_FILE = 3,      /* no pin file beside it */
    PIN_PIN_FILE_UNSAFE = 4,  /* the pin file is not a regular file, is writable by group or others, or unreadable */
    PIN_NOT_LISTED = 5,       /* the library's digest is not in the pin file */
} pin_verdict;

/* Checks dir/library against dir/pin_file. The library is opened once and
 * its bytes are read and hashed from that one descriptor; on PIN_TRUSTED,
 * when bytes is not null, those very bytes are handed over (*bytes is
 * malloc'ed, the caller frees it) so that what is loaded is what was
 * checked. Otherwise *bytes is null. */
pin_verdict pin_check_library(const char *dir, const char *library, const char *pin_file, uint8_t **bytes,
                              size_t *size);

/* Streamline's loader in the program's folder dir, checked against its pin
 * file (null dir: PIN_NO_LIBRARY). */
pin_verdict dlss_loader_trust(const char *dir, uint8_t **bytes, size_t *size);

/* Where the runtime loads AMD's FidelityFX library for Vulkan from: the
 * program's folder exe_dir (may be null), then each folder of
 * ld_library_path (the LD_LIBRARY_PATH value, may be null), then the
 * system's library folders; the first regular file of that name wins. True
 * with its path in path (cut to size) when one is found. */
int ffx_library_find(const char *exe_dir, const char *ld_library_path, char *path, size_t size);

#ifdef __cplusplus
}
#endif
