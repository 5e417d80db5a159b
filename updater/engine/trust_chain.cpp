#include "updater/engine/trust_chain.h"

#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/text.h"
#include "updater/engine/server_file_url.h"
#include "updater/formats/activity_log.h"
#include "updater/formats/reserved_names.h"
#include "updater/log/activity_log_writer.h"
#include "updater/transfer/sink.h"

namespace engine {

namespace {

// A signature file is a few hundred bytes.
constexpr std::int64_t kMaxKeySignatureBytes = 8 << 10;
// However many versions a device missed, a run walks at most this many.
constexpr int kMaxStepsARun = 1000;

// The server has no such file: the end of the chain, or a key that did not sign. Object
// stores answer 403 for a name they do not hold where listing is not allowed; an
// attacker who answers so only keeps the device on the set it holds, as a 404 would.
bool Absent(const platform::Error& error) {
  if (error.kind() != platform::ErrorKind::HttpStatus) return false;
  for (const char* status : {"HTTP 404", "HTTP 410", "HTTP 403"})
    if (error.message().find(status) != std::string::npos) return true;
  return false;
}

struct Fetched {
  std::unique_ptr<transfer::MemorySink> sink;
  std::optional<platform::Result<transfer::TransferAnswer>> outcome;
};

// Fetches every URL in one set; a cancel is cancelled().
platform::Status FetchAll(const KeySetSource& source, const std::atomic<int>& cancel, const std::vector<std::string>& urls,
                          std::int64_t cap, std::vector<Fetched>& out) {
  out.clear();
  out.resize(urls.size());
  transfer::TransferSet set(cancel, source.options);
  std::vector<size_t> indexes;
  for (size_t i = 0; i < urls.size(); ++i) {
    out[i].sink = std::make_unique<transfer::MemorySink>(cap);
    transfer::TransferRequest request;
    request.url = urls[i];
    request.sink = out[i].sink.get();
    indexes.push_back(set.Add(std::move(request)));
  }
  const platform::Status ran = set.Run([&](size_t index, platform::Result<transfer::TransferAnswer> outcome) {
    for (size_t i = 0; i < indexes.size(); ++i)
      if (indexes[i] == index) out[i].outcome = std::move(outcome);
  });
  if (ran.cancelled() || cancel) return platform::Error(platform::ErrorKind::Cancelled, "cancelled");
  return ran;
}

}  // namespace

std::u16string KeySetFolder(const std::u16string& serverPath, std::uint64_t version) {
  return serverPath + std::u16string(kKeySetsFolder) + u"/" + platform::Widen(std::to_string(version)) + u"/";
}

platform::Status KeepKeySet(const platform::Device& device, const std::u16string& appDir, const verify::KeySet& set) {
  return device.WriteFileAtomically(appDir + std::u16string(formats::kKeySetName), verify::FormatKeySet(set));
}

platform::Result<verify::KeySet> WalkKeySets(const platform::Device& device, const std::u16string& appDir,
                                             const KeySetSource& source, const std::atomic<int>& cancel,
                                             verify::KeySet current) {
  for (int step = 0; step < kMaxStepsARun; ++step) {
    const std::uint64_t version = current.version + 1;
    const std::u16string folder = KeySetFolder(source.serverPath, version);
    std::vector<Fetched> fetched;
    if (platform::Status ran = FetchAll(source, cancel, {ServerFileUrl(source.server, folder, formats::kKeySetName)},
                                        verify::kMaxKeySetBytes, fetched);
        !ran.ok())
      return ran.error();
    const platform::Result<transfer::TransferAnswer>& answer = *fetched[0].outcome;
    if (!answer.ok() && Absent(answer.error())) return current;
    if (!answer.ok()) return answer.error();
    const std::string text = fetched[0].sink->Take();
    // Which keys may have signed it: the roots of the set held and those it names.
    std::set<verify::KeyId> signers;
    for (const verify::PublicKey& key : current.roots) signers.insert(key.keyId);
    if (const platform::Result<verify::KeySet> named = verify::ParseKeySet(text); named.ok())
      for (const verify::PublicKey& key : named->roots) signers.insert(key.keyId);
    std::vector<std::string> urls;
    for (const verify::KeyId& id : signers)
      urls.push_back(ServerFileUrl(source.server, folder, platform::Widen(verify::KeyIdText(id) + ".minisig")));
    if (platform::Status ran = FetchAll(source, cancel, urls, kMaxKeySignatureBytes, fetched); !ran.ok())
      return ran.error();
    std::vector<std::string> signatures;
    for (Fetched& one : fetched) {
      if (one.outcome->ok()) signatures.push_back(one.sink->Take());
      else if (!Absent(one.outcome->error())) return one.outcome->error();
    }
    platform::Result<verify::KeySet> next = verify::CheckNextKeySet(current, text, signatures);
    if (!next.ok()) return next.error();
    if (platform::Status kept = KeepKeySet(device, appDir, *next); !kept.ok())
      return platform::Error(kept.kind(), "version " + std::to_string(version) + " cannot be kept: " + kept.message());
    activity::WriteLog(device, u"key set version " + platform::Widen(std::to_string(version)) +
                                   u" taken: release keys " + platform::Widen(verify::KeyIdsText(next->releases)));
    current = std::move(*next);
  }
  return current;
}

}  // namespace engine
