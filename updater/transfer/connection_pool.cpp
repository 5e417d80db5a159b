#include "updater/transfer/connection_pool.h"

#include <algorithm>
#include <mutex>

namespace transfer {

void InitialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void ConfigureMulti(CURLM* multi, long connectionsPerHost) {
  if (!multi) return;
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, std::max(1L, connectionsPerHost));
  // Idle connections kept for the next set: by default libcurl keeps four for each
  // transfer still added, and closes the rest once a set's transfers are removed.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, std::max(1L, connectionsPerHost));
}

ConnectionPool::ConnectionPool(long connectionsPerHost) {
  InitialiseCurlOnce();
  multi_ = curl_multi_init();
  ConfigureMulti(multi_, connectionsPerHost);
}

ConnectionPool::~ConnectionPool() {
  if (multi_) curl_multi_cleanup(multi_);
}

}  // namespace transfer
