// A device with the client and version 1 of a product installed, and a server folder
// with the client's own release and version 2 of the product, published with the
// publisher: what every test of the whole road starts from.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/nginx_server.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_device.h"

inline const std::filesystem::path kPrograms = PROGRAMS_DIR;

class RoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Tool("updater-device", {"--device-root", device.root().string(), "install-client"}).status, 0);
    // The client as published: the same version the device has.
    work.MakeFolder("client1");
    for (const char* program : {"updater.exe", "copy.exe", "SelfUpdate.exe"})
      std::filesystem::copy_file(kPrograms / program, work.Host(std::string("client1/") + program).string(),
                    std::filesystem::copy_options::overwrite_existing);
    work.Write("client.layout", "group bin Updater\nbin updater.exe\nbin copy.exe\nbin SelfUpdate.exe\n");
    Publish("DI2003_vudazid_Ode_300", "client1", "client.layout", "0.01");

    // Version 1 of the product on the device, version 2 on the server: every kind of
    // group, a dependency, and files that did not change.
    Release("release1", "1");
    Release("release2", "2");
    work.Write("release2/viewer.dll", "viewer.dll of 1");  // unchanged
    Layout("");
    ASSERT_EQ(Publish("Viewer", "release1", "viewer.layout", "1.00", true).status, 0);
    ASSERT_EQ(Tool("updater-device", {"--device-root", device.root().string(), "install-image",
                                      work.Host("image").string()})
                  .status,
              0);
    ASSERT_EQ(Publish("Viewer", "release2", "viewer.layout", "1.10").status, 0);
  }

  void Release(const std::string& folder, const std::string& version) {
    for (const std::string& name : {Exe(), std::string("viewer.dll"), std::string("viewer.cfg"),
                                    std::string("form1.tpl"), std::string("viewer.hlp"), std::string("viewerhlp.cab")})
      work.Write(folder + "/" + name, name + " of " + version);
  }
  void Layout(const std::string& extra) {
    work.Write("viewer.layout", extra +
                                    "group bin Program files\nbin " + Exe() + "\nbin \\windows\\viewer.dll\n"
                                    "group db Settings\ncfg data\\viewer.cfg needs " + Exe() + "\n"
                                    "group user Forms\nusr forms\\form1.tpl\n"
                                    "group int Help\ncvr help\\viewer.hlp viewerhlp.cab\n");
  }
  // The product's program, named for this test program alone: tests running at the
  // same time see each other's processes.
  std::string Exe() const { return "viewer" + std::to_string(::getpid()) + ".exe"; }

  ProgramRun Tool(const std::string& name, const std::vector<std::string>& args) {
    return RunProgram(kPrograms / name, args);
  }
  ProgramRun Publish(const std::string& product, const std::string& release, const std::string& layout,
                     const std::string& version, bool image = false) {
    std::vector<std::string> args{"--release", work.Host(release).string(), "--layout", work.Host(layout).string(),
                                  "--product", product, "--version", version, "--server-root", server.root().string()};
    if (image) args.insert(args.end(), {"--image", work.Host("image").string(), "--folder", "\\Program Files\\Viewer"});
    return Tool("updater-publish", args);
  }
  // Unattended, or answering the screens with `input`; `options` go before the others.
  ProgramRun Client(const std::string& serverAddress, const std::string& input = "",
                    const std::vector<std::pair<std::string, std::string>>& environment = {},
                    const std::vector<std::string>& options = {}) {
    std::vector<std::string> args{"--console", "--server", serverAddress, "-app=Viewer", "-path=\\Program Files\\Viewer"};
    if (input.empty()) args.insert(args.begin(), "--yes");
    args.insert(args.begin(), options.begin(), options.end());
    std::vector<std::pair<std::string, std::string>> env{
        {"UPDATER_DEVICE_ROOT", device.root().string()}, {"UPDATER_UI", ""}, {"UPDATER_UNATTENDED", ""}};
    env.insert(env.end(), environment.begin(), environment.end());
    return RunProgram(device.Host("Program Files/Updater/updater.exe"), args, input, env);
  }
  ProgramRun Boot(const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    return RunProgram(kPrograms / "updater-device", {"--device-root", device.root().string(), "boot"}, "", environment);
  }
  std::string Product(const std::string& file) { return device.Read("Program Files/Viewer/" + file); }
  std::string Temp() {
    std::string files;
    for (const auto& entry : std::filesystem::directory_iterator(device.Host("Windows/Temp"))) files += entry.path().filename().string() + " ";
    return files;
  }

  TempDevice device;
  TempDevice server;
  TempDevice work;
};
