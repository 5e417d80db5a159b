// Keeps the folders that a batch of operations reaches open for the batch. Each device
// operation reaches its folder from the root again: letter case, links inside the
// device, the wall. A batch of a thousand files in two folders would do that some
// thousands of times for the same two folders; while a hold lives, the operations of
// its thread on the same device reach each folder path (as spelled) once and then
// work in the folder held open.
//
// What that changes: another program that renames or removes a held folder, or swaps
// it for a link, during the batch is not seen until the hold ends; the batch goes on
// in the folder it first reached, which was a folder inside the device when reached
// (a link put in its place is never followed through the hold). What opens an entry
// by its path (reading, writing in place, appending) still reaches it from the root, so
// a swapped folder makes such a step fail cleanly, never read or write where the link
// leads. The device layer's own renames of anything but a regular file (a folder, a
// link on a held path) end what the hold knew: the next operation reaches afresh.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/device.h"
#include "platform/file_io.h"

namespace platform {

class FolderHold {
 public:
  // Holds for the operations of this thread on `device` and the copies that share its
  // folders, until destroyed; holds nest.
  explicit FolderHold(const Device& device);
  ~FolderHold();
  FolderHold(const FolderHold&) = delete;
  FolderHold& operator=(const FolderHold&) = delete;

 private:
  friend class Device;
  struct Held {
    file_io::FileDescriptor folder;
    std::string prefix;                // the folder's path below the root, as reached
    std::filesystem::path hostFolder;  // for messages
  };
  // Descriptors a hold keeps open at most; further folders are reached each time.
  static constexpr size_t kMostFolders = 64;

  // This thread's hold for a device of these folder names, or null.
  static FolderHold* For(const FolderNames* names);
  const Held* Find(const std::string& spelledFolders) const;
  // Keeps a folder just reached; null (and the descriptor left with the caller) when full.
  const Held* Keep(const std::string& spelledFolders, file_io::FileDescriptor& folder, const std::string& prefix,
                   const std::filesystem::path& hostFolder);
  // Forgets every folder (a rename may have moved one); the descriptors stay open until
  // the hold ends, as places reached before may still work in them.
  void Retire();

  const FolderNames* names_;
  FolderHold* previous_;
  std::unordered_map<std::string, Held> held_;
  std::vector<file_io::FileDescriptor> retired_;
};

}  // namespace platform
