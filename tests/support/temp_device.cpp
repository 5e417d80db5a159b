/*
 * Maps a device's file system onto a real folder of the host: the constructor creates the folder
 * and builds the device object over it, and the helpers reach the same files by host paths. A test
 * can so prepare files, run code against the device and compare what is left. The destructor
 * deletes the folder.
 */
#include "tests/support/temp_device.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/text.h"

namespace fs = std::filesystem;

namespace {

fs::path MakeTempFolder() {
  std::string pattern = (fs::temp_directory_path() / "updater-test-XXXXXX").string();
  // mkdtemp replaces the six X in place, so the pattern has to be a writable string and holds the
  // real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return fs::path(pattern);
}

std::string HostRelative(std::u16string_view devicePath) {
  std::string out = platform::Narrow(devicePath);
  // The leading separators must go as well: joining root_ with an absolute path would drop root_.
  // "\Program Files\Updater" becomes "Program Files/Updater".
  std::replace(out.begin(), out.end(), '\\', '/');
  while (!out.empty() && out.front() == '/') out.erase(out.begin());
  return out;
}

}  // namespace

TempDevice::TempDevice(std::u16string_view ownExecutable)
    : root_(MakeTempFolder()), device_(root_, root_ / HostRelative(ownExecutable)) {}

TempDevice::~TempDevice() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

fs::path TempDevice::Host(std::string_view relative) const { return root_ / relative; }

void TempDevice::Write(std::string_view relative, std::string_view bytes) const {
  const fs::path path = Host(relative);
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string TempDevice::Read(std::string_view relative) const {
  std::ifstream in(Host(relative), std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool TempDevice::Exists(std::string_view relative) const {
  std::error_code ec;
  return fs::exists(Host(relative), ec);
}

void TempDevice::MakeFolder(std::string_view relative) const { fs::create_directories(Host(relative)); }

std::string TempDevice::Listing() const {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root_))
    if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), root_).string());
  // Directory iteration has no fixed order, so sorting makes listings comparable.
  std::sort(files.begin(), files.end());
  std::string out;
  for (const std::string& file : files) out += file + "\n";
  return out;
}
