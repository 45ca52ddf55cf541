// The interface ids, defined once for the program and its test fixtures.
#define INITGUID
#include "tools/ombrel/ombrel_d3d12.h"
