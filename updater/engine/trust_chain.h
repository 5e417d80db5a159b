// The chain of key sets: where the server publishes them, and the walk that takes every
// version after the device's, one at a time, keeping each durably before asking for the
// next.
//
// One place serves the whole server, beside the product folders: a device's key set
// lives in the client's folder and vouches for every product the client updates, so
// there is one chain to walk, not one a product:
//
//   <server path>key_sets/<N>/update.keys          version N
//   <server path>key_sets/<N>/<KEY ID>.minisig     one root key's signature of it
#pragma once

#include <atomic>
#include <string>

#include "platform/device.h"
#include "platform/error.h"
#include "updater/transfer/transfer_set.h"
#include "updater/verify/key_set.h"

namespace engine {

inline constexpr std::u16string_view kKeySetsFolder = u"key_sets";

// The server folder of version `version` under the server path ("/auto_update/").
std::u16string KeySetFolder(const std::u16string& serverPath, std::uint64_t version);

struct KeySetSource {
  std::u16string server;      // the server setting
  std::u16string serverPath;  // "/auto_update/"
  transfer::TransferOptions options;
};

// The newest set the server publishes after `current` that the chain rule lets in
// (`current` itself when the server names no newer one); each set taken is written to
// the client's folder before the next is asked for. A set that breaks the rule is a
// Refused error whose message names the version and what failed; a transfer that fails
// (but for a version the server does not have) is that transfer's error.
platform::Result<verify::KeySet> WalkKeySets(const platform::Device& device, const std::u16string& appDir,
                                             const KeySetSource& source, const std::atomic<int>& cancel,
                                             verify::KeySet current);

// Writes the set as the client's key set, durably.
platform::Status KeepKeySet(const platform::Device& device, const std::u16string& appDir, const verify::KeySet& set);

}  // namespace engine
