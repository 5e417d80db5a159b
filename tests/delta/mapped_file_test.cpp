#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/delta/generated_files.h"
#include "tests/support/temp_device.h"
#include "updater/delta/mapped_file.h"

namespace delta {
namespace {

using platform::ErrorKind;
using platform::Result;

TEST(MappedFile, ShowsTheWholeFile) {
  TempDevice folder;
  for (const std::string& bytes : {std::string(), std::string("x"), RandomBytes(1234567, 1)}) {
    folder.Write("file", bytes);
    const Result<MappedFile> mapped = MappedFile::Open(folder.Host("file"));
    ASSERT_TRUE(mapped.ok()) << mapped.error().Describe();
    EXPECT_EQ(mapped->size(), bytes.size());
    EXPECT_TRUE(mapped->bytes() == bytes);
  }
}

TEST(MappedFile, RefusesWhatIsNotARegularFileAndNamesIt) {
  TempDevice folder;
  folder.MakeFolder("folder");
  ASSERT_EQ(::mkfifo(folder.Host("fifo").c_str(), 0600), 0);
  for (const char* name : {"missing", "folder", "fifo"}) {
    SCOPED_TRACE(name);
    const Result<MappedFile> mapped = MappedFile::Open(folder.Host(name));  // a FIFO must not block
    ASSERT_FALSE(mapped.ok());
    EXPECT_EQ(mapped.kind(), ErrorKind::Io);
    EXPECT_NE(mapped.error().Describe().find(folder.Host(name).string()), std::string::npos)
        << mapped.error().Describe();
  }
}

// The caller opens the file where it may (on a device, through the device layer) and
// closes it at once; the view stays, and moves without being unmapped twice.
TEST(MappedFile, OutlivesItsDescriptorAndMoves) {
  TempDevice folder;
  const std::string bytes = RandomBytes(100000, 2);
  folder.Write("file", bytes);
  const int fd = ::open(folder.Host("file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Result<MappedFile> mapped = MappedFile::OfDescriptor(fd, "file");
  ::close(fd);
  ASSERT_TRUE(mapped.ok()) << mapped.error().Describe();

  MappedFile moved = std::move(mapped).value();
  EXPECT_TRUE(moved.bytes() == bytes);
  MappedFile other = std::move(MappedFile::Open(folder.Host("file")).value());
  other = std::move(moved);
  EXPECT_TRUE(other.bytes() == bytes);
  EXPECT_EQ(moved.size(), 0u);  // NOLINT: a moved-from view is empty by design
}

}  // namespace
}  // namespace delta
