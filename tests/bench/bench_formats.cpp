// Prints how long parsing manifests and version files of 10,000 and 100,000 lines
// takes, so that a reader can see the time grow linearly with the input.
#include <chrono>
#include <cstdio>
#include <string>

#include "updater/formats/installed_versions.h"
#include "updater/formats/manifest.h"

namespace {

// Builds five header lines followed by `lines` entries that cycle through four kinds, so each kind
// makes up a quarter of both input sizes.
std::string Manifest(int lines) {
  std::string text = "<ver>0.01\r\n<group_bin>\r\n<label>Programs\r\n<group_db>\r\n<label>Settings\r\n";
  for (int i = 0; i < lines; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 4) {
      case 0: text += "<bin>\\program files\\app\\file" + n + ".exe 1.20\r\n"; break;
      // Runs for i = 1, 5, 9 and so on, so i - 1 is never negative and names the program written
      // just before: file5.cfg refers to file4.exe.
      case 1: text += "<cfg>data\\file" + n + ".cfg 0.03 file" + std::to_string(i - 1) + ".exe 1.20\r\n"; break;
      case 2: text += "<usr>forms\\file" + n + ".tpl 0.10\r\n"; break;
      default: text += "<cvr>help\\file" + n + ".hlp 2.00 file" + n + ".cab\r\n"; break;
    }
  }
  return text;
}

std::string VersionFile(int lines) {
  std::string text = "<VER>0.01\r\n";
  for (int i = 0; i < lines; ++i) text += "<FILE>\\program files\\app\\file" + std::to_string(i) + ".exe\t1.10\r\n";
  return text;
}

// Keeps the fastest of three runs, the one least disturbed by other load. The timed span includes
// freeing the parsed content, because the lambdas in main return only a count.
template <class Parse>
double Milliseconds(const std::string& input, Parse parse) {
  double best = 1e300;
  for (int run = 0; run < 3; ++run) {
    const auto start = std::chrono::steady_clock::now();
    auto result = parse(input);
    const auto end = std::chrono::steady_clock::now();
    // Using the count keeps the parse from being dead work, and a zero shows that the figure timed
    // nothing useful.
    if (result == 0) std::puts("empty parse");
    best = std::min(best, std::chrono::duration<double, std::milli>(end - start).count());
  }
  return best;
}

}  // namespace

int main() {
  std::printf("%-14s %10s %12s %14s\n", "input", "lines", "ms", "ns per line");
  for (int lines : {10000, 100000}) {
    const double manifest = Milliseconds(Manifest(lines), [](const std::string& text) {
      const formats::ManifestContent m = formats::ParseManifestText(text);
      return m.bin.GetCount() + m.cfg.GetCount() + m.usr.GetCount() + m.cvr.GetCount();
    });
    const double versions = Milliseconds(VersionFile(lines), [](const std::string& text) {
      return formats::ParseInstalledVersions(text).files.GetCount();
    });
    // Milliseconds times 1e6 gives nanoseconds: 5 ms for 10,000 lines prints 500.
    std::printf("%-14s %10d %12.2f %14.0f\n", "manifest", lines, manifest, manifest * 1e6 / lines);
    std::printf("%-14s %10d %12.2f %14.0f\n", "version.info", lines, versions, versions * 1e6 / lines);
  }
  return 0;
}
