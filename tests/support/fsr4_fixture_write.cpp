// fsr4_test_models <folder>: writes the four FSR 4 Lite model folders of the
// accumulating test models under <folder>/lite, so that the runtime can run
// its temporal path here (PELLUM_FSR4_ASSET_DIR=<folder>).
#include <cstdio>

#include "tests/support/fsr4_fixture.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fsr4_test_models <folder>\n");
        return 2;
    }
    const std::string err = fsr4_fixture::write_lite(argv[1], {"t1080_m0", "t1080_m1", "t2160_m0", "t2160_m1"},
                                                     fsr4_fixture::Picture::accumulate);
    if (!err.empty()) {
        std::fprintf(stderr, "fsr4_test_models: %s\n", err.c_str());
        return 1;
    }
    return 0;
}
