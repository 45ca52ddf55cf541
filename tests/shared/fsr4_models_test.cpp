// FSR 4 Lite readiness as the runtime, the launcher and the options menu
// judge it: the four weight files in order, each of exactly 27392 bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/fsr4_models.h"
#include "tests/support/test_util.h"

namespace {

void write_weights(const std::string &root, const std::string &tier, size_t bytes)
{
    ASSERT_EQ(tavo_test::run({"/bin/mkdir", "-p", root + "/lite/" + tier}).exit_code, 0);
    ASSERT_TRUE(tavo_test::write_file(root + "/lite/" + tier + "/initializer.bin", std::string(bytes, 'w')));
}

TEST(Fsr4Models, FirstFailingFileInOrder)
{
    struct Case {
        const char *what;
        std::vector<std::pair<const char *, size_t>> files;
        fsr4_models_state want;
        const char *bad_tier;   // null: ready
    };
    const size_t ok = FSR4_LITE_WEIGHT_BYTES;
    const std::vector<Case> cases = {
        {"all four", {{"t1080_m0", ok}, {"t1080_m1", ok}, {"t2160_m0", ok}, {"t2160_m1", ok}}, FSR4_MODELS_READY, nullptr},
        {"none", {}, FSR4_MODELS_MISSING, "t1080_m0"},
        {"only t1080_m0", {{"t1080_m0", ok}}, FSR4_MODELS_MISSING, "t1080_m1"},
        {"last missing", {{"t1080_m0", ok}, {"t1080_m1", ok}, {"t2160_m0", ok}}, FSR4_MODELS_MISSING, "t2160_m1"},
        {"one byte long", {{"t1080_m0", ok}, {"t1080_m1", ok + 1}, {"t2160_m0", ok}, {"t2160_m1", ok}},
         FSR4_MODELS_INVALID, "t1080_m1"},
        {"one byte short before a missing one", {{"t1080_m0", ok - 1}}, FSR4_MODELS_INVALID, "t1080_m0"},
        {"the full model's size", {{"t1080_m0", 131072}}, FSR4_MODELS_INVALID, "t1080_m0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tavo_test::TempDir root;
        for (const auto &f : c.files) write_weights(root.path, f.first, f.second);
        char path[4200] = "untouched";
        EXPECT_EQ(fsr4_lite_models(root.path.c_str(), path, sizeof path), c.want);
        const std::string want_path = c.bad_tier ? root.path + "/lite/" + c.bad_tier + "/initializer.bin" : "";
        EXPECT_EQ(std::string(path), want_path);
    }
}

TEST(Fsr4Models, OddArguments)
{
    char path[16] = "x";
    EXPECT_EQ(fsr4_lite_models(nullptr, path, sizeof path), FSR4_MODELS_MISSING);
    EXPECT_STREQ(path, "");
    // The path is cut to the buffer; no buffer at all is fine.
    EXPECT_EQ(fsr4_lite_models("/nonexistent", path, sizeof path), FSR4_MODELS_MISSING);
    EXPECT_STREQ(path, "/nonexistent/li");
    EXPECT_EQ(fsr4_lite_models("/nonexistent", nullptr, 0), FSR4_MODELS_MISSING);
    // A folder where a weight file should be has no weight file's size.
    tavo_test::TempDir root;
    ASSERT_EQ(tavo_test::run({"/bin/mkdir", "-p", root.path + "/lite/t1080_m0/initializer.bin"}).exit_code, 0);
    EXPECT_EQ(fsr4_lite_models(root.path.c_str(), nullptr, 0), FSR4_MODELS_INVALID);
}

}  // namespace
