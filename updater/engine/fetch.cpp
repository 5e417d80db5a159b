// The document's transfers on its HTTP downloader.
#include "platform/text.h"
#include "updater/engine/updater_doc.h"
#include "updater/formats/activity_log.h"
#include "updater/resources/byte_size.h"
#include "updater/transfer/server_url.h"
#include "updater/verify/digest.h"

namespace {

constexpr int kCancelPollMs = 200;

}  // namespace

CUpdaterDoc::FetchOutcome CUpdaterDoc::FetchFile(const std::u16string& host, const std::u16string& serverFolder,
                                                 const std::u16string& fileName, const std::u16string& localFolder,
                                                 const FetchExpectation& expect) {
  const std::u16string& what = expect.what.empty() ? fileName : expect.what;
  m_nFetchFailure = FetchFailure::None;
  // Each failure: the message shown, and beside it what failed for the log and the
  // console's error output (the URL and the answer, or the device's file and reason).
  auto fail = [&](FetchFailure kind, const std::u16string& message, const std::string& detail) {
    m_nFetchFailure = kind;
    m_strError = message;
    m_strErrorDetail = platform::Widen(detail);
    if (!detail.empty()) WriteLog(m_device, m_strErrorDetail);
  };
  auto refuse = [&](const std::u16string& reason) {
    fail(FetchFailure::Refused, FillMessage(m_strings.Load(IDS_ERR_REFUSED_FILE), {what, reason}),
         m_http.DescribeFailure());
  };
  auto localFailure = [&](const std::string& detail) {
    fail(FetchFailure::Local, FillMessage(m_strings.Load(IDS_ERR_LOCAL_WRITE), {fileName}), detail);
  };
  if (expect.unlisted) {
    refuse(u"has no digest in the signed manifest");
    return FetchOutcome::Failed;
  }
  if (!m_http.Open()) {
    fail(FetchFailure::Server, m_strings.Load(IDS_ERR_NO_INTERNET), "");
    return FetchOutcome::Failed;
  }
  if (!m_http.Connect(ServerBaseUrl(platform::Narrow(host)))) {
    fail(FetchFailure::Server, m_strings.Load(IDS_ERR_NO_SERVER), "no server address in " + platform::Narrow(host));
    m_http.Close();
    return FetchOutcome::Failed;
  }
  const std::int64_t length = m_http.SendRequest(EncodeObjectPath(platform::Narrow(serverFolder + fileName)));
  // No answer at all: the server could not be reached, or dropped the connection.
  if (length == CHttpDownloader::kSendFailed) {
    fail(FetchFailure::Network, m_strings.Load(IDS_ERR_NO_SERVER), m_http.DescribeFailure());
    m_http.Close();
    return FetchOutcome::Failed;
  }
  if (length == CHttpDownloader::kCancelled) {
    m_http.Close();
    return FetchOutcome::Cancelled;
  }
  if (length >= 0 && expect.maxSize >= 0 && length > expect.maxSize) {
    refuse(u"is larger than " + platform::Widen(ExactBytes(expect.maxSize)));
    m_http.Close();
    return FetchOutcome::Failed;
  }
  if (length >= 0 && expect.sha256 && length != expect.exactSize) {
    refuse(u"is not of its " + std::u16string(expect.DigestWord()) + u" size (" +
           platform::Widen(std::to_string(expect.exactSize)) + u" bytes; the server announced " +
           platform::Widen(std::to_string(length)) + u")");
    m_http.Close();
    return FetchOutcome::Failed;
  }
  if (length < 0 || (expect.exactSize >= 0 && length != expect.exactSize)) {
    const std::string detail =
        length >= 0 ? m_http.DescribeFailure() + ", where " + std::to_string(expect.exactSize) + " were expected"
                    : m_http.DescribeFailure();
    fail(FetchFailure::Server,
         m_strings.Load(length == CHttpDownloader::kNoRequest   ? IDS_ERR_NO_REQUEST
                        : length == CHttpDownloader::kSendFailed ? IDS_ERR_NO_SERVER
                                                                 : IDS_ERR_FILE_NOT_FOUND),
         detail);
    m_http.Close();
    return FetchOutcome::Failed;
  }
  // The body is written under a temporary name and takes its own name only when it is
  // whole, so a transfer that fails or is cancelled never truncates a file of that name
  // (a staged file that waits for the boot) and never leaves half a file under it.
  const std::u16string localPath = localFolder + fileName;
  const std::u16string partial = m_device.TemporaryPathBeside(localPath);
  verify::Sha256Stream digest;
  CHttpDownloader::BodyTap tap;
  if (expect.sha256) tap = [&digest](std::string_view bytes) { digest.Add(bytes); };
  if (!m_http.StartRead(partial, std::move(tap))) {
    localFailure(m_http.DescribeFailure());
    m_http.Close();
    return FetchOutcome::Failed;
  }
  // Wakes as soon as the read ends, and looks at the cancel flag between waits.
  while (!m_http.IsDone() && !m_bCancel) m_http.WaitDone(kCancelPollMs);
  m_http.Close();
  if (m_bCancel) {
    (void)m_device.DeleteFile(partial);
    return FetchOutcome::Cancelled;
  }
  // A body cut short, a read error or a local file that could not be written.
  if (!m_http.ReadComplete()) {
    (void)m_device.DeleteFile(partial);
    // The answer was the file: what cut it short was the network, not a missing file.
    if (m_http.LocalFailure())
      localFailure(m_http.DescribeFailure());
    else
      fail(FetchFailure::Network, FillMessage(m_strings.Load(IDS_ERR_NETWORK), {platform::Widen(m_http.LastUrl())}),
           m_http.DescribeFailure());
    return FetchOutcome::Failed;
  }
  if (expect.sha256 && digest.FinishHex() != *expect.sha256) {
    (void)m_device.DeleteFile(partial);
    refuse(u"does not match its " + std::u16string(expect.DigestWord()) + u" digest");
    return FetchOutcome::Failed;
  }
  if (const platform::Status renamed = m_device.RenameReplacing(partial, localPath); !renamed.ok()) {
    (void)m_device.DeleteFile(partial);
    localFailure(renamed.message());
    return FetchOutcome::Failed;
  }
  return FetchOutcome::Fetched;
}

std::int64_t CUpdaterDoc::QueryFileSize(const std::u16string& host, const std::u16string& serverFolder,
                               const std::u16string& fileName) {
  if (!m_http.Open()) return CHttpDownloader::kNoRequest;
  if (!m_http.Connect(ServerBaseUrl(platform::Narrow(host)))) {
    m_http.Close();
    return CHttpDownloader::kNoRequest;
  }
  const std::int64_t length = m_http.QuerySize(EncodeObjectPath(platform::Narrow(serverFolder + fileName)));
  m_http.Close();
  return length;
}
