// A fleet that checks and updates while the publisher publishes release after release:
// into the folder nginx serves, the same behind a cache, and into fresh folders that the
// README's rclone commands upload. Every run of every device ends well, every installed
// set is one release, and every device ends on the last one.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/e2e/publication_fixture.h"
#include "tests/support/nginx_server.h"
#include "tests/support/varnish_server.h"
#include "updater/formats/manifest.h"

namespace fs = std::filesystem;

namespace {

constexpr int kPublications = 50;
constexpr int kUnattendedDevices = 3;

// The lines of the README's build job after its publication: the upload with rclone,
// for the product given.
std::string ReadmeUpload(const std::string& product) {
  std::ifstream readme(README_FILE);
  std::ostringstream text;
  text << readme.rdbuf();
  const std::string all = text.str();
  const size_t section = all.find("### Publishing from a build job");
  const size_t begin = all.find("```sh\n", section);
  const size_t end = all.find("```", begin + 6);
  if (section == std::string::npos || begin == std::string::npos || end == std::string::npos) return {};
  std::istringstream block(all.substr(begin + 6, end - begin - 6));
  std::string upload;
  bool published = false;
  for (std::string line; std::getline(block, line);) {
    if (published) upload += line + "\n";
    if (line.find("--secret-key") != std::string::npos) published = true;
  }
  for (size_t at; (at = upload.find("Viewer")) != std::string::npos;) upload.replace(at, 6, product);
  return upload;
}

class PublicationLoop : public PublicationRoad {
 protected:
  void SetUp() override {
    PublicationRoad::SetUp();
    if (HasFatalFailure()) return;
    for (int i = 0; i < kUnattendedDevices + 1; ++i) {
      TempDevice& one = *fleet.emplace_back(std::make_unique<TempDevice>());
      ASSERT_EQ(Tool("updater-device", {"--device-root", one.root().string(), "install-client", "--public-key",
                                         work.Host("keys/p.pub").string()})
                    .status,
                0);
      ASSERT_EQ(Tool("updater-device", {"--device-root", one.root().string(), "install-image", work.Host("image").string()})
                    .status,
                0);
    }
  }

  // What the devices met, as they ran.
  struct Tally {
    std::mutex mutex;
    int runs = 0, heldAcross = 0;
    std::vector<std::string> failures;
    std::vector<std::string> mixes;
    void Add(const TempDevice& on, const ProgramRun& run, bool held) {
      const int release = InstalledRelease(on);
      const std::lock_guard<std::mutex> lock(mutex);
      ++runs;
      if (run.status != 0) failures.push_back(std::to_string(run.status) + ": " + run.output);
      if (release < 0) mixes.push_back(on.Listing());
      heldAcross += held;
    }
  };

  // Publishes releases 1 to kPublications with `publish` while the fleet runs against
  // `server`: each unattended device again and again, one device holding its check until
  // the next publication is done. Each publication waits for a run of every unattended
  // device that began after the one before, as publications minutes apart would: a run
  // meets one or two of them, never more than the folder keeps. Then each runs once more.
  void RunTheFleet(const std::string& server, const std::function<void(int)>& publish) {
    Tally tally;
    std::mutex mutex;
    std::condition_variable publishedOne;
    std::condition_variable ranOne;
    int published = 0;
    bool done = false;
    std::vector<int> started(kUnattendedDevices, 0), ended(kUnattendedDevices, 0);
    auto finished = [&] {
      const std::lock_guard<std::mutex> lock(mutex);
      return done;
    };
    std::vector<std::thread> devices;
    for (int i = 0; i < kUnattendedDevices; ++i)
      devices.emplace_back([&, i] {
        while (!finished()) {
          {
            const std::lock_guard<std::mutex> lock(mutex);
            ++started[i];
          }
          tally.Add(*fleet[i], UnattendedRun(*fleet[i], server), false);
          {
            const std::lock_guard<std::mutex> lock(mutex);
            ++ended[i];
          }
          ranOne.notify_all();
        }
      });
    devices.emplace_back([&] {
      const TempDevice& held = *fleet.back();
      while (!finished()) {
        const std::unique_ptr<LiveProgram> run = HeldRun(held, server);
        run->Type("c\n");
        const std::optional<size_t> shown = run->WaitForAny({"u: update", "No available updates", "r: retry"});
        bool across = false;
        if (shown == 0u) {
          // The check is made: the download waits for the next publication to be done.
          std::unique_lock<std::mutex> lock(mutex);
          const int seen = published;
          publishedOne.wait(lock, [&] { return published > seen || done; });
          across = published > seen;
          lock.unlock();
          run->Type("u\nq\n");
        } else {
          run->Type("q\n");
        }
        tally.Add(held, run->Finish(), across);
      }
    });
    for (int n = 1; n <= kPublications; ++n) {
      publish(n);
      std::unique_lock<std::mutex> lock(mutex);
      published = n;
      publishedOne.notify_all();
      const std::vector<int> before = started;
      ranOne.wait(lock, [&] {
        for (int i = 0; i < kUnattendedDevices; ++i)
          if (ended[i] <= before[i]) return false;
        return true;
      });
    }
    {
      const std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    publishedOne.notify_all();
    for (std::thread& device : devices) device.join();
    for (const std::unique_ptr<TempDevice>& one : fleet) {
      // The last publication may still be cached: a run that finds nothing new is run again.
      ProgramRun last;
      for (int tries = 0; tries < 100 && InstalledRelease(*one) != kPublications; ++tries) {
        last = UnattendedRun(*one, server);
        tally.Add(*one, last, false);
      }
      EXPECT_EQ(InstalledRelease(*one), kPublications) << last.output;
    }
    EXPECT_GT(tally.heldAcross, 0) << "no check was held across a publication";
    EXPECT_TRUE(tally.failures.empty()) << tally.failures.size() << " of " << tally.runs << " runs failed; the first:\n"
                                        << tally.failures.front();
    EXPECT_TRUE(tally.mixes.empty()) << tally.mixes.size() << " installations were a mix; the first:\n"
                                     << tally.mixes.front();
    std::printf("%d runs of %zu devices during %d publications, %d downloads held across a publication\n", tally.runs,
                fleet.size(), kPublications, tally.heldAcross);
  }

  void PublishIntoTheLiveFolder(int n) {
    const ProgramRun published = PublishLive(n);
    ASSERT_EQ(published.status, 0) << published.output;
  }

  std::vector<std::unique_ptr<TempDevice>> fleet;
};

TEST_F(PublicationLoop, IntoTheFolderNginxServes) {
  NginxServer nginx(live.root());
  ASSERT_TRUE(nginx.running()) << nginx.problem();
  RunTheFleet(nginx.address(), [&](int n) { PublishIntoTheLiveFolder(n); });
}

TEST_F(PublicationLoop, IntoTheFolderNginxServesBehindACache) {
  NginxServer nginx(live.root());
  ASSERT_TRUE(nginx.running()) << nginx.problem();
  VarnishServer varnish(CACHE_VCL, nginx.port());
  ASSERT_TRUE(varnish.running()) << varnish.problem();
  RunTheFleet(varnish.address(), [&](int n) { PublishIntoTheLiveFolder(n); });
}

// Each release into a fresh folder (its kept publications kept between runs, as the
// README says), uploaded with the README's rclone commands into the folder nginx serves.
TEST_F(PublicationLoop, UploadedWithRcloneAsTheReadmeSays) {
  const std::string upload = ReadmeUpload(kProduct);
  ASSERT_NE(upload.find("rclone copy"), std::string::npos) << README_FILE;
  // The origin holds what rclone uploaded, and only that: the device's first release.
  fs::remove_all(live.root() / "auto_update" / kProduct);
  work.Write("upload.sh", upload);
  NginxServer nginx(live.root());
  ASSERT_TRUE(nginx.running()) << nginx.problem();
  const char* path = std::getenv("PATH");
  auto uploadFresh = [&](int n) {
    fs::remove_all(work.Host("out/auto_update"));
    const ProgramRun published = n == 0 ? Publish(work.Host("out"), ReleaseArgs(0)) : PublishFresh(n, work.Host("out"));
    ASSERT_EQ(published.status, 0) << published.output;
    const ProgramRun uploaded = RunProgram(
        "/bin/bash", {"-euo", "pipefail", "-c", "cd \"$1\" && source ./upload.sh", "upload", work.root().string()}, "",
        {{"PATH", path ? path : "/usr/bin:/bin"},
         {"RCLONE_CONFIG", work.Host("rclone.conf").string()},
         {"RCLONE_CONFIG_ORIGIN_TYPE", "alias"},
         {"RCLONE_CONFIG_ORIGIN_REMOTE", live.root().string()}});
    ASSERT_EQ(uploaded.status, 0) << upload << uploaded.output;
  };
  uploadFresh(0);
  RunTheFleet(nginx.address(), uploadFresh);
  // The origin keeps the immutable names of the last publications only.
  std::set<std::string> listed;
  for (const auto& entry : fs::directory_iterator(
           work.Host("out/published_versions/" + std::string(kProduct) + "/update.patch.publications"))) {
    std::ifstream manifest(entry.path() / "update.info");
    std::ostringstream text;
    text << manifest.rdbuf();
    for (const formats::FileDigest& file : formats::ParseManifestText(text.str()).digests) listed.insert(file.sha256.Hex());
  }
  for (const auto& entry : fs::directory_iterator(ProductFolder(live.root()) / "update.by-hash")) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".minisig")) continue;
    EXPECT_TRUE(listed.count(name)) << name << " outlived the grace";
  }
}

}  // namespace
