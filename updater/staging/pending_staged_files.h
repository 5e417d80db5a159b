#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/device.h"
#include "updater/formats/post_reset_copy_list.h"
#include "updater/formats/staged_digests.h"

namespace staging {

// The staged installation that waits for the boot. Its files sit in "\windows\temp"
// under their own names, so a name there belongs to one target until the boot: a file
// of that name may take it again only as a newer staged version of the same target.
class PendingStagedFiles {
 public:
  static PendingStagedFiles Read(const platform::Device& device);

  bool Keeps(std::u16string_view name) const;
  // Whether a file of this name, bound for this folder, may take its name in
  // "\windows\temp" now.
  bool Allows(std::u16string_view name, std::u16string_view folder, bool staging) const;

 private:
  // The target folders of each lower-cased name; one name may serve several targets.
  std::unordered_map<std::u16string, std::vector<std::u16string>> folders_;
};

// Adds what an installation staged to what waits for the boot: the post-reset copy
// list and, in the client's folder, what each staged file was verified to hold. A
// record still waiting stays unless this installation staged its name again (a name
// is staged again only for the same target).
platform::Status RecordStagedFiles(const platform::Device& device, std::u16string_view clientFolder,
                                   const std::vector<formats::StagedFile>& staged, const std::vector<formats::StagedDigest>& digests);

}  // namespace staging
