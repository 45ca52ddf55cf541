/*
 * SetUp saves the working folder and moves into the fixture's own TempDir, so relative paths such
 * as cache/kbicons resolve there; TearDown moves back. put writes a layout file under
 * romfs/menu/image and returns its full path. make passes that path to kbicons_make and keeps
 * three things: the bytes, whether a result came, and the captured standard error. cache_files
 * lists what was cached. put depends on SetUp, which creates its folders and sets images.
 */
#pragma once
// The keyboard-icon tests' fixture: a working folder of its own (the cache
// goes under it), a game RomFS folder in it, bindings cleared, and a call of
// kbicons_make with its standard error and result.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "runtime/game/kbicons.h"
#include "runtime/game/kbicons_internal.h"
#include "runtime/services/bind.h"
#include "tests/runtime/game/kbicons_kit.h"
#include "tests/support/test_util.h"

class KbiconsTest : public testing::Test {
protected:
    tavo_test::TempDir dir;
    std::string old_cwd;
    std::string images;

    void SetUp() override
    {
        // getcwd returns null if the path does not fit in 4096 bytes, and the assert stops the
        // test then.
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        old_cwd = cwd;
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        // mkdir does not create parents, so the three folders are listed parent first; the return
        // is ignored, so a folder that already exists is left as it is.
        for (const char *d : {"romfs", "romfs/menu", "romfs/menu/image"}) mkdir(d, 0755);
        images = dir.path + "/romfs/menu/image/";
        // Every slot of both binding columns is set to 0, the code the label tests treat as
        // unbound.
        std::memset(g_bind_key, 0, sizeof(uint16_t) * BIND_SLOT_COUNT);
        std::memset(g_bind_key2, 0, sizeof(uint16_t) * BIND_SLOT_COUNT);
        g_mouse_look = 0;
        unsetenv("TAVO_KBICONS_DUMP");
        // Reset here and again in TearDown, so a font list or key rows set by one test do not
        // carry into the next.
        kbicons_font_candidates(nullptr, 0);
        kbicons_set_key_rows(nullptr, 0);
    }
    void TearDown() override
    {
        unsetenv("TAVO_KBICONS_DUMP");
        kbicons_set_key_rows(nullptr, 0);
        kbicons_font_candidates(nullptr, 0);
        EXPECT_EQ(chdir(old_cwd.c_str()), 0);
    }

    std::string put(const std::string &name, const std::vector<uint8_t> &bytes)
    {
        const std::string path = images + name;
        EXPECT_TRUE(tavo_test::write_file(path, std::string(bytes.begin(), bytes.end())));
        return path;
    }

    struct made {
        std::vector<uint8_t> bytes;
        bool served = false;
        std::string log;
    };
    static made make(const std::string &path)
    {
        made m;
        // A sentinel: when there is no result, the check below shows kbicons_make did not write
        // the length.
        uint64_t size = 0x5a5a;
        testing::internal::CaptureStderr();
        void *p = kbicons_make(path.c_str(), &size);
        m.log = testing::internal::GetCapturedStderr();
        m.served = p != nullptr;
        // The bytes are copied out before the buffer is freed below; freeing a null pointer does
        // nothing.
        if (p) m.bytes.assign((uint8_t *)p, (uint8_t *)p + size);
        if (!p) {
            EXPECT_EQ(size, 0x5a5au) << "the length is left alone without a result";
        }
        std::free(p);
        return m;
    }

    // The cache folder's file names.
    static std::vector<std::string> cache_files()
    {
        std::vector<std::string> out;
        // A relative path, resolved in the fixture's folder; with no cache folder the list is
        // empty.
        if (DIR *d = opendir("cache/kbicons")) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.') out.push_back(e->d_name);
            closedir(d);
        }
        return out;
    }
};
