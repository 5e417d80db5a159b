/*
 * Turns a path or an open descriptor into an owned mmap region. Open goes through OfDescriptor,
 * which checks the file's type and size before mapping it, and system failures come back as Io
 * errors with strerror's text. Address and size change together: null with 0 stands for an empty
 * file, a moved-from object or a released one.
 */
#include "updater/delta/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace delta {

using platform::Error;
using platform::ErrorKind;
using platform::Result;

namespace {

Error Failed(const std::string& what, const std::string& name, int err) {
  return Error(ErrorKind::Io, "cannot " + what + " " + name + ": " + std::strerror(err));
}

}  // namespace

Result<MappedFile> MappedFile::Open(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO put where a file was expected cannot hang the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Failed("open", path.string(), errno);
  // Held until the descriptor is closed, so success and failure both pass through the close.
  Result<MappedFile> mapped = OfDescriptor(fd, path.string());
  ::close(fd);
  return mapped;
}

Result<MappedFile> MappedFile::OfDescriptor(int fd, const std::string& name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Failed("look at", name, errno);
  if (!S_ISREG(st.st_mode)) return Error(ErrorKind::Io, "cannot map " + name + ": it is not a regular file");
  // With a 32-bit size_t the cast below would cut a 5 GiB file to 1 GiB.
  if (static_cast<std::uint64_t>(st.st_size) > std::numeric_limits<std::size_t>::max())
    return Error(ErrorKind::PatchTooLarge, "cannot map " + name + ": it is larger than this machine can address");
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file succeeds without a mapping.
  if (size == 0) return MappedFile(nullptr, 0);
  void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (address == MAP_FAILED) return Failed("map", name, errno);
  return MappedFile(address, size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // Unmaps the current region before its address is overwritten and lost.
    Release();
    address_ = std::exchange(other.address_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { Release(); }

void MappedFile::Release() {
  if (address_ != nullptr) ::munmap(address_, size_);
  address_ = nullptr;
  size_ = 0;
}

}  // namespace delta
