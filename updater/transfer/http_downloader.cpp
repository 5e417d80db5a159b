#include "updater/transfer/http_downloader.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/crash_seam.h"
#include "updater/transfer/connection_pool.h"
#include "updater/transfer/server_url.h"

namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kMaxRedirects = 5;
constexpr long kBufferBytes = 64 * 1024;
// How much of a body may wait in memory before its writing to disk is started: a large
// file is on its way to the disk while the rest arrives, so that the sync before its
// installation finds little left to write.
constexpr std::int64_t kWritebackStep = 8 * 1024 * 1024;
// The longest any wait goes without looking at the cancel flag.
constexpr auto kCancelPoll = std::chrono::milliseconds(200);

bool IsWholeFileStatus(long status) { return status >= 200 && status <= 299 && status != 206; }

// What a server that knows only GET answers to HEAD.
bool RefusesHead(long status) { return status == 405 || status == 501; }

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    platform::CrashPoint();
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Adds the certificates of a private server to those libcurl trusts by default.
CURLcode AddTrustedCertificates(CURL*, void* sslContext, void* caFile) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  return X509_STORE_load_file(store, static_cast<const std::string*>(caFile)->c_str()) == 1 ? CURLE_OK
                                                                                            : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

struct CHttpDownloader::Transfer {
  explicit Transfer(CHttpDownloader& owner);
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  // Called with the owner's m_mutex held.
  void NoteHeaders();
  // The body goes to the local file once StartRead has named it; until then the
  // transfer pauses and libcurl keeps what came. Less than was given ends the transfer.
  static size_t OnBody(char* data, size_t size, size_t count, void* user);

  CHttpDownloader& owner;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;  // holds the kept-alive connection between requests
  curl_slist* headers = nullptr;
  // Certificates trusted besides the system's, for a private https server: the file
  // that UPDATER_CA_FILE (--ca-file) names.
  std::string caFile;

  // Touched only by the thread that drives libcurl (owner's m_driveMutex held).
  bool active = false;  // the easy handle is on the multi handle: a transfer is under way
  bool paused = false;  // the body waits for its file
  std::int64_t writebackStarted = 0;  // the body's bytes whose writing to disk was started

  // Guarded by the owner's m_mutex.
  bool internetOpen = false;
  std::string baseUrl;  // the connection: scheme, host and port
  std::string lastUrl;
  std::string localFailure;  // the local file that could not be created, and why
  TransferLimits limits;
  bool bodyAsked = false;     // a GET was sent, and not closed since
  bool headersKnown = false;  // the answer's status and length are known (or the transfer failed)
  long status = 0;            // the HTTP status of the final answer
  std::int64_t contentLength = -1;
  int result = CURLE_OK;  // libcurl's result once done
  int file = -1;          // the local file, handed over by StartRead
  CHttpDownloader::BodyTap tap;  // set and dropped with the file
  bool writeFailed = false;
  int writeError = 0;  // errno of the write that failed
  long connections = 0;
  std::string headRefusedBy;  // a server (base URL) that answered HEAD as one that knows only GET
};

CHttpDownloader::Transfer::Transfer(CHttpDownloader& owner) : owner(owner) {
  if (const char* ca = std::getenv("UPDATER_CA_FILE"); ca && *ca) caFile = ca;
  easy = curl_easy_init();
  multi = easy ? curl_multi_init() : nullptr;
  if (!multi) return;
  headers = curl_slist_append(headers, "Accept: */*");
  headers = curl_slist_append(headers, "Cache-Control: no-cache");
  headers = curl_slist_append(headers, "Pragma: no-cache");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "updater");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!caFile.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, AddTrustedCertificates);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &caFile);
  }
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kBufferBytes);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
}

CHttpDownloader::Transfer::~Transfer() {
  if (multi) curl_multi_cleanup(multi);
  if (easy) curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
}

void CHttpDownloader::Transfer::NoteHeaders() {
  if (headersKnown) return;
  long answer = 0;
  curl_off_t length = -1;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer);
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  status = answer;
  contentLength = length;
  headersKnown = true;
}

size_t CHttpDownloader::Transfer::OnBody(char* data, size_t size, size_t count, void* user) {
  Transfer& t = *static_cast<Transfer*>(user);
  CHttpDownloader& owner = t.owner;
  const size_t bytes = size * count;
  int fd = -1;
  const CHttpDownloader::BodyTap* tap = nullptr;
  {
    std::lock_guard lock(owner.m_mutex);
    t.NoteHeaders();
    if (owner.StopAsked()) return 0;
    if (t.file < 0) {
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    fd = t.file;
    if (t.tap) tap = &t.tap;
  }
  if (!WriteAll(fd, data, bytes)) {
    const int error = errno;
    std::lock_guard lock(owner.m_mutex);
    t.writeFailed = true;
    t.writeError = error;
    return 0;
  }
  if (tap) (*tap)(std::string_view(data, bytes));
  const auto added = static_cast<std::int64_t>(bytes);
  const std::int64_t written = owner.m_nBytesRead.fetch_add(added) + added;
  if (written - t.writebackStarted >= kWritebackStep) {
    (void)::sync_file_range(fd, t.writebackStarted, written - t.writebackStarted, SYNC_FILE_RANGE_WRITE);
    t.writebackStarted = written;
  }
  return bytes;
}

CHttpDownloader::CHttpDownloader(const platform::Device& device, const std::atomic<int>& cancel)
    : m_device(device), m_cancel(cancel), m_pTransfer((transfer::InitialiseCurlOnce(), std::make_unique<Transfer>(*this))) {}

CHttpDownloader::~CHttpDownloader() { Close(); }

bool CHttpDownloader::StopAsked() const { return m_bStop || m_cancel; }

void CHttpDownloader::DeleteTransferLogOnce() const {
  // The root's log of transfers goes once a run, not at every request.
  if (!m_bLogDeleted.exchange(true)) (void)m_device.DeleteFile(u"\\t.log");
}

bool CHttpDownloader::Open() {
  DeleteTransferLogOnce();
  std::lock_guard lock(m_mutex);
  m_pTransfer->internetOpen = true;
  m_nBytesRead = 0;
  return true;
}

bool CHttpDownloader::Connect(const std::string& baseUrl) {
  std::lock_guard lock(m_mutex);
  if (!m_pTransfer->internetOpen || baseUrl.empty()) return false;
  m_pTransfer->baseUrl = baseUrl;
  return true;
}

std::int64_t CHttpDownloader::SendRequest(const std::string& objectPath) { return Request(objectPath, false); }

std::int64_t CHttpDownloader::QuerySize(const std::string& objectPath) {
  bool askWithGet = false;
  {
    std::lock_guard lock(m_mutex);
    askWithGet = !m_pTransfer->baseUrl.empty() && m_pTransfer->headRefusedBy == m_pTransfer->baseUrl;
  }
  if (!askWithGet) {
    const std::int64_t length = Request(objectPath, true);
    {
      std::lock_guard lock(m_mutex);
      if (length != kNoContentLength || !RefusesHead(m_pTransfer->status)) return length;
      m_pTransfer->headRefusedBy = m_pTransfer->baseUrl;
    }
  }
  const std::int64_t length = Request(objectPath, false);
  EndAfterHead();
  return length;
}

void CHttpDownloader::EndAfterHead() {
  std::lock_guard drive(m_driveMutex);
  {
    std::lock_guard lock(m_mutex);
    m_pTransfer->bodyAsked = false;
  }
  EndTransfer(CURLE_OK);
}

template <class Enough>
void CHttpDownloader::Drive(Enough enough, int milliseconds) {
  Transfer& t = *m_pTransfer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (t.active && !enough()) {
    if (StopAsked()) return EndTransfer(CURLE_ABORTED_BY_CALLBACK);
    int running = 0;
    if (curl_multi_perform(t.multi, &running) != CURLM_OK) return EndTransfer(CURLE_RECV_ERROR);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(t.multi, &left))
      if (message->msg == CURLMSG_DONE) return EndTransfer(message->data.result);
    if (enough()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    const auto wait = std::min<std::chrono::steady_clock::duration>(kCancelPoll, deadline - now);
    const int waitMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    curl_multi_poll(t.multi, nullptr, 0, waitMs, nullptr);
  }
}

void CHttpDownloader::EndTransfer(int result) {
  Transfer& t = *m_pTransfer;
  if (!t.active) return;
  long status = 0, connections = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &connections);
  {
    std::lock_guard lock(m_mutex);
    // An answer whose body never reached the write callback (an empty one) is known only now.
    if (!t.headersKnown && result == CURLE_OK) t.NoteHeaders();
    if (!t.headersKnown) {
      t.status = status;
      t.headersKnown = true;
    }
    t.result = result;
    t.connections += connections;
    if (t.file >= 0) {
      // The rest of a whole body starts on its way to the disk as well.
      if (result == CURLE_OK) (void)::sync_file_range(t.file, t.writebackStarted, 0, SYNC_FILE_RANGE_WRITE);
      if (::close(t.file) != 0) t.writeFailed = true;
      t.file = -1;
    }
    t.tap = nullptr;
    // Done in the same step as the file is closed: a file named later is closed by
    // StartRead itself.
    m_bDone = 1;
  }
  // A transfer taken off before its end closes its connection; a whole one leaves it
  // to the next request.
  curl_multi_remove_handle(t.multi, t.easy);
  t.active = false;
  t.paused = false;
  t.writebackStarted = 0;
}

std::int64_t CHttpDownloader::Request(const std::string& objectPath, bool headOnly) {
  std::lock_guard drive(m_driveMutex);
  Transfer& t = *m_pTransfer;
  EndTransfer(CURLE_ABORTED_BY_CALLBACK);  // a body that was never read to its end
  if (m_cancel) return kCancelled;
  std::string url;
  long minRate = 0, window = 0;
  {
    std::lock_guard lock(m_mutex);
    if (!t.internetOpen || t.baseUrl.empty() || !t.multi) return kNoRequest;
    url = t.lastUrl = t.baseUrl + objectPath;
    t.localFailure.clear();
    t.bodyAsked = !headOnly;
    t.headersKnown = false;
    t.status = 0;
    t.contentLength = -1;
    t.result = CURLE_OK;
    t.writeFailed = false;
    t.writeError = 0;
    minRate = t.limits.minBytesPerSecond;
    window = t.limits.slowWindowSeconds;
    m_bStop = 0;
    m_bDone = 0;
    m_nBytesRead = 0;
  }
  curl_easy_setopt(t.easy, CURLOPT_URL, url.c_str());
  // A size is asked for with HEAD: the server does not send the file for nothing.
  if (headOnly)
    curl_easy_setopt(t.easy, CURLOPT_NOBODY, 1L);
  else
    curl_easy_setopt(t.easy, CURLOPT_HTTPGET, 1L);
  // What came over https is never followed to plain http.
  curl_easy_setopt(t.easy, CURLOPT_REDIR_PROTOCOLS_STR, IsHttpsUrl(url) ? "https" : "http,https");
  curl_easy_setopt(t.easy, CURLOPT_LOW_SPEED_LIMIT, minRate);
  curl_easy_setopt(t.easy, CURLOPT_LOW_SPEED_TIME, window);
  if (curl_multi_add_handle(t.multi, t.easy) != CURLM_OK) {
    m_bDone = 1;
    return kNoRequest;
  }
  t.active = true;
  // A server may accept the connection and never answer: the cancel flag ends the wait.
  Drive(
      [&] {
        std::lock_guard lock(m_mutex);
        return t.headersKnown;
      },
      INT_MAX);
  if (m_cancel) {
    EndTransfer(CURLE_ABORTED_BY_CALLBACK);
    return kCancelled;
  }
  std::lock_guard lock(m_mutex);
  if (t.status == 0) return kSendFailed;
  // A part of the file (206) answers a range that was never asked for.
  if (!IsWholeFileStatus(t.status)) return kNoContentLength;
  if (t.contentLength < 0) return kNoContentLength;
  return t.contentLength;
}

bool CHttpDownloader::StartRead(std::u16string_view localPath, BodyTap tap) {
  std::lock_guard drive(m_driveMutex);
  Transfer& t = *m_pTransfer;
  {
    std::lock_guard lock(m_mutex);
    if (!t.bodyAsked) return false;
  }
  // Never through a link out of the device, nor through a link in place of the file.
  const platform::Result<int> created = m_device.CreateFileForWriting(localPath);
  if (!created.ok()) {
    std::lock_guard lock(m_mutex);
    t.localFailure = created.error().message();
    return false;
  }
  {
    std::lock_guard lock(m_mutex);
    if (m_bDone) {
      ::close(*created);  // an empty body, or an ended transfer: the file stays empty
      return true;
    }
    t.file = *created;
    t.tap = std::move(tap);
  }
  if (t.paused) {
    t.paused = false;
    // What libcurl kept while the file was unknown may be written from here.
    curl_easy_pause(t.easy, CURLPAUSE_CONT);
  }
  return true;
}

int CHttpDownloader::IsDone() const { return m_bDone.load(); }

bool CHttpDownloader::WaitDone(int milliseconds) {
  std::lock_guard drive(m_driveMutex);
  Drive([this] { return m_bDone.load() != 0; }, milliseconds);
  return m_bDone.load() != 0;
}

void CHttpDownloader::Close() {
  {
    std::lock_guard lock(m_mutex);
    m_pTransfer->internetOpen = false;
    m_pTransfer->baseUrl.clear();
    m_pTransfer->bodyAsked = false;
    m_bStop = 1;
  }
  // The thread that drives the transfer sees the flag at once, and lets go of libcurl.
  if (m_pTransfer->multi) curl_multi_wakeup(m_pTransfer->multi);
  std::lock_guard drive(m_driveMutex);
  EndTransfer(CURLE_ABORTED_BY_CALLBACK);
}

void CHttpDownloader::SetLimits(const TransferLimits& limits) {
  std::lock_guard lock(m_mutex);
  m_pTransfer->limits = limits;
}

std::int64_t CHttpDownloader::BytesRead() const { return m_nBytesRead.load(); }

long CHttpDownloader::ConnectionsOpened() const {
  std::lock_guard lock(m_mutex);
  return m_pTransfer->connections;
}

bool CHttpDownloader::ReadComplete() const {
  std::lock_guard lock(m_mutex);
  const Transfer& t = *m_pTransfer;
  return m_bDone && t.result == CURLE_OK && !t.writeFailed && IsWholeFileStatus(t.status) &&
         (t.contentLength < 0 || m_nBytesRead == t.contentLength);
}

std::string CHttpDownloader::LastUrl() const {
  std::lock_guard lock(m_mutex);
  return m_pTransfer->lastUrl;
}

bool CHttpDownloader::LocalFailure() const {
  std::lock_guard lock(m_mutex);
  return !m_pTransfer->localFailure.empty() || m_pTransfer->writeFailed;
}

std::string CHttpDownloader::DescribeFailure() const {
  std::lock_guard lock(m_mutex);
  const Transfer& t = *m_pTransfer;
  if (!t.localFailure.empty()) return t.localFailure;
  const std::string& url = t.lastUrl;
  if (t.writeFailed)
    return "cannot write what " + url + " sent" +
           (t.writeError != 0 ? std::string(": ") + std::strerror(t.writeError) : std::string());
  if (t.status == 0)
    return url + ": " + (m_bDone ? curl_easy_strerror(static_cast<CURLcode>(t.result)) : "no answer");
  if (!IsWholeFileStatus(t.status)) return url + ": HTTP " + std::to_string(t.status);
  if (t.contentLength < 0) return url + ": HTTP " + std::to_string(t.status) + " without a Content-Length";
  if (m_bDone && t.result != CURLE_OK) return url + ": " + curl_easy_strerror(static_cast<CURLcode>(t.result));
  if (m_bDone && m_nBytesRead != t.contentLength)
    return url + ": the answer ended after " + std::to_string(m_nBytesRead.load()) + " of " +
           std::to_string(t.contentLength) + " bytes";
  return url + ": HTTP " + std::to_string(t.status) + ", " + std::to_string(t.contentLength) + " bytes";
}
