// The document's transfers on its HTTP downloader.
#include "platform/text.h"
#include "updater/engine/engine_error.h"
#include "updater/engine/updater_doc.h"
#include "updater/formats/activity_log.h"
#include "updater/resources/byte_size.h"
#include "updater/transfer/server_url.h"
#include "updater/verify/digest.h"

namespace {

using platform::ErrorKind;

constexpr int kCancelPollMs = 200;

// The downloader answers a request with a length or a negative code, and says afterwards
// what failed; this is the one place that turns its codes into kinds of failure. A
// refused answer and one without a length share a code: neither is the file asked for.
ErrorKind KindOfAnswer(std::int64_t length) {
  switch (length) {
    case CHttpDownloader::kNoRequest: return ErrorKind::NotConnected;
    case CHttpDownloader::kSendFailed: return ErrorKind::Network;
    case CHttpDownloader::kCancelled: return ErrorKind::Cancelled;
    default: return ErrorKind::HttpStatus;
  }
}

}  // namespace

platform::Status CUpdaterDoc::FetchFile(const std::u16string& host, const std::u16string& serverFolder,
                                        const std::u16string& fileName, const std::u16string& localFolder,
                                        const engine::FetchExpectation& expect) {
  const std::u16string& what = expect.what.empty() ? fileName : expect.what;
  // Each failure: the text shown, and beside it what failed, which the log gets at once.
  auto fail = [&](ErrorKind kind, const std::u16string& shown, const std::string& detail) {
    if (!detail.empty() && expect.logsFailure) formats::WriteLog(m_device, platform::Widen(detail));
    platform::Error error = engine::Failure(kind, shown, detail);
    if (!m_http.LastUrl().empty()) error.AtUrl(m_http.LastUrl());
    return error;
  };
  auto refuse = [&](const std::u16string& reason) {
    return fail(ErrorKind::Refused, FillMessage(m_strings.Load(IDS_ERR_REFUSED_FILE), {what, reason}),
                m_http.DescribeFailure());
  };
  auto localFailure = [&](const std::string& detail) {
    return fail(ErrorKind::Io, FillMessage(m_strings.Load(IDS_ERR_LOCAL_WRITE), {fileName}), detail);
  };
  auto cancelled = [] { return platform::Error(ErrorKind::Cancelled, "cancelled"); };
  if (expect.unlisted) return refuse(u"has no digest in the signed manifest");
  if (!m_http.Open()) return fail(ErrorKind::NotConnected, m_strings.Load(IDS_ERR_NO_INTERNET), "");
  if (!m_http.Connect(ServerBaseUrl(platform::Narrow(host)))) {
    m_http.Close();
    return fail(ErrorKind::NotConnected, m_strings.Load(IDS_ERR_NO_SERVER),
                "no server address in " + platform::Narrow(host));
  }
  const std::int64_t length = m_http.SendRequest(EncodeObjectPath(platform::Narrow(serverFolder + fileName)));
  auto closed = [this](platform::Error error) {
    m_http.Close();
    return error;
  };
  if (length < 0) {
    const ErrorKind kind = KindOfAnswer(length);
    if (kind == ErrorKind::Cancelled) return closed(cancelled());
    // No answer at all: the server could not be reached, or dropped the connection.
    const StringId shown = kind == ErrorKind::NotConnected ? IDS_ERR_NO_REQUEST
                           : kind == ErrorKind::Network    ? IDS_ERR_NO_SERVER
                                                           : IDS_ERR_FILE_NOT_FOUND;
    return closed(fail(kind, m_strings.Load(shown), m_http.DescribeFailure()));
  }
  if (expect.maxSize && length > *expect.maxSize)
    return closed(refuse(u"is larger than " + platform::Widen(ExactBytes(*expect.maxSize))));
  if (expect.sha256 && expect.exactSize && length != *expect.exactSize)
    return closed(refuse(u"is not of its " + std::u16string(expect.DigestWord()) + u" size (" +
                         platform::Widen(std::to_string(*expect.exactSize)) + u" bytes; the server announced " +
                         platform::Widen(std::to_string(length)) + u")"));
  if (expect.exactSize && length != *expect.exactSize)
    return closed(fail(ErrorKind::HttpStatus, m_strings.Load(IDS_ERR_FILE_NOT_FOUND),
                       m_http.DescribeFailure() + ", where " + std::to_string(*expect.exactSize) + " were expected"));
  // The body is written under a temporary name and takes its own name only when it is
  // whole, so a transfer that fails or is cancelled never truncates a file of that name
  // (a staged file that waits for the boot) and never leaves half a file under it.
  const std::u16string localPath = localFolder + fileName;
  const std::u16string partial = m_device.TemporaryPathBeside(localPath);
  verify::Sha256Stream digest;
  CHttpDownloader::BodyTap tap;
  if (expect.sha256) tap = [&digest](std::string_view bytes) { digest.Add(bytes); };
  if (!m_http.StartRead(partial, std::move(tap))) return closed(localFailure(m_http.DescribeFailure()));
  // Wakes as soon as the read ends, and looks at the cancel flag between waits.
  while (!m_http.IsDone() && !m_bCancel) m_http.WaitDone(kCancelPollMs);
  m_http.Close();
  auto removed = [&](platform::Error error) {
    (void)m_device.DeleteFile(partial);
    return error;
  };
  if (m_bCancel) return removed(cancelled());
  // A body cut short, a read error or a local file that could not be written.
  if (!m_http.ReadComplete()) {
    // The answer was the file: what cut it short was the network, not a missing file.
    if (m_http.LocalFailure()) return removed(localFailure(m_http.DescribeFailure()));
    return removed(fail(ErrorKind::Incomplete,
                        FillMessage(m_strings.Load(IDS_ERR_NETWORK), {platform::Widen(m_http.LastUrl())}),
                        m_http.DescribeFailure()));
  }
  if (expect.sha256 && digest.FinishHex() != *expect.sha256)
    return removed(refuse(u"does not match its " + std::u16string(expect.DigestWord()) + u" digest"));
  if (const platform::Status renamed = m_device.RenameReplacing(partial, localPath); !renamed.ok())
    return removed(localFailure(renamed.message()));
  return platform::Status::Ok();
}

platform::Result<std::int64_t> CUpdaterDoc::QueryFileSize(const std::u16string& host, const std::u16string& serverFolder,
                                                          const std::u16string& fileName) {
  auto fail = [this](ErrorKind kind) {
    m_http.Close();
    return engine::Failure(kind, m_strings.Load(IDS_ERR_FILE_NOT_FOUND), m_http.DescribeFailure());
  };
  if (!m_http.Open()) return fail(ErrorKind::NotConnected);
  if (!m_http.Connect(ServerBaseUrl(platform::Narrow(host)))) return fail(ErrorKind::NotConnected);
  const std::int64_t length = m_http.QuerySize(EncodeObjectPath(platform::Narrow(serverFolder + fileName)));
  if (length < 0) return fail(KindOfAnswer(length));
  m_http.Close();
  return length;
}
