#include "updater/transfer/sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/crash_seam.h"
#include "platform/text.h"

namespace transfer {

namespace {

using platform::Error;
using platform::ErrorKind;
using platform::Status;

// A partial file is appended to in blocks of this size: few opens, little memory.
constexpr size_t kAppendBlock = 256 * 1024;
// How much of a file the disk is asked to write at a time while it arrives; at its end,
// an eighth of that is enough to ask.
constexpr std::int64_t kWritingStep = std::int64_t{8} << 20;

Error BadOffset(std::int64_t offset, std::int64_t held) {
  return Error(ErrorKind::Invalid, "a body that starts at byte " + std::to_string(offset) + " cannot follow the " +
                                       std::to_string(held) + " bytes held");
}

}  // namespace

Status MemorySink::Begin(std::int64_t offset) {
  if (offset == 0) {
    bytes_.clear();
    return {};
  }
  if (offset != HeldBytes()) return BadOffset(offset, HeldBytes());
  return {};
}

Status MemorySink::Write(std::string_view bytes) {
  if (HeldBytes() + static_cast<std::int64_t>(bytes.size()) > cap_)
    return Error(ErrorKind::TooLarge, "the answer is larger than the " + platform::DescribeByteCount(cap_) +
                                          " it may have");
  bytes_.append(bytes);
  return {};
}

Status MemorySink::ReadHeld(const std::function<void(std::string_view)>& take) const {
  take(bytes_);
  return {};
}

DeviceFileSink::DeviceFileSink(const platform::Device& device, std::u16string path, std::int64_t held)
    : device_(&device), path_(std::move(path)), held_(held) {}

DeviceFileSink::DeviceFileSink(DeviceFileSink&& other) noexcept
    : device_(other.device_),
      path_(std::move(other.path_)),
      held_(other.held_),
      fd_(std::exchange(other.fd_, -1)),
      pending_(std::move(other.pending_)),
      writingFrom_(other.writingFrom_) {}

DeviceFileSink::~DeviceFileSink() { CloseFile(); }

DeviceFileSink DeviceFileSink::Fresh(const platform::Device& device, std::u16string path) {
  return DeviceFileSink(device, std::move(path), 0);
}

platform::Result<DeviceFileSink> DeviceFileSink::Resuming(const platform::Device& device, std::u16string path) {
  if (!device.Exists(path)) return DeviceFileSink(device, std::move(path), 0);
  const platform::Result<std::int64_t> length = device.FileLength(path);
  if (!length.ok()) return length.error();
  return DeviceFileSink(device, std::move(path), *length);
}

void DeviceFileSink::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Error DeviceFileSink::WriteFailure(int err) const {
  return Error(ErrorKind::Io, "cannot write " + platform::Narrow(path_) + ": " + std::strerror(err))
      .InFile(platform::Narrow(path_));
}

Status DeviceFileSink::Begin(std::int64_t offset) {
  if (offset == 0) {
    // Truncates whatever an earlier answer or run left.
    CloseFile();
    pending_.clear();
    platform::Result<int> created = device_->CreateFileForWriting(path_);
    if (!created.ok()) return created.error();
    fd_ = *created;
    held_ = 0;
    writingFrom_ = 0;
    return {};
  }
  if (offset != held_) return BadOffset(offset, held_);
  return {};
}

Status DeviceFileSink::Write(std::string_view bytes) {
  if (fd_ >= 0) {
    const char* data = bytes.data();
    size_t size = bytes.size();
    while (size > 0) {
      platform::CrashPoint();
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return WriteFailure(n < 0 ? errno : ENOSPC);
      data += n;
      size -= static_cast<size_t>(n);
    }
  } else {
    pending_.append(bytes);
    if (pending_.size() >= kAppendBlock) {
      if (Status flushed = Flush(); !flushed.ok()) return flushed;
    }
  }
  held_ += static_cast<std::int64_t>(bytes.size());
  StartWriting(kWritingStep);
  return {};
}

Status DeviceFileSink::Flush() {
  if (pending_.empty()) return {};
  Status appended = device_->AppendToFile(path_, pending_);
  pending_.clear();
  return appended;
}

Status DeviceFileSink::Finish() {
  if (Status flushed = Flush(); !flushed.ok()) return flushed;
  // An empty body that never began still leaves its (empty) file.
  if (fd_ < 0 && held_ == 0) {
    if (Status begun = Begin(0); !begun.ok()) return begun;
  }
  StartWriting(kWritingStep / 8);
  if (fd_ >= 0 && ::close(std::exchange(fd_, -1)) != 0) return WriteFailure(errno);
  return {};
}

void DeviceFileSink::StartWriting(std::int64_t atLeast) {
  // The sync before the file takes its place then finds the disk's work done or under
  // way, where a large file would otherwise be written out only then, while nothing
  // else goes on. A small file is left to that sync: a request to the disk for each
  // would cost more than it saves.
  if (fd_ < 0 || held_ - writingFrom_ < atLeast) return;
  (void)::sync_file_range(fd_, writingFrom_, held_ - writingFrom_, SYNC_FILE_RANGE_WRITE);
  writingFrom_ = held_;
}

Status DeviceFileSink::ReadHeld(const std::function<void(std::string_view)>& take) const {
  if (held_ == 0) return {};
  if (fd_ >= 0) return Error(ErrorKind::Invalid, "the file being written cannot be read back");
  std::int64_t seen = 0;
  Status read = device_->ReadFileInBlocks(
      path_,
      [&](std::string_view block) {
        seen += static_cast<std::int64_t>(block.size());
        take(block);
      },
      held_);
  if (!read.ok()) return read;
  if (seen + static_cast<std::int64_t>(pending_.size()) != held_)
    return Error(ErrorKind::ReadFailed, platform::Narrow(path_) + " changed while it was read")
        .InFile(platform::Narrow(path_));
  if (!pending_.empty()) take(pending_);
  return {};
}

Status Sha256Tee::Begin(std::int64_t offset) {
  if (Status begun = inner_.Begin(offset); !begun.ok()) return begun;
  hex_.reset();
  if (offset == 0) {
    if (digested_ > 0) (void)stream_.FinishHex();  // starts afresh
    digested_ = 0;
    return {};
  }
  if (digested_ == offset) return {};
  // Bytes from before this sink saw any: read them once, from the start.
  if (digested_ > 0) (void)stream_.FinishHex();
  digested_ = 0;
  Status read = inner_.ReadHeld([this](std::string_view block) {
    stream_.Add(block);
    digested_ += static_cast<std::int64_t>(block.size());
  });
  if (!read.ok()) return read;
  if (digested_ != offset) return BadOffset(offset, digested_);
  return {};
}

Status Sha256Tee::Write(std::string_view bytes) {
  if (Status written = inner_.Write(bytes); !written.ok()) return written;
  stream_.Add(bytes);
  digested_ += static_cast<std::int64_t>(bytes.size());
  return {};
}

Status Sha256Tee::Finish() {
  if (Status finished = inner_.Finish(); !finished.ok()) return finished;
  hex_ = stream_.FinishHex();
  digested_ = 0;
  return {};
}

}  // namespace transfer
