/*
 * Follows the client's update of its own program from the check that finds a newer updater.exe,
 * through download and staging, to the start of SelfUpdate.exe, which learns from self.tmp which
 * product to go on with. The first two tests call LaunchSelfUpdate and ReleaseAll directly. The
 * others start from a fixture that has already downloaded the new client, then change one
 * condition and call FinishSelfUpdate. Results are read from the files on the test device and from
 * ui.programEnded.
 */
#include <sys/stat.h>

#include <fstream>
#include <gtest/gtest.h>

#include "tests/engine/engine_fixture.h"
#include "tests/engine/engine_runs.h"

namespace {

TEST_F(EngineTest, LaunchingTheSelfUpdateHandsTheProductOverAndStartsTheProgram) {
  // SelfUpdate.exe tells through a pipe that it ran, with how many arguments and which device.
  const std::filesystem::path pipe = t.Host("started.fifo");
  // The pipe has to exist before the script runs: its redirection would otherwise create an
  // ordinary file of that name.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  t.Write("Program Files/Updater/SelfUpdate.exe",
          "#!/bin/sh\necho \"$# $UPDATER_TEST_MARK\" > '" + pipe.string() + "'\n");
  std::filesystem::permissions(t.Host("Program Files/Updater/SelfUpdate.exe"), std::filesystem::perms::owner_all);
  ::setenv("UPDATER_TEST_MARK", "inherited", 1);

  doc->LaunchSelfUpdate();
  // Opening a pipe for reading blocks until the script opens it for writing, so the test needs no
  // sleep to wait for the started program.
  std::ifstream started(pipe);
  std::string line;
  std::getline(started, line);
  ::unsetenv("UPDATER_TEST_MARK");
  // "$#" gives 0, so the program gets no arguments; the mark shows that it inherits this process's
  // environment.
  EXPECT_EQ(line, "0 inherited");
  EXPECT_EQ(t.Read("Program Files/Updater/self.tmp"), "Viewer\n\\Program Files\\Viewer\n");
  EXPECT_EQ(ui.programEnded, 1);
}

TEST_F(EngineTest, ReleaseAllLetsTheNextCheckStartAfresh) {
  t.Write("Program Files/Updater/version.info", "<VER>0.01\r\n<FILE>updater.exe\t0.01\r\n");
  Serve("DI2003_vudazid_Ode_300", "update.info", "<group_bin>\r\n<label>Client\r\n<bin>updater.exe 0.02\r\n");
  Serve("DI2003_vudazid_Ode_300", "updater.exe", "new client");
  ASSERT_EQ(RunCheckWorker(*doc), 1);
  ASSERT_EQ(doc->m_bUpdaterUpdate, 1);

  doc->m_bCancel = 1;  // the self-update download was cancelled
  staging::EmptyTempFolder(t.device());
  doc->ReleaseAll();
  EXPECT_EQ(doc->m_pUpdateList, nullptr);
  EXPECT_EQ(doc->m_pGroups, nullptr);
  EXPECT_EQ(doc->m_pInstalled, nullptr);
  EXPECT_EQ(doc->m_pBinList, nullptr);
  EXPECT_EQ(doc->m_pCheckDlg, nullptr);
  EXPECT_EQ(doc->m_pDownloadDlg, nullptr);
  doc->ReleaseAll();  // nothing is released twice

  // Cleared by hand, so that the 1 expected below can come only from the second check.
  doc->m_bUpdaterUpdate = 0;
  EXPECT_EQ(RunCheckWorker(*doc), 1);  // the client's own check runs again
  EXPECT_EQ(doc->m_bUpdaterUpdate, 1);
  EXPECT_EQ(doc->m_pUpdateList->GetCount(), 1u);
}

}  // namespace

namespace {

class SelfUpdateEnd : public EngineTest {
 protected:
  // Ends with updater.exe downloaded but not yet staged, the point at which FinishSelfUpdate takes
  // over.
  void SetUp() override {
    EngineTest::SetUp();
    t.Write("Program Files/Updater/version.info", "<VER>0.01\r\n<FILE>updater.exe\t0.01\r\n");
    Serve("DI2003_vudazid_Ode_300", "update.info", "<group_bin>\r\n<label>Client\r\n<bin>updater.exe 0.02\r\n");
    Serve("DI2003_vudazid_Ode_300", "updater.exe", "new client");
    ASSERT_EQ(RunCheckWorker(*doc), 1);
    doc->m_bUpdatingUpdater = 1;
    FakeDownloadDialog* dialog = nullptr;
    std::thread worker = StartDownloadWorker(*doc, dialog);
    dialog->WaitForEnd();
    worker.join();
    // Released after the join, when the worker has ended.
    doc->m_pDownloadDlg.reset();
  }
};

TEST_F(SelfUpdateEnd, ADownloadedClientIsStagedAndTheSelfUpdateStarts) {
  t.Write("Program Files/Updater/SelfUpdate.exe", "#!/bin/sh\n");
  std::filesystem::permissions(t.Host("Program Files/Updater/SelfUpdate.exe"), std::filesystem::perms::owner_all);
  EXPECT_EQ(doc->FinishSelfUpdate(), CUpdaterDoc::SelfUpdateEnd::Launched);
  EXPECT_EQ(t.Read("Windows/Temp/postresetcopy.ini"), "updater.exe\n\\Program Files\\Updater\\\\\n");
  EXPECT_EQ(t.Read("Windows/Temp/updater.exe"), "new client");
  // The new version is recorded once the file is staged, while the file itself still waits in the
  // temp folder.
  EXPECT_EQ(t.Read("Program Files/Updater/version.info"), "<VER>0.01\r\n<FILE>updater.exe\t0.02\r\n");
  EXPECT_EQ(t.Read("Program Files/Updater/self.tmp"), "Viewer\n\\Program Files\\Viewer\n");
  EXPECT_EQ(ui.programEnded, 1);
}

TEST_F(SelfUpdateEnd, ACancelledOrFailedSelfUpdateGivesTheRunBackToTheProduct) {
  doc->m_bCancel = 1;
  EXPECT_EQ(doc->FinishSelfUpdate(), CUpdaterDoc::SelfUpdateEnd::Cancelled);
  EXPECT_EQ(doc->m_bUpdatingUpdater, 0);
  EXPECT_FALSE(t.Exists("Windows/Temp/updater.exe"));
  EXPECT_EQ(doc->m_pUpdateList, nullptr);

  // Builds the downloaded state again, since the cancelled run above has released its lists.
  SetUp();
  doc->m_bError = 1;
  EXPECT_EQ(doc->FinishSelfUpdate(), CUpdaterDoc::SelfUpdateEnd::Failed);
  EXPECT_EQ(doc->m_bUpdatingUpdater, 0);
  EXPECT_FALSE(t.Exists("Windows/Temp/updater.exe"));
  EXPECT_EQ(t.Read("Program Files/Updater/version.info"), "<VER>0.01\r\n<FILE>updater.exe\t0.01\r\n");
  EXPECT_EQ(ui.programEnded, 0);
}

TEST_F(SelfUpdateEnd, AClientThatCannotBeStagedIsNotLaunched) {
  // A folder in the place of the list makes staging fail, because no file can be written under
  // that name.
  t.MakeFolder("Windows/Temp/postresetcopy.ini");
  EXPECT_EQ(doc->FinishSelfUpdate(), CUpdaterDoc::SelfUpdateEnd::Failed);
  EXPECT_EQ(Error(), "Error, some files could not be installed.");
  EXPECT_EQ(ui.programEnded, 0);
  EXPECT_FALSE(t.Exists("Program Files/Updater/self.tmp"));
  EXPECT_EQ(t.Read("Program Files/Updater/version.info"), "<VER>0.01\r\n<FILE>updater.exe\t0.01\r\n");
}

}  // namespace
