// The device root as a wall against what a hostile device holds: links swapped in
// while the programs write, links inside the device that lead into the client's
// folder, files that are not what they seem (FIFOs, sockets, hard links, huge sparse
// files) and paths past the file system's limits.
#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

#include "platform/device.h"
#include "platform/device_lock.h"
#include "platform/text.h"
#include "tests/support/odd_files.h"
#include "tests/support/temp_device.h"

namespace fs = std::filesystem;

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

platform::Status Opened(platform::Result<int> fd) {
  if (!fd.ok()) return fd.error();
  ::close(*fd);
  return platform::Status::Ok();
}

// A folder the device writes into is exchanged, again and again, with a link to a
// folder outside the device (renameat2 RENAME_EXCHANGE on a thread), while every kind
// of write goes on through it. Each write lands inside the device or is refused (as
// leading out, or as finding no folder where a link stood a moment before); not one
// byte lands outside.
TEST(DeviceWall, AFolderSwappedWithALinkOutWhileTheDeviceWritesLetsNothingOut) {
  TempDevice t;
  TempDevice outside;
  t.MakeFolder("Viewer/data");
  t.Write("src", "staged");
  fs::create_directory_symlink(outside.root(), t.Host("Viewer/swap"));
  const platform::Device& d = t.device();

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    const int folder = ::open(t.Host("Viewer").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    constexpr long kMostSwaps = 50'000'000;  // bounded, whatever the writer does
    while (!stop.load() && swaps.load() < kMostSwaps) {
      if (::renameat2(folder, "data", folder, "swap", RENAME_EXCHANGE) != 0) break;
      swaps.fetch_add(1);
    }
    ::close(folder);
  });
  const std::function<platform::Status(const std::u16string&)> writes[] = {
      [&](const std::u16string& name) { return d.WriteFile(name, "written"); },
      [&](const std::u16string& name) { return d.AppendToFile(name, "appended"); },
      [&](const std::u16string& name) { return d.WriteFileAtomically(name, "replaced"); },
      [&](const std::u16string& name) { return d.CopyFileReplacing(u"\\src", name); },
      [&](const std::u16string& name) { return d.CreateFolders(name + u"\\sub"); },
      [&](const std::u16string& name) {
        platform::Result<int> fd = d.CreateFileForWriting(name);
        if (fd.ok()) ::close(*fd);
        return fd.ok() ? platform::Status::Ok() : fd.error();
      },
  };
  int landed = 0, refused = 0;
  for (int i = 0; i < 3000; ++i) {
    const platform::Status status = writes[i % std::size(writes)](u"\\Viewer\\data\\f" + platform::Widen(std::to_string(i)));
    (status.ok() ? landed : refused) += 1;
  }
  stop = true;
  swapper.join();

  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(landed, 0);
  EXPECT_EQ(outside.Listing(), "");
  std::printf("%ld swaps; %d writes landed inside, %d refused\n", swaps.load(), landed, refused);
}

// A link inside the device is followed to where it leads, which is what a rule about
// folders has to compare; a link out is no place on the device.
TEST(DeviceWall, AResolvedPathNamesTheFolderALinkInsideLeadsTo) {
  TempDevice t;
  t.MakeFolder("Program Files/Updater");
  t.MakeFolder("Program Files/Viewer");
  TempDevice outside;
  fs::create_directory_symlink("../Updater", t.Host("Program Files/Viewer/data"));
  fs::create_directory_symlink(t.Host("Program Files/Updater"), t.Host("Program Files/Viewer/absolute"));
  fs::create_directory_symlink(outside.root(), t.Host("Program Files/Viewer/out"));
  const struct {
    const char16_t* path;
    const char16_t* resolved;  // nullptr: outside the device
  } cases[] = {
      {u"\\program files\\viewer\\DATA", u"\\Program Files\\Updater"},
      {u"\\Program Files\\Viewer\\data\\copy.exe", u"\\Program Files\\Updater\\copy.exe"},
      {u"\\Program Files\\Viewer\\absolute\\new\\x.dll", u"\\Program Files\\Updater\\new\\x.dll"},
      {u"\\Program Files\\Viewer\\bin\\..\\plain", u"\\Program Files\\Viewer\\plain"},
      {u"\\", u"\\"},
      {u"\\Program Files\\Viewer\\out\\x.dll", nullptr},
  };
  for (const auto& c : cases) {
    const platform::Result<std::u16string> resolved = t.device().ResolvedDevicePath(c.path);
    if (c.resolved == nullptr) {
      EXPECT_EQ(resolved.error().kind(), platform::ErrorKind::OutsideDevice) << platform::Narrow(c.path);
    } else {
      ASSERT_TRUE(resolved.ok()) << platform::Narrow(c.path) << ": " << resolved.error().message();
      EXPECT_EQ(platform::Narrow(*resolved), platform::Narrow(c.resolved));
    }
  }
}

// The files the system reads or writes in place, each made into what a hostile device
// may hold there. Each is refused at once, naming the file and why; nothing outside
// the device changes; nothing waits for a writer or reader that never comes.
TEST(DeviceWall, OddFilesAreRefusedWithTheirNameWithoutWaiting) {
  const struct {
    const char* what;
    OddFile odd;
    std::function<platform::Status(const platform::Device&, const std::u16string&)> use;
    const char* reason;
  } cases[] = {
      {"read a FIFO", OddFile::Fifo, [](auto& d, auto& p) { return d.ReadFile(p).error(); }, "it is a FIFO"},
      {"append to a FIFO", OddFile::Fifo, [](auto& d, auto& p) { return d.AppendToFile(p, "line\n"); }, "FIFO"},
      {"rewrite a FIFO", OddFile::Fifo, [](auto& d, auto& p) { return d.WriteFile(p, "new"); }, "FIFO"},
      {"read a socket", OddFile::Socket, [](auto& d, auto& p) { return d.ReadFile(p).error(); }, "it is a socket"},
      {"open a FIFO to map it", OddFile::Fifo, [](auto& d, auto& p) { return Opened(d.OpenForReading(p)); },
       "it is a FIFO"},
      {"open a socket to map it", OddFile::Socket, [](auto& d, auto& p) { return Opened(d.OpenForReading(p)); },
       "it is a socket"},
      {"append to a socket", OddFile::Socket, [](auto& d, auto& p) { return d.AppendToFile(p, "x"); }, "socket"},
      {"append to a hard link", OddFile::HardLink, [](auto& d, auto& p) { return d.AppendToFile(p, "x"); },
       "hard links"},
      {"rewrite a hard link", OddFile::HardLink, [](auto& d, auto& p) { return d.WriteFile(p, "x"); }, "hard links"},
      {"create over a hard link", OddFile::HardLink, [](auto& d, auto& p) { return Opened(d.CreateFileForWriting(p)); },
       "hard links"},
      {"read a huge sparse file", OddFile::Sparse1GiB, [](auto& d, auto& p) { return d.ReadFile(p).error(); },
       "larger than 16 MiB"},
      {"read a sparse file past a small cap", OddFile::Sparse1GiB,
       [](auto& d, auto& p) { return d.ReadFile(p, 64 * 1024).error(); }, "larger than 64 KiB"},
  };
  const char* const places[] = {"updater.log",
                                "Program Files/Viewer/version.info",
                                "Windows/Temp/postresetcopy.ini",
                                "Program Files/Updater/self.tmp",
                                "Program Files/Updater/accepted.serials",
                                "Program Files/Updater/update.pub"};
  for (const auto& c : cases) {
    for (const char* place : places) {
      SCOPED_TRACE(std::string(c.what) + " at " + place);
      TempDevice t;
      TempDevice outside;
      outside.Write("secret", "outside");
      t.MakeFolder(fs::path(place).parent_path().string());
      const fs::path host = t.Host(place);
      const OddFileMade made(c.odd, host, outside.Host("secret"));
      ASSERT_TRUE(made.ok());
      const platform::Status status = c.use(t.device(), u"\\" + platform::Widen(place));
      ASSERT_FALSE(status.ok());
      EXPECT_TRUE(Contains(status.message(), host.string())) << status.message();
      EXPECT_TRUE(Contains(status.message(), c.reason)) << status.message();
      EXPECT_EQ(outside.Read("secret"), "outside");
    }
  }

  // At the cap is still within it.
  TempDevice t;
  t.Write("exact", std::string(64 * 1024, 'x'));
  EXPECT_TRUE(t.device().ReadFile(u"\\exact", 64 * 1024).ok());
}

// A staged file that is a hard link to a file outside the device is put in place as a
// copy of its own: the outside file keeps its mode, and what it later holds never
// becomes the target's.
TEST(DeviceWall, AHardLinkedStagedFileIsCopiedNotMoved) {
  TempDevice t;
  TempDevice outside;
  outside.Write("secret", "staged");
  fs::permissions(outside.Host("secret"), fs::perms::owner_read | fs::perms::owner_write);
  t.MakeFolder("Windows/Temp");
  t.MakeFolder("App");
  ASSERT_EQ(::link(outside.Host("secret").c_str(), t.Host("Windows/Temp/app.exe").c_str()), 0);
  ASSERT_TRUE(t.device().MoveFileReplacing(u"\\Windows\\Temp\\app.exe", u"\\App\\app.exe").ok());
  EXPECT_EQ(t.Read("App/app.exe"), "staged");
  EXPECT_EQ(fs::hard_link_count(t.Host("App/app.exe")), 1u);
  EXPECT_EQ(fs::status(outside.Host("secret")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// A path as deep as the file system takes is made, written and read through the
// device; one past its limits is refused before anything is made.
TEST(DeviceWall, DeepPathsWorkAndPathsPastTheLimitsAreRefusedWithNothingMade) {
  TempDevice t;
  std::u16string deep;
  for (int i = 0; i < 1000; ++i) deep += u"\\a";  // 2,000 characters
  ASSERT_TRUE(t.device().CreateFolders(deep).ok());
  ASSERT_TRUE(t.device().WriteFile(deep + u"\\f", "deep").ok());
  EXPECT_EQ(*t.device().ReadFile(deep + u"\\F"), "deep");

  std::u16string tooDeep;
  for (int i = 0; i < 1400; ++i) tooDeep += u"\\ab";  // 4,200 characters
  const std::u16string tooLongName = u"\\b\\" + std::u16string(256, u'n');
  for (const std::u16string& path : {tooDeep, tooLongName}) {
    const platform::Status made = t.device().CreateFolders(path);
    EXPECT_EQ(made.kind(), platform::ErrorKind::Invalid) << made.message();
    EXPECT_TRUE(Contains(made.message(), "longer than")) << made.message();
    EXPECT_LT(made.message().size(), 200u);
    EXPECT_EQ(t.device().WriteFile(path + u"\\f", "x").kind(), platform::ErrorKind::Invalid);
  }
  EXPECT_FALSE(t.Exists("ab"));
  EXPECT_FALSE(t.Exists("b"));
  EXPECT_TRUE(t.device().CreateFolders(u"\\b\\" + std::u16string(255, u'n')).ok());
}

// Two client installations on one device take one lock, wherever each lives; it lies
// outside "\windows\temp", which start-up empties.
TEST(DeviceWall, TwoClientFoldersOnOneDeviceShareOneLock) {
  TempDevice first(u"\\Program Files\\Updater\\updater.exe");
  const platform::Device second(first.root(), first.Host("Other Updater/updater.exe"));
  platform::Result<platform::DeviceLock> held = platform::DeviceLock::Acquire(first.device());
  ASSERT_TRUE(held.ok()) << held.error().message();
  const platform::Result<platform::DeviceLock> refused = platform::DeviceLock::Acquire(second);
  EXPECT_EQ(refused.error().kind(), platform::ErrorKind::Busy);
  EXPECT_TRUE(first.Exists("Windows/updater.lock"));
  EXPECT_FALSE(first.Exists("Windows/Temp/updater.lock"));
  held.value().Release();
  EXPECT_TRUE(platform::DeviceLock::Acquire(second).ok());
}

}  // namespace

namespace {

// An entry is told and removed as itself, never as what it leads to: a link out of the
// device, a link nowhere, a FIFO and a folder holding a link out all go, and what the
// links lead to stays.
TEST(DeviceWall, AnEntryIsToldAndRemovedAsItselfNeverFollowed) {
  using platform::EntryKind;
  const struct {
    const char* what;
    std::function<void(TempDevice&, const fs::path& outside)> make;
    EntryKind kind;
  } rows[] = {
      {"a file", [](TempDevice& t, const fs::path&) { t.Write("kept/entry", "x"); }, EntryKind::File},
      {"a link to a folder out of the device",
       [](TempDevice& t, const fs::path& outside) { fs::create_directory_symlink(outside, t.Host("kept/entry")); },
       EntryKind::Link},
      {"a link to a file out of the device",
       [](TempDevice& t, const fs::path& outside) { fs::create_symlink(outside / "secret", t.Host("kept/entry")); },
       EntryKind::Link},
      {"a link that leads nowhere",
       [](TempDevice& t, const fs::path&) { fs::create_symlink(t.Host("missing"), t.Host("kept/entry")); },
       EntryKind::Link},
      {"a FIFO",
       [](TempDevice& t, const fs::path&) { ASSERT_EQ(::mkfifo(t.Host("kept/entry").c_str(), 0644), 0); },
       EntryKind::Other},
      {"a folder holding a link out",
       [](TempDevice& t, const fs::path& outside) {
         t.MakeFolder("kept/entry/deeper");
         fs::create_directory_symlink(outside, t.Host("kept/entry/deeper/out"));
         t.Write("kept/entry/file", "x");
       },
       EntryKind::Folder},
      {"nothing", [](TempDevice&, const fs::path&) {}, EntryKind::Missing},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDevice t;
    TempDevice outside;
    outside.Write("secret", "outside");
    t.MakeFolder("kept");
    row.make(t, outside.root());
    const platform::Result<EntryKind> kind = t.device().KindOfEntry(u"\\Kept\\ENTRY");
    ASSERT_TRUE(kind.ok()) << kind.error().Describe();
    EXPECT_EQ(*kind, row.kind);
    const platform::Status removed = t.device().RemoveEntry(u"\\Kept\\ENTRY");
    EXPECT_TRUE(removed.ok()) << removed.message();
    EXPECT_EQ(fs::symlink_status(t.Host("kept/entry")).type(), fs::file_type::not_found);
    EXPECT_EQ(outside.Listing(), "secret\n");
    EXPECT_EQ(outside.Read("secret"), "outside");
  }
}

}  // namespace
