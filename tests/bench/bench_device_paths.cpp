// Prints how long the device takes to make, write, read and look at a file whose
// folder nests 100 to 1,000 deep (two characters a level), so that a reader can see
// the time grow linearly with the path's length.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/device.h"

namespace {

double MillisecondsAtDepth(int depth) {
  double best = 1e300;
  for (int run = 0; run < 3; ++run) {
    char pattern[] = "/tmp/bench-device-paths-XXXXXX";
    const char* root = ::mkdtemp(pattern);
    if (root == nullptr) return -1;
    const platform::Device device{std::filesystem::path(root)};
    std::u16string folder;
    for (int i = 0; i < depth; ++i) folder += u"\\a";
    const std::u16string file = folder + u"\\file.txt";
    const auto start = std::chrono::steady_clock::now();
    bool ok = device.CreateFolders(folder).ok() && device.WriteFile(file, "content").ok();
    ok = ok && device.ReadFile(file).ok() && device.FileLength(file).ok() && device.Exists(file);
    ok = ok && device.CopyFileReplacing(file, folder + u"\\copy.txt").ok();
    const auto end = std::chrono::steady_clock::now();
    std::filesystem::remove_all(root);
    if (!ok) return -1;
    best = std::min(best, std::chrono::duration<double, std::milli>(end - start).count());
  }
  return best;
}

}  // namespace

int main() {
  std::puts("depth  path chars  ms (make folders, write, read, length, exists, copy)");
  for (int depth : {100, 200, 400, 800, 1000}) std::printf("%5d  %10d  %8.2f\n", depth, depth * 2, MillisecondsAtDepth(depth));
  return 0;
}
