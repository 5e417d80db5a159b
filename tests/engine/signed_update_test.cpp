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
    platform::Result<verify::KeyPair> pair = verify::GenerateKeyPair();
    ASSERT_TRUE(pair.ok());
    key = std::make_unique<verify::KeyPair>(*pair);
    platform::Result<verify::KeyPair> other = verify::GenerateKeyPair();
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
  std::string Manifest(const std::string& product, const std::string& entries,
                       const std::vector<std::pair<std::string, std::string>>& files, const std::string& serial,
                       const std::string& extra) {
    std::string text = entries + "<serial>" + serial + "\r\n" + (product.empty() ? "" : "<product>" + product + "\r\n") + extra;
    for (const auto& [name, body] : files)
      text += "<sha256>" + name + " " + std::to_string(body.size()) + " " + verify::Sha256Hex(body) + "\r\n";
    return text;
  }
  std::string Signature(const std::string& manifest, const verify::SecretKey& by) {
    platform::Result<verify::SignatureFile> signature = verify::Sign(by, manifest, "timestamp:0\tfile:update.info");
    EXPECT_TRUE(signature.ok());
    return verify::WriteSignatureFile(*signature);
  }
  void Publish(const std::string& product, const std::string& manifest) {
    Serve(product, "update.info", manifest);
    Serve(product, "update.info.minisig", Signature(manifest, key->secretKey));
  }
  void PublishClient(const std::string& serial) {
    clientManifest = Manifest(kClient, "<ver>0.01\r\n<group_bin>\r\n<label>Client\r\n<bin>updater.exe 0.01\r\n",
                              {{"updater.exe", "client"}}, serial, "");
    Publish(kClient, clientManifest);
  }
  void PublishProduct(const std::string& serial, const std::string& extra, const std::string& product = "Viewer") {
    productManifest = Manifest(product, "<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.20\r\n",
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
  TempDevice outside;  // what lies beyond the device root
};

TEST_F(SignedUpdate, ASignedUpdateInstallsAndItsSerialIsRecorded) {
  EXPECT_EQ(RunUpdate(), "");
  EXPECT_EQ(t.Read("Program Files/Viewer/viewer.exe"), kNewViewer);
  EXPECT_EQ(t.Read("Program Files/Updater/accepted.serials"),
            "20261216000000 /auto_update/DI2003_vudazid_Ode_300/\n20261216000000 /auto_update/Viewer/\n");
  // No size query: the signed manifest gives every size, so the file is asked for once.
  const std::vector<std::string> paths = server.RequestedPaths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/auto_update/Viewer/viewer.exe"), 1);
  // The record was not there: said once, though two manifests were accepted into it.
  std::string log = t.Read("updater.log");
  std::erase(log, '\0');  // its ASCII text out of UTF-16
  const size_t notice = log.find("accepted.serials was not there: the record of accepted serials");
  EXPECT_NE(notice, std::string::npos) << log;
  EXPECT_EQ(log.find("accepted.serials was not there", notice + 1), std::string::npos) << log;
  EXPECT_FALSE(doc->UpdatesUnverified());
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
         const std::string manifest = Manifest("Viewer", "<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.20\r\n", {}, "20261216000001", "");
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
      // A valid signature says who published the bytes, not which product they are for.
      {"mix and match: another product's signed manifest at the product's URL",
       [&] { PublishProduct("20261216000001", "", "Editor"); },
       "update.info of Viewer is signed for product Editor (asked for Viewer)."},
      {"mix and match: the product's signed manifest as the client's own",
       [&] { Publish(kClient, productManifest); },
       "update.info of DI2003_vudazid_Ode_300 is signed for product Viewer (asked for DI2003_vudazid_Ode_300)."},
      {"a signed manifest that names no product", [&] { PublishProduct("20261216000001", "", ""); },
       "update.info of Viewer has no <product> line."},
      {"a signed manifest that names two products",
       [&] { PublishProduct("20261216000001", "<product>Editor\r\n"); },
       "update.info of Viewer has 2 <product> lines."},
      {"an expiry that cannot be read", [&] { PublishProduct("20261216000001", "<expires>next year\r\n"); },
       "update.info of Viewer has an expiry that cannot be read: <expires>next year."},
      {"an expiry on a day that does not exist", [&] { PublishProduct("20261216000001", "<expires>2099-02-30T00:00:00Z\r\n"); },
       "update.info of Viewer has an expiry that cannot be read: <expires>2099-02-30T00:00:00Z."},
      {"an empty expiry", [&] { PublishProduct("20261216000001", "<expires>\r\n"); },
       "update.info of Viewer has an expiry that cannot be read: <expires>."},
      {"two expiries, the passed one first",
       [&] { PublishProduct("20261216000001", "<expires>2020-01-01T00:00:00Z\r\n<expires>2099-01-01T00:00:00Z\r\n"); },
       "update.info of Viewer has 2 <expires> lines."},
      {"a serial that cannot be read", [&] { PublishProduct("2026121600000x", ""); },
       "update.info of Viewer has a serial that cannot be read: <serial>2026121600000x."},
      {"a serial past 64 bits", [&] { PublishProduct("99999999999999999999999", ""); },
       "update.info of Viewer has a serial that cannot be read: <serial>99999999999999999999999."},
      {"two serials, the higher last",
       [&] { PublishProduct("20261216000001", "<serial>20991231000000\r\n"); },
       "update.info of Viewer has 2 <serial> lines."},
      {"rollback record corrupted",
       [&] { t.Write("Program Files/Updater/accepted.serials", "20270101000000 /auto_update/Viewer/\nrubbish\n"); },
       "accepted.serials cannot be read as serials: line 2 is not \"SERIAL FOLDER\"; it keeps older manifests out, "
       "so remove it on purpose to start it afresh."},
      {"rollback record cut in the middle of a line",
       [&] { t.Write("Program Files/Updater/accepted.serials", "20270101000000 /auto_update/Viewer/\n2027"); },
       "accepted.serials cannot be read as serials: ends in the middle of a line;"},
      {"rollback record emptied", [&] { t.Write("Program Files/Updater/accepted.serials", ""); },
       "accepted.serials cannot be read as serials: is empty;"},
      {"rollback record naming a folder twice",
       [&] {
         t.Write("Program Files/Updater/accepted.serials",
                 "20270101000000 /auto_update/Viewer/\n1 /auto_update/Viewer/\n");
       },
       "accepted.serials cannot be read as serials: line 2 names a folder a second time;"},
      {"key replaced by a dangling link",
       [&] {
         std::filesystem::remove(t.Host("Program Files/Updater/update.pub"));
         std::filesystem::create_symlink("nowhere.pub", t.Host("Program Files/Updater/update.pub"));
       },
       "update.pub cannot be read: "},
      {"key replaced by a link out of the device",
       [&] {
         outside.Write("update.pub", verify::WritePublicKeyFile(otherKey->publicKey));
         std::filesystem::remove(t.Host("Program Files/Updater/update.pub"));
         std::filesystem::create_symlink(outside.Host("update.pub"), t.Host("Program Files/Updater/update.pub"));
       },
       "update.pub cannot be read: "},
      {"key deleted on a device that took verified updates",
       [&] {
         t.Write("Program Files/Updater/accepted.serials", "20261216000000 /auto_update/Viewer/\n");
         std::filesystem::remove(t.Host("Program Files/Updater/update.pub"));
         Serve("Viewer", "update.info", "<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.20\r\n");
       },
       "update.pub is missing, but \\Program Files\\Updater\\accepted.serials shows that this device took verified "
       "updates before; put update.pub back, or remove that file on purpose to take updates that are not verified."},
  };
  for (const Attack& a : attacks) {
    attack = a.answer;
    const std::string message = RunUpdate();
    EXPECT_EQ(message.substr(0, refused.size() + std::string(a.message).size()), refused + a.message) << a.name;
    EXPECT_EQ(t.Read("Program Files/Viewer/viewer.exe"), "old viewer") << a.name;
    EXPECT_EQ(t.Read("Program Files/Viewer/version.info"), "<VER>0.01\r\n<FILE>viewer.exe\t1.10\r\n") << a.name;
    EXPECT_EQ(t.Listing().find("Windows/Temp/viewer.exe"), std::string::npos) << a.name;
    EXPECT_FALSE(doc->UpdatesUnverified()) << a.name;
    std::filesystem::remove(t.Host("Program Files/Updater/accepted.serials"));
    std::filesystem::remove(t.Host("Program Files/Updater/update.pub"));  // the next row's set-up writes it
  }
}

// A publisher that writes patches adds a line for each: a client that does not use them
// verifies the signature over them and installs the whole file, never asking for a patch.
TEST_F(SignedUpdate, PatchLinesLeaveTheWholeFileRoad) {
  const std::string patchName = "update.patch.viewer.exe.0123456789abcdef.fedcba9876543210";
  const std::string patch = "patch bytes this client never asks for";
  attack = [&] {
    PublishProduct("20261216000000", "<patch>viewer.exe " + verify::Sha256Hex("old viewer") + " " + patchName + " " +
                                         std::to_string(patch.size()) + " " + verify::Sha256Hex(patch) + "\r\n");
    Serve("Viewer", patchName, patch);
  };
  EXPECT_EQ(RunUpdate(), "");
  EXPECT_EQ(t.Read("Program Files/Viewer/viewer.exe"), kNewViewer);
  const std::vector<std::string> paths = server.RequestedPaths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/auto_update/Viewer/viewer.exe"), 1);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/auto_update/Viewer/" + patchName), 0);
  EXPECT_FALSE(doc->UpdatesUnverified());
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
  EXPECT_TRUE(doc->UpdatesUnverified());
}

// Without a key nothing vouches for the manifest, but the digests it lists still catch a
// body that changed on its way.
TEST_F(SignedUpdate, WithoutAKeyListedDigestsStillCatchACorruptedBody) {
  struct Corruption {
    const char* name;
    std::string body;
    const char* message;
  };
  std::string flipped = kNewViewer;
  flipped[3] ^= 0x20;
  const Corruption corruptions[] = {
      {"one byte changed, same size", flipped, "Error, update refused: viewer.exe does not match its listed digest."},
      {"a longer body", std::string(kNewViewer) + "!",
       "Error, update refused: viewer.exe is not of its listed size (18 bytes; the server announced 19)."},
  };
  for (const Corruption& c : corruptions) {
    attack = [&] {
      std::filesystem::remove(t.Host("Program Files/Updater/update.pub"));
      ServeAs("Viewer", "update.info.minisig", {404, "", Mode::Normal});
      Serve("Viewer", "update.info",
            "<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.20\r\n<sha256>viewer.exe 18 " +
                verify::Sha256Hex(kNewViewer) + "\r\n");
      Serve("Viewer", "viewer.exe", c.body);
    };
    EXPECT_EQ(RunUpdate(), c.message) << c.name;
    EXPECT_EQ(t.Read("Program Files/Viewer/viewer.exe"), "old viewer") << c.name;
    EXPECT_EQ(t.Read("Program Files/Viewer/version.info"), "<VER>0.01\r\n<FILE>viewer.exe\t1.10\r\n") << c.name;
    EXPECT_EQ(t.Listing().find("Windows/Temp/viewer.exe"), std::string::npos) << c.name;
  }
}

}  // namespace
