/*
 * Checks the files a started document reads and writes: update.info, from which ParseManifest
 * fills lists, groups and flags, and version.info, which ReadInstalledVersions loads and
 * WriteInstalledVersions rewrites. SetUp starts a document for the product Viewer, and AddItem
 * puts items straight into its update list, so a rewrite needs no manifest or download. Results
 * beyond the return values land in the document's fields, with failed writes in m_bError and
 * m_strError. The flag m_bUpdatingUpdater decides whose version.info is written.
 */
#include <gtest/gtest.h>

#include "platform/text.h"
#include "tests/engine/fake_ui.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/odd_files.h"
#include "tests/support/temp_device.h"
#include "updater/engine/updater_doc.h"

namespace {

class DocumentFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    t.MakeFolder("Windows/Temp");
    doc = std::make_unique<CUpdaterDoc>(t.device(), strings, ui, u"-app=Viewer -path=\\Program Files\\Viewer");
    ASSERT_TRUE(doc->OnNewDocument());
  }

  void AddItem(const char16_t* dir, const char16_t* name, const char16_t* version, bool selected) {
    // m_pUpdateList is null until a list exists, so the first item brings an empty one, which is
    // handed over to the catalogue. Items added here have no group.
    if (!doc->m_pUpdateList) doc->Catalogue().TakeUpdateList(std::make_unique<CUpdateList>());
    auto item = std::make_unique<CUpdateItem>();
    item->m_strDir = dir;
    item->m_strName = name;
    item->m_strVersion = version;
    item->m_bSelected = selected;
    doc->m_pUpdateList->AddTail(std::move(item));
  }

  TempDevice t;
  StringTable strings;
  FakeUi ui;
  // Declared last and so destroyed first, while the device, strings and ui it was built with still
  // exist.
  std::unique_ptr<CUpdaterDoc> doc;
};

TEST_F(DocumentFiles, ParseManifestFillsTheDocument) {
  t.Write("Windows/Temp/update.info",
          "<ver>0.02\r\n<postresetcopy>\r\n<group_bin>\r\n<label>Files\r\n<bin>a.exe 1.00\r\n<cfg>b.cfg 1.00\r\n"
          "<usr>c.dat 1.00\r\n<cvr>d.hlp 1.00 d.cab\r\n");
  doc->ParseManifest();
  EXPECT_EQ(doc->m_pBinList->GetCount(), 1u);
  EXPECT_EQ(doc->m_pCfgList->GetCount(), 1u);
  EXPECT_EQ(doc->m_pUsrList->GetCount(), 1u);
  EXPECT_EQ(doc->m_pCvrList->GetCount(), 1u);
  EXPECT_EQ(doc->m_pGroups->GetCount(), 1u);
  EXPECT_EQ(doc->m_strServerVer, u"0.02");
  EXPECT_EQ(doc->m_bPostResetCopy, 1);
  EXPECT_EQ(doc->m_bManifestError, 0);
  // The wait display has been shown at least once and each showing taken back; a depth above 0
  // would leave it standing after the parse.
  EXPECT_EQ(ui.waitDepth, 0);
  EXPECT_GT(ui.waitShown, 0);
}

TEST_F(DocumentFiles, ParseManifestFlagsAWebPageAndKeepsAnEarlierVersionLine) {
  doc->m_strServerVer = u"0.01";
  // The page is recognised by its doctype, and the version line after it is not taken over, so
  // m_strServerVer stays at 0.01.
  t.Write("Windows/Temp/update.info", "<!DOCTYPE html>\r\n<ver>9.99\r\n");
  doc->ParseManifest();
  EXPECT_EQ(doc->m_bManifestError, 1);
  EXPECT_EQ(doc->m_strServerVer, u"0.01");

  // A good manifest clears the error flag of the one before. It has no <ver> line, and that leaves
  // the version unchanged, not empty.
  t.Write("Windows/Temp/update.info", "<bin>a.exe 1.00");
  doc->ParseManifest();
  EXPECT_EQ(doc->m_bManifestError, 0);
  EXPECT_EQ(doc->m_strServerVer, u"0.01");
}

TEST_F(DocumentFiles, AMissingManifestLeavesEmptyListsAndTheErrorFlag) {
  // Both flags are set beforehand to show the difference: without a file m_bPostResetCopy is still
  // cleared, but the error flag stays 1.
  doc->m_bManifestError = 1;
  doc->m_bPostResetCopy = 1;
  doc->ParseManifest();
  EXPECT_EQ(doc->m_bManifestError, 1);
  EXPECT_EQ(doc->m_bPostResetCopy, 0);
  // The lists are made even when no manifest can be read, so later steps find empty lists and not
  // null pointers.
  ASSERT_TRUE(doc->m_pGroups && doc->m_pBinList && doc->m_pCfgList && doc->m_pUsrList && doc->m_pCvrList);
  EXPECT_TRUE(doc->m_pGroups->IsEmpty());
  EXPECT_EQ(ui.waitDepth, 0);
}

TEST_F(DocumentFiles, ANewManifestReleasesTheItemsThatPointedIntoTheOldOne) {
  t.Write("Windows/Temp/update.info", "<group_bin>\r\n<label>Files\r\n<bin>a.exe 1.00\r\n");
  doc->ParseManifest();
  AddItem(u"", u"a.exe", u"1.00", true);
  CUpdateItem& item = doc->m_pUpdateList->GetHead();
  // Item and group are linked both ways by hand, as a built list has them. The group belongs to
  // the manifest's data, which the next parse replaces.
  item.m_pGroup = &doc->m_pGroups->GetHead();
  item.m_pGroup->m_items.AddTail(&item);
  // The file has not changed since the first parse, yet the update list still goes, since the
  // groups are made anew each time.
  doc->ParseManifest();
  EXPECT_EQ(doc->m_pUpdateList, nullptr);
}

TEST_F(DocumentFiles, ReadInstalledVersions) {
  // A marker value: it may change only when a <VER> line is read, so neither the missing file nor
  // the one without that line touches it.
  doc->m_strInstalledVer = u"kept";
  EXPECT_EQ(doc->ReadInstalledVersions(u"\\Program Files\\Viewer"), nullptr);
  EXPECT_EQ(doc->m_strInstalledVer, u"kept");

  t.Write("Program Files/Viewer/version.info", "<FILE>viewer.exe\t1.10\r\n");
  auto noVer = doc->ReadInstalledVersions(u"\\Program Files\\Viewer");
  ASSERT_NE(noVer, nullptr);
  EXPECT_EQ(noVer->GetCount(), 1u);
  EXPECT_EQ(doc->m_strInstalledVer, u"kept");

  t.Write("Program Files/Updater/version.info", "<VER>0.01\r\n");
  auto own = doc->ReadInstalledVersions(doc->m_strAppDir);  // ends in a backslash: doubled separator
  ASSERT_NE(own, nullptr);
  // An empty list means a version.info without <FILE> lines; null means that none could be read.
  // Callers have to keep the two apart.
  EXPECT_TRUE(own->IsEmpty());
  EXPECT_EQ(doc->m_strInstalledVer, u"0.01");
}

// A version file that is there but no ordinary file of a sensible size (a FIFO, a
// gibibyte) is refused at once, with its name and the reason for the log.
TEST_F(DocumentFiles, AnOddVersionFileIsRefusedWithItsNameAndWhy) {
  const struct {
    OddFile odd;
    const char* file;
    const char* reason;
  } cases[] = {
      {OddFile::Fifo, "Program Files/Viewer/version.info", "it is a FIFO"},
      {OddFile::Sparse1GiB, "Program Files/Viewer/version.info", "larger than 16 MiB"},
      {OddFile::Socket, "Program Files/Updater/version.info", "it is a socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    t.MakeFolder(std::filesystem::path(c.file).parent_path().string());
    const OddFileMade made(c.odd, t.Host(c.file));
    ASSERT_TRUE(made.ok());
    const std::u16string folder = platform::Widen("\\" + std::filesystem::path(c.file).parent_path().string());
    EXPECT_EQ(doc->ReadInstalledVersions(folder), nullptr);
    // ReadInstalledVersions reduces each failure to null. LoadInstalledVersions reads the same
    // file but returns the error, whose message carries the host path and the reason.
    const platform::Result<std::unique_ptr<CFileList>> read = doc->LoadInstalledVersions(folder);
    ASSERT_FALSE(read.ok());
    const std::string detail = read.error().message();
    EXPECT_NE(detail.find(t.Host(c.file).string()), std::string::npos) << detail;
    EXPECT_NE(detail.find(c.reason), std::string::npos) << detail;
    // The first two cases use the same path, so the odd file has to go before the next one is
    // made.
    std::filesystem::remove(t.Host(c.file));
  }
}

TEST_F(DocumentFiles, WriteInstalledVersionsRewritesTheProductsFile) {
  t.Write("Program Files/Viewer/version.info", "<VER>0.01\r\n<FILE>viewer.exe\t1.10\r\n<FILE>keep.dat\t1.00\r\n");
  doc->m_pInstalled = doc->ReadInstalledVersions(doc->m_strProductDir);
  AddItem(u"", u"viewer.exe", u"1.20", true);
  AddItem(u"data\\", u"new.cfg", u"0.01", true);
  doc->WriteInstalledVersions();
  EXPECT_EQ(doc->m_bError, 0);
  // Items of the update list come first, with their folder in front of the name, and then the
  // installed files the update did not touch. So viewer.exe appears once, with 1.20, and keep.dat
  // moves to the end with its old version.
  EXPECT_EQ(t.Read("Program Files/Viewer/version.info"),
            "<VER>0.01\r\n<FILE>viewer.exe\t1.20\r\n<FILE>data\\new.cfg\t0.01\r\n<FILE>keep.dat\t1.00\r\n");
  // The full listing also shows that the rewrite leaves no temporary file behind.
  EXPECT_EQ(t.Listing(), "Program Files/Viewer/version.info\nWindows/StartUp/Updater copy.lnk\n");
}

TEST_F(DocumentFiles, WhileUpdatingItselfTheClientWritesItsOwnFile) {
  t.MakeFolder("Program Files/Updater");
  doc->m_bUpdatingUpdater = 1;
  AddItem(u"", u"updater.exe", u"0.02", true);
  doc->WriteInstalledVersions();
  EXPECT_EQ(t.Read("Program Files/Updater/version.info"), "<VER>0.01\r\n<FILE>updater.exe\t0.02\r\n");
  EXPECT_FALSE(t.Exists("Program Files/Viewer/version.info"));
}

TEST_F(DocumentFiles, AFailedRewriteKeepsTheOldFileAndSaysSo) {
  const std::string old = "<VER>0.01\r\n<FILE>viewer.exe\t1.10\r\n";
  t.Write("Program Files/Viewer/version.info", old);
  AddItem(u"", u"viewer.exe", u"1.20", true);
  {
    // Eight bytes are too few for the new text, so the write fails partway. The inner block ends
    // the limit before the checks run.
    FileSizeLimit diskFull(8);
    doc->WriteInstalledVersions();
  }
  EXPECT_EQ(doc->m_bError, 1);
  EXPECT_EQ(doc->m_strError, u"Error, file Viewer version.info not found.");
  // The old text is still whole, which rules out writing over the file in place: the new text must
  // be complete before it takes the old one's place.
  EXPECT_EQ(t.Read("Program Files/Viewer/version.info"), old);
  EXPECT_EQ(t.Listing(), "Program Files/Viewer/version.info\nWindows/StartUp/Updater copy.lnk\n");

  // Cleared by hand, so that the 1 checked below can come only from the second failure.
  doc->m_bError = 0;
  doc->m_bUpdatingUpdater = 1;
  // A plain file now stands where the updater's folder should be, so nothing can be written
  // beneath it. The message names the updater's product and not Viewer, since the client was
  // updating itself.
  t.Write("Program Files/Updater", "a file where the folder belongs");
  doc->WriteInstalledVersions();
  EXPECT_EQ(doc->m_bError, 1);
  EXPECT_EQ(doc->m_strError, u"Error, file DI2003_vudazid_Ode_300 version.info not found.");
}

}  // namespace
