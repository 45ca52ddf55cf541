// Seeded, bounded fuzzing of what a game can send the runtime: random and
// mutated IPC messages to every service (descriptors of every kind inside,
// outside and across the guest window's ends, domain messages, control
// messages), supervisor calls with random arguments, and file-system
// requests with hostile paths on a temporary save root whose mounts hold
// links that point outside it.
//
// After every step no host byte outside the window may have changed (pages
// of ours just below and above the window and at 4 GiB, and a heap buffer,
// are filled with a marker); after every round the tree outside the save
// root (a sentinel tree, the RomFS folder, the working folder) keeps its
// names, contents, inode numbers, link counts and times, nothing was read
// from it or from host memory into guest memory or a save, and the process
// is still alive (a fault the window does not resolve prints the seed and
// the step, see fuzz_kit.h). TAVO_FUZZ_SEED and TAVO_FUZZ_ITERATIONS choose
// the run.
#include <gtest/gtest.h>

#include <future>

#include "tests/runtime/fuzz/guest_fuzz_kit.h"

namespace {

using namespace guest_fuzz;

TEST_F(GuestFuzz, IpcMessages)
{
    start("IpcMessages", 2000);
    run("IpcMessages", [&](uint64_t i) { ipc_step(i); });
}

TEST_F(GuestFuzz, SupervisorCalls)
{
    start("SupervisorCalls", 2000);
    const std::vector<uint32_t> numbers = fuzzed_calls(false);
    ASSERT_GT(numbers.size(), 30u);
    guest_cpu cpu{};
    cpu.tpidrro_el0 = t.cpu.tpidrro_el0;
    run("SupervisorCalls", [&](uint64_t i) { svc_step(cpu, i, numbers); });
}

// The same on a guest thread of the kernel's, where waits queue: a round
// per thread, ended before the kernel starts over.
struct guest_round {
    GuestFuzz *fuzz;
    uint64_t first, count;
    const std::vector<uint32_t> *numbers;
    std::promise<void> done;
};

void run_guest_round(guest_cpu *cpu)
{
    auto *g = (guest_round *)cpu->x[0];
    for (uint64_t i = g->first; i < g->first + g->count && !testing::Test::HasFatalFailure(); i++) {
        g->fuzz->svc_step(*cpu, i, *g->numbers);
        g->fuzz->check_step(i);
    }
    g->done.set_value();
}

TEST_F(GuestFuzz, SupervisorCallsOnAGuestThread)
{
    start("SupervisorCallsOnAGuestThread", 1000);
    const std::vector<uint32_t> numbers = fuzzed_calls(true);
    const uint64_t entry = hle_register("fuzz.svc_round", run_guest_round);
    for (uint64_t first = 0; first < cfg.iterations; first += k_round) {
        guest_round g{this, first, std::min(k_round, cfg.iterations - first), &numbers, {}};
        std::future<void> done = g.done.get_future();
        guest_cpu c{};
        c.x[1] = entry;
        c.x[2] = (uint64_t)(uintptr_t)&g;
        c.x[3] = 0x7230000000ull;
        c.x[4] = 44;
        rt_svc(&c, 0x08, 0);
        ASSERT_EQ((uint32_t)c.x[0], 0u);
        c.x[0] = c.x[1];
        rt_svc(&c, 0x09, 0);
        ASSERT_EQ((uint32_t)c.x[0], 0u);
        done.wait();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_NO_FATAL_FAILURE(check_round(first + g.count - 1));
        new_round();
    }
    report("SupervisorCallsOnAGuestThread");
}

// The application's exit request ends the process as ExitProcess does: the
// fuzzer leaves it out on a plain session and as a domain object, and an
// exit that happens anyway fails the run instead of passing with code 0.
TEST_F(GuestFuzz, TheApplicationExitIsLeftOutAndAnExitFailsTheRun)
{
    start("ApplicationExit", 1);
    held *oe = session_of("appletOE");
    ASSERT_NE(oe, nullptr);
    auto call = [&](uint32_t handle, const request &q) {
        ipc_kit::write_request(t.message(), q);
        EXPECT_EQ(ipc_handle_request(&t.cpu, handle), 0u);
        return ipc_kit::read_reply(t.message(), q.domain);
    };
    const reply proxy = call(oe->handle, request(0));
    ASSERT_EQ(proxy.move_handles.size(), 1u);
    const reply self = call(proxy.move_handles[0], request(1));
    ASSERT_EQ(self.move_handles.size(), 1u);
    const uint32_t h = self.move_handles[0];
    ipc_kit::write_request(t.message(), request(0));
    EXPECT_TRUE(ends_process(h, t.message()));
    for (uint32_t other : {1u, 9u, 40u}) {
        ipc_kit::write_request(t.message(), request(other));
        EXPECT_FALSE(ends_process(h, t.message())) << other;
    }
    request control(0);
    control.type = 5;
    ipc_kit::write_request(t.message(), request(0));
    EXPECT_FALSE(ends_process(proxy.move_handles[0], t.message())) << "the proxy's command 0 is not the exit";

    // The proxy as a domain: ISelfController becomes one of its objects.
    call(proxy.move_handles[0], control);
    request get(1);
    get.domain = true;
    get.object = 1;
    const reply in_domain = call(proxy.move_handles[0], get);
    ASSERT_EQ(in_domain.objects.size(), 1u);
    request exit_object(0);
    exit_object.domain = true;
    exit_object.object = in_domain.objects[0];
    ipc_kit::write_request(t.message(), exit_object);
    EXPECT_TRUE(ends_process(proxy.move_handles[0], t.message()));
    exit_object.object = 1;
    ipc_kit::write_request(t.message(), exit_object);
    EXPECT_FALSE(ends_process(proxy.move_handles[0], t.message()));

    EXPECT_EXIT(
        {
            ipc_kit::write_request(t.message(), request(0));
            ipc_handle_request(&t.cpu, h);
        },
        testing::ExitedWithCode(1), "exit\\(\\) during fuzzing");
}

// Found by the fuzzer: the arbitration calls took any aligned word inside
// the window and faulted on a page the guest may not write or touch. Each
// is refused with 0xCC01 now, and a read-only word keeps its value.
TEST_F(GuestFuzz, ArbitrationWordsOnPagesTheGuestMayNotWrite)
{
    const uint64_t none = k_guarded + 0x10, read_only = k_guarded + PLAT_PAGE_SIZE + 0x10;
    ASSERT_FALSE(word_readable(none));
    ASSERT_TRUE(word_readable(read_only));
    const uint32_t before = *(volatile uint32_t *)read_only;
    struct call {
        uint32_t number;
        int word_arg;  // which argument names the word
        uint64_t x[4];
    };
    const call calls[] = {
        {0x1A, 1, {0x1234, 0, 0x5678, 0}},  // ArbitrateLock
        {0x1B, 0, {0, 0, 0, 0}},            // ArbitrateUnlock
        {0x1C, 0, {0, k_arena, 0x5678, 0}}, // WaitProcessWideKeyAtomic, the mutex
        {0x1C, 1, {k_arena, 0, 0x5678, 0}}, // and the key
        {0x1D, 0, {0, 1, 0, 0}},            // SignalProcessWideKey
        {0x34, 0, {0, 1, 0, 0}},            // WaitForAddress, decrement
        {0x35, 0, {0, 1, 0, 1}},            // SignalToAddress, increment
    };
    for (const uint64_t word : {none, read_only}) {
        for (const call &c : calls) {
            guest_cpu cpu{};
            for (int k = 0; k < 4; k++) cpu.x[k] = c.x[k];
            cpu.x[c.word_arg] = word;
            if (c.number == 0x35) cpu.x[2] = before;  // the value the increment expects
            rt_svc(&cpu, c.number, 0);
            EXPECT_EQ((uint32_t)cpu.x[0], KERNEL_ERR_INVALID_ADDRESS)
                << svc_name(c.number) << " on the " << (word == none ? "no-access" : "read-only") << " page";
        }
    }
    EXPECT_EQ(*(volatile uint32_t *)read_only, before);
}

TEST_F(GuestFuzz, FileSystemRequests)
{
    start("FileSystemRequests", 2000);
    run("FileSystemRequests", [&](uint64_t i) { fs_step(i); });
}

}  // namespace
