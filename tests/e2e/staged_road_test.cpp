// A staged installation on a device that verifies its updates, with a boot between:
// what lies in \windows\temp until the boot is put in place only as it was verified.
#include <gtest/gtest.h>

#include "tests/e2e/road_fixture.h"

namespace {

constexpr const char* kClient = "DI2003_vudazid_Ode_300";

class StagedSignedRoad : public RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    if (HasFatalFailure()) return;
    work.MakeFolder("key");
    const std::string secret = work.Host("key/updater.key").string();
    const std::string pub = work.Host("key/updater.pub").string();
    ASSERT_EQ(Tool("updater-publish", {"keygen", "--secret-key", secret, "--public-key", pub}).status, 0);
    ASSERT_EQ(PublishSigned(kClient, "client1", "client.layout", "0.01", secret).status, 0);
    Layout("postresetcopy\n");
    ASSERT_EQ(PublishSigned("Viewer", "release2", "viewer.layout", "1.10", secret).status, 0);
    const ProgramRun keyed = Tool("updater-device", {"--device-root", device.root().string(), "install-client",
                                                     "--public-key", pub});
    ASSERT_EQ(keyed.status, 0) << keyed.output;
    nginx = std::make_unique<NginxServer>(server.root());
    ASSERT_TRUE(nginx->running()) << nginx->problem();
  }
  ProgramRun PublishSigned(const std::string& product, const std::string& release, const std::string& layout,
                           const std::string& version, const std::string& secretKey) {
    return Tool("updater-publish", {"--release", work.Host(release).string(), "--layout", work.Host(layout).string(),
                                    "--product", product, "--version", version, "--server-root",
                                    server.root().string(), "--secret-key", secretKey});
  }
  std::string VersionLineOf(const std::string& name) {
    const std::string record = device.Read("Program Files/Viewer/version.info");
    const size_t at = record.find("<FILE>" + name + "\t");
    return at == std::string::npos ? "" : record.substr(at, record.find('\r', at) - at);
  }

  std::unique_ptr<NginxServer> nginx;
};

// A staged program replaced by one of its size before the boot: the boot keeps the
// installed program and says so, the record of versions no longer claims the new one,
// and the next run and boot bring the verified program.
TEST_F(StagedSignedRoad, AStagedFileReplacedBeforeTheBootIsRefusedAndOfferedAgain) {
  const ProgramRun staged = Client(nginx->address());
  ASSERT_EQ(staged.status, 5) << staged.output;
  const std::string verified = device.Read("Windows/Temp/" + Exe());
  ASSERT_EQ(verified, Exe() + " of 2");
  EXPECT_EQ(VersionLineOf(Exe()), "<FILE>" + Exe() + "\t1.10");
  device.Write("Windows/Temp/" + Exe(), std::string(verified.size(), 'X'));

  const ProgramRun boot = Boot();
  EXPECT_EQ(boot.status, 1) << boot.output;
  EXPECT_NE(boot.output.find("copy.exe: post reset copy refused: " + Exe() +
                             " to \\Program Files\\Viewer\\: the staged file \\windows\\temp\\" + Exe() +
                             " is not the file that was staged (its SHA-256 is not the one it was verified against)"),
            std::string::npos)
      << boot.output;
  EXPECT_EQ(Product(Exe()), Exe() + " of 1");
  EXPECT_EQ(Product("data/viewer.cfg"), "viewer.cfg of 2");  // verified, and put in place
  EXPECT_EQ(VersionLineOf(Exe()), "");
  EXPECT_EQ(VersionLineOf("data\\viewer.cfg"), "<FILE>data\\viewer.cfg\t1.10");
  EXPECT_EQ(Temp(), "");

  const ProgramRun again = Client(nginx->address());
  EXPECT_EQ(again.status, 5) << again.output;
  const ProgramRun next = Boot();
  EXPECT_EQ(next.status, 0) << next.output;
  EXPECT_EQ(Product(Exe()), Exe() + " of 2");
}

}  // namespace
