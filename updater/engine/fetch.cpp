// The document's transfers on its HTTP downloader.
#include "platform/text.h"
#include "updater/engine/updater_doc.h"
#include "updater/transfer/server_url.h"

namespace {

constexpr int kCancelPollMs = 200;

}  // namespace

bool CUpdaterDoc::FetchFile(const std::u16string& host, const std::u16string& serverFolder,
                            const std::u16string& fileName, const std::u16string& localFolder) {
  if (!m_http.Open()) {
    m_strError = m_strings.Load(IDS_ERR_NO_INTERNET);
    return false;
  }
  if (!m_http.Connect(ServerBaseUrl(platform::Narrow(host)))) {
    m_strError = m_strings.Load(IDS_ERR_NO_SERVER);
    m_http.Close();
    return false;
  }
  const std::int64_t length = m_http.SendRequest(EncodeObjectPath(platform::Narrow(serverFolder + fileName)));
  if (length == CHttpDownloader::kCancelled) {
    m_http.Close();
    return true;  // as a cancel during the body: the caller sees the flag
  }
  if (length < 0) {
    m_strError = m_strings.Load(length == CHttpDownloader::kNoRequest   ? IDS_ERR_NO_REQUEST
                                : length == CHttpDownloader::kSendFailed ? IDS_ERR_NO_SERVER
                                                                         : IDS_ERR_FILE_NOT_FOUND);
    m_http.Close();
    return false;
  }
  const std::u16string localPath = localFolder + fileName;
  if (!m_http.StartRead(localPath)) {
    m_strError = m_strings.Load(IDS_ERR_FILE_NOT_FOUND);
    m_http.Close();
    return false;
  }
  // Wakes as soon as the read ends, and looks at the cancel flag between waits.
  while (!m_http.IsDone() && !m_bCancel) m_http.WaitDone(kCancelPollMs);
  m_http.Close();
  if (m_bCancel) return true;  // the caller sees the flag and discards what came
  if (!m_http.ReadComplete()) {
    // A body cut short, a read error or a local file that could not be written.
    (void)m_device.DeleteFile(localPath);
    m_strError = m_strings.Load(IDS_ERR_FILE_NOT_FOUND);
    return false;
  }
  return true;
}

std::int64_t CUpdaterDoc::QueryFileSize(const std::u16string& host, const std::u16string& serverFolder,
                               const std::u16string& fileName) {
  if (!m_http.Open()) return CHttpDownloader::kNoRequest;
  if (!m_http.Connect(ServerBaseUrl(platform::Narrow(host)))) {
    m_http.Close();
    return CHttpDownloader::kNoRequest;
  }
  const std::int64_t length = m_http.SendRequest(EncodeObjectPath(platform::Narrow(serverFolder + fileName)));
  m_http.Close();
  return length;
}
