// The connections a run keeps open between its transfer sets.
//
// A run asks for the manifest and its signature, then for sizes, then downloads: three
// sets one after the other. Each set on its own connections would open a new one to the
// same server every time, and over https with a long round trip the handshakes alone cost
// more than a small update's bytes. Sets that share a pool take the connection the last
// one left open (over HTTP/2, the one connection every request multiplexes on).
//
// One set at a time: a pool is not for transfers running at once on different threads.
// Any thread may end the set that runs on it (EndRunningSets).
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace transfer {

class TransferSet;

class ConnectionPool {
 public:
  // Up to `connectionsPerHost` kept-alive HTTP/1.1 connections to a host; HTTP/2
  // multiplexes on one.
  explicit ConnectionPool(long connectionsPerHost = 6);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  ~ConnectionPool();

  // Null when libcurl could not start one.
  CURLM* multi() const { return multi_; }

  // Ends the sets running on the pool, from any thread, as the cancel flag would: every
  // request not yet reported reports Cancelled, and Run returns. A set run afterwards
  // runs as usual.
  void EndRunningSets();
  // Connections opened by the sets that ran on the pool; for tests and benchmarks.
  long ConnectionsOpened() const { return opened_.load(); }

  // A set's run on the pool, from its start to its end (TransferSet::Run).
  class Running {
   public:
    Running(ConnectionPool* pool, TransferSet& set);
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running();

   private:
    ConnectionPool* pool_;
    TransferSet& set_;
    long openedBefore_ = 0;  // the set's connections when the run started
  };

 private:
  CURLM* multi_ = nullptr;
  std::mutex mutex_;  // guards running_
  std::vector<TransferSet*> running_;
  std::atomic<long> opened_{0};
};

// The multi handle's settings a set relies on, whoever owns the handle.
void ConfigureMulti(CURLM* multi, long connectionsPerHost);

// libcurl's global start, once for the process.
void InitialiseCurlOnce();

}  // namespace transfer
