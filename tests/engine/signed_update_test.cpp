// Signed updates against a server that answers as an attacker would. The device holds
// the publisher's public key; every attack is refused with the file named and why,
// and nothing on the device changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/engine/engine_fixture.h"
#include "tests/engine/engine_runs.h"
#include "updater/verify/digest.h"
#include "updater/verify/signature.h"

namespace {

using Mode = TestHttpServer::Mode;
constexpr const char* kClient = "DI2003_vudazid_Ode_300";

class SignedUpdate : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    verify::Outcome<verify::KeyPair> pair = verify::GenerateKeyPair();
    ASSERT_TRUE(pair.ok());
    key = std::make_unique<verify::KeyPair>(*pair);
    verify::Outcome<verify::KeyPair> other = verify::GenerateKeyPair();
    ASSERT_TRUE(other.ok());
    otherKey = std::make_unique<verify::KeyPair>(*other);
    t.Write("Program Files/Updater/update.pub", verify::WritePublicKeyFile(key->publicKey));
    t.Write("Program Files/Updater/version.info", "<VER>0.01\r\n<FILE>updater.exe\t0.01\r\n");
    t.Write("Program Files/Viewer/version.info", "<VER>0.01\r\n<FILE>viewer.exe\t1.10\r\n");
    t.Write("Program Files/Viewer/viewer.exe", "old viewer");
    PublishClient("20261216000000");
    PublishProduct("20261216000000", "");
  }

  // A manifest with a digest line for every file, signed.
  std::string Manifest(const std::string& entries, const std::vector<std::pair<std::string, std::string>>& files,
                       const std::string& serial, const std::string& extra) {
    std::string text = entries + "<serial>" + serial + "\r\n" + extra;
    for (const auto& [name, body] : files)
      text += "<sha256>" + name + " " + std::to_string(body.size()) + " " + verify::Sha256Hex(body) + "\r\n";
    return text;
  }
  std::string Signature(const std::string& manifest, const verify::SecretKey& by) {
    verify::Outcome<verify::SignatureFile> signature = verify::Sign(by, manifest, "timestamp:0\tfile:update.info");
    EXPECT_TRUE(signature.ok());
    return verify::WriteSignatureFile(*signature);
  }
  void Publish(const std::string& product, const std::string& manifest) {
    Serve(product, "update.info", manifest);
    Serve(product, "update.info.minisig", Signature(manifest, key->secretKey));
  }
  void PublishClient(const std::string& serial) {
    clientManifest = Manifest("<ver>0.01\r\n<group_bin>\r\n<label>Client\r\n<bin>updater.exe 0.01\r\n",
                              {{"updater.exe", "client"}}, serial, "");
    Publish(kClient, clientManifest);
  }
  void PublishProduct(const std::string& serial, const std::string& extra) {
    productManifest = Manifest("<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.20\r\n",
                               {{"viewer.exe", kNewViewer}}, serial, extra);
    Publish("Viewer", productManifest);
    Serve("Viewer", "viewer.exe", kNewViewer);
  }

  // Check, download and installation as the flow controller runs them; the message
  // the run ends with ("" for success).
  std::string RunUpdate() {
    SetUp();
    doc->LoadTrustAnchor();
    attack();
    if (RunCheckWorker(*doc) != 1 || doc->m_bError) return Error();
    doc->ApplySelection();
    FakeDownloadDialog* dialog = nullptr;
    std::thread worker = StartDownloadWorker(*doc, dialog);
    dialog->WaitForEnd();
    worker.join();
    if (ui.downloadFailed) {
      ui.downloadFailed = 0;
      return Error();
    }
    doc->InstallSelected();
    return doc->m_bError ? Error() : "";
  }

  static constexpr const char* kNewViewer = "new viewer, signed";
  std::unique_ptr<verify::KeyPair> key;
  std::unique_ptr<verify::KeyPair> otherKey;
  std::string clientManifest;
  std::string productManifest;
  std::function<void()> attack = [] {};
};

TEST_F(SignedUpdate, ASignedUpdateInstallsAndItsSerialIsRecorded) {
  EXPECT_EQ(RunUpdate(), "");
  EXPECT_EQ(t.Read("Program Files/Viewer/viewer.exe"), kNewViewer);
  EXPECT_EQ(t.Read("Program Files/Updater/accepted.serials"),
            "20261216000000 /auto_update/DI2003_vudazid_Ode_300/\n20261216000000 /auto_update/Viewer/\n");
  // No size query: the signed manifest gives every size, so the file is asked for once.
  const std::vector<std::string> paths = server.RequestedPaths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/auto_update/Viewer/viewer.exe"), 1);
}

TEST_F(SignedUpdate, AttacksAreRefusedWithTheFileNamedAndNothingChanged) {
  struct Attack {
    const char* name;
    std::function<void()> answer;
    const char* message;
  };
  const std::string refused = "Error, update refused: ";
  const Attack attacks[] = {
      {"arbitrary file: the body swapped", [&] { Serve("Viewer", "viewer.exe", "NEW VIEWER, SIGNED"); },
       "viewer.exe does not match its signed digest."},
      {"endless data: more than the signed size", [&] { Serve("Viewer", "viewer.exe", std::string(1 << 20, 'x')); },
       "viewer.exe is not of its signed size (18 bytes; the server announced 1048576)."},
      {"an empty body", [&] { Serve("Viewer", "viewer.exe", ""); },
       "viewer.exe is not of its signed size (18 bytes; the server announced 0)."},
      {"rollback: an older serial than accepted",
       [&] {
         t.Write("Program Files/Updater/accepted.serials", "20270101000000 /auto_update/Viewer/\n");
       },
       "update.info of Viewer is older than the one accepted before (serial 20261216000000, accepted 20270101000000)."},
      {"freeze: an expired manifest", [&] { PublishProduct("20261216000001", "<expires>2020-01-01T00:00:00Z\r\n"); },
       "update.info of Viewer expired at 2020-01-01T00:00:00Z."},
      {"mix and match: the client's signature beside the product's manifest",
       [&] { Serve("Viewer", "update.info.minisig", Signature(clientManifest, key->secretKey)); },
       "update.info of Viewer has no valid signature: "},
      {"wrong key", [&] { Serve("Viewer", "update.info.minisig", Signature(productManifest, otherKey->secretKey)); },
       "update.info of Viewer has no valid signature: "},
      {"truncated signature file",
       [&] { Serve("Viewer", "update.info.minisig", Signature(productManifest, key->secretKey).substr(0, 60)); },
       "update.info of Viewer has no valid signature: "},
      {"corrupted signature file",
       [&] {
         std::string signature = Signature(productManifest, key->secretKey);
         signature[signature.find('\n') + 10] ^= 1;
         Serve("Viewer", "update.info.minisig", signature);
       },
       "update.info of Viewer has no valid signature: "},
      {"no signature", [&] { ServeAs("Viewer", "update.info.minisig", {404, "", Mode::Normal}); },
       "update.info of Viewer has no signature: update.info.minisig could not be fetched"},
      {"a manifest changed after signing",
       [&] { Serve("Viewer", "update.info", productManifest + "<bin>extra.dll 1.00\r\n"); },
       "update.info of Viewer has no valid signature: "},
      {"a file the signed manifest has no digest for",
       [&] {
         const std::string manifest = Manifest("<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.20\r\n", {}, "20261216000001", "");
         Publish("Viewer", manifest);
       },
       "viewer.exe has no digest in the signed manifest."},
      {"a manifest past 16 MiB", [&] { server.Set("/auto_update/Viewer/update.info", TestHttpServer::Generated(17 << 20)); },
       "update.info of Viewer is larger than 16 MiB."},
      {"endless data: a signature file past 64 KiB",
       [&] { server.Set("/auto_update/Viewer/update.info.minisig", TestHttpServer::Generated(65 << 10)); },
       "update.info of Viewer has no signature: update.info.minisig could not be fetched (Error, update refused: "
       "update.info.minisig is larger than 64 KiB.)"},
      {"the client's own manifest unsigned", [&] { ServeAs(kClient, "update.info.minisig", {404, "", Mode::Normal}); },
       "update.info of DI2003_vudazid_Ode_300 has no signature: "},
  };
  for (const Attack& a : attacks) {
    attack = a.answer;
    const std::string message = RunUpdate();
    EXPECT_EQ(message.substr(0, refused.size() + std::string(a.message).size()), refused + a.message) << a.name;
    EXPECT_EQ(t.Read("Program Files/Viewer/viewer.exe"), "old viewer") << a.name;
    EXPECT_EQ(t.Read("Program Files/Viewer/version.info"), "<VER>0.01\r\n<FILE>viewer.exe\t1.10\r\n") << a.name;
    EXPECT_EQ(t.Listing().find("Windows/Temp/viewer.exe"), std::string::npos) << a.name;
    std::filesystem::remove(t.Host("Program Files/Updater/accepted.serials"));
  }
}

TEST_F(SignedUpdate, WithoutAKeyTheRoadIsTheUnsignedOne) {
  std::filesystem::remove(t.Host("Program Files/Updater/update.pub"));
  attack = [&] {
    std::filesystem::remove(t.Host("Program Files/Updater/update.pub"));
    ServeAs("Viewer", "update.info.minisig", {404, "", Mode::Normal});
    Serve("Viewer", "update.info", "<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.20\r\n");
  };
  EXPECT_EQ(RunUpdate(), "");
  EXPECT_EQ(t.Read("Program Files/Viewer/viewer.exe"), kNewViewer);
  EXPECT_FALSE(t.Exists("Program Files/Updater/accepted.serials"));
}

}  // namespace
