#pragma once
/* Whether the FSR 4 Lite model files are ready: the four weight files
 * "<asset folder>/lite/<tier>/initializer.bin" exist and each is exactly
 * FSR4_LITE_WEIGHT_BYTES long. The runtime, the launcher and the options
 * menu all judge readiness with this one function, so none of them offers
 * FSR 4 Lite where another would refuse it. The pass files are not looked
 * at: the library reports those when it prepares. */
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FSR4_LITE_WEIGHT_BYTES 27392
#define FSR4_LITE_TIER_COUNT 4

/* "t1080_m0", "t1080_m1", "t2160_m0", "t2160_m1": the order they are checked in. */
extern const char *const fsr4_lite_tiers[FSR4_LITE_TIER_COUNT];

typedef enum fsr4_models_state {
    FSR4_MODELS_READY = 0,
    FSR4_MODELS_MISSING = 1, /* a weight file does not open */
    FSR4_MODELS_INVALID = 2, /* a weight file has another size */
} fsr4_models_state;

/* Checks the four weight files in order and stops at the first that fails;
 * its path ("%s/lite/%s/initializer.bin") is written to path (cut to
 * path_size, which may be 0 with path null). A null asset folder counts as
 * missing. */
fsr4_models_state fsr4_lite_models(const char *asset_dir, char *path, size_t path_size);

#ifdef __cplusplus
}
#endif
