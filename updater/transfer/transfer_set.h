// A run's transfers on libcurl's multi interface, driven by the thread that calls Run:
// many requests queued, a window of them in flight, so that the link never idles while
// the memory held stays bounded whatever the number of files. Over https, HTTP/2 is
// offered by ALPN and the requests share one connection; a server that speaks only
// HTTP/1.1 gets up to a few kept-alive connections.
//
// Each request reports its own outcome once, in whatever order the answers end, so a
// caller installs in its own order. A failure that may pass is tried again (see
// RetryPolicy), continuing the bytes already held where the server names the version
// of the file; a conditional request that finds the file unchanged reports NotModified,
// which is no failure. The first 503 or 429 of a run holds every request to that server
// that has not started until its wait is over; a server that asks for a wait longer than
// the run's retries allow is not asked again in the run (ErrorKind::ServerBusy, for
// every request to it not yet answered). An answer the request could not have had (a part that does not
// continue the bytes held, a part or a "not modified" that was not asked for) is asked
// again plainly once. The owner's cancel flag ends every transfer within 200 ms.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"
#include "updater/transfer/answer_headers.h"
#include "updater/transfer/retry_policy.h"
#include "updater/transfer/sink.h"

namespace transfer {

class ConnectionPool;

struct TransferRequest {
  std::string url;
  // Where the body goes; the caller's, alive until the request's outcome is reported.
  // None: a size query (HEAD; a server that refuses HEAD is asked with GET, head only).
  Sink* sink = nullptr;
  // The size the file must have: a longer body is cut off and refused, a partial answer
  // must end there.
  std::optional<std::int64_t> expectedSize;
  // The validator (ETag or Last-Modified) of the answer that started the bytes the sink
  // already holds: they are continued with Range and If-Range. Without one they are
  // dropped and the file starts again.
  std::string resumeValidator;
  // A conditional request: If-None-Match / If-Modified-Since with these values.
  Validators ifChanged;
  // Where the validator of a whole answer is written as soon as its body starts (empty
  // when it names no version): a caller that keeps a partial file for a later run needs
  // it even when the transfer then fails. The caller's, alive like the sink.
  std::string* startedBy = nullptr;
  // Where the length the server announced is written when the answer is refused because
  // it is not `expectedSize`: the caller words the refusal with it. The caller's, alive
  // like the sink; it stays empty for any other outcome.
  std::optional<std::int64_t>* announcedLength = nullptr;
};

struct TransferAnswer {
  bool notModified = false;  // a conditional request's 304: the kept copy is current
  long status = 0;
  long httpVersion = 0;        // 1 or 2: what the answer came over
  std::int64_t size = 0;       // the whole file's length (a size query: its Content-Length)
  std::int64_t resumedFrom = 0;  // where the final answer's body started
  Validators validators;       // of the final answer, for the caller to keep
  std::string date;            // the final answer's Date, which tells how stable its validators are
  int tries = 1;
};

// One retry, for the activity log.
struct RetryNote {
  std::string url;
  std::string cause;
  int retry = 0;  // 1 for the first retry
  std::chrono::milliseconds delay{0};
  std::int64_t resumeFrom = 0;
};

// A request that has heard nothing from its server for a while, for the person or the
// log that waits: the server (scheme, host and port), how long the longest silence of its
// requests in flight has lasted, and how many of them are that silent.
struct SilenceNote {
  std::string server;
  std::chrono::milliseconds silentFor{0};
  int requests = 0;
};

// A server that asked to be left alone for longer than the run waits: its scheme, host
// and port, and how long from now it asked for, with the jitter a retry would have had on
// top. A caller keeps it, so that a later run does not ask before then.
struct ServerWaitNote {
  std::string server;
  std::chrono::milliseconds wait{0};
};

// A request that brings fewer than `bytesPerSecond` × `seconds` bytes in a window of
// `seconds` fails, whatever tries it takes: the window runs from its first start on, and
// begins again each time a window's worth has come. No retry starts that could only begin
// after the window's end. For unattended runs: a person at the screen decides by cancelling.
struct SlowFloor {
  long bytesPerSecond = 1024;
  long seconds = 60;
};

struct TransferOptions {
  int window = 32;              // requests in flight at once
  long connectionsPerHost = 6;  // HTTP/1.1; HTTP/2 multiplexes on one
  std::int64_t maxBytesPerSecond = 0;  // the whole run's download rate; 0: no cap
  std::optional<SlowFloor> floor;
  RetryPolicy retry;
  std::function<void(const RetryNote&)> onRetry;
  // Told when a server has left a request without a byte for `silenceNotice`, and again
  // each time as long again passes; once a server, however many of its requests wait.
  std::chrono::milliseconds silenceNotice{10'000};
  std::function<void(const SilenceNote&)> onSilence;
  // Told once a set, when its first request gives up as ServerBusy.
  std::function<void(const ServerWaitNote&)> onServerWait;
  // Uniform in [0, 1), for the backoff's jitter; random by default.
  std::function<double()> jitter;
  // Connections kept from the run's earlier sets, and left for its later ones; the
  // caller's, alive as long as the set. None: the set opens its own and closes them.
  // With a pool, the pool's limit of connections to a host holds.
  ConnectionPool* pool = nullptr;
  // Certificates trusted besides the system's (a private server's); UPDATER_CA_FILE by default.
  std::string caFile;
  // Called by Run before it starts its first request: what the run does once it goes
  // to the network.
  std::function<void()> beforeRequests;
};

// A rate cap shares the run's rate among the transfers in flight, and each must still
// reach the slow floor's rate, or an unattended run under a tight cap would fail
// transfers that are slow only because of the cap. The window shrinks to what the cap
// feeds at twice the floor's rate; where the cap cannot feed even one transfer so, the
// floor drops to half the cap. Without a cap or a floor the options stay as they are.
TransferOptions FittedToRateCap(TransferOptions options);

// Whether a failed request never had a connection to send on: the server could not be
// resolved or reached. A failure after that (no answer, an answer cut off) is the network's.
bool ReachedNoServer(const platform::Error& failure);
// "10 s", "0.3 s": a time as the transfers' notes say it.
std::string DurationText(std::chrono::milliseconds time);
// The scheme, host and port of a URL: what a server's wait holds back.
std::string ServerOf(const std::string& url);

class TransferSet {
 public:
  // `cancel` is the owner's flag; it outlives the set.
  explicit TransferSet(const std::atomic<int>& cancel, TransferOptions options = {});
  TransferSet(const TransferSet&) = delete;
  TransferSet& operator=(const TransferSet&) = delete;
  ~TransferSet();

  // Queues a request; its outcome is reported under the index returned. May be called
  // from the Finished callback while the set runs: the request joins those in flight
  // (a file that comes whole where its patch failed).
  size_t Add(TransferRequest request);

  // Where requests come from beyond those queued: called by Run whenever the window has
  // room and nothing queued waits to start, it Adds the next request or requests (or
  // none, for a step that needed no transfer) and returns whether more may follow. The
  // caller makes what a request needs (its sink, its names) only when asked, so what is
  // held is a window's worth, however many requests the run makes. Not asked once the
  // run is cancelled or stopped.
  using Source = std::function<bool()>;
  void TakeRequestsFrom(Source source) { source_ = std::move(source); }

  using Finished = std::function<void(size_t index, platform::Result<TransferAnswer> outcome)>;
  // Work of the caller's, one step a call, done while the set would wait on the
  // network; each call returns whether it did any (false: the set waits until
  // something arrives, then asks again).
  using WhileWaiting = std::function<bool()>;
  // Runs every request queued, and those of the source until it has no more, until each
  // has reported once; a request's own record is dropped once it has reported. Cancelled when the flag
  // ended it (every unfinished request then reports Cancelled); fine otherwise, whatever
  // each request's own outcome.
  platform::Status Run(const Finished& finished, const WhileWaiting& whileWaiting = {});
  // Ends the run as the cancel flag would, without it: every request not yet reported
  // reports Cancelled and Run returns. From the Finished callback (or before Run): the
  // owner's answer to a failure that ends its work; from any thread through the pool the
  // set runs on (ConnectionPool::EndRunningSets).
  void Stop() { stopped_ = true; }

  // Body bytes received by the whole run; safe to read from any thread.
  std::int64_t BytesReceived() const { return bytes_.load(); }
  // The run's progress: the body bytes it brought, each place in a file counted once (a
  // try that starts a file again counts only past where it had come); safe from any
  // thread. Of one request: from the Finished callback, or once the set has run.
  std::int64_t BytesReached() const { return reached_.load(); }
  std::int64_t BytesReachedBy(size_t index) const;
  // Connections opened by the run; for tests and benchmarks.
  long ConnectionsOpened() const { return connections_.load(); }

 private:
  friend struct TransferSetSteps;
  struct Job;
  struct Attempt;
  struct Engine;

  const std::atomic<int>& cancel_;
  TransferOptions options_;
  std::unique_ptr<Engine> engine_;
  std::atomic<std::int64_t> bytes_{0};
  std::atomic<std::int64_t> reached_{0};
  std::atomic<long> connections_{0};
  std::atomic<bool> stopped_{false};
  Source source_;
};

}  // namespace transfer
