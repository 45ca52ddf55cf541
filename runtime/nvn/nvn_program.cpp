/* Programs and shader registration. */
#include "runtime/nvn/nvn_internal.h"
#include "runtime/nvn/nvn_program.h"

namespace {

constexpr uint64_t k_fnv_basis = 0xcbf29ce484222325ull;
constexpr uint64_t k_fnv_prime = 0x100000001b3ull;

}  // namespace

extern "C" {

uint64_t nvn_program_code_hash(const void *code, uint32_t code_size, uint32_t const_size)
{
    const uint64_t bytes = (uint64_t)code_size + const_size;
    const uint64_t words = bytes >= 48 && bytes <= 0x400000 ? bytes / 8 : 256;
    const auto *p = static_cast<const uint8_t *>(code);
    uint64_t h = k_fnv_basis;
    for (uint64_t i = 0; i < words; i++) {
        uint64_t w;
        memcpy(&w, p + 8 * i, 8);
        h = (h ^ w) * k_fnv_prime;
    }
    return h;
}

uint64_t nvn_program_bind_target(uint64_t program)
{
    const nvn_program *p = nvn::host<nvn_program>(program);
    if (!p) return 0;
    return p->frozen ? reinterpret_cast<uint64_t>(p->frozen) : reinterpret_cast<uint64_t>(p);
}

}
