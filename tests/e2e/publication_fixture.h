// A signed product of a few small files whose every byte says which release it is, a
// device on its first release, and the publisher's roads into the folder a server
// serves: in place, or into a fresh folder that is then uploaded. What the tests of
// publications caught by devices start from.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/live_program.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_device.h"

inline const std::filesystem::path kPublicationPrograms = PROGRAMS_DIR;

class PublicationRoad : public ::testing::Test {
 protected:
  static constexpr const char* kProduct = "Fleet";
  static constexpr const char* kClientProduct = "DI2003_vudazid_Ode_300";
  static inline const std::vector<std::string> kFiles{"fleet.bin", "fleet.dat", "help.txt"};

  void SetUp() override {
    work.MakeFolder("keys");
    ASSERT_EQ(Tool("updater-publish", {"keygen", "--secret-key", SecretKey(), "--public-key", work.Host("keys/p.pub").string()})
                  .status,
              0);
    work.MakeFolder("client");
    for (const char* program : {"updater.exe", "copy.exe", "SelfUpdate.exe"})
      std::filesystem::copy_file(kPublicationPrograms / program, work.Host(std::string("client/") + program));
    work.Write("client.layout", "group bin Updater\nbin updater.exe\nbin copy.exe\nbin SelfUpdate.exe\n");
    const ProgramRun client = Publish(live.root(), {"--release", work.Host("client").string(), "--layout",
                                                    work.Host("client.layout").string(), "--product", kClientProduct,
                                                    "--version", "0.01"});
    ASSERT_EQ(client.status, 0) << client.output;
    work.Write("fleet.layout", "group bin Fleet\nbin fleet.bin\nbin fleet.dat\nbin help.txt\n");
    ASSERT_EQ(PublishLive(0, {"--image", work.Host("image").string(), "--folder", "\\Program Files\\Fleet"}).status, 0);
    const ProgramRun key = Tool("updater-device", {"--device-root", device.root().string(), "install-client",
                                                   "--public-key", work.Host("keys/p.pub").string()});
    ASSERT_EQ(key.status, 0) << key.output;
    ASSERT_EQ(Tool("updater-device", {"--device-root", device.root().string(), "install-image", work.Host("image").string()})
                  .status,
              0);
  }

  std::string SecretKey() const { return work.Host("keys/p.key").string(); }
  static std::string Version(int release) {
    char text[8];
    std::snprintf(text, sizeof text, "1.%02d", release);
    return text;
  }
  // Release n: each file begins by saying n, and the rest is drawn afresh for each
  // release, so that no patch between releases is smaller than half its file and
  // devices fetch whole files, as they do from a folder without patches.
  void Release(int n) {
    const std::string folder = "release" + std::to_string(n);
    std::mt19937 draw(static_cast<unsigned>(n) * 7919u + 1u);
    for (const std::string& name : kFiles) {
      std::string bytes = name + " of release " + std::to_string(n) + "\n";
      for (int line = 0; line < 24; ++line) {
        for (int i = 0; i < 32; ++i) bytes += "0123456789abcdef"[draw() % 16];
        bytes += "\n";
      }
      work.Write(folder + "/" + name, bytes);
    }
  }
  ProgramRun Tool(const std::string& name, const std::vector<std::string>& args) const {
    return RunProgram(kPublicationPrograms / name, args);
  }
  ProgramRun Publish(const std::filesystem::path& root, std::vector<std::string> args) const {
    args.insert(args.end(), {"--server-root", root.string(), "--secret-key", SecretKey()});
    return Tool("updater-publish", args);
  }
  std::vector<std::string> ReleaseArgs(int n) {
    Release(n);
    return {"--release", work.Host("release" + std::to_string(n)).string(), "--layout", work.Host("fleet.layout").string(),
            "--product", kProduct, "--version", Version(n)};
  }
  // Release n published into the folder the server serves.
  ProgramRun PublishLive(int n, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = ReleaseArgs(n);
    args.insert(args.end(), more.begin(), more.end());
    return Publish(live.root(), args);
  }
  // Release n published into a fresh folder, following the live manifest.
  ProgramRun PublishFresh(int n, const std::filesystem::path& root) {
    std::vector<std::string> args = ReleaseArgs(n);
    args.insert(args.end(), {"--previous", (ProductFolder(live.root()) / "update.info").string()});
    return Publish(root, args);
  }
  static std::filesystem::path ProductFolder(const std::filesystem::path& root) {
    return root / "auto_update" / kProduct;
  }
  // Makes the publications kept beside the live folder look two days older, past the
  // grace in which their immutable names stay whatever the count: each folder is named
  // by its serial, the UTC time as YYYYMMDDhhmmss.
  void AgeLivePublications() {
    const std::filesystem::path kept =
        live.root() / "published_versions" / kProduct / "update.patch.publications";
    std::vector<std::filesystem::path> folders;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(kept, ec)) folders.push_back(entry.path());
    for (const std::filesystem::path& folder : folders) {
      std::tm t{};
      ASSERT_NE(strptime(folder.filename().c_str(), "%Y%m%d%H%M%S", &t), nullptr) << folder;
      const std::time_t older = timegm(&t) - 2 * 24 * 60 * 60;
      std::tm o{};
      gmtime_r(&older, &o);
      char name[32];
      std::strftime(name, sizeof name, "%Y%m%d%H%M%S", &o);
      std::filesystem::rename(folder, kept / name);
    }
  }

  std::vector<std::pair<std::string, std::string>> ClientEnvironment(const TempDevice& on) const {
    return {{"UPDATER_DEVICE_ROOT", on.root().string()}, {"UPDATER_UI", ""}, {"UPDATER_UNATTENDED", ""}};
  }
  std::vector<std::string> ClientArgs(const std::string& server) const {
    return {"--console", "--server", server, "-app=" + std::string(kProduct), "-path=\\Program Files\\Fleet"};
  }
  // One unattended run of a device's client.
  ProgramRun UnattendedRun(const TempDevice& on, const std::string& server) const {
    std::vector<std::string> args = ClientArgs(server);
    args.insert(args.begin(), "--yes");
    return RunProgram(on.Host("Program Files/Updater/updater.exe"), args, "", ClientEnvironment(on));
  }
  // A run of a device's client that checks and then holds at its files screen until
  // the test types.
  std::unique_ptr<LiveProgram> HeldRun(const TempDevice& on, const std::string& server) const {
    return std::make_unique<LiveProgram>(on.Host("Program Files/Updater/updater.exe"), ClientArgs(server),
                                         ClientEnvironment(on));
  }
  // The release every installed file of the product holds; -1 for a mix, or for a file
  // that is no release's.
  static int InstalledRelease(const TempDevice& on) {
    int release = -2;
    for (const std::string& name : kFiles) {
      const std::string bytes = on.Read("Program Files/Fleet/" + name);
      const std::string head = name + " of release ";
      if (bytes.compare(0, head.size(), head) != 0) return -1;
      const int n = std::atoi(bytes.c_str() + head.size());
      if (release != -2 && release != n) return -1;
      release = n;
    }
    return release;
  }

  TempDevice work;
  TempDevice live;  // the server root nginx serves
  TempDevice device;
};
