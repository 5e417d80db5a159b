#include "platform/synced_files.h"

namespace platform {

namespace {

bool Same(const struct timespec& a, const struct timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

std::uint64_t SyncedFiles::Generation() const {
  std::lock_guard lock(mutex_);
  return forgets_;
}

void SyncedFiles::Synced(const struct stat* stateBefore, std::uint64_t generationBefore) {
  ++syncs_;
  if (stateBefore == nullptr || !S_ISREG(stateBefore->st_mode)) return;
  const struct stat& st = *stateBefore;
  std::lock_guard lock(mutex_);
  const Key key{st.st_dev, st.st_ino};
  if (forgets_ - generationBefore > kRecentForgets) return;
  for (std::uint64_t g = generationBefore; g != forgets_; ++g)
    if (recentForgets_[g % kRecentForgets] == key) return;
  const auto found = noted_.find(key);
  if (found != noted_.end() && found->second.failed) return;
  if (found == noted_.end() && noted_.size() >= kMostNoted) return;
  noted_[key] = State{false, st.st_size, st.st_mode, st.st_mtim, st.st_ctim};
}

void SyncedFiles::SyncFailed(const struct stat& st) {
  std::lock_guard lock(mutex_);
  noted_[Key{st.st_dev, st.st_ino}] = State{true, st.st_size, st.st_mode, st.st_mtim, st.st_ctim};
}

SyncedFiles::Known SyncedFiles::StateOf(const struct stat& st) const {
  if (!S_ISREG(st.st_mode)) return Known::Nothing;
  std::lock_guard lock(mutex_);
  const auto found = noted_.find(Key{st.st_dev, st.st_ino});
  if (found == noted_.end()) return Known::Nothing;
  const State& was = found->second;
  if (was.failed)
    return was.size == st.st_size && Same(was.modified, st.st_mtim) ? Known::SyncFailed : Known::Nothing;
  const bool unchanged = was.size == st.st_size && was.mode == st.st_mode && Same(was.modified, st.st_mtim) &&
                         Same(was.changed, st.st_ctim);
  return unchanged ? Known::SyncedUnchanged : Known::Nothing;
}

void SyncedFiles::Forget(const struct stat& st) {
  std::lock_guard lock(mutex_);
  const Key key{st.st_dev, st.st_ino};
  recentForgets_[forgets_ % kRecentForgets] = key;
  ++forgets_;
  noted_.erase(key);
}

}  // namespace platform
