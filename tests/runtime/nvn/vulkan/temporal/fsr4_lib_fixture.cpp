// Test fixture: a stand-in FSR 4 library for the caller's tests, never part
// of the package. It records nothing on the GPU; it logs what the caller does
// to its contexts on standard error, reading the caller's submission
// sequence through the test program's exported vk_ functions:
//   "[fixture] create <id>", "[fixture] prepare <id> <w>x<h> model <m>",
//   "[fixture] dispatch <id> seq <pending> reset <r>",
//   "[fixture] destroy <id> last <seq of its last dispatch> completed <seq>".
// Switches: FSR4_FIXTURE_CREATE_NULL=<n> makes the first n creates give
// null, FSR4_FIXTURE_PREPARE_FAIL and FSR4_FIXTURE_DISPATCH_FAIL make every
// prepare or dispatch fail.
//
// Built in variants (one definition each): FIXTURE_VERSION3 hands out a
// table whose version is 3, FIXTURE_NULL_SLOT one without last_error,
// FIXTURE_NO_EXPORT exports no pellum_fsr4_get_api at all.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "fsr4_upscaler/pellum_fsr4.h"

struct Fsr4ContextHandle {
    int id;
    uint64_t last;
    const char *error;
};

namespace {

int g_creates;

uint64_t seq_of(const char *name)
{
    auto fn = (uint64_t (*)(void))dlsym(RTLD_DEFAULT, name);
    return fn ? fn() : 0;
}

bool on(const char *name) { return std::getenv(name) != nullptr; }

Fsr4ContextHandle *create(VkPhysicalDevice, VkDevice, const char *asset_dir)
{
    if (!asset_dir) return nullptr;
    const char *nulls = std::getenv("FSR4_FIXTURE_CREATE_NULL");
    if (nulls && g_creates++ < std::atoi(nulls)) {
        std::fprintf(stderr, "[fixture] create null\n");
        return nullptr;
    }
    static int next_id;
    Fsr4ContextHandle *c = new Fsr4ContextHandle{++next_id, 0, ""};
    std::fprintf(stderr, "[fixture] create %d\n", c->id);
    return c;
}

void destroy(Fsr4ContextHandle *c)
{
    if (!c) return;
    std::fprintf(stderr, "[fixture] destroy %d last %llu completed %llu\n", c->id, (unsigned long long)c->last,
                 (unsigned long long)seq_of("vk_completed_seq"));
    delete c;
}

int32_t prepare(Fsr4ContextHandle *c, uint32_t w, uint32_t h, int32_t model)
{
    std::fprintf(stderr, "[fixture] prepare %d %ux%u model %d\n", c->id, w, h, model);
    if (on("FSR4_FIXTURE_PREPARE_FAIL")) {
        c->error = "fixture prepare refused";
        return 0;
    }
    return 1;
}

int32_t dispatch(Fsr4ContextHandle *c, const DispatchDesc *d)
{
    if (on("FSR4_FIXTURE_DISPATCH_FAIL")) {
        c->error = "fixture dispatch refused";
        return 0;
    }
    c->last = seq_of("vk_pending_seq");
    std::fprintf(stderr, "[fixture] dispatch %d seq %llu reset %u\n", c->id, (unsigned long long)c->last, d->reset);
    return 1;
}

[[maybe_unused]] const char *last_error(Fsr4ContextHandle *c) { return c ? c->error : ""; }

#if defined(FIXTURE_VERSION3)
const Fsr4Api kTable = {3, create, destroy, prepare, dispatch, last_error};
#elif defined(FIXTURE_NULL_SLOT)
const Fsr4Api kTable = {PELLUM_FSR4_API_VERSION, create, destroy, prepare, dispatch, nullptr};
#else
const Fsr4Api kTable = {PELLUM_FSR4_API_VERSION, create, destroy, prepare, dispatch, last_error};
#endif

}  // namespace

extern "C" {

#ifdef FIXTURE_NO_EXPORT
__attribute__((visibility("default"))) const Fsr4Api *pellum_fsr4_table(int) { return &kTable; }
#else
__attribute__((visibility("default"))) const Fsr4Api *pellum_fsr4_get_api(int version)
{
    return version == PELLUM_FSR4_API_VERSION ? &kTable : nullptr;
}
#endif

}  // extern "C"
