// The draw's fragment-shader step without a device: hunt mode stepping
// through the previous frame's fragment shaders on the hotkey words (from
// no step, clamped, reset, saved to skip_fs.txt), the skip list from the
// switch and the file (64 entries at most whatever the sources hold, long
// lines, an unreadable file), and when the heavy-shader list applies.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/nvn/vulkan/draw/vk_draw_internal.h"
#include "runtime/services/input.h"
#include "tests/support/test_util.h"

namespace {

// Each test gets a fresh directory, hunt state, skip list and frame counter.
struct Hunt : testing::Test {
    tavo_test::TempDir dir;
    std::string file = dir.file("skip_fs.txt");
    vk_hunt h{};
    vk_fs_list skip{};
    uint64_t frame = 0;
    // The hotkey globals are cleared so a request left by one test cannot reach the next.
    void SetUp() override { g_hunt_step = g_hunt_save = g_hunt_reset = 0; }
    // One presented frame that draws these fragment shaders.
    std::string frame_of(const std::vector<uint64_t> &fps)
    {
        testing::internal::CaptureStderr();
        // The first call with a new frame number starts the frame. The same-numbered calls before
        // each note mirror one call per draw.
        vk_hunt_frame(&h, ++frame, &skip, file.c_str());
        for (uint64_t fp : fps) {
            vk_hunt_frame(&h, frame, &skip, file.c_str());
            vk_hunt_note(&h, fp);
        }
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(Hunt, StepsThroughThePreviousFramesShaders)
{
    // The distinct nonzero shaders here are 0x10, 0x20 and 0x30. The expected lines number them
    // 1/3 to 3/3 in that order, so duplicates and 0 are not counted.
    const std::vector<uint64_t> scene = {0x30, 0x10, 0x10, 0x20, 0, 0x30};
    frame_of(scene);
    g_hunt_step = 1;
    EXPECT_EQ(frame_of(scene), "[hunt] 1/3: se salta el fragment shader 0000000000000010\n") << "+1 from no step";
    EXPECT_EQ(g_hunt_step, 0);
    EXPECT_EQ(h.current, 0x10u);
    g_hunt_step = 5;
    // A step of +5 from 1 stops at the last shader, 3/3.
    EXPECT_EQ(frame_of(scene), "[hunt] 3/3: se salta el fragment shader 0000000000000030\n") << "clamped";
    g_hunt_reset = 1;
    EXPECT_EQ(frame_of(scene), "[hunt] saltos desactivados\n");
    EXPECT_EQ(h.current, 0u);
    g_hunt_step = -1;
    // A step of -1 with no step chosen goes to the last shader.
    EXPECT_EQ(frame_of(scene), "[hunt] 3/3: se salta el fragment shader 0000000000000030\n") << "-1 from no step";
    g_hunt_step = -1;
    EXPECT_EQ(frame_of(scene), "[hunt] 2/3: se salta el fragment shader 0000000000000020\n");
    g_hunt_step = -10;
    // A step of -10 from 2 ends with h.step at 0, and the next frame prints nothing.
    frame_of(scene);
    EXPECT_EQ(h.step, 0);
    EXPECT_EQ(frame_of(scene), "") << "a request is taken once";
}

TEST_F(Hunt, AStepWaitsForShadersToStepThrough)
{
    g_hunt_step = 3;
    frame_of({});
    frame_of({});
    // With no shaders to step through, the request stays in the global.
    EXPECT_EQ(g_hunt_step, 3) << "nothing drawn: the request stays";
    frame_of({0x44});
    EXPECT_EQ(frame_of({0x44}), "[hunt] 1/1: se salta el fragment shader 0000000000000044\n")
        << "taken in the frame after the first shader was seen";
    EXPECT_EQ(g_hunt_step, 0);
    EXPECT_EQ(h.current, 0x44u);
}

TEST_F(Hunt, SaveWritesTheFileAndTheList)
{
    frame_of({0x5, 0x6});
    g_hunt_save = 1;
    EXPECT_EQ(frame_of({0x5, 0x6}), "") << "nothing chosen: nothing saved";
    EXPECT_FALSE(tavo_test::file_exists(file));
    g_hunt_step = 2;
    frame_of({0x5, 0x6});
    g_hunt_save = 1;
    // Step 2 picks 0x6. Saving appends it to the file and the skip list, then sets the step to -1
    // and current to 0.
    EXPECT_EQ(frame_of({0x5, 0x6}), "[hunt] GUARDADO en skip_fs.txt: fragment shader 0000000000000006\n");
    EXPECT_EQ(tavo_test::read_file(file), "0000000000000006\n");
    EXPECT_TRUE(vk_fs_list_has(&skip, 0x6));
    EXPECT_EQ(h.step, -1);
    EXPECT_EQ(h.current, 0u);
}

TEST_F(Hunt, AFullListTakesNoSave)
{
    // Fills the list to its maximum with distinct values, 0x100 and up.
    for (uint64_t i = 1; i <= VK_FS_LIST_MAX; i++) vk_fs_list_add(&skip, i << 8);
    frame_of({0x7});
    g_hunt_step = 1;
    frame_of({0x7});
    g_hunt_save = 1;
    EXPECT_EQ(frame_of({0x7}), "");
    EXPECT_EQ(skip.n, VK_FS_LIST_MAX);
    EXPECT_FALSE(tavo_test::file_exists(file));
}

TEST_F(Hunt, AFrameKeepsFiveHundredTwelveShaders)
{
    std::vector<uint64_t> many;
    // Feeds 600 distinct shaders; the next frame keeps only VK_HUNT_MAX of them as candidates.
    for (uint64_t i = 1; i <= 600; i++) many.push_back(i);
    frame_of(many);
    frame_of({});
    EXPECT_EQ(h.candidate_count, VK_HUNT_MAX);
}

TEST(FragmentSkipList, SixtyFourAtMostFromEverySource)
{
    tavo_test::TempDir dir;
    std::string text = ",,";
    for (int i = 1; i <= 70; i++) {
        char hex[24];
        // Empty fields come before every value, and three commas precede every third value. The 70
        // values start at 0x10, and the parse keeps the first VK_FS_LIST_MAX in order.
        std::snprintf(hex, sizeof hex, "%s%x", i % 3 ? "," : ",,,", i * 16);
        text += hex;
    }
    vk_fs_list l{};
    vk_fs_list_parse(&l, text.c_str());
    EXPECT_EQ(l.n, VK_FS_LIST_MAX);
    EXPECT_EQ(l.v[0], 0x10u);

    // The file holds "0", a 200-character line of f's, ab, and 100 decimal-looking lines. The list
    // already has two entries from the switch text "1,2", so the file can add 62.
    std::string lines = "0\n" + std::string(200, 'f') + "\n00000000000000ab\n";
    for (int i = 1; i <= 100; i++) lines += std::to_string(1000 + i) + "\n";
    tavo_test::write_file(dir.file("skip_fs.txt"), lines);
    vk_fs_list f{};
    vk_fs_list_parse(&f, "1,2");
    testing::internal::CaptureStderr();
    vk_fs_list_read_file(&f, dir.file("skip_fs.txt").c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.n, VK_FS_LIST_MAX);
    EXPECT_EQ(f.v[2], 0xffffffffffffffffu) << "a long line's first 127 characters";
    EXPECT_EQ(f.v[3], 0xabu) << "the rest of the long line is no value of its own";
    EXPECT_EQ(tavo_test::lines_with(err, "[hunt] skip_fs.txt: ").size(), (size_t)VK_FS_LIST_MAX - 2);
    EXPECT_EQ(tavo_test::lines_with(err, "[hunt] skip_fs.txt: ")[1],
              "[hunt] skip_fs.txt: fragment shader 00000000000000ab se salta siempre");

    vk_fs_list none{};
    // A directory named like the file and a missing file both leave the list empty.
    mkdir(dir.file("folder.txt").c_str(), 0755);
    vk_fs_list_read_file(&none, dir.file("folder.txt").c_str());
    vk_fs_list_read_file(&none, dir.file("missing.txt").c_str());
    EXPECT_EQ(none.n, 0) << "unreadable or missing: ignored";
}

TEST(FragmentSkipList, HeavyShadersOnAmdIntegratedGpus)
{
    // AMD's PCI vendor ID and one other vendor's ID.
    constexpr uint32_t AMD = 0x1002, OTHER = 0x10de;
    constexpr int INTEGRATED = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, DISCRETE = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    struct row {
        const char *env;
        int keep_setting;
        uint32_t vendor;
        int type, want;
    } rows[] = {
        {nullptr, 0, AMD, INTEGRATED, 1}, {nullptr, 1, AMD, INTEGRATED, 0}, {"0", 1, AMD, INTEGRATED, 1},
        {"1", 0, AMD, INTEGRATED, 0},     {"yes", 0, AMD, INTEGRATED, 1},   {nullptr, 0, AMD, DISCRETE, 0},
        {nullptr, 0, OTHER, INTEGRATED, 0},
    };
    for (const row &r : rows)
        EXPECT_EQ(vk_amd_heavy_rule(r.env, r.keep_setting, r.vendor, r.type), r.want)
            << (r.env ? r.env : "unset") << " " << r.keep_setting << " " << r.vendor << " " << r.type;
}

}  // namespace
