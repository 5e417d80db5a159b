// The last manifest (and signature) accepted from each server folder, kept in the
// client's own folder with the validators of the answers that brought them, so that a
// check can ask the server whether they changed. A kept copy is never trusted: it is
// read back only when its record is whole and its files match the record's sizes and
// digests, and even then it goes through every rule a fresh manifest does. A damaged
// or foreign copy is removed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/device.h"
#include "platform/error.h"
#include "updater/formats/kept_manifest.h"

namespace engine {

struct KeptCopy {
  formats::KeptManifest record;
  std::string manifest;  // loaded only: a held copy's bytes are the check's
  std::optional<std::string> signature;  // kept when the record lists one
};

class KeptManifests {
 public:
  // The copy kept for `serverFolder` that came from `url`; none when there is none or
  // it is damaged or from elsewhere (it is then removed).
  std::optional<KeptCopy> Load(const platform::Device& device, const std::u16string& appDir,
                               const std::u16string& serverFolder, const std::string& url) const;
  // Removes the copy kept for `serverFolder`.
  void Discard(const platform::Device& device, const std::u16string& appDir, const std::u16string& serverFolder) const;

  // A manifest that passed the rules so far waits here until the check accepted it
  // whole; a later refusal drops it, so a refused manifest is never kept.
  void Hold(std::u16string serverFolder, KeptCopy copy);
  void DropHeld() { held_.reset(); }
  // Writes what waits, with `manifest` its manifest's bytes, files before the record
  // that vouches for them; each write is atomic, so a copy cut short by a crash is one
  // whose record does not match.
  platform::Status KeepHeld(const platform::Device& device, const std::u16string& appDir, std::string_view manifest);

  // Where the copy of a server folder lives: a folder of the cache, named after it.
  static std::u16string FolderOf(const std::u16string& appDir, const std::u16string& serverFolder);

 private:
  struct Held {
    std::u16string serverFolder;
    KeptCopy copy;
  };
  std::optional<Held> held_;
};

}  // namespace engine
