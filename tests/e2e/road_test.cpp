// The whole road on a device: the programs as a user installs and runs them, a
// product published with the publisher and served by nginx, the device booted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "tests/e2e/road_fixture.h"

namespace fs = std::filesystem;

namespace {

// Drives the updater, publisher and boot programs as separate processes and judges them by exit
// status, printed text and the files left on a temporary device. The fixture leaves the device at
// product version 1.00 and the server at 1.10; a test then alters the layout, the server or the
// device, and only afterwards starts nginx and the client. The expected statuses tell the outcomes
// apart: 0 for done or nothing new, 1 for a failure, 3 for a running product, 5 for an
// installation waiting for the reset and 8 for a reset whose boot copy failed. Tests that loop
// over cases must restore the shared folders themselves, since the fixture's folders last for the
// whole test.
class Road : public RoadTest {};


// Runs the client without input, so Client() adds --yes and no screen waits for an answer. The
// layout has no postresetcopy line, which is why the new files are in place as soon as the run
// ends, without a boot.
TEST_F(Road, ADirectUpdateReplacesOnlyTheNewerFiles) {
  NginxServer nginx(server.root());
  ASSERT_TRUE(nginx.running()) << nginx.problem();
  const ProgramRun run = Client(nginx.address());
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(Product(Exe()), Exe() + " of 2");
  EXPECT_EQ(Product("data/viewer.cfg"), "viewer.cfg of 2");
  EXPECT_EQ(Product("forms/form1.tpl"), "form1.tpl of 2");
  EXPECT_EQ(Product("help/viewer.hlp"), "viewer.hlp of 2");
  // Both releases hold the same bytes for this file, so its content alone cannot show whether it
  // was replaced. The 1.00 beside it in version.info below is what shows that it was left out of
  // the update.
  EXPECT_EQ(device.Read("Windows/viewer.dll"), "viewer.dll of 1");
  // The whole text is compared, so tabs, CRLF ends and order count. The four replaced entries come
  // first at 1.10, in layout order, and the unchanged viewer.dll follows at 1.00 although the
  // layout lists it second. viewerhlp.cab has no line of its own: it shares the cvr entry of
  // viewer.hlp.
  EXPECT_EQ(Product("version.info"), "<VER>0.01\r\n<FILE>" + Exe() + "\t1.10\r\n<FILE>data\\viewer.cfg\t1.10\r\n" +
                                         "<FILE>forms\\form1.tpl\t1.10\r\n<FILE>help\\viewer.hlp\t1.10\r\n" +
                                         "<FILE>\\windows\\viewer.dll\t1.00\r\n");
  EXPECT_EQ(Temp(), "");
}

// Publishes 1.10 a second time with postresetcopy at the head of the layout, which turns the same
// release into a staged one. The test then looks at the device on both sides of the boot, because
// status 5 promises only that the files wait.
TEST_F(Road, AStagedUpdateWaitsForTheBoot) {
  Layout("postresetcopy\n");
  ASSERT_EQ(Publish("Viewer", "release2", "viewer.layout", "1.10").status, 0);
  NginxServer nginx(server.root());
  ASSERT_TRUE(nginx.running()) << nginx.problem();
  const ProgramRun run = Client(nginx.address());
  EXPECT_EQ(run.status, 5) << run.output;
  EXPECT_EQ(Product(Exe()), Exe() + " of 1");  // nothing replaced before the boot
  EXPECT_NE(device.Read("Windows/Temp/postresetcopy.ini"), "<missing>");
  const std::string log = device.Read("updater.log");
  // The log holds two bytes for each character, so the searched text has a zero byte after each
  // letter. The explicit length 8 covers four letters and four zeros; without it the string would
  // end at the first zero and the search would be for "p" alone.
  EXPECT_NE(log.find(std::string("p\0o\0s\0t\0", 8)), std::string::npos);

  ASSERT_EQ(Boot().status, 0);
  EXPECT_EQ(Product(Exe()), Exe() + " of 2");
  EXPECT_EQ(Product("data/viewer.cfg"), "viewer.cfg of 2");
  EXPECT_EQ(Temp(), "");
  // A second boot must find nothing left to copy. Comparing the listing before and after it
  // catches a boot that repeats or undoes work already done.
  const std::string after = device.Listing();
  ASSERT_EQ(Boot().status, 0);
  EXPECT_EQ(device.Listing(), after);
}

// Answers the screens with c, u and r, so the boot happens inside the client's own run. That is
// why the status is 0 here, while the same staged release without the reset ends with 5.
TEST_F(Road, ResetOnTheResultScreenBootsTheDevice) {
  Layout("postresetcopy\n");
  ASSERT_EQ(Publish("Viewer", "release2", "viewer.layout", "1.10").status, 0);
  NginxServer nginx(server.root());
  ASSERT_TRUE(nginx.running()) << nginx.problem();
  // Check, update as shown, then Reset: done in this run, nothing is left pending.
  const ProgramRun run = Client(nginx.address(), "c\nu\nr\n");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("r: reset the device now"), std::string::npos) << run.output;
  EXPECT_EQ(Product(Exe()), Exe() + " of 2");
  EXPECT_EQ(Temp(), "");
}

TEST_F(Road, AResetWhoseBootCopyFailsSaysSoInTheClientsStatus) {
  Layout("postresetcopy\n");
  ASSERT_EQ(Publish("Viewer", "release2", "viewer.layout", "1.10").status, 0);
  // The help folder came with the installed image, so it has to go before a plain file can take
  // its name. With a file there, the boot cannot put viewer.hlp under help, while the targets of
  // the other files stay usable.
  fs::remove_all(device.Host("Program Files/Viewer/help"));
  device.Write("Program Files/Viewer/help", "a file where the help folder belongs");
  NginxServer nginx(server.root());
  ASSERT_TRUE(nginx.running()) << nginx.problem();
  const ProgramRun run = Client(nginx.address(), "c\nu\nr\n");
  // The update itself was staged properly and only the boot failed, so the client reports a status
  // of its own, 8, and repeats which boot entry failed and with what status.
  EXPECT_EQ(run.status, 8) << run.output;
  EXPECT_NE(run.output.find("updater.exe: boot: Updater copy.lnk: copy.exe exited with status 1"), std::string::npos)
      << run.output;
  EXPECT_EQ(Product(Exe()), Exe() + " of 2");
  // The list shrinks to the one pair still to be done: a file name on one line and its target
  // folder on the next. Entries that were copied are gone from it, so a later boot retries
  // viewer.hlp alone.
  EXPECT_EQ(device.Read("Windows/Temp/postresetcopy.ini"), "viewer.hlp\n\\Program Files\\Viewer\\help\\\n");
  EXPECT_TRUE(device.Exists("Windows/Temp/viewer.hlp"));  // kept for the next boot
}

// Keeps one staged installation on the device through several client starts. None of the runs in
// the table may clear or finish it, because the reset at the end needs it still waiting.
TEST_F(Road, AStagedUpdateSurvivesANewStartBeforeTheBoot) {
  Layout("postresetcopy\n");
  ASSERT_EQ(Publish("Viewer", "release2", "viewer.layout", "1.10").status, 0);
  NginxServer nginx(server.root());
  ASSERT_TRUE(nginx.running()) << nginx.problem();
  EXPECT_EQ(Client(nginx.address()).status, 5);
  // Recorded already, so nothing is new; but the old files are still in place until the
  // boot: the check, an unattended run and a person's run say the reset still waits.
  const std::string waits = "An installation is staged and waits for a reset of the device.";
  // An empty input makes Client() add --yes, so the first row passes both --check and --yes, the
  // second --yes alone. The third has input and gets neither: it checks with c and leaves with q
  // without resetting.
  const struct {
    const char* what;
    std::string input;
    std::vector<std::string> options;
  } runs[] = {{"--check", "", {"--check"}}, {"--yes", "", {}}, {"a person, who resets later", "c\nq\n", {}}};
  for (const auto& r : runs) {
    const ProgramRun again = Client(nginx.address(), r.input, {}, r.options);
    EXPECT_EQ(again.status, 5) << r.what << again.output;
    EXPECT_NE(again.output.find(waits), std::string::npos) << r.what << again.output;
    EXPECT_EQ(again.output.find("No available updates"), std::string::npos) << r.what << again.output;
    EXPECT_EQ(Product(Exe()), Exe() + " of 1") << r.what;
  }
  // The person's run offers the reset, as the run that staged did.
  const ProgramRun reset = Client(nginx.address(), "c\nr\n");
  EXPECT_EQ(reset.status, 0) << reset.output;
  EXPECT_NE(reset.output.find("r: reset the device now"), std::string::npos) << reset.output;
  EXPECT_EQ(Product(Exe()), Exe() + " of 2");
  // After the boot nothing waits: up to date.
  const ProgramRun after = Client(nginx.address());
  EXPECT_EQ(after.status, 0) << after.output;
  EXPECT_NE(after.output.find("No available updates"), std::string::npos) << after.output;
}

// In a terminal, typed by a person or unattended: the client, SelfUpdate.exe and the
// restarted client run one after the other in one process, in the terminal's
// foreground, and the shell gets the status of the whole run once the product is updated.
TEST_F(Road, TheClientUpdatesItselfThenTheProductInOneRun) {
  // Only readme.txt is new in this release; the three programs are copied from the same build as
  // the installed ones. The client's self-update therefore has one file to replace, and the
  // restarted client is the same program as before.
  work.Write("client2/readme.txt", "the client's new notes");
  work.MakeFolder("client2");
  for (const char* program : {"updater.exe", "copy.exe", "SelfUpdate.exe"})
    fs::copy_file(kPrograms / program, work.Host(std::string("client2/") + program));
  work.Write("client.layout", "group bin Updater\nbin updater.exe\nbin copy.exe\nbin SelfUpdate.exe\nbin readme.txt\n");
  ASSERT_EQ(Publish("DI2003_vudazid_Ode_300", "client2", "client.layout", "0.02").status, 0);
  NginxServer nginx(server.root());
  ASSERT_TRUE(nginx.running()) << nginx.problem();
  // A successful case updates both the client and the product, which would leave the next case
  // nothing to do. This copy is taken before the first run so that each case can start from the
  // same device.
  fs::copy(device.root(), work.Host("pristine"), fs::copy_options::recursive);

  struct Case {
    const char* what;
    bool terminal;
    const char* input;  // empty: unattended
    bool quiet = false;
  };
  const Case cases[] = {
      {"unattended, output to a pipe", false, ""},
      {"unattended, in a terminal", true, ""},
      // Check; acknowledge "Depend true"; the restarted client: update; quit.
      {"typed in a terminal", true, "c\n\nu\nq\n"},
      // What each of the two clients installed or staged, and nothing else.
      {"unattended and quiet", false, "", true},
  };
  for (const Case& c : cases) {
    // Empties the device folder but keeps the folder itself, so its path stays valid. The
    // recursive copy into an existing folder then puts the contents of pristine directly in it,
    // not a pristine folder below it.
    for (const auto& entry : fs::directory_iterator(device.root())) fs::remove_all(entry.path());
    fs::copy(work.Host("pristine"), device.root(), fs::copy_options::recursive);
    // Builds the command line here instead of calling Client(), which cannot run in a terminal.
    // Each insertion goes to the front, so the quiet case starts with --quiet --yes --console.
    std::vector<std::string> args{"--console", "--server", nginx.address(), "-app=Viewer", "-path=\\Program Files\\Viewer"};
    if (!*c.input) args.insert(args.begin(), "--yes");
    if (c.quiet) args.insert(args.begin(), "--quiet");
    const std::vector<std::pair<std::string, std::string>> environment{{"UPDATER_DEVICE_ROOT", device.root().string()},
                                                                       {"UPDATER_UI", ""},
                                                                       {"UPDATER_UNATTENDED", ""},
                                                                       {"UPDATER_QUIET", ""}};
    const fs::path client = device.Host("Program Files/Updater/updater.exe");
    const ProgramRun run = c.terminal ? RunInTerminal(client, args, c.input, environment)
                                      : RunProgram(client, args, c.input, environment);
    EXPECT_EQ(run.status, 0) << c.what << "\n" << run.output;
    EXPECT_NE(run.output.find("Application was successfully updated."), std::string::npos) << c.what << "\n"
                                                                                          << run.output;
    EXPECT_EQ(device.Read("Program Files/Updater/readme.txt"), "the client's new notes") << c.what;
    // The new file is listed first at 0.02, and the three unchanged programs keep 0.01 even though
    // the release was published as 0.02. SelfUpdate.exe is recorded in lower case, unlike its name
    // in the layout.
    EXPECT_EQ(device.Read("Program Files/Updater/version.info"),
              "<VER>0.01\r\n<FILE>readme.txt\t0.02\r\n<FILE>updater.exe\t0.01\r\n<FILE>copy.exe\t0.01\r\n"
              "<FILE>selfupdate.exe\t0.01\r\n")
        << c.what;
    EXPECT_FALSE(device.Exists("Program Files/Updater/self.tmp")) << c.what;
    EXPECT_EQ(Product(Exe()), Exe() + " of 2") << c.what;
    EXPECT_EQ(Temp(), "") << c.what;
    if (c.quiet) {
      const std::string product = "Updater: product to update: Viewer\n";
      const std::string own = "The updater's own update is staged: SelfUpdate.exe boots the device to put it in place "
                              "and starts the updater again.\nStaged: Updater  ";
      EXPECT_TRUE(run.output.starts_with(product + own)) << run.output;
      // The first client's product line stands at position 0, so the search starts at 1 to find
      // the line printed by the restarted client.
      const size_t restarted = run.output.find(product, 1);
      ASSERT_NE(restarted, std::string::npos) << run.output;
      // Allows nothing but the rest of the "Staged:" line between the two clients. The first line
      // break after the known prefix, at position p, must be followed by the second product line
      // at p + 1; one extra line of output would move it further on.
      EXPECT_EQ(run.output.find('\n', product.size() + own.size()) + 1, restarted) << run.output;
      const std::string after = run.output.substr(restarted + product.size());
      EXPECT_TRUE(after.starts_with("Application was successfully updated.\nInstalled: Program files  ")) << run.output;
      for (const char* said : {"Checking", "Download", "Upgrading", "Depend true", "not verified"})
        EXPECT_EQ(run.output.find(said), std::string::npos) << said << "\n" << run.output;
    }
  }
}

TEST_F(Road, ARunningProductIsLeftAlone) {
  const std::string name = Exe();
  const std::string program = work.Host(name).string();
  // A copy of sleep under the product's program name stands in for the running product. It runs
  // from the work folder, not from the device, so the client has to recognise it by its name.
  fs::copy_file("/bin/sleep", program);
  const pid_t sleeper = ::fork();
  // The child must not return into the test code: it either becomes the sleeping program or leaves
  // at once through _exit, which skips the test program's exit handlers.
  if (sleeper == 0) {
    ::execl(program.c_str(), name.c_str(), "60", nullptr);
    ::_exit(127);
  }
  NginxServer nginx(server.root());
  ASSERT_TRUE(nginx.running()) << nginx.problem();
  const std::string before = device.Listing();
  const ProgramRun run = Client(nginx.address());
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
  EXPECT_EQ(run.status, 3) << run.output;
  EXPECT_NE(run.output.find("Application is still running"), std::string::npos);
  EXPECT_EQ(Product(Exe()), Exe() + " of 1");
}

TEST_F(Road, FailuresChangeNothing) {
  struct Case {
    const char* what;
    std::function<void()> setUp;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"nothing new",
       [&] {
         // Takes the 1.10 manifest away before publishing 1.00, so the server ends up offering
         // just what the device already has. This is the one case that counts as success, hence
         // status 0.
         fs::remove(server.Host("auto_update/Viewer/update.info"));
         Publish("Viewer", "release1", "viewer.layout", "1.00");
       },
       0, "No available updates"},
      {"a file missing on the server",
       [&] {
         // The file is removed under its plain name and the by-hash folder goes too, so that no
         // second copy on the server can stand in for it. The manifest stays and still lists the
         // file.
         fs::remove(server.Host("auto_update/Viewer/viewer.cfg"));
         fs::remove_all(server.Host("auto_update/Viewer/update.by-hash"));
       },
       1,
       "Error, file on server not found."},
      {"a manifest answered by a web page",
       [&] { server.Write("auto_update/Viewer/update.info", "<!DOCTYPE html>\r\n<html><body>Sorry</body></html>\r\n"); },
       1, "Error, can not connect to Server."},
  };
  for (const Case& c : cases) {
    fs::remove_all(server.Host("auto_update"));  // a fresh server: the set-up publishes 1.00 before 1.10
    // Repeats the fixture's set-up, which publishes both versions again and reinstalls version 1.
    // The case's own change has to come after it, or the new publication would overwrite the
    // damage.
    SetUp();
    c.setUp();
    NginxServer nginx(server.root());
    ASSERT_TRUE(nginx.running()) << nginx.problem();
    const ProgramRun run = Client(nginx.address());
    EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.what << "\n" << run.output;
    EXPECT_EQ(Product(Exe()), Exe() + " of 1") << c.what;
    // Nothing of the check stays behind, the manifest included.
    EXPECT_EQ(Temp(), "") << c.what;
  }
}

// A disk whose syncs fail (the crash seam's UPDATER_FAIL_SYNC): the files may have
// reached their places but not the disk, so nothing records them as installed and
// the run says it failed; the next run on a sound disk installs everything.
TEST_F(Road, ADiskWhoseSyncsFailIsNeverSaidToBeUpdated) {
  struct Case {
    const char* what;
    bool staged;
    const char* failing;
  };
  const Case cases[] = {
      {"direct, its folders", false, "folders"},
      {"direct, its files", false, "files"},
      {"staged, its folders", true, "folders"},
      {"staged, its files", true, "files"},
  };
  // Read once, before the loop, and valid for each case because every round reinstalls the same
  // image at 1.00.
  const std::string versionsBefore = Product("version.info");
  for (const Case& c : cases) {
    fs::remove_all(server.Host("auto_update"));
    // The device is emptied as well as the server, since the previous case ended with version 2
    // installed and recorded.
    for (const auto& entry : fs::directory_iterator(device.root())) fs::remove_all(entry.path());
    SetUp();
    if (c.staged) {
      Layout("postresetcopy\n");
      ASSERT_EQ(Publish("Viewer", "release2", "viewer.layout", "1.10").status, 0);
    }
    NginxServer nginx(server.root());
    ASSERT_TRUE(nginx.running()) << nginx.problem();
    const ProgramRun run = Client(nginx.address(), "", {{"UPDATER_FAIL_SYNC", c.failing}});
    EXPECT_EQ(run.status, 1) << c.what << "\n" << run.output;
    EXPECT_EQ(run.output.find("successfully updated"), std::string::npos) << c.what << "\n" << run.output;
    // The decisive check is the record, not the files: new contents may already be in place, so
    // the test makes no claim about them here. An unchanged version.info is what lets the next run
    // see the update as still to be done.
    EXPECT_EQ(Product("version.info"), versionsBefore) << c.what;
    // A boot between the failed run and the next one must succeed and must not spoil the retry,
    // whatever the failed run left behind.
    ASSERT_EQ(Boot().status, 0) << c.what;
    const ProgramRun again = Client(nginx.address());
    EXPECT_EQ(again.status, c.staged ? 5 : 0) << c.what << "\n" << again.output;
    // Puts the staged cases in place; for the direct ones the files are already there and the boot
    // only has to do no harm. The checks below then hold for both kinds.
    ASSERT_EQ(Boot().status, 0) << c.what;
    EXPECT_EQ(Product(Exe()), Exe() + " of 2") << c.what;
    EXPECT_EQ(Product("help/viewer.hlp"), "viewer.hlp of 2") << c.what;
  }
}

TEST_F(Road, AnUnreachableServerIsAnError) {
  // Declared outside the block so that the port number outlives the server. The server object is
  // destroyed at the closing brace, leaving an address where nothing is expected to answer.
  int closed;
  {
    NginxServer gone(server.root());
    closed = gone.port();
  }
  const ProgramRun run = Client("127.0.0.1:" + std::to_string(closed));
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("Error, can not connect to Server."), std::string::npos) << run.output;
}

TEST_F(Road, ThePublisherRefusesWhatTheClientCannotRead) {
  struct Case {
    const char* layout;
    const char* version;
    const char* message;
  };
  const Case cases[] = {
      {"group bin Programs\nbin Program Files\\a.exe\n", "1.00", "holds a blank"},
      {"group bin Programs\nbin a.exe\n", "1.0", "is not 4 characters"},
      {"group bin Programs\nbin ..\n", "1.00", "is not a plain file name"},
      {"group db Settings\ncfg a.cfg needs b.exe\n", "1.00", "does not list"},
      {"# programs\nbin a.exe\ngroup bin Programs\n", "1.00",
       "line 2: the bin entry \"bin a.exe\" stands before any group line; bin entries belong under a \"group bin\" line"},
      {"group bin Programs\nbin a.exe\ngroup int Help\nbin b.exe\n", "1.00",
       "line 4: a bin entry stands under \"group int Help\" (line 3); bin entries belong under a \"group bin\" line"},
  };
  for (const Case& c : cases) {
    work.Write("bad.layout", c.layout);
    work.Write("bad/a.exe", "a");
    work.Write("bad/a.cfg", "a");
    const ProgramRun run = Publish("Bad", "bad", "bad.layout", c.version);
    EXPECT_NE(run.status, 0) << c.layout;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.layout << "\n" << run.output;
    // A refusal must come before anything is published. The rows share one server folder, so a
    // manifest written by one of them would also fail the rows after it.
    EXPECT_FALSE(server.Exists("auto_update/Bad/update.info")) << c.layout;
  }
}

}  // namespace
