// When a failed transfer is tried again, and after how long. A fault that may pass (a
// connection reset or closed mid-body, a timeout, 408, 429, a 5xx) is retried with an
// exponential backoff and jitter, a bounded number of times and within a bounded time.
// A server's Retry-After is never shortened: the retry comes after it, with jitter on top,
// or, where it asks for more than the cap, not at all. Anything else is final.
#pragma once

#include <chrono>
#include <optional>

namespace transfer {

struct RetryPolicy {
  int maxRetries = 5;  // tries after the first, for one request
  std::chrono::milliseconds firstDelay{500};
  std::chrono::milliseconds longestDelay{30'000};
  // The longest a server's Retry-After is waited for within a run; a request told to wait
  // longer gives up (ErrorKind::ServerBusy) rather than come back earlier than asked.
  std::chrono::milliseconds retryAfterCap{60'000};
  // From a request's first start: no retry begins after this.
  std::chrono::milliseconds totalTime{300'000};
};

bool IsPassingStatus(long httpStatus);
// libcurl's result of a try that may pass (the connection failed or broke, it timed out).
bool IsPassingNetworkFault(int curlCode);

// The wait before retry number `retry` (1 for the first): firstDelay doubled each time,
// at most longestDelay, of which a random half (`jitter` in [0, 1)) is taken off so that
// many devices dropped at once do not come back at once. Where the server asked for a
// wait (`retryAfter`), never earlier than it asked: the wait asked and up to half as long
// again on top (the same `jitter`), so that a fleet told the same wait spreads over it;
// at least the backoff. Not capped: see AsksTooLong.
std::chrono::milliseconds BackoffDelay(const RetryPolicy& policy, int retry, double jitter,
                                       std::optional<std::chrono::seconds> retryAfter);

// Whether the server asks for a longer wait than the policy waits for in a run.
bool AsksTooLong(const RetryPolicy& policy, std::optional<std::chrono::seconds> retryAfter);

}  // namespace transfer
