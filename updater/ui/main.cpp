// updater.exe: the update client. Checks the update server for newer files of the
// product named on its command line (or in self.tmp after a self-update), offers
// them, downloads and installs them.
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <utility>
#include <string>
#include <vector>

#include "platform/boot.h"
#include "platform/device_lock.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "updater/engine/updater_doc.h"
#include "updater/formats/self_tmp.h"
#include "updater/ui/command_line.h"
#include "updater/ui/console/console_front_end.h"
#include "updater/ui/recovery.h"
#include "updater/ui/qt/updater_app.h"

using enum ui::ExitStatus;
using ui::ClientCommandLine;
using ui::console::ConsoleFrontEnd;

namespace {

constexpr const char* kUsage = "usage: updater.exe [options] -app=PRODUCT \"-path=INSTALLATION FOLDER\"";

void PrintHelp() {
  std::printf(
      "%s\n\n"
      "Checks the update server for newer files of PRODUCT installed in the folder, offers\n"
      "them, downloads and installs them. Options and the two arguments may come in any order.\n\n%s\n%s\n%s",
      kUsage, ui::ClientOptionsHelp().c_str(), platform::SettingsHelp().c_str(), ui::ExitStatusHelp().c_str());
}

void PrintVersion(const StringTable& strings) {
  std::printf("updater.exe %s (client version %s)\n", UPDATER_PROJECT_VERSION,
              platform::ToDisplayUtf8(strings.Load(IDS_UPDATER_VERSION)).c_str());
}

int UsageError(const std::string& problem) {
  std::fprintf(stderr, "updater.exe: %s\n%s\n", problem.c_str(), kUsage);
  return kExitError;
}

// Without -app and -path the client is only started after its own update, which left
// the product in self.tmp beside it.
bool SelfUpdateHandedOver(const platform::Device& device) {
  const platform::Result<std::u16string> exe = device.OwnExecutablePath();
  if (!exe.ok()) return false;
  const size_t slash = exe->rfind(u'\\');
  const std::u16string folder = slash == std::u16string::npos ? std::u16string() : exe->substr(0, slash + 1);
  return device.Exists(folder + std::u16string(formats::kSelfTmpFileName));
}

// The client's folder (ending in a backslash) and the product's, for the runs that look
// at what is installed.
ui::RecoveryPlaces PlacesOf(const platform::Device& device, const ClientCommandLine& line) {
  ui::RecoveryPlaces places;
  if (const platform::Result<std::u16string> exe = device.OwnExecutablePath(); exe.ok())
    places.clientFolder = exe->substr(0, exe->rfind(u'\\') + 1);
  places.product = platform::Widen(line.product);
  places.productFolder = platform::Widen(line.folder);
  while (!places.productFolder.empty() && (places.productFolder.back() == u'\\' || places.productFolder.back() == u'/'))
    places.productFolder.pop_back();
  return places;
}

// Reset on the result screen, once the client has ended. A boot that met a problem (a
// startup program that failed, with its exit status) turns a run that went well into
// kExitResetFailed; one that went well leaves nothing pending.
int RebootDevice(const platform::Settings& settings, const platform::Device& device, int status) {
  const platform::WarmReboot reboot = platform::RebootDevice(device, settings.rebootCommand);
  for (const std::string& problem : reboot.problems) std::fprintf(stderr, "updater.exe: %s\n", problem.c_str());
  const bool wentWell = status == kExitUpToDate || status == kExitResetPending;
  if (!wentWell) return status;
  return reboot.problems.empty() ? kExitUpToDate : kExitResetFailed;
}

// The graphical client where a display exists, unless the text front end is asked for
// or the run is unattended (nobody would click).
bool UseGraphicalClient(const platform::Settings& settings) {
  if (settings.console || settings.unattended) return false;
  for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    if (const char* value = std::getenv(variable); value && *value) return true;
  return false;
}

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Whether the graphical client can open its display: Qt ends the program when it
// cannot. A platform named in QT_QPA_PLATFORM other than X (offscreen, wayland) is
// Qt's to open; X is tried here.
bool DisplayOpens() {
  const std::string platform = Variable("QT_QPA_PLATFORM");
  if (!platform.empty() && !platform.starts_with("xcb")) return true;
  if (Variable("DISPLAY").empty()) return false;
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const bool opened = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return opened;
}

}  // namespace

int main(int argc, char** argv) {
  const ClientCommandLine line = ui::ParseClientCommandLine(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc),
                                                        [](const char* name) { return std::getenv(name); });
  const platform::ParsedArguments& parsed = line.parsed;
  if (parsed.help) {
    PrintHelp();
    return 0;
  }
  const StringTable strings(parsed.settings.server);
  if (line.version) {
    PrintVersion(strings);
    return 0;
  }
  if (!line.error.empty()) return UsageError(line.error);
  if (line.hasProduct != line.hasFolder)
    return UsageError(line.hasProduct ? "missing \"-path=INSTALLATION FOLDER\" (where the product is installed)"
                                      : "missing -app=PRODUCT (the product to update)");
  platform::Result<platform::Device> device = platform::Device::Open(parsed.settings.deviceRoot);
  if (!device.ok()) {
    std::fprintf(stderr, "updater.exe: %s\n", device.error().message().c_str());
    return kExitError;
  }
  if (!line.hasProduct && (line.checkOnly || !SelfUpdateHandedOver(*device)))
    return UsageError("missing -app=PRODUCT and \"-path=INSTALLATION FOLDER\"");
  // The start-up takes self.tmp over, in place of the command line: a check would lose
  // the product that the client's own update handed over.
  if (line.checkOnly && SelfUpdateHandedOver(*device)) {
    std::fprintf(stderr, "updater.exe: the client's own update is not finished (self.tmp); run the client without "
                         "--check to finish it\n");
    return kExitError;
  }
  // Programs the client starts (SelfUpdate.exe, the restarted client) see the same settings.
  platform::ExportSettings(parsed.settings);
  const std::u16string commandLine = platform::Widen(line.DeviceCommandLine());

  // One run per device, from before start-up empties "\windows\temp".
  platform::Result<platform::DeviceLock> lock = platform::DeviceLock::Acquire(*device);
  if (!lock.ok()) {
    std::fprintf(stderr, "updater.exe: %s\n", lock.error().message().c_str());
    return lock.error().kind() == platform::ErrorKind::Busy ? kExitAnotherRun : kExitError;
  }
  // The boot after a Reset runs copy.exe, which takes the lock itself.
  auto releaseLock = [&] {
    if (lock.ok()) lock.value().Release();
  };

  // The way back, and the check of what is installed; a repair then updates those files alone.
  std::vector<std::u16string> repairPlaces;
  if (line.rollback || line.verify || line.repair) {
    const ui::RecoveryPlaces places = PlacesOf(*device, line);
    const int status = line.rollback ? ui::RunRollback(*device, strings, places, parsed.settings.quiet)
                                     : ui::RunVerify(*device, strings, places, parsed.settings.quiet, &repairPlaces);
    if (!line.repair || status != kExitFilesDiffer) {
      releaseLock();
      return status;
    }
  }

  // A script's question: nothing is offered, downloaded or changed.
  if (line.checkOnly) {
    ConsoleFrontEnd console(std::cin, stdout, true, false, parsed.settings.quiet);
    engine::DocumentOptions options;
    options.timing = {0, 0, 0, 0};
    options.takePhasedNow = parsed.settings.takePhasedNow;
    CUpdaterDoc doc(*device, strings, console, commandLine, std::move(options));
    console.Attach(doc);
    int status = kExitError;
    if (doc.OnNewDocument())
      status = console.RunCheckOnly();
    else if (doc.m_bError)
      std::fprintf(stderr, "updater.exe: %s\n", platform::ToDisplayUtf8(doc.m_strError).c_str());
    console.Detach();
    releaseLock();
    return status;
  }

  bool graphical = repairPlaces.empty() && UseGraphicalClient(parsed.settings);
  if (graphical && !DisplayOpens()) {
    std::fprintf(stderr, "updater.exe: the display \"%s\" cannot be opened; the text front end runs instead\n",
                 Variable("DISPLAY").empty() ? Variable("WAYLAND_DISPLAY").c_str() : Variable("DISPLAY").c_str());
    graphical = false;
  }
  if (graphical) {
    CUpdaterApp app(*device, strings, commandLine);
    const CUpdaterApp::Outcome run = app.Run(argc, argv);
    releaseLock();
    if (run.resetRequested) return RebootDevice(parsed.settings, *device, run.status);
    return run.status;
  }

  // A repair asks nothing: it installs again what the verification named.
  const bool unattended = parsed.settings.unattended || !repairPlaces.empty();
  ConsoleFrontEnd console(std::cin, stdout, unattended, ::isatty(STDOUT_FILENO) != 0, parsed.settings.quiet);
  engine::DocumentOptions options;
  options.repairPlaces = std::move(repairPlaces);
  // Pauses that keep a status readable are for a person; an unattended run skips them.
  if (unattended) options.timing = {0, 0, 0, 0};
  options.selfUpdateInPlace = true;
  // A run of the text front end respects a phased release's share unless asked not to.
  options.takePhasedNow = parsed.settings.takePhasedNow;
  CUpdaterDoc doc(*device, strings, console, commandLine, std::move(options));
  console.Attach(doc);
  if (!doc.OnNewDocument()) {
    console.Detach();
    if (!doc.m_bError) return kExitCancelled;
    std::fprintf(stderr, "updater.exe: %s\n", platform::ToDisplayUtf8(doc.m_strError).c_str());
    return kExitError;
  }
  const int status = console.Run();
  console.Detach();
  releaseLock();
  if (console.resetRequested()) return RebootDevice(parsed.settings, *device, status);
  return status;
}
