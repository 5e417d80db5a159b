#include "platform/replacement_batch.h"

#include "platform/synced_files.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <vector>

#include "tests/support/temp_device.h"

namespace {

ino_t Inode(const TempDevice& t, const std::string& relative) {
  struct stat st {};
  return ::stat(t.Host(relative).c_str(), &st) == 0 ? st.st_ino : 0;
}

// No target changes before its own commit: a batch stopped half way leaves every
// target old or new, and a copy never committed leaves nothing behind.
TEST(ReplacementBatch, TargetsChangeOnlyAtTheirCommitAndUncommittedCopiesGo) {
  TempDevice t;
  t.Write("temp/a", "new a");
  t.Write("temp/b", "new b");
  t.Write("temp/c", "new c");
  t.Write("app/a", "old a");
  t.Write("app/b", "old b");
  t.Write("app/c", "old c");
  const ino_t movedA = Inode(t, "temp/a");
  {
    platform::ReplacementBatch batch(t.device());
    const platform::Result<size_t> a = batch.Add(u"\\temp\\a", u"\\app\\a", true);
    const platform::Result<size_t> b = batch.Add(u"\\temp\\b", u"\\app\\b", false);
    const platform::Result<size_t> c = batch.Add(u"\\temp\\c", u"\\app\\c", false);
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    EXPECT_TRUE(batch.Moves(*a));
    EXPECT_FALSE(batch.Moves(*b));
    for (const char* name : {"app/a", "app/b", "app/c"}) EXPECT_EQ(t.Read(name), "old " + std::string(1, name[4]));
    ASSERT_TRUE(batch.Commit(*a).ok());
    ASSERT_TRUE(batch.Commit(*b).ok());
    EXPECT_FALSE(batch.Commit(*b).ok());  // once only
    EXPECT_TRUE(batch.SyncFolders().ok());
  }  // c is never committed
  EXPECT_EQ(Inode(t, "app/a"), movedA);  // the file itself, not a copy
  EXPECT_EQ(t.Read("app/b"), "new b");
  EXPECT_EQ(t.Read("app/c"), "old c");
  EXPECT_EQ(t.Listing(), "app/a\napp/b\napp/c\ntemp/b\ntemp/c\n");
}

// Files of several folders, added in turn, each moved or copied, under its own name or
// another: each reaches its own target, and the batch names the target as it was given.
TEST(ReplacementBatch, FilesOfFoldersAddedInTurnEachReachTheirOwnTarget) {
  TempDevice t;
  struct Case {
    const char* source;
    const char* target;
    bool move;
  };
  const Case cases[] = {
      {"temp/a", "app/x/a", true},    {"temp/b", "app/y/b", false},    {"temp/c", "app/x/c", false},
      {"temp/d", "app/y/renamed", true}, {"other/a", "app/y/a", true}, {"temp/e", "app/x/E", false},
  };
  for (const Case& c : cases) {
    t.Write(c.source, std::string("new ") + c.source);
    t.Write(c.target, "old");
  }
  auto devicePath = [](const char* relative) {
    std::u16string path = u"\\";
    for (const char* p = relative; *p; ++p) path += *p == '/' ? u'\\' : static_cast<char16_t>(*p);
    return path;
  };
  {
    platform::ReplacementBatch batch(t.device());
    std::vector<size_t> added;
    for (const Case& c : cases) {
      const platform::Result<size_t> index = batch.Add(devicePath(c.source), devicePath(c.target), c.move);
      ASSERT_TRUE(index.ok()) << c.source;
      added.push_back(*index);
    }
    for (size_t i = 0; i < added.size(); ++i) {
      EXPECT_EQ(batch.Target(added[i]), devicePath(cases[i].target));
      EXPECT_EQ(batch.Moves(added[i]), cases[i].move) << cases[i].source;
    }
    for (size_t index : added) ASSERT_TRUE(batch.Commit(index).ok());
    EXPECT_TRUE(batch.SyncFolders().ok());
  }
  for (const Case& c : cases) EXPECT_EQ(t.Read(c.target), std::string("new ") + c.source) << c.target;
  EXPECT_EQ(t.Listing(),
            "app/x/E\napp/x/a\napp/x/c\napp/y/a\napp/y/b\napp/y/renamed\ntemp/b\ntemp/c\ntemp/e\n");
}

// A downloaded file synced while the link kept the run waiting goes into place without
// a second sync; whatever changed it after that sync makes the batch sync it again.
struct SyncedCase {
  const char* name;
  bool syncedFirst;
  std::function<void(const TempDevice&)> afterSync;
  const char* content;  // what the target holds at the end
  long batchSyncs;
};
void PrintTo(const SyncedCase& c, std::ostream* os) { *os << c.name; }

class SyncedSources : public ::testing::TestWithParam<SyncedCase> {};

TEST_P(SyncedSources, OnlyAFileChangedSinceItsSyncIsSyncedAgain) {
  const SyncedCase& c = GetParam();
  TempDevice t;
  t.MakeFolder("app");
  t.Write("temp/x", "downloaded");
  ASSERT_EQ(::chmod(t.Host("temp/x").c_str(), 0644), 0);  // the mode a fresh target takes
  if (c.syncedFirst) {
    ASSERT_TRUE(t.device().SyncFile(u"\\temp\\x").ok());
    ASSERT_TRUE(t.device().SyncFile(u"\\temp\\x").ok());  // unchanged: nothing to do
    EXPECT_EQ(t.device().FileSyncs(), 1);
  }
  c.afterSync(t);
  const long before = t.device().FileSyncs();
  {
    platform::ReplacementBatch batch(t.device());
    const platform::Result<size_t> added = batch.Add(u"\\temp\\x", u"\\app\\x", true);
    ASSERT_TRUE(added.ok()) << added.error().message();
    ASSERT_TRUE(batch.Moves(*added));
    EXPECT_EQ(t.device().FileSyncs() - before, c.batchSyncs);
    ASSERT_TRUE(batch.Commit(*added).ok());
  }
  EXPECT_EQ(t.Read("app/x"), c.content);
  struct stat st {};
  ASSERT_EQ(::stat(t.Host("app/x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncedSources,
    ::testing::Values(
        SyncedCase{"unchanged", true, [](const TempDevice&) {}, "downloaded", 0},
        SyncedCase{"never synced", false, [](const TempDevice&) {}, "downloaded", 1},
        SyncedCase{"bytes added", true,
                   [](const TempDevice& t) { std::ofstream(t.Host("temp/x"), std::ios::app) << " and more"; },
                   "downloaded and more", 1},
        // Where the clock ticks coarsely its times may stay: the device forgets what it rewrites.
        SyncedCase{"rewritten in place by the device at the same size", true,
                   [](const TempDevice& t) { ASSERT_TRUE(t.device().WriteFile(u"\\temp\\x", "DOWNLOADED").ok()); },
                   "DOWNLOADED", 1},
        SyncedCase{"other times alone", true,
                   [](const TempDevice& t) {
                     const struct timespec times[2] = {{1'000'000, 0}, {1'000'000, 0}};
                     ::utimensat(AT_FDCWD, t.Host("temp/x").c_str(), times, 0);
                   },
                   "downloaded", 1},
        SyncedCase{"another mode", true, [](const TempDevice& t) { ::chmod(t.Host("temp/x").c_str(), 0600); },
                   "downloaded", 1},
        SyncedCase{"another file renamed over it", true,
                   [](const TempDevice& t) {
                     t.Write("temp/y", "other file");
                     ::chmod(t.Host("temp/y").c_str(), 0644);
                     std::rename(t.Host("temp/y").c_str(), t.Host("temp/x").c_str());
                   },
                   "other file", 1}),
    [](const ::testing::TestParamInfo<SyncedCase>& info) {
      std::string name = info.param.name;
      for (char& ch : name)
        if (ch == ' ') ch = '_';
      return name;
    });

// A failed sync outlasts any later one (Linux reports a lost write-back once): the file
// stays refused until it is written again.
class SyncedFiles : public ::testing::Test {
 protected:
  using Known = platform::SyncedFiles::Known;
  void SetUp() override {
    t.Write("temp/x", "downloaded");
    ASSERT_EQ(::stat(t.Host("temp/x").c_str(), &st), 0);
  }

  TempDevice t;
  struct stat st {};
  platform::SyncedFiles synced;
};

TEST_F(SyncedFiles, AFailedSyncStaysRefusedUntilTheFileIsWrittenAgain) {
  EXPECT_EQ(synced.StateOf(st), Known::Nothing);
  synced.Synced(&st, synced.Generation());
  EXPECT_EQ(synced.StateOf(st), Known::SyncedUnchanged);
  synced.SyncFailed(st);
  EXPECT_EQ(synced.StateOf(st), Known::SyncFailed);
  synced.Synced(&st, synced.Generation());  // a later sync that "succeeds"
  EXPECT_EQ(synced.StateOf(st), Known::SyncFailed);
  struct stat renamed = st;  // a rename or a new mode changes the change time alone
  renamed.st_ctim.tv_sec += 5;
  renamed.st_mode ^= 0100;
  EXPECT_EQ(synced.StateOf(renamed), Known::SyncFailed);
  struct stat otherFile = st;  // another file that came to the same inode
  otherFile.st_mtim.tv_sec += 5;
  EXPECT_EQ(synced.StateOf(otherFile), Known::Nothing);
  synced.Forget(st);
  EXPECT_EQ(synced.StateOf(st), Known::Nothing);
  EXPECT_EQ(synced.Syncs(), 2);
}

// A writer that forgets the file while a sync of it runs may have written what the sync
// missed: that sync notes nothing.
TEST_F(SyncedFiles, ASyncDuringWhichTheFileWasForgottenNotesNothing) {
  const std::uint64_t before = synced.Generation();
  synced.Forget(st);  // opened again for writing, at the same size within one tick
  synced.Synced(&st, before);
  EXPECT_EQ(synced.StateOf(st), Known::Nothing);
  EXPECT_EQ(synced.Syncs(), 1);
}

// Only the file's own forget stands in a sync's way: others forgotten while it ran (the
// download creating its next files) leave it noted, unless there were more of them than
// the device keeps track of.
TEST_F(SyncedFiles, ASyncDuringWhichOtherFilesWereForgottenIsNoted) {
  const struct {
    int othersForgotten;
    bool itselfToo;
    Known noted;
  } cases[] = {{1, false, Known::SyncedUnchanged}, {64, false, Known::SyncedUnchanged},
               {65, false, Known::Nothing},       {30, true, Known::Nothing}};
  for (const auto& c : cases) {
    platform::SyncedFiles fresh;
    const std::uint64_t before = fresh.Generation();
    struct stat other = st;
    for (int i = 0; i < c.othersForgotten; ++i) {
      other.st_ino = st.st_ino + 1 + static_cast<ino_t>(i);
      fresh.Forget(other);
      if (c.itselfToo && i == c.othersForgotten / 2) fresh.Forget(st);
    }
    fresh.Synced(&st, before);
    EXPECT_EQ(fresh.StateOf(st), c.noted) << c.othersForgotten << " others forgotten" << (c.itselfToo ? ", and itself" : "");
  }
}

TEST(ReplacementBatch, WhatCannotBeMadeReadyIsRefusedWithoutATrace) {
  TempDevice t;
  t.Write("app/target", "old");
  t.MakeFolder("temp/folder");
  platform::ReplacementBatch batch(t.device());
  EXPECT_FALSE(batch.Add(u"\\temp\\missing", u"\\app\\target", true).ok());
  EXPECT_FALSE(batch.Add(u"\\temp\\folder", u"\\app\\target", false).ok());
  EXPECT_EQ(t.Read("app/target"), "old");
  EXPECT_EQ(t.Listing(), "app/target\n");
}

// Rename reaches only within one file system, and only within one mount of it: a
// move to another file system, or to another mount of the same one, copies, and the
// source stays.
TEST(ReplacementBatch, AMoveRenameCannotReachCopies) {
  const struct {
    const char* what;
    const char* source;  // mounted at "mounted"; empty: a tmpfs
    unsigned long flags;
  } cases[] = {{"another file system", "", 0}, {"another mount of the same file system", "elsewhere", MS_BIND}};
  for (const auto& c : cases) {
    TempDevice t;
    t.MakeFolder("mounted");
    t.MakeFolder("elsewhere");
    const std::string source = *c.source ? t.Host(c.source).string() : "tmpfs";
    if (::mount(source.c_str(), t.Host("mounted").c_str(), *c.source ? nullptr : "tmpfs", c.flags,
                *c.source ? nullptr : "size=1m") != 0)
      GTEST_SKIP() << "mounting is refused here: " << std::strerror(errno);
    struct Unmount {
      std::string path;
      ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{t.Host("mounted").string()};
    t.Write("temp/a", "new a");
    {
      platform::ReplacementBatch batch(t.device());
      const platform::Result<size_t> a = batch.Add(u"\\temp\\a", u"\\mounted\\a", true);
      ASSERT_TRUE(a.ok()) << c.what << ": " << a.error().message();
      if (!*c.source) {
        EXPECT_FALSE(batch.Moves(*a));  // seen at once: the folder is on another device
      }
      const platform::Status committed = batch.Commit(*a);
      EXPECT_TRUE(committed.ok()) << c.what << ": " << committed.message();
    }
    EXPECT_EQ(t.Read("mounted/a"), "new a") << c.what;
    EXPECT_EQ(t.Read("temp/a"), "new a") << c.what;
  }
}

}  // namespace
