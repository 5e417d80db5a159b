// The partial downloads a run leaves for the next one, in "partial" under the client's
// cache folder (never in "\windows\temp", which start-up empties): each body as far as
// it came, beside a record of what it was for (URL, expected size and digest, the
// validator of the answer that started it, the bytes held). Both are named by a digest
// of the URL, so no name on the server reaches the device's paths.
//
// Nothing here is trusted: a record that is damaged, foreign or for another version of
// the file is discarded with its body, and a continued file is checked whole before it
// takes any name. The folders and files are the client's own: an entry in their place
// that the client never writes there (a link, a FIFO, a folder where a file belongs) is
// removed, never followed.
//
// The store only saves bytes: where it cannot be used (the client's folder is read-only,
// a file stands where its folder belongs), the caller downloads as without it, and the
// run's log says so once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "platform/device.h"
#include "updater/engine/trust_state.h"

namespace engine {

// A file smaller than this that a run leaves unfinished starts again in the next run: what
// it would save is less than a round trip carries on most links, and keeping it costs a
// record and a body in the store for every small file of a run. A transfer that drops
// within a run still continues from its bytes, whatever its size.
inline constexpr std::int64_t kSmallestKeptPartial = 64 * 1024;

class PartialStore {
 public:
  // `clientFolder` ends in a backslash.
  PartialStore(const platform::Device& device, const std::u16string& clientFolder);

  struct Slot {
    std::u16string path;    // where the body is written; the file is there
    std::string validator;  // non-empty: the bytes there may be continued with it
  };
  // Where `url`'s body goes. Bytes an earlier run left are offered only when their
  // record matches the file expected now and the bytes held; otherwise both are removed.
  // None when the store cannot take a file: the body goes elsewhere.
  std::optional<Slot> Open(const std::string& url, const FetchExpectation& expect);
  // Keeps what arrived for a later run; where no record can be written, the body goes.
  void Keep(const std::string& url, const FetchExpectation& expect, const std::string& validator, std::int64_t held);
  // Removes the body (if still there) and the record.
  void Forget(const std::string& url);
  // Removes every partial download but those of the URLs `wanted` gives: the folder holds
  // at most what the current update list still wants. `wanted` is asked only when the
  // folder holds anything, so a run that left nothing does not gather every URL.
  void KeepOnly(const std::function<std::set<std::string>()>& wanted);
  // Says in the run's log, once, that what a transfer brings is not kept, and why.
  void NotKept(const std::string& why);

  const std::u16string& folder() const { return folder_; }

 private:
  std::u16string Stem(const std::string& url) const;
  // The cache folder and its "partial" folder, made where missing, each a real folder:
  // false (said in the log) when they cannot be. With `make` false, nothing is made.
  bool Ready(bool make);
  // Whether the entry is a plain file or missing; anything else there is removed.
  bool FileOrNothing(const std::u16string& path);
  // Removes an entry that is not what the client writes at `path`.
  void RemoveForeign(const std::u16string& path, platform::EntryKind kind);

  const platform::Device& device_;
  std::u16string cacheFolder_;  // no backslash at the end
  std::u16string folder_;       // ends in a backslash
  std::optional<bool> ready_;
  bool told_ = false;
};

}  // namespace engine
