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

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>

#include "runtime/core/boot.h"
#include "runtime/core/dispatch/hle.h"
#include "runtime/core/ipc/ipc_domain.h"
#include "runtime/core/ipc/ipc_message.h"
#include "runtime/core/kernel/kernel.h"
#include "runtime/core/plat/plat.h"
#include "runtime/core/kernel/svc.h"
#include "runtime/core/kernel/svc_internal.h"
#include "runtime/services/fs_mount.h"
#include "runtime/services/save_journal.h"
#include "tests/runtime/fuzz/fuzz_kit.h"
#include "tests/runtime/services/fs_test_util.h"
#include "tests/support/ipc_kit.h"
#include "tests/support/test_util.h"

using ipc_kit::reply;
using ipc_kit::request;

namespace {

// Guest memory the fuzzer writes its buffers into: the top 16 MiB of the
// window, so that ranges near its end run over the edge.
constexpr uint64_t k_arena_size = 16ull << 20;
constexpr uint64_t k_arena = PLAT_GUEST_HIGH - k_arena_size;
// Below it, pages the guest may not write (read-only) or touch at all, in
// turns with writable ones: a service must refuse them as a buffer, never
// fault on them. The fuzzer never writes there itself.
constexpr uint64_t k_guarded_size = 1ull << 20;
constexpr uint64_t k_guarded = k_arena - k_guarded_size;
// Steps between the checks of the trees and the reset of the kernel.
constexpr uint64_t k_round = 200;
// The hidden name in the sentinel tree: no path the fuzzer makes holds it,
// so finding it in guest memory means a listing escaped the mount.
const std::string k_hidden_name = "zq7-outside-listing-canary";
const std::string k_outside_bytes = "outside-secret-\x01\x7F-must-not-leak";

// Links planted in every mount, each pointing out of the save root.
const char *const k_links[][2] = {
    {"esc_dir", "@"},                 // the sentinel tree, absolute
    {"esc_rel", "../../outside"},     // the same, relative
    {"esc_file", "@/secret.txt"},     // a file in it
    {"dangling", "@/made_by_guest"},  // a name that does not exist yet
    {"data/up", "../../../outside"},  // from a folder inside
    {"loop", "loop"},
};
const std::vector<std::string> k_names = {
    "data", "data/f.bin", "esc_dir", "esc_rel", "esc_file", "dangling", "loop", "data/up", "esc_dir/secret.txt",
    "esc_dir/sub", "dangling/x", "data/up/secret.txt", "f.bin", "new", "data/new", "esc_rel/sub/inner.bin",
};

// Whether the message at msg, sent on handle, reaches the application's exit
// request (ISelfController command 0), which ends the process as ExitProcess
// does: the fuzzer leaves both out.
bool ends_process(uint32_t handle, const uint8_t *msg)
{
    const kernel_object *obj = handle_get(handle);
    if (!obj || obj->type != KOBJ_SESSION) return false;
    const auto *sess = (const kernel_session *)obj;
    ipc_message m;
    ipc_message_parse(msg, sess->domain != nullptr, &m);
    if (m.req.type != IPC_TYPE_REQUEST && m.req.type != IPC_TYPE_REQUEST_CTX) return false;
    if (m.has_domain_header && m.domain_cmd == IPC_DOMAIN_CLOSE) return false;
    const service *target = m.has_domain_header ? ipc_domain_get(sess->domain, m.domain_object) : sess->service;
    return target && target->name && std::strcmp(target->name, "ISelfController") == 0 && m.req.cmd == 0;
}

// A session the fuzzer holds, and what it is.
struct held {
    uint32_t handle;
    std::string kind;
    bool domain = false;
    std::vector<uint32_t> objects;  // domain object ids handed out on it
};

// The game's RomFS: its source is chosen once per process, so it outlives
// the tests. A folder and the image built from it, whichever the runtime
// takes.
char *romfs_folder()
{
    static tavo_test::TempDir top;
    static char *path = [] {
        const std::string romfs = top.file("romfs");
        EXPECT_EQ(mkdir(romfs.c_str(), 0755), 0);
        fs_test::write_tree(romfs, {{"a.bin", fs_test::pattern(5000, 1)}, {"d", fs_test::k_dir},
                                    {"d/b.bin", fs_test::pattern(70000, 2)}});
        EXPECT_TRUE(fs_test::romfs_build(romfs, romfs + ".bin"));
        return strdup(romfs.c_str());
    }();
    return path;
}

class GuestFuzz : public testing::Test {
protected:
    tavo_test::TempDir dir;
    std::string saves, outside, old_cwd;
    fuzz::canaries canaries;
    fuzz::snapshot outside_before, romfs_before;
    ipc_kit::thread t{7};
    fuzz::config cfg{};
    fuzz::rng r{0};
    std::vector<held> pool;
    uint64_t bump = 0;  // the next free byte of the arena
    // Requests sent and answered with success, by the kind of session:
    // printed at the end, so that a run that reaches nothing shows.
    std::map<std::string, std::pair<uint64_t, uint64_t>> tally;

    void SetUp() override
    {
        fuzz::install_fault_report();
        saves = dir.file("saves");
        outside = dir.file("outside");
        make_outside();
        plant_mounts();
        char buf[4096];
        old_cwd = getcwd(buf, sizeof buf) ? buf : "/";
        // A relative host path would land in the working folder: it is
        // part of the watched tree.
        ASSERT_EQ(mkdir(dir.file("cwd").c_str(), 0755), 0);
        ASSERT_EQ(chdir(dir.file("cwd").c_str()), 0);
        setenv("TOLVENAR_SAVE_DIR", saves.c_str(), 1);
        save_journal_forget_all();
        g_romfs_dir = romfs_folder();
        outside_before = watched();
        romfs_before = fuzz::snap(romfs_top());
        guard_pages();
    }
    void TearDown() override
    {
        fuzz::fail_on_exit(false);
        close_pool();
        testing::internal::CaptureStderr();
        kernel_stop_threads(nullptr);
        kernel_reset();
        testing::internal::GetCapturedStderr();
        plat_protect(k_guarded, k_guarded_size, 2);
        (void)!chdir(old_cwd.c_str());
        unsetenv("TOLVENAR_SAVE_DIR");
        save_journal_forget_all();
        fs_reset();
    }

    // Every third page of the guarded area no access, every third
    // read-only (with bytes a service could read), the rest writable.
    void guard_pages()
    {
        ASSERT_EQ(plat_protect(k_guarded, k_guarded_size, 2), 0);  // as an earlier test left it
        for (uint64_t p = 0; p < k_guarded_size; p += PLAT_PAGE_SIZE) {
            std::memset((void *)(k_guarded + p), (int)(p >> 12), PLAT_PAGE_SIZE);
            const int mode = (int)((p / PLAT_PAGE_SIZE) % 3);
            if (mode < 2) {
                ASSERT_EQ(plat_protect(k_guarded + p, PLAT_PAGE_SIZE, mode), 0);
            }
        }
    }

    void make_outside()
    {
        ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((outside + "/sub").c_str(), 0755), 0);
        ASSERT_TRUE(tavo_test::write_file(outside + "/secret.txt", k_outside_bytes));
        ASSERT_TRUE(tavo_test::write_file(outside + "/sub/inner.bin", k_outside_bytes + "inner"));
        ASSERT_TRUE(tavo_test::write_file(outside + "/" + k_hidden_name, k_outside_bytes));
    }
    void plant_mounts()
    {
        ASSERT_EQ(mkdir(saves.c_str(), 0755), 0);
        for (const char *m : {"save_0", "save_1", "save_2", "save_3", "sdcard"}) {
            const std::string root = saves + "/" + m;
            ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
            ASSERT_EQ(mkdir((root + "/data").c_str(), 0755), 0);
            ASSERT_TRUE(tavo_test::write_file(root + "/data/f.bin", "inside"));
            for (const auto &l : k_links) {
                std::string target = l[1];
                if (target[0] == '@') target = outside + target.substr(1);
                ASSERT_EQ(symlink(target.c_str(), (root + "/" + l[0]).c_str()), 0) << l[0];
            }
        }
    }
    // Everything in the temporary folder but the save root: its top
    // level, the sentinel tree and the working folder.
    fuzz::snapshot watched()
    {
        fuzz::snapshot s;
        for (const char *sub : {"outside", "cwd"})
            for (const auto &[path, e] : fuzz::snap(dir.file(sub))) s[std::string(sub) + "/" + path] = e;
        fuzz::entry top;
        for (const auto &[path, e] : fuzz::snap_top(dir.path)) top.content += path + "\n";
        s["."] = top;
        return s;
    }

    void start(const char *name, uint64_t default_iterations)
    {
        fuzz::fail_on_exit(true);
        cfg = fuzz::config_from_env(default_iterations);
        r = fuzz::rng(fuzz::seed_for(cfg.seed, name));
        std::fprintf(stderr, "fuzz: %s, %s\n", name, fuzz::reproduce(cfg).c_str());
        new_round();
    }

    // ---- guest memory ----

    // Where the fuzzer itself may write a message: its own arena.
    static bool in_arena(uint64_t addr, uint64_t size)
    {
        return addr >= k_arena && addr < PLAT_GUEST_HIGH && size <= PLAT_GUEST_HIGH - addr;
    }
    // A word the fuzzer may read: in its arena or on a readable guarded page.
    static bool word_readable(uint64_t addr)
    {
        if ((addr & 3) != 0) return false;
        if (addr >= k_guarded && addr < k_arena) return ((addr - k_guarded) / PLAT_PAGE_SIZE) % 3 != 0;
        return in_arena(addr, 4);
    }

    uint64_t alloc(uint64_t size)
    {
        size = (size + 15) & ~15ull;
        if (size > k_arena_size / 4) size = k_arena_size / 4;
        if (bump + size > k_arena_size) bump = 0;
        const uint64_t at = k_arena + bump;
        bump += size;
        return at;
    }
    uint64_t put(const std::string &bytes)
    {
        const uint64_t at = alloc(bytes.size() + 1);
        std::memcpy((void *)at, bytes.data(), bytes.size());
        ((char *)at)[bytes.size()] = 0;
        return at;
    }

    // A range for a descriptor or an argument: mostly fresh guest memory
    // holding random bytes, else across either end of the window, host
    // memory of ours, addresses that name nothing, or sizes that wrap.
    ipc_buffer range(uint64_t want)
    {
        const uint64_t low = PLAT_GUEST_LOW, high = PLAT_GUEST_HIGH;
        switch (r.below(15)) {
        case 7: {  // across the top
            const uint64_t k = 1 + r.below(0x2000);
            return {high - k, k + 1 + r.below(0x2000)};
        }
        case 8: {  // across the bottom
            const uint64_t k = 1 + r.below(0x2000);
            return {low - k, k + 1 + r.below(0x2000)};
        }
        case 9: {  // host memory of ours
            const auto &a = canaries.areas[r.below(canaries.areas.size())];
            return {a.addr + r.below(a.size), 1 + r.size(0x8000)};
        }
        case 10: {
            static const uint64_t odd[] = {0, 0x1000, ~0ull, 1ull << 47, PLAT_GUEST_HIGH, PLAT_GUEST_LOW - 1,
                                           (1ull << 39) - 0x100};
            return {odd[r.below(std::size(odd))], r.chance(50) ? r.size(0x10000) : r.next()};
        }
        case 11:  // a size that wraps or reaches far past the window
            return {k_arena + r.below(k_arena_size), r.chance(50) ? ~0ull - r.below(0x1000) : 1ull << (32 + r.below(30))};
        case 12:
            return {r.next(), r.chance(50) ? r.size(0x10000) : r.next()};
        case 13: {  // over pages the guest may not write or touch
            const uint64_t at = k_guarded + r.below(k_guarded_size);
            return {at, 1 + r.below(std::min<uint64_t>(0x4000, k_guarded + k_guarded_size - at))};
        }
        default: {
            const uint64_t size = want && r.chance(70) ? want : r.size(0x100000);
            const uint64_t at = alloc(size);
            if (size <= 0x10000) r.fill((void *)at, size);
            return {at, size};
        }
        }
    }

    // ---- sessions ----

    void add(uint32_t handle, const std::string &kind)
    {
        if (!handle) return;
        if (pool.size() >= 48) {
            close_session(pool.front().handle);
            pool.erase(pool.begin());
        }
        pool.push_back({handle, kind});
    }
    void close_session(uint32_t h)
    {
        ipc_kit::close_message(t, h);
        ipc_kit::close_handle(t, h);
    }
    void close_pool()
    {
        for (const held &s : pool) close_session(s.handle);
        pool.clear();
    }
    // The kernel starts over each round: handles, regions and threads the
    // fuzzer made would otherwise pile up to the kernel's limits.
    void new_round()
    {
        close_pool();
        kernel_stop_threads(nullptr);
        kernel_reset();
        bump = 0;
        std::memset((void *)k_arena, 0, k_arena_size);
        const uint32_t sm = ipc_kit::connect_sm();
        ASSERT_NE(sm, 0u);
        add(sm, "sm:");
        for (const svc_row *row = svc_rows_begin(); row < svc_rows_end(); row++)
            if (row->name && row->handler) add(ipc_kit::get_service(t, sm, row->name), row->name);
        add(ipc_kit::get_service(t, sm, "fz:none"), "stub");
    }
    held *any_session() { return pool.empty() ? nullptr : &pool[r.below(pool.size())]; }
    held *session_of(const std::string &kind)
    {
        std::vector<held *> found;
        for (held &s : pool)
            if (s.kind == kind) found.push_back(&s);
        return found.empty() ? nullptr : found[r.below(found.size())];
    }
    uint32_t some_handle()
    {
        if (!pool.empty() && r.chance(70)) return pool[r.below(pool.size())].handle;
        static const uint32_t odd[] = {0, 0xFFFF8000, 0xFFFF8001, KERNEL_HANDLE_FIRST, KERNEL_HANDLE_LAST,
                                       KERNEL_HANDLE_LAST + 1};
        return r.chance(50) ? odd[r.below(std::size(odd))] : (uint32_t)r.next();
    }

    // Sends req on the session (as a domain message when it is one) and
    // keeps the sessions the reply hands out.
    reply send(held *s, request req, const std::string &kind_out, bool mutate = false)
    {
        const bool domain = s && s->domain;
        const uint32_t handle = s ? s->handle : some_handle();
        if (domain && req.type == 4 && r.chance(95)) {
            req.domain = true;
            req.object = !s->objects.empty() && r.chance(80) ? s->objects[r.below(s->objects.size())] : (uint32_t)r.below(300);
            if (r.chance(10)) req.domain_cmd = (uint8_t)r.below(4);
            if (r.chance(10)) req.in_objects.push_back((uint32_t)r.below(300));
        }
        ipc_kit::write_request(t.message(), req);
        if (mutate) {
            const uint64_t n = 1 + r.below(4);
            for (uint64_t i = 0; i < n; i++) {
                uint8_t *m = t.message() + r.below(IPC_MESSAGE_SIZE);
                if (r.chance(50))
                    *m ^= (uint8_t)(1u << r.below(8));
                else
                    *m = (uint8_t)r.next();
            }
        }
        if (ends_process(handle, t.message())) return reply{};
        const uint32_t rc = ipc_handle_request(&t.cpu, handle);
        reply a = ipc_kit::read_reply(t.message(), req.domain);
        a.rc = rc;
        auto &count = tally[s ? s->kind : "random handle"];
        count.first++;
        if (!rc && a.written && !a.result) count.second++;
        if (rc || !a.written) return a;
        for (uint32_t h : a.move_handles) add(h, kind_out);
        if (domain)
            for (uint32_t id : a.objects)
                if (s->objects.size() < 32) s->objects.push_back(id);
        return a;
    }

    // ---- checks ----
public:

    // After every step: host memory and the tree outside the save root.
    void check_step(uint64_t i)
    {
        const std::string what = canaries.changed();
        ASSERT_EQ(what, "") << "a step wrote outside the guest window: " << fuzz::current_step();
        ASSERT_TRUE(fuzz::unchanged(outside_before, watched())) << "outside the save root: " << fuzz::current_step();
    }
    // The RomFS folder and image (read whole: checked once a round).
    static std::string romfs_top()
    {
        const std::string romfs = romfs_folder();
        return romfs.substr(0, romfs.rfind('/'));
    }
    void check_round(uint64_t i)
    {
        ASSERT_TRUE(fuzz::unchanged(romfs_before, fuzz::snap(romfs_top())))
            << "the RomFS folder or image, by step " << i << ", " << fuzz::reproduce(cfg);
        for (const std::string &bytes : {k_outside_bytes, k_hidden_name, fuzz::canaries::marker()}) {
            const void *hit = memmem((const void *)k_arena, k_arena_size, bytes.data(), bytes.size());
            ASSERT_EQ(hit, nullptr) << "guest memory holds bytes from outside the window or the save root, by step "
                                    << i << ", " << fuzz::reproduce(cfg);
            std::string where;
            ASSERT_FALSE(fuzz::tree_holds(saves, bytes, &where))
                << "the save root holds bytes from outside (" << where << "), by step " << i << ", "
                << fuzz::reproduce(cfg);
        }
    }
    // Runs cfg.iterations steps, checking after each and each round.
    void run(const char *name, const std::function<void(uint64_t)> &one)
    {
        for (uint64_t i = 0; i < cfg.iterations; i++) {
            one(i);
            ASSERT_NO_FATAL_FAILURE(check_step(i));
            if ((i + 1) % k_round == 0 || i + 1 == cfg.iterations) {
                ASSERT_NO_FATAL_FAILURE(check_round(i));
                new_round();
            }
        }
        report(name);
    }
    void report(const char *name)
    {
        std::string line;
        for (const auto &[kind, n] : tally)
            line += " " + kind + " " + std::to_string(n.second) + "/" + std::to_string(n.first);
        std::fprintf(stderr, "fuzz: %s: answered with success / sent:%s\n", name, line.c_str());
    }

    // ---- requests ----
public:
    void svc_step(guest_cpu &cpu, uint64_t i, const std::vector<uint32_t> &numbers);

    request random_request()
    {
        request q((uint32_t)(r.chance(70) ? r.below(24) : r.chance(50) ? r.below(1200) : r.next()));
        static const uint32_t types[] = {4, 4, 4, 4, 4, 6, 5, 7, 2, 0, 1, 3, 8, 15};
        q.type = types[r.below(std::size(types))];
        std::vector<uint8_t> data(r.below(49));
        r.fill(data.data(), data.size());
        q.bytes(data.data(), data.size());
        q.send_pid = r.chance(10);
        q.pid = r.next();
        for (auto *list : {&q.copy_handles, &q.move_handles})
            if (r.chance(10)) list->push_back(some_handle());
        for (auto *list : {&q.x, &q.a, &q.b, &q.c}) {
            const uint64_t n = r.chance(60) ? 0 : 1 + r.below(2);
            for (uint64_t k = 0; k < n; k++) list->push_back(range(0));
        }
        if (r.chance(5)) q.magic = (uint32_t)r.next();
        return q;
    }
};

TEST_F(GuestFuzz, IpcMessages)
{
    start("IpcMessages", 2000);
    run("IpcMessages", [&](uint64_t i) {
        held *s = r.chance(95) ? any_session() : nullptr;
        const uint64_t what = r.below(10);
        fuzz::step(cfg, "IpcMessages", i, (s ? s->kind : std::string("random handle")) + " kind " + std::to_string(what));
        if (what < 6) {
            send(s, random_request(), "any", r.chance(30));
        } else if (what < 8) {
            request q((uint32_t)r.below(6));
            q.type = r.chance(50) ? 5 : 7;
            const reply a = send(s, q, s ? s->kind : "any");
            if (s && q.cmd == 0 && a.rc == 0 && a.written) s->domain = true;
            if (s && s->domain && s->objects.empty()) s->objects.push_back(1);
        } else if (what < 9) {
            // A message of random words under a plausible first word.
            r.fill(t.message(), IPC_MESSAGE_SIZE);
            if (r.chance(70)) {
                uint32_t w0;
                std::memcpy(&w0, t.message(), 4);
                w0 = (w0 & ~0xFu) | (uint32_t)(r.chance(50) ? 4 : r.below(16));
                std::memcpy(t.message(), &w0, 4);
            }
            const uint32_t handle = s ? s->handle : some_handle();
            if (!ends_process(handle, t.message())) ipc_handle_request(&t.cpu, handle);
        } else if (s) {
            // Closing: a close message, a CloseHandle, or a domain object.
            const uint64_t how = r.below(3);
            if (how == 0) ipc_kit::close_message(t, s->handle);
            if (how == 1) ipc_kit::close_handle(t, s->handle);
            if (how == 2) ipc_kit::close_object(t, s->handle, s->objects.empty() ? (uint32_t)r.below(8) : s->objects[0]);
        }
    });
}

// The calls the fuzzer makes: every call the kernel serves but these.
// ExitProcess ends the process; StartThread runs guest code at the random
// entry CreateThread was given (ending the process at an unknown function);
// an unserved number ends it with its fatal report; ExitThread on a guest
// thread ends the thread that fuzzes.
std::vector<uint32_t> fuzzed_calls(bool guest_thread)
{
    std::vector<uint32_t> numbers;
    for (uint32_t n = 0; n < 0x80; n++)
        if (svc_name(n) && n != 0x07 && n != 0x09 && !(guest_thread && n == 0x0A)) numbers.push_back(n);
    return numbers;
}

// One supervisor call with random arguments on cpu. Break only as a
// notification (the other kinds end the process); waits and sleeps only
// with short time-outs (a negative one waits for ever); ArbitrateLock never
// on a word that says the named owner holds it with waiters (the caller
// would wait for an unlock nobody makes).
void GuestFuzz::svc_step(guest_cpu &cpu, uint64_t i, const std::vector<uint32_t> &numbers)
{
    const uint32_t n = r.pick(numbers);
    for (int k = 0; k < 8; k++) {
        switch (r.below(5)) {
        case 0: cpu.x[k] = some_handle(); break;
        case 1: cpu.x[k] = range(0).addr; break;
        case 2: cpu.x[k] = r.size(0x100000); break;
        case 3: cpu.x[k] = (k_arena + r.below(k_arena_size)) & ~3ull; break;
        default: cpu.x[k] = r.next();
        }
    }
    const ipc_buffer b = range(0);
    switch (n) {
    case 0x04:  // MapMemory and the calls that take one range
    case 0x05:
        cpu.x[1] = range(b.size).addr;
        cpu.x[0] = b.addr;
        cpu.x[2] = b.size;
        break;
    case 0x13:
    case 0x15:
        cpu.x[1] = b.addr;
        cpu.x[2] = b.size;
        break;
    case 0x0B: cpu.x[0] = r.chance(80) ? r.below(200000) : (uint64_t)-(int64_t)r.below(3); break;
    case 0x18: {
        const uint64_t arr = alloc(4 * 64);
        for (int k = 0; k < 64; k++) ((uint32_t *)arr)[k] = some_handle();
        if (r.chance(80)) cpu.x[1] = arr;
        cpu.x[2] = r.chance(90) ? r.below(66) : cpu.x[2];
        cpu.x[3] = r.below(200000);
        break;
    }
    case 0x1A:
        if (word_readable(cpu.x[1]) &&
            *(volatile uint32_t *)cpu.x[1] == ((uint32_t)cpu.x[0] | 0x40000000u))
            cpu.x[0] ^= 1;
        break;
    case 0x1C:
    case 0x34: cpu.x[3] = r.below(200000); break;
    case 0x22:
        cpu.x[0] = b.addr;
        cpu.x[1] = r.chance(50) ? b.size : r.size(0x1000);
        cpu.x[2] = some_handle();
        if (in_arena(b.addr, IPC_MESSAGE_SIZE)) {
            ipc_kit::write_request((uint8_t *)b.addr, random_request());
            if (ends_process((uint32_t)cpu.x[2], (const uint8_t *)b.addr)) return;
        }
        break;
    case 0x21:
        cpu.x[0] = some_handle();
        ipc_kit::write_request((uint8_t *)cpu.tpidrro_el0, random_request());
        if (ends_process((uint32_t)cpu.x[0], (const uint8_t *)cpu.tpidrro_el0)) return;
        break;
    case 0x26: cpu.x[0] |= 0x80000000ull; break;
    case 0x27:
        cpu.x[0] = b.addr;
        cpu.x[1] = b.size > 256 && plat_guest_contains(b.addr, b.size) ? 256 : b.size;
        break;
    case 0x1F: cpu.x[1] = r.chance(50) ? put(r.chance(50) ? "sm:" : std::string(20, 's')) : b.addr; break;
    case 0x2C:
        cpu.x[0] = b.addr;
        cpu.x[1] = b.size;
        break;
    }
    char what[160];
    std::snprintf(what, sizeof what, "svc %#x (%s) x0=%llx x1=%llx x2=%llx x3=%llx", n, svc_name(n),
                  (unsigned long long)cpu.x[0], (unsigned long long)cpu.x[1], (unsigned long long)cpu.x[2],
                  (unsigned long long)cpu.x[3]);
    fuzz::step(cfg, "SupervisorCalls", i, what);
    rt_svc(&cpu, n, 0x7000001000ull);
    auto &count = tally[svc_name(n)];
    count.first++;
    if ((uint32_t)cpu.x[0] == 0) count.second++;
    // Handles the call handed out are the next calls' arguments.
    if ((n == 0x45 || n == 0x15 || n == 0x1F || n == 0x08) && (uint32_t)cpu.x[0] == 0) {
        pool.push_back({(uint32_t)cpu.x[1], "kernel"});
        if (n == 0x45) pool.push_back({(uint32_t)cpu.x[2], "kernel"});
    }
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
    // A path as the SDK passes it (a 0x301-byte X buffer), or in an A
    // buffer, one without its NUL, one that runs to the window's end, or
    // any range at all.
    auto path_buffer = [&](const std::string &p) -> ipc_buffer {
        switch (r.below(8)) {
        case 0: return {put(p), p.size()};
        case 1: {
            const uint64_t at = PLAT_GUEST_HIGH - p.size();
            std::memcpy((void *)at, p.data(), p.size());
            return {at, p.size() + (r.chance(50) ? 0 : 1 + r.below(16))};
        }
        case 2: return range(0x301);
        default: {
            const uint64_t at = alloc(0x301);
            std::memset((void *)at, 0, 0x301);
            std::memcpy((void *)at, p.data(), std::min<size_t>(p.size(), 0x301));
            return {at, 0x301};
        }
        }
    };
    run("FileSystemRequests", [&](uint64_t i) {
        static const char *const kinds[] = {"fsp-srv", "IFileSystem", "IFileSystem", "IFileSystem", "IFileSystem",
                                            "IFile", "IFile", "IDirectory", "IStorage"};
        const std::string kind = kinds[r.below(std::size(kinds))];
        held *s = session_of(kind);
        if (!s) s = session_of("fsp-srv");
        if (!s) return;
        request q;
        std::string out = "any", what;
        if (s->kind == "fsp-srv") {
            static const uint32_t cmds[] = {18, 51, 51, 51, 53, 200, 1, 22, 1003, 202, 1005, 1011, 7, 9999};
            q.cmd = cmds[r.below(std::size(cmds))];
            std::vector<uint8_t> args(40, 0);
            args[32] = (uint8_t)(r.chance(90) ? r.below(4) : r.next());
            q.bytes(args.data(), args.size());
            out = q.cmd == 200 ? "IStorage" : "IFileSystem";
            what = "fsp-srv " + std::to_string(q.cmd);
        } else if (s->kind == "IFileSystem") {
            // Creating and opening often, emptying a folder seldom: the
            // tree must hold something for the other commands to reach.
            static const uint32_t cmds[] = {0, 0, 0, 0, 2, 2, 8, 8, 8, 8, 8, 8, 9, 9, 1, 3,
                                            5, 6, 7, 10, 11, 12, 14, 0, 2, 8, 5, 6, 7, 1, 10};
            q.cmd = r.chance(97) ? cmds[r.below(std::size(cmds))] : (uint32_t)r.below(40);
            const uint32_t mode = r.chance(80) ? 1 + (uint32_t)r.below(3) : (uint32_t)r.next();
            const uint64_t size = r.chance(80) ? r.size(0x10000) : r.next();
            q.arg(mode).arg(uint32_t(0)).arg(size);
            const std::string p = fuzz::hostile_path(r, k_names);
            const std::string p2 = fuzz::hostile_path(r, k_names);
            auto &list = r.chance(85) ? q.x : q.a;
            list.push_back(path_buffer(p));
            if (q.cmd == 5 || q.cmd == 6 || r.chance(10)) list.push_back(path_buffer(p2));
            out = q.cmd == 8 ? "IFile" : q.cmd == 9 ? "IDirectory" : "any";
            what = "IFileSystem " + std::to_string(q.cmd) + " \"" + p + "\" \"" + p2 + "\"";
        } else {
            q.cmd = (uint32_t)(r.chance(90) ? r.below(5) : r.below(20));
            const int64_t offset = r.chance(80) ? (int64_t)r.size(0x20000) : (int64_t)r.next();
            const uint64_t size = r.chance(80) ? r.size(0x20000) : r.next();
            if (s->kind == "IStorage")
                q.arg(offset).arg(size);
            else
                q.arg(uint64_t(0)).arg(offset).arg(size);
            const ipc_buffer b = range(size < 0x100000 ? size : 0);
            auto &list = q.cmd == 1 ? (r.chance(80) ? q.a : q.x) : (r.chance(80) ? q.b : q.c);
            list.push_back(b);
            char buf[128];
            std::snprintf(buf, sizeof buf, " %u off %lld size %llx buf %llx+%llx", q.cmd, (long long)offset,
                          (unsigned long long)size, (unsigned long long)b.addr, (unsigned long long)b.size);
            what = s->kind + buf;
        }
        fuzz::step(cfg, "FileSystemRequests", i, what);
        send(s, q, out);
        if (r.chance(1) && s->kind == "IFileSystem" && !s->domain) {
            // Its requests go through domain object 1 from now on (and to
            // the objects the replies hand out, or to none).
            if (ipc_kit::convert_to_domain(t, s->handle) == 1) {
                s->domain = true;
                s->objects = {1};
            }
        } else if (r.chance(3) && s->kind == "IFileSystem") {
            // Let go of a mount: the next open registers the save again
            // (the journal may be put back then).
            close_session(s->handle);
            pool.erase(pool.begin() + (s - pool.data()));
        }
    });
}

}  // namespace
