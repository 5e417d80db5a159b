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
