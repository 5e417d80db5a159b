// A fleet on nginx: 200 devices, each the client's engine run in this process on a device
// of its own, check a signed release published with the real publisher to 10 % of the
// fleet, then 50 %, then halted and resumed. The devices that take it are exactly those
// whose kept place falls within the share at each step, and none takes it while it is
// halted. A device on a channel takes the channel's release while it is ahead of the
// default one, and the default's once that is newer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "tests/engine/engine_runs.h"
#include "tests/engine/fake_ui.h"
#include "tests/support/nginx_server.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_device.h"
#include "updater/engine/updater_doc.h"
#include "updater/formats/accepted_serials.h"
#include "updater/formats/fleet_place.h"
#include "updater/resources/string_table.h"

namespace {

const std::filesystem::path kPrograms = PROGRAMS_DIR;
constexpr const char* kClient = "DI2003_vudazid_Ode_300";
constexpr const char* kPlaceFile = "Program Files/Updater/updater.cache/fleet.place";
constexpr size_t kDevices = 200;

class FleetRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nginx.running()) << nginx.problem();
    ASSERT_EQ(Publisher({"keygen", "--secret-key", Key(), "--public-key", work.Host("key.pub").string()}).status, 0);
    // The client's own folder, at the version the devices hold: nothing to update there.
    work.Write("client/updater.exe", "the client");
    work.Write("client.layout", "group bin Updater\nbin updater.exe\n");
    ASSERT_EQ(Publish(kClient, "client", "client.layout", "0.01").status, 0);
    work.Write("release1/" + Exe(), "viewer 1");
    work.Write("viewer.layout", "group bin Program files\nbin " + Exe() + "\n");
    ASSERT_EQ(Publish("Viewer", "release1", "viewer.layout", "1.00").status, 0);
  }

  std::string Key() { return work.Host("key.sec").string(); }
  // The product's program, named for this test program alone: the check looks for
  // running programs of its name.
  std::string Exe() const { return "fleetviewer" + std::to_string(::getpid()) + ".exe"; }
  ProgramRun Publisher(const std::vector<std::string>& args) { return RunProgram(kPrograms / "updater-publish", args); }
  ProgramRun Publish(const std::string& product, const std::string& release, const std::string& layout,
                     const std::string& version, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--release", work.Host(release).string(), "--layout", work.Host(layout).string(),
                                  "--product", product, "--version", version, "--server-root", server.root().string(),
                                  "--secret-key", Key()};
    args.insert(args.end(), extra.begin(), extra.end());
    const ProgramRun run = Publisher(args);
    EXPECT_EQ(run.status, 0) << run.output;
    return run;
  }
  ProgramRun Change(const std::string& command) {
    const ProgramRun run = Publisher({command, "--server-root", server.root().string(), "--product", "Viewer",
                                      "--secret-key", Key()});
    EXPECT_EQ(run.status, 0) << run.output;
    return run;
  }

  // A device with the client, the publisher's key, and version 1.00 of the product.
  std::unique_ptr<TempDevice> MakeDevice() {
    auto device = std::make_unique<TempDevice>();
    device->MakeFolder("Windows/Temp");
    device->Write("Program Files/Updater/version.info", "<VER>0.01\r\n<FILE>updater.exe\t0.01\r\n");
    device->Write("Program Files/Updater/update.pub", work.Read("key.pub"));
    // As updater-device install-client starts it: empty.
    device->Write("Program Files/Updater/accepted.serials", formats::FormatAcceptedSerials({}));
    device->Write("Program Files/Viewer/version.info", "<VER>0.01\r\n<FILE>" + Exe() + "\t1.00\r\n");
    device->Write("Program Files/Viewer/" + Exe(), "viewer 1");
    return device;
  }
  // One run of the client's engine on the device: the check, and where it finds
  // something, the download and installation. The installed program afterwards.
  std::string Run(const TempDevice& device, bool personAsks = false, const std::u16string& channel = {}) {
    engine::DocumentOptions options;
    options.timing = {0, 0, 0, 0};
    options.tuning.unattended = !personAsks;
    options.takePhasedNow = personAsks;
    options.channel = channel;
    FakeUi ui;
    CUpdaterDoc doc(device.device(), strings, ui, u"-app=Viewer -path=\\Program Files\\Viewer", std::move(options));
    EXPECT_TRUE(doc.OnNewDocument());
    if (RunCheckWorker(doc) == 1) {
      FakeDownloadDialog* dialog = nullptr;
      std::thread worker = StartDownloadWorker(doc, dialog);
      dialog->WaitForEnd();
      worker.join();
      if (!doc.m_bError) doc.InstallSelected();
    }
    EXPECT_EQ(doc.m_bError, 0) << platform::Narrow(doc.m_strError);
    return device.Read("Program Files/Viewer/" + Exe());
  }
  std::optional<std::uint64_t> Place(const TempDevice& device) {
    const platform::Result<formats::FleetPlace> place = formats::ParseFleetPlace(device.Read(kPlaceFile));
    if (!place.ok()) return std::nullopt;
    return place->place;
  }

  TempDevice work;
  TempDevice server;
  NginxServer nginx{server.root()};
  StringTable strings{nginx.address()};
};

TEST_F(FleetRoad, ThoseInsideTheShareTakeTheReleaseAndNoneWhileItIsHalted) {
  std::vector<std::unique_ptr<TempDevice>> fleet;
  for (size_t i = 0; i < kDevices; ++i) fleet.push_back(MakeDevice());
  work.Write("release2/" + Exe(), "viewer 2");
  Publish("Viewer", "release2", "viewer.layout", "1.10", {"--rollout", "10"});

  // Each device draws its place at its first check and keeps it.
  std::vector<std::uint64_t> places;
  size_t took = 0;
  for (const auto& device : fleet) {
    const bool taken = Run(*device) == "viewer 2";
    const std::optional<std::uint64_t> place = Place(*device);
    ASSERT_TRUE(place) << device->Read(kPlaceFile);
    places.push_back(*place);
    EXPECT_EQ(taken, formats::InShare(*place, 1000)) << "device " << places.size();
    took += taken ? 1 : 0;
  }
  std::printf("10 %%: %zu of %zu devices took the release\n", took, kDevices);
  EXPECT_GT(took, 0u);
  EXPECT_LT(took, kDevices / 4);

  // 50 %: the same release and version again; the first half of the fleet checks, then
  // the rollout is halted.
  Publish("Viewer", "release2", "viewer.layout", "1.10", {"--rollout", "50"});
  for (size_t i = 0; i < kDevices / 2; ++i)
    EXPECT_EQ(Run(*fleet[i]) == "viewer 2", formats::InShare(places[i], 5000)) << "device " << i;
  Change("halt");
  size_t waiting = 0;  // inside the share, not yet taken
  for (size_t i = 0; i < kDevices; ++i) {
    const bool before = fleet[i]->Read("Program Files/Viewer/" + Exe()) == "viewer 2";
    waiting += !before && formats::InShare(places[i], 5000) ? 1 : 0;
    EXPECT_EQ(Run(*fleet[i]) == "viewer 2", before) << "device " << i << ": the halted release was taken";
  }
  std::printf("halted at 50 %%: %zu devices inside the share had not taken it and did not\n", waiting);
  EXPECT_GT(waiting, 0u);
  // A person's check takes a phased release at once, but not a halted one.
  const std::unique_ptr<TempDevice> attended = MakeDevice();
  EXPECT_EQ(Run(*attended, true), "viewer 1");

  Change("resume");
  for (size_t i = 0; i < kDevices; ++i) {
    EXPECT_EQ(Run(*fleet[i]) == "viewer 2", formats::InShare(places[i], 5000)) << "device " << i;
    EXPECT_EQ(Place(*fleet[i]), places[i]) << "device " << i << " drew again";
  }
  EXPECT_EQ(Run(*attended, true), "viewer 2");
}

TEST_F(FleetRoad, AChannelDeviceTakesTheChannelWhileItIsAheadAndTheDefaultOnceThatIsNewer) {
  const std::unique_ptr<TempDevice> tester = MakeDevice();
  const std::unique_ptr<TempDevice> other = MakeDevice();
  work.Write("beta/" + Exe(), "viewer beta");
  Publish("Viewer", "beta", "viewer.layout", "1.20", {"--channel", "beta"});
  EXPECT_EQ(Run(*tester, false, u"beta"), "viewer beta");
  EXPECT_EQ(Run(*other), "viewer 1");

  work.Write("release3/" + Exe(), "viewer 3");
  Publish("Viewer", "release3", "viewer.layout", "1.30");
  EXPECT_EQ(Run(*tester, false, u"beta"), "viewer 3");
  EXPECT_EQ(Run(*other), "viewer 3");
  // Back on the default road: the channel's older release is not offered again.
  EXPECT_EQ(Run(*tester, false, u"beta"), "viewer 3");
  EXPECT_NE(tester->Read("Program Files/Viewer/version.info").find("1.30"), std::string::npos);
}

}  // namespace
