// The handlers of "fsp-srv" and of the objects it returns, called with
// requests as the IPC layer hands them over: guest buffers in the guest
// window, results and host trees checked command by command.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/core/ipc/ipc.h"
#include "runtime/services/fs_mount.h"
#include "runtime/services/fsp_srv.h"
#include "runtime/services/romfs_storage.h"
#include "runtime/services/save_journal.h"
#include "runtime/core/boot.h"
#include "tests/runtime/services/fs_test_util.h"
#include "tests/support/test_util.h"

using fs_test::guest_alloc;
using fs_test::Tree;
using tavo_test::TempDir;

namespace {

// Copies s into a fresh guest range of at least size bytes and adds no NUL. The default 0x301
// matches the X buffer size that Call::path declares.
uint64_t guest_text(const std::string &s, uint64_t size = 0x301)
{
    uint64_t at = guest_alloc(std::max<uint64_t>(size, s.size()));
    std::memcpy((void *)at, s.data(), s.size());
    return at;
}

// One request handed straight to a handler. data points at the zeroed 256-byte payload, and the
// u8, u32 and u64 setters write at byte offsets into it. x, a, b and c append buffer descriptors
// in call order, so a first path() fills x[0] and a second fills x[1], which is how renames pass
// their two paths.
struct Call {
    ipc_request req{};
    ipc_response resp{};
    uint8_t data[256]{};
    explicit Call(uint32_t cmd)
    {
        req.type = 4;
        req.cmd = cmd;
        req.data = data;
        req.data_size = sizeof data;
    }
    Call &u8(uint32_t at, uint8_t v) { data[at] = v; return *this; }
    Call &u32(uint32_t at, uint32_t v) { std::memcpy(data + at, &v, 4); return *this; }
    Call &u64(uint32_t at, uint64_t v) { std::memcpy(data + at, &v, 8); return *this; }
    Call &x(uint64_t addr, uint64_t size) { req.x[req.x_count++] = {addr, size}; return *this; }
    Call &a(uint64_t addr, uint64_t size) { req.a[req.a_count++] = {addr, size}; return *this; }
    Call &b(uint64_t addr, uint64_t size) { req.b[req.b_count++] = {addr, size}; return *this; }
    Call &c(uint64_t addr, uint64_t size) { req.c[req.c_count++] = {addr, size}; return *this; }
    Call &path(const std::string &p) { return x(guest_text(p), 0x301); }
    Call &run(service *svc)
    {
        svc->handler(svc, &req, &resp);
        return *this;
    }
    // These read from the start of resp.data, so they only suit commands whose answer is a single
    // leading value.
    uint64_t out_u64() const
    {
        uint64_t v;
        std::memcpy(&v, resp.data, 8);
        return v;
    }
    uint32_t out_u32() const
    {
        uint32_t v;
        std::memcpy(&v, resp.data, 4);
        return v;
    }
    // Null when the command returned no object, as for failed opens.
    service *object() const { return resp.object_count ? resp.objects[0] : nullptr; }
};

void close_object(service *svc)
{
    // Objects without a close hook are left as they are.
    if (svc && svc->close) svc->close(svc);
}

class Fsp : public testing::Test {
protected:
    TempDir dir;
    std::string root;
    service *fsp = nullptr;
    // Each test gets its own save root inside a temp folder. The journal is left on, backups are
    // set to 0, and journal state from earlier tests is dropped. The assert checks that the
    // registered fsp-srv uses this handler.
    void SetUp() override
    {
        root = dir.file("saves");
        setenv("TOLVENAR_SAVE_DIR", root.c_str(), 1);
        unsetenv("TAVO_SAVE_JOURNAL_OFF");
        setenv("TAVO_SAVE_BACKUPS", "0", 1);
        save_journal_forget_all();
        fsp = service_lookup("fsp-srv");
        ASSERT_EQ(fsp->handler, fsp_srv_handler);
    }
    void TearDown() override
    {
        unsetenv("TOLVENAR_SAVE_DIR");
        unsetenv("TAVO_SAVE_BACKUPS");
        // fs_reset runs after the variables are gone, so the save folder returns to its default,
        // as the first test checks.
        fs_reset();
    }
    service *mount_save(uint8_t index)
    {
        // Command 51 takes the save number as the byte at payload offset 32; mount_save(3) makes
        // save_3.
        Call c(51);
        c.u8(32, index).run(fsp);
        EXPECT_EQ(c.resp.result, 0u);
        EXPECT_STREQ(c.object()->name, "IFileSystem");
        return c.object();
    }
    service *mount_sdcard()
    {
        Call c(18);
        c.run(fsp);
        EXPECT_EQ(c.resp.result, 0u);
        return c.object();
    }
    // The size at offset 8 matters to create, command 0. Only the result is returned.
    uint32_t fs(service *m, uint32_t cmd, const std::string &p, uint64_t size = 0)
    {
        Call c(cmd);
        c.path(p).u64(8, size).run(m);
        return c.resp.result;
    }
    // Command 8 opens a file with the mode at offset 0. These tests use 1 for read-only and 3 for
    // read and write.
    service *open(service *m, const std::string &p, uint32_t mode, uint32_t *result = nullptr)
    {
        Call c(8);
        c.path(p).u32(0, mode).run(m);
        if (result) *result = c.resp.result;
        return c.object();
    }
};

TEST_F(Fsp, MountsAreFoldersUnderTheSaveRoot)
{
    service *save = mount_save(3);
    service *sd = mount_sdcard();
    EXPECT_TRUE(tavo_test::file_exists(root + "/save_3"));
    EXPECT_TRUE(tavo_test::file_exists(root + "/sdcard"));
    EXPECT_STREQ(g_save_dir, root.c_str());
    // A mount object's data is its fs_mount. Save mounts have save set and a journal slot, while
    // the SD card has slot -1.
    auto *m = static_cast<fs_mount *>(save->data);
    EXPECT_EQ(m->save, 1);
    EXPECT_GE(m->journal_slot, 0);
    EXPECT_EQ(static_cast<fs_mount *>(sd->data)->save, 0);
    EXPECT_EQ(static_cast<fs_mount *>(sd->data)->journal_slot, -1);
    // Two opens: two objects, one journal slot.
    service *again = mount_save(3);
    EXPECT_NE(again, save);
    EXPECT_EQ(static_cast<fs_mount *>(again->data)->journal_slot, m->journal_slot);
    // Command 53 takes the same byte.
    Call c(53);
    c.u8(32, 200).run(fsp);
    EXPECT_TRUE(tavo_test::file_exists(root + "/save_200"));
    // An empty value keeps the root (it would mean the file system's root).
    setenv("TOLVENAR_SAVE_DIR", "", 1);
    service *kept = mount_save(4);
    EXPECT_STREQ(static_cast<fs_mount *>(kept->data)->root, (root + "/save_4").c_str());
    for (service *s : {save, sd, again, c.object(), kept}) close_object(s);
    fs_reset();
    EXPECT_STREQ(g_save_dir, "save");
}

TEST_F(Fsp, FileSystemCommandsAndTheirResults)
{
    service *m = mount_sdcard();
    std::string r = root + "/sdcard";
    // The second call fails because "dir" and "/dir" name the same folder that now exists.
    EXPECT_EQ(fs(m, 2, "/dir"), 0u);
    EXPECT_EQ(fs(m, 2, "dir"), 1026u);
    EXPECT_EQ(fs(m, 0, "/dir/f.bin", 100), 0u);
    ASSERT_TRUE(tavo_test::write_file(r + "/dir/f.bin", "original"));
    // Creating it again (with or without the leading "/") keeps it as it is.
    EXPECT_EQ(fs(m, 0, "dir/f.bin", 5), 1026u);
    EXPECT_EQ(tavo_test::read_file(r + "/dir/f.bin"), "original");
    // Sizes up to the free space the service reports are made whole; past
    // it (the low 32 bits of 4 GiB + 100 would read as 100) nothing is made.
    EXPECT_EQ(fs(m, 0, "big", 1ull << 30), 0u);
    struct stat st;
    ASSERT_EQ(stat((r + "/big").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1ll << 30);
    // Each of these fails and leaves no file: one byte past the 1 GiB limit, a size whose low 32
    // bits are small, and the largest value.
    for (uint64_t size : {(1ull << 30) + 1, (4ull << 30) + 100, ~0ull}) {
        EXPECT_EQ(fs(m, 0, "huge", size), 0x3C02u) << size;
        EXPECT_FALSE(tavo_test::file_exists(r + "/huge")) << size;
    }

    // Command 7 returns the entry type as the first u32, 0 for a folder and 1 for a file; a
    // missing path fails.
    Call t(7);
    t.path("/nothing").run(m);
    EXPECT_EQ(t.resp.result, 514u);
    Call td(7);
    td.path("/dir").run(m);
    EXPECT_EQ(td.resp.result, 0u);
    EXPECT_EQ(td.out_u32(), 0u);
    Call tf(7);
    tf.path("dir/f.bin").run(m);
    EXPECT_EQ(tf.out_u32(), 1u);

    // Command 3 refuses a folder that still holds f.bin. Command 1 on a missing file fails with
    // the same result as the other missing paths.
    EXPECT_EQ(fs(m, 3, "/dir"), 4098u);
    EXPECT_EQ(fs(m, 1, "/nothing"), 514u);
    EXPECT_EQ(fs(m, 2, "/dir2"), 0u);
    // Command 5 renames a file from the first X path to the second, and the moved contents are
    // checked on disk.
    Call rn(5);
    rn.path("/dir/f.bin").path("/dir2/g.bin").run(m);
    EXPECT_EQ(rn.resp.result, 0u);
    EXPECT_EQ(tavo_test::read_file(r + "/dir2/g.bin"), "original");
    ASSERT_TRUE(tavo_test::write_file(r + "/dir/other", "other"));
    // Renaming onto an existing file fails and leaves that file's contents.
    Call clash(5);
    clash.path("/dir2/g.bin").path("/dir/other").run(m);
    EXPECT_EQ(clash.resp.result, 1026u);
    EXPECT_EQ(tavo_test::read_file(r + "/dir/other"), "other");
    // Command 6 renames a folder; here both paths arrive in A buffers instead of X.
    Call rd(6);
    rd.a(guest_text("/dir2"), 0x301).a(guest_text("/dir3"), 0x301).run(m);  // both paths in A buffers
    EXPECT_EQ(rd.resp.result, 0u);
    EXPECT_TRUE(tavo_test::file_exists(r + "/dir3/g.bin"));

    // Commands 11 and 12 both report 0x40000000 bytes, the 1 GiB limit that the create and size
    // checks use.
    for (uint32_t cmd : {11u, 12u}) {
        Call c(cmd);
        c.run(m);
        EXPECT_EQ(c.resp.result, 0u);
        EXPECT_EQ(c.resp.data_size, 8u);
        EXPECT_EQ(c.out_u64(), 0x40000000u);
    }
    // Command 14 answers /dir3 with 32 zero bytes.
    Call ts(14);
    ts.path("/dir3").run(m);
    EXPECT_EQ(ts.resp.data_size, 32u);
    EXPECT_TRUE(std::all_of(ts.resp.data, ts.resp.data + 32, [](uint8_t b) { return b == 0; }));
    // The unhandled command 15 still succeeds with no payload.
    Call unk(15);
    unk.run(m);
    EXPECT_EQ(unk.resp.result, 0u);
    EXPECT_EQ(unk.resp.data_size, 0u);

    // Command 13 empties the mount but keeps its folder. Command 4 then removes a folder together
    // with its file.
    EXPECT_EQ(fs(m, 13, "/"), 0u);
    EXPECT_TRUE(tavo_test::file_exists(r));
    EXPECT_TRUE(fs_test::read_tree(r).empty());
    EXPECT_EQ(fs(m, 2, "/d"), 0u);
    EXPECT_EQ(fs(m, 0, "/d/x"), 0u);
    EXPECT_EQ(fs(m, 4, "/d"), 0u);
    EXPECT_FALSE(tavo_test::file_exists(r + "/d"));
    close_object(m);
}

TEST_F(Fsp, PathsThatLeaveTheMountChangeNothing)
{
    service *m = mount_sdcard();
    std::string outside = dir.file("outside");
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_TRUE(tavo_test::write_file(outside + "/keep", "keep"));
    // Snapshot of the whole temp folder, saves and outside alike, so a change anywhere is caught
    // at the end.
    Tree before = fs_test::read_tree(dir.path);
    // Each of commands 0 to 4 and 13 gets relative escapes, an absolute path that climbs out, a
    // bare "..", and a backslash form.
    for (uint32_t cmd : {0u, 1u, 2u, 3u, 4u, 13u}) {
        for (const char *p : {"../../outside", "../outside/keep", "/a/../../outside", "..", "x/..\\..\\outside"}) {
            EXPECT_EQ(fs(m, cmd, p), 514u) << cmd << " " << p;
        }
        // A path that would make the host path longer than 2048 characters.
        std::string longer(2100, 'a');
        // Built by hand because the X size must be the text length, beyond path()'s fixed 0x301.
        Call c(cmd);
        c.x(guest_text(longer, longer.size()), longer.size()).run(m);
        EXPECT_EQ(c.resp.result, 514u) << cmd;
    }
    // The rename's source is inside the mount, but its target escapes.
    Call mv(5);
    mv.path("/x").path("../../outside/moved").run(m);
    EXPECT_EQ(mv.resp.result, 514u);
    uint32_t r = 0;
    EXPECT_EQ(open(m, "../outside/keep", 3, &r), nullptr);
    EXPECT_EQ(r, 514u);
    // An embedded NUL in the buffer ends the path: the bytes after it are
    // the SDK's leftovers, never a path of their own.
    Call nul(2);
    nul.x(guest_text(std::string("made\0/../../outside/x", 22)), 22).run(m);
    EXPECT_EQ(nul.resp.result, 0u);
    EXPECT_TRUE(tavo_test::file_exists(root + "/sdcard/made"));
    // Only "made" was created, and it is removed so that the final snapshot can match.
    ASSERT_EQ(rmdir((root + "/sdcard/made").c_str()), 0);
    EXPECT_TRUE(fs_test::same(fs_test::read_tree(dir.path), before));
    close_object(m);
}

TEST_F(Fsp, LinksInsideAMountAreNeverFollowed)
{
    // Links placed in a save or SD-card folder point outside the save root.
    // No command reaches through one: not as a folder along the path (a
    // trailing "/" included), not as the last name; a link itself may only
    // be removed or renamed.
    service *m = mount_sdcard();
    const std::string r = root + "/sdcard", outside = dir.file("outside");
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    fs_test::write_tree(outside, {{"keep", "user data"}, {"sub", fs_test::k_dir}, {"sub/inner", "inner"}});
    const Tree outside_before = fs_test::read_tree(outside);
    // One command per case: its path, a second path for renames (empty otherwise), and the
    // expected result.
    struct Case {
        uint32_t cmd;
        const char *path, *path2;
        uint32_t result;
    };
    const Case cases[] = {
        {0, "/ln/new", "", 514},      {0, "/ln/sub/new", "", 514}, {0, "/lf", "", 1026},
        {1, "/ln/keep", "", 514},     {1, "/lf", "", 0},           {2, "/ln/d", "", 514},
        {2, "/ln/sub/d", "", 514},    {3, "/ln/sub", "", 514},     {3, "/ln", "", 514},
        {3, "/ln/", "", 514},         {4, "/ln/", "", 514},        {4, "/ln", "", 514},
        {4, "/ln/sub", "", 514},      {4, "/ln/sub/", "", 514},    {4, "/real/inner_ln/", "", 514},
        {5, "/lf", "/real/lf2", 0},   {5, "/real/x", "/ln/x", 514}, {5, "/ln/keep", "/stolen", 514},
        {6, "/ln/sub", "/got", 514},  {6, "/ln", "/ln2", 0},       {7, "/ln/keep", "", 514},
        {13, "/ln", "", 514},         {13, "/ln/", "", 514},       {13, "/ln/sub", "", 514},
        {13, "/real/inner_ln/", "", 514},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.cmd) + " " + c.path + " " + c.path2);
        // Each case starts from an emptied mount with a real folder and three links. ln points to
        // the outside folder, lf to its file keep, and real/inner_ln to its sub folder. A rename
        // or delete from an earlier case therefore never carries over.
        ASSERT_EQ(fs(m, 13, "/"), 0u);
        fs_test::write_tree(r, {{"real", fs_test::k_dir}, {"real/x", "x"}});
        ASSERT_EQ(symlink(outside.c_str(), (r + "/ln").c_str()), 0);
        ASSERT_EQ(symlink((outside + "/keep").c_str(), (r + "/lf").c_str()), 0);
        ASSERT_EQ(symlink((outside + "/sub").c_str(), (r + "/real/inner_ln").c_str()), 0);
        Call call(c.cmd);
        call.path(c.path);
        if (*c.path2) call.path(c.path2);
        call.run(m);
        EXPECT_EQ(call.resp.result, c.result);
        // Whatever the result, nothing outside may change, and no "stolen" file may appear in the
        // temp folder.
        EXPECT_TRUE(fs_test::same(fs_test::read_tree(outside), outside_before));
        EXPECT_FALSE(tavo_test::file_exists(dir.file("stolen")));
    }
    // Opening through a link, as a file or as a folder, is refused too.
    uint32_t res = 0;
    // The last case's command 13 was refused, so its links are still in place for these opens.
    for (const char *p : {"/lf", "/ln/keep", "/real/inner_ln/inner"}) {
        EXPECT_EQ(open(m, p, 3, &res), nullptr) << p;
        EXPECT_EQ(res, 514u) << p;
    }
    for (const char *p : {"/ln", "/ln/", "/ln/sub", "/real/inner_ln/"}) {
        // Command 9 opens a folder, with the mode at offset 0.
        Call od(9);
        od.path(p).u32(0, 3).run(m);
        EXPECT_EQ(od.resp.result, 514u) << p;
        EXPECT_EQ(od.object(), nullptr) << p;
    }
    EXPECT_TRUE(fs_test::same(fs_test::read_tree(outside), outside_before));
    close_object(m);
}

TEST_F(Fsp, FilesReadWriteAndSize)
{
    service *m = mount_sdcard();
    std::string r = root + "/sdcard";
    ASSERT_TRUE(tavo_test::write_file(r + "/f", "0123456789"));
    uint32_t res = 1;
    // A missing path and the mount root both fail to open as files.
    EXPECT_EQ(open(m, "/missing", 1, &res), nullptr);
    EXPECT_EQ(res, 514u);
    EXPECT_EQ(open(m, "/", 1, &res), nullptr);
    EXPECT_EQ(res, 514u);
    service *f = open(m, "/f", 3);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->name, "IFile");

    uint64_t buf = guest_alloc(64);
    Call rd(0);
    // Reads take the offset at 8 and the size at 16. From offset 2, asking for 100 bytes with a
    // 5-byte B buffer gives 5 bytes, "23456".
    rd.u64(8, 2).u64(16, 100).b(buf, 5).run(f);  // min(requested, buffer)
    EXPECT_EQ(rd.resp.result, 0u);
    EXPECT_EQ(rd.out_u64(), 5u);
    EXPECT_EQ(std::string((const char *)buf, 5), "23456");
    Call end(0);
    // Starting past the end reads 0 bytes and still succeeds.
    end.u64(8, 50).u64(16, 8).b(buf, 8).run(f);
    EXPECT_EQ(end.resp.result, 0u);
    EXPECT_EQ(end.out_u64(), 0u);
    // An empty B buffer gives way to a C buffer with a size.
    uint64_t cbuf = guest_alloc(16);
    Call rc(0);
    rc.u64(8, 0).u64(16, 3).b(buf, 0).c(cbuf, 16).run(f);
    EXPECT_EQ(rc.out_u64(), 3u);
    EXPECT_EQ(std::string((const char *)cbuf, 3), "012");

    // A write may end at the free space the service reports and no further
    // (the rule of SetSize and CreateFile): past it, or at an offset whose
    // end wraps around, nothing is written and the file keeps its size.
    uint64_t src = guest_text("ABCDEFGH", 8);
    // 8 bytes written at 1 GiB minus 8 end exactly at the limit and grow the file to 1 GiB.
    const uint64_t last = (1ull << 30) - 8;
    Call wr(1);
    wr.u64(8, last).u64(16, 8).a(src, 8).run(f);
    EXPECT_EQ(wr.resp.result, 0u);
    Call sz(4);
    sz.run(f);
    EXPECT_EQ(sz.out_u64(), 1ull << 30);
    uint64_t back = guest_alloc(8);
    Call rb(0);
    rb.u64(8, last).u64(16, 8).b(back, 8).run(f);
    EXPECT_EQ(std::string((const char *)back, 8), "ABCDEFGH");
    // Offsets tried here: one byte past the limit, beyond 4 GiB, far beyond, and one whose end
    // wraps past 2^64.
    const uint64_t past[] = {last + 1, (5ull << 30) + 1, 1ull << 40, ~0ull - 3};
    for (uint64_t at : past) {
        Call far(1);
        far.u64(8, at).u64(16, 8).a(src, 8).run(f);
        EXPECT_EQ(far.resp.result, 0x3C02u) << at;
        Call now(4);
        now.run(f);
        EXPECT_EQ(now.out_u64(), 1ull << 30) << at;
    }
    // More bytes than the buffer holds: refused, nothing written.
    Call over(1);
    over.u64(8, 0).u64(16, 64).a(src, 8).run(f);
    EXPECT_EQ(over.resp.result, 0x1F4002u);
    // A size past the free space the service reports is refused and the
    // file keeps its size.
    for (uint64_t size : {(1ull << 30) + 1, 64ull << 30}) {
        // Command 3 sets the size from payload offset 0.
        Call big(3);
        big.u64(0, size).run(f);
        EXPECT_EQ(big.resp.result, 0x3C02u) << size;
        Call now(4);
        now.run(f);
        EXPECT_EQ(now.out_u64(), 1ull << 30);
    }
    // Shrinking to 4 bytes keeps the first 4 of the original ten, "0123".
    Call ss(3);
    ss.u64(0, 4).run(f);
    EXPECT_EQ(ss.resp.result, 0u);
    EXPECT_EQ(tavo_test::read_file(r + "/f"), "0123");
    // Commands 2 and 5 take no arguments and succeed.
    Call fl(2);
    fl.run(f);
    EXPECT_EQ(fl.resp.result, 0u);
    Call unk(5);
    unk.run(f);
    EXPECT_EQ(unk.resp.result, 0u);

    // Read-only files refuse writes.
    service *ro = open(m, "/f", 1);
    Call w2(1);
    w2.u64(8, 0).u64(16, 2).a(src, 2).run(ro);
    // Only a failure is checked here, not which result it is.
    EXPECT_NE(w2.resp.result, 0u);
    EXPECT_EQ(tavo_test::read_file(r + "/f"), "0123");
    for (service *s : {f, ro, m}) close_object(s);
}

TEST_F(Fsp, OpenFailuresAreLoggedSixtyFourTimes)
{
    service *m = mount_sdcard();
    testing::internal::CaptureStderr();
    // Of 70 failed opens, the first is logged with host path, mode and errno, and missing69 is not
    // logged.
    for (int i = 0; i < 70; i++) EXPECT_EQ(open(m, "/missing" + std::to_string(i), 1), nullptr);
    std::string first = testing::internal::GetCapturedStderr();
    EXPECT_NE(first.find("[asset] open failed: " + root + "/sdcard/missing0 mode=1 errno=2\n"), std::string::npos)
        << first;
    EXPECT_EQ(first.find("missing69"), std::string::npos);
    // Once the count is used up, later failures log nothing.
    testing::internal::CaptureStderr();
    open(m, "/missing", 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    close_object(m);
}

TEST_F(Fsp, SaveMountsLogTheirCommands)
{
    service *m = mount_save(1);
    std::string s = root + "/save_1";
    testing::internal::CaptureStderr();
    // Command 2 is logged with its host path and command 7 is not. The unknown command 20 is
    // logged both as a save command and as unimplemented.
    fs(m, 2, "/d");
    fs(m, 7, "/d");
    Call unk(20);
    unk.path("/d").run(m);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[save] fs cmd 2 " + s + "/d\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("[save] fs cmd 7"), std::string::npos) << log;
    EXPECT_NE(log.find("[save] fs cmd 20 " + s + "/d\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[unimplemented] ipc [fs] IFileSystem cmd 20"), std::string::npos) << log;
    close_object(m);
}

TEST_F(Fsp, DirectoryReadsMatchPythonsListing)
{
    service *m = mount_sdcard();
    std::string r = root + "/sdcard";
    // sub, empty and file0 to file11 make 14 top-level entries, with file sizes 0, 100, and so on
    // up to 1100.
    Tree tree{{"sub", fs_test::k_dir}, {"sub/x", "1"}, {"empty", ""}};
    for (int i = 0; i < 12; i++) tree["file" + std::to_string(i)] = std::string((size_t)i * 100, 'q');
    fs_test::write_tree(r, tree);
    std::string py;
    // Python lists the same folder sorted and prints name, 0 for a folder or 1 for a file, and
    // size (0 for folders). The entries read below are printed in that form and sorted the same
    // way.
    ASSERT_EQ(fs_test::python({"-c",
                               "import os,sys\n"
                               "for n in sorted(os.listdir(sys.argv[1])):\n"
                               "  p=os.path.join(sys.argv[1],n)\n"
                               "  print(n, 0 if os.path.isdir(p) else 1, 0 if os.path.isdir(p) else os.path.getsize(p))\n",
                               r},
                              &py),
              0);
    Call od(9);
    od.path("/").u32(0, 3).run(m);
    service *d = od.object();
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->name, "IDirectory");
    Call cnt(1);
    cnt.run(d);
    // Command 1 returns the entry count.
    EXPECT_EQ(cnt.out_u64(), 14u);

    std::vector<std::string> lines;
    // One byte short of a 784-byte entry.
    uint64_t small = guest_alloc(783);
    for (;;) {
        // Before each real read, a buffer too small for one entry must return 0 entries without
        // moving the cursor. If it moved, entries would be lost and the listing would differ.
        Call none(0);
        none.b(small, 783).run(d);
        EXPECT_EQ(none.out_u64(), 0u);
        uint64_t buf = guest_alloc(5 * 784);
        // Up to five entries per read, so 14 entries come back as 5, 5 and 4, and then 0 ends the
        // loop.
        Call rd(0);
        rd.b(buf, 5 * 784).run(d);
        uint64_t n = rd.out_u64();
        if (!n) break;
        for (uint64_t i = 0; i < n; i++) {
            // Each entry holds a NUL-terminated name at 0, a type byte at 772 and a 64-bit size at
            // 776.
            const uint8_t *e = (const uint8_t *)buf + i * 784;
            int64_t size;
            std::memcpy(&size, e + 776, 8);
            std::ostringstream line;
            line << (const char *)e << " " << (int)e[772] << " " << size;
            lines.push_back(line.str());
        }
    }
    // Sorted because the handler's order need not match Python's sorted listing.
    std::sort(lines.begin(), lines.end());
    std::string got;
    for (const std::string &l : lines) got += l + "\n";
    EXPECT_EQ(got, py);
    Call od2(9);
    od2.path("/missing").u32(0, 3).run(m);
    EXPECT_EQ(od2.resp.result, 514u);
    EXPECT_EQ(od2.object(), nullptr);
    for (service *s : {d, m}) close_object(s);
}

TEST_F(Fsp, SaveCommandsKeepTheJournal)
{
    service *m = mount_save(0);
    std::string s = root + "/save_0";
    // data.bin is made as 4 zero bytes, and the commit (command 10) leaves no journal beside the
    // save folder.
    EXPECT_EQ(fs(m, 0, "/data.bin", 4), 0u);
    Call commit(10);
    commit.run(m);
    EXPECT_EQ(commit.resp.result, 0u);
    EXPECT_FALSE(tavo_test::file_exists(s + ".journal"));
    // The first write after a commit journals the committed state.
    service *f = open(m, "/data.bin", 3);
    uint64_t src = guest_text("SAVE", 4);
    Call wr(1);
    wr.u64(8, 0).u64(16, 4).a(src, 4).run(f);
    EXPECT_EQ(wr.resp.result, 0u);
    // The journal is a folder, save_0.journal, holding the committed data.bin, which is still
    // zeros.
    EXPECT_TRUE(fs_test::same(fs_test::read_tree(s + ".journal"), Tree{{"data.bin", std::string(4, '\0')}}));
    commit.run(m);
    EXPECT_FALSE(tavo_test::file_exists(s + ".journal"));
    EXPECT_EQ(tavo_test::read_file(s + "/data.bin"), "SAVE");
    // A refused path begins no journal.
    EXPECT_EQ(fs(m, 2, "../x"), 514u);
    EXPECT_FALSE(tavo_test::file_exists(s + ".journal"));
    // Emptying with command 13 also journals first, this time with the committed "SAVE".
    EXPECT_EQ(fs(m, 13, "/"), 0u);
    EXPECT_TRUE(fs_test::same(fs_test::read_tree(s + ".journal"), Tree{{"data.bin", "SAVE"}}));
    for (service *o : {f, m}) close_object(o);
}

// The save folder may be a link to the user's own folder: the service works
// in its target, the journal protects it and a put-back keeps the link.
TEST_F(Fsp, ASaveFolderThatIsALinkIsJournalledAndKept)
{
    std::string target = dir.file("my_save"), s = root + "/save_0";
    // root is made by hand so that save_0 can be a link before the first mount.
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    ASSERT_EQ(symlink(target.c_str(), s.c_str()), 0);
    testing::internal::CaptureStderr();
    service *m = mount_save(0);
    EXPECT_EQ(fs(m, 0, "/data.bin", 4), 0u);
    Call commit(10);
    commit.run(m);
    EXPECT_EQ(fs(m, 2, "/dir"), 0u);
    // The journal sits beside the target, not beside the link under root.
    EXPECT_TRUE(fs_test::same(fs_test::read_tree(target + ".journal"), Tree{{"data.bin", std::string(4, '\0')}}));
    commit.run(m);
    std::string log = testing::internal::GetCapturedStderr();
    // No "could not" message may appear in the log while the journal works through the link.
    EXPECT_EQ(log.find("could not"), std::string::npos) << log;
    EXPECT_FALSE(tavo_test::file_exists(target + ".journal"));
    Tree committed{{"data.bin", std::string(4, '\0')}, {"dir", fs_test::k_dir}};
    EXPECT_TRUE(fs_test::same(fs_test::read_tree(target), committed));

    // Stopped mid-save: the next run's mount puts the state back into the
    // target, the link stays and the new mount works in the target.
    EXPECT_EQ(fs(m, 1, "/data.bin"), 0u);
    // Deleting data.bin started a journal. Closing without a commit and dropping the in-memory
    // journal state act as a new run, and that run's mount must put the committed tree back.
    close_object(m);
    save_journal_forget_all();
    m = mount_save(0);
    struct stat st;
    ASSERT_EQ(lstat(s.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(fs_test::same(fs_test::read_tree(target), committed));
    EXPECT_EQ(fs(m, 0, "/after", 1), 0u);
    EXPECT_TRUE(tavo_test::file_exists(target + "/after"));
    close_object(m);
}

TEST_F(Fsp, ServiceCommandsWithoutMounts)
{
    // These commands succeed with no payload and no objects.
    for (uint32_t cmd : {1u, 22u, 1003u, 1004u, 1006u, 9999u}) {
        Call c(cmd);
        c.run(fsp);
        EXPECT_EQ(c.resp.result, 0u) << cmd;
        EXPECT_EQ(c.resp.data_size, 0u) << cmd;
        EXPECT_EQ(c.resp.object_count, 0u) << cmd;
    }
    // 1005 answers with one zero u32, and 1011 answers with 16 bytes that are not checked further.
    Call c1005(1005);
    c1005.run(fsp);
    EXPECT_EQ(c1005.resp.data_size, 4u);
    EXPECT_EQ(c1005.out_u32(), 0u);
    Call c1011(1011);
    c1011.run(fsp);
    EXPECT_EQ(c1011.resp.data_size, 16u);
    testing::internal::CaptureStderr();
    // 202 reads a 64-bit id at offset 8. The log prints it in hex without leading zeros, and the
    // open fails.
    Call c202(202);
    c202.u64(8, 0x0100000000001234ull).run(fsp);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c202.resp.result, 512514u);
    EXPECT_NE(log.find("[fs] OpenDataStorageByDataId 100000000001234 (not available)\n"), std::string::npos) << log;
}

TEST_F(Fsp, RomfsStorageObject)
{
    std::string src = dir.file("src");
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    // 20000 bytes of pattern with seed 3 form the image's only file.
    std::string content = fs_test::pattern(20000, 3);
    fs_test::write_tree(src, {{"data.bin", content}});
    ASSERT_TRUE(fs_test::romfs_build(src, dir.file("romfs.bin")));
    std::vector<fs_test::RomfsFile> files = fs_test::romfs_list(dir.file("romfs.bin"));
    // g_romfs_dir names dir/romfs while the image is dir/romfs.bin; the size check below expects
    // command 200 to open that image.
    g_romfs_dir = strdup(dir.file("romfs").c_str());
    Call open200(200);
    open200.run(fsp);
    service *st = open200.object();
    ASSERT_NE(st, nullptr);
    EXPECT_STREQ(st->name, "IStorage(romfs)");
    Call size(4);
    size.run(st);
    struct stat sb;
    ASSERT_EQ(stat(dir.file("romfs.bin").c_str(), &sb), 0);
    EXPECT_EQ(size.out_u64(), (uint64_t)sb.st_size);
    uint64_t buf = guest_alloc(content.size());
    // Storage reads take the offset at 0 and the size at 8. 1 MiB is asked for at the file's
    // listed offset, and the B buffer's size limits the read to the file's bytes.
    Call rd(0);
    rd.u64(0, files[0].offset).u64(8, 1 << 20).b(buf, content.size()).run(st);
    EXPECT_EQ(rd.resp.result, 0u);
    EXPECT_EQ(std::memcmp((const void *)buf, content.data(), content.size()), 0);
    // A read with only an X buffer fails.
    Call xonly(0);
    xonly.u64(0, 0).u64(8, 16).x(buf, 16).run(st);
    EXPECT_EQ(xonly.resp.result, 3072514u);
    // The unhandled command 1 still succeeds.
    Call unk(1);
    unk.run(st);
    EXPECT_EQ(unk.resp.result, 0u);
    close_object(st);
}

}  // namespace
