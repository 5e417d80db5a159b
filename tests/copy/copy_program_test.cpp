// copy.exe as the boot runs it: a process on a device folder, with its exit status,
// its activity log and the files it leaves.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

#include "platform/boot.h"
#include "platform/device.h"
#include "platform/device_lock.h"
#include "platform/startup_folder.h"
#include "tests/copy/copier_device.h"
#include "tests/support/odd_files.h"
#include "updater/formats/staged_digests.h"
#include "updater/verify/digest.h"

namespace fs = std::filesystem;

namespace {

// One file of a device, named by its path from the device root with forward slashes. The same type
// states what a test lays down (WriteFiles) and what it expects to find (Paths for the names, a
// read of each file for the bytes).
struct File {
  std::string path;
  std::string bytes;
  fs::perms mode = fs::perms::unknown;  // unknown: as written / not looked at
};

// Writes in the order given. The mode is set after the bytes, since the file must exist first; a
// file whose mode is unknown keeps what the write gave it.
void WriteFiles(const TempDevice& t, const std::vector<File>& files) {
  for (const File& f : files) {
    t.Write(f.path, f.bytes);
    if (f.mode != fs::perms::unknown) fs::permissions(t.Host(f.path), f.mode);
  }
}

// Puts the expected files in the form ProductFiles returns: sorted by path, each followed by a
// line feed, so that a table may name them in any order. Files b and a give "a\nb\n"; no files
// give an empty string. The vector is taken by value because it is sorted here.
std::string Paths(std::vector<File> files) {
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
  std::string out;
  for (const File& f : files) out += f.path + "\n";
  return out;
}

constexpr const char* kStale = ".~upd-999999999-1.tmp";  // of a process that cannot run

// The client's record of a file it staged for a folder, as verified.
formats::StagedDigest Verified(const char16_t* name, const char16_t* folder, const std::string& bytes,
                      const char16_t* versionFile = u"\\Program Files\\App\\version.info") {
  // Size and digest are both worked out from the bytes passed, so a test makes a mismatch by
  // staging other bytes than these. "new app" and "bad app" both have 7 bytes: there the size
  // agrees and only the SHA-256 tells them apart.
  return {name, folder, static_cast<std::int64_t>(bytes.size()), verify::Sha256Hex(bytes), versionFile};
}

// Each row is a whole boot on a fresh device. Status 0 means that every record was applied or that
// there was none; a record that failed, was dropped or was refused gives 1, even when the others
// went in place, and so does a folder that could not be synced.
TEST(CopyProgram, BootCopyCases) {
  using P = fs::perms;
  // In octal these are 0600, 0750 and 0644. The staged files of the first row have 0600, which
  // neither target may end with: the replaced program keeps its 0750 and the new file gets 0644,
  // so a rename that carried the staged mode along would show.
  const P userRw = P::owner_read | P::owner_write;
  const P rwxrx = P::owner_all | P::group_read | P::group_exec;
  const P rwrr = userRw | P::group_read | P::others_read;
  // `after` has to be complete: its paths are compared with the whole listing, so a file left
  // behind fails the row just as a missing one does.
  struct Case {
    const char* what;
    std::vector<File> before;  // besides copy.exe and its shortcut
    int status;
    std::vector<File> after;  // every file besides copy.exe, its shortcut, the lock and the log
    // An empty list demands that nothing was logged. The `*` stands for text that varies, such as
    // the temporary device's path on the host.
    std::vector<std::string> logged;  // patterns (`*`) of the log's messages, in order
    // Added to the variables RunCopier sets itself; only the row with failing syncs needs it.
    std::vector<std::pair<std::string, std::string>> environment = {};
  };
  // Failed, dropped and refused records end differently. A failed one keeps its staged file and
  // its lines in the list; a dropped one leaves neither; a refused one loses its staged file too,
  // while the installed file stays. The refused app.exe with a digest record also loses its line
  // in version.info, and app.dll keeps its own. With update.pub present, a file without a digest
  // is refused; the rows without that key install such files. staged.digests is gone after each
  // run that had one, the key is not.
  const Case cases[] = {
      {"a move leaves no staged file; the target keeps its mode, a new file gets the usual one",
       {{"Program Files/App/app.exe", "old app", rwxrx},
        {"Windows/Temp/app.exe", "new app", userRw},
        {"Windows/Temp/main.db", "new db", userRw},
        {"Windows/Temp/postresetcopy.ini", "app.exe\n\\Program Files\\App\\\nmain.db\n\\Program Files\\App\\data\\\n"}},
       0,
       {{"Program Files/App/app.exe", "new app", rwxrx}, {"Program Files/App/data/main.db", "new db", rwrr}},
       {}},
      {"two targets of one name, spelt in two letter cases, both get the file",
       {{"Windows/Temp/app.dll", "new dll"},
        {"Windows/Temp/postresetcopy.ini", "app.dll\n\\Program Files\\App\\\nAPP.DLL\n\\Program Files\\App\\bin\\\n"}},
       0,
       {{"Program Files/App/app.dll", "new dll"}, {"Program Files/App/bin/APP.DLL", "new dll"}},
       {}},
      {"a failed record is logged and kept with its staged file, though a later one of its name applies",
       {{"Program Files/Blocked", "a file where a folder belongs"},
        {"Windows/Temp/app.dll", "new dll"},
        {"Windows/Temp/postresetcopy.ini", "app.dll\n\\Program Files\\Blocked\\\napp.dll\n\\Program Files\\App\\\n"}},
       1,
       {{"Program Files/App/app.dll", "new dll"},
        {"Program Files/Blocked", "a file where a folder belongs"},
        {"Windows/Temp/app.dll", "new dll"},
        {"Windows/Temp/postresetcopy.ini", "app.dll\n\\Program Files\\Blocked\\\n"}},
       {"post reset copy failed: app.dll to \\Program Files\\Blocked\\: cannot create the folder *Program "
        "Files/Blocked: *; kept for the next boot"}},
      {"a record whose staged file is missing is dropped and logged",
       {{"Windows/Temp/app.exe", "new app"},
        {"Windows/Temp/postresetcopy.ini", "gone.dll\n\\Program Files\\App\\\napp.exe\n\\Program Files\\App\\\n"}},
       1,
       {{"Program Files/App/app.exe", "new app"}},
       {"post reset copy dropped: gone.dll to \\Program Files\\App\\: no staged file \\windows\\temp\\gone.dll"}},
      {"stale temporaries in a product folder and in the temporary folder are gone",
       {{"Program Files/App/" + std::string(kStale), "half a copy"},
        {"Windows/Temp/" + std::string(kStale), "half a download"},
        {"Windows/Temp/app.exe", "new app"},
        {"Windows/Temp/postresetcopy.ini", "app.exe\n\\Program Files\\App\\\n"}},
       0,
       {{"Program Files/App/app.exe", "new app"}},
       {}},
      {"a staged file replaced after it was verified is refused, the installed file stays and is offered again",
       {{"Program Files/App/app.exe", "old app"},
        {"Program Files/App/version.info", "<VER>0.01\r\n<FILE>app.exe\t2.00\r\n<FILE>app.dll\t1.00\r\n"},
        {"Program Files/Updater/update.pub", "key"},
        {"Program Files/Updater/staged.digests",
         formats::FormatStagedDigests({Verified(u"app.exe", u"\\Program Files\\App\\", "new app")})},
        {"Windows/Temp/app.exe", "bad app"},
        {"Windows/Temp/postresetcopy.ini", "app.exe\n\\Program Files\\App\\\n"}},
       1,
       {{"Program Files/App/app.exe", "old app"},
        {"Program Files/App/version.info", "<VER>0.01\r\n<FILE>app.dll\t1.00\r\n"},
        {"Program Files/Updater/update.pub", "key"}},
       {"post reset copy refused: app.exe to \\Program Files\\App\\: the staged file \\windows\\temp\\app.exe is "
        "not the file that was staged (its SHA-256 is not the one it was verified against); the installed file stays"}},
      {"a record added to the list of a device with a key is refused; the verified ones are put in place",
       {{"Program Files/App/app.exe", "old app"},
        {"Program Files/Updater/update.pub", "key"},
        {"Program Files/Updater/staged.digests",
         formats::FormatStagedDigests({Verified(u"main.db", u"\\Program Files\\App\\", "new db")})},
        {"Windows/Temp/app.exe", "bad app"},
        {"Windows/Temp/main.db", "new db"},
        {"Windows/Temp/postresetcopy.ini", "main.db\n\\Program Files\\App\\\napp.exe\n\\Program Files\\App\\\n"}},
       1,
       {{"Program Files/App/app.exe", "old app"},
        {"Program Files/App/main.db", "new db"},
        {"Program Files/Updater/update.pub", "key"}},
       {"post reset copy refused: app.exe to \\Program Files\\App\\: the staged file \\windows\\temp\\app.exe is "
        "not the file that was staged (the updater kept no digest for it, and this device installs only verified "
        "files); the installed file stays"}},
      {"on a disk whose folder syncs fail the file goes in place, but the list stays for the next boot",
       {{"Program Files/App/app.exe", "old app"},
        {"Windows/Temp/app.exe", "new app"},
        {"Windows/Temp/postresetcopy.ini", "app.exe\n\\Program Files\\App\\\n"}},
       1,
       {{"Program Files/App/app.exe", "new app"}, {"Windows/Temp/postresetcopy.ini", "app.exe\n\\Program Files\\App\\\n"}},
       {"post reset copy: the files put in place may not be on the disk, the list stays for the next boot: cannot sync "
        "the folder *Program Files/App: Input/output error"},
       {{"UPDATER_FAIL_SYNC", "folders"}}},
      {"with nothing staged, only the stale temporaries leave the temporary folder",
       {{"Windows/Temp/" + std::string(kStale), "half a download"}, {"Windows/Temp/viewer.cab", "a download"}},
       0,
       {{"Windows/Temp/viewer.cab", "a download"}},
       {}},
  };
  for (const Case& c : cases) {
    // Names the row in each failure message below, as the checks are shared by the whole table.
    SCOPED_TRACE(c.what);
    TempDevice t;
    InstallCopier(t);
    WriteFiles(t, c.before);

    const ProgramRun run = RunCopier(t, c.environment);
    EXPECT_EQ(run.status, c.status) << run.output;
    // Compares names only; the loop below compares the bytes. Both are needed, since an old file
    // left in place has the right name.
    EXPECT_EQ(ProductFiles(t), Paths(c.after));
    for (const File& f : c.after) {
      EXPECT_EQ(t.Read(f.path), f.bytes) << f.path;
      // The whole set of permission bits is compared, not just the execute bits, but only for
      // files whose row states a mode.
      if (f.mode != fs::perms::unknown) {
        EXPECT_EQ(fs::status(t.Host(f.path)).permissions(), f.mode) << f.path;
      }
    }
    // Without a log file this is empty, which is what the rows that expect no message need.
    const std::vector<std::string> logged = LogMessages(t);
    // Must stop the test on a mismatch: the loop indexes both vectors with the same i.
    ASSERT_EQ(logged.size(), c.logged.size()) << t.Read("updater.log");
    for (size_t i = 0; i < logged.size(); ++i) {
      EXPECT_TRUE(platform::MatchesWildcard(logged[i], c.logged[i])) << logged[i];
      // Each message must also stand on the program's output, behind the name of the program and
      // as a full line. A boot that cannot write its log still tells what happened this way.
      EXPECT_NE(run.output.find("copy.exe: " + logged[i] + "\n"), std::string::npos) << run.output;
    }
  }
}

// Two runs on one device: the first meets a held lock, the second comes after its release. The
// second shows that the refusal cost nothing, as it installs from the same staged files without
// anything being written again.
TEST(CopyProgram, WhileAnotherRunHoldsTheLockItChangesNothingAndSaysSo) {
  TempDevice t;
  InstallCopier(t);
  WriteFiles(t, {{"Program Files/App/app.exe", "old app"},
                 {"Windows/Temp/app.exe", "new app"},
                 {"Windows/Temp/" + std::string(kStale), "half a download"},
                 {"Windows/Temp/postresetcopy.ini", "app.exe\n\\Program Files\\App\\\n"}});
  // Held by the test process itself while copy.exe runs as another process.
  platform::Result<platform::DeviceLock> lock = platform::DeviceLock::Acquire(t.device());
  ASSERT_TRUE(lock.ok()) << lock.error().message();
  // Listed once the lock is held, so that whatever taking it leaves on the device is in both
  // listings.
  const std::string before = t.Listing();

  const ProgramRun busy = RunCopier(t);
  // Status 3 is kept for a busy device, apart from 1 for a boot with problems and 2 for a missing
  // setting.
  EXPECT_EQ(busy.status, 3);
  EXPECT_EQ(busy.output, std::string("copy.exe: ") + platform::kAnotherUpdateRunning + "\n");
  // The stale temporary is still listed as well: a refused run must not even clean up. The listing
  // has names only, hence the separate look at the bytes of app.exe.
  EXPECT_EQ(t.Listing(), before);
  EXPECT_EQ(t.Read("Program Files/App/app.exe"), "old app");

  // Explicit, because the lock object lives to the end of the test and the next run needs the
  // device free before that.
  lock.value().Release();
  const ProgramRun free = RunCopier(t);
  EXPECT_EQ(free.status, 0) << free.output;
  EXPECT_EQ(ProductFiles(t), "Program Files/App/app.exe\n");
  EXPECT_EQ(t.Read("Program Files/App/app.exe"), "new app");
}

// The lock is the device's, not one client folder's: a copy.exe installed in another
// folder of the same device is refused while a run holds it.
TEST(CopyProgram, ACopierInAnotherClientFolderIsRefusedWhileTheDeviceIsLocked) {
  // InstallCopier is not used here, as it would install in the usual client folder. No shortcut is
  // made either: the program is started directly.
  TempDevice t;
  t.MakeFolder("Program Files/Second Updater");
  fs::copy_file(COPY_EXE, t.Host("Program Files/Second Updater/copy.exe"));
  WriteFiles(t, {{"Windows/Temp/app.exe", "new app"}, {"Windows/Temp/postresetcopy.ini", "app.exe\n\\App\\\n"}});
  platform::Result<platform::DeviceLock> lock = platform::DeviceLock::Acquire(t.device());
  ASSERT_TRUE(lock.ok()) << lock.error().message();
  const std::string before = t.Listing();
  // RunCopier starts the copy.exe of the usual folder, so this run is spelt out and the device
  // root passed by hand.
  const ProgramRun busy =
      RunProgram(t.Host("Program Files/Second Updater/copy.exe"), {}, "", {{"UPDATER_DEVICE_ROOT", t.root().string()}});
  EXPECT_EQ(busy.status, 3) << busy.output;
  EXPECT_EQ(t.Listing(), before);
}

// What a hostile device may hold at the files copy.exe reads or appends to: each is
// refused at once with its name, copy.exe ends with a status and a message (never a
// hang, a crash or a gigabyte of memory), the staged installation stays for a later
// boot, and nothing outside the device changes.
TEST(CopyProgram, OddFilesAtItsWellKnownPlacesAreRefusedNotWaitedOnOrLoaded) {
  // The first three rows spoil the list, so nothing can be applied. The last two spoil only the
  // log: the copy itself goes on, and the message that cannot be logged must still reach the
  // output. That is why they look for "dropped", the word in the message about lost.dll.
  const struct {
    const char* what;
    const char* file;
    OddFile odd;
    const char* output;  // what standard error says
  } cases[] = {
      {"a FIFO as the list", "Windows/Temp/postresetcopy.ini", OddFile::Fifo, "postresetcopy.ini: it is a FIFO"},
      {"a socket as the list", "Windows/Temp/postresetcopy.ini", OddFile::Socket, "postresetcopy.ini: it is a socket"},
      {"a 1 GiB sparse list", "Windows/Temp/postresetcopy.ini", OddFile::Sparse1GiB,
       "postresetcopy.ini: it is larger than 16 MiB"},
      {"a FIFO as the activity log", "updater.log", OddFile::Fifo, "dropped"},
      {"the activity log a hard link out", "updater.log", OddFile::HardLink, "dropped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDevice t;
    TempDevice outside;
    // Lies on a second device folder, so that the hard link of the last row leads out of the
    // device under test.
    outside.Write("secret", "outside");
    InstallCopier(t);
    // One record whose staged file is missing, so that the run has a line to log.
    WriteFiles(t, {{"Windows/Temp/app.exe", "new app"},
                   {"Windows/Temp/postresetcopy.ini", "app.exe\n\\App\\\nlost.dll\n\\App\\\n"}});
    const fs::path host = t.Host(c.file);
    // Made after the ordinary files, so that in the first three rows the odd file stands where the
    // list was just written.
    const OddFileMade made(c.odd, host, outside.Host("secret"));
    ASSERT_TRUE(made.ok());
    const ProgramRun run = RunCopier(t);
    // 1 in each row, for two reasons: an unreadable list is a failure, and with a readable one the
    // record of lost.dll has no staged file.
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find(c.output), std::string::npos) << run.output;
    // The peak is in KiB, so the limit is 64 MiB: room for a list of up to the 16 MiB that are
    // accepted, but far below the 1 GiB of the sparse file, which therefore cannot have been
    // loaded.
    EXPECT_LT(run.peakMemoryKb, 64 * 1024);
    // A hard link shares its bytes with this file, so a line appended to the log through it would
    // show here.
    EXPECT_EQ(outside.Read("secret"), "outside");
    // Checked only where the list was spoilt. With a spoilt log the list is valid and app.exe is
    // meant to leave the temporary folder.
    if (std::string(c.file).ends_with("postresetcopy.ini")) {
      EXPECT_EQ(t.Read("Windows/Temp/app.exe"), "new app");
      EXPECT_FALSE(t.Exists("App/app.exe"));
    }
  }
}

// A boot copy killed at each write, rename, delete or sync in turn (the crash-test
// seam), each time on a freshly staged device, with the boot after it run to its end.
struct KilledAtEveryStep {
  std::vector<File> staged;
  std::vector<File> finished;  // after an uninterrupted boot and after the boot that follows a killed one
  int status;                  // of an uninterrupted boot
  bool nextBootIsQuiet;        // the boot after a killed one succeeds and says nothing
};

// `killed` counts the boots the seam killed: none where copy.exe is built without it.
void KillTheCopierAtEveryStep(const KilledAtEveryStep& run, const std::string& what, int& killed) {
  // Steps count from 1, and the loop ends at the first run that is not killed, because `at` has
  // then passed the last step. If a boot took 12 steps, runs 1 to 12 would be killed and run 13
  // would be the uninterrupted one, checked against `status` and `finished`. Without the seam the
  // very first run is that one, and `killed` stays as it was.
  for (int at = 1;; ++at) {
    SCOPED_TRACE(what + "killed at step " + std::to_string(at));
    // Bounds a loop that has no end of its own. A fatal failure here leaves only this function, so
    // the callers have to ask HasFatalFailure before they go on.
    ASSERT_LT(at, 500) << "copy.exe is never done";
    // A new device for each step: a killed run leaves a half-done state that must not leak into
    // the next kill.
    TempDevice t;
    InstallCopier(t);
    WriteFiles(t, run.staged);
    const ProgramRun first = RunCopier(t, {{"UPDATER_CRASH_AT", std::to_string(at)}});
    // 128 + 9 = 137, the usual way to report a process ended by SIGKILL. Any other end, a crash by
    // another signal included, goes into this branch and must match the expected status.
    if (first.status != 128 + SIGKILL) {
      EXPECT_EQ(first.status, run.status) << first.output;
      EXPECT_EQ(ProductFiles(t), Paths(run.finished));
      return;
    }
    ++killed;
    // No crash variable this time, so this boot runs to its end on what the killed one left.
    const ProgramRun next = RunCopier(t);
    // Not asked for where a record fails on every boot, since such a boot ends with 1 and a
    // message however the one before it ended.
    if (run.nextBootIsQuiet) {
      EXPECT_EQ(next.status, 0) << next.output;
      EXPECT_EQ(next.output, "");
    }
    EXPECT_EQ(ProductFiles(t), Paths(run.finished)) << next.output;
    // A half-written target would have the right name, so the bytes are read too.
    for (const File& f : run.finished) EXPECT_EQ(t.Read(f.path), f.bytes) << f.path;
  }
}

// Killed anywhere, the next boot ends where an uninterrupted one does, and leaves no
// temporary file.
TEST(CopyProgram, ABootCopyKilledAnywhereIsFinishedByTheNextBoot) {
  const std::string library(200000, 'd');  // copied in several blocks
  // app.dll has two targets, so renaming the staged file cannot serve both and one of them needs a
  // copy; a kill may fall between the two. blocked.dll can never be put in place, because a plain
  // file stands where its folder should be, and so the list has to be rewritten rather than just
  // deleted.
  const std::vector<File> staged = {
      {"Program Files/App/app.exe", "old app"},
      {"Program Files/Blocked", "a file where a folder belongs"},
      {"Windows/Temp/app.exe", "new app"},
      {"Windows/Temp/app.dll", library},
      {"Windows/Temp/blocked.dll", "new dll"},
      {"Windows/Temp/postresetcopy.ini",
       "app.exe\n\\Program Files\\App\\\napp.dll\n\\Program Files\\App\\\napp.dll\n\\Program Files\\App\\bin\\\n"
       "blocked.dll\n\\Program Files\\Blocked\\\n"}};
  // The list is cut down to the blocked record, and only that record's staged file is left. No
  // temporary is listed, so one left over from the killed run fails the comparison.
  const std::vector<File> finished = {{"Program Files/App/app.exe", "new app"},
                                      {"Program Files/App/app.dll", library},
                                      {"Program Files/App/bin/app.dll", library},
                                      {"Program Files/Blocked", "a file where a folder belongs"},
                                      {"Windows/Temp/blocked.dll", "new dll"},
                                      {"Windows/Temp/postresetcopy.ini", "blocked.dll\n\\Program Files\\Blocked\\\n"}};
  int killed = 0;
  // Status 1 and not quiet, both because of the blocked record.
  KillTheCopierAtEveryStep({staged, finished, 1, false}, "", killed);
  // Without this a failed helper that had killed nothing yet would go on to be reported as
  // skipped.
  if (HasFatalFailure()) return;
  // Zero kills means that only an uninterrupted boot was checked, so the test is skipped rather
  // than passed.
  if (killed == 0) GTEST_SKIP() << "copy.exe is built without the crash-test seam (UPDATER_CRASH_SEAM)";
}

// Killed at each step of a boot that puts everything in place, the next boot finishes
// it and ends in success: a record whose file the killed boot moved already is in
// place, not lost. Whether the client kept digests or only sizes.
TEST(CopyProgram, ABootAfterAKilledOneReportsNothingThatIsInPlace) {
  const std::string library(200000, 'd');
  const std::vector<File> targets = {{"Program Files/App/app.exe", "new app"},
                                     {"Program Files/App/app.dll", library},
                                     {"Program Files/App/bin/app.dll", library}};
  // One record for each target, not for each staged file: app.dll is recorded twice, under its two
  // folders.
  std::vector<formats::StagedDigest> verified = {Verified(u"app.exe", u"\\Program Files\\App\\", "new app"),
                                        Verified(u"app.dll", u"\\Program Files\\App\\", library),
                                        Verified(u"app.dll", u"\\Program Files\\App\\bin\\", library)};
  // The same records with the digest emptied, which leaves the size to go by. For app.dll it
  // differs between old and new (7 and 200000 bytes); for app.exe it is 7 in both.
  std::vector<formats::StagedDigest> sized = verified;
  for (formats::StagedDigest& record : sized) record.sha256.clear();
  struct Case {
    const char* what;
    std::vector<File> client;  // the client's folder besides copy.exe
  };
  // The second row has no key: as the table of boot cases shows, a device with one refuses a file
  // for which no digest was kept.
  const Case cases[] = {
      {"digests on a device with a key",
       {{"Program Files/Updater/update.pub", "key"}, {"Program Files/Updater/staged.digests", formats::FormatStagedDigests(verified)}}},
      {"sizes only", {{"Program Files/Updater/staged.digests", formats::FormatStagedDigests(sized)}}},
  };
  for (const Case& c : cases) {
    std::vector<File> staged = c.client;
    staged.insert(staged.end(), {{"Program Files/App/app.exe", "old app"},
                                 {"Program Files/App/app.dll", "old dll"},
                                 {"Windows/Temp/app.exe", "new app"},
                                 {"Windows/Temp/app.dll", library},
                                 {"Windows/Temp/postresetcopy.ini",
                                  "app.exe\n\\Program Files\\App\\\napp.dll\n\\Program Files\\App\\\n"
                                  "app.dll\n\\Program Files\\App\\bin\\\n"}});
    std::vector<File> finished = targets;
    // Two client files mean the row with the key. The key must stand first in that row, since
    // element 0 is taken as the file that outlives the boot; staged.digests is expected to be gone
    // in both rows.
    if (c.client.size() == 2) finished.push_back(c.client[0]);
    // Counted anew for each row, so that kills in the first cannot hide that the second had none.
    int killed = 0;
    // Success and silence are demanded of the boot after a killed one: a staged file that is
    // missing because it was already moved must not be reported as dropped.
    KillTheCopierAtEveryStep({staged, finished, 0, true}, std::string(c.what) + ", ", killed);
    if (HasFatalFailure()) return;
    if (killed == 0) GTEST_SKIP() << "copy.exe is built without the crash-test seam (UPDATER_CRASH_SEAM)";
  }
}

// The device tool's boot says when copy.exe failed, and fails itself.
TEST(DeviceToolBoot, ACopyThatFailsFailsTheBoot) {
  TempDevice t;
  // The tool installs copy.exe and its shortcut itself, so InstallCopier is not called; the boot
  // below finds them.
  ASSERT_EQ(RunProgram(DEVICE_TOOL, {"--device-root", t.root().string(), "create"}).status, 0);
  WriteFiles(t, {{"Program Files/Blocked", "a file where a folder belongs"},
                 {"Windows/Temp/blocked.dll", "new dll"},
                 {"Windows/Temp/postresetcopy.ini", "blocked.dll\n\\Program Files\\Blocked\\\n"}});

  const ProgramRun boot = RunProgram(DEVICE_TOOL, {"--device-root", t.root().string(), "boot"});
  EXPECT_EQ(boot.status, 1);
  // The tool names the shortcut and the status of the program it started, and lets that program's
  // own message through, which the next check looks for.
  EXPECT_NE(boot.output.find("boot: Updater copy.lnk: copy.exe exited with status 1\n"), std::string::npos)
      << boot.output;
  EXPECT_NE(boot.output.find("copy.exe: post reset copy failed: blocked.dll"), std::string::npos) << boot.output;
  EXPECT_EQ(t.Read("Windows/Temp/blocked.dll"), "new dll");

  // With the obstacle gone, a second boot must succeed from the list and staged file that the
  // failed one kept. Nothing is staged again.
  fs::remove(t.Host("Program Files/Blocked"));
  const ProgramRun again = RunProgram(DEVICE_TOOL, {"--device-root", t.root().string(), "boot"});
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(t.Read("Program Files/Blocked/blocked.dll"), "new dll");
}

// The real program, started by the device's boot through its shortcut.
TEST(CopyProgram, BootAppliesAStagedInstallationOnceAndASecondBootChangesNothing) {
  TempDevice t;
  t.MakeFolder("Program Files/Updater");
  fs::copy_file(COPY_EXE, t.Host("Program Files/Updater/copy.exe"));
  ASSERT_TRUE(platform::CreateShortcut(t.device(), u"\\Windows\\StartUp\\Updater copy.lnk",
                                       u"\"\\Program Files\\Updater\\copy.exe\"")
                  .ok());
  t.Write("Program Files/App/app.exe", "old app");
  t.Write("Windows/Temp/app.exe", "new app");
  t.Write("Windows/Temp/main.db", "new db");
  t.Write("Windows/Temp/postresetcopy.ini", "app.exe\n\\Program Files\\App\\\nmain.db\n\\Program Files\\App\\data\\\n");

  // The complete listing, copy.exe and its shortcut included. The lock file stays after a run,
  // while updater.log is absent, since a boot without problems writes none.
  const std::string after =
      "Program Files/App/app.exe\nProgram Files/App/data/main.db\nProgram Files/Updater/copy.exe\n"
      "Windows/StartUp/Updater copy.lnk\nWindows/updater.lock\n";
  // The first round installs; the second finds no list and has to leave the same files and end
  // with 0 as well.
  for (int boot = 1; boot <= 2; ++boot) {
    const std::vector<platform::BootStep> steps = platform::BootDevice(t.device());
    // Fatal, because steps[0] is read next. One shortcut in the startup folder makes one step.
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].problem, "");
    EXPECT_EQ(steps[0].exitCode, 0);
    EXPECT_EQ(t.Listing(), after) << "boot " << boot;
    EXPECT_EQ(t.Read("Program Files/App/app.exe"), "new app");
    EXPECT_EQ(t.Read("Program Files/App/data/main.db"), "new db");
  }
}

TEST(CopyProgram, WithoutADeviceRootItSaysWhichSettingIsMissing) {
  // `env -u` takes the variable away even if the tests themselves run with it set. The redirection
  // is needed because popen reads standard output only, and the message may be on standard error.
  const std::string command = std::string("env -u UPDATER_DEVICE_ROOT ") + COPY_EXE + " 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[512] = {};
  // One byte less than the buffer is read, and n gives the length, so the text does not depend on
  // a closing zero.
  const size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  const int status = ::pclose(pipe);
  EXPECT_NE(std::string(buffer, n).find("UPDATER_DEVICE_ROOT"), std::string::npos);
  // pclose returns a wait status, not the exit code, which has to be taken out of it.
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
