// What a transfer reads from an answer's head, and how long it waits before a retry.
#include "updater/transfer/answer_headers.h"

#include <gtest/gtest.h>

#include <chrono>

#include "updater/transfer/retry_policy.h"

namespace {

using namespace std::chrono_literals;
using transfer::BackoffDelay;
using transfer::ParseContentRange;
using transfer::ParseRetryAfter;
using transfer::RetryPolicy;

TEST(ContentRange, ReadsOnlyAWellFormedRange) {
  struct Row {
    const char* value;
    bool ok;
    std::int64_t first, last, total;  // total -1: "*"
  };
  const Row rows[] = {
      {"bytes 100-199/200", true, 100, 199, 200},
      {"BYTES  0-0/1", true, 0, 0, 1},
      {"bytes 5-9/*", true, 5, 9, -1},
      {"bytes 100-199/150", false, 0, 0, 0},   // ends past the total
      {"bytes 200-100/300", false, 0, 0, 0},   // backwards
      {"bytes -1-5/10", false, 0, 0, 0},
      {"bytes 1-5", false, 0, 0, 0},
      {"items 1-5/10", false, 0, 0, 0},
      {"bytes 1-99999999999999999999/1", false, 0, 0, 0},  // overflow
  };
  for (const Row& row : rows) {
    const auto range = ParseContentRange(row.value);
    ASSERT_EQ(range.has_value(), row.ok) << row.value;
    if (!row.ok) continue;
    EXPECT_EQ(range->first, row.first) << row.value;
    EXPECT_EQ(range->last, row.last) << row.value;
    EXPECT_EQ(range->total.value_or(-1), row.total) << row.value;
  }
}

TEST(RetryAfter, TakesSecondsOrADate) {
  const auto now = std::chrono::system_clock::from_time_t(1'000'000'000);  // Sun, 09 Sep 2001 01:46:40 GMT
  EXPECT_EQ(ParseRetryAfter("120", now), 120s);
  EXPECT_EQ(ParseRetryAfter("Sun, 09 Sep 2001 01:47:10 GMT", now), 30s);
  EXPECT_EQ(ParseRetryAfter("Sun, 09 Sep 2001 01:00:00 GMT", now), 0s);  // already past
  EXPECT_FALSE(ParseRetryAfter("soon", now).has_value());
  EXPECT_FALSE(ParseRetryAfter("-5", now).has_value());
  // Past what the clock's nanoseconds reach (the year 2262): still a wait, of that length.
  EXPECT_EQ(ParseRetryAfter("Fri, 31 Dec 9999 23:59:59 GMT", now), std::chrono::seconds(253'402'300'799 - 1'000'000'000));
}

TEST(AnswerHead, ARedirectsHeadersDoNotLeakIntoTheFinalAnswer) {
  transfer::AnswerHead head;
  const auto now = std::chrono::system_clock::now();
  head.AddLine("HTTP/1.1 302 Found\r\n", now);
  head.AddLine("ETag: \"of-the-redirect\"\r\n", now);
  head.AddLine("HTTP/2 200\r\n", now);
  head.AddLine("last-modified: Wed, 01 Jan 2025 00:00:00 GMT\r\n", now);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.validators.etag, "");
  EXPECT_EQ(head.validators.ForIfRange(), "Wed, 01 Jan 2025 00:00:00 GMT");
  head.AddLine("ETag: W/\"weak\"\r\n", now);
  // A weak ETag never names exact bytes: If-Range takes the date.
  EXPECT_EQ(head.validators.ForIfRange(), "Wed, 01 Jan 2025 00:00:00 GMT");
}

TEST(Backoff, DoublesUpToItsLimitLessJitterAndNeverComesBeforeTheServerAsks) {
  RetryPolicy policy;
  policy.firstDelay = 100ms;
  policy.longestDelay = 1000ms;
  policy.retryAfterCap = 5000ms;
  struct Row {
    int retry;
    double jitter;
    std::optional<std::chrono::seconds> retryAfter;
    std::chrono::milliseconds delay;
    bool tooLong;  // more than the run waits for
  };
  const Row rows[] = {
      {1, 0.0, {}, 100ms, false},  {2, 0.0, {}, 200ms, false},   {4, 0.0, {}, 800ms, false},
      {5, 0.0, {}, 1000ms, false},  // at the limit
      {30, 0.0, {}, 1000ms, false},  // no overflow however many
      {3, 0.5, {}, 300ms, false},   // a quarter off
      {3, 0.999, {}, 201ms, false},  // at most half off
      {1, 0.0, 2s, 2000ms, false},   // the server asks for longer: never earlier
      {1, 0.5, 2s, 2500ms, false},   // with a quarter on top
      {1, 0.999, 2s, 2999ms, false},  // at most half as long again
      {1, 0.0, 5s, 5000ms, false},   // at the cap
      {1, 0.5, 3600s, 4'500'000ms, true},  // past the cap: not shortened, and not waited for
      {1, 0.0, std::chrono::seconds(99'999'999'999'999'999), std::chrono::hours(24 * 3660), true},  // however far off
      {5, 0.0, 0s, 1000ms, false},   // nor for less than the backoff
      {5, 0.5, 1s, 1250ms, false},   // the longer of the two
  };
  for (const Row& row : rows) {
    EXPECT_EQ(BackoffDelay(policy, row.retry, row.jitter, row.retryAfter), row.delay)
        << "retry " << row.retry << " jitter " << row.jitter;
    EXPECT_EQ(transfer::AsksTooLong(policy, row.retryAfter), row.tooLong) << "retry " << row.retry;
  }
}

TEST(Retry, OnlyFaultsThatMayPassAreRetried) {
  for (long status : {408L, 429L, 500L, 502L, 503L, 504L}) EXPECT_TRUE(transfer::IsPassingStatus(status)) << status;
  for (long status : {200L, 206L, 304L, 400L, 401L, 403L, 404L, 410L, 416L})
    EXPECT_FALSE(transfer::IsPassingStatus(status)) << status;
}

}  // namespace
