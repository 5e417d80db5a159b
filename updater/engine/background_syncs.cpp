/*
 * Device paths queue here and a worker syncs them one at a time; mutex_ guards the queue and both
 * flags, and wake_ announces a new path or the end.
 */
#include "updater/engine/background_syncs.h"

#include <utility>

#include "platform/folder_hold.h"

namespace engine {

void BackgroundSyncs::Add(std::u16string path) {
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) return;
    queued_.push_back(std::move(path));
    if (threads_.empty())
      for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this] { Work(); });
  }
  wake_.notify_one();
}

void BackgroundSyncs::End(bool dropQueued) {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    if (dropQueued) {
      dropping_ = true;
      queued_.clear();
    }
  }
  wake_.notify_all();
  // Joined with mutex_ free, since the worker must retake it to leave; a second End finds no
  // threads.
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void BackgroundSyncs::Work() {
  // The files lie in a few folders: each is reached once.
  const platform::FolderHold hold(device_);
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
    if (dropping_ || queued_.empty() || cancel_) return;
    const std::u16string path = std::move(queued_.front());
    queued_.pop_front();
    // Released during the sync, so Add never waits for the disk.
    lock.unlock();
    (void)device_.SyncFile(path);
    lock.lock();
  }
}

}  // namespace engine
