// Syncs device files on a thread of its own while the caller goes on: the download hands
// it each small file that came, so that the link's thread never waits for the disk and
// the installation finds the files on the disk already. A sync that fails is remembered
// by the device, whose next sync of the file (the installation's) reports it.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "platform/device.h"

namespace engine {

class BackgroundSyncs {
 public:
  // `device` outlives this.
  explicit BackgroundSyncs(const platform::Device& device) : device_(device) {}
  BackgroundSyncs(const BackgroundSyncs&) = delete;
  BackgroundSyncs& operator=(const BackgroundSyncs&) = delete;
  ~BackgroundSyncs() { Stop(); }

  // Add, Finish and Stop are called from one thread.
  // Queues the file at this device path; the thread starts with the first.
  void Add(std::u16string path);
  // Ends once every file queued is synced (a file that cannot be is left to its next sync).
  void Finish() { End(false); }
  // Ends once the sync under way has: what is still queued is left for a later sync of
  // its own. Nothing is synced after either returns; Add then does nothing.
  void Stop() { End(true); }

 private:
  void End(bool dropQueued);
  void Work();

  const platform::Device& device_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::u16string> queued_;
  bool stopping_ = false;  // nothing more is queued
  bool dropping_ = false;  // nor synced
  std::thread thread_;
};

}  // namespace engine
