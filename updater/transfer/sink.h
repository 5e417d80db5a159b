// Where a download's body goes. The transfer layer opens no file: it hands each piece
// of the body to a sink, and tells the sink where the answer starts the body, so that
// a whole answer after a partial one (a server that ignored the range, a file that
// changed on the server) truncates what was held, and an accepted range continues it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/device.h"
#include "platform/error.h"
#include "updater/verify/digest.h"

namespace transfer {

class Sink {
 public:
  virtual ~Sink() = default;

  // The bytes of the body the sink holds already, from an earlier answer or an earlier
  // run: where a ranged request may continue from.
  virtual std::int64_t HeldBytes() const = 0;
  // An answer's body starts at `offset`: 0 drops whatever is held; HeldBytes() continues
  // it. Any other offset is refused.
  virtual platform::Status Begin(std::int64_t offset) = 0;
  virtual platform::Status Write(std::string_view bytes) = 0;
  // The body ended whole: what the sink keeps is complete.
  virtual platform::Status Finish() = 0;
  // Hands the held bytes to `take`, in order, once: for a digest that has to cover what
  // an earlier run wrote.
  virtual platform::Status ReadHeld(const std::function<void(std::string_view)>& take) const = 0;
};

// A body kept in memory up to a cap (a manifest, a signature): verified and parsed from
// the same bytes. A body past the cap fails with ErrorKind::TooLarge before it is held.
class MemorySink final : public Sink {
 public:
  explicit MemorySink(std::int64_t cap) : cap_(cap) {}

  std::int64_t HeldBytes() const override { return static_cast<std::int64_t>(bytes_.size()); }
  platform::Status Begin(std::int64_t offset) override;
  platform::Status Write(std::string_view bytes) override;
  // The body is whole: it keeps no room to grow (a large one is held for a while).
  platform::Status Finish() override {
    bytes_.shrink_to_fit();
    return {};
  }
  platform::Status ReadHeld(const std::function<void(std::string_view)>& take) const override;

  const std::string& bytes() const { return bytes_; }
  std::string Take() { return std::move(bytes_); }

 private:
  std::int64_t cap_;
  std::string bytes_;
};

// A body written to a device file (a temporary path that takes its final name elsewhere,
// once it is whole and verified), through the device layer: never through a link out of
// the device or in place of the file.
class DeviceFileSink final : public Sink {
 public:
  // Starts the file afresh on the first Begin.
  static DeviceFileSink Fresh(const platform::Device& device, std::u16string path);
  // Keeps a partial file from an earlier run: its bytes are held, and a body that
  // continues them is appended. A missing file holds nothing.
  static platform::Result<DeviceFileSink> Resuming(const platform::Device& device, std::u16string path);

  DeviceFileSink(DeviceFileSink&& other) noexcept;
  DeviceFileSink& operator=(DeviceFileSink&&) = delete;
  DeviceFileSink(const DeviceFileSink&) = delete;
  ~DeviceFileSink() override;

  std::int64_t HeldBytes() const override { return held_; }
  platform::Status Begin(std::int64_t offset) override;
  platform::Status Write(std::string_view bytes) override;
  // Writes what waits and closes the file; syncing is the installer's, which batches it.
  platform::Status Finish() override;
  platform::Status ReadHeld(const std::function<void(std::string_view)>& take) const override;

  const std::u16string& path() const { return path_; }

 private:
  DeviceFileSink(const platform::Device& device, std::u16string path, std::int64_t held);
  platform::Status Flush();
  platform::Error WriteFailure(int err) const;
  // Asks the disk to start writing what a large file holds so far, without waiting.
  void StartWriting(std::int64_t atLeast);
  void CloseFile();

  const platform::Device* device_;
  std::u16string path_;
  std::int64_t held_ = 0;
  // A file started here is written through its descriptor; a partial file from an earlier
  // run, which the device layer opens only to append, through appends of a gathered block.
  int fd_ = -1;
  std::string pending_;
  // Where in the file the disk was last asked to start writing (see StartWriting).
  std::int64_t writingFrom_ = 0;
};

// Passes every byte on to another sink and takes its SHA-256 on the way, so that a file
// is never read a second time to be checked. When a body continues bytes held before
// this run, those are read once through the inner sink so that the digest covers the
// whole file.
class Sha256Tee final : public Sink {
 public:
  explicit Sha256Tee(Sink& inner) : inner_(inner) {}

  std::int64_t HeldBytes() const override { return inner_.HeldBytes(); }
  platform::Status Begin(std::int64_t offset) override;
  platform::Status Write(std::string_view bytes) override;
  platform::Status Finish() override;
  platform::Status ReadHeld(const std::function<void(std::string_view)>& take) const override {
    return inner_.ReadHeld(take);
  }

  // The lower-case hex digest of the whole body, once Finish succeeded.
  const std::optional<std::string>& digest() const { return hex_; }

 private:
  Sink& inner_;
  verify::Sha256Stream stream_;
  std::int64_t digested_ = 0;  // bytes the stream has seen since it started afresh
  std::optional<std::string> hex_;
};

}  // namespace transfer
