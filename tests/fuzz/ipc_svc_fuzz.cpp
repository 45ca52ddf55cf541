// IPC messages, supervisor calls and file-system requests as a game makes
// them: the seeded guest fuzz test's generators (tests/runtime/fuzz/
// guest_fuzz_kit.h), every decision drawn from the input. Each input starts
// with a fresh kernel, a session on every service and a fresh save root,
// runs steps until its bytes are taken (a step of each kind as the input
// picks), and at the end checks that no host byte outside the guest window
// changed and that nothing outside the save root changed or leaked into
// guest memory or a save.
#include <cstdlib>

#include "tests/fuzz/fuzz_target.h"
#include "tests/runtime/fuzz/guest_fuzz_kit.h"
#include "tests/support/test_util.h"

namespace {

constexpr uint64_t k_most_steps = 400;

struct target : guest_fuzz::GuestFuzz {
    void TestBody() override {}
    std::vector<uint32_t> numbers = guest_fuzz::fuzzed_calls(false);

    void prepare()
    {
        const fuzz_target::in_folder here(".");
        SetUp();  // enters the folder it watches
        fail_if_failed();
    }
    void fail_if_failed()
    {
        if (!HasFailure()) return;
        std::fprintf(stderr, "fuzz: ipc_svc: a check failed at %s\n", fuzz::current_step().c_str());
        std::abort();
    }
    // The checks look for the bytes of the folders outside the save root
    // and of host memory in guest memory and saves. An engine that watches
    // comparisons learns those bytes and puts them in its inputs, which
    // the steps then write themselves: such an input checks nothing.
    static bool holds_secrets(const uint8_t *data, size_t size)
    {
        const std::string in((const char *)data, size);
        for (const std::string &secret : {guest_fuzz::k_outside_bytes, guest_fuzz::k_hidden_name, fuzz::canaries::marker()})
            for (const std::string &end : {secret.substr(0, 8), secret.substr(secret.size() - 8)})
                if (in.find(end) != std::string::npos) return true;
        return false;
    }
    void one_input(const uint8_t *data, size_t size)
    {
        if (holds_secrets(data, size)) return;
        // In the working folder the checks watch (a relative host path
        // would land there), and out of it between inputs.
        const fuzz_target::in_folder here(dir.file("cwd"));
        r = fuzz::rng(data, size);
        fresh_saves();
        new_round();
        guest_cpu cpu{};
        cpu.tpidrro_el0 = t.cpu.tpidrro_el0;
        uint64_t i = 0;
        for (; !r.exhausted() && i < k_most_steps; i++) {
            switch (r.below(3)) {
            case 0: ipc_step(i); break;
            case 1: svc_step(cpu, i, numbers); break;
            default: fs_step(i); break;
            }
        }
        // Once, at the end: what a step wrote outside stays there, and the
        // checks of every step would cost most of the input's time.
        check_step(i);
        check_round(i);
        fail_if_failed();
    }
};

target *g_target;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_target::reserve_window();
    setenv("TOLVENAR_NO_AUDIO", "1", 1);
    if (!std::getenv("ROMFS_TOOL"))
        setenv("ROMFS_TOOL", (tavo_test::source_dir() + "/tests/runtime/services/tools/romfs_tool.py").c_str(), 1);
    g_target = new target;
    // Its folders go with it when the process ends.
    std::atexit([] { delete g_target; });
    g_target->prepare();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    g_target->one_input(data, size);
    return 0;
}
