// IPC: the round trip of a trivial service command through
// ipc_handle_request (request parsed from the thread's message buffer,
// handler, reply written back), against a plain function call and an
// uncontended mutex lock and unlock.
#include <benchmark/benchmark.h>

#include <cstring>
#include <mutex>

#include "bench/bench_guest.h"
#include "runtime/core/dispatch/guest_cpu.h"
#include "runtime/core/ipc/ipc.h"

namespace {

void trivial_handler(service *svc, ipc_request *req, ipc_response *resp)
{
    (void)svc;
    resp->result = req->cmd;
}

// A request as the console's client code writes it: header words, the
// "SFCI" header with the command, 8 bytes of arguments.
void write_request(uint8_t *msg)
{
    const uint32_t words[] = {4, 10, 0, 0, 0x49434653, 0, 1, 0, 42, 0};
    std::memcpy(msg, words, sizeof words);
}

__attribute__((noinline)) uint32_t plain_command(uint32_t cmd, uint64_t arg)
{
    benchmark::DoNotOptimize(arg);
    return cmd;
}

}  // namespace

static void BM_IpcTrivialCommand(benchmark::State &state)
{
    bench_reserve_guest();
    static const uint32_t session = ipc_session_open(service_new("bench:trivial", trivial_handler, nullptr));
    guest_cpu cpu{};
    cpu.tpidrro_el0 = 0x70900FFE00ull;  // a thread-local slot
    auto *msg = reinterpret_cast<uint8_t *>(cpu.tpidrro_el0);
    for (auto _ : state) {
        write_request(msg);
        benchmark::DoNotOptimize(ipc_handle_request(&cpu, session));
    }
    uint32_t result;
    std::memcpy(&result, msg + 24, 4);
    if (result != 1) state.SkipWithError("the reply does not carry the handler's result");
}
BENCHMARK(BM_IpcTrivialCommand);

static void BM_PlainFunctionCall(benchmark::State &state)
{
    uint32_t (*volatile fn)(uint32_t, uint64_t) = plain_command;
    for (auto _ : state) benchmark::DoNotOptimize(fn(1, 42));
}
BENCHMARK(BM_PlainFunctionCall);

static void BM_UncontendedMutexPair(benchmark::State &state)
{
    std::mutex m;
    for (auto _ : state) {
        m.lock();
        benchmark::ClobberMemory();
        m.unlock();
    }
}
BENCHMARK(BM_UncontendedMutexPair);
