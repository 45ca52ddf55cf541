// The NVN targets (tests/fuzz/nvn_fuzz_kit.h), one program each, the mode
// chosen by the build (NVN_FUZZ_MODE): calls (entry-point call sequences
// with any arguments, lists run on lavapipe), records (recorded lists
// damaged before they run) and textures (builders, layouts and texel
// writes without a device).
#include "tests/fuzz/fuzz_target.h"
#include "tests/fuzz/nvn_fuzz_kit.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    nvn_fuzz::initialize(nvn_fuzz::mode::NVN_FUZZ_MODE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    nvn_fuzz::run(nvn_fuzz::mode::NVN_FUZZ_MODE, data, size);
    return 0;
}
