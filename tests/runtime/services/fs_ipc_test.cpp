// The file-system service driven by real IPC requests written into a guest
// thread's message buffer by the IPC test kit: every command on a temporary
// save folder, the host trees and listings it leaves, domains, closing, and
// RomFS reads past 2 and 4 GiB of a sparse image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/core/boot.h"
#include "runtime/services/fs_mount.h"
#include "runtime/services/save_journal.h"
#include "tests/runtime/services/fs_test_util.h"
#include "tests/support/ipc_kit.h"
#include "tests/support/test_util.h"

using fs_test::guest_alloc;
using fs_test::Tree;
using ipc_kit::reply;
using ipc_kit::request;
using tavo_test::TempDir;

namespace {

// A path as the SDK sends it: a 0x301-byte X buffer.
ipc_buffer path_buf(const std::string &p)
{
    uint64_t at = guest_alloc(0x301);
    std::memcpy((void *)at, p.c_str(), p.size() + 1);
    return {at, 0x301};
}

// How the SDK ends a session: the close message, then CloseHandle.
void close_session(ipc_kit::thread &t, uint32_t h)
{
    ipc_kit::close_message(t, h);
    ipc_kit::close_handle(t, h);
}

int open_fds()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) n++;
        closedir(d);
    }
    return n;
}

class FsIpc : public testing::Test {
protected:
    TempDir dir;
    std::string root;
    ipc_kit::thread t{5};
    uint32_t fsp = 0;

    void SetUp() override
    {
        root = dir.file("saves");
        // Points the service at the temporary root; the tests then read the host folder root +
        // "/save_N" for save index N.
        setenv("TOLVENAR_SAVE_DIR", root.c_str(), 1);
        setenv("TAVO_SAVE_BACKUPS", "0", 1);
        // Clears journal records kept from earlier tests, so the journal checks below start from
        // nothing.
        save_journal_forget_all();
        uint32_t sm = ipc_kit::connect_sm();
        ASSERT_NE(sm, 0u);
        fsp = ipc_kit::get_service(t, sm, "fsp-srv");
        ASSERT_NE(fsp, 0u);
        close_session(t, sm);
    }
    void TearDown() override
    {
        // TearDown always closes whatever handle fsp holds, so a test that swaps fsp must swap it
        // back before it ends.
        close_session(t, fsp);
        unsetenv("TOLVENAR_SAVE_DIR");
        unsetenv("TAVO_SAVE_BACKUPS");
        fs_reset();
    }

    // Command 51 with a 40-byte argument block whose byte 32 is the save index; on success the
    // mounted file system is the single moved handle, and 0 is returned when none came back.
    uint32_t open_save(uint8_t index)
    {
        request r(51);
        std::vector<uint8_t> args(40, 0);
        args[32] = index;
        r.bytes(args.data(), args.size());
        reply a = t.call(fsp, r);
        EXPECT_EQ(a.rc, 0u);
        EXPECT_EQ(a.result, 0u);
        EXPECT_EQ(a.move_handles.size(), 1u);
        return a.move_handles.empty() ? 0 : a.move_handles[0];
    }

    // One IFileSystem command with a path (and a second one).
    reply fs(uint32_t h, uint32_t cmd, const std::string &p, const std::string &p2 = "", uint64_t size = 0)
    {
        // Two zero words, then a 64-bit size that only the file-create steps use (command 0 with
        // size 10 leaves a 10-byte file). A second X buffer is added only when the second path is
        // non-empty, as the rename commands need.
        request r(cmd);
        r.arg(uint32_t(0)).arg(uint32_t(0)).arg(size);
        r.x.push_back(path_buf(p));
        if (!p2.empty()) r.x.push_back(path_buf(p2));
        return t.call(h, r);
    }
    uint32_t open_file(uint32_t h, const std::string &p, uint32_t mode, uint32_t *result = nullptr)
    {
        // Command 8 takes the mode as its only argument; the result code is passed out only when
        // asked for, and 0 in the return value means no handle.
        request r(8);
        r.arg(mode);
        r.x.push_back(path_buf(p));
        reply a = t.call(h, r);
        if (result) *result = a.result;
        return a.move_handles.empty() ? 0 : a.move_handles[0];
    }
    reply file_read(uint32_t f, int64_t offset, uint64_t size, uint64_t buf, uint64_t buf_size)
    {
        // The reply's first 64-bit word is the number of bytes read, which is smaller than size
        // near the end of the file.
        request r(0);
        r.arg(uint64_t(0)).arg(offset).arg(size);
        r.b.push_back({buf, buf_size});
        return t.call(f, r);
    }
    reply file_write(uint32_t f, int64_t offset, const std::string &bytes)
    {
        // The bytes are copied into guest memory and sent as an A buffer of exactly their length,
        // with that length repeated as the size argument.
        uint64_t src = guest_alloc(bytes.size());
        std::memcpy((void *)src, bytes.data(), bytes.size());
        request r(1);
        r.arg(uint64_t(0)).arg(offset).arg(uint64_t(bytes.size()));
        r.a.push_back({src, bytes.size()});
        return t.call(f, r);
    }
};

TEST_F(FsIpc, EveryCommandOnASaveFolder)
{
    uint32_t m = open_save(0);
    std::string s = root + "/save_0";
    struct Step {
        uint32_t cmd;
        const char *path, *path2;
        uint64_t size;
        uint32_t result;
    };
    // Each step is command, path, second path, size and expected result. A path without a leading
    // slash names the same entry, so "data" after "/data" answers 1026, and "data/a.bin" with size
    // 99 also answers 1026, leaving a.bin at 10 bytes. Renames never replace: "/top.bin" onto
    // "/data/a.bin" and "/tmp" onto "/data" both fail. "/tmp2" deletes with command 3 only because
    // "/tmp/x" moved out first, and the second recursive delete of "/gone" finds nothing.
    const Step steps[] = {
        {2, "/data", "", 0, 0},          {2, "data", "", 0, 1026},         {0, "/data/a.bin", "", 10, 0},
        {0, "data/a.bin", "", 99, 1026}, {0, "/top.bin", "", 3000, 0},     {1, "/missing", "", 0, 514},
        {3, "/data", "", 0, 4098},       {2, "/tmp", "", 0, 0},            {0, "/tmp/x", "", 0, 0},
        {5, "/tmp/x", "/data/x", 0, 0},  {5, "/top.bin", "/data/a.bin", 0, 1026},
        {6, "/tmp", "/data", 0, 1026},   {6, "/tmp", "/tmp2", 0, 0},       {3, "/tmp2", "", 0, 0},
        {2, "/gone", "", 0, 0},          {0, "/gone/f", "", 1, 0},         {4, "/gone", "", 0, 0},
        {4, "/gone", "", 0, 514},        {1, "/data", "", 0, 514},         {2, "/../escape", "", 0, 514},
    };
    for (const Step &st : steps) {
        reply a = fs(m, st.cmd, st.path, st.path2, st.size);
        EXPECT_EQ(a.rc, 0u);
        EXPECT_EQ(a.result, st.result) << "cmd " << st.cmd << " " << st.path << " " << st.path2;
    }
    // Entry types.
    for (auto [p, want, type] : {std::tuple{"/data", 0u, 0u}, {"/top.bin", 0u, 1u}, {"/nope", 514u, 0u}}) {
        // Command 7 reports 0 for a folder and 1 for a file; for the missing path only the 514
        // result is checked and no type is read.
        reply a = fs(m, 7, p);
        EXPECT_EQ(a.result, want) << p;
        if (!want) {
            EXPECT_EQ(a.get<uint32_t>(0), type) << p;
        }
    }
    // Commands 11 and 12 both answer 0x40000000 here when given an empty path.
    for (uint32_t cmd : {11u, 12u}) EXPECT_EQ(fs(m, cmd, "").get<uint64_t>(0), 0x40000000u);
    // Command 14 on an existing file answers with 32 bytes of reply data.
    reply stamps = fs(m, 14, "/top.bin");
    EXPECT_EQ(stamps.data.size(), 32u);

    // Files: write, read back, size, flush.
    uint32_t f = open_file(m, "/data/a.bin", 3);
    ASSERT_NE(f, 0u);
    // Writing "hello" at offset 2 of the 10-byte file fills bytes 2 to 6 and keeps the size, so
    // the 64-byte read returns 10 bytes: two zeros, hello, three zeros.
    EXPECT_EQ(file_write(f, 2, "hello").result, 0u);
    uint64_t buf = guest_alloc(64);
    reply rd = file_read(f, 0, 64, buf, 64);
    EXPECT_EQ(rd.result, 0u);
    EXPECT_EQ(rd.get<uint64_t>(0), 10u);
    EXPECT_EQ(std::string((const char *)buf, 10), std::string("\0\0hello\0\0\0", 10));
    EXPECT_EQ(file_read(f, 10, 64, buf, 64).get<uint64_t>(0), 0u);  // at the end: nothing, success
    // Command 3 sets the size to 7, dropping the three trailing zeros, and command 4 reads 7 back.
    request size(3);
    size.arg(uint64_t(7));
    EXPECT_EQ(t.call(f, size).result, 0u);
    EXPECT_EQ(t.call(f, request(4)).get<uint64_t>(0), 7u);
    EXPECT_EQ(t.call(f, request(2)).result, 0u);
    close_session(t, f);

    // After all steps /tmp, /tmp2 and /gone are gone, x has moved into data, and a.bin holds the 7
    // bytes left after the size change.
    Tree want{{"data", fs_test::k_dir}, {"data/a.bin", std::string("\0\0hello", 7)}, {"data/x", ""},
              {"top.bin", std::string(3000, '\0')}};
    EXPECT_TRUE(fs_test::same(fs_test::read_tree(s), want));
    // The journal holds the state before the first change: the empty save.
    EXPECT_TRUE(fs_test::same(fs_test::read_tree(s + ".journal"), Tree{}));
    // After command 10 the journal folder no longer exists; the clean of "/" that follows starts a
    // new journal holding the tree as it was just before that clean.
    EXPECT_EQ(fs(m, 10, "").result, 0u);
    EXPECT_FALSE(tavo_test::file_exists(s + ".journal"));
    EXPECT_EQ(fs(m, 13, "/").result, 0u);
    EXPECT_TRUE(fs_test::read_tree(s).empty());
    EXPECT_TRUE(fs_test::same(fs_test::read_tree(s + ".journal"), want));
    close_session(t, m);
    // The refused "/../escape" step must not have created anything beside the saves or beside the
    // root.
    EXPECT_FALSE(tavo_test::file_exists(root + "/escape"));
    EXPECT_FALSE(tavo_test::file_exists(dir.file("escape")));
}

TEST_F(FsIpc, BuffersOutsideGuestMemoryAreRefusedAndNothingMoves)
{
    // The requests a fuzzer found harmful: a path at 0x1000, a directory
    // read into 0x1000, a file write from 0x1000, and file, directory and
    // storage reads into a C descriptor's 48-bit host address. Each is
    // refused before its handler runs; the host bytes stay and the save is
    // unchanged.
    uint32_t m = open_save(3);
    // Save index 3 gets a 300-byte file, an open directory handle over "/" and a storage session;
    // each case below targets one of these three sessions.
    std::string s = root + "/save_3";
    ASSERT_TRUE(tavo_test::write_file(s + "/f", std::string(300, 'F')));
    uint32_t f = open_file(m, "/f", 3);
    ASSERT_NE(f, 0u);
    request od(9);
    od.arg(uint32_t(3));
    od.x.push_back(path_buf("/"));
    uint32_t d = t.call(m, od).move_handles.at(0);
    std::string src = dir.file("src");
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    fs_test::write_tree(src, {{"data.bin", fs_test::pattern(4000, 4)}});
    ASSERT_TRUE(fs_test::romfs_build(src, dir.file("romfs.bin")));
    // The storage session from command 200 needs g_romfs_dir set first, as in the RomFS test.
    g_romfs_dir = strdup(dir.file("romfs").c_str());
    uint32_t st = t.call(fsp, request(200)).move_handles.at(0);

    // A static host array whose address is a real host pointer rather than a guest one; the C
    // descriptors below point at it.
    static uint8_t host[1024];
    const uint64_t h = (uint64_t)(uintptr_t)host;
    // Builds a read request with two zero words, the given size, and a C descriptor covering 784
    // bytes of the host array.
    auto with_c = [&](uint32_t cmd, uint64_t size) {
        request r(cmd);
        r.arg(uint64_t(0)).arg(uint64_t(0)).arg(size);
        r.c.push_back({h, 784});
        return r;
    };
    request storage_read(0);
    storage_read.arg(uint64_t(0)).arg(uint64_t(784));
    storage_read.c.push_back({h, 784});
    request path_low(2);
    path_low.x.push_back({0x1000, 0x301});
    request dir_low(0);
    dir_low.b.push_back({0x1000, 784});
    // An A descriptor keeps 39 address bits: a host address cut to them
    // lands inside the guest window in one run of eight, so the write reads
    // from an address that is outside in every run.
    request write_low(1);
    write_low.arg(uint64_t(0)).arg(uint64_t(0)).arg(uint64_t(100));
    write_low.a.push_back({0x1000, 100});
    struct Case {
        const char *what;
        uint32_t session;
        request req;
    } cases[] = {
        {"mkdir with a path at 0x1000", m, path_low},
        {"directory read into 0x1000", d, dir_low},
        {"directory read into host memory", d, with_c(0, 784)},
        {"file read into host memory", f, with_c(0, 300)},
        {"file write from 0x1000", f, write_low},
        {"storage read into host memory", st, storage_read},
    };
    // Taken once: every case must leave the save tree exactly as it was.
    Tree before = fs_test::read_tree(s);
    for (Case &c : cases) {
        // Refilled for each case so that a write by any single case shows up as a changed byte.
        std::memset(host, 0x3C, sizeof host);
        // Refused requests print to stderr; capturing keeps that out of the test log.
        testing::internal::CaptureStderr();
        reply r = t.call(c.session, c.req);
        testing::internal::GetCapturedStderr();
        // Each case must answer 0xCC01 as the call's rc, whatever session it targets.
        EXPECT_EQ(r.rc, 0xCC01u) << c.what;
        for (uint8_t b : host) ASSERT_EQ(b, 0x3C) << c.what;
        EXPECT_TRUE(fs_test::same(fs_test::read_tree(s), before)) << c.what;
    }
    close_session(t, st);
    close_session(t, d);
    close_session(t, f);
    close_session(t, m);
}

TEST_F(FsIpc, DirectoryListingsMatchPython)
{
    // Files n0..n19 of 0, 11, ..., 209 bytes plus "sub" and the empty file "e" give 22 entries at
    // the top; sub/inner is one level down and not listed.
    uint32_t m = open_save(1);
    std::string s = root + "/save_1";
    Tree tree{{"sub", fs_test::k_dir}, {"sub/inner", "i"}, {"e", ""}};
    for (int i = 0; i < 20; i++) tree["n" + std::to_string(i)] = std::string((size_t)i * 11, 'x');
    fs_test::write_tree(s, tree);
    std::string py;
    // Python prints each entry as name, 0 or 1 for folder or file, and the size (0 for folders),
    // sorted by name.
    ASSERT_EQ(fs_test::python({"-c",
                               "import os,sys\n"
                               "for n in sorted(os.listdir(sys.argv[1])):\n"
                               "  p=os.path.join(sys.argv[1],n)\n"
                               "  d=os.path.isdir(p)\n"
                               "  print(n, 0 if d else 1, 0 if d else os.path.getsize(p))\n",
                               s},
                              &py),
              0);
    // Filter bit 1 keeps folders and bit 2 keeps files, so 3 keeps both.
    for (uint32_t filter : {1u, 2u, 3u}) {
        request od(9);
        od.arg(filter);
        od.x.push_back(path_buf("/"));
        reply o = t.call(m, od);
        ASSERT_EQ(o.result, 0u);
        uint32_t d = o.move_handles[0];
        // Command 1 answers 22 under every filter, so the count does not depend on the filter.
        EXPECT_EQ(t.call(d, request(1)).get<uint64_t>(0), 22u);
        std::vector<std::string> lines;
        // Reads up to three 784-byte entries per call until a call returns 0; the cap of 100 calls
        // ends a listing that never runs out.
        for (int calls = 0; calls < 100; calls++) {
            uint64_t buf = guest_alloc(3 * 784);
            request rd(0);
            rd.b.push_back({buf, 3 * 784});
            reply r = t.call(d, rd);
            uint64_t n = r.get<uint64_t>(0);
            if (!n) break;
            for (uint64_t i = 0; i < n; i++) {
                // Each entry holds the name from byte 0, the type byte at 772 and a 64-bit size at
                // 776.
                const uint8_t *e = (const uint8_t *)buf + i * 784;
                int64_t size;
                std::memcpy(&size, e + 776, 8);
                std::ostringstream line;
                line << (const char *)e << " " << (int)e[772] << " " << size;
                lines.push_back(line.str());
            }
        }
        std::sort(lines.begin(), lines.end());
        std::string got, want;
        for (const std::string &l : lines) got += l + "\n";
        std::istringstream in(py);
        for (std::string l; std::getline(in, l);) {
            // A folder line ends in " 0 0" and a file line in " 1 <size>", so even the empty file
            // gives "e 1 0" and counts as a file.
            bool folder = l.find(" 0 0") == l.size() - 4;
            if ((folder && (filter & 1)) || (!folder && (filter & 2))) want += l + "\n";
        }
        EXPECT_EQ(got, want) << "filter " << filter;
        close_session(t, d);
    }
    close_session(t, m);
}

TEST_F(FsIpc, DomainObjectsAndClosingReleaseDescriptors)
{
    // The converted session's first object gets id 1; requests then set domain and carry that
    // object id instead of using their own handle.
    uint32_t obj = ipc_kit::convert_to_domain(t, fsp);
    ASSERT_EQ(obj, 1u);
    request r(51);
    std::vector<uint8_t> args(40, 0);
    args[32] = 2;
    r.bytes(args.data(), args.size());
    r.domain = true;
    r.object = obj;
    // In the domain reply the mounted save comes back as an object id, not as a moved handle.
    reply a = t.call(fsp, r, true);
    ASSERT_EQ(a.result, 0u);
    ASSERT_EQ(a.objects.size(), 1u);
    uint32_t mount = a.objects[0];
    ASSERT_TRUE(tavo_test::write_file(root + "/save_2/file", "domain data"));
    // Opening the file through the domain must add exactly one host descriptor, and closing its
    // object must remove it again.
    int before = open_fds();
    request of(8);
    of.arg(uint32_t(1));
    of.x.push_back(path_buf("/file"));
    of.domain = true;
    of.object = mount;
    reply o = t.call(fsp, of, true);
    ASSERT_EQ(o.result, 0u);
    ASSERT_EQ(o.objects.size(), 1u);
    EXPECT_EQ(open_fds(), before + 1);
    uint64_t buf = guest_alloc(32);
    request rd(0);
    rd.arg(uint64_t(0)).arg(uint64_t(0)).arg(uint64_t(32));
    rd.b.push_back({buf, 32});
    rd.domain = true;
    rd.object = o.objects[0];
    reply got = t.call(fsp, rd, true);
    EXPECT_EQ(got.get<uint64_t>(0), 11u);
    EXPECT_EQ(std::string((const char *)buf, 11), "domain data");
    ipc_kit::close_object(t, fsp, o.objects[0]);
    EXPECT_EQ(open_fds(), before);
    ipc_kit::close_object(t, fsp, mount);

    // A plain session: its close message closes the file.
    uint32_t plain = 0;
    {
        uint32_t sm = ipc_kit::connect_sm();
        plain = ipc_kit::get_service(t, sm, "fsp-srv");
        close_session(t, sm);
    }
    // open_save and open_file always use fsp, so the plain session is swapped in for it; swapping
    // back afterwards lets TearDown close the domain session while this test closes the plain one.
    std::swap(plain, fsp);
    uint32_t m = open_save(2);
    // In the plain session the open file must also hold one descriptor, and it must be released by
    // close_session, which sends the close message before CloseHandle.
    uint32_t f = open_file(m, "/file", 1);
    ASSERT_NE(f, 0u);
    EXPECT_EQ(open_fds(), before + 1);
    close_session(t, f);
    EXPECT_EQ(open_fds(), before);
    close_session(t, m);
    std::swap(plain, fsp);
    close_session(t, plain);
}

TEST_F(FsIpc, RomfsImageServedPastFourGiB)
{
    std::string src = dir.file("src");
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    // near.bin is 5000 bytes and far/away.bin 70000, each filled with its own pattern so that a
    // read from the wrong place shows up.
    std::string near = fs_test::pattern(5000, 21), far = fs_test::pattern(70000, 22);
    fs_test::write_tree(src, {{"near.bin", near}, {"far", fs_test::k_dir}, {"far/away.bin", far}});
    std::string image = dir.file("romfs.bin");
    // The gap option places far/away.bin at 0x120000000, 4.5 GiB into the sparse image, so its
    // offsets need more than 32 bits.
    ASSERT_TRUE(fs_test::romfs_build(src, image, {"--gap", "far/away.bin=0x120000000"}));
    std::vector<fs_test::RomfsFile> files = fs_test::romfs_list(image);
    ASSERT_EQ(files.size(), 2u);
    g_romfs_dir = strdup(dir.file("romfs").c_str());
    reply o = t.call(fsp, request(200));
    ASSERT_EQ(o.result, 0u);
    uint32_t st = o.move_handles[0];
    struct stat sb;
    ASSERT_EQ(stat(image.c_str(), &sb), 0);
    // Command 4 answers the size of the image file as the host reports it.
    EXPECT_EQ(t.call(st, request(4)).get<uint64_t>(0), (uint64_t)sb.st_size);
    for (const fs_test::RomfsFile &f : files) {
        const std::string &want = f.path == "near.bin" ? near : far;
        // Pieces at any offset inside the file, as the game reads them.
        for (uint64_t off : {uint64_t(0), uint64_t(1), uint64_t(4095), uint64_t(want.size() - 7)}) {
            // For near.bin the offsets are 0, 1, 4095 and 4993: at 4095 the read shrinks to 905
            // bytes and at 4993 to 7, so no read passes the file's end.
            uint64_t n = std::min<uint64_t>(4096, want.size() - off);
            uint64_t buf = guest_alloc(n);
            request rd(0);
            // The storage offset is the file's offset in the image plus the offset inside the
            // file.
            rd.arg(f.offset + off).arg(n);
            rd.b.push_back({buf, n});
            reply r = t.call(st, rd);
            EXPECT_EQ(r.result, 0u);
            EXPECT_EQ(std::memcmp((const void *)buf, want.data() + off, n), 0) << f.path << "+" << off;
        }
    }
    // The two offsets together exceed 0x120000000, so the reads above reached data lying past the
    // 4 GiB mark.
    EXPECT_GT(files[0].offset + files[1].offset, 0x120000000ull);
    // A read that offers only an X buffer where the others use a B buffer must be refused with
    // this result.
    request xonly(0);
    xonly.arg(uint64_t(0)).arg(uint64_t(16));
    xonly.x.push_back({guest_alloc(16), 16});
    EXPECT_EQ(t.call(st, xonly).result, 3072514u);
    close_session(t, st);
}

}  // namespace
