/* The maintenance pass: retired and evicted pipelines destroyed once the GPU
 * has passed them, the pipeline and library budgets (checked every 30
 * presents; what goes is what went unused longest), and the prewarm steps.
 * Every draw runs it, so the pass with nothing to do reads a few atomics. */
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

#include "runtime/nvn/vulkan/device/vk_context.h"
#include "runtime/nvn/vulkan/device/vk_frames.h"
#include "runtime/nvn/vulkan/device/vk_submit.h"
#include "runtime/nvn/vulkan/device/vk_calls_up.h"
#include "runtime/nvn/vulkan/pipelines/vk_pipeline_internal.h"
#include "runtime/nvn/vulkan/pipelines/vk_prewarm_internal.h"
#include "runtime/nvn/vulkan/pipelines/vk_program_internal.h"
#include "runtime/nvn/vulkan/pipelines/vk_workers.h"

namespace {

// Runs once per draw through vk_build_maintain. It destroys retired objects and evicted pipelines
// whose GPU sequence has completed, and decides the budgets once from RAM and the environment.
// Every CHECK_EVERY presents it evicts the least recently used libraries and pipelines down to
// nine tenths of their budgets. Eviction does not destroy a pipeline at once: defer moves its
// handle and library references into the deferred list with the pending sequence, and a later pass
// destroys them. The list is touched under g_library_sync.lock, while its atomic count lets the
// common pass return after one load.
constexpr uint64_t CHECK_EVERY = 30; /* presents */
// A message prints for each of the first 20 eviction passes of a kind, then for every 100th: the
// 21st to 99th are silent and the 100th prints.
constexpr uint64_t MESSAGES_FIRST = 20, MESSAGES_EVERY = 100;
// Capacity the deferred list reserves when it first grows; it doubles after that.
constexpr size_t DEFERRED_FIRST = 1024;
// RAM tiers: below 12000 MB is small, below 24000 MB is medium, anything else is large.
constexpr long RAM_SMALL = 12000, RAM_LARGE = 24000; /* MB */

// A pipeline waiting to be destroyed. seq is the submission sequence pending when it was evicted,
// and libs are the four library references it held, released with it.
struct evicted {
    VkPipeline pipeline;
    uint64_t seq;
    vk_library_entry *libs[4];
};

// Shared state of the pass. b is written once through decided and again by vk_budgets_reset; the
// message counters are plain and advanced only by the eviction passes.
struct budget_state {
    std::once_flag decided;
    vk_budgets b{};
    int64_t ram = 0;
    std::atomic<uint64_t> next_check{0};
    std::vector<evicted> deferred;
    std::atomic<size_t> deferred_count{0};
    std::atomic<uint64_t> pipelines_evicted{0}, libraries_evicted{0}, rebuilt{0};
    uint64_t pipeline_messages = 0, library_messages = 0;
} *g_b = new budget_state;

long tiered(int64_t ram, long small, long medium, long large)
{
    return ram < RAM_SMALL ? small : ram < RAM_LARGE ? medium : large;
}

bool message_due(uint64_t n) { return n <= MESSAGES_FIRST || n % MESSAGES_EVERY == 0; }

// Runs once, from vk_budgets_current, and prints the chosen pipeline budget.
void decide()
{
    g_b->ram = vk_ram_mb();
    g_b->b = vk_budgets_of(g_b->ram, vk_env_get);
    std::fprintf(stderr, "[vk] pipeline budget %d (%d MB of RAM)%c", (int)g_b->b.pipelines, (int)g_b->ram, '\n');
}

bool integrated() { return g_vk.props.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU; }

/* Some heap with a budget uses more than nine tenths of it. */
bool memory_pressure()
{
    // With no allocator there is no budget to read, so there is no pressure.
    if (!g_vk.vma) return false;
    VmaBudget budgets[VK_MAX_MEMORY_HEAPS] = {};
    vmaGetHeapBudgets(g_vk.vma, budgets);
    for (uint32_t h = 0; h < g_vk.mem_props.memoryHeapCount && h < VK_MAX_MEMORY_HEAPS; h++)
        if (budgets[h].budget && budgets[h].usage > budgets[h].budget / 10 * 9) return true;
    return false;
}

/* Destroys the evicted pipelines the timeline has reached; the others stay
 * in order. */
void destroy_evicted()
{
    // The atomic count lets the pass skip the lock and the vector when nothing waits.
    if (!g_b->deferred_count.load(std::memory_order_acquire)) return;
    const uint64_t done = vk_completed_seq();
    std::vector<evicted> &d = g_b->deferred;
    std::lock_guard<std::mutex> lk(g_library_sync.lock);
    size_t keep = 0;
    for (const evicted &e : d) {
        // Entries the completed sequence has not reached are compacted to the front in their
        // order; the rest are destroyed and their library references dropped.
        if (done < e.seq) {
            d[keep++] = e;
            continue;
        }
        vkDestroyPipeline(g_vk.dev, e.pipeline, nullptr);
        vk_library_release(e.libs);
    }
    d.resize(keep);
    g_b->deferred_count.store(keep, std::memory_order_release);
}

void evict_libraries(uint64_t now)
{
    const vk_budgets &b = g_b->b;
    const uint64_t live = g_pipeline_totals.libraries_live.load();
    // Nothing happens while the live count is within budget.
    if (live <= (uint64_t)b.libraries) return;
    std::unique_lock<std::shared_mutex> use(g_library_sync.use, std::try_to_lock);
    if (!use.owns_lock()) return;  // a build uses libraries now: next check
    std::lock_guard<std::mutex> lk(g_library_sync.lock);
    std::vector<vk_library_entry *> cands;
    // Candidates are ready libraries with a pipeline, no references and no use within min_age
    // presents. Sorting by oldest last_use means the longest unused go first.
    for (vk_library_entry &e : g_libraries)
        if (e.state == VK_BUILD_READY && e.pipeline && !e.refs && e.last_use + (uint64_t)b.min_age < now)
            cands.push_back(&e);
    std::sort(cands.begin(), cands.end(), [](auto *a, auto *c) { return a->last_use < c->last_use; });
    const uint64_t n = vk_evict_count(live, (uint64_t)b.libraries, cands.size());
    for (uint64_t i = 0; i < n; i++) {
        vkDestroyPipeline(g_vk.dev, cands[i]->pipeline, nullptr);
        // The entry stays in g_libraries, marked evicted with no pipeline.
        cands[i]->pipeline = VK_NULL_HANDLE;
        cands[i]->state = VK_BUILD_EVICTED;
    }
    if (!n) return;
    g_pipeline_totals.libraries_live.fetch_sub(n);
    const uint64_t total = g_b->libraries_evicted.fetch_add(n) + n;
    if (message_due(++g_b->library_messages))
        std::fprintf(stderr,
                     "[vk] library eviction: %llu not used for %llu+ frames destroyed (%llu left, budget %llu; %llu so "
                     "far)\n",
                     (unsigned long long)n, (unsigned long long)b.min_age, (unsigned long long)(live - n),
                     (unsigned long long)b.libraries, (unsigned long long)total);
}

/* Moves the pipeline's handle and references to the deferred list; false
 * when the list cannot grow. */
bool defer(vk_pipeline *p)
{
    std::vector<evicted> &d = g_b->deferred;
    // Growing before push_back means the push cannot throw. A failed reserve returns false, which
    // stops the loop in evict_pipelines with the pipelines already deferred.
    if (d.size() == d.capacity()) {
        try {
            d.reserve(d.capacity() ? d.capacity() * 2 : DEFERRED_FIRST);
        } catch (const std::bad_alloc &) {
            return false;
        }
    }
    // The pending sequence marks the work that may still use the handle; destroy_evicted waits
    // until the completed sequence reaches it.
    evicted e{p->handle, vk_pending_seq(), {}};
    for (int k = 0; k < 4; k++) {
        e.libs[k] = p->libs[k];
        p->libs[k] = nullptr;
    }
    d.push_back(e);
    g_b->deferred_count.store(d.size(), std::memory_order_release);
    // The handle is cleared with release order before the state turns evicted; vk_pipeline_handle
    // reads it with acquire order.
    __atomic_store_n(&p->handle, VK_NULL_HANDLE, __ATOMIC_RELEASE);
    __atomic_exchange_n(&p->state, (uint32_t)VK_BUILD_EVICTED, __ATOMIC_ACQ_REL);
    return true;
}

void evict_pipelines(uint64_t now)
{
    const vk_budgets &b = g_b->b;
    // A budget of zero or less, which only TAVO_PIPE_BUDGET can give, turns pipeline eviction off.
    if (b.pipelines <= 0) return;
    std::vector<vk_pipeline *> cands;
    uint64_t live = 0;
    // Every entry not already evicted counts as live. Only ready ones with no pending build, a
    // handle and no draw within min_age presents can be evicted.
    for (uint32_t i = 0; i < g_pipeline_table.cap; i++) {
        if (!g_pipeline_table.slots[i].key) continue;
        vk_pipeline *p = static_cast<vk_pipeline *>(g_pipeline_table.slots[i].obj);
        const uint32_t state = __atomic_load_n(&p->state, __ATOMIC_ACQUIRE);
        if (state == VK_BUILD_EVICTED) continue;
        live++;
        if (state == VK_BUILD_READY && !__atomic_load_n(&p->pending, __ATOMIC_ACQUIRE) && p->handle &&
            p->last_use + (uint64_t)b.min_age < now)
            cands.push_back(p);
    }
    const long effective = vk_effective_pipeline_budget(b.pipelines, integrated(), memory_pressure());
    // A live count of up to 1 is left alone even when the effective budget rounds down to 0.
    if (live <= (uint64_t)std::max(effective, 1L)) return;
    std::sort(cands.begin(), cands.end(), [](auto *a, auto *c) { return a->last_use < c->last_use; });
    // The same nine-tenths target as for libraries, and never more than there are candidates.
    const uint64_t want = vk_evict_count(live, (uint64_t)effective, cands.size());
    uint64_t n = 0;
    {
        std::lock_guard<std::mutex> lk(g_library_sync.lock);
        while (n < want && defer(cands[n])) n++;
    }
    if (!n) return;
    // The draw's filter may hold a handle the driver is free to hand out again.
    vk_bound_state_clear();
    const uint64_t total = g_b->pipelines_evicted.fetch_add(n) + n;
    if (message_due(++g_b->pipeline_messages))
        std::fprintf(stderr,
                     "[vk] pipeline eviction: %u not drawn for %d+ frames destroyed (%u live, budget %d; %llu "
                     "evicted, %llu rebuilt so far)\n",
                     (unsigned)n, (int)b.min_age, (unsigned)(live - n), (int)b.pipelines, (unsigned long long)total,
                     (unsigned long long)g_b->rebuilt.load());
}

void budget_check()
{
    // Checks are spaced by presents, not draws: a check at present 90 sets the next one for 120.
    const uint64_t now = renderer_present_count();
    if (now < g_b->next_check.load(std::memory_order_relaxed)) return;
    g_b->next_check.store(now + CHECK_EVERY, std::memory_order_relaxed);
    evict_libraries(now);
    evict_pipelines(now);
}

}  // namespace

const char *vk_env_get(const char *name) { return std::getenv(name); }

// Text with no leading number gives the default. Anything after the digits is ignored, so "12abc"
// gives 12.
long vk_env_num(const char *text, long absent)
{
    if (!text) return absent;
    char *end = nullptr;
    const long v = std::strtol(text, &end, 10);
    return end != text ? v : absent;
}

vk_budgets vk_budgets_of(int64_t ram, vk_env_fn env)
{
    vk_budgets b;
    // Each budget reads its variable first and falls back to the RAM tier; at 16000 MB the
    // defaults are 16000 pipelines and 6000 libraries. Only the pipeline budget is not clamped, so
    // 0 or below turns its eviction off.
    b.pipelines = vk_env_num(env("TAVO_PIPE_BUDGET"), tiered(ram, 8000, 16000, 24000));
    b.min_age = std::max(0L, vk_env_num(env("TAVO_PIPE_MIN_AGE"), 3600));
    b.libraries = std::max(1L, vk_env_num(env("TAVO_LIB_BUDGET"), tiered(ram, 3000, 6000, 12000)));
    b.whole_batch = std::max(1L, vk_env_num(env("TAVO_WHOLE_BATCH"), tiered(ram, 256, 768, 1L << 30)));
    // Prelink defaults to on from 24000 MB of RAM, and any nonzero number set turns it on.
    b.prelink = vk_env_num(env("TAVO_PRELINK"), ram >= RAM_LARGE) != 0;
    return b;
}

const vk_budgets *vk_budgets_current(void)
{
    // The first caller decides and prints; later calls only read.
    std::call_once(g_b->decided, decide);
    return &g_b->b;
}

uint64_t vk_evict_count(uint64_t live, uint64_t budget, uint64_t candidates)
{
    // Nine tenths of the budget, rounded down, without multiplying the whole budget. A budget of
    // 25 gives 18 + 4 = 22, so 30 live with 5 candidates evicts 5, and 30 live with 20 candidates
    // evicts 8.
    const uint64_t floor = budget / 10 * 9 + budget % 10 * 9 / 10;
    return live > floor ? std::min(candidates, live - floor) : 0;
}

long vk_effective_pipeline_budget(long budget, int integrated_gpu, int pressure)
{
    // Only a discrete GPU under memory pressure gets three quarters of the budget, rounded down:
    // 16000 becomes 12000 and 10 becomes 7.
    return !integrated_gpu && pressure ? budget / 4 * 3 + budget % 4 * 3 / 4 : budget;
}

size_t vk_evicted_waiting(void) { return g_b->deferred_count.load(); }

void vk_eviction_totals(uint64_t *pipelines, uint64_t *libraries, uint64_t *rebuilt)
{
    *pipelines = g_b->pipelines_evicted.load();
    *libraries = g_b->libraries_evicted.load();
    *rebuilt = g_b->rebuilt.load();
}

void vk_budgets_reset(void)
{
    // This call uses up the once flag first, so a later vk_budgets_current cannot overwrite the
    // new budgets. Setting next_check to 0 makes the next maintenance pass check at once. No line
    // is printed.
    vk_budgets_current();
    g_b->next_check.store(0);
    g_b->b = vk_budgets_of(vk_ram_mb(), vk_env_get);
}

extern "C" {

void vk_pipeline_revive(vk_pipeline *p)
{
    // Keeps only the prebuilt bit and clears the other flags.
    p->flags &= VK_PIPELINE_PREBUILT;
    g_b->rebuilt.fetch_add(1);
    __atomic_exchange_n(&p->state, (uint32_t)VK_BUILD_PENDING, __ATOMIC_ACQ_REL);
}

void vk_build_maintain(void)
{
    // Destruction comes before the budget check, so pipelines deferred in this pass wait at least
    // until the next one.
    vk_retired_sweep();
    destroy_evicted();
    vk_budgets_current();
    budget_check();
    if (vk_prewarm_queued()) vk_build_sweep();
    if (vk_registered_pending()) vk_prewarm_registered();
}

}  // extern "C"
