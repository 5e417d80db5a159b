// The console front end as a user runs it: updater.exe as a process on a device
// folder, against a loopback server.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "tests/support/run_program.h"
#include "updater/resources/byte_size.h"
#include "tests/support/patched_file.h"
#include "tests/support/temp_device.h"
#include "tests/support/test_http_server.h"

namespace {

using Mode = TestHttpServer::Mode;
// A server folder holds an update.info and the files that manifest names. This one serves the
// updater itself, the next one the product, so a test can make either out of date on its own.
const std::string kClient = "/auto_update/DI2003_vudazid_Ode_300/";
const std::string kViewer = "/auto_update/Viewer/";

// Gives each test a device folder with an installed updater and Viewer, and a server that offers a
// newer Viewer. The checks read what a user would see: exit status, output and the files left on
// the device.
class Console : public ::testing::Test {
 protected:
  // Besides the call gtest makes before a test, the loops over cases call this again before each
  // row, so every step must work on a folder that is already filled. It puts its own files and
  // answers back but deletes nothing a row has added.
  void SetUp() override {
    t.MakeFolder("Windows/Temp");
    t.MakeFolder("Windows/StartUp");
    std::filesystem::create_directories(t.Host("Program Files/Updater"));
    // The copy is what the tests start, so the running program lies in the device's own updater
    // folder. Without overwrite_existing, copy_file would fail on the second SetUp of a test.
    std::filesystem::copy_file(UPDATER_EXE, t.Host("Program Files/Updater/updater.exe"),
                               std::filesystem::copy_options::overwrite_existing);
    // Version 0.01 here equals the 0.01 in the client manifest below, so the updater finds no
    // update of its own. If they differed, that update would come before the product's.
    t.Write("Program Files/Updater/version.info", "<VER>0.01\r\n<FILE>updater.exe\t0.01\r\n");
    // The installed viewer.exe is 1.10 and the server offers 1.20, so it is out of date.
    // viewer.cfg has no entry here, which makes it new as well; that is why both groups show up.
    t.Write("Program Files/Viewer/version.info", "<VER>0.01\r\n<FILE>viewer.exe\t1.10\r\n");
    t.Write("Program Files/Viewer/viewer.exe", "old");
    server.SetFile(kClient + "update.info", "<group_bin>\r\n<label>Client\r\n<bin>updater.exe 0.01\r\n");
    server.SetFile(kViewer + "update.info",
                   "<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.20\r\n<group_db>\r\n<label>Settings\r\n"
                   "<cfg>viewer.cfg 0.01\r\n");
    // The sizes fix the texts expected later. Units are decimal, rounded to one place: 2048 bytes
    // show as 2.0 KB, while 2048 + 3 = 2051 bytes show as 2.1 KB.
    server.SetFile(kViewer + "viewer.exe", std::string(2048, 'v'));
    server.SetFile(kViewer + "viewer.cfg", "cfg");
  }

  // The given options go before the product and its folder, and --console is always there, so
  // tests of the choice of front end or of argument order build their own list. The input stands
  // for the lines a user types.
  ProgramRun Run(std::vector<std::string> options, const std::string& input = "") {
    std::vector<std::string> args{"--device-root", t.root().string(), "--server", server.address(), "--console"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("-app=Viewer");
    args.push_back("-path=\\Program Files\\Viewer");
    return RunProgram(t.Host("Program Files/Updater/updater.exe"), args, input);
  }

  // gtest builds a new fixture for each test, so tests share neither server nor device; the rows
  // inside one test do.
  TestHttpServer server;
  TempDevice t;
};

TEST_F(Console, AnUnattendedRunUpdatesAndSaysSo) {
  const ProgramRun run = Run({"--yes"});
  EXPECT_EQ(run.status, 0) << run.output;
  // Sizes in the unit that shows them: a file of 3 bytes is not "0".
  EXPECT_NE(run.output.find("1. [x] Programs  2.0 KB\n2. [x] Settings  3 B\nTotal size: 2.1 KB"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("Application was successfully updated."), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Download finished.\nDownloaded 2.1 KB in "), std::string::npos) << run.output;
  EXPECT_EQ(t.Read("Program Files/Viewer/viewer.exe"), std::string(2048, 'v'));
  // The install raises the version of the listed file, adds a line for the new one and leaves the
  // <VER> line as it was.
  EXPECT_EQ(t.Read("Program Files/Viewer/version.info"),
            "<VER>0.01\r\n<FILE>viewer.exe\t1.20\r\n<FILE>viewer.cfg\t0.01\r\n");
}

// What a run waits on is said while it waits, on standard error: each retry with its
// cause, in the check and in the download, and the run still ends as it would have.
TEST_F(Console, EachRetryIsSaidWithItsCause) {
  server.Queue(kViewer + "update.info", {503, "busy"});
  server.Queue(kViewer + "viewer.exe", {200, std::string(2048, 'v')});  // the size query's
  server.Queue(kViewer + "viewer.exe", {200, "", Mode::Drop});
  const ProgramRun run = Run({"--yes"});
  EXPECT_EQ(run.status, 0) << run.output;
  const std::string url = "http://" + server.address() + kViewer;
  EXPECT_NE(run.output.find("updater.exe: retry 1 of " + url + "update.info in "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("update.info: HTTP 503\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("updater.exe: retry 1 of " + url + "viewer.exe (" + url + "viewer.exe: Server returned nothing"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(t.Read("Program Files/Viewer/viewer.exe"), std::string(2048, 'v'));
}

TEST_F(Console, ExitStatusSaysHowTheRunEnded) {
  struct Case {
    const char* what;
    std::function<void()> setUp;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {"nothing new", [&] { server.SetFile(kViewer + "update.info", "<bin>viewer.exe 1.10\r\n"); }, 0,
       "No available updates"},
      {"server error", [&] { server.Set(kViewer + "update.info", {404, "", Mode::Normal}); }, 1,
       "Error, file on server not found."},
      {"a download cut short", [&] { server.Set(kViewer + "viewer.exe", {200, "cut", Mode::Short}); }, 1,
       "Download failed.\nError, the network connection failed while downloading http://"},
      {"reset pending",
       [&] {
         server.SetFile(kViewer + "update.info", "<postresetcopy>\r\n<group_bin>\r\n<label>P\r\n<bin>viewer.exe 1.20\r\n");
       },
       5, "Please perform a Soft-Reset"},
      // Last: the wait it keeps holds every later unattended run on this device.
      {"the server asks to be left alone",
       [&] {
         TestHttpServer::Response busy{503, "busy"};
         busy.extraHeaders = "Retry-After: 3600\r\n";
         server.Set(kViewer + "update.info", busy);
       },
       9, "The update server asked to be left alone until "},
  };
  for (const Case& c : cases) {
    SetUp();
    c.setUp();
    const ProgramRun run = Run({"--yes"});
    EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.output;
    EXPECT_NE(run.output.find(c.text), std::string::npos) << c.what << "\n" << run.output;
  }
}

// Quiet, a run prints what failed and what it installed or staged, under the product's
// line, and nothing else: a run with nothing new prints nothing, so that cron mails only
// when something happened; the statuses are those of the same run without --quiet.
TEST_F(Console, AQuietRunSaysOnlyWhatHappened) {
  // The same from the environment, as a scheduled run's settings give it.
  server.SetFile(kViewer + "update.info", "<bin>viewer.exe 1.10\r\n");
  std::vector<std::string> args{"--device-root", t.root().string(), "--server", server.address(), "-app=Viewer",
                                "-path=\\Program Files\\Viewer"};
  const ProgramRun fromEnvironment = RunProgram(t.Host("Program Files/Updater/updater.exe"), args, "",
                                                {{"UPDATER_QUIET", "1"}, {"UPDATER_UNATTENDED", "1"}});
  EXPECT_EQ(fromEnvironment.status, 0) << fromEnvironment.output;
  EXPECT_EQ(fromEnvironment.output, "");
  const std::string product = "Updater: product to update: Viewer\n";
  const std::string staging = "<postresetcopy>\r\n<group_bin>\r\n<label>P\r\n<bin>viewer.exe 1.20\r\n";
  const struct {
    const char* what;
    std::function<void()> setUp;
    std::vector<std::string> options;
    int status;
    std::string output;  // all of it; after it only lines of standard error, "updater.exe: ..."
  } cases[] = {
      {"nothing new", [&] { server.SetFile(kViewer + "update.info", "<bin>viewer.exe 1.10\r\n"); }, {"--yes"}, 0, ""},
      {"an update", [] {}, {"--yes"}, 0,
       product + "Application was successfully updated.\nInstalled: Programs  2.0 KB\nInstalled: Settings  3 B\n"},
      // A retry is what the run waited on; \updater.log keeps it.
      {"an update after a retry", [&] { server.Queue(kViewer + "update.info", {503, "busy"}); }, {"--yes"}, 0,
       product + "Application was successfully updated.\nInstalled: Programs  2.0 KB\nInstalled: Settings  3 B\n"},
      {"an error", [&] { server.Set(kViewer + "update.info", {404, "", Mode::Normal}); }, {"--yes"}, 1,
       product + "Error, file on server not found.\n"},
      {"a download cut short", [&] { server.Set(kViewer + "viewer.exe", {200, "cut", Mode::Short}); }, {"--yes"}, 1,
       product + "Error, the network connection failed while downloading http://" + server.address() + kViewer +
           "viewer.exe.\n"},
      {"--check, nothing new", [&] { server.SetFile(kViewer + "update.info", "<bin>viewer.exe 1.10\r\n"); },
       {"--check"}, 0, ""},
      {"--check, updates", [] {}, {"--check"}, 100,
       "Updater: product to check: Viewer\n1. [x] Programs  2.0 KB\n2. [x] Settings  3 B\nTotal size: 2.1 KB\n"},
      // Last: a staged installation stays on the device for the rows after it.
      {"a staged installation", [&] { server.SetFile(kViewer + "update.info", staging); }, {"--yes"}, 5,
       product + "Application was successfully updated.\nPlease perform a Soft-Reset to activate the changes.\n"
                 "Staged: P  2.0 KB\n"},
      // Said when it was staged; the status says that the reset still waits.
      {"a staged installation of an earlier run waits",
       [&] {
         server.SetFile(kViewer + "update.info", staging);
         ASSERT_EQ(Run({"--yes"}).status, 5);
       },
       {"--yes"}, 5, ""},
  };
  for (const auto& c : cases) {
    SetUp();
    c.setUp();
    std::vector<std::string> options = c.options;
    options.push_back("--quiet");
    const ProgramRun run = Run(options);
    EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.output;
    EXPECT_EQ(run.output.substr(0, c.output.size()), c.output) << c.what;
    std::istringstream rest(run.output.substr(std::min(c.output.size(), run.output.size())));
    for (std::string line; std::getline(rest, line);) {
      EXPECT_TRUE(line.starts_with("updater.exe: ")) << c.what << ": " << line;
    }
    if (c.status == 0 || c.status == 5) {
      EXPECT_EQ(run.output, c.output) << c.what;
    }
  }
}

// Without --console: an unattended run never opens the graphical client (nobody would
// click), and a display that cannot be opened leaves the text front end, with a line.
TEST_F(Console, TheTextFrontEndRunsWhenNobodyCanUseTheWindow) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::vector<std::pair<std::string, std::string>> environment;
    const char* input;
    int status;
    const char* line;  // on the error output, when one is expected
  };
  const Case cases[] = {
      {"--yes where a display exists", {"--yes"}, {{"QT_QPA_PLATFORM", "offscreen"}, {"DISPLAY", ":0"}}, "", 0, ""},
      {"a display that cannot be opened", {}, {{"QT_QPA_PLATFORM", ""}, {"DISPLAY", ":97"}}, "q\n", 4,
       "updater.exe: the display \":97\" cannot be opened; the text front end runs instead"},
  };
  for (const Case& c : cases) {
    SetUp();
    // Run is not used here because it adds --console, which would settle the front end before the
    // display is looked at.
    std::vector<std::string> args{"--device-root", t.root().string(), "--server", server.address()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"-app=Viewer", "-path=\\Program Files\\Viewer"});
    std::vector<std::pair<std::string, std::string>> environment = c.environment;
    // Both names are set for the run itself, so that values in the shell that starts the tests do
    // not decide the outcome.
    environment.emplace_back("UPDATER_UI", "");
    environment.emplace_back("UPDATER_UNATTENDED", "");
    const ProgramRun run = RunProgram(t.Host("Program Files/Updater/updater.exe"), args, c.input, environment);
    EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.output;
    // The text front end prints this line, so finding it shows which front end ran.
    EXPECT_NE(run.output.find("Updater: product to update: Viewer"), std::string::npos) << c.what << "\n" << run.output;
    EXPECT_NE(run.output.find(c.line), std::string::npos) << c.what << "\n" << run.output;
  }
}

TEST_F(Console, AnInteractiveRunTakesTheUsersChoices) {
  // Check, untick Programs, update what is left, quit.
  const ProgramRun run = Run({}, "c\n1\nu\nq\n");
  EXPECT_EQ(run.status, 0) << run.output;
  // An unticked group keeps its size; the total is what is left to download.
  EXPECT_NE(run.output.find("1. [ ] Programs  2.0 KB\n2. [x] Settings  3 B\nTotal size: 3 B"), std::string::npos)
      << run.output;
  EXPECT_EQ(t.Read("Program Files/Viewer/viewer.exe"), "old");
  EXPECT_EQ(t.Read("Program Files/Viewer/viewer.cfg"), "cfg");
}

// A file that travels as a patch counts its patch: the files screen says what will be
// downloaded and that it is patched, the summary what arrived. A "cvr" entry's file,
// whose size nothing gave, counts as unknown, never as its stand-in's size or as 0.
TEST_F(Console, SizesAreWhatTravels) {
  const PatchedFile file;
  ASSERT_FALSE(file.patch.empty());
  ASSERT_LT(file.patch.size(), 4096u);
  t.Write("Program Files/Viewer/viewer.exe", file.before);
  const std::string head = "<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.20\r\n<group_db>\r\n<label>Settings\r\n"
                           "<cfg>viewer.cfg 0.01\r\n";
  const std::string listed = file.ManifestLines();
  const std::string patchSize = HumanBytes(static_cast<std::int64_t>(file.patch.size()));
  const std::string both = HumanBytes(static_cast<std::int64_t>(file.patch.size()) + 3);
  const std::string help = "<group_int>\r\n<label>Help\r\n<cvr>viewer.hlp 2.00 viewerhlp.cab\r\n";
  const std::string programs = "1. [x] Programs  " + patchSize + " (patched, files 1.0 MB)\n2. [x] Settings  3 B\n";
  const struct {
    const char* what;
    std::string manifest;
    bool helpSized;  // whether the server says the help file's size when the check asks
    std::string files;  // the files screen
    std::string summary;
  } cases[] = {
      {"a patched file", head + listed, true, programs + "Total size: " + both + "\n",
       "Download finished.\nDownloaded " + both + " in "},
      {"a cvr file counts itself, not its stand-in", head + listed + help, true,
       programs + "3. [x] Help  4 B\nTotal size: " + HumanBytes(static_cast<std::int64_t>(file.patch.size()) + 7) + "\n",
       "Download finished.\nDownloaded " + HumanBytes(static_cast<std::int64_t>(file.patch.size()) + 7) + " in "},
      {"a cvr file of no known size", head + listed + help, false,
       programs + "3. [x] Help  unknown\nTotal size: " + both + " + unknown\n",
       "Download finished.\nDownloaded " + HumanBytes(static_cast<std::int64_t>(file.patch.size()) + 7) + " in "},
  };
  for (const auto& c : cases) {
    SetUp();
    t.Write("Program Files/Viewer/viewer.exe", file.before);
    server.SetFile(kViewer + "update.info", c.manifest);
    server.SetFile(kViewer + "viewer.exe", file.after);
    server.SetFile(kViewer + file.patchName, file.patch);
    server.SetFile(kViewer + "viewer.hlp", "help");
    if (!c.helpSized) server.Queue(kViewer + "viewer.hlp", {404, "", Mode::Normal});
    server.SetFile(kViewer + "viewerhlp.cab", std::string(5000, 'c'));
    const ProgramRun run = Run({"--yes"});
    EXPECT_EQ(run.status, 0) << c.what << "\n" << run.output;
    EXPECT_NE(run.output.find(c.files), std::string::npos) << c.what << "\n" << run.output;
    EXPECT_NE(run.output.find(c.summary), std::string::npos) << c.what << "\n" << run.output;
    EXPECT_TRUE(t.Read("Program Files/Viewer/viewer.exe") == file.after) << c.what;
  }
  // The stand-in never travels, so nothing asks for it.
  for (const std::string& request : server.Requests()) EXPECT_EQ(request.find("viewerhlp.cab"), std::string::npos) << request;
}

// Each file is larger than a signed 32-bit size can hold, and their sum is larger than an unsigned
// one. The sum is 5368709124 bytes, shown as 5.4 GB; cut to 32 bits it would be 1073741828, about
// 1.1 GB.
TEST_F(Console, TheFilesScreenShowsSizesPastFourGiB) {
  constexpr std::int64_t kGiB = std::int64_t{1} << 30;
  server.SetFile(kViewer + "update.info",
                 "<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.20\r\n<bin>viewer.dat 1.00\r\n"
                 "<group_db>\r\n<label>Settings\r\n<cfg>viewer.cfg 0.01\r\n");
  server.Set(kViewer + "viewer.exe", TestHttpServer::Generated(3 * kGiB + 1));
  server.Set(kViewer + "viewer.dat", TestHttpServer::Generated(2 * kGiB + 3));
  // The second c cancels on the files screen, so the sizes are shown but the gigabytes are never
  // downloaded.
  const ProgramRun run = Run({}, "c\nc\n");
  EXPECT_EQ(run.status, 4) << run.output;
  EXPECT_NE(run.output.find("1. [x] Programs  5.4 GB"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Total size: 5.4 GB"), std::string::npos) << run.output;
}

TEST_F(Console, CancelOnTheFilesScreenEndsWithoutChanges) {
  // The same letter has two meanings: on the first screen c checks for updates, on the files
  // screen it cancels, which ends the run with status 4.
  const ProgramRun run = Run({}, "c\nc\n");
  EXPECT_EQ(run.status, 4) << run.output;
  EXPECT_EQ(t.Read("Program Files/Viewer/viewer.exe"), "old");
}

// The command line means what it says: options anywhere, -app= and -path= in either
// order; anything else is a usage error that names it, and nothing is done.
TEST_F(Console, TheCommandLineIsReadStrictlyInAnyOrder) {
  const std::string root = t.root().string();
  const std::string server_ = server.address();
  const struct {
    const char* what;
    std::vector<std::string> arguments;
    int status;
    const char* text;
  } cases[] = {
      {"options after the product", {"-app=Viewer", "--device-root", root, "--server", server_, "--console", "--yes",
                                     "-path=\\Program Files\\Viewer"}, 0, "Application was successfully updated."},
      {"the folder first, split at its blank", {"--device-root", root, "-path=\\Program", "Files\\Viewer", "--yes",
                                                "--server", server_, "-app=Viewer", "--console"}, 0,
       "Application was successfully updated."},
      {"an unknown short option", {"--device-root", root, "-v", "--yes", "-app=Viewer", "-path=\\Program Files\\Viewer"},
       1, "updater.exe: unknown option -v (see --help)\nusage: updater.exe"},
      {"an unknown long option", {"--device-root", root, "-app=Viewer", "-path=\\Program Files\\Viewer", "--verbose"},
       1, "updater.exe: unknown option --verbose"},
      {"no product", {"--device-root", root, "--yes", "-path=\\Program Files\\Viewer"}, 1,
       "updater.exe: missing -app=PRODUCT"},
      {"no folder", {"--device-root", root, "--yes", "-app=Viewer"}, 1, "updater.exe: missing \"-path="},
      {"neither", {"--device-root", root, "--yes"}, 1, "updater.exe: missing -app=PRODUCT and \"-path="},
      // No transfer could end under it: the unattended run would hold the device for days.
      {"a rate cap below the unattended floor", {"--device-root", root, "--server", server_, "--console", "--yes",
                                                 "--max-rate", "1", "-app=Viewer", "-path=\\Program Files\\Viewer"},
       1, "updater.exe: the rate cap of 1 bytes a second (--max-rate, UPDATER_MAX_RATE) is below the floor of 1024"},
  };
  for (const auto& c : cases) {
    SetUp();
    const size_t requestsBefore = server.Requests().size();
    const ProgramRun run = RunProgram(t.Host("Program Files/Updater/updater.exe"), c.arguments);
    EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.output;
    EXPECT_NE(run.output.find(c.text), std::string::npos) << c.what << "\n" << run.output;
    if (c.status != 0) {
      EXPECT_EQ(t.Read("Program Files/Viewer/viewer.exe"), "old") << c.what;
      EXPECT_EQ(server.Requests().size(), requestsBefore) << c.what;
    }
  }
}

// --check asks and changes nothing: the groups and sizes of what is new, status 100;
// nothing new, status 0. The client's own update counts, and does not start.
TEST_F(Console, CheckOnlySaysWhatIsNewAndChangesNothing) {
  const struct {
    const char* what;
    std::function<void()> setUp;
    int status;
    const char* text;
  } cases[] = {
      {"the product has updates", [] {}, 100, "1. [x] Programs  2.0 KB\n2. [x] Settings  3 B\nTotal size: 2.1 KB\n"},
      {"nothing new", [&] { server.SetFile(kViewer + "update.info", "<bin>viewer.exe 1.10\r\n"); }, 0,
       "No available updates"},
      {"the client has an update",
       [&] {
         // 0.02 is above the installed 0.01, and the ten characters of the file's text give the 10
         // B expected below.
         server.SetFile(kClient + "update.info", "<group_bin>\r\n<label>Client\r\n<bin>updater.exe 0.02\r\n");
         server.SetFile(kClient + "updater.exe", "new client");
       },
       100, "The updater itself has an update (it comes first):\n1. [x] Client  10 B\n"},
      {"the manifest is missing", [&] { server.Set(kViewer + "update.info", {404, "", Mode::Normal}); }, 1,
       "Error, file on server not found."},
      // The start-up would take the hand-off over and delete it: the check refuses.
      {"the client's own update is not finished", [&] { t.Write("Program Files/Updater/self.tmp", "Viewer\n\\V\n"); },
       1, "the client's own update is not finished (self.tmp)"},
  };
  for (const auto& c : cases) {
    // SetUp does not remove self.tmp, so the row that writes it stands last; a row after it would
    // start with an unfinished client update.
    SetUp();
    c.setUp();
    const size_t requestsBefore = server.Requests().size();
    // Taken after the row's setup, so one comparison covers both directions: the check must not
    // create the file, and must leave it where the row wrote it.
    const bool handedOver = t.Exists("Program Files/Updater/self.tmp");
    const ProgramRun run = Run({"--check"});
    EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.output;
    EXPECT_NE(run.output.find(c.text), std::string::npos) << c.what << "\n" << run.output;
    EXPECT_EQ(t.Read("Program Files/Viewer/viewer.exe"), "old") << c.what;
    EXPECT_EQ(t.Read("Program Files/Viewer/version.info"), "<VER>0.01\r\n<FILE>viewer.exe\t1.10\r\n") << c.what;
    EXPECT_EQ(t.Exists("Program Files/Updater/self.tmp"), handedOver) << c.what;  // neither made nor taken
    // Nothing downloaded, the manifest the check fetched removed.
    EXPECT_EQ(t.Listing().find("Windows/Temp/"), std::string::npos) << c.what << "\n" << t.Listing();
    // Manifests are fetched, sizes only asked: no file's body is.
    const std::vector<std::string> requests = server.Requests();
    for (size_t i = requestsBefore; i < requests.size(); ++i) {
      // Keeps method and path only: "GET /auto_update/Viewer/update.info HTTP/1.1" becomes "GET
      // /auto_update/Viewer/update.info". With the protocol still attached, ends_with could not
      // match the manifest's name.
      const std::string request = requests[i].substr(0, requests[i].find(" HTTP/"));
      EXPECT_TRUE(request.starts_with("HEAD ") || request.ends_with("/update.info")) << c.what << ": " << request;
    }
  }
}

TEST_F(Console, HelpListsTheSettingsAndTheExitStatuses) {
  const ProgramRun run = RunProgram(UPDATER_EXE, {"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.output.find("UPDATER_DEVICE_ROOT"), std::string::npos);
  EXPECT_NE(run.output.find("5  a reset of the device is pending: updated, or an installation staged before waits for it"), std::string::npos);
}

}  // namespace
