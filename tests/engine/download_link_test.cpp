// The download phase over a real link: many files at once, connections that drop in the
// middle of a body, partial files kept from an earlier run, answers in any order, and a
// cancel with transfers in flight. The server is a loopback HTTP server, reached through
// the link simulation where a test drops connections.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "platform/text.h"
#include "tests/engine/engine_runs.h"
#include "tests/engine/fake_ui.h"
#include "tests/support/link_proxy.h"
#include "tests/support/temp_device.h"
#include "tests/support/test_http_server.h"
#include "updater/engine/partial_store.h"
#include "updater/delta/patch.h"
#include "updater/engine/updater_doc.h"
#include "updater/formats/activity_log.h"
#include "updater/verify/digest.h"

namespace {

using namespace std::chrono_literals;
using Mode = TestHttpServer::Mode;
using Response = TestHttpServer::Response;

std::string Body(size_t size, int seed = 7) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * static_cast<size_t>(seed)) % 251);
  return body;
}

Response Versioned(std::string body, std::string etag = "\"v1\"") {
  Response response(200, std::move(body));
  response.etag = std::move(etag);
  response.ranges = true;
  return response;
}

int CountContaining(const std::vector<std::string>& requests, const std::string& text) {
  int count = 0;
  for (const std::string& request : requests) count += request.find(text) != std::string::npos ? 1 : 0;
  return count;
}

// A document whose server is reached through a link that may drop connections.
class LinkDownload : public ::testing::Test {
 protected:
  void Start(std::int64_t dropAfter = 0, std::int64_t bitsPerSecond = 0) {
    LinkOptions options;
    options.upstreamPort = server.port();
    options.dropAfter = dropAfter;
    options.bitsPerSecond = bitsPerSecond;
    link = std::make_unique<LinkProxy>(options);
    ASSERT_TRUE(link->running()) << link->problem();
    strings = std::make_unique<StringTable>(link->address());
    t.MakeFolder("Windows/Temp");
    t.MakeFolder("Program Files/Updater");
    t.MakeFolder("Program Files/Viewer");
    if (!t.Exists("Program Files/Viewer/version.info")) t.Write("Program Files/Viewer/version.info", "<VER>0.01\r\n");
    NextRun();
  }

  // A new run of the client on the same device, without pauses; it retries at once: the
  // tests wait on events, never on the backoff.
  void NextRun() {
    doc.reset();
    engine::DocumentOptions options;
    options.timing = {0, 0, 0, 0};
    options.tuning.retry.firstDelay = 1ms;
    options.tuning.retry.longestDelay = 5ms;
    options.tuning.jitter = [] { return 0.0; };
    doc = std::make_unique<CUpdaterDoc>(t.device(), *strings, ui, u"-app=Viewer -path=\\Program Files\\Viewer",
                                        std::move(options));
    ASSERT_TRUE(doc->OnNewDocument());
    doc->m_bAfterSelfUpdate = 1;
  }

  void ServeManifest(const std::string& lines) { server.SetFile("/auto_update/Viewer/update.info", lines); }
  void Serve(const std::string& name, Response response) { server.Set("/auto_update/Viewer/" + name, std::move(response)); }

  int Check() {
    const int result = RunCheckWorker(*doc);
    doc->ApplySelection();
    return result;
  }
  int Download() {
    std::thread worker = StartDownloadWorker(*doc, dialog);
    const int result = dialog->WaitForEnd();
    worker.join();
    return result;
  }
  std::string Url(const std::string& name) const { return "http://" + link->address() + "/auto_update/Viewer/" + name; }
  std::vector<std::string> RequestsFor(const std::string& name) const {
    std::vector<std::string> found;
    for (const std::string& request : server.Requests())
      if (request.starts_with("GET /auto_update/Viewer/" + name + " ")) found.push_back(request);
    return found;
  }
  size_t PartialEntries() const {
    const std::filesystem::path folder = t.Host("Program Files/Updater/updater.cache/partial");
    if (!std::filesystem::exists(folder)) return 0;
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
  }
  std::string Error() const { return platform::Narrow(doc->m_strError); }

  TestHttpServer server;
  std::unique_ptr<LinkProxy> link;
  TempDevice t;
  std::unique_ptr<StringTable> strings;
  FakeUi ui;
  std::unique_ptr<CUpdaterDoc> doc;
  FakeDownloadDialog* dialog = nullptr;
};

// Each drop cuts the body where the link says; the file comes whole in the same run,
// every try after the first continuing from the bytes held.
TEST_F(LinkDownload, DropsAtSeveralOffsetsResumeAndFinishInOneRun) {
  constexpr size_t kSize = 1 << 20;
  struct Case {
    const char* name;
    std::int64_t dropAfter;
  };
  const Case cases[] = {
      {"a quarter in", 300 << 10},
      {"past the half", 600 << 10},
      {"a few bytes before the end", kSize + 40},  // the head's bytes count too
  };
  const std::string body = Body(kSize);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "big" + std::to_string(&c - cases) + ".bin";
    server.Set("/auto_update/Viewer/update.info", Response(200, "<group_bin>\r\n<label>Data\r\n<bin>" + name + " 1.00\r\n"));
    Serve(name, Versioned(body));
    Start(c.dropAfter);
    ASSERT_EQ(Check(), 1) << Error();
    EXPECT_EQ(Download(), 1);
    EXPECT_EQ(doc->m_bError, 0) << Error();
    EXPECT_EQ(t.Read("Windows/Temp/" + name), body);
    const std::vector<std::string> requests = RequestsFor(name);
    EXPECT_GE(requests.size(), 2u);
    EXPECT_EQ(CountContaining(requests, "Range: bytes="), static_cast<int>(requests.size()) - 1);
    EXPECT_EQ(CountContaining(requests, "If-Range: \"v1\""), static_cast<int>(requests.size()) - 1);
    EXPECT_NE(formats::LogAsUtf8(t.Read("updater.log")).find("retry 1 of " + Url(name)), std::string::npos);
    EXPECT_EQ(PartialEntries(), 0u);  // a finished file leaves nothing behind
    link.reset();
    doc.reset();
  }
}

// A run cancelled half-way leaves the partial file and its record; the next run that
// wants the same file asks for the rest only, and the file is exact.
TEST_F(LinkDownload, AFileLeftPartlyByACancelledRunContinues) {
  const std::string body = Body(400 << 10);
  ServeManifest("<group_bin>\r\n<label>Data\r\n<bin>big.bin 1.00\r\n");
  Serve("big.bin", Versioned(body));
  Start(0, 4'000'000);  // the body takes most of a second: the cancel comes in its middle
  ASSERT_EQ(Check(), 1);
  std::thread worker = StartDownloadWorker(*doc, dialog);
  while (doc->BytesReceived() < (64 << 10)) std::this_thread::sleep_for(1ms);
  doc->CancelTransfer();
  dialog->WaitForEnd();
  worker.join();
  EXPECT_EQ(doc->m_bError, 0);
  EXPECT_FALSE(t.Exists("Windows/Temp/big.bin"));
  EXPECT_EQ(PartialEntries(), 2u);  // the body and its record

  // The next run.
  doc.reset();
  std::filesystem::remove(t.Host("Windows/Temp/update.info"));
  server.Set("/auto_update/Viewer/update.info", Response(200, "<group_bin>\r\n<label>Data\r\n<bin>big.bin 1.00\r\n"));
  NextRun();
  ASSERT_EQ(Check(), 1);
  EXPECT_EQ(Download(), 1);
  EXPECT_EQ(doc->m_bError, 0) << Error();
  EXPECT_EQ(t.Read("Windows/Temp/big.bin"), body);
  const std::vector<std::string> requests = RequestsFor("big.bin");
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(CountContaining({requests.back()}, "Range: bytes="), 1);
  EXPECT_EQ(CountContaining({requests.back()}, "If-Range: \"v1\""), 1);
  EXPECT_EQ(PartialEntries(), 0u);
}

// A partial file continued by a run that is cut again keeps all it now holds: a third
// run asks only for what neither earlier run brought.
TEST_F(LinkDownload, APartialCutAgainKeepsWhatBothRunsBrought) {
  const std::string body = Body(512 << 10, 17);
  constexpr size_t kFirstRun = 128 << 10;
  ServeManifest("<group_bin>\r\n<label>Data\r\n<bin>big.bin 1.00\r\n");
  Serve("big.bin", Versioned(body));
  Start(0, 4'000'000);  // the rest takes most of a second: the cancel comes in its middle
  // What the first run left.
  engine::PartialStore store(t.device(), u"\\Program Files\\Updater\\");
  engine::FetchExpectation expect;
  expect.exactSize = static_cast<std::int64_t>(body.size());
  const std::optional<engine::PartialStore::Slot> slot = store.Open(Url("big.bin"), expect);
  ASSERT_TRUE(slot);
  ASSERT_TRUE(t.device().WriteFile(slot->path, body.substr(0, kFirstRun)).ok());
  store.Keep(Url("big.bin"), expect, "\"v1\"", static_cast<std::int64_t>(kFirstRun));

  // The second run continues it and is cancelled.
  ASSERT_EQ(Check(), 1) << Error();
  std::thread worker = StartDownloadWorker(*doc, dialog);
  while (doc->BytesReceived() < (64 << 10)) std::this_thread::sleep_for(1ms);
  doc->CancelTransfer();
  dialog->WaitForEnd();
  worker.join();
  EXPECT_FALSE(t.Exists("Windows/Temp/big.bin"));
  ASSERT_EQ(PartialEntries(), 2u);

  // The third run.
  doc.reset();
  std::filesystem::remove(t.Host("Windows/Temp/update.info"));
  NextRun();
  ASSERT_EQ(Check(), 1) << Error();
  EXPECT_EQ(Download(), 1);
  EXPECT_EQ(doc->m_bError, 0) << Error();
  EXPECT_EQ(t.Read("Windows/Temp/big.bin"), body);
  const std::vector<std::string> requests = RequestsFor("big.bin");
  ASSERT_EQ(requests.size(), 2u);  // the second run's and the third's
  const std::string& last = requests.back();
  const size_t range = last.find("Range: bytes=");
  ASSERT_NE(range, std::string::npos) << last;
  EXPECT_GT(std::stoll(last.substr(range + 13)), static_cast<long long>(kFirstRun) + (64 << 10)) << last;
  EXPECT_EQ(PartialEntries(), 0u);
}

// A partial file is continued only for the file it was for; otherwise it starts again,
// and what arrives is the server's file, never a mix.
TEST_F(LinkDownload, APartialThatNoLongerMatchesStartsAgain) {
  const std::string body = Body(200 << 10, 11);
  const std::string old = Body(200 << 10, 13);  // what an earlier version of the file held
  enum class Asked { NoRange, RangeRefusedByIfRange };
  struct Case {
    const char* name;
    std::string validator;
    std::int64_t recordedSize;
    bool damageRecord;
    Asked asked;
  };
  const Case cases[] = {
      {"the file changed on the server", "\"v0\"", 200 << 10, false, Asked::RangeRefusedByIfRange},
      {"another size", "\"v1\"", (200 << 10) + 1, false, Asked::NoRange},
      {"a damaged record", "\"v1\"", 200 << 10, true, Asked::NoRange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "big" + std::to_string(&c - cases) + ".bin";
    server.Set("/auto_update/Viewer/update.info", Response(200, "<group_bin>\r\n<label>Data\r\n<bin>" + name + " 1.00\r\n"));
    Serve(name, Versioned(body));
    Start();
    // What an earlier run left: half of a file, and its record.
    engine::PartialStore store(t.device(), u"\\Program Files\\Updater\\");
    engine::FetchExpectation expect;
    expect.exactSize = c.recordedSize;
    const std::optional<engine::PartialStore::Slot> slot = store.Open(Url(name), expect);
    ASSERT_TRUE(slot);
    ASSERT_TRUE(t.device().WriteFile(slot->path, old.substr(0, old.size() / 2)).ok());
    store.Keep(Url(name), expect, c.validator, static_cast<std::int64_t>(old.size() / 2));
    if (c.damageRecord) {
      for (const auto& entry : std::filesystem::directory_iterator(t.Host("Program Files/Updater/updater.cache/partial")))
        if (entry.path().extension() == ".record") std::filesystem::resize_file(entry.path(), 20);
    }
    ASSERT_EQ(Check(), 1);
    EXPECT_EQ(Download(), 1);
    EXPECT_EQ(doc->m_bError, 0) << Error();
    EXPECT_EQ(t.Read("Windows/Temp/" + name), body);
    const std::vector<std::string> requests = RequestsFor(name);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(CountContaining(requests, "Range: bytes="), c.asked == Asked::NoRange ? 0 : 1);
    EXPECT_EQ(PartialEntries(), 0u);
    doc.reset();
    link.reset();
  }
}

}  // namespace

namespace {

// Many transfers in flight, each in the middle of its body, when the person cancels:
// every one ends, and no file takes its name or stays behind under a temporary one.
TEST_F(LinkDownload, ACancelWithManyTransfersInFlightLeavesNoFile) {
  constexpr int kFiles = 40;
  std::string manifest = "<group_bin>\r\n<label>Data\r\n";
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    manifest += "<bin>" + name + " 1.00\r\n";
    Serve(name, Response(200, Body(100'000, i + 2)));
  }
  ServeManifest(manifest);
  Start();
  ASSERT_EQ(Check(), 1) << Error();
  for (int i = 0; i < kFiles; ++i) Serve("f" + std::to_string(i) + ".bin", Response(200, Body(100'000, i + 2), Mode::Held));
  std::thread worker = StartDownloadWorker(*doc, dialog);
  server.WaitUntilHeld("/auto_update/Viewer/f0.bin");
  doc->CancelTransfer();
  EXPECT_EQ(dialog->WaitForEnd(), 1);
  worker.join();
  server.ReleaseHeld();
  EXPECT_EQ(doc->m_bError, 0);
  for (int i = 0; i < kFiles; ++i) EXPECT_FALSE(t.Exists("Windows/Temp/f" + std::to_string(i) + ".bin")) << i;
  for (const auto& entry : std::filesystem::directory_iterator(t.Host("Windows/Temp")))
    EXPECT_FALSE(platform::Device::IsTemporaryName(platform::Widen(entry.path().filename().string())))
        << entry.path().filename();
  EXPECT_EQ(PartialEntries(), 0u);  // answers without a validator cannot be continued
}

// A file that fails ends the download then and there: the transfers still running are
// cut, not waited for, and what they brought of a file of 64 KiB or more stays for the
// next run. The failure told is the first in the manifest's order.
TEST_F(LinkDownload, AFailedFileEndsTheTransfersStillRunning) {
  const std::string body = Body(512 << 10);
  ServeManifest("<group_bin>\r\n<label>Data\r\n<bin>big.bin 1.00\r\n<bin>gone.bin 1.00\r\n<bin>small.bin 1.00\r\n");
  Serve("big.bin", Versioned(body));
  Serve("gone.bin", Response(200, "x"));
  Serve("small.bin", Response(200, "s"));
  Start();
  ASSERT_EQ(Check(), 1) << Error();
  // The first half of big.bin comes, then nothing until released; gone.bin is missing
  // once big.bin is under way, and small.bin waits for ever.
  Response held(200, body, Mode::Held);
  held.extraHeaders = "ETag: \"v1\"\r\n";
  Serve("big.bin", held);
  Serve("gone.bin", Response(404, "gone", Mode::Gated));
  Serve("small.bin", Response(200, "s", Mode::Silent));
  std::thread worker = StartDownloadWorker(*doc, dialog);
  while (doc->BytesReceived() < static_cast<std::int64_t>(body.size() / 2)) std::this_thread::sleep_for(1ms);
  server.OpenGate();
  const std::optional<int> ended = dialog->WaitForEnd(30s);
  EXPECT_TRUE(ended) << "the download waited for the transfers still running";
  server.ReleaseHeld();  // the run that waits ends now
  dialog->WaitForEnd();
  worker.join();
  EXPECT_EQ(doc->m_bError, 1);
  EXPECT_EQ(Error(), "Error, file on server not found.");
  EXPECT_NE(platform::Narrow(doc->ErrorDetail()).find("gone.bin: HTTP 404"), std::string::npos);
  EXPECT_FALSE(t.Exists("Windows/Temp/big.bin"));
  EXPECT_FALSE(t.Exists("Windows/Temp/small.bin"));
  EXPECT_EQ(PartialEntries(), 2u);  // big.bin's first half and its record
}

// The first file of the manifest answers last: the dialog still follows the manifest,
// and what is installed is what the manifest lists.
TEST_F(LinkDownload, AnswersInReverseOrderChangeNothingShown) {
  ServeManifest("<group_bin>\r\n<label>Programs\r\n<bin>a.exe 1.00\r\n<bin>b.dll 1.00\r\n"
                "<group_db>\r\n<label>Settings\r\n<cfg>c.cfg 1.00\r\n");
  Serve("a.exe", Response(200, std::string(100, 'a')));
  Serve("b.dll", Response(200, std::string(50, 'b')));
  Serve("c.cfg", Response(200, std::string(30, 'c')));
  Start();
  ASSERT_EQ(Check(), 1) << Error();
  Serve("a.exe", Response(200, std::string(100, 'a'), Mode::Held));
  std::thread worker = StartDownloadWorker(*doc, dialog);
  server.WaitUntilHeld("/auto_update/Viewer/a.exe");
  while (!t.Exists("Windows/Temp/b.dll") || !t.Exists("Windows/Temp/c.cfg")) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(dialog->progress().size() == 1u);  // the first group started; nothing is done before a.exe
  server.ReleaseHeld();
  EXPECT_EQ(dialog->WaitForEnd(), 1);
  worker.join();
  using Progress = FakeDownloadDialog::Progress;
  EXPECT_EQ(dialog->progress(), (std::vector<Progress>{{150, 0}, {150, 100}, {150, 150}, {30, 0}, {30, 30}}));
  EXPECT_EQ(dialog->texts(),
            (std::vector<std::u16string>{u"Viewer / Programs", u"Viewer / Programs", u"Viewer / Settings"}));
  doc->InstallSelected();
  EXPECT_EQ(doc->m_bError, 0) << Error();
  EXPECT_EQ(t.Read("Program Files/Viewer/a.exe"), std::string(100, 'a'));
  EXPECT_EQ(t.Read("Program Files/Viewer/c.cfg"), std::string(30, 'c'));
  EXPECT_EQ(t.Read("Program Files/Viewer/version.info"),
            "<VER>0.01\r\n<FILE>a.exe\t1.00\r\n<FILE>b.dll\t1.00\r\n<FILE>c.cfg\t1.00\r\n");
}

// A file that travels as a patch travels like any other: beside the other files of the
// run, and continued from the bytes held where the link dropped it. The whole file is
// never asked for, and what the patch rebuilds is exact.
TEST_F(LinkDownload, APatchDroppedMidBodyContinuesAndRebuildsItsFile) {
  const std::string installed = Body(256 << 10, 3);
  std::string next = installed;
  std::mt19937 random(11);
  for (int i = 0; i < (600 << 10); ++i) next.push_back(static_cast<char>(random()));  // bytes no patch makes small
  const platform::Result<std::string> patch = delta::MakePatch(installed, next);
  ASSERT_TRUE(patch.ok());
  ASSERT_GT(patch->size(), 400u << 10);
  const std::string patchName = "update.patch.viewer.exe.1";
  const std::string other = Body(300 << 10, 5);
  t.MakeFolder("Program Files/Viewer");
  t.Write("Program Files/Viewer/viewer.exe", installed);
  t.Write("Program Files/Viewer/version.info", "<VER>0.01\r\n<FILE>viewer.exe\t1.00\r\n");
  ServeManifest("<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.10\r\n<bin>other.dll 1.10\r\n<sha256>viewer.exe " +
                std::to_string(next.size()) + " " + verify::Sha256Hex(next) + "\r\n<patch>viewer.exe " +
                verify::Sha256Hex(installed) + " " + patchName + " " + std::to_string(patch->size()) + " " +
                verify::Sha256Hex(*patch) + "\r\n");
  Serve(patchName, Versioned(*patch));
  Serve("other.dll", Versioned(other));
  Serve("viewer.exe", Versioned(next));
  Start(200 << 10);  // every connection drops after 200 KiB
  ASSERT_EQ(Check(), 1) << Error();
  EXPECT_EQ(Download(), 1);
  EXPECT_EQ(doc->m_bError, 0) << Error();
  EXPECT_TRUE(t.Read("Windows/Temp/viewer.exe") == next);
  EXPECT_EQ(t.Read("Windows/Temp/other.dll"), other);
  EXPECT_FALSE(t.Exists("Windows/Temp/" + patchName));
  EXPECT_TRUE(RequestsFor("viewer.exe").empty());
  const std::vector<std::string> requests = RequestsFor(patchName);
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(CountContaining(requests, "Range: bytes="), static_cast<int>(requests.size()) - 1);
  EXPECT_EQ(formats::LogAsUtf8(t.Read("updater.log")).find("whole file for"), std::string::npos);
  EXPECT_EQ(PartialEntries(), 0u);
}

}  // namespace
