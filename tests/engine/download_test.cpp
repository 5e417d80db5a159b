#include <algorithm>

#include <gtest/gtest.h>

#include "tests/engine/engine_fixture.h"
#include "tests/engine/engine_runs.h"

namespace {

using Mode = TestHttpServer::Mode;
using Progress = FakeDownloadDialog::Progress;

class Download : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    doc->m_bAfterSelfUpdate = 1;  // straight to the product
    t.Write("Program Files/Viewer/version.info", "<VER>0.01\r\n");
    Serve("Viewer", "update.info",
          "<group_bin>\r\n<label>Programs\r\n<bin>a.exe 1.00\r\n<bin>b.dll 1.00\r\n"
          "<group_db>\r\n<label>Settings\r\n<cfg>c.cfg 1.00\r\n");
    // The three lengths differ, so each progress step points to one file: the first group totals
    // 100 + 50 = 150, the second 30.
    Serve("Viewer", "a.exe", std::string(100, 'a'));
    Serve("Viewer", "b.dll", std::string(50, 'b'));
    Serve("Viewer", "c.cfg", std::string(30, 'c'));
    // The check needs the manifest and the files served beforehand; the lengths it finds here are
    // what the download later holds the answers to.
    ASSERT_EQ(RunCheckWorker(*doc), 1);
    doc->ApplySelection();
  }

  // Joins before returning, so tests read the document's fields only after the worker has ended.
  int RunDownload() {
    std::thread worker = StartDownloadWorker(*doc, dialog);
    const int result = dialog->WaitForEnd();
    worker.join();
    return result;
  }

  // Not owned: the document holds the dialog, and each run puts a new one in its place.
  FakeDownloadDialog* dialog = nullptr;
};

TEST_F(Download, EverySelectedFileArrivesGroupByGroup) {
  EXPECT_EQ(RunDownload(), 1);
  EXPECT_EQ(t.Read("Windows/Temp/a.exe"), std::string(100, 'a'));
  EXPECT_EQ(t.Read("Windows/Temp/b.dll"), std::string(50, 'b'));
  EXPECT_EQ(t.Read("Windows/Temp/c.cfg"), std::string(30, 'c'));
  EXPECT_FALSE(t.Exists("Windows/Temp/update.info"));
  // Each pair is the group's total and the bytes done; a file adds its whole size when its turn is
  // finished, and the count starts again at 0 for the next group.
  EXPECT_EQ(dialog->progress(), (std::vector<Progress>{{150, 0}, {150, 100}, {150, 150}, {30, 0}, {30, 30}}));
  EXPECT_EQ(dialog->texts(),
            (std::vector<std::u16string>{u"Viewer / Programs", u"Viewer / Programs", u"Viewer / Settings"}));
  EXPECT_TRUE(dialog->timerStopped());
  EXPECT_EQ(doc->m_bDownloaded, 1);
  EXPECT_EQ(doc->m_bDownloadStarted, 1);
  EXPECT_EQ(doc->m_bDownloading, 0);
  EXPECT_EQ(doc->m_bFileDone, 1);
  EXPECT_EQ(doc->m_bBusy, 0);
  EXPECT_EQ(doc->m_bError, 0);
}

// Small files are synced while the others come, on a thread of their own: when the
// download ends each is on the disk, and the installation has none left to sync.
TEST_F(Download, EverySmallFileIsOnTheDiskWhenTheDownloadEnds) {
  EXPECT_EQ(RunDownload(), 1);
  const long synced = t.device().FileSyncs();
  EXPECT_GE(synced, 3);
  for (const char16_t* name : {u"\\Windows\\Temp\\a.exe", u"\\Windows\\Temp\\b.dll", u"\\Windows\\Temp\\c.cfg"})
    EXPECT_TRUE(t.device().SyncFile(name).ok());
  EXPECT_EQ(t.device().FileSyncs(), synced);
}

TEST_F(Download, AClearedGroupIsNotFetched) {
  doc->m_pGroups->GetAt(0).m_bSelected = 0;
  doc->ApplySelection();
  EXPECT_EQ(RunDownload(), 1);
  EXPECT_FALSE(t.Exists("Windows/Temp/a.exe"));
  EXPECT_TRUE(t.Exists("Windows/Temp/c.cfg"));
}

TEST_F(Download, NoGroupSelectedEndsAtOnce) {
  for (CUpdateGroup& group : *doc->m_pGroups) group.m_bSelected = 0;
  doc->ApplySelection();
  EXPECT_EQ(RunDownload(), 2);
  EXPECT_FALSE(t.Exists("Windows/Temp/update.info"));
  EXPECT_EQ(doc->m_bDownloaded, 0);
  EXPECT_EQ(doc->m_bBusy, 0);
}

// Items of one name share that name in the download folder: a version file that lists
// the name twice makes two items of one manifest entry, and a "cvr" entry may name the
// file of a "bin" one in another folder. Each waits for the one before it, so no two
// transfers write one file (the larger ones would share a partial file too).
TEST_F(Download, ItemsOfOneNameComeOneAfterTheOther) {
  struct Case {
    const char* what;
    size_t size;
    bool cvr;  // the second item is a "cvr" entry in another folder
  };
  const Case cases[] = {{"a small file listed twice", 3000, false},
                        {"a file kept partly on failure, listed twice", 300'000, false},
                        {"a cvr entry of the same name", 300'000, true}};
  for (const Case& c : cases) {
    SetUp();
    t.Write("Program Files/Viewer/version.info",
            c.cvr ? "<VER>0.01\r\n<FILE>a\\big.dat\t1.00\r\n"
                  : "<VER>0.01\r\n<FILE>a\\big.dat\t1.00\r\n<FILE>b\\big.dat\t1.00\r\n");
    Serve("Viewer", "update.info",
          c.cvr ? "<group_bin>\r\n<label>Data\r\n<bin>a\\big.dat 1.10\r\n<group_int>\r\n<label>Help\r\n"
                  "<cvr>b\\big.dat 1.10 big.cab\r\n"
                : "<group_bin>\r\n<label>Data\r\n<bin>a\\big.dat 1.10\r\n");
    Serve("Viewer", "big.dat", std::string(c.size, 'd'));
    Serve("Viewer", "big.cab", "a cab");
    ASSERT_EQ(RunCheckWorker(*doc), 1) << c.what << ": " << Error();
    doc->ApplySelection();
    ASSERT_EQ(doc->m_pUpdateList->GetCount(), 2u) << c.what;
    EXPECT_EQ(RunDownload(), 1) << c.what;
    EXPECT_EQ(doc->m_bError, 0) << c.what << ": " << Error();
    EXPECT_TRUE(t.Read("Windows/Temp/big.dat") == std::string(c.size, 'd')) << c.what;
  }
}

// More files than the transfers' window: each enters the window as one before it is
// judged, the answers end in any order, and the dialog is told each file in the
// manifest's order; a file missing far past the first window ends the phase with its
// message all the same.
TEST_F(Download, MoreFilesThanTheWindowAreToldInTheManifestsOrder) {
  constexpr int kFiles = 90;
  for (const int missing : {-1, 70}) {
    SetUp();
    std::string manifest = "<group_bin>\r\n<label>Programs\r\n";
    std::int64_t total = 0;
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "f" + std::to_string(i) + ".bin";
      manifest += "<bin>" + name + " 1.00\r\n";
      total += i + 1;
      // A few of the first answers trickle, so that later ones end first.
      ServeAs("Viewer", name, {200, std::string(static_cast<size_t>(i + 1), 'x'), i % 4 == 0 && i < 12 ? Mode::Trickle : Mode::Normal});
    }
    Serve("Viewer", "update.info", manifest);
    ASSERT_EQ(RunCheckWorker(*doc), 1) << Error();
    doc->ApplySelection();
    if (missing >= 0) ServeAs("Viewer", "f" + std::to_string(missing) + ".bin", {404, "not here", Mode::Normal});
    EXPECT_EQ(RunDownload(), 1);
    if (missing >= 0) {
      EXPECT_EQ(doc->m_bError, 1);
      EXPECT_EQ(Error(), "Error, file on server not found.");
      EXPECT_FALSE(t.Exists("Windows/Temp/f70.bin"));
      continue;
    }
    EXPECT_EQ(doc->m_bError, 0) << Error();
    std::vector<Progress> expected{{total, 0}};
    std::int64_t done = 0;
    for (int i = 0; i < kFiles; ++i) {
      done += i + 1;
      expected.push_back({total, done});
      EXPECT_EQ(t.Read("Windows/Temp/f" + std::to_string(i) + ".bin"), std::string(static_cast<size_t>(i + 1), 'x')) << i;
    }
    EXPECT_EQ(dialog->progress(), expected);
  }
}

// A file that is missing, or that the server now answers with another length than
// the check found (changed since, or lied about), ends the phase with its message.
TEST_F(Download, AFailedFileEndsThePhaseWithItsMessage) {
  const TestHttpServer::Response answers[] = {{404, "not here", Mode::Normal}, {200, std::string(51, 'b'), Mode::Normal}};
  for (const TestHttpServer::Response& answer : answers) {
    // Builds a new document and serves the 50-byte b.dll again, so the check passes before the bad
    // answer replaces it.
    SetUp();
    ServeAs("Viewer", "b.dll", answer);
    EXPECT_EQ(RunDownload(), 1);
    EXPECT_EQ(doc->m_bError, 1);
    EXPECT_EQ(Error(), "Error, file on server not found.");
    EXPECT_EQ(ui.downloadFailed, 1);
    EXPECT_EQ(doc->m_bDownloading, 0);
    EXPECT_TRUE(t.Exists("Windows/Temp/update.info"));  // left for the caller's cleaning
    EXPECT_FALSE(t.Exists("Windows/Temp/b.dll"));
    const std::vector<std::string> asked = server.RequestedPaths();
    EXPECT_NE(std::find(asked.begin(), asked.end(), "/auto_update/Viewer/b.dll"), asked.end());
    // SetUp does not renew the fake UI, so the count is cleared by hand for the next round.
    ui.downloadFailed = 0;
  }
}

// Nobody cancels an unattended run: a server that stops answering, or drips, fails the
// download once the floor's window has passed, whatever retries are left: the file is
// asked for once, and the run (and the device's lock) end.
TEST_F(Download, AnUnattendedDownloadOfAServerThatStopsAnsweringFailsAtTheFloor) {
  const struct {
    const char* what;
    TestHttpServer::Response answer;
    const char* cause;
  } cases[] = {{"no answer", {200, "", Mode::Silent}, ": no answer for 1 s"},
               {"a drip", {200, std::string(100, 'a'), Mode::Trickle}, " bytes in 1 s, below the floor of 1024 bytes a second"}};
  for (const auto& c : cases) {
    options.tuning.unattended = true;
    options.tuning.floor = transfer::SlowFloor{1024, 1};
    SetUp();
    ServeAs("Viewer", "a.exe", c.answer);
    const std::vector<std::string> before = server.RequestedPaths();
    EXPECT_EQ(RunDownload(), 1) << c.what;
    EXPECT_EQ(doc->m_bError, 1) << c.what;
    const std::string url = "http://" + server.address() + "/auto_update/Viewer/a.exe";
    EXPECT_EQ(Error(), "Error, the network connection failed while downloading " + url + ".") << c.what;
    const std::string detail = platform::Narrow(doc->ErrorDetail());
    EXPECT_NE(detail.find(c.cause), std::string::npos) << c.what << ": " << detail;
    const std::vector<std::string> after = server.RequestedPaths();
    EXPECT_EQ(std::count(after.begin(), after.end(), "/auto_update/Viewer/a.exe") -
                  std::count(before.begin(), before.end(), "/auto_update/Viewer/a.exe"),
              1)
        << c.what;
  }
}

TEST_F(Download, CancelDuringTheSecondOfThreeFiles) {
  ServeAs("Viewer", "b.dll", {200, std::string(50000, 'b'), Mode::Held});
  // The check recorded 50 bytes; the item must match the new body, and the group's total becomes
  // 100 + 50000 = 50100.
  for (CUpdateItem& item : *doc->m_pUpdateList)
    if (item.m_strName == u"b.dll") item.m_nSize = 50000;
  doc->ApplySelection();
  std::thread worker = StartDownloadWorker(*doc, dialog);
  server.WaitUntilHeld("/auto_update/Viewer/b.dll");
  // The files come side by side: the first is whole before the cancel.
  while (!t.Exists("Windows/Temp/a.exe")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  doc->m_bCancel = 1;
  EXPECT_EQ(dialog->WaitForEnd(), 1);
  worker.join();
  // Released only after the join, so it is the cancel that ends the run and not the arrival of the
  // body.
  server.ReleaseHeld();
  EXPECT_EQ(doc->m_bCancel, 1);
  EXPECT_EQ(doc->m_bError, 0);
  // The second file counts as fetched, and the dialog goes no further, whatever came
  // after it; the file cut short never takes its name.
  EXPECT_EQ(dialog->progress().back(), (Progress{50100, 50100}));
  EXPECT_EQ(dialog->texts().size(), 2u);
  EXPECT_FALSE(t.Exists("Windows/Temp/b.dll"));
  EXPECT_FALSE(t.Exists("Windows/Temp/update.info"));
}

TEST_F(Download, GroupProgressCountsPastFourGiB) {
  constexpr std::int64_t kGiB = std::int64_t{1} << 30;
  // Sizes as a "cvr" item has them, those of its server file: the download does not
  // hold the file it fetches to them.
  for (CUpdateItem& item : *doc->m_pUpdateList) {
    // The sum is 5 GiB + 1, which 32 bits would cut to 1 GiB + 1.
    if (item.m_strName == u"a.exe") item.m_nSize = 3 * kGiB;
    if (item.m_strName == u"b.dll") item.m_nSize = 2 * kGiB + 1;
    if (item.m_nSize > kGiB) item.m_nKind = formats::kindCvr;
  }
  doc->ApplySelection();
  EXPECT_EQ(RunDownload(), 1);
  EXPECT_EQ(dialog->progress(), (std::vector<Progress>{{5 * kGiB + 1, 0},
                                                       {5 * kGiB + 1, 3 * kGiB},
                                                       {5 * kGiB + 1, 5 * kGiB + 1},
                                                       {30, 0},
                                                       {30, 30}}));
}

TEST_F(Download, TheClientsOwnFilesComeFromItsFolder) {
  doc->m_bUpdatingUpdater = 1;
  doc->m_pGroups->GetAt(0).m_bSelected = 0;
  doc->ApplySelection();  // every item, whatever the boxes say
  // Same lengths as the check found, but capital letters, so the content shows which folder the
  // files came from.
  Serve("DI2003_vudazid_Ode_300", "a.exe", std::string(100, 'A'));
  Serve("DI2003_vudazid_Ode_300", "b.dll", std::string(50, 'B'));
  Serve("DI2003_vudazid_Ode_300", "c.cfg", std::string(30, 'C'));
  EXPECT_EQ(RunDownload(), 1);
  EXPECT_EQ(t.Read("Windows/Temp/a.exe"), std::string(100, 'A'));
  EXPECT_EQ(dialog->texts().front(), u"DI2003_vudazid_Ode_300 / Programs");
}

}  // namespace
