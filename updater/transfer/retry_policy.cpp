/*
 * Decides whether a failed try may pass and how long to wait before the next. The two IsPassing
 * tests judge a status or a libcurl result, BackoffDelay computes the wait, and AsksTooLong tells
 * whether the server's ask exceeds the cap; none of them keeps any state.
 */
#include "updater/transfer/retry_policy.h"

#include <curl/curl.h>

#include <algorithm>

namespace transfer {

bool IsPassingStatus(long httpStatus) {
  return httpStatus == 408 || httpStatus == 429 || (httpStatus >= 500 && httpStatus <= 599);
}

bool IsPassingNetworkFault(int curlCode) {
  switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return true;
    default:
      return false;
  }
}

namespace {

// A server's number of seconds may not fit in milliseconds: anything past this is as
// good as for ever, and no run waits for it.
constexpr std::chrono::seconds kLongestAsk = std::chrono::hours(24 * 3660);

}  // namespace

std::chrono::milliseconds BackoffDelay(const RetryPolicy& policy, int retry, double jitter,
                                       std::optional<std::chrono::seconds> retryAfter) {
  using std::chrono::milliseconds;
  milliseconds delay = policy.firstDelay;
  // Doubling stops at the longest delay, so a high retry number cannot overflow: with the default
  // policy retry 3 gives 2000 ms, and retry 8 stops at 32000, cut to 30000 below.
  for (int i = 1; i < retry && delay < policy.longestDelay; ++i) delay *= 2;
  delay = std::min(delay, policy.longestDelay);
  jitter = std::clamp(jitter, 0.0, 1.0);
  const auto part = [&](milliseconds of) {
    return milliseconds(static_cast<milliseconds::rep>(static_cast<double>(of.count()) * jitter / 2));
  };
  delay -= part(delay);
  if (retryAfter && *retryAfter > std::chrono::seconds(0)) {
    // Clamped before it becomes milliseconds, which could overflow. With jitter 0.5, 10 s asked
    // becomes 12.5 s.
    const milliseconds asked = std::min(*retryAfter, kLongestAsk);
    delay = std::max(delay, asked + part(asked));
  }
  return delay;
}

bool AsksTooLong(const RetryPolicy& policy, std::optional<std::chrono::seconds> retryAfter) {
  return retryAfter && std::min(*retryAfter, kLongestAsk) > policy.retryAfterCap;
}

}  // namespace transfer
