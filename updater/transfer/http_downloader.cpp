#include "updater/transfer/http_downloader.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/crash_seam.h"

namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kMaxRedirects = 5;
constexpr long kBufferBytes = 64 * 1024;
// The longest any wait goes without looking at the cancel flag.
constexpr auto kCancelPoll = std::chrono::milliseconds(200);

// The scheme is compared as URLs compare it, ignoring case.
bool IsHttps(std::string_view url) {
  constexpr std::string_view kScheme = "https:";
  if (url.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  return true;
}

bool IsWholeFileStatus(long status) { return status >= 200 && status <= 299 && status != 206; }

void InitialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Whether the read should end: Stop, Close or the owner's cancel flag asked for it.
bool StopAsked(const CTransferState& s) { return s.m_bStop || (s.m_pCancel && s.m_pCancel->load()); }

struct ReadContext {
  CTransferState* state;
  CURL* easy;
};

// Called with the state's mutex held.
void NoteHeaders(CTransferState& s, CURL* easy) {
  if (s.m_bHeadersKnown) return;
  long status = 0;
  curl_off_t length = -1;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  s.m_nStatus = status;
  s.m_nContentLength = length;
  s.m_bHeadersKnown = true;
  s.m_changed.notify_all();
}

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

// The body goes to the local file once StartRead has handed it over; until then the
// transfer waits here. Returning less than was given ends the transfer.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& context = *static_cast<ReadContext*>(user);
  CTransferState& s = *context.state;
  const size_t bytes = size * count;
  int fd = -1;
  {
    std::unique_lock lock(s.m_mutex);
    NoteHeaders(s, context.easy);
    while (s.m_nFile < 0 && !StopAsked(s)) s.m_changed.wait_for(lock, kCancelPoll);
    if (StopAsked(s)) return 0;
    fd = s.m_nFile;
  }
  if (!WriteAll(fd, data, bytes)) {
    const int error = errno;
    std::lock_guard lock(s.m_mutex);
    s.m_bWriteFailed = true;
    s.m_nWriteError = error;
    return 0;
  }
  s.m_nBytesRead.fetch_add(static_cast<std::int64_t>(bytes));
  return bytes;
}

// Adds the certificates of a private server to those libcurl trusts by default.
CURLcode AddTrustedCertificates(CURL*, void* sslContext, void* caFile) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  return X509_STORE_load_file(store, static_cast<const std::string*>(caFile)->c_str()) == 1 ? CURLE_OK
                                                                                            : CURLE_SSL_CACERT_BADFILE;
}

void ReadThreadProc(std::shared_ptr<CTransferState> state, std::string url, TransferLimits limits, std::string caFile,
                    bool headOnly) {
  CTransferState& s = *state;
  CURL* easy = curl_easy_init();
  CURLM* multi = easy ? curl_multi_init() : nullptr;
  int result = CURLE_FAILED_INIT;
  ReadContext context{&s, easy};
  curl_slist* headers = nullptr;
  if (multi) {
    headers = curl_slist_append(headers, "Accept: */*");
    headers = curl_slist_append(headers, "Cache-Control: no-cache");
    headers = curl_slist_append(headers, "Pragma: no-cache");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // A size is asked for with HEAD: the server does not send the file for nothing.
    if (headOnly)
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    else
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "updater");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // What came over https is never followed to plain http.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, IsHttps(url) ? "https" : "http,https");
    if (!caFile.empty()) {
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, AddTrustedCertificates);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &caFile);
    }
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, limits.minBytesPerSecond);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, limits.slowWindowSeconds);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kBufferBytes);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &context);
    curl_multi_add_handle(multi, easy);
    {
      std::lock_guard lock(s.m_mutex);
      s.m_pMulti = multi;
    }
    int running = 1;
    while (running && !StopAsked(s)) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      if (running) curl_multi_poll(multi, nullptr, 0, static_cast<int>(kCancelPoll.count()), nullptr);
    }
    result = StopAsked(s) ? CURLE_ABORTED_BY_CALLBACK : CURLE_RECV_ERROR;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left))
      if (message->msg == CURLMSG_DONE) result = message->data.result;
  }
  {
    std::lock_guard lock(s.m_mutex);
    s.m_pMulti = nullptr;
    long status = 0;
    if (easy) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // An answer whose body never reached the write callback (an empty one) is known only now.
    if (!s.m_bHeadersKnown && result == CURLE_OK) NoteHeaders(s, easy);
    if (!s.m_bHeadersKnown) {
      s.m_nStatus = status;
      s.m_bHeadersKnown = true;
    }
    s.m_nResult = result;
    if (s.m_nFile >= 0) {
      if (::close(s.m_nFile) != 0) s.m_bWriteFailed = true;
      s.m_nFile = -1;
    }
    // Done in the same step as the file is closed: a file handed over later is closed
    // by StartRead itself.
    s.m_bDone = 1;
    s.m_changed.notify_all();
  }
  if (multi) {
    curl_multi_remove_handle(multi, easy);
    curl_multi_cleanup(multi);
  }
  if (easy) curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
}

// Called with the state's mutex held.
void WakeLocked(CTransferState& s) {
  s.m_changed.notify_all();
  if (s.m_pMulti) curl_multi_wakeup(static_cast<CURLM*>(s.m_pMulti));
}

void Wake(CTransferState& s) {
  std::lock_guard lock(s.m_mutex);
  WakeLocked(s);
}

}  // namespace

CHttpDownloader::CHttpDownloader(const platform::Device& device, const std::atomic<int>& cancel)
    : m_device(device), m_cancel(cancel), m_pState(std::make_shared<CTransferState>()) {
  InitialiseCurlOnce();
  if (const char* caFile = std::getenv("UPDATER_CA_FILE"); caFile && *caFile) m_strCaFile = caFile;
}

CHttpDownloader::~CHttpDownloader() { StopAndJoin(); }

std::shared_ptr<CTransferState> CHttpDownloader::State() const {
  std::lock_guard lock(m_mutex);
  return m_pState;
}

bool CHttpDownloader::Open() {
  // The root's log of transfers goes once a run, not at every request.
  if (!m_bLogDeleted.exchange(true)) (void)m_device.DeleteFile(u"\\t.log");
  std::lock_guard lock(m_mutex);
  m_bInternetOpen = true;
  m_pState->m_nBytesRead = 0;
  return true;
}

bool CHttpDownloader::Connect(const std::string& baseUrl) {
  std::lock_guard lock(m_mutex);
  if (!m_bInternetOpen || baseUrl.empty()) return false;
  m_strBaseUrl = baseUrl;
  return true;
}

std::int64_t CHttpDownloader::SendRequest(const std::string& objectPath) { return Request(objectPath, false); }

std::int64_t CHttpDownloader::QuerySize(const std::string& objectPath) {
  const std::int64_t length = Request(objectPath, true);
  StopAndJoin();
  return length;
}

std::int64_t CHttpDownloader::Request(const std::string& objectPath, bool headOnly) {
  StopAndJoin();
  if (m_cancel) return kCancelled;
  std::shared_ptr<CTransferState> state = std::make_shared<CTransferState>();
  state->m_pCancel = &m_cancel;
  {
    std::lock_guard lock(m_mutex);
    if (!m_bInternetOpen || m_strBaseUrl.empty()) return kNoRequest;
    try {
      m_strLastUrl = m_strBaseUrl + objectPath;
      m_strLocalFailure.clear();
      m_readThread = std::thread(ReadThreadProc, state, m_strLastUrl, m_limits, m_strCaFile, headOnly);
    } catch (const std::system_error&) {
      return kNoRequest;
    }
    m_pState = state;
  }
  // A server may accept the connection and never answer: the cancel flag ends the wait.
  std::unique_lock lock(state->m_mutex);
  while (!state->m_bHeadersKnown && !m_cancel) state->m_changed.wait_for(lock, kCancelPoll);
  if (m_cancel) {
    state->m_bStop = 1;
    WakeLocked(*state);
    return kCancelled;
  }
  if (state->m_nStatus == 0) return kSendFailed;
  // A part of the file (206) answers a range that was never asked for.
  if (!IsWholeFileStatus(state->m_nStatus)) return kNoContentLength;
  if (state->m_nContentLength < 0) return kNoContentLength;
  return state->m_nContentLength;
}

bool CHttpDownloader::StartRead(std::u16string_view localPath) {
  std::shared_ptr<CTransferState> state = State();
  {
    std::lock_guard lock(m_mutex);
    if (!m_readThread.joinable()) return false;
  }
  // Never through a link out of the device, nor through a link in place of the file.
  const platform::Result<int> created = m_device.CreateFileForWriting(localPath);
  if (!created.ok()) {
    std::lock_guard lock(m_mutex);
    m_strLocalFailure = created.status().message();
    return false;
  }
  const int fd = *created;
  std::lock_guard lock(state->m_mutex);
  if (state->m_bDone) {
    ::close(fd);  // an empty body: the file stays empty
  } else {
    state->m_nFile = fd;
    state->m_changed.notify_all();
  }
  return true;
}

int CHttpDownloader::IsDone() const { return State()->m_bDone.load(); }

bool CHttpDownloader::WaitDone(int milliseconds) const {
  std::shared_ptr<CTransferState> state = State();
  std::unique_lock lock(state->m_mutex);
  return state->m_changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                   [&] { return state->m_bDone.load() != 0; });
}

void CHttpDownloader::Stop() {
  std::shared_ptr<CTransferState> state = State();
  state->m_bStop = 1;
  Wake(*state);
}

void CHttpDownloader::Close() {
  Stop();
  {
    std::lock_guard lock(m_mutex);
    m_bInternetOpen = false;
    m_strBaseUrl.clear();
  }
  StopAndJoin();
}

void CHttpDownloader::KillReadThread() { StopAndJoin(); }

void CHttpDownloader::SetLimits(const TransferLimits& limits) {
  std::lock_guard lock(m_mutex);
  m_limits = limits;
}

void CHttpDownloader::StopAndJoin() {
  std::thread reader;
  std::shared_ptr<CTransferState> state;
  {
    std::lock_guard lock(m_mutex);
    reader = std::move(m_readThread);
    state = m_pState;
  }
  if (!reader.joinable()) return;
  state->m_bStop = 1;
  Wake(*state);
  reader.join();
}

std::int64_t CHttpDownloader::BytesRead() const { return State()->m_nBytesRead.load(); }

bool CHttpDownloader::ReadComplete() const {
  std::shared_ptr<CTransferState> state = State();
  std::lock_guard lock(state->m_mutex);
  return state->m_bDone && state->m_nResult == CURLE_OK && !state->m_bWriteFailed && IsWholeFileStatus(state->m_nStatus) &&
         (state->m_nContentLength < 0 || state->m_nBytesRead == state->m_nContentLength);
}

bool CHttpDownloader::LocalFailure() const {
  {
    std::lock_guard lock(m_mutex);
    if (!m_strLocalFailure.empty()) return true;
  }
  std::shared_ptr<CTransferState> state = State();
  std::lock_guard lock(state->m_mutex);
  return state->m_bWriteFailed;
}

std::string CHttpDownloader::DescribeFailure() const {
  std::string url;
  {
    std::lock_guard lock(m_mutex);
    if (!m_strLocalFailure.empty()) return m_strLocalFailure;
    url = m_strLastUrl;
  }
  std::shared_ptr<CTransferState> state = State();
  std::lock_guard lock(state->m_mutex);
  if (state->m_bWriteFailed)
    return "cannot write what " + url + " sent" +
           (state->m_nWriteError != 0 ? std::string(": ") + std::strerror(state->m_nWriteError) : std::string());
  if (state->m_nStatus == 0)
    return url + ": " + (state->m_bDone ? curl_easy_strerror(static_cast<CURLcode>(state->m_nResult)) : "no answer");
  if (!IsWholeFileStatus(state->m_nStatus)) return url + ": HTTP " + std::to_string(state->m_nStatus);
  if (state->m_nContentLength < 0) return url + ": HTTP " + std::to_string(state->m_nStatus) + " without a Content-Length";
  if (state->m_bDone && state->m_nResult != CURLE_OK)
    return url + ": " + curl_easy_strerror(static_cast<CURLcode>(state->m_nResult));
  if (state->m_bDone && state->m_nBytesRead != state->m_nContentLength)
    return url + ": the answer ended after " + std::to_string(state->m_nBytesRead.load()) + " of " +
           std::to_string(state->m_nContentLength) + " bytes";
  return url + ": HTTP " + std::to_string(state->m_nStatus) + ", " + std::to_string(state->m_nContentLength) + " bytes";
}
