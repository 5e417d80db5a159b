#include "platform/folder_hold.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

#include "platform/text.h"
#include "tests/support/temp_device.h"

namespace fs = std::filesystem;

namespace {

// What a write into "\windows\temp" does: where its file lands (a path below the root),
// or the kind of error that refused it.
struct Landing {
  std::optional<std::string> in;
  platform::ErrorKind refused = platform::ErrorKind::Io;
};

void ExpectLanding(const TempDevice& t, const std::string& name, const Landing& expected) {
  const platform::Status written = t.device().WriteFileAtomically(u"\\windows\\temp\\" + platform::Widen(name), name);
  if (expected.in) {
    ASSERT_TRUE(written.ok()) << written.message();
    EXPECT_EQ(t.Read(*expected.in + "/" + name), name);
  } else {
    EXPECT_EQ(written.kind(), expected.refused) << written.message();
  }
}

// While a hold lives, its thread works in the folders it first reached: what another
// program does to them shows once the hold ends, and never leads a write out of the
// device. The device's own rename of a folder ends what the hold knew at once.
TEST(FolderHold, KeepsTheFoldersReachedUntilItEndsOrTheDeviceMovesOne) {
  using platform::ErrorKind;
  struct Case {
    const char* what;
    std::function<void(const TempDevice& t, const TempDevice& outside)> change;
    Landing held;   // a write while the hold lives
    Landing after;  // a write once it ended
  };
  const Case cases[] = {
      {"nothing changed", [](const TempDevice&, const TempDevice&) {}, {"Windows/Temp"}, {"Windows/Temp"}},
      {"another program renames the folder",
       [](const TempDevice& t, const TempDevice&) { fs::rename(t.Host("Windows/Temp"), t.Host("Windows/Old")); },
       {"Windows/Old"},
       {std::nullopt, ErrorKind::NotFound}},
      {"another program swaps the folder for a link out of the device",
       [](const TempDevice& t, const TempDevice& outside) {
         fs::rename(t.Host("Windows/Temp"), t.Host("Windows/Old"));
         fs::create_directory_symlink(outside.root(), t.Host("Windows/Temp"));
       },
       {"Windows/Old"},
       {std::nullopt, ErrorKind::OutsideDevice}},
      {"the device renames the folder",
       [](const TempDevice& t, const TempDevice&) {
         ASSERT_TRUE(t.device().RenameReplacing(u"\\windows\\temp", u"\\windows\\old").ok());
       },
       {std::nullopt, ErrorKind::NotFound},
       {std::nullopt, ErrorKind::NotFound}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDevice t;
    TempDevice outside;
    t.MakeFolder("Windows/Temp");
    {
      const platform::FolderHold hold(t.device());
      ExpectLanding(t, "first", {"Windows/Temp"});
      c.change(t, outside);
      ExpectLanding(t, "held", c.held);
    }
    ExpectLanding(t, "after", c.after);
    EXPECT_TRUE(fs::is_empty(outside.root()));
  }
}

// A hold is its thread's alone: another thread sharing the device reaches afresh.
TEST(FolderHold, OtherThreadsReachAfresh) {
  TempDevice t;
  t.MakeFolder("Windows/Temp");
  const platform::FolderHold hold(t.device());
  ExpectLanding(t, "first", {"Windows/Temp"});
  fs::rename(t.Host("Windows/Temp"), t.Host("Windows/Old"));
  std::thread other([&] { ExpectLanding(t, "other", {std::nullopt, platform::ErrorKind::NotFound}); });
  other.join();
  ExpectLanding(t, "held", {"Windows/Old"});
}

}  // namespace
