// Opening a path beneath a folder descriptor so that no step leaves it: no "..",
// absolute link or relative link leads above the folder, whatever is renamed or
// swapped while the path is walked. The kernel does this in one step (openat2 with
// RESOLVE_BENEATH); where it cannot (a kernel before 5.6, or a tool such as Valgrind
// that does not pass openat2 on), the same rule is kept by a walk that holds a
// descriptor of every folder it went through, so ".." goes back to the folder it
// came from and never above the first.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform {

// Opens `path` (relative, '/'-separated; "" is the folder itself) beneath `folder`
// with open(2)'s flags and mode: the descriptor, or -1 with errno set. EXDEV: the
// path leads out of the folder; ELOOP: too many links.
int OpenBeneath(int folder, const std::string& path, int flags, mode_t mode);

// The same, in one step of the kernel, where no component of `path` is a link: -1 with
// ELOOP where one is, and with ENOSYS where the kernel cannot do it (the caller then
// takes the way that follows links).
int OpenBeneathWithoutLinks(int folder, const std::string& path, int flags);

// The two ways, for tests that hold them to the same answers.
int OpenBeneathByKernel(int folder, const std::string& path, int flags, mode_t mode);
int OpenBeneathByWalk(int folder, const std::string& path, int flags, mode_t mode);

}  // namespace platform
