#include "platform/device.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

#include "platform/device_path.h"
#include "platform/replacement_batch.h"
#include "platform/text.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/temp_device.h"

namespace fs = std::filesystem;

namespace {

TEST(Device, OpenNamesTheMissingSetting) {
  platform::Result<platform::Device> none = platform::Device::Open("");
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().message().find("UPDATER_DEVICE_ROOT"), std::string::npos);

  // The message repeats the path, so a mistyped root can be recognised from the error alone.
  platform::Result<platform::Device> missing = platform::Device::Open("/nonexistent/device/root");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("/nonexistent/device/root"), std::string::npos);
}

TEST(Device, PathsNeverLeaveTheRoot) {
  TempDevice t;
  // Both ".." parts are dropped at the root, and the rest is looked up beneath it.
  EXPECT_EQ(t.device().HostPath(u"\\..\\..\\etc\\passwd"), t.root() / "etc" / "passwd");
  EXPECT_EQ(t.device().HostPath(u"\\"), t.root());
}

TEST(Device, LetterCaseResolvesToTheExistingEntry) {
  TempDevice t;
  t.Write("Windows/Temp/Viewer.exe", "old");
  const platform::Device& d = t.device();
  EXPECT_EQ(d.HostPath(u"\\windows\\temp\\viewer.exe"), t.Host("Windows/Temp/Viewer.exe"));
  // The folders take the disk's spelling even though the last part does not exist yet.
  EXPECT_EQ(d.HostPath(u"\\WINDOWS\\TEMP\\new.Bin"), t.Host("Windows/Temp/new.Bin"));  // new entry: as given

  // The host tells letter case apart, so a write that used the given spelling would create a
  // second file beside the old one.
  ASSERT_TRUE(d.WriteFile(u"\\windows\\temp\\viewer.exe", "new").ok());
  EXPECT_EQ(t.Read("Windows/Temp/Viewer.exe"), "new");
  EXPECT_FALSE(t.Exists("Windows/Temp/viewer.exe"));
}

TEST(Device, AnExactMatchWinsOverOtherCases) {
  // Both files can exist only on a host file system that tells case apart. The exact spelling is
  // tried before any other.
  TempDevice t;
  t.Write("dir/NAME", "upper");
  t.Write("dir/name", "lower");
  EXPECT_EQ(t.device().ReadFile(u"\\dir\\name").value(), "lower");
  EXPECT_EQ(t.device().ReadFile(u"\\dir\\NAME").value(), "upper");
}

// The device keeps each folder's names after reading it once; what other programs do
// to the folder afterwards must still be seen, and the device's own changes must be
// seen without reading the folder again.
TEST(Device, CachedNamesFollowChangesMadeBesideTheDevice) {
  struct Case {
    const char* what;
    // Runs after a first lookup of "\\dir\\viewer.exe" has read the folder.
    std::function<void(const TempDevice&)> change;
    const char* expected;  // the host name "\\dir\\viewer.exe" resolves to afterwards
  };
  // A timestamp has limited resolution: a change made just after a folder was read may leave the
  // same time on it. A recent time therefore proves nothing, while one from 2001, as set here,
  // does.
  const auto ageFolder = [](const TempDevice& t) {
    // A folder last changed long ago: its recorded time is trusted, not "racy".
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, t.Host("dir").c_str(), old, 0), 0);
  };
  const Case cases[] = {
      {"created right after the lookup", [](const TempDevice& t) { t.Write("dir/Viewer.EXE", "x"); }, "Viewer.EXE"},
      {"created in a folder read long after its last change",
       [&](const TempDevice& t) {
         ageFolder(t);
         // Changing the folder's time makes this lookup read it again and keep the names under an
         // old time. The write that follows gives the folder a current time, which is what must be
         // noticed.
         ASSERT_EQ(t.device().HostPath(u"\\dir\\viewer.exe"), t.Host("dir/viewer.exe"));  // read again, trusted
         t.Write("dir/VIEWER.exe", "x");
       },
       "VIEWER.exe"},
      {"removed after the lookup found it",
       [](const TempDevice& t) {
         t.Write("dir/Viewer.exe", "x");
         // The name is now remembered as present. If the removal went unseen, the lookup would
         // answer "Viewer.exe" instead of the spelling it was given.
         ASSERT_EQ(t.device().HostPath(u"\\dir\\viewer.exe"), t.Host("dir/Viewer.exe"));
         fs::remove(t.Host("dir/Viewer.exe"));
       },
       "viewer.exe"},
      {"renamed through the device", [](const TempDevice& t) {
         // Here the device makes the change itself: "part" has to leave its remembered names and
         // "VIEWER.EXE" has to enter them.
         ASSERT_TRUE(t.device().WriteFile(u"\\dir\\part", "x").ok());
         ASSERT_TRUE(t.device().RenameReplacing(u"\\dir\\part", u"\\dir\\VIEWER.EXE").ok());
       },
       "VIEWER.EXE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDevice t;
    t.MakeFolder("dir");
    t.Write("dir/unrelated", "u");
    // This first lookup misses, so the folder's names are remembered without the wanted one before
    // the change is made.
    ASSERT_EQ(t.device().HostPath(u"\\dir\\viewer.exe"), t.Host("dir/viewer.exe"));
    c.change(t);
    EXPECT_EQ(t.device().HostPath(u"\\dir\\viewer.exe"), t.Host(std::string("dir/") + c.expected));
  }
}

TEST(Device, TheSmallestOfSeveralSpellingsWinsAndFollowsRemovals) {
  TempDevice t;
  t.Write("dir/Name", "b");
  t.Write("dir/NAME", "a");
  // No entry has the exact spelling, so a fixed rule must choose: 'A' sorts before 'a' at the
  // second letter. The answer then does not depend on the order in which the host lists the
  // folder.
  EXPECT_EQ(t.device().ReadFile(u"\\dir\\name").value(), "a");  // "NAME" < "Name"
  // Once the winner is gone the other spelling must be found, so remembering only one spelling for
  // a name would not be enough.
  ASSERT_TRUE(t.device().DeleteFile(u"\\dir\\NAME").ok());
  EXPECT_EQ(t.device().ReadFile(u"\\dir\\name").value(), "b");
}

// Each new name misses the folder's names; a miss must not read the whole folder
// again, or filling a folder costs time quadratic in its size.
TEST(Device, NewFilesDoNotReadTheFolderAgainEachTime) {
  TempDevice t;
  t.MakeFolder("dir");
  // The counter keeps running, so only its growth during the loop is judged.
  const long before = t.device().FolderScans();
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) {
    // "\Dir" is not the disk's spelling, so the folder itself is also found by ignoring case on
    // each round. The write and the rename both bring in a new name.
    const std::u16string path = u"\\Dir\\file" + platform::Widen(std::to_string(i));
    ASSERT_TRUE(t.device().WriteFileAtomically(path, "x").ok());
    ASSERT_TRUE(t.device().RenameReplacing(path, path + u".bin").ok());
  }
  // One scan per file would already make 300 scans and about 45,000 names read (1 + 2 + ... +
  // 300). The bound allows a few scans but none that grow with the number of files.
  EXPECT_LT(t.device().FolderScans() - before, 10);
  EXPECT_EQ(t.device().ListFolder(u"\\dir\\*.bin").value().size(), static_cast<size_t>(kFiles));
}

// A folder path spelled in another case than the disk's ("\windows\temp" for
// "Windows/Temp") is reached as the walk before it found it, for as long as the disk
// still agrees with that walk: an entry of the exact spelling wins again, and a folder
// swapped for a link is followed, or refused, as any link is.
TEST(Device, AFolderSpelledInAnotherCaseIsReachedAsBeforeOnlyWhileTheDiskAgrees) {
  struct Case {
    const char* what;
    std::function<void(const TempDevice& t, const TempDevice& outside)> change;
    const char* expected;  // what "\windows\temp\f" reads afterwards, or nullptr: refused
  };
  // When a folder appears as spelled, the old one stays on the disk beside it, so the remembered
  // walk would still work and read "first". The exact spelling must win all the same, at the first
  // level or the second.
  const Case cases[] = {
      {"nothing changed", [](const TempDevice&, const TempDevice&) {}, "first"},
      {"the first folder appears as spelled",
       [](const TempDevice& t, const TempDevice&) { t.Write("windows/temp/f", "exact"); }, "exact"},
      {"the second folder appears as spelled",
       [](const TempDevice& t, const TempDevice&) { t.Write("Windows/temp/f", "second exact"); }, "second exact"},
      {"the first folder renamed to another case",
       [](const TempDevice& t, const TempDevice&) { fs::rename(t.Host("Windows"), t.Host("WINDOWS")); }, "first"},
      {"the second folder swapped for a link inside",
       [](const TempDevice& t, const TempDevice&) {
         t.Write("real/f", "inside");
         // The old folder is moved aside, not deleted. A device that still held on to it would go
         // on reading "first", and the case would show that.
         fs::rename(t.Host("Windows/Temp"), t.Host("old"));
         // A relative link target counts from the folder that holds the link, so "../real" in
         // "Windows" is "real" at the device's root.
         fs::create_directory_symlink("../real", t.Host("Windows/Temp"));
       },
       "inside"},
      {"the second folder swapped for a link out of the device",
       [](const TempDevice& t, const TempDevice& outside) {
         fs::rename(t.Host("Windows/Temp"), t.Host("old"));
         fs::create_directory_symlink(outside.root(), t.Host("Windows/Temp"));
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDevice t;
    TempDevice outside;
    // The outside folder has an "f" of its own. Following the link would thus succeed and read
    // "outside", and could not be mistaken for a refusal through a missing file.
    outside.Write("f", "outside");
    t.Write("Windows/Temp/f", "first");
    ASSERT_EQ(t.device().ReadFile(u"\\windows\\temp\\f").value(), "first");
    // The first read walks the folders by ignoring case; this one can already use what that walk
    // found.
    ASSERT_EQ(t.device().ReadFile(u"\\windows\\temp\\f").value(), "first");  // as spelled before
    c.change(t, outside);
    const platform::Result<std::string> read = t.device().ReadFile(u"\\windows\\temp\\f");
    // The kind is checked, not just the failure: the link must be recognised as leading out, not
    // reported as a missing file.
    if (c.expected == nullptr) {
      EXPECT_EQ(read.kind(), platform::ErrorKind::OutsideDevice);
    } else {
      ASSERT_TRUE(read.ok()) << read.error().message();
      EXPECT_EQ(*read, c.expected);
    }
  }
}

TEST(Device, NonAsciiNamesRoundTripAndMatchOnlyExactly) {
  TempDevice t;
  const std::u16string name = u"\\caf\u00c3\u00a9.txt";  // the UTF-8 bytes of "café.txt", widened
  ASSERT_TRUE(t.device().WriteFile(name, "x").ok());
  // One unit of a device name is one byte of the host name, so C3 and A9 arrive as they are and
  // are not encoded a second time.
  EXPECT_EQ(t.Read("caf\xc3\xa9.txt"), "x");
}

TEST(Device, ReadFileTellsMissingFromFolder) {
  TempDevice t;
  t.MakeFolder("folder");
  // Callers can tell an absent file from a folder in its place, and DeleteFile leaves the folder
  // standing.
  EXPECT_EQ(t.device().ReadFile(u"\\missing").error().kind(), platform::ErrorKind::NotFound);
  EXPECT_EQ(t.device().ReadFile(u"\\folder").error().kind(), platform::ErrorKind::IsFolder);
  EXPECT_EQ(t.device().DeleteFile(u"\\folder").kind(), platform::ErrorKind::IsFolder);
  EXPECT_EQ(t.device().DeleteFile(u"\\missing").kind(), platform::ErrorKind::NotFound);
  EXPECT_TRUE(t.Exists("folder"));
}

TEST(Device, AppendCreatesThenGrows) {
  TempDevice t;
  ASSERT_TRUE(t.device().AppendToFile(u"\\log", "a").ok());
  // The other spelling must reach the file made by the first append; otherwise there would be two
  // logs of one letter each.
  ASSERT_TRUE(t.device().AppendToFile(u"\\LOG", "b").ok());
  EXPECT_EQ(t.Read("log"), "ab");
}

TEST(Device, MoveRefusesAnExistingTarget) {
  TempDevice t;
  t.Write("a", "A");
  t.Write("b", "B");
  // A plain POSIX rename would replace "b" without a word. MoveFile has to refuse and leave both
  // files alone; replacing is the job of MoveFileReplacing.
  EXPECT_EQ(t.device().MoveFile(u"\\a", u"\\b").kind(), platform::ErrorKind::Exists);
  EXPECT_EQ(t.Read("b"), "B");
  ASSERT_TRUE(t.device().MoveFile(u"\\a", u"\\c").ok());
  EXPECT_EQ(t.Read("c"), "A");
  EXPECT_FALSE(t.Exists("a"));
}

TEST(Device, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  TempDevice t;
  t.Write("dir/file", "old content");
  ::chmod(t.Host("dir/file").c_str(), 0640);
  // The target was just set to 0640. A new file put in its place would bring its own mode, so the
  // old mode has to be carried over.
  ASSERT_TRUE(t.device().WriteFileAtomically(u"\\dir\\file", "new").ok());
  EXPECT_EQ(t.Read("dir/file"), "new");
  EXPECT_EQ(fs::status(t.Host("dir/file")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(t.Listing(), "dir/file\n");

  // A missing folder is an error and is not created on the way; no temporary file may remain
  // either.
  EXPECT_FALSE(t.device().WriteFileAtomically(u"\\missing\\file", "x").ok());
  EXPECT_EQ(t.Listing(), "dir/file\n");
}

TEST(Device, AtomicWriteOnAFullDiskKeepsTheOldFile) {
  TempDevice t;
  t.Write("file", "old content");
  {
    // A limit of 4 bytes per file plays the full disk: the 100 bytes cannot all be written. The
    // block ends the limit's life before the checks run.
    FileSizeLimit full(4);
    EXPECT_FALSE(t.device().WriteFileAtomically(u"\\file", std::string(100, 'x')).ok());
  }
  // The old content survives only if the new bytes go to another file first and replace the target
  // after they are complete.
  EXPECT_EQ(t.Read("file"), "old content");
  EXPECT_EQ(t.Listing(), "file\n");
}

// A disk whose syncs fail (the crash seam's UPDATER_FAIL_SYNC): what would have to
// rely on the sync hears of it. A write that reached its place says so all the same.
TEST(Device, AFailedSyncIsAnError) {
  struct Case {
    const char* what;
    const char* failing;  // folders, files
    std::function<platform::Status(const TempDevice&)> operation;
  };
  const Case cases[] = {
      {"an atomic write, its folder", "folders",
       [](const TempDevice& t) { return t.device().WriteFileAtomically(u"\\dir\\file", "new"); }},
      {"an atomic write, its file", "files",
       [](const TempDevice& t) { return t.device().WriteFileAtomically(u"\\dir\\file", "new"); }},
      {"a folder", "folders", [](const TempDevice& t) { return t.device().SyncFolder(u"\\dir"); }},
      {"folders made, in their parents", "folders",
       [](const TempDevice& t) { return t.device().CreateFolders(u"\\dir\\new\\newer"); }},
      {"a folder made, in its parent", "folders", [](const TempDevice& t) { return t.device().CreateFolder(u"\\dir\\new"); }},
      {"a file", "files", [](const TempDevice& t) { return t.device().SyncFile(u"\\dir\\file"); }},
      {"a replacement batch, its folders", "folders",
       [](const TempDevice& t) {
         t.Write("temp/file", "moved");
         platform::ReplacementBatch batch(t.device());
         const platform::Result<size_t> added = batch.Add(u"\\temp\\file", u"\\dir\\file", true);
         if (!added.ok()) return platform::Status(added.error());
         if (platform::Status committed = batch.Commit(*added); !committed.ok()) return committed;
         return batch.SyncFolders();
       }},
      {"a replacement batch, its source", "files",
       [](const TempDevice& t) {
         t.Write("temp/file", "moved");
         platform::ReplacementBatch batch(t.device());
         return platform::Status(batch.Add(u"\\temp\\file", u"\\dir\\file", true).error());
       }},
  };
  for (const Case& c : cases) {
    for (const bool failing : {false, true}) {
      TempDevice t;
      t.Write("dir/file", "old");
      if (failing) ::setenv("UPDATER_FAIL_SYNC", c.failing, 1);
      const platform::Status status = c.operation(t);
      ::unsetenv("UPDATER_FAIL_SYNC");
      EXPECT_EQ(status.kind(), failing ? platform::ErrorKind::Io : platform::ErrorKind::None)
          << c.what << (failing ? ", failing: " : ": ") << status.message();
    }
  }
}

// Keeps the nine read, write and execute bits and masks off the special ones.
fs::perms ModeOf(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

// Copy and move put a file in place the same way: a replaced file keeps its mode, a
// new program is executable, any other new file is 0644, a name of 255 characters has
// room for the temporary file beside it, and the move leaves no source behind.
TEST(Device, ReplacingKeepsTheTargetModeAndMakesNewProgramsExecutable) {
  struct Case {
    const char* target;
    bool existing;
    fs::perms expected;
  };
  const fs::perms rwx_rx_rx = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec;
  const fs::perms rw_r_r = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read;
  // 251 + 4 is 255, the usual Linux limit for one name. A temporary name made by adding to the
  // target's would be too long. The string is a variable because the table keeps a pointer into
  // it.
  const std::string longName = std::string(251, 'n') + ".EXE";
  // The first row starts from an existing file of mode 0700. The others are new, and the ending
  // alone, in any letter case, decides whether they become executable.
  const Case cases[] = {
      {"tool", true, fs::perms::owner_all},  // kept 0700
      {"helper.exe", false, rwx_rx_rx},
      {"Helper.EXE", false, rwx_rx_rx},
      {"readme.txt", false, rw_r_r},
      {longName.c_str(), false, rwx_rx_rx},
  };
  // Copy and move share the table, with a fresh device for each combination.
  for (const bool move : {false, true})
    for (const Case& c : cases) {
      TempDevice t;
      t.Write("src/file", "new");
      t.MakeFolder("dst");
      const std::string target = std::string("dst/") + c.target;
      if (c.existing) {
        t.Write(target, "old");
        ::chmod(t.Host(target).c_str(), 0700);
      }
      const std::u16string to = u"\\dst\\" + platform::Widen(c.target);
      const platform::Status status = move ? t.device().MoveFileReplacing(u"\\src\\file", to)
                                           : t.device().CopyFileReplacing(u"\\src\\file", to);
      ASSERT_TRUE(status.ok()) << c.target << ": " << status.message();
      EXPECT_EQ(t.Read(target), "new") << c.target;
      EXPECT_EQ(ModeOf(t.Host(target)), c.expected) << c.target << (move ? " moved" : " copied");
      // The listing proves two things at once: no temporary file is left, and the source is gone
      // after a move but still there after a copy.
      EXPECT_EQ(t.Listing(), target + "\n" + (move ? "" : "src/file\n")) << c.target;
    }
}

TEST(Device, TemporariesOfRunsThatEndedAreRemovedAndLiveOnesStay) {
  TempDevice t;
  // Only a name is taken here; the test creates the file under it further down.
  const std::u16string temporary = t.device().TemporaryPathBeside(u"\\dir\\file");
  EXPECT_TRUE(platform::Device::IsTemporaryName(platform::DevicePathLeaf(temporary)));
  // A short name of its own fits beside a target that already uses the full 255 characters.
  EXPECT_LT(platform::DevicePathLeaf(temporary).size(), 32u);
  // A PID far above the kernel's limit belongs to no process.
  t.Write("dir/.~upd-999999999-3.tmp", "left by a killed run");
  // This name was handed out to the running test process, so it counts as live and must outlast
  // the clean-up.
  t.Write("dir/" + platform::Narrow(platform::DevicePathLeaf(temporary)), "ours, in use");
  // Prefix and ending match, but there is no process number between them, so the file cannot be
  // tied to a run that ended and has to stay.
  t.Write("dir/.~upd-x.tmp", "not ours");
  t.Write("dir/file", "kept");
  t.device().RemoveStaleTemporaries(u"\\dir");
  EXPECT_EQ(t.Listing(), "dir/" + platform::Narrow(platform::DevicePathLeaf(temporary)) +
                             "\ndir/.~upd-x.tmp\ndir/file\n");
}

TEST(Device, CopyReplacingABusyFileLeavesTheOpenCopyIntact) {
  TempDevice t;
  t.Write("src", "new");
  t.Write("target", "old");
  // An open stream stays with the file it opened, not with the name. Putting a new file under the
  // name leaves the reader its old bytes; writing into the old file would change them under it.
  std::FILE* open = std::fopen(t.Host("target").c_str(), "rb");
  ASSERT_NE(open, nullptr);
  ASSERT_TRUE(t.device().CopyFileReplacing(u"\\src", u"\\target").ok());
  char buffer[8] = {};
  // Eight bytes are asked for and three exist. The buffer starts zeroed, so the text is terminated
  // for the comparison below.
  EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, open), 3u);
  EXPECT_STREQ(buffer, "old");
  std::fclose(open);
  EXPECT_EQ(t.Read("target"), "new");
}

TEST(Device, CopyOfAMissingSourceChangesNothing) {
  TempDevice t;
  t.Write("target", "old");
  EXPECT_FALSE(t.device().CopyFileReplacing(u"\\missing", u"\\target").ok());
  // The failed copy must leave neither a temporary file nor a gap where the target was.
  EXPECT_EQ(t.Listing(), "target\n");
}

TEST(Device, FoldersAreCreatedOneOrAllLevels) {
  TempDevice t;
  // CreateFolder makes one level and needs the parent to exist, while CreateFolders makes the
  // missing levels too and accepts doubled and trailing separators.
  EXPECT_EQ(t.device().CreateFolder(u"\\a\\b").kind(), platform::ErrorKind::NotFound);
  ASSERT_TRUE(t.device().CreateFolders(u"\\a\\b\\\\c\\").ok());
  EXPECT_TRUE(t.device().IsFolder(u"\\A\\B\\C"));
  EXPECT_TRUE(t.device().CreateFolder(u"\\a").ok());  // existing: no error
  t.Write("file", "");
  // A file standing where a folder is needed is an error; it is not replaced.
  EXPECT_FALSE(t.device().CreateFolders(u"\\file\\sub").ok());
}

TEST(Device, ListingMatchesTheWildcardAndMarksFolders) {
  TempDevice t;
  t.Write("temp/a.exe", "");
  t.Write("temp/B.EXE", "");
  t.Write("temp/noext", "");
  t.MakeFolder("temp/sub");
  auto all = t.device().ListFolder(u"\\TEMP\\*.*");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 4u);
  // Upper case sorts before lower case, so "B.EXE" comes first and "sub" last, at index 3. The
  // "*.*" pattern also takes "noext", which has no dot.
  EXPECT_EQ((*all)[0].name, u"B.EXE");
  EXPECT_TRUE((*all)[3].isFolder);
  auto exes = t.device().ListFolder(u"\\temp\\*.exe");
  ASSERT_TRUE(exes.ok());
  // The pattern ignores letter case, so both "a.exe" and "B.EXE" match.
  EXPECT_EQ(exes->size(), 2u);
  EXPECT_FALSE(t.device().ListFolder(u"\\missing\\*.*").ok());
}

TEST(Wildcard, MatchesLikeTheDevice) {
  struct Case {
    const char* name;
    const char* pattern;
    bool match;
  };
  // A "?" needs exactly one character, so "ac" fails against "a?c". A "*" may take none or many:
  // in "abcbd" the first takes nothing and the second "cb". An empty pattern does not match "x".
  const Case cases[] = {
      {"noext", "*.*", true},     {"a.b.c", "*.*", true},      {"Copy.LNK", "*.lnk", true},
      {"copy.lnk.bak", "*.lnk", false}, {"abc", "a?c", true},  {"ac", "a?c", false},
      {"abc", "*", true},         {"", "*", true},             {"abcbd", "a*b*d", true},
      {"abcbe", "a*b*d", false},  {"x", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::MatchesWildcard(c.name, c.pattern), c.match) << c.name << " " << c.pattern;
}

TEST(Device, OwnExecutableMustLieOnTheDevice) {
  // The argument is the device path under which the test claims to run as a program.
  TempDevice t(u"\\Program Files\\Updater\\updater.exe");
  t.Write("Program Files/Updater/updater.exe", "");
  EXPECT_EQ(t.device().OwnExecutablePath().value(), u"\\Program Files\\Updater\\updater.exe");

  // This program lies outside the root and has no device path. The error names the setting, since
  // a wrong root is a likely reason.
  platform::Device elsewhere(t.root(), "/bin/sh");
  platform::Result<std::u16string> outside = elsewhere.OwnExecutablePath();
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().kind(), platform::ErrorKind::OutsideDevice);
  EXPECT_NE(outside.error().message().find("UPDATER_DEVICE_ROOT"), std::string::npos);
}

}  // namespace

namespace {

// A folder or file of the device that is a symbolic link out of the device: nothing
// is read, written, created, listed or deleted through it; a link that stays inside
// the device is followed.
TEST(Device, LinkEscape) {
  struct Case {
    const char* what;
    std::function<platform::Status(const platform::Device&)> operation;
  };
  // The lambdas bring the different return types down to a Status. The dangling link is a case of
  // its own: there is no target to examine, yet opening it for writing would create the file
  // outside.
  const Case cases[] = {
      {"write through a linked folder", [](const platform::Device& d) { return d.WriteFile(u"\\out\\f", "x"); }},
      {"atomic write through a linked folder",
       [](const platform::Device& d) { return d.WriteFileAtomically(u"\\out\\f", "x"); }},
      {"copy into a linked folder", [](const platform::Device& d) { return d.CopyFileReplacing(u"\\src", u"\\out\\f"); }},
      {"move into a linked folder", [](const platform::Device& d) { return d.MoveFileReplacing(u"\\src", u"\\out\\f"); }},
      {"copy onto a linked file", [](const platform::Device& d) { return d.CopyFileReplacing(u"\\src", u"\\file"); }},
      {"write a dangling link", [](const platform::Device& d) { return d.WriteFile(u"\\nowhere", "x"); }},
      {"read through a linked folder", [](const platform::Device& d) { return d.ReadFile(u"\\out\\secret").error(); }},
      {"delete through a linked folder", [](const platform::Device& d) { return d.DeleteFile(u"\\out\\secret"); }},
      {"folders inside a linked folder", [](const platform::Device& d) { return d.CreateFolders(u"\\out\\a\\b"); }},
      {"list a linked folder", [](const platform::Device& d) { return d.ListFolder(u"\\out\\*.*").error(); }},
      {"copy from a linked staged file", [](const platform::Device& d) { return d.CopyFileReplacing(u"\\file", u"\\f"); }},
  };
  for (const Case& c : cases) {
    // Both folders are new for each row, so what one operation did cannot hide or cause a failure
    // in the next.
    TempDevice t;
    TempDevice outside;
    outside.Write("secret", "outside");
    t.Write("src", "new");
    fs::create_directory_symlink(outside.root(), t.Host("out"));
    fs::create_symlink(outside.Host("secret"), t.Host("file"));
    fs::create_symlink(outside.Host("missing"), t.Host("nowhere"));
    const platform::Status status = c.operation(t.device());
    EXPECT_EQ(status.kind(), platform::ErrorKind::OutsideDevice) << c.what << ": " << status.message();
    // Nothing may be added outside and nothing removed; the next check covers changed content.
    EXPECT_EQ(outside.Listing(), "secret\n") << c.what;
    EXPECT_EQ(outside.Read("secret"), "outside") << c.what;
    // A refused move must not use up its source.
    EXPECT_TRUE(t.Exists("src")) << c.what;
  }

  TempDevice t;
  t.Write("real/inside", "in");
  // This link is absolute but points inside the root, so it is followed. Reading through "ALIAS"
  // shows that links and other letter cases work together.
  fs::create_directory_symlink(t.Host("real"), t.Host("alias"));
  EXPECT_TRUE(t.device().WriteFile(u"\\alias\\new", "ok").ok());
  EXPECT_EQ(t.Read("real/new"), "ok");
  EXPECT_EQ(*t.device().ReadFile(u"\\ALIAS\\inside"), "in");
}

}  // namespace

namespace {

// A root given relative to the working folder, before it exists (as the publisher's
// --image DIR is): files are written inside it, not refused as lying outside.
TEST(Device, ARelativeRootThatDoesNotExistYetHoldsItsFiles) {
  TempDevice t;
  // The working folder belongs to the whole process, so it is restored before the first check. An
  // ASSERT placed in between could return early and leave later tests running in a folder that is
  // gone.
  const fs::path before = fs::current_path();
  fs::current_path(t.root());
  // Unlike Open, which refuses a missing root, the constructor accepts one. The root is only
  // created on the next line, so whether a path lies inside it has to be judged correctly once the
  // folder exists.
  const platform::Device image(fs::path("image"));
  fs::create_directories("image/Program Files");
  const platform::Status written = image.WriteFile(u"\\Program Files\\version.info", "v");
  fs::current_path(before);
  EXPECT_TRUE(written.ok()) << written.message();
  // Read through the absolute root of the temporary device, which does not depend on the working
  // folder.
  EXPECT_EQ(t.Read("image/Program Files/version.info"), "v");
}

}  // namespace
