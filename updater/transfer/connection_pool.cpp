#include "updater/transfer/connection_pool.h"

#include <algorithm>

#include "updater/transfer/transfer_set.h"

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

void ConnectionPool::EndRunningSets() {
  std::lock_guard lock(mutex_);
  for (TransferSet* set : running_) set->Stop();
  // The set's thread waits in libcurl's poll: it looks at the flag at once.
  if (multi_ && !running_.empty()) curl_multi_wakeup(multi_);
}

ConnectionPool::Running::Running(ConnectionPool* pool, TransferSet& set) : pool_(pool), set_(set) {
  if (!pool_) return;
  openedBefore_ = set_.ConnectionsOpened();
  std::lock_guard lock(pool_->mutex_);
  pool_->running_.push_back(&set_);
}

ConnectionPool::Running::~Running() {
  if (!pool_) return;
  std::lock_guard lock(pool_->mutex_);
  std::erase(pool_->running_, &set_);
  pool_->opened_ += set_.ConnectionsOpened() - openedBefore_;
}

}  // namespace transfer
