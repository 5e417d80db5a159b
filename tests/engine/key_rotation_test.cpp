// Key rotation on the device: each row is a device that holds today's update.pub (or a
// key set it took before) and a loopback server that publishes key sets and a signed
// manifest, as a publisher or an attacker would. The device walks the chain, takes
// releases signed by the newest set's release key, and refuses every broken step with
// what failed named; what it keeps is only what it took.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "tests/engine/engine_fixture.h"
#include "tests/engine/engine_runs.h"
#include "updater/verify/digest.h"
#include "updater/verify/key_set.h"
#include "updater/verify/signature.h"

namespace {

// This one string is both the folder under /auto_update/ and the `<product>` value of the client's
// manifest, so the two cannot drift apart.
constexpr const char* kClient = "DI2003_vudazid_Ode_300";
constexpr const char* kNewViewer = "new viewer, signed";
using verify::KeyPair;
using verify::KeySet;

KeyPair NewKey() {
  platform::Result<KeyPair> pair = verify::GenerateKeyPair();
  EXPECT_TRUE(pair.ok());
  return *pair;
}

// The engine fixture's options: no pauses, retries at once.
struct Options : EngineTest {
  // Road is not a test fixture, so it reaches TestOptions() through this public static wrapper. No
  // Options object is ever made: gtest leaves TestBody() pure virtual, and a static call needs no
  // instance.
  static engine::DocumentOptions Get() { return TestOptions(); }
};

// One device and one server for one row.
struct Road {
  // The order of these members matters. `strings` is built from the server's address, so the
  // server must come first, and `doc` comes last so that it is destroyed while the device, strings
  // and ui it was given still exist.
  TestHttpServer server;
  TempDevice t;
  StringTable strings{server.address()};
  FakeUi ui;
  std::unique_ptr<CUpdaterDoc> doc;

  // The device starts with update.pub alone and no update.keys; a row that needs a kept set writes
  // one afterwards. The client is at 0.01, the version its manifest also lists, while the viewer
  // is at 1.10 against a published 1.20, so the viewer is the one thing to update.
  Road(const KeyPair& today) {
    t.MakeFolder("Windows/Temp");
    t.Write("Program Files/Updater/update.pub", verify::WritePublicKeyFile(today.publicKey));
    t.Write("Program Files/Updater/version.info", "<VER>0.01\r\n<FILE>updater.exe\t0.01\r\n");
    t.Write("Program Files/Viewer/version.info", "<VER>0.01\r\n<FILE>viewer.exe\t1.10\r\n");
    t.Write("Program Files/Viewer/viewer.exe", "old viewer");
  }

  void Serve(const std::string& path, std::string body) { server.SetFile("/auto_update/" + path, std::move(body)); }

  void PublishSet(const KeySet& set, const std::vector<const KeyPair*>& signers) {
    // The text is formatted once and passed on, so the bytes served are exactly the bytes signed.
    const std::string text = verify::FormatKeySet(set);
    PublishSetText(set.version, text, signers);
  }
  // The folder's version is separate from the one inside the text, which lets a row serve, say,
  // version 3 under key_sets/2/. A failed ASSERT here leaves only this function, not the calling
  // test.
  void PublishSetText(std::uint64_t version, const std::string& text, const std::vector<const KeyPair*>& signers) {
    const std::string folder = "key_sets/" + std::to_string(version) + "/";
    Serve(folder + "update.keys", text);
    for (const KeyPair* key : signers) {
      platform::Result<std::string> signature = verify::SignKeySet(key->secretKey, text, 1797422400);
      ASSERT_TRUE(signature.ok());
      // Each signature is a file of its own, named by the signer's key id, so several signers of
      // one set do not overwrite each other.
      Serve(folder + verify::KeyIdText(key->publicKey.keyId) + ".minisig", *signature);
    }
  }

  static std::string Signature(const std::string& bytes, const KeyPair& by) {
    platform::Result<verify::SignatureFile> signature = verify::Sign(by.secretKey, bytes, "timestamp:1797422400\tfile:update.info");
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
    // void.
    EXPECT_TRUE(signature.ok());
    return verify::WriteSignatureFile(*signature);
  }
  // Both manifests; update.info.minisig by `forTodaysClients`, the release key's
  // signature beside it by `release` (none when null), which the manifest then announces.
  void Publish(const KeyPair& forTodaysClients, const KeyPair* release) {
    auto manifest = [&](const std::string& product, const std::string& entries, const std::string& name,
                        const std::string& body) {
      // Size and digest are computed from the body itself. The release-signature line is part of
      // the text that gets signed, so it has to be in place before either signature is made.
      return entries + "<serial>20261216000000\r\n<product>" + product + "\r\n<sha256>" + name + " " +
             std::to_string(body.size()) + " " + verify::Sha256Hex(body) + "\r\n" +
             (release ? "<release-signature>update.info.release.minisig\r\n" : "");
    };
    // No updater.exe is served for this entry: its 0.01 equals the installed version, so a run has
    // no reason to download it.
    const std::string client =
        manifest(kClient, "<ver>0.01\r\n<group_bin>\r\n<label>Client\r\n<bin>updater.exe 0.01\r\n", "updater.exe", "client");
    const std::string product =
        manifest("Viewer", "<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.20\r\n", "viewer.exe", kNewViewer);
    for (const auto& [folder, text] : {std::pair{std::string(kClient), client}, std::pair{std::string("Viewer"), product}}) {
      Serve(folder + "/update.info", text);
      Serve(folder + "/update.info.minisig", Signature(text, forTodaysClients));
      // A null `release` only skips this step; it does not remove a release signature that an
      // earlier Publish put on the same server.
      if (release) Serve(folder + "/update.info.release.minisig", Signature(text, *release));
    }
    Serve("Viewer/viewer.exe", kNewViewer);
  }

  // Check, download and installation; the message the run ends with ("" for success).
  std::string Run() {
    // Each call makes a new document over the same device, server and ui, so calling Run twice
    // stands for starting the program again later.
    doc = std::make_unique<CUpdaterDoc>(t.device(), strings, ui, u"-app=Viewer -path=\\Program Files\\Viewer",
                                        Options::Get());
    if (!doc->OnNewDocument()) return "the document did not start";
    auto error = [&] { return platform::Narrow(doc->m_strError); };
    if (RunCheckWorker(*doc) != 1 || doc->m_bError) return error();
    doc->ApplySelection();
    // StartDownloadWorker fills this pointer in through its reference parameter, so it may be used
    // only after that call.
    FakeDownloadDialog* dialog = nullptr;
    std::thread worker = StartDownloadWorker(*doc, dialog);
    dialog->WaitForEnd();
    // The join comes before any return and before the results are read: destroying a joinable
    // std::thread terminates the program, and until the join the worker may still be writing to
    // doc and ui.
    worker.join();
    if (ui.downloadFailed) return error();
    doc->InstallSelected();
    return doc->m_bError ? error() : "";
  }

  // The version of the set the device keeps; 0: none but update.pub.
  std::uint64_t KeptVersion() {
    if (!t.Exists("Program Files/Updater/update.keys")) return 0;
    const platform::Result<KeySet> set = verify::ParseKeySet(t.Read("Program Files/Updater/update.keys"));
    // 999 stands for a file that is there but does not parse, which keeps a damaged set apart from
    // both a missing one (0) and a real version.
    return set.ok() ? set->version : 999;
  }
};

class KeyRotation : public ::testing::Test {
 protected:
  // The keys belong to the test object, so they are new for each test but shared by all rows of
  // the table. Sets and signer lists point at them, which is valid for as long as the test runs.
  KeyPair today = NewKey(), r1 = NewKey(), r2 = NewKey(), r3 = NewKey(), r4 = NewKey(), b2 = NewKey(),
          b3 = NewKey(), b4 = NewKey(), stranger = NewKey();

  static KeySet Set(std::uint64_t version, std::uint32_t threshold, const std::vector<const KeyPair*>& roots,
                    const std::vector<const KeyPair*>& releases) {
    KeySet set;
    set.version = version;
    set.threshold = threshold;
    for (const KeyPair* key : roots) set.roots.push_back(key->publicKey);
    for (const KeyPair* key : releases) set.releases.push_back(key->publicKey);
    return set;
  }
  // The first published set is version 2 because a device with only update.pub counts as version 1
  // with a threshold of 1. Here any two of the three roots suffice.
  KeySet Two() { return Set(2, 2, {&r1, &r2, &r3}, {&b2}); }
  KeySet Three() { return Set(3, 2, {&r1, &r2, &r4}, {&b3}); }  // r3 lost: r1 and r2 carry it
  // The roots are those of Three() and only the release key changes.
  KeySet Four() { return Set(4, 2, {&r1, &r2, &r4}, {&b4}); }
};

TEST_F(KeyRotation, TheChainIsWalkedAndEveryBrokenStepIsRefusedByName) {
  const std::string refused = "Error, update refused: ";
  struct Row {
    const char* name;
    std::function<void(Road&)> serve;
    // For a refusal this is a part of the message to be found anywhere in it, not the whole text.
    const char* message;  // "" : installed
    std::uint64_t keptVersion;
  };
  const Row rows[] = {
      {"one rotation while today's clients are served: both signatures beside the manifest",
       [&](Road& r) {
         // `today` meets version 1's threshold of 1, and r1 with r3 meet set 2's own threshold of
         // 2. A new set has to satisfy both counts.
         r.PublishSet(Two(), {&today, &r1, &r3});
         r.Publish(today, &b2);
       },
       "", 2},
      {"after the transition: update.info.minisig by the new release key alone",
       [&](Road& r) {
         r.PublishSet(Two(), {&today, &r1, &r2});
         r.Publish(b2, nullptr);
       },
       "", 2},
      {"offline through three changes of the set, then one run",
       [&](Road& r) {
         r.PublishSet(Two(), {&today, &r1, &r2});
         r.PublishSet(Three(), {&r1, &r2});
         // r4 became a root only in set 3, so this step holds only if set 4 is checked against set
         // 3 and not against the set 2 that came before it: there r1 alone would count, 1 of 2.
         r.PublishSet(Four(), {&r1, &r4});
         r.Publish(b4, &b4);
       },
       "", 4},
      {"a set that loses one of three root keys, recovered with the other two",
       [&](Road& r) {
         r.t.Write("Program Files/Updater/update.keys", verify::FormatKeySet(Two()));
         r.PublishSet(Three(), {&r1, &r2});
         r.Publish(b3, &b3);
       },
       "", 3},
      {"an unknown key's signature beside a valid one: no newer set, today's key serves",
       [&](Road& r) { r.Publish(today, &stranger); }, "", 0},
      {"an object store's 403 for a set it does not hold ends the walk as a 404 does",
       [&](Road& r) {
         r.server.Set("/auto_update/key_sets/2/update.keys", {403, "", TestHttpServer::Mode::Normal});
         r.Publish(today, &stranger);
       },
       "", 0},
      {"a server failing the set's request fails the check, naming it",
       [&](Road& r) {
         // Unlike 403 and 404, a 500 does not say that the set is absent, so the walk may not end
         // there as if the device were up to date.
         r.server.Set("/auto_update/key_sets/2/update.keys", {500, "", TestHttpServer::Mode::Normal});
         r.Publish(today, &stranger);
       },
       "the server's key set could not be fetched: ", 0},
      {"a manifest signed by a retired key",
       [&](Road& r) {
         r.t.Write("Program Files/Updater/update.keys", verify::FormatKeySet(Two()));
         r.Publish(today, nullptr);
       },
       "which is not a release key of the device's key set version 2", 2},
      {"a retired release key after a walk: the device took set 2 and refuses today's key",
       [&](Road& r) {
         r.PublishSet(Two(), {&today, &r1, &r2});
         // Set 2 is sound and is kept although the manifest is then refused, hence the expected
         // version 2 beside an error.
         r.Publish(today, &stranger);
       },
       "which is not a release key of the device's key set version 2", 2},
      {"a set signed by fewer than the threshold of the old set",
       [&](Road& r) {
         // The three new roots more than meet set 2's own threshold; only the missing signature by
         // `today` makes the count 0 of 1.
         r.PublishSet(Two(), {&r1, &r2, &r3});
         r.Publish(b2, &b2);
       },
       "the server's key set version 2 is signed by 0 of the root keys of the device's version 1, which asks for 1", 0},
      {"a set signed by fewer than its own threshold",
       [&](Road& r) {
         // The reverse case: `today` satisfies version 1 but is no root of set 2, so r1 alone
         // counts there, 1 of 2.
         r.PublishSet(Two(), {&today, &r1});
         r.Publish(b2, &b2);
       },
       "the server's key set version 2 is signed by 1 of the root keys of its own, which asks for 2", 0},
      {"a set that skips a version",
       [&](Road& r) {
         r.PublishSetText(2, verify::FormatKeySet(Three()), {&today, &r1, &r2});
         r.Publish(b3, &b3);
       },
       "the server's key set version 3 skips a version: the device holds version 1", 0},
      {"an older set served again",
       [&](Road& r) {
         r.t.Write("Program Files/Updater/update.keys", verify::FormatKeySet(Three()));
         // The device holds version 3 and asks for 4, where set 2's text waits. r1 and r2 are
         // roots of set 3 as well, so the signatures would pass and the version number alone has
         // to stop it.
         r.PublishSetText(4, verify::FormatKeySet(Two()), {&r1, &r2, &today});
         // The manifest is signed by a key the device does not know, which is what makes it ask
         // for a newer set at all.
         r.Publish(stranger, &stranger);
       },
       "the server's key set version 2 is not newer than the device's version 3", 3},
      {"a set signed by a retired root with one current one",
       [&](Road& r) {
         r.t.Write("Program Files/Updater/update.keys", verify::FormatKeySet(Three()));
         // r3 left the roots with set 3, so of these two signers only r1 counts, 1 of 2.
         r.PublishSet(Four(), {&r3, &r1});
         r.Publish(b4, &b4);
       },
       "the server's key set version 4 is signed by 1 of the root keys of the device's version 3", 3},
      {"the kept key set damaged: never update.pub in its place",
       [&](Road& r) {
         r.t.Write("Program Files/Updater/update.keys", "updater key set\nversion 2\n");
         // update.pub would accept this manifest, so the refusal shows that the device did not
         // fall back to it.
         r.Publish(today, nullptr);
       },
       "update.keys cannot be read as a key set: the key set has no \"threshold K\"", 999},
  };
  for (const Row& row : rows) {
    // A new server and device for each row, so no kept set or served file reaches the next one.
    Road road(today);
    row.serve(road);
    const std::string message = road.Run();
    if (std::string(row.message).empty()) {
      EXPECT_EQ(message, "") << row.name;
      EXPECT_EQ(road.t.Read("Program Files/Viewer/viewer.exe"), kNewViewer) << row.name;
    } else {
      EXPECT_EQ(message.substr(0, refused.size()), refused) << row.name << ": " << message;
      EXPECT_NE(message.find(row.message), std::string::npos) << row.name << ": " << message;
      // A refusal must also leave the installed program untouched, not merely report an error.
      EXPECT_EQ(road.t.Read("Program Files/Viewer/viewer.exe"), "old viewer") << row.name;
    }
    EXPECT_EQ(road.KeptVersion(), row.keptVersion) << row.name;
  }
}

// A device that took a set asks for no set again until a signature names a key it does
// not know: a check costs what it cost before.
TEST_F(KeyRotation, ASetIsAskedForOnlyWhenASignatureNamesAnUnknownKey) {
  Road road(today);
  road.PublishSet(Two(), {&today, &r1, &r2});
  road.Publish(b2, &b2);
  ASSERT_EQ(road.Run(), "");
  const auto setRequests = [&] {
    size_t n = 0;
    for (const std::string& path : road.server.RequestedPaths()) n += path.find("/key_sets/") != std::string::npos;
    return n;
  };
  // Without this, a counter that matched no path would let the comparison below pass as 0 equal to
  // 0.
  EXPECT_GT(setRequests(), 0u);
  const size_t before = setRequests();
  // The first run installed 1.20; putting 1.10 back gives the second run the same update to check,
  // download and install.
  road.t.Write("Program Files/Viewer/version.info", "<VER>0.01\r\n<FILE>viewer.exe\t1.10\r\n");
  ASSERT_EQ(road.Run(), "");
  EXPECT_EQ(setRequests(), before);
}

// The release key's signature is asked for only where the manifest says it has one: a
// server of one key costs no request more, and one that signs with release keys is asked
// in the check's round from the check after.
TEST_F(KeyRotation, TheReleaseSignatureIsAskedForOnlyWhereTheManifestHasOne) {
  Road road(today);
  const auto releaseRequests = [&] {
    size_t n = 0;
    for (const std::string& path : road.server.RequestedPaths()) n += path.ends_with("/update.info.release.minisig");
    return n;
  };
  road.Publish(today, nullptr);
  ASSERT_EQ(road.Run(), "");
  // The second run matters because a device that had learned of a release signature would ask for
  // it from the next check on; here none was announced, so the count stays at 0.
  ASSERT_EQ(road.Run(), "");
  EXPECT_EQ(releaseRequests(), 0u);

  // The same key signs both files, so what changes for the device is the announcement in the
  // manifest and not whom it trusts.
  road.Publish(today, &today);
  road.t.Write("Program Files/Viewer/version.info", "<VER>0.01\r\n<FILE>viewer.exe\t1.10\r\n");
  ASSERT_EQ(road.Run(), "");
  const size_t first = releaseRequests();
  EXPECT_GE(first, 1u);  // once the product's manifest said so
  ASSERT_EQ(road.Run(), "");
  // The server's request list keeps growing, so a count above `first` means that the second check
  // asked again.
  EXPECT_GT(releaseRequests(), first);
}

}  // namespace
