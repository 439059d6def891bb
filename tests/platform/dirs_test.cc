// The run and state directories: private to the user, never through a planted symlink.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "sim/kernel/dirs.h"

namespace {

mode_t mode_of(const std::string &path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// Catches a run directory that others can read, or one reached through a symlink.
TEST(DirsTest, RunDirectoriesArePrivate) {
    char templ[] = "/tmp/velka-dirs-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    std::string base = templ;
    std::string error;

    std::string nested = base + "/a/b/c";
    ASSERT_TRUE(sim::make_private_dir(nested, &error)) << error;
    EXPECT_EQ(mode_of(base + "/a"), 0700u);
    EXPECT_EQ(mode_of(nested), 0700u);

    std::string open_dir = base + "/open";
    ASSERT_EQ(mkdir(open_dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(open_dir.c_str(), 0755), 0);
    ASSERT_TRUE(sim::make_private_dir(open_dir, &error)) << error;
    EXPECT_EQ(mode_of(open_dir), 0700u);

    std::string link = base + "/link";
    ASSERT_EQ(symlink(open_dir.c_str(), link.c_str()), 0);
    EXPECT_FALSE(sim::make_private_dir(link, &error));

    std::filesystem::remove_all(base);
}

// Catches an explicit or environment run directory that is not honoured.
TEST(DirsTest, RunDirectoryChoice) {
    EXPECT_EQ(sim::choose_run_dir("/x/y", "b"), "/x/y");
    setenv("VELKA_RUN_DIR", "/from/env", 1);
    EXPECT_EQ(sim::choose_run_dir("", "b"), "/from/env");
    unsetenv("VELKA_RUN_DIR");
    setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
    EXPECT_EQ(sim::choose_run_dir("", "b"), "/run/user/7/velka/b");
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(sim::choose_run_dir("", "b"), "/tmp/velka-" + std::to_string(getuid()) + "/b");
    setenv("XDG_STATE_HOME", "/state", 1);
    EXPECT_EQ(sim::default_state_dir("b"), "/state/velka/b");
}

}  // namespace
