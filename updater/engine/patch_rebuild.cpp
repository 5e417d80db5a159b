/*
 * Applies a downloaded patch to the installed file and gives the result its name only after size
 * and digest agree with the target. Both inputs are mapped, the codec hands over the output in
 * blocks, and each block is written to a temporary file and hashed in the same pass. The order
 * matters: write, close, check, rename, with one shared cleanup for failures once the temporary
 * file exists.
 */
#include "updater/engine/patch_rebuild.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_io.h"
#include "platform/text.h"
#include "updater/delta/mapped_file.h"
#include "updater/delta/patch.h"
#include "updater/verify/digest.h"

namespace engine {

using platform::Error;
using platform::ErrorKind;

namespace {

// The device opens the file beneath its root and checks its kind; the mapping is made
// of that very file, so nothing that a name leads to later is read.
platform::Result<delta::MappedFile> MapDeviceFile(const platform::Device& device, std::u16string_view path) {
  const platform::Result<int> opened = device.OpenForReading(path);
  if (!opened.ok()) return opened.error();
  // Holds the descriptor only for this function; a mapping stays valid after the descriptor it was
  // made from is closed.
  const platform::file_io::FileDescriptor fd(*opened);
  return delta::MappedFile::OfDescriptor(fd.get(), platform::Narrow(path));
}

}  // namespace

platform::Status RebuildFromPatch(const platform::Device& device, std::u16string_view installedPath,
                                  std::u16string_view patchPath, const RebuiltFile& target,
                                  const std::function<bool()>& cancelled) {
  platform::Result<delta::MappedFile> reference = MapDeviceFile(device, installedPath);
  if (!reference.ok()) return Error(reference.error().kind(), "the installed file could not be mapped").CausedBy(reference.error());
  platform::Result<delta::MappedFile> patch = MapDeviceFile(device, patchPath);
  if (!patch.ok()) return Error(patch.error().kind(), "the patch could not be mapped").CausedBy(patch.error());

  const std::u16string partial = device.TemporaryPathBeside(target.path);
  platform::Result<int> created = device.CreateFileForWriting(partial);
  if (!created.ok()) return created.error();
  platform::file_io::FileDescriptor out(*created);
  // Failures from here on pass through this, which closes the descriptor if it is still open and
  // deletes the temporary file. The delete's own result is dropped so that the caller sees the
  // first cause.
  auto removed = [&](Error error) {
    if (out.get() >= 0) out.Close();
    (void)device.DeleteFile(partial);
    return error;
  };

  verify::Sha256Stream digest;
  int writeError = 0;
  bool stopped = false;
  // The callback can only answer false to stop the codec, so `stopped` and `writeError` record
  // why. They are looked at before `rebuilt`, whose error could not tell a cancel from a full
  // disk.
  const platform::Result<std::uint64_t> rebuilt = delta::ApplyPatch(
      reference->bytes(), patch->bytes(), static_cast<std::uint64_t>(target.size), [&](std::string_view bytes) {
        if (cancelled()) {
          stopped = true;
          return false;
        }
        if (!platform::file_io::WriteAll(out.get(), bytes)) {
          // Saved at once, because a later library call may overwrite errno.
          writeError = errno;
          return false;
        }
        digest.Add(bytes);
        return true;
      });
  if (stopped) return removed(Error(ErrorKind::Cancelled, "cancelled"));
  if (writeError != 0)
    return removed(Error(ErrorKind::Io, "cannot write the rebuilt file: " + std::string(std::strerror(writeError)))
                       .InFile(platform::Narrow(partial)));
  if (!rebuilt.ok()) return removed(rebuilt.error());
  // Some file systems report a failed write only at close, so its result counts before the file
  // may take the name.
  if (out.Close() != 0) return removed(Error(ErrorKind::Io, "cannot close the rebuilt file").InFile(platform::Narrow(partial)));
  // The codec's own checksum guards against accidents only; what takes the name is the
  // file the manifest lists.
  if (*rebuilt != static_cast<std::uint64_t>(target.size))
    return removed(Error(ErrorKind::RebuiltChecksum, "the patch rebuilt " + std::to_string(*rebuilt) + " bytes where " +
                                                         std::to_string(target.size) + " were listed"));
  if (digest.FinishHex() != target.sha256)
    return removed(Error(ErrorKind::RebuiltChecksum, "the rebuilt file does not match its listed digest"));
  if (const platform::Status renamed = device.RenameReplacing(partial, target.path); !renamed.ok())
    return removed(renamed.error());
  return platform::Status::Ok();
}

}  // namespace engine
