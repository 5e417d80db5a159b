// A server's request to be left alone, kept between runs: a run told to wait longer than
// it waits ends as the server asked, keeps the wait's end, and a later unattended run asks
// nothing before it; a person's run is not held back. A kept wait that is unreadable,
// another server's, over or further off than a day is removed and not obeyed.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include "tests/engine/engine_fixture.h"
#include "tests/engine/engine_runs.h"
#include "updater/engine/server_wait.h"
#include "updater/formats/publication_stamp.h"
#include "updater/formats/server_wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

const std::string kClient = "DI2003_vudazid_Ode_300";
constexpr const char* kWaitFile = "Program Files/Updater/updater.cache/server.wait";

std::int64_t Seconds(Clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

std::string Record(const std::string& server, std::int64_t until) {
  return "updater-server-wait 1\nserver " + server + "\nuntil " + formats::UtcTimestamp(static_cast<std::time_t>(until)) +
         "\n";
}

class ServerWait : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    t.Write("Program Files/Updater/version.info", "<VER>0.01\r\n<FILE>updater.exe\t0.01\r\n");
    Serve(kClient, "update.info", "<ver>0.01\r\n<group_bin>\r\n<label>Client\r\n<bin>updater.exe 0.01\r\n");
    t.Write("Program Files/Viewer/version.info", "<VER>0.01\r\n<FILE>viewer.exe\t1.10\r\n");
    Serve("Viewer", "update.info", "<ver>0.01\r\n<group_bin>\r\n<label>Programs\r\n<bin>viewer.exe 1.20\r\n");
    Serve("Viewer", "viewer.exe", std::string(3000, 'v'));
  }

  // A new run on the same device, as a later start of the program.
  void NextRun(bool unattended) {
    ui.transferNotes.clear();
    engine::DocumentOptions options;  // the client's own retries and waits
    options.timing = {0, 0, 0, 0};
    options.tuning.unattended = unattended;
    MakeDocument(std::move(options));
  }

  int RunCheck() {
    auto dialog = std::make_unique<FakeCheckDialog>();
    FakeCheckDialog* fake = dialog.get();
    doc->m_pCheckDlg = std::move(dialog);
    std::thread worker(CheckThreadProc, nullptr);
    const int result = fake->WaitForEnd();
    worker.join();
    return result;
  }

  std::string Server() const { return "http://" + server.address(); }
};

TEST_F(ServerWait, AKeptWaitIsObeyedOnlyWhileItIsBelieved) {
  const std::int64_t now = Seconds(Clock::now());
  const struct {
    const char* name;
    std::optional<std::string> record;  // none: nothing kept
    bool obeyed;
    bool keptAfter;
  } cases[] = {
      {"nothing kept", std::nullopt, false, false},
      {"an hour to come", Record(Server(), now + 3600), true, true},
      {"a day to come", Record(Server(), now + 24 * 3600 - 5), true, true},
      {"over", Record(Server(), now - 1), false, false},
      {"another server's", Record("http://elsewhere:80", now + 3600), false, false},
      {"absurd: a year off", Record(Server(), now + 365 * 24 * 3600), false, false},
      {"unreadable", std::string("updater-server-wait 1\nserver ") + Server() + "\nuntil tomorrow\n", false, false},
      {"garbage", std::string("\x7f" "ELF\x01\x01", 6), false, false},
      {"empty", std::string(), false, false},
      {"too large to be ours", std::string(4096, 'x'), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(t.Host(kWaitFile));
    if (c.record) t.Write(kWaitFile, *c.record);
    const std::optional<std::int64_t> until =
        engine::KeptServerWait(t.device(), u"\\Program Files\\Updater\\", Server(), Clock::now());
    EXPECT_EQ(until.has_value(), c.obeyed);
    EXPECT_EQ(t.Exists(kWaitFile), c.keptAfter);
  }
}

TEST_F(ServerWait, AWaitIsKeptAtMostADay) {
  const auto now = Clock::now();
  const struct {
    std::chrono::milliseconds told;
    std::int64_t kept;  // seconds from now
  } cases[] = {{10'500ms, 11}, {3600s, 3600}, {std::chrono::hours(24 * 400), 24 * 3600}};
  for (const auto& c : cases) {
    ASSERT_TRUE(engine::KeepServerWait(t.device(), u"\\Program Files\\Updater\\", {Server(), c.told}, now).ok());
    const platform::Result<formats::ServerWait> kept = formats::ParseServerWait(t.Read(kWaitFile));
    ASSERT_TRUE(kept.ok()) << kept.error().Describe();
    EXPECT_EQ(kept->server, Server());
    EXPECT_EQ(kept->until - Seconds(now), c.kept) << c.told.count();
  }
}

// The status of the run follows from the document: the front ends' exit status reads
// ServerAskedToWait (9, not the 1 of a failure).
// The same answer to a file of the download: the run ends as the server asked, not as a
// file the device could not write, and keeps the wait for the next unattended run.
TEST_F(ServerWait, ADownloadToldToWaitPastItsBoundEndsAsTheServerAsked) {
  NextRun(true);
  ASSERT_EQ(RunCheck(), 1) << Error();
  TestHttpServer::Response busy(503, "busy");
  busy.extraHeaders = "Retry-After: 3600\r\n";
  server.Queue("/auto_update/Viewer/viewer.exe", busy);
  FakeDownloadDialog* dialog = nullptr;
  std::thread worker = StartDownloadWorker(*doc, dialog);
  dialog->WaitForEnd();
  worker.join();
  EXPECT_EQ(doc->m_bError, 1);
  EXPECT_TRUE(doc->ServerAskedToWait()) << Error();
  EXPECT_NE(Error().find("The update server asked to be left alone until "), std::string::npos) << Error();
  EXPECT_TRUE(t.Exists(kWaitFile));
  EXPECT_FALSE(t.Exists("Windows/Temp/viewer.exe"));
}

TEST_F(ServerWait, AnUnattendedRunToldToWaitPastItsBoundEndsAsTheServerAskedAndTheNextAsksNothing) {
  server.Set("/auto_update/" + kClient + "/update.info",
             [] {
               TestHttpServer::Response busy(503, "busy");
               busy.extraHeaders = "Retry-After: 3600\r\n";
               return busy;
             }());
  NextRun(true);
  const auto before = Seconds(Clock::now());
  EXPECT_EQ(RunCheck(), 2);
  EXPECT_EQ(doc->m_bError, 1);
  EXPECT_TRUE(doc->ServerAskedToWait()) << Error();
  EXPECT_NE(Error().find("The update server asked to be left alone until "), std::string::npos) << Error();
  EXPECT_NE(platform::Narrow(doc->ErrorDetail()).find("HTTP 503"), std::string::npos);
  // The wait kept: an hour at least, never earlier than asked.
  const platform::Result<formats::ServerWait> kept = formats::ParseServerWait(t.Read(kWaitFile));
  ASSERT_TRUE(kept.ok());
  EXPECT_GE(kept->until, before + 3600);
  EXPECT_LE(kept->until, Seconds(Clock::now()) + 3600 * 3 / 2 + 1);
  const size_t asked = server.RequestedPaths().size();

  // The server is back, but an unattended run does not ask it before the wait is over.
  Serve(kClient, "update.info", "<ver>0.01\r\n<group_bin>\r\n<label>Client\r\n<bin>updater.exe 0.01\r\n");
  NextRun(true);
  EXPECT_EQ(RunCheck(), 2);
  EXPECT_TRUE(doc->ServerAskedToWait()) << Error();
  EXPECT_EQ(server.RequestedPaths().size(), asked);
  EXPECT_TRUE(t.Exists(kWaitFile));

  // A person's run is not held back: it asks, and says that it does.
  NextRun(false);
  EXPECT_EQ(RunCheck(), 1) << Error();
  EXPECT_EQ(doc->m_bError, 0) << Error();
  EXPECT_FALSE(doc->ServerAskedToWait());
  EXPECT_GT(server.RequestedPaths().size(), asked);
  ASSERT_FALSE(ui.transferNotes.empty());
  EXPECT_NE(platform::Narrow(ui.transferNotes.front()).find("a person's run asks anyway"), std::string::npos)
      << platform::Narrow(ui.transferNotes.front());
}

}  // namespace
