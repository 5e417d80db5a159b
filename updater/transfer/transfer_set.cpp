#include "updater/transfer/transfer_set.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "updater/transfer/connection_pool.h"
#include "updater/transfer/server_url.h"

namespace transfer {

namespace {

using platform::Error;
using platform::ErrorKind;
using platform::Result;
using platform::Status;
using Clock = std::chrono::steady_clock;

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kMaxRedirects = 5;
constexpr long kBufferBytes = 64 * 1024;
// The longest the loop waits without looking at the cancel flag.
constexpr auto kCancelPoll = std::chrono::milliseconds(100);

// What a server that knows only GET answers to HEAD.
bool RefusesHead(long status) { return status == 405 || status == 501; }

// 206 is left out: it carries only a part, which Decide accepts just for a range that was asked
// for.
bool IsWholeBodyStatus(long status) { return status >= 200 && status <= 299 && status != 206; }

// Called by libcurl while it prepares a TLS connection. The file's certificates are added to those
// already in the store and do not replace them; a file that cannot be loaded fails the connection.
CURLcode AddTrustedCertificates(CURL*, void* sslContext, void* caFile) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  return X509_STORE_load_file(store, static_cast<const std::string*>(caFile)->c_str()) == 1 ? CURLE_OK
                                                                                            : CURLE_SSL_CACERT_BADFILE;
}

// What asks this side to hold its requests to a server, with or without a Retry-After.
bool AsksToWait(long status) { return status == 503 || status == 429; }

// The mark of a failure that never had a connection to send on.
Error NoConnection() { return Error(ErrorKind::NotConnected, ""); }

// A header value never carries a line break into the request.
bool SafeHeaderValue(std::string_view value) {
  return !value.empty() && value.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace

// A request and what its tries so far have learnt.
struct TransferSet::Job {
  TransferRequest request;
  size_t index = 0;
  int tries = 0;
  Clock::time_point firstStart{};
  Clock::time_point due{};  // when a retry may start
  std::string ifRange;      // the validator of the answer that started the bytes held
  std::optional<std::int64_t> total;  // the file's length, as the request or an answer gave it
  // How far the body has come in this run, from what was held when it first started:
  // a try that starts the file again counts toward the run's progress only past it.
  std::int64_t reached = 0;
  bool headByGet = false;   // a size query that the server's refusal of HEAD turned into GET
  bool askedPlainly = false;  // asked again plainly after an answer it could not have had
  // What the server has sent for this request over all its tries (heads and bodies),
  // and when it last sent anything: the slow floor and the silences go by these.
  std::int64_t heardBytes = 0;
  Clock::time_point heard{};
  // Where the slow floor's window began, and what had been heard by then.
  Clock::time_point floorMark{};
  std::int64_t floorMarkBytes = 0;
  std::optional<Error> lastFailure;  // of the last try that failed
};

// One try of a job: a libcurl handle in flight and what its answer brought.
struct TransferSet::Attempt {
  TransferSet* set = nullptr;
  Job* job = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  AnswerHead head;
  std::int64_t offset = 0;    // where the asked body starts (a range), 0 for the whole
  bool rangeAsked = false;
  bool begun = false;         // the sink was told where the body starts
  bool notModified = false;
  bool stoppedAfterHead = false;
  bool paused = false;        // waits for the rate cap
  Clock::time_point pausedSince{};
  std::int64_t received = 0;  // body bytes of this answer
  std::optional<Error> failure;  // what this side refused or failed to write
  bool failurePasses = false;

  ~Attempt() {
    // The handle goes first because it still points to the header list, which libcurl does not
    // copy. It must have left the multi handle by now: Finish, CancelAll and ~Engine see to that.
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

struct TransferSet::Engine {
  CURLM* multi = nullptr;
  bool ownsMulti = false;  // else the pool's, which keeps its connections for the next set
  // By index; a job is dropped once it has reported, what it reached kept.
  std::vector<std::unique_ptr<Job>> jobs;
  std::vector<std::int64_t> reachedOf;
  bool sourceEnded = false;  // the source has no more requests, or there is none
  bool toldBeforeRequests = false;  // this run's beforeRequests was called
  std::deque<Job*> ready;
  std::vector<Job*> waiting;  // retries whose time has not come
  std::map<CURL*, std::unique_ptr<Attempt>> active;
  std::size_t reported = 0;
  // By server: how many silence notices its longest silence has been told in.
  std::map<std::string, long> silenceNoted;
  // The rate cap's allowance, in bytes; below zero the transfers pause.
  double allowance = 0;
  Clock::time_point refilled = Clock::now();
  std::mt19937_64 random{std::random_device{}()};
  // By server: no request to it starts before this (a 503 or 429 asked to wait).
  std::map<std::string, Clock::time_point> held;
  // By server: it asked for a wait longer than the run's, which is how long.
  std::map<std::string, std::chrono::milliseconds> busy;
  // The last intake left the source alone while a server's wait lasts.
  bool intakeHeld = false;

  ~Engine() {
    // libcurl wants the easy handles taken out before they are cleaned up, and the multi handle
    // cleaned up last. A pool's multi handle has to exist still at this point.
    for (auto& [easy, attempt] : active) curl_multi_remove_handle(multi, easy);
    active.clear();
    if (multi && ownsMulti) curl_multi_cleanup(multi);
  }
};

std::string ServerOf(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  return url.substr(0, url.find('/', start));
}

std::string DurationText(std::chrono::milliseconds time) {
  const auto ms = time.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
  return text;
}

bool ReachedNoServer(const Error& failure) {
  for (const Error* error = &failure; error; error = error->cause())
    if (error->kind() == ErrorKind::NotConnected) return true;
  return false;
}

TransferOptions FittedToRateCap(TransferOptions options) {
  // With a window of 0, Run would start nothing and loop until cancelled.
  options.window = std::max(1, options.window);
  if (options.maxBytesPerSecond <= 0 || !options.floor || options.floor->bytesPerSecond <= 0) return options;
  // Each transfer is allowed for at twice the floor, so that an uneven share of the cap does not
  // fail it as too slow: a cap of 10000 and a floor of 1024 give 10000 / 2048 = 4 transfers.
  const std::int64_t perTransfer = 2 * std::int64_t{options.floor->bytesPerSecond};
  const std::int64_t fed = options.maxBytesPerSecond / perTransfer;
  if (fed >= 1) {
    options.window = static_cast<int>(std::min<std::int64_t>(options.window, fed));
  } else {
    // The cap cannot feed even one transfer at that rate, so one runs alone with the floor at half
    // the cap: a cap of 1000 gives a floor of 500.
    options.window = 1;
    options.floor->bytesPerSecond = static_cast<long>(std::max<std::int64_t>(1, options.maxBytesPerSecond / 2));
  }
  return options;
}

TransferSet::TransferSet(const std::atomic<int>& cancel, TransferOptions options)
    : cancel_(cancel), options_(FittedToRateCap(std::move(options))), engine_(std::make_unique<Engine>()) {
  InitialiseCurlOnce();
  if (options_.caFile.empty())
    if (const char* ca = std::getenv("UPDATER_CA_FILE"); ca && *ca) options_.caFile = ca;
  if (options_.pool) {
    engine_->multi = options_.pool->multi();
  } else {
    engine_->multi = curl_multi_init();
    engine_->ownsMulti = true;
    ConfigureMulti(engine_->multi, options_.connectionsPerHost);
  }
}

// Defined here because destroying the engine needs its complete type.
TransferSet::~TransferSet() = default;

std::int64_t TransferSet::BytesReachedBy(size_t index) const {
  if (index >= engine_->jobs.size()) return 0;
  return engine_->jobs[index] ? engine_->jobs[index]->reached : engine_->reachedOf[index];
}

size_t TransferSet::Add(TransferRequest request) {
  auto job = std::make_unique<Job>();
  job->index = engine_->jobs.size();
  job->total = request.expectedSize;
  if (request.sink && request.sink->HeldBytes() > 0) job->ifRange = request.resumeValidator;
  job->request = std::move(request);
  engine_->ready.push_back(job.get());
  engine_->jobs.push_back(std::move(job));
  engine_->reachedOf.push_back(0);
  return engine_->jobs.size() - 1;
}

// The private steps, as free functions over the set's parts.
struct TransferSetSteps {
  TransferSet& set;
  TransferSet::Engine& engine;
  const TransferOptions& options;
  const std::atomic<int>& cancel;
  const TransferSet::Finished& finished;
  const TransferSet::WhileWaiting& whileWaiting;

  // The job's last use: it is dropped once the caller has heard its outcome.
  void Report(TransferSet::Job& job, Result<TransferAnswer> outcome) {
    ++engine.reported;
    const size_t index = job.index;
    finished(index, std::move(outcome));
    engine.reachedOf[index] = job.reached;
    engine.jobs[index].reset();
  }

  bool AllReported() const { return engine.reported == engine.jobs.size() && engine.sourceEnded; }

  // Fills the window from the queue, and from the source when the queue is empty.
  void TakeRequests() {
    const auto now = Clock::now();
    engine.intakeHeld = false;
    while (engine.active.size() < static_cast<size_t>(options.window) && !cancel && !set.stopped_) {
      if (engine.ready.empty()) {
        if (engine.sourceEnded) return;
        // While a server asks to be left alone nothing new is taken: it would only wait
        // too, and the plans made would outgrow the window.
        if (AnyHold(now)) {
          engine.intakeHeld = true;
          return;
        }
        engine.sourceEnded = !set.source_();
        continue;
      }
      TransferSet::Job* job = engine.ready.front();
      engine.ready.pop_front();
      const std::string server = ServerOf(job->request.url);
      if (const auto busy = engine.busy.find(server); busy != engine.busy.end()) {
        Report(*job, NotAsked(*job, busy->second));
        continue;
      }
      // Held: it waits with the retries until the server's wait is over.
      if (const auto hold = engine.held.find(server); hold != engine.held.end() && hold->second > now) {
        job->due = hold->second;
        engine.waiting.push_back(job);
        continue;
      }
      if (!std::exchange(engine.toldBeforeRequests, true) && options.beforeRequests) options.beforeRequests();
      Start(*job);
    }
  }

  bool AnyHold(Clock::time_point now) const {
    return std::any_of(engine.held.begin(), engine.held.end(), [&](const auto& hold) { return hold.second > now; });
  }

  static Error Refusal(ErrorKind kind, const TransferSet::Job& job, std::string message) {
    return Error(kind, job.request.url + ": " + std::move(message)).AtUrl(job.request.url);
  }

  bool Start(TransferSet::Job& job) {
    auto attempt = std::make_unique<TransferSet::Attempt>();
    attempt->set = &set;
    attempt->job = &job;
    attempt->easy = curl_easy_init();
    if (!attempt->easy) {
      Report(job, Refusal(ErrorKind::NotConnected, job, "libcurl cannot start a transfer"));
      return false;
    }
    CURL* easy = attempt->easy;
    const TransferRequest& request = job.request;
    const bool sizeQuery = request.sink == nullptr;
    if (job.tries == 0) {
      job.firstStart = Clock::now();
      job.heard = job.floorMark = job.firstStart;
      job.reached = sizeQuery ? 0 : request.sink->HeldBytes();
    }
    ++job.tries;

    attempt->headers = curl_slist_append(attempt->headers, "Accept: */*");
    attempt->headers = curl_slist_append(attempt->headers, "Cache-Control: no-cache");
    if (!sizeQuery) {
      const std::int64_t held = request.sink->HeldBytes();
      // Bytes held continue only where the server can say they belong to the same file,
      // and only short of its end.
      if (held > 0 && SafeHeaderValue(job.ifRange) && (!job.total || held < *job.total)) {
        attempt->offset = held;
        attempt->rangeAsked = true;
        const std::string range = std::to_string(held) + "-";
        curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
        attempt->headers = curl_slist_append(attempt->headers, ("If-Range: " + job.ifRange).c_str());
      }
      if (SafeHeaderValue(request.ifChanged.etag))
        attempt->headers = curl_slist_append(attempt->headers, ("If-None-Match: " + request.ifChanged.etag).c_str());
      if (SafeHeaderValue(request.ifChanged.lastModified))
        attempt->headers =
            curl_slist_append(attempt->headers, ("If-Modified-Since: " + request.ifChanged.lastModified).c_str());
    }
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    if (sizeQuery && !job.headByGet) curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // A new request waits for a connection that may multiplex rather than open its own;
    // over plain http nothing multiplexes, and waiting would hold every request behind a
    // slow first answer.
    const bool secure = request.url.size() > 8 && (request.url[4] == 's' || request.url[4] == 'S');
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, secure ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "updater");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, attempt->headers);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // What came over https is never followed to plain http.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, IsHttpsUrl(request.url) ? "https" : "http,https");
    if (!options.caFile.empty()) {
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, AddTrustedCertificates);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &options.caFile);
    }
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kBufferBytes);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &TransferSetSteps::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, attempt.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &TransferSetSteps::OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, attempt.get());
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &TransferSetSteps::OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, attempt.get());
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    if (curl_multi_add_handle(engine.multi, easy) != CURLM_OK) {
      Report(job, Refusal(ErrorKind::NotConnected, job, "libcurl cannot start a transfer"));
      return false;
    }
    engine.active.emplace(easy, std::move(attempt));
    return true;
  }

  // The outcome of a try that ended, or the failure to be retried or reported.
  Result<TransferAnswer> Conclude(TransferSet::Attempt& attempt, CURLcode result, bool& passing) {
    TransferSet::Job& job = *attempt.job;
    passing = false;
    CURL* easy = attempt.easy;
    long status = 0, connections = 0, version = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connections);
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
    set.connections_ += connections;
    if (cancel) return Refusal(ErrorKind::Cancelled, job, "cancelled");
    if (attempt.failure) {
      passing = attempt.failurePasses;
      return *attempt.failure;
    }
    // A redirect that is not followed (https to plain http) is the server's answer, not
    // a fault of the network: the file is not where it was asked for.
    if (result == CURLE_UNSUPPORTED_PROTOCOL && status >= 300 && status < 400)
      return Refusal(ErrorKind::HttpStatus, job, "HTTP " + std::to_string(status) + ", a redirect that is not followed");
    if (result != CURLE_OK && !attempt.stoppedAfterHead) {
      passing = IsPassingNetworkFault(result);
      Error failed = Refusal(ErrorKind::Network, job, curl_easy_strerror(result));
      if (!RequestSent(easy)) failed.CausedBy(NoConnection());
      return failed;
    }
    if (!attempt.begun && !attempt.stoppedAfterHead) {
      if (Status decided = Decide(attempt); !decided.ok()) {
        passing = attempt.failurePasses;
        return decided.error();
      }
    }
    TransferAnswer answer;
    answer.status = status;
    answer.httpVersion = version == CURL_HTTP_VERSION_2_0 ? 2 : version == CURL_HTTP_VERSION_3 ? 3 : 1;
    answer.validators = attempt.head.validators;
    answer.date = attempt.head.date;
    answer.tries = job.tries;
    answer.notModified = attempt.notModified;
    answer.resumedFrom = attempt.offset;
    if (attempt.notModified) return answer;
    if (job.request.sink == nullptr) {
      curl_off_t length = -1;
      curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (length < 0) return Refusal(ErrorKind::NoLength, job, "HTTP " + std::to_string(status) + " without a Content-Length");
      answer.size = length;
      return answer;
    }
    answer.size = attempt.offset + attempt.received;
    if (job.total && answer.size != *job.total)
      return Refusal(ErrorKind::Incomplete, job,
                     "the answer ended after " + std::to_string(answer.size) + " of " + std::to_string(*job.total) + " bytes");
    if (Status done = job.request.sink->Finish(); !done.ok()) return done.error();
    return answer;
  }

  // Whether the try got as far as sending its request on a connection.
  static bool RequestSent(CURL* easy) {
    long sent = 0;
    curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &sent);
    return sent > 0;
  }

  // A request's end after retries, saying the last try's cause.
  static Error AfterTries(const TransferSet::Job& job, const Error& last, const std::string& why) {
    Error failed(last.kind(), last.message() + " (" + why + ")");
    failed.AtUrl(job.request.url);
    if (const Error* cause = last.cause()) failed.CausedBy(*cause);
    return failed;
  }

  // Moves the slow floor's window on once a window's worth has come; whether the
  // request has fallen below the floor by `at`.
  bool BelowFloor(TransferSet::Job& job, Clock::time_point at) const {
    if (!options.floor) return false;
    const auto window = std::chrono::seconds(options.floor->seconds);
    const std::int64_t needed = std::int64_t{options.floor->bytesPerSecond} * options.floor->seconds;
    if (job.heardBytes - job.floorMarkBytes >= needed) {
      job.floorMark = Clock::now();
      job.floorMarkBytes = job.heardBytes;
    }
    return at - job.floorMark >= window;
  }

  // What a request that fell below the floor reports.
  Error FloorFailure(const TransferSet::Job& job) const {
    const std::int64_t came = job.heardBytes - job.floorMarkBytes;
    const std::string window = std::to_string(options.floor->seconds) + " s";
    std::string why = came == 0 ? "no answer for " + window
                                : std::to_string(came) + " bytes in " + window + ", below the floor of " +
                                      std::to_string(options.floor->bytesPerSecond) + " bytes a second";
    if (job.tries > 1) why += ", after " + std::to_string(job.tries) + " tries";
    Error failed = Refusal(ErrorKind::Network, job, why);
    if (job.lastFailure) failed.CausedBy(*job.lastFailure);
    return failed;
  }

  // Ends every request in flight or waiting to be tried again that the floor's window
  // has left behind.
  void EnforceFloor() {
    if (!options.floor) return;
    const auto now = Clock::now();
    std::vector<CURL*> below;
    // The rate cap's hold is this side's: the window waits with the transfer.
    for (auto& [easy, attempt] : engine.active)
      if (!attempt->paused && BelowFloor(*attempt->job, now)) below.push_back(easy);
    for (CURL* easy : below) {
      auto node = engine.active.extract(easy);
      curl_multi_remove_handle(engine.multi, easy);
      long connections = 0;
      curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connections);
      set.connections_ += connections;
      TransferSet::Job& job = *node.mapped()->job;
      Error failed = FloorFailure(job);
      if (!RequestSent(easy)) failed.CausedBy(NoConnection());
      Report(job, std::move(failed));
    }
    for (auto it = engine.waiting.begin(); it != engine.waiting.end();) {
      // One held back before its first try has no window yet.
      if ((*it)->tries > 0 && BelowFloor(**it, now)) {
        Report(**it, FloorFailure(**it));
        it = engine.waiting.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Tells of each server whose longest silence among the requests in flight has reached
  // another step of the notice.
  void NoteSilences() {
    if (!options.onSilence || options.silenceNotice.count() <= 0) return;
    const auto now = Clock::now();
    struct Silence {
      Clock::duration longest{0};
      int requests = 0;
    };
    std::map<std::string, Silence> silences;
    for (const auto& [easy, attempt] : engine.active) {
      // A transfer held back by the rate cap waits for this side, not for its server.
      if (attempt->paused) continue;
      Silence& silence = silences[ServerOf(attempt->job->request.url)];
      const Clock::duration silent = now - attempt->job->heard;
      silence.longest = std::max(silence.longest, silent);
      if (silent >= options.silenceNotice) ++silence.requests;
    }
    std::erase_if(engine.silenceNoted, [&](const auto& noted) { return !silences.contains(noted.first); });
    for (const auto& [server, silence] : silences) {
      const long steps = static_cast<long>(silence.longest / options.silenceNotice);
      long& noted = engine.silenceNoted[server];
      if (steps > noted)
        options.onSilence(SilenceNote{server, options.silenceNotice * steps, silence.requests});
      noted = steps;
    }
  }

  // Where the body starts, once the answer's head is known: told to the sink, or the
  // answer refused.
  static Status Decide(TransferSet::Attempt& attempt) {
    TransferSet::Job& job = *attempt.job;
    attempt.begun = true;
    long status = 0;
    curl_easy_getinfo(attempt.easy, CURLINFO_RESPONSE_CODE, &status);
    const bool conditional = !job.request.ifChanged.empty();
    auto fail = [&](ErrorKind kind, std::string message, bool passes = false) -> Status {
      attempt.failure = Refusal(kind, job, std::move(message));
      attempt.failurePasses = passes;
      return *attempt.failure;
    };
    if (job.request.sink == nullptr) {
      if (RefusesHead(status) && !job.headByGet) return {};  // asked again with GET by the caller of Decide
      if (!IsWholeBodyStatus(status)) return fail(ErrorKind::HttpStatus, "HTTP " + std::to_string(status), IsPassingStatus(status));
      return {};
    }
    if (status == 304 && conditional) {
      attempt.notModified = true;
      return {};
    }
    if (status == 304)
      return fail(ErrorKind::UnaskedNotModified, "HTTP 304 (not modified) to a request that named no version");
    if (status == 206) {
      if (!attempt.rangeAsked) return fail(ErrorKind::RangeRefused, "a part of the file that was not asked for");
      const std::optional<ContentRange>& range = attempt.head.contentRange;
      const std::optional<std::int64_t> end = job.total;
      if (!range || range->first != attempt.offset || !range->total || range->last + 1 != *range->total ||
          (end && *range->total != *end))
        return fail(ErrorKind::RangeRefused, "a part of the file that does not continue byte " +
                                                 std::to_string(attempt.offset) + " to the file's end");
      job.total = *range->total;
      if (Status begun = job.request.sink->Begin(attempt.offset); !begun.ok()) {
        attempt.failure = begun.error();
        return begun;
      }
      return {};
    }
    if (!IsWholeBodyStatus(status)) return fail(ErrorKind::HttpStatus, "HTTP " + std::to_string(status), IsPassingStatus(status));
    curl_off_t length = -1;
    curl_easy_getinfo(attempt.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length < 0) return fail(ErrorKind::NoLength, "HTTP " + std::to_string(status) + " without a Content-Length");
    if (job.request.expectedSize && length != *job.request.expectedSize) {
      attempt.failure = Refusal(length > *job.request.expectedSize ? ErrorKind::TooLarge : ErrorKind::Incomplete, job,
                                "the file has " + std::to_string(length) + " bytes, not the " +
                                    std::to_string(*job.request.expectedSize) + " expected");
      if (job.request.announcedLength) *job.request.announcedLength = length;
      attempt.failurePasses = false;
      return *attempt.failure;
    }
    // The whole file, again from its start: what it holds now belongs to this answer.
    attempt.offset = 0;
    job.total = length;
    job.ifRange = attempt.head.validators.ForIfRange();
    if (job.request.startedBy) *job.request.startedBy = job.ifRange;
    if (Status begun = job.request.sink->Begin(0); !begun.ok()) {
      attempt.failure = begun.error();
      return begun;
    }
    return {};
  }

  void Finish(CURL* easy, CURLcode result) {
    auto node = engine.active.extract(easy);
    curl_multi_remove_handle(engine.multi, easy);
    std::unique_ptr<TransferSet::Attempt> attempt = std::move(node.mapped());
    TransferSet::Job& job = *attempt->job;
    // A server that knows only GET is asked for the size again at once; no retry.
    if (job.request.sink == nullptr && !job.headByGet && result == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      if (RefusesHead(status)) {
        job.headByGet = true;
        --job.tries;
        engine.ready.push_front(&job);
        return;
      }
    }
    bool passing = false;
    Result<TransferAnswer> outcome = Conclude(*attempt, result, passing);
    if (!outcome.ok() && !cancel && AskPlainlyAgain(job, outcome.error())) return;
    if (outcome.ok() || !passing || cancel) return Report(job, std::move(outcome));
    const int retry = job.tries;  // this many tries failed
    const double jitter = options.jitter ? options.jitter()
                                         : std::uniform_real_distribution<double>(0.0, 1.0)(engine.random);
    const std::optional<std::chrono::seconds>& asked = attempt->head.retryAfter;
    const auto delay = BackoffDelay(options.retry, retry, jitter, asked);
    const auto now = Clock::now();
    const std::string server = ServerOf(job.request.url);
    if (const auto busy = engine.busy.find(server); busy != engine.busy.end()) {
      Error failed(ErrorKind::ServerBusy, outcome.error().message() + " (the server asked to be left alone for " +
                                              DurationText(std::chrono::ceil<std::chrono::seconds>(busy->second)) + ")");
      failed.AtUrl(job.request.url);
      return Report(job, std::move(failed));
    }
    const bool waitAsked = AsksToWait(attempt->head.status) && asked && asked->count() > 0;
    if (waitAsked && AsksTooLong(options.retry, asked))
      return GiveUpBusy(job, outcome.error(), delay,
                        "the server asks to wait " + DurationText(*asked) + ", longer than this run waits");
    if (retry > options.retry.maxRetries || now + delay - job.firstStart > options.retry.totalTime) {
      if (waitAsked)
        return GiveUpBusy(job, outcome.error(), delay,
                          "failed after " + std::to_string(job.tries) + " tries; the server asks to wait " +
                              DurationText(*asked));
      return Report(job, AfterTries(job, outcome.error(), "failed after " + std::to_string(job.tries) + " tries"));
    }
    // Nothing arrives while the retry waits: one that would begin past the floor's
    // window would only fail there.
    if (BelowFloor(job, now + delay))
      return Report(job, AfterTries(job, outcome.error(),
                                    "no retry: the wait of " + DurationText(std::chrono::ceil<std::chrono::milliseconds>(delay)) +
                                        " ends past the slow floor's window of " +
                                        std::to_string(options.floor->seconds) + " s"));
    job.lastFailure = outcome.error();
    const bool continues = job.request.sink && !job.ifRange.empty() && job.request.sink->HeldBytes() > 0;
    if (options.onRetry)
      options.onRetry(RetryNote{job.request.url, outcome.error().Describe(), retry, delay,
                                continues ? job.request.sink->HeldBytes() : 0});
    job.due = now + delay;
    // The first such answer holds the server's other requests until its wait is over,
    // and its jitter decides when they come back: one that is told the same while it
    // waits comes back with it, not later by a jitter of its own, unless the server
    // asked it for longer.
    if (const auto hold = engine.held.find(server); hold != engine.held.end() && hold->second > now) {
      const auto least = waitAsked ? std::chrono::milliseconds(*asked) : delay;
      job.due = std::max(hold->second, now + least);
      hold->second = job.due;
    } else if (AsksToWait(attempt->head.status)) {
      engine.held[server] = job.due;
    }
    engine.waiting.push_back(&job);
  }

  // A request not asked because its server asked this run to leave it alone.
  static Error NotAsked(const TransferSet::Job& job, std::chrono::milliseconds wait) {
    return Refusal(ErrorKind::ServerBusy, job,
                   "not asked: the server asked to be left alone for " +
                       DurationText(std::chrono::ceil<std::chrono::seconds>(wait)));
  }

  // The server asked for longer than the run waits: this request ends, and every other
  // to the server that is not in flight ends unasked.
  void GiveUpBusy(TransferSet::Job& job, const Error& last, std::chrono::milliseconds wait, const std::string& why) {
    const std::string server = ServerOf(job.request.url);
    engine.busy[server] = wait;
    Error failed(ErrorKind::ServerBusy, last.message() + " (" + why + ")");
    failed.AtUrl(job.request.url);
    if (options.onServerWait) options.onServerWait(ServerWaitNote{server, wait});
    Report(job, std::move(failed));
    std::vector<TransferSet::Job*> left;
    auto take = [&](auto& queue) {
      for (auto it = queue.begin(); it != queue.end();) {
        if (ServerOf((*it)->request.url) == server) {
          left.push_back(*it);
          it = queue.erase(it);
        } else {
          ++it;
        }
      }
    };
    take(engine.ready);
    take(engine.waiting);
    std::sort(left.begin(), left.end(), [](auto* a, auto* b) { return a->index < b->index; });
    for (TransferSet::Job* other : left) Report(*other, NotAsked(*other, wait));
  }

  // An answer the request could not have had (a part that does not continue the bytes
  // held, a part or a "not modified" not asked for) may be a cache's or a proxy's
  // mistake: the file is asked for once more at once, whole and unconditionally, the
  // bytes held dropped. Whether it was.
  bool AskPlainlyAgain(TransferSet::Job& job, const Error& lie) {
    const ErrorKind kind = lie.kind();
    if (job.askedPlainly || job.request.sink == nullptr ||
        (kind != ErrorKind::RangeRefused && kind != ErrorKind::UnaskedNotModified))
      return false;
    job.askedPlainly = true;
    job.ifRange.clear();
    job.request.ifChanged = {};
    if (options.onRetry)
      options.onRetry(RetryNote{job.request.url, lie.Describe() + "; asked again for the whole file", job.tries,
                                std::chrono::milliseconds(0), 0});
    engine.ready.push_front(&job);
    return true;
  }

  // Handles leave the multi handle before clear() frees them, and the lists are emptied before the
  // first report. Jobs already reported are in none of the lists, so they get no second outcome.
  void CancelAll() {
    std::vector<TransferSet::Job*> left;
    for (auto& [easy, attempt] : engine.active) {
      curl_multi_remove_handle(engine.multi, easy);
      left.push_back(attempt->job);
    }
    engine.active.clear();
    left.insert(left.end(), engine.ready.begin(), engine.ready.end());
    left.insert(left.end(), engine.waiting.begin(), engine.waiting.end());
    engine.ready.clear();
    engine.waiting.clear();
    // The active map is ordered by handle, so sorting brings the reports into the order in which
    // the jobs were added.
    std::sort(left.begin(), left.end(), [](auto* a, auto* b) { return a->index < b->index; });
    for (TransferSet::Job* job : left) Report(*job, Refusal(ErrorKind::Cancelled, *job, "cancelled"));
  }

  // Lets the rate cap's allowance grow with time, and resumes what waited for it.
  void Refill() {
    if (options.maxBytesPerSecond <= 0) return;
    const auto now = Clock::now();
    const double rate = static_cast<double>(options.maxBytesPerSecond);
    const double seconds = std::chrono::duration<double>(now - engine.refilled).count();
    engine.refilled = now;
    // A short burst at most: a quarter of a second's worth.
    engine.allowance = std::min(rate / 4, engine.allowance + rate * seconds);
    if (engine.allowance <= 0) return;
    for (auto& [easy, attempt] : engine.active)
      if (attempt->paused) {
        attempt->paused = false;
        // The hold was this side's: the server's silence and the floor's window start
        // again from where they stood.
        attempt->job->heard = now;
        attempt->job->floorMark += now - attempt->pausedSince;
        curl_easy_pause(easy, CURLPAUSE_CONT);
      }
  }

  // The wait is 100 ms for the cancel flag, or less if a retry falls due or the rate cap's debt is
  // paid sooner. An allowance of -50000 at 1000000 bytes a second gives 50 + 1 = 51 ms; rounding
  // up avoids waking just too early.
  std::chrono::milliseconds PollTime() const {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kCancelPoll);
    const auto now = Clock::now();
    for (const TransferSet::Job* job : engine.waiting)
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(std::max(job->due - now, Clock::duration(0))));
    if (options.maxBytesPerSecond > 0 && engine.allowance <= 0) {
      const double seconds = -engine.allowance / static_cast<double>(options.maxBytesPerSecond);
      wait = std::min(wait, std::chrono::milliseconds(static_cast<long>(seconds * 1000) + 1));
    }
    return wait;
  }

  Status Run() {
    if (!engine.multi) return Error(ErrorKind::NotConnected, "libcurl cannot start");
    engine.toldBeforeRequests = options.beforeRequests && !engine.jobs.empty();
    if (engine.toldBeforeRequests) options.beforeRequests();
    engine.sourceEnded = !set.source_;
    engine.refilled = Clock::now();
    while (!AllReported()) {
      if (cancel || set.stopped_) {
        CancelAll();
        if (cancel) return Error(ErrorKind::Cancelled, "cancelled");
        return {};
      }
      const auto now = Clock::now();
      for (auto it = engine.waiting.begin(); it != engine.waiting.end();) {
        if ((*it)->due <= now) {
          engine.ready.push_back(*it);
          it = engine.waiting.erase(it);
        } else {
          ++it;
        }
      }
      TakeRequests();
      if (cancel || set.stopped_) continue;  // a request the source refused ended the run
      if (AllReported()) break;
      Refill();
      int running = 0;
      curl_multi_perform(engine.multi, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(engine.multi, &left))
        if (message->msg == CURLMSG_DONE) Finish(message->easy_handle, message->data.result);
      EnforceFloor();
      NoteSilences();
      if (AllReported()) break;
      if ((!engine.ready.empty() || (!engine.sourceEnded && !engine.intakeHeld)) &&
          engine.active.size() < static_cast<size_t>(options.window))
        continue;
      if (whileWaiting && !cancel && !set.stopped_) {
        // The caller's work goes in the gaps: only when libcurl has no timer due and no
        // connection has anything to be read or written. A step of it cannot be cut
        // short, so none starts once a cancel is asked.
        long due = -1;
        curl_multi_timeout(engine.multi, &due);
        if (due == 0) continue;
        int ready = 0;
        curl_multi_poll(engine.multi, nullptr, 0, 0, &ready);
        if (ready > 0 || whileWaiting()) continue;
      }
      curl_multi_poll(engine.multi, nullptr, 0, static_cast<int>(PollTime().count()), nullptr);
    }
    return {};
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto& attempt = *static_cast<TransferSet::Attempt*>(user);
    attempt.head.AddLine(std::string_view(data, size * count), std::chrono::system_clock::now());
    Heard(*attempt.job, size * count);
    return size * count;
  }

  static void Heard(TransferSet::Job& job, size_t bytes) {
    job.heardBytes += static_cast<std::int64_t>(bytes);
    job.heard = Clock::now();
  }

  // A nonzero result aborts the try. libcurl calls this even while no data moves, so a silent
  // server does not hold up a cancel.
  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& attempt = *static_cast<TransferSet::Attempt*>(user);
    return attempt.set->cancel_ ? 1 : 0;
  }

  // Anything but `bytes` returned ends the transfer; the reason is kept in the attempt.
  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto& attempt = *static_cast<TransferSet::Attempt*>(user);
    TransferSet& set = *attempt.set;
    const size_t bytes = size * count;
    if (set.cancel_) return 0;
    TransferSet::Engine& engine = *set.engine_;
    if (set.options_.maxBytesPerSecond > 0 && engine.allowance <= 0) {
      // libcurl keeps these bytes and hands them over again once resumed.
      if (!attempt.paused) attempt.pausedSince = Clock::now();
      attempt.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    TransferSet::Job& job = *attempt.job;
    Heard(job, bytes);
    if (!attempt.begun && !Decide(attempt).ok()) return 0;
    if (job.request.sink == nullptr) {
      attempt.stoppedAfterHead = true;  // a size asked with GET: the head was all that was wanted
      return 0;
    }
    if (attempt.notModified) return bytes;
    const auto length = static_cast<std::int64_t>(bytes);
    if (job.total && attempt.offset + attempt.received + length > *job.total) {
      attempt.failure = Refusal(ErrorKind::TooLarge, job, "the answer runs past the file's " +
                                                              std::to_string(*job.total) + " bytes");
      return 0;
    }
    if (Status written = job.request.sink->Write(std::string_view(data, bytes)); !written.ok()) {
      attempt.failure = written.error();
      return 0;
    }
    attempt.received += length;
    set.bytes_ += length;
    if (const std::int64_t at = attempt.offset + attempt.received; at > job.reached) {
      set.reached_ += at - job.reached;
      job.reached = at;
    }
    engine.allowance -= static_cast<double>(length);
    return bytes;
  }
};

Status TransferSet::Run(const Finished& finished, const WhileWaiting& whileWaiting) {
  const ConnectionPool::Running running(options_.pool, *this);
  TransferSetSteps steps{*this, *engine_, options_, cancel_, finished, whileWaiting};
  return steps.Run();
}

}  // namespace transfer
