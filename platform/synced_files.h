// The files a device synced, each as it was at its sync: one found unchanged later is
// on the disk already and needs no second sync before it takes its place. The
// downloader syncs each file that arrived while the link keeps it waiting; the
// installation then finds those files synced.
//
// Unchanged means the same file (device and inode: a file renamed over it is another)
// of the same size, mode and modification and change times. A write of the same size
// within one tick of the file system's clock leaves all of these alike; only another
// program writing into the client's downloaded files could do that, and what it wrote
// was never the client's to keep.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <unordered_map>

namespace platform {

class SyncedFiles {
 public:
  // A sync that succeeded, and the file as it was just before it (none: not to be
  // remembered, its state being unknown).
  void Synced(const struct stat* before);
  bool Unchanged(const struct stat& st) const;
  // How many files the device synced; for tests.
  long Syncs() const { return syncs_.load(); }

 private:
  struct Key {
    dev_t device;
    ino_t inode;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& key) const { return std::hash<ino_t>()(key.inode) * 31 + std::hash<dev_t>()(key.device); }
  };
  struct State {
    off_t size;
    mode_t mode;
    struct timespec modified;
    struct timespec changed;
  };
  // Beyond this the device syncs as if nothing were noted: the note stays small
  // whatever the number of files.
  static constexpr size_t kMostNoted = 1 << 16;

  mutable std::mutex mutex_;
  std::unordered_map<Key, State, KeyHash> noted_;
  std::atomic<long> syncs_{0};
};

}  // namespace platform
