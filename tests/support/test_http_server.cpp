/*
 * Answers HTTP requests on a loopback socket from prepared responses, with one thread per
 * connection. AcceptLoop hands each accepted socket to Serve, which cuts the received bytes into
 * request heads and passes them to Answer; Answer picks a response under mutex_ and sends it with
 * the mutex free. The routes, records and flags shared with the test's thread are guarded by
 * mutex_, and changed_ wakes whoever waits for a held path or a flag. The destructor sets the
 * flags that end those waits before it joins the threads.
 */
#include "tests/support/test_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <chrono>
#include <stdexcept>

namespace {

// A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection the
// client has closed into an error return instead of SIGPIPE; the rest is then dropped without
// telling the caller.
void SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

std::string Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 408: return "Request Timeout";
    case 429: return "Too Many Requests";
    case 503: return "Service Unavailable";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 501: return "Not Implemented";
    default: return "Status";
  }
}

// The value of a request header, empty when absent (names compared ignoring case).
std::string HeaderValue(const std::string& head, std::string name) {
  // The search runs on a lowered copy, but the value is cut from the original at the same offsets,
  // so an ETag keeps its case. The CRLF before the name ties it to a line start: "Range" does not
  // match inside "If-Range:".
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  const size_t at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return "";
  size_t start = at + 2 + name.size() + 1;
  while (start < head.size() && head[start] == ' ') ++start;
  // Without a closing CRLF the count is so large that substr takes everything to the end.
  return head.substr(start, head.find("\r\n", start) - start);
}

// The status, headers and body of a Normal answer, as the request's Range, If-Range and
// If-None-Match make it.
std::string NormalAnswer(const TestHttpServer::Response& response, const std::string& head, const char* version,
                         bool headOnly) {
  int status = response.status;
  std::string headers;
  std::string body = response.body;
  if (!response.etag.empty()) headers += "ETag: " + response.etag + "\r\n";
  if (!response.lastModified.empty()) headers += "Last-Modified: " + response.lastModified + "\r\n";
  headers += response.extraHeaders;
  if (response.ranges && status == 200) {
    const std::string ifNoneMatch = HeaderValue(head, "If-None-Match");
    const std::string range = HeaderValue(head, "Range");
    const std::string ifRange = HeaderValue(head, "If-Range");
    // No If-Range at all counts as a match; otherwise it must equal one of the two validators
    // exactly.
    const bool sameVersion = ifRange.empty() || ifRange == response.etag || ifRange == response.lastModified;
    // Tested before the range, so a request that carries both headers gets 304 when the ETag
    // matches.
    if (!ifNoneMatch.empty() && ifNoneMatch == response.etag) {
      status = 304;
      body.clear();
    } else if (range.starts_with("bytes=") && range.ends_with("-") && sameVersion) {
      // With a body of 10 bytes, "bytes=4-" gives first = 4, "Content-Range: bytes 4-9/10" and the
      // last 6 bytes. A contentRangeShift of 1 announces 5-10/10 for those same bytes. A range
      // with an end, such as "bytes=0-3", never gets here and is answered in full.
      const std::int64_t first = std::stoll(range.substr(6));
      // A start at or beyond the end leaves the answer a 200 with the whole body.
      if (first < static_cast<std::int64_t>(body.size())) {
        status = 206;
        const std::int64_t shown = first + response.contentRangeShift;
        headers += "Content-Range: bytes " + std::to_string(shown) + "-" +
                   std::to_string(shown + static_cast<std::int64_t>(body.size()) - first - 1) + "/" +
                   std::to_string(body.size()) + "\r\n";
        // Cut only after the header is built, which needs the full size.
        body = body.substr(static_cast<size_t>(first));
      }
    }
  }
  std::string answer = std::string(version) + " " + std::to_string(status) + " " + Reason(status) + "\r\n" + headers;
  if (status != 304) answer += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  answer += "\r\n";
  if (!headOnly) answer += body;
  return answer;
}

}  // namespace

TestHttpServer::TestHttpServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free one; getsockname below reads back which.
  address.sin_port = 0;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0)
    throw std::runtime_error("test server: cannot listen");
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last: the socket already listens, so a client can connect as soon as the constructor
  // returns.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TestHttpServer::~TestHttpServer() {
  {
    // released_ ends the Held and Silent waits, stopping_ the Gated and Trickle ones, and the
    // shutdown wakes workers blocked in recv or send. The descriptors are only shut down here,
    // since Serve closes them itself.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    released_ = true;
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  // Shutting the listener down is what wakes the blocked accept4; closing it alone need not.
  changed_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);
  ::close(listener_);
  // The acceptor goes first because it alone adds to workers_; after this join the vector no
  // longer changes under the loop.
  acceptor_.join();
  for (std::thread& worker : workers_) worker.join();
}

void TestHttpServer::Set(const std::string& path, Response response) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(response);
}

// held_ is never emptied, so a path that was held once makes later calls return at once.
void TestHttpServer::WaitUntilHeld(const std::string& path) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return std::find(held_.begin(), held_.end(), path) != held_.end(); });
}

void TestHttpServer::OpenGate() {
  {
    std::lock_guard lock(mutex_);
    gateOpen_ = true;
  }
  changed_.notify_all();
}

// The flag stays set: Held and Silent answers that come later no longer wait.
void TestHttpServer::ReleaseHeld() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

std::vector<std::string> TestHttpServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TestHttpServer::Queue(const std::string& path, Response response) {
  std::lock_guard lock(mutex_);
  queued_[path].push_back(std::move(response));
}

void TestHttpServer::RefuseHead(int status) {
  std::lock_guard lock(mutex_);
  headRefusal_ = status;
}

void TestHttpServer::SetConnections(Connections connections) {
  std::lock_guard lock(mutex_);
  connectionMode_ = connections;
}

int TestHttpServer::ConnectionsAccepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::vector<std::string> TestHttpServer::RequestedPaths() const {
  std::lock_guard lock(mutex_);
  return paths_;
}

void TestHttpServer::AcceptLoop() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // Taken after accept4, which may block for long. One lock spans the stopping_ test and the
    // push_back, so the destructor either finds the descriptor in connections_ or this loop sees
    // stopping_ and closes it.
    std::lock_guard lock(mutex_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    connections_.push_back(fd);
    ++accepted_;
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

// `received` outlives a single request: bytes that arrive behind one head are the start of the
// next.
void TestHttpServer::Serve(int fd) {
  std::string received;
  char buffer[4096];
  for (;;) {
    size_t end;
    while ((end = received.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
    }
    if (end == std::string::npos && received.empty()) break;  // the client closed a kept connection
    // A client that stops sending before the blank line still has its partial head recorded and
    // answered.
    const std::string head = end == std::string::npos ? received : received.substr(0, end + 4);
    received.erase(0, head.size());
    if (!Answer(fd, head)) break;
  }
  ::shutdown(fd, SHUT_WR);
  // Reads on until the client closes: closing with unread bytes can make TCP reset the connection
  // and lose the answer on its way.
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  // Erased and closed under one lock, so the destructor cannot shut down a descriptor number that
  // has been reused.
  std::lock_guard lock(mutex_);
  connections_.erase(std::find(connections_.begin(), connections_.end(), fd));
  ::close(fd);
}

bool TestHttpServer::Answer(int fd, const std::string& head) {
  const size_t space = head.find(' ');
  const size_t space2 = head.find(' ', space + 1);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives 2 characters from index 4: "/a".
  // A query string stays part of the path.
  const std::string path = space == std::string::npos ? "" : head.substr(space + 1, space2 - space - 1);
  const bool headOnly = head.starts_with("HEAD ");
  Response response{404, "<html><body>not found</body></html>", Mode::Normal};
  Connections connections;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(head);
    paths_.push_back(path);
    // The last match wins: the route, then a queued answer, then the HEAD refusal. The response is
    // copied, so a later Set does not touch an answer under way.
    if (auto it = routes_.find(path); it != routes_.end()) response = it->second;
    if (auto it = queued_.find(path); it != queued_.end() && !it->second.empty()) {
      response = it->second.front();
      it->second.erase(it->second.begin());
    }
    if (headOnly && headRefusal_ != 0) response = {headRefusal_, "", Mode::Normal};
    connections = connectionMode_;
  }
  if (response.mode == Mode::Gated) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return gateOpen_ || stopping_; });
    // From here on it takes the Normal path, in whichever connection mode is set.
    response.mode = Mode::Normal;
  }
  if (response.mode == Mode::Normal && connections != Connections::OnePerRequest) {
    SendAll(fd, NormalAnswer(response, head, "HTTP/1.1", headOnly));
    // DroppedWhenIdle returns false: Serve then ends a connection whose answer never announced a
    // close.
    return connections == Connections::KeptAlive;
  }
  const std::string status = "HTTP/1.0 " + std::to_string(response.status) + " " + Reason(response.status) + "\r\n";
  const std::string& body = response.body;
  switch (response.mode) {
    case Mode::Normal:
      SendAll(fd, NormalAnswer(response, head, "HTTP/1.0", false));
      break;
    case Mode::Chunked: {
      std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
      char size[32];
      // The chunk size is hexadecimal: 26 bytes are announced as "1a".
      std::snprintf(size, sizeof size, "%zx\r\n", body.size());
      chunked += size + body + "\r\n0\r\n\r\n";
      SendAll(fd, chunked);
      break;
    }
    case Mode::Short:
      // A body of 5 bytes is announced as 20; the added 10 keeps the promise too large even for an
      // empty body.
      SendAll(fd, status + "Content-Length: " + std::to_string(body.size() * 2 + 10) + "\r\n\r\n" + body);
      break;
    case Mode::Held: {
      SendAll(fd, status + response.extraHeaders + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                      body.substr(0, body.size() / 2));
      // Recorded only after the first half is sent, which is what WaitUntilHeld promises. Of 5
      // bytes, 2 go before the wait and 3 after it.
      std::unique_lock lock(mutex_);
      held_.push_back(path);
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
      lock.unlock();
      SendAll(fd, body.substr(body.size() / 2));
      break;
    }
    case Mode::Silent: {
      std::unique_lock lock(mutex_);
      held_.push_back(path);
      changed_.notify_all();
      // After the release the connection ends without a byte sent.
      changed_.wait(lock, [&] { return released_; });
      break;
    }
    case Mode::Trickle: {
      SendAll(fd, status + response.extraHeaders + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
      for (size_t sent = 0; sent < body.size(); sent += 2) {
        if (::send(fd, body.data() + sent, std::min<size_t>(2, body.size() - sent), MSG_NOSIGNAL) <= 0) break;
        std::unique_lock lock(mutex_);
        // Waiting on changed_ instead of sleeping lets the destructor cut the pause short. A body
        // of 10 bytes takes 5 rounds, about half a second.
        if (changed_.wait_for(lock, std::chrono::milliseconds(100), [&] { return stopping_; })) break;
      }
      break;
    }
    case Mode::Generated: {
      SendAll(fd, status + "Content-Length: " + std::to_string(response.generatedSize) + "\r\n\r\n");
      // Every block is a window on one pattern buffer, starting at its offset's phase.
      constexpr std::int64_t kBlock = 64 * 1024;
      // The extra period leaves room for a full block from any phase up to 250.
      std::string pattern(kBlock + kGeneratedPeriod, '\0');
      for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = GeneratedByte(static_cast<std::int64_t>(i));
      for (std::int64_t sent = 0; sent < response.generatedSize;) {
        const size_t size = static_cast<size_t>(std::min(kBlock, response.generatedSize - sent));
        // The phase comes from the bytes really sent, so a partial send continues correctly. After
        // one full block, 65536 % 251 = 25, and pattern[25] is the byte due at offset 65536.
        const ssize_t n = ::send(fd, pattern.data() + sent % kGeneratedPeriod, size, MSG_NOSIGNAL);
        if (n <= 0) break;  // the client is gone, or the server ends
        sent += n;
      }
      break;
    }
    case Mode::Drop:
      break;
    case Mode::Redirect:
      SendAll(fd, "HTTP/1.0 302 Found\r\nLocation: " + body + "\r\nContent-Length: 0\r\n\r\n");
      break;
    case Mode::Gated:  // answered as Normal once the gate opened
      break;
  }
  return false;
}
