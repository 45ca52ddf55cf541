/* The NVN bootstrap: the game asks nvnBootstrapLoader and
 * nvnDeviceGetProcAddress for each NVN entry point by name. Every answer is
 * an HLE stub, so each NVN call of the game reaches the host function of
 * the same name through the dispatcher; a name without one still gets a
 * stub, which reports itself when called. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/diag/diag_coverage.h"
#include "runtime/core/dispatch/guest_cpu.h"
#include "runtime/core/dispatch/hle.h"
#include "runtime/core/plat/plat.h"

namespace {

constexpr size_t k_name_max = 256;

/* Copies the guest's NUL-terminated name; false for null, for an address
 * outside the guest window and for a name of k_name_max bytes or more. */
bool read_name(uint64_t addr, char (&out)[k_name_max])
{
    if (!addr) return false;
    size_t limit = k_name_max;
    if (plat_guest_low()) {
        // Guest addresses are host addresses; only the window is guest memory.
        if (!plat_guest_contains(addr, 1)) return false;
        if (plat_guest_high() - addr < limit) limit = (size_t)(plat_guest_high() - addr);
    }
    const char *src = reinterpret_cast<const char *>(addr);
    for (size_t i = 0; i < limit; i++) {
        out[i] = src[i];
        if (!out[i]) return true;
    }
    return false;
}

uint64_t resolve(uint64_t name_addr, bool record_use)
{
    char name[k_name_max];
    if (!read_name(name_addr, name)) {
        if (name_addr) std::fprintf(stderr, "[nvn] unreadable entry-point name at %llx\n", (unsigned long long)name_addr);
        return 0;
    }
    if (record_use) diag_use("nvn", "%s", name);
    if (!name[0]) return 0;
    hle_fn fn = hle_lookup_impl(name);
    if (std::getenv("TAVO_TRACE_NVN")) std::fprintf(stderr, "[nvn] resolve %s -> %s\n", name, fn ? "host" : "UNIMPLEMENTED");
    return hle_register(name, fn);
}

void hle_nvnBootstrapLoader(guest_cpu *cpu) { cpu->x[0] = resolve(cpu->x[0], false); }

void hle_nvnDeviceGetProcAddress(guest_cpu *cpu) { cpu->x[0] = resolve(cpu->x[1], true); }

}  // namespace

TAVO_HLE_ROW("nvnBootstrapLoader", hle_nvnBootstrapLoader);
TAVO_HLE_ROW("nvnDeviceGetProcAddress", hle_nvnDeviceGetProcAddress);
