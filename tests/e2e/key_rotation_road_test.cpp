// Key rotation on the whole road, over nginx, with the publisher's commands as a person
// types them: the demo's device walks to a new key set and updates, while a device of
// today's client, which holds only update.pub and reads only update.info.minisig,
// updates beside it through the transition; and a device that was offline through three
// changes of the set, one of which lost a root key, catches up in one run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tests/e2e/road_fixture.h"
#include "updater/verify/key_set.h"
#include "updater/verify/keys.h"
#include "updater/verify/signature.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kClient = "DI2003_vudazid_Ode_300";

class KeyRotationRoad : public RoadTest {
 protected:
  ProgramRun Publisher(const std::vector<std::string>& args) {
    const ProgramRun run = Tool("updater-publish", args);
    EXPECT_EQ(run.status, 0) << run.output;
    return run;
  }
  std::string Key(const std::string& name) { return work.Host("keys/" + name).string(); }
  void PublishReleases(const std::vector<std::string>& signing) {
    for (const auto& [product, release, layout, version] :
         {std::tuple{std::string(kClient), "client1", "client.layout", "0.01"},
          std::tuple{std::string("Viewer"), "release2", "viewer.layout", "1.10"}}) {
      std::vector<std::string> args{"--release", work.Host(release).string(), "--layout", work.Host(layout).string(),
                                    "--product", product, "--version", version, "--server-root", server.root().string()};
      args.insert(args.end(), signing.begin(), signing.end());
      Publisher(args);
    }
  }
  // Makes version `version` after `previous` with these roots (threshold 2) and release
  // key, signs it with `signers`, each from its own key file, and publishes it.
  void PublishSet(int version, const std::string& previous, const std::vector<std::string>& roots,
                  const std::string& release, const std::vector<std::string>& signers) {
    const std::string folder = work.Host("set" + std::to_string(version)).string();
    std::vector<std::string> make{"keyset", "make", "--previous", previous, "--threshold", "2"};
    for (const std::string& root : roots) make.insert(make.end(), {"--root", Key(root + ".pub")});
    make.insert(make.end(), {"--release", Key(release + ".pub"), "--folder", folder});
    Publisher(make);
    for (const std::string& signer : signers) Publisher({"keyset", "sign", "--folder", folder, "--secret-key", Key(signer + ".key")});
    std::vector<std::string> publish{"keyset", "publish", "--folder", folder, "--server-root", server.root().string()};
    if (version == 2) publish.insert(publish.end(), {"--previous", Key("today.pub")});
    Publisher(publish);
  }
  std::uint64_t KeptVersion(TempDevice& on) {
    const platform::Result<verify::KeySet> set = verify::ParseKeySet(on.Read("Program Files/Updater/update.keys"));
    return set.ok() ? set->version : 0;
  }
  // A second device with the same client and product, holding today's update.pub.
  void InstallDevice(TempDevice& on, const fs::path& client) {
    ASSERT_EQ(Tool("updater-device", {"--device-root", on.root().string(), "install-client", "--public-key", Key("today.pub")}).status, 0);
    ASSERT_EQ(Tool("updater-device", {"--device-root", on.root().string(), "install-image", work.Host("image").string()}).status, 0);
    if (!client.empty())
      fs::copy_file(client, on.Host("Program Files/Updater/updater.exe"), fs::copy_options::overwrite_existing);
  }
};

TEST_F(KeyRotationRoad, TheDemosDeviceWalksToTheNewSetAndTodaysClientUpdatesBeside) {
  work.MakeFolder("keys");
  Publisher({"keygen", "--secret-key", Key("today.key"), "--public-key", Key("today.pub")});
  ASSERT_EQ(Tool("updater-device", {"--device-root", device.root().string(), "install-client", "--public-key", Key("today.pub")}).status, 0);
  // Today's client: the binary of a build from before key sets, when one is given;
  // else this client on a device that never finds a reason to walk (checked below by
  // minisign alone, as today's client checks: update.pub against update.info.minisig).
  const char* today = std::getenv("UPDATER_TODAYS_CLIENT");
  TempDevice todays;
  if (today) InstallDevice(todays, today);

  Publisher({"keygen", "--folder", work.Host("keys").string(), "root1", "root2", "root3", "release2"});
  PublishSet(2, Key("today.pub"), {"root1", "root2", "root3"}, "release2", {"today", "root1", "root3"});
  PublishReleases({"--secret-key", Key("release2.key"), "--old-key", Key("today.key")});

  NginxServer nginx(server.root());
  ASSERT_TRUE(nginx.running()) << nginx.problem();
  const ProgramRun run = Client(nginx.address());
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(Product(Exe()), Exe() + " of 2");
  EXPECT_EQ(KeptVersion(device), 2u);
  std::string log = device.Read("updater.log");
  std::erase(log, '\0');
  EXPECT_NE(log.find("key set version 2 taken"), std::string::npos) << log;

  // What today's client reads verifies against what it holds.
  const std::string folder = (server.root() / "auto_update" / "Viewer").string();
  const ProgramRun checked = RunProgram("/usr/bin/minisign", {"-V", "-m", folder + "/update.info", "-x",
                                                              folder + "/update.info.minisig", "-p", Key("today.pub")});
  EXPECT_EQ(checked.status, 0) << checked.output;
  if (today) {
    const ProgramRun old = RunProgram(todays.Host("Program Files/Updater/updater.exe"),
                                      {"--yes", "--console", "--server", nginx.address(), "-app=Viewer", "-path=\\Program Files\\Viewer"},
                                      "", {{"UPDATER_DEVICE_ROOT", todays.root().string()}, {"UPDATER_UI", ""}, {"UPDATER_UNATTENDED", ""}});
    EXPECT_EQ(old.status, 0) << old.output;
    EXPECT_EQ(todays.Read("Program Files/Viewer/" + Exe()), Exe() + " of 2");
    EXPECT_FALSE(todays.Exists("Program Files/Updater/update.keys"));
  }

  // Once the transition ends, the new set's device goes on updating and today's key no
  // longer signs anything it takes.
  work.Write("release2/" + Exe(), Exe() + " of 3");
  Publisher({"--release", work.Host("release2").string(), "--layout", work.Host("viewer.layout").string(), "--product",
             "Viewer", "--version", "1.20", "--server-root", server.root().string(), "--secret-key", Key("release2.key"),
             "--new-key"});
  const ProgramRun after = Client(nginx.address());
  EXPECT_EQ(after.status, 0) << after.output;
  EXPECT_EQ(Product(Exe()), Exe() + " of 3");
}

TEST_F(KeyRotationRoad, ADeviceOfflineThroughThreeChangesCatchesUpInOneRun) {
  work.MakeFolder("keys");
  Publisher({"keygen", "--secret-key", Key("today.key"), "--public-key", Key("today.pub")});
  ASSERT_EQ(Tool("updater-device", {"--device-root", device.root().string(), "install-client", "--public-key", Key("today.pub")}).status, 0);
  Publisher({"keygen", "--folder", work.Host("keys").string(), "root1", "root2", "root3", "root4", "release2", "release3",
             "release4"});
  const std::string sets = (server.root() / "auto_update" / "key_sets").string();
  PublishSet(2, Key("today.pub"), {"root1", "root2", "root3"}, "release2", {"today", "root1", "root2"});
  // root3 is lost: the other two carry version 3, which replaces it.
  PublishSet(3, sets + "/2/update.keys", {"root1", "root2", "root4"}, "release3", {"root1", "root2"});
  PublishSet(4, sets + "/3/update.keys", {"root1", "root2", "root4"}, "release4", {"root2", "root4"});
  PublishReleases({"--secret-key", Key("release4.key")});

  NginxServer nginx(server.root());
  ASSERT_TRUE(nginx.running()) << nginx.problem();
  const ProgramRun run = Client(nginx.address());
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(Product(Exe()), Exe() + " of 2");
  EXPECT_EQ(KeptVersion(device), 4u);
}

}  // namespace
