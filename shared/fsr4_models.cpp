/*
 * Checks the FSR 4 Lite weight files tier by tier and reports the first one that fails, leaving
 * its path in the caller's buffer; when all pass, the buffer ends up empty.
 */
#include "shared/fsr4_models.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

extern "C" {

const char *const fsr4_lite_tiers[FSR4_LITE_TIER_COUNT] = {"t1080_m0", "t1080_m1", "t2160_m0", "t2160_m1"};

fsr4_models_state fsr4_lite_models(const char *asset_dir, char *path, size_t path_size)
{
    if (path && path_size) path[0] = '\0';
    if (!asset_dir) return FSR4_MODELS_MISSING;
    for (const char *tier : fsr4_lite_tiers) {
        const std::string file = std::string(asset_dir) + "/lite/" + tier + "/initializer.bin";
        // The path is written before the open, so a missing file and a wrongly sized file both
        // leave their own name behind.
        if (path && path_size) std::snprintf(path, path_size, "%s", file.c_str());
        const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return FSR4_MODELS_MISSING;
        struct stat st {};
        const bool sized = fstat(fd, &st) == 0 && st.st_size == FSR4_LITE_WEIGHT_BYTES;
        close(fd);
        if (!sized) return FSR4_MODELS_INVALID;
    }
    if (path && path_size) path[0] = '\0';
    return FSR4_MODELS_READY;
}

}  // extern "C"
