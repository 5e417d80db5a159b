// The document's own transfers, one request each on the run's link and through the
// transfer engine every phase of the run uses: a file as the download phase fetches an
// item, a size as the check asks for one.
#include <optional>
#include <utility>

#include "platform/text.h"
#include "updater/engine/engine_error.h"
#include "updater/engine/item_download.h"
#include "updater/engine/updater_doc.h"
#include "updater/formats/activity_log.h"
#include "updater/log/activity_log_writer.h"
#include "updater/transfer/server_url.h"

namespace {

using platform::ErrorKind;

}  // namespace

platform::Status CUpdaterDoc::FetchFile(const std::u16string& host, const std::u16string& serverFolder,
                                        const std::u16string& fileName, const std::u16string& localFolder,
                                        const engine::FetchExpectation& expect) {
  const std::string base = ServerBaseUrl(platform::Narrow(host));
  // The body is written under a temporary name and takes its own name only when it is
  // whole and checked, so a transfer that fails or is cancelled never truncates a file of
  // that name (a staged file that waits for the boot) and never leaves half a file.
  engine::ItemDownload download(m_device, nullptr, base + EncodeObjectPath(platform::Narrow(serverFolder + fileName)),
                                localFolder + fileName, expect);
  engine::ItemOutcome outcome;
  std::optional<transfer::TransferRequest> request = download.Prepare(outcome);
  // Each failure: the text shown, and beside it what failed, which the log gets at once.
  auto fail = [&](ErrorKind kind, const std::u16string& shown, const std::string& detail) {
    if (!detail.empty() && expect.logsFailure) activity::WriteLog(m_device, platform::Widen(detail));
    platform::Error error = engine::Failure(kind, shown, detail);
    if (!outcome.url.empty()) error.AtUrl(outcome.url);
    return error;
  };
  if (request && base.empty())
    return fail(ErrorKind::NotConnected, m_strings.Load(IDS_ERR_NO_SERVER), "no server address in " + platform::Narrow(host));
  std::optional<platform::Error> failed;  // what the transfer reported
  if (request) {
    const platform::Result<transfer::TransferAnswer> answer = m_http.Run(std::move(*request), DownloadOptions());
    if (!answer.ok()) failed = answer.error();
    outcome = download.Conclude(answer);
  }
  switch (outcome.kind) {
    case ErrorKind::None: return platform::Status::Ok();
    case ErrorKind::Cancelled: return platform::Error(ErrorKind::Cancelled, "cancelled");
    case ErrorKind::Refused:
      return fail(ErrorKind::Refused,
                  FillMessage(m_strings.Load(IDS_ERR_REFUSED_FILE), {expect.what.empty() ? fileName : expect.what, outcome.reason}),
                  outcome.detail);
    case ErrorKind::Io:
      return fail(ErrorKind::Io, FillMessage(m_strings.Load(IDS_ERR_LOCAL_WRITE), {fileName}), outcome.detail);
    case ErrorKind::Network:
      // The server could not be reached, or the network cut the answer short.
      if (failed && transfer::ReachedNoServer(*failed))
        return fail(failed->kind(), m_strings.Load(IDS_ERR_NO_SERVER), outcome.detail);
      return fail(failed ? failed->kind() : ErrorKind::Network,
                  FillMessage(m_strings.Load(IDS_ERR_NETWORK), {platform::Widen(outcome.url)}), outcome.detail);
    default:
      // No request could be made; or the answer was not the file: a refused one, one
      // without a length, one of another size than expected.
      if (failed && failed->kind() == ErrorKind::NotConnected)
        return fail(ErrorKind::NotConnected, m_strings.Load(IDS_ERR_NO_REQUEST), outcome.detail);
      return fail(ErrorKind::HttpStatus, m_strings.Load(IDS_ERR_FILE_NOT_FOUND), outcome.detail);
  }
}

platform::Result<std::int64_t> CUpdaterDoc::QueryFileSize(const std::u16string& host, const std::u16string& serverFolder,
                                                          const std::u16string& fileName) {
  const std::string base = ServerBaseUrl(platform::Narrow(host));
  if (base.empty())
    return engine::Failure(ErrorKind::NotConnected, m_strings.Load(IDS_ERR_FILE_NOT_FOUND),
                           "no server address in " + platform::Narrow(host));
  transfer::TransferRequest request;  // no sink: the size alone, asked with HEAD
  request.url = base + EncodeObjectPath(platform::Narrow(serverFolder + fileName));
  const platform::Result<transfer::TransferAnswer> answer = m_http.Run(std::move(request), CheckTransferOptions());
  if (answer.ok()) return answer->size;
  // A refused answer and one without a length are alike: neither gives the size.
  ErrorKind kind = answer.kind();
  if (kind != ErrorKind::NotConnected && kind != ErrorKind::Network && kind != ErrorKind::Cancelled)
    kind = ErrorKind::HttpStatus;
  return engine::Failure(kind, m_strings.Load(IDS_ERR_FILE_NOT_FOUND), answer.error().Describe());
}
