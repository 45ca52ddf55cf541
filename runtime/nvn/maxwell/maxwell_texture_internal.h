#pragma once
// Shared by the texture and surface instruction emitters: the slot table
// and the write-back of lookup results.
#include <string>
#include <vector>

#include "runtime/nvn/maxwell/maxwell_internal.h"

// The slot of texture handle index `handle` for a use of this type, shadow
// and array flag (a size query passes query = true and no type); records
// the two-types and too-many-textures errors.
uint32_t tex_slot(maxwell_state *st, uint32_t handle, int type, bool shadow, bool array, bool query);
// "    { float4 t = expr;" and the components selected by `mask` into
// consecutive registers: with `two` the first two go to d1, d1 + 1 and the
// rest to d2, d2 + 1; `packed` pairs them as halves into d1 and d2.
void tex_write_back(maxwell_state *st, uint32_t slot, const std::string &expr, uint32_t mask, uint32_t d1, uint32_t d2,
                    bool two, bool packed);
