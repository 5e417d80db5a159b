#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "tests/engine/engine_fixture.h"
#include "tests/engine/engine_runs.h"
#include "tests/support/file_size_limit.h"
#include "updater/engine/engine_error.h"
#include "updater/transfer/server_url.h"
#include "updater/verify/digest.h"

namespace {

using Mode = TestHttpServer::Mode;

enum class Outcome { Fetched, Failed, Cancelled };

class Fetch : public EngineTest {
 protected:
  Outcome FetchInto(const std::string& name) {
    return Of(doc->FetchFile(doc->m_strServer, u"/auto_update/Viewer/", platform::Widen(name), u"\\windows\\temp\\"));
  }
  // Its outcome, keeping the failure for Error() and Detail().
  Outcome Of(const platform::Status& fetched) {
    last = fetched;
    return fetched.ok() ? Outcome::Fetched : fetched.cancelled() ? Outcome::Cancelled : Outcome::Failed;
  }
  std::string Error() const { return last.ok() || last.cancelled() ? "" : last.error().message(); }
  std::string Detail() const { return platform::Narrow(engine::DetailOf(last.error())); }
  // The size, or the name of the kind of failure.
  std::string Size(const std::string& name) {
    const platform::Result<std::int64_t> size =
        doc->QueryFileSize(doc->m_strServer, u"/auto_update/Viewer/", platform::Widen(name));
    return size.ok() ? std::to_string(*size) : std::string(platform::KindName(size.kind()));
  }
  platform::Status last;
};

std::string BodyOfXes(size_t size) {
  std::string body(size, 'x');
  for (size_t i = 0; i < size; i += 997) body[i] = static_cast<char>('a' + i % 26);
  return body;
}

TEST_F(Fetch, AFileArrivesWholeAndItsSizeIsAnnounced) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{65537}, size_t{1234567}}) {
    const std::string body = BodyOfXes(size);
    Serve("Viewer", "file.bin", body);
    ASSERT_EQ(FetchInto("file.bin"), Outcome::Fetched) << size << " " << Error();
    EXPECT_EQ(t.Read("Windows/Temp/file.bin"), body) << size;
    EXPECT_EQ(Size("file.bin"), std::to_string(size));
    EXPECT_EQ(doc->m_http.BytesRead(), 0);  // a size query starts a new count
  }
}

// The digest is taken from the pieces of the body as they arrive, those held back while
// the file was not yet named included: any piece missed or seen twice fails a whole file.
TEST_F(Fetch, ADigestTakenOnTheWayMatchesExactlyTheWholeBody) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{65537}, size_t{1234567}}) {
    const std::string body = BodyOfXes(size);
    std::string other = body + "!";
    other.erase(0, 1);  // the same size, the last byte changed
    Serve("Viewer", "file.bin", body);
    engine::FetchExpectation expect;
    expect.exactSize = static_cast<std::int64_t>(size);
    expect.sha256 = verify::Sha256Hex(body);
    ASSERT_EQ(Of(doc->FetchFile(doc->m_strServer, u"/auto_update/Viewer/", u"file.bin", u"\\windows\\temp\\", expect)), Outcome::Fetched)
        << size << " " << Error();
    EXPECT_EQ(t.Read("Windows/Temp/file.bin"), body) << size;

    std::filesystem::remove(t.Host("Windows/Temp/file.bin"));
    if (size == 0) continue;
    expect.sha256 = verify::Sha256Hex(other);
    EXPECT_EQ(Of(doc->FetchFile(doc->m_strServer, u"/auto_update/Viewer/", u"file.bin", u"\\windows\\temp\\", expect)), Outcome::Failed);
    EXPECT_EQ(Error(), "Error, update refused: file.bin does not match its listed digest.") << size;
    EXPECT_EQ(t.Listing().find("Windows/Temp/"), std::string::npos) << size << t.Listing();
  }
}

// A signed run that asks for a file its manifest does not sign: no answer could be
// it, so the server is never asked and nothing lands in the temporary folder.
TEST_F(Fetch, AFileTheSignedManifestLeavesOutIsRefusedWithoutAsking) {
  Serve("Viewer", "file.bin", "whatever the server holds");
  engine::FetchExpectation expect;
  expect.digestSigned = true;
  expect.unlisted = true;
  EXPECT_EQ(Of(doc->FetchFile(doc->m_strServer, u"/auto_update/Viewer/", u"file.bin", u"\\windows\\temp\\", expect)),
            Outcome::Failed);
  EXPECT_EQ(Error(), "Error, update refused: file.bin has no digest in the signed manifest.");
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(t.Listing().find("Windows/Temp/"), std::string::npos) << t.Listing();
}

// A file is asked for with GET, its size with HEAD (the server need not send it twice).
TEST_F(Fetch, TheRequestIsAPlainHttp11Get) {
  Serve("Viewer", "a.exe", "A");
  EXPECT_EQ(Size("a.exe"), "1");
  const std::string sizeHead = server.Requests().back();
  EXPECT_EQ(sizeHead.substr(0, sizeHead.find("\r\n")), "HEAD /auto_update/Viewer/a.exe HTTP/1.1");
  ASSERT_EQ(FetchInto("a.exe"), Outcome::Fetched);
  const std::string head = server.Requests().back();
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /auto_update/Viewer/a.exe HTTP/1.1");
  for (const char* header : {"User-Agent: updater\r\n", "Accept: */*\r\n", "Cache-Control: no-cache\r\n"})
    EXPECT_NE(head.find(header), std::string::npos) << header;
}

// A server that knows only GET refuses HEAD: each size is asked again with GET, whose
// body is never read (the held body below would keep a reader waiting).
TEST_F(Fetch, ASizeIsAskedWithGetWhereTheServerRefusesHead) {
  for (int refusal : {501, 405}) {
    TestHttpServer getOnly;
    getOnly.RefuseHead(refusal);
    getOnly.Set("/auto_update/Viewer/big.bin", {200, BodyOfXes(300000), Mode::Held});
    getOnly.SetFile("/auto_update/Viewer/a.exe", "A");
    doc->m_strServer = platform::Widen(getOnly.address());
    EXPECT_EQ(Size("big.bin"), "300000") << refusal;
    EXPECT_EQ(doc->m_http.BytesRead(), 0) << refusal;
    EXPECT_EQ(Size("a.exe"), "1") << refusal;
    EXPECT_EQ(Size("missing.exe"), "HttpStatus") << refusal;
    std::vector<std::string> methods;
    for (const std::string& head : getOnly.Requests()) methods.push_back(head.substr(0, head.find(' ')));
    EXPECT_EQ(methods, (std::vector<std::string>{"HEAD", "GET", "HEAD", "GET", "HEAD", "GET"})) << refusal;
    getOnly.ReleaseHeld();
  }
}

// Every request of a run goes over the connection the first one opened, whatever
// ended the request before it: a whole body, a size query, a body refused before it
// was read, a cancel. A server that dropped the idle connection gets a new one.
TEST_F(Fetch, RequestsShareOneKeptAliveConnection) {
  const std::string big = BodyOfXes(300000);
  auto fetchAll = [&] {
    ASSERT_EQ(FetchInto("a.bin"), Outcome::Fetched) << Error();
    EXPECT_EQ(Size("big.bin"), "300000");
    engine::FetchExpectation small;
    small.exactSize = 1000;  // refused on its announced length, its body unread
    EXPECT_EQ(Of(doc->FetchFile(doc->m_strServer, u"/auto_update/Viewer/", u"big.bin", u"\\windows\\temp\\", small)), Outcome::Failed);
    ASSERT_EQ(FetchInto("big.bin"), Outcome::Fetched) << Error();
    ASSERT_EQ(FetchInto("c.bin"), Outcome::Fetched) << Error();
    EXPECT_EQ(t.Read("Windows/Temp/a.bin"), "first");
    EXPECT_EQ(t.Read("Windows/Temp/big.bin"), big);
    EXPECT_EQ(t.Read("Windows/Temp/c.bin"), "third");
  };
  const struct {
    TestHttpServer::Connections mode;
    int connections;  // the refused body closes the connection it was on
  } cases[] = {
      {TestHttpServer::Connections::KeptAlive, 2},
      {TestHttpServer::Connections::DroppedWhenIdle, 5},
  };
  for (const auto& c : cases) {
    TestHttpServer keptAlive;
    keptAlive.SetConnections(c.mode);
    keptAlive.SetFile("/auto_update/Viewer/a.bin", "first");
    keptAlive.SetFile("/auto_update/Viewer/big.bin", big);
    keptAlive.SetFile("/auto_update/Viewer/c.bin", "third");
    doc->m_strServer = platform::Widen(keptAlive.address());
    const long before = doc->m_http.ConnectionsOpened();
    fetchAll();
    EXPECT_EQ(keptAlive.ConnectionsAccepted(), c.connections) << static_cast<int>(c.mode);
    EXPECT_EQ(doc->m_http.ConnectionsOpened() - before, c.connections) << static_cast<int>(c.mode);
  }
}

// Each failure says beside its message what failed: the URL and the answer, in the
// document's detail and in the activity log.
TEST_F(Fetch, AnswersThatAreNotTheFileFailWithoutLeavingAFile) {
  struct Case {
    const char* what;
    TestHttpServer::Response response;
    const char* message;
    const char* size;    // or the kind of failure
    const char* detail;  // after the URL
  };
  const Case cases[] = {
      {"404 with a body", {404, "<html>gone</html>", Mode::Normal}, "Error, file on server not found.", "HttpStatus", ": HTTP 404"},
      {"500 with a body", {500, "oops", Mode::Normal}, "Error, file on server not found.", "HttpStatus", ": HTTP 500"},
      // Asked again plainly, the server said the same.
      {"206, a part of the file", {206, "part", Mode::Normal},
       "Error, update refused: bad.bin was answered with a part that does not continue it, and again when asked once "
       "more for the whole file.",
       "HttpStatus", ": a part of the file that was not asked for"},
      {"chunked, no Content-Length", {200, "chunked body", Mode::Chunked}, "Error, file on server not found.", "HttpStatus",
       ": HTTP 200 without a Content-Length"},
      // The file was there: the network cut it short.
      {"shorter than announced", {200, BodyOfXes(5000), Mode::Short},
       "Error, the network connection failed while downloading URL.", "10010", ": "},
      // The request reached the server, which closed the connection without an answer.
      {"connection dropped", {200, "", Mode::Drop}, "Error, the network connection failed while downloading URL.",
       "Network", ": "},
  };
  const std::string url = "http://" + server.address() + "/auto_update/Viewer/bad.bin";
  for (const Case& c : cases) {
    ServeAs("Viewer", "bad.bin", c.response);
        std::filesystem::remove(t.Host("updater.log"));
    EXPECT_EQ(FetchInto("bad.bin"), Outcome::Failed) << c.what;
    std::string message = c.message;
    if (const size_t at = message.find("URL"); at != std::string::npos) message.replace(at, 3, url);
    EXPECT_EQ(Error(), message) << c.what;
    const std::string detail = Detail();
    EXPECT_EQ(detail.substr(0, url.size() + std::strlen(c.detail)), url + c.detail) << c.what << ": " << detail;
    // no part of the body, under any name; the detail in the log
    EXPECT_EQ(t.Listing(), "Windows/StartUp/Updater copy.lnk\nupdater.log\n") << c.what;
    EXPECT_EQ(Size("bad.bin"), c.size) << c.what;
  }
}

TEST_F(Fetch, RedirectsAreFollowed) {
  Serve("Viewer", "real.bin", "the real file");
  ServeAs("Viewer", "moved.bin", {302, "/auto_update/Viewer/real.bin", Mode::Redirect});
  ASSERT_EQ(FetchInto("moved.bin"), Outcome::Fetched) << Error();
  EXPECT_EQ(t.Read("Windows/Temp/moved.bin"), "the real file");
  EXPECT_EQ(Size("moved.bin"), "13");
}

TEST_F(Fetch, AnUnreachableServerCannotBeConnected) {
  int closedPort;
  {
    TestHttpServer gone;
    closedPort = gone.port();
  }
  doc->m_strServer = u"127.0.0.1:" + platform::Widen(std::to_string(closedPort));
  EXPECT_EQ(FetchInto("a.exe"), Outcome::Failed);
  EXPECT_EQ(Error(), "Error, can not connect to Server.");
  EXPECT_EQ(Size("a.exe"), "Network");
}

// What fails on the device says so, not "file on server not found": a local folder that
// is missing, one that is a link out of the device (link escape, where nothing is
// written either), a full disk.
TEST_F(Fetch, ALocalFailureIsNamedAsOne) {
  Serve("Viewer", "a.exe", BodyOfXes(300000));
  TempDevice outside;
  std::filesystem::create_directory_symlink(outside.root(), t.Host("Windows/linked"));
  const struct {
    const char16_t* folder;
    std::int64_t diskLimit;  // 0: none
    const char* detail;
  } cases[] = {
      {u"\\missing\\", 0, "cannot create"},
      {u"\\windows\\linked\\", 0, "leads through a link out of the device root"},
      {u"\\windows\\temp\\", 100000, "File too large"},
  };
  for (const auto& c : cases) {
    {
      std::unique_ptr<FileSizeLimit> diskFull;
      if (c.diskLimit > 0) diskFull = std::make_unique<FileSizeLimit>(c.diskLimit);
      EXPECT_EQ(Of(doc->FetchFile(doc->m_strServer, u"/auto_update/Viewer/", u"a.exe", c.folder)), Outcome::Failed);
    }
    EXPECT_EQ(Error(), "Error, a.exe could not be written on the device.");
    EXPECT_NE(Detail().find(c.detail), std::string::npos) << Detail();
    EXPECT_EQ(outside.Listing(), "");
    EXPECT_FALSE(t.Exists("Windows/Temp/a.exe"));
  }
}

// A file of the same name that is already there (a staged file that waits for the
// boot) is untouched by a cancelled transfer, and no part of the body stays.
TEST_F(Fetch, CancelEndsTheWaitAndLeavesNoPartOfTheBody) {
  ServeAs("Viewer", "slow.bin", {200, BodyOfXes(200000), Mode::Held});
  t.Write("Windows/Temp/slow.bin", "staged");
  Outcome result = Outcome::Failed;
  std::thread worker([&] { result = FetchInto("slow.bin"); });
  server.WaitUntilHeld("/auto_update/Viewer/slow.bin");
  // The body is being read once its first bytes are in the file (a cancel that comes
  // before the answer's head leaves no file).
  while (doc->m_http.BytesRead() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  doc->m_bCancel = 1;
  worker.join();
  EXPECT_EQ(result, Outcome::Cancelled);
  EXPECT_EQ(t.Read("Windows/Temp/slow.bin"), "staged");
  EXPECT_EQ(t.Listing(), "Windows/StartUp/Updater copy.lnk\nWindows/Temp/slow.bin\n");
  server.ReleaseHeld();
}

// A server that accepted the request and never answers: only the cancel flag ends
// the wait for the answer's head. A fetch so cancelled says so, as a cancel during
// the body does; a size query gives a negative size.
TEST_F(Fetch, CancelEndsTheWaitForAServerThatNeverAnswers) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> transfer;
    std::string result;
  };
  const Case cases[] = {
      {"fetched.bin",
       [this](const std::string& name) { return FetchInto(name) == Outcome::Cancelled ? "Cancelled" : "not cancelled"; },
       "Cancelled"},
      {"sized.bin", [this](const std::string& name) { return Size(name); }, "Cancelled"},
  };
  for (const Case& c : cases) {
    ServeAs("Viewer", c.name, {200, "never sent", Mode::Silent});
    doc->m_bCancel = 0;
    std::future<std::string> result = std::async(std::launch::async, [&] { return c.transfer(c.name); });
    server.WaitUntilHeld(std::string("/auto_update/Viewer/") + c.name);
    doc->m_bCancel = 1;
    // A generous watchdog: a wait that ignores the flag lasts until libcurl gives up.
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << c.name << ": the transfer did not end after the cancel";
      doc->m_http.Close();
    }
    EXPECT_EQ(result.get(), c.result) << c.name;
    EXPECT_FALSE(t.Exists(std::string("Windows/Temp/") + c.name)) << c.name;
  }
}

// The floor of an unattended run is tested on a window of a second; the client's is a minute.
TEST_F(Fetch, ABodyTrickledBelowTheRateFloorFailsAndLeavesNoFile) {
  engine::DocumentOptions options = TestOptions();
  options.tuning.unattended = true;
  options.tuning.floor = transfer::SlowFloor{1024, 1};
  MakeDocument(std::move(options));
  ServeAs("Viewer", "trickle.bin", {200, BodyOfXes(100000), Mode::Trickle});
  std::future<Outcome> fetched =
      std::async(std::launch::async, [&] { return FetchInto("trickle.bin"); });
  // A generous watchdog: without the floor the trickle lasts over an hour.
  if (fetched.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the trickled transfer did not fail";
    doc->m_bCancel = 1;
  }
  EXPECT_EQ(fetched.get(), Outcome::Failed);
  EXPECT_EQ(Error(), "Error, the network connection failed while downloading http://" + server.address() +
                         "/auto_update/Viewer/trickle.bin.");
  EXPECT_FALSE(t.Exists("Windows/Temp/trickle.bin"));  // the read had created it
}

// Close ends whatever runs on the run's connections, from another thread and as a cancel
// would, with the cancel flag still clear: a fetch, a size query, the download phase (as
// the flow controller closes the transfer after a dialog). Nothing of the body takes the
// file's name, and a transfer afterwards runs as usual.
TEST_F(Fetch, CloseFromAnotherThreadEndsTheTransfersRunning) {
  doc->m_bAfterSelfUpdate = 1;  // the check goes straight to the product
  t.Write("Program Files/Viewer/version.info", "<VER>0.01\r\n");
  const std::string body = BodyOfXes(200000);
  struct Case {
    const char* what;
    Mode mode;  // how slow.bin is answered while the transfer runs
    bool afterCheck;  // the transfer needs the check's update list
    std::function<std::string()> transfer;
    std::string result;
  };
  const Case cases[] = {
      {"fetch", Mode::Held, false,
       [this] { return FetchInto("slow.bin") == Outcome::Cancelled ? "Cancelled" : "not cancelled: " + Error(); },
       "Cancelled"},
      {"size query", Mode::Silent, false, [this] { return Size("slow.bin"); }, "Cancelled"},
      {"download phase", Mode::Held, true,
       [this] {
         FakeDownloadDialog* dialog = nullptr;
         std::thread worker = StartDownloadWorker(*doc, dialog);
         const std::optional<int> ended = dialog->WaitForEnd(std::chrono::seconds(30));
         if (!ended) doc->m_bCancel = 1;  // the watchdog: the test fails, and ends
         worker.join();
         return ended ? "ended " + std::to_string(*ended) + Error() : std::string("not ended");
       },
       "ended 1"},
  };
  for (const Case& c : cases) {
    TestHttpServer holding;  // a server holds an answer once
    doc->m_strServer = platform::Widen(holding.address());
    holding.SetFile("/auto_update/Viewer/update.info", "<group_bin>\r\n<label>Programs\r\n<bin>slow.bin 1.00\r\n");
    holding.SetFile("/auto_update/Viewer/a.exe", "A");
    holding.SetFile("/auto_update/Viewer/slow.bin", body);
    doc->m_bCancel = 0;
    if (c.afterCheck) {
      ASSERT_EQ(RunCheckWorker(*doc), 1) << Error();
      doc->ApplySelection();
    }
    holding.Set("/auto_update/Viewer/slow.bin", {200, body, c.mode});
    std::future<std::string> result = std::async(std::launch::async, c.transfer);
    holding.WaitUntilHeld("/auto_update/Viewer/slow.bin");
    doc->CloseTransfer();
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << c.what << ": the transfer did not end after Close";
      doc->m_bCancel = 1;
    }
    EXPECT_EQ(result.get(), c.result) << c.what;
    EXPECT_EQ(doc->m_bCancel, 0) << c.what;
    EXPECT_FALSE(t.Exists("Windows/Temp/slow.bin")) << c.what << "\n" << t.Listing();
    holding.ReleaseHeld();
    doc->CloseTransfer();  // with nothing running, Close ends nothing
    EXPECT_EQ(FetchInto("a.exe"), Outcome::Fetched) << c.what << ": " << Error();
  }
}

TEST_F(Fetch, TheServerSettingMayCarryASchemeAndNamesAreEncoded) {
  server.SetFile("/auto_update/My%20App/caf%C3%A9%3F.txt", "encoded");
  doc->m_strServer = u"http://" + platform::Widen(server.address()) + u"/";
  ASSERT_EQ(Of(doc->FetchFile(doc->m_strServer, u"/auto_update/My App/", u"caf\u00c3\u00a9?.txt", u"\\windows\\temp\\")), Outcome::Fetched)
      << Error();
  EXPECT_EQ(t.Read("Windows/Temp/caf\xc3\xa9?.txt"), "encoded");
}

TEST_F(Fetch, TheFirstRequestDeletesTheRootLogOfTransfers) {
  t.Write("t.log", "old");
  Serve("Viewer", "a.exe", "A");
  ASSERT_EQ(FetchInto("a.exe"), Outcome::Fetched);
  EXPECT_FALSE(t.Exists("t.log"));
}

TEST(ServerUrl, SettingForms) {
  EXPECT_EQ(ServerBaseUrl("updates.example"), "http://updates.example");
  EXPECT_EQ(ServerBaseUrl("updates.example:8080"), "http://updates.example:8080");
  EXPECT_EQ(ServerBaseUrl("https://updates.example/"), "https://updates.example");
  EXPECT_EQ(ServerBaseUrl("HTTP://h"), "HTTP://h");
  EXPECT_EQ(EncodeObjectPath("/a b/%/?#/ok-._~"), "/a%20b/%25/%3F%23/ok-._~");
}

}  // namespace
