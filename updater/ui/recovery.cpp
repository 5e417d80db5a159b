/*
 * Carries out the rollback and verify runs and turns their outcome into an exit status. The engine
 * does the work; the code here picks the message for each result. Progress goes to standard output
 * through Say, which the quiet flag silences, and failures go to standard error through Complain,
 * which it does not.
 */
#include "updater/ui/recovery.h"

#include <cstdio>

#include "platform/text.h"
#include "updater/engine/refused_versions.h"
#include "updater/engine/rollback.h"
#include "updater/engine/verify_installed.h"
#include "updater/formats/post_reset_copy_list.h"
#include "updater/formats/reserved_names.h"
#include "updater/ui/exit_status.h"

namespace ui {

namespace {

void Say(bool quiet, const std::u16string& text) {
  if (!quiet) std::printf("%s\n", platform::ToDisplayUtf8(text).c_str());
}

void Complain(const std::u16string& text, const std::string& detail = {}) {
  std::fprintf(stderr, "updater.exe: %s\n", platform::ToDisplayUtf8(text).c_str());
  if (!detail.empty()) std::fprintf(stderr, "updater.exe: %s\n", detail.c_str());
}

// The first file a staged installation keeps in "\windows\temp" for the boot, if any.
std::optional<std::u16string> StagedWaiting(const platform::Device& device) {
  const platform::Result<std::string> list = device.ReadFile(formats::kPostResetCopyListPath);
  // A list that cannot be read counts as no list, so the rollback goes on.
  if (!list.ok()) return std::nullopt;
  const std::vector<formats::StagedFile> staged = formats::ParsePostResetCopyList(*list);
  if (staged.empty()) return std::nullopt;
  return staged.front().name;
}

}  // namespace

int RunRollback(const platform::Device& device, const StringTable& strings, const RecoveryPlaces& places, bool quiet) {
  // What waits for the boot would go in place over what the rollback puts back.
  if (const std::optional<std::u16string> waiting = StagedWaiting(device)) {
    Complain(FillMessage(strings.Load(IDS_ERR_WAITS_FOR_RESET), {*waiting}));
    return kExitResetPending;
  }
  const platform::Result<engine::RollbackDone> done = engine::RollBack(device, places.clientFolder, places.productFolder);
  if (!done.ok()) {
    const platform::ErrorKind kind = done.error().kind();
    // Nothing kept to go back to gets a message of its own; the other failures share one and
    // differ in detail and status.
    if (kind == platform::ErrorKind::NotFound) {
      Complain(FillMessage(strings.Load(IDS_ERR_NOTHING_KEPT), {places.product}), done.error().message());
      return kExitError;
    }
    // Busy has its own status, so a script can tell a program in use from a plain error.
    if (kind == platform::ErrorKind::Busy) {
      Complain(FillMessage(strings.Load(IDS_ERR_NOT_ROLLED_BACK), {places.product}), done.error().message());
      return kExitAppRunning;
    }
    Complain(FillMessage(strings.Load(IDS_ERR_NOT_ROLLED_BACK), {places.product}), done.error().Describe());
    return kExitError;
  }
  for (const std::u16string& path : done->restored) Say(quiet, u"put back " + path);
  for (const std::u16string& path : done->removed) Say(quiet, u"removed " + path);
  // The closing line is printed even in a quiet run; only the list of files above is left out.
  Say(false, strings.Load(done->resetNeeded ? IDS_ROLLED_BACK_RESET : IDS_ROLLED_BACK));
  return done->resetNeeded ? kExitResetPending : kExitUpToDate;
}

int RunVerify(const platform::Device& device, const StringTable& strings, const RecoveryPlaces& places, bool quiet,
              std::vector<std::u16string>* differing) {
  // The product's folder on the server, with the slash at its end: for a product "app", the path
  // from the string table followed by "app/".
  const std::u16string serverFolder = strings.Load(IDS_SERVER_PATH) + places.product + u"/";
  const platform::Result<engine::VerifyReport> report =
      engine::VerifyInstalled(device, places.clientFolder, strings.Load(IDS_SERVER), serverFolder, places.productFolder);
  // The comparison could not be made at all. This status differs from the one for files that
  // differ, and `differing` is left as it was.
  if (!report.ok()) {
    Complain(FillMessage(strings.Load(IDS_ERR_NO_MANIFEST_KEPT), {places.product}), report.error().message());
    return kExitError;
  }
  // Every difference is reported before the run ends, so one run shows the whole list.
  for (const engine::InstalledDifference& difference : report->differences) {
    Complain(FillMessage(strings.Load(IDS_ERR_FILE_DIFFERS), {difference.path}), difference.why);
    // Paths are added to what the caller's list already holds; a null pointer means that only the
    // messages are wanted.
    if (differing) differing->push_back(platform::AsciiLowered(difference.path));
  }
  if (!report->differences.empty()) return kExitFilesDiffer;
  Say(quiet, FillMessage(strings.Load(IDS_VERIFIED), {places.product}) + u" (" +
                 platform::Widen(std::to_string(report->checked)) + u" files)");
  return kExitUpToDate;
}

}  // namespace ui
