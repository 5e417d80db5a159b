#include "updater/engine/background_syncs.h"

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_device.h"

namespace {

std::u16string Name(int i) { return u"\\temp\\f" + std::u16string(1, static_cast<char16_t>(u'a' + i)); }

class BackgroundSyncsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < kFiles; ++i) t.Write("temp/f" + std::string(1, static_cast<char>('a' + i)), "downloaded");
  }
  // How many of the files the device still has to sync: a file synced and unchanged
  // since costs nothing when the installation asks again.
  long StillToSync() const {
    const long before = t.device().FileSyncs();
    for (int i = 0; i < kFiles; ++i) EXPECT_TRUE(t.device().SyncFile(Name(i)).ok());
    return t.device().FileSyncs() - before;
  }

  static constexpr int kFiles = 6;
  TempDevice t;
  std::atomic<int> cancel{0};
};

TEST_F(BackgroundSyncsTest, FinishLeavesEveryFileQueuedOnTheDisk) {
  {
    engine::BackgroundSyncs syncs(t.device(), cancel);
    for (int i = 0; i < kFiles; ++i) syncs.Add(Name(i));
    syncs.Add(u"\\temp\\gone");  // one that cannot be synced holds up none of the others
    syncs.Finish();
    EXPECT_EQ(t.device().FileSyncs(), kFiles);
    syncs.Add(Name(0));  // after the end: nothing more is synced
  }
  EXPECT_EQ(StillToSync(), 0);
}

TEST_F(BackgroundSyncsTest, StopSyncsNothingAfterItReturns) {
  engine::BackgroundSyncs syncs(t.device(), cancel);
  for (int i = 0; i < kFiles; ++i) syncs.Add(Name(i));
  syncs.Stop();
  const long synced = t.device().FileSyncs();
  EXPECT_LE(synced, kFiles);
  syncs.Add(Name(0));
  syncs.Finish();
  EXPECT_EQ(t.device().FileSyncs(), synced);
  // What was left is the next sync's: the files synced before the stop are not synced again.
  EXPECT_EQ(StillToSync(), kFiles - synced);
}

// The person's cancel does not wait for the files still queued.
TEST_F(BackgroundSyncsTest, ACancelEndsFinishWithoutTheFilesLeft) {
  cancel = 1;
  engine::BackgroundSyncs syncs(t.device(), cancel);
  for (int i = 0; i < kFiles; ++i) syncs.Add(Name(i));
  syncs.Finish();
  EXPECT_EQ(t.device().FileSyncs(), 0);
}

TEST_F(BackgroundSyncsTest, NothingQueuedStartsNothing) {
  engine::BackgroundSyncs syncs(t.device(), cancel);
  syncs.Finish();
  EXPECT_EQ(t.device().FileSyncs(), 0);
}

}  // namespace
