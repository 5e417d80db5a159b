// A release withdrawn: the publisher rolls the product back to an earlier publication,
// nginx serves it, and two devices check: one that took the bad release gets the good
// bytes back, one that never took it downloads only patches of a few bytes. nginx's own
// log counts what it sent.
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "tests/e2e/road_fixture.h"
#include "updater/formats/manifest.h"
#include "updater/verify/digest.h"

namespace {

namespace fs = std::filesystem;

class RollbackRoad : public RoadTest {
 protected:
  static std::string Random(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
  }
  // Release 2 with a program and a help cabinet of their own bytes, published as `version`.
  void PublishRelease(const std::string& folder, unsigned seed, const std::string& version) {
    fs::copy(work.Host("release2"), work.Host(folder), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    work.Write(folder + "/" + Exe(), Random(256 << 10, seed));
    work.Write(folder + "/viewerhlp.cab", Random(100 << 10, seed + 1));
    work.Write(folder + "/viewer.cfg", "viewer.cfg of " + folder);
    const ProgramRun published = Publish("Viewer", folder, "viewer.layout", version);
    ASSERT_EQ(published.status, 0) << published.output;
  }
  ProgramRun ClientOf(const TempDevice& on, const std::string& address) {
    std::vector<std::pair<std::string, std::string>> env{
        {"UPDATER_DEVICE_ROOT", on.root().string()}, {"UPDATER_UI", ""}, {"UPDATER_UNATTENDED", ""}};
    return RunProgram(on.Host("Program Files/Updater/updater.exe"),
                      {"--yes", "--console", "--server", address, "-app=Viewer", "-path=\\Program Files\\Viewer"}, "",
                      env);
  }
  // The version.info line of a product file.
  static std::string VersionLine(const TempDevice& on, const std::string& file) {
    std::istringstream lines(on.Read("Program Files/Viewer/version.info"));
    for (std::string line; std::getline(lines, line);)
      if (line.find(file + "\t") != std::string::npos) return line;
    return "";
  }
  // What nginx sent for the product's files, after the log's line `from`: bytes and the
  // files asked for (the manifests left out).
  std::pair<std::int64_t, std::vector<std::string>> SentSince(std::size_t from) const {
    std::ifstream log(work.Host("access.log"));
    std::int64_t bytes = 0;
    std::vector<std::string> files;
    std::size_t number = 0;
    for (std::string line; std::getline(log, line); ++number) {
      // combined: ... "GET /path HTTP/1.1" STATUS BYTES ...
      const std::size_t request = line.find('"');
      std::istringstream fields(line.substr(request + 1));
      std::string method, path, protocol, status;
      std::int64_t sent = 0;
      fields >> method >> path >> protocol >> status >> sent;
      if (number < from || method != "GET" || !path.starts_with("/auto_update/Viewer/") ||
          path.ends_with("/update.info") || path.ends_with("/update.info.minisig"))
        continue;
      bytes += sent;
      files.push_back(path.substr(std::string("/auto_update/Viewer/").size()));
    }
    return {bytes, files};
  }
  std::size_t LogLines() const {
    std::ifstream log(work.Host("access.log"));
    std::size_t lines = 0;
    for (std::string line; std::getline(log, line);) ++lines;
    return lines;
  }

  TempDevice skipper;  // a device that never takes the bad release
};

TEST_F(RollbackRoad, TheBadReleaseIsUndoneAndADeviceThatSkippedItDownloadsOnlyPatches) {
  NginxOptions options;
  options.serverConfiguration = "access_log " + work.Host("access.log").string() + ";\n";
  NginxServer nginx(server.root(), options);
  ASSERT_TRUE(nginx.running()) << nginx.problem();

  // The good release, taken by both devices.
  PublishRelease("good", 1, "1.20");
  ProgramRun run = Client(nginx.address());
  ASSERT_EQ(run.status, 0) << run.output;
  fs::copy(device.root(), skipper.root(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  const std::string goodTree = Product(Exe()) + Product("help/viewer.hlp") + Product("data/viewer.cfg");

  // The bad one, taken by one of them.
  PublishRelease("bad", 7, "1.30");
  run = Client(nginx.address());
  ASSERT_EQ(run.status, 0) << run.output;
  ASSERT_TRUE(Product(Exe()) == Random(256 << 10, 7));

  const ProgramRun rolled = Tool("updater-publish", {"rollback", "--server-root", server.root().string(), "--product",
                                                     "Viewer", "--to", "1.20", "--version", "1.40"});
  ASSERT_EQ(rolled.status, 0) << rolled.output;
  EXPECT_NE(rolled.output.find("published Viewer 1.40"), std::string::npos) << rolled.output;
  EXPECT_NE(rolled.output.find("rollback to 1.20: a device on 1.20 downloads"), std::string::npos) << rolled.output;

  // The device on the bad release gets the good bytes back, under the new version.
  run = Client(nginx.address());
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(Product(Exe()) + Product("help/viewer.hlp") + Product("data/viewer.cfg") == goodTree);
  EXPECT_NE(VersionLine(device, Exe()).find("\t1.40"), std::string::npos) << Product("version.info");
  EXPECT_NE(VersionLine(device, "data\\viewer.cfg").find("\t1.40"), std::string::npos) << Product("version.info");

  // The device that skipped it rebuilds what it holds from patches of a few bytes: the
  // program's and the cabinet's whole files are never sent.
  const std::size_t before = LogLines();
  run = ClientOf(skipper, nginx.address());
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(skipper.Read("Program Files/Viewer/" + Exe()) + skipper.Read("Program Files/Viewer/help/viewer.hlp") +
                  skipper.Read("Program Files/Viewer/data/viewer.cfg") ==
              goodTree);
  EXPECT_NE(VersionLine(skipper, Exe()).find("\t1.40"), std::string::npos)
      << skipper.Read("Program Files/Viewer/version.info");
  const auto [bytes, files] = SentSince(before);
  std::string asked;
  for (const std::string& file : files) asked += file + " ";
  EXPECT_LT(bytes, 2048) << asked << "\n" << rolled.output;
  // Asked by the names of their bytes: the patches', and the settings file's.
  std::set<std::string> small{"update.by-hash/" + verify::Sha256Hex(Product("data/viewer.cfg"))};
  for (const formats::FilePatch& patch :
       formats::ParseManifestText(server.Read("auto_update/Viewer/update.info")).patches)
    small.insert("update.by-hash/" + patch.sha256);
  for (const std::string& file : files) EXPECT_TRUE(small.count(file)) << asked;
  EXPECT_FALSE(files.empty());
}

}  // namespace
