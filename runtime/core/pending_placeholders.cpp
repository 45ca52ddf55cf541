/* Stand-ins for functions of components that are not built yet. Each later
 * component deletes its entry here when it lands. */
#include <cstdio>
#include <cstdlib>

#include "runtime/core/pending_placeholders.h"
#include "runtime/core/plat.h"

extern "C" {

/* Guest page watch: nothing watched yet, so no fault is claimed. */
bool rt_fault_watch(uint64_t fault_addr, uint64_t host_pc)
{
    (void)fault_addr;
    (void)host_pc;
    return false;
}

/* Fatal access report. */
[[noreturn]] void rt_fault_report(const char *kind, uint64_t addr, uint64_t pc, uint64_t ret)
{
    uint64_t off = 0;
    const char *name = plat_symbol(pc, &off);
    const char *rname = plat_symbol(ret, nullptr);
    std::fprintf(stderr, "\n*** %s accessing %#llx\n    host pc %llx (%s+%llx)\n    host lr %llx (%s)\n", kind,
                 (unsigned long long)addr, (unsigned long long)pc, name ? name : "?", (unsigned long long)off,
                 (unsigned long long)ret, rname ? rname : "?");
    rt_fatal_trace();
}

/* Recompiled-function names come with the game-code tables. */
const char *rt_host_fn_name(uint64_t addr, uint64_t *offset_out)
{
    (void)addr;
    (void)offset_out;
    return nullptr;
}

[[noreturn]] void rt_fatal_trace(void)
{
    std::fprintf(stderr, "host backtrace (guest functions are f_<addr>):\n");
    plat_print_backtrace();
    std::fflush(stderr);
    plat_fatal_notice();
    std::abort();
}

/* Crash report and minidump helper. */
void diag_crash_report(const plat_crash_info *info) { (void)info; }

/* Bindings: no binding keys known yet, so their lines stay foreign lines
 * that a save keeps. */
bool bind_settings_load(const char *key, const char *value)
{
    (void)key;
    (void)value;
    return false;
}

void bind_settings_save(FILE *file) { (void)file; }

/* Game hooks: nothing to configure before the game-hook component exists. */
void tavo_foliage_configure(uint32_t grass_lod) { (void)grass_lod; }

void tavo_graphics_publish(const uint32_t *values) { (void)values; }
}
