// The project's own settings of a run, given to the document when it is made: the pauses
// that keep a status readable, how the download phase uses the link, and how the
// self-update program takes over. Tests give theirs; the programs take them from the
// settings they were started with.
#pragma once

#include <string>
#include <vector>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "updater/transfer/retry_policy.h"
#include "updater/transfer/transfer_set.h"

namespace engine {

// Pauses that keep a status readable for a person; tests set them to 0.
struct EngineTiming {
  int statusPauseMs = 3000;      // "Found new ... version." before the self-update starts
  int downloadEndPauseMs = 250;  // around the end of the download dialog
  int closePauseMs = 100;        // after a progress dialog, before the transfer is closed
  int cancelPauseMs = 250;       // after a cancelled download, before the files are removed
};

// How the download phase uses the link: from the settings; tests shorten the retries.
struct TransferTuning {
  std::int64_t maxBytesPerSecond = 0;  // the whole run's download rate; 0: no cap
  bool unattended = false;             // a transfer that stalls below the floor fails
  transfer::SlowFloor floor;           // that floor; tests shorten it
  transfer::RetryPolicy retry;
  std::function<double()> jitter;  // the backoff's; random when empty
  // After this long without a byte from a server, and each time as long again, the run
  // says so; tests shorten it.
  std::chrono::milliseconds silenceNotice{10'000};
};
// From the settings the program was started with (environment and options).
TransferTuning TransferTuningFromSettings();
int KeptUpdatesFromSettings();
// The channel the device follows (channel.h), from the same settings; empty: the default.
std::u16string ChannelFromSettings();

struct DocumentOptions {
  EngineTiming timing;
  TransferTuning tuning = TransferTuningFromSettings();
  // The console: the self-update program replaces the client in its process instead of
  // being started beside it.
  bool selfUpdateInPlace = false;
  // How many updates keep what they replaced, for a rollback (0: none).
  int keptUpdates = KeptUpdatesFromSettings();
  // A repair: the update list holds only the files at these places (lower-cased device
  // paths, as engine::InstalledPlace gives them), whatever their versions, and what
  // they replace is not kept for a rollback.
  std::vector<std::u16string> repairPlaces;
  // A person started the check and takes a release that is being rolled out at once,
  // whatever the device's place in the fleet (a halted one stays out).
  bool takePhasedNow = false;
  // The product's channel the device follows; empty: the default publication only.
  std::u16string channel = ChannelFromSettings();
};

}  // namespace engine
