// Attribute instructions: stage inputs (attribute loads, fragment
// interpolation), stage outputs, geometry emission and the geometry stage's
// vertex reads.
#include "runtime/nvn/maxwell_internal.h"

namespace {
const mx_row kRows[] = {{0, 0, MX_NONE, 0, nullptr, nullptr}};
}  // namespace

mx_rows maxwell_rows_attr() { return {kRows, 0}; }
