// The environment rows of the Diagnostics page: adding focuses the first
// empty row or appends one up to 32, removing keeps the order, and rows
// with invalid names stay in the editor but never reach tavo_env.ini.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "launcher/launcher_pages.h"
#include "tests/launcher/launcher_test_util.h"

namespace {

// Replaces all rows; each value is "v_" plus its name, so names() can check that values moved
// together with their names.
void set_rows(launcher_settings &s, const std::vector<std::string> &names)
{
    s.env_count = 0;
    for (const std::string &n : names) {
        env_entry &e = s.env_entries[s.env_count++];
        e = env_entry{};
        strcpy(e.name, n.c_str());
        strcpy(e.value, ("v_" + n).c_str());
    }
}

std::vector<std::string> names(const launcher_settings &s)
{
    std::vector<std::string> out;
    for (int i = 0; i < s.env_count; i++) {
        out.push_back(s.env_entries[i].name);
        // An empty name must have an empty value, and any other row must still hold its own name's
        // value.
        EXPECT_EQ(std::string(s.env_entries[i].value), out.back().empty() ? "" : "v_" + out.back()) << i;
    }
    return out;
}

TEST(LauncherEnvRows, AddFocusesAnEmptyRowOrAppendsUpToTheLimit)
{
    LauncherRoot root;
    launcher_settings &s = g_launcher.settings;
    set_rows(s, {"A", "B"});
    // With no empty row, a row is appended at index 2.
    EXPECT_EQ(env_add_row(s), 2);
    EXPECT_EQ(s.env_count, 3);
    // The empty row just appended is focused again rather than another being added.
    EXPECT_EQ(env_add_row(s), 2) << "the empty row is focused again, none added";
    EXPECT_EQ(s.env_count, 3);
    strcpy(s.env_entries[2].name, "C");
    strcpy(s.env_entries[2].value, "v_C");
    set_rows(s, {"A", "", "C", ""});
    // Of the two empty rows, the first one (index 1) is returned.
    EXPECT_EQ(env_add_row(s), 1) << "the first empty row";
    while (s.env_count < LAUNCHER_ENV_MAX) set_rows(s, std::vector<std::string>(s.env_count + 1, "X"));
    // At the limit, nothing is added and -1 is returned.
    EXPECT_EQ(env_add_row(s), -1);
    EXPECT_EQ(s.env_count, LAUNCHER_ENV_MAX);
}

TEST(LauncherEnvRows, RemoveKeepsTheOrder)
{
    LauncherRoot root;
    launcher_settings &s = g_launcher.settings;
    const struct {
        std::vector<std::string> rows;
        int remove;
        std::vector<std::string> left;
    } cases[] = {
        {{"A", "B", "C"}, 1, {"A", "C"}},
        {{"A", "B", "C"}, 0, {"B", "C"}},
        {{"A", "B", "C"}, 2, {"A", "B"}},
        {{"A"}, 0, {}},
        {{"A", "B"}, 2, {"A", "B"}},
        {{"A", "B"}, -1, {"A", "B"}},
    };
    for (const auto &c : cases) {
        set_rows(s, c.rows);
        env_remove_row(s, c.remove);
        EXPECT_EQ(names(s), c.left) << c.remove;
    }
    // In a full list, removing the first row shifts every later row down by one; the last row
    // checks that the shift reaches the end.
    set_rows(s, std::vector<std::string>(LAUNCHER_ENV_MAX, "X"));
    strcpy(s.env_entries[LAUNCHER_ENV_MAX - 1].name, "LAST");
    env_remove_row(s, 0);
    EXPECT_EQ(s.env_count, LAUNCHER_ENV_MAX - 1);
    EXPECT_STREQ(s.env_entries[LAUNCHER_ENV_MAX - 2].name, "LAST");
}

TEST(LauncherEnvRows, InvalidNamesStayButAreNotWritten)
{
    LauncherRoot root;
    launcher_settings &s = g_launcher.settings;
    set_rows(s, {"GOOD_1", "", "9BAD", "ALSO_OK"});
    EXPECT_TRUE(env_has_invalid_name(s));
    // Saving writes only the valid names, and also drops the empty row from the editor.
    ASSERT_TRUE(save_settings());
    const std::string env = tavo_test::read_file(root.file("tavo_env.ini"));
    EXPECT_NE(env.find("GOOD_1=v_GOOD_1\n"), std::string::npos) << env;
    EXPECT_NE(env.find("ALSO_OK=v_ALSO_OK\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("9BAD"), std::string::npos) << env;
    EXPECT_EQ(names(s), (std::vector<std::string>{"GOOD_1", "9BAD", "ALSO_OK"}))
        << "the editor keeps invalid rows; saving drops the empty one";
    set_rows(s, {"GOOD_1", ""});
    // Only the empty row and a valid name: no invalid name is reported.
    EXPECT_FALSE(env_has_invalid_name(s)) << "an empty name is not reported";
}

} // namespace
