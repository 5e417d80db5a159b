#include "platform/synced_files.h"

namespace platform {

namespace {

bool Same(const struct timespec& a, const struct timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

void SyncedFiles::Synced(const struct stat* before) {
  ++syncs_;
  if (before == nullptr || !S_ISREG(before->st_mode)) return;
  std::lock_guard lock(mutex_);
  const Key key{before->st_dev, before->st_ino};
  if (noted_.size() >= kMostNoted && !noted_.contains(key)) return;
  noted_[key] = State{before->st_size, before->st_mode, before->st_mtim, before->st_ctim};
}

bool SyncedFiles::Unchanged(const struct stat& st) const {
  if (!S_ISREG(st.st_mode)) return false;
  std::lock_guard lock(mutex_);
  const auto found = noted_.find(Key{st.st_dev, st.st_ino});
  if (found == noted_.end()) return false;
  const State& was = found->second;
  return was.size == st.st_size && was.mode == st.st_mode && Same(was.modified, st.st_mtim) &&
         Same(was.changed, st.st_ctim);
}

}  // namespace platform
