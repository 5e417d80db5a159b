// Staging one downloaded file: a record is only ever made for a whole file on the disk.
#include <gtest/gtest.h>

#include <optional>

#include "tests/support/temp_device.h"
#include "updater/staging/stage_file.h"

namespace {

TEST(StageDownloadedFile, ARecordIsMadeOnlyForAWholeFile) {
  const struct {
    const char* what;
    const char* content;  // null: no file
    std::optional<std::int64_t> expected;
    platform::ErrorKind kind;  // None: staged
  } cases[] = {
      {"of the size its download brought", "12345", 5, platform::ErrorKind::None},
      {"of any size, none expected", "12345", std::nullopt, platform::ErrorKind::None},
      {"an empty file of size 0", "", 0, platform::ErrorKind::None},
      {"shorter than it must be", "1234", 5, platform::ErrorKind::Invalid},
      {"longer than it must be", "123456", 5, platform::ErrorKind::Invalid},
      {"missing", nullptr, 5, platform::ErrorKind::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDevice t;
    t.MakeFolder("Windows/Temp");
    if (c.content) t.Write("Windows/Temp/a.exe", c.content);
    const platform::Result<formats::StagedFile> staged =
        staging::StageDownloadedFile(t.device(), u"\\windows\\temp\\a.exe", u"a.exe", u"\\Program Files\\Viewer\\", c.expected);
    EXPECT_EQ(staged.kind(), c.kind) << staged.error().Describe();
    if (staged.ok()) {
      EXPECT_EQ(*staged, (formats::StagedFile{u"a.exe", u"\\Program Files\\Viewer\\"}));
    }
  }
}

}  // namespace
