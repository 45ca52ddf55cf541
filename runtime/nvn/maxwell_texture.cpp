// Texture and surface instructions.
#include "runtime/nvn/maxwell_internal.h"

namespace {
const mx_row kRows[] = {{0, 0, MX_NONE, 0, nullptr, nullptr}};
}  // namespace

mx_rows maxwell_rows_texture() { return {kRows, 0}; }
