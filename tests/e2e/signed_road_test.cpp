// The whole road with signatures: a device that holds the publisher's public key takes
// updates signed by the publisher, and also what the minisign program signed, and
// nothing else.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e/road_fixture.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kClient = "DI2003_vudazid_Ode_300";

class SignedRoad : public RoadTest {
 protected:
  ProgramRun PublishSigned(const std::string& product, const std::string& release, const std::string& layout,
                           const std::string& version, const std::string& secretKey) {
    std::vector<std::string> args{"--release", work.Host(release).string(), "--layout", work.Host(layout).string(),
                                  "--product", product, "--version", version, "--server-root", server.root().string()};
    if (!secretKey.empty()) args.insert(args.end(), {"--secret-key", secretKey});
    return Tool("updater-publish", args);
  }
  ProgramRun Minisign(const std::vector<std::string>& args) { return RunProgram("/usr/bin/minisign", args); }
  ProgramRun InstallKey(const std::string& publicKey) {
    return Tool("updater-device", {"--device-root", device.root().string(), "install-client", "--public-key", publicKey});
  }
  std::string ProductFolder(const std::string& product) { return (server.root() / "auto_update" / product).string(); }
  // A key pair made by the publisher, its public half installed on the device; the
  // secret key's path.
  std::string KeyTheDevice() {
    work.MakeFolder("key");
    const std::string secret = work.Host("key/updater.key").string();
    const std::string pub = work.Host("key/updater.pub").string();
    EXPECT_EQ(Tool("updater-publish", {"keygen", "--secret-key", secret, "--public-key", pub}).status, 0);
    const ProgramRun installed = InstallKey(pub);
    EXPECT_EQ(installed.status, 0) << installed.output;
    return secret;
  }
  // Replaces a server folder with a copy of another's.
  void ServeFolderAs(const std::string& from, const std::string& to) {
    fs::remove_all(ProductFolder(to));
    fs::copy(ProductFolder(from), ProductFolder(to), fs::copy_options::recursive);
  }
};

TEST_F(SignedRoad, AnUpdateSignedByThePublisherInstalls) {
  const std::string secret = work.Host("key/updater.key").string();
  const std::string pub = work.Host("key/updater.pub").string();
  work.MakeFolder("key");
  ASSERT_EQ(Tool("updater-publish", {"keygen", "--secret-key", secret, "--public-key", pub}).status, 0);
  ASSERT_EQ(PublishSigned(kClient, "client1", "client.layout", "0.01", secret).status, 0);
  ASSERT_EQ(PublishSigned("Viewer", "release2", "viewer.layout", "1.10", secret).status, 0);
  const ProgramRun installed = InstallKey(pub);
  ASSERT_EQ(installed.status, 0) << installed.output;

  NginxServer nginx(server.root());
  ASSERT_TRUE(nginx.running()) << nginx.problem();
  const ProgramRun run = Client(nginx.address());
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(Product(Exe()), Exe() + " of 2");
  EXPECT_EQ(run.output.find("not verified"), std::string::npos) << run.output;
  // Installing the key started the record of accepted serials: a fresh device warns of nothing.
  EXPECT_EQ(run.output.find("was started afresh"), std::string::npos) << run.output;
  const std::string record = device.Read("Program Files/Updater/accepted.serials");
  EXPECT_NE(record.find(" /auto_update/Viewer/\n"), std::string::npos) << record;
  // Installing the key again keeps what the record holds: it keeps older manifests out.
  ASSERT_EQ(InstallKey(pub).status, 0);
  EXPECT_EQ(device.Read("Program Files/Updater/accepted.serials"), record);
  // A record that went missing is said, once.
  fs::remove(device.Host("Program Files/Updater/accepted.serials"));
  const ProgramRun again = Client(nginx.address());
  EXPECT_EQ(again.status, 0) << again.output;
  const size_t notice = again.output.find("was started afresh");
  EXPECT_NE(notice, std::string::npos) << again.output;
  EXPECT_EQ(again.output.find("was started afresh", notice + 1), std::string::npos) << again.output;
}

// Editor is published by the same publisher with the same key, so its manifest carries a
// valid signature; served where Viewer's or the client's own belongs, it is still refused.
TEST_F(SignedRoad, AnotherProductsSignedManifestIsRefusedWhereverItIsServed) {
  const std::string secret = KeyTheDevice();
  ASSERT_EQ(PublishSigned(kClient, "client1", "client.layout", "0.01", secret).status, 0);
  ASSERT_EQ(PublishSigned("Viewer", "release2", "viewer.layout", "1.10", secret).status, 0);
  work.Write("editor/editor.exe", "editor.exe of 1");
  work.Write("editor/copy.exe", "Editor's copy.exe");
  work.Write("editor.layout", "group bin Editor\nbin editor.exe\nbin copy.exe\n");
  ASSERT_EQ(PublishSigned("Editor", "editor", "editor.layout", "1.00", secret).status, 0);
  NginxServer nginx(server.root());
  ASSERT_TRUE(nginx.running()) << nginx.problem();

  struct Swap {
    const char* name;
    const char* servedAs;
    std::string message;
  };
  const Swap swaps[] = {
      {"at the product's URL", "Viewer", "update.info of Viewer is signed for product Editor (asked for Viewer)"},
      {"as the client's own manifest", kClient,
       std::string("update.info of ") + kClient + " is signed for product Editor (asked for " + kClient + ")"},
  };
  const std::string clientCopier = device.Read("Program Files/Updater/copy.exe");
  for (const Swap& swap : swaps) {
    fs::rename(ProductFolder(swap.servedAs), ProductFolder("kept"));
    ServeFolderAs("Editor", swap.servedAs);
    const ProgramRun run = Client(nginx.address());
    EXPECT_EQ(run.status, 1) << swap.name << run.output;
    EXPECT_NE(run.output.find("Error, update refused: " + swap.message), std::string::npos) << swap.name << run.output;
    EXPECT_EQ(Product(Exe()), Exe() + " of 1") << swap.name;
    EXPECT_EQ(device.Read("Program Files/Updater/copy.exe"), clientCopier) << swap.name;
    EXPECT_FALSE(device.Exists("Program Files/Viewer/editor.exe")) << swap.name;
    fs::remove_all(ProductFolder(swap.servedAs));
    fs::rename(ProductFolder("kept"), ProductFolder(swap.servedAs));
  }
  // The same server, each manifest at its own URL: the update goes through.
  const ProgramRun run = Client(nginx.address());
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(Product(Exe()), Exe() + " of 2");
}

// A key that cannot be used, or a key gone from a device that took verified updates: an
// error that names the file, never the unsigned road and never "no update.pub".
TEST_F(SignedRoad, AKeyThatIsThereButUnusableOrGoneAfterVerifiedUpdatesIsAnError) {
  const std::string secret = KeyTheDevice();
  ASSERT_EQ(PublishSigned(kClient, "client1", "client.layout", "0.01", secret).status, 0);
  ASSERT_EQ(PublishSigned("Viewer", "release2", "viewer.layout", "1.10", secret).status, 0);
  NginxServer nginx(server.root());
  ASSERT_TRUE(nginx.running()) << nginx.problem();
  const std::string key = device.Read("Program Files/Updater/update.pub");
  const fs::path anchor = device.Host("Program Files/Updater/update.pub");

  // The key a dangling link: named as unreadable, not as absent.
  fs::remove(anchor);
  fs::create_symlink("elsewhere.pub", anchor);
  ProgramRun run = Client(nginx.address());
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("Error, update refused: update.pub cannot be read: "), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("holds no update.pub"), std::string::npos) << run.output;
  EXPECT_EQ(Product(Exe()), Exe() + " of 1");

  fs::remove(anchor);
  device.Write("Program Files/Updater/update.pub", key);
  run = Client(nginx.address());
  ASSERT_EQ(run.status, 0) << run.output;
  ASSERT_TRUE(device.Exists("Program Files/Updater/accepted.serials"));

  // The key deleted, and an unsigned version 3 on the server: refused until the record goes.
  fs::remove(anchor);
  Release("release3", "3");
  fs::remove(ProductFolder("Viewer") + "/update.info.minisig");  // the publisher keeps a signed product signed
  ASSERT_EQ(Publish("Viewer", "release3", "viewer.layout", "1.20").status, 0);
  run = Client(nginx.address());
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("Error, update refused: update.pub is missing, but \\Program Files\\Updater\\accepted.serials "
                            "shows that this device took verified updates before"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("not verified:"), std::string::npos) << run.output;
  EXPECT_EQ(Product(Exe()), Exe() + " of 2");

  fs::remove(device.Host("Program Files/Updater/accepted.serials"));
  run = Client(nginx.address());
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Updates are not verified"), std::string::npos) << run.output;
  EXPECT_EQ(Product(Exe()), Exe() + " of 3");
}

TEST_F(SignedRoad, WhatMinisignSignedInstallsAndAnUnsignedProductIsRefused) {
  work.MakeFolder("key");
  const std::string secret = work.Host("key/minisign.key").string();
  const std::string pub = work.Host("key/minisign.pub").string();
  const ProgramRun generated = Minisign({"-G", "-W", "-p", pub, "-s", secret});
  ASSERT_EQ(generated.status, 0) << generated.output;
  ASSERT_EQ(InstallKey(pub).status, 0);
  const ProgramRun signedClient =
      Minisign({"-S", "-s", secret, "-m", ProductFolder(kClient) + "/update.info"});
  ASSERT_EQ(signedClient.status, 0) << signedClient.output;
  NginxServer nginx(server.root());
  ASSERT_TRUE(nginx.running()) << nginx.problem();

  // The product's manifest is not signed yet: refused, with the file named, nothing changed.
  const std::string before = device.Listing();
  ProgramRun run = Client(nginx.address());
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("Error, update refused: update.info of Viewer has no signature"), std::string::npos)
      << run.output;
  EXPECT_EQ(Product(Exe()), Exe() + " of 1");

  const ProgramRun signedProduct = Minisign({"-S", "-s", secret, "-m", ProductFolder("Viewer") + "/update.info"});
  ASSERT_EQ(signedProduct.status, 0) << signedProduct.output;
  run = Client(nginx.address());
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(Product(Exe()), Exe() + " of 2");
  EXPECT_EQ(Product("data/viewer.cfg"), "viewer.cfg of 2");
}

TEST_F(SignedRoad, WithoutAKeyTheClientSaysUpdatesAreNotVerified) {
  NginxServer nginx(server.root());
  ASSERT_TRUE(nginx.running()) << nginx.problem();
  const ProgramRun run = Client(nginx.address());
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Updates are not verified"), std::string::npos) << run.output;
}

}  // namespace
