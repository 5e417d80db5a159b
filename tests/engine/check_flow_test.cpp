#include <algorithm>
#include <signal.h>
#include <unistd.h>

#include <cctype>

#include <filesystem>
#include <functional>
#include <map>
#include <gtest/gtest.h>
#include <thread>

#include "platform/processes.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/engine_runs.h"

namespace {

using Mode = TestHttpServer::Mode;
const std::string kClient = "DI2003_vudazid_Ode_300";

class CheckFlow : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The client is up to date, the product has one newer and one new file.
    t.Write("Program Files/Updater/version.info", "<VER>0.01\r\n<FILE>updater.exe\t0.01\r\n");
    Serve(kClient, "update.info", "<ver>0.01\r\n<group_bin>\r\n<label>Client\r\n<bin>updater.exe 0.01\r\n");
    t.Write("Program Files/Viewer/version.info", "<VER>0.01\r\n<FILE>viewer.exe\t1.10\r\n");
    Serve("Viewer", "update.info",
          "<ver>0.01\r\n<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.20\r\n<group_db>\r\n<label>Settings\r\n"
          "<cfg>viewer.cfg 0.01 viewer.exe 1.20\r\n");
    Serve("Viewer", "viewer.exe", std::string(3000, 'v'));
    Serve("Viewer", "viewer.cfg", std::string(40, 'c'));
  }

  // Runs the check on its worker thread behind a fake dialog; the dialog's result.
  int RunCheck() {
    auto dialog = std::make_unique<FakeCheckDialog>();
    FakeCheckDialog* fake = dialog.get();
    doc->m_pCheckDlg = std::move(dialog);
    std::thread worker(CheckThreadProc, nullptr);
    const int result = fake->WaitForEnd();
    worker.join();
    statuses = fake->statuses();
    return result;
  }

  std::string Url(const std::string& product, const std::string& name) const {
    return "http://" + server.address() + "/auto_update/" + product + "/" + name;
  }

  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const std::string& p : server.RequestedPaths()) out.push_back(p);
    return out;
  }

  std::vector<std::u16string> statuses;
};

// The root's log of transfers goes before the run's first request, and once a run: one
// written after it stays through the rest of the run.
TEST_F(CheckFlow, TheRootLogOfTransfersGoesOnceARun) {
  t.Write("t.log", "old");
  ASSERT_EQ(RunCheck(), 1) << Error();
  EXPECT_FALSE(t.Exists("t.log"));
  t.Write("t.log", "this run's");
  doc->ApplySelection();
  FakeDownloadDialog* dialog = nullptr;
  std::thread worker = StartDownloadWorker(*doc, dialog);
  EXPECT_EQ(dialog->WaitForEnd(), 1);
  worker.join();
  EXPECT_EQ(doc->m_bError, 0) << Error();
  EXPECT_TRUE(t.Exists("Windows/Temp/viewer.exe"));
  EXPECT_EQ(t.Read("t.log"), "this run's");
}

TEST_F(CheckFlow, TheProductHasUpdates) {
  EXPECT_EQ(RunCheck(), 1);
  EXPECT_EQ(doc->m_bError, 0);
  EXPECT_EQ(doc->m_bUpdaterUpdate, 0);
  EXPECT_EQ(ui.noUpdates, 0);
  EXPECT_EQ(doc->m_bBusy, 0);
  EXPECT_EQ(ui.waitDepth, 0);
  EXPECT_EQ(statuses, (std::vector<std::u16string>{u"Checking for new DI2003_vudazid_Ode_300 version.",
                                                   u"Checking for new Viewer version."}));
  ASSERT_EQ(doc->m_pUpdateList->GetCount(), 2u);
  EXPECT_EQ(doc->m_pUpdateList->GetAt(0).m_nSize, 3000);
  EXPECT_EQ(doc->m_pUpdateList->GetAt(1).m_nSize, 40);
  // The two manifests first, asked in one round trip; then the sizes, all at once; each
  // set answered in any order.
  std::vector<std::string> paths = Paths();
  ASSERT_EQ(paths.size(), 4u);
  std::sort(paths.begin(), paths.begin() + 2);
  std::sort(paths.begin() + 2, paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/auto_update/" + kClient + "/update.info",
                                             "/auto_update/Viewer/update.info", "/auto_update/Viewer/viewer.cfg",
                                             "/auto_update/Viewer/viewer.exe"}));
  EXPECT_TRUE(ui.messages.empty());
}

TEST_F(CheckFlow, TheClientHasNewerFiles) {
  Serve(kClient, "update.info",
        "<group_bin>\r\n<label>Client\r\n<bin>updater.exe 0.02\r\n<cvr>help.hlp 0.02 help.cab\r\n");
  Serve(kClient, "updater.exe", "new client");
  Serve(kClient, "help.cab", "12345");
  Serve(kClient, "help.hlp", "a help file");
  EXPECT_EQ(RunCheck(), 1);
  EXPECT_EQ(doc->m_bUpdaterUpdate, 1);
  EXPECT_EQ(doc->m_bError, 0);
  EXPECT_EQ(ui.messages, std::vector<std::u16string>{u"Depend true"});
  EXPECT_EQ(statuses.back(),
            u"Found new DI2003_vudazid_Ode_300 version. Preparing update to new DI2003_vudazid_Ode_300 version.");
  ASSERT_EQ(doc->m_pUpdateList->GetCount(), 2u);
  EXPECT_EQ(doc->m_pUpdateList->GetAt(0).m_nSize, 10);
  EXPECT_EQ(doc->m_pUpdateList->GetAt(1).m_nSize, 11);  // the file it fetches, not its server file
  EXPECT_EQ(doc->m_pGroups->GetHead().m_nTotalSize, 10);  // no group of its kind holds the help file
  // Of the product, only its manifest was asked for, in the round trip of the client's own.
  for (const std::string& path : Paths()) {
    if (path.starts_with("/auto_update/Viewer/")) {
      EXPECT_EQ(path, "/auto_update/Viewer/update.info");
    }
  }
}

// The client's own entries start its self-update only when a group holds one: entries
// of no group, or of a kind no group has, would be downloaded never, and the run
// would hand over to SelfUpdate.exe for nothing, every time. The product is checked.
TEST_F(CheckFlow, ClientEntriesOfNoGroupStartNoSelfUpdate) {
  for (const char* manifest : {"<bin>updater.exe 0.02\r\n",
                               "<group_db>\r\n<label>Settings\r\n<bin>updater.exe 0.02\r\n<cvr>h.hlp 0.02 h.cab\r\n"}) {
    SetUp();
    Serve(kClient, "update.info", manifest);
    Serve(kClient, "updater.exe", "new client");
    EXPECT_EQ(RunCheck(), 1) << manifest << Error();
    EXPECT_EQ(doc->m_bUpdaterUpdate, 0) << manifest;
    EXPECT_EQ(doc->m_bError, 0) << manifest;
    EXPECT_TRUE(ui.messages.empty()) << manifest;
    ASSERT_EQ(doc->m_pUpdateList->GetCount(), 2u) << manifest;
    EXPECT_EQ(doc->m_pUpdateList->GetAt(0).m_strName, u"viewer.exe") << manifest;
  }
}

// A "cvr" item's size is that of the file it fetches, like any other's (its server
// file never travels and is not asked for); where the server does not say that size,
// it stays unknown (counted as nothing, shown as unknown), the log names the file, and
// the check goes on. A missing file of any other kind still fails the check, with the
// URL as the detail.
TEST_F(CheckFlow, ACvrEntrysSizeIsItsFilesOrUnknown) {
  Serve("Viewer", "update.info",
        "<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.20\r\n<group_int>\r\n<label>Help\r\n"
        "<cvr>help\\viewer.hlp 2.00 viewerhlp.cab\r\n");
  Serve("Viewer", "viewer.hlp", "help");
  Serve("Viewer", "viewerhlp.cab", "a stand-in of another size");
  EXPECT_EQ(RunCheck(), 1) << Error();
  ASSERT_EQ(doc->m_pUpdateList->GetCount(), 2u);
  EXPECT_EQ(doc->m_pUpdateList->GetAt(1).m_nSize, 4);
  for (const std::string& path : Paths()) EXPECT_EQ(path.find("viewerhlp.cab"), std::string::npos) << path;

  SetUp();
  Serve("Viewer", "update.info",
        "<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.20\r\n<group_int>\r\n<label>Help\r\n"
        "<cvr>help\\viewer.hlp 2.00 viewerhlp.cab\r\n");
  ServeAs("Viewer", "viewer.hlp", {404, "", Mode::Normal});
  EXPECT_EQ(RunCheck(), 1) << Error();
  EXPECT_EQ(doc->m_bError, 0);
  ASSERT_EQ(doc->m_pUpdateList->GetCount(), 2u);
  EXPECT_LT(doc->m_pUpdateList->GetAt(1).m_nSize, 0);
  doc->ApplySelection();
  EXPECT_EQ(doc->m_pGroups->GetAt(1).m_nTotalSize, 0);
  std::string log = t.Read("updater.log");
  std::erase(log, '\0');
  EXPECT_NE(log.find("viewer.hlp"), std::string::npos) << log;
  EXPECT_NE(log.find("size unknown for viewer.hlp: "), std::string::npos) << log;
  EXPECT_NE(log.find("/auto_update/Viewer/viewer.hlp: HTTP 404"), std::string::npos) << log;

  SetUp();
  ServeAs("Viewer", "viewer.cfg", {404, "", Mode::Normal});
  EXPECT_EQ(RunCheck(), 2);
  EXPECT_EQ(Error(), "Error, file on server not found.");
  EXPECT_NE(platform::Narrow(doc->ErrorDetail()).find("/auto_update/Viewer/viewer.cfg: HTTP 404"), std::string::npos);
}

// A manifest that lists a file's size (its digest line) saves that file's size query,
// signed or not; a file it does not list is asked for.
TEST_F(CheckFlow, SizesListedInTheManifestAreNotAskedFor) {
  Serve("Viewer", "update.info",
        "<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.20\r\n<bin>viewer.cfg 0.01\r\n"
        "<sha256>viewer.exe 2999 " + std::string(64, 'a') + "\r\n");
  EXPECT_EQ(RunCheck(), 1) << Error();
  ASSERT_EQ(doc->m_pUpdateList->GetCount(), 2u);
  EXPECT_EQ(doc->m_pUpdateList->GetAt(0).m_nSize, 2999);
  EXPECT_EQ(doc->m_pUpdateList->GetAt(1).m_nSize, 40);
  std::vector<std::string> paths = Paths();
  ASSERT_EQ(paths.size(), 3u);
  std::sort(paths.begin(), paths.begin() + 2);  // the manifests, asked in one round trip
  EXPECT_EQ(paths, (std::vector<std::string>{"/auto_update/" + kClient + "/update.info",
                                             "/auto_update/Viewer/update.info", "/auto_update/Viewer/viewer.cfg"}));
}

// Sizes are the server's Content-Length, of any size: a group past 4 GiB adds up.
TEST_F(CheckFlow, SizesPastFourGiBAddUp) {
  constexpr std::int64_t kGiB = std::int64_t{1} << 30;
  Serve("Viewer", "update.info", "<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.20\r\n<bin>viewer.dat 1.00\r\n");
  ServeAs("Viewer", "viewer.exe", TestHttpServer::Generated(3 * kGiB + 1));
  ServeAs("Viewer", "viewer.dat", TestHttpServer::Generated(2 * kGiB + 3));
  EXPECT_EQ(RunCheck(), 1) << Error();
  doc->ApplySelection();
  ASSERT_EQ(doc->m_pUpdateList->GetCount(), 2u);
  EXPECT_EQ(doc->m_pUpdateList->GetAt(0).m_nSize, 3 * kGiB + 1);
  EXPECT_EQ(doc->m_pUpdateList->GetAt(1).m_nSize, 2 * kGiB + 3);
  EXPECT_EQ(doc->m_pGroups->GetHead().m_nTotalSize, 5 * kGiB + 4);
}

TEST_F(CheckFlow, FailuresEndWithTheirMessage) {
  struct Case {
    const char* what;
    std::function<void()> setUp;
    std::string message;
    int result;
    int updaterUpdate;
    const char* detail;  // a part of what the detail says failed
  };
  const Case cases[] = {
      {"client version.info missing", [&] { std::filesystem::remove(t.Host("Program Files/Updater/version.info")); },
       "Error, file DI2003_vudazid_Ode_300 version.info not found.", 2, 0,
       "\\Program Files\\Updater\\version.info: "},
      {"product version.info missing", [&] { std::filesystem::remove(t.Host("Program Files/Viewer/version.info")); },
       "Error, file Viewer version.info not found.", 2, 0, "\\Program Files\\Viewer\\version.info: "},
      {"client manifest missing", [&] { ServeAs(kClient, "update.info", {404, "<html></html>", Mode::Normal}); },
       "Error, file on server not found.", 2, 0, "/auto_update/DI2003_vudazid_Ode_300/update.info: HTTP 404"},
      {"product manifest is a web page", [&] { Serve("Viewer", "update.info", "<!DOCTYPE html>\r\n<html>"); },
       "Error, can not connect to Server.", 2, 0, "/auto_update/Viewer/update.info: the answer is a web page"},
      // Asked again plainly, the server said the same: no manifest came.
      {"product manifest answered not modified, unasked, twice", [&] { ServeAs("Viewer", "update.info", {304, ""}); },
       "Error, update refused: update.info of Viewer was answered \"not modified\" to a request that named no version, "
       "and again when asked once more.",
       2, 0, "/auto_update/Viewer/update.info: HTTP 304 (not modified) to a request that named no version"},
      // The server took the question: the network failed it, not the connection.
      {"client manifest dropped", [&] { ServeAs(kClient, "update.info", {200, "", Mode::Drop}); },
       "Error, the network connection failed while downloading " + Url(kClient, "update.info") + ".", 2, 0,
       "/auto_update/DI2003_vudazid_Ode_300/update.info: Server returned nothing"},
      {"a size query fails for the last item", [&] { ServeAs("Viewer", "viewer.cfg", {404, "", Mode::Normal}); },
       "Error, file on server not found.", 2, 0,
       "/auto_update/Viewer/viewer.cfg: HTTP 404"},
      // The sizes are asked at once; the first item in the list's order still decides.
      {"two size queries fail, the first item's is told",
       [&] {
         ServeAs("Viewer", "viewer.exe", {404, "", Mode::Normal});
         ServeAs("Viewer", "viewer.cfg", {200, "", Mode::Drop});
       },
       "Error, file on server not found.", 2, 0, "/auto_update/Viewer/viewer.exe: HTTP 404"},
      {"a dropped size query before a missing file",
       [&] {
         ServeAs("Viewer", "viewer.exe", {200, "", Mode::Drop});
         ServeAs("Viewer", "viewer.cfg", {404, "", Mode::Normal});
       },
       "Error, the network connection failed while downloading " + Url("Viewer", "viewer.exe") + ".", 2, 0,
       "/auto_update/Viewer/viewer.exe: Server returned nothing"},
      {"installed version needs a newer client",
       [&] { t.Write("Program Files/Viewer/version.info", "<VER>0.012\r\n<FILE>viewer.exe\t1.10\r\n"); },
       "Error, you need a new version of the Updater. Please try again.", 1, 1, ""},
      {"manifest needs a newer client", [&] { Serve("Viewer", "update.info", "<ver>0.02\r\n<bin>viewer.exe 1.20\r\n"); },
       "Error, you need a new version of the Updater. Please try again.", 1, 1, ""},
  };
  for (const Case& c : cases) {
    SetUp();
    c.setUp();
    doc->m_strError.clear();
    doc->m_bUpdaterUpdate = 0;
    EXPECT_EQ(RunCheck(), c.result) << c.what;
    EXPECT_NE(platform::Narrow(doc->ErrorDetail()).find(c.detail), std::string::npos)
        << c.what << ": " << platform::Narrow(doc->ErrorDetail());
    EXPECT_EQ(doc->m_bError, 1) << c.what;
    EXPECT_EQ(Error(), c.message) << c.what;
    EXPECT_EQ(doc->m_bUpdaterUpdate, c.updaterUpdate) << c.what;
    EXPECT_EQ(doc->m_bBusy, 0) << c.what;
  }
}

// Extraneous targets: a product's manifest that aims at the client's own folder (the
// boot runs its copy.exe), or any manifest that names a file the client keeps for
// itself (in \windows\temp, in its own folder, in a product's), is refused before a
// single file is fetched.
TEST_F(CheckFlow, ExtraneousTargetsAreRefusedWithTheFileNamed) {
  struct Case {
    const char* what;
    std::string product;
    const char* entry;
    const char* message;  // empty: accepted
  };
  const Case cases[] = {
      {"a relative path up into the client's folder", "Viewer", "<bin>..\\updater\\copy.exe 9.99",
       "Error, update refused: ..\\updater\\copy.exe lies in the updater's own folder."},
      {"a path up into a folder under the client's", "Viewer", "<bin>..\\UPDATER\\sub\\x.dll 1.00",
       "Error, update refused: ..\\updater\\sub\\x.dll lies in the updater's own folder."},
      {"a folder that only starts like the client's", "Viewer", "<bin>..\\Updater2\\x.dll 1.00", ""},
      {"the manifest's own name", "Viewer", "<bin>Update.Info 1.00",
       "Error, update refused: update.info takes a name that the updater keeps for itself."},
      {"the staged list", "Viewer", "<bin>data\\postresetcopy.ini 1.00",
       "Error, update refused: data\\postresetcopy.ini takes a name that the updater keeps for itself."},
      {"the hand-off in the client's own manifest", kClient, "<bin>self.tmp 0.02",
       "Error, update refused: self.tmp takes a name that the updater keeps for itself."},
      {"a temporary file's name", "Viewer", "<bin>.~upd-1-2.tmp 1.00",
       "Error, update refused: .~upd-1-2.tmp takes a name that the updater keeps for itself."},
      {"the product's record of its versions", "Viewer", "<bin>Version.Info 9.99",
       "Error, update refused: version.info takes a name that the updater keeps for itself."},
      {"a record of versions in a sub-folder", "Viewer", "<bin>data\\version.info 9.99",
       "Error, update refused: data\\version.info takes a name that the updater keeps for itself."},
      {"the client's record of its versions", kClient, "<bin>version.info 0.02",
       "Error, update refused: version.info takes a name that the updater keeps for itself."},
      {"the trust anchor", kClient, "<bin>update.pub 0.02",
       "Error, update refused: update.pub takes a name that the updater keeps for itself."},
      {"the rollback record", kClient, "<bin>accepted.serials 0.02",
       "Error, update refused: accepted.serials takes a name that the updater keeps for itself."},
      {"the staged files' digests", kClient, "<bin>staged.digests 0.02",
       "Error, update refused: staged.digests takes a name that the updater keeps for itself."},
      {"the folder of what the client keeps", kClient, "<bin>Updater.Cache 0.02",
       "Error, update refused: updater.cache takes a name that the updater keeps for itself."},
      {"a file inside what the client keeps", kClient, "<bin>updater.cache\\manifests\\x 0.02",
       "Error, update refused: updater.cache\\manifests\\x takes a name that the updater keeps for itself."},
      {"the server folder's immutable names", "Viewer", "<bin>update.by-hash\\0123 1.00",
       "Error, update refused: update.by-hash\\0123 takes a name that the updater keeps for itself."},
      {"a folder only named like one", "Viewer", "<bin>update.info.d\\x.dll 1.00", ""},
  };
  for (const Case& c : cases) {
    SetUp();
    const std::string manifest = std::string(c.product == kClient ? "<ver>0.01\r\n" : "") +
                                 "<group_bin>\r\n<label>Programs\r\n" + c.entry + "\r\n";
    Serve(c.product, "update.info", manifest);
    const std::string entry = c.entry;
    const std::string name = entry.substr(entry.find_last_of("\\>") + 1, entry.find(' ') - entry.find_last_of("\\>") - 1);
    Serve(c.product, name, "x");
    const size_t asked = Paths().size();
    const int result = RunCheck();
    EXPECT_EQ(Error(), c.message) << c.what;
    EXPECT_EQ(result, *c.message ? 2 : 1) << c.what;
    const std::vector<std::string> paths = Paths();
    for (size_t i = asked; *c.message && i < paths.size(); ++i)
      EXPECT_EQ(paths[i].find(name), std::string::npos) << c.what << ": " << paths[i] << " was asked for";
  }
}

// The same rule on the folder a path reaches: a folder of the product that is a link
// to the client's folder (relative or absolute, inside the device) does not let a
// product entry replace the client's copy.exe.
TEST_F(CheckFlow, AProductFolderLinkedToTheClientsFolderIsRefused) {
  const struct {
    const char* what;
    std::function<std::filesystem::path(const TempDevice&)> target;
  } cases[] = {
      {"a relative link", [](const TempDevice&) { return std::filesystem::path("../Updater"); }},
      {"an absolute link", [](const TempDevice& d) { return d.Host("Program Files/Updater"); }},
  };
  for (const auto& c : cases) {
    SetUp();
    t.Write("Program Files/Updater/copy.exe", "the client's copy.exe");
    std::filesystem::remove(t.Host("Program Files/Viewer/data"));
    std::filesystem::create_directory_symlink(c.target(t), t.Host("Program Files/Viewer/data"));
    Serve("Viewer", "update.info", "<group_bin>\r\n<label>Programs\r\n<bin>DATA\\copy.exe 9.99\r\n");
    Serve("Viewer", "copy.exe", "the product's copy.exe");
    EXPECT_EQ(RunCheck(), 2) << c.what;
    EXPECT_EQ(Error(), "Error, update refused: data\\copy.exe lies in the updater's own folder.") << c.what;
    EXPECT_EQ(t.Read("Program Files/Updater/copy.exe"), "the client's copy.exe") << c.what;
  }
}

TEST_F(CheckFlow, VersionGatesPassEqualOlderAndTheProductNamedUpdater) {
  struct Case {
    const char* installed;
    const char* required;
    const char16_t* product;
    bool passes;
  };
  const Case cases[] = {
      {"", "0.01", u"Viewer", true},         {"0.01", "0.01", u"Viewer", true},
      {"0.00", "0.00", u"Viewer", true},     {"0.02", "0.01", u"updater", true},
      {"0.01", "9.99", u"updater", true},    {"0.02", "0.01", u"Updater", false},
  };
  for (const Case& c : cases) {
    SetUp();
    doc->m_strProduct = c.product;
    const std::string product = platform::Narrow(c.product);
    t.Write("Program Files/Viewer/version.info", std::string("<VER>") + c.installed + "\r\n");
    Serve(product, "update.info", std::string("<ver>") + c.required + "\r\n");
    RunCheck();
    EXPECT_EQ(doc->m_bUpdaterUpdate == 0, c.passes) << c.installed << " " << c.required << " " << product;
  }
}

TEST_F(CheckFlow, NothingToUpdate) {
  Serve("Viewer", "update.info", "<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.10\r\n<cfg>unlisted.cfg 0.01\r\n");
  Serve("Viewer", "unlisted.cfg", "x");
  EXPECT_EQ(RunCheck(), 2);  // the new cfg has no group: nothing to show
  EXPECT_EQ(ui.noUpdates, 1);
  EXPECT_EQ(doc->m_bError, 0);
}

TEST_F(CheckFlow, AfterASelfUpdateTheClientCheckIsSkipped) {
  doc->m_bAfterSelfUpdate = 1;
  EXPECT_EQ(RunCheck(), 1);
  for (const std::string& path : Paths()) EXPECT_EQ(path.find(kClient), std::string::npos);
}

// Processes are the host's: names unique to this test program keep tests that run
// at the same time from seeing each other's programs.
std::string Unique(const std::string& stem) { return stem + "-" + std::to_string(::getpid()) + ".exe"; }
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class RunningProduct {
 public:
  explicit RunningProduct(const std::filesystem::path& program) {
    std::filesystem::copy_file("/bin/sleep", program, std::filesystem::copy_options::overwrite_existing);
    pid_ = platform::StartProcess(program, {"60"}).value();
  }
  ~RunningProduct() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    (void)platform::WaitForProcess(pid_);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

TEST_F(CheckFlow, ARunningProductStopsTheCheckUntilItEnds) {
  t.Write("Program Files/Viewer/version.info", "<VER>0.01\r\n<FILE>viewer.exe\t1.10\r\n<FILE>" + Unique("viewer") + "\t1\r\n");
  RunningProduct viewer(t.Host("Program Files/Viewer/" + Upper(Unique("viewer"))));
  EXPECT_EQ(RunCheck(), 2);
  EXPECT_EQ(doc->m_bAppRunning, 1);
  EXPECT_EQ(ui.appStillRunning, 1);
  EXPECT_EQ(doc->m_bError, 0);
  // The program to close is named, as the process list spells it.
  EXPECT_EQ(platform::Narrow(doc->ErrorDetail()), Upper(Unique("viewer")) + " is running");

  // The next check still compares the client's own files with the client's list.
  viewer.Stop();
  ui.appStillRunning = 0;
  EXPECT_EQ(RunCheck(), 1);
  EXPECT_EQ(doc->m_bUpdaterUpdate, 0);
  EXPECT_EQ(ui.appStillRunning, 0);
}

TEST_F(CheckFlow, TheRunningCheckIsSkippedForAPostResetCopy) {
  Serve("Viewer", "update.info", "<postresetcopy>\r\n<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.20\r\n");
  t.Write("Program Files/Viewer/version.info", "<VER>0.01\r\n<FILE>viewer.exe\t1.10\r\n<FILE>" + Unique("viewer") + "\t1\r\n");
  RunningProduct viewer(t.Host("Program Files/Viewer/" + Unique("viewer")));
  EXPECT_EQ(RunCheck(), 1);
  EXPECT_EQ(doc->m_bAppRunning, 0);
  EXPECT_EQ(doc->m_bPostResetCopy, 1);
}

TEST_F(CheckFlow, RunningCheckMatchesExecutableNamesOnly) {
  t.Write("Program Files/Viewer/version.info",
          "<FILE>viewer.dll\t1\r\n<FILE>" + Unique("tool") + "\t1\r\n<FILE>" + Unique("other") + "\t1\r\n");
  doc->m_pInstalled = doc->ReadInstalledVersions(doc->m_strProductDir);
  EXPECT_EQ(doc->CheckAppNotRunning(), 1);
  RunningProduct tool(t.Host("Program Files/Viewer/" + Upper(Unique("tool"))));
  RunningProduct tool2(t.Host("Program Files/Viewer/" + Unique("tool")));
  EXPECT_EQ(doc->CheckAppNotRunning(), 0);
  doc->m_pInstalled.reset();
  EXPECT_EQ(doc->CheckAppNotRunning(), 1);
}

// The client's manifest and the product's are asked in one round trip: both are in
// flight before either has answered. What the product's brings passes every rule later,
// after the client's own was found current.
TEST_F(CheckFlow, BothManifestsAreAskedInOneRoundTrip) {
  ServeAs(kClient, "update.info", {200, "<ver>0.01\r\n<group_bin>\r\n<label>Client\r\n<bin>updater.exe 0.01\r\n", Mode::Held});
  ServeAs("Viewer", "update.info", {200, "<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.20\r\n", Mode::Held});
  Serve("Viewer", "viewer.exe", "new viewer");
  int result = 0;
  std::thread worker([&] { result = RunCheck(); });
  server.WaitUntilHeld("/auto_update/" + kClient + "/update.info");
  server.WaitUntilHeld("/auto_update/Viewer/update.info");
  server.ReleaseHeld();
  worker.join();
  EXPECT_EQ(result, 1) << Error();
  ASSERT_EQ(doc->m_pUpdateList->GetCount(), 1u);
  EXPECT_EQ(doc->m_pUpdateList->GetAt(0).m_strName, u"viewer.exe");
  const std::vector<std::string> paths = Paths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/auto_update/Viewer/update.info"), 1);
}

// Nobody cancels an unattended run: a server that takes a question and never answers
// it fails the check at the floor, wherever the check stands, and ends the run. The
// floor bounds the question, not each try of it: it is asked once. It had connected, so
// the network failed it; the detail says why; and the wait was told while it lasted.
TEST_F(CheckFlow, AnUnattendedCheckOfAServerThatNeverAnswersFailsAtTheFloor) {
  const struct {
    const char* what;
    std::string silentPath;
  } cases[] = {{"the client's manifest", "/auto_update/" + kClient + "/update.info"},
               {"the product's manifest", "/auto_update/Viewer/update.info"},
               {"a size query", "/auto_update/Viewer/viewer.exe"}};
  for (const auto& c : cases) {
    options.tuning.unattended = true;
    options.tuning.floor = transfer::SlowFloor{1024, 1};
    options.tuning.silenceNotice = std::chrono::milliseconds(300);
    SetUp();
    ui.transferNotes.clear();
    server.Set(c.silentPath, {200, "", Mode::Silent});
    const std::vector<std::string> before = Paths();
    EXPECT_EQ(RunCheck(), 2) << c.what;
    EXPECT_EQ(doc->m_bError, 1) << c.what;
    const std::string url = "http://" + server.address() + c.silentPath;
    EXPECT_EQ(Error(), "Error, the network connection failed while downloading " + url + ".") << c.what;
    const std::string detail = platform::Narrow(doc->ErrorDetail());
    EXPECT_NE(detail.find(url + ": no answer for 1 s"), std::string::npos) << c.what << ": " << detail;
    const std::vector<std::string> paths = Paths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), c.silentPath) - std::count(before.begin(), before.end(), c.silentPath),
              1)
        << c.what;
    const std::vector<std::u16string> notes = ui.transferNotes;
    EXPECT_EQ(notes, std::vector<std::u16string>({platform::Widen("no answer from http://" + server.address() + " for 0.3 s"),
                                                  platform::Widen("no answer from http://" + server.address() + " for 0.6 s"),
                                                  platform::Widen("no answer from http://" + server.address() + " for 0.9 s")}))
        << c.what;
  }
}

// A server that cannot be reached is what "can not connect" says; each retry of the
// check is told with its cause, and the last cause is the detail.
TEST_F(CheckFlow, AServerThatCannotBeReachedCannotBeConnectedTo) {
  std::string address;
  {
    const TestHttpServer gone;  // its port is closed once it has gone
    address = gone.address();
  }
  doc->m_strServer = platform::Widen(address);
  EXPECT_EQ(RunCheck(), 2);
  EXPECT_EQ(Error(), "Error, can not connect to Server.");
  const std::string detail = platform::Narrow(doc->ErrorDetail());
  EXPECT_NE(detail.find("Couldn't connect to server (failed after 3 tries)"), std::string::npos) << detail;
  ASSERT_EQ(ui.transferNotes.size(), 4u);  // two retries of each manifest
  for (const std::u16string& note : ui.transferNotes)
    EXPECT_NE(platform::Narrow(note).find("Couldn't connect to server"), std::string::npos) << platform::Narrow(note);
}

TEST_F(CheckFlow, CancelEndsInNoUpdatesWithoutAskingSizes) {
  ServeAs("Viewer", "update.info",
          {200, "<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.20\r\n", Mode::Held});
  auto dialog = std::make_unique<FakeCheckDialog>();
  FakeCheckDialog* fake = dialog.get();
  doc->m_pCheckDlg = std::move(dialog);
  std::thread worker(CheckThreadProc, nullptr);
  server.WaitUntilHeld("/auto_update/Viewer/update.info");
  doc->m_bCancel = 1;
  EXPECT_EQ(fake->WaitForEnd(), 2);
  worker.join();
  EXPECT_EQ(doc->m_bCancel, 1);
  // The manifests only: no size was asked after the cancel.
  const std::vector<std::string> paths = Paths();
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/auto_update/Viewer/update.info"), paths.end());
  for (const std::string& path : paths) EXPECT_TRUE(path.ends_with("/update.info")) << path;
  server.ReleaseHeld();
}

}  // namespace

namespace {

// Without a key the kept manifest is asked about the same way: an unchanged one is read
// from the kept copy and the check finds what a fresh one finds; a copy that no longer
// matches its record is never read.
TEST_F(CheckFlow, AnUnchangedManifestComesFromTheKeptCopy) {
  const std::string manifest =
      "<ver>0.01\r\n<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.20\r\n<group_db>\r\n<label>Settings\r\n"
      "<cfg>viewer.cfg 0.01 viewer.exe 1.20\r\n";
  const std::string keptCopy = "Program Files/Updater/updater.cache/manifests/auto_update-Viewer/manifest";
  struct Case {
    const char* what;
    std::function<void()> change;
    bool conditional;  // how the second check asks
  };
  const Case cases[] = {
      {"unchanged", [] {}, true},
      {"the kept copy damaged", [&] { t.Write(keptCopy, "<bin>viewer.exe 9.99\r\n"); }, false},
      {"the kept copy gone", [&] { std::filesystem::remove(t.Host(keptCopy)); }, false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(t.Host("Program Files/Updater/updater.cache"));
    SetUp();
    TestHttpServer::Response versioned(200, manifest);
    versioned.etag = "\"v1\"";
    versioned.lastModified = "Wed, 16 Dec 2026 00:00:00 GMT";
    versioned.ranges = true;
    ServeAs("Viewer", "update.info", versioned);
    ASSERT_EQ(RunCheck(), 1) << c.what;
    EXPECT_EQ(t.Read(keptCopy), manifest) << c.what;
    c.change();

    SetUp();
    ServeAs("Viewer", "update.info", versioned);
    const size_t before = server.Requests().size();
    EXPECT_EQ(RunCheck(), 1) << c.what;
    const std::vector<std::string> heads = server.Requests();
    std::vector<std::string> asked;
    for (size_t i = before; i < heads.size(); ++i)
      if (heads[i].starts_with("GET /auto_update/Viewer/update.info ")) asked.push_back(heads[i]);
    ASSERT_EQ(asked.size(), 1u) << c.what;
    EXPECT_EQ(asked[0].find("If-None-Match: \"v1\"") != std::string::npos, c.conditional) << c.what << "\n" << asked[0];
    EXPECT_EQ(asked[0].find("If-Modified-Since: Wed, 16 Dec 2026") != std::string::npos, c.conditional) << c.what;
    ASSERT_NE(doc->m_pUpdateList, nullptr);
    ASSERT_EQ(doc->m_pUpdateList->GetCount(), 2u) << c.what;
    EXPECT_EQ(doc->m_pUpdateList->GetAt(0).m_nSize, 3000) << c.what;
    EXPECT_EQ(doc->m_pUpdateList->GetAt(1).m_nSize, 40) << c.what;
    EXPECT_EQ(t.Read(keptCopy), manifest) << c.what;
  }
}

}  // namespace

namespace {

// A manifest changed within the second its answer was made may change again in that
// second and keep its date, and an ETag made of the date and size: such validators
// cannot tell the next version apart, so nothing is kept and the next check asks plainly.
TEST_F(CheckFlow, ValidatorsOfTheSecondTheAnswerWasMadeAreNotKept) {
  struct Case {
    const char* what;
    const char* date;  // the answer's Date
    bool kept;
  };
  const Case cases[] = {
      {"modified in the second of the answer", "Wed, 16 Dec 2026 10:00:00 GMT", false},
      {"modified a second before the answer", "Wed, 16 Dec 2026 10:00:01 GMT", true},
      {"an answer without a Date", "", true},
  };
  const std::string keptRecord = "Program Files/Updater/updater.cache/manifests/auto_update-Viewer/record";
  for (const Case& c : cases) {
    std::filesystem::remove_all(t.Host("Program Files/Updater/updater.cache"));
    SetUp();
    TestHttpServer::Response versioned(200, "<ver>0.01\r\n<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.20\r\n");
    versioned.etag = "\"5f3a-40\"";
    versioned.lastModified = "Wed, 16 Dec 2026 10:00:00 GMT";
    if (*c.date != '\0') versioned.extraHeaders = std::string("Date: ") + c.date + "\r\n";
    versioned.ranges = true;
    ServeAs("Viewer", "update.info", versioned);
    ASSERT_EQ(RunCheck(), 1) << c.what;
    EXPECT_EQ(t.Exists(keptRecord), c.kept) << c.what;
  }
}

}  // namespace

namespace {

// Every file and folder under the device's root, with its size and time of change.
std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> TreeOf(const std::filesystem::path& root) {
  std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path() == root / "updater.log") continue;
    const std::uintmax_t size = entry.is_regular_file() ? entry.file_size() : 0;
    tree[std::filesystem::relative(entry.path(), root).string()] = {size, entry.last_write_time()};
  }
  return tree;
}

// A check that finds nothing new, its manifests unchanged since the kept copies, leaves
// the device as it found it: not a file written, made or removed, not a folder touched;
// only the run's activity log says what it did.
TEST_F(CheckFlow, AnUpToDateCheckWritesNothingOnTheDevice) {
  TestHttpServer::Response client(200, "<ver>0.01\r\n<group_bin>\r\n<label>Client\r\n<bin>updater.exe 0.01\r\n");
  TestHttpServer::Response product(200, "<ver>0.01\r\n<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.10\r\n");
  for (TestHttpServer::Response* response : {&client, &product}) {
    response->etag = "\"v1\"";
    response->lastModified = "Wed, 16 Dec 2026 00:00:00 GMT";
    response->ranges = true;  // answers 304 to a question on its ETag
  }
  ServeAs(kClient, "update.info", client);
  ServeAs("Viewer", "update.info", product);
  ASSERT_EQ(RunCheck(), 2);
  ASSERT_TRUE(t.Exists("Program Files/Updater/updater.cache/manifests/auto_update-Viewer/manifest"));

  SetUp();
  ServeAs(kClient, "update.info", client);
  ServeAs("Viewer", "update.info", product);
  const auto before = TreeOf(t.root());
  EXPECT_EQ(RunCheck(), 2);
  EXPECT_EQ(ui.noUpdates, 1);
  EXPECT_EQ(doc->m_bError, 0);
  const auto after = TreeOf(t.root());
  for (const auto& [path, state] : after) {
    const auto found = before.find(path);
    EXPECT_TRUE(found != before.end() && found->second == state) << path << " was written by the check";
  }
  for (const auto& [path, state] : before) EXPECT_TRUE(after.contains(path)) << path << " was removed by the check";
}

}  // namespace
