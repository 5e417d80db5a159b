// An entry of the device as the device layer reaches it: its folder held open, its
// name in that folder. For the device layer only.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include "platform/device.h"
#include "platform/file_io.h"

namespace platform {

struct Device::Place {
  // The entry's folder (O_PATH), opened beneath the root in one step; invalid when
  // the folder does not exist, `missing` then holds why (ENOENT or ENOTDIR).
  file_io::FileDescriptor folder{-1};
  int missing = 0;
  std::string leaf;      // the entry's name in it; empty for the root itself
  std::string followed;  // the entry's path below the root, links to places inside it rewritten
  std::filesystem::path hostFolder;  // the folder's host path: messages and the cache of names

  std::filesystem::path Host() const { return leaf.empty() ? hostFolder : hostFolder / leaf; }
};

struct Device::RootHandle {
  std::mutex mutex;
  int fd = -1;
  ~RootHandle();
};

}  // namespace platform
