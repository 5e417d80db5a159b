// What an update keeps and what a rollback makes of it, on a device in a temporary
// folder: each refusal leaves everything as it was, the budget keeps the newest, and
// what the kept state holds that no keeper wrote goes.
#include "updater/engine/rollback.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/temp_device.h"
#include "updater/engine/refused_versions.h"
#include "updater/staging/kept_updates.h"

namespace {

constexpr std::u16string_view kClient = u"\\Program Files\\Updater\\";
constexpr std::u16string_view kProduct = u"\\Program Files\\Viewer";
const std::string kKept = "Program Files/Updater/updater.cache/kept.updates/";

std::string Versions(const std::string& exe, const std::string& cfg) {
  return "<VER>0.01\r\n<FILE>viewer.exe\t" + exe + "\r\n<FILE>data\\viewer.cfg\t" + cfg + "\r\n";
}

class Rollback : public ::testing::Test {
 protected:
  void SetUp() override {
    t.Write("Program Files/Viewer/viewer.exe", "viewer 1");
    t.Write("Program Files/Viewer/data/viewer.cfg", "cfg 1");
    t.Write("Program Files/Viewer/version.info", Versions("1.00", "1.00"));
  }

  // An update to `version` of the program, its settings and a guide it makes, kept
  // within `budget`, as the installation keeps it.
  void Update(const std::string& version, int budget = 1) {
    const std::u16string versionFile = std::u16string(kProduct) + u"\\version.info";
    std::unique_ptr<staging::UpdateKeeper> keeper = staging::UpdateKeeper::Begin(
        t.device(), kClient, budget, versionFile, t.Read("Program Files/Viewer/version.info"), false);
    ASSERT_TRUE(keeper);
    for (const char16_t* target : {u"\\Program Files\\Viewer\\viewer.exe", u"\\Program Files\\Viewer\\data\\viewer.cfg",
                                   u"\\Program Files\\Viewer\\guide.hlp"})
      ASSERT_TRUE(keeper->Keep(target));
    ASSERT_TRUE(keeper->Seal());
    // The installation renames new files over the old ones.
    for (const char* file : {"viewer.exe", "data/viewer.cfg", "guide.hlp"}) {
      t.Write("new", std::string(file) + " " + version);
      std::filesystem::rename(t.Host("new"), t.Host(std::string("Program Files/Viewer/") + file));
    }
    t.Write("Program Files/Viewer/version.info", Versions(version, version) + "<FILE>guide.hlp\t" + version + "\r\n");
  }

  std::string Product() {
    std::string all;
    for (const char* file : {"viewer.exe", "data/viewer.cfg", "guide.hlp", "version.info"})
      all += std::string(file) + ": " + t.Read(std::string("Program Files/Viewer/") + file) + "\n";
    return all;
  }

  TempDevice t;
};

TEST_F(Rollback, PutsBackTheFilesAndVersionsAndRefusesWhatTheUpdateBrought) {
  const std::string before = Product();
  Update("1.10");
  const platform::Result<engine::RollbackDone> done = engine::RollBack(t.device(), kClient, kProduct);
  ASSERT_TRUE(done.ok()) << done.error().Describe();
  EXPECT_EQ(Product(), before);
  EXPECT_EQ(done->restored.size(), 2u);
  EXPECT_EQ(done->removed, std::vector<std::u16string>{u"\\Program Files\\Viewer\\guide.hlp"});
  EXPECT_FALSE(t.Exists(kKept + "1"));

  // Refused in the version the update brought and below, for each file it brought, by
  // its place however spelled; a higher version is offered.
  const engine::RefusedVersions refused = engine::RefusedVersions::Read(t.device(), kClient);
  auto entry = [](const char16_t* dir, const char16_t* name, const char16_t* version) {
    CFileRecord record;
    record.m_strDir = dir;
    record.m_strName = name;
    record.m_strVersion = version;
    return record;
  };
  EXPECT_TRUE(refused.Refuses(kProduct, entry(u"", u"VIEWER.EXE", u"1.10")));
  EXPECT_TRUE(refused.Refuses(u"\\program files\\viewer\\", entry(u"data\\", u"viewer.cfg", u"1.05")));
  EXPECT_TRUE(refused.Refuses(kProduct, entry(u"", u"guide.hlp", u"1.10")));
  EXPECT_FALSE(refused.Refuses(kProduct, entry(u"", u"viewer.exe", u"1.11")));
  EXPECT_FALSE(refused.Refuses(kProduct, entry(u"other\\", u"viewer.exe", u"1.10")));

  const platform::Result<engine::RollbackDone> again = engine::RollBack(t.device(), kClient, kProduct);
  EXPECT_EQ(again.kind(), platform::ErrorKind::NotFound);
  EXPECT_EQ(Product(), before);
}

TEST_F(Rollback, ARefusalChangesNothing) {
  const struct {
    const char* name;
    std::function<void(TempDevice&)> spoil;
    std::u16string_view product;
    platform::ErrorKind kind;
  } cases[] = {
      {"a kept file changed since", [](TempDevice& d) { d.Write(kKept + "1/1", "viewer 2"); }, kProduct,
       platform::ErrorKind::Malformed},
      {"a kept file gone", [](TempDevice& d) { std::filesystem::remove(d.Host(kKept + "1/2")); }, kProduct,
       platform::ErrorKind::Malformed},
      {"the old version.info changed", [](TempDevice& d) { d.Write(kKept + "1/old.versions", "<VER>0.01\r\n"); },
       kProduct, platform::ErrorKind::Malformed},
      {"a damaged record", [](TempDevice& d) { d.Write(kKept + "1/kept.update", "updater-kept-update 1\nend"); },
       kProduct, platform::ErrorKind::NotFound},
      {"another product", [](TempDevice&) {}, u"\\Program Files\\Other", platform::ErrorKind::NotFound},
  };
  for (const auto& c : cases) {
    SetUp();
    std::filesystem::remove_all(t.Host("Program Files/Updater"));
    Update("1.10");
    c.spoil(t);
    const std::string updated = Product();
    const platform::Result<engine::RollbackDone> done = engine::RollBack(t.device(), kClient, c.product);
    ASSERT_FALSE(done.ok()) << c.name;
    EXPECT_EQ(done.kind(), c.kind) << c.name << ": " << done.error().Describe();
    EXPECT_EQ(Product(), updated) << c.name;
    EXPECT_FALSE(t.Exists("Program Files/Updater/updater.cache/refused.versions")) << c.name;
  }
}

// The newest `budget` updates stay: with 2, two rollbacks step back twice; with 1, the
// second update's keeping removes the first; with 0 nothing is kept.
TEST_F(Rollback, TheBudgetKeepsTheNewestUpdates) {
  const std::string version1 = Product();
  Update("1.10", 2);
  const std::string version2 = Product();
  Update("1.20", 2);
  ASSERT_TRUE(engine::RollBack(t.device(), kClient, kProduct).ok());
  EXPECT_EQ(Product(), version2);
  ASSERT_TRUE(engine::RollBack(t.device(), kClient, kProduct).ok());
  EXPECT_EQ(Product(), version1);

  Update("1.30", 1);
  Update("1.40", 1);
  EXPECT_FALSE(t.Exists(kKept + "1/kept.update"));
  EXPECT_TRUE(t.Exists(kKept + "2/kept.update"));
  EXPECT_FALSE(staging::UpdateKeeper::Begin(t.device(), kClient, 0, u"\\Program Files\\Viewer\\version.info", "", false));
}

// Whatever lies in the store that a keeper did not leave whole (a kept update without a
// record, a link, a file of another name) goes before the next is kept, and a replaced
// file is kept as a second name of itself, never a copy.
TEST_F(Rollback, TheStoreHoldsOnlyWhatAKeeperSealed) {
  t.Write(kKept + "7/1", "cut short");
  t.Write(kKept + "stray", "x");
  std::filesystem::create_directory_symlink("/", t.Host(kKept + "9"));
  struct stat program {};
  ASSERT_EQ(::stat(t.Host("Program Files/Viewer/viewer.exe").c_str(), &program), 0);
  Update("1.10");
  EXPECT_FALSE(t.Exists(kKept + "7"));
  EXPECT_FALSE(t.Exists(kKept + "stray"));
  EXPECT_FALSE(std::filesystem::is_symlink(t.Host(kKept + "9")));
  // Numbered after the highest it found: a folder cut short is never taken for a new one.
  struct stat kept {};
  ASSERT_EQ(::stat(t.Host(kKept + "10/1").c_str(), &kept), 0) << t.Listing();
  EXPECT_EQ(kept.st_ino, program.st_ino);  // the old program itself
  EXPECT_EQ(kept.st_nlink, 1u);            // and its one name now: the update replaced it
  EXPECT_EQ(t.Read(kKept + "10/1"), "viewer 1");
}

}  // namespace
