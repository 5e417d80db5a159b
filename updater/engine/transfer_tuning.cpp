/*
 * Hands platform settings to the engine as plain values: the transfer tuning in one call, the
 * kept-updates number in another.
 */
#include "platform/settings.h"
#include "updater/engine/document_options.h"

namespace engine {

TransferTuning TransferTuningFromSettings() {
  const platform::Settings settings = platform::SettingsFromEnvironment();
  // Any field not assigned below stays as default initialization leaves it.
  TransferTuning tuning;
  tuning.maxBytesPerSecond = settings.maxBytesPerSecond;
  tuning.unattended = settings.unattended;
  return tuning;
}

int KeptUpdatesFromSettings() { return platform::SettingsFromEnvironment().keptUpdates; }

}  // namespace engine
