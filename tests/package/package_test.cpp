// The Debian package as a publisher installs it: built from scratch with scripts/package,
// checked with lintian, unpacked with dpkg -x into a folder of the test's own (the system
// is not changed), and the whole road walked with the unpacked programs alone: publish
// the client and two versions of a product, make a device, serve it with nginx, update.
// The package's systemd units are checked with systemd-analyze verify, which reads unit
// files from a folder and needs no running systemd.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/nginx_server.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_device.h"

namespace fs = std::filesystem;

namespace {

const fs::path kSource = SOURCE_DIR;

std::string LastLine(const std::string& text) {
  std::string line, last;
  std::istringstream in(text);
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  return last;
}

std::string Field(const fs::path& deb, const std::string& name) {
  const ProgramRun run = RunProgram("/usr/bin/dpkg-deb", {"--field", deb.string(), name});
  return run.status == 0 ? LastLine(run.output) : "<" + run.output + ">";
}

std::set<std::string> FilesUnder(const fs::path& root) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (!entry.is_directory()) files.insert(fs::relative(entry.path(), root).string());
  return files;
}

// The command of a unit's ExecStart= line as systemd gives it to the kernel, for what the
// package's service uses: %i, "${NAME}" from the unit's environment, $$ for a $, words
// in double or single quotes.
std::vector<std::string> ExecStartOf(const std::string& unit, const std::string& instance,
                                     const std::map<std::string, std::string>& environment) {
  const size_t at = unit.find("\nExecStart=");
  if (at == std::string::npos) return {};
  const size_t begin = at + 11;
  const std::string line = unit.substr(begin, unit.find('\n', begin) - begin);
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (!quote && c == ' ') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (!quote && (c == '"' || c == '\'')) {
      quote = c;
    } else if (c == quote) {
      quote = 0;
    } else if (line.compare(i, 2, "%i") == 0) {
      word += instance;
      ++i;
    } else if (line.compare(i, 2, "$$") == 0) {
      word += '$';
      ++i;
    } else if (line.compare(i, 2, "${") == 0) {
      const size_t close = line.find('}', i);
      const auto value = environment.find(line.substr(i + 2, close - i - 2));
      if (value != environment.end()) word += value->second;
      i = close;
    } else {
      word += c;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

TEST(Package, InstalledToolsPublishAndUpdateADevice) {
  TempDevice work;
  const ProgramRun built = RunProgram(kSource / "scripts/package", {work.Host("build").string()});
  ASSERT_EQ(built.status, 0) << built.output;
  const fs::path deb = LastLine(built.output);
  ASSERT_TRUE(fs::is_regular_file(deb)) << built.output;
  EXPECT_EQ(deb.parent_path(), work.Host("build"));
  std::cout << "package: " << deb.filename().string() << "\nDepends: " << Field(deb, "Depends") << "\n";

  // What Debian's tools see: the name, the project's version, dependencies computed from
  // the programs' libraries, and no lintian error (the warnings are shown).
  EXPECT_EQ(Field(deb, "Package"), "updater");
  EXPECT_EQ(Field(deb, "Version"), PROJECT_VERSION_TEXT);
  EXPECT_EQ(Field(deb, "Section"), "admin");
  const std::string depends = Field(deb, "Depends");
  for (const char* library :
       {"libc6", "libcurl", "libsodium", "libzstd", "libdivsufsort", "libqt6widgets6", "libstdc++6"})
    EXPECT_NE(depends.find(library), std::string::npos) << library << " missing from: " << depends;
  const ProgramRun lintian = RunProgram("/usr/bin/lintian", {"--fail-on", "error", deb.string()});
  std::cout << "lintian:\n" << lintian.output;
  EXPECT_EQ(lintian.status, 0) << lintian.output;
  EXPECT_EQ(lintian.output.find("E: "), std::string::npos) << lintian.output;

  // Exactly the tools, the device's programs and the documents: no test program, no
  // benchmark, no library.
  const fs::path root = work.Host("root");
  const ProgramRun extracted = RunProgram("/usr/bin/dpkg", {"-x", deb.string(), root.string()});
  ASSERT_EQ(extracted.status, 0) << extracted.output;
  EXPECT_EQ(FilesUnder(root),
            (std::set<std::string>{"usr/bin/updater-device", "usr/bin/updater-publish",
                                   "usr/lib/updater/SelfUpdate.exe", "usr/lib/updater/copy.exe",
                                   "usr/lib/updater/updater.exe", "usr/lib/systemd/system/updater@.service",
                                   "usr/lib/systemd/system/updater@.timer", "usr/share/doc/updater/changelog.gz",
                                   "usr/share/doc/updater/copyright", "usr/share/man/man1/updater-device.1.gz",
                                   "usr/share/man/man1/updater-publish.1.gz", "usr/share/man/man7/updater.7.gz"}));

  // The units as systemd reads them, for a product: every key known and its value sound,
  // the service's program there (/bin/sh, which starts the device's client), and the
  // manual page they name found among the package's own. Any complaint fails.
  const fs::path units = root / "usr/lib/systemd/system";
  const fs::path analyze = "/usr/bin/systemd-analyze";
  const bool canVerify = fs::exists(analyze);
  if (canVerify) {
    const ProgramRun verified =
        RunProgram(analyze, {"verify", (units / "updater@Viewer.service").string(), (units / "updater@Viewer.timer").string()},
                   "", {{"MANPATH", (root / "usr/share/man").string()}});
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_EQ(verified.output, "");
  }
  // What the timer runs: the device's client, unattended and quiet, for the instance's
  // product, spread at random and never sooner than the interval after the last run.
  const std::string service = work.Read("root/usr/lib/systemd/system/updater@.service");
  const std::string timer = work.Read("root/usr/lib/systemd/system/updater@.timer");
  for (const char* line : {"EnvironmentFile=/etc/updater/%i.conf\n",
                           "\"${UPDATER_DEVICE_ROOT}/Program Files/Updater/updater.exe\" --yes --quiet -app=%i "
                           "\"-path=${UPDATER_PRODUCT_FOLDER}\"\n",
                           "NoNewPrivileges=yes\n", "ProtectSystem=full\n"})
    EXPECT_NE(service.find(line), std::string::npos) << line;
  for (const char* line : {"RandomizedDelaySec=", "OnUnitInactiveSec=", "OnBootSec=", "WantedBy=timers.target"})
    EXPECT_NE(timer.find(line), std::string::npos) << line;

  // The programs of a package leave out the crash-test seam: with the variable that would
  // kill them at their first write, every run below still goes through.
  const std::vector<std::pair<std::string, std::string>> environment{
      {"UPDATER_CRASH_AT", "1"}, {"UPDATER_CRASH_IN", ""}, {"UPDATER_DEVICE_ROOT", ""},
      {"UPDATER_UI", ""},        {"UPDATER_UNATTENDED", ""}, {"UPDATER_QUIET", ""}};
  const fs::path bin = root / "usr/bin";
  const fs::path programs = root / "usr/lib/updater";
  const fs::path server = work.Host("server");
  auto publish = [&](const std::string& product, const std::string& release, const std::string& layout,
                     const std::string& version, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--release", work.Host(release).string(), "--layout", work.Host(layout).string(),
                                  "--product", product,  "--version", version, "--server-root", server.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProgram(bin / "updater-publish", args, "", environment);
  };

  // The client as published: the programs of the package, at the version the device gets.
  work.MakeFolder("client");
  for (const char* program : {"updater.exe", "copy.exe", "SelfUpdate.exe"})
    fs::copy_file(programs / program, work.Host(std::string("client/") + program));
  work.Write("client.layout", "group bin Updater\nbin updater.exe\nbin copy.exe\nbin SelfUpdate.exe\n");
  ProgramRun run = publish("DI2003_vudazid_Ode_300", "client", "client.layout", "0.01");
  ASSERT_EQ(run.status, 0) << run.output;

  // A product named for this test program alone: the client refuses to update a program
  // that runs, and tests running at the same time see each other's processes.
  const std::string exe = "viewer" + std::to_string(::getpid()) + ".exe";
  for (const std::string version : {"1", "2"}) {
    work.Write("release" + version + "/" + exe, exe + " of " + version);
    work.Write("release" + version + "/viewer.cfg", "viewer.cfg of " + version);
  }
  work.Write("viewer.layout", "group bin Program files\nbin " + exe + "\ngroup db Settings\ncfg data\\viewer.cfg needs " +
                                  exe + "\n");
  run = publish("Viewer", "release1", "viewer.layout", "1.00",
                {"--image", work.Host("image").string(), "--folder", "\\Program Files\\Viewer"});
  ASSERT_EQ(run.status, 0) << run.output;
  run = publish("Viewer", "release2", "viewer.layout", "1.10");
  ASSERT_EQ(run.status, 0) << run.output;

  // The device, with the client from the package's lib/updater: nothing else holds it.
  const fs::path device = work.Host("device");
  run = RunProgram(bin / "updater-device", {"--device-root", device.string(), "install-client"}, "", environment);
  ASSERT_EQ(run.status, 0) << run.output;
  run = RunProgram(bin / "updater-device", {"--device-root", device.string(), "install-image", work.Host("image").string()},
                   "", environment);
  ASSERT_EQ(run.status, 0) << run.output;
  for (const char* program : {"updater.exe", "copy.exe", "SelfUpdate.exe"})
    EXPECT_EQ(work.Read(std::string("device/Program Files/Updater/") + program),
              work.Read(std::string("root/usr/lib/updater/") + program))
        << program;

  NginxServer nginx(server);
  ASSERT_TRUE(nginx.running()) << nginx.problem();
  run = RunProgram(device / "Program Files/Updater/updater.exe",
                   {"--device-root", device.string(), "--yes", "--console", "--server", nginx.address(), "-app=Viewer",
                    "-path=\\Program Files\\Viewer"},
                   "", environment);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(work.Read("device/Program Files/Viewer/" + exe), exe + " of 2");
  EXPECT_EQ(work.Read("device/Program Files/Viewer/data/viewer.cfg"), "viewer.cfg of 2");
  EXPECT_EQ(work.Read("device/Program Files/Viewer/version.info"),
            "<VER>0.01\r\n<FILE>" + exe + "\t1.10\r\n<FILE>data\\viewer.cfg\t1.10\r\n");

  run = RunProgram(bin / "updater-device", {"--device-root", device.string(), "boot"}, "", environment);
  EXPECT_EQ(run.status, 0) << run.output;

  // A scheduled run of the product as the service starts it, with what /etc/updater's file
  // would give: the device's client, unattended and quiet, finds nothing new and says nothing.
  const std::map<std::string, std::string> settings{{"UPDATER_DEVICE_ROOT", device.string()},
                                                    {"UPDATER_PRODUCT_FOLDER", "\\Program Files\\Viewer"},
                                                    {"UPDATER_SERVER", nginx.address()}};
  const std::vector<std::string> command = ExecStartOf(service, "Viewer", settings);
  ASSERT_GE(command.size(), 2u) << service;
  std::vector<std::pair<std::string, std::string>> scheduled(settings.begin(), settings.end());
  for (const auto& variable : environment)
    if (!settings.contains(variable.first)) scheduled.push_back(variable);
  run = RunProgram(command[0], std::vector<std::string>(command.begin() + 1, command.end()), "", scheduled);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "");

  if (!canVerify) GTEST_SKIP() << analyze.string() << " is not installed (Debian's systemd): the units were not verified";
}

}  // namespace
