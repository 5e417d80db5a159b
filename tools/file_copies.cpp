/*
 * Moves file content between device folders in two stages, a temporary name first and the target's
 * name last. Block reads go through ReadCounted, which passes each block to a callback and judges
 * the file's size at the end. CopyInBlocks hashes and writes the same blocks and returns a
 * FileCopy; from then on the caller owns the temporary file and must hand it to a function that
 * puts it in place, or delete it. CopyVerified joins both stages with a digest check between them.
 * ReadNamedFile stands apart: it takes a host path and returns the content as one string.
 */
#include "tools/file_copies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/replacement_batch.h"
#include "platform/text.h"
#include "updater/verify/digest.h"

namespace tools {

using platform::Error;
using platform::ErrorKind;
using platform::Result;
using platform::Status;

namespace {

// Reads a file of a device in blocks into `take`; a file that grew or shrank while it
// was read is refused, so that the size and digest taken belong to one content. The
// read stops one byte past the size the file had when it was looked at: a file that a
// writer keeps growing would never end.
Status ReadCounted(const platform::Device& device, std::u16string_view path,
                   const std::function<void(std::string_view)>& take) {
  // Anything but a regular file (whose length says nothing) is refused by the read below.
  const Result<std::int64_t> length = device.FileLength(path);
  // A failed look gives -1, which lifts the cap to the largest number, so that the read itself
  // runs and reports its own error.
  const std::int64_t size = length.ok() ? *length : -1;
  // One byte past the size is read, so that a file that grew is seen to have grown.
  const std::int64_t cap = size >= 0 ? size + 1 : std::numeric_limits<std::int64_t>::max();
  std::int64_t sizeWhenOpened = -1, read = 0;
  const Status done = device.ReadFileInBlocks(
      path,
      [&](std::string_view block) {
        read += static_cast<std::int64_t>(block.size());
        take(block);
      },
      cap, [&](std::int64_t opened) { sizeWhenOpened = opened; });
  // Both counts must match the first look. With a size of 100 the cap is 101: a file cut to 60
  // bytes during the read gives read = 60 and is refused, and one that gained a byte gives 101 and
  // is refused too.
  bool changed = done.ok() && (sizeWhenOpened != size || read != size);
  // Refused as larger than the size it had, or failed otherwise: it changed if its size
  // is another now.
  if (!done.ok() && size >= 0) {
    const Result<std::int64_t> now = device.FileLength(path);
    changed = now.ok() && *now != size;
  }
  // A change of size replaces the read's own error, so the caller gets ReadFailed with both
  // counts.
  if (changed)
    return Error(ErrorKind::ReadFailed, device.HostPath(path).string() + " changed while it was read: it held " +
                                            std::to_string(size) + " bytes when it was opened and " +
                                            (read > size ? "more" : std::to_string(read)) + " were read");
  return done;
}

// write may take only part of the bytes: of a block of 65536 it may accept 40000, and the loop
// then offers the other 25536. A call interrupted by a signal is repeated. An empty block succeeds
// without a write.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Status ReadInBlocks(const platform::Device& device, std::u16string_view path,
                    const std::function<void(std::string_view)>& take) {
  // The verdict comes after the last block, so `take` may already have had bytes of a file that is
  // then refused; a caller must drop what it gathered when this fails.
  return ReadCounted(device, path, take);
}

Result<FileDigest> DigestInBlocks(const platform::Device& device, std::u16string_view path,
                                  const CopyProgress& progress) {
  verify::Sha256Stream stream;
  FileDigest digest;
  const Status read = ReadCounted(device, path, [&](std::string_view block) {
    stream.Add(block);
    digest.size += static_cast<std::int64_t>(block.size());
    if (progress) progress(digest.size);
  });
  if (!read.ok()) return read.error();
  digest.sha256 = stream.FinishHex();
  // Add reports nothing, so a failed hash shows only here, as an empty digest.
  if (digest.sha256.empty())
    return Error(ErrorKind::Crypto, "cannot take the SHA-256 of " + device.HostPath(path).string());
  return digest;
}

Result<FileCopy> CopyInBlocks(const platform::Device& from, std::u16string_view source, const platform::Device& to,
                              std::u16string_view target, const CopyProgress& progress) {
  FileCopy copy;
  // Beside the target means in the same folder, so the later rename stays within one file system,
  // as a rename must.
  copy.path = to.TemporaryPathBeside(target);
  const Result<int> created = to.CreateFileForWriting(copy.path);
  if (!created.ok()) return created.error();
  int fd = *created;
  const std::string written = to.HostPath(target).string();
  // Holds the first write error only, 0 while there is none; it is examined after the source has
  // been read.
  int writeError = 0;
  verify::Sha256Stream stream;
  const Status read = ReadCounted(from, source, [&](std::string_view block) {
    stream.Add(block);
    copy.digest.size += static_cast<std::int64_t>(block.size());
    // After a failed write the rest is only read, to its end: the copy is given up.
    if (writeError == 0 && !WriteAll(fd, block)) writeError = errno != 0 ? errno : EIO;
    if (progress) progress(copy.digest.size);
  });
  // close can report a write that failed late, so its result counts, unless an earlier error is
  // already held.
  if (::close(fd) != 0 && writeError == 0) writeError = errno;
  // A failed read outranks a failed write, and both outrank a missing digest: the caller hears of
  // one cause.
  Status failed = read;
  if (failed.ok() && writeError != 0)
    failed = Error(ErrorKind::Io, "cannot write a copy of " + from.HostPath(source).string() + " beside " + written +
                                      ": " + std::strerror(writeError));
  copy.digest.sha256 = stream.FinishHex();
  if (failed.ok() && copy.digest.sha256.empty())
    failed = Error(ErrorKind::Crypto, "cannot take the SHA-256 of " + from.HostPath(source).string());
  if (!failed.ok()) {
    (void)to.DeleteFile(copy.path);
    return failed.error();
  }
  return copy;
}

Status PutInPlace(const platform::Device& to, const FileCopy& copy, std::u16string_view target) {
  platform::ReplacementBatch batch(to);
  Result<size_t> added = batch.Add(copy.path, target, true);
  Status done = added.ok() ? batch.Commit(*added) : Status(added.error());
  // Covers a failure of Add as well as of Commit. The folder sync below comes after the commit, so
  // its failure is returned without touching the temporary file.
  if (!done.ok()) {
    (void)to.DeleteFile(copy.path);
    return done;
  }
  return batch.SyncFolders();
}

Status PutAllInPlace(const platform::Device& to, const std::vector<CopyToPlace>& copies,
                     const std::function<void(std::size_t)>& placed, const std::function<Status()>& whenSynced) {
  platform::ReplacementBatch batch(to);
  std::vector<size_t> indices;
  indices.reserve(copies.size());
  // Every copy is added before the first commit, so a failure here returns with no target changed.
  // The indices are kept in the order of `copies`, which lets one `i` serve both lists below.
  for (const CopyToPlace& each : copies) {
    Result<size_t> added = batch.Add(each.copy->path, each.target, true);
    if (!added.ok()) return added.error();
    indices.push_back(*added);
  }
  if (whenSynced)
    if (Status done = whenSynced(); !done.ok()) return done;
  for (size_t i = 0; i < copies.size(); ++i) {
    // A failure at the third of five copies returns with the first two in place and already told
    // to `placed`.
    if (Status done = batch.Commit(indices[i]); !done.ok()) return done;
    placed(i);
  }
  return batch.SyncFolders();
}

Status LinkInPlace(const platform::Device& from, std::u16string_view source, const platform::Device& to,
                   std::u16string_view target) {
  const Result<std::filesystem::path> sourceHost = from.ContainedHostPath(source);
  if (!sourceHost.ok()) return sourceHost.error();
  const std::u16string temporary = to.TemporaryPathBeside(target);
  const std::filesystem::path temporaryHost = to.HostPath(temporary), targetHost = to.HostPath(target);
  std::error_code ec;
  // A hard link cannot be made over an existing name, whereas a rename replaces one; hence the
  // link gets a temporary name first.
  std::filesystem::create_hard_link(*sourceHost, temporaryHost, ec);
  if (ec) return Error(ErrorKind::Io, "cannot link " + sourceHost->string() + " to " + temporaryHost.string() + ": " + ec.message());
  std::filesystem::rename(temporaryHost, targetHost, ec);
  if (ec) {
    std::filesystem::remove(temporaryHost, ec);
    return Error(ErrorKind::Io, "cannot rename " + temporaryHost.string() + " to " + targetHost.string());
  }
  // The name is durable once its folder is synced.
  const int folder = ::open(targetHost.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool synced = folder >= 0 && ::fsync(folder) == 0;
  // Kept before close, which may overwrite errno. It is the error of open or of fsync, whichever
  // failed.
  const int err = errno;
  if (folder >= 0) ::close(folder);
  if (!synced) {
    // The new name is withdrawn when its folder cannot be synced; what the name held before the
    // rename does not come back.
    std::filesystem::remove(targetHost, ec);
    return Error(ErrorKind::Io, "cannot sync " + targetHost.parent_path().string() + ": " + std::strerror(err));
  }
  return Status::Ok();
}

Status CopyVerified(const platform::Device& from, std::u16string_view source, const platform::Device& to,
                    std::u16string_view target, const std::string& sha256) {
  const Result<FileCopy> copy = CopyInBlocks(from, source, to, target);
  if (!copy.ok()) return copy.error();
  // Compared as text, so `sha256` must be written exactly as FinishHex writes it. The digest was
  // taken from the blocks as they were copied, so nothing is read again.
  if (copy->digest.sha256 != sha256) {
    (void)to.DeleteFile(copy->path);
    return Error(ErrorKind::ReadFailed, from.HostPath(source).string() + " changed while it was copied: its SHA-256 is " +
                                            copy->digest.sha256 + ", not " + sha256);
  }
  return PutInPlace(to, *copy, target);
}

Result<std::string> ReadNamedFile(const std::filesystem::path& path, std::int64_t cap) {
  auto failure = [&](int err) {
    const ErrorKind kind = err == ENOENT || err == ENOTDIR ? ErrorKind::NotFound : ErrorKind::Io;
    return Error(kind, path.string() + ": " + std::strerror(err)).InFile(path.string());
  };
  // Non-blocking, so that a FIFO opens at once and is refused below, never waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failure(errno);
  // Closes the descriptor on every return below. It is made only after open succeeded, so it never
  // holds -1.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks the open descriptor, not the path, so the checks hold for the very file that is read even
  // if the name is given to another meanwhile.
  if (::fstat(fd, &st) != 0) return failure(errno);
  if (S_ISDIR(st.st_mode)) return failure(EISDIR);
  if (!S_ISREG(st.st_mode)) return Error(ErrorKind::Io, path.string() + " is not a regular file").InFile(path.string());
  if (st.st_size > cap)
    return Error(ErrorKind::Io, path.string() + " is larger than " + platform::DescribeByteCount(cap))
        .InFile(path.string());
  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(ErrorKind::ReadFailed, "cannot read " + path.string() + ": " + std::strerror(errno));
    if (n == 0) break;
    // The file may grow after fstat, so the total is checked before each append. With a cap of
    // 100, a file seen at 90 bytes that then yields 120 is refused; exactly 100 passes.
    if (static_cast<std::int64_t>(bytes.size()) + n > cap)
      return Error(ErrorKind::Io, path.string() + " is larger than " + platform::DescribeByteCount(cap))
          .InFile(path.string());
    bytes.append(block, static_cast<size_t>(n));
  }
  return bytes;
}

}  // namespace tools
