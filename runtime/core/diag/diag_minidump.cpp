/* The minidump helper: a second instance of the program, started by the
 * crash report, writes the crashed process as an ELF core file that
 * readelf and gdb open. It seizes every thread with ptrace; the crashing
 * thread's registers come from the signal context in the crashed process
 * (its own registers now show the signal handler). The memory written is
 * what a debugger needs for backtraces and globals: thread stacks from the
 * stack pointer up, the modules' writable segments, and the dynamic
 * loader's list of modules (r_debug, the link_map nodes with their names
 * and dynamic sections) -- never the guest window. */
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <string>
#include <sys/procfs.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#include <vector>

#include "runtime/core/diag/diag_crash.h"
#include "runtime/core/diag/diag_crash_internal.h"
#include "runtime/core/plat/plat.h"

namespace {

constexpr int kExitWritten = 0, kExitUsage = 2, kExitCannotOpen = 3, kExitWriteFailed = 4;
// Used three ways: segment offsets in the file are aligned to it, a stack range starts on a
// multiple of it, and NT_FILE offsets are counted in it (offset 0x3000 becomes 3).
constexpr uint64_t kPage = 4096;
// A stack range starts this far below the stack pointer, so bytes a function keeps just under it
// (the System V x86-64 red zone is 128 bytes) are in the dump too.
constexpr uint64_t kRedZone = 256;
// Readable mappings larger than 64 MiB are skipped by the module, zero-fill and vdso cases of
// memory_ranges; stacks are bounded by kStackMax instead.
constexpr uint64_t kSegmentMax = 64ull << 20;
// Stack mappings of neighbouring threads merge into one: a stack is taken
// from its pointer up, this far at most.
constexpr uint64_t kStackMax = 2ull << 20;
constexpr int kAttachTries = 2000;  // 5 ms apart: ten seconds in all, for a loaded machine

// stopped is true only when seize succeeded and PTRACE_GETREGS later worked; only stopped threads
// are detached and, apart from the crashing one, given a status note. regs and fpregs come from
// ptrace, and crash_context then overwrites the crashing thread's registers.
struct thread_state {
    pid_t tid;
    bool stopped;
    user_regs_struct regs;
    user_fpregs_struct fpregs;
};

// One line of /proc/<pid>/maps: path is empty for anonymous memory, starts with '/' for a
// file-backed module and is bracketed for kernel areas such as [vdso].
struct mapping {
    uint64_t start, end, offset;
    bool r, w, x;
    std::string path;
};

// Half-open: end is the first byte not included.
struct range {
    uint64_t start, end;
};

// mem is the /proc/<pid>/mem descriptor that read_mem uses; it is opened only after every thread
// is seized. auxv holds the raw bytes of /proc/<pid>/auxv, which add_loader_list reads as 8-byte
// pairs.
struct target {
    pid_t pid;
    int mem = -1;
    std::vector<thread_state> threads;
    std::vector<mapping> maps;
    std::string auxv;
};

void pause_ms(int ms)
{
    struct timespec d = {0, (long)ms * 1000000L};
    nanosleep(&d, nullptr);
}

// Base 0 takes decimal, 0x hex and leading-0 octal, so "0x1f" gives 31; empty text, trailing
// characters ("12a") and values past 64 bits (ERANGE) are refused.
bool parse_number(const char *s, uint64_t *out)
{
    if (!s || !*s) return false;
    char *end = nullptr;
    errno = 0;
    const uint64_t v = strtoull(s, &end, 0);
    if (errno || !end || *end) return false;
    *out = v;
    return true;
}

// Each numeric entry of /proc/<pid>/task is a thread id; the list is empty when the process is
// gone or the directory cannot be read, and sorted so the first pass of seize_all starts at the
// lowest id.
std::vector<pid_t> list_tasks(pid_t pid)
{
    std::vector<pid_t> out;
    char dir[64];
    snprintf(dir, sizeof dir, "/proc/%d/task", (int)pid);
    DIR *d = opendir(dir);
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        out.push_back((pid_t)atoi(e->d_name));
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

/* Seizes and stops one thread; the crashed process may still be granting
 * us the right to, so the first refusal is retried. */
bool seize(pid_t tid, bool retry)
{
    // With retry there are up to kAttachTries attempts 5 ms apart; without it a single one.
    for (int i = 0; i < (retry ? kAttachTries : 1); i++) {
        // PTRACE_SEIZE attaches without stopping, so PTRACE_INTERRUPT stops the thread and waitpid
        // collects that stop; __WALL is needed because the threads are not our children in the
        // usual sense.
        if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) == 0) {
            if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) return false;
            int status = 0;
            return waitpid(tid, &status, __WALL) == tid;
        }
        // ESRCH means the thread no longer exists, so waiting would not help.
        if (errno == ESRCH) return false;
        pause_ms(5);
    }
    return false;
}

/* Stops every thread, picking up threads created meanwhile. */
bool seize_all(target &t)
{
    // Passes over the task list repeat until one finds no unknown thread, because a thread still
    // running can create another before it is stopped. Only the first thread seized gets the
    // retries, and its failure ends everything; later failures are kept with stopped false.
    bool any_new = true;
    bool first = true;
    while (any_new) {
        any_new = false;
        for (pid_t tid : list_tasks(t.pid)) {
            bool known = false;
            for (const thread_state &s : t.threads) known |= s.tid == tid;
            if (known) continue;
            thread_state s{};
            s.tid = tid;
            s.stopped = seize(tid, first);
            if (first && !s.stopped) return false;
            first = false;
            any_new = true;
            t.threads.push_back(s);
        }
    }
    return !t.threads.empty();
}

void release_all(target &t)
{
    // PTRACE_DETACH resumes each thread that was marked stopped.
    for (const thread_state &s : t.threads)
        if (s.stopped) ptrace(PTRACE_DETACH, s.tid, nullptr, nullptr);
}

bool read_mem(const target &t, uint64_t addr, void *out, size_t size)
{
    // A short read counts as failure, so a range crossing an unreadable page fails as a whole.
    return pread(t.mem, out, size, (off_t)addr) == (ssize_t)size;
}

// Reads the whole file in 64 KiB chunks; empty when it cannot be opened, and a read error keeps
// what came before. It also serves for the binary auxv.
std::string read_text_file(const char *path)
{
    std::string out;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, (size_t)n);
    }
    close(fd);
    return out;
}

void read_maps(target &t)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/maps", (int)t.pid);
    const std::string text = read_text_file(path);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        const std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        unsigned long long start, end, offset;
        char perms[8];
        int name_at = 0;
        // A line reads "start-end perms offset dev inode [name]"; %n marks where the name may
        // begin, and lines with fewer than four fields are skipped. For "7f00-7f10 rw-p 00001000
        // 08:01 12  /lib/x.so" this gives start 0x7f00, offset 0x1000 and, after the spaces are
        // skipped, path /lib/x.so.
        if (sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s%n", &start, &end, perms, &offset, &name_at) < 4) continue;
        mapping m{start, end, offset, perms[0] == 'r', perms[1] == 'w', perms[2] == 'x', ""};
        size_t p = (size_t)name_at;
        while (p < line.size() && line[p] == ' ') p++;
        m.path = line.substr(p);
        t.maps.push_back(m);
    }
}

// Linear search; the first mapping holding addr, null when none does.
const mapping *mapping_of(const target &t, uint64_t addr)
{
    for (const mapping &m : t.maps)
        if (addr >= m.start && addr < m.end) return &m;
    return nullptr;
}

// Any overlap with the guest window counts, even a single byte.
bool in_guest_window(uint64_t start, uint64_t end) { return end > PLAT_GUEST_LOW && start < PLAT_GUEST_HIGH; }

/* The crashing thread's registers from the signal context it was
 * interrupted in; false when the record cannot be read. */
bool crash_context(const target &t, uint64_t record_addr, thread_state &s, siginfo_t *info)
{
    // An address of 0, an unreadable record or a wrong magic leaves the ptrace registers in place.
    diag_crash_record rec;
    if (!record_addr || !read_mem(t, record_addr, &rec, sizeof rec) || rec.magic != DIAG_CRASH_MAGIC) return false;
    ucontext_t uc;
    if (!read_mem(t, rec.ucontext, &uc, sizeof uc)) return false;
    // Without a readable siginfo the dump still carries the signal number from the record.
    if (!rec.siginfo || !read_mem(t, rec.siginfo, info, sizeof *info)) {
        memset(info, 0, sizeof *info);
        info->si_signo = rec.signo;
    }
    // Only the general registers, the instruction pointer and the flags are replaced; segment
    // registers and fs_base stay as PTRACE_GETREGS gave them in write_dump.
    const greg_t *g = uc.uc_mcontext.gregs;
    user_regs_struct &r = s.regs;
    r.r8 = g[REG_R8], r.r9 = g[REG_R9], r.r10 = g[REG_R10], r.r11 = g[REG_R11];
    r.r12 = g[REG_R12], r.r13 = g[REG_R13], r.r14 = g[REG_R14], r.r15 = g[REG_R15];
    r.rdi = g[REG_RDI], r.rsi = g[REG_RSI], r.rbp = g[REG_RBP], r.rbx = g[REG_RBX];
    r.rdx = g[REG_RDX], r.rax = g[REG_RAX], r.rcx = g[REG_RCX], r.rsp = g[REG_RSP];
    r.rip = g[REG_RIP], r.eflags = g[REG_EFL];
    // -1 marks the thread as not inside a system call.
    r.orig_rax = (unsigned long long)-1;
    // The pointer belongs to the crashed process's address space, so the floating-point state is
    // read through its memory rather than ours.
    if (uc.uc_mcontext.fpregs) read_mem(t, (uint64_t)(uintptr_t)uc.uc_mcontext.fpregs, &s.fpregs, sizeof s.fpregs);
    return true;
}

// ---- memory to write ----

void add_range(std::vector<range> &out, uint64_t start, uint64_t end)
{
    // A range touching the guest window is dropped whole, not clipped; empty or inverted ranges
    // are dropped too.
    if (end <= start || in_guest_window(start, end)) return;
    out.push_back({start, end});
}

/* The dynamic loader's list: r_debug, each link_map node with its name and
 * its module's dynamic section. gdb finds the list through the program's
 * DT_DEBUG, so the program's dynamic section comes first. */
void add_loader_list(const target &t, std::vector<range> &out)
{
    // auxv is a list of 8-byte key/value pairs; only AT_PHDR and AT_PHNUM are needed.
    uint64_t phdr = 0, phnum = 0;
    for (size_t i = 0; i + 16 <= t.auxv.size(); i += 16) {
        uint64_t key, val;
        memcpy(&key, t.auxv.data() + i, 8);
        memcpy(&val, t.auxv.data() + i + 8, 8);
        if (key == AT_PHDR) phdr = val;
        if (key == AT_PHNUM) phnum = val;
    }
    if (!phdr || !phnum || phnum > 64) return;
    std::vector<Elf64_Phdr> ph(phnum);
    if (!read_mem(t, phdr, ph.data(), sizeof(Elf64_Phdr) * phnum)) return;
    uint64_t bias = 0, dynamic = 0;
    for (const Elf64_Phdr &p : ph)
        if (p.p_type == PT_PHDR) bias = phdr - p.p_vaddr;
    for (const Elf64_Phdr &p : ph)
        if (p.p_type == PT_DYNAMIC) dynamic = bias + p.p_vaddr;
    if (!dynamic) return;
    // Walks at most 512 entries and adds the section through its DT_NULL entry, returning any
    // DT_DEBUG value (0 when none); a failed read or no DT_NULL adds nothing.
    auto add_dynamic = [&](uint64_t at) -> uint64_t {
        uint64_t debug = 0;
        for (int i = 0; i < 512; i++) {
            Elf64_Dyn d;
            if (!read_mem(t, at + (uint64_t)i * sizeof d, &d, sizeof d)) return debug;
            if (d.d_tag == DT_DEBUG) debug = d.d_un.d_ptr;
            if (d.d_tag == DT_NULL) {
                add_range(out, at, at + (uint64_t)(i + 1) * sizeof d);
                return debug;
            }
        }
        return debug;
    };
    // Only the program's dynamic section is searched for r_debug; the modules' sections are just
    // copied.
    const uint64_t rdebug = add_dynamic(dynamic);
    if (!rdebug) return;
    add_range(out, rdebug, rdebug + 48);  // r_debug with its extended tail
    struct r_debug rd;
    if (!read_mem(t, rdebug, &rd, sizeof rd)) return;
    uint64_t node = (uint64_t)(uintptr_t)rd.r_map;
    // Follows l_next from r_map, at most 4096 nodes, so a cyclic list cannot loop forever.
    for (int n = 0; node && n < 4096; n++) {
        struct link_map lm;
        if (!read_mem(t, node, &lm, sizeof lm)) break;
        add_range(out, node, node + sizeof lm);
        if (lm.l_name) {
            char name[4096];
            const uint64_t at = (uint64_t)(uintptr_t)lm.l_name;
            size_t len = 0;
            while (len < sizeof name && read_mem(t, at + len, name + len, 1) && name[len]) len++;
            add_range(out, at, at + len + 1);
        }
        if (lm.l_ld) add_dynamic((uint64_t)(uintptr_t)lm.l_ld);
        node = (uint64_t)(uintptr_t)lm.l_next;
    }
}

std::vector<range> memory_ranges(const target &t)
{
    std::vector<range> out;
    for (const thread_state &s : t.threads) {
        const mapping *m = mapping_of(t, s.regs.rsp);
        if (!m || !m->r) continue;
        // The range starts kRedZone below rsp unless that falls before the mapping, is rounded
        // down to a page and ends kStackMax past that start or at the mapping's end. rsp
        // 0x7ffd1234 gives 0x7ffd1134, rounded to 0x7ffd1000.
        const uint64_t from = s.regs.rsp > m->start + kRedZone ? s.regs.rsp - kRedZone : m->start;
        add_range(out, from & ~(kPage - 1), std::min(m->end, from + kStackMax));
    }
    for (size_t i = 0; i < t.maps.size(); i++) {
        const mapping &m = t.maps[i];
        const bool module = !m.path.empty() && m.path[0] == '/';
        // Unreadable and oversized mappings are skipped for all three cases below.
        if (!m.r || m.end - m.start > kSegmentMax) continue;
        if (module && m.w) add_range(out, m.start, m.end);
        // A module's zero-filled data follows its last file-backed segment.
        if (m.path.empty() && m.w && i > 0 && t.maps[i - 1].end == m.start && !t.maps[i - 1].path.empty() &&
            t.maps[i - 1].path[0] == '/')
            add_range(out, m.start, m.end);
        // The vdso has no file on disk, so its bytes must be copied into the dump.
        if (m.path == "[vdso]") add_range(out, m.start, m.end);
    }
    add_loader_list(t, out);
    // One segment per run of overlapping or touching ranges.
    std::sort(out.begin(), out.end(), [](const range &a, const range &b) { return a.start < b.start; });
    std::vector<range> merged;
    for (const range &r : out) {
        if (!merged.empty() && r.start <= merged.back().end)
            merged.back().end = std::max(merged.back().end, r.end);
        else
            merged.push_back(r);
    }
    return merged;
}

// ---- notes ----

void add_note(std::string &notes, const char *name, uint32_t type, const void *desc, size_t size)
{
    // Note layout: header, name with its NUL padded to 4 bytes, then the description padded to 4.
    // "CORE" has namesz 5 and 3 padding bytes.
    const uint32_t namesz = (uint32_t)strlen(name) + 1;
    Elf64_Nhdr h{namesz, (uint32_t)size, type};
    notes.append(reinterpret_cast<const char *>(&h), sizeof h);
    notes.append(name, namesz);
    notes.append((4 - namesz % 4) % 4, '\0');
    notes.append(static_cast<const char *>(desc), size);
    notes.append((4 - size % 4) % 4, '\0');
}

// The defaults remain when /proc/<pid>/stat cannot be read.
struct proc_ids {
    pid_t ppid = 0, pgrp = 0, sid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    char state = 'R';
    std::string comm;
};

proc_ids read_ids(pid_t pid)
{
    proc_ids ids;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    const std::string text = read_text_file(path);
    // The command name may hold ')' or spaces, so it ends at the last ')'; state, parent, group
    // and session follow it.
    const size_t close_at = text.rfind(')');
    const size_t open_at = text.find('(');
    if (close_at != std::string::npos && open_at != std::string::npos) {
        ids.comm = text.substr(open_at + 1, close_at - open_at - 1);
        int ppid = 0, pgrp = 0, sid = 0;
        sscanf(text.c_str() + close_at + 1, " %c %d %d %d", &ids.state, &ppid, &pgrp, &sid);
        ids.ppid = ppid, ids.pgrp = pgrp, ids.sid = sid;
    }
    struct stat st;
    snprintf(path, sizeof path, "/proc/%d", (int)pid);
    // uid and gid are the owner of the /proc/<pid> directory.
    if (stat(path, &st) == 0) ids.uid = st.st_uid, ids.gid = st.st_gid;
    return ids;
}

// Each status is followed at once by the same thread's NT_FPREGSET; pr_fpvalid is always set.
void add_prstatus(std::string &notes, const thread_state &s, const proc_ids &ids, int signo)
{
    elf_prstatus st;
    memset(&st, 0, sizeof st);
    st.pr_info.si_signo = signo;
    st.pr_cursig = (short)signo;
    st.pr_pid = s.tid;
    st.pr_ppid = ids.ppid;
    st.pr_pgrp = ids.pgrp;
    st.pr_sid = ids.sid;
    static_assert(sizeof st.pr_reg == sizeof s.regs, "the register set is the ptrace one");
    memcpy(&st.pr_reg, &s.regs, sizeof s.regs);
    st.pr_fpvalid = 1;
    add_note(notes, "CORE", NT_PRSTATUS, &st, sizeof st);
    add_note(notes, "CORE", NT_FPREGSET, &s.fpregs, sizeof s.fpregs);
}

// The NUL-separated arguments are joined with spaces, trailing spaces trimmed, and snprintf cuts
// them to fit pr_psargs.
void add_prpsinfo(std::string &notes, const target &t, const proc_ids &ids)
{
    elf_prpsinfo ps;
    memset(&ps, 0, sizeof ps);
    ps.pr_sname = ids.state;
    ps.pr_uid = ids.uid;
    ps.pr_gid = ids.gid;
    ps.pr_pid = t.pid;
    ps.pr_ppid = ids.ppid;
    ps.pr_pgrp = ids.pgrp;
    ps.pr_sid = ids.sid;
    snprintf(ps.pr_fname, sizeof ps.pr_fname, "%s", ids.comm.c_str());
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/cmdline", (int)t.pid);
    std::string args = read_text_file(path);
    std::replace(args.begin(), args.end(), '\0', ' ');
    while (!args.empty() && args.back() == ' ') args.pop_back();
    snprintf(ps.pr_psargs, sizeof ps.pr_psargs, "%s", args.c_str());
    add_note(notes, "CORE", NT_PRPSINFO, &ps, sizeof ps);
}

/* NT_FILE: the file-backed mappings, {count, page size, count x {start,
 * end, offset in pages}, then the names}. */
void add_file_note(std::string &notes, const target &t)
{
    // Word 0 counts the file-backed mappings, growing as each is added; word 1 is the page size.
    std::vector<uint64_t> words = {0, kPage};
    std::string names;
    for (const mapping &m : t.maps) {
        if (m.path.empty() || m.path[0] != '/') continue;
        words.push_back(m.start);
        words.push_back(m.end);
        words.push_back(m.offset / kPage);
        names += m.path;
        names += '\0';
        words[0]++;
    }
    std::string desc(reinterpret_cast<const char *>(words.data()), words.size() * 8);
    desc += names;
    add_note(notes, "CORE", NT_FILE, desc.data(), desc.size());
}

/* As the system's own core files have it, every thread's status carries
 * the signal (debuggers take it from the last one they read). */
std::string build_notes(const target &t, size_t crashing, const siginfo_t &info, int signo)
{
    // The crashing thread's status comes first, ahead of the process, signal, auxv and file notes;
    // the other threads follow, only those marked stopped.
    const proc_ids ids = read_ids(t.pid);
    std::string notes;
    add_prstatus(notes, t.threads[crashing], ids, signo);
    add_prpsinfo(notes, t, ids);
    add_note(notes, "CORE", NT_SIGINFO, &info, sizeof info);
    add_note(notes, "CORE", NT_AUXV, t.auxv.data(), t.auxv.size());
    add_file_note(notes, t);
    for (size_t i = 0; i < t.threads.size(); i++)
        if (i != crashing && t.threads[i].stopped) add_prstatus(notes, t.threads[i], ids, signo);
    return notes;
}

// ---- the file ----

bool write_all(int fd, const void *data, size_t size, off_t at)
{
    // Short writes continue at the advanced offset and EINTR is retried; an error or a zero-byte
    // write fails.
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = pwrite(fd, p, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= (size_t)n;
        at += n;
    }
    return true;
}

// The flags of the mapping holding the range's start, so a merged range spanning mappings takes
// the first one's; PF_R when nothing maps it now.
uint32_t segment_flags(const target &t, uint64_t addr)
{
    const mapping *m = mapping_of(t, addr);
    if (!m) return PF_R;
    return (m->r ? PF_R : 0) | (m->w ? PF_W : 0) | (m->x ? PF_X : 0);
}

// Layout: ELF header, one note header plus one PT_LOAD per range, the notes, then each range at a
// page-aligned offset. With two ranges the notes start at 64 + 3 * 56 = 232; 1000 bytes of notes
// put the first range at 4096, and a 5000-byte range puts the next at 12288.
bool write_core(int fd, const target &t, const std::string &notes, const std::vector<range> &ranges)
{
    const size_t nph = 1 + ranges.size();
    Elf64_Ehdr eh;
    memset(&eh, 0, sizeof eh);
    memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_ident[EI_OSABI] = ELFOSABI_NONE;
    eh.e_type = ET_CORE;
    eh.e_machine = EM_X86_64;
    eh.e_version = EV_CURRENT;
    eh.e_phoff = sizeof eh;
    eh.e_ehsize = sizeof eh;
    eh.e_phentsize = sizeof(Elf64_Phdr);
    eh.e_phnum = (Elf64_Half)nph;

    std::vector<Elf64_Phdr> ph(nph);
    memset(ph.data(), 0, sizeof(Elf64_Phdr) * nph);
    uint64_t at = sizeof eh + sizeof(Elf64_Phdr) * nph;
    ph[0].p_type = PT_NOTE;
    ph[0].p_offset = at;
    ph[0].p_filesz = notes.size();
    ph[0].p_align = 4;
    at = (at + notes.size() + kPage - 1) & ~(kPage - 1);
    for (size_t i = 0; i < ranges.size(); i++) {
        Elf64_Phdr &p = ph[i + 1];
        p.p_type = PT_LOAD;
        p.p_flags = segment_flags(t, ranges[i].start);
        p.p_offset = at;
        p.p_vaddr = ranges[i].start;
        p.p_filesz = p.p_memsz = ranges[i].end - ranges[i].start;
        p.p_align = kPage;
        at += (p.p_filesz + kPage - 1) & ~(kPage - 1);
    }
    if (!write_all(fd, &eh, sizeof eh, 0)) return false;
    if (!write_all(fd, ph.data(), sizeof(Elf64_Phdr) * nph, sizeof eh)) return false;
    if (!write_all(fd, notes.data(), notes.size(), (off_t)ph[0].p_offset)) return false;
    // Each range is copied through a 1 MiB buffer.
    std::vector<char> buf(1 << 20);
    for (size_t i = 0; i < ranges.size(); i++) {
        const Elf64_Phdr &p = ph[i + 1];
        for (uint64_t done = 0; done < p.p_filesz;) {
            const size_t n = (size_t)std::min<uint64_t>(buf.size(), p.p_filesz - done);
            // A page that cannot be read (unmapped meanwhile) is written as zeros.
            if (!read_mem(t, p.p_vaddr + done, buf.data(), n)) memset(buf.data(), 0, n);
            if (!write_all(fd, buf.data(), n, (off_t)(p.p_offset + done))) return false;
            done += n;
        }
    }
    // EINVAL and EROFS count as success, since some outputs, such as special files, cannot be
    // synced.
    return fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
}

int write_dump(target &t, uint64_t record_addr, pid_t crash_tid, const char *path)
{
    // A thread whose registers cannot be read is marked not stopped and gets no status note unless
    // it is the crashing one.
    for (thread_state &s : t.threads) {
        if (!s.stopped) continue;
        if (ptrace(PTRACE_GETREGS, s.tid, nullptr, &s.regs) != 0) s.stopped = false;
        ptrace(PTRACE_GETFPREGS, s.tid, nullptr, &s.fpregs);
    }
    // When crash_tid is not found, index 0 is used: the lowest id of the first task listing.
    size_t crashing = 0;
    for (size_t i = 0; i < t.threads.size(); i++)
        if (t.threads[i].tid == crash_tid) crashing = i;
    siginfo_t info;
    memset(&info, 0, sizeof info);
    // Without the crash record (address 0) the dump carries no signal.
    int signo = 0;
    // crash_context overwrites only the crashing thread's general registers and, when readable,
    // its floating-point state.
    if (crash_context(t, record_addr, t.threads[crashing], &info)) signo = info.si_signo;
    char path_auxv[64];
    snprintf(path_auxv, sizeof path_auxv, "/proc/%d/auxv", (int)t.pid);
    t.auxv = read_text_file(path_auxv);
    read_maps(t);

    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return kExitCannotOpen;
    struct stat st;
    // Whether the output is a regular file is checked before writing, so a failure unlinks only
    // regular files.
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const std::string notes = build_notes(t, crashing, info, signo);
    // A failed close counts as a failed write.
    const bool ok = write_core(fd, t, notes, memory_ranges(t));
    if (close(fd) != 0 || !ok) {
        // A half-written dump would only mislead; a device is left alone.
        if (regular) unlink(path);
        return kExitWriteFailed;
    }
    return kExitWritten;
}

}  // namespace

// argv[2] is the process id, argv[3] the crashing thread, argv[4] the crash record address (0 for
// none) and argv[5] the output path; pid must fit a positive pid_t and not be this process.
extern "C" int diag_minidump_helper(int argc, char **argv)
{
    if (argc < 6) return kExitUsage;
    uint64_t pid = 0, tid = 0, record = 0;
    if (!parse_number(argv[2], &pid) || !parse_number(argv[3], &tid) || !parse_number(argv[4], &record) ||
        pid == 0 || pid > 0x7fffffff || (pid_t)pid == getpid())
        return kExitCannotOpen;
    target t;
    t.pid = (pid_t)pid;
    // Whatever threads were seized before the failure are released.
    if (!seize_all(t)) {
        release_all(t);
        fprintf(stderr, "[crash] minidump: cannot attach to process %llu (%s)\n", (unsigned long long)pid,
                strerror(errno));
        return kExitCannotOpen;
    }
    char mem[64];
    snprintf(mem, sizeof mem, "/proc/%d/mem", (int)t.pid);
    // /proc/<pid>/mem is opened only once every thread is stopped.
    t.mem = open(mem, O_RDONLY | O_CLOEXEC);
    int result = kExitCannotOpen;
    if (t.mem >= 0) {
        result = write_dump(t, record, (pid_t)tid, argv[5]);
        close(t.mem);
    }
    // Detaching resumes the stopped threads once the dump is written or has failed.
    release_all(t);
    if (result == kExitCannotOpen)
        fprintf(stderr, "[crash] minidump: cannot create %s (%s)\n", argv[5], strerror(errno));
    return result;
}
