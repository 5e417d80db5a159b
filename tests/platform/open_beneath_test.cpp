// Opening beneath a folder: the kernel's way and the walk that stands in for it where
// the kernel has no openat2 give the same answer for every path, links that lead out
// refused alike.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/open_beneath.h"
#include "tests/support/temp_device.h"

namespace fs = std::filesystem;

namespace {

using Open = int (*)(int, const std::string&, int, mode_t);

// A folder "inside" in a folder that holds a secret, with links of every kind.
class OpenBeneathTest : public ::testing::TestWithParam<Open> {
 protected:
  void SetUp() override {
    t.Write("secret", "outside");
    t.Write("inside/a/file", "inside");
    fs::create_directory_symlink("..", t.Host("inside/a/up"));
    fs::create_directory_symlink("a", t.Host("inside/in"));
    fs::create_symlink("file", t.Host("inside/a/same"));
    fs::create_directory_symlink("/", t.Host("inside/absolute"));
    fs::create_symlink("../secret", t.Host("inside/out"));
    fs::create_symlink("../../secret", t.Host("inside/a/deep_out"));
    fs::create_symlink("nowhere", t.Host("inside/dangling"));
    fs::create_symlink("loop2", t.Host("inside/loop1"));
    fs::create_symlink("loop1", t.Host("inside/loop2"));
    folder = ::open(t.Host("inside").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
  }
  void TearDown() override { ::close(folder); }

  // The host entry a descriptor stands for, as (device, inode).
  static std::pair<dev_t, ino_t> Identity(int fd) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return {st.st_dev, st.st_ino};
  }
  static std::pair<dev_t, ino_t> Identity(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {st.st_dev, st.st_ino};
  }

  // What one path opened as: the host entry it reaches, or the errno of its refusal.
  struct Case {
    const char* path;
    int flags;
    const char* reaches;  // relative to the test's root, or nullptr
    int err;
  };
  void ExpectOpened(const Case& c, int fd) const {
    if (c.reaches == nullptr) {
      EXPECT_LT(fd, 0);
      EXPECT_EQ(errno, c.err) << std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return;
    }
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(Identity(fd), Identity(t.Host(c.reaches)));
    ::close(fd);
  }

  TempDevice t;
  int folder = -1;
};

TEST_P(OpenBeneathTest, ReachesWhatLiesBeneathAndRefusesWhatLeadsOut) {
  const Case cases[] = {
      {"a/file", O_RDONLY, "inside/a/file", 0},
      {"in/file", O_RDONLY, "inside/a/file", 0},
      {"a/same", O_RDONLY, "inside/a/file", 0},
      {"a/up/a/file", O_RDONLY, "inside/a/file", 0},
      {"in/../a/file", O_RDONLY, "inside/a/file", 0},
      {"a/./file", O_RDONLY, "inside/a/file", 0},
      {"in", O_PATH | O_DIRECTORY, "inside/a", 0},
      {"a/up", O_PATH | O_DIRECTORY, "inside", 0},
      {"", O_PATH | O_DIRECTORY, "inside", 0},
      {"out", O_RDONLY, nullptr, EXDEV},
      {"a/deep_out", O_RDONLY, nullptr, EXDEV},
      {"absolute/etc", O_PATH, nullptr, EXDEV},
      {"../secret", O_RDONLY, nullptr, EXDEV},
      {"a/up/..", O_PATH | O_DIRECTORY, nullptr, EXDEV},
      {"dangling", O_RDONLY, nullptr, ENOENT},
      {"loop1", O_RDONLY, nullptr, ELOOP},
      {"a/file/x", O_RDONLY, nullptr, ENOTDIR},
      {"a/file", O_PATH | O_DIRECTORY, nullptr, ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    ExpectOpened(c, GetParam()(folder, c.path, c.flags, 0));
  }
}

TEST_P(OpenBeneathTest, CreatesBeneathThroughALinkInsideAndNeverOutside) {
  const int made = GetParam()(folder, "in/new", O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(made, 0) << std::strerror(errno);
  ::close(made);
  EXPECT_TRUE(t.Exists("inside/a/new"));
  fs::create_symlink("../made-inside", t.Host("inside/a/to-be-made"));
  const int followed = GetParam()(folder, "a/to-be-made", O_WRONLY | O_CREAT, 0644);
  EXPECT_GE(followed, 0) << std::strerror(errno);
  if (followed >= 0) ::close(followed);
  EXPECT_TRUE(t.Exists("inside/made-inside"));
  fs::create_symlink("../../made-outside", t.Host("inside/a/escape"));
  EXPECT_LT(GetParam()(folder, "a/escape", O_WRONLY | O_CREAT, 0644), 0);
  EXPECT_EQ(errno, EXDEV);
  EXPECT_FALSE(t.Exists("made-outside"));
}

// The one-step way for paths that cross no link, which the device takes first: every
// other path is left to the ways above (ELOOP), a name of another letter case too (ENOENT).
using OpenBeneathWithoutLinksTest = OpenBeneathTest;

TEST_F(OpenBeneathWithoutLinksTest, ReachesOnlyWhatNoLinkLeadsTo) {
  const Case cases[] = {
      {"a/file", O_RDONLY, "inside/a/file", 0},
      {"a", O_PATH | O_DIRECTORY, "inside/a", 0},
      {"", O_PATH | O_DIRECTORY, "inside", 0},
      {"in/file", O_RDONLY, nullptr, ELOOP},
      {"a/same", O_RDONLY, nullptr, ELOOP},
      {"a/up/a/file", O_RDONLY, nullptr, ELOOP},
      {"out", O_RDONLY, nullptr, ELOOP},
      {"../secret", O_RDONLY, nullptr, EXDEV},
      {"A/file", O_RDONLY, nullptr, ENOENT},
      {"a/file", O_PATH | O_DIRECTORY, nullptr, ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    const int fd = platform::OpenBeneathWithoutLinks(folder, c.path, c.flags);
    if (fd < 0 && errno == ENOSYS) GTEST_SKIP() << "the kernel has no openat2";
    ExpectOpened(c, fd);
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, OpenBeneathTest,
                         ::testing::Values(&platform::OpenBeneathByKernel, &platform::OpenBeneathByWalk,
                                           &platform::OpenBeneath),
                         [](const ::testing::TestParamInfo<Open>& info) {
                           return std::string(info.index == 0 ? "Kernel" : info.index == 1 ? "Walk" : "Either");
                         });

}  // namespace
