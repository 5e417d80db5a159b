// A read-only view of a whole host file through mmap, so that a patch can refer to an
// installed file of any size without copying it into memory. The mapping is private and
// read-only; its pages are the file's own, which the kernel may drop and read again.
//
// A file that another process shortens while it is mapped makes reads past its new end
// fault (SIGBUS): map only files that the caller keeps from change for as long as the view
// lives (on a device, under the update lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace delta {

class MappedFile {
 public:
  // Opens the file without blocking and maps it; anything but a regular file is refused.
  static platform::Result<MappedFile> Open(const std::filesystem::path& path);
  // Maps the regular file open on `fd`, which stays the caller's (the mapping outlives
  // its close). `name` names the file in messages.
  static platform::Result<MappedFile> OfDescriptor(int fd, const std::string& name);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view bytes() const { return {static_cast<const char*>(address_), size_}; }
  std::uint64_t size() const { return size_; }

 private:
  MappedFile(void* address, std::size_t size) : address_(address), size_(size) {}
  void Release();

  void* address_ = nullptr;  // null for an empty file, which has nothing to map
  std::size_t size_ = 0;
};

}  // namespace delta
