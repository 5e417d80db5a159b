// Prints the time of a check and a download of many small files and of a few large
// ones from nginx on loopback, beside the time curl takes for the same files, one
// connection each; and the same download where the manifest lists every file's
// SHA-256, taken as the body arrives.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/text.h"
#include "tests/engine/fake_ui.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_device.h"
#include "updater/engine/updater_doc.h"
#include "updater/verify/digest.h"

namespace fs = std::filesystem;

namespace {

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Serves a generated product from a temporary folder, times the engine run in this process, then
// times curl on the same files. An nginx that does not start ends the program, but an engine or
// curl failure is only printed and the row still follows, so read a row together with any message
// before it.
void Measure(int files, size_t size, bool listDigests) {
  TempDevice server;
  TempDevice t;
  const fs::path folder = server.Host("auto_update/Bench");
  fs::create_directories(folder);
  std::string manifest = "<group_bin>\r\n<label>Files\r\n";
  // One body serves for all files, so a single digest fits every line of the manifest below.
  const std::string body(size, 'x');
  for (int i = 0; i < files; ++i) {
    const std::string name = "file" + std::to_string(i) + ".bin";
    std::ofstream(folder / name, std::ios::binary) << body;
    manifest += "<bin>" + name + " 1.00\r\n";
  }
  if (listDigests) {
    const std::string digest = verify::Sha256Hex(body);
    for (int i = 0; i < files; ++i)
      manifest += "<sha256>file" + std::to_string(i) + ".bin " + std::to_string(size) + " " + digest + "\r\n";
  }
  // The unnamed stream closes at the end of the statement, so the manifest is complete on disk
  // before nginx starts.
  std::ofstream(folder / "update.info", std::ios::binary) << manifest;

  NginxServer nginx(server.root());
  if (!nginx.running()) {
    std::printf("nginx: %s\n", nginx.problem().c_str());
    std::exit(1);
  }
  t.MakeFolder("Windows/Temp");
  t.MakeFolder("Program Files/Bench");
  // The device states 0.01 where the manifest lists 1.00, which leaves an update to find.
  t.Write("Program Files/Bench/version.info", "<VER>0.01\r\n");
  StringTable strings(nginx.address());
  FakeUi ui;
  engine::DocumentOptions options;
  options.timing = {0, 0, 0, 0};
  CUpdaterDoc doc(t.device(), strings, ui, u"-app=Bench -path=\\Program Files\\Bench", std::move(options));
  doc.OnNewDocument();
  doc.m_bAfterSelfUpdate = 1;

  // Building the document and OnNewDocument stay outside the timed span.
  const auto start = std::chrono::steady_clock::now();
  doc.m_pCheckDlg = std::make_unique<FakeCheckDialog>();
  doc.CheckForUpdates();
  doc.ApplySelection();
  const double check = Seconds(start);
  doc.m_pDownloadDlg = std::make_unique<FakeDownloadDialog>();
  doc.DownloadSelected();
  // Counted from the same start as the check, so it includes it: a check of 0.2 s and a download
  // of 0.8 s give 1.0 s.
  const double ours = Seconds(start);
  if (doc.m_bError || !doc.m_bDownloaded) std::printf("engine failed: %s\n", platform::Narrow(doc.m_strError).c_str());

  // curl: HTTP/1.0, so every file comes over a connection of its own.
  const fs::path out = t.Host("curl");
  fs::create_directories(out);
  {
    // The inner scope closes the config, flushing it before curl reads it.
    std::ofstream config(t.Host("curl.conf"));
    for (int i = 0; i < files; ++i)
      config << "url = \"http://" << nginx.address() << "/auto_update/Bench/file" << i << ".bin\"\noutput = \""
             << (out / ("file" + std::to_string(i) + ".bin")).string() << "\"\n";
  }
  const auto curlStart = std::chrono::steady_clock::now();
  // With -f an HTTP error gives a failing exit status instead of a saved error page. The time
  // includes starting the shell and curl.
  const std::string command = "curl -0 -s -f -K '" + t.Host("curl.conf").string() + "'";
  const int rc = std::system(command.c_str());
  const double theirs = Seconds(curlStart);
  if (rc != 0) std::printf("curl failed: %d\n", rc);
  // A ratio above 1 means the engine took longer: 0.60 s against 0.40 s prints 1.50.
  std::printf("%5d files of %8zu bytes%s: check + download %7.3f s (check %.3f s), curl %7.3f s, ratio %.2f\n",
              files, size, listDigests ? ", digests listed" : "", ours, check, theirs, ours / theirs);
}

}  // namespace

int main() {
  for (bool listDigests : {false, true}) {
    // About 10 MiB in all, so the cost per file weighs most; the next case moves 100 MiB in ten
    // files, where throughput does.
    Measure(1000, 10 * 1024, listDigests);
    Measure(10, 10 * 1024 * 1024, listDigests);
  }
  return 0;
}
