// How a failed step reaches the person: the kind of failure decides the text the
// download shows, the detail names the URL and the answer, and a cancel is never shown
// as a fault.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/engine/engine_fixture.h"
#include "tests/engine/engine_runs.h"

namespace {

using Mode = TestHttpServer::Mode;
using platform::ErrorKind;

class FailureReport : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    doc->m_bAfterSelfUpdate = 1;  // straight to the product
    t.Write("Program Files/Viewer/version.info", "<VER>0.01\r\n");
    Serve("Viewer", "update.info", "<group_bin>\r\n<label>Programs\r\n<bin>a.exe 1.00\r\n");
    Serve("Viewer", "a.exe", std::string(100, 'a'));
  }

  platform::Status FetchA() {
    return doc->FetchFile(doc->m_strServer, u"/auto_update/Viewer/", u"a.exe", u"\\windows\\temp\\");
  }

  int RunDownload() {
    FakeDownloadDialog* dialog = nullptr;
    std::thread worker = StartDownloadWorker(*doc, dialog);
    const int result = dialog->WaitForEnd();
    worker.join();
    return result;
  }
};

// The download words a failure by its kind: an answer that is not the file reads as a
// missing file, a network that failed names the URL whatever the answer was, and a
// refusal keeps its own words. The detail is the URL and what came back.
TEST_F(FailureReport, TheDownloadWordsAFailureByItsKind) {
  const std::string url = "http://" + server.address() + "/auto_update/Viewer/a.exe";
  const struct {
    const char* what;
    TestHttpServer::Response answer;
    ErrorKind kind;
    std::string shown;
    std::string detail;  // the start of it
  } cases[] = {
      {"404", {404, "gone", Mode::Normal}, ErrorKind::HttpStatus, "Error, file on server not found.", url + ": HTTP 404"},
      {"no length", {200, "body", Mode::Chunked}, ErrorKind::HttpStatus, "Error, file on server not found.",
       url + ": HTTP 200 without a Content-Length"},
      {"dropped", {200, "", Mode::Drop}, ErrorKind::Network,
       "Error, the network connection failed while downloading " + url + ".", url + ": "},
      // Asked again plainly, the server said the same: the file never came.
      {"not modified, unasked, twice", {304, ""}, ErrorKind::Refused,
       "Error, update refused: a.exe was answered \"not modified\" to a request that named no version, and again when "
       "asked once more.",
       url + ": HTTP 304 (not modified) to a request that named no version"},
      // announces 100 bytes, as the check found; the network failed the transfer
      {"cut short", {200, std::string(45, 'a'), Mode::Short}, ErrorKind::Network,
       "Error, the network connection failed while downloading " + url + ".", url + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Serve("Viewer", "a.exe", std::string(100, 'a'));
    ASSERT_EQ(RunCheckWorker(*doc), 1) << Error();
    doc->ApplySelection();
    ServeAs("Viewer", "a.exe", c.answer);
    const platform::Status fetched = FetchA();
    ASSERT_FALSE(fetched.ok());
    EXPECT_EQ(fetched.kind(), c.kind) << platform::KindName(fetched.kind());

    EXPECT_EQ(RunDownload(), 1);
    EXPECT_EQ(doc->m_bError, 1);
    EXPECT_EQ(Error(), c.shown);
    const std::string detail = platform::Narrow(doc->ErrorDetail());
    EXPECT_EQ(detail.substr(0, c.detail.size()), c.detail) << detail;
    EXPECT_FALSE(t.Exists("Windows/Temp/a.exe"));
  }
}

// A file that is not what its manifest lists is refused by name, in the fetch and in the
// download alike.
TEST_F(FailureReport, ARefusalKeepsItsWords) {
  Serve("Viewer", "update.info",
        "<group_bin>\r\n<label>Programs\r\n<bin>a.exe 1.00\r\n"
        "<sha256>a.exe 100 0000000000000000000000000000000000000000000000000000000000000000\r\n");
  ASSERT_EQ(RunCheckWorker(*doc), 1) << Error();
  doc->ApplySelection();
  const platform::Status fetched = doc->FetchFile(doc->m_strServer, u"/auto_update/Viewer/", u"a.exe",
                                                  u"\\windows\\temp\\", doc->DownloadExpectation(doc->m_pUpdateList->GetHead()));
  EXPECT_EQ(fetched.kind(), ErrorKind::Refused);
  EXPECT_EQ(RunDownload(), 1);
  EXPECT_EQ(Error(), "Error, update refused: a.exe does not match its listed digest.");
  EXPECT_EQ(Error(), fetched.error().message());
}

// A cancel ends the transfer as its own outcome: nothing is written and nothing failed.
TEST_F(FailureReport, ACancelledFetchIsNoFailure) {
  doc->m_bCancel = 1;
  const platform::Status fetched = FetchA();
  EXPECT_TRUE(fetched.cancelled());
  EXPECT_EQ(doc->m_bError, 0);
  EXPECT_EQ(Error(), "");
  EXPECT_FALSE(t.Exists("Windows/Temp/a.exe"));
}

// What an earlier step said failed is not shown beside a later failure or a later check
// that went well.
TEST_F(FailureReport, ADetailDoesNotOutliveItsCheck) {
  ServeAs("Viewer", "a.exe", {404, "", Mode::Normal});
  ASSERT_EQ(RunCheckWorker(*doc), 2);
  EXPECT_EQ(doc->m_bError, 1);
  EXPECT_NE(platform::Narrow(doc->ErrorDetail()).find("a.exe: HTTP 404"), std::string::npos);

  Serve("Viewer", "a.exe", std::string(100, 'a'));
  ASSERT_EQ(RunCheckWorker(*doc), 1);
  EXPECT_EQ(doc->m_bError, 0);
  EXPECT_EQ(doc->ErrorDetail(), u"");

  // The version file cannot be read: the detail is its path and the reason.
  std::filesystem::remove(t.Host("Program Files/Viewer/version.info"));
  t.MakeFolder("Program Files/Viewer/version.info");
  ASSERT_EQ(RunCheckWorker(*doc), 2);
  EXPECT_EQ(Error(), "Error, file Viewer version.info not found.");
  const std::string detail = platform::Narrow(doc->ErrorDetail());
  EXPECT_NE(detail.find("version.info"), std::string::npos) << detail;
  EXPECT_EQ(detail.find("HTTP 404"), std::string::npos) << detail;
}

}  // namespace
