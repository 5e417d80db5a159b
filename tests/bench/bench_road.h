// What the end-to-end benchmarks share: a product published from generated release
// files, a device holding its old version, a run of the installed unattended client,
// and curl fetching the same files followed by the safe write that a careful
// downloader does, which the client is compared with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_device.h"

namespace bench {

// The programs measured and used (updater.exe, updater-publish, updater-device) come from
// this folder in place of the build's own.
void UsePrograms(const std::filesystem::path& folder);

// The server folder: version 1.00 of product Bench (one file, also as a device image in
// `work`) and version 1.10 with `files` files of `size` bytes, beside the client's own
// folder that every run asks for first. `sign`: every manifest signed with a key made
// in `work`, which the devices prepared from `work` then trust.
bool PublishProduct(const TempDevice& work, const TempDevice& server, int files, std::int64_t size, bool sign = false);

// A device with the client (trusting the key of `work`, where one was made) and version
// 1.00 of the product.
bool PrepareDevice(const TempDevice& device, const TempDevice& work);

struct ClientRun {
  bool ok = false;
  int status = -1;
  double seconds = 0;
  std::string output;
  long peakMemoryKb = 0;
  double cpuSeconds = 0;
};

// `updater.exe --yes --console` on the device against `server` (HOST:PORT or a URL).
ClientRun RunClient(const TempDevice& device, const std::string& server,
                    const std::vector<std::pair<std::string, std::string>>& environment = {});

// Whether the device holds the last file of version 1.10, whole.
bool Installed(const TempDevice& device, const TempDevice& work, int files);

// curl fetching the product's files from `baseUrl` with `curlOptions` into temporary
// names beside their targets, then each synced, renamed, and the folder synced once: the
// seconds it took, or nothing when curl failed.
std::optional<double> TimeCurlAndSafeWrite(const TempDevice& work, const std::string& baseUrl, int files,
                                           const std::vector<std::string>& curlOptions);

// The last line of a program's output that says something: its message.
std::string LastLine(const std::string& output);

}  // namespace bench
