#pragma once
// Test fixture: a hand-encoded compute shader in a DXBC container with its
// checksum computed here (vkd3d 1.2 takes DXBC only and checks the sum).
//
// The shader (cs_5_0, 8 x 8 x 1 threads) writes to the 2D float UAV u0 at
// the thread id (x, y) the value (x, y, c0, c1) where c0 and c1 are the first
// two root constants of b0, converted from unsigned integers to floats.
#include <cstddef>
#include <cstdint>
#include <vector>

std::vector<uint8_t> fixture_dxbc_pattern_shader();
// The container checksum of a DXBC blob (bytes 4..19 of a valid container).
void fixture_dxbc_checksum(const uint8_t *blob, size_t size, uint32_t out[4]);
