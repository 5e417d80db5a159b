// The transfer set against real sockets: a loopback HTTP server that answers as told,
// the link simulation that drops connections mid-body, and nginx over HTTP/1.1 and
// HTTP/2. What is asserted is what a device would see: the bytes that arrive, the
// outcome each request reports, the requests the server received, the connections used.
#include "updater/transfer/transfer_set.h"

#include "updater/transfer/connection_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/link_proxy.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_device.h"
#include "tests/support/test_certificate.h"
#include "tests/support/test_http_server.h"
#include "updater/verify/digest.h"

namespace {

using namespace std::chrono_literals;
using platform::ErrorKind;
using platform::Result;
using transfer::DeviceFileSink;
using transfer::MemorySink;
using transfer::TransferAnswer;
using transfer::TransferOptions;
using transfer::TransferRequest;
using transfer::TransferSet;
using Response = TestHttpServer::Response;

// Byte i is i * seed % 251, so with seed 7 the body starts 0, 7, 14 and byte 36 is 252 % 251 = 1.
// The pattern repeats every 251 bytes, which lines up with no power-of-two block, so a block lost,
// doubled or moved shows in a comparison. Seeds from 1 to 250 give bodies that differ from the
// second byte on; seed 0 would give only zeros.
std::string Body(size_t size, int seed = 7) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * static_cast<size_t>(seed)) % 251);
  return body;
}

// Retries at once: the tests wait on events, never on the backoff.
TransferOptions Quick() {
  TransferOptions options;
  options.retry.firstDelay = 1ms;
  options.retry.longestDelay = 5ms;
  // Bounds what a test waits when the server names a long Retry-After; a test about long waits has
  // to raise it itself.
  options.retry.retryAfterCap = 50ms;
  // A constant in place of a random draw, so the delays a test compares are the same in each run.
  options.jitter = [] { return 0.0; };
  return options;
}

// Runs the set and keeps each request's outcome, checking that each reports once.
std::vector<std::optional<Result<TransferAnswer>>> RunAll(TransferSet& set, size_t count,
                                                          platform::Status* status = nullptr) {
  // One slot for each request, at the index Add gave it. An empty slot means "not reported yet",
  // which is how both a second report and a missing one are found.
  std::vector<std::optional<Result<TransferAnswer>>> outcomes(count);
  // The callback writes to locals of this function by reference, which works because the outcomes
  // are complete when Run returns.
  const platform::Status ran = set.Run([&](size_t index, Result<TransferAnswer> outcome) {
    EXPECT_LT(index, count);
    EXPECT_FALSE(outcomes[index].has_value()) << "request " << index << " reported twice";
    outcomes[index] = std::move(outcome);
  });
  if (status) *status = ran;
  for (size_t i = 0; i < count; ++i) EXPECT_TRUE(outcomes[i].has_value()) << "request " << i << " never reported";
  return outcomes;
}

// Without a sink the request asks only for the size. The sink is kept as a plain pointer, so the
// caller must keep it alive until the set has run. Without a size, the length the server announces
// is not compared with anything.
TransferRequest Ask(std::string url, transfer::Sink* sink = nullptr, std::optional<std::int64_t> size = std::nullopt) {
  TransferRequest request;
  request.url = std::move(url);
  request.sink = sink;
  request.expectedSize = size;
  return request;
}

std::string Url(const TestHttpServer& server, const std::string& path) { return "http://" + server.address() + path; }

// Counts the requests that hold the text, not its occurrences: a head that has it twice counts
// once. The match is on a plain, case-sensitive substring, so "Range:" is also found inside
// "If-Range:".
int CountContaining(const std::vector<std::string>& requests, const std::string& text) {
  int count = 0;
  for (const std::string& request : requests) count += request.find(text) != std::string::npos ? 1 : 0;
  return count;
}

// Sixty files of 1000 to 3183 bytes, each with its own seed, so a body delivered to the wrong sink
// fails the comparison. Six connections at most for sixty requests means that connections must be
// used again.
TEST(TransferSet, ManyFilesArriveWholeOverAFewKeptAliveConnections) {
  TestHttpServer server;
  server.SetConnections(TestHttpServer::Connections::KeptAlive);
  constexpr int kFiles = 60;
  // The set holds the address of each sink, so each one is allocated on its own: the vector may
  // move its pointers as it grows, but the sinks stay where they are.
  std::vector<std::unique_ptr<MemorySink>> sinks;
  std::atomic<int> cancel{0};
  TransferSet set(cancel, Quick());
  std::int64_t total = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string body = Body(static_cast<size_t>(1000 + i * 37), i + 1);
    total += static_cast<std::int64_t>(body.size());
    server.SetFile("/f" + std::to_string(i), body);
    sinks.push_back(std::make_unique<MemorySink>(1 << 20));
    // Add must number the requests from 0 in the order they were added, since the outcomes are
    // later matched to files by that index.
    EXPECT_EQ(set.Add(Ask(Url(server, "/f" + std::to_string(i)), sinks.back().get())), static_cast<size_t>(i));
  }
  const auto outcomes = RunAll(set, kFiles);
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(outcomes[static_cast<size_t>(i)]->ok()) << outcomes[static_cast<size_t>(i)]->error().Describe();
    EXPECT_EQ(sinks[static_cast<size_t>(i)]->bytes(), Body(static_cast<size_t>(1000 + i * 37), i + 1)) << i;
  }
  // Only body bytes count here, not the heads of the answers: 60 * 1000 + 37 * (0 + 1 + ... + 59)
  // = 125490.
  EXPECT_EQ(set.BytesReceived(), total);
  EXPECT_LE(server.ConnectionsAccepted(), 6);
  // The client's own count is held against what the server accepted, since other tests rely on the
  // client's count alone.
  EXPECT_EQ(set.ConnectionsOpened(), server.ConnectionsAccepted());
}

// Requests taken from a source as the window has room: what each needs (here its sink)
// is made when the source is asked and dropped when its outcome is told, so no more than
// a window's worth lives at once, whatever the number of requests; the source is not
// asked while the window is full, nor once the run is stopped.
class RequestSource : public ::testing::Test {
 protected:
  static constexpr int kWindow = 4;
  static constexpr int kFiles = 24;

  void SetUp() override {
    server.SetConnections(TestHttpServer::Connections::KeptAlive);
    for (int i = 0; i < kFiles; ++i) server.SetFile(Path(i), Body(static_cast<size_t>(3000 + i * 53), i + 1));
  }
  static std::string Path(int i) { return "/f" + std::to_string(i); }

  // The source: the next file's sink made and its request added, the window checked.
  bool Next(TransferSet& set) {
    ++asked;
    EXPECT_LT(live.size(), static_cast<size_t>(kWindow)) << "asked with the window full";
    if (next == kFiles) return false;
    auto sink = std::make_unique<MemorySink>(1 << 20);
    const size_t index = set.Add(Ask(Url(server, Path(next)), sink.get()));
    fileOf[index] = next++;
    live[index] = std::move(sink);
    mostLive = std::max(mostLive, live.size());
    return true;
  }

  TestHttpServer server;
  std::atomic<int> cancel{0};
  std::atomic<int> asked{0};
  int next = 0;
  std::map<size_t, std::unique_ptr<MemorySink>> live;
  std::map<size_t, int> fileOf;
  size_t mostLive = 0;
};

TEST_F(RequestSource, IsAskedOnlyAsTheWindowHasRoomAndEachPlanLivesUntilItsOutcome) {
  for (int i = 0; i < kWindow; ++i) server.Set(Path(i), {200, Body(20'000, i + 1), TestHttpServer::Mode::Held});
  TransferOptions options = Quick();
  options.window = kWindow;
  TransferSet set(cancel, options);
  set.TakeRequestsFrom([&] { return Next(set); });
  std::thread release([&] {
    for (int i = 0; i < kWindow; ++i) server.WaitUntilHeld(Path(i));
    // The window is full of held answers: the source was asked for those, no more.
    EXPECT_EQ(asked.load(), kWindow);
    EXPECT_EQ(server.RequestedPaths().size(), static_cast<size_t>(kWindow));
    server.ReleaseHeld();
  });
  std::vector<int> came;
  const platform::Status ran = set.Run([&](size_t index, Result<TransferAnswer> outcome) {
    const int file = fileOf.at(index);
    EXPECT_TRUE(outcome.ok()) << file << ": " << outcome.error().Describe();
    const std::string expected = file < kWindow ? Body(20'000, file + 1) : Body(static_cast<size_t>(3000 + file * 53), file + 1);
    EXPECT_EQ(live.at(index)->bytes(), expected) << file;
    live.erase(index);
    came.push_back(file);
  });
  release.join();
  EXPECT_TRUE(ran.ok()) << ran.message();
  EXPECT_EQ(came.size(), static_cast<size_t>(kFiles));
  EXPECT_TRUE(live.empty());
  EXPECT_LE(mostLive, static_cast<size_t>(kWindow));
  EXPECT_EQ(asked.load(), kFiles + 1);  // the last ask found none left
}

TEST_F(RequestSource, IsNotAskedOnceTheRunIsStopped) {
  server.Set(Path(0), Response{404, "gone"});
  TransferOptions options = Quick();
  options.window = 1;
  TransferSet set(cancel, options);
  set.TakeRequestsFrom([&] { return Next(set); });
  int reports = 0;
  const platform::Status ran = set.Run([&](size_t index, Result<TransferAnswer> outcome) {
    ++reports;
    EXPECT_EQ(fileOf.at(index), 0);
    EXPECT_EQ(outcome.kind(), ErrorKind::HttpStatus);
    live.erase(index);
    set.Stop();
  });
  EXPECT_TRUE(ran.ok()) << ran.message();
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(server.RequestedPaths().size(), 1u);
}

// Answers that fail, once or for good, before the file: what is retried, how often,
// and what the request reports.
struct RetryCase {
  const char* name;
  std::vector<Response> first;  // given once each, in order, before the file
  bool ok;
  ErrorKind kind;
  // All requests sent, the first one included, so a case with 3 tries has 2 retries. It also holds
  // for the cases that fail.
  int tries;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name where it would
// otherwise dump the bytes of the struct.
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class Retries : public ::testing::TestWithParam<RetryCase> {};

TEST_P(Retries, PassingFaultsAreTriedAgainAndOthersAreFinal) {
  const RetryCase& c = GetParam();
  TestHttpServer server;
  server.SetFile("/file", "the file");
  // Queued answers are used up one by one; once they are gone, the path answers with the file set
  // above.
  for (const Response& response : c.first) server.Queue("/file", response);
  std::vector<transfer::RetryNote> notes;
  TransferOptions options = Quick();
  options.onRetry = [&](const transfer::RetryNote& note) { notes.push_back(note); };
  std::atomic<int> cancel{0};
  TransferSet set(cancel, options);
  MemorySink sink(1 << 20);
  set.Add(Ask(Url(server, "/file"), &sink));
  const auto outcomes = RunAll(set, 1);
  const Result<TransferAnswer>& outcome = *outcomes[0];
  ASSERT_EQ(outcome.ok(), c.ok) << outcome.error().Describe();
  if (c.ok) {
    EXPECT_EQ(sink.bytes(), "the file");
    EXPECT_EQ(outcome->tries, c.tries);
  } else {
    EXPECT_EQ(outcome.kind(), c.kind) << outcome.error().Describe();
  }
  // The server's view of the tries: for a failed request the outcome is only checked for its kind,
  // so this is what shows that a final answer was not asked for again.
  EXPECT_EQ(static_cast<int>(server.RequestedPaths().size()), c.tries);
  // One note for each retry and none for the first try or for giving up: six requests answered
  // with 500 leave five notes.
  ASSERT_EQ(static_cast<int>(notes.size()), c.tries - 1);
  for (const transfer::RetryNote& note : notes) {
    EXPECT_EQ(note.url, Url(server, "/file"));
    EXPECT_FALSE(note.cause.empty());
  }
}

// The extra text goes in as whole header lines, so it must carry its own line ends. The body
// differs from the file's, so if an error page reached the sink the comparison of the bytes would
// fail.
Response Status(int status, std::string extra = "") {
  Response response{status, "busy"};
  response.extraHeaders = std::move(extra);
  return response;
}

// Six answers of 500 use up the first try and the five retries, so the file behind them is never
// reached. In the case cut short after "the f", the sink must still end as "the file", with the
// first bytes neither doubled nor lost. The case names become test names, so they must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Answers, Retries,
    ::testing::Values(
        RetryCase{"Unavailable_ThenTheFile", {Status(503)}, true, ErrorKind::None, 2},
        RetryCase{"TooManyRequests_RetryAfter", {Status(429, "Retry-After: 0\r\n")}, true, ErrorKind::None, 2},
        RetryCase{"RequestTimeout_Twice", {Status(408), Status(408)}, true, ErrorKind::None, 3},
        RetryCase{"ConnectionDropped", {Response{200, "", TestHttpServer::Mode::Drop}}, true, ErrorKind::None, 2},
        RetryCase{"BodyCutShort", {Response{200, "the f", TestHttpServer::Mode::Short}}, true, ErrorKind::None, 2},
        RetryCase{"NotFound_IsFinal", {Status(404)}, false, ErrorKind::HttpStatus, 1},
        RetryCase{"Forbidden_IsFinal", {Status(403)}, false, ErrorKind::HttpStatus, 1},
        RetryCase{"ServerErrorEveryTime_GivesUpAfterFiveRetries",
                  {Status(500), Status(500), Status(500), Status(500), Status(500), Status(500)}, false,
                  ErrorKind::HttpStatus, 6}),
    [](const auto& info) { return std::string(info.param.name); });

// What a server's Retry-After makes of a request: a retry no earlier than it asks, with
// jitter on top; the backoff where it says nothing usable; and where it asks for more
// than the run waits (past the cap, or past the retries left), no retry and no shorter
// wait, but the request ends as ServerBusy and says how long the server asked for.
TEST(TransferSet, RetryAfterIsNeverShortened) {
  const std::string hourAhead = [] {
    const std::time_t later = std::time(nullptr) + 3600;
    char text[64];
    std::tm utc{};
    gmtime_r(&later, &utc);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return std::string(text);
  }();
  struct Case {
    const char* name;
    std::string retryAfter;
    int maxRetries;
    // A retry after this delay, or none (the request ends as ServerBusy, told this wait).
    std::optional<std::chrono::milliseconds> retryDelay;
    std::optional<std::chrono::milliseconds> toldWait;
  };
  const Case cases[] = {
      {"seconds", "1", 5, 1250ms, {}},  // a quarter on top with the jitter at 0.5
      {"a date past", "Sun, 09 Sep 2001 01:00:00 GMT", 5, 1ms, {}},  // the backoff
      {"a date beyond the cap", hourAhead, 5, {}, std::chrono::milliseconds(4'500'000)},
      {"seconds beyond the cap", "3600", 5, {}, 4'500'000ms},
      {"garbage", "soon", 5, 1ms, {}},
      {"zero", "0", 5, 1ms, {}},
      {"seconds, no retry left", "1", 0, {}, 1250ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server;
    server.SetFile("/file", "x");
    server.Queue("/file", Status(503, "Retry-After: " + c.retryAfter + "\r\n"));
    TransferOptions options = Quick();
    options.retry.retryAfterCap = 2s;
    options.retry.maxRetries = c.maxRetries;
    options.jitter = [] { return 0.5; };
    std::vector<transfer::RetryNote> notes;
    options.onRetry = [&](const transfer::RetryNote& note) { notes.push_back(note); };
    std::vector<transfer::ServerWaitNote> waits;
    options.onServerWait = [&](const transfer::ServerWaitNote& note) { waits.push_back(note); };
    std::atomic<int> cancel{0};
    TransferSet set(cancel, options);
    MemorySink sink(16);
    set.Add(Ask(Url(server, "/file"), &sink));
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = std::move(*RunAll(set, 1)[0]);
    if (c.retryDelay) {
      ASSERT_TRUE(outcome.ok()) << outcome.error().Describe();
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_EQ(notes[0].delay, *c.retryDelay);
      EXPECT_GE(std::chrono::steady_clock::now() - started, *c.retryDelay);  // not before
      EXPECT_TRUE(waits.empty());
      EXPECT_EQ(server.RequestedPaths().size(), 2u);
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.kind(), ErrorKind::ServerBusy) << outcome.error().Describe();
      EXPECT_NE(outcome.error().Describe().find("HTTP 503"), std::string::npos) << outcome.error().Describe();
      EXPECT_TRUE(notes.empty());
      ASSERT_EQ(waits.size(), 1u);
      EXPECT_EQ(waits[0].server, "http://" + server.address());
      // A date is read against the clock, in whole seconds: two either way, jitter on top.
      EXPECT_NEAR(static_cast<double>(waits[0].wait.count()), static_cast<double>(c.toldWait->count()), 2500.0);
      EXPECT_EQ(server.RequestedPaths().size(), 1u);
    }
  }
}

TEST(TransferSet, ATotalTimeTooShortForTheWaitGivesUpAsTheServerAsked) {
  TestHttpServer server;
  server.Set("/file", Status(503, "Retry-After: 10\r\n"));
  TransferOptions options = Quick();
  options.retry.retryAfterCap = 10s;
  options.retry.totalTime = 1s;
  std::atomic<int> cancel{0};
  TransferSet set(cancel, options);
  MemorySink sink(16);
  set.Add(Ask(Url(server, "/file"), &sink));
  const auto outcomes = RunAll(set, 1);
  EXPECT_EQ(outcomes[0]->kind(), ErrorKind::ServerBusy);
  EXPECT_EQ(server.RequestedPaths().size(), 1u);
}

// The first 503 of a round holds the round's requests to that server that have not
// started until its wait is over; a request to another server goes on meanwhile. One
// request in flight at a time, so that the others are still to start when it comes.
TEST(TransferSet, TheFirstBusyAnswerHoldsTheRoundsOtherRequestsToItsServer) {
  TestHttpServer busy;
  busy.SetFile("/first", "1");
  busy.Queue("/first", Status(503, "Retry-After: 1\r\n"));
  busy.SetFile("/b", "b");
  busy.SetFile("/c", "c");
  TestHttpServer other;
  other.SetFile("/x", "x");
  TransferOptions options = Quick();
  options.retry.retryAfterCap = 5s;
  options.window = 1;
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> told;  // when the 503 came
  std::chrono::milliseconds delay{0};
  options.onRetry = [&](const transfer::RetryNote& note) {
    told = Clock::now();
    delay = note.delay;
  };
  std::atomic<int> cancel{0};
  TransferSet set(cancel, options);
  MemorySink sinks[4] = {MemorySink(16), MemorySink(16), MemorySink(16), MemorySink(16)};
  set.Add(Ask(Url(busy, "/first"), &sinks[0]));
  set.Add(Ask(Url(busy, "/b"), &sinks[1]));
  set.Add(Ask(Url(other, "/x"), &sinks[2]));
  set.Add(Ask(Url(busy, "/c"), &sinks[3]));
  std::vector<size_t> order;
  std::map<size_t, Clock::time_point> reported;
  const platform::Status ran = set.Run([&](size_t index, Result<TransferAnswer> outcome) {
    EXPECT_TRUE(outcome.ok()) << index << ": " << outcome.error().Describe();
    order.push_back(index);
    reported[index] = Clock::now();
  });
  ASSERT_TRUE(ran.ok());
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(delay, 1000ms);
  // Nothing more was asked of the busy server until its wait was over: the retry first.
  EXPECT_EQ(busy.RequestedPaths(), (std::vector<std::string>{"/first", "/first", "/b", "/c"}));
  // The other server's request did not wait for it.
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], 2u);
  for (size_t index : {0u, 1u, 3u}) EXPECT_GE(reported[index] - *told, delay) << index;  // not before
}

// A server that asks for longer than the run waits is not asked again in the round: the
// request told so and every other to that server not yet started end as ServerBusy, and
// the caller is told the wait once.
TEST(TransferSet, AServerThatAsksForTooLongIsLeftAloneForTheRound) {
  TestHttpServer busy;
  busy.Set("/first", Status(503, "Retry-After: 3600\r\n"));
  busy.SetFile("/b", "b");
  busy.SetFile("/c", "c");
  TestHttpServer other;
  other.SetFile("/x", "x");
  TransferOptions options = Quick();
  options.window = 1;
  std::vector<transfer::ServerWaitNote> waits;
  options.onServerWait = [&](const transfer::ServerWaitNote& note) { waits.push_back(note); };
  std::atomic<int> cancel{0};
  TransferSet set(cancel, options);
  MemorySink sinks[4] = {MemorySink(16), MemorySink(16), MemorySink(16), MemorySink(16)};
  set.Add(Ask(Url(busy, "/first"), &sinks[0]));
  set.Add(Ask(Url(busy, "/b"), &sinks[1]));
  set.Add(Ask(Url(other, "/x"), &sinks[2]));
  set.Add(Ask(Url(busy, "/c"), &sinks[3]));
  const auto outcomes = RunAll(set, 4);
  for (size_t index : {0u, 1u, 3u}) EXPECT_EQ(outcomes[index]->kind(), ErrorKind::ServerBusy) << index;
  EXPECT_TRUE(outcomes[2]->ok());
  EXPECT_NE(outcomes[1]->error().Describe().find("not asked"), std::string::npos) << outcomes[1]->error().Describe();
  EXPECT_EQ(busy.RequestedPaths(), std::vector<std::string>{"/first"});
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_GE(waits[0].wait, 3600s);
}

// A file behind the link simulation, which drops every connection after `dropAfter`
// bytes: each retry continues where the last one was cut, and the file arrives whole
// in one run, carried about once.
struct DropCase {
  const char* name;
  // Counted on the connection, heads included, not in bytes of the file. That is why 250'050 still
  // cuts a file of 250'000: the head of the answer takes more than the 50 bytes to spare.
  std::int64_t dropAfter;
  bool ranges;  // the server honours Range
  size_t fileSize;
};
void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class Drops : public ::testing::TestWithParam<DropCase> {};

TEST_P(Drops, ADroppedTransferContinuesAndTheFileArrivesWhole) {
  const DropCase& c = GetParam();
  TestHttpServer server;
  server.SetConnections(TestHttpServer::Connections::KeptAlive);
  const std::string body = Body(c.fileSize);
  Response file{200, body};
  // The retries send this tag back in If-Range, so the server continues only the same version of
  // the file.
  file.etag = "\"v1\"";
  file.ranges = c.ranges;
  server.Set("/big", file);
  LinkProxy link({server.port(), 0us, 0, c.dropAfter});
  ASSERT_TRUE(link.running()) << link.problem();

  TempDevice device;
  DeviceFileSink file_sink = DeviceFileSink::Fresh(device.device(), u"\\big.tmp");
  // The tee passes the body on to the file and digests it on the way, across all the retries. A
  // byte skipped or written twice where two connections meet would change the digest.
  transfer::Sha256Tee tee(file_sink);
  std::vector<transfer::RetryNote> notes;
  TransferOptions options = Quick();
  options.onRetry = [&](const transfer::RetryNote& note) { notes.push_back(note); };
  std::atomic<int> cancel{0};
  TransferSet set(cancel, options);
  // The request goes to the link's address, not the server's. The server still records every
  // request that the link lets through.
  set.Add(Ask("http://" + link.address() + "/big", &tee, static_cast<std::int64_t>(c.fileSize)));
  const auto outcomes = RunAll(set, 1);
  ASSERT_TRUE(outcomes[0]->ok()) << outcomes[0]->error().Describe();
  EXPECT_EQ(device.Read("big.tmp"), body);
  EXPECT_EQ(*tee.digest(), verify::Sha256Hex(body));
  EXPECT_GT(link.connectionsDropped(), 0);
  EXPECT_EQ(static_cast<size_t>((*outcomes[0])->tries), notes.size() + 1);
  const std::vector<std::string> requests = server.Requests();
  if (c.ranges) {
    // The first request has nothing to continue, so it is the only one without If-Range; the tag
    // comes from the answer to it.
    EXPECT_EQ(CountContaining(requests, "If-Range: \"v1\""), static_cast<int>(requests.size()) - 1);
    EXPECT_GT((*outcomes[0])->resumedFrom, 0);
    // Each byte of the file crosses the link about once: only heads come on top.
    EXPECT_LT(link.bytesToClient(), static_cast<std::int64_t>(c.fileSize) + 400 * static_cast<std::int64_t>(requests.size()));
    // Each connection must add something to the file: a retry that starts again from the same
    // offset, or from an earlier one, fails here.
    for (size_t i = 1; i < notes.size(); ++i) EXPECT_GT(notes[i].resumeFrom, notes[i - 1].resumeFrom);
  } else {
    EXPECT_EQ((*outcomes[0])->resumedFrom, 0);
  }
}

// Less than dropAfter bytes of the file fit into one connection, which gives the least number of
// requests: five for 4'000 bytes at 1'000 each, four for 250'000 at 70'000, two at 160'000 and two
// at 250'050. The last case leaves only a short tail to ask for.
INSTANTIATE_TEST_SUITE_P(
    Link, Drops,
    ::testing::Values(DropCase{"InTheFirstBlock", 1'000, true, 4'000},
                      DropCase{"AtAQuarter", 70'000, true, 250'000},
                      DropCase{"PastHalf", 160'000, true, 250'000},
                      DropCase{"JustBeforeTheEnd", 250'050, true, 250'000}),
    [](const auto& info) { return std::string(info.param.name); });

// The run's progress counts each place in a file once: a server that ignores Range
// starts the file again at every try, each cut where the last was, and the progress
// never passes where the file had come, though the link carried it several times.
TEST(TransferSet, AFileStartedAgainCountsTowardProgressOnlyPastWhereItHadCome) {
  TestHttpServer server;
  Response file{200, Body(250'000)};
  file.etag = "\"v1\"";
  server.Set("/big", file);
  LinkProxy link({server.port(), 0us, 0, 100'000});
  ASSERT_TRUE(link.running()) << link.problem();
  MemorySink sink(1 << 20);
  std::atomic<int> cancel{0};
  TransferSet set(cancel, Quick());
  set.Add(Ask("http://" + link.address() + "/big", &sink, 250'000));
  const auto outcomes = RunAll(set, 1);
  EXPECT_FALSE(outcomes[0]->ok());
  EXPECT_GT(set.BytesReceived(), 200'000);  // the tries together
  EXPECT_LT(set.BytesReached(), 100'000);
  EXPECT_GT(set.BytesReached(), 90'000);
  EXPECT_EQ(set.BytesReachedBy(0), set.BytesReached());
}

// A partial file from an earlier run, continued or started again as the server's answer says.
class PartialFile : public ::testing::Test {
 protected:
  void SetUp() override { Serve(true); }
  // Puts back both sides of the test: the file on the server and the 4000 bytes held. A test that
  // calls it again therefore starts from the same partial file as one that does not.
  void Serve(bool ranges) {
    Response file{200, body};
    file.etag = "\"v2\"";
    file.lastModified = "Wed, 01 Jan 2025 00:00:00 GMT";
    file.ranges = ranges;
    server.Set("/file", file);
    // The held bytes are the true start of the body, so continuing at 4000 and starting again must
    // both end in the same file. Only the status and the counts tell the two ways apart.
    device.Write("part", body.substr(0, 4000));
  }
  Result<TransferAnswer> Fetch(std::string validator, std::optional<std::int64_t> size = std::nullopt) {
    platform::Result<DeviceFileSink> sink = DeviceFileSink::Resuming(device.device(), u"\\part");
    EXPECT_TRUE(sink.ok());
    std::atomic<int> cancel{0};
    TransferSet set(cancel, Quick());
    TransferRequest request = Ask(Url(server, "/file"), &*sink, size);
    // The tag an earlier run would have kept with its partial file. It decides whether the held
    // bytes may be continued: a match goes on, another tag starts again, and an empty one sends no
    // range at all.
    request.resumeValidator = std::move(validator);
    set.Add(request);
    received = 0;
    // The outcome is moved out because the set and the sink end with this call; the tests then
    // look at the file on the device.
    auto outcome = std::move(*RunAll(set, 1)[0]);
    received = set.BytesReceived();
    return outcome;
  }
  const std::string body = Body(10'000, 3);
  TestHttpServer server;
  TempDevice device;
  std::int64_t received = 0;
};

// With 4000 of 10'000 bytes held and the same tag, the server sends 206 and only the remaining
// 6000 bytes cross the network.
TEST_F(PartialFile, TheSameVersionContinuesFromTheBytesHeld) {
  const auto outcome = Fetch("\"v2\"", 10'000);
  ASSERT_TRUE(outcome.ok()) << outcome.error().Describe();
  EXPECT_EQ(outcome->status, 206);
  EXPECT_EQ(outcome->resumedFrom, 4000);
  EXPECT_EQ(received, 6000);
  EXPECT_EQ(device.Read("part"), body);
  EXPECT_EQ(CountContaining(server.Requests(), "Range: bytes=4000-"), 1);
}

// The tag kept is "v1" while the server has "v2", so the answer is the whole file with 200. The
// 4000 held bytes must go first: appended to them, the body would leave a file of 14'000 bytes.
TEST_F(PartialFile, AChangedFileOnTheServerStartsAgain) {
  const auto outcome = Fetch("\"v1\"");
  ASSERT_TRUE(outcome.ok()) << outcome.error().Describe();
  EXPECT_EQ(outcome->status, 200);
  EXPECT_EQ(outcome->resumedFrom, 0);
  EXPECT_EQ(device.Read("part"), body);
  EXPECT_EQ(outcome->validators.etag, "\"v2\"");  // what the caller keeps for next time
}

// The range is asked for, but the answer is a 200 with everything. The status decides, not the
// request: all 10'000 bytes are received and written from the start.
TEST_F(PartialFile, AServerThatIgnoresTheRangeStartsTheFileCleanlyAgain) {
  Serve(false);
  const auto outcome = Fetch("\"v2\"", 10'000);
  ASSERT_TRUE(outcome.ok()) << outcome.error().Describe();
  EXPECT_EQ(outcome->status, 200);
  EXPECT_EQ(CountContaining(server.Requests(), "Range: bytes=4000-"), 1);
  EXPECT_EQ(received, 10'000);
  EXPECT_EQ(device.Read("part"), body);
}

TEST_F(PartialFile, WithoutAValidatorTheHeldBytesAreNotTrusted) {
  const auto outcome = Fetch("");
  ASSERT_TRUE(outcome.ok());
  // This rules out If-Range as well, whose name ends in the same text.
  EXPECT_EQ(CountContaining(server.Requests(), "Range:"), 0);
  EXPECT_EQ(device.Read("part"), body);
}

// Answers the request could not have had: a part that does not continue the bytes held,
// a part or a "not modified" that was not asked for. None is taken as the file; the file
// is asked for once more, whole and plainly, and fails only when that answer lies too.
TEST(TransferSet, AnAnswerTheRequestCouldNotHaveIsAskedForAgainPlainlyOnce) {
  enum class Lie { ShiftedRange, UnaskedPart, UnaskedNotModified };
  struct Row {
    const char* name;
    Lie lie;
    std::int64_t shift;     // how far the Content-Range lies about its start
    std::int64_t expected;  // the size the file must have
    bool always;            // the plain request gets the same lie
    ErrorKind failure;      // when it does
  };
  const Row rows[] = {
      {"a part that starts elsewhere", Lie::ShiftedRange, 1, 1000, false, ErrorKind::None},
      {"a part that starts before", Lie::ShiftedRange, -10, 1000, false, ErrorKind::None},
      {"a part that ends short of the expected size", Lie::ShiftedRange, 0, 1200, false, ErrorKind::Incomplete},
      {"a part never asked for, once", Lie::UnaskedPart, 0, 1000, false, ErrorKind::None},
      {"a part never asked for, always", Lie::UnaskedPart, 0, 1000, true, ErrorKind::RangeRefused},
      {"a 304 to a request without a validator, once", Lie::UnaskedNotModified, 0, 1000, false, ErrorKind::None},
      {"a 304 to a request without a validator, always", Lie::UnaskedNotModified, 0, 1000, true,
       ErrorKind::UnaskedNotModified},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestHttpServer server;
    const std::string body = Body(1000);
    Response file{200, body};
    file.etag = "\"e\"";
    file.ranges = true;
    file.contentRangeShift = row.shift;
    Response lie{206, body.substr(10)};
    lie.extraHeaders = "Content-Range: bytes 10-999/1000\r\n";
    if (row.lie == Lie::UnaskedNotModified) lie = Response{304, ""};
    if (row.lie == Lie::ShiftedRange) {
      server.Set("/file", file);  // honest to a plain request
    } else if (row.always) {
      server.Set("/file", lie);
    } else {
      server.Set("/file", file);
      server.Queue("/file", lie);
    }
    MemorySink sink(1 << 20);
    if (row.lie == Lie::ShiftedRange) {
      ASSERT_TRUE(sink.Begin(0).ok());
      ASSERT_TRUE(sink.Write(body.substr(0, 300)).ok());
    }
    std::vector<std::string> notes;
    TransferOptions options = Quick();
    options.retry.maxRetries = 0;  // not a retry of a passing fault: it happens all the same
    options.onRetry = [&](const transfer::RetryNote& note) { notes.push_back(note.cause); };
    std::atomic<int> cancel{0};
    TransferSet set(cancel, options);
    TransferRequest request = Ask(Url(server, "/file"), &sink, row.expected);
    request.resumeValidator = "\"e\"";
    set.Add(request);
    const auto outcome = std::move(*RunAll(set, 1)[0]);
    const std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(CountContaining({requests[1]}, "Range:"), 0);  // plainly: no range, no If-Range
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("asked again for the whole file"), std::string::npos) << notes[0];
    if (row.failure == ErrorKind::None) {
      ASSERT_TRUE(outcome.ok()) << outcome.error().Describe();
      EXPECT_EQ(outcome->status, 200);
      EXPECT_EQ(sink.bytes(), body);
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.kind(), row.failure) << outcome.error().Describe();
    }
  }
}

TEST(TransferSet, AConditionalRequestForAnUnchangedFileIsNotModified) {
  TestHttpServer server;
  Response manifest{200, "manifest text"};
  manifest.etag = "\"m1\"";
  manifest.ranges = true;
  server.Set("/update.info", manifest);
  struct Row {
    const char* ifNoneMatch;
    bool notModified;
  };
  for (const Row row : {Row{"\"m1\"", true}, Row{"\"m0\"", false}}) {
    MemorySink sink(1 << 10);
    std::atomic<int> cancel{0};
    TransferSet set(cancel, Quick());
    TransferRequest request = Ask(Url(server, "/update.info"), &sink);
    request.ifChanged.etag = row.ifNoneMatch;
    set.Add(request);
    const auto outcome = std::move(*RunAll(set, 1)[0]);
    ASSERT_TRUE(outcome.ok()) << outcome.error().Describe();
    EXPECT_EQ(outcome->notModified, row.notModified) << row.ifNoneMatch;
    EXPECT_EQ(sink.bytes(), row.notModified ? "" : "manifest text");
    EXPECT_EQ(outcome->validators.etag, "\"m1\"");
  }
  EXPECT_EQ(CountContaining(server.Requests(), "If-None-Match: \"m1\""), 1);
}

// The server announces 5000 bytes. That is more than the 4000 expected, so TooLarge, and less than
// the 6000, so Incomplete. Both are decided on the announced length, before a byte reaches the
// sink.
TEST(TransferSet, AFileOfAnotherSizeThanExpectedIsRefusedBeforeItIsHeld) {
  TestHttpServer server;
  server.SetFile("/file", Body(5000));
  for (const auto& [expected, kind] : {std::pair{std::int64_t{4000}, ErrorKind::TooLarge},
                                        std::pair{std::int64_t{6000}, ErrorKind::Incomplete}}) {
    MemorySink sink(1 << 20);
    std::atomic<int> cancel{0};
    TransferSet set(cancel, Quick());
    set.Add(Ask(Url(server, "/file"), &sink, expected));
    EXPECT_EQ(RunAll(set, 1)[0]->kind(), kind) << expected;
    EXPECT_EQ(sink.HeldBytes(), 0);
  }
}

TEST(TransferSet, SizeQueriesAskWithHeadAndFallBackToGetWhereHeadIsRefused) {
  // 0 stands for a server that answers HEAD; the other two are statuses with which it refuses the
  // method.
  for (int refusal : {0, 405, 501}) {
    TestHttpServer server;
    server.SetConnections(TestHttpServer::Connections::KeptAlive);
    // The body is large enough that reading it would go far past the limit checked below.
    server.Set("/big", TestHttpServer::Generated(50'000'000));
    server.SetFile("/small", "12345");
    if (refusal != 0) server.RefuseHead(refusal);
    std::atomic<int> cancel{0};
    TransferSet set(cancel, Quick());
    set.Add(Ask(Url(server, "/big")));
    set.Add(Ask(Url(server, "/small")));
    const auto outcomes = RunAll(set, 2);
    ASSERT_TRUE(outcomes[0]->ok()) << refusal << ": " << outcomes[0]->error().Describe();
    ASSERT_TRUE(outcomes[1]->ok()) << refusal;
    EXPECT_EQ((*outcomes[0])->size, 50'000'000);
    EXPECT_EQ((*outcomes[1])->size, 5);
    // A limit rather than zero, since after a GET some of the body may arrive before the transfer
    // is stopped.
    EXPECT_LT(set.BytesReceived(), 1'000'000) << refusal;  // the bodies were not read
  }
}

// Held answers cannot finish on their own, so only the cancel can end the run. With 40 requests
// and a window of 16, at least 24 are still queued at that moment, and those must report as
// cancelled too although they were never sent.
TEST(TransferSet, CancelEndsEveryTransferInFlightAndEveryQueuedOne) {
  TestHttpServer server;
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) server.Set("/held" + std::to_string(i), {200, Body(20'000), TestHttpServer::Mode::Held});
  std::atomic<int> cancel{0};
  TransferOptions options = Quick();
  options.window = 16;
  TransferSet set(cancel, options);
  std::vector<std::unique_ptr<MemorySink>> sinks;
  for (int i = 0; i < kFiles; ++i) {
    sinks.push_back(std::make_unique<MemorySink>(1 << 20));
    set.Add(Ask(Url(server, "/held" + std::to_string(i)), sinks.back().get()));
  }
  std::thread canceller([&] {
    // Waiting for a request to reach the server makes sure the cancel falls into a running set and
    // not before it starts.
    server.WaitUntilHeld("/held0");
    cancel = 1;
  });
  platform::Status status;
  const auto outcomes = RunAll(set, kFiles, &status);
  canceller.join();
  EXPECT_TRUE(status.cancelled());
  for (int i = 0; i < kFiles; ++i) EXPECT_TRUE(outcomes[static_cast<size_t>(i)]->cancelled()) << i;
  // Fewer than 16 is fine: the cancel may come before the whole window has been sent.
  EXPECT_LE(static_cast<int>(server.RequestedPaths().size()), 16);  // the window, no more
  server.ReleaseHeld();
}

// The owner ends the run at a failure of its own choosing: every transfer still in flight
// or queued reports Cancelled at once, none is waited for, and the owner's flag stays.
TEST(TransferSet, StopEndsEveryTransferStillRunning) {
  TestHttpServer server;
  constexpr int kHeld = 20;
  server.Set("/missing", Response{404, "gone", TestHttpServer::Mode::Gated});
  for (int i = 0; i < kHeld; ++i) server.Set("/held" + std::to_string(i), {200, Body(20'000), TestHttpServer::Mode::Held});
  std::atomic<int> cancel{0};
  TransferOptions options = Quick();
  options.window = 8;
  TransferSet set(cancel, options);
  MemorySink missing(1 << 10);
  std::vector<std::unique_ptr<MemorySink>> sinks;
  set.Add(Ask(Url(server, "/missing"), &missing));
  for (int i = 0; i < kHeld; ++i) {
    sinks.push_back(std::make_unique<MemorySink>(1 << 20));
    set.Add(Ask(Url(server, "/held" + std::to_string(i)), sinks.back().get()));
  }
  std::thread gate([&] {
    server.WaitUntilHeld("/held0");
    server.OpenGate();
  });
  std::vector<std::optional<Result<TransferAnswer>>> outcomes(kHeld + 1);
  const platform::Status ran = set.Run([&](size_t index, Result<TransferAnswer> outcome) {
    if (index == 0 && !outcome.ok()) set.Stop();
    outcomes[index] = std::move(outcome);
  });
  gate.join();
  server.ReleaseHeld();
  EXPECT_TRUE(ran.ok()) << ran.message();
  EXPECT_EQ(cancel, 0);
  ASSERT_TRUE(outcomes[0]);
  EXPECT_EQ(outcomes[0]->kind(), ErrorKind::HttpStatus);
  for (int i = 1; i <= kHeld; ++i) {
    ASSERT_TRUE(outcomes[static_cast<size_t>(i)]) << i;
    EXPECT_TRUE(outcomes[static_cast<size_t>(i)]->cancelled()) << i;
  }
}

// The caller's work between transfers (the downloader syncs the files that arrived),
// with one answer that arrives and one the server holds half way.
class WorkBetweenTransfers : public ::testing::Test {
 protected:
  void SetUp() override {
    server.SetFile("/arrives", Body(3000));
    server.Set("/held", {200, Body(20'000, 3), TestHttpServer::Mode::Held});
    set.Add(Ask(Url(server, "/arrives"), &arrives));
    set.Add(Ask(Url(server, "/held"), &held));
  }

  TestHttpServer server;
  std::atomic<int> cancel{0};
  TransferSet set{cancel, Quick()};
  MemorySink arrives{1 << 20}, held{1 << 20};
};

// It runs while the set waits on a transfer still in flight, not after the set ends.
TEST_F(WorkBetweenTransfers, RunsWhileTheSetWaitsOnTheNetwork) {
  // The held answer goes on only once the work that the first answer queued is done;
  // should the work never run, a late release lets the test fail rather than hang.
  std::vector<size_t> queued, finished;
  std::atomic<bool> releasedByWork{false};
  std::thread lateRelease([&] {
    server.WaitUntilHeld("/held");
    for (int i = 0; i < 500 && !releasedByWork; ++i) std::this_thread::sleep_for(10ms);
    server.ReleaseHeld();
  });
  const platform::Status ran = set.Run(
      [&](size_t index, Result<TransferAnswer> outcome) {
        EXPECT_TRUE(outcome.ok()) << outcome.error().Describe();
        finished.push_back(index);
        if (index == 0) queued.push_back(index);
      },
      [&] {
        if (queued.empty()) return false;
        queued.clear();
        EXPECT_EQ(finished.size(), 1u) << "the work ran only once the held answer had ended";
        releasedByWork = true;
        server.ReleaseHeld();  // lets the held answer go on, now or once it is held
        return true;
      });
  lateRelease.join();
  EXPECT_TRUE(ran.ok());
  EXPECT_TRUE(releasedByWork);
  EXPECT_EQ(finished, (std::vector<size_t>{0, 1}));
  EXPECT_EQ(held.bytes(), Body(20'000, 3));
}

// A step of it cannot be cut short: none starts once a cancel is asked, here by the
// outcome of a transfer while another is still in flight.
TEST_F(WorkBetweenTransfers, NoneStartsOnceACancelIsAsked) {
  int stepsAfterTheCancel = 0;
  const platform::Status ran = set.Run(
      [&](size_t index, Result<TransferAnswer>) {
        if (index == 0) cancel = 1;
      },
      [&] {
        if (cancel) ++stepsAfterTheCancel;
        return false;
      });
  EXPECT_TRUE(ran.cancelled());
  EXPECT_EQ(stepsAfterTheCancel, 0);
  server.ReleaseHeld();
}

// The four bodies make 1'200'000 bytes, about 0.3 s at the cap of 4'194'304 bytes a second. Only
// the content is checked, not the rate: a pause must neither drop nor repeat a piece.
TEST(TransferSet, ARateCapPausesAndResumesWithoutLosingABody) {
  TestHttpServer server;
  server.SetConnections(TestHttpServer::Connections::KeptAlive);
  std::vector<std::unique_ptr<MemorySink>> sinks;
  TransferOptions options = Quick();
  options.maxBytesPerSecond = 4 << 20;
  std::atomic<int> cancel{0};
  TransferSet set(cancel, options);
  for (int i = 0; i < 4; ++i) {
    server.SetFile("/f" + std::to_string(i), Body(300'000, i + 2));
    sinks.push_back(std::make_unique<MemorySink>(1 << 20));
    set.Add(Ask(Url(server, "/f" + std::to_string(i)), sinks.back().get()));
  }
  const auto outcomes = RunAll(set, 4);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(outcomes[static_cast<size_t>(i)]->ok());
    EXPECT_EQ(sinks[static_cast<size_t>(i)]->bytes(), Body(300'000, i + 2));
  }
}

// The floor is for unattended runs: with it a trickling server fails the transfer, without
// it the transfer waits for the person at the screen to decide.
TEST(TransferSet, TheSlowFloorAppliesOnlyWhenTurnedOn) {
  for (const bool floor : {true, false}) {
    TestHttpServer server;
    const std::string body = "0123456789012345678901234567890123456789";  // 2 s at the server's pace
    server.Set("/slow", {200, body, TestHttpServer::Mode::Trickle});
    TransferOptions options = Quick();
    // Falling below the floor is a network failure, which would otherwise be tried again, each
    // time against the same slow server.
    options.retry.maxRetries = 0;
    // At least 1024 bytes a second, measured over one second. The server sends about 20 a second,
    // so the floor is missed long before the body ends.
    if (floor) options.floor = transfer::SlowFloor{1024, 1};
    std::atomic<int> cancel{0};
    TransferSet set(cancel, options);
    MemorySink sink(64);
    set.Add(Ask(Url(server, "/slow"), &sink));
    const auto outcome = std::move(*RunAll(set, 1)[0]);
    if (floor) {
      EXPECT_EQ(outcome.kind(), ErrorKind::Network) << outcome.error().Describe();
    } else {
      EXPECT_TRUE(outcome.ok()) << outcome.error().Describe();
      EXPECT_EQ(sink.bytes(), body);
    }
  }
}

// The floor bounds the request, not each try: a server that accepts and never answers,
// one that trickles, or one that asks to wait longer than the floor leaves, fails the
// request once the floor's window has passed without its bytes, whatever retries are
// left; a retry that would begin after that is not made. The cause is named.
TEST(TransferSet, TheSlowFloorBoundsARequestHoweverManyTriesItTakes) {
  struct Case {
    const char* name;
    Response response;
    const char* cause;
  };
  const Case cases[] = {
      {"a server that never answers", {200, "", TestHttpServer::Mode::Silent}, "no answer for 1 s"},
      {"a drip", {200, std::string(400, 'd'), TestHttpServer::Mode::Trickle}, "below the floor of 1024 bytes a second"},
      {"a wait asked for beyond the floor", Status(503, "Retry-After: 5\r\n"), "HTTP 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server;
    server.Set("/file", c.response);
    TransferOptions options = Quick();
    options.retry.retryAfterCap = 10s;
    options.floor = transfer::SlowFloor{1024, 1};
    std::vector<transfer::RetryNote> notes;
    options.onRetry = [&](const transfer::RetryNote& note) { notes.push_back(note); };
    std::atomic<int> cancel{0};
    TransferSet set(cancel, options);
    MemorySink sink(1 << 20);
    set.Add(Ask(Url(server, "/file"), &sink));
    const auto outcome = std::move(*RunAll(set, 1)[0]);
    server.ReleaseHeld();
    ASSERT_FALSE(outcome.ok());
    EXPECT_NE(outcome.error().Describe().find(c.cause), std::string::npos) << outcome.error().Describe();
    EXPECT_EQ(server.RequestedPaths().size(), 1u);
    EXPECT_TRUE(notes.empty());
  }
}

// Under a rate cap each transfer in flight must still reach the slow floor's rate.
TEST(TransferSet, ARateCapNeverLeavesATransferBelowTheSlowFloor) {
  struct Case {
    const char* name;
    std::int64_t cap;
    bool floor;
    int window;      // expected
    long floorRate;  // expected; 0: no floor
  };
  // Each transfer is given twice the floor's rate, 2048 bytes a second. A cap of 16384 feeds 16384
  // / 2048 = 8 transfers, and 5000 feeds 2. A cap of 1000 feeds less than one, so one is kept and
  // its floor falls to half the cap, 500. The window is never widened past its default of 32,
  // which a cap of 10 MiB would allow.
  const Case cases[] = {
      {"no cap", 0, true, 32, 1024},
      {"a cap that feeds the whole window", 10 << 20, true, 32, 1024},
      {"a tight cap: fewer in flight", 16 << 10, true, 8, 1024},
      {"a cap for two", 5000, true, 2, 1024},
      {"a cap below one transfer's floor: the floor drops", 1000, true, 1, 500},
      {"a cap without a floor: attended runs keep the window", 1000, false, 32, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferOptions options;
    options.maxBytesPerSecond = c.cap;
    // The default floor, which the expected 1024 in the table stands for. Left unset, the window
    // is not narrowed, however low the cap.
    if (c.floor) options.floor = transfer::SlowFloor{};
    const TransferOptions fitted = transfer::FittedToRateCap(options);
    EXPECT_EQ(fitted.window, c.window);
    EXPECT_EQ(fitted.floor ? fitted.floor->bytesPerSecond : 0, c.floorRate);
    if (fitted.floor && c.cap > 0) {
      // The rule behind the table: an even share of the cap must reach the floor, or the cap
      // itself would make healthy transfers fail as too slow. For 5000 and two transfers that is
      // 2500 against 1024.
      EXPECT_GE(c.cap / fitted.window, fitted.floor->bytesPerSecond);
    }
  }
}

// nginx serving a folder of files, over plain HTTP/1.1 or over TLS with HTTP/2.
class NginxFiles : public ::testing::Test {
 protected:
  static constexpr int kFiles = 50;
  // The assertions in here only leave this method, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop as well.
  void Serve(bool http2) {
    for (int i = 0; i < kFiles; ++i) work.Write("www/f" + std::to_string(i), Body(static_cast<size_t>(3000 + i), i + 1));
    NginxOptions options;
    if (http2) {
      const TestCertificate certificate = MakeTestCertificate(work.Host("tls"));
      ASSERT_EQ(certificate.problem, "");
      options = NginxOptions{certificate.certificate, certificate.key, "", true};
      // The test certificate is signed by no authority the system knows, so the client must be
      // given it as its own CA file.
      caFile = certificate.certificate.string();
    }
    nginx = std::make_unique<NginxServer>(work.Host("www"), options);
    ASSERT_TRUE(nginx->running()) << nginx->problem();
  }
  // Returns the connections the set opened.
  long FetchAll(long version, long maxConnections, transfer::ConnectionPool* pool = nullptr) {
    TransferOptions options = Quick();
    options.caFile = caFile;
    // Null leaves the set without a shared pool, so it opens its own connections.
    options.pool = pool;
    std::atomic<int> cancel{0};
    TransferSet set(cancel, options);
    std::vector<std::unique_ptr<MemorySink>> sinks;
    for (int i = 0; i < kFiles; ++i) {
      sinks.push_back(std::make_unique<MemorySink>(1 << 20));
      set.Add(Ask(nginx->url() + "/f" + std::to_string(i), sinks.back().get()));
    }
    const auto outcomes = RunAll(set, kFiles);
    for (int i = 0; i < kFiles; ++i) {
      const auto& outcome = *outcomes[static_cast<size_t>(i)];
      EXPECT_TRUE(outcome.ok()) << outcome.error().Describe();
      // This method returns a value, so it cannot use the ASSERT macros. -1 is below any real
      // count, which fails the callers that expect at least one connection.
      if (!outcome.ok()) return -1;
      EXPECT_EQ(outcome->httpVersion, version);
      // nginx sends an ETag and a Last-Modified for static files, and a later run needs one of
      // them to continue or to ask whether the file has changed.
      EXPECT_FALSE(outcome->validators.empty());
      EXPECT_EQ(sinks[static_cast<size_t>(i)]->bytes(), Body(static_cast<size_t>(3000 + i), i + 1));
    }
    EXPECT_LE(set.ConnectionsOpened(), maxConnections);
    return set.ConnectionsOpened();
  }
  // Declared before the server so that it is destroyed after it: nginx stops before the folder it
  // serves from is removed.
  TempDevice work;
  std::string caFile;
  std::unique_ptr<NginxServer> nginx;
};

TEST_F(NginxFiles, Http11UsesAtMostSixKeptAliveConnections) {
  ASSERT_NO_FATAL_FAILURE(Serve(false));
  EXPECT_GE(FetchAll(1, 6), 1);
}

// Fifty requests at once over a single connection: exactly one must be opened, neither a second
// while the first is still shaking hands nor a new one for each file.
TEST_F(NginxFiles, Http2MultiplexesEveryRequestOnOneConnection) {
  ASSERT_NO_FATAL_FAILURE(Serve(true));
  EXPECT_EQ(FetchAll(2, 1), 1);
}

// A run's check, size queries and download are sets one after the other: with one pool
// they take the connections the earlier ones left open. Over https the one connection,
// and its handshake, serves them all; over HTTP/1.1 a later set may open more, but the
// sets together stay within the limit of connections to a host.
TEST_F(NginxFiles, SetsThatShareAPoolTakeTheConnectionsTheFirstOpened) {
  for (const bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "https with HTTP/2" : "plain HTTP/1.1");
    ASSERT_NO_FATAL_FAILURE(Serve(http2));
    // Lives as long as the sets of one protocol, so no connection is carried over from the plain
    // server to the TLS one.
    transfer::ConnectionPool pool;
    const long version = http2 ? 2 : 1, limit = http2 ? 1 : 6;
    const long first = FetchAll(version, limit, &pool);
    EXPECT_GE(first, 1);
    const long later = FetchAll(version, limit, &pool) + FetchAll(version, limit, &pool);
    // The limit holds for the three sets together: if the first opened four over HTTP/1.1, the
    // later two may add two at most.
    EXPECT_LE(first + later, limit);
    if (http2) {
      EXPECT_EQ(later, 0);
    }
    // The counter-check: the same server without the pool needs a new connection, so the low
    // counts above come from the pool.
    EXPECT_GE(FetchAll(version, limit), 1) << "a set without the pool opens its own";
    // Stops this server before the next round writes the files again. Serve builds the new server
    // before it drops the old one, so without this both would run at once.
    nginx.reset();
  }
}

}  // namespace
