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
// This one string is both the server folder of the client's own manifest and the name in its
// <product> line. The expected messages and serial records below spell it out literally, so a
// change here has to be made there too.
constexpr const char* kClient = "DI2003_vudazid_Ode_300";

// The publisher, the server and the device in one fixture. SetUp builds a state in which a signed
// update succeeds, the attack hook alters one thing in it, and RunUpdate takes the client through
// the whole update and returns the message it ended with.
class SignedUpdate : public EngineTest {
 protected:
  // The order matters: both key pairs come first, because publishing signs with the secret key. It
  // runs more than once in a test, since RunUpdate calls it again, and each time it makes new
  // keys, rewrites update.pub to match and publishes manifests signed anew.
  void SetUp() override {
    EngineTest::SetUp();
    platform::Result<verify::KeyPair> pair = verify::GenerateKeyPair();
    ASSERT_TRUE(pair.ok());
    key = std::make_unique<verify::KeyPair>(*pair);
    platform::Result<verify::KeyPair> other = verify::GenerateKeyPair();
    ASSERT_TRUE(other.ok());
    otherKey = std::make_unique<verify::KeyPair>(*other);
    t.Write("Program Files/Updater/update.pub", verify::WritePublicKeyFile(key->publicKey));
    // The installed versions decide what a check finds. The updater stands at 0.01, as its
    // manifest says, so the client has nothing to renew in itself; the viewer stands at 1.10
    // against a published 1.20, so viewer.exe is the one update.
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
    // An empty product leaves the <product> line out altogether, while extra is inserted as it
    // stands, which lets a test add a second <serial>, <expires> or <product> line. Whatever is
    // added comes before the digests and is covered by the signature.
    std::string text = entries + "<serial>" + serial + "\r\n" + (product.empty() ? "" : "<product>" + product + "\r\n") + extra;
    // One line for each file gives its name, its size in bytes and its SHA-256 in hex, for example
    // "<sha256>viewer.exe 18 " and the digest. An empty list gives a manifest without digests.
    for (const auto& [name, body] : files)
      text += "<sha256>" + name + " " + std::to_string(body.size()) + " " + verify::Sha256Hex(body) + "\r\n";
    return text;
  }
  // The comment that is signed along is a constant, with no clock in it. The tests that compare a
  // kept signature file with one made afresh need the same text and key to give the same bytes.
  std::string Signature(const std::string& manifest, const verify::SecretKey& by) {
    platform::Result<verify::SignatureFile> signature = verify::Sign(by, manifest, "timestamp:0\tfile:update.info");
    // EXPECT and not ASSERT, because the fatal macros return without a value and cannot be used in
    // a function that returns a string.
    EXPECT_TRUE(signature.ok());
    return verify::WriteSignatureFile(*signature);
  }
  // Both files are made from the same text and the publisher's key, so they agree. A test that
  // wants them to disagree calls this, or relies on SetUp having done so, and then serves one of
  // the two again.
  void Publish(const std::string& product, const std::string& manifest) {
    Serve(product, "update.info", manifest);
    Serve(product, "update.info.minisig", Signature(manifest, key->secretKey));
  }
  void PublishClient(const std::string& serial) {
    // Kept in a member so that a test can sign or serve exactly this text again. The body "client"
    // is only hashed here: with equal versions on both sides, updater.exe is not due for a
    // download.
    clientManifest = Manifest(kClient, "<ver>0.01\r\n<group_bin>\r\n<label>Client\r\n<bin>updater.exe 0.01\r\n",
                              {{"updater.exe", "client"}}, serial, "");
    Publish(kClient, clientManifest);
  }
  // The product argument changes only what the manifest says about itself; the folder it is served
  // from stays Viewer. With "Editor" the result is a correctly signed manifest for another product
  // at the viewer's URL.
  void PublishProduct(const std::string& serial, const std::string& extra, const std::string& product = "Viewer") {
    productManifest = Manifest(product, "<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.20\r\n",
                               {{"viewer.exe", kNewViewer}}, serial, extra);
    Publish("Viewer", productManifest);
    Serve("Viewer", "viewer.exe", kNewViewer);
  }

  // Check, download and installation as the flow controller runs them; the message
  // the run ends with ("" for success).
  std::string RunUpdate() {
    // Starting again from SetUp gives each run of a loop new keys, the old viewer.exe and good
    // manifests, whatever the run before it did to them.
    SetUp();
    // The trust anchor is loaded again because SetUp has just written a new update.pub. The attack
    // comes after it, so the tests that remove or replace the key pass only if the run looks at
    // the key file once more.
    doc->LoadTrustAnchor();
    attack();
    // A result of 1 means that the check found something to install. Any other result ends the run
    // before a download starts.
    if (RunCheckWorker(*doc) != 1 || doc->m_bError) return Error();
    doc->ApplySelection();
    FakeDownloadDialog* dialog = nullptr;
    std::thread worker = StartDownloadWorker(*doc, dialog);
    // The worker is waited for and joined before ui.downloadFailed is read, so that the worker's
    // outcome is settled by then and the thread is not still joinable when it goes out of scope,
    // which would terminate the process.
    dialog->WaitForEnd();
    worker.join();
    if (ui.downloadFailed) {
      // Cleared so that a later run in the same test does not take this failure for its own.
      ui.downloadFailed = 0;
      return Error();
    }
    doc->InstallSelected();
    // Installation reports failure through the document's error flag alone, so the flag is read
    // after InstallSelected and not before it.
    return doc->m_bError ? Error() : "";
  }

  // Exactly 18 bytes long. The expected messages that say "18 bytes" and the digest line written
  // by hand further down depend on that length.
  static constexpr const char* kNewViewer = "new viewer, signed";
  std::unique_ptr<verify::KeyPair> key;
  // A well-formed key pair that the device does not hold the public half of. What it signs is a
  // valid signature by the wrong signer, which is a different case from a damaged one.
  std::unique_ptr<verify::KeyPair> otherKey;
  std::string clientManifest;
  std::string productManifest;
  // RunUpdate calls this after SetUp, so what it serves or writes replaces the good state and is
  // not overwritten by it. The default does nothing, which makes a plain run the successful one.
  std::function<void()> attack = [] {};
  TempDevice outside;  // what lies beyond the device root
};

TEST_F(SignedUpdate, ASignedUpdateInstallsAndItsSerialIsRecorded) {
  EXPECT_EQ(RunUpdate(), "");
  EXPECT_EQ(t.Read("Program Files/Viewer/viewer.exe"), kNewViewer);
  // Both manifests are recorded, one line per server folder, although only the viewer had an
  // update: the client's own manifest was accepted as well.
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
  // The search goes on one character past the first notice, so it can only find a second one. Had
  // there been no first notice, npos + 1 wraps to 0 and the whole log is searched.
  EXPECT_EQ(log.find("accepted.serials was not there", notice + 1), std::string::npos) << log;
  EXPECT_FALSE(doc->UpdatesUnverified());
}

// Each row starts from a state that would update successfully and changes one aspect of it, so the
// expected message shows which rule refused it. Rows that republish use serial 20261216000001, one
// above the usual, or the usual one, so that age is not what stops them.
TEST_F(SignedUpdate, AttacksAreRefusedWithTheFileNamedAndNothingChanged) {
  struct Attack {
    const char* name;
    // The lambdas reach the fixture's members by reference and run after SetUp. They therefore
    // sign with the keys of the current run, not with those that existed when the table was built.
    std::function<void()> answer;
    // The start of the expected text after the common prefix. A row may stop early where the rest
    // is detail, as those ending in "has no valid signature: " do.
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
         // Ten past the first newline is the tenth character of the second line. XOR with 1 always
         // changes a character, so the damage does not depend on which key or signature this run
         // happened to produce.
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
         // The empty file list leaves out the <sha256> line, while the signature is good and the
         // serial is newer. The missing digest is then the only reason to refuse viewer.exe.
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
         // The second line gives the same folder the serial 1. If the last line won, it would
         // lower the accepted serial from 20270101000000 to 1 and let older manifests in, so a
         // repeated folder makes the whole record unreadable.
         t.Write("Program Files/Updater/accepted.serials",
                 "20270101000000 /auto_update/Viewer/\n1 /auto_update/Viewer/\n");
       },
       "accepted.serials cannot be read as serials: line 2 names a folder a second time;"},
      {"key replaced by a dangling link",
       [&] {
         // The key file has to go first, because create_symlink fails when something already has
         // that name.
         std::filesystem::remove(t.Host("Program Files/Updater/update.pub"));
         std::filesystem::create_symlink("nowhere.pub", t.Host("Program Files/Updater/update.pub"));
       },
       "update.pub cannot be read: "},
      {"key replaced by a link out of the device",
       [&] {
         // The target is a well-formed public key, so the refusal is due to where the link leads
         // and not to what it holds.
         outside.Write("update.pub", verify::WritePublicKeyFile(otherKey->publicKey));
         std::filesystem::remove(t.Host("Program Files/Updater/update.pub"));
         std::filesystem::create_symlink(outside.Host("update.pub"), t.Host("Program Files/Updater/update.pub"));
       },
       "update.pub cannot be read: "},
      {"key deleted on a device that took verified updates",
       [&] {
         // The serial record is what turns a missing key into a refusal. Without it, the same
         // missing key and the same kind of manifest are accepted as an unverified update, as
         // WithoutAKeyTheRoadIsTheUnsignedOne shows.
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
    // Only as many characters as the row gives are compared: for the swapped body, 23 of the
    // prefix and 44 of the message. A shorter actual message is returned whole by substr and fails
    // the comparison instead of throwing.
    EXPECT_EQ(message.substr(0, refused.size() + std::string(a.message).size()), refused + a.message) << a.name;
    EXPECT_EQ(t.Read("Program Files/Viewer/viewer.exe"), "old viewer") << a.name;
    // The version list has to stay as well as the file. If it said 1.20 beside the old viewer.exe,
    // the next check would take the update for installed.
    EXPECT_EQ(t.Read("Program Files/Viewer/version.info"), "<VER>0.01\r\n<FILE>viewer.exe\t1.10\r\n") << a.name;
    // A body that was refused must not stay behind in the download folder either.
    EXPECT_EQ(t.Listing().find("Windows/Temp/viewer.exe"), std::string::npos) << a.name;
    EXPECT_FALSE(doc->UpdatesUnverified()) << a.name;
    // SetUp does not write this file, so a record left by one row would reach the next: an
    // accepted serial of 20270101000000 would make the later manifests of 2026 look like
    // rollbacks. Where no record exists, remove simply returns false.
    std::filesystem::remove(t.Host("Program Files/Updater/accepted.serials"));
    // Where a row left a symbolic link, remove takes away the link itself and not the file it
    // points to.
    std::filesystem::remove(t.Host("Program Files/Updater/update.pub"));  // the next row's set-up writes it
  }
}

// A publisher that writes patches adds a line for each: a client that does not use them
// verifies the signature over them and installs the whole file, never asking for a patch.
TEST_F(SignedUpdate, PatchLinesLeaveTheWholeFileRoad) {
  const std::string patchName = "update.patch.viewer.exe.0123456789abcdef.fedcba9876543210";
  const std::string patch = "patch bytes this client never asks for";
  attack = [&] {
    // The hook is used here to publish, not to attack. The <patch> line names the file, the digest
    // of the body it starts from, the patch, and the patch's size and digest.
    PublishProduct("20261216000000", "<patch>viewer.exe " + verify::Sha256Hex("old viewer") + " " + patchName + " " +
                                         std::to_string(patch.size()) + " " + verify::Sha256Hex(patch) + "\r\n");
    // The patch is really there to be fetched, so the count of 0 below means that the client did
    // not ask for it.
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
    // The removal belongs inside the hook because RunUpdate calls SetUp, which writes update.pub
    // again.
    std::filesystem::remove(t.Host("Program Files/Updater/update.pub"));
    ServeAs("Viewer", "update.info.minisig", {404, "", Mode::Normal});
    // This manifest has no serial, product or digest line. Each of the rules that demand one
    // applies to signed manifests, so here the update goes through.
    Serve("Viewer", "update.info", "<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.20\r\n");
  };
  EXPECT_EQ(RunUpdate(), "");
  EXPECT_EQ(t.Read("Program Files/Viewer/viewer.exe"), kNewViewer);
  // An unverified update must leave no serial record. If it did, the next run would find a record
  // without a key and refuse, as for a device that had taken verified updates.
  EXPECT_FALSE(t.Exists("Program Files/Updater/accepted.serials"));
  EXPECT_TRUE(doc->UpdatesUnverified());
}

// Without a key nothing vouches for the manifest, but the digests it lists still catch a
// body that changed on its way.
TEST_F(SignedUpdate, WithoutAKeyListedDigestsStillCatchACorruptedBody) {
  // The messages say "listed" where the signed road says "signed", because nobody vouches for
  // these digests. They are compared in full, not as prefixes.
  struct Corruption {
    const char* name;
    std::string body;
    const char* message;
  };
  std::string flipped = kNewViewer;
  // The character at index 3 is the space, 0x20, so the XOR turns it into a zero byte. std::string
  // keeps that byte and the length stays 18, which leaves only the digest to notice the change.
  flipped[3] ^= 0x20;
  const Corruption corruptions[] = {
      {"one byte changed, same size", flipped, "Error, update refused: viewer.exe does not match its listed digest."},
      {"a longer body", std::string(kNewViewer) + "!",
       "Error, update refused: viewer.exe is not of its listed size (18 bytes; the server announced 19)."},
  };
  for (const Corruption& c : corruptions) {
    // The loop needs no clean-up between rows: SetUp restores the key and the good files, and the
    // road without a key writes no serial record.
    attack = [&] {
      std::filesystem::remove(t.Host("Program Files/Updater/update.pub"));
      ServeAs("Viewer", "update.info.minisig", {404, "", Mode::Normal});
      Serve("Viewer", "update.info",
            "<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.20\r\n<sha256>viewer.exe 18 " +
                verify::Sha256Hex(kNewViewer) + "\r\n");
      // Served after SetUp has published the good body, which it replaces. The digest line above
      // still describes kNewViewer, so body and list disagree.
      Serve("Viewer", "viewer.exe", c.body);
    };
    EXPECT_EQ(RunUpdate(), c.message) << c.name;
    EXPECT_EQ(t.Read("Program Files/Viewer/viewer.exe"), "old viewer") << c.name;
    EXPECT_EQ(t.Read("Program Files/Viewer/version.info"), "<VER>0.01\r\n<FILE>viewer.exe\t1.10\r\n") << c.name;
    EXPECT_EQ(t.Listing().find("Windows/Temp/viewer.exe"), std::string::npos) << c.name;
  }
}

}  // namespace

namespace {

// The last accepted manifest of each server folder is kept with its validators; a check
// asks whether it changed. What comes back from the kept copy is never trusted: it
// passes every rule a fresh manifest does, and one that fails is discarded and the
// manifest asked for again without validators.
class KeptManifestCheck : public SignedUpdate {
 protected:
  void SetUp() override {
    // The base set-up makes the keys and manifests and serves them without ETags; the same texts
    // are then served again with them.
    SignedUpdate::SetUp();
    PublishWithValidators(kClient, clientManifest);
    PublishWithValidators("Viewer", productManifest);
  }

  // ETags named after the bytes, as a server names a version of a file.
  void PublishWithValidators(const std::string& product, const std::string& manifest, const verify::SecretKey* by = nullptr) {
    // A null key means the publisher's. The manifest and its signature get separate ETags, each
    // from its own bytes, so one can change without the other.
    ServeAs(product, "update.info", Versioned(manifest));
    ServeAs(product, "update.info.minisig", Versioned(Signature(manifest, by ? *by : key->secretKey)));
  }
  static TestHttpServer::Response Versioned(const std::string& body) {
    TestHttpServer::Response response(200, body);
    // The first 16 hex digits of the body's digest, in the quotes that HTTP requires of an ETag.
    // Equal bodies get equal tags however often they are served, so serving the same text again
    // still counts as unchanged.
    response.etag = "\"" + verify::Sha256Hex(body).substr(0, 16) + "\"";
    response.ranges = true;  // answers If-None-Match
    return response;
  }

  // A check by a new run of the client on the same device: the result and the message.
  std::pair<int, std::string> Check() {
    engine::DocumentOptions options;
    options.timing = {0, 0, 0, 0};
    // A new document carries nothing over in memory, so whatever a second check knows of the first
    // comes from files on the device. Check does not download or install: viewer.exe stays at 1.10
    // and each later check can find the same update again.
    doc = std::make_unique<CUpdaterDoc>(t.device(), strings, ui, u"-app=Viewer -path=\\Program Files\\Viewer",
                                        std::move(options));
    EXPECT_TRUE(doc->OnNewDocument());
    const int result = RunCheckWorker(*doc);
    return {result, doc->m_bError ? Error() : ""};
  }

  std::string Kept(const std::string& product, const std::string& file) {
    // The folder's name is the server path with its inner slash turned into a dash, such as
    // auto_update-Viewer. It holds three files: manifest, signature and record. An absent file
    // reads as "", the same as an empty one.
    const std::string path = "Program Files/Updater/updater.cache/manifests/auto_update-" + product + "/" + file;
    return t.Exists(path) ? t.Read(path) : "";
  }

  // The requests for a product's manifest since `from`: true for each conditional one.
  std::vector<bool> ManifestRequests(size_t from, const std::string& product = "Viewer") {
    std::vector<bool> conditional;
    const std::vector<std::string> heads = server.Requests();
    // The caller takes from as the number of requests before a check, so only that check is
    // counted. The space after update.info in the search text keeps requests for
    // update.info.minisig out.
    for (size_t i = from; i < heads.size(); ++i)
      if (heads[i].find("GET /auto_update/" + product + "/update.info ") != std::string::npos)
        conditional.push_back(heads[i].find("If-None-Match:") != std::string::npos);
    return conditional;
  }
};

TEST_F(KeptManifestCheck, AnUnchangedManifestIsReadFromTheKeptCopyAfterEveryRule) {
  ASSERT_EQ(Check(), std::make_pair(1, std::string()));
  EXPECT_EQ(Kept("Viewer", "manifest"), productManifest);
  EXPECT_EQ(Kept("Viewer", "signature"), Signature(productManifest, key->secretKey));
  EXPECT_NE(Kept(kClient, "record"), "");

  // The record as the client itself wrote it, with the server's address, sizes, digests and ETags.
  // Each row starts from this text.
  const std::string keptRecord = Kept("Viewer", "record");
  const std::string tampered = productManifest + "<bin>extra.dll 1.00\r\n";
  auto rewriteKept = [&](const std::string& manifest) {
    // An attacker on the device rewrites the copy and the digest that guards it.
    std::string record = keptRecord;
    // Only the size and digest lines are replaced; the ETag after them stays. The copy then looks
    // intact and the server still answers that nothing changed, so the signature is what has to
    // expose it.
    const size_t at = record.find("manifest-size ");
    const size_t end = record.find("manifest-etag");
    record.replace(at, end - at, "manifest-size " + std::to_string(manifest.size()) + "\nmanifest-sha256 " +
                                     verify::Sha256Hex(manifest) + "\n");
    t.Write("Program Files/Updater/updater.cache/manifests/auto_update-Viewer/manifest", manifest);
    t.Write("Program Files/Updater/updater.cache/manifests/auto_update-Viewer/record", record);
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    // A copy that is damaged by its own record is dropped before anything is sent, which gives
    // {false}. One that looks intact but fails a later rule costs a conditional request and then a
    // plain one, {true, false}.
    std::vector<bool> asked;  // the product manifest's requests: conditional or plain
    const char* message;      // "" for a check that finds the update
  };
  const Case cases[] = {
      {"unchanged: the server answers 304", [] {}, {true}, ""},
      {"the kept copy damaged: discarded, asked plainly",
       [&] { t.Write("Program Files/Updater/updater.cache/manifests/auto_update-Viewer/manifest", tampered); },
       {false}, ""},
      {"the kept record damaged: discarded, asked plainly",
       [&] { t.Write("Program Files/Updater/updater.cache/manifests/auto_update-Viewer/record", "rubbish\n"); },
       {false}, ""},
      {"the kept copy and its record rewritten: its signature fails, asked plainly", [&] { rewriteKept(tampered); },
       {true, false}, ""},
      {"the kept signature swapped for another key's",
       [&] {
         const std::string other = Signature(productManifest, otherKey->secretKey);
         std::string record = keptRecord;
         // The record is made to agree with the swapped signature, so size and digest pass and the
         // check gets as far as the key.
         const size_t at = record.find("signature-size ");
         const size_t end = record.find("signature-etag");
         record.replace(at, end - at, "signature-size " + std::to_string(other.size()) + "\nsignature-sha256 " +
                                          verify::Sha256Hex(other) + "\n");
         t.Write("Program Files/Updater/updater.cache/manifests/auto_update-Viewer/signature", other);
         t.Write("Program Files/Updater/updater.cache/manifests/auto_update-Viewer/record", record);
       },
       {true, false}, ""},
      {"a copy kept from another server: discarded, asked plainly",
       [&] {
         std::string record = keptRecord;
         record.replace(record.find("http://"), 7, "http://elsewhere.");
         t.Write("Program Files/Updater/updater.cache/manifests/auto_update-Viewer/record", record);
       },
       {false}, ""},
      // Intact, but the rules now refuse it: asked again, and refused as a fresh one is.
      {"the kept copy's serial is now lower than the accepted one",
       [&] { t.Write("Program Files/Updater/accepted.serials", "20270101000000 /auto_update/Viewer/\n"); },
       {true, false},
       "Error, update refused: update.info of Viewer is older than the one accepted before (serial 20261216000000, "
       "accepted 20270101000000)."},
      // Last, as it changes what the server serves. The manifest unchanged since the kept copy, the signature beside it already of a
      // later one (a publication under way, or a cache that holds them apart): the
      // signature kept under the manifest's digest pairs them.
      {"unchanged, beside a signature of another moment: paired by the manifest's digest",
       [&] {
         // The kept signature too, which the row before discarded with its copy.
         t.Write("Program Files/Updater/updater.cache/manifests/auto_update-Viewer/signature",
                 Signature(productManifest, key->secretKey));
         // This text is signed but never served, so update.info and update.info.minisig do not
         // belong together.
         const std::string later = productManifest + "<bin>later.dll 1.00\r\n";
         ServeAs("Viewer", "update.info.minisig", Versioned(Signature(later, key->secretKey)));
         Serve("Viewer", "update.by-hash/" + verify::Sha256Hex(productManifest) + ".minisig",
               Signature(productManifest, key->secretKey));
       },
       {true}, ""},
  };
  for (const Case& c : cases) {
    // Puts the good manifest back, and the next line the record exactly as first written. The
    // signature file is not restored, so a row that needs it after a refused one writes it itself.
    rewriteKept(productManifest);
    t.Write("Program Files/Updater/updater.cache/manifests/auto_update-Viewer/record", keptRecord);
    // Undoes a higher serial from an earlier row. An equal serial is not a rollback, so the same
    // manifest passes again.
    t.Write("Program Files/Updater/accepted.serials",
            "20261216000000 /auto_update/DI2003_vudazid_Ode_300/\n20261216000000 /auto_update/Viewer/\n");
    c.change();
    // Counted after the change and just before the check, so that only this check's requests are
    // compared.
    const size_t before = server.Requests().size();
    const auto [result, message] = Check();
    EXPECT_EQ(message, c.message) << c.what;
    EXPECT_EQ(ManifestRequests(before), c.asked) << c.what;
    if (*c.message != '\0') {
      EXPECT_EQ(result, 2) << c.what;
      EXPECT_EQ(Kept("Viewer", "record"), "") << c.what << ": a copy that failed is not kept";
      continue;
    }
    // Exactly as with a fresh manifest: the update is found, its size from the signed line.
    EXPECT_EQ(result, 1) << c.what;
    // Fatal, because the lines below go through the pointer and to its first element.
    ASSERT_NE(doc->m_pUpdateList, nullptr) << c.what;
    ASSERT_EQ(doc->m_pUpdateList->GetCount(), 1u) << c.what;
    EXPECT_EQ(doc->m_pUpdateList->GetAt(0).m_strName, u"viewer.exe") << c.what;
    EXPECT_EQ(doc->m_pUpdateList->GetAt(0).m_nSize, static_cast<std::int64_t>(std::string(kNewViewer).size())) << c.what;
    // The working copy is written even when the server sent no body, and it holds the signed text,
    // not the altered one.
    EXPECT_EQ(t.Read("Windows/Temp/update.info"), productManifest) << c.what;
    EXPECT_EQ(Kept("Viewer", "manifest"), productManifest) << c.what;
  }
}

TEST_F(KeptManifestCheck, TheKeptCopyFollowsWhatWasAccepted) {
  ASSERT_EQ(Check(), std::make_pair(1, std::string()));
  // Copied because PublishProduct overwrites productManifest further down.
  const std::string first = productManifest;

  // A newer manifest that is refused leaves the kept copy as it was.
  const std::string forged = Manifest("Viewer", "<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.30\r\n",
                                      {{"viewer.exe", kNewViewer}}, "20261216000002", "");
  // The forged manifest has a product, digests and a newer serial, all in order; only the signer
  // is wrong.
  PublishWithValidators("Viewer", forged, &otherKey->secretKey);
  EXPECT_EQ(Check().first, 2);
  EXPECT_NE(Error().find("has no valid signature"), std::string::npos) << Error();
  EXPECT_EQ(Kept("Viewer", "manifest"), first);
  EXPECT_EQ(Kept("Viewer", "signature"), Signature(first, key->secretKey));

  // A newer manifest that is accepted replaces it, with its own validators.
  PublishProduct("20261216000001", "");
  // PublishProduct has just served the files without ETags, and without those there would be no
  // validators to keep.
  PublishWithValidators("Viewer", productManifest);
  // Serial 20261216000001 is lower than the 20261216000002 of the forged manifest. It is accepted
  // only if a refused manifest leaves no trace in the serial record.
  ASSERT_EQ(Check(), std::make_pair(1, std::string()));
  EXPECT_EQ(Kept("Viewer", "manifest"), productManifest);
  EXPECT_NE(Kept("Viewer", "record").find(Versioned(productManifest).etag), std::string::npos) << Kept("Viewer", "record");

  // A manifest whose targets the check refuses is not kept either.
  const std::string aimed = Manifest("Viewer", "<group_bin>\r\n<label>Programs\r\n<bin>version.info 9.99\r\n",
                                     {{"version.info", "x"}}, "20261216000003", "");
  // Signed by the publisher and newer, this one is refused for the file it would install:
  // version.info is where the client reads the installed versions from.
  PublishWithValidators("Viewer", aimed);
  EXPECT_EQ(Check().first, 2);
  EXPECT_EQ(Kept("Viewer", "manifest"), productManifest);
}

TEST_F(KeptManifestCheck, AServerWithoutValidatorsIsAskedPlainly) {
  // Serves the same manifests again without ETags, in place of those from SetUp.
  Publish(kClient, clientManifest);
  Publish("Viewer", productManifest);
  ASSERT_EQ(Check(), std::make_pair(1, std::string()));
  EXPECT_EQ(Kept("Viewer", "record"), "");
  const size_t before = server.Requests().size();
  ASSERT_EQ(Check(), std::make_pair(1, std::string()));
  // With no validators to send back, the second check has to fetch both manifests whole, and it
  // still finds the update.
  EXPECT_EQ(ManifestRequests(before), std::vector<bool>{false});
  EXPECT_EQ(ManifestRequests(before, kClient), std::vector<bool>{false});
}

}  // namespace
