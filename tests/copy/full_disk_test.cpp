// A nearly full device: the boot copy needs no room for a second copy of a staged file.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>

#include "updater/staging/post_reset_copier.h"
#include "platform/boot.h"
#include "tests/copy/copier_device.h"

namespace fs = std::filesystem;

namespace {

// The device is a small tmpfs of its own, with copy.exe installed and a staged
// installation whose file is larger than the space left beside it.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string size = "size=" + std::to_string(fs::file_size(COPY_EXE) + (1 << 20));
    if (::mount("tmpfs", t.root().c_str(), "tmpfs", 0, size.c_str()) != 0)
      GTEST_SKIP() << "a full disk is a small file system of its own, and mounting a tmpfs is refused here: "
                   << std::strerror(errno);
    mounted_ = true;
    InstallCopier(t);
    t.Write("Program Files/App/app.exe", "old app");
    t.Write("Windows/Temp/postresetcopy.ini", "app.exe\n\\Program Files\\App\\\n");
    staged_ = std::string(FreeBytes() * 2 / 3, 'n');
    t.Write("Windows/Temp/app.exe", staged_);
    ASSERT_EQ(t.Read("Windows/Temp/app.exe").size(), staged_.size());
    ASSERT_GT(staged_.size(), FreeBytes()) << "a copy would fit";
  }
  void TearDown() override {
    if (mounted_) ::umount2(t.root().c_str(), MNT_DETACH);
  }

  std::uintmax_t FreeBytes() const { return fs::space(t.root()).available; }
  ino_t Inode(const std::string& relative) const {
    struct stat st {};
    return ::stat(t.Host(relative).c_str(), &st) == 0 ? st.st_ino : 0;
  }

  TempDevice t;
  std::string staged_;
  bool mounted_ = false;
};

TEST_F(FullDisk, TheCopierRenamesTheStagedFileIntoPlace) {
  const ino_t staged = Inode("Windows/Temp/app.exe");
  const staging::CopyRun run = staging::ApplyPostResetCopy(t.device());
  EXPECT_TRUE(run.failed.empty());
  EXPECT_EQ(run.copied.size(), 1u);
  EXPECT_EQ(Inode("Program Files/App/app.exe"), staged);  // the same file, not a copy
  EXPECT_FALSE(t.Exists("Windows/Temp/app.exe"));
}

TEST_F(FullDisk, ABootAppliesTheStagedInstallation) {
  const std::vector<platform::BootStep> steps = platform::BootDevice(t.device());
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].problem, "");
  EXPECT_TRUE(t.Read("Program Files/App/app.exe") == staged_);
  EXPECT_EQ(ProductFiles(t), "Program Files/App/app.exe\n");
  EXPECT_EQ(t.Read("updater.log"), "<missing>");
}

}  // namespace
