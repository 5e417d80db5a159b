// updater-device: prepares a device folder and boots it.
//   updater-device --device-root DIR create              folders of a new device, copy.exe and its boot shortcut
//   updater-device --device-root DIR install-client [V]  updater.exe, copy.exe, SelfUpdate.exe and version.info
//   updater-device --device-root DIR install-image IMAGE a product's installation image (files and version.info)
//   updater-device --device-root DIR boot                runs every program of the Startup folder; exits 1
//                                                        when one cannot start or ends with a status other than 0
//   updater-device --device-root DIR log                 prints \updater.log in UTF-8
// The device's programs are taken from ../lib/updater beside the tool's own folder (installed)
// or from its own folder (a build folder).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/boot.h"
#include "platform/device_path.h"
#include "platform/settings.h"
#include "platform/startup_folder.h"
#include "platform/text.h"
#include "tools/file_copies.h"
#include "updater/formats/accepted_serials.h"
#include "updater/formats/activity_log.h"
#include "updater/formats/installed_versions.h"
#include "updater/formats/reserved_names.h"
#include "updater/verify/keys.h"

namespace fs = std::filesystem;

namespace {

constexpr std::u16string_view kClientFolder = u"\\Program Files\\Updater";
constexpr const char* kDevicePrograms[] = {"updater.exe", "copy.exe", "SelfUpdate.exe"};

// Where the device's programs are, or why they are not found.
struct ProgramsSearch {
  fs::path folder;
  std::string problem;
};

// Installed, the tool is in bin/ and the device's programs in lib/updater beside it;
// in a build folder they all sit together. A folder counts only with every program.
ProgramsSearch FindDevicePrograms() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {{}, "cannot tell where updater-device runs from: " + ec.message()};
  const fs::path own = self.parent_path();
  std::string looked;
  for (const fs::path& folder : {(own / ".." / "lib" / "updater").lexically_normal(), own}) {
    bool complete = true;
    for (const char* program : kDevicePrograms) complete = complete && fs::is_regular_file(folder / program, ec);
    if (complete) return {folder, ""};
    looked += (looked.empty() ? "" : " and in ") + folder.string();
  }
  return {{}, "cannot find the device's programs (updater.exe, copy.exe, SelfUpdate.exe): looked in " + looked};
}

// Copies a file of the host into the device: written beside its target through the
// device layer, synced and renamed, so that the folders on the way are reached beneath
// the device's root and a link on the device never leads the copy out of it.
platform::Status InstallFile(const platform::Device& from, std::u16string_view source, const platform::Device& device,
                             std::u16string_view target) {
  const platform::Result<tools::FileCopy> copy = tools::CopyInBlocks(from, source, device, target);
  if (!copy.ok()) return copy.error();
  return tools::PutInPlace(device, *copy, target);
}

int Create(const platform::Device& device, const fs::path& programs) {
  for (std::u16string_view folder : {std::u16string_view(u"\\Windows\\StartUp"), std::u16string_view(u"\\Windows\\Temp"),
                                     kClientFolder}) {
    if (platform::Status s = device.CreateFolders(folder); !s.ok()) {
      std::fprintf(stderr, "updater-device: %s\n", s.message().c_str());
      return 1;
    }
  }
  const platform::Device programFolder(programs);
  if (const platform::Status copied =
          InstallFile(programFolder, u"\\copy.exe", device, std::u16string(kClientFolder) + u"\\copy.exe");
      !copied.ok()) {
    std::fprintf(stderr, "updater-device: cannot install %s: %s\n", (programs / "copy.exe").c_str(),
                 copied.message().c_str());
    return 1;
  }
  const platform::Status shortcut = platform::CreateShortcut(
      device, std::u16string(platform::kStartupFolder) + u"\\Updater copy.lnk",
      u"\"" + std::u16string(kClientFolder) + u"\\copy.exe\"");
  if (!shortcut.ok()) {
    std::fprintf(stderr, "updater-device: %s\n", shortcut.message().c_str());
    return 1;
  }
  std::printf("device ready at %s\n", device.Root().c_str());
  return 0;
}

// The publisher's public key becomes the device's trust anchor: from then on the client
// accepts only what that key signed.
int InstallTrustAnchor(const platform::Device& device, const std::string& publicKeyFile) {
  std::ifstream in(publicKeyFile, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "updater-device: cannot read the public key %s\n", publicKeyFile.c_str());
    return 1;
  }
  const platform::Result<verify::PublicKey> key = verify::ParsePublicKeyFile(text);
  if (!key.ok()) {
    std::fprintf(stderr, "updater-device: %s is not a minisign public key: %s\n", publicKeyFile.c_str(),
                 key.error().message().c_str());
    return 1;
  }
  const platform::Status written =
      device.WriteFileAtomically(std::u16string(kClientFolder) + u"\\update.pub", verify::WritePublicKeyFile(*key));
  if (!written.ok()) {
    std::fprintf(stderr, "updater-device: cannot install the public key: %s\n", written.message().c_str());
    return 1;
  }
  // The key starts the record of accepted serials, empty; a record already there keeps
  // the serials it holds, which keep older manifests out.
  const std::u16string record = std::u16string(kClientFolder) + u"\\" + std::u16string(formats::kSerialRecordName);
  if (!device.Exists(record)) {
    const platform::Status started = device.WriteFileAtomically(record, formats::FormatAcceptedSerials({}));
    if (!started.ok()) {
      std::fprintf(stderr, "updater-device: cannot start the record of accepted serials: %s\n", started.message().c_str());
      return 1;
    }
  }
  std::printf("updates signed by key %s are trusted\n", verify::KeyIdText(key->keyId).c_str());
  return 0;
}

int InstallClient(const platform::Device& device, const fs::path& programs, const std::string& version,
                  const std::string& publicKeyFile) {
  if (Create(device, programs) != 0) return 1;
  CFileList installed;
  const platform::Device programFolder(programs);
  for (const char* program : kDevicePrograms) {
    const std::u16string name = u"\\" + platform::Widen(program);
    if (const platform::Status copied = InstallFile(programFolder, name, device, std::u16string(kClientFolder) + name);
        !copied.ok()) {
      std::fprintf(stderr, "updater-device: cannot install %s: %s\n", program, copied.message().c_str());
      return 1;
    }
    CFileRecord& record = installed.AddTail(std::make_unique<CFileRecord>());
    record.m_strName = platform::AsciiLowered(platform::Widen(program));
    record.m_strVersion = platform::Widen(version);
  }
  const std::string versionFile = formats::FormatInstalledVersions(u"0.01", nullptr, &installed);
  if (!device.WriteFileAtomically(std::u16string(kClientFolder) + u"\\version.info", versionFile).ok()) {
    std::fprintf(stderr, "updater-device: cannot write the client's version.info\n");
    return 1;
  }
  std::printf("client %s installed in \\Program Files\\Updater\n", version.c_str());
  return publicKeyFile.empty() ? 0 : InstallTrustAnchor(device, publicKeyFile);
}

// Copies an image (a folder laid out as the device) into the device, file by file,
// into the folders the device already has whatever their letter case.
int InstallImage(const platform::Device& device, const fs::path& image) {
  std::error_code ec;
  if (!fs::is_directory(image, ec)) {
    std::fprintf(stderr, "updater-device: %s is not a folder\n", image.c_str());
    return 1;
  }
  const platform::Device imageFolder(image);
  for (const auto& entry : fs::recursive_directory_iterator(image)) {
    if (entry.is_directory()) continue;
    std::string relative = fs::relative(entry.path(), image).string();
    for (char& c : relative)
      if (c == '/') c = '\\';
    const std::u16string target = u"\\" + platform::Widen(relative);
    if (platform::Status folder = device.CreateFolders(platform::DevicePathParent(target)); !folder.ok()) {
      std::fprintf(stderr, "updater-device: %s\n", folder.message().c_str());
      return 1;
    }
    if (const platform::Status copied = InstallFile(imageFolder, target, device, target); !copied.ok()) {
      std::fprintf(stderr, "updater-device: cannot install %s: %s\n", relative.c_str(), copied.message().c_str());
      return 1;
    }
  }
  std::printf("installed %s\n", image.c_str());
  return 0;
}

// The log stays in its own format on the device; a person and grep read UTF-8.
int PrintLog(const platform::Device& device) {
  const platform::Result<std::string> bytes = device.ReadFile(formats::kActivityLogPath);
  if (!bytes.ok()) {
    std::fprintf(stderr, "updater-device: %s\n", bytes.error().message().c_str());
    return 1;
  }
  const std::string text = formats::LogAsUtf8(*bytes);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

int Boot(const platform::Device& device) {
  int status = 0;
  for (const platform::BootStep& step : platform::BootDevice(device)) {
    const std::string name = platform::ToDisplayUtf8(step.shortcut);
    if (!step.problem.empty()) {
      std::fprintf(stderr, "boot: %s: %s\n", name.c_str(), step.problem.c_str());
      status = 1;
    } else {
      std::printf("boot: %s ran %s, exit status %d\n", name.c_str(), platform::ToDisplayUtf8(step.program).c_str(),
                  step.exitCode);
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--version") {
      std::printf("updater-device %s\n", UPDATER_PROJECT_VERSION);
      return 0;
    }
  const platform::ParsedArguments parsed = platform::ParseArguments(argc, argv);
  std::vector<std::string> args = parsed.remaining;
  const std::string command = args.empty() ? "" : args[0];
  // install-client [--public-key FILE] [VER]
  std::string publicKeyFile;
  if (command == "install-client")
    for (size_t i = 1; i + 1 < args.size(); ++i)
      if (args[i] == "--public-key") {
        publicKeyFile = args[i + 1];
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
        break;
      }
  const bool known = (args.size() < 2 || !args[1].starts_with("--")) &&
                     ((args.size() == 1 &&
                       (command == "create" || command == "boot" || command == "install-client" || command == "log")) ||
                      (args.size() == 2 && (command == "install-client" || command == "install-image")));
  if (parsed.help || !known) {
    std::fprintf(parsed.help ? stdout : stderr,
                 "usage: updater-device [--device-root DIR] COMMAND\n"
                 "  create                 makes the device's folders and installs copy.exe with its boot shortcut\n"
                 "  install-client [--public-key FILE] [VER]\n"
                 "                         installs updater.exe, copy.exe and SelfUpdate.exe (version VER, 0.01);\n"
                 "                         with a minisign public key, the client accepts only updates it signed\n"
                 "  install-image IMAGE    installs a product's image written by updater-publish --image\n"
                 "  boot                   runs every program of the device's Startup folder, in name order;\n"
                 "                         exits 1 when one cannot start or ends with a status other than 0\n"
                 "  log                    prints the device's \\updater.log in UTF-8\n"
                 "  --version              the version of the tool\n"
                 "The device's programs come from ../lib/updater beside the folder of updater-device when it is\n"
                 "installed, else from its own folder (a build folder).\n\n%s\n"
                 "Exit status:\n"
                 "  0  done\n"
                 "  1  the command failed, or a program started at boot could not start or ended with a status\n"
                 "     other than 0\n"
                 "  2  a wrong command line, or the device root cannot be opened\n",
                 platform::SettingsHelp().c_str());
    return parsed.help ? 0 : 2;
  }
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "updater-device: %s\n", parsed.error.c_str());
    return 2;
  }
  // Found before anything is made, so that a tool without its programs leaves nothing behind.
  ProgramsSearch programs;
  if (command == "create" || command == "install-client") {
    programs = FindDevicePrograms();
    if (!programs.problem.empty()) {
      std::fprintf(stderr, "updater-device: %s\n", programs.problem.c_str());
      return 1;
    }
    std::error_code ec;
    fs::create_directories(parsed.settings.deviceRoot, ec);
  }
  platform::Result<platform::Device> device = platform::Device::Open(parsed.settings.deviceRoot);
  if (!device.ok()) {
    std::fprintf(stderr, "updater-device: %s\n", device.error().message().c_str());
    return 2;
  }
  if (command == "create") return Create(*device, programs.folder);
  if (command == "install-client")
    return InstallClient(*device, programs.folder, args.size() == 2 ? args[1] : "0.01", publicKeyFile);
  if (command == "install-image") return InstallImage(*device, args[1]);
  if (command == "log") return PrintLog(*device);
  return Boot(*device);
}
