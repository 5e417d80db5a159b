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

std::chrono::milliseconds BackoffDelay(const RetryPolicy& policy, int retry, double jitter,
                                       std::optional<std::chrono::seconds> retryAfter) {
  using std::chrono::milliseconds;
  milliseconds delay = policy.firstDelay;
  for (int i = 1; i < retry && delay < policy.longestDelay; ++i) delay *= 2;
  delay = std::min(delay, policy.longestDelay);
  jitter = std::clamp(jitter, 0.0, 1.0);
  delay -= milliseconds(static_cast<milliseconds::rep>(static_cast<double>(delay.count()) * jitter / 2));
  if (retryAfter) {
    // Capped in seconds first: a server's number of them may not fit in milliseconds.
    const std::chrono::seconds asked = std::min(*retryAfter, std::chrono::ceil<std::chrono::seconds>(policy.retryAfterCap));
    delay = std::max(delay, std::min<milliseconds>(asked, policy.retryAfterCap));
  }
  return delay;
}

}  // namespace transfer
