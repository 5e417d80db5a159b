// A wide-area link on loopback, for tests and benchmarks: a TCP proxy on 127.0.0.1 and a
// free port that forwards every connection to an upstream port on 127.0.0.1, holding
// each direction for half the round trip and pacing it to a bandwidth shared by all
// connections, as one bottleneck does. It moves bytes only, so TLS and HTTP/2 pass
// through untouched. It can drop every connection once a given number of bytes has
// gone from the server to the client, and it counts what it carried each way.
//
// A new connection waits one round trip before its first byte leaves, as TCP's
// handshake costs on a real link (the kernel here completes it at once).
//
// One thread, owned by the object and joined by its destructor, serves every
// connection; what it holds in flight is bounded per connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

struct LinkOptions {
  int upstreamPort = 0;  // on 127.0.0.1
  std::chrono::microseconds roundTrip{0};
  std::int64_t bitsPerSecond = 0;  // each direction; 0: no limit
  // Every connection is closed on both sides once this many bytes have reached the
  // client from the server; 0: never.
  std::int64_t dropAfter = 0;
};

class LinkProxy {
 public:
  explicit LinkProxy(const LinkOptions& options);
  LinkProxy(const LinkProxy&) = delete;
  LinkProxy& operator=(const LinkProxy&) = delete;
  ~LinkProxy();

  bool running() const { return thread_.joinable(); }
  const std::string& problem() const { return problem_; }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Bytes delivered so far, each way, over every connection.
  std::int64_t bytesToServer() const { return toServer_.load(); }
  std::int64_t bytesToClient() const { return toClient_.load(); }
  int connectionsAccepted() const { return accepted_.load(); }
  int connectionsDropped() const { return dropped_.load(); }
  // Sets the counts above back to zero, between two measurements.
  void ResetCounts();

 private:
  void Run();

  LinkOptions options_;
  int listener_ = -1;
  int wake_ = -1;  // an eventfd: the destructor asks the thread to end
  int port_ = 0;
  std::string problem_;
  std::atomic<std::int64_t> toServer_{0};
  std::atomic<std::int64_t> toClient_{0};
  std::atomic<int> accepted_{0};
  std::atomic<int> dropped_{0};
  std::thread thread_;
};
