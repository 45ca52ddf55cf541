// The outside upscaler libraries as both programs judge them: SHA-256
// against the standard's examples and coreutils' sha256sum, the pin check
// of a loader on files made here (what passes, and each way of failing),
// and where AMD's FidelityFX library is found.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "shared/sha256.h"
#include "shared/upscaler_libs.h"
#include "tests/support/test_util.h"

namespace {

// Hashes the whole string in one call; the buffer has one extra char for the terminator written
// after the hex digits.
std::string hex_of(const std::string &data)
{
    char hex[SHA256_HEX_CHARS + 1];
    sha256_hex(data.data(), data.size(), hex);
    return hex;
}

// What coreutils says of the files, in their order.
std::vector<std::string> sha256sum(const std::vector<std::string> &paths)
{
    // All paths go in one sha256sum run. Each output line starts with the digest and then the
    // name, so only the first SHA256_HEX_CHARS chars are kept, in the order the paths were given.
    std::vector<std::string> argv = {"/usr/bin/sha256sum"};
    argv.insert(argv.end(), paths.begin(), paths.end());
    const tavo_test::RunResult r = tavo_test::run(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) out.push_back(line.substr(0, SHA256_HEX_CHARS));
    return out;
}

// The empty message, three bytes, a 56-byte message that pads into a second block, and one million
// 'a' bytes spanning many blocks.
TEST(Sha256, StandardExamples)
{
    struct Case {
        std::string data;
        const char *digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case &c : cases) EXPECT_EQ(hex_of(c.data), c.digest) << c.data.size() << " bytes";
}

// Every length around the padding boundaries, fed whole and in pieces.
TEST(Sha256, AgreesWithSha256sum)
{
    tavo_test::TempDir dir;
    // A fixed-seed linear congruential generator, so the data and piece sizes are the same on
    // every run; each byte takes bits 16 to 23 of the state.
    uint32_t state = 7;
    auto next = [&] { return state = state * 1103515245u + 12345u; };
    std::vector<size_t> lengths;
    // Lengths 0 to 130 pass the point near 56 bytes where padding spills into another block, as
    // well as the 64- and 128-byte block edges. The larger lengths add the third block edge and
    // uneven sizes.
    for (size_t n = 0; n <= 130; n++) lengths.push_back(n);
    for (size_t n : {191u, 192u, 1000u, 4095u, 65537u}) lengths.push_back(n);
    std::vector<std::string> datas, paths;
    for (size_t n : lengths) {
        std::string data(n, '\0');
        for (char &c : data) c = (char)(next() >> 16);
        paths.push_back(dir.file("data" + std::to_string(n) + ".bin"));
        ASSERT_TRUE(tavo_test::write_file(paths.back(), data));
        datas.push_back(data);
    }
    const std::vector<std::string> want = sha256sum(paths);
    ASSERT_EQ(want.size(), datas.size());
    for (size_t k = 0; k < datas.size(); k++) {
        const std::string &data = datas[k];
        const size_t n = data.size();
        EXPECT_EQ(hex_of(data), want[k]) << n << " bytes";
        sha256_ctx ctx;
        sha256_init(&ctx);
        for (size_t at = 0; at < n;) {
            // Pieces are 0 to 96 bytes long, so zero-length updates occur and pieces straddle
            // block boundaries; min keeps the last piece inside the data.
            const size_t take = std::min<size_t>(n - at, next() % 97);
            sha256_update(&ctx, data.data() + at, take);
            at += take;
        }
        uint8_t digest[SHA256_BYTES];
        sha256_final(&ctx, digest);
        char hex[SHA256_HEX_CHARS + 1];
        // The streamed digest is turned into lowercase hex here by hand, two chars per byte, not
        // through sha256_hex.
        for (int i = 0; i < SHA256_BYTES; i++) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        EXPECT_EQ(std::string(hex), want[k]) << n << " bytes in pieces";
    }
}

// ---- the pin check ------------------------------------------------------------

struct PinFolder {
    // Each folder is a fresh temp dir with lib.so and lib.pins, whose only line is the library's
    // digest; this is the passing baseline each case then alters.
    tavo_test::TempDir dir;
    std::string library = "LOADER\x7f\x45LF pretend code\n";
    std::string digest = hex_of(library);
    PinFolder()
    {
        put("lib.so", library, 0755);
        put("lib.pins", digest + "\n", 0644);
    }
    // Unlinking first makes the name a new regular file even if a link or folder-free file stood
    // there. chmod after writing sets the exact mode whatever the umask.
    void put(const std::string &name, const std::string &data, mode_t mode)
    {
        unlink(dir.file(name).c_str());
        ASSERT_TRUE(tavo_test::write_file(dir.file(name), data));
        ASSERT_EQ(chmod(dir.file(name).c_str(), mode), 0);
    }
    pin_verdict check(std::string *bytes = nullptr)
    {
        uint8_t *b = nullptr;
        size_t n = 0;
        const pin_verdict v = pin_check_library(dir.path.c_str(), "lib.so", "lib.pins", bytes ? &b : nullptr, &n);
        if (bytes) *bytes = b ? std::string(reinterpret_cast<char *>(b), n) : "<none>";
        std::free(b);
        return v;
    }
};

TEST(PinCheck, WhatPassesAndWhatFails)
{
    // Made from a throwaway folder; the library text is fixed, so its digest equals that of every
    // folder made later.
    const std::string upper = [] {
        std::string d = PinFolder().digest;
        for (char &c : d) c = (char)std::toupper((unsigned char)c);
        return d;
    }();
    // A digest matches only as the whole lowercase hex text of a line, apart from surrounding
    // spaces and a trailing comment. Uppercase, a following file name or a missing digit is not
    // listed.
    struct Case {
        const char *what;
        void (*change)(PinFolder &f, const std::string &upper);
        pin_verdict want;
    } cases[] = {
        {"listed", [](PinFolder &, const std::string &) {}, PIN_TRUSTED},
        {"among comments, blanks, CRLF and spaces",
         [](PinFolder &f, const std::string &) {
             // Comments, blank lines, CRLF endings, leading spaces and a "#" comment after the
             // digest are all tolerated; the line of 'a's is a non-matching pin before it.
             f.put("lib.pins", "# vouched for by the packager\n\n" + std::string(64, 'a') + "\r\n  " + f.digest +
                                   "  # this one\r\n",
                   0644);
         },
         PIN_TRUSTED},
        {"last line without a newline",
         [](PinFolder &f, const std::string &) { f.put("lib.pins", "# x\n" + f.digest, 0600); }, PIN_TRUSTED},
        {"in upper case", [](PinFolder &f, const std::string &u) { f.put("lib.pins", u + "\n", 0644); }, PIN_NOT_LISTED},
        {"commented out", [](PinFolder &f, const std::string &) { f.put("lib.pins", "#" + f.digest + "\n", 0644); },
         PIN_NOT_LISTED},
        {"with a name after it",
         [](PinFolder &f, const std::string &) { f.put("lib.pins", f.digest + "  lib.so\n", 0644); }, PIN_NOT_LISTED},
        {"one digit short",
         [](PinFolder &f, const std::string &) { f.put("lib.pins", f.digest.substr(1) + "\n", 0644); }, PIN_NOT_LISTED},
        {"the library one byte longer",
         [](PinFolder &f, const std::string &) { f.put("lib.so", f.library + "x", 0755); }, PIN_NOT_LISTED},
        {"the library one byte changed",
         [](PinFolder &f, const std::string &) {
             std::string l = f.library;
             // Flips one bit of byte 3, so the length stays the same but the digest changes.
             l[3] ^= 1;
             f.put("lib.so", l, 0755);
         },
         PIN_NOT_LISTED},
        {"a pin of another file",
         [](PinFolder &f, const std::string &) { f.put("lib.pins", hex_of("another library") + "\n", 0644); },
         PIN_NOT_LISTED},
        {"an empty pin file", [](PinFolder &f, const std::string &) { f.put("lib.pins", "", 0644); }, PIN_NOT_LISTED},
        {"no pin file", [](PinFolder &f, const std::string &) { unlink(f.dir.file("lib.pins").c_str()); },
         PIN_NO_PIN_FILE},
        {"no library", [](PinFolder &f, const std::string &) { unlink(f.dir.file("lib.so").c_str()); }, PIN_NO_LIBRARY},
        {"pin file writable by others",
         [](PinFolder &f, const std::string &) { chmod(f.dir.file("lib.pins").c_str(), 0646); }, PIN_PIN_FILE_UNSAFE},
        {"pin file writable by group",
         [](PinFolder &f, const std::string &) { chmod(f.dir.file("lib.pins").c_str(), 0664); }, PIN_PIN_FILE_UNSAFE},
        {"library writable by others",
         [](PinFolder &f, const std::string &) { chmod(f.dir.file("lib.so").c_str(), 0757); }, PIN_LIBRARY_UNSAFE},
        {"library writable by group",
         [](PinFolder &f, const std::string &) { chmod(f.dir.file("lib.so").c_str(), 0775); }, PIN_LIBRARY_UNSAFE},
        {"library a link to a listed file",
         [](PinFolder &f, const std::string &) {
             f.put("real.so", f.library, 0755);
             unlink(f.dir.file("lib.so").c_str());
             ASSERT_EQ(symlink("real.so", f.dir.file("lib.so").c_str()), 0);
         },
         PIN_LIBRARY_UNSAFE},
        {"pin file a link",
         [](PinFolder &f, const std::string &) {
             f.put("real.pins", f.digest + "\n", 0644);
             unlink(f.dir.file("lib.pins").c_str());
             ASSERT_EQ(symlink("real.pins", f.dir.file("lib.pins").c_str()), 0);
         },
         PIN_PIN_FILE_UNSAFE},
        {"pin file a folder",
         [](PinFolder &f, const std::string &) {
             unlink(f.dir.file("lib.pins").c_str());
             ASSERT_EQ(mkdir(f.dir.file("lib.pins").c_str(), 0755), 0);
         },
         PIN_PIN_FILE_UNSAFE},
        {"library a folder",
         [](PinFolder &f, const std::string &) {
             unlink(f.dir.file("lib.so").c_str());
             ASSERT_EQ(mkdir(f.dir.file("lib.so").c_str(), 0755), 0);
         },
         PIN_LIBRARY_UNSAFE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh folder per case keeps one case's changes from carrying into the next.
        PinFolder f;
        c.change(f, upper);
        std::string bytes;
        EXPECT_EQ(f.check(&bytes), c.want);
        // Only a trusted library's bytes are handed over: the bytes checked.
        EXPECT_EQ(bytes, c.want == PIN_TRUSTED ? f.library : "<none>");
        // A second call without asking for the bytes must give the same verdict.
        EXPECT_EQ(f.check(), c.want) << "without wanting the bytes";
    }
}

TEST(PinCheck, StreamlinesLoaderByItsNames)
{
    // dlss_loader_trust checks sl.interposer.so against sl.interposer.pins in the given folder. A
    // missing library is reported before a missing pin file, and a null folder reads as no
    // library.
    PinFolder f;
    EXPECT_EQ(dlss_loader_trust(f.dir.path.c_str(), nullptr, nullptr), PIN_NO_LIBRARY);
    f.put("sl.interposer.so", f.library, 0755);
    EXPECT_EQ(dlss_loader_trust(f.dir.path.c_str(), nullptr, nullptr), PIN_NO_PIN_FILE);
    f.put("sl.interposer.pins", f.digest + "\n", 0644);
    EXPECT_EQ(dlss_loader_trust(f.dir.path.c_str(), nullptr, nullptr), PIN_TRUSTED);
    EXPECT_EQ(dlss_loader_trust(nullptr, nullptr, nullptr), PIN_NO_LIBRARY);
}

// ---- where the FidelityFX library is found -----------------------------------------

TEST(FfxLibrary, ProgramFolderThenLibraryPath)
{
    // The search looks in the program folder first and then in the path folders in order. In a, a
    // folder with the library's name does not count, and the path also holds an empty entry
    // between its two colons.
    tavo_test::TempDir exe, a, b, c;
    const std::string name = FFX_VK_LIBRARY_FILE;
    ASSERT_TRUE(tavo_test::write_file(b.file(name), "b"));
    ASSERT_TRUE(tavo_test::write_file(c.file(name), "c"));
    ASSERT_EQ(mkdir(a.file(name).c_str(), 0755), 0);   // a folder of that name is no library
    const std::string path = a.path + "::" + b.path + ":" + c.path;
    char found[4096] = "";
    ASSERT_TRUE(ffx_library_find(exe.path.c_str(), path.c_str(), found, sizeof found));
    EXPECT_EQ(std::string(found), b.file(name)) << "the first folder of the path that has it";
    ASSERT_TRUE(tavo_test::write_file(exe.file(name), "exe"));
    ASSERT_TRUE(ffx_library_find(exe.path.c_str(), path.c_str(), found, sizeof found));
    EXPECT_EQ(std::string(found), exe.file(name)) << "the program's folder first";
    // With no program folder, only the path is searched.
    ASSERT_TRUE(ffx_library_find(nullptr, c.path.c_str(), found, sizeof found));
    EXPECT_EQ(std::string(found), c.file(name));
    // Nowhere: this machine has no such library in its system folders.
    EXPECT_FALSE(ffx_library_find(a.path.c_str(), a.path.c_str(), found, sizeof found));
    // All-null arguments give false.
    EXPECT_FALSE(ffx_library_find(nullptr, nullptr, nullptr, 0));
}

}  // namespace
