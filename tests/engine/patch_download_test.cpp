// Files that travel as patches against the installed version: the patch is used only
// where it rebuilds exactly the listed file, and every failure on that road falls back
// to the whole file, with the reason in the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <thread>

#include "tests/engine/engine_fixture.h"
#include "tests/engine/engine_runs.h"
#include "updater/delta/patch.h"
#include "updater/verify/digest.h"
#include "updater/verify/signature.h"

namespace {

using Mode = TestHttpServer::Mode;
constexpr const char* kClient = "DI2003_vudazid_Ode_300";
const std::string kWholePath = "/auto_update/Viewer/viewer.exe";

// Three releases of a program: each changes a few blocks of the one before.
std::string Release(int number) {
  std::mt19937 random(7);
  std::string bytes(256 << 10, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  for (int release = 2; release <= number; ++release)
    for (int block = 0; block < 4; ++block)
      std::fill_n(bytes.begin() + (release * 9 + block * 50) * 1024, 512, static_cast<char>('a' + release));
  return bytes;
}

std::string Patch(const std::string& from, const std::string& to) {
  platform::Result<std::string> patch = delta::MakePatch(from, to);
  EXPECT_TRUE(patch.ok());
  return patch.ok() ? *patch : std::string();
}

std::string PatchName(int from) { return "update.patch.viewer.exe.from" + std::to_string(from); }

std::string PatchLine(const std::string& fromSha256, const std::string& name, const std::string& patch) {
  return "<patch>viewer.exe " + fromSha256 + " " + name + " " + std::to_string(patch.size()) + " " +
         verify::Sha256Hex(patch) + "\r\n";
}

class PatchDownload : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    platform::Result<verify::KeyPair> pair = verify::GenerateKeyPair();
    ASSERT_TRUE(pair.ok());
    key = std::make_unique<verify::KeyPair>(*pair);
    t.Write("Program Files/Updater/update.pub", verify::WritePublicKeyFile(key->publicKey));
    t.Write("Program Files/Updater/version.info", "<VER>0.01\r\n<FILE>updater.exe\t0.01\r\n");
    t.Write("Program Files/Viewer/version.info", "<VER>0.01\r\n<FILE>viewer.exe\t1.20\r\n");
    t.Write("Program Files/Viewer/viewer.exe", release2);
    Publish(kClient, Signed(kClient, "<ver>0.01\r\n<group_bin>\r\n<label>Client\r\n<bin>updater.exe 0.01\r\n",
                            "<sha256>updater.exe 6 " + verify::Sha256Hex("client") + "\r\n"));
    Serve("Viewer", "viewer.exe", release3);
    // Patches to release 3 from release 2 and from release 1, as a publisher lists them.
    Serve("Viewer", PatchName(2), patchFrom2);
    Serve("Viewer", PatchName(1), patchFrom1);
    PublishProduct(PatchLine(verify::Sha256Hex(release2), PatchName(2), patchFrom2) +
                   PatchLine(verify::Sha256Hex(release1), PatchName(1), patchFrom1));
  }

  std::string Signed(const std::string& product, const std::string& entries, const std::string& extra) {
    return entries + "<serial>20261216000000\r\n<product>" + product + "\r\n" + extra;
  }
  void Publish(const std::string& product, const std::string& manifest) {
    Serve(product, "update.info", manifest);
    platform::Result<verify::SignatureFile> signature = verify::Sign(key->secretKey, manifest, "timestamp:0\tfile:update.info");
    ASSERT_TRUE(signature.ok());
    Serve(product, "update.info.minisig", verify::WriteSignatureFile(*signature));
  }
  // The product's manifest, signed, with release 3's digest and the patch lines given.
  void PublishProduct(const std::string& patchLines, const std::string& head = "") {
    productManifest = Signed("Viewer", head + "<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.30\r\n",
                             "<sha256>viewer.exe " + std::to_string(release3.size()) + " " +
                                 verify::Sha256Hex(release3) + "\r\n" + patchLines);
    Publish("Viewer", productManifest);
  }
  // The same files without a key: only what the manifest lists checks them.
  void Unsigned(const std::string& manifest) {
    std::filesystem::remove(t.Host("Program Files/Updater/update.pub"));
    std::filesystem::remove(t.Host("Program Files/Updater/accepted.serials"));
    ServeAs("Viewer", "update.info.minisig", {404, "", Mode::Normal});
    ServeAs(kClient, "update.info.minisig", {404, "", Mode::Normal});
    Serve("Viewer", "update.info", manifest);
  }

  // Check, download and installation as the flow controller runs them; the message
  // the run ends with ("" for success).
  std::string RunUpdate() {
    doc->LoadTrustAnchor();
    if (RunCheckWorker(*doc) != 1 || doc->m_bError) return Error();
    doc->ApplySelection();
    shownSize = doc->m_pGroups->GetHead().m_nTotalSize;
    FakeDownloadDialog* dialog = nullptr;
    runningAtProgress.clear();
    std::thread worker =
        StartDownloadWorker(*doc, dialog, [this] { runningAtProgress.push_back(doc->BytesReceived()); });
    dialog->WaitForEnd();
    worker.join();
    lastProgress = dialog->progress().back();
    if (ui.downloadFailed) return Error();
    doc->InstallSelected();
    return doc->m_bError ? Error() : "";
  }
  // How many times the body at `path` was asked for (a size query is not).
  long Requested(const std::string& path) const {
    const std::vector<std::string> heads = server.Requests();
    return std::count_if(heads.begin() + static_cast<long>(std::min(requestsBefore, heads.size())), heads.end(),
                         [&](const std::string& head) { return head.starts_with("GET " + path + " "); });
  }
  std::string Log() const {
    std::string log = t.Read("updater.log");
    std::erase(log, '\0');  // its ASCII text out of UTF-16
    return log;
  }

  const std::string release1 = Release(1);
  const std::string release2 = Release(2);
  const std::string release3 = Release(3);
  const std::string patchFrom1 = Patch(release1, release3);
  const std::string patchFrom2 = Patch(release2, release3);
  std::unique_ptr<verify::KeyPair> key;
  std::string productManifest;
  size_t requestsBefore = 0;  // the requests of the cases run before
  // What the dialog would show as still arriving, at each group progress it was told.
  std::vector<std::int64_t> runningAtProgress;
  // The group's size as the files screen shows it, and the last progress the dialog had.
  std::int64_t shownSize = -1;
  FakeDownloadDialog::Progress lastProgress{-1, -1};
};

TEST_F(PatchDownload, TheFixturesPatchesAreSmall) {
  ASSERT_LT(patchFrom2.size() * 10, release3.size());
  ASSERT_LT(patchFrom1.size() * 10, release3.size());
}

// Whichever road a file takes, what is installed is release 3 exactly; the table says
// which road it took, what the log says of the patch, the size the files screen showed
// (what the download was to bring: the patch where one applies) and the bytes that
// arrived (a patch given up, and the whole file after it).
TEST_F(PatchDownload, APatchIsUsedOnlyWhereItRebuildsTheListedFile) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* patchAskedFor;  // "" when none should be
    bool wholeAskedFor;
    const char* logSays;  // "" when the log says nothing of a patch
    std::int64_t shown;
    std::int64_t arrived;
  };
  std::string damaged = patchFrom2;
  damaged[damaged.size() / 2] ^= 0x55;
  std::string other = release3;
  other[100] ^= 1;
  const std::string wrong = Patch(release2, other);
  const auto whole = static_cast<std::int64_t>(release3.size());
  const auto from2 = static_cast<std::int64_t>(patchFrom2.size());
  const Case cases[] = {
      {"the installed version has a patch", [] {}, "from2", false, "", from2, from2},
      {"installed two versions back", [&] { t.Write("Program Files/Viewer/viewer.exe", release1); }, "from1", false, "",
       static_cast<std::int64_t>(patchFrom1.size()), static_cast<std::int64_t>(patchFrom1.size())},
      {"the installed file was changed locally",
       [&] { t.Write("Program Files/Viewer/viewer.exe", release2 + "local change"); }, "", true,
       "whole file for viewer.exe: the installed file (SHA-256 ", whole, whole},
      {"the patch arrives damaged", [&] { Serve("Viewer", PatchName(2), damaged); }, "from2", true,
       "whole file for viewer.exe: the patch update.patch.viewer.exe.from2 did not come: ", from2, from2 + whole},
      {"a damaged patch as listed",
       [&] {
         Serve("Viewer", PatchName(2), damaged);
         PublishProduct(PatchLine(verify::Sha256Hex(release2), PatchName(2), damaged));
       },
       "from2", true, "whole file for viewer.exe: the patch update.patch.viewer.exe.from2 did not rebuild it: ",
       from2, from2 + whole},
      {"a patch that rebuilds other bytes of the listed size",
       [&] {
         Serve("Viewer", PatchName(2), wrong);
         PublishProduct(PatchLine(verify::Sha256Hex(release2), PatchName(2), wrong));
       },
       "from2", true, "did not rebuild it: the rebuilt file does not match its listed digest",
       static_cast<std::int64_t>(wrong.size()), static_cast<std::int64_t>(wrong.size()) + whole},
      {"the server has no patch",
       [&] { ServeAs("Viewer", PatchName(2), {404, "", Mode::Normal}); }, "from2", true,
       "whole file for viewer.exe: the patch update.patch.viewer.exe.from2 did not come: ", from2, whole},
      {"a patch under a product file's name is never asked for",
       [&] {
         Serve("Viewer", "other.dll", patchFrom2);
         PublishProduct(PatchLine(verify::Sha256Hex(release2), "other.dll", patchFrom2));
       },
       "", true, "whole file for viewer.exe: its patch other.dll does not have a patch's name", whole, whole},
      {"unsigned, with listed digests",
       [&] {
         Unsigned("<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.30\r\n<sha256>viewer.exe " +
                  std::to_string(release3.size()) + " " + verify::Sha256Hex(release3) + "\r\n" +
                  PatchLine(verify::Sha256Hex(release2), PatchName(2), patchFrom2));
       },
       "from2", false, "", from2, from2},
      {"unsigned, without a digest to check the rebuilt file",
       [&] {
         Unsigned("<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.30\r\n" +
                  PatchLine(verify::Sha256Hex(release2), PatchName(2), patchFrom2));
       },
       "", true, "whole file for viewer.exe: the manifest lists no size and digest", whole, whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::filesystem::remove(t.Host("updater.log"));
    requestsBefore = server.Requests().size();
    c.arrange();
    ASSERT_EQ(RunUpdate(), "");
    EXPECT_TRUE(t.Read("Program Files/Viewer/viewer.exe") == release3);
    // Once the one file is told done, nothing shows as still arriving: neither a patch
    // given up for the whole file nor a patch smaller than the file it rebuilt.
    ASSERT_FALSE(runningAtProgress.empty());
    EXPECT_EQ(runningAtProgress.back(), 0);
    EXPECT_EQ(Requested(kWholePath), c.wholeAskedFor ? 1 : 0);
    EXPECT_EQ(shownSize, c.shown);
    EXPECT_EQ(doc->BytesDownloaded(), c.arrived);
    // The bar ends full: the group's done is what its size counted.
    EXPECT_EQ(lastProgress, (FakeDownloadDialog::Progress{c.shown, c.shown}));
    for (const int from : {1, 2}) {
      const std::string name = "from" + std::to_string(from);
      EXPECT_EQ(Requested("/auto_update/Viewer/" + PatchName(from)), name == c.patchAskedFor ? 1 : 0) << name;
    }
    const std::string log = Log();
    if (*c.logSays == '\0') {
      EXPECT_EQ(log.find("whole file for"), std::string::npos) << log;
    } else {
      const size_t said = log.find(c.logSays);
      EXPECT_NE(said, std::string::npos) << log;
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << "one line: " << log;
    }
    // Neither the patch nor a half-rebuilt file stays behind.
    EXPECT_EQ(t.Listing().find("update.patch"), std::string::npos) << t.Listing();
    EXPECT_EQ(t.Listing().find(".tmp"), std::string::npos) << t.Listing();
  }
}

// A patch line is signed like every other: one changed after signing refuses the whole
// manifest, and nothing is downloaded.
TEST_F(PatchDownload, ATamperedPatchLineIsRefusedLikeAnyChange) {
  std::string tampered = productManifest;
  const std::string listed = verify::Sha256Hex(patchFrom2);
  tampered.replace(tampered.find(listed), listed.size(), verify::Sha256Hex("an attacker's patch"));
  Serve("Viewer", "update.info", tampered);
  EXPECT_EQ(RunUpdate().rfind("Error, update refused: update.info of Viewer has no valid signature: ", 0), 0u);
  EXPECT_TRUE(t.Read("Program Files/Viewer/viewer.exe") == release2);
  EXPECT_EQ(Requested("/auto_update/Viewer/" + PatchName(2)), 0);
  EXPECT_EQ(Requested(kWholePath), 0);
}

// A staged installation stages the rebuilt file, as it stages a downloaded one.
TEST_F(PatchDownload, AStagedInstallationStagesTheRebuiltFile) {
  PublishProduct(PatchLine(verify::Sha256Hex(release2), PatchName(2), patchFrom2), "<postresetcopy>\r\n");
  ASSERT_EQ(RunUpdate(), "");
  EXPECT_TRUE(t.Read("Windows/Temp/viewer.exe") == release3);
  EXPECT_TRUE(t.Read("Program Files/Viewer/viewer.exe") == release2);
  EXPECT_EQ(Requested(kWholePath), 0);
  EXPECT_EQ(Requested("/auto_update/Viewer/" + PatchName(2)), 1);
}

// The user's cancel during the patch's download ends the item: no fallback to the whole file.
TEST_F(PatchDownload, ACancelDuringThePatchFetchesNothingElse) {
  server.Set("/auto_update/Viewer/" + PatchName(2), {200, patchFrom2, Mode::Held});
  doc->LoadTrustAnchor();
  ASSERT_EQ(RunCheckWorker(*doc), 1);
  doc->ApplySelection();
  FakeDownloadDialog* dialog = nullptr;
  std::thread worker = StartDownloadWorker(*doc, dialog);
  server.WaitUntilHeld("/auto_update/Viewer/" + PatchName(2));
  doc->CancelTransfer();
  dialog->WaitForEnd();
  server.ReleaseHeld();
  worker.join();
  EXPECT_EQ(Requested(kWholePath), 0);
  EXPECT_FALSE(t.Exists("Windows/Temp/viewer.exe"));
  EXPECT_EQ(Log().find("whole file for"), std::string::npos);
}

}  // namespace

namespace {

// The client's own files travel as patches against its installed ones like a product's:
// the check counts the patch, chosen in the client's folder, and the download brings
// only it.
TEST_F(PatchDownload, TheClientsOwnUpdateCountsAndBringsItsPatch) {
  const std::string patchName = "update.patch.updater.exe.from2";
  t.Write("Program Files/Updater/updater.exe", release2);
  Publish(kClient, Signed(kClient, "<group_bin>\r\n<label>Client\r\n<bin>updater.exe 0.02\r\n",
                          "<sha256>updater.exe " + std::to_string(release3.size()) + " " + verify::Sha256Hex(release3) +
                              "\r\n<patch>updater.exe " + verify::Sha256Hex(release2) + " " + patchName + " " +
                              std::to_string(patchFrom2.size()) + " " + verify::Sha256Hex(patchFrom2) + "\r\n"));
  Serve(kClient, "updater.exe", release3);
  Serve(kClient, patchName, patchFrom2);
  doc->LoadTrustAnchor();
  ASSERT_EQ(RunCheckWorker(*doc), 1) << Error();
  ASSERT_EQ(doc->m_bUpdaterUpdate, 1);
  const auto patchSize = static_cast<std::int64_t>(patchFrom2.size());
  EXPECT_EQ(doc->m_pGroups->GetHead().m_nTotalSize, patchSize);
  doc->m_bUpdatingUpdater = 1;
  FakeDownloadDialog* dialog = nullptr;
  std::thread worker = StartDownloadWorker(*doc, dialog);
  dialog->WaitForEnd();
  worker.join();
  EXPECT_EQ(doc->m_bError, 0) << Error();
  EXPECT_EQ(doc->BytesDownloaded(), patchSize);
  EXPECT_EQ(Requested("/auto_update/" + std::string(kClient) + "/updater.exe"), 0);
  EXPECT_EQ(Requested("/auto_update/" + std::string(kClient) + "/" + patchName), 1);
  EXPECT_TRUE(t.Read("Windows/Temp/updater.exe") == release3);
}

}  // namespace
