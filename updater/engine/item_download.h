// One item of the download phase: what is asked for, where its bytes go, and what the
// whole file must be before it takes its name. The phase runs many of these at once on
// one transfer set; each keeps its own sink, so answers may end in any order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/device.h"
#include "platform/error.h"
#include "updater/engine/trust_state.h"
#include "updater/transfer/sink.h"
#include "updater/transfer/transfer_set.h"

namespace engine {

class PartialStore;

// Why a server's answer was not the file, for a message that continues "<file> ...": an
// answer the request could not have had, given twice (RangeRefused, UnaskedNotModified).
std::u16string_view AnswerNotTheFile(platform::ErrorKind kind);

// How an item's transfer ended, for the phase to word: None, the file came whole;
// Cancelled; or the kind of failure the download reports: Refused (`reason` says why),
// Network (the link failed it), HttpStatus (the answer was not the file), Io (the device
// could not take it).
struct ItemOutcome {
  platform::ErrorKind kind = platform::ErrorKind::None;
  std::u16string reason;  // Refused: why, as the message continues "<file> ..."
  std::string detail;     // what failed, for the log
  std::string url;

  bool came() const { return kind == platform::ErrorKind::None; }
  bool cancelled() const { return kind == platform::ErrorKind::Cancelled; }
};

class ItemDownload {
 public:
  // `store` keeps what a transfer leaves unfinished for a later run; null, or a store
  // that cannot take the file: the body is written beside its final name and dropped
  // when the transfer fails.
  ItemDownload(const platform::Device& device, PartialStore* store, std::string url, std::u16string finalPath,
               FetchExpectation expect);
  ItemDownload(const ItemDownload&) = delete;
  ItemDownload& operator=(const ItemDownload&) = delete;
  ~ItemDownload();

  // The request to queue, its sink ready (continuing a partial file an earlier run left
  // where that file is still the same one); or the outcome, when nothing can be asked.
  std::optional<transfer::TransferRequest> Prepare(ItemOutcome& refused);
  // The transfer's outcome: the file checked whole and given its name, or the failure.
  ItemOutcome Conclude(const platform::Result<transfer::TransferAnswer>& outcome);

  const std::string& url() const { return url_; }
  // Whether the transfer failed at a write into the partial store, which
  // "\windows\temp" may have taken.
  bool writeFailedInStore() const { return writeFailedInStore_; }

 private:
  ItemOutcome Fail(platform::ErrorKind kind, std::string detail, std::u16string reason = {}) const;
  void Drop();

  const platform::Device& device_;
  PartialStore* store_;
  bool inStore_ = false;  // the body is written in the partial store
  bool writeFailedInStore_ = false;
  std::string url_;
  std::u16string finalPath_;
  FetchExpectation expect_;
  std::u16string partialPath_;
  // The validator of the answer that started the bytes held, as the transfer tells it.
  std::string startedBy_;
  // The length the server announced where the answer was refused for not being the size expected.
  std::optional<std::int64_t> announced_;
  std::optional<transfer::DeviceFileSink> file_;
  std::unique_ptr<transfer::Sha256Tee> tee_;
};

}  // namespace engine
