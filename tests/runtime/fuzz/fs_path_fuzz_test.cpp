// Hostile guest paths against the file-system service's host layer, without
// the guest window (so AddressSanitizer watches it too): every path is
// joined and resolved beneath a mount root that holds links pointing out of
// it, by both resolution methods (which must agree on the answer and the
// folder), and what resolves is created, deleted, renamed, emptied, opened
// for writing (one byte written through the descriptor) and listed. After
// every step the sentinel tree beside the root keeps its names, contents,
// inode numbers, link counts and times. TAVO_FUZZ_SEED and
// TAVO_FUZZ_ITERATIONS choose the run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "runtime/services/fs_ops.h"
#include "runtime/services/fs_path.h"
#include "tests/runtime/fuzz/fuzz_kit.h"
#include "tests/support/test_util.h"

namespace {

const std::vector<std::string> k_names = {
    "data", "data/f.bin", "esc_dir", "esc_rel", "esc_file", "dangling", "loop", "data/up", "esc_dir/secret.txt",
    "esc_dir/sub", "dangling/x", "data/up/secret.txt", "f.bin", "new", "data/new", "esc_rel/sub/inner.bin",
};

// The folder and name a path resolved to, released on scope exit.
struct target {
    fs_target t{-1, 0, {0}};
    uint32_t result = 0;
    ~target() { fs_target_release(&t); }
};

uint64_t ino_of(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? (uint64_t)st.st_ino : 0;
}

class FsPathFuzz : public testing::Test {
protected:
    tavo_test::TempDir dir;
    std::string root, outside;
    int root_fd = -1;
    fuzz::snapshot before;

    void SetUp() override
    {
        fuzz::install_fault_report();
        root = dir.file("root");
        outside = dir.file("outside");
        for (const std::string &d : {root, root + "/data", outside, outside + "/sub"})
            ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
        ASSERT_TRUE(tavo_test::write_file(outside + "/secret.txt", "outside"));
        ASSERT_TRUE(tavo_test::write_file(outside + "/sub/inner.bin", "inner"));
        ASSERT_TRUE(tavo_test::write_file(root + "/data/f.bin", "inside"));
        plant();
        root_fd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(root_fd, 0);
        before = fuzz::snap(outside);
    }
    void TearDown() override
    {
        if (root_fd >= 0) close(root_fd);
    }

    // The links that point out of the root, again where the fuzzing
    // removed them.
    void plant()
    {
        mkdir((root + "/data").c_str(), 0755);
        const std::pair<std::string, std::string> links[] = {
            {"esc_dir", outside},       {"esc_rel", "../outside"}, {"esc_file", outside + "/secret.txt"},
            {"dangling", outside + "/made_by_guest"}, {"data/up", "../../outside"}, {"loop", "loop"},
        };
        for (const auto &[name, to] : links) (void)!symlink(to.c_str(), (root + "/" + name).c_str());
    }

    // Resolves by both methods; they must agree.
    void resolve(const std::string &p, target *out)
    {
        target other;
        out->result = fs_resolve_with(root_fd, p.data(), p.size(), 1, &out->t);
        other.result = fs_resolve_with(root_fd, p.data(), p.size(), 0, &other.t);
        ASSERT_EQ(out->result, other.result) << "the two resolution methods differ: " << fuzz::current_step();
        if (out->result) return;
        ASSERT_STREQ(out->t.name, other.t.name) << fuzz::current_step();
        ASSERT_EQ(ino_of(out->t.dir), ino_of(other.t.dir)) << fuzz::current_step();
    }
};

TEST_F(FsPathFuzz, HostilePathsStayBeneathTheRoot)
{
    const fuzz::config cfg = fuzz::config_from_env(4000);
    fuzz::rng r(fuzz::seed_for(cfg.seed, "HostilePathsStayBeneathTheRoot"));
    std::fprintf(stderr, "fuzz: HostilePathsStayBeneathTheRoot, %s\n", fuzz::reproduce(cfg).c_str());
    uint64_t resolved = 0, changed = 0;
    for (uint64_t i = 0; i < cfg.iterations; i++) {
        if (i % 100 == 0) plant();
        const std::string p = fuzz::hostile_path(r, k_names), p2 = fuzz::hostile_path(r, k_names);
        const uint32_t op = (uint32_t)r.below(11);
        fuzz::step(cfg, "HostilePathsStayBeneathTheRoot", i, "op " + std::to_string(op) + " \"" + p + "\" \"" + p2 + "\"");

        // The guest's buffer exactly as long as it says: the length is
        // never read past it.
        const size_t buffer_size = p.size() + (r.chance(50) ? 1 : 0);
        std::unique_ptr<char[]> buffer(new char[buffer_size ? buffer_size : 1]);
        std::memcpy(buffer.get(), p.data(), buffer_size < p.size() ? buffer_size : p.size());
        if (buffer_size > p.size()) buffer[p.size()] = 0;
        const size_t len = fs_guest_path_len(buffer.get(), buffer_size);
        ASSERT_LE(len, buffer_size);
        char joined[FS_HOST_PATH_MAX + 1];
        if (fs_host_path(root.c_str(), buffer.get(), len, joined, sizeof joined) == 0) {
            ASSERT_EQ(std::string(joined).rfind(root, 0), 0u) << joined;
        } else {
            ASSERT_STREQ(joined, "");
        }

        target at, to;
        ASSERT_NO_FATAL_FAILURE(resolve(std::string(buffer.get(), len), &at));
        if (at.result) continue;
        resolved++;
        uint32_t result = 0;
        switch (op) {
        case 0: result = fs_create_file(at.t.dir, at.t.name, (int64_t)r.size(0x10000)); break;
        case 1: result = fs_delete_file(at.t.dir, at.t.name); break;
        case 2: result = fs_create_dir(at.t.dir, at.t.name); break;
        case 3: result = fs_delete_dir(at.t.dir, at.t.name); break;
        case 4: result = fs_delete_dir_recursive(at.t.dir, at.t.name); break;
        case 5: result = fs_clean_dir(at.t.dir, at.t.name); break;
        case 6: {
            ASSERT_NO_FATAL_FAILURE(resolve(p2, &to));
            if (!to.result) result = fs_rename(at.t.dir, at.t.name, to.t.dir, to.t.name);
            break;
        }
        case 7: {
            uint32_t type = 9;
            result = fs_entry_type(at.t.dir, at.t.name, &type);
            if (!result) {
                ASSERT_LE(type, 1u);
            }
            break;
        }
        case 8:
        case 9: {
            int fd = -1, err = 0;
            result = fs_open_file(at.t.dir, at.t.name, 1, &fd, &err);
            if (!result) {
                // What a guest write would do through it.
                ASSERT_EQ(pwrite(fd, "w", 1, (off_t)r.below(16)), 1);
                close(fd);
            }
            break;
        }
        default: {
            fs_dir *d = nullptr;
            result = fs_dir_open(at.t.dir, at.t.name, (uint32_t)r.below(4), &d);
            if (!result) {
                const uint64_t size = r.chance(50) ? FS_DIR_ENTRY_SIZE * r.below(4) : r.below(3000);
                std::unique_ptr<uint8_t[]> out(new uint8_t[size ? size : 1]);
                ASSERT_LE(fs_dir_read(d, out.get(), size) * FS_DIR_ENTRY_SIZE, size);
                fs_dir_close(d);
            }
        }
        }
        if (!result) changed++;
        ASSERT_TRUE(fuzz::unchanged(before, fuzz::snap(outside))) << "outside the root: " << fuzz::current_step();
    }
    std::fprintf(stderr, "fuzz: %llu of %llu paths resolved, %llu operations succeeded\n", (unsigned long long)resolved,
                 (unsigned long long)cfg.iterations, (unsigned long long)changed);
    EXPECT_GT(resolved, cfg.iterations / 10) << "the paths hardly reach the tree";
}

}  // namespace
