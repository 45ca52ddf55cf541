// ombrel: records AMD's Direct3D 12 upscaler at work (see ombrel_driver.h).
#include "tools/ombrel/ombrel_driver.h"

int main(int argc, char **argv) { return ombrel_run(argc, argv); }
