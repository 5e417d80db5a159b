// The files a device synced, each as it was at its sync: one found unchanged later is
// on the disk already and needs no second sync before it takes its place. The
// downloader syncs each small file that arrived while the link keeps it waiting; the
// installation then finds those files synced.
//
// Unchanged means the same file (device and inode: a file renamed over it is another)
// of the same size, mode and modification and change times. A write of the same size
// within one tick of the file system's clock would leave all of these alike, so the
// device forgets a file whenever it opens one that exists to write it again; only
// another program writing into the client's downloaded files could still do it, and
// what it wrote was never the client's to keep.
//
// A sync that failed is remembered too: Linux reports a failed write-back once, to the
// first sync that asks, and a later sync of the same file would succeed with the bytes
// lost. Such a file stays refused until it is written again: while its size and
// modification time are those it had, whatever renames or mode changes it went
// through. Another file that comes to the same inode once the first is gone is not
// held to the first one's failure.
//
// A file forgotten while it was being synced is not noted: the sync may have missed
// what the writer that forgot it wrote. Other files forgotten meanwhile (a download
// creating its next files while a thread of its own syncs those that came) do not stand
// in its way, as long as there were no more of them than the last forgets kept.
#pragma once

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace platform {

class SyncedFiles {
 public:
  enum class Known { Nothing, SyncedUnchanged, SyncFailed };

  // Taken before the file's state that a sync will note: Forget moves it on.
  std::uint64_t Generation() const;
  // A sync that succeeded, and the file as it was just before it (none: not to be
  // remembered, its state being unknown) when the generation was `generationBefore`.
  void Synced(const struct stat* stateBefore, std::uint64_t generationBefore);
  // A sync that succeeded of a file that goes where no sync of it is asked again.
  void SyncedUnnoted() { ++syncs_; }
  void SyncFailed(const struct stat& st);
  Known StateOf(const struct stat& st) const;
  // The file is written again, or has gone where no sync of it will be asked.
  void Forget(const struct stat& st);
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
    bool failed;
    off_t size;
    mode_t mode;
    struct timespec modified;
    struct timespec changed;
  };
  // Beyond this the device syncs as if nothing were noted: the note stays bounded
  // (a few megabytes) whatever the number of files. Failures are always kept.
  static constexpr size_t kMostNoted = 1 << 16;
  // The files last forgotten, the one of generation g at g % kRecentForgets: a sync
  // during which more were forgotten notes nothing.
  static constexpr size_t kRecentForgets = 64;

  mutable std::mutex mutex_;
  std::unordered_map<Key, State, KeyHash> noted_;
  std::uint64_t forgets_ = 0;
  std::array<Key, kRecentForgets> recentForgets_{};
  std::atomic<long> syncs_{0};
};

}  // namespace platform
