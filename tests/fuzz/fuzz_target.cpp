/*
 * Provides the helpers the fuzz targets share. It cuts an input into separated parts and joins
 * them back, makes one scratch folder per process with mkdtemp and removes it at exit, and changes
 * the working folder for a scope, returning through an open descriptor. It also writes files while
 * making their parent folders, and reserves the guest window under a fault handler that aborts.
 * in_scratch empties the scratch folder before entering it, so each input starts from nothing.
 */
#include "tests/fuzz/fuzz_target.h"

#include <fcntl.h>
#include <ftw.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <ucontext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/plat/plat.h"

namespace fuzz_target {
namespace {

std::string g_scratch;

// nftw calls this for each entry; with FTW_DEPTH the children come first, so std::remove finds
// each folder already empty.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    std::remove(path);
    return 0;  // on with the rest
}

void remove_tree(const std::string &path, bool keep_top)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    // FTW_PHYS removes a link inside the tree as a link and never walks through it.
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    // With keep_top the top folder, removed with the rest, is made again empty.
    if (keep_top) mkdir(path.c_str(), 0700);
}

void remove_scratch() { remove_tree(g_scratch, false); }

void last_resort(int signo, siginfo_t *info, void *context)
{
    // Where it happened too: a fault in code without unwind tables (a
    // driver's compiled shaders) shows no frames in the engine's report.
    const uintptr_t pc = context ? (uintptr_t)static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_RIP] : 0;
    Dl_info where{};
    // dladdr names the loaded object that holds pc; without a file name the report says "unknown
    // code".
    const bool named = pc && dladdr(reinterpret_cast<void *>(pc), &where) && where.dli_fname;
    char thread[32] = "?";
    prctl(PR_GET_NAME, thread);
    char line[512];
    const int n = std::snprintf(line, sizeof line, "fuzz: host fault (signal %d at %p, pc %#lx in %s%s%s, thread %s)\n",
                                signo, info ? info->si_addr : nullptr, (unsigned long)pc,
                                named ? where.dli_fname : "unknown code", named && where.dli_sname ? " " : "",
                                named && where.dli_sname ? where.dli_sname : "", thread);
    if (n > 0) (void)!write(2, line, (size_t)n);
    // The engine takes an abort as the input's crash.
    std::abort();
}

}  // namespace

std::vector<std::string> parts(const uint8_t *data, size_t size, size_t max)
{
    const std::string all(reinterpret_cast<const char *>(data), size);
    const std::string sep = k_separator;
    std::vector<std::string> out;
    size_t at = 0;
    // Stops one short of max so the final push takes everything left: max 2 on "a\n==\nb\n==\nc"
    // gives "a" and "b\n==\nc"; an input with no separator still yields one part.
    while (out.size() + 1 < max) {
        const size_t next = all.find(sep, at);
        if (next == std::string::npos) break;
        out.push_back(all.substr(at, next - at));
        at = next + sep.size();
    }
    out.push_back(all.substr(at));
    return out;
}

std::string join(const std::vector<std::string> &list)
{
    std::string out;
    // The separator goes only between parts, so parts on the result gives the list back when no
    // part holds a separator itself.
    for (size_t i = 0; i < list.size(); i++) out += (i ? k_separator : "") + list[i];
    return out;
}

const std::string &scratch_path()
{
    if (g_scratch.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavo_fuzz_XXXXXX";
        // mkdtemp fills the six X's in place, so templ names the made folder afterwards.
        if (!mkdtemp(&templ[0])) {
            std::perror("fuzz: mkdtemp");
            std::exit(1);
        }
        g_scratch = templ;
        // Registered once, since later calls find g_scratch set.
        std::atexit(remove_scratch);
    }
    return g_scratch;
}

namespace {

int enter(const std::string &dir)
{
    // Kept open so leave can return with fchdir without knowing the old path.
    const int previous = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (previous < 0 || chdir(dir.c_str()) != 0) {
        std::perror("fuzz: chdir");
        std::exit(1);
    }
    return previous;
}

void leave(int previous)
{
    if (fchdir(previous) != 0) std::perror("fuzz: fchdir");
    close(previous);
}

}  // namespace

in_scratch::in_scratch() : path(scratch_path())
{
    remove_tree(path, true);
    previous = enter(path);
}

in_scratch::~in_scratch() { leave(previous); }

in_folder::in_folder(const std::string &dir) : previous(enter(dir)) {}

in_folder::~in_folder() { leave(previous); }

bool write_file(const std::string &path, const std::string &bytes)
{
    // Starts after index 0 so a leading slash yields no empty folder name; mkdir errors on
    // existing folders are ignored and fopen reports what matters.
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        mkdir(path.substr(0, at).c_str(), 0700);
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    // Empty bytes skip fwrite, whose one-item count would otherwise come back 0 and read as
    // failure.
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), bytes.size(), 1, f) == 1;
    return std::fclose(f) == 0 && ok;
}

void reserve_window()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = last_resort;
    // SA_ONSTACK runs the handler on an alternate signal stack when one is set.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGSEGV, SIGBUS}) sigaction(s, &sa, nullptr);
    // The window's handler goes on top and passes on what it does not
    // resolve to the one above.
    if (!plat_reserve_guest(PLAT_GUEST_LOW, PLAT_GUEST_HIGH)) {
        std::fprintf(stderr, "fuzz: the guest window [%llx, %llx) is taken\n", (unsigned long long)PLAT_GUEST_LOW,
                     (unsigned long long)PLAT_GUEST_HIGH);
        std::exit(1);
    }
}

}  // namespace fuzz_target
