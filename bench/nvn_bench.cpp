// NVN recording and submission. Recording a DrawElements (an 80-byte record)
// and a 16-entry BindTextures (208 bytes), with the game's objects and
// command memory in the guest window, against a memcpy of the same bytes
// into a block (the aim: at most 3x, no allocation);
// the guest thread's cost of queueing a command list for the render worker
// against a bare mutex/condition-variable hand-off of 24 bytes; and the
// round trip from enqueue to the worker having run the job against a
// condition-variable ping-pong.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench_guest.h"
#include "runtime/core/dispatch/dispatch.h"
#include "runtime/core/dispatch/guest_cpu.h"
#include "runtime/core/dispatch/hle.h"
#include "runtime/nvn/nvn.h"
#include "runtime/nvn/nvn_host.h"
#include "runtime/nvn/vulkan/device/vk_render_worker_internal.h"

namespace {

constexpr uint64_t k_block = 64ull << 20;
/* Game memory in the guest window, as the game's: the objects, the handle
 * array, then the command memory. */
constexpr uint64_t k_guest = 0x71d0000000ull;
constexpr uint64_t k_objects = k_guest, k_handles = k_guest + 0x1000, k_memory = k_guest + 0x100000;

hle_fn entry(const char *name) { return hle_lookup_impl(name); }

void guest_ready()
{
    static const bool ready = [] {
        bench_reserve_guest();
        plat_commit(k_guest, k_memory - k_guest + k_block);
        return true;
    }();
    (void)ready;
}

/* A command buffer over one large guest block, refilled when it runs out. */
struct Recorder {
    uint64_t *obj, *pool_obj;
    nvn_memory_pool pool{k_memory, k_block, 9};
    guest_cpu cpu{};
    hle_fn add = entry("nvnCommandBufferAddCommandMemory");

    Recorder()
    {
        guest_ready();
        obj = reinterpret_cast<uint64_t *>(k_objects);
        pool_obj = obj + 8;
        std::memset(obj, 0, 96);
        nvn_host_add(NVN_HOST_MEMORY_POOL, &pool);  // live, as the front end lists what it makes
        pool_obj[0] = reinterpret_cast<uint64_t>(&pool);
        cpu.x[0] = reinterpret_cast<uint64_t>(obj);
        entry("nvnCommandBufferInitialize")(&cpu);
        refill();
    }
    ~Recorder()
    {
        cpu.x[0] = reinterpret_cast<uint64_t>(obj);
        entry("nvnCommandBufferFinalize")(&cpu);
        nvn_host_remove(NVN_HOST_MEMORY_POOL, &pool);
    }
    nvn_command_buffer *cb() { return reinterpret_cast<nvn_command_buffer *>(obj[0]); }
    void refill()
    {
        guest_cpu c{};
        c.x[0] = reinterpret_cast<uint64_t>(obj);
        c.x[1] = reinterpret_cast<uint64_t>(pool_obj);
        c.x[3] = k_block;
        add(&c);
    }
    void ensure(uint64_t bytes)
    {
        if (cb()->write_off + bytes + 1024 > k_block) refill();
    }
};

void record_loop(benchmark::State &state, const char *name, uint64_t bytes, std::initializer_list<uint64_t> args)
{
    Recorder r;
    const hle_fn fn = entry(name);
    int i = 1;
    for (uint64_t a : args) r.cpu.x[i++] = a;
    const uint64_t obj = reinterpret_cast<uint64_t>(r.obj);
    for (auto _ : state) {
        r.ensure(bytes);
        r.cpu.x[0] = obj;
        fn(&r.cpu);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes);
}

void memcpy_loop(benchmark::State &state, uint64_t bytes)
{
    std::vector<uint8_t> block(k_block), src(bytes, 1);
    uint64_t off = 0;
    for (auto _ : state) {
        if (off + bytes + 1024 > k_block) off = 0;
        std::memcpy(block.data() + off, src.data(), bytes);
        benchmark::DoNotOptimize(block.data() + off);
        off += bytes;
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes);
}

void BM_NvnRecordDrawElements(benchmark::State &state)
{
    record_loop(state, "nvnCommandBufferDrawElements", 80, {4, 2, 36, 0x7100000000});
}
void BM_MemcpyDrawElementsBytes(benchmark::State &state) { memcpy_loop(state, 80); }

void BM_NvnRecordBindTextures16(benchmark::State &state)
{
    guest_ready();
    for (uint64_t i = 0; i < 16; i++) reinterpret_cast<uint64_t *>(k_handles)[i] = i + 1;
    record_loop(state, "nvnCommandBufferBindTextures", 208, {1, 0, 16, k_handles});
}
void BM_MemcpyBindTextures16Bytes(benchmark::State &state) { memcpy_loop(state, 208); }

BENCHMARK(BM_NvnRecordDrawElements);
BENCHMARK(BM_MemcpyDrawElementsBytes);
BENCHMARK(BM_NvnRecordBindTextures16);
BENCHMARK(BM_MemcpyBindTextures16Bytes);

/* An empty list (barrier, end) in guest memory: what the pre-walk reads. */
uint64_t empty_list()
{
    bench_reserve_guest();
    const uint64_t at = hle_alloc(160);
    nvn_command_record r[2] = {};
    r[0].op = NVN_CMD_BARRIER;
    r[0].size = 80;
    r[1].op = NVN_CMD_END;
    r[1].size = 80;
    std::memcpy(reinterpret_cast<void *>(at), r, sizeof r);
    return at;
}

/* The worker's loop without the work: take, finish, until a destroy job. */
void drain_until_destroy(rq_queue *q)
{
    for (;;) {
        const rq_job j = rq_take(q);
        rq_finish(q, j);
        if (j.kind == rq_destroy) return;
    }
}

/* The guest thread's side of a submission while a consumer drains the queue. */
void BM_RqSubmitExecute(benchmark::State &state)
{
    const uint64_t list = empty_list();
    auto *q = new rq_queue;
    std::thread consumer(drain_until_destroy, q);
    for (auto _ : state) rq_push(q, rq_execute, list, nullptr);
    rq_push(q, rq_destroy, 0, nullptr);
    consumer.join();
    delete q;
}

struct Handoff {
    std::mutex mu;
    std::condition_variable cv, done_cv;
    std::deque<rq_job> jobs;
    uint64_t done = 0, pushed = 0;
};

void handoff_consumer(Handoff &h)
{
    for (;;) {
        std::unique_lock<std::mutex> lock(h.mu);
        h.cv.wait(lock, [&h] { return !h.jobs.empty(); });
        const rq_job j = h.jobs.front();
        h.jobs.pop_front();
        h.done++;
        h.done_cv.notify_all();
        if (j.kind == rq_destroy) return;
    }
}

void handoff_stop(Handoff &h)
{
    std::lock_guard<std::mutex> lock(h.mu);
    h.jobs.push_back({rq_destroy, 0, nullptr});
    h.cv.notify_one();
}

void BM_CondvarHandoff(benchmark::State &state)
{
    Handoff h;
    std::thread consumer(handoff_consumer, std::ref(h));
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(h.mu);
        h.jobs.push_back({rq_execute, 1, nullptr});
        h.pushed++;
        h.cv.notify_one();
    }
    handoff_stop(h);
    consumer.join();
}

/* Enqueue to the job having run, one job at a time. */
void BM_RqEnqueueToDone(benchmark::State &state)
{
    const uint64_t list = empty_list();
    auto *q = new rq_queue;
    std::thread consumer(drain_until_destroy, q);
    for (auto _ : state) rq_wait_ticket(q, rq_push(q, rq_execute, list, nullptr));
    rq_push(q, rq_destroy, 0, nullptr);
    consumer.join();
    delete q;
}

void BM_CondvarPingPong(benchmark::State &state)
{
    Handoff h;
    std::thread consumer(handoff_consumer, std::ref(h));
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(h.mu);
        h.jobs.push_back({rq_execute, 1, nullptr});
        const uint64_t want = ++h.pushed;
        h.cv.notify_one();
        h.done_cv.wait(lock, [&h, want] { return h.done >= want; });
    }
    handoff_stop(h);
    consumer.join();
}

BENCHMARK(BM_RqSubmitExecute)->UseRealTime();
BENCHMARK(BM_CondvarHandoff)->UseRealTime();
BENCHMARK(BM_RqEnqueueToDone)->UseRealTime();
BENCHMARK(BM_CondvarPingPong)->UseRealTime();

}  // namespace
