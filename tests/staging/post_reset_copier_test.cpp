/*
 * Checks the copy step that runs at boot and puts staged files in place. A run reads
 * postresetcopy.ini in the temporary folder, pairs each staged name with its target folder, and
 * sorts the records into copied, failed, refused, dropped or already in place. Failed records stay
 * listed for the next boot, while the rest of the temporary folder is emptied. When the client's
 * folder is passed, its staged.digests says what each file must hold, and a file that does not
 * match is refused. The last test covers the earlier step, RecordStagedFiles, which writes the
 * list and the digests that the boot reads.
 */
#include "updater/staging/post_reset_copier.h"

#include <sys/stat.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "platform/boot.h"
#include "platform/startup_folder.h"
#include "platform/text.h"
#include "tests/support/temp_device.h"
#include "updater/formats/staged_digests.h"
#include "updater/staging/pending_staged_files.h"
#include "updater/verify/digest.h"

namespace fs = std::filesystem;

namespace {

// Gives each test a fresh device with an empty temporary folder and one installed file, whose old
// content tells whether a copy took place. Tests that loop over cases with client records build
// their own device per case instead, so that no list, digest or version record carries over.
class Copier : public ::testing::Test {
 protected:
  void SetUp() override {
    t.MakeFolder("Windows/Temp");
    t.Write("Program Files/App/app.exe", "old app");
  }
  void Stage(const std::string& name, const std::string& bytes) { t.Write("Windows/Temp/" + name, bytes); }
  // Writes the list into the same folder as the staged files, which is where the run looks for it.
  void StageList(const std::string& list) { Stage("postresetcopy.ini", list); }

  TempDevice t;
};

TEST_F(Copier, CopiesEveryRecordThenEmptiesTheTemporaryFolder) {
  Stage("app.exe", "new app");
  Stage("main.db", "new db");
  Stage("leftover.tmp", "x");
  t.MakeFolder("Windows/Temp/sub");
  // A record is two lines, the staged name and then the target folder with a closing backslash.
  // The data folder does not exist yet, so the run has to create it.
  StageList("app.exe\n\\Program Files\\App\\\nmain.db\n\\Program Files\\App\\data\\\n");

  const staging::CopyRun run = staging::ApplyPostResetCopy(t.device());
  EXPECT_TRUE(run.listFound);
  EXPECT_EQ(run.copied.size(), 2u);
  EXPECT_TRUE(run.failed.empty());
  // The listing names files only: sub is still there, as the check below shows, yet it does not
  // appear. leftover.tmp is gone although no record named it.
  EXPECT_EQ(t.Listing(), "Program Files/App/app.exe\nProgram Files/App/data/main.db\n");
  EXPECT_EQ(t.Read("Program Files/App/app.exe"), "new app");
  EXPECT_EQ(t.Read("Program Files/App/data/main.db"), "new db");
  EXPECT_TRUE(t.Exists("Windows/Temp/sub"));

  EXPECT_FALSE(staging::ApplyPostResetCopy(t.device()).listFound);  // applied at most once
  EXPECT_EQ(t.Listing(), "Program Files/App/app.exe\nProgram Files/App/data/main.db\n");
}

TEST_F(Copier, ListsAreReadAsTheyAreWritten) {
  struct Case {
    const char* what;
    const char* list;
    const char* listing;
  };
  // In the row with an odd number of lines, main.db has no folder line and so forms no record. It
  // is then cleared away with the other leftovers, which is why the listing lacks it.
  const Case cases[] = {
      {"no LF at the end", "app.exe\n\\Program Files\\App\\", "Program Files/App/app.exe\n"},
      {"blank lines", "\napp.exe\n\n\\Program Files\\App\\\n\n", "Program Files/App/app.exe\n"},
      {"odd number of lines", "app.exe\n\\Program Files\\App\\\nmain.db\n", "Program Files/App/app.exe\n"},
      {"doubled backslash", "app.exe\n\\Program Files\\\\App\\\\\n", "Program Files/App/app.exe\n"},
      {"other letter case", "APP.EXE\n\\program files\\APP\\\n", "Program Files/App/app.exe\n"},
  };
  for (const Case& c : cases) {
    // The row before left the new content in place, so the old one is put back; otherwise a run
    // that copied nothing would still pass.
    t.Write("Program Files/App/app.exe", "old app");
    Stage("app.exe", "new app");
    Stage("main.db", "new db");
    StageList(c.list);
    staging::ApplyPostResetCopy(t.device());
    EXPECT_EQ(t.Listing(), c.listing) << c.what;
    EXPECT_EQ(t.Read("Program Files/App/app.exe"), "new app") << c.what;
  }
}

TEST_F(Copier, AMissingOrEmptyListChangesNothing) {
  Stage("app.exe", "new app");
  EXPECT_FALSE(staging::ApplyPostResetCopy(t.device()).listFound);
  // A list of no bytes counts as no list at all, so the cleaning is skipped too: the staged file
  // and the empty list both remain.
  StageList("");
  EXPECT_FALSE(staging::ApplyPostResetCopy(t.device()).listFound);
  EXPECT_EQ(t.Listing(), "Program Files/App/app.exe\nWindows/Temp/app.exe\nWindows/Temp/postresetcopy.ini\n");
  EXPECT_EQ(t.Read("Program Files/App/app.exe"), "old app");
}

TEST_F(Copier, AFailedCopyStaysStagedForTheNextBoot) {
  Stage("app.exe", "new app");
  Stage("blocked.dll", "new dll");
  Stage("junk", "x");
  // A plain file holds the name of the target folder, so the folder cannot be made and the copy
  // fails.
  t.Write("Program Files/Blocked", "a file where a folder belongs");
  StageList("app.exe\n\\Program Files\\App\\\nblocked.dll\n\\Program Files\\Blocked\\\n");

  staging::CopyRun run = staging::ApplyPostResetCopy(t.device());
  ASSERT_EQ(run.failed.size(), 1u);
  EXPECT_EQ(run.failed[0].name, u"blocked.dll");
  EXPECT_EQ(t.Read("Program Files/App/app.exe"), "new app");
  // The list is rewritten with the failed record alone. Keeping the finished one would make the
  // next boot look for a staged file that has already gone.
  EXPECT_EQ(t.Read("Windows/Temp/postresetcopy.ini"), "blocked.dll\n\\Program Files\\Blocked\\\n");
  EXPECT_EQ(t.Read("Windows/Temp/blocked.dll"), "new dll");
  EXPECT_FALSE(t.Exists("Windows/Temp/app.exe"));
  // One failure does not put off the cleaning: the unlisted file goes, while the file of the
  // failed record is kept.
  EXPECT_FALSE(t.Exists("Windows/Temp/junk"));

  // With the obstacle removed, the same record succeeds from what the first run left behind,
  // without staging anything again.
  fs::remove(t.Host("Program Files/Blocked"));
  run = staging::ApplyPostResetCopy(t.device());
  EXPECT_TRUE(run.failed.empty());
  EXPECT_EQ(t.Read("Program Files/Blocked/blocked.dll"), "new dll");
  // The log remains from the first run, which had a failure to report; runs without problems in
  // the tests above leave no log.
  EXPECT_EQ(t.Listing(), "Program Files/App/app.exe\nProgram Files/Blocked/blocked.dll\nupdater.log\n");
}

TEST_F(Copier, ARecordWithoutItsStagedFileIsDropped) {
  Stage("app.exe", "new app");
  // The record without a file comes first, so the test also proves that dropping it does not end
  // the run before app.exe.
  StageList("gone.dll\n\\Program Files\\App\\\napp.exe\n\\Program Files\\App\\\n");
  const staging::CopyRun run = staging::ApplyPostResetCopy(t.device());
  EXPECT_EQ(run.dropped.size(), 1u);
  EXPECT_TRUE(run.failed.empty());
  EXPECT_EQ(t.Listing(), "Program Files/App/app.exe\nupdater.log\n");
}

TEST_F(Copier, ANameThatIsAPathIsNeverCopied) {
  t.Write("secret", "outside the temporary folder");
  // Seen from the temporary folder, two steps up lead to the root of the device, where the file
  // called secret lies. It must neither be moved nor appear in the target folder.
  StageList("..\\..\\secret\n\\Program Files\\App\\\n");
  staging::ApplyPostResetCopy(t.device());
  EXPECT_EQ(t.Listing(), "Program Files/App/app.exe\nsecret\n");
}

TEST_F(Copier, AReplacedProgramKeepsItsModeAndNothingIsLeftBeside) {
  ::chmod(t.Host("Program Files/App/app.exe").c_str(), 0755);
  Stage("app.exe", "new app");
  StageList("app.exe\n\\Program Files\\App\\\n");
  staging::ApplyPostResetCopy(t.device());
  // The staged file was written without setting a mode, so the execute permission has to come from
  // the file it replaces.
  EXPECT_EQ(fs::status(t.Host("Program Files/App/app.exe")).permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  // The exact listing would also reveal a helper or backup file left in the target folder.
  EXPECT_EQ(t.Listing(), "Program Files/App/app.exe\n");
}

// A record the client never writes: its name is one the system keeps for itself.
TEST_F(Copier, AStagedFileOfAReservedNameIsNeverPutInPlace) {
  t.Write("Program Files/App/version.info", "<VER>0.01\r\n<FILE>app.exe\t1.00\r\n");
  // The first name differs from the installed version.info only in letter case, so the comparison
  // with reserved names must ignore case. No client folder is passed here, so the refusal does not
  // depend on recorded digests.
  for (const std::string name : {"Version.Info", "update.pub", "accepted.serials", "staged.digests"}) {
    Stage(name, "forged");
    StageList(name + "\n\\Program Files\\App\\\n");
    const staging::CopyRun run = staging::ApplyPostResetCopy(t.device());
    EXPECT_EQ(run.refused.size(), 1u) << name;
    ASSERT_EQ(run.problems.size(), 1u) << name;
    EXPECT_NE(platform::Narrow(run.problems[0]).find(name + " is not the file that was staged (it takes a name that "
                                                            "the updater keeps for itself)"),
              std::string::npos)
        << platform::Narrow(run.problems[0]);
    EXPECT_EQ(t.Read("Program Files/App/version.info"), "<VER>0.01\r\n<FILE>app.exe\t1.00\r\n") << name;
    EXPECT_FALSE(t.Exists("Windows/Temp/" + name)) << name;
  }
  EXPECT_EQ(t.Listing(), "Program Files/App/app.exe\nProgram Files/App/version.info\nupdater.log\n");
}

// The version record before and after a refusal. Only the line of app.exe is taken out; the header
// and the line of other.dll must survive unchanged.
constexpr const char* kAppVersions = "<VER>0.01\r\n<FILE>app.exe\t2.00\r\n<FILE>other.dll\t1.00\r\n";
constexpr const char* kAppVersionsWithoutApp = "<VER>0.01\r\n<FILE>other.dll\t1.00\r\n";

// What the client kept of each staged file (in its own folder) is what the boot puts
// in place: a staged file that is not what was staged leaves the installed file as it
// was, is reported and deleted, as is a record the client never made on a device that
// verifies its updates. A file the client recorded as installed when it staged it,
// but that was not put in place, leaves that record, so that it is offered again.
TEST_F(Copier, AStagedFileIsPutInPlaceOnlyAsTheClientStagedIt) {
  constexpr std::u16string_view kClient = u"\\Program Files\\Updater";
  const std::string verified = "new app";
  // The 7 is the length of the verified content in bytes. The last field names the version record
  // that lists the file, which is how a refusal knows where to remove its line.
  const formats::StagedDigest asStaged{u"app.exe", u"\\Program Files\\App\\", 7, verify::Sha256Hex(verified),
                              u"\\Program Files\\App\\version.info"};
  // Without a digest only the size is left to compare, so other content of 7 bytes passes and
  // content of 10 bytes does not.
  formats::StagedDigest sizeOnly = asStaged;
  sizeOnly.sha256.clear();
  struct Case {
    const char* what;
    const char* trust;  // a file of the client's folder that marks a verifying device, or ""
    std::vector<formats::StagedDigest> kept;
    std::string staged;
    const char* reason;  // empty: put in place
  };
  // The replacement of the same size also has 7 bytes, so only the digest can tell it apart; the
  // longer one has 9 and is reported by its size. In the row for another target the digest does
  // match the staged bytes, but the folder differs, so that record is not used.
  const Case cases[] = {
      {"as verified", "update.pub", {asStaged}, verified, ""},
      {"replaced by a file of the same size", "update.pub", {asStaged}, "bad app",
       "its SHA-256 is not the one it was verified against"},
      {"replaced by a longer file", "update.pub", {asStaged}, "evil app!", "it holds 9 bytes, not the 7 staged"},
      {"another target's record does not count", "update.pub",
       {{u"app.exe", u"\\Program Files\\Other\\", 7, verify::Sha256Hex("bad app"), u""}}, "bad app",
       "the updater kept no digest for it, and this device installs only verified files"},
      {"a record added to the list of a device with a key", "update.pub", {}, "bad app",
       "the updater kept no digest for it, and this device installs only verified files"},
      {"a record added to the list of a device that once verified", "accepted.serials", {}, "bad app",
       "the updater kept no digest for it, and this device installs only verified files"},
      {"no record on a device that does not verify", "", {}, "any app", ""},
      {"a size without a digest, as staged", "", {sizeOnly}, "bad app", ""},
      {"a size without a digest, another size", "", {sizeOnly}, "longer app", "it holds 10 bytes, not the 7 staged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDevice d;
    d.Write("Program Files/App/app.exe", "old app");
    d.Write("Program Files/App/version.info", kAppVersions);
    // The content is a mere placeholder: it is the presence of either file that makes a missing
    // digest a reason to refuse.
    if (*c.trust) d.Write(std::string("Program Files/Updater/") + c.trust, "x");
    if (!c.kept.empty()) d.Write("Program Files/Updater/staged.digests", formats::FormatStagedDigests(c.kept));
    d.Write("Windows/Temp/app.exe", c.staged);
    d.Write("Windows/Temp/postresetcopy.ini", "app.exe\n\\Program Files\\App\\\n");

    const staging::CopyRun run = staging::ApplyPostResetCopy(d.device(), kClient);
    // A refusal is not a failure. A failed record would stay listed and be tried again at the next
    // boot, while a refused one is finished and its staged file deleted.
    EXPECT_TRUE(run.failed.empty());
    EXPECT_FALSE(d.Exists("Windows/Temp/app.exe"));
    EXPECT_FALSE(d.Exists("Windows/Temp/postresetcopy.ini"));
    EXPECT_FALSE(d.Exists("Program Files/Updater/staged.digests"));  // the list names nothing any more
    if (*c.reason == 0) {
      EXPECT_EQ(run.copied.size(), 1u);
      EXPECT_EQ(d.Read("Program Files/App/app.exe"), c.staged);
      EXPECT_EQ(d.Read("Program Files/App/version.info"), kAppVersions);
      EXPECT_TRUE(run.problems.empty());
      // The checks below are for refused files only.
      continue;
    }
    EXPECT_EQ(run.refused.size(), 1u);
    EXPECT_EQ(d.Read("Program Files/App/app.exe"), "old app");
    // Only the client's own record of the file says which version record claims it.
    const bool recorded = !c.kept.empty() && c.kept[0].folder == asStaged.folder;
    // The record for the other folder does not count as one for this file, so in that row the
    // version record keeps its app.exe line although the file was refused.
    EXPECT_EQ(d.Read("Program Files/App/version.info"), recorded ? kAppVersionsWithoutApp : kAppVersions);
    ASSERT_EQ(run.problems.size(), 1u);
    // The whole message is compared, so it fixes the target folder as the list spells it and the
    // staged path in lower case.
    EXPECT_EQ(platform::Narrow(run.problems[0]),
              std::string("post reset copy refused: app.exe to \\Program Files\\App\\: the staged file "
                          "\\windows\\temp\\app.exe is not the file that was staged (") +
                  c.reason + "); the installed file stays");
  }
}

// A boot killed after it moved a staged file, before it rewrote the list, leaves a
// record whose staged file is gone. The next boot counts it as in place when its target
// holds what the client recorded, and reports only the record whose file was lost.
TEST_F(Copier, ARecordAlreadyPutInPlaceIsNotReportedAsLost) {
  constexpr std::u16string_view kClient = u"\\Program Files\\Updater";
  struct Case {
    const char* what;
    std::vector<formats::StagedDigest> kept;
    std::string target;
    bool reported;
  };
  const formats::StagedDigest asStaged{u"app.exe", u"\\Program Files\\App\\", 7, verify::Sha256Hex("new app"),
                              u"\\Program Files\\App\\version.info"};
  formats::StagedDigest sizeOnly = asStaged;
  sizeOnly.sha256.clear();
  // The other file of that size has 7 bytes like the recorded one, so the digest alone exposes it.
  // Where no digest is kept, the 9 bytes of the last sized row differ from the recorded 7. Without
  // any record there is nothing to compare, and the loss is reported even though the target holds
  // the new content.
  const Case cases[] = {
      {"the target holds the recorded digest", {asStaged}, "new app", false},
      {"the target holds another file of that size", {asStaged}, "old app", true},
      {"the target holds the recorded size, no digest recorded", {sizeOnly}, "new app", false},
      {"the target holds another size", {sizeOnly}, "older app", true},
      {"nothing recorded", {}, "new app", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDevice d;
    d.Write("Program Files/App/app.exe", c.target);
    d.Write("Program Files/App/version.info", kAppVersions);
    if (!c.kept.empty()) d.Write("Program Files/Updater/staged.digests", formats::FormatStagedDigests(c.kept));
    // The list names app.exe but nothing is staged under that name, which is the state after a
    // move that was not yet followed by rewriting the list.
    d.Write("Windows/Temp/postresetcopy.ini", "app.exe\n\\Program Files\\App\\\n");

    const staging::CopyRun run = staging::ApplyPostResetCopy(d.device(), kClient);
    // The two results exclude each other: a record without its staged file is either dropped and
    // reported, or silently counted as in place.
    EXPECT_EQ(run.dropped.size(), c.reported ? 1u : 0u);
    EXPECT_EQ(run.alreadyInPlace.size(), c.reported ? 0u : 1u);
    EXPECT_EQ(run.problems.size(), c.reported ? 1u : 0u);
    EXPECT_EQ(d.Read("Program Files/App/app.exe"), c.target);
    // A loss is reported in the row without a client record too, but there nothing says which
    // version record lists the file, so version.info stays as it was.
    const bool lost = c.reported && !c.kept.empty();
    EXPECT_EQ(d.Read("Program Files/App/version.info"), lost ? kAppVersionsWithoutApp : kAppVersions);
  }
}

// A FIFO of size 0 matches a record of an empty file by its size; its digest is taken
// without waiting for a writer, so the boot goes on and refuses what is no file.
TEST_F(Copier, AFifoWhereARecordedFileShouldBeNeverHoldsTheBoot) {
  constexpr std::u16string_view kClient = u"\\Program Files\\Updater";
  const formats::StagedDigest empty{u"app.exe", u"\\Program Files\\App\\", 0, verify::Sha256Hex(""), u""};
  struct Case {
    const char* what;
    const char* fifo;  // where the FIFO is made
    bool refused;      // else dropped: the target is not what was recorded
  };
  const Case cases[] = {
      {"in place of the staged file", "Windows/Temp/app.exe", true},
      {"in place of the target of a record whose staged file is gone", "Program Files/App/app.exe", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDevice d;
    // Both folders are made beforehand because mkfifo does not create missing parents, and each
    // row puts its FIFO in a different one.
    d.MakeFolder("Windows/Temp");
    d.MakeFolder("Program Files/App");
    d.Write("Program Files/Updater/staged.digests", formats::FormatStagedDigests({empty}));
    d.Write("Windows/Temp/postresetcopy.ini", "app.exe\n\\Program Files\\App\\\n");
    ASSERT_EQ(::mkfifo(d.Host(c.fifo).c_str(), 0644), 0);

    const staging::CopyRun run = staging::ApplyPostResetCopy(d.device(), kClient);
    EXPECT_EQ(run.refused.size(), c.refused ? 1u : 0u);
    // In the second row nothing is staged, so the record cannot be refused. The FIFO at its target
    // does not pass for the recorded file either, which leaves dropping it.
    EXPECT_EQ(run.dropped.size(), c.refused ? 0u : 1u);
    EXPECT_TRUE(run.copied.empty());
    EXPECT_TRUE(run.alreadyInPlace.empty());
    ASSERT_EQ(run.problems.size(), 1u);
    if (c.refused) {
      EXPECT_NE(platform::Narrow(run.problems[0]).find("it is a FIFO, not a regular file"), std::string::npos);
    }
  }
}

// A second staged installation before the boot adds to what waits: a record it stages
// again is replaced, with its digest; the others stay with theirs.
TEST(StagedRecord, ASecondInstallationAddsToWhatWaitsForTheBoot) {
  TempDevice d;
  d.MakeFolder("Windows/Temp");
  const formats::StagedDigest oldApp{u"app.exe", u"\\Program Files\\App\\", 7, verify::Sha256Hex("old app"), u""};
  const formats::StagedDigest lib{u"lib.dll", u"\\Program Files\\App\\", 3, verify::Sha256Hex("lib"), u""};
  // The name differs from the waiting one in letter case alone, yet must count as the same file.
  // Otherwise the boot would have two records for one target.
  const formats::StagedDigest newApp{u"APP.exe", u"\\Program Files\\App\\", 7, verify::Sha256Hex("new app"), u""};
  d.Write("Program Files/Updater/staged.digests", formats::FormatStagedDigests({oldApp, lib}));
  // The list and the digests start out describing the same two files, as an earlier installation
  // would leave them.
  d.Write("Windows/Temp/postresetcopy.ini", formats::FormatPostResetCopyList({{oldApp.name, oldApp.folder}, {lib.name, lib.folder}}));

  ASSERT_TRUE(staging::RecordStagedFiles(d.device(), u"\\Program Files\\Updater", {{newApp.name, newApp.folder}}, {newApp}).ok());
  // The untouched record keeps its place and the replaced one moves to the end with its new
  // spelling. The digests below follow the same order.
  EXPECT_EQ(formats::ParsePostResetCopyList(d.Read("Windows/Temp/postresetcopy.ini")),
            (std::vector<formats::StagedFile>{{lib.name, lib.folder}, {newApp.name, newApp.folder}}));
  EXPECT_EQ(formats::ParseStagedDigests(d.Read("Program Files/Updater/staged.digests")), (std::vector<formats::StagedDigest>{lib, newApp}));
}

}  // namespace
