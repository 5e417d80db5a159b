/*
 * Checks what OnNewDocument does before any update work: it clears the state flags, takes the
 * product from self.tmp or else from the command line, and tidies the temporary folder. MakeDoc
 * hands the fixture's device, string table and FakeUi to a new CUpdaterDoc. A test therefore puts
 * its files on the device first, then calls OnNewDocument, and reads the outcome from the
 * document's fields, the FakeUi and the device. Two tests skip the start and call EmptyTempFolder
 * or ReadCommandLine directly.
 */
#include <gtest/gtest.h>

#include "platform/text.h"
#include "tests/engine/fake_ui.h"
#include "tests/support/odd_files.h"
#include "tests/support/temp_device.h"
#include "updater/engine/updater_doc.h"

namespace {

class StartUp : public ::testing::Test {
 protected:
  std::unique_ptr<CUpdaterDoc> MakeDoc(std::u16string commandLine = u"") {
    return std::make_unique<CUpdaterDoc>(t.device(), strings, ui, std::move(commandLine));
  }

  // The client's own path on the device; m_strAppDir is this path without the file name, with the
  // closing backslash kept.
  TempDevice t{u"\\Program Files\\Updater\\updater.exe"};
  StringTable strings{std::string("updates.example:8080")};
  FakeUi ui;
};

TEST_F(StartUp, NormalStartTakesTheProductFromTheCommandLine) {
  t.Write("updater.log", "old log");
  t.Write("Windows/Temp/update.info", "stale");
  t.Write("Windows/Temp/viewer.exe", "stale");
  t.MakeFolder("Windows/Temp/sub");
  auto doc = MakeDoc(u"-app=Viewer -path=\\Program Files\\Viewer");
  // The flags are set to 1 so that the zeros checked below prove a reset by OnNewDocument, not
  // just their starting values.
  doc->m_bUpdaterUpdate = doc->m_bDownloading = doc->m_bPostResetCopy = doc->m_bAppRunning = 1;
  doc->m_bManifestError = doc->m_bDownloaded = doc->m_bFileDone = doc->m_bUpdatingUpdater = 1;
  doc->m_bDownloadStarted = 1;

  ASSERT_TRUE(doc->OnNewDocument());
  EXPECT_EQ(g_pUpdaterDoc, doc.get());
  EXPECT_EQ(doc->m_strProduct, u"Viewer");
  EXPECT_EQ(doc->m_strProductDir, u"\\Program Files\\Viewer");
  EXPECT_EQ(doc->m_strCmdLine, u"-app=Viewer -path=\\Program Files\\Viewer");
  EXPECT_EQ(doc->m_strAppDir, u"\\Program Files\\Updater\\");
  EXPECT_EQ(doc->m_strServer, u"updates.example:8080");
  EXPECT_EQ(doc->m_strServerPath, u"/auto_update/");
  EXPECT_EQ(doc->m_strUpdaterProduct, u"DI2003_vudazid_Ode_300");
  EXPECT_EQ(doc->m_strUpdaterVersion, u"0.01");
  EXPECT_EQ(doc->m_bAfterSelfUpdate, 0);
  for (int flag : {doc->m_bUpdaterUpdate.load(), doc->m_bDownloading.load(), doc->m_bPostResetCopy.load(),
                   doc->m_bAppRunning.load(), doc->m_bManifestError.load(), doc->m_bDownloaded.load(),
                   doc->m_bFileDone.load(), doc->m_bUpdatingUpdater.load(), doc->m_bDownloadStarted.load()})
    EXPECT_EQ(flag, 0);

  EXPECT_EQ(ui.versionText, u"0.01");
  EXPECT_EQ(ui.productText, u"Viewer");
  // A normal start sets no timer; only the start after a self-update is expected to, with 500.
  EXPECT_TRUE(ui.timers.empty());
  // Listing gives files, not folders: Windows/Temp/sub survives, as the next check shows, but has
  // no entry here.
  EXPECT_EQ(t.Listing(), "Windows/StartUp/Updater copy.lnk\n");  // log and temporary files gone
  EXPECT_TRUE(t.Exists("Windows/Temp/sub"));
  // The 33 before the # is the length of what follows it: 31 characters of path and the two
  // quotes.
  EXPECT_EQ(t.Read("Windows/StartUp/Updater copy.lnk"), "33#\"\\Program Files\\Updater\\copy.exe\"");
}

TEST_F(StartUp, AMissingTemporaryFolderIsCreated) {
  auto doc = MakeDoc();
  ASSERT_TRUE(doc->OnNewDocument());
  EXPECT_TRUE(t.device().IsFolder(u"\\windows\\temp"));
  EXPECT_EQ(doc->m_strProduct, u"");
  EXPECT_EQ(doc->m_strProductDir, u"");
}

// When self.tmp exists it wins over the command line, so Other and \Other must not appear. This
// start also differs from a normal one in keeping the log and setting a timer.
TEST_F(StartUp, AfterASelfUpdateTheProductComesFromSelfTmp) {
  t.Write("updater.log", "log of the run before");
  t.Write("Program Files/Updater/self.tmp", "App1\r\n\\Program Files\\App1\r\n");
  auto doc = MakeDoc(u"-app=Other -path=\\Other");
  ASSERT_TRUE(doc->OnNewDocument());
  EXPECT_EQ(doc->m_bAfterSelfUpdate, 1);
  // Lines are cut at the \n alone, so the \r of each CRLF stays at the end of both values.
  EXPECT_EQ(doc->m_strProduct, u"App1\r");
  EXPECT_EQ(doc->m_strProductDir, u"\\Program Files\\App1\r");
  EXPECT_EQ(doc->m_strCmdLine, u"");  // the command line is not read
  EXPECT_EQ(ui.timers, std::vector<int>{500});
  EXPECT_EQ(t.Read("updater.log"), "log of the run before");
  // The hand-off is used up by the start that reads it; if it stayed, the next start would count
  // as one after a self-update too.
  EXPECT_FALSE(t.Exists("Program Files/Updater/self.tmp"));
}

// The single line has no line end and still gives the product. With no second line the folder
// keeps its earlier value, here empty.
TEST_F(StartUp, SelfTmpOfOneLineLeavesTheFolderAsItWas) {
  t.Write("Program Files/Updater/self.tmp", "App1");
  auto doc = MakeDoc();
  ASSERT_TRUE(doc->OnNewDocument());
  EXPECT_EQ(doc->m_strProduct, u"App1");
  EXPECT_EQ(doc->m_strProductDir, u"");
  EXPECT_EQ(doc->m_bAfterSelfUpdate, 1);
}

// The start returns false without setting m_bError, so false alone does not mean that an error was
// recorded. The file is deleted even so, which lets the second document fall back to the command
// line.
TEST_F(StartUp, AnEmptySelfTmpEndsThisStartOnlyOnce) {
  t.Write("Program Files/Updater/self.tmp", "");
  auto doc = MakeDoc(u"-app=Viewer -path=\\V");
  EXPECT_FALSE(doc->OnNewDocument());
  EXPECT_FALSE(t.Exists("Program Files/Updater/self.tmp"));
  EXPECT_EQ(doc->m_bError, 0);

  auto next = MakeDoc(u"-app=Viewer -path=\\V");
  ASSERT_TRUE(next->OnNewDocument());
  EXPECT_EQ(next->m_strProduct, u"Viewer");
  EXPECT_EQ(next->m_bAfterSelfUpdate, 0);
}

// A hand-off that is no ordinary small file is no hand-off: the start neither waits on
// a FIFO nor loads a gibibyte, and takes the product from the command line.
TEST_F(StartUp, AnOddSelfTmpIsNoHandOff) {
  t.MakeFolder("Program Files/Updater");
  for (const OddFile odd : {OddFile::Fifo, OddFile::Sparse1GiB}) {
    const OddFileMade made(odd, t.Host("Program Files/Updater/self.tmp"));
    ASSERT_TRUE(made.ok());
    auto doc = MakeDoc(u"-app=Viewer -path=\\V");
    ASSERT_TRUE(doc->OnNewDocument());
    EXPECT_EQ(doc->m_strProduct, u"Viewer");
    EXPECT_EQ(doc->m_bAfterSelfUpdate, 0);
  }
}

// The client's path, /bin/sh, lies outside the device root, so no device folder can be worked out
// for it. Unlike the empty self.tmp, this failure sets m_bError and a message that names the
// setting concerned.
TEST_F(StartUp, AClientOutsideTheDeviceCannotStart) {
  platform::Device elsewhere(t.root(), "/bin/sh");
  CUpdaterDoc doc(elsewhere, strings, ui, u"");
  EXPECT_FALSE(doc.OnNewDocument());
  EXPECT_EQ(doc.m_bError, 1);
  EXPECT_NE(platform::Narrow(doc.m_strError).find("UPDATER_DEVICE_ROOT"), std::string::npos);
}

// The list holds pairs of lines, a file name and then its target folder. Files named there stay in
// the temporary folder, and so does the list itself, while update.info is not named and goes.
// Main.DB protects main.db, so names are matched whatever their case.
TEST_F(StartUp, APendingStagedInstallationSurvivesANewStart) {
  const std::string list = "app.exe\n\\Program Files\\App\\\nMain.DB\n\\Program Files\\App\\data\\\n";
  t.Write("Windows/Temp/postresetcopy.ini", list);
  t.Write("Windows/Temp/app.exe", "new app");
  t.Write("Windows/Temp/main.db", "new db");
  t.Write("Windows/Temp/update.info", "stale manifest");
  auto doc = MakeDoc();
  ASSERT_TRUE(doc->OnNewDocument());
  EXPECT_EQ(t.Read("Windows/Temp/postresetcopy.ini"), list);
  EXPECT_EQ(t.Read("Windows/Temp/app.exe"), "new app");
  EXPECT_EQ(t.Read("Windows/Temp/main.db"), "new db");
  EXPECT_FALSE(t.Exists("Windows/Temp/update.info"));
}

TEST_F(StartUp, AnEmptyStagedListProtectsNothing) {
  t.Write("Windows/Temp/postresetcopy.ini", "");
  t.Write("Windows/Temp/app.exe", "x");
  staging::EmptyTempFolder(t.device());
  // Nothing is left, not even the list. The shortcut is missing too, because OnNewDocument, which
  // makes it, has not run.
  EXPECT_EQ(t.Listing(), "");
}

TEST_F(StartUp, CommandLineSplitting) {
  struct Case {
    std::u16string line;
    std::u16string product;
    std::u16string dir;
    bool result;
  };
  // The results follow positions, not the words -app and -path. The product starts after five
  // characters, whatever they are, so "abcdef" gives "f", and ends at the first space. The folder
  // starts seven characters from that space, the length of " -path=". With two spaces, as in
  // "-app=X  -path=\dir", the space is at index 6 and the folder starts at 13, on the equals sign.
  // Single and double quotes do not end up in the values.
  const Case cases[] = {
      {u"-app=Viewer -path=\\Program Files\\Viewer", u"Viewer", u"\\Program Files\\Viewer", true},
      {u"-app=Viewer \"-path=\\Program Files\\Viewer\"", u"Viewer", u"\\Program Files\\Viewer", true},
      {u"-app=V \"-path='\\A B'\"", u"V", u"\\A B", true},
      {u"-app= -path=\\dir", u"", u"\\dir", true},
      {u"abcde -path=\\dir", u"", u"\\dir", true},
      {u"abcdef -path=", u"f", u"", true},
      {u"-app=OnlyAProduct", u"OnlyAProduct", u"", true},
      {u"-app=X  -path=\\dir", u"X", u"=\\dir", true},
      {u"", u"", u"", false},
  };
  for (const Case& c : cases) {
    auto doc = MakeDoc(c.line);
    EXPECT_EQ(doc->ReadCommandLine(), c.result) << platform::Narrow(c.line);
    EXPECT_EQ(doc->m_strProduct, c.product) << platform::Narrow(c.line);
    EXPECT_EQ(doc->m_strProductDir, c.dir) << platform::Narrow(c.line);
  }
}

}  // namespace
