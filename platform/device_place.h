// An entry of the device as the device layer reaches it: its folder held open, its
// name in that folder. For the device layer only.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include "platform/device.h"
#include "platform/file_io.h"

namespace platform {

// A place's folder: its own descriptor, or one that a FolderHold keeps open for longer
// than the place lives.
class PlaceFolder {
 public:
  int get() const { return owned_.valid() ? owned_.get() : borrowed_; }
  bool valid() const { return get() >= 0; }
  void Own(int fd) {
    owned_.Reset(fd);
    borrowed_ = -1;
  }
  void Borrow(int fd) {
    owned_.Reset(-1);
    borrowed_ = fd;
  }
  file_io::FileDescriptor& owned() { return owned_; }

 private:
  file_io::FileDescriptor owned_{-1};
  int borrowed_ = -1;
};

struct Device::Place {
  // The entry's folder (O_PATH), opened beneath the root in one step; invalid when
  // the folder does not exist, `missing` then holds why (ENOENT or ENOTDIR).
  PlaceFolder folder;
  int missing = 0;
  std::string leaf;      // the entry's name in it; empty for the root itself
  std::string followed;  // the entry's path below the root, links to places inside it rewritten
  std::filesystem::path hostFolder;  // the folder's host path: messages and the cache of names
  mode_t leafMode = 0;               // the entry's type as reached (a link's own), 0 when missing

  std::filesystem::path Host() const { return leaf.empty() ? hostFolder : hostFolder / leaf; }
};

struct Device::RootHandle {
  std::mutex mutex;
  int fd = -1;
  ~RootHandle();
};

}  // namespace platform
