// The publisher's files in blocks: each read once, its size and digest taken on the
// way, never held whole in memory, and every read and write checked.
//
// A copy goes into a temporary name beside its target and takes the target's name
// only when it is whole and synced (PutInPlace), so that what a folder serves under a
// name is always a whole file whose digest was taken from the very bytes written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device.h"
#include "platform/error.h"

namespace tools {

struct FileDigest {
  std::int64_t size = 0;
  std::string sha256;
};

// A copy under a temporary name, not yet in place.
struct FileCopy {
  std::u16string path;  // the temporary file's path on the device it was written to
  FileDigest digest;
};

// Hears how many bytes of the source have been copied, after each block; for tests
// that change the source while it is read.
using CopyProgress = std::function<void(std::int64_t copied)>;

// Gives a regular file's bytes to `take` in blocks. A file whose size changes while it
// is read is refused (ErrorKind::ReadFailed).
platform::Status ReadInBlocks(const platform::Device& device, std::u16string_view path,
                              const std::function<void(std::string_view)>& take);

// The size and digest of a regular file, read as ReadInBlocks reads it.
platform::Result<FileDigest> DigestInBlocks(const platform::Device& device, std::u16string_view path,
                                            const CopyProgress& progress = {});

// Copies `source` of `from` into a fresh temporary file beside `target` on `to`. The
// source is refused as Device::ReadFileInBlocks refuses (a FIFO, a device, a link out
// of `from`), and so is one whose size changes while it is read (ReadFailed). The
// temporary file never outlives a failure.
platform::Result<FileCopy> CopyInBlocks(const platform::Device& from, std::u16string_view source,
                                        const platform::Device& to, std::u16string_view target,
                                        const CopyProgress& progress = {});

// Syncs the copy and renames it over `target`, syncing the folder; on failure the copy
// is removed.
platform::Status PutInPlace(const platform::Device& to, const FileCopy& copy, std::u16string_view target);

// Puts many copies in place with one round of syncs: each copy is synced, then each
// renamed over its target in order (`placed` hears the index of each one in place), and
// each folder that received one is synced once. A copy not put in place stays where it
// is: its owner removes it. `whenSynced`, where given, runs once every copy is synced and
// before the first rename (the copies are still at their temporary paths); its failure
// ends the batch with no target changed.
struct CopyToPlace {
  const FileCopy* copy;
  std::u16string target;
};
platform::Status PutAllInPlace(const platform::Device& to, const std::vector<CopyToPlace>& copies,
                               const std::function<void(std::size_t)>& placed,
                               const std::function<platform::Status()>& whenSynced = {});

// Gives `source` of `from` a second name, `target` of `to`, synced; fails where the two
// lie on different file systems or the file system has no such names.
platform::Status LinkInPlace(const platform::Device& from, std::u16string_view source, const platform::Device& to,
                             std::u16string_view target);

// Copies `source` to `target` in place, refusing bytes of another digest than `sha256`:
// the target keeps its old content unless the new one is whole and as expected.
platform::Status CopyVerified(const platform::Device& from, std::u16string_view source, const platform::Device& to,
                              std::u16string_view target, const std::string& sha256);

// A small file named on the command line (a layout, a key, a manifest): links are
// followed, as the person who named it meant; anything but a regular file of at most
// `cap` bytes is refused before a byte is read, and nothing waits on a FIFO.
platform::Result<std::string> ReadNamedFile(const std::filesystem::path& path, std::int64_t cap);

}  // namespace tools
