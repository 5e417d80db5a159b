#include "tests/bench/bench_road.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "tests/support/run_program.h"

namespace fs = std::filesystem;

namespace bench {
namespace {

fs::path& Programs() {
  static fs::path programs = PROGRAMS_DIR;
  return programs;
}

// Numbers start at 0, so the last of n files is n - 1. Publishing, the curl list and the installed
// check all build names here and so agree.
std::string FileName(int i) { return "file" + std::to_string(i) + ".bin"; }

bool Check(const ProgramRun& run, const char* what) {
  if (run.status == 0) return true;
  std::printf("%s failed (%d): %s\n", what, run.status, run.output.c_str());
  return false;
}

// Flushes a file or, with O_DIRECTORY in the flags, a folder's entries. fsync works on a
// descriptor, so a path has to be opened first, and reading rights are enough for that.
void SyncPath(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

void UsePrograms(const fs::path& folder) { Programs() = folder; }

bool PublishProduct(const TempDevice& work, const TempDevice& server, int files, std::int64_t size, bool sign) {
  work.Write("release1/file0.bin", "old");
  work.Write("v1.layout", "group bin Files\nbin file0.bin\n");
  std::string layout = "group bin Files\n";
  // Written a block at a time: a program's peak memory counts that of the bench which
  // started it (posix_spawn shares the bench's memory until the exec), so the bench
  // stays small.
  // Bytes that neither compress nor repeat: a patch from release 1 would otherwise carry
  // the whole file in a few bytes, and the case would time the rebuild, not the transfer.
  const auto total = static_cast<size_t>(size);
  std::string block(std::min<size_t>(total, 1 << 20) / 8 * 8 + 8, '\0');
  std::mt19937_64 random(20261216);
  fs::create_directories(work.Host("release2"));
  for (int i = 0; i < files; ++i) {
    std::ofstream out(work.Host("release2/" + FileName(i)), std::ios::binary);
    for (size_t written = 0; written < total; written += block.size()) {
      for (size_t at = 0; at + 8 <= block.size(); at += 8) {
        const std::uint64_t word = random();
        std::memcpy(block.data() + at, &word, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), total - written)));
    }
    layout += "bin " + FileName(i) + "\n";
  }
  work.Write("v2.layout", layout);
  if (sign && !Check(RunProgram(Programs() / "updater-publish", {"keygen", "--secret-key", work.Host("bench.key").string(),
                                                                  "--public-key", work.Host("bench.pub").string()}),
                     "making a key"))
    return false;
  const std::vector<std::string> signing =
      sign ? std::vector<std::string>{"--secret-key", work.Host("bench.key").string()} : std::vector<std::string>{};
  auto publish = [&](const char* release, const char* layoutFile, const char* version, bool image) {
    std::vector<std::string> args{"--release", work.Host(release).string(), "--layout", work.Host(layoutFile).string(),
                                  "--product", "Bench", "--version", version, "--server-root", server.root().string()};
    args.insert(args.end(), signing.begin(), signing.end());
    if (image) args.insert(args.end(), {"--image", work.Host("image").string(), "--folder", "\\Program Files\\Bench"});
    return RunProgram(Programs() / "updater-publish", args);
  };
  fs::create_directories(work.Host("client"));
  for (const char* program : {"updater.exe", "copy.exe", "SelfUpdate.exe"})
    fs::copy_file(Programs() / program, work.Host(std::string("client/") + program), fs::copy_options::overwrite_existing);
  work.Write("client.layout", "group bin Updater\nbin updater.exe\nbin copy.exe\nbin SelfUpdate.exe\n");
  std::vector<std::string> clientArgs{"--release", work.Host("client").string(), "--layout",
                                      work.Host("client.layout").string(), "--product", "DI2003_vudazid_Ode_300",
                                      "--version", "0.01", "--server-root", server.root().string()};
  clientArgs.insert(clientArgs.end(), signing.begin(), signing.end());
  const ProgramRun client = RunProgram(Programs() / "updater-publish", clientArgs);
  return Check(client, "publishing the client") && Check(publish("release1", "v1.layout", "1.00", true), "publishing 1.00") &&
         Check(publish("release2", "v2.layout", "1.10", false), "publishing 1.10");
}

bool PrepareDevice(const TempDevice& device, const TempDevice& work) {
  const std::string root = device.root().string();
  std::vector<std::string> install{"--device-root", root, "install-client"};
  if (fs::exists(work.Host("bench.pub"))) install.insert(install.end(), {"--public-key", work.Host("bench.pub").string()});
  return Check(RunProgram(Programs() / "updater-device", install), "install-client") &&
         Check(RunProgram(Programs() / "updater-device", {"--device-root", root, "install-image", work.Host("image").string()}),
               "install-image");
}

ClientRun RunClient(const TempDevice& device, const std::string& server,
                    const std::vector<std::pair<std::string, std::string>>& environment) {
  std::vector<std::pair<std::string, std::string>> settings{
      {"UPDATER_DEVICE_ROOT", device.root().string()}, {"UPDATER_UI", ""}, {"UPDATER_UNATTENDED", ""}};
  settings.insert(settings.end(), environment.begin(), environment.end());
  const auto start = std::chrono::steady_clock::now();
  const ProgramRun run =
      RunProgram(device.Host("Program Files/Updater/updater.exe"),
                 {"--yes", "--console", "--server", server, "-app=Bench", "-path=\\Program Files\\Bench"}, "", settings);
  ClientRun result;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.ok = run.status == 0;
  result.status = run.status;
  result.output = run.output;
  result.peakMemoryKb = run.peakMemoryKb;
  result.cpuSeconds = run.cpuSeconds;
  return result;
}

// Compares only the size of the last file, not its contents. With one file that name exists from
// 1.00 on, holding the 3 bytes "old", so it is the size that tells the two versions apart.
bool Installed(const TempDevice& device, const TempDevice& work, int files) {
  const fs::path last = device.Host("Program Files/Bench/" + FileName(files - 1));
  std::error_code ec;
  return fs::exists(last, ec) && fs::file_size(last, ec) == fs::file_size(work.Host("release2/" + FileName(files - 1)), ec);
}

std::optional<double> TimeCurlAndSafeWrite(const TempDevice& work, const std::string& baseUrl, int files,
                                           const std::vector<std::string>& curlOptions) {
  TempDevice device;
  const fs::path folder = device.Host("Program Files/Bench");
  fs::create_directories(folder);
  {
    // The enclosing block closes the stream, so the list is fully on disk before curl reads it.
    std::ofstream config(work.Host("curl.conf"));
    for (int i = 0; i < files; ++i)
      config << "url = \"" << baseUrl << "/auto_update/Bench/" << FileName(i) << "\"\noutput = \""
             << (folder / (".~" + FileName(i) + ".tmp")).string() << "\"\n";
  }
  // With -f an HTTP error gives a failing exit status instead of saving the error page as the
  // file.
  std::vector<std::string> arguments{"-s", "-S", "-f"};
  arguments.insert(arguments.end(), curlOptions.begin(), curlOptions.end());
  arguments.insert(arguments.end(), {"-K", work.Host("curl.conf").string()});
  const auto start = std::chrono::steady_clock::now();
  const ProgramRun run = RunProgram("/usr/bin/curl", arguments);
  if (run.status != 0) {
    std::printf("curl failed (%d): %s\n", run.status, run.output.c_str());
    return std::nullopt;
  }
  // Contents are synced before any rename, so a crash cannot leave a final name pointing at data
  // that never reached the disk. The folder sync afterwards makes the renames themselves durable.
  for (int i = 0; i < files; ++i) SyncPath(folder / (".~" + FileName(i) + ".tmp"), O_RDONLY);
  for (int i = 0; i < files; ++i) fs::rename(folder / (".~" + FileName(i) + ".tmp"), folder / FileName(i));
  SyncPath(folder, O_RDONLY | O_DIRECTORY);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Trailing line ends are skipped first, so "a\nfailed\r\n" gives "failed". Output that is empty or
// holds only line ends gives an empty string.
std::string LastLine(const std::string& output) {
  size_t end = output.find_last_not_of("\r\n");
  if (end == std::string::npos) return "";
  const size_t start = output.find_last_of('\n', end);
  return output.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start == std::string::npos ? 0 : start + 1));
}

}  // namespace bench
