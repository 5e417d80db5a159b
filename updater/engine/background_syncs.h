// Syncs device files on a thread of its own while the caller goes on: the download hands
// it each small file that came, so that the link's thread never waits for the disk and
// the installation finds the files on the disk already. A sync that fails is remembered
// by the device, whose next sync of the file (the installation's) reports it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/device.h"

namespace engine {

class BackgroundSyncs {
 public:
  // `device` and the owner's `cancel` flag outlive this; a cancel ends the syncs as Stop
  // does, once the one under way has ended.
  BackgroundSyncs(const platform::Device& device, const std::atomic<int>& cancel) : device_(device), cancel_(cancel) {}
  BackgroundSyncs(const BackgroundSyncs&) = delete;
  BackgroundSyncs& operator=(const BackgroundSyncs&) = delete;
  ~BackgroundSyncs() { Stop(); }

  // Add, Finish and Stop are called from one thread.
  // Queues the file at this device path; the thread starts with the first.
  void Add(std::u16string path);
  // Ends once every file queued is synced (a file that cannot be is left to its next
  // sync), or at the cancel.
  void Finish() { End(false); }
  // Ends once the sync under way has: what is still queued is left for a later sync of
  // its own. Nothing is synced after either returns; Add then does nothing.
  void Stop() { End(true); }

 private:
  // More threads would let syncs share the file system's journal commits (four made the
  // 1,000 small files on loopback 0.7 times the floor); but with four, a program run just
  // ended was found still holding its executable busy for the next copy over it.
  static constexpr int kThreads = 1;

  void End(bool dropQueued);
  void Work();

  const platform::Device& device_;
  const std::atomic<int>& cancel_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::u16string> queued_;
  bool stopping_ = false;  // nothing more is queued
  bool dropping_ = false;  // nor synced
  std::vector<std::thread> threads_;
};

}  // namespace engine
