/*
 * Checks what InstallSelected leaves on the device once the files are downloaded: the targets,
 * version.info, the log and, where files wait for the next boot, postresetcopy.ini and
 * staged.digests. The fixture goes round the server and the worker threads: it writes a manifest
 * and the downloaded files into the temporary folder and calls the document's own steps in order,
 * so a test begins where a finished download would. A test then changes a flag, a file or the
 * lists and runs the installation on its own thread. Most failures come from a folder put where a
 * file must go, which stops root too, as file modes would not.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/engine/engine_fixture.h"
#include "updater/verify/digest.h"
#include "updater/verify/keys.h"

namespace {

class Installation : public EngineTest {
 protected:
  // The starting state covers three cases at once: viewer.exe is installed and goes from 1.10 to
  // 1.20, viewer.dll and data\viewer.cfg have neither a file nor a version line yet, and keep.dat
  // is installed but absent from the manifest.
  void SetUp() override {
    EngineTest::SetUp();
    t.Write("Program Files/Viewer/viewer.exe", "old exe");
    t.Write("Program Files/Viewer/keep.dat", "kept");
    t.Write("Program Files/Viewer/version.info", "<VER>0.01\r\n<FILE>viewer.exe\t1.10\r\n<FILE>keep.dat\t1.00\r\n");
    Prepare("<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.20\r\n<bin>\\windows\\viewer.dll 1.20\r\n"
            "<group_db>\r\n<label>Settings\r\n<cfg>data\\viewer.cfg 0.03\r\n",
            {"viewer.exe", "viewer.dll", "viewer.cfg"});
  }

  // The state after a download: the lists of a check and the files in the temporary folder.
  void Prepare(const std::string& manifest, std::initializer_list<const char*> downloaded) {
    // ParseManifest reads the manifest from here, so it must be written first. A second Prepare in
    // a test replaces the lists, but the files of the earlier one stay in the temporary folder.
    t.Write("Windows/Temp/update.info", manifest);
    doc->ParseManifest();
    doc->m_pInstalled = doc->ReadInstalledVersions(doc->m_strProductDir);
    // The list comes from comparing the parsed manifest with the installed versions, so both must
    // be in place before this call.
    doc->BuildUpdateList();
    doc->ApplySelection();
    // With the manifest gone, the temporary folder holds just downloaded files, and a test can
    // expect it to be empty after a direct installation.
    std::filesystem::remove(t.Host("Windows/Temp/update.info"));
    // The body is "new " and the name, so viewer.exe holds 14 bytes: 4 and the 10 of its name. The
    // loop below gives the items sizes by the same sum; a change to one needs the other.
    for (const char* name : downloaded) t.Write(std::string("Windows/Temp/") + name, std::string("new ") + name);
    // The sizes the check found: those of the files that came.
    for (CUpdateItem& item : *doc->m_pUpdateList) item.m_nSize = 4 + static_cast<int>(item.m_strName.size());
  }

  // Tells a moved file from a copied one: a rename within a file system keeps the inode, while a
  // copy made beside the original has another. A path that cannot be read gives 0.
  ino_t Inode(const std::string& relative) const {
    struct stat st {};
    return ::stat(t.Host(relative).c_str(), &st) == 0 ? st.st_ino : 0;
  }

  // Counts newline bytes in the raw log, which is UTF-16: a newline there still holds one such
  // byte, so no decoding is needed. A log that was never written counts as 0 lines.
  int LogLines() {
    const std::string log = t.Read("updater.log");
    if (log == "<missing>") return 0;
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }
};

// The version file after a full update: the manifest's files first, in its order and with their
// new versions, then keep.dat, which the manifest does not name and whose line is carried over.
const std::string kProductVersions =
    "<VER>0.01\r\n<FILE>viewer.exe\t1.20\r\n<FILE>\\windows\\viewer.dll\t1.20\r\n<FILE>data\\viewer.cfg\t0.03\r\n"
    "<FILE>keep.dat\t1.00\r\n";

// Of the three targets just viewer.exe had a file in place, so a single old file is expected among
// the kept ones, beside the old version.info.
TEST_F(Installation, DirectInstallationReplacesTargetsAndEmptiesTheTemporaryFolder) {
  doc->InstallSelected();
  EXPECT_EQ(doc->m_bError, 0);
  EXPECT_EQ(t.Read("Program Files/Viewer/viewer.exe"), "new viewer.exe");
  EXPECT_EQ(t.Read("Windows/viewer.dll"), "new viewer.dll");
  EXPECT_EQ(t.Read("Program Files/Viewer/data/viewer.cfg"), "new viewer.cfg");  // folder created
  EXPECT_EQ(t.Read("Program Files/Viewer/version.info"), kProductVersions);
  // What the update replaced is kept for a rollback: the old program, and version.info as it was.
  EXPECT_EQ(t.Listing(),
            "Program Files/Updater/updater.cache/kept.updates/1/1\n"
            "Program Files/Updater/updater.cache/kept.updates/1/kept.update\n"
            "Program Files/Updater/updater.cache/kept.updates/1/old.versions\n"
            "Program Files/Viewer/data/viewer.cfg\nProgram Files/Viewer/keep.dat\nProgram Files/Viewer/version.info\n"
            "Program Files/Viewer/viewer.exe\nWindows/StartUp/Updater copy.lnk\nWindows/viewer.dll\n");
  EXPECT_EQ(LogLines(), 0);
  EXPECT_EQ(ui.noticeShown, 1);
  EXPECT_EQ(ui.noticeClosed, 1);
}

// Keeping is never a condition of an update: where the kept state cannot take what the
// update replaces, the files go in place all the same and one log line says so.
TEST_F(Installation, AnUpdateGoesOnWhereWhatItReplacesCannotBeKept) {
  // A folder of this name cannot be created while a file holds it, so keeping fails before
  // anything is replaced.
  t.Write("Program Files/Updater/updater.cache/kept.updates", "a file where the kept updates' folder belongs");
  doc->InstallSelected();
  EXPECT_EQ(doc->m_bError, 0) << platform::Narrow(doc->m_strError);
  EXPECT_EQ(t.Read("Program Files/Viewer/viewer.exe"), "new viewer.exe");
  EXPECT_EQ(t.Read("Program Files/Viewer/version.info"), kProductVersions);
  EXPECT_EQ(LogLines(), 1);
  // The log is UTF-16, so "not kept" is searched as 8 characters of two bytes. The length 16 must
  // be given, or the string would end at its first zero byte.
  EXPECT_NE(t.Read("updater.log").find(std::string("n\0o\0t\0 \0k\0e\0p\0t\0", 16)), std::string::npos);
}

// Either flag alone is enough to stage the files. m_bUpdatingUpdater decides whose folder and
// version.info are used, and the log lines, one for each of the three files, come with
// m_bPostResetCopy.
TEST_F(Installation, StagingInEachModeWritesTheListAndTheVersionFile) {
  struct Case {
    int updatingUpdater;
    int postResetCopy;
    std::string list;
    const char* versionFile;
    int logLines;
  };
  const std::string productList =
      "viewer.exe\n\\Program Files\\Viewer\\\nviewer.dll\n\\windows\\\nviewer.cfg\n\\Program Files\\Viewer\\data\\\n";
  // The list holds two lines a file, its name and its target folder. The client's paths carry a
  // doubled backslash after Updater, and the comparison is byte for byte, so the expected text has
  // it too.
  const std::string clientList =
      "viewer.exe\n\\Program Files\\Updater\\\\\nviewer.dll\n\\windows\\\nviewer.cfg\n\\Program Files\\Updater\\\\data\\\n";
  const Case cases[] = {
      {0, 1, productList, "Program Files/Viewer/version.info", 3},
      {1, 0, clientList, "Program Files/Updater/version.info", 0},
      {1, 1, clientList, "Program Files/Updater/version.info", 3},
  };
  for (const Case& c : cases) {
    // Makes a new document and puts back the product's files and the downloads, but on the same
    // device as the row before.
    SetUp();
    // SetUp leaves these three alone. An old log would add to the count, old records would be kept
    // as pending in the new list, and the second row's client version.info would let the third row
    // pass without writing one.
    std::filesystem::remove(t.Host("updater.log"));
    std::filesystem::remove(t.Host("Windows/Temp/postresetcopy.ini"));
    std::filesystem::remove(t.Host("Program Files/Updater/version.info"));
    // Set after SetUp has read the installed versions from the product's folder, which is why the
    // client's version.info is expected with the same text as the product's.
    doc->m_bUpdatingUpdater = c.updatingUpdater;
    doc->m_bPostResetCopy = c.postResetCopy;
    doc->InstallSelected();
    const std::string what = std::to_string(c.updatingUpdater) + std::to_string(c.postResetCopy);
    EXPECT_EQ(doc->m_bError, 0) << what;
    EXPECT_EQ(t.Read("Windows/Temp/postresetcopy.ini"), c.list) << what;
    EXPECT_EQ(t.Read(c.versionFile), kProductVersions) << what;
    EXPECT_EQ(LogLines(), c.logLines) << what;
    EXPECT_EQ(t.Read("Program Files/Viewer/viewer.exe"), "old exe") << what;  // nothing replaced before the boot
    EXPECT_EQ(t.Read("Windows/Temp/viewer.exe"), "new viewer.exe") << what;
  }
}

TEST_F(Installation, AFileThatCannotBeInstalledKeepsItsOldLineAndIsReported) {
  std::filesystem::remove(t.Host("Program Files/Viewer/viewer.exe"));
  t.MakeFolder("Program Files/Viewer/viewer.exe");  // something that a file cannot replace
  doc->InstallSelected();
  EXPECT_EQ(doc->m_bError, 1);
  EXPECT_EQ(Error(), "Error, some files could not be installed.");
  EXPECT_EQ(t.Read("Windows/viewer.dll"), "new viewer.dll");
  // viewer.exe stays at 1.10, the version really on the device, while the two files that went in
  // place get their new lines.
  EXPECT_EQ(t.Read("Program Files/Viewer/version.info"),
            "<VER>0.01\r\n<FILE>viewer.exe\t1.10\r\n<FILE>\\windows\\viewer.dll\t1.20\r\n<FILE>data\\viewer.cfg\t0.03\r\n"
            "<FILE>keep.dat\t1.00\r\n");
  // The download is cleared away even though it could not be installed.
  EXPECT_FALSE(t.Exists("Windows/Temp/viewer.exe"));
}

// The temporary folder is flat, so a\same.txt and b\same.txt share one downloaded file. Moving it
// for the first item would leave the second with nothing.
TEST_F(Installation, TwoItemsOfOneNameBothGetTheFile) {
  Prepare("<group_bin>\r\n<label>Programs\r\n<bin>a\\same.txt 1.00\r\n<group_int>\r\n<label>Help\r\n"
          "<cvr>b\\same.txt 1.00 same.cab\r\n",
          {"same.txt"});
  // Taken before the installation, which moves the file out of the temporary folder.
  const ino_t downloaded = Inode("Windows/Temp/same.txt");
  doc->InstallSelected();
  EXPECT_EQ(doc->m_bError, 0);
  EXPECT_EQ(t.Read("Program Files/Viewer/a/same.txt"), "new same.txt");
  EXPECT_EQ(t.Read("Program Files/Viewer/b/same.txt"), "new same.txt");
  // The last item takes the downloaded file itself; the one before, a copy.
  EXPECT_NE(Inode("Program Files/Viewer/a/same.txt"), downloaded);
  EXPECT_EQ(Inode("Program Files/Viewer/b/same.txt"), downloaded);
}

// Three items of one name (its case aside), another between them: the last takes the
// file, each before it a copy, and the other its own file.
TEST_F(Installation, OnlyTheLastOfSeveralItemsOfOneNameTakesTheFile) {
  // The list order is a, other, b, c: the items of one name are neither adjacent nor in one group,
  // and b spells it Same.txt, so the last one has to be found across the whole list and without
  // regard to case.
  Prepare("<group_bin>\r\n<label>Programs\r\n<bin>a\\same.txt 1.00\r\n<bin>other.txt 1.00\r\n"
          "<group_int>\r\n<label>Help\r\n<cvr>b\\Same.txt 1.00 same.cab\r\n<cvr>c\\same.txt 1.00 same.cab\r\n",
          {"same.txt", "other.txt"});
  const ino_t downloaded = Inode("Windows/Temp/same.txt");
  const ino_t other = Inode("Windows/Temp/other.txt");
  doc->InstallSelected();
  EXPECT_EQ(doc->m_bError, 0);
  for (const char* copy : {"a/same.txt", "b/same.txt"}) {
    EXPECT_EQ(t.Read(std::string("Program Files/Viewer/") + copy), "new same.txt") << copy;
    EXPECT_NE(Inode(std::string("Program Files/Viewer/") + copy), downloaded) << copy;
  }
  EXPECT_EQ(Inode("Program Files/Viewer/c/same.txt"), downloaded);
  EXPECT_EQ(Inode("Program Files/Viewer/other.txt"), other);
}

TEST_F(Installation, StagingKeepsPendingRecordsAndReplacesOnlyThoseOfTheSameTarget) {
  // The second record names viewer.exe's target in other case. It has to count as the same target,
  // or the list would carry the file twice.
  t.Write("Windows/Temp/postresetcopy.ini", "old.dll\n\\Program Files\\Viewer\\\nVIEWER.EXE\n\\program files\\viewer\\\n");
  t.Write("Windows/Temp/old.dll", "pending");
  doc->m_bPostResetCopy = 1;
  doc->InstallSelected();
  EXPECT_EQ(doc->m_bError, 0) << Error();
  EXPECT_EQ(t.Read("Windows/Temp/postresetcopy.ini"),
            "old.dll\n\\Program Files\\Viewer\\\nviewer.exe\n\\Program Files\\Viewer\\\nviewer.dll\n\\windows\\\n"
            "viewer.cfg\n\\Program Files\\Viewer\\data\\\n");
}

// Only a whole file is ever staged: one that is missing or shorter than the check
// found keeps its old version line and is reported; the others are staged.
TEST_F(Installation, AFileThatDidNotArriveWholeIsNotStaged) {
  // 12 bytes, where the check found 14 for viewer.exe.
  t.Write("Windows/Temp/viewer.exe", "new viewer.e");
  std::filesystem::remove(t.Host("Windows/Temp/viewer.dll"));
  doc->m_bPostResetCopy = 1;
  doc->InstallSelected();
  EXPECT_EQ(doc->m_bError, 1);
  EXPECT_EQ(Error(), "Error, some files could not be installed.");
  EXPECT_EQ(t.Read("Windows/Temp/postresetcopy.ini"), "viewer.cfg\n\\Program Files\\Viewer\\data\\\n");
  // viewer.exe keeps 1.10, and viewer.dll, which was never installed, gets no line at all. The
  // staged viewer.cfg is recorded already, before the boot puts it in place.
  EXPECT_EQ(t.Read("Program Files/Viewer/version.info"),
            "<VER>0.01\r\n<FILE>viewer.exe\t1.10\r\n<FILE>data\\viewer.cfg\t0.03\r\n<FILE>keep.dat\t1.00\r\n");
}

TEST_F(Installation, AListThatCannotBeWrittenRecordsNothing) {
  t.MakeFolder("Windows/Temp/postresetcopy.ini");
  doc->m_bPostResetCopy = 1;
  doc->InstallSelected();
  EXPECT_EQ(doc->m_bError, 1);
  EXPECT_EQ(Error(), "Error, some files could not be installed.");
  // Without the list the boot would place nothing, so new versions here would claim files that
  // never arrive. The two files without an old line stay out.
  EXPECT_EQ(t.Read("Program Files/Viewer/version.info"),
            "<VER>0.01\r\n<FILE>viewer.exe\t1.10\r\n<FILE>keep.dat\t1.00\r\n");
}

// On a device that verifies its updates, the client keeps in its own folder what each
// staged file was verified against, written before the list that names it; a record
// still pending keeps its own, one staged again takes the new one.
TEST_F(Installation, StagingKeepsTheDigestEachStagedFileWasVerifiedAgainst) {
  const platform::Result<verify::KeyPair> key = verify::GenerateKeyPair();
  ASSERT_TRUE(key.ok());
  // The key must be on the device before LoadTrustAnchor is called. The manifest needs no
  // signature here, since Prepare parses it straight from the temporary folder.
  t.Write("Program Files/Updater/update.pub", verify::WritePublicKeyFile(key->publicKey));
  ASSERT_TRUE(doc->LoadTrustAnchor().ok()) << Error();
  std::string manifest = "<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.20\r\n"
                         "<group_db>\r\n<label>Settings\r\n<cfg>data\\viewer.cfg 0.03\r\n";
  // 14 fits both files, as both names have 10 characters after the "new ".
  for (const std::string name : {"viewer.exe", "viewer.cfg"})
    manifest += "<sha256>" + name + " 14 " + verify::Sha256Hex("new " + name) + "\r\n";
  Prepare(manifest, {"viewer.exe", "viewer.cfg"});
  // An entry of staged.digests is four lines: size and digest, file name, target folder, and this
  // one, the version file the target belongs to.
  const std::string record = "\\Program Files\\Viewer\\version.info\n";
  const std::string pending = "7 " + verify::Sha256Hex("pending") + "\nold.dll\n\\Program Files\\Viewer\\\n" + record;
  // Both entries match records in the list below. "older exe" has 9 bytes, so an entry for
  // viewer.exe that was wrongly kept would show by its size as well as its digest.
  t.Write("Program Files/Updater/staged.digests",
          pending + "9 " + verify::Sha256Hex("older exe") + "\nviewer.exe\n\\Program Files\\Viewer\\\n" + record);
  t.Write("Windows/Temp/postresetcopy.ini", "old.dll\n\\Program Files\\Viewer\\\nviewer.exe\n\\Program Files\\Viewer\\\n");
  t.Write("Windows/Temp/old.dll", "pending");
  doc->m_bPostResetCopy = 1;
  doc->InstallSelected();
  EXPECT_EQ(doc->m_bError, 0) << Error();
  EXPECT_EQ(t.Read("Program Files/Updater/staged.digests"),
            pending + "14 " + verify::Sha256Hex("new viewer.exe") + "\nviewer.exe\n\\Program Files\\Viewer\\\n" +
                record + "14 " + verify::Sha256Hex("new viewer.cfg") + "\nviewer.cfg\n\\Program Files\\Viewer\\data\\\n" +
                record);
  EXPECT_EQ(t.Read("Windows/Temp/postresetcopy.ini"),
            "old.dll\n\\Program Files\\Viewer\\\nviewer.exe\n\\Program Files\\Viewer\\\n"
            "viewer.cfg\n\\Program Files\\Viewer\\data\\\n");
}

// Without what the boot must check a staged file against, nothing is recorded as staged.
TEST_F(Installation, StagedDigestsThatCannotBeWrittenRecordNothing) {
  // The device has no update.pub and the manifest lists no digest, yet staging still depends on
  // this file being written.
  t.MakeFolder("Program Files/Updater/staged.digests");
  doc->m_bPostResetCopy = 1;
  doc->InstallSelected();
  EXPECT_EQ(doc->m_bError, 1);
  // The digests are written before the list, so their failure must leave no list behind for the
  // boot to act on.
  EXPECT_FALSE(t.Exists("Windows/Temp/postresetcopy.ini"));
  EXPECT_EQ(t.Read("Program Files/Viewer/version.info"),
            "<VER>0.01\r\n<FILE>viewer.exe\t1.10\r\n<FILE>keep.dat\t1.00\r\n");
}

TEST_F(Installation, NothingSelectedStillRewritesTheVersionFile) {
  for (CUpdateGroup& group : *doc->m_pGroups) group.m_bSelected = 0;
  // SetUp has already applied the selection with the groups chosen, so it must be applied again
  // for the change to reach the installation.
  doc->ApplySelection();
  doc->InstallSelected();
  EXPECT_EQ(t.Read("Program Files/Viewer/version.info"),
            "<VER>0.01\r\n<FILE>viewer.exe\t1.10\r\n<FILE>keep.dat\t1.00\r\n");
  // A download that was not selected is removed as well, without being installed.
  EXPECT_FALSE(t.Exists("Windows/Temp/viewer.exe"));
  EXPECT_EQ(t.Read("Program Files/Viewer/viewer.exe"), "old exe");
}

}  // namespace
