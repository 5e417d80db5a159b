// A small HTTP server on 127.0.0.1 and a free port, for tests: it answers each path
// as told (a file, an error page, a chunked, short, held, trickled or generated body,
// no answer at all, a dropped connection, a redirect) and records the requests it
// received.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class TestHttpServer {
 public:
  enum class Mode {
    Normal,      // status, Content-Length, body
    Chunked,     // no Content-Length, chunked body
    Short,       // announces more than it sends, then closes
    Held,        // sends the first half of the body, then waits until released
    Silent,      // reads the request and answers nothing until released
    Trickle,     // sends the head, then the body 2 bytes every 100 ms
    Generated,   // a body of `generatedSize` bytes of GeneratedByte, made while it is sent
    Drop,        // closes the connection without answering
    Redirect,    // 302 to the location in `body`
    Gated,       // reads the request and waits until the gate opens, then answers as Normal
  };
  // How the server treats a connection after a Normal answer: HTTP/1.0, closed after
  // each answer; HTTP/1.1, kept for the next request; or HTTP/1.1 that claims to keep
  // it and then drops it while idle, as a server whose keep-alive time ran out does.
  enum class Connections { OnePerRequest, KeptAlive, DroppedWhenIdle };
  struct Response {
    Response(int status = 200, std::string body = "", Mode mode = Mode::Normal, std::int64_t generatedSize = 0)
        : status(status), body(std::move(body)), mode(mode), generatedSize(generatedSize) {}
    int status = 200;
    std::string body;
    Mode mode = Mode::Normal;
    std::int64_t generatedSize = 0;
    // Normal answers only: validators sent with the answer; with `ranges`, a request's
    // "Range: bytes=N-" is answered 206 unless its If-Range names another version, and
    // an If-None-Match naming the ETag gets 304.
    std::string etag;
    std::string lastModified;
    bool ranges = false;
    // A lying server: the Content-Range it sends starts this far from the truth.
    std::int64_t contentRangeShift = 0;
    std::string extraHeaders;  // each line ended by CRLF; also sent by Held and Trickle answers
  };
  // A file of any size, held nowhere: byte i is GeneratedByte(i).
  static Response Generated(std::int64_t size) { return {200, "", Mode::Generated, size}; }
  static constexpr int kGeneratedPeriod = 251;  // prime: a block out of place shows
  static char GeneratedByte(std::int64_t offset) { return static_cast<char>(offset % kGeneratedPeriod); }

  TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;
  ~TestHttpServer();

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  void Set(const std::string& path, Response response);
  void SetFile(const std::string& path, std::string body) { Set(path, {200, std::move(body), Mode::Normal}); }
  void SetConnections(Connections connections);
  // Answers given once each, in order, to the next requests for `path`, before the
  // answer Set gave (a 503 and then the file, say).
  void Queue(const std::string& path, Response response);
  // A server that knows only GET: every HEAD request gets this status (501, 405) and
  // an empty body; 0 answers HEAD as GET without the body.
  void RefuseHead(int status);

  // Blocks until a held answer for `path` has sent its first half, or a silent one
  // has read its request.
  void WaitUntilHeld(const std::string& path);
  void ReleaseHeld();
  // Lets the Gated answers go, and every later one at once; held answers stay held.
  void OpenGate();

  std::vector<std::string> Requests() const;  // each request's head, as received
  std::vector<std::string> RequestedPaths() const;
  int ConnectionsAccepted() const;

 private:
  void AcceptLoop();
  void Serve(int fd);
  // Answers one request; false when the connection ends with it.
  bool Answer(int fd, const std::string& head);

  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Response> routes_;
  std::map<std::string, std::vector<Response>> queued_;
  std::vector<std::string> requests_;
  std::vector<std::string> paths_;
  std::vector<std::string> held_;
  std::vector<int> connections_;
  Connections connectionMode_ = Connections::OnePerRequest;
  int accepted_ = 0;
  int headRefusal_ = 0;
  bool released_ = false;
  bool gateOpen_ = false;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};
