// Key sets: what a device trusts, versioned so that it can name its successor.
//
//   updater key set
//   version 2
//   threshold 2
//   root 1A2B3C4D5E6F7081 RWQ...        (the key line of a minisign public key file)
//   root ...
//   release 0011223344556677 RWQ...
//
// Lines end in LF, in this order: the heading, the version (1 and up), the threshold of
// root keys (1 up to the number of roots), then one line per root key and per release
// key, each the key id as minisign prints it and the key line of its minisign public key
// file, whose embedded id must be that id. Root keys sign the next set; release keys sign
// manifests. A key may be both; none is named twice in one role.
//
// A set is signed by detached minisign signatures of its file, one file per key, so that
// each key can sign on its own machine and `minisign -V` checks each. A device holding
// version N takes version N+1 only when at least the threshold of N's root keys and the
// threshold of N+1's own root keys signed it (a key that is a root of both counts for
// both). A device that holds only a public key file holds version 1: that key is its
// one root and its one release key, threshold 1.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "updater/verify/keys.h"
#include "updater/verify/sodium.h"

namespace verify {

struct KeySet {
  std::uint64_t version = 1;
  std::uint32_t threshold = 1;
  std::vector<PublicKey> roots;
  std::vector<PublicKey> releases;

  bool IsRoot(const KeyId& id) const;
  bool IsRelease(const KeyId& id) const;
  const PublicKey* Release(const KeyId& id) const;
};

// The largest key set file read: a few hundred keys.
inline constexpr std::int64_t kMaxKeySetBytes = 64 << 10;

platform::Result<KeySet> ParseKeySet(std::string_view text);
std::string FormatKeySet(const KeySet& set);

// Version 1: one key that is both root and release key.
KeySet KeySetOfKey(const PublicKey& key);

// "A, B" of the keys' ids.
std::string KeyIdsText(const std::vector<PublicKey>& keys);

// Signs a key set's file as `minisign -S` would, naming its version in the trusted comment.
platform::Result<std::string> SignKeySet(const SecretKey& key, std::string_view setText, std::int64_t now);

// The set `nextText` when it may follow `current`: it reads as a set, is version
// current + 1, and among `signatures` (each a minisign signature file's text; the ones
// that do not verify count for nothing) are valid ones by at least the threshold of
// `current`'s roots and of its own. A refusal (ErrorKind::Refused, Malformed for a file
// that is no set) names what failed.
platform::Result<KeySet> CheckNextKeySet(const KeySet& current, std::string_view nextText,
                                         const std::vector<std::string>& signatures);

}  // namespace verify
